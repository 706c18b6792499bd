// Password guessing against the running hallisto program: one address that guesses on many
// connections at once gets few answers, the right password still logs in within the longest delay,
// and the activity log holds back the rejection lines; while many addresses guess one name, its
// right password from another address logs in at once on the data port and the REST login; and
// while a host guesses from an address, every right login of others there is judged at once.

#include "common/addresslograte.h"
#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/connectionthread.h"
#include "common/heldlogin.h"
#include "common/loginthrottle.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdatafile.h"
#include "support/clientsessionserver.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/serverprocess.h"
#include "support/testconsole.h"
#include "support/testpanel.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: its names stay out of the other tests compiled with it.
namespace throttledlogintest {

namespace {

constexpr uint16_t kDataPort = 1000;
constexpr int kGuessingMs = 10000;
/** Far longer than a login takes on a loaded machine. */
constexpr int kGenerousMs = 20000;
/** The longest a guessing pair's last answer is held, and a loaded machine's login time beside it. */
constexpr int kRightLoginMs = int(CLoginThrottle::kLongestHoldMs) + kGenerousMs;
/** As many connections as one address may hold before they log in. */
constexpr int kConnections = 16;
/** More than the few rejections a paced address gets in 10 s, far fewer than an unpaced one. */
constexpr int kFewRejections = 100;
const uint32_t kServer = Ipv4(10, 200, 0, 1);
const uint32_t kGuesser = Ipv4(10, 200, 0, 2);
const uint32_t kLinuxPanel = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);

using Clock = std::chrono::steady_clock;

/** Runs the guesser on kConnections threads for kGuessingMs; the rejections they were answered. */
int RejectionsAnswered(const std::function<int(const std::atomic<bool>& stop)>& guesser)
{
    std::atomic<bool> stop{false};
    std::atomic<int> rejections{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i)
        threads.emplace_back([&] { rejections += guesser(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(kGuessingMs));
    stop = true;
    for (auto& thread : threads)
        thread.join();
    return rejections;
}

/**
 * Wrong panel passwords for the names `nextName` gives from the address as fast as they are
 * answered; a closed connection is made again.
 */
void GuessPanelLoginsFrom(uint32_t from, const std::atomic<bool>& stop, std::atomic<int>& rejections,
                          const std::function<std::u16string()>& nextName)
{
    while (!stop) {
        TestPanel panel;
        if (!panel.Connect(kDataPort, kServer, from))
            continue;
        panel.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel);
        while (!stop) {
            const TestPanel::LoginOutcome login = panel.LogIn({nextName(), u"guess"}, 500);
            if (login.refusal == LOGIN_REFUSED_INVALID_CREDENTIALS)
                ++rejections;
            else if (panel.WaitClosed(1))
                break;
        }
    }
}

/** Wrong panel passwords for p1 from the address as fast as they are answered. */
int GuessPanelPasswordsFrom(uint32_t from, const std::atomic<bool>& stop, std::atomic<int>& rejections)
{
    GuessPanelLoginsFrom(from, stop, rejections, [] { return std::u16string(u"p1"); });
    return rejections;
}

/** Wrong master passwords from the address (0: the system's choice) as fast as they are answered. */
int GuessMasterPasswordsFrom(uint32_t from, const std::atomic<bool>& stop, std::atomic<int>& rejections)
{
    while (!stop) {
        TestConsole console;
        if (!console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, kServer, from))
            continue;
        while (!stop) {
            console.SendLoginRequest(u"admin", u"guess");
            const FramedMessage answer = console.Read(500);
            if (answer.id == CLIENT_LOGIN_RESPONSE && answer.payload == std::vector<uint8_t>{ADMIN_LOGIN_INVALID_CREDENTIALS})
                ++rejections;
            else if (console.WaitClosed(1))
                break;
        }
    }
    return rejections;
}

int GuessPanelPasswords(const std::atomic<bool>& stop)
{
    std::atomic<int> rejections{0};
    return GuessPanelPasswordsFrom(kGuesser, stop, rejections);
}

int GuessMasterPasswords(const std::atomic<bool>& stop)
{
    std::atomic<int> rejections{0};
    return GuessMasterPasswordsFrom(0, stop, rejections);
}

/** Wrong REST passwords for the master from the address as fast as they are answered (429 is no answer). */
int GuessRestPasswordsFrom(uint32_t from, const std::atomic<bool>& stop, std::atomic<int>& rejections)
{
    WebClient client(webfixture::kHttpPort, kServer, from);
    while (!stop) {
        const int status = PostLogin(client, "admin", "guess").status;
        if (status == 401)
            ++rejections;
        else if (status == 0)
            client.Close();
    }
    return rejections;
}

/**
 * Guessing from one address on kConnections connections for kGuessingMs, then the right password
 * from that address: few rejections answered, the login within the longest delay, and few of the
 * rejection lines in the activity log.
 */
void ExpectPacedGuessing(const std::function<int(const std::atomic<bool>& stop)>& guesser,
                         const std::function<bool()>& logInRightly, const char* rejectionLine)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    const int rejections = RejectionsAnswered(guesser);
    EXPECT_GT(rejections, 0);
    EXPECT_LT(rejections, kFewRejections);

