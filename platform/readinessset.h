#pragma once
// Descriptors that several threads wait on together: a registration reports its readiness to one
// waiter only and stays quiet until that waiter arms it again, or reports each new arrival of input.

#include <cstdint>

class CReadinessSet {
public:
    CReadinessSet();
    ~CReadinessSet();
    CReadinessSet(const CReadinessSet&) = delete;
    CReadinessSet& operator=(const CReadinessSet&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    /** Adds a descriptor, armed for input; the key comes back with its event. */
    bool Add(int fd, uint64_t key);
    /**
     * Adds a descriptor that reports each time new input arrives, without being armed again: its
     * owner reads until it has taken all there was.
     */
    bool AddForArrivals(int fd, uint64_t key);
    /**
     * For a descriptor added for arrivals: whether it also reports each time it takes output again
     * (a socket whose sends would block). Readiness already there reports at once.
     */
    bool WatchOutput(int fd, uint64_t key, bool output);
    /** Arms a descriptor that has reported again; input already waiting reports at once. */
    bool Rearm(int fd, uint64_t key);
    void Remove(int fd);
    /** Waits for one event, at most timeoutMs (negative: no limit); false when none came. */
    bool WaitOne(uint64_t& key, int timeoutMs);

private:
    bool Control(int operation, int fd, uint32_t events, uint64_t key);

    int m_fd;
};
