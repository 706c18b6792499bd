/*
 * Turns SIGINT, SIGTERM and SIGHUP into return values: they are blocked first, then collected with
 * sigwait.
 */
#include "platform/programsignals.h"

#include <csignal>
#include <pthread.h>

namespace {

sigset_t ProgramSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

bool BlockProgramSignals()
{
    const sigset_t set = ProgramSignalSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

ProgramSignal WaitForProgramSignal()
{
    const sigset_t set = ProgramSignalSet();
    for (;;) {
        int signal = 0;
        // The signals must already be blocked in every thread, or their default action could end
        // the process before sigwait takes them.
        if (sigwait(&set, &signal) != 0)
            continue;
        if (signal == SIGHUP)
            return ProgramSignal::Restart;
        return ProgramSignal::Close;
    }
}
