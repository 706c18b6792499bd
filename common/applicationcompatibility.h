#pragma once
// Which versions of each peer application this server works with: the answer to a peer's
// compatibility request.

#include <cstdint>

/** Whether the application at that packed version is compatible; never for an unknown application. */
bool IsApplicationVersionCompatible(uint32_t applicationId, uint32_t packedVersion);
