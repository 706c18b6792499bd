/*
 * Starts detached pthreads and names, inspects and ranks running ones. A start passes its
 * procedure and argument to the new thread in a small heap record, which changes owner once the
 * thread exists. Inspection and priorities go by kernel thread id, the value CurrentOsThreadId
 * returns, and not by pthread_t.
 */
#include "platform/osthread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Launch {
    OsThreadProc proc;
    void* argument;
};

void* Trampoline(void* p)
{
    // The record is copied and freed before the procedure runs, so it does not stay allocated for
    // the thread's whole life.
    Launch launch = *static_cast<Launch*>(p);
    delete static_cast<Launch*>(p);
    launch.proc(launch.argument);
    return nullptr;
}

// A lower nice value means more CPU time: 1 gives -5, -1 gives 5, and -2 or less gives 10.
int NiceFor(int priority)
{
    if (priority >= 2)
        return -10;
    if (priority == 1)
        return -5;
    if (priority == 0)
        return 0;
    return priority == -1 ? 5 : 10;
}

} // namespace

int StartOsThread(OsThreadProc proc, void* argument, size_t stackBytes)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Zero keeps the default size. A size below PTHREAD_STACK_MIN would be refused, so it is
    // raised to that minimum.
    if (stackBytes != 0)
        pthread_attr_setstacksize(&attr, stackBytes < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : stackBytes);
    auto* launch = new Launch{proc, argument};
    pthread_t thread;
    const int result = pthread_create(&thread, &attr, Trampoline, launch);
    pthread_attr_destroy(&attr);
    // Without a thread the trampoline never runs, so the record still belongs to this function.
    if (result != 0)
        delete launch;
    return result;
}

int32_t CurrentOsThreadId()
{
    return int32_t(syscall(SYS_gettid));
}

bool IsOsThreadWaiting(int32_t threadId)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(threadId));
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    char line[512];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The state follows the name, which is in parentheses and may itself hold one.
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    // For "42 (a) b) S 1" the last parenthesis is the one before " S". S is an interruptible
    // sleep, D an uninterruptible one.
    return end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'D');
}

void NameCurrentOsThread(const char* name)
{
    char shortName[16] = {};
    // Stops at 15 bytes to keep the terminator; Linux refuses a longer name instead of cutting it.
    for (size_t i = 0; name && name[i] && i + 1 < sizeof shortName; ++i)
        shortName[i] = name[i];
    (void)pthread_setname_np(pthread_self(), shortName);
}

PriorityResult SetOsThreadPriority(int32_t threadId, int priority)
{
    if (priority >= 2) {
        sched_param param{};
        param.sched_priority = priority >= 15 ? 60 : 50;
        if (sched_setscheduler(threadId, SCHED_FIFO, &param) == 0)
            return PriorityResult::Applied;
        if (setpriority(PRIO_PROCESS, id_t(threadId), NiceFor(priority)) == 0)
            return PriorityResult::FellBackToNice;
        return PriorityResult::Failed;
    }
    return setpriority(PRIO_PROCESS, id_t(threadId), NiceFor(priority)) == 0 ? PriorityResult::Applied
                                                                             : PriorityResult::Failed;
}
