#pragma once
// The WebSocket signalling thread of browser clients, one process-wide object. It idles until
// WebRTC signalling is built.

#include "common/placeholderthread.h"

#include <atomic>

class CWebSocketThread : public CPlaceholderThread {
public:
    CWebSocketThread();

    /** A new server certificate: the TLS endpoint is rebuilt on the next turn (a plain flag write). */
    void RequestRestart() { m_restartRequested.store(true, std::memory_order_release); }
    bool IsRestartRequested() const { return m_restartRequested.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_restartRequested{false};
};

CWebSocketThread& GetWebSocketThread();
