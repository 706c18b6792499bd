#pragma once
// The one lock of the trunk state shared by the link library's task thread (the trunk-master
// message handlers), the trunking thread and the client sessions. Taken after the link library's
// lock where both are held, never before it.

#include <mutex>

std::mutex& GetTrunkingLock();
