// The SIP connection thread's decisions: which registration starts, ends or leaves a line, how
// label changes reach the user store and the trunk lines, and RemoveSipClient against the polls.

#include "hallisto/config/testconfiguration.h"
#include "hallisto/media/sip/repro.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/sipconnectionthread.h"

#include "hallisto/core/credentiallines.h"
#include "hallisto/media/sip/siplinefactory.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "support/panecapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kSoftphone = 102;
constexpr uint8_t kDirectIpTrunk = 104;

/**
 * Lines as flags, and every call in order: "start 3 aor", "end 3", "stop 3". A call is recorded
 * once its flags are set: a case that has seen the call sees its lines.
 */
class FakeLineFactory : public ISipLineFactory {
public:
    void StartLine(int client, const std::string& aor, const std::string&) override
    {
        m_lines[client] = true;
        Record("start " + std::to_string(client) + (aor.empty() ? "" : " " + aor));
    }
    bool HasLine(int client) override { return m_lines[client]; }
    void RequestLineStop(int client) override
    {
        m_lines[client] = false;
        Record("stop " + std::to_string(client));
    }
    bool AwaitLineEnd(int client, uint32_t) override { return !m_lines[client]; }
    bool RequestEndSession(int client) override
    {
        Record("end " + std::to_string(client));
        return m_lines[client];
    }
    void StopAllLines() override
    {
        for (auto& line : m_lines)
            line = false;
        Record("stop all");
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_calls, {});
    }

private:
    void Record(std::string call)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::atomic<bool> m_lines[1000] = {};
};

class SipConnectionThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_config = MakeConfiguration();
        SetConfigurationData(m_config.get());
        SetSipLineFactory(&m_lines);
        AddDevice(12000, 3, kSoftphone, u"alice", u"alice", u"pw");
        AddDevice(12001, 4, kSoftphone, u"carol", u"carol|carol-auth", u"pw");
        AddDevice(12002, 5, kDirectIpTrunk, u"trunk", u"trunk", u"pw");
    }
    void TearDown() override
    {
        SetSipLineFactory(nullptr);
        SetConfigurationData(nullptr);
    }
    void AddDevice(int labelId, int client, uint8_t type, std::u16string name, std::u16string login,
                   std::u16string password)
    {
        LabelInfo label = MakeLabelRecord(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, type, name);
        // Editors change the configuration under its exchange lock, as the thread reads it.
        std::lock_guard<std::recursive_mutex> exchange(m_config->GetExchangeLock());
        m_config->StoreLabelInfo(labelId, &label, sizeof label);
        m_config->SetClientLoginName(client, login);
        m_config->SetClientLoginPassword(client, password);
    }
    /** A change of the configuration under its exchange lock, as editors make it. */
    template <typename Change>
    void Edit(Change change)
    {
        std::lock_guard<std::recursive_mutex> exchange(m_config->GetExchangeLock());
        change();
    }
    void Reconcile(const char* user, const char* contact, bool live)
    {
        m_thread.ReconcileRegistrations(
            MakeSipRegistrationRecord(user, std::string(user) + "@10.200.0.1", contact, 0, live ? 60 : 0));
    }

    std::unique_ptr<TestConfiguration> m_config;
    FakeLineFactory m_lines;
    CSipConnectionThread m_thread;
};

TEST_F(SipConnectionThreadTest, ADeviceRegisteringAgainAndAgainWritesAFewLinesAndCountsTheRest)
{
    PaneCapture pane;
    constexpr int kTimes = 20;
    for (int i = 0; i < kTimes; ++i) {
        const std::string contact = "sip:alice@10.200.0.2:" + std::to_string(5070 + i);
        Reconcile("alice", contact.c_str(), true);
        Reconcile("alice", contact.c_str(), false);
    }
    WriteAllCredentialLineCounts();
    size_t ready = 0, gone = 0, counts = 0;
    for (const std::string& line : pane.Lines()) {
        ready += line.find("[alice]: SIP Client ready for session activation") != std::string::npos;
        gone += line.find("[alice]: SIP Client De-registration") != std::string::npos;
        counts += line.find("held back") != std::string::npos && line.find("alice") != std::string::npos;
    }
    EXPECT_LE(ready, size_t(kCredentialSessionLinesPerInterval));
    EXPECT_LE(gone, size_t(kCredentialSessionLinesPerInterval));
    EXPECT_GE(counts, 1u) << "no count of the lines held back";
    EXPECT_EQ(m_thread.GetSipRegistrationCount(3), 0);
}

