#include "support/processcpu.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

CpuTicks ProcessCpu(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    CpuTicks ticks;
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return ticks;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    fields >> ticks.user >> ticks.system;
    return ticks;
}
