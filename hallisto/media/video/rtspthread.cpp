/*
 * Drives the RTSP relay as a small state machine on its own thread, one step per 10 ms turn: idle,
 * start, running, stop and back to idle. A stop request or a restart request moves the running
 * state to stop. Idle then either exits or starts the relay again, so one path serves both
 * shutdown and restart. An exception in a turn is logged at a limited rate and leads back to a
 * start.
 */
#include "hallisto/media/video/rtspthread.h"

#include "common/debuglog.h"
#include "common/fixedtext.h"
#include "common/lograte.h"
#include "hallisto/media/video/livemediathread.h"
#include "platform/clock.h"

#include <exception>

namespace {

std::atomic<bool> g_relayEnabled{false};

enum State { STATE_START = 0, STATE_RUNNING = 1, STATE_STOP = 2, STATE_IDLE = 3, STATE_EXIT = 4 };

} // namespace

void SetRtspRelayEnabled(bool enabled)
{
    g_relayEnabled.store(enabled, std::memory_order_release);
}

bool IsRtspRelayEnabled()
{
    return g_relayEnabled.load(std::memory_order_acquire);
}

CRTSPThread::CRTSPThread() : CThread(nullptr) {}

void CRTSPThread::LogTurnFailure(const char* what)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("***ERROR*** RTSP relay turn failed: %s (%u more held back)", LoggableText8(what), heldBack);
}

void CRTSPThread::Thread()
{
    CLiveMediaThread liveMedia;
    State state = STATE_IDLE;
    while (state != STATE_EXIT) {
        // The last catch of the thread: a turn that raised is logged and the relay is restarted.
        try {
            switch (state) {
            case STATE_IDLE:
                // A pending restart request is cleared here and the start follows one turn later.
                // Left set, it would make the running state stop the new relay at once.
                if (IsStopRequested())
                    state = STATE_EXIT;
                else if (!m_bRestartRequest.exchange(false, std::memory_order_acq_rel))
                    state = STATE_START;
                break;
            case STATE_START:
                liveMedia.Start();
                state = STATE_RUNNING;
                break;
            case STATE_RUNNING:
                if (IsStopRequested() || m_bRestartRequest.load(std::memory_order_acquire))
                    state = STATE_STOP;
                break;
            case STATE_STOP:
                DebugPrint("[-]: Live Midea thread stop initiated ...");
                liveMedia.Stop();
                DebugPrint("[-]: Live Media Thread stop complete.");
                state = STATE_IDLE;
                break;
            case STATE_EXIT:
                break;
            }
        } catch (const std::exception& error) {
            LogTurnFailure(error.what());
            // A relay that was running must be stopped before it is started again; a failed start
            // or stop goes to idle, from where the next turn retries.
            state = state == STATE_RUNNING ? STATE_STOP : STATE_IDLE;
        } catch (...) {
            LogTurnFailure("unknown exception");
            state = state == STATE_RUNNING ? STATE_STOP : STATE_IDLE;
        }
        if (state != STATE_EXIT)
            SleepMs(kTurnMs);
    }
}

CRTSPThread& GetRTSPThread()
{
    static CRTSPThread thread;
    return thread;
}