TEST_F(SipConnectionThreadTest, RegistrationsStartEndAndStopLines)
{
    PaneCapture pane;
    Reconcile("alice", "sip:alice@10.200.0.2:5070", true);
    EXPECT_EQ(m_lines.Take(), std::vector<std::string>{"start 3 alice@10.200.0.1"});
    // A second contact ends the line's call instead of starting another line.
    Reconcile("alice", "sip:alice@10.200.0.2:5072", true);
    EXPECT_EQ(m_lines.Take(), std::vector<std::string>{"end 3"});
    EXPECT_EQ(m_thread.GetSipRegistrationCount(3), 2);
    Reconcile("alice", "sip:alice@10.200.0.2:5070", false);
    EXPECT_TRUE(m_lines.Take().empty());
    Reconcile("alice", "sip:alice@10.200.0.2:5072", false);
    EXPECT_EQ(m_lines.Take(), std::vector<std::string>{"stop 3"});
    // A gone registration at count 0 changes nothing.
    Reconcile("alice", "sip:alice@10.200.0.2:5072", false);
    EXPECT_EQ(m_thread.GetSipRegistrationCount(3), 0);

    // "A|B": registers as A (the store knows B); the prefix and A is the server's own line.
    Reconcile("carol", "sip:carol@10.200.0.2:5074", true);
    Reconcile("*carol", "sip:*carol@10.200.0.1:5090", true);
    Reconcile("dave", "sip:dave@10.200.0.2:5076", true);
    Reconcile("trunk", "sip:trunk@10.200.0.2:5078", true);
    EXPECT_EQ(m_lines.Take(), std::vector<std::string>{"start 4 carol@10.200.0.1"});

    std::string lines;
    for (const std::string& line : pane.Lines())
        lines += line + "\n";
    EXPECT_NE(lines.find("[alice]: SIP Client ready for session activation ... Address of Record: alice@10.200.0.1, "
                         "Contact Detail: sip:alice@10.200.0.2:5070"),
              std::string::npos);
    EXPECT_NE(lines.find("[alice]: SIP Client De-registration ... Contact Detail: sip:alice@10.200.0.2:5072"),
              std::string::npos);
    EXPECT_NE(lines.find("[dave]: Unknown SIP Client Registration ... AOR: dave@10.200.0.1"), std::string::npos);
    EXPECT_NE(lines.find("[trunk]: SIP Direct IP Trunk ready for session activation ...  Address of Record: "
                         "trunk@10.200.0.1"),
              std::string::npos);
    EXPECT_EQ(lines.find("*carol"), std::string::npos);
}

/** The thread against the real proxy: label edits, a restart and RemoveSipClient racing the polls. */
class SipConnectionThreadRunning : public SipConnectionThreadTest {
protected:
    void SetUp() override
    {
        SipConnectionThreadTest::SetUp();
        m_thread.SetDatabaseFolder(m_dir.Path());
        ASSERT_TRUE(m_thread.Start());
        ASSERT_TRUE(WaitFor([] { return Store() != nullptr; }));
        ASSERT_TRUE(WaitFor([] { return Has("carol-auth"); }));
        // The trunk's line starts once the users are in.
        ASSERT_TRUE(WaitFor([&] { return m_thread.IsSipTrunkStarted(5); }));
    }
    void TearDown() override
    {
        m_thread.Stop();
        SipConnectionThreadTest::TearDown();
    }
    template <typename Predicate>
    static bool WaitFor(Predicate predicate)
    {
        for (int i = 0; i < 10000; ++i) {
            if (predicate())
                return true;
            SleepMs(1);
        }
        return false;
    }
    static CSipUserStore* Store()
    {
        CSipUserStore* store = nullptr;
        GetDataStorePtr(&store);
        return store;
    }
    static bool Has(const std::string& user)
    {
        SipUserEntry entry;
        CSipUserStore* store = Store();
        return store && store->FindUser(user, "10.200.0.1", entry);
    }
    static bool Register(const std::string& user, const std::string& contact, uint32_t expires)
    {
        CSipRegistrar* database = nullptr;
        GetInMemoryRegistrationDatabasePtr(&database);
        static std::atomic<uint32_t> cseq{0};
        return database && database->Register(user + "@10.200.0.1", contact, ++cseq, false, {{contact, expires, 0}},
                                              MonotonicMs64() / 1000) == CSipRegistrar::Result::Ok;
    }

