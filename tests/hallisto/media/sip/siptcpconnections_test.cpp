// The registrar and proxy's TCP connections in a full connection budget: a newcomer ends the
// oldest connection that has carried no request with accepted credentials of the address holding
// most, and never a phone's that has; an account holds a few connections, while registered and while its
// rights last; the budget's places come back as the connections close.

#include "common/connectionbudget.h"
#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/siplog.h"
#include "hallisto/media/sip/sipproxyserver.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/siptcpconnections.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/childprocess.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/siptcpregister.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/** The registrar and proxy on 10.200.0.1:5060 on a loop of its own, in this process, for alice and bob. */
class InProcessProxy {
public:
    bool Start()
    {
        m_users.AddDomain("10.200.0.1");
        m_users.AddUser("alice", "10.200.0.1", "alice-pw", "Alice");
        m_users.AddUser("bob", "10.200.0.1", "bob-pw", "Bob");
        m_thread = std::thread([this] {
            CSipUserStore& users = m_users;
            CSipRegistrar registrar;
            CSipLog log;
            SipProxySettings settings;
            settings.serverAddress = "10.200.0.1";
            settings.recordRouteUri = "sip:10.200.0.1:5060";
            CSipProxyServer server(settings, users, registrar, log);
            if (!m_loop.Open() || !server.Start()) {
                m_state = -1;
                m_loop.Close();
                return;
            }
            m_state = 1;
            m_loop.Run();
            server.Close();
            m_loop.Close();
        });
        return WaitUntil([this] { return m_state.load() != 0; }, 10000) && m_state.load() == 1;
    }
    ~InProcessProxy()
    {
        if (m_thread.joinable()) {
            WaitUntil([this] { return m_state.load() != 1 || m_loop.Cancel(); }, 10000);
            m_thread.join();
        }
    }

    CSipUserStore& Users() { return m_users; }
    /** Runs the task on the proxy's loop thread, as the stack's own handlers run; false when it did not run in time. */
    bool RunOnLoop(const std::function<void()>& task)
    {
        std::atomic<bool> done{false};
        return m_loop.Post([&] {
                   task();
                   done = true;
               }) &&
               WaitUntil([&] { return done.load(); }, 10000);
    }

private:
    CSipUserStore m_users;
    CLibreLoop m_loop;
    std::atomic<int> m_state{0};
    std::thread m_thread;
};

/** alice's REGISTER over TCP from 10.200.0.2, answering the nonce when one is given. */
std::string Register(int cseq, const std::string& nonce = {})
{
    return TcpRegisterRequest("alice", "alice-pw", "10.200.0.2", "r", cseq, 60, nonce);
}

TEST(SipTcpConnectionsTest, AFullBudgetEndsTheOldestConnectionsWithoutAcceptedCredentialsOfTheAddressHoldingMostNeverAPhones)
{
    CConnectionBudget& budget = GetConnectionBudget();
    const int total = budget.GetTotal();
    budget.SetTotal(8); // 6 for connections that carried no accepted credentials
    {
        InProcessProxy proxy;
        ASSERT_TRUE(proxy.Start());
        ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
        // The phone registers over its connection, the oldest of all.
        auto phone = HoldConnections("10.200.0.2", 5060, 1, Register(1));
        ASSERT_EQ(phone.size(), 1u);
        const std::string challenge = ReadMessageHead(*phone[0]);
        const size_t at = challenge.find("nonce=\"");
        ASSERT_NE(at, std::string::npos) << challenge;
        const std::string nonce = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
        const std::string second = Register(2, nonce);
        phone[0]->Send(std::vector<uint8_t>(second.begin(), second.end()));
        ASSERT_EQ(FirstLine(ReadMessageHead(*phone[0])), "SIP/2.0 200 OK");

        // Connections of its address without credentials, then a stranger's, three times the room left.
        auto bare = HoldConnections("10.200.0.2", 5060, 2);
        ASSERT_EQ(bare.size(), 2u);
        ASSERT_TRUE(WaitUntil([&] { return budget.GetInUse(ConnectionKind::Sip, "10.200.0.2") == 3; }, 10000));
        auto strangers = HoldConnections("10.200.0.3", 5060, 12);
        ASSERT_EQ(strangers.size(), 12u);
        EXPECT_EQ(CountClosed(strangers, 8, 10000), 8) << "the stranger holds most: its own oldest go";
        EXPECT_EQ(CountClosed(bare, 1, 500), 0);
        EXPECT_EQ(budget.GetInUse(), 7);

        // The phone's connection still carries its requests.
        const std::string third = Register(3, nonce);
        phone[0]->Send(std::vector<uint8_t>(third.begin(), third.end()));
        EXPECT_NE(ReadMessageHead(*phone[0]), "");

        // Connections the peers close give their places back.
        strangers.clear();
        EXPECT_TRUE(WaitUntil([&] { return budget.GetInUse(ConnectionKind::Sip, "10.200.0.3") == 0; }, 10000));
    }
    EXPECT_EQ(budget.GetInUse(), 0) << "the proxy's stop gave back every place";
    budget.SetTotal(total);
}