    // The pair's attempt waits for its last held answer: the right password is then judged and
    // accepted, not refused for the address's guessing.
    EXPECT_TRUE(logInRightly());

    // Each address writes a few rejection lines in 10 s; the guessing took two such intervals at most.
    const int lines = CountOccurrences(server.ActivityLog(), rejectionLine);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2 * int(CAddressLogRate::kLinesPerAddress));
}

/** A login path: guesses of one name's password from an address, and its right password on a first try. */
struct LoginPath {
    const char* what;
    /** Counts the rejections answered as they come; returns their count when stopped. */
    std::function<int(uint32_t from, const std::atomic<bool>& stop, std::atomic<int>& rejections)> guess;
    std::function<bool(uint32_t from)> logInRightly;
};

} // namespace

TEST(ThrottledLoginTest, TheRightPasswordFromAnotherAddressLogsInAtOnceWhileManyAddressesGuessItsName)
{
    constexpr int kGuessers = 8;
    constexpr int kConnectionsEach = 15;
    std::vector<uint32_t> guessers;
    for (int i = 0; i < kGuessers; ++i) {
        const std::string address = "10.200.0." + std::to_string(11 + i);
        ASSERT_TRUE(AddPeerAddress(address)) << address;
        guessers.push_back(Ipv4(10, 200, 0, uint8_t(11 + i)));
    }
    ASSERT_TRUE(AddPeerAddress("10.200.0.30"));
    const uint32_t clean = Ipv4(10, 200, 0, 30);

    const LoginPath paths[] = {
        {"panel", GuessPanelPasswordsFrom,
         [](uint32_t from) {
             TestPanel panel;
             return panel.Connect(kDataPort, kServer, from) &&
                    panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel, {u"p1", u"pw1"}, kGenerousMs).accepted;
         }},
        {"console", GuessMasterPasswordsFrom,
         [](uint32_t from) {
             TestConsole console;
             if (!console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, kServer, from))
                 return false;
             console.SendLoginRequest(u"admin", u"");
             const std::vector<FramedMessage> answer =
                 console.ReadUntilAny({ADMIN_LOGIN_COMPLETE, CLIENT_LOGIN_RESPONSE}, kGenerousMs);
             return !answer.empty() && answer.back().id == ADMIN_LOGIN_COMPLETE;
         }},
        // A REST login within the delay would be answered 429: the first try is judged or it fails.
        {"REST", GuessRestPasswordsFrom,
         [](uint32_t from) {
             WebClient client(webfixture::kHttpPort, kServer, from);
             return PostLogin(client, "admin", "").status == 200;
         }},
    };
    for (const LoginPath& path : paths) {
        SCOPED_TRACE(path.what);
        WebTestServer server;
        ASSERT_TRUE(server.Start());
        std::atomic<bool> stop{false};
        std::atomic<int> rejections{0};
        std::vector<std::thread> threads;
        for (uint32_t from : guessers)
            for (int i = 0; i < kConnectionsEach; ++i)
                threads.emplace_back([&, from] { path.guess(from, stop, rejections); });
        // The guessers have used up their free failures for the name (fewer, the more addresses
        // fail for it) and go on guessing.
        const bool guessing = WaitUntil([&] { return rejections.load() >= 4 * kGuessers; }, kGenerousMs);
        const bool loggedIn = guessing && path.logInRightly(clean);
        stop = true;
        for (auto& thread : threads)
            thread.join();
        EXPECT_TRUE(guessing) << rejections.load();
        EXPECT_TRUE(loggedIn);
    }
}

TEST(ThrottledLoginTest, PanelPasswordGuessesOfOneAddressArePacedAndTheRightPasswordStillLogsIn)
{
    ExpectPacedGuessing(
        GuessPanelPasswords,
        [] {
            TestPanel panel;
            return panel.Connect(kDataPort, kServer, kGuesser) &&
                   panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel, {u"p1", u"pw1"}, kRightLoginMs).accepted;
        },
        "Client login rejected due to invalid login name and password");
}