    TempDir m_dir;
};

TEST_F(SipConnectionThreadRunning, LabelEditsReachTheUserStoreAndTheLines)
{
    // Start: every SIP device is a user, the trunk has its line.
    EXPECT_TRUE(Has("alice"));
    EXPECT_TRUE(m_lines.HasLine(5));
    ASSERT_TRUE(Register("alice", "sip:alice@10.200.0.2:5070", 60));
    ASSERT_TRUE(WaitFor([&] { return m_lines.HasLine(3); }));
    m_lines.Take();

    // A new display name updates the user without stopping the line.
    Edit([&] { m_config->SetLabelSelectorName(12000, 1, u"Alice B"); });
    m_config->MarkLabelChanged(12000);
    ASSERT_TRUE(WaitFor([] {
        SipUserEntry entry;
        return Store()->FindUser("alice", "10.200.0.1", entry) && entry.fullName == "Alice B";
    }));
    EXPECT_TRUE(m_lines.HasLine(3));

    // A new password stops the line and replaces the user.
    Edit([&] { m_config->SetClientLoginPassword(3, u"new"); });
    m_config->MarkLabelChanged(12000);
    ASSERT_TRUE(WaitFor([&] { return !m_lines.HasLine(3); }));
    // The line stops before the user is replaced, in the same turn.
    EXPECT_TRUE(WaitFor([] {
        SipUserEntry entry;
        return Store()->FindUser("alice", "10.200.0.1", entry) && entry.ha1 == SipDigestHa1("alice", "10.200.0.1", "new");
    }));

    // A SIP label added while running is a user after the next poll.
    AddDevice(12003, 6, kSoftphone, u"erin", u"erin", u"pw");
    ASSERT_TRUE(WaitFor([] { return Has("erin"); }));
    // Disabled, it is no user; enabled again, it is.
    Edit([&] { m_config->SetLabelDisabled(12003, true); });
    ASSERT_TRUE(WaitFor([] { return !Has("erin"); }));
    Edit([&] { m_config->SetLabelDisabled(12003, false); });
    ASSERT_TRUE(WaitFor([] { return Has("erin"); }));

    // RemoveSipClient races the polls and the label edits; it erases the user everywhere.
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int i = 0; !done; ++i) {
            m_config->MarkLabelChanged(12001);
            Register("alice", "sip:alice@10.200.0.2:" + std::to_string(6000 + i % 50), 60);
            SleepMs(1);
        }
    });
    for (int i = 0; i < 20; ++i) {
        m_thread.RemoveSipClient(3);
        SleepMs(5);
    }
    EXPECT_TRUE(m_thread.RemoveSipClient(6));
    done = true;
    editor.join();
    EXPECT_FALSE(Has("erin"));
}

