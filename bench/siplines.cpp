// The server's CPU with idle SIP lines: 200 registered trunks register with a scripted outside
// registrar (10.200.0.2:5060, 60 s bindings, so refreshes fall into the measured period), and
// once all are registered the server's utime and stime are read from /proc over 30 s.
//
// Run it in the test namespace (the server is at 10.200.0.1, the registrar at 10.200.0.2):
//   scripts/netns-run.sh build/bin/bench_siplines [--seconds 30] [--lines 200]

#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/testconfiguration.h"
#include "platform/clock.h"
#include "support/processcpu.h"
#include "support/scriptedsippeer.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Client n gets label 12000 + n, so the default 200 lines take 12000 to 12199.
constexpr int kFirstLabel = 12000;

struct Options {
    int seconds = 30;
    int lines = 200;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        // Picks the field that the flag fills; an unknown flag leaves the pointer null and is
        // refused below. A repeated flag overwrites the earlier value.
        int* value = std::strcmp(argv[i], "--seconds") == 0 ? &options.seconds
                     : std::strcmp(argv[i], "--lines") == 0 ? &options.lines
                                                              : nullptr;
        // A flag in last place has no value to read, so it is refused before ++i steps past the
        // end of argv.
        if (value == nullptr || i + 1 >= argc)
            return false;
        *value = std::atoi(argv[++i]);
    }
    // atoi gives 0 for text that is not a number, so "--lines abc" fails here too.
    return options.seconds > 0 && options.lines > 0 && options.lines <= 900;
}

void WriteConfiguration(const std::string& folder, int lines)
{
    auto stored = std::make_unique<CConfigurationDataFile>();
    CConfigurationDataFile& file = *stored;
    file.SetConfigurationFilePath(folder + "/SystemConfiguration.txt");
    for (int client = 0; client < lines; ++client) {
        const std::u16string name = u"trunk" + std::u16string(std::to_string(client).begin(), std::to_string(client).end());
        // The label number, the client number and the name all come from the same index, so the
        // record made here must be stored under the same label and its login set for the same
        // client.
        LabelInfo label = MakeLabelRecord(kFirstLabel + client, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 105, name);
        file.StoreLabelInfo(kFirstLabel + client, &label, sizeof label);
        file.SetClientLoginName(client, name);
        file.SetClientLoginPassword(client, u"pw");
        SipClientOptions& sip = file.GetClientOptionsBlock(client)->sip;
        sip.targetPrimaryHost.Set("10.200.0.2");
        sip.registrationExpirationTime = 60;
    }
    // Saves what the loop set in memory, so it has to come last, and main calls this function
    // before it starts the server.
    file.Write();
}

/** utime + stime of the process, in clock ticks. */
uint64_t ProcessCpuTicks(pid_t pid)
{
    const CpuTicks ticks = ProcessCpu(pid);
    return ticks.user + ticks.system;
}

/** A number of /proc/PID/status ("Threads:", "VmRSS:" in kB); 0 when missing. */
long StatusNumber(pid_t pid, const std::string& field)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    // rfind with position 0 matches only at the start of a line. atol then skips the blanks after
    // the colon and stops at the unit: "VmRSS:   51200 kB" gives 51200. A file that cannot be
    // opened ends the loop at once and gives 0.
    for (std::string line; std::getline(file, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    return 0;
}

// The whole line: the three averages, the running and total tasks and the last process id. Empty
// when it cannot be read.
std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string text;
    std::getline(file, text);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "Usage: bench_siplines [--seconds N] [--lines N (1-900)]\n");
        return 2;
    }
    // A write to a closed pipe or socket then fails with an error instead of ending the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    ScriptedSipPeer registrar(200);
    if (!registrar.IsBound()) {
        std::fprintf(stderr, "10.200.0.2:5060 cannot be bound (run in the test namespace)\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    // Runs before the server starts, so that its first REGISTER finds an answer, and goes on
    // through the measurement to serve the refreshes. The flag is looked at only between two
    // AnswerUntil calls.
    std::thread answering([&] {
        while (!stop.load())
            registrar.AnswerUntil("\n", 200);
    });

    TempDir folder;
    WriteConfiguration(folder.Path(), options.lines);
    ServerProcess server;
    // From here on failures set the status instead of returning: the answering thread must be
    // joined on every path, as destroying a joinable std::thread ends the program.
    int status = 0;
    if (!server.Start({"--folder", folder.Path()})) {
        std::fprintf(stderr, "the server did not start\n");
        status = 1;
    } else if (!server.WaitForOutput("SIP Registered Trunk ready for session activation", options.lines, 120000)) {
        std::fprintf(stderr, "not every line registered\n");
        status = 1;
    } else {
        std::printf("load average at start: %s\n", LoadAverage().c_str());
        const long ticksPerSecond = sysconf(_SC_CLK_TCK);
        const uint64_t registers0 = registrar.RegistersAnswered();
        // CPU, thread counts and clock are read in the same order at both ends, so the CPU span
        // and the time span each include one ThreadSwitches call and stay about equally long.
        const uint64_t cpu0 = ProcessCpuTicks(server.Pid());
        const std::map<std::string, uint64_t> switches0 = ThreadSwitches(server.Pid());
        const uint64_t start = MonotonicMs64();
        std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
        const uint64_t cpu1 = ProcessCpuTicks(server.Pid());
        const std::map<std::string, uint64_t> switches1 = ThreadSwitches(server.Pid());
        // The time really passed, as the sleep may last longer than asked.
        const double seconds = double(MonotonicMs64() - start) / 1000.0;
        // Ticks to seconds to a share of one core: 45 ticks at 100 a second are 0.45 s, over 30 s
        // 1.5 %. The threads' time adds up, so a busy server can pass 100 %.
        const double percent = 100.0 * double(cpu1 - cpu0) / double(ticksPerSecond) / seconds;
        std::printf("%d idle registered lines, %ld server threads: server CPU %.1f %% of one core over %.0f s; "
                    "%llu REGISTER refreshes answered meanwhile; server resident memory %ld kB\n",
                    options.lines, StatusNumber(server.Pid(), "Threads:"), percent, seconds,
                    static_cast<unsigned long long>(registrar.RegistersAnswered() - registers0),
                    StatusNumber(server.Pid(), "VmRSS:"));
        // ThreadSwitches returns two kinds of count in one map: names with a leading "~" carry
        // clock ticks, the others context switches. They are split here and the mark is cut off,
        // so both tables show plain thread names.
        std::map<std::string, uint64_t> switchesBefore, switchesAfter, ticksBefore, ticksAfter;
        for (const auto& [name, count] : switches0)
            (name.starts_with("~") ? ticksBefore[name.substr(1)] : switchesBefore[name]) = count;
        for (const auto& [name, count] : switches1)
            (name.starts_with("~") ? ticksAfter[name.substr(1)] : switchesAfter[name]) = count;
        std::printf("context switches by thread name: %s\n", BusiestThreads(switchesBefore, switchesAfter, seconds, 10).c_str());
        std::printf("clock ticks (%ld/s) by thread name: %s\n", ticksPerSecond,
                    BusiestThreads(ticksBefore, ticksAfter, seconds, 10).c_str());
        std::printf("load average at end: %s\n", LoadAverage().c_str());
    }
    stop.store(true);
    answering.join();
    server.Signal(SIGTERM);
    // Waits while `folder` is still in scope, so the server's configuration folder outlives the
    // server.
    server.WaitForExit();
    return status;
}