TEST(ThrottledLoginTest, MasterPasswordGuessesOfOneAddressArePacedAndTheRightPasswordStillLogsIn)
{
    ExpectPacedGuessing(
        GuessMasterPasswords,
        [] {
            TestConsole console;
            if (!console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, kServer))
                return false;
            console.SendLoginRequest(u"admin", u"");
            const std::vector<FramedMessage> login =
                console.ReadUntilAny({ADMIN_LOGIN_COMPLETE, CLIENT_LOGIN_RESPONSE}, kRightLoginMs);
            return !login.empty() && login.back().id == ADMIN_LOGIN_COMPLETE;
        },
        "Administrator login rejected due to invalid login name and password");
}

TEST(ThrottledLoginTest, EveryFailedLoginIsAnsweredAndTheFifthClosesTheConnection)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(kDataPort, kServer, kGuesser));
    panel.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel);
    for (uint32_t i = 0; i < CHeldLogin::kFailuresBeforeClose; ++i)
        EXPECT_EQ(panel.LogIn({u"p1", u"guess"}, 2 * CLoginThrottle::kLongestDelayMs).refusal,
                  LOGIN_REFUSED_INVALID_CREDENTIALS) << i;
    EXPECT_TRUE(panel.WaitClosed(2000));

    // Two more failures on a new connection: the answer of the second is held the longest delay,
    // longer than a peer may otherwise stay silent; then the right password logs in.
    TestPanel again;
    ASSERT_TRUE(again.Connect(kDataPort, kServer, kGuesser));
    again.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel);
    EXPECT_EQ(again.LogIn({u"p1", u"guess"}, 2 * CLoginThrottle::kLongestDelayMs).refusal, LOGIN_REFUSED_INVALID_CREDENTIALS);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(again.LogIn({u"p1", u"guess"}, 2 * CLoginThrottle::kLongestDelayMs).refusal, LOGIN_REFUSED_INVALID_CREDENTIALS);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              CConnectionThread::kReceiveTimeoutMs);
    EXPECT_TRUE(again.LogIn({u"p1", u"pw1"}, 2 * CLoginThrottle::kLongestDelayMs).accepted);

    // A console from another address fares the same, however its name is written.
    TestConsole console;
    ASSERT_TRUE(console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, kServer));
    for (uint32_t i = 0; i < CHeldLogin::kFailuresBeforeClose; ++i) {
        console.SendLoginRequest(i % 2 ? u"ADMIN" : u"admin", u"guess");
        const FramedMessage answer = console.Read(2 * CLoginThrottle::kLongestDelayMs);
        EXPECT_EQ(answer.id, CLIENT_LOGIN_RESPONSE) << i;
    }
    EXPECT_TRUE(console.WaitClosed(2000));
}

namespace {

/** The gateway's panels: clients 400 and on, logins "g1" to "g300" with the password "pw". */
constexpr int kGatewayPanels = 300;
constexpr int kFirstGatewayClient = 400;
/** The stranger's connections there, each guessing a new name each time. */
constexpr int kStrangerConnections = 15;

std::u16string GatewayName(int n)
{
    std::u16string name = u"g";
    for (const char c : std::to_string(n))
        name += char16_t(c);
    return name;
}

/** Wrong panel logins from the address, a new name each time, as fast as they are answered. */
void GuessNamesOnDataPort(uint32_t from, int thread, const std::atomic<bool>& stop, std::atomic<int>& rejections)
{
    int n = 0;
    GuessPanelLoginsFrom(from, stop, rejections, [&] {
        std::u16string name = u"x";
        for (const char c : std::to_string(thread) + "-" + std::to_string(n++))
            name += char16_t(c);
        return name;
    });
}

/** Wrong REST logins from the address, a new name each time, as fast as they are answered. */
void GuessNamesOnRest(uint32_t from, int thread, const std::atomic<bool>& stop, std::atomic<int>& rejections)
{
    WebClient client(webfixture::kHttpPort, kServer, from);
    for (int n = 0; !stop; ++n) {
        const int status = PostLogin(client, "y" + std::to_string(thread) + "-" + std::to_string(n), "guess").status;
        if (status == 401)
            ++rejections;
        else if (status == 0)
            client.Close();
    }
}

/** Peers that keep failing from an address on threads of their own until the object ends. */
class Failers {
public:
    void Add(std::function<void(const std::atomic<bool>& stop, std::atomic<int>& rejections)> failer)
    {
        m_threads.emplace_back([this, failer = std::move(failer)] { failer(m_stop, m_rejections); });
    }
    int Rejections() const { return m_rejections; }
    ~Failers()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rejections{0};
    std::vector<std::thread> m_threads;
};

} // namespace

