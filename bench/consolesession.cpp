// A console's login to a server holding 20,000 labels and 1000 login credentials, until its
// mirror is complete (ADMIN_LOGIN_COMPLETE). Runs the hallisto program next to it on a fresh data
// folder; run it in the test namespace: scripts/netns-run.sh build/bin/bench_consolesession.

#include "common/administrationmessages.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/consoleprofile.h"
#include "pemberly/shell/serverconnection.h"
#include "platform/clock.h"
#include "platform/registrystore.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Times whole logins against a real server process that is started and filled once. Bench spawns
// the server, logs a first console in, sends it all the labels and credentials, and waits for the
// answer to one last request; each timed round then logs in with a new connection. A connection
// moves on only when Tick is called, and Run does that for every wait here. The profile and the
// mirror belong to Bench and are shared by the filling connection and all the timed ones, so Bench
// has to outlive them.
extern char** environ;

namespace {

constexpr int kLabels = 20000;
constexpr int kCredentials = 1000;

// Copies the record's memory as it lies, padding included, so it suits only plain structs whose
// layout is also the message's layout.
std::vector<uint8_t> Bytes(const void* record, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(record);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// The first kClientCount labels are local clients indexed by i, and the rest are spread over
// remote systems of 1024 labels each.
LabelInfo Label(int i)
{
    LabelInfo label{};
    label.labelId = uint16_t(kFirstLabelId + i);
    if (i < kClientCount) {
        label.labelIndex = int16_t(i);
        label.labelType = 10;
    } else {
        // Counts from 0 again past the clients: remote 2050 becomes system 2, index 2. With 20,000
        // labels the system stays below 20, well inside its uint8_t.
        const int remote = i - kClientCount;
        label.systemType = SYSTEM_TYPE_KELVO;
        label.systemIndex = uint8_t(remote / 1024);
        label.labelIndex = int16_t(remote % 1024);
    }
    label.selectorName.Set(u"Label");
    label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
    return label;
}

// Ticks before each look at done(), so a condition that already holds still costs one Tick, and a
// time-out of 0 returns false without any. The limit is checked only between rounds, so a slow
// Tick can overrun it.
bool Run(CServerConnection& connection, const std::function<bool()>& done, uint32_t timeoutMs)
{
    const uint64_t end = MonotonicMs64() + timeoutMs;
    while (MonotonicMs64() < end) {
        connection.Tick();
        if (done())
            return true;
        SleepMs(1);
    }
    return false;
}

bool Login(CServerConnection& connection)
{
    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    // The wait ends on any state other than CONNECTION_CONNECTING, so a login that fails early
    // returns without using up the 60 seconds; the second test then tells success from failure.
    return Run(connection, [&] { return connection.GetState() != CONNECTION_CONNECTING; }, 60000) &&
           connection.GetState() == CONNECTION_LOGGED_IN;
}

struct Bench {
    Bench()
    {
        // An array and not a pointer to the literal, because mkdtemp writes the chosen name over
        // the X characters.
        char pattern[] = "/tmp/consolesessionXXXXXX";
        folder = ::mkdtemp(pattern);
        // Found beside this executable, whatever the working directory is.
        const std::string program = std::filesystem::canonical("/proc/self/exe").parent_path() / "hallisto";
        const std::string data = folder + "/server";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--folder"), const_cast<char*>(data.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 1 and 2 are redirected in the child only, which keeps the server's output
        // out of the benchmark's table.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&server, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        store = std::make_unique<CFileRegistryStore>(folder + "/profile");
        profile = std::make_unique<CConsoleProfile>(*store);
        profile->SelectConsoleRegistryProfile("");
        profile->WriteString(kConsoleValueServerIpAddress, "10.200.0.1");
        mirror = std::make_unique<ConsoleConfiguration>();
        CServerConnection filler(*profile, *mirror);
        // posix_spawn returns before the server can be listening, so early logins may fail and are
        // tried again after 100 ms, up to 100 times.
        for (int attempt = 0; attempt < 100 && !Login(filler); ++attempt)
            SleepMs(100);
        // The whole burst goes into the outbox at once; the session feeds the 300-entry queue.
        for (int i = 0; i < kLabels; ++i) {
            const LabelInfo label = Label(i);
            filler.Send(ADMIN_CLIENT_INFO_UPDATE, label.labelId, Bytes(&label, sizeof label));
        }
        for (int client = 0; client < kCredentials; ++client) {
            LoginCredentials credentials{};
            credentials.clientIndex = int16_t(client);
            credentials.loginName.Set(u"user");
            filler.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Bytes(&credentials, sizeof credentials));
        }
        // Asked for after the last credential, so its answer marks the end of the filling. The Run
        // below also supplies the ticks that carry the outbox out; disconnecting straight after
        // the sends would leave entries behind.
        const Ticket ticket = filler.Request(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0}, ADMIN_GET_DEBUG_FILTER_RESPONSE,
                                             std::nullopt, 120000);
        Run(filler, [&] { return filler.Poll(ticket) != TicketStatus::Pending; }, 120000);
        filler.Disconnect();
    }
    // waitpid blocks until the server has ended, so it no longer writes into the folder when that
    // is removed.
    ~Bench()
    {
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        std::filesystem::remove_all(folder);
    }

    std::string folder;
    pid_t server = -1;
    // The profile is built on *store and so comes after it; members are destroyed in reverse
    // order, the profile first.
    std::unique_ptr<CFileRegistryStore> store;
    std::unique_ptr<CConsoleProfile> profile;
    std::unique_ptr<ConsoleConfiguration> mirror;
};

void BM_ConsoleLoginUntilMirrorComplete(benchmark::State& state)
{
    // Built on the first call and kept until the program exits, so the filling stays outside the
    // timed loop and is not repeated if the function is called again.
    static Bench bench;
    for (auto _ : state) {
        CServerConnection connection(*bench.profile, *bench.mirror);
        if (!Login(connection)) {
            state.SkipWithError("login failed");
            break;
        }
        int labels = 0;
        // Adds 1 for each id that has a label. The scan runs before PauseTiming and is part of the
        // measured time.
        for (int id = kFirstLabelId; id <= kLastLabelId; ++id)
            labels += bench.mirror->GetLabelInfo(id) != nullptr;
        state.counters["labels"] = labels;
        state.counters["credentials"] = bench.mirror->GetCredentialsCount();
        state.PauseTiming();
        connection.Disconnect();
        state.ResumeTiming();
    }
}
// Real time, because most of a login is spent waiting for another process, which this thread's CPU
// time would not show.
BENCHMARK(BM_ConsoleLoginUntilMirrorComplete)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
