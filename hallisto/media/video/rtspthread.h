#pragma once
// The RTSP relay's supervisor, one process-wide object: it runs the live-media thread, which
// relays the RTSP video sources to RTSP viewers, and restarts it when asked. The server starts
// it with the service threads only when the program was asked to relay (hallisto --rtsp-relay).

#include "common/thread.h"

#include <atomic>
#include <cstdint>

class CRTSPThread : public CThread {
public:
    static constexpr uint32_t kTurnMs = 10;

    CRTSPThread();

    void RequestRestart() { m_bRestartRequest.store(true, std::memory_order_release); }

protected:
    void Thread() override;

private:
    static void LogTurnFailure(const char* what);
    std::atomic<bool> m_bRestartRequest{false};
};

CRTSPThread& GetRTSPThread();

/** Whether the service threads include the relay; off unless the program was asked for it. */
void SetRtspRelayEnabled(bool enabled);
bool IsRtspRelayEnabled();
