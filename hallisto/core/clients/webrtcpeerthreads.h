#pragma once
// The browser clients' WebRTC peer threads by client index, at most one each: entered at a web
// control panel's login, deleted (the thread stopped and waited for) when its session ends. The
// threads come from the installed factory, else from the default one that start-up installs; with
// neither, no thread is made and the registry stays empty.
//
// A session's end waits for its thread at most kPeerThreadStopWaitMs. A thread that has not returned
// by then leaves the client's place (a new login gets a new thread) and is kept among the stopping
// threads, whose objects their bodies still use, until a later call of the registry finds it returned.

#include "common/thread.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

/** Wait for a peer thread's body to return after its stop, a little above the peer's own wait for its media. */
constexpr uint32_t kPeerThreadStopWaitMs = 15000;

class IWebrtcPeerThreadFactory {
public:
    virtual ~IWebrtcPeerThreadFactory() = default;
    /** A peer thread for the client, not yet started; null: none for this client. */
    virtual std::unique_ptr<CThread> CreatePeerThread(int16_t client) = 0;
};

class CWebrtcPeerThreads {
public:
    explicit CWebrtcPeerThreads(uint32_t stopWaitMs = kPeerThreadStopWaitMs) : m_stopWaitMs(stopWaitMs) {}
    /** Threads still running are left to their bodies, never deleted under them. */
    ~CWebrtcPeerThreads();
    CWebrtcPeerThreads(const CWebrtcPeerThreads&) = delete;
    CWebrtcPeerThreads& operator=(const CWebrtcPeerThreads&) = delete;

    /** Creates and starts the client's peer thread unless it has one; true when one runs after the call. */
    bool StartPeerThread(int16_t client);
    /**
     * Stops and deletes the client's thread (outside the lock), waiting for it at most the bound;
     * nothing for a client without one.
     */
    void DeleteWebrtcPeerThread(int16_t client);
    /** At the server's stop: every thread stopped and waited for within one bound, those returned deleted. */
    void StopAll();
    /** Threads stopped but not yet returned and deleted. */
    size_t StoppingCount() const;
    bool HasPeerThread(int16_t client) const;
    /** Runs `action` on the client's thread under the lock (a lookup and post); false when it has none. */
    template <typename Action>
    bool WithPeerThread(int16_t client, Action&& action)
    {
        std::lock_guard lock(m_lock);
        auto found = m_threads.find(client);
        if (found == m_threads.end())
            return false;
        action(*found->second);
        return true;
    }

    /** Installs the factory, which outlives every start that may use it; null returns to the default factory. */
    void SetFactory(IWebrtcPeerThreadFactory* factory);
    /** The factory used while none is installed; null: none. */
    void SetDefaultFactory(IWebrtcPeerThreadFactory* factory);

private:
    /** Deletes the stopping threads whose bodies have returned. */
    void ReapStopped();
    /** Waits for the stopped threads until the deadline; keeps those still running among the stopping. */
    void AwaitStopped(std::vector<std::unique_ptr<CThread>> threads, std::chrono::steady_clock::time_point deadline);

    const uint32_t m_stopWaitMs;
    mutable std::mutex m_lock;
    std::map<int16_t, std::unique_ptr<CThread>> m_threads;
    std::vector<std::unique_ptr<CThread>> m_stopping;
    IWebrtcPeerThreadFactory* m_factory = nullptr;
    IWebrtcPeerThreadFactory* m_defaultFactory = nullptr;
};

/** The process's registry. */
CWebrtcPeerThreads& WebrtcPeerThreads();
