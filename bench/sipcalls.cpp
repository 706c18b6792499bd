// The server's CPU per active SIP call. For each codec and each count N, the server is started
// with N softphones u0..u(N-1) whose lines talk and listen to one party line; N baresip agents on
// 10.200.0.2 (a folder, SIP port and control port each, a sine source of its own pitch) register
// with the built-in registrar, and the server's line for each registers in turn. The server's
// utime and stime are read from /proc over the measured period twice: with the N agents and lines
// registered and no call (the baseline), then with every agent in a call with its line, all N
// calls mixed in the party line. Per call: (calls - baseline) / N.
//
// Run it in the test namespace (the server is at 10.200.0.1, the agents at 10.200.0.2):
//   scripts/netns-run.sh build/bin/bench_sipcalls [--seconds 30] [--calls 1,10,30] [--codecs PCMA,opus]

#include "bench/sipsoftphones.h"
#include "common/administrationmessages.h"
#include "common/audiocodectype.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "platform/clock.h"
#include "support/baresippeer.h"
#include "support/processcpu.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An agent takes its SIP port for UDP and TCP and the next one for TLS.
constexpr uint16_t kFirstAgentPort = 5100;

struct Options {
    int seconds = 30;
    std::vector<int> counts = {1, 10, 30};
    std::vector<std::string> codecs = {"PCMA", "opus"};
};

std::vector<std::string> SplitList(const char* text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');)
        if (!item.empty())
            items.push_back(item);
    return items;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            options.seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--calls") == 0) {
            options.counts.clear();
            for (const std::string& count : SplitList(argv[i + 1]))
                options.counts.push_back(std::atoi(count.c_str()));
        } else if (std::strcmp(argv[i], "--codecs") == 0) {
            options.codecs = SplitList(argv[i + 1]);
        } else {
            return false;
        }
    }
    if (argc % 2 == 0 || options.seconds <= 0 || options.counts.empty() || options.codecs.empty())
        return false;
    for (int count : options.counts)
        if (count < 1 || count > 500)
            return false;
    for (const std::string& codec : options.codecs)
        if (codec != "PCMA" && codec != "opus")
            return false;
    return true;
}

/** Lines of the server (internal prefix '*') that the registrar holds; -1 when it cannot be asked. */
int RegisteredLines()
{
    TestConsole console;
    if (!console.Connect(sipbench::kDataPort) || console.Login(u"admin", u"").empty())
        return -1;
    console.Send(ADMIN_SIP_REGISTRATIONS_REQUEST, 0);
    const std::vector<FramedMessage> messages = console.ReadUntil(ADMIN_SIP_REGISTRATIONS_RESPONSE);
    if (messages.empty() || messages.back().id != ADMIN_SIP_REGISTRATIONS_RESPONSE)
        return -1;
    const std::vector<uint8_t>& payload = messages.back().payload;
    int16_t count = 0;
    std::memcpy(&count, payload.data(), 2);
    if (count <= 0 || payload.size() != SipRegistrationTableBytes(count))
        return 0;
    std::vector<SipRegistrationRecord> records(static_cast<size_t>(count));
    std::memcpy(records.data(), payload.data() + 4, records.size() * sizeof(SipRegistrationRecord));
    int lines = 0;
    for (const SipRegistrationRecord& record : records)
        lines += record.addressOfRecord[0] == '*' && record.secondsToExpiry > 0 ? 1 : 0;
    return lines;
}

/** Bytes each client's line has sent to its far end so far, from the client statistics. */
std::vector<uint32_t> BytesSentToAgents(int clients)
{
    std::vector<uint32_t> bytes(size_t(clients), 0);
    TestConsole console;
    if (!console.Connect(sipbench::kDataPort) || console.Login(u"admin", u"").empty())
        return bytes;
    console.Send(ADMIN_CLIENT_STATISTICS_REQUEST, 0, {0, 0});
    const std::vector<FramedMessage> messages = console.ReadUntil(ADMIN_CLIENT_STATISTICS_RESPONSE);
    if (messages.empty())
        return bytes;
    const std::vector<uint8_t>& payload = messages.back().payload;
    for (size_t client = 0; client < bytes.size(); ++client) {
        ClientStatisticsRecord record{};
        if (payload.size() < 12 + sizeof record * (client + 1))
            break;
        std::memcpy(&record, payload.data() + 12 + sizeof record * client, sizeof record);
        bytes[client] = record.clientReceiveBytes;
    }
    return bytes;
}