/** A connect of a new TCP socket to 10.200.0.2 at the port: 0, or the errno it failed with. */
int ConnectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, "10.200.0.2", &peer.sin_addr);
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

/** A listener on 10.200.0.2 at a port the system picks, its address in `local`; -1 when it could not listen. */
int ListenOnPeer(sockaddr_in& local, int backlog)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "10.200.0.2", &local.sin_addr);
    socklen_t length = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

TEST(SipTcpConnectionsTest, OnTheStacksThreadOnlyAConnectChargedToARequesterIsOpened)
{
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.Start());
    sockaddr_in local{};
    const int listener = ListenOnPeer(local, 16);
    ASSERT_GE(listener, 0);
    const uint16_t port = ntohs(local.sin_port);

    // A path of the stack that forgot its requester is refused; a requester's and the server's
    // lines' connections are opened, and other threads' connects are none of the stack's.
    int uncharged = -1, charged = -1, lines = -1;
    ASSERT_TRUE(proxy.RunOnLoop([&] {
        uncharged = ConnectTo(port);
        {
            CSipTcpConnections::Opener opener("10.200.0.2", CSipTcpConnections::CredentialOf("alice"));
            charged = ConnectTo(port);
        }
        CSipTcpConnections::Opener opener{CSipTcpConnections::Opener::ServerLines{}};
        lines = ConnectTo(port);
    }));
    EXPECT_EQ(uncharged, EPERM);
    EXPECT_EQ(charged, 0);
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(ConnectTo(port), 0);
    ::close(listener);
}

TEST(SipTcpConnectionsTest, RequestsToldOnlyByTheirSourceOpenPartOfTheirCredentialsConnectionsAndProvenOnesTheRest)
{
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.Start());
    sockaddr_in local{};
    const int listener = ListenOnPeer(local, 64);
    ASSERT_GE(listener, 0);

    // alice's requests open connections until refused, kept open: first those told by her UDP
    // source, then her proven ones, then those told by her source again once one of theirs closed.
    std::vector<int> held;
    const auto openUntilRefused = [&](bool bySource, bool& proofMayHelp) {
        CSipTcpConnections::Opener opener("10.200.0.2", CSipTcpConnections::CredentialOf("alice"), bySource);
        int opened = 0;
        for (int fd = ::socket(AF_INET, SOCK_STREAM, 0); opened <= CSipTcpConnections::kOpenedPerCredential;
             fd = ::socket(AF_INET, SOCK_STREAM, 0), ++opened) {
            if (::connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                EXPECT_EQ(errno, EMFILE);
                ::close(fd);
                break;
            }
            held.push_back(fd);
        }
        EXPECT_TRUE(CSipTcpConnections::Opener::TakeRefusal(&proofMayHelp));
        return opened;
    };
    int bySource = 0, proven = 0, again = 0;
    bool sourceMayProve = false, provenMayProve = true, againMayProve = true;
    ASSERT_TRUE(proxy.RunOnLoop([&] {
        bySource = openUntilRefused(true, sourceMayProve);
        proven = openUntilRefused(false, provenMayProve);
        ::close(held.front());
        held.erase(held.begin());
        again = openUntilRefused(true, againMayProve);
    }));
    EXPECT_EQ(bySource, CSipTcpConnections::kOpenedBySourcePerCredential);
    EXPECT_TRUE(sourceMayProve);
    EXPECT_EQ(proven, CSipTcpConnections::kOpenedPerCredential - CSipTcpConnections::kOpenedBySourcePerCredential);
    EXPECT_FALSE(provenMayProve);
    // The credential holds its whole share: a digest would not help.
    EXPECT_EQ(again, 1);
    EXPECT_FALSE(againMayProve);
    // Closed where the stack closes its own: the loop's thread gives their places back.
    EXPECT_TRUE(proxy.RunOnLoop([&] {
        for (const int fd : held)
            ::close(fd);
    }));
    ::close(listener);
}

