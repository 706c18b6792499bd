#pragma once
// The RTSP relay's working thread: it runs the relay's RTSP server and the pulls of the RTSP video
// sources on a loop of its own, opening the configured sources every 2 s.

#include "common/thread.h"

#include <atomic>
#include <cstdint>

class CLiveMediaThread : public CThread {
public:
    static constexpr uint32_t kTickMs = 10;
    static constexpr uint16_t kDefaultRtspPort = 8554;
    static constexpr uint16_t kDefaultTunnelPort = 8080;

    CLiveMediaThread();

    /** The reclamation time of idle sessions from the next start on (a test's shorter one); 0 the usual. */
    static void SetReclaimSeconds(unsigned seconds);
    /** The time a viewer's media has to start playing from the next start on (a test's longer one); 0 the usual. */
    static void SetUnplayedViewerMs(unsigned ms);

protected:
    void Thread() override;

private:
    static std::atomic<unsigned> s_reclaimSeconds;
    static std::atomic<unsigned> s_unplayedViewerMs;
};