/** The server's CPU over the period, in % of one core. */
double ServerCpuPercent(pid_t server, int seconds)
{
    const CpuTicks before = ProcessCpu(server);
    const uint64_t start = MonotonicMs64();
    SleepMs(uint32_t(seconds) * 1000);
    const CpuTicks after = ProcessCpu(server);
    const double elapsed = double(MonotonicMs64() - start) / 1000.0;
    const uint64_t ticks = after.user + after.system - before.user - before.system;
    return 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / elapsed;
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string text;
    std::getline(file, text);
    return text.substr(0, text.find(' '));
}

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs)
{
    for (int waited = 0; !condition(); waited += 100) {
        if (waited >= timeoutMs)
            return false;
        SleepMs(100);
    }
    return true;
}

/** One run: the server with `count` softphones on the codec; false when the calls could not be set up. */
bool Run(const std::string& codec, int count, int seconds)
{
    TempDir folder;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("u" + std::to_string(i));
    const bool opus = codec == "opus";
    if (sipbench::WriteSoftphoneConfiguration(folder.Path(), names, opus ? AUDIO_CODEC_OPUS_20MS : AUDIO_CODEC_G711_ALAW,
                                              opus ? 48000 : 8000) != 0) {
        std::fprintf(stderr, "the configuration could not be written\n");
        return false;
    }
    ServerProcess server;
    if (!server.Start({"--folder", folder.Path()}) || !server.WaitForOutput("Server ready for SIP connections") ||
        !server.WaitForErrors("SIP registrar and proxy started with the users of " + std::to_string(count) + " SIP devices")) {
        std::fprintf(stderr, "the server did not start\n");
        return false;
    }

    std::vector<std::unique_ptr<BaresipPeer>> agents;
    for (int i = 0; i < count; ++i) {
        agents.push_back(std::make_unique<BaresipPeer>());
        BaresipPeer::Account account{names[size_t(i)], "pw"};
        account.codecs = codec;
        account.registerSeconds = 3600;
        account.recordAudio = false;
        if (!agents.back()->Start(account, uint16_t(kFirstAgentPort + 2 * i), 300 + 20 * i)) {
            std::fprintf(stderr, "agent %s did not start\n", names[size_t(i)].c_str());
            return false;
        }
    }
    for (auto& agent : agents) {
        if (!agent->WaitForOutput("200 OK (Hallisto SIP Proxy)", 30000)) {
            std::fprintf(stderr, "an agent did not register:\n%s\n", agent->Output().c_str());
            return false;
        }
    }
    if (!WaitUntil([&] { return RegisteredLines() == count; }, 60000)) {
        std::fprintf(stderr, "not every line registered (%d of %d)\n", RegisteredLines(), count);
        return false;
    }
    SleepMs(2000);
    const double idleLoad = std::atof(LoadAverage().c_str());
    const double idle = ServerCpuPercent(server.Pid(), seconds);

    for (int i = 0; i < count; ++i)
        agents[size_t(i)]->Command("dial", "sip:*" + names[size_t(i)] + "@10.200.0.1");
    for (int i = 0; i < count; ++i) {
        if (!agents[size_t(i)]->WaitForEvent("CALL_ESTABLISHED", 30000)) {
            std::fprintf(stderr, "the call of %s was not set up:\n%s\n", names[size_t(i)].c_str(),
                         agents[size_t(i)]->Output().c_str());
            return false;
        }
    }
    if (!server.WaitForOutput("SIP Client Session Activation", count, 30000)) {
        std::fprintf(stderr, "not every line activated its session\n");
        return false;
    }
    SleepMs(2000);
    const std::vector<uint32_t> sentBefore = BytesSentToAgents(count);
    const double calls = ServerCpuPercent(server.Pid(), seconds);
    const std::vector<uint32_t> sentAfter = BytesSentToAgents(count);
    const double callsLoad = std::atof(LoadAverage().c_str());
    int sending = 0;
    for (int i = 0; i < count; ++i)
        sending += sentAfter[size_t(i)] > sentBefore[size_t(i)] ? 1 : 0;
    const int ended = CountOccurrences(server.Output(), "SIP Client Session Deactivation");

    std::printf("%-5s N=%-3d registered, no call %6.1f %%; %3d calls %6.1f %%; per call %5.2f %% of one core "
                "(lines sending to their agents: %d, calls ended early: %d; load average %.0f / %.0f)\n",
                codec.c_str(), count, idle, count, calls, (calls - idle) / count, sending, ended, idleLoad, callsLoad);
    std::fflush(stdout);

    for (auto& agent : agents)
        agent->Kill(SIGTERM);
    server.Signal(SIGTERM);
    server.WaitForExit();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "Usage: bench_sipcalls [--seconds N] [--calls 1,10,30] [--codecs PCMA,opus]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    for (const std::string& codec : options.codecs)
        for (int count : options.counts)
            if (!Run(codec, count, options.seconds))
                status = 1;
    std::printf("%ld cores, load average %s\n", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
    return status;
}