TEST(SipTcpConnectionsTest, RequestsToldOnlyByTheirSourceFromManyAccountsLeaveProvenRequestsTheirPartOfAll)
{
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.Start());
    sockaddr_in local{};
    const int listener = ListenOnPeer(local, 1024);
    ASSERT_GE(listener, 0);

    // Forgers of many phones' sources, each phone's part from an address of its own: together
    // they fill the part of all that unproven requests may hold, and no more.
    constexpr int kUnproven = CSipTcpConnections::kOpenedTotal * CSipTcpConnections::kOpenedWithoutCredentialPercent / 100;
    constexpr int kAccounts = kUnproven / CSipTcpConnections::kOpenedBySourcePerCredential;
    std::vector<int> held;
    const auto open = [&](int account, bool bySource, bool* proofMayHelp = nullptr) {
        CSipTcpConnections::Opener opener("10.201." + std::to_string(account / 250) + "." + std::to_string(account % 250),
                                          CSipTcpConnections::CredentialOf("dev" + std::to_string(account)), bySource);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            CSipTcpConnections::Opener::TakeRefusal(proofMayHelp);
            return false;
        }
        held.push_back(fd);
        return true;
    };
    int opened = 0;
    bool refused = true, proofMayHelp = false, proven = false;
    ASSERT_TRUE(proxy.RunOnLoop([&] {
        for (int account = 0; account < kAccounts; ++account)
            for (int i = 0; i < CSipTcpConnections::kOpenedBySourcePerCredential; ++i)
                opened += open(account, true);
        refused = !open(kAccounts, true, &proofMayHelp);
        proven = open(kAccounts, false);
    }));
    EXPECT_EQ(opened, kUnproven);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(proofMayHelp);
    EXPECT_TRUE(proven);
    EXPECT_TRUE(proxy.RunOnLoop([&] {
        for (const int fd : held)
            ::close(fd);
    }));
    ::close(listener);
}

/** A phone's challenged REGISTER on the connection from 10.200.0.2; the final answer's first line. */
std::string RegisterOn(RawTcpClient& connection, const std::string& user, const std::string& password, int seconds,
                       const std::string& callId, int cseq = 1)
{
    return RegisterOverTcp(connection, user, password, "10.200.0.2", callId, seconds, cseq);
}

