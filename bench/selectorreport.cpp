// The selector assignments report for 1000 clients against the hallisto program: every client's
// list (20 selectors each) asked for and the report written. Starts the server next to it on a
// fresh data folder; run it in the test namespace: scripts/netns-run.sh build/bin/bench_selectorreport.

#include "common/administrationmessages.h"
#include "pemberly/editors/selectorlistreportdlg.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/consoleprofile.h"
#include "pemberly/shell/serverconnection.h"
#include "platform/clock.h"
#include "platform/registrystore.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the server inherits
// the environment.
extern char** environ;

namespace {

constexpr int kSelectors = 20;

// Answers every question with no and swallows notices, so that no prompt can hold up the run.
class NoPrompts : public IConsolePrompts {
public:
    bool AskYesNo(const std::string&, const std::string&) override { return false; }
    void Inform(const std::string&, const std::string&, PromptIcon) override {}
};

// A smaller size sends just the front of a record, such as a list with its used entries. It must
// not exceed the record's own size.
template <typename Record>
std::vector<uint8_t> BytesOf(const Record& record, size_t size = sizeof(Record))
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return {bytes, bytes + size};
}

// Ticks the connection about once a millisecond on the calling thread. The condition is asked
// after each tick, so it sees what that tick brought in; false means the time ran out.
bool Drive(CServerConnection& connection, const std::function<bool()>& done, uint32_t timeoutMs)
{
    for (const uint64_t end = MonotonicMs64() + timeoutMs; MonotonicMs64() < end; SleepMs(1)) {
        connection.Tick();
        if (done())
            return true;
    }
    return false;
}

// Waits until the connection leaves the connecting state either way, so a refused attempt returns
// at once and the caller can try again.
bool LogIn(CServerConnection& connection)
{
    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    return Drive(connection, [&] { return connection.GetState() != CONNECTION_CONNECTING; }, 60000) &&
           connection.GetState() == CONNECTION_LOGGED_IN;
}

/** The server with 1000 panels, each with a list of 20 selectors on the other panels. */
struct ReportServer {
    ReportServer()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/selectorreportXXXXXX";
        folder = ::mkdtemp(pattern);
        // The server is looked for beside this benchmark's own executable, whatever the working
        // directory is.
        const std::string program = std::filesystem::canonical("/proc/self/exe").parent_path() / "hallisto";
        const std::string data = folder + "/server";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--folder"), const_cast<char*>(data.c_str()),
                        nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&quiet);
        store = std::make_unique<CFileRegistryStore>(folder + "/profile");
        profile = std::make_unique<CConsoleProfile>(*store);
        profile->SelectConsoleRegistryProfile("");
        profile->WriteString(kConsoleValueServerIpAddress, "10.200.0.1");
        mirror = std::make_unique<ConsoleConfiguration>();
        connection = std::make_unique<CServerConnection>(*profile, *mirror);
        // The server has just been spawned and may not listen yet, so failed logins are repeated
        // with 100 ms between them, at most 100 times.
        for (int attempt = 0; attempt < 100 && !LogIn(*connection); ++attempt)
            SleepMs(100);
        for (int client = 0; client < kClientCount; ++client) {
            LabelInfo label{};
            label.labelId = uint16_t(kFirstLabelId + client);
            label.labelIndex = int16_t(client);
            label.labelType = 10;
            label.selectorName.Set(u"Panel");
            label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
            connection->Send(ADMIN_CLIENT_INFO_UPDATE, label.labelId, BytesOf(label));
        }
        for (int client = 0; client < kClientCount; ++client) {
            SelectorAssignments list{};
            list.activationLabel = -1;
            list.entryCount = kSelectors;
            // The offset i + 1 runs from 1 to 20, so no panel lists itself, and the remainder
            // wraps at the end: of 1000 clients, number 990 gets 991 to 999 and then 0 to 10.
            for (int i = 0; i < kSelectors; ++i)
                list.entries[i] = {int16_t(kFirstLabelId + (client + i + 1) % kClientCount), 3, 0, 0, 0, 0, {}};
            connection->Send(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, uint16_t(client),
                             BytesOf(list, SelectorAssignmentsSize(kSelectors)));
        }
        // The filter's value isn't used. The request is sent after all the updates, and waiting
        // for its answer keeps the disconnect from following straight on them.
        const Ticket ticket = connection->Request(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0}, ADMIN_GET_DEBUG_FILTER_RESPONSE,
                                                  std::nullopt, 120000);
        Drive(*connection, [&] { return connection->Poll(ticket) != TicketStatus::Pending; }, 120000);
        // The server sends a console none of its own changes: a new login brings the labels.
        connection->Disconnect();
        for (int attempt = 0; attempt < 100 && !LogIn(*connection); ++attempt)
            SleepMs(100);
    }
    ~ReportServer()
    {
        // The connection is closed while the server still runs. The server is then ended and
        // waited for before its folder is removed, so that it can't write there during the
        // removal.
        connection.reset();
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(folder);
    }

    std::string folder;
    pid_t pid = -1;
    // The order matters: the connection is built on the profile and the mirror, and the profile on
    // the store. Members are destroyed in reverse, so each goes before what it uses.
    std::unique_ptr<CFileRegistryStore> store;
    std::unique_ptr<CConsoleProfile> profile;
    std::unique_ptr<ConsoleConfiguration> mirror;
    std::unique_ptr<CServerConnection> connection;
};

void BM_SelectorAssignmentsReport1000(benchmark::State& state)
{
    // Static, so that the costly set-up happens once even if the function is called again for
    // repetitions; the server is stopped at exit.
    static ReportServer server;
    NoPrompts prompts;
    for (auto _ : state) {
        // A new dialog each time, so every iteration asks for all the lists again.
        CReportSelectorAssignmentsDlg report(*server.connection, prompts);
        report.OnInit();
        // Paced as the window's 10 ms timer drives it.
        bool written = false;
        // The sleep also follows the tick that finishes the report, so a time includes up to 10 ms
        // of waiting at its end.
        for (const uint64_t end = MonotonicMs64() + 60000; !written && MonotonicMs64() < end; SleepMs(10)) {
            report.OnTick();
            written = report.RequestState() == 2;
        }
        if (!written) {
            state.SkipWithError("the report was not written");
            break;
        }
        size_t lists = 0;
        // Counts just the lists that arrived with all 20 entries; a figure below the number of
        // clients shows an incomplete report.
        for (const ClientSelectorList& list : report.Lists())
            lists += list.entries.size() == kSelectors;
        state.counters["lists"] = double(lists);
        state.counters["bytes"] = double(report.Text().size());
    }
}
// Much of the work is done in the server's process or spent sleeping, which this process's CPU
// time would miss, so real time is reported.
BENCHMARK(BM_SelectorAssignmentsReport1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
