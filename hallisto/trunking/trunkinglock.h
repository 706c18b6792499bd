#pragma once
// The one lock of the trunk state shared by the link library's task thread (the trunk-master
// message handlers), the trunking thread and the client sessions. Where several are held they are
// taken in this order: the configuration's exchange lock, the link library's lock, the trunking
// lock. The message handlers run under the library's lock and so never take the exchange lock;
// what they learn for the configuration waits for the trunking thread.

#include <mutex>

std::mutex& GetTrunkingLock();

/** The configuration's exchange lock, then the trunking lock: the trunking thread's work on both. */
class TrunkStateLock {
public:
    TrunkStateLock();
    TrunkStateLock(const TrunkStateLock&) = delete;
    TrunkStateLock& operator=(const TrunkStateLock&) = delete;

private:
    std::unique_lock<std::recursive_mutex> m_configuration;
    std::lock_guard<std::mutex> m_trunking;
};