TEST(SipTcpConnectionsTest, AnAccountHoldsAFewConnectionsWhileItsRegistrationAndItsRightsLast)
{
    CConnectionBudget& budget = GetConnectionBudget();
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.Start());
    const std::string alice = CSipTcpConnections::CredentialOf("alice");
    const std::string bob = CSipTcpConnections::CredentialOf("bob");
    // One credential over more connections than its bound: the others stay anonymous.
    auto phones = HoldConnections("10.200.0.2", 5060, CSipTcpConnections::kSettledConnectionsPerAccount + 2);
    for (size_t i = 0; i < phones.size(); ++i)
        ASSERT_EQ(RegisterOn(*phones[i], "alice", "alice-pw", 60, "a" + std::to_string(i)), "SIP/2.0 200 OK") << i;
    EXPECT_EQ(budget.GetSettled(alice), CSipTcpConnections::kSettledConnectionsPerAccount);
    EXPECT_EQ(budget.GetNotLoggedIn(), 2);

    // A new password takes every one back at once.
    proxy.Users().UpdateUser("alice", "alice-new", "Alice");
    EXPECT_EQ(budget.GetSettled(alice), 0);
    ASSERT_EQ(RegisterOn(*phones[0], "alice", "alice-new", 60, "a0", 3), "SIP/2.0 200 OK");
    EXPECT_EQ(budget.GetSettled(alice), 1);
    proxy.Users().EraseUser("alice");
    EXPECT_EQ(budget.GetSettled(alice), 0) << "and so does the user's deletion";

    // A registration that lapses, or ends, lets its connection go.
    auto bobs = HoldConnections("10.200.0.2", 5060, 1);
    ASSERT_EQ(bobs.size(), 1u);
    ASSERT_EQ(RegisterOn(*bobs[0], "bob", "bob-pw", 1, "b"), "SIP/2.0 200 OK");
    EXPECT_EQ(budget.GetSettled(bob), 1);
    EXPECT_TRUE(WaitUntil([&] { return budget.GetSettled(bob) == 0; }, 10000));
    ASSERT_EQ(RegisterOn(*bobs[0], "bob", "bob-pw", 60, "b", 3), "SIP/2.0 200 OK");
    EXPECT_EQ(budget.GetSettled(bob), 1);
    ASSERT_EQ(RegisterOn(*bobs[0], "bob", "bob-pw", 0, "b", 5), "SIP/2.0 200 OK");
    EXPECT_EQ(budget.GetSettled(bob), 0);
}

/** How far the SIP stacks' clock of this process runs ahead: what a case waits in place of hours. */
std::atomic<uint64_t> g_stackClockAheadMs{0};

} // namespace

extern "C" uint64_t tmr_jiffies(void)
{
    using JiffiesFunction = uint64_t (*)();
    static const auto next = reinterpret_cast<JiffiesFunction>(dlsym(RTLD_NEXT, "tmr_jiffies"));
    return next() + g_stackClockAheadMs.load(std::memory_order_relaxed);
}

namespace {

TEST(SipTcpConnectionsTest, ARegisteredPhonesSilentConnectionLastsTheLongestRegistrationAndAMinute)
{
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.Start());
    auto phone = HoldConnections("10.200.0.2", 5060, 1);
    ASSERT_EQ(phone.size(), 1u);
    ASSERT_EQ(RegisterOn(*phone[0], "alice", "alice-pw", 7200, "long"), "SIP/2.0 200 OK");
    // The stack's clock jumps; its timers run on the loop's next turn, which the second task waits for.
    const auto advance = [&](uint64_t ms) {
        g_stackClockAheadMs += ms;
        return proxy.RunOnLoop([] {}) && proxy.RunOnLoop([] {});
    };
    // Silent for longer than libre's own 900 s: the connection still answers a keep-alive.
    ASSERT_TRUE(advance(1000000));
    const std::string ping = "\r\n\r\n";
    ASSERT_TRUE(phone[0]->Send(std::vector<uint8_t>(ping.begin(), ping.end())));
    EXPECT_EQ(phone[0]->Receive(2, 15000).size(), 2u) << "closed while its registration lasts";
    // Silent for the longest registration and a minute since its last message: closed.
    ASSERT_TRUE(advance(CSipTcpConnections::kIdleMs));
    EXPECT_TRUE(phone[0]->WaitClosed(30000));
}

