// Password guessing against the running hallisto program: one address that guesses on many
// connections at once gets few answers, the right password still logs in within the longest delay,
// and the activity log holds back the rejection lines; while many addresses guess one name, its
// right password from another address logs in at once on the data port and the REST login.

#include "common/addresslograte.h"
#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/connectionthread.h"
#include "common/heldlogin.h"
#include "common/loginthrottle.h"
#include "common/softwareversion.h"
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
#include <thread>
#include <vector>

// A namespace of its own: its names stay out of the other tests compiled with it.
namespace throttledlogintest {

namespace {

constexpr uint16_t kDataPort = 1000;
constexpr int kGuessingMs = 10000;
/** Far longer than a login takes on a loaded machine. */
constexpr int kGenerousMs = 20000;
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

/** Wrong panel passwords for p1 from the address as fast as they are answered; a closed connection is made again. */
int GuessPanelPasswordsFrom(uint32_t from, const std::atomic<bool>& stop, std::atomic<int>& rejections)
{
    while (!stop) {
        TestPanel panel;
        if (!panel.Connect(kDataPort, kServer, from))
            continue;
        panel.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel);
        while (!stop) {
            const TestPanel::LoginOutcome login = panel.LogIn({u"p1", u"guess"}, 500);
            if (login.refusal == LOGIN_REFUSED_INVALID_CREDENTIALS)
                ++rejections;
            else if (panel.WaitClosed(1))
                break;
        }
    }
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

    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(logInRightly());
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              CLoginThrottle::kLongestDelayMs + 2000);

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
                   panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel, {u"p1", u"pw1"}, 3 * CLoginThrottle::kLongestDelayMs)
                       .accepted;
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
            const std::vector<FramedMessage> login = console.Login(u"admin", u"");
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

    // Two more failures on a new connection, then the right password: it waits the longest delay,
    // longer than a peer may otherwise stay silent, and logs in.
    TestPanel again;
    ASSERT_TRUE(again.Connect(kDataPort, kServer, kGuesser));
    again.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxPanel);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(again.LogIn({u"p1", u"guess"}, 2 * CLoginThrottle::kLongestDelayMs).refusal, LOGIN_REFUSED_INVALID_CREDENTIALS);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(again.LogIn({u"p1", u"pw1"}, 2 * CLoginThrottle::kLongestDelayMs).accepted);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              CConnectionThread::kReceiveTimeoutMs);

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

} // namespace throttledlogintest
