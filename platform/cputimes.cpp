/*
 * Parses the kernel's text counters under /proc into idle, kernel and user totals. Each call reads
 * its file afresh and keeps nothing between calls. A failed read or parse returns false and leaves
 * the caller's struct untouched.
 */
#include "platform/cputimes.h"

#include "platform/files.h"

#include <cstdio>
#include <string>

namespace {

class CProcCpuTimes : public ICpuTimes {
public:
    bool ReadSystemTimes(SystemCpuTimes& times) override
    {
        // "cpu  user nice system idle iowait irq softirq steal ..."
        std::string text;
        if (ReadFilePrefix("/proc/stat", 4096, text) != 0)
            return false;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        // Four fields are enough; later ones that the text lacks stay 0.
        if (std::sscanf(text.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait, &irq,
                        &softirq, &steal) < 4)
            return false;
        times.idle = idle + iowait;
        // Idle is counted inside kernel, so kernel + user is the whole time: user 10, system 5,
        // idle 80, iowait 5 and the rest 0 give idle 85, kernel 90, user 10, total 100.
        times.kernel = system + irq + softirq + steal + times.idle;
        times.user = user + nice;
        return true;
    }

    bool ReadProcessTimes(ProcessCpuTimes& times) override
    {
        // Fields 14 and 15 (utime, stime) follow the command name, which may itself hold blanks.
        std::string text;
        if (ReadFilePrefix("/proc/self/stat", 4096, text) != 0)
            return false;
        // The last ')' ends the name even when the name holds one itself.
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            return false;
        unsigned long long user = 0, kernel = 0;
        // Skips fields 3 to 13; suppressed conversions don't count in the result, hence 2.
        if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &kernel) != 2)
            return false;
        times.user = user;
        times.kernel = kernel;
        return true;
    }
};

} // namespace

ICpuTimes& SystemCpuTimesSource()
{
    static CProcCpuTimes source;
    return source;
}