TEST_F(SipConnectionThreadRunning, ARegistrationTheTableLeavesOutKeepsItsLine)
{
    ASSERT_TRUE(Register("alice", "sip:alice@10.200.0.2:5070", 60));
    ASSERT_TRUE(WaitFor([&] { return m_lines.HasLine(3); }));
    // A thousand newer addresses (as the server's own lines of a thousand devices) fill the table.
    for (int i = 0; i < kMaxSipRegistrations; ++i)
        ASSERT_TRUE(Register(FormatText("*u%d", i), FormatText("sip:*u%d@10.200.0.1:%d", i, 7000 + i), 60));
    CRepro& repro = GetRepro();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(repro.GetRegistrationLock());
        return repro.GetAllRegistrations().size() == size_t(kMaxSipRegistrations) + 1;
    }));
    {
        std::lock_guard<std::mutex> lock(repro.GetRegistrationLock());
        const SipRegistrationTable& table = repro.GetCurrentTable();
        ASSERT_EQ(table.count, kMaxSipRegistrations);
        for (int i = 0; i < table.count; ++i)
            ASSERT_STRNE(table.records[i].user, "alice");
    }
    // Two more reads, each woken by a registration: alice is still registered, her line runs and
    // nothing stopped it. The second read begins once the first's changes are applied.
    for (size_t more = 1; more <= 2; ++more) {
        ASSERT_TRUE(Register(FormatText("*v%d", int(more)), FormatText("sip:*v%d@10.200.0.1:6000", int(more)), 60));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(repro.GetRegistrationLock());
            return repro.GetSnapshot().size() == size_t(kMaxSipRegistrations) + 1 + more;
        }));
    }
    EXPECT_TRUE(m_lines.HasLine(3));
    EXPECT_EQ(m_thread.GetSipRegistrationCount(3), 1);
    for (const std::string& call : m_lines.Take())
        EXPECT_EQ(call.rfind("stop 3", 0), std::string::npos) << call;
}

TEST_F(SipConnectionThreadRunning, RemoveSipClientIsServedWhileItsCallerHoldsTheExchangeLock)
{
    // The administration session and the labels resource remove while holding the exchange lock,
    // which the thread's polls and label updates take too.
    ASSERT_TRUE(Register("carol", "sip:carol@10.200.0.2:5074", 60));
    ASSERT_TRUE(WaitFor([&] { return m_lines.HasLine(4); }));
    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (int i = 0; !done; ++i) {
            m_config->MarkLabelChanged(12000);
            Register("alice", "sip:alice@10.200.0.2:" + std::to_string(6000 + i % 50), 60);
            SleepMs(1);
        }
    });
    auto remove = [&](int client, const std::string& user) {
        std::lock_guard<std::recursive_mutex> exchange(m_config->GetExchangeLock());
        const bool erased = m_thread.RemoveSipClient(client);
        // Until the caller lets go, the thread cannot bring the line or the user back.
        return erased && !m_lines.HasLine(client) && m_thread.GetSipRegistrationCount(client) == 0 && !Has(user);
    };
    // Two removers over more than two polls.
    std::atomic<int> failures{0};
    const uint64_t end = MonotonicMs64() + 2500;
    auto removeUntilEnd = [&] {
        while (MonotonicMs64() < end) {
            failures += remove(3, "alice") ? 0 : 1;
            SleepMs(1);
        }
    };
    std::thread other(removeUntilEnd);
    removeUntilEnd();
    other.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(remove(4, "carol-auth"));
    done = true;
    editor.join();
}

TEST_F(SipConnectionThreadRunning, RestartReportsOldRegistrationsGone)
{
    // A contact of its own: the snapshot of the process-wide proxy survives the previous test.
    ASSERT_TRUE(Register("alice", "sip:alice@10.200.0.2:5071", 60));
    ASSERT_TRUE(WaitFor([&] { return m_lines.HasLine(3); }));
    m_thread.RequestRestart();
    ASSERT_TRUE(WaitFor([&] { return m_thread.GetSipRegistrationCount(3) == 0 && !m_lines.HasLine(3); }));
    ASSERT_TRUE(WaitFor([] { return Has("alice"); }));
    // A disabled trunk gets no line at the next start.
    Edit([&] { m_config->SetLabelDisabled(12002, true); });
    m_lines.Take();
    m_thread.RequestRestart();
    std::vector<std::string> calls;
    ASSERT_TRUE(WaitFor([&] {
        for (std::string& call : m_lines.Take())
            calls.push_back(std::move(call));
        return std::find(calls.begin(), calls.end(), "stop all") != calls.end();
    }));
    ASSERT_TRUE(WaitFor([] { return Has("alice"); }));
    EXPECT_FALSE(m_lines.HasLine(5));
}

/** The proxy's answer on a port to a request from 10.200.0.2:localPort; empty when none came. */
std::string ExchangeWithProxy(uint16_t port, const std::string& request, int timeoutMs, uint16_t localPort = 0)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, "10.200.0.2", &local.sin_addr);
    local.sin_port = htons(localPort);
    inet_pton(AF_INET, "10.200.0.1", &server.sin_addr);
    server.sin_port = htons(port);
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        pollfd p{fd, POLLIN, 0};
        char buffer[2048];
        if (::poll(&p, 1, timeoutMs) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                answer.assign(buffer, size_t(n));
        }
    }
    ::close(fd);
    return answer;
}

