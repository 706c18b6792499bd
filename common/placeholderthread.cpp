/*
 * A thread body that does nothing but sleep in short steps until a stop is requested, with a log
 * line before the start and after the stop.
 */
#include "common/placeholderthread.h"

#include "common/debuglog.h"
#include "platform/clock.h"

namespace {
// Bounds how long a stop request can go unnoticed by the loop.
constexpr uint32_t kStopPollMs = 5;
}

CPlaceholderThread::CPlaceholderThread(const char* service, const char* description)
    : CThread(description), m_service(service)
{
}

bool CPlaceholderThread::Start()
{
    DebugPrint("[-]: %s thread started (placeholder: the service is not built yet)", m_service);
    return CThread::Start();
}

void CPlaceholderThread::Stop()
{
    CThread::Stop();
    DebugPrint("[-]: %s thread stopped (placeholder)", m_service);
}

void CPlaceholderThread::Thread()
{
    while (!IsStopRequested())
        SleepMs(kStopPollMs);
}
