#pragma once
// The way other threads hand work to an event loop that may end before they do (a connection's
// evictor, called on any thread): once the loop's owner has closed the gate, nothing more goes in.

#include <mutex>

class CLoopGate {
public:
    /** Runs `post` (which hands work to the loop) unless the gate was closed; false when closed. */
    template <class Post>
    bool Pass(Post&& post)
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            return false;
        post();
        return true;
    }
    /** Before the loop goes; waits for a Pass under way. */
    void Close()
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
    }

private:
    std::mutex m_lock;
    bool m_closed = false;
};
