// The web server's connections in the hallisto program when descriptors are scarce: a budget that
// one address's idle connections fill still admits another address, and the HTTP listener takes
// connections again once the descriptors it ran out of come back.

#include "platform/clock.h"
#include "support/inprocessserver.h"
#include "support/rawtcpclient.h"
#include "support/webtestserver.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace webconnectionstest {

namespace {

using namespace webfixture;

constexpr const char* kHoldingAddress = "10.200.0.1";
constexpr const char* kOtherAddress = "10.200.0.2";

/** The status of a GET from the local address; 0 when no answer came. */
int StatusFrom(const std::string& localAddress)
{
    const CommandResult result = RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' --interface " +
                                            localAddress + " " + std::string(kHttpUrl) + "/");
    return std::atoi(result.output.c_str());
}

/** Idle connections to the HTTP port from the local address. */
std::vector<std::unique_ptr<RawTcpClient>> OpenIdle(int count, const std::string& localAddress)
{
    std::vector<std::unique_ptr<RawTcpClient>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<RawTcpClient>());
        EXPECT_TRUE(connections.back()->Connect(kHttpPort, ServerTestAddress(), inet_addr(localAddress.c_str()))) << i;
    }
    return connections;
}

size_t OpenDescriptors(pid_t pid)
{
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

} // namespace

TEST(WebConnectionsTest, AFullBudgetAdmitsANewcomerByEndingTheOldestConnectionNotLoggedIn)
{
    // The program raises its limit to the hard one: a budget of its least, 64 connections, 48 of
    // them for connections not logged in.
    const rlimit few{1100, 1100};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_NE(server.Process().Errors().find("connections are capped at 64 in all"), std::string::npos);

    // One address opens as many connections as the budget holds, and never sends a request: the
    // newest 48 are held.
    std::vector<std::unique_ptr<RawTcpClient>> idle = OpenIdle(64, kHoldingAddress);

    // Another address is answered: the oldest idle connections made room.
    EXPECT_GT(StatusFrom(kOtherAddress), 0);
    EXPECT_TRUE(idle.front()->WaitClosed(5000));
    EXPECT_FALSE(idle.back()->WaitClosed(100));
    EXPECT_GT(StatusFrom(kOtherAddress), 0) << "and again, on a connection of its own";
}

TEST(WebConnectionsTest, TheHttpListenerAcceptsAgainOnceDescriptorsAreFree)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    EXPECT_GT(StatusFrom(kOtherAddress), 0);
    // The program may open only a few descriptors more than it holds: connections exhaust them.
    const pid_t pid = server.Process().Pid();
    const rlim_t held = OpenDescriptors(pid);
    const rlimit tight{held + 16, held + 16};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<RawTcpClient>> idle = OpenIdle(40, kHoldingAddress);
    EXPECT_TRUE(server.Process().WaitForErrors("Unable to accept a connection", 1, 30000));
    EXPECT_EQ(StatusFrom(kOtherAddress), 0) << "no descriptor left for an answer";
    // A panel waiting on the data port meanwhile: its listener says so once, not at every try.
    RawTcpClient panel;
    ASSERT_TRUE(panel.Connect(1000, ServerTestAddress()));
    EXPECT_TRUE(server.Process().WaitForErrors("Socket accept error: ", 1, 30000));
    SleepMs(2000);
    EXPECT_EQ(CountOccurrences(server.Process().Errors(), "Socket accept error"), 1);

    idle.clear();
    EXPECT_GT(StatusFrom(kOtherAddress), 0);
}

} // namespace webconnectionstest