TEST(SipTcpConnectionsTest, ConnectionsDroppedResetOrCutShortFromSeveralHostsGiveEveryPlaceBack)
{
    CConnectionBudget& budget = GetConnectionBudget();
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.Start());
    const std::string half = "OPTIONS sip:10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.200.0.2:5099;branch=z9hG4bKx\r\nCont";
    for (const char* host : {"10.200.0.2", "10.200.0.3", "10.200.0.4"}) {
        ASSERT_TRUE(AddPeerAddress(host));
        for (int round = 0; round < 3; ++round) {
            auto connections = HoldConnections(host, 5060, 60, round == 2 ? half : std::string());
            ASSERT_EQ(connections.size(), 60u);
            if (round == 1) {
                // Reset, not closed.
                const linger abort{1, 0};
                for (auto& connection : connections)
                    ::setsockopt(connection->Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        }
    }
    // The proxy still answers a whole request, which it accepted after all the others.
    const std::string options = half.substr(0, half.size() - 4) +
                                "From: <sip:a@10.200.0.1>;tag=1\r\nTo: <sip:a@10.200.0.1>\r\nCall-ID: c@10.200.0.2\r\n"
                                "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    auto asking = HoldConnections("10.200.0.2", 5060, 1, options);
    ASSERT_EQ(asking.size(), 1u);
    const std::vector<uint8_t> answer = asking[0]->Receive(8, 5000);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "SIP/2.0 ");
    EXPECT_TRUE(WaitUntil([&] { return budget.GetInUse() == 1; }, 10000)) << budget.GetInUse() << " places held";
}

/** The proxy's end of a connection from the address (-1 when none): local port 5060, that peer. */
int ProxySideDescriptor(const char* peerAddress)
{
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == 5060 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peer.sin_addr.s_addr == inet_addr(peerAddress))
            return fd;
    }
    return -1;
}

TEST(SipTcpConnectionsTest, AChildStartedWhileAConnectionIsAcceptedLeavesItsRecordAlone)
{
    CConnectionBudget& budget = GetConnectionBudget();
    InProcessProxy proxy;
    ASSERT_TRUE(proxy.Start());
    std::vector<int> low;
    for (int i = 0; i < 4; ++i)
        low.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto connection = HoldConnections("10.200.0.2", 5060, 1);
    ASSERT_EQ(connection.size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return budget.GetInUse(ConnectionKind::Sip, "10.200.0.2") == 1; }, 10000));
    const int accepted = ProxySideDescriptor("10.200.0.2");
    ASSERT_GT(accepted, low.back());

    // As when the listener accepts while a child starts: the child's copy of the descriptor table
    // has the number free that the server's record names. The socket waits aside meanwhile, and
    // every lower number but the two the child's report pipe takes is in use.
    const int aside = ::fcntl(accepted, F_DUPFD_CLOEXEC, 4000);
    ASSERT_GE(aside, 0);
    ::syscall(SYS_close, accepted);
    std::vector<int> fillers;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        if (fd >= accepted) {
            ::syscall(SYS_close, fd);
            break;
        }
        fillers.push_back(fd);
    }
    ::syscall(SYS_close, low[0]);
    ::syscall(SYS_close, low[1]);
    {
        ChildProcess child;
        ASSERT_TRUE(child.Start("/bin/true", {}, "/"));
        EXPECT_TRUE(WaitUntil([&] { return child.GetExitCode() != ChildProcess::kStillActive; }, 10000));
    }
    EXPECT_EQ(budget.GetInUse(ConnectionKind::Sip, "10.200.0.2"), 1) << "the connection is still the server's";

    ::dup2(aside, accepted);
    ::syscall(SYS_close, aside);
    for (int fd : fillers)
        ::syscall(SYS_close, fd);
    ::syscall(SYS_close, low[2]);
    ::syscall(SYS_close, low[3]);
    connection.clear();
    EXPECT_TRUE(WaitUntil([&] { return budget.GetInUse(ConnectionKind::Sip, "10.200.0.2") == 0; }, 10000));
}

} // namespace
