#pragma once
// The browser clients' WebRTC peer threads by client index, at most one each: entered at a web
// control panel's login, deleted (the thread stopped and waited for) when its session ends. The
// threads come from the installed factory, else from the default one that start-up installs; with
// neither, no thread is made and the registry stays empty.

#include "common/thread.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class IWebrtcPeerThreadFactory {
public:
    virtual ~IWebrtcPeerThreadFactory() = default;
    /** A peer thread for the client, not yet started; null: none for this client. */
    virtual std::unique_ptr<CThread> CreatePeerThread(int16_t client) = 0;
};

class CWebrtcPeerThreads {
public:
    /** Creates and starts the client's peer thread unless it has one; true when one runs after the call. */
    bool StartPeerThread(int16_t client);
    /** Stops and deletes the client's thread (outside the lock); nothing for a client without one. */
    void DeleteWebrtcPeerThread(int16_t client);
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

    /** Installs the factory; null returns to the default factory. */
    void SetFactory(IWebrtcPeerThreadFactory* factory);
    /** The factory used while none is installed; null: none. */
    void SetDefaultFactory(IWebrtcPeerThreadFactory* factory);

private:
    mutable std::mutex m_lock;
    std::map<int16_t, std::unique_ptr<CThread>> m_threads;
    IWebrtcPeerThreadFactory* m_factory = nullptr;
    IWebrtcPeerThreadFactory* m_defaultFactory = nullptr;
};

/** The process's registry. */
CWebrtcPeerThreads& WebrtcPeerThreads();
