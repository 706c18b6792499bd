#pragma once
// The services of the server in their start and stop order around the core's own threads: the
// trunks before the client listener opens, the SIP server, WebSocket endpoint, web server, media
// server and RTSP relay after it; the front ends stop first, SIP and the trunks after the sessions.

#include "hallisto/core/application.h"

#include <functional>
#include <mutex>

class CServerServices : public IApplicationServices {
public:
    void StartUp() override;
    void Prepare(uint32_t audioMixSampleRate) override;
    void StartBeforeListener() override;
    void StartAfterListener() override;
    void StopBeforeListener() override;
    void StopAfterSessions() override;
    void End() override;
    void RestartTrunking(const std::function<void()>& change) override;

private:
    // Serialises the services' start and stop of the trunking thread with restarts by requests.
    std::mutex m_trunkingLock;
    bool m_trunkingRunning = false;
};
