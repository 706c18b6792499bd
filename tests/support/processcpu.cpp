/*
 * Reads from /proc what a process uses and holds: processor ticks, resident memory, descriptors,
 * and context switches by thread name. A process that does not exist gives zeros or empty maps
 * instead of an exception. NewDescriptors and BusiestThreads compare two such readings, one taken
 * before the work under test and one after, and turn the difference into text for a message.
 */
#include "support/processcpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace {

/** utime and stime of a /proc stat file, of a process or of one of its tasks. */
CpuTicks StatTicks(const std::string& path)
{
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    CpuTicks ticks;
    // The program name in field 2 may itself hold spaces and brackets, as in "12 (a) b) S 1", so
    // the last bracket is looked for. Two characters further on, field 3 begins.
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

/** Socket inodes of /proc/<pid>/net/<table>, each "table local remote state". */
void ReadSocketTable(const std::string& folder, const char* table, std::map<std::string, std::string>& sockets)
{
    std::ifstream file(folder + "/" + table);
    std::string line;
    std::getline(file, line); // the heading
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // This table has its own columns, with the inode seventh and then a path, which stays
        // empty for an unnamed socket.
        if (std::string_view(table) == "unix") {
            std::string refs, protocol, flags, type;
            fields >> slot >> refs >> protocol >> flags >> type >> state >> inode;
            std::string path;
            fields >> path;
            sockets[inode] = std::string(table) + " " + path;
            continue;
        }
        // The inode is the tenth column. The netlink table has other columns before it, but its
        // inode is tenth too, so it can share this line.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        sockets[inode] = std::string(table) + " " + local + " " + remote + " st " + state;
    }
}

} // namespace

CpuTicks ProcessCpu(pid_t pid)
{
    return StatTicks("/proc/" + std::to_string(pid) + "/stat");
}

uint64_t ResidentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024u;
    return 0;
}

size_t ProcessEntries(pid_t pid, const char* folder)
{
    std::error_code error;
    size_t count = 0;
    // The error code, instead of an exception, ends the count if the process goes away meanwhile.
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/" + folder, error), end;
         !error && entry != end; entry.increment(error))
        ++count;
    return count;
}

std::map<int, std::string> ProcessDescriptors(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::map<std::string, std::string> sockets;
    // Read through the process's own folder, which shows the sockets of its network namespace. As
    // this comes before the descriptors, a socket opened in between is listed without its
    // addresses.
    for (const char* table : {"tcp", "tcp6", "udp", "udp6", "unix", "netlink"})
        ReadSocketTable(folder + "/net", table, sockets);
    std::map<int, std::string> descriptors;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder + "/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code unreadable;
        std::string target = std::filesystem::read_symlink(entry->path(), unreadable).string();
        if (target.rfind("socket:[", 0) == 0) {
            // Cuts the inode out of the link: "socket:[12345]" has 14 characters, of which 8 in
            // front and the final bracket go, leaving 5.
            const auto known = sockets.find(target.substr(8, target.size() - 9));
            if (known != sockets.end())
                target += " " + known->second;
        }
        // A descriptor closed since the listing keeps its number here, with an empty target.
        descriptors[std::atoi(entry->path().filename().c_str())] = target;
    }
    return descriptors;
}

std::string NewDescriptors(const std::map<int, std::string>& before, const std::map<int, std::string>& after)
{
    std::string lines;
    for (const auto& [descriptor, target] : after) {
        const auto old = before.find(descriptor);
        // A number that was closed and opened again on something else counts as new; one that was
        // only closed is not reported.
        if (old == before.end() || old->second != target)
            lines += std::to_string(descriptor) + " -> " + target + "\n";
    }
    return lines;
}

std::map<std::string, uint64_t> ThreadSwitches(pid_t pid)
{
    std::map<std::string, uint64_t> switches;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string name;
        uint64_t count = 0;
        for (std::string line; std::getline(status, line);) {
            // Both the voluntary and the nonvoluntary line contain "ctxt_switches:", so the two
            // are added together.
            if (line.rfind("Name:", 0) == 0)
                name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.find("ctxt_switches:") != std::string::npos)
                count += std::stoull(line.substr(line.find(':') + 1));
        }
        // Threads that share a name share one sum.
        switches[name] += count;
        // The thread's processor time, kept under the name with a leading '~'.
        const CpuTicks ticks = StatTicks((task.path() / "stat").string());
        switches["~" + name] += ticks.user + ticks.system;
    }
    return switches;
}

std::string BusiestThreads(const std::map<std::string, uint64_t>& before, const std::map<std::string, uint64_t>& after,
                           double seconds, size_t count)
{
    std::vector<std::pair<uint64_t, std::string>> rates;
    for (const auto& [name, switches] : after) {
        const auto earlier = before.find(name);
        const uint64_t start = earlier == before.end() ? 0 : earlier->second;
        // A name not seen before counts from 0. A sum can fall when a thread of that name has
        // ended; it then counts as 0, because the unsigned difference would wrap.
        rates.emplace_back(switches > start ? switches - start : 0, name);
    }
    // Sorting through reverse iterators puts the largest first. The "~" entries take part as well,
    // with ticks in place of switches.
    std::sort(rates.rbegin(), rates.rend());
    std::string text;
    for (size_t i = 0; i < rates.size() && i < count; ++i) {
        char line[96];
        // 500 switches in 10 seconds give "50.0/s"; a text longer than 95 characters is cut.
        std::snprintf(line, sizeof line, "%s%s: %.1f/s", text.empty() ? "" : ", ", rates[i].second.c_str(),
                      double(rates[i].first) / seconds);
        text += line;
    }
    return text;
}