std::string StatusLine(const std::string& answer)
{
    return answer.substr(0, answer.find("\r\n"));
}

/** A request from `user` at 10.200.0.2:localPort to the proxy, with further headers. */
std::string ProxyRequest(const std::string& method, const std::string& uri, const std::string& user, uint16_t localPort,
                         const std::string& headers = {})
{
    const std::string unique = std::to_string(MonotonicMicroseconds());
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.2:" + std::to_string(localPort) +
           ";branch=z9hG4bK" + unique + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:" + user +
           "@10.200.0.1>;tag=1\r\nTo: <sip:" + user + "@10.200.0.1>\r\nCall-ID: " + unique + "\r\nCSeq: 1 " +
           method + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

/** The status line of the answer to an OPTIONS for the proxy itself on a port; empty when none came. */
std::string AskProxy(uint16_t port, int timeoutMs)
{
    return StatusLine(
        ExchangeWithProxy(port, ProxyRequest("OPTIONS", "sip:10.200.0.1:" + std::to_string(port), "probe", 5099), timeoutMs));
}

/**
 * A phone's REGISTER of its contact at 10.200.0.2:localPort, answering the challenge as the
 * account (password "pw"); the final answer's status line.
 */
std::string RegisterOverSip(const std::string& user, const std::string& account, uint16_t localPort, uint32_t expires)
{
    const std::string headers = "Contact: <sip:" + user + "@10.200.0.2:" + std::to_string(localPort) +
                                ">\r\nExpires: " + std::to_string(expires) + "\r\n";
    const std::string challenge =
        ExchangeWithProxy(5060, ProxyRequest("REGISTER", "sip:10.200.0.1", user, localPort, headers), 5000, localPort);
    const size_t at = challenge.find("nonce=\"");
    if (at == std::string::npos)
        return StatusLine(challenge);
    const std::string nonce = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
    const std::string response = Md5Hex(Md5Hex(account + ":10.200.0.1:pw") + ":" + nonce + ":00000001:c0ffee:auth:" +
                                        Md5Hex("REGISTER:sip:10.200.0.1"));
    const std::string authorization = "Authorization: Digest username=\"" + account +
                                      "\", realm=\"10.200.0.1\", nonce=\"" + nonce +
                                      "\", uri=\"sip:10.200.0.1\", response=\"" + response +
                                      "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c0ffee\"\r\n";
    return StatusLine(ExchangeWithProxy(
        5060, ProxyRequest("REGISTER", "sip:10.200.0.1", user, localPort, headers + authorization), 5000, localPort));
}

TEST_F(SipConnectionThreadRunning, WithPhonesRegisteredTheThreadSleepsUntilARegistrationChangesOrExpires)
{
    ASSERT_EQ(RegisterOverSip("alice", "alice", 5080, 3600), "SIP/2.0 200 OK");
    ASSERT_EQ(RegisterOverSip("carol", "carol-auth", 5082, 3600), "SIP/2.0 200 OK");
    ASSERT_TRUE(WaitFor([&] { return m_lines.HasLine(3) && m_lines.HasLine(4); }));
    // Nothing happens: a look each second would have taken about five turns; a wake of the second
    // REGISTER that came while the first was being read may take one more.
    const uint64_t quiet = m_thread.GetRunningTurnCount();
    SleepMs(5000);
    EXPECT_LE(m_thread.GetRunningTurnCount() - quiet, 1u);

    // A refresh with an earlier expiry: the line stops when the registration expires and the
    // 5 s delay after it has passed, with no turn on the way but that one and the expiry's.
    const uint64_t refreshed = m_thread.GetRunningTurnCount();
    const uint64_t start = MonotonicMs64();
    ASSERT_EQ(RegisterOverSip("carol", "carol-auth", 5082, 1), "SIP/2.0 200 OK");
    while (m_lines.HasLine(4) && MonotonicMs64() - start < 60000)
        SleepMs(10);
    EXPECT_FALSE(m_lines.HasLine(4));
    EXPECT_GE(MonotonicMs64() - start, 5000u);
    EXPECT_EQ(m_thread.GetSipRegistrationCount(4), 0);
    EXPECT_LE(m_thread.GetRunningTurnCount() - refreshed, 4u);
    EXPECT_TRUE(m_lines.HasLine(3));
    EXPECT_EQ(m_thread.GetSipRegistrationCount(3), 1);
}

TEST_F(SipConnectionThreadRunning, ADeviceThatRegistersAgainAndAgainWakesTheThreadOnceAGapNotOnceARegister)
{
    ASSERT_EQ(RegisterOverSip("alice", "alice", 5080, 3600), "SIP/2.0 200 OK");
    ASSERT_TRUE(WaitFor([&] { return m_lines.HasLine(3); }));
    // Each REGISTER shortens the expiry, so each one wakes the reader; reads come at most once
    // every 200 ms however fast they arrive (and however slowly this machine sends them). A gap
    // takes two turns: the wake that marks a read due, and the read when the gap has passed.
    const uint64_t before = m_thread.GetRunningTurnCount();
    const uint64_t start = MonotonicMs64();
    constexpr int kRegisters = 100;
    for (int i = 1; i <= kRegisters; ++i)
        ASSERT_EQ(RegisterOverSip("alice", "alice", 5080, 3600 - i), "SIP/2.0 200 OK");
    const uint64_t elapsed = MonotonicMs64() - start;
    SleepMs(500);
    EXPECT_LE(m_thread.GetRunningTurnCount() - before, 2 * (elapsed / 200 + 1) + 4) << elapsed << " ms for " << kRegisters;
    EXPECT_TRUE(m_lines.HasLine(3));
    EXPECT_EQ(m_thread.GetSipRegistrationCount(3), 1);
}

TEST_F(SipConnectionThreadRunning, PortChangeMovesTheProxyAndPortZeroStopsIt)
{
    EXPECT_EQ(AskProxy(5060, 5000), "SIP/2.0 200 OK");
    ASSERT_TRUE(Register("alice", "sip:alice@10.200.0.2:5073", 60));
    ASSERT_TRUE(WaitFor([&] { return m_lines.HasLine(3); }));

    Edit([&] { m_config->GetSystemOptions().primaryServerSipPort = 5062; });
    m_thread.RequestRestart();
    ASSERT_TRUE(WaitFor([&] { return AskProxy(5062, 50) == "SIP/2.0 200 OK"; }));
    EXPECT_EQ(AskProxy(5060, 300), "");
    // The registrations of before are reported gone.
    ASSERT_TRUE(WaitFor([&] { return m_thread.GetSipRegistrationCount(3) == 0 && !m_lines.HasLine(3); }));

    Edit([&] { m_config->GetSystemOptions().primaryServerSipPort = 0; });
    m_thread.RequestRestart();
    ASSERT_TRUE(WaitFor([] { return Store() == nullptr; }));
    EXPECT_EQ(AskProxy(5062, 300), "");
    EXPECT_EQ(AskProxy(5060, 300), "");
}


TEST_F(SipConnectionThreadRunning, WithoutASipPortTheThreadSleepsUntilTheSystemOptionsGiveItOne)
{
    Edit([&] { m_config->GetSystemOptions().primaryServerSipPort = 0; });
    m_thread.RequestRestart();
    ASSERT_TRUE(WaitFor([] { return Store() == nullptr; }));
    // Idle, nothing wakes it: a look once a second would have taken about five turns; the two of
    // the restart (its short one, then the one that finds no port) may fall in between.
    const uint64_t idle = m_thread.GetIdleTurnCount();
    SleepMs(5000);
    EXPECT_LE(m_thread.GetIdleTurnCount() - idle, 2u);

    // A port in the system options, with no restart asked, starts the proxy there.
    Edit([&] {
        m_config->GetSystemOptions().primaryServerSipPort = 5066;
        m_config->MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    });
    EXPECT_TRUE(WaitFor([&] { return AskProxy(5066, 50) == "SIP/2.0 200 OK"; }));
}

} // namespace