TEST(ThrottledLoginTest, ThreeHundredPanelsBehindOneAddressLogInAtOnceWhileOneOfThemAndAStrangerThereKeepFailing)
{
    WebFixtureOptions options;
    options.configure = [](CConfigurationDataFile& configuration) {
        for (int n = 1; n <= kGatewayPanels; ++n)
            AddTestClient(configuration, {kFirstGatewayClient + n - 1, 10, GatewayName(n), GatewayName(n), u"pw"});
    };
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(AddPeerAddress("10.200.0.40"));
    const uint32_t gateway = Ipv4(10, 200, 0, 40);

    // A panel there with a wrong password keeps trying, and a stranger there guesses a new name on
    // each of its connections each time: past the address's free failures and its doublings.
    Failers failers;
    failers.Add([&](const std::atomic<bool>& stop, std::atomic<int>& rejections) {
        GuessPanelPasswordsFrom(gateway, stop, rejections);
    });
    for (int i = 0; i < kStrangerConnections; ++i)
        failers.Add([&, i](const std::atomic<bool>& stop, std::atomic<int>& rejections) {
            GuessNamesOnDataPort(gateway, i, stop, rejections);
        });
    ASSERT_TRUE(WaitUntil([&] { return failers.Rejections() >= int(CLoginThrottle::kFreeAddressFailures + 6); }, kGenerousMs))
        << failers.Rejections();

    // The gateway's panels come back together: each is judged as it comes, none waits for another's turn.
    constexpr int kThreads = 30;
    std::atomic<int> accepted{0};
    std::atomic<int> slowest{0};
    std::mutex panelsLock;
    std::vector<std::unique_ptr<TestPanel>> panels;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 1 + t; n <= kGatewayPanels; n += kThreads) {
                auto panel = std::make_unique<TestPanel>();
                const Clock::time_point sent = Clock::now();
                if (!panel->Connect(kDataPort, kServer, gateway) ||
                    !panel->LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel, {GatewayName(n), u"pw"}, kGenerousMs).accepted)
                    continue;
                const int took = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
                for (int seen = slowest; took > seen && !slowest.compare_exchange_weak(seen, took);) {
                }
                ++accepted;
                std::lock_guard lock(panelsLock);
                panels.push_back(std::move(panel));
            }
        });
    for (auto& thread : threads)
        thread.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const int rejectionsDuring = failers.Rejections();
    // Every panel got in, each on its first try: a login made to wait its turn behind the failures'
    // holds would be answered after the failing pair's, and 300 of them in turn would outlast
    // every panel's wait. How long each took is the machine's, so it is only reported.
    EXPECT_EQ(accepted.load(), kGatewayPanels) << "slowest " << slowest.load() << " ms of " << took << " ms";
    // The failing peers went on being answered meanwhile.
    EXPECT_TRUE(WaitUntil([&] { return failers.Rejections() > rejectionsDuring; }, kGenerousMs));
}

TEST(ThrottledLoginTest, TheAdministratorAndAWebPanelLogInAtOnceFromAnAddressWhereAnotherHostKeepsGuessingNames)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(AddPeerAddress("10.200.0.41"));
    const uint32_t router = Ipv4(10, 200, 0, 41);
    Failers failers;
    for (int i = 0; i < 4; ++i) {
        failers.Add([&, i](const std::atomic<bool>& stop, std::atomic<int>& rejections) {
            GuessNamesOnRest(router, i, stop, rejections);
        });
        failers.Add([&, i](const std::atomic<bool>& stop, std::atomic<int>& rejections) {
            GuessNamesOnDataPort(router, i, stop, rejections);
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return failers.Rejections() >= int(CLoginThrottle::kFreeAddressFailures + 6); }, kGenerousMs))
        << failers.Rejections();
    // The first try of each is judged: a 429 would fail it.
    WebClient client(webfixture::kHttpPort, kServer, router);
    EXPECT_EQ(PostLogin(client, "admin", "").status, 200);
    EXPECT_EQ(PostLogin(client, "p1", "pw1", "PLQ").status, 200);
    TestConsole console;
    ASSERT_TRUE(console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, kServer, router));
    console.SendLoginRequest(u"admin", u"");
    const std::vector<FramedMessage> answer = console.ReadUntilAny({ADMIN_LOGIN_COMPLETE, CLIENT_LOGIN_RESPONSE}, kGenerousMs);
    EXPECT_TRUE(!answer.empty() && answer.back().id == ADMIN_LOGIN_COMPLETE);
}

} // namespace throttledlogintest
