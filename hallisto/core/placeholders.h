#pragma once
// Stand-ins for the parts of the intercom core that are not built yet: the failover link. Each
// sits where the finished part will be called and says in the debug log what it stands for; those
// called on every turn say it once per process.

#include "common/placeholderthread.h"

#include <cstdint>

// Failover link.

/** Connects the primary to the secondary's failover port; false while the link is not built. */
bool OpenFailoverConnection(uint32_t localAddress, uint32_t secondaryAddress, uint16_t port);
