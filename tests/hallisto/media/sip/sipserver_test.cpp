// The running hallisto program's registrar and proxy against real SIP user agents (baresip) and
// raw datagrams and streams: digest registration in each served domain, the console's table, a
// call through the proxy, refusals, and bad input.

#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/testconfiguration.h"
#include "common/administrationmessages.h"
#include "hallisto/core/administration/consolerecords.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/sipforwardslots.h"
#include "hallisto/media/sip/siptcpconnections.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/text.h"
#include "support/baresippeer.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/processcpu.h"
#include "support/scriptedsippeer.h"
#include "support/siptcpregister.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"
#include "support/webclient.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <string_view>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t kDataPort = 1000;
/** What baresip prints when the registrar took its registration. */
constexpr const char* kRegistered = "200 OK (Hallisto SIP Proxy) [1 binding]";
constexpr const char* kReady = "Server ready for SIP connections ...  IP Address: 10.200.0.1:5060";

/** A server whose configuration holds the softphones alice, bob and carol (clients 1 to 3). */
class SipServerTest : public ::testing::Test {
protected:
    /** With a domain, the server also serves it and a NAT address; the proxy then routes through the domain's name. */
    void StartServer(const std::string& domain = {}, bool authentication = true,
                     const std::function<void(CConfigurationDataFile&)>& more = {}, int devices = 4)
    {
        auto stored = std::make_unique<CConfigurationDataFile>();
        CConfigurationDataFile& file = *stored;
        file.SetConfigurationFilePath(m_dir.File("SystemConfiguration.txt"));
        int labelId = 12000;
        for (const auto& [client, name] : {std::pair{1, u"alice"}, std::pair{2, u"bob"}, std::pair{3, u"carol"}, std::pair{4, u"dave"}}) {
            LabelInfo label = MakeLabelRecord(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 102, name);
            file.StoreLabelInfo(labelId++, &label, sizeof label);
            file.SetClientLoginName(client, name);
            file.SetClientLoginPassword(client, std::u16string(name) + u"-pw");
            // The server's line for each device registers apart from it, as "*name".
            file.GetClientOptionsBlock(client)->sip.userNamePrefix = '*';
        }
        // dave's phone authenticates under a name of its own.
        file.SetClientLoginName(4, u"dave|dave-key");
        file.SetSipDomainName(domain);
        file.SetSipDomainAuthentication(authentication);
        if (!domain.empty())
            file.GetSystemOptions().primaryServerNatAddress = 192 | (0 << 8) | (2 << 16) | (7u << 24);
        if (more)
            more(file);
        ASSERT_EQ(file.Write(), 0);
        stored.reset();
        ASSERT_TRUE(m_server.Start({"--folder", m_dir.Path()}));
        if (!m_awaitReady)
            return;
        ASSERT_TRUE(m_server.WaitForOutput(kReady));
        ASSERT_TRUE(m_server.WaitForErrors("SIP registrar and proxy started with the users of " + std::to_string(devices) +
                                           " SIP devices"));
    }
    void TearDown() override
    {
        m_server.Signal(SIGTERM);
        m_server.WaitForExit();
    }

    /** The registrations a console receives: the devices' own, or with `devicesOnly` false the server's lines' too. */
    std::vector<SipRegistrationRecord> ConsoleRegistrations(std::vector<uint8_t>* bytes = nullptr, bool devicesOnly = true)
    {
        TestConsole console;
        if (!console.Connect(kDataPort) || console.Login(u"admin", u"").empty())
            return {};
        console.Send(ADMIN_SIP_REGISTRATIONS_REQUEST, 0);
        const std::vector<FramedMessage> messages = console.ReadUntil(ADMIN_SIP_REGISTRATIONS_RESPONSE);
        if (messages.empty() || messages.back().id != ADMIN_SIP_REGISTRATIONS_RESPONSE)
            return {};
        const std::vector<uint8_t>& payload = messages.back().payload;
        if (bytes)
            *bytes = payload;
        int16_t count = 0;
        std::memcpy(&count, payload.data(), 2);
        std::vector<SipRegistrationRecord> records(size_t(std::max<int16_t>(count, 0)));
        if (payload.size() != SipRegistrationTableBytes(count))
            return {};
        std::memcpy(records.data(), payload.data() + 4, records.size() * sizeof(SipRegistrationRecord));
        // The devices' own registrations; the server's SIP lines for them register from its own address.
        std::erase_if(records, [&](const SipRegistrationRecord& record) {
            return devicesOnly && std::string(record.contact).find("@10.200.0.2:") == std::string::npos;
        });
        return records;
    }

    /** The port of the server's line for the device `user` ("*user") once it registered; empty when it did not. */
    std::string LinePortOf(const std::string& user)
    {
        for (int i = 0; i < 100; ++i, SleepMs(100))
            for (const SipRegistrationRecord& record : ConsoleRegistrations(nullptr, false))
                if (std::string(record.user) == "*" + user) {
                    const std::string contact = record.contact;
                    return contact.substr(contact.rfind(':') + 1);
                }
        return {};
    }

    /** How many lines of the server's SIP log hold `text` now. */
    size_t SipLogLines(const std::string& text)
    {
        size_t count = 0;
        std::error_code error;
        for (const auto& file : std::filesystem::directory_iterator(m_dir.File("SIP Logs"), error)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);)
                count += line.find(text) != std::string::npos;
        }
        return count;
    }

    /** Whether a line of the server's SIP log holds `text` within the wait. */
    bool WaitForSipLog(const std::string& text, int timeoutMs = 10000)
    {
        for (const uint64_t until = MonotonicMs64() + uint64_t(timeoutMs); MonotonicMs64() < until; SleepMs(100)) {
            std::error_code error;
            for (const auto& file : std::filesystem::directory_iterator(m_dir.File("SIP Logs"), error)) {
                std::ifstream in(file.path());
                for (std::string line; std::getline(in, line);)
                    if (line.find(text) != std::string::npos)
                        return true;
            }
        }
        return false;
    }

    TempDir m_dir;
    ServerProcess m_server;
    bool m_awaitReady = true;   // StartServer returns once the registrar has its users
};

/** One request to the proxy from 10.200.0.2 and the first final answer's status line; empty when none came. */
/** How long a request that must stay unanswered is watched. */
constexpr int kSilenceMs = 300;

std::string Exchange(const std::string& message, int type = SOCK_DGRAM, int timeoutMs = 5000)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, "10.200.0.2", &local.sin_addr);
    local.sin_port = 0;
    inet_pton(AF_INET, "10.200.0.1", &server.sin_addr);
    server.sin_port = htons(5060);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        (type == SOCK_DGRAM || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0)) {
        ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&server), sizeof server);
        pollfd p{fd, POLLIN, 0};
        char buffer[4096];
        // Provisional answers are skipped.
        while (::poll(&p, 1, timeoutMs) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.assign(buffer, size_t(n));
            answer = answer.substr(0, answer.find("\r\n"));
            if (answer.rfind("SIP/2.0 1", 0) != 0)
                break;
        }
    }
    ::close(fd);
    return answer;
}

std::string Request(const std::string& method, const std::string& uri, const std::string& user,
                    const std::string& domain, const std::string& transport = "UDP",
                    const std::string& omit = {}, const std::string& extra = {})
{
    std::string text = method + " " + uri + " SIP/2.0\r\n";
    if (omit != "Via")
        text += "Via: SIP/2.0/" + transport + " 10.200.0.2:5099;branch=z9hG4bK" + std::to_string(MonotonicMicroseconds()) + ";rport\r\n";
    text += "Max-Forwards: 70\r\n";
    if (omit != "From")
        text += "From: <sip:" + user + "@" + domain + ">;tag=t1\r\n";
    if (omit != "To")
        text += "To: <sip:" + user + "@" + domain + ">\r\n";
    if (omit != "Call-ID")
        text += "Call-ID: " + std::to_string(MonotonicMicroseconds()) + "@10.200.0.2\r\n";
    if (omit != "CSeq")
        text += "CSeq: 1 " + method + "\r\n";
    text += "Contact: <sip:" + user + "@10.200.0.2:5099>\r\n" + extra + "Content-Length: 0\r\n\r\n";
    return text;
}

TEST_F(SipServerTest, SoftphonesRegisterWithDigestInEveryServedDomain)
{
    StartServer("intercom.test");
    EXPECT_TRUE(m_server.WaitForOutput("Server ready for SIP connections ...  NAT IP Address: 192.0.2.7:5060"));
    EXPECT_TRUE(m_server.WaitForOutput("Server ready for SIP connections ...  SIP Domain Name: intercom.test:5060"));
    EXPECT_FALSE(std::filesystem::is_empty(m_dir.File("SIP Logs")));

    // alice over UDP to the server address, bob over TCP to the domain; a wrong password never registers.
    BaresipPeer alice, bob, mallory;
    ASSERT_TRUE(alice.Start({"alice", "alice-pw"}, 5070, 440));
    ASSERT_TRUE(bob.Start({"bob", "bob-pw", "intercom.test", "tcp"}, 5072, 660));
    ASSERT_TRUE(mallory.Start({"alice", "wrong", "192.0.2.7"}, 5074, 880));
    ASSERT_TRUE(alice.WaitForOutput(kRegistered)) << alice.Output();
    ASSERT_TRUE(bob.WaitForOutput(kRegistered)) << bob.Output();
    // Her guesses fail, and once they repeat they wait their turn rather than being answered at once.
    EXPECT_TRUE(WaitForSipLog("REGISTER of alice@192.0.2.7 from 10.200.0.2 failed authentication"));
    EXPECT_EQ(mallory.Output().find(kRegistered), std::string::npos);
    mallory.Kill(SIGKILL);
    // A foreign domain is refused before any challenge.
    EXPECT_EQ(Exchange(Request("REGISTER", "sip:foreign.example", "alice", "foreign.example")), "SIP/2.0 403 Domain Not Served");

    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client ready for session activation ... Address of Record: alice@10.200.0.1"));
    ASSERT_TRUE(m_server.WaitForOutput("[bob]: SIP Client ready for session activation ... Address of Record: bob@intercom.test"));
    std::vector<uint8_t> bytes;
    const std::vector<SipRegistrationRecord> records = ConsoleRegistrations(&bytes);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(records[0].user, "alice");
    EXPECT_STREQ(records[0].addressOfRecord, "alice@10.200.0.1");
    EXPECT_NE(std::string(records[0].contact).find("@10.200.0.2:5070"), std::string::npos);
    EXPECT_STREQ(records[1].addressOfRecord, "bob@intercom.test");
    EXPECT_NE(std::string(records[1].contact).find("transport=tcp"), std::string::npos);
    for (const SipRegistrationRecord& record : records) {
        EXPECT_GT(record.secondsToExpiry, 0);
        EXPECT_LE(record.secondsToExpiry, 60);
        EXPECT_EQ(record.instanceId, 0u);
    }
    // The status resource lists the same devices, the server's own lines hidden on request.
    const CommandResult listed = RunCommand(
        "T=$(curl -s --max-time 10 -d '{\"LOGIN_NAME\":\"admin\",\"LOGIN_PASSWORD\":\"\"}' "
        "http://10.200.0.1/api/v1/authentication | jq -r .AUTHORIZATION); curl -s --max-time 10 -H \"Authorization: $T\" "
        "'http://10.200.0.1/api/v1/status/sipregistrations?hide=internal' | "
        "jq -r '.SIP_REGISTRATION[] | [.SIP_USER_NAME, .SIP_AOR, .SIP_CONTACT] | join(\" \")'");
    std::string expected;
    for (const SipRegistrationRecord& record : records)
        expected += std::string(record.user) + " " + record.addressOfRecord + " " + record.contact + "\n";
    EXPECT_EQ(listed.output, expected);
}

TEST_F(SipServerTest, ACredentialRegistersOnlyTheAddressOfItsOwnLabel)
{
    StartServer();
    BaresipPeer dave, impostor;
    BaresipPeer::Account daveAccount{"dave", "dave-pw"};
    daveAccount.authUser = "dave-key";
    BaresipPeer::Account bobAsAlice{"alice", "bob-pw"};
    bobAsAlice.authUser = "bob";
    ASSERT_TRUE(dave.Start(daveAccount, 5070, 440));
    ASSERT_TRUE(impostor.Start(bobAsAlice, 5072, 660));
    EXPECT_TRUE(dave.WaitForOutput(kRegistered)) << dave.Output();
    EXPECT_TRUE(impostor.WaitForOutput("403 Forbidden")) << impostor.Output();
    EXPECT_EQ(impostor.Output().find(kRegistered), std::string::npos);
}

TEST_F(SipServerTest, AVanishedPhoneCountsDownStaysAtZeroForTheDelayThenGoes)
{
    StartServer();
    BaresipPeer bob;
    BaresipPeer::Account account{"bob", "bob-pw"};
    account.registerSeconds = 4;
    ASSERT_TRUE(bob.Start(account, 5072, 660));
    ASSERT_TRUE(bob.WaitForOutput(kRegistered)) << bob.Output();
    ASSERT_TRUE(m_server.WaitForOutput("[bob]: SIP Client ready for session activation"));
    bob.Kill(SIGKILL);

    // The delay is measured from before the last read that still counted down to after the read
    // that found the row gone: a late read can only lengthen it, never hide a missing delay.
    std::vector<int32_t> seen;
    int64_t lastCountingMs = -1, goneMs = -1;
    bool zero = false;
    const uint64_t end = MonotonicMs64() + 60000;
    while (goneMs < 0 && MonotonicMs64() < end) {
        const int64_t asked = int64_t(MonotonicMs64());
        const std::vector<SipRegistrationRecord> records = ConsoleRegistrations();
        if (records.empty()) {
            goneMs = int64_t(MonotonicMs64());
        } else {
            seen.push_back(records[0].secondsToExpiry);
            zero = zero || records[0].secondsToExpiry == 0;
            if (records[0].secondsToExpiry > 0)
                lastCountingMs = asked;
        }
        SleepMs(250);
    }
    ASSERT_TRUE(zero) << "the row reached 0";
    ASSERT_GE(lastCountingMs, 0) << "the row counted down";
    ASSERT_GE(goneMs, 0) << "the row went";
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "the row counts down";
    EXPECT_GE(goneMs - lastCountingMs, 4000) << "the row stays at 0 for the 5 s delay (the registrar looks once a second)";
    EXPECT_TRUE(m_server.WaitForOutput("[bob]: SIP Client De-registration"));
}

TEST_F(SipServerTest, SoftphonesCallThroughTheProxy)
{
    StartServer();
    BaresipPeer alice, bob;
    ASSERT_TRUE(alice.Start({"alice", "alice-pw"}, 5070, 440));
    ASSERT_TRUE(bob.Start({"bob", "bob-pw", "10.200.0.1", "tcp"}, 5072, 660));
    ASSERT_TRUE(alice.WaitForOutput(kRegistered)) << alice.Output();
    ASSERT_TRUE(bob.WaitForOutput(kRegistered)) << bob.Output();
    ASSERT_TRUE(m_server.WaitForOutput("[bob]: SIP Client ready for session activation"));

    // alice calls bob through the proxy; each hears the other's tone.
    ASSERT_TRUE(alice.Command("dial", "sip:bob@10.200.0.1"));
    ASSERT_TRUE(alice.WaitForEvent("CALL_ESTABLISHED")) << alice.Output() << bob.Output();
    ASSERT_TRUE(bob.WaitForEvent("CALL_ESTABLISHED")) << bob.Output();
    auto heardEnough = [](BaresipPeer& peer) {
        const std::vector<std::string> dumps = peer.HeardDumps();
        std::error_code error;
        return !dumps.empty() && std::filesystem::file_size(dumps.back(), error) > 44 + 2 * 8000 * 2;
    };
    for (int i = 0; i < 1000 && !(heardEnough(alice) && heardEnough(bob)); ++i)
        SleepMs(10);
    ASSERT_TRUE(alice.Command("hangup"));
    ASSERT_TRUE(alice.WaitForEvent("CALL_CLOSED"));
    ASSERT_TRUE(bob.WaitForEvent("CALL_CLOSED")) << "the BYE went through the record-routed proxy";
    ASSERT_FALSE(alice.HeardDumps().empty());
    ASSERT_FALSE(bob.HeardDumps().empty());
    EXPECT_NEAR(DominantFrequency(alice.HeardDumps().back()), 660, 30);
    EXPECT_NEAR(DominantFrequency(bob.HeardDumps().back()), 440, 30);

    // A call that carol does not answer is cancelled through the proxy: she stops ringing.
    BaresipPeer carol;
    ASSERT_TRUE(carol.Start({"carol", "carol-pw", "10.200.0.1", "udp", false}, 5074, 880));
    ASSERT_TRUE(carol.WaitForOutput(kRegistered)) << carol.Output();
    ASSERT_TRUE(m_server.WaitForOutput("[carol]: SIP Client ready for session activation"));
    ASSERT_TRUE(alice.Command("dial", "sip:carol@10.200.0.1"));
    ASSERT_TRUE(carol.WaitForEvent("CALL_INCOMING")) << carol.Output();
    ASSERT_TRUE(alice.Command("hangup"));
    ASSERT_TRUE(carol.WaitForEvent("CALL_CLOSED")) << carol.Output();
    ASSERT_TRUE(alice.WaitForEvent("CALL_CLOSED"));
    // The agent reports a cancelled incoming call as reset by its peer.
    EXPECT_NE(carol.Events().back().find("Connection reset by peer"), std::string::npos) << carol.Events().back();

    // Unknown users are not found; an unauthenticated request for a foreign host is challenged, not sent on.
    ASSERT_TRUE(alice.Command("dial", "sip:nobody@10.200.0.1"));
    ASSERT_TRUE(alice.WaitForEvent("CALL_CLOSED"));
    EXPECT_NE(alice.Events().back().find("404"), std::string::npos) << alice.Events().back();
    EXPECT_EQ(Exchange(Request("INVITE", "sip:someone@198.51.100.9", "alice", "10.200.0.1")),
              "SIP/2.0 407 Proxy Authentication Required");
}

/** The caller dials the URI, both ends are in the call, and the caller hangs up: its BYE ends the callee's call too. */
void CallAndHangUp(BaresipPeer& caller, BaresipPeer& callee, const std::string& uri)
{
    SCOPED_TRACE(uri);
    ASSERT_TRUE(caller.Command("dial", uri));
    ASSERT_TRUE(callee.WaitForEvent("CALL_ESTABLISHED")) << callee.Output() << caller.Output();
    ASSERT_TRUE(caller.WaitForEvent("CALL_ESTABLISHED")) << caller.Output();
    ASSERT_TRUE(caller.Command("hangup"));
    ASSERT_TRUE(callee.WaitForEvent("CALL_CLOSED")) << "the caller's BYE reached the callee";
    ASSERT_TRUE(caller.WaitForEvent("CALL_CLOSED"));
}

TEST_F(SipServerTest, SoftphonesOnTheServersOwnHostRegisterCallAndAreCalledByAPhoneElsewhereAndReachTheirLines)
{
    StartServer();
    BaresipPeer alice;
    ASSERT_TRUE(alice.Start({"alice", "alice-pw"}, 5070, 440));
    ASSERT_TRUE(alice.WaitForOutput(kRegistered)) << alice.Output();
    // bob beside the server at its own address, carol on loopback.
    int activations = 0;
    for (const auto& [user, address, port] : {std::tuple{"bob", "10.200.0.1", 5072}, std::tuple{"carol", "127.0.0.1", 5074}}) {
        SCOPED_TRACE(address);
        BaresipPeer device;
        BaresipPeer::Account account{user, std::string(user) + "-pw"};
        account.address = address;
        account.recordAudio = false;
        ASSERT_TRUE(device.Start(account, uint16_t(port), 660));
        ASSERT_TRUE(device.WaitForOutput(kRegistered)) << device.Output();
        ASSERT_TRUE(m_server.WaitForOutput("[" + std::string(user) + "]: SIP Client ready for session activation"));

        // It calls alice, and hangs up; alice calls it, and hangs up: her INVITE and BYE go into the host.
        CallAndHangUp(device, alice, "sip:alice@10.200.0.1");
        CallAndHangUp(alice, device, "sip:" + std::string(user) + "@10.200.0.1");
        if (HasFatalFailure())
            return;

        // Its own line on the server answers it, and its hang-up ends the line's session.
        ASSERT_TRUE(device.Command("dial", "sip:*" + std::string(user) + "@10.200.0.1"));
        ASSERT_TRUE(device.WaitForEvent("CALL_ESTABLISHED")) << device.Output();
        ASSERT_TRUE(m_server.WaitForOutput("]: SIP Client Session Activation", ++activations));
        ASSERT_TRUE(device.Command("hangup"));
        ASSERT_TRUE(m_server.WaitForOutput("[" + std::string(user) + "]: SIP Client Session Deactivation"));
    }
}

TEST_F(SipServerTest, DeletingALabelStopsItsLineAndErasesItsUser)
{
    StartServer();
    BaresipPeer alice, bob;
    BaresipPeer::Account account{"alice", "alice-pw"};
    account.registerSeconds = 4;
    ASSERT_TRUE(alice.Start(account, 5070, 440));
    ASSERT_TRUE(bob.Start({"bob", "bob-pw"}, 5072, 660));
    ASSERT_TRUE(alice.WaitForOutput(kRegistered)) << alice.Output();
    ASSERT_TRUE(bob.WaitForOutput(kRegistered)) << bob.Output();
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client ready for session activation"));

    // The console deletes alice's label while her line runs and her phone keeps registering.
    TestConsole console;
    ASSERT_TRUE(console.Connect(kDataPort));
    ASSERT_FALSE(console.Login(u"admin", u"").empty());
    ASSERT_TRUE(console.Send(ADMIN_LABEL_INFO_DELETE, 12000));
    ASSERT_TRUE(console.Send(ADMIN_SIP_REGISTRATIONS_REQUEST, 0));
    const std::vector<FramedMessage> answer = console.ReadUntil(ADMIN_SIP_REGISTRATIONS_RESPONSE);
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.back().id, ADMIN_SIP_REGISTRATIONS_RESPONSE) << "the session went on after the deletion";
    EXPECT_TRUE(m_server.WaitForErrors("[alice]: Ending wait for thread termination."));
    EXPECT_TRUE(m_server.WaitForErrors("Erasing User alice@10.200.0.1"));
    // Her next refresh finds no user; bob stays.
    EXPECT_TRUE(WaitForSipLog("REGISTER of alice@10.200.0.1 from 10.200.0.2 failed authentication"));
    const std::vector<SipRegistrationRecord> records = ConsoleRegistrations();
    ASSERT_FALSE(records.empty());
    EXPECT_STREQ(records.back().user, "bob");
}

TEST_F(SipServerTest, NewCredentialsRevokeWhatTheOldOnesBoundAtOnceWhicheverPathSetsThem)
{
    StartServer();
    // Each phone registers for a minute; its device's login name or password then changes, over the
    // REST API or from a console, and nothing else of its label.
    struct Case {
        int client;
        const char* user;
        const char* authUser;
        const char* password;
        bool console;
        const char* newLogin;   // LOGIN_NAME, "user|authentication name" when they differ
        const char* newPassword;
    };
    const Case cases[] = {
        {1, "alice", "alice", "alice-pw", false, "alice2", "alice-pw"},
        {2, "bob", "bob", "bob-pw", false, "bob", "bob-new"},
        {3, "carol", "carol", "carol-pw", true, "carol2", "carol-pw"},
        {4, "dave", "dave-key", "dave-pw", true, "dave|dave-new", "dave-pw"},
    };
    std::vector<std::unique_ptr<BaresipPeer>> phones;
    uint16_t port = 5070;
    for (const Case& c : cases) {
        BaresipPeer::Account account{c.user, c.password};
        account.authUser = c.authUser;
        phones.push_back(std::make_unique<BaresipPeer>());
        ASSERT_TRUE(phones.back()->Start(account, port, 440));
        port += 2;
        ASSERT_TRUE(phones.back()->WaitForOutput(kRegistered)) << phones.back()->Output();
    }
    ASSERT_EQ(ConsoleRegistrations().size(), std::size(cases));
    ASSERT_TRUE(m_server.WaitForOutput("Server ready for HTTP connections"));

    TestConsole console;
    ASSERT_TRUE(console.Connect(kDataPort));
    ASSERT_FALSE(console.Login(u"admin", u"").empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        if (c.console) {
            ASSERT_TRUE(console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0,
                                     BytesOf(Credentials(c.client, Utf8ToUtf16(c.newLogin), Utf8ToUtf16(c.newPassword)))));
        } else {
            // A session of its own: a REST session ends after seconds without a request.
            WebClient web(80);
            const std::string token = PostLogin(web, "admin", "").token;
            ASSERT_FALSE(token.empty());
            const std::string body = FormatText(R"({"LOGIN_NAME":"%s","LOGIN_PASSWORD":"%s"})", c.newLogin, c.newPassword);
            ASSERT_EQ(web.Request("PUT", FormatText("/api/v1/config/clients/%d", 12000 + c.client - 1),
                                  {{"Authorization", token}, {"Content-Type", "application/json"}}, body).status,
                      204);
        }
        // The old credential goes with its registration, long before the phone's refresh.
        EXPECT_TRUE(m_server.WaitForErrors(FormatText("Erasing User %s@10.200.0.1", c.authUser), 1, 30000));
        bool registered = true;
        for (const uint64_t until = MonotonicMs64() + 30000; registered && MonotonicMs64() < until; SleepMs(100)) {
            const std::vector<SipRegistrationRecord> records = ConsoleRegistrations();
            registered = std::any_of(records.begin(), records.end(),
                                     [&](const SipRegistrationRecord& r) { return std::string(r.user) == c.user; });
        }
        EXPECT_FALSE(registered) << "the old credential's registration stayed";
    }
    // The new credentials register.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newLogin);
        const std::string login = c.newLogin;
        const size_t bar = login.find('|');
        BaresipPeer::Account account{login.substr(0, bar), c.newPassword};
        account.authUser = bar == std::string::npos ? login : login.substr(bar + 1);
        BaresipPeer phone;
        ASSERT_TRUE(phone.Start(account, port, 440));
        port += 2;
        EXPECT_TRUE(phone.WaitForOutput(kRegistered)) << phone.Output();
    }
}

TEST_F(SipServerTest, BadInputIsDroppedOrRefusedAndRegistrationsStay)
{
    StartServer();
    BaresipPeer alice;
    ASSERT_TRUE(alice.Start({"alice", "alice-pw"}, 5070, 440));
    ASSERT_TRUE(alice.WaitForOutput(kRegistered)) << alice.Output();

    for (const std::string transport : {"UDP", "TCP"}) {
        const int type = transport == "UDP" ? SOCK_DGRAM : SOCK_STREAM;
        const std::string good = Request("REGISTER", "sip:10.200.0.1", "alice", "10.200.0.1", transport);
        EXPECT_EQ(Exchange(good, type), "SIP/2.0 401 Unauthorized") << transport;
        // Without a header the request is dropped or refused, never served.
        for (const char* header : {"Via", "To", "Call-ID", "CSeq", "From"}) {
            const std::string answer = Exchange(
                Request("REGISTER", "sip:10.200.0.1", "alice", "10.200.0.1", transport, header), type, kSilenceMs);
            EXPECT_TRUE(answer.empty() || answer == "SIP/2.0 400 Bad Request") << transport << " without " << header;
        }
        // Garbage, a request cut short and an oversized one get no answer and harm nothing.
        EXPECT_EQ(Exchange("\x01\x02garbage\r\n\r\n", type, kSilenceMs), "") << transport;
        EXPECT_EQ(Exchange(good.substr(0, good.size() / 2), type, kSilenceMs), "") << transport;
        // A body shorter than its Content-Length, or a CSeq that is not a number, is no request to challenge.
        if (transport == "UDP") {
            std::string cut = good;
            cut.replace(cut.find("Content-Length: 0"), 17, "Content-Length: 400");
            const std::string answer = Exchange(cut + std::string(100, 'v'), type, kSilenceMs);
            EXPECT_TRUE(answer.empty() || answer == "SIP/2.0 400 Bad Request") << answer;
        }
        for (const char* cseq : {"CSeq: x REGISTER", "CSeq: 1x REGISTER", "CSeq: 99999999999 REGISTER", "CSeq: 1 INVITE"}) {
            std::string bad = good;
            bad.replace(bad.find("CSeq: 1 REGISTER"), 16, cseq);
            const std::string answer = Exchange(bad, type, kSilenceMs);
            EXPECT_TRUE(answer.empty() || answer == "SIP/2.0 400 Bad Request") << transport << " " << cseq << ": " << answer;
        }
        const std::string oversized = Request("REGISTER", "sip:10.200.0.1", "alice", "10.200.0.1", transport, {},
                                              "X-Padding: " + std::string(70000, 'x') + "\r\n");
        EXPECT_EQ(Exchange(oversized, type, kSilenceMs), "") << transport;
    }
    // A CANCEL that matches no transaction is not forwarded.
    EXPECT_EQ(Exchange(Request("CANCEL", "sip:bob@10.200.0.1", "alice", "10.200.0.1")),
              "SIP/2.0 481 Call/Transaction Does Not Exist");
    const std::vector<SipRegistrationRecord> records = ConsoleRegistrations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].user, "alice");
    EXPECT_GT(records[0].secondsToExpiry, 0);
}

TEST_F(SipServerTest, NoStrangerRelaysThroughTheProxy)
{
    StartServer();
    // The proxy's own Route and a To tag do not make a dialog it record-routed: challenged as any
    // request for a foreign host, and refused with a second Route to anywhere.
    const std::string ownRoute = "Route: <sip:10.200.0.1:5060;lr>\r\n";
    const std::string secondRoute = "Route: <sip:10.200.0.3:5099;lr>\r\n";
    for (const std::string method : {"MESSAGE", "INVITE"}) {
        for (const std::string& routes : {ownRoute, ownRoute + secondRoute}) {
            std::string request = Request(method, "sip:someone@10.200.0.3:5099", "alice", "10.200.0.1", "UDP", {}, routes);
            request.replace(request.find("To: <sip:alice@10.200.0.1>"), 26, "To: <sip:alice@10.200.0.1>;tag=forged");
            EXPECT_EQ(Exchange(request), routes == ownRoute ? "SIP/2.0 407 Proxy Authentication Required" : "SIP/2.0 403 Forbidden")
                << method << " with " << routes;
        }
    }
    // A 200 whose top Via names the proxy is not reflected to what its second Via names.
    const int target = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5098);
    inet_pton(AF_INET, "10.200.0.2", &address.sin_addr);
    ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string reflected = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.200.0.1:5060;branch=z9hG4bKtop\r\n"
                                  "Via: SIP/2.0/UDP 10.200.0.2:5098;branch=z9hG4bKnext\r\n"
                                  "From: <sip:a@10.200.0.1>;tag=a\r\nTo: <sip:b@10.200.0.1>;tag=b\r\nCall-ID: reflect@x\r\n"
                                  "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(Exchange(reflected, SOCK_DGRAM, kSilenceMs), "");
    pollfd p{target, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 0) << "the response was passed on";
    ::close(target);
}

/** A raw SIP agent on 10.200.0.2 with a port of its own: sends to the proxy, reads what comes to it. */
class RawSipAgent {
public:
    explicit RawSipAgent(uint16_t port, const std::string& address = "10.200.0.2") : m_port(port), m_address(address)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~RawSipAgent() { ::close(m_fd); }
    bool IsBound() const { return m_bound; }
    /** Room for thousands of answers that arrive before they are read. */
    void WidenReceiveQueue() const
    {
        const int size = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    std::string Contact(const std::string& user) const { return "sip:" + user + "@" + SentBy(); }
    std::string SentBy() const { return m_address + ":" + std::to_string(m_port); }
    void Send(const std::string& text) const
    {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(5060);
        inet_pton(AF_INET, "10.200.0.1", &server.sin_addr);
        ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    }
    /** The next message that starts with `start` and holds `contains`; others are skipped. Empty after the wait. */
    std::string Receive(const std::string& start, int timeoutMs = 5000, const std::string& contains = {}) const
    {
        const uint64_t until = MonotonicMs64() + uint64_t(timeoutMs);
        char buffer[8192];
        for (uint64_t now = MonotonicMs64(); now < until; now = MonotonicMs64()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(until - now)) <= 0)
                break;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            const std::string_view message(buffer, n > 0 ? size_t(n) : 0);
            if (n > 0 && message.starts_with(start) && message.find(contains) != std::string_view::npos)
                return std::string(message);
        }
        return {};
    }

private:
    int m_fd = -1;
    uint16_t m_port;
    std::string m_address;
    bool m_bound = false;
};

/** A REGISTER of `user` at 10.200.0.1 from the agent, for `contact`, with its own Call-ID unless given. */
std::string RegisterRequest(const RawSipAgent& agent, const std::string& user, const std::string& contact,
                            const std::string& authorization = {}, const std::string& callId = {}, int cseq = 1)
{
    const std::string unique = std::to_string(MonotonicMicroseconds());
    return "REGISTER sip:10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + agent.SentBy() + ";branch=z9hG4bKreg" + unique +
           ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:" + user + "@10.200.0.1>;tag=r" + unique + "\r\nTo: <sip:" + user +
           "@10.200.0.1>\r\nCall-ID: " + (callId.empty() ? "reg" + unique + "@x" : callId) + "\r\nCSeq: " +
           std::to_string(cseq) + " REGISTER\r\nContact: <" + contact + ">\r\nExpires: 60\r\n" + authorization +
           "Content-Length: 0\r\n\r\n";
}

/** The nonce of a challenge; empty when it has none. */
std::string NonceOf(const std::string& challenge)
{
    const size_t at = challenge.find("nonce=\"");
    return at == std::string::npos ? std::string() : challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
}

/** A digest header of `user` (password "user-pw", realm 10.200.0.1) for the method and URI with the nonce's count. */
std::string DigestHeader(const std::string& header, const std::string& user, const std::string& method,
                         const std::string& uri, const std::string& nonce, const std::string& count = "00000001")
{
    const std::string response = Md5Hex(Md5Hex(user + ":10.200.0.1:" + user + "-pw") + ":" + nonce + ":" + count +
                                        ":c0ffee:auth:" + Md5Hex(method + ":" + uri));
    return header + ": Digest username=\"" + user + "\", realm=\"10.200.0.1\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + response + "\", algorithm=MD5, qop=auth, nc=" + count + ", cnonce=\"c0ffee\"\r\n";
}

std::string RegisterAuthorization(const std::string& user, const std::string& nonce, const std::string& count = "00000001")
{
    return DigestHeader("Authorization", user, "REGISTER", "sip:10.200.0.1", nonce, count);
}

/** The first line of the final answer to a REGISTER of `user` for `contact` that answers the challenge with its password. */
std::string RegisterWithDigest(const RawSipAgent& agent, const std::string& user, const std::string& contact)
{
    agent.Send(RegisterRequest(agent, user, contact));
    const std::string nonce = NonceOf(agent.Receive("SIP/2.0 401"));
    if (nonce.empty())
        return "no challenge";
    agent.Send(RegisterRequest(agent, user, contact, RegisterAuthorization(user, nonce)));
    const std::string answer = agent.Receive("SIP/2.0 ");
    return answer.substr(0, answer.find("\r\n"));
}

/** A request of `user` from the agent to the URI, with its own Call-ID and branch and any further headers. */
std::string AgentRequest(const RawSipAgent& agent, const std::string& method, const std::string& uri,
                         const std::string& user, const std::string& headers = {})
{
    static std::atomic<uint64_t> sequence{0};
    const std::string unique = std::to_string(MonotonicMicroseconds()) + "." + std::to_string(++sequence);
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + agent.SentBy() + ";branch=z9hG4bKq" + unique +
           ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:" + user + "@10.200.0.1>;tag=q" + unique + "\r\nTo: <" + uri +
           ">\r\nCall-ID: q" + unique + "@x\r\nCSeq: 1 " + method + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

/** The value of the first header `name` of a message; empty without one. */
std::string Header(const std::string& message, const std::string& name)
{
    const size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const size_t begin = at + name.size() + 4;
    return message.substr(begin, message.find("\r\n", begin) - begin);
}

/** Every header line of a request but the first Via, as the answer to it copies them. */
std::string AnswerTo(const std::string& request, const std::string& status, const std::string& toTag)
{
    std::string answer = "SIP/2.0 " + status + "\r\n";
    size_t at = request.find("\r\n") + 2;
    while (at < request.size()) {
        const size_t end = request.find("\r\n", at);
        const std::string line = request.substr(at, end - at);
        at = end + 2;
        if (line.empty())
            break;
        if (line.starts_with("Via:") || line.starts_with("Record-Route:") || line.starts_with("From:") ||
            line.starts_with("Call-ID:") || line.starts_with("CSeq:"))
            answer += line + "\r\n";
        else if (line.starts_with("To:"))
            answer += line + ";tag=" + toTag + "\r\n";
    }
    return answer + "Contact: <sip:bob@10.200.0.2:5082>\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(SipServerTest, ARetransmittedRegisterGetsTheSame200AndRegistersOnce)
{
    StartServer();
    RawSipAgent phone(5086);
    ASSERT_TRUE(phone.IsBound());
    const auto registration = [&](int cseq, const std::string& branch, const std::string& authorization) {
        return "REGISTER sip:10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.2:5086;branch=z9hG4bK" + branch +
               ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:alice@10.200.0.1>;tag=r1\r\nTo: <sip:alice@10.200.0.1>\r\n"
               "Call-ID: retransmitted@10.200.0.2\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <" +
               phone.Contact("alice") + ">\r\nExpires: 60\r\n" + authorization + "Content-Length: 0\r\n\r\n";
    };
    phone.Send(registration(1, "first", ""));
    const std::string challenge = phone.Receive("SIP/2.0 401");
    const size_t at = challenge.find("nonce=\"");
    ASSERT_NE(at, std::string::npos) << challenge;
    const std::string nonce = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
    const auto authorizationWith = [&](const std::string& count) {
        const std::string response = Md5Hex(Md5Hex("alice:10.200.0.1:alice-pw") + ":" + nonce + ":" + count +
                                            ":c0ffee:auth:" + Md5Hex("REGISTER:sip:10.200.0.1"));
        return "Authorization: Digest username=\"alice\", realm=\"10.200.0.1\", nonce=\"" + nonce +
               "\", uri=\"sip:10.200.0.1\", response=\"" + response + "\", algorithm=MD5, qop=auth, nc=" + count +
               ", cnonce=\"c0ffee\"\r\n";
    };
    const std::string request = registration(2, "second", authorizationWith("00000001"));
    phone.Send(request);
    const std::string answer = phone.Receive("SIP/2.0 ");
    ASSERT_TRUE(answer.starts_with("SIP/2.0 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("Via: SIP/2.0/UDP 10.200.0.2:5086;branch=z9hG4bKsecond;rport=5086;received=10.200.0.2\r\n"),
              std::string::npos) << answer;
    EXPECT_NE(answer.find("To: <sip:alice@10.200.0.1>;tag="), std::string::npos) << answer;
    EXPECT_NE(answer.find("Contact: <" + phone.Contact("alice") + ">;expires="), std::string::npos) << answer;
    // The retransmissions get that very answer, its To tag included: the registration was made once.
    for (int copy = 0; copy < 2; ++copy) {
        phone.Send(request);
        EXPECT_EQ(phone.Receive("SIP/2.0 "), answer) << "copy " << copy;
    }
    // The same CSeq in a new transaction is out of order: the registrar took CSeq 2 already.
    phone.Send(registration(2, "third", authorizationWith("00000002")));
    EXPECT_TRUE(phone.Receive("SIP/2.0 ").starts_with("SIP/2.0 500 Out Of Order"));
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client ready for session activation"));
    const std::vector<SipRegistrationRecord> records = ConsoleRegistrations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::string(records[0].contact), phone.Contact("alice"));
}

/** Stops the threads and waits for them as the case ends, however it ends. */
struct StopThreadsAtExit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopThreadsAtExit()
    {
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
    }
};

TEST_F(SipServerTest, ARegisterJudgedWithTheOldPasswordAsThePasswordChangesKeepsNoBinding)
{
    StartServer();
    ASSERT_TRUE(m_server.WaitForOutput("Server ready for HTTP connections"));
    // bob's phones, each on an address of its own, keep registering with the password they know, as fast as answered; each REGISTER
    // also removes a hundred contacts that are not there, which keeps the proxy longer between judging
    // the password and storing the binding. A phone refused waits until that password is back.
    constexpr int kPhones = 6;
    std::string removals;
    for (int k = 0; k < 100; ++k)
        removals += FormatText("Contact: <sip:gone%d@10.200.0.2:6000>;expires=0\r\n", k);
    for (int i = 0; i <= kPhones; ++i)
        ASSERT_TRUE(AddPeerAddress(FormatText("10.200.0.%d", 20 + i)));
    std::atomic<bool> stop{false};
    std::atomic<int> knownAgain{0};
    std::vector<std::thread> phones;
    for (int i = 0; i < kPhones; ++i)
        phones.emplace_back([&, i] {
            const RawSipAgent agent(5060, FormatText("10.200.0.%d", 20 + i));
            const std::string callId = FormatText("bob%d@x", i);
            std::string nonce;
            int cseq = 1, count = 0, refusedAt = -1;
            while (!stop) {
                if (refusedAt == knownAgain.load()) {
                    SleepMs(5);
                    continue;
                }
                std::string request = RegisterRequest(agent, "bob", agent.Contact("bob"),
                                                      nonce.empty() ? std::string() : RegisterAuthorization("bob", nonce, FormatText("%08x", ++count)),
                                                      callId, ++cseq);
                request.insert(request.find("Content-Length"), removals);
                agent.Send(request);
                const std::string answer = agent.Receive("SIP/2.0 ", 2000);
                if (answer.starts_with("SIP/2.0 401")) {
                    if (!nonce.empty() && answer.find("stale=true") == std::string::npos)
                        refusedAt = knownAgain.load();
                    nonce = NonceOf(answer);
                    count = 0;
                } else if (answer.empty()) {
                    nonce.clear();
                }
            }
        });
    const StopThreadsAtExit joiner{stop, phones};

    // bob's bindings as a REGISTER without a contact, with the password, is told them; nothing while refused.
    const RawSipAgent asker(5060, FormatText("10.200.0.%d", 20 + kPhones));
    const auto bindings = [&](const std::string& password) -> std::optional<int> {
        const auto ask = [&](const std::string& authorization) {
            std::string request = RegisterRequest(asker, "bob", "x", authorization);
            request.erase(request.find("Contact: "), request.find("\r\n", request.find("Contact: ")) + 2 - request.find("Contact: "));
            asker.Send(request);
            return asker.Receive("SIP/2.0 ");
        };
        const std::string nonce = NonceOf(ask({}));
        if (nonce.empty())
            return std::nullopt;
        const std::string uri = "sip:10.200.0.1";
        const std::string response = Md5Hex(Md5Hex("bob:10.200.0.1:" + password) + ":" + nonce + ":00000001:c0ffee:auth:" +
                                            Md5Hex("REGISTER:" + uri));
        const std::string answer = ask("Authorization: Digest username=\"bob\", realm=\"10.200.0.1\", nonce=\"" + nonce +
                                       "\", uri=\"" + uri + "\", response=\"" + response +
                                       "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c0ffee\"\r\n");
        if (!answer.starts_with("SIP/2.0 200"))
            return std::nullopt;
        return int(CountOccurrences(answer, "Contact: <sip:bob@10.200.0.2"));
    };
    const auto setPassword = [&](const std::string& password) {
        WebClient web(80);
        const std::string token = PostLogin(web, "admin", "").token;
        return web.Request("PUT", "/api/v1/config/clients/12001",
                           {{"Authorization", token}, {"Content-Type", "application/json"}},
                           FormatText(R"({"LOGIN_PASSWORD":"%s"})", password)).status;
    };
    const auto waitFor = [&](const std::string& password, int atLeast) {
        std::optional<int> bound;
        for (const uint64_t until = MonotonicMs64() + 30000; MonotonicMs64() < until; SleepMs(50))
            if ((bound = bindings(password)) && *bound >= atLeast)
                break;
        return bound;
    };
    ASSERT_GE(waitFor("bob-pw", kPhones / 2).value_or(0), kPhones / 2);

    // Each change takes every binding of the old password, those of REGISTERs judged as it came too.
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE(trial);
        const std::string changed = FormatText("new-%d", trial);
        ASSERT_EQ(setPassword(changed), 204);
        EXPECT_EQ(waitFor(changed, 0), std::optional<int>(0)) << "a phone with the old password is still bound";
        ASSERT_EQ(setPassword("bob-pw"), 204);
        ASSERT_TRUE(waitFor("bob-pw", 0));
        ++knownAgain;
        ASSERT_GE(waitFor("bob-pw", kPhones / 2).value_or(0), kPhones / 2);
    }
}

TEST_F(SipServerTest, ABurstOfRequestsIsAnsweredWhole)
{
    StartServer();
    RawSipAgent phone(5087);
    ASSERT_TRUE(phone.IsBound());
    phone.WidenReceiveQueue();
    const auto registration = [&](int n) {
        return "REGISTER sip:10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.2:5087;branch=z9hG4bKburst" +
               std::to_string(n) + "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@10.200.0.1>;tag=b" + std::to_string(n) +
               "\r\nTo: <sip:alice@10.200.0.1>\r\nCall-ID: burst" + std::to_string(n) +
               "@10.200.0.2\r\nCSeq: 1 REGISTER\r\nContact: <" + phone.Contact("alice") + ">\r\nContent-Length: 0\r\n\r\n";
    };
    phone.Send(registration(0));
    ASSERT_FALSE(phone.Receive("SIP/2.0 401").empty());
    // Far more than the system's default receive queue holds arrive before the registrar can
    // answer them; every one is challenged.
    constexpr int kBurst = 2000;
    for (int n = 1; n <= kBurst; ++n)
        phone.Send(registration(n));
    int challenged = 0;
    while (challenged < kBurst && !phone.Receive("SIP/2.0 401").empty())
        ++challenged;
    EXPECT_EQ(challenged, kBurst);
}

TEST_F(SipServerTest, RequestsOfSeveralSourcesReadTogetherAreEachAnsweredAtTheirOwnSource)
{
    StartServer();
    // Interleaved, the three agents' requests are read several at a time: each answer goes to the
    // source of its own request, and every request is answered once.
    std::vector<std::unique_ptr<RawSipAgent>> agents;
    for (uint16_t port : {5091, 5092, 5093}) {
        agents.push_back(std::make_unique<RawSipAgent>(port));
        ASSERT_TRUE(agents.back()->IsBound());
        agents.back()->WidenReceiveQueue();
    }
    constexpr int kEach = 300;
    for (int n = 0; n < kEach; ++n)
        for (const auto& agent : agents)
            agent->Send(RegisterRequest(*agent, "alice", agent->Contact("alice"), {}, agent->SentBy() + "-" + std::to_string(n)));
    for (const auto& agent : agents) {
        std::set<std::string> callIds;
        for (std::string answer = agent->Receive("SIP/2.0 401"); !answer.empty(); answer = agent->Receive("SIP/2.0 401", 2000)) {
            const std::string callId = Header(answer, "Call-ID");
            EXPECT_TRUE(callId.starts_with(agent->SentBy() + "-")) << callId << " came to " << agent->SentBy();
            EXPECT_TRUE(callIds.insert(callId).second) << callId << " answered twice";
        }
        EXPECT_EQ(callIds.size(), size_t(kEach)) << agent->SentBy();
    }
}

/** A dialog alice made with bob through the proxy: its Call-ID and the Record-Route each end holds. */
struct RoutedDialog {
    std::string callId, callerRoute, calleeRoute;
};

/**
 * With authentication off, bob (on port 5082) registers and alice calls him through the proxy;
 * his 200 reaches her with the proxy's Record-Route. False (with `failure` said) when a step failed.
 */
bool CallBobThroughTheProxy(const RawSipAgent& alice, const RawSipAgent& bob, RoutedDialog& dialog, std::string& failure)
{
    std::string registration = Request("REGISTER", "sip:10.200.0.1", "bob", "10.200.0.1");
    registration.replace(registration.find("10.200.0.2:5099>"), 16, "10.200.0.2:5082>");
    bob.Send(registration);
    if (bob.Receive("SIP/2.0 200").empty()) {
        failure = "bob's registration";
        return false;
    }
    dialog.callId = "dialog-" + std::to_string(MonotonicMicroseconds()) + "@10.200.0.2";
    alice.Send("INVITE sip:bob@10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.2:5080;branch=z9hG4bKinvite;rport\r\n"
               "Max-Forwards: 70\r\nFrom: <sip:alice@10.200.0.1>;tag=caller\r\nTo: <sip:bob@10.200.0.1>\r\n"
               "Call-ID: " + dialog.callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@10.200.0.2:5080>\r\n"
               "Content-Length: 0\r\n\r\n");
    const std::string invite = bob.Receive("INVITE ");
    dialog.calleeRoute = Header(invite, "Record-Route");
    if (dialog.calleeRoute.find("hdlg=") == std::string::npos) {
        failure = "the INVITE bob received: " + invite;
        return false;
    }
    bob.Send(AnswerTo(invite, "200 OK", "callee"));
    const std::string answer = alice.Receive("SIP/2.0 200");
    dialog.callerRoute = Header(answer, "Record-Route");
    if (dialog.callerRoute.find("hdlg=") == std::string::npos) {
        failure = "the answer alice received: " + answer;
        return false;
    }
    return true;
}

TEST_F(SipServerTest, OnlyTheTwoEndsOfARecordRoutedDialogRouteOnThroughTheProxy)
{
    StartServer({}, false);
    RawSipAgent alice(5080), bob(5082), elsewhere(5084);
    ASSERT_TRUE(alice.IsBound() && bob.IsBound() && elsewhere.IsBound());
    RoutedDialog dialog;
    std::string failure;
    ASSERT_TRUE(CallBobThroughTheProxy(alice, bob, dialog, failure)) << failure;
    const std::string &callId = dialog.callId, &callerRoute = dialog.callerRoute, &calleeRoute = dialog.calleeRoute;
    EXPECT_NE(callerRoute, calleeRoute) << "the caller's route names the callee's tag too";

    // An in-dialog MESSAGE with the route the sender holds and a second Route to elsewhere.
    int sequence = 2;
    auto message = [&](const RawSipAgent& from, const std::string& route, const std::string& fromTag,
                       const std::string& toTag, const std::string& dialog,
                       const std::string& hop = "10.200.0.2:5084") {
        const std::string number = std::to_string(sequence++);
        const std::string text =
            "MESSAGE sip:x@10.200.0.2:5084 SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.2:5080;branch=z9hG4bKm" + number +
            ";rport\r\nMax-Forwards: 70\r\nRoute: " + route + "\r\nRoute: <sip:" + hop + ";lr>\r\nFrom: "
            "<sip:a@10.200.0.1>;tag=" + fromTag + "\r\nTo: <sip:b@10.200.0.1>;tag=" + toTag + "\r\nCall-ID: " +
            dialog + "\r\nCSeq: " + number + " MESSAGE\r\nContent-Length: 0\r\n\r\n";
        from.Send(text);
        const std::string routed = elsewhere.Receive("MESSAGE ", kSilenceMs);
        if (!routed.empty())
            elsewhere.Send(AnswerTo(routed, "200 OK", toTag));
        const std::string status = from.Receive("SIP/2.0 ", 5000);
        return routed.empty() ? status.substr(0, status.find("\r\n")) : std::string("routed");
    };
    // Each end with its own route and the dialog's tags, from its side.
    EXPECT_EQ(message(alice, callerRoute, "caller", "callee", callId), "routed");
    EXPECT_EQ(message(bob, callerRoute, "callee", "caller", callId), "routed");
    EXPECT_EQ(message(bob, calleeRoute, "callee", "caller", callId), "routed");
    // A route of this dialog with another Call-ID or other tags is no dialog of the proxy.
    const struct {
        const char* what;
        std::string route, fromTag, toTag, dialog;
    } forged[] = {
        {"another Call-ID", callerRoute, "caller", "callee", "other@10.200.0.2"},
        {"another To tag", callerRoute, "caller", "forged", callId},
        {"another From tag", callerRoute, "forged", "callee", callId},
        {"the callee's route with another caller tag", calleeRoute, "callee", "forged", callId},
        {"the callee's route from the caller's side", calleeRoute, "caller", "forged", callId},
    };
    for (const auto& request : forged)
        EXPECT_EQ(message(alice, request.route, request.fromTag, request.toTag, request.dialog), "SIP/2.0 403 Forbidden")
            << request.what;
    // The route holds the dialog's two ends: its requests go nowhere else, whoever sends them.
    EXPECT_EQ(message(alice, callerRoute, "caller", "callee", callId, "192.0.2.9:5084"), "SIP/2.0 403 Forbidden");
    EXPECT_EQ(message(bob, calleeRoute, "callee", "caller", callId, "192.0.2.9:5084"), "SIP/2.0 403 Forbidden");
}

TEST_F(SipServerTest, ADialogsRequestGoesWhereItsHostSaysNeverToAMaddrElsewhere)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer({}, false);
    // bob's port on a third host that has no part in the dialog.
    RawSipAgent alice(5080), bob(5082), thirdHost(5082, "10.200.0.3");
    ASSERT_TRUE(alice.IsBound() && bob.IsBound() && thirdHost.IsBound());
    RoutedDialog dialog;
    std::string failure;
    ASSERT_TRUE(CallBobThroughTheProxy(alice, bob, dialog, failure)) << failure;

    // alice, holding the dialog's route, aims its requests at bob's host with a maddr.
    int sequence = 1;
    const auto send = [&](const std::string& method, const std::string& target, const std::string& secondRoute) {
        const std::string number = std::to_string(++sequence);
        alice.Send(method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.2:5080;branch=z9hG4bKmaddr" + number +
                   ";rport\r\nMax-Forwards: 70\r\nRoute: " + dialog.callerRoute + "\r\n" +
                   (secondRoute.empty() ? std::string() : "Route: <" + secondRoute + ">\r\n") +
                   "From: <sip:alice@10.200.0.1>;tag=caller\r\nTo: <sip:bob@10.200.0.1>;tag=callee\r\nCall-ID: " +
                   dialog.callId + "\r\nCSeq: " + number + " " + method +
                   "\r\nContact: <sip:alice@10.200.0.2:5080>\r\nContent-Length: 0\r\n\r\n");
        const std::string answer = alice.Receive("SIP/2.0 ", 5000, "CSeq: " + number + " ");
        return answer.substr(0, answer.find("\r\n"));
    };
    for (const std::string method : {"MESSAGE", "INVITE"}) {
        for (const std::string maddr : {";maddr=10.200.0.3", ";MADDR=10.200.0.3", "; mAddr = 10.200.0.3", ";m%61ddr=10.200.0.3",
                                         ";maddr=10.200.0.2;maddr=10.200.0.3"}) {
            // White space around the parameter's name is allowed in a Route, not in the request line.
            if (maddr.find(' ') == std::string::npos) {
                EXPECT_EQ(send(method, "sip:bob@10.200.0.2:5082" + maddr, {}), "SIP/2.0 403 Forbidden") << method << maddr;
            }
            EXPECT_EQ(send(method, "sip:bob@10.200.0.2:5082", "sip:10.200.0.2:5082;lr" + maddr), "SIP/2.0 403 Forbidden")
                << method << " by a second Route with " << maddr;
        }
    }
    EXPECT_EQ(thirdHost.Receive("", 1500), "") << "a request reached the third host";
    // A maddr that names the URI's own host leads where the host does: bob is reached.
    alice.Send("MESSAGE sip:bob@10.200.0.2:5082;maddr=10.200.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.2:5080;branch=z9hG4bKsame"
               "\r\nMax-Forwards: 70\r\nRoute: " + dialog.callerRoute + "\r\nFrom: <sip:alice@10.200.0.1>;tag=caller\r\n"
               "To: <sip:bob@10.200.0.1>;tag=callee\r\nCall-ID: " + dialog.callId + "\r\nCSeq: 99 MESSAGE\r\n"
               "Content-Length: 0\r\n\r\n");
    EXPECT_NE(bob.Receive("MESSAGE ", 5000, "CSeq: 99 MESSAGE"), "");
}

TEST_F(SipServerTest, ADirectIpTrunkIsCalledFromItsFarEndOnly)
{
    // Two direct IP trunks: "pbx" calls out to 10.200.0.2, "remote" to a host elsewhere.
    StartServer({}, true, [](CConfigurationDataFile& file) {
        int labelId = 12100;
        for (const auto& [client, name, host] : {std::tuple{5, u"pbx", "10.200.0.2"}, std::tuple{6, u"remote", "192.0.2.9"}}) {
            LabelInfo label = MakeLabelRecord(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 104, name);
            file.StoreLabelInfo(labelId++, &label, sizeof label);
            file.SetClientLoginName(client, name);
            file.SetClientLoginPassword(client, std::u16string(name) + u"-pw");
            file.GetClientOptionsBlock(client)->sip.targetPrimaryHost.Set(host);
        }
    }, 6);
    ASSERT_TRUE(m_server.WaitForOutput("[pbx]: SIP Direct IP Trunk ready for session activation"));
    ASSERT_TRUE(m_server.WaitForOutput("[remote]: SIP Direct IP Trunk ready for session activation"));
    // The far end reaches its trunk's line as before; any other address is challenged, as a device's
    // line is, and nobody registers a trunk's address of record from outside.
    const std::string answer = Exchange(Request("INVITE", "sip:pbx@10.200.0.1", "caller", "10.200.0.2"));
    EXPECT_NE(answer, "");
    EXPECT_NE(answer, "SIP/2.0 407 Proxy Authentication Required");
    EXPECT_NE(answer, "SIP/2.0 403 Forbidden");
    EXPECT_EQ(Exchange(Request("INVITE", "sip:remote@10.200.0.1", "caller", "10.200.0.2")),
              "SIP/2.0 407 Proxy Authentication Required");
    EXPECT_EQ(Exchange(Request("REGISTER", "sip:10.200.0.1", "pbx", "10.200.0.1")), "SIP/2.0 403 Forbidden");
}

TEST_F(SipServerTest, OneAddressHoldsItsShareOfTcpConnectionsAndAPhoneElsewhereStillRegistersOverTcp)
{
    StartServer();
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    // The address's share is held; one more ends the address's own oldest, and the others stay.
    const std::string options = Request("OPTIONS", "sip:10.200.0.1", "alice", "10.200.0.1", "TCP");
    auto held = HoldConnections("10.200.0.3", 5060, 128, options);
    ASSERT_EQ(held.size(), 128u);
    auto beyond = HoldConnections("10.200.0.3", 5060, 1);
    ASSERT_EQ(beyond.size(), 1u);
    EXPECT_TRUE(held.front()->WaitClosed(30000));
    EXPECT_EQ(CountClosed(held, 2, 500), 1);
    EXPECT_EQ(CountClosed(beyond, 1, 100), 0);

    BaresipPeer bob;
    ASSERT_TRUE(bob.Start({"bob", "bob-pw", "10.200.0.1", "tcp"}, 5072, 660));
    ASSERT_TRUE(bob.WaitForOutput(kRegistered)) << bob.Output();
    ASSERT_TRUE(m_server.WaitForOutput("[bob]: SIP Client ready for session activation"));
    const std::vector<SipRegistrationRecord> records = ConsoleRegistrations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(std::string(records[0].contact).find("transport=tcp"), std::string::npos);
}

TEST_F(SipServerTest, ATcpConnectionWithoutAWholeMessageIsClosedAfterItsIdleTime)
{
    StartServer();
    const std::string options = Request("OPTIONS", "sip:10.200.0.1", "alice", "10.200.0.1", "TCP");
    auto silent = HoldConnections("10.200.0.2", 5060, 1);
    auto partial = HoldConnections("10.200.0.2", 5060, 1, options.substr(0, options.size() / 2));
    auto spoken = HoldConnections("10.200.0.2", 5060, 1, options);
    ASSERT_EQ(silent.size() + partial.size() + spoken.size(), 3u);
    EXPECT_EQ(CountClosed(silent, 1, 15000), 1);
    EXPECT_EQ(CountClosed(partial, 1, 15000), 1) << "half a message is no message";
    EXPECT_EQ(CountClosed(spoken, 1, 2000), 0) << "a connection that sent a whole message stays";
}

TEST_F(SipServerTest, AContactNamesADeviceNeverTheServerOrOneOfItsLines)
{
    StartServer();
    // bob's device registers; the server's line for him, "*bob", registers its own socket.
    RawSipAgent bob(5082), alice(5080), stranger(5084);
    ASSERT_TRUE(bob.IsBound() && alice.IsBound() && stranger.IsBound());
    ASSERT_EQ(RegisterWithDigest(bob, "bob", bob.Contact("bob")), "SIP/2.0 200 OK");
    const std::string linePort = LinePortOf("bob");
    ASSERT_NE(linePort, "") << "bob's line registered";

    // Services of the server's machine that listen on loopback only.
    const int loopbackUdp = BindUdp("127.0.0.1", 7000);
    const int loopbackTcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7001);
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ASSERT_GE(loopbackUdp, 0);
    ASSERT_EQ(::bind(loopbackTcp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(loopbackTcp, 16), 0);

    // alice's credential registers none of these: each would route her calls, and strangers' requests
    // to her, into the server's machine, at whatever port and however its address is written.
    for (const std::string& contact : std::vector<std::string>{
             "sip:*bob@10.200.0.1:5060", "sip:*bob@10.200.0.1", "sip:alice@10.200.0.1", "sip:alice@10.200.0.1:" + linePort,
             "sip:alice@127.0.0.1:5060", "sip:*bob@10.200.0.2:5099", "sip:alice@10.200.0.2:5060;maddr=10.200.0.1",
             "sip:alice@192.0.2.9:" + linePort + ";maddr=10.200.0.1", "sip:alice@127.0.0.1:7000",
             "sip:alice@127.0.0.1:7001;transport=tcp", "sip:alice@127.8.9.10:7000", "sip:alice@10.200.0.1:7000",
             "sip:alice@10.200.0.1:80", "sip:alice@10.200.0.1:8554", "sip:alice@0.0.0.0:7000", "sip:alice@[::1]:7000",
             "sip:alice@[::]:7000", "sip:alice@[::ffff:7f00:1]:7000", "sip:alice@[::ffff:ac8:1]:7000",
             "sip:alice@10.200.0.2:7000;maddr=127.0.0.1"})
        EXPECT_EQ(RegisterWithDigest(alice, "alice", contact), "SIP/2.0 403 Contact Names The Server") << contact;
    // Nor does her credential take her to bob's line's socket as to a foreign host.
    const std::string aimed = "sip:x@192.0.2.9:" + linePort + ";maddr=10.200.0.1";
    alice.Send(Request("INVITE", aimed, "alice", "10.200.0.1"));
    const std::string nonce = NonceOf(alice.Receive("SIP/2.0 407"));
    ASSERT_NE(nonce, "");
    alice.Send(Request("INVITE", aimed, "alice", "10.200.0.1", "UDP", {},
                       DigestHeader("Proxy-Authorization", "alice", "INVITE", aimed, nonce)));
    EXPECT_TRUE(alice.Receive("SIP/2.0 ", 5000, "403").starts_with("SIP/2.0 403")) << "the line's socket";
    // So a stranger's call to alice reaches no line: she has no contact.
    const std::string invite = Request("INVITE", "sip:alice@10.200.0.1", "stranger", "10.200.0.2");
    stranger.Send(invite);
    const std::string answer = stranger.Receive("SIP/2.0 ");
    EXPECT_TRUE(answer.starts_with("SIP/2.0 480")) << answer;
    stranger.Send(AgentRequest(stranger, "MESSAGE", "sip:alice@10.200.0.1", "stranger"));
    EXPECT_TRUE(stranger.Receive("SIP/2.0 ").starts_with("SIP/2.0 480"));
    // Nor is her credential sent there as to a foreign host.
    for (const std::string target : {"sip:x@127.0.0.1:7000", "sip:x@127.0.0.1:7001;transport=tcp", "sip:x@[::ffff:7f00:1]:7000"}) {
        alice.Send(AgentRequest(alice, "MESSAGE", target, "alice"));
        const std::string challenge = alice.Receive("SIP/2.0 ", 5000);
        const std::string targetNonce = NonceOf(challenge);
        if (!targetNonce.empty()) {
            alice.Send(AgentRequest(alice, "MESSAGE", target, "alice",
                                    DigestHeader("Proxy-Authorization", "alice", "MESSAGE", target, targetNonce)));
            EXPECT_TRUE(alice.Receive("SIP/2.0 ").starts_with("SIP/2.0 403")) << target;
        } else {
            EXPECT_TRUE(challenge.starts_with("SIP/2.0 403")) << target << ": " << challenge;
        }
    }
    // Nothing reached the machine's own services.
    pollfd p{loopbackUdp, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 0) << "a datagram reached 127.0.0.1:7000";
    const int accepted = ::accept(loopbackTcp, nullptr, nullptr);
    EXPECT_LT(accepted, 0) << "a connection reached 127.0.0.1:7001";
    for (const int fd : {loopbackUdp, loopbackTcp, accepted})
        if (fd >= 0)
            ::close(fd);
    // Her own device's contact registers as ever.
    EXPECT_EQ(RegisterWithDigest(alice, "alice", alice.Contact("alice")), "SIP/2.0 200 OK");
}

TEST_F(SipServerTest, ADeviceOnTheHostRegistersItsOwnAddressOverUdpAndTcpAndOpensNoOtherWayIntoTheHost)
{
    StartServer();
    RawSipAgent device(5090, "127.0.0.1"), bob(5082), alice(5080), stranger(5084);
    ASSERT_TRUE(device.IsBound() && bob.IsBound() && alice.IsBound() && stranger.IsBound());
    ASSERT_EQ(RegisterWithDigest(bob, "bob", bob.Contact("bob")), "SIP/2.0 200 OK");
    const std::string linePort = LinePortOf("bob");
    ASSERT_NE(linePort, "") << "bob's line registered";
    const int service = BindUdp("127.0.0.1", 7000);
    ASSERT_GE(service, 0);
    const std::shared_ptr<void> closing(nullptr, [&](void*) { ::close(service); });

    // From loopback over UDP: the device's own address, at none of the server's ports.
    for (const std::string& contact : std::vector<std::string>{"sip:carol@127.0.0.1:5060", "sip:carol@127.0.0.1:" + linePort,
                                                              "sip:carol@127.0.0.2:5090", "sip:carol@10.200.0.1:5090",
                                                              "sip:*carol@127.0.0.1:5090"})
        EXPECT_EQ(RegisterWithDigest(device, "carol", contact), "SIP/2.0 403 Contact Names The Server") << contact;
    EXPECT_EQ(RegisterWithDigest(device, "carol", device.Contact("carol")), "SIP/2.0 200 OK");
    // Over TCP from the host's address, and not from another host naming it.
    RawTcpClient fromHost, fromElsewhere;
    ASSERT_TRUE(fromHost.Connect(5060, inet_addr("10.200.0.1"), inet_addr("10.200.0.1")));
    ASSERT_TRUE(fromElsewhere.Connect(5060, inet_addr("10.200.0.1"), inet_addr("10.200.0.2")));
    EXPECT_EQ(RegisterOverTcp(fromHost, "bob", "bob-pw", "10.200.0.1", "bob-tcp", 60), "SIP/2.0 200 OK");
    EXPECT_EQ(RegisterOverTcp(fromElsewhere, "alice", "alice-pw", "10.200.0.1", "alice-tcp", 60),
              "SIP/2.0 403 Contact Names The Server");
    // alice elsewhere registers neither the device's contact nor loopback.
    for (const std::string contact : {"sip:alice@127.0.0.1:5090", "sip:alice@127.0.0.1:7000"})
        EXPECT_EQ(RegisterWithDigest(alice, "alice", contact), "SIP/2.0 403 Contact Names The Server") << contact;

    // A stranger's request to carol reaches her device on the host; alice's credential goes nowhere
    // else there.
    stranger.Send(AgentRequest(stranger, "MESSAGE", "sip:carol@10.200.0.1", "stranger"));
    EXPECT_TRUE(device.Receive("MESSAGE ").starts_with("MESSAGE sip:carol@127.0.0.1:5090"));
    for (const std::string target : {"sip:x@127.0.0.1:7000", "sip:x@10.200.0.2:5099;maddr=127.0.0.1"}) {
        alice.Send(AgentRequest(alice, "MESSAGE", target, "alice"));
        std::string answer = alice.Receive("SIP/2.0 ");
        if (const std::string nonce = NonceOf(answer); !nonce.empty()) {
            alice.Send(AgentRequest(alice, "MESSAGE", target, "alice", DigestHeader("Proxy-Authorization", "alice", "MESSAGE", target, nonce)));
            answer = alice.Receive("SIP/2.0 ");
        }
        EXPECT_TRUE(answer.starts_with("SIP/2.0 403")) << target << ": " << answer;
    }
    pollfd p{service, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 0) << "a datagram reached 127.0.0.1:7000";
}

TEST_F(SipServerTest, ADeviceOnTheHostRegistersAtNoPortAnotherServiceOfTheServerListensOn)
{
    // The web server at a port of its own: the ports refused are the configured ones.
    StartServer({}, true, [](CConfigurationDataFile& file) { file.GetSystemOptions().webServerHttpPort = 8081; });
    RawSipAgent device(5090, "127.0.0.1");
    ASSERT_TRUE(device.IsBound());
    // The web server, the WebSocket signalling, the clients' data and audio, the failover link, the
    // RTSP relay: as the SIP port, never a device's, though it registers from that very address.
    for (const char* port : {"5060", "8081", "443", "81", "444", "1000", "1001", "8554"})
        EXPECT_EQ(RegisterWithDigest(device, "carol", "sip:carol@127.0.0.1:" + std::string(port)),
                  "SIP/2.0 403 Contact Names The Server")
            << port;
    EXPECT_EQ(RegisterWithDigest(device, "carol", device.Contact("carol")), "SIP/2.0 200 OK");
}

TEST_F(SipServerTest, NoContactOrRequestLeadsToAGroupAddressWhichTheServersMachineHearsToo)
{
    StartServer();
    RawSipAgent alice(5080), stranger(5084);
    // A service of the server's machine on every address, which hears the all-hosts group's datagrams.
    const int service = BindUdp("0.0.0.0", 7000);
    ASSERT_GE(service, 0);
    const std::shared_ptr<void> closing(nullptr, [&](void*) { ::close(service); });
    for (const char* contact :
         {"sip:alice@239.1.2.3:7000", "sip:alice@255.255.255.255:7000", "sip:alice@[ff02::1]:7000", "sip:alice@224.0.0.1:7000"})
        EXPECT_EQ(RegisterWithDigest(alice, "alice", contact), "SIP/2.0 403 Contact Names The Server") << contact;
    // Neither a stranger's request to her nor her own to such a host is sent there.
    stranger.Send(AgentRequest(stranger, "MESSAGE", "sip:alice@10.200.0.1", "stranger"));
    EXPECT_TRUE(stranger.Receive("SIP/2.0 ").starts_with("SIP/2.0 480"));
    alice.Send(AgentRequest(alice, "MESSAGE", "sip:x@224.0.0.1:7000", "alice"));
    EXPECT_TRUE(alice.Receive("SIP/2.0 ").starts_with("SIP/2.0 403"));
    pollfd p{service, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 0) << "a datagram reached the machine's service";
}

TEST_F(SipServerTest, NoContactOrRequestLeadsToTheHostsSubnetOrItsAddressesWrittenAsAnotherFormOrAsAName)
{
    StartServer();
    RawSipAgent alice(5080), bob(5082), stranger(5084);
    const int service = BindUdp("0.0.0.0", 7000);
    ASSERT_GE(service, 0);
    const std::shared_ptr<void> closing(nullptr, [&](void*) { ::close(service); });
    // The host is 10.200.0.1/24: its subnet's network and broadcast addresses; its own and loopback
    // addresses in IPv4-compatible, NAT64 (the well-known /96, and the local-use prefix as a /48 or
    // a /96 with or without a subnet, or as a /48 or /64 whose reserved octet or suffix, which a
    // translator may ignore, is not zero) and 6to4 forms; names, and numbers the stack reads as names.
    for (const char* contact :
         {"sip:alice@10.200.0.255:7000", "sip:alice@10.200.0.0:7000", "sip:alice@[::10.200.0.1]:7000",
          "sip:alice@[::127.0.0.1]:7000", "sip:alice@[64:ff9b::ac8:1]:7000", "sip:alice@[64:ff9b::7f00:1]:7000",
          "sip:alice@[64:ff9b:1:ac8:0:100::]:7000", "sip:alice@[64:ff9b:1:7f00:0:100::]:7000",
          "sip:alice@[64:ff9b:1::7f00:1]:7000", "sip:alice@[64:ff9b:1:a00::7f00:1]:7000", "sip:alice@[64:ff9b:1::]:7000",
          "sip:alice@[64:ff9b:1:7f00:0:100:a00:1]:7000", "sip:alice@[64:ff9b:1:ac8:0:100:a00:2]:7000",
          "sip:alice@[64:ff9b:1:7f00:ff00:100:a00:1]:7000", "sip:alice@[64:ff9b:1:0:7f:0:1ab:cdef]:7000",
          "sip:alice@[2002:ac8:1::1]:7000", "sip:alice@[2002:7f00:1::]:7000", "sip:alice@localhost:7000",
          "sip:alice@phones.example:7000", "sip:alice@0x0a.0xc8.0.1:7000", "sip:alice@180879361:7000",
          "sip:alice@[::ffff:10.200.0.1]:7000", "sip:alice@10.200.0.3:7000;maddr=10.200.0.255"})
        EXPECT_EQ(RegisterWithDigest(alice, "alice", contact), "SIP/2.0 403 Contact Names The Server") << contact;
    // Nor is a request sent there.
    for (const char* target : {"sip:x@10.200.0.255:7000", "sip:x@[64:ff9b::ac8:1]:7000", "sip:x@localhost:7000"}) {
        alice.Send(AgentRequest(alice, "MESSAGE", target, "alice"));
        const std::string nonce = NonceOf(alice.Receive("SIP/2.0 407"));
        ASSERT_NE(nonce, "") << target;
        alice.Send(AgentRequest(alice, "MESSAGE", target, "alice", DigestHeader("Proxy-Authorization", "alice", "MESSAGE", target, nonce)));
        EXPECT_TRUE(alice.Receive("SIP/2.0 ").starts_with("SIP/2.0 403")) << target;
    }
    pollfd p{service, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 0) << "a datagram reached the machine's service";
    // Literal addresses of other hosts, in either family, register as ever, and a stranger's request reaches them.
    EXPECT_EQ(RegisterWithDigest(bob, "bob", "sip:bob@[2001:db8::7]:5082"), "SIP/2.0 200 OK");
    EXPECT_EQ(RegisterWithDigest(bob, "bob", "sip:bob@[64:ff9b:1:ac8:0:200::]:5082"), "SIP/2.0 200 OK");
    EXPECT_EQ(RegisterWithDigest(bob, "bob", "sip:bob@[64:ff9b:1::a00:2]:5082"), "SIP/2.0 200 OK");
    EXPECT_EQ(RegisterWithDigest(alice, "alice", "sip:alice@10.200.0.2:5080"), "SIP/2.0 200 OK");
    stranger.Send(AgentRequest(stranger, "MESSAGE", "sip:alice@10.200.0.1", "stranger"));
    EXPECT_TRUE(alice.Receive("MESSAGE ").starts_with("MESSAGE sip:alice@10.200.0.2:5080"));
}

TEST_F(SipServerTest, ALineWhoseRegistrationLapsedStillHoldsItsSocketForTheServer)
{
    StartServer();
    RawSipAgent bob(5082), alice(5080), stranger(5084), onTheServer(5077, "10.200.0.1");
    ASSERT_TRUE(bob.IsBound() && alice.IsBound() && stranger.IsBound() && onTheServer.IsBound());
    ASSERT_EQ(RegisterWithDigest(bob, "bob", bob.Contact("bob")), "SIP/2.0 200 OK");
    const std::string linePort = LinePortOf("bob");
    ASSERT_NE(linePort, "") << "bob's line registered";

    // bob's line loses its registration (removed with its own credential) but keeps its socket.
    const auto removal = [&](const std::string& authorization) {
        std::string request = RegisterRequest(onTheServer, "*bob", "*", authorization, "lapse@x", authorization.empty() ? 1 : 2);
        request.replace(request.find("Contact: <*>"), 12, "Contact: *");
        request.replace(request.find("Expires: 60"), 11, "Expires: 0");
        return request;
    };
    onTheServer.Send(removal({}));
    const std::string nonce = NonceOf(onTheServer.Receive("SIP/2.0 401"));
    ASSERT_NE(nonce, "");
    const std::string response = Md5Hex(Md5Hex("*bob:10.200.0.1:bob-pw") + ":" + nonce + ":00000001:c0ffee:auth:" +
                                        Md5Hex("REGISTER:sip:10.200.0.1"));
    onTheServer.Send(removal("Authorization: Digest username=\"*bob\", realm=\"10.200.0.1\", nonce=\"" + nonce +
                             "\", uri=\"sip:10.200.0.1\", response=\"" + response +
                             "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c0ffee\"\r\n"));
    ASSERT_TRUE(onTheServer.Receive("SIP/2.0 ").starts_with("SIP/2.0 200 OK"));
    bool listed = true;
    for (int i = 0; i < 100 && listed; ++i, SleepMs(100)) {
        const std::vector<SipRegistrationRecord> records = ConsoleRegistrations(nullptr, false);
        listed = std::any_of(records.begin(), records.end(),
                             [](const SipRegistrationRecord& record) { return std::string(record.user) == "*bob"; });
    }
    ASSERT_FALSE(listed) << "the line's registration stayed";

    // Its socket is still the server's: alice's credential does not register it as her contact.
    EXPECT_EQ(RegisterWithDigest(alice, "alice", "sip:alice@10.200.0.1:" + linePort), "SIP/2.0 403 Contact Names The Server");
    // So a stranger's call to alice reaches no line.
    stranger.Send(Request("INVITE", "sip:alice@10.200.0.1", "stranger", "10.200.0.2"));
    const std::string answer = stranger.Receive("SIP/2.0 ");
    EXPECT_TRUE(answer.starts_with("SIP/2.0 480")) << answer;
}

TEST_F(SipServerTest, ACapturedAuthorizationIsTakenOnceAndOnlyFromItsAddress)
{
    ASSERT_EQ(std::system("ip addr replace 10.200.0.3/24 dev veth1"), 0);
    StartServer();
    RawSipAgent phone(5086), thief(5086, "10.200.0.3");
    ASSERT_TRUE(phone.IsBound() && thief.IsBound());
    phone.Send(RegisterRequest(phone, "alice", phone.Contact("alice")));
    const std::string nonce = NonceOf(phone.Receive("SIP/2.0 401"));
    ASSERT_NE(nonce, "");
    const std::string captured = RegisterAuthorization("alice", nonce);
    phone.Send(RegisterRequest(phone, "alice", phone.Contact("alice"), captured, "phone@x", 1));
    ASSERT_TRUE(phone.Receive("SIP/2.0 ").starts_with("SIP/2.0 200 OK"));

    // The captured header, from another address or again from the phone's: challenged afresh.
    thief.Send(RegisterRequest(thief, "alice", thief.Contact("alice"), captured));
    EXPECT_TRUE(thief.Receive("SIP/2.0 ").starts_with("SIP/2.0 401")) << "from another address";
    phone.Send(RegisterRequest(phone, "alice", thief.Contact("alice"), captured));
    const std::string again = phone.Receive("SIP/2.0 ");
    EXPECT_TRUE(again.starts_with("SIP/2.0 401")) << again;
    EXPECT_NE(again.find("stale=true"), std::string::npos) << again;
    // The phone's next count of the same nonce is its own, and taken.
    phone.Send(RegisterRequest(phone, "alice", phone.Contact("alice"), RegisterAuthorization("alice", nonce, "00000002"),
                               "phone@x", 2));
    EXPECT_TRUE(phone.Receive("SIP/2.0 ").starts_with("SIP/2.0 200 OK"));
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client ready for session activation"));
    const std::vector<SipRegistrationRecord> records = ConsoleRegistrations(nullptr, false);
    for (const SipRegistrationRecord& record : records)
        EXPECT_EQ(std::string(record.contact).find("10.200.0.3"), std::string::npos) << record.contact;
}

TEST_F(SipServerTest, AnswersGoToTheRequestsSourceNeverToItsViaMaddrOrPort)
{
    ASSERT_EQ(std::system("ip addr replace 10.200.0.3/24 dev veth1"), 0);
    StartServer();
    // The Via names a victim twice: maddr 10.200.0.3 and the port 5098, with no rport.
    RawSipAgent sender(5085), victim(5098, "10.200.0.3"), victimPort(5098);
    ASSERT_TRUE(sender.IsBound() && victim.IsBound() && victimPort.IsBound());
    int n = 0;
    const auto request = [&](const std::string& method, const std::string& uri, const std::string& user, const std::string& via) {
        const std::string number = std::to_string(++n);
        return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bKaim" + number +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:" + user + "@10.200.0.1>;tag=a" + number + "\r\nTo: <sip:" + user +
               "@10.200.0.1>\r\nCall-ID: aim" + number + "@x\r\nCSeq: 1 " + method +
               "\r\nContact: <sip:x@10.200.0.2:5085>\r\nContent-Length: 0\r\n\r\n";
    };
    const struct {
        const char* what;
        std::string method, uri, user;
    } cases[] = {
        {"OPTIONS to the proxy", "OPTIONS", "sip:10.200.0.1", "alice"},
        {"REGISTER, challenged", "REGISTER", "sip:10.200.0.1", "alice"},
        {"INVITE to nobody", "INVITE", "sip:nobody@10.200.0.1", "alice"},
        {"INVITE to a foreign host, challenged", "INVITE", "sip:x@192.0.2.9", "alice"},
    };
    for (const std::string& via : {std::string("10.200.0.2:5098;maddr=10.200.0.3"), std::string("10.200.0.2:5098;MADDR = 10.200.0.3"),
                                   std::string("10.200.0.2:5098")}) {
        for (const auto& item : cases) {
            sender.Send(request(item.method, item.uri, item.user, via));
            EXPECT_NE(sender.Receive("SIP/2.0 ", 3000, "aim" + std::to_string(n) + "@x"), "") << item.what << " via " << via;
        }
    }
    // Nothing reached either victim, retransmissions of the INVITEs' answers included.
    EXPECT_EQ(victim.Receive("", 1500), "");
    EXPECT_EQ(victimPort.Receive("", 100), "");
}

TEST_F(SipServerTest, ARegisterRightAfterThePortAnswersIsAccepted)
{
    m_awaitReady = false;
    StartServer();
    RawSipAgent phone(5088);
    ASSERT_TRUE(phone.IsBound());
    // The first challenge comes as soon as the port answers (as long as a busy machine's server
    // takes to start, as StartServer waits for it); its answer at once registers.
    std::string nonce;
    for (const uint64_t until = MonotonicMs64() + 60000; nonce.empty() && MonotonicMs64() < until;) {
        phone.Send(RegisterRequest(phone, "alice", phone.Contact("alice")));
        nonce = NonceOf(phone.Receive("SIP/2.0 401", 5));
    }
    ASSERT_NE(nonce, "");
    phone.Send(RegisterRequest(phone, "alice", phone.Contact("alice"), RegisterAuthorization("alice", nonce), "first@x"));
    const std::string answer = phone.Receive("SIP/2.0 ", 5000, "first@x");
    EXPECT_TRUE(answer.starts_with("SIP/2.0 200 OK")) << answer;
}

TEST_F(SipServerTest, WrongPasswordsAreJudgedEverMoreSlowlyAndTheRightOneStillRegisters)
{
    StartServer();
    RawSipAgent guesser(5087);
    ASSERT_TRUE(guesser.IsBound());
    const auto wrong = [](std::string authorization) {
        const size_t at = authorization.find("response=\"") + 10;
        return authorization.replace(at, 32, std::string(32, '0'));
    };
    // Twenty guesses, each on a nonce of its own, sent at once: two are answered; the third's answer is
    // held for its delay (over UDP: not sent), and the rest wait for the name's turn.
    std::vector<std::string> nonces;
    for (int i = 0; i < 20; ++i) {
        guesser.Send(RegisterRequest(guesser, "alice", guesser.Contact("alice")));
        nonces.push_back(NonceOf(guesser.Receive("SIP/2.0 401")));
        ASSERT_NE(nonces.back(), "");
    }
    for (const std::string& nonce : nonces)
        guesser.Send(RegisterRequest(guesser, "alice", guesser.Contact("alice"), wrong(RegisterAuthorization("alice", nonce))));
    int answered = 0;
    while (!guesser.Receive("SIP/2.0 ", 300).empty())
        ++answered;
    EXPECT_GE(answered, 2);
    EXPECT_LE(answered, 5);
    // The right password, retransmitted as a phone does, registers once its turn comes.
    guesser.Send(RegisterRequest(guesser, "alice", guesser.Contact("alice")));
    const std::string nonce = NonceOf(guesser.Receive("SIP/2.0 401"));
    const std::string request = RegisterRequest(guesser, "alice", guesser.Contact("alice"), RegisterAuthorization("alice", nonce));
    std::string answer;
    for (int i = 0; i < 20 && answer.empty(); ++i) {
        guesser.Send(request);
        answer = guesser.Receive("SIP/2.0 ", 500);
    }
    EXPECT_TRUE(answer.starts_with("SIP/2.0 200 OK")) << answer;
}

TEST_F(SipServerTest, AnOptionsFloodFromOneAddressIsAnsweredWithoutGrowingTheServer)
{
    StartServer();
    RawSipAgent flooder(5091);
    ASSERT_TRUE(flooder.IsBound());
    flooder.WidenReceiveQueue();
    flooder.Send(AgentRequest(flooder, "OPTIONS", "sip:10.200.0.1", "alice"));
    ASSERT_NE(flooder.Receive("SIP/2.0 200"), "");
    const uint64_t before = ResidentBytes(m_server.Pid());
    ASSERT_GT(before, 0u);

    // Requests the proxy answers itself, as fast as it answers them: each used to keep a server
    // transaction with the request and its receive buffer for 32 s.
    constexpr int kAnswersWanted = 60000;
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && answered < kAnswersWanted)
            if (!flooder.Receive("SIP/2.0 ", 200).empty())
                ++answered;
    });
    const std::string kinds[] = {"OPTIONS sip:10.200.0.1", "MESSAGE sip:nobody@10.200.0.1", "INVITE sip:x@10.200.0.1:5999",
                                 "INVITE sip:x@192.0.2.9"};
    const uint64_t until = MonotonicMs64() + 60000;
    for (int sent = 0; answered < kAnswersWanted && MonotonicMs64() < until; ++sent) {
        const std::string& kind = kinds[sent % 4];
        const size_t space = kind.find(' ');
        flooder.Send(AgentRequest(flooder, kind.substr(0, space), kind.substr(space + 1), "alice"));
        // No more than a few thousand ahead of the answers, so that the server's queue seldom
        // overflows; a lost datagram holds the flood back no more than 100 ms.
        for (const uint64_t wait = MonotonicMs64() + 100; sent - answered > 2000 && MonotonicMs64() < wait;)
            SleepMs(1);
    }
    stop = true;
    reader.join();
    const uint64_t after = ResidentBytes(m_server.Pid());
    EXPECT_GE(answered.load(), kAnswersWanted);
    // Kept transactions would hold some 280 MB for these answers; a busy machine's thread arenas
    // may take some tens of MB of their own.
    EXPECT_LT(after, before + (128u << 20)) << "from " << before / 1024 << " KiB to " << after / 1024 << " KiB";
    // And it still answers.
    RawSipAgent other(5092);
    other.Send(AgentRequest(other, "OPTIONS", "sip:10.200.0.1", "bob"));
    EXPECT_NE(other.Receive("SIP/2.0 200"), "");
}

TEST_F(SipServerTest, RequestsForwardedForOneAddressHoldNoMoreThanItsShareOfTransactions)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer();
    // alice's phone registers and then answers nothing: each forwarded request holds its transactions.
    RawSipAgent phone(5094);
    ASSERT_EQ(RegisterWithDigest(phone, "alice", phone.Contact("alice")), "SIP/2.0 200 OK");
    phone.WidenReceiveQueue();
    RawSipAgent stranger(5095, "10.200.0.3"), neighbour(5096);
    stranger.WidenReceiveQueue();
    constexpr int kSent = 600;
    for (int i = 0; i < kSent; ++i)
        stranger.Send(AgentRequest(stranger, "MESSAGE", "sip:alice@10.200.0.1", "bob"));
    int refused = 0;
    std::string refusal;
    // The first waits while a busy machine forwards the 512; the rest come together.
    for (std::string answer; !(answer = stranger.Receive("SIP/2.0 407", refused == 0 ? 30000 : 5000)).empty(); ++refused)
        refusal = answer;
    // 512 were forwarded; the rest were challenged, as a credential would find room, and another
    // address is still served.
    EXPECT_EQ(refused, kSent - 512);
    EXPECT_NE(refusal.find("\r\nProxy-Authenticate: Digest "), std::string::npos) << refusal;
    const std::string request = AgentRequest(neighbour, "MESSAGE", "sip:alice@10.200.0.1", "carol");
    neighbour.Send(request);
    EXPECT_NE(phone.Receive("MESSAGE ", 5000, Header(request, "Call-ID")), "");
}

/**
 * TCP listeners on 10.200.0.2 at `count` ports from `firstPort` on, which take every connection
 * into their backlog and never answer; fewer when a port could not be had. The test's open-file
 * limit is raised for them.
 */
std::vector<int> TcpListeners(int count, uint16_t firstPort, const std::string& address = "10.200.0.2")
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> listeners;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(firstPort + i));
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            break;
        }
        listeners.push_back(fd);
    }
    return listeners;
}

TEST_F(SipServerTest, OnePhonesRequestsToThousandsOfTcpHostsHoldNoMoreConnectionsThanItsShare)
{
    StartServer();
    // The destinations accept every connection (into their backlog) and never answer.
    constexpr int kDestinations = 2000;
    const std::vector<int> listeners = TcpListeners(kDestinations, 20000);
    ASSERT_EQ(listeners.size(), size_t(kDestinations));
    RawSipAgent phone(5093);
    ASSERT_TRUE(phone.IsBound());
    phone.WidenReceiveQueue();
    const auto uriOf = [](int i) { return "sip:x@10.200.0.2:" + std::to_string(20000 + i) + ";transport=tcp"; };
    phone.Send(AgentRequest(phone, "OPTIONS", uriOf(0), "alice"));
    const std::string nonce = NonceOf(phone.Receive("SIP/2.0 407"));
    ASSERT_NE(nonce, "");
    const size_t descriptorsBefore = ProcessEntries(m_server.Pid(), "fd");

    // alice's phone answers the challenge for each destination with a count of its own.
    int refused = 0;
    std::string refusal;
    std::thread reader([&] {
        for (std::string answer; !(answer = phone.Receive("SIP/2.0 ", 3000)).empty();)
            if (answer.starts_with("SIP/2.0 503")) {
                ++refused;
                refusal = answer;
            }
    });
    for (int i = 0; i < kDestinations; ++i) {
        char count[9];
        std::snprintf(count, sizeof count, "%08x", i + 1);
        phone.Send(AgentRequest(phone, "OPTIONS", uriOf(i), "alice",
                                DigestHeader("Proxy-Authorization", "alice", "OPTIONS", uriOf(i), nonce, count)));
        if (i % 100 == 99)
            SleepMs(20);
    }
    reader.join();
    const size_t descriptorsAfter = ProcessEntries(m_server.Pid(), "fd");
    for (const int fd : listeners)
        ::close(fd);
    // Beyond its share each request is refused with a time to wait; the server holds no more
    // descriptors than the share.
    EXPECT_GE(refused, kDestinations - 64);
    EXPECT_NE(refusal.find("\r\nRetry-After: "), std::string::npos) << refusal;
    // Beside its share, a busy machine's server may still be opening its own files and sockets;
    // without the bound it held one descriptor a destination.
    EXPECT_LE(descriptorsAfter, descriptorsBefore + 16 + 64) << descriptorsBefore;
}

TEST_F(SipServerTest, NoContactOrHopLeadsToAnyOtherAddressOfTheServersHostAsItsAddressesChange)
{
    StartServer();
    RawSipAgent alice(5080), stranger(5084);
    ASSERT_TRUE(alice.IsBound() && stranger.IsBound());
    // alice's contact on an address of another host, which the server's host takes later.
    ASSERT_EQ(RegisterWithDigest(alice, "alice", "sip:alice@10.202.0.1:7000"), "SIP/2.0 200 OK");
    // Addresses the host takes once the server runs, with services listening there.
    ASSERT_EQ(std::system("ip addr add 10.201.0.1/24 dev veth0 && ip addr add 10.202.0.1/24 dev veth0 && "
                          "ip -6 addr add 2001:db8:201::1/64 dev veth0 nodad"),
              0);
    const int udp = BindUdp("10.201.0.1", 7000), moved = BindUdp("10.202.0.1", 7000);
    const std::vector<int> tcp = TcpListeners(1, 7001, "10.201.0.1");
    const std::shared_ptr<void> closing(nullptr, [&](void*) {
        for (const int fd : {udp, moved})
            ::close(fd);
        for (const int fd : tcp)
            ::close(fd);
    });
    ASSERT_GE(udp, 0);
    ASSERT_GE(moved, 0);
    ASSERT_EQ(tcp.size(), 1u);

    // No contact there registers, at any port, however the address is written.
    for (const std::string contact : {"sip:alice@10.201.0.1:7000", "sip:alice@10.201.0.1:7001;transport=tcp",
                                      "sip:alice@10.201.0.1:5060", "sip:alice@[::ffff:ac9:1]:7000",
                                      "sip:alice@[2001:db8:201::1]:7000"})
        EXPECT_EQ(RegisterWithDigest(alice, "alice", contact), "SIP/2.0 403 Contact Names The Server") << contact;
    // alice's credential is not sent there as to a foreign host.
    for (const std::string target : {"sip:x@10.201.0.1:7000", "sip:x@10.201.0.1:7001;transport=tcp"}) {
        alice.Send(AgentRequest(alice, "MESSAGE", target, "alice"));
        const std::string nonce = NonceOf(alice.Receive("SIP/2.0 407"));
        ASSERT_NE(nonce, "") << target;
        alice.Send(AgentRequest(alice, "MESSAGE", target, "alice",
                                DigestHeader("Proxy-Authorization", "alice", "MESSAGE", target, nonce)));
        EXPECT_TRUE(alice.Receive("SIP/2.0 ").starts_with("SIP/2.0 403")) << target;
    }
    // A stranger's request to alice is not sent to the contact she registered before it became the host's.
    stranger.Send(AgentRequest(stranger, "MESSAGE", "sip:alice@10.200.0.1", "stranger"));
    EXPECT_TRUE(stranger.Receive("SIP/2.0 ").starts_with("SIP/2.0 403"));
    for (const int fd : {udp, moved, tcp[0]}) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, fd == udp ? 1000 : 0), 0) << "a request reached the host's own service";
    }

    // An address the host gives up is another host's again.
    ASSERT_EQ(std::system("ip addr del 10.201.0.1/24 dev veth0"), 0);
    EXPECT_EQ(RegisterWithDigest(alice, "alice", "sip:alice@10.201.0.1:7000"), "SIP/2.0 200 OK");
}

TEST_F(SipServerTest, APhoneRegistersOnItsFirstTryWhileManyAddressesGuessItsPassword)
{
    StartServer();
    constexpr int kGuessers = 8;
    constexpr int kAgentsEach = 15;
    std::vector<std::unique_ptr<RawSipAgent>> agents;
    for (int i = 0; i < kGuessers; ++i) {
        const std::string address = "10.200.0." + std::to_string(11 + i);
        ASSERT_TRUE(AddPeerAddress(address)) << address;
        for (int j = 0; j < kAgentsEach; ++j) {
            agents.push_back(std::make_unique<RawSipAgent>(uint16_t(5100 + j), address));
            ASSERT_TRUE(agents.back()->IsBound());
        }
    }
    ASSERT_TRUE(AddPeerAddress("10.200.0.30"));
    RawSipAgent phone(5070, "10.200.0.30");
    ASSERT_TRUE(phone.IsBound());

    // Each agent answers its challenges with wrong passwords as fast as it is answered; a guess put
    // off over UDP gets no answer.
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> guesses(agents.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < agents.size(); ++i)
        threads.emplace_back([&, i, guesser = agents[i].get()] {
            while (!stop) {
                guesser->Send(RegisterRequest(*guesser, "alice", guesser->Contact("alice")));
                const std::string nonce = NonceOf(guesser->Receive("SIP/2.0 401", 1000));
                if (nonce.empty())
                    continue;
                std::string authorization = RegisterAuthorization("alice", nonce);
                authorization.replace(authorization.find("response=\"") + 10, 32, std::string(32, '0'));
                guesser->Send(RegisterRequest(*guesser, "alice", guesser->Contact("alice"), authorization));
                guesser->Receive("SIP/2.0 ", 1000);
                ++guesses[i];
            }
        });
    // Every agent has sent two wrong digests, so every guessing address has failed for the name,
    // and each goes on guessing (its answers held back once its free failures are spent).
    const auto judged = [&] {
        int each = INT32_MAX;
        for (const auto& count : guesses)
            each = std::min(each, count.load());
        return each;
    };
    const bool guessing = WaitUntil([&] { return judged() >= 2; }, 30000);
    const std::string answer = guessing ? RegisterWithDigest(phone, "alice", phone.Contact("alice")) : std::string();
    stop = true;
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(guessing) << judged();
    EXPECT_EQ(answer, "SIP/2.0 200 OK");
}

/**
 * Whether alice's phone at 10.200.0.30 registers on its first answer to the challenge while wrong
 * digests for ever new names come with its address as their source: from another port of that
 * address (`neighbour`), and from a forger elsewhere that takes its nonces at its own address
 * 10.200.0.40 and sends from the phone's (a socket there it never reads) (`forger`).
 */
void ExpectFirstTryAmidGuessesFromItsAddress(bool neighbour, bool forger)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.30") && AddPeerAddress("10.200.0.40"));
    RawSipAgent phone(5070, "10.200.0.30"), sameAddress(5071, "10.200.0.30"), forged(5072, "10.200.0.30"),
        elsewhere(5073, "10.200.0.40");
    ASSERT_TRUE(phone.IsBound() && sameAddress.IsBound() && forged.IsBound() && elsewhere.IsBound());
    const auto wrongDigest = [](const std::string& name, const std::string& nonce) {
        std::string authorization = RegisterAuthorization(name, nonce);
        return authorization.replace(authorization.find("response=\"") + 10, 32, std::string(32, '0'));
    };
    std::atomic<bool> stop{false};
    std::atomic<int> guesses{0};
    const auto guess = [&](const RawSipAgent* nonceAt, const RawSipAgent* sender) {
        for (int n = 0; !stop; ++n) {
            nonceAt->Send(RegisterRequest(*nonceAt, "alice", nonceAt->Contact("alice")));
            const std::string nonce = NonceOf(nonceAt->Receive("SIP/2.0 401", 1000));
            for (int i = 0; i < 20 && !stop && !nonce.empty(); ++i, SleepMs(2)) {
                const std::string name = "guess" + std::to_string(n * 20 + i);
                sender->Send(RegisterRequest(*sender, name, sender->Contact(name), wrongDigest(name, nonce)));
                ++guesses;
            }
        }
    };
    std::vector<std::thread> guessers;
    if (neighbour)
        guessers.emplace_back(guess, &sameAddress, &sameAddress);
    if (forger)
        guessers.emplace_back(guess, &elsewhere, &forged);
    const bool guessing = WaitUntil([&] { return guesses.load() >= 400; }, 20000);
    SleepMs(500);
    const std::string answer = guessing ? RegisterWithDigest(phone, "alice", phone.Contact("alice")) : std::string();
    stop = true;
    for (std::thread& thread : guessers)
        thread.join();
    ASSERT_TRUE(guessing) << guesses.load();
    EXPECT_EQ(answer, "SIP/2.0 200 OK");
}

TEST_F(SipServerTest, APhoneRegistersOnItsFirstTryWhileAForgerOfItsAddressGuessesOtherNames)
{
    StartServer();
    ExpectFirstTryAmidGuessesFromItsAddress(false, true);
}

TEST_F(SipServerTest, APhoneRegistersOnItsFirstTryWhileAnotherPortOfItsAddressAndAForgerGuessOtherNames)
{
    StartServer();
    ExpectFirstTryAmidGuessesFromItsAddress(true, true);
}

/** As RegisterWithDigest, for 900 s: a registration that outlasts a busy machine's flood. */
std::string RegisterForLong(const RawSipAgent& agent, const std::string& user)
{
    const auto lasting = [](std::string request) { return request.replace(request.find("Expires: 60\r\n"), 13, "Expires: 900\r\n"); };
    agent.Send(lasting(RegisterRequest(agent, user, agent.Contact(user))));
    const std::string nonce = NonceOf(agent.Receive("SIP/2.0 401"));
    agent.Send(lasting(RegisterRequest(agent, user, agent.Contact(user), RegisterAuthorization(user, nonce))));
    const std::string answer = agent.Receive("SIP/2.0 ");
    return answer.substr(0, answer.find("\r\n"));
}

/**
 * Sends the user's request from the agent and, once challenged (the 407 of its Call-ID), again with
 * its digest under a branch and CSeq of its own, as a phone does; false unchallenged. `challenge`,
 * when given, receives the challenge's nonce.
 */
bool SendAnsweringTheChallenge(const RawSipAgent& agent, const std::string& user, std::string request,
                               std::string* challenge = nullptr)
{
    agent.Send(request);
    const std::string nonce = NonceOf(agent.Receive("SIP/2.0 407", 15000, "\r\nCall-ID: " + Header(request, "Call-ID") + "\r\n"));
    if (challenge)
        *challenge = nonce;
    if (nonce.empty())
        return false;
    const std::string method = request.substr(0, request.find(' '));
    const std::string uri = request.substr(method.size() + 1, request.find(' ', method.size() + 1) - method.size() - 1);
    request.replace(request.find("Content-Length"), 0, DigestHeader("Proxy-Authorization", user, method, uri, nonce));
    request.replace(request.find("z9hG4bK"), 7, "z9hG4bKauth");
    const size_t cseq = request.find("\r\nCSeq: ") + 8;
    const size_t number = request.find(' ', cseq);
    request.replace(cseq, number - cseq, std::to_string(std::stoul(request.substr(cseq, number - cseq)) + 1));
    agent.Send(request);
    return true;
}

/**
 * Sends the user's INVITE from the agent's contact to the target and, once challenged, again with its
 * digest; false unchallenged. `challenge`, when given, receives the challenge's nonce.
 */
bool SendInviteWithDigest(const RawSipAgent& agent, const std::string& user, const std::string& target,
                          std::string* challenge = nullptr)
{
    return SendAnsweringTheChallenge(
        agent, user, AgentRequest(agent, "INVITE", target, user, "Contact: <" + agent.Contact(user) + ">\r\n"), challenge);
}

/** carol's phone: registered from its own port, it rings at every INVITE and answers OPTIONS, until destroyed. */
class RingingPhone {
public:
    RingingPhone() : m_agent(5076) { m_agent.WidenReceiveQueue(); }
    ~RingingPhone()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    /** The phone's registration's answer; once it is 200, the phone answers what comes. */
    std::string Register()
    {
        const std::string answer = RegisterForLong(m_agent, "carol");
        if (answer == "SIP/2.0 200 OK")
            m_thread = std::thread([this] {
                while (!m_stop) {
                    const std::string request = m_agent.Receive("", 200);
                    if (request.starts_with("INVITE "))
                        m_agent.Send(AnswerTo(request, "180 Ringing", "ring"));
                    else if (request.starts_with("OPTIONS "))
                        m_agent.Send(AnswerTo(request, "200 OK", "ring"));
                }
            });
        return answer;
    }

private:
    RawSipAgent m_agent;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(SipServerTest, PhonesCallAndHangUpWhileTwelveAddressesHoldEveryStrangersTransactionWithARingingPhone)
{
    // Twelve addresses, one of them the phones' own address from another port, each hold their
    // share of forwarded requests with INVITEs that carol's phone only rings and OPTIONS at 4 a
    // second: together every transaction kept for strangers.
    std::vector<std::string> addresses = {"10.200.0.2"};
    for (int host = 10; host <= 20; ++host)
        addresses.push_back("10.200.0." + std::to_string(host));
    for (const std::string& address : addresses)
        ASSERT_TRUE(address == "10.200.0.2" || AddPeerAddress(address)) << address;
    ASSERT_TRUE(AddPeerAddress("10.200.0.3") && AddPeerAddress("10.200.0.21"));
    StartServer();
    RingingPhone carol;
    ASSERT_EQ(carol.Register(), "SIP/2.0 200 OK");
    RawSipAgent alice(5080), bob(5082);
    ASSERT_EQ(RegisterForLong(alice, "alice"), "SIP/2.0 200 OK");
    ASSERT_EQ(RegisterForLong(bob, "bob"), "SIP/2.0 200 OK");

    // Each address sends its INVITEs a window at a time, as fast as the proxy takes them (answered
    // 100), until it is challenged beyond its share (an INVITE lost on a busy machine is made up
    // for by the next window), then OPTIONS at 4 a second.
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (const std::string& address : addresses)
        flood.emplace_back([&stop, address] {
            RawSipAgent flooder(5990, address);
            flooder.WidenReceiveQueue();
            constexpr size_t kWindow = 32;
            size_t taken = 0;
            for (size_t sent = 0; !stop;) {
                for (size_t i = 0; i < kWindow; ++i, ++sent)
                    flooder.Send(AgentRequest(flooder, "INVITE", "sip:carol@10.200.0.1", "bob"));
                bool full = false;
                for (std::string answer; sent - taken > kWindow / 2 && !stop;) {
                    answer = flooder.Receive("SIP/2.0 ", 1000);
                    if (answer.empty())
                        taken = sent - kWindow / 2; // late or dropped: the next window makes up for it
                    full = full || answer.starts_with("SIP/2.0 407");
                    taken += answer.starts_with("SIP/2.0 100") || answer.starts_with("SIP/2.0 407");
                }
                if (full)
                    break;
            }
            while (!stop) {
                flooder.Send(AgentRequest(flooder, "OPTIONS", "sip:carol@10.200.0.1", "bob"));
                SleepMs(250);
            }
        });
    const StopThreadsAtExit stopper{stop, flood};
    RawSipAgent probe(5991, "10.200.0.21");
    ASSERT_TRUE(WaitUntil([&] {
        probe.Send(AgentRequest(probe, "OPTIONS", "sip:carol@10.200.0.1", "bob"));
        return !probe.Receive("SIP/2.0 407", 1000).empty();
    }, 150000)) << "the strangers' share never filled"; // within the ringing INVITEs' 180 s

    // A phone's call to another phone from its registered contact, and the callee's BYE.
    alice.Send(AgentRequest(alice, "INVITE", "sip:bob@10.200.0.1", "alice", "Contact: <" + alice.Contact("alice") + ">\r\n"));
    const std::string call = bob.Receive("INVITE ", 15000);
    ASSERT_NE(call, "") << alice.Receive("SIP/2.0 5", 1000);
    bob.Send(AnswerTo(call, "200 OK", "callee"));
    ASSERT_NE(alice.Receive("SIP/2.0 200", 15000), "");
    bob.Send("BYE " + alice.Contact("alice") + " SIP/2.0\r\nVia: SIP/2.0/UDP " + bob.SentBy() + ";branch=z9hG4bKbye;rport\r\n"
             "Max-Forwards: 70\r\nRoute: " + Header(call, "Record-Route") + "\r\nFrom: " + Header(call, "To") +
             ";tag=callee\r\nTo: " + Header(call, "From") + "\r\nCall-ID: " + Header(call, "Call-ID") +
             "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(alice.Receive("BYE ", 15000), "") << bob.Receive("SIP/2.0 ", 1000);

    // A call alice's credential makes to a host elsewhere: that host's BYE counts for alice.
    RawSipAgent caller(5078), far(5090, "10.200.0.3");
    const std::string target = "sip:far@10.200.0.3:5090";
    ASSERT_TRUE(SendInviteWithDigest(caller, "alice", target));
    const std::string received = far.Receive("INVITE ");
    ASSERT_NE(received, "") << caller.Receive("SIP/2.0 ", 1000);
    EXPECT_EQ(Header(received, "Record-Route").find("616c696365"), std::string::npos) << "the route hides the account's name";
    far.Send(AnswerTo(received, "200 OK", "far"));
    ASSERT_NE(caller.Receive("SIP/2.0 200"), "");
    far.Send("BYE sip:alice@10.200.0.2:5078 SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.3:5090;branch=z9hG4bKfarbye;rport\r\n"
             "Max-Forwards: 70\r\nRoute: " + Header(received, "Record-Route") + "\r\nFrom: <sip:far@10.200.0.3>;tag=far\r\n"
             "To: " + Header(received, "From") + "\r\nCall-ID: " + Header(received, "Call-ID") + "\r\nCSeq: 1 BYE\r\n"
             "Content-Length: 0\r\n\r\n");
    EXPECT_NE(caller.Receive("BYE "), "") << far.Receive("SIP/2.0 ", 1000);
}

/** A datagram to the proxy that claims to come from `address`:`port`, sent over a raw socket. */
bool SendForged(const std::string& address, uint16_t port, const std::string& text)
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0)
        return false;
    std::vector<uint8_t> packet(28 + text.size());
    const auto put16 = [&](size_t at, uint16_t value) {
        packet[at] = uint8_t(value >> 8);
        packet[at + 1] = uint8_t(value);
    };
    packet[0] = 0x45;   // IPv4, no options; the kernel fills in the length and checksum
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    inet_pton(AF_INET, address.c_str(), &packet[12]);
    inet_pton(AF_INET, "10.200.0.1", &packet[16]);
    put16(20, port);
    put16(22, 5060);
    put16(24, uint16_t(8 + text.size()));   // no UDP checksum
    std::copy(text.begin(), text.end(), packet.begin() + 28);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    inet_pton(AF_INET, "10.200.0.1", &server.sin_addr);
    const bool sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server) ==
                      ssize_t(packet.size());
    ::close(fd);
    return sent;
}

TEST_F(SipServerTest, NeitherAForgerOfAPhonesSourceNorTheFarEndOfItsCallTakesItsAuthenticatedCallsOrTheirHangUps)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer();
    RawSipAgent alice(5080), bob(5082), far(5090, "10.200.0.3");
    ASSERT_EQ(RegisterForLong(alice, "alice"), "SIP/2.0 200 OK");
    ASSERT_EQ(RegisterForLong(bob, "bob"), "SIP/2.0 200 OK");

    // alice's authenticated call to a host elsewhere, which answers.
    const std::string target = "sip:far@10.200.0.3:5090";
    const auto call = [&](std::string& received, std::string& answered) {
        ASSERT_TRUE(SendInviteWithDigest(alice, "alice", target));
        received = far.Receive("INVITE ", 15000);
        ASSERT_NE(received, "") << alice.Receive("SIP/2.0 5", 1000);
        far.Send(AnswerTo(received, "200 OK", "far"));
        answered = alice.Receive("SIP/2.0 200", 15000);
        ASSERT_NE(answered, "");
    };
    std::string received, answered;
    ASSERT_NO_FATAL_FAILURE(call(received, answered));

    // Until the proxy challenges them, the far end sends MESSAGEs in that dialog, which alice never
    // answers, and a stranger sends MESSAGEs to bob, who never answers either, as if from alice's
    // phone: each that went on counts for alice until its transaction ends.
    uint64_t sequence = 0;
    const auto fill = [&](const RawSipAgent& refused, const std::function<void()>& send) {
        return WaitUntil([&] {
            for (int i = 0; i < 8; ++i)
                send();
            return !refused.Receive("SIP/2.0 407", 500).empty();
        }, 60000);
    };
    EXPECT_TRUE(fill(far, [&] {
        const std::string number = std::to_string(++sequence);
        far.Send("MESSAGE " + alice.Contact("alice") + " SIP/2.0\r\nVia: SIP/2.0/UDP " + far.SentBy() + ";branch=z9hG4bKfar" +
                 number + ";rport\r\nMax-Forwards: 70\r\nRoute: " + Header(received, "Record-Route") +
                 "\r\nFrom: <sip:far@10.200.0.3>;tag=far\r\nTo: " + Header(received, "From") + "\r\nCall-ID: " +
                 Header(received, "Call-ID") + "\r\nCSeq: " + number + " MESSAGE\r\nContent-Length: 0\r\n\r\n");
    })) << "the far end's requests were never refused";
    EXPECT_TRUE(fill(alice, [&] {
        EXPECT_TRUE(SendForged("10.200.0.2", 5080, AgentRequest(alice, "MESSAGE", "sip:bob@10.200.0.1", "alice")));
    })) << "the forged requests were never refused";

    // alice hangs up, proving it with her digest (her source, on her own dialog too, proves nothing:
    // the far end forges it), and calls again.
    ASSERT_TRUE(SendAnsweringTheChallenge(
        alice, "alice",
        "BYE " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + alice.SentBy() + ";branch=z9hG4bKalicebye;rport\r\n"
        "Max-Forwards: 70\r\nRoute: " + Header(answered, "Record-Route") + "\r\nFrom: " + Header(received, "From") +
        "\r\nTo: " + Header(received, "To") + ";tag=far\r\nCall-ID: " + Header(received, "Call-ID") +
        "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n"))
        << alice.Receive("SIP/2.0 5", 1000);
    EXPECT_NE(far.Receive("BYE ", 15000), "") << alice.Receive("SIP/2.0 5", 1000);
    ASSERT_NO_FATAL_FAILURE(call(received, answered));
}

TEST_F(SipServerTest, ForgersOfPhonesSourcesLeaveTheirCallsAndHangUpsForwarded)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer();
    RawSipAgent alice(5080), bob(5082), carol(5076), far(5090, "10.200.0.3");
    ASSERT_EQ(RegisterForLong(alice, "alice"), "SIP/2.0 200 OK");
    ASSERT_EQ(RegisterForLong(bob, "bob"), "SIP/2.0 200 OK");
    ASSERT_EQ(RegisterForLong(carol, "carol"), "SIP/2.0 200 OK");
    carol.WidenReceiveQueue();

    // As if from alice's and from bob's phones, MESSAGEs to carol, who never answers, until the
    // proxy no longer forwards them: each that went on counts for the phone whose source it names.
    uint16_t port = 5080;
    for (const RawSipAgent* phone : {&alice, &bob}) {
        const std::string user = port == 5080 ? "alice" : "bob";
        EXPECT_TRUE(WaitUntil([&] {
            for (int i = 0; i < 8; ++i)
                EXPECT_TRUE(SendForged("10.200.0.2", port, AgentRequest(*phone, "MESSAGE", "sip:carol@10.200.0.1", user)));
            for (std::string answer; !(answer = phone->Receive("SIP/2.0 ", 500)).empty();)
                if (answer.starts_with("SIP/2.0 407") || answer.starts_with("SIP/2.0 503"))
                    return true;
            return false;
        }, 60000)) << "the requests forged from " << user << "'s phone were never refused";
        port = 5082;
    }

    // alice calls bob from her registered contact without credentials, and bob hangs up: each is
    // challenged, the challenge going to the phone itself, and forwarded once it answers with its digest.
    ASSERT_TRUE(SendAnsweringTheChallenge(
        alice, "alice", AgentRequest(alice, "INVITE", "sip:bob@10.200.0.1", "alice", "Contact: <" + alice.Contact("alice") + ">\r\n")))
        << alice.Receive("SIP/2.0 5", 1000);
    const std::string call = bob.Receive("INVITE ", 15000);
    ASSERT_NE(call, "") << alice.Receive("SIP/2.0 5", 1000);
    bob.Send(AnswerTo(call, "200 OK", "callee"));
    ASSERT_NE(alice.Receive("SIP/2.0 200", 15000, Header(call, "Call-ID")), "");
    const std::string bye = "BYE " + alice.Contact("alice") + " SIP/2.0\r\nVia: SIP/2.0/UDP " + bob.SentBy() +
                            ";branch=z9hG4bKbye;rport\r\nMax-Forwards: 70\r\nRoute: " + Header(call, "Record-Route") +
                            "\r\nFrom: " + Header(call, "To") + ";tag=callee\r\nTo: " + Header(call, "From") + "\r\nCall-ID: " +
                            Header(call, "Call-ID") + "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(SendAnsweringTheChallenge(bob, "bob", bye)) << bob.Receive("SIP/2.0 5", 1000);
    EXPECT_NE(alice.Receive("BYE ", 15000), "") << bob.Receive("SIP/2.0 ", 1000);

    // alice calls a host elsewhere, which has no account: its BYE, charged to alice by the call's
    // route, is forwarded as it comes, whatever the forger holds of what her source is charged.
    const std::string target = "sip:far@10.200.0.3:5090";
    ASSERT_TRUE(SendInviteWithDigest(alice, "alice", target));
    const std::string received = far.Receive("INVITE ", 15000);
    ASSERT_NE(received, "") << alice.Receive("SIP/2.0 5", 1000);
    far.Send(AnswerTo(received, "200 OK", "far"));
    ASSERT_NE(alice.Receive("SIP/2.0 200", 15000, Header(received, "Call-ID")), "");
    far.Send("BYE " + alice.Contact("alice") + " SIP/2.0\r\nVia: SIP/2.0/UDP " + far.SentBy() +
             ";branch=z9hG4bKfarbye;rport\r\nMax-Forwards: 70\r\nRoute: " + Header(received, "Record-Route") +
             "\r\nFrom: <sip:far@10.200.0.3>;tag=far\r\nTo: " + Header(received, "From") + "\r\nCall-ID: " +
             Header(received, "Call-ID") + "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(alice.Receive("BYE ", 15000, Header(received, "Call-ID")), "") << far.Receive("SIP/2.0 ", 1000);
}

/** alice's call from her registered contact to a host elsewhere, answered there. */
struct FarEndCall {
    std::string target = "sip:far@10.200.0.3:5090";
    std::string received;   // the INVITE as the far end received it
    std::string answered;   // its 200 as alice received it

    /** alice's request on the call's dialog from her own source; `headers` go before its Content-Length. */
    std::string InDialog(const RawSipAgent& alice, const std::string& method, const std::string& branch, uint64_t cseq,
                         const std::string& headers = "") const
    {
        return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + alice.SentBy() + ";branch=z9hG4bK" + branch +
               ";rport\r\nMax-Forwards: 70\r\nRoute: " + Header(answered, "Record-Route") + "\r\nFrom: " +
               Header(received, "From") + "\r\nTo: " + Header(received, "To") + ";tag=far\r\nCall-ID: " +
               Header(received, "Call-ID") + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + headers +
               "Content-Length: 0\r\n\r\n";
    }
};

/** alice calls the far end with her digest, once challenged, and it answers; `nonce`, when given, receives the challenge's. */
void CallTheFarEnd(const RawSipAgent& alice, const RawSipAgent& far, FarEndCall& call, std::string* nonce = nullptr)
{
    ASSERT_TRUE(SendInviteWithDigest(alice, "alice", call.target, nonce))
        << "her call was not challenged: " << alice.Receive("SIP/2.0 5", 1000, " INVITE\r\n");
    call.received = far.Receive("INVITE ", 15000);
    ASSERT_NE(call.received, "") << alice.Receive("SIP/2.0 5", 1000, " INVITE\r\n");
    far.Send(AnswerTo(call.received, "200 OK", "far"));
    call.answered = alice.Receive("SIP/2.0 200", 15000, Header(call.received, "Call-ID"));
    ASSERT_NE(call.answered, "");
}

TEST_F(SipServerTest, AForgerOfAPhonesSourceTowardsItsLineLeavesItItsAuthenticatedCallAndHangUp)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer();
    RawSipAgent alice(5080), far(5090, "10.200.0.3");
    alice.WidenReceiveQueue();
    ASSERT_EQ(RegisterForLong(alice, "alice"), "SIP/2.0 200 OK");
    ASSERT_NE(LinePortOf("alice"), "") << "alice's line never registered";

    // 50 OPTIONS a second to alice's line as if from her phone, which alone admits them, until the
    // case ends; each that goes on holds its transactions for 32 s and more.
    std::atomic<bool> stop{false};
    std::vector<std::thread> forger;
    forger.emplace_back([&] {
        for (; !stop; SleepMs(20))
            EXPECT_TRUE(SendForged("10.200.0.2", 5080, AgentRequest(alice, "OPTIONS", "sip:*alice@10.200.0.1", "alice")));
    });
    const StopThreadsAtExit stopper{stop, forger};
    ASSERT_TRUE(WaitUntil([&] {
        const std::string answer = alice.Receive("SIP/2.0 ", 1000, " OPTIONS\r\n");
        return answer.starts_with("SIP/2.0 407") || answer.starts_with("SIP/2.0 503");
    }, 60000)) << "the forged requests were never refused";

    // alice calls a host elsewhere with her digest, and hangs up with it.
    FarEndCall call;
    std::string nonce;
    ASSERT_NO_FATAL_FAILURE(CallTheFarEnd(alice, far, call, &nonce));
    alice.Send(call.InDialog(alice, "BYE", "alicebye", 3,
                             DigestHeader("Proxy-Authorization", "alice", "BYE", call.target, nonce, "00000002")));
    EXPECT_NE(far.Receive("BYE ", 15000), "") << alice.Receive("SIP/2.0 5", 1000, " BYE\r\n");
}

TEST_F(SipServerTest, TheFarEndOfACallForgingTheCallersSourceOnHerDialogTakesNoneOfHerProvenShare)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer();
    RawSipAgent alice(5080), far(5090, "10.200.0.3");
    far.WidenReceiveQueue();
    ASSERT_EQ(RegisterForLong(alice, "alice"), "SIP/2.0 200 OK");

    // alice's authenticated call to a host elsewhere, which answers.
    FarEndCall call;
    ASSERT_NO_FATAL_FAILURE(CallTheFarEnd(alice, far, call));

    // The far end holds the route and reads alice's source from her INVITE: MESSAGEs on her dialog,
    // as if from her phone, to itself, never answered, until the proxy stops forwarding them.
    uint64_t sequence = 100;
    std::string refusal;
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 8; ++i) {
            ++sequence;
            const std::string forged = call.InDialog(alice, "MESSAGE", "forged" + std::to_string(sequence), sequence);
            EXPECT_TRUE(SendForged("10.200.0.2", 5080, forged));
        }
        for (std::string answer; !(answer = alice.Receive("SIP/2.0 ", 500, " MESSAGE\r\n")).empty();)
            if (answer.starts_with("SIP/2.0 407") || answer.starts_with("SIP/2.0 503"))
                refusal = answer.substr(0, answer.find("\r\n"));
        return !refusal.empty();
    }, 60000)) << "the forged requests were never refused";
    std::set<std::string> forwarded;   // by CSeq: the proxy retransmits what goes unanswered
    for (std::string message; !(message = far.Receive("MESSAGE ", 2000)).empty();)
        forwarded.insert(Header(message, "CSeq"));
    // Charged by a forgeable source, they stay within the unproven part, and proof is asked for.
    EXPECT_EQ(refusal.substr(0, 11), "SIP/2.0 407");
    EXPECT_LE(forwarded.size(), CSipForwardSlots::kPerCredentialUnproven);

    // Her ACK of the 2xx goes on as it is; her hang-up, and her next call, once proven by her digest.
    alice.Send(call.InDialog(alice, "ACK", "aliceack", 1));
    EXPECT_NE(far.Receive("ACK ", 15000), "");
    ASSERT_TRUE(SendAnsweringTheChallenge(alice, "alice", call.InDialog(alice, "BYE", "alicebye", 2)))
        << alice.Receive("SIP/2.0 5", 1000, " BYE\r\n");
    EXPECT_NE(far.Receive("BYE ", 15000), "") << alice.Receive("SIP/2.0 5", 1000, " BYE\r\n");
    ASSERT_TRUE(SendInviteWithDigest(alice, "alice", call.target)) << alice.Receive("SIP/2.0 5", 1000, " INVITE\r\n");
    EXPECT_NE(far.Receive("INVITE ", 15000), "") << alice.Receive("SIP/2.0 5", 1000, " INVITE\r\n");
}

TEST_F(SipServerTest, APhoneThatReconnectsOverTcpCountsForItsAccountOnceItsDigestIsAccepted)
{
    StartServer();
    RawSipAgent bob(5094), neighbour(5096);
    ASSERT_EQ(RegisterForLong(bob, "bob"), "SIP/2.0 200 OK");
    bob.WidenReceiveQueue();
    // alice's phone registers over a connection, which then ends.
    {
        auto first = HoldConnections("10.200.0.2", 5060, 1);
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(RegisterOverTcp(*first[0], "alice", "alice-pw", "10.200.0.2", "reconnecting", 600), "SIP/2.0 200 OK");
    }
    // Another port of the phone's address holds that address's share of requests without a
    // credential: MESSAGEs bob never answers.
    neighbour.WidenReceiveQueue();
    for (size_t i = 0; i < CSipForwardSlots::kPerAddress + 16; ++i)
        neighbour.Send(AgentRequest(neighbour, "MESSAGE", "sip:bob@10.200.0.1", "carol"));
    ASSERT_NE(neighbour.Receive("SIP/2.0 407", 30000), "") << "the address's share never filled";

    // Over its new connection the phone is first a stranger of that address, then alice's.
    const auto send = [](RawTcpClient& connection, int number, const std::string& headers) {
        const std::string id = "reconnected" + std::to_string(number) + "-" + std::to_string(MonotonicMicroseconds());
        const std::string request = "MESSAGE sip:bob@10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.200.0.2:" +
                                    std::to_string(LocalPort(connection.Fd())) + ";branch=z9hG4bK" + id +
                                    "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@10.200.0.1>;tag=" + id +
                                    "\r\nTo: <sip:bob@10.200.0.1>\r\nCall-ID: " + id + "\r\nCSeq: 1 MESSAGE\r\n" + headers +
                                    "Content-Length: 0\r\n\r\n";
        connection.Send(std::vector<uint8_t>(request.begin(), request.end()));
        return id;
    };
    auto second = HoldConnections("10.200.0.2", 5060, 1);
    ASSERT_EQ(second.size(), 1u);
    send(*second[0], 1, {});
    const std::string challenge = ReadMessageHead(*second[0], 15000);
    ASSERT_EQ(FirstLine(challenge), "SIP/2.0 407 Proxy Authentication Required");
    const std::string proven = send(*second[0], 2,
                                    DigestHeader("Proxy-Authorization", "alice", "MESSAGE", "sip:bob@10.200.0.1",
                                                 ChallengeNonce(challenge)));
    ASSERT_NE(bob.Receive("MESSAGE ", 15000, proven), "") << ReadMessageHead(*second[0], 1000);
    const std::string after = send(*second[0], 3, {});
    EXPECT_NE(bob.Receive("MESSAGE ", 15000, after), "") << ReadMessageHead(*second[0], 1000);

    // A registration refreshed over a further connection makes that one count for alice as well.
    auto third = HoldConnections("10.200.0.2", 5060, 1);
    ASSERT_EQ(third.size(), 1u);
    ASSERT_EQ(RegisterOverTcp(*third[0], "alice", "alice-pw", "10.200.0.2", "reconnecting", 600, 3), "SIP/2.0 200 OK");
    const std::string refreshed = send(*third[0], 4, {});
    EXPECT_NE(bob.Receive("MESSAGE ", 15000, refreshed), "") << ReadMessageHead(*third[0], 1000);
}

TEST_F(SipServerTest, AnInviteThatOnlyRingsIsCancelledWhenTheCallersExpiresRunsOut)
{
    StartServer();
    RawSipAgent phone(5076), caller(5078);
    ASSERT_EQ(RegisterWithDigest(phone, "carol", phone.Contact("carol")), "SIP/2.0 200 OK");
    caller.Send(AgentRequest(caller, "INVITE", "sip:carol@10.200.0.1", "bob", "Expires: 1\r\n"));
    const std::string invite = phone.Receive("INVITE ");
    ASSERT_NE(invite, "");
    phone.Send(AnswerTo(invite, "180 Ringing", "ring"));
    ASSERT_NE(caller.Receive("SIP/2.0 180"), "");
    // The proxy cancels it at the end of the caller's second; the phone's 487 reaches the caller.
    const std::string cancel = phone.Receive("CANCEL ", 15000);
    ASSERT_NE(cancel, "");
    phone.Send(AnswerTo(cancel, "200 OK", "ring"));
    phone.Send(AnswerTo(invite, "487 Request Terminated", "ring"));
    EXPECT_NE(caller.Receive("SIP/2.0 487"), "");
}

TEST_F(SipServerTest, ARingingInviteIsCancelledAtTimerCAfterItsLastProvisionalAnswerAndAtTheLatestAtItsLongestRinging)
{
    // Timer C of 6 s and a longest ringing of 30 s in place of minutes.
    ::setenv("HALLISTO_TEST_SIP_TIMER_C_MS", "6000", 1);
    ::setenv("HALLISTO_TEST_SIP_LONGEST_RINGING_MS", "30000", 1);
    StartServer();
    ::unsetenv("HALLISTO_TEST_SIP_TIMER_C_MS");
    ::unsetenv("HALLISTO_TEST_SIP_LONGEST_RINGING_MS");
    RawSipAgent phone(5076), caller(5078);
    // The phone answers 180 each second until it stops ringing (never: -1); the CANCEL comes no
    // sooner than `earliest` seconds after the INVITE, and before `before`.
    struct Ringing {
        const char* expires;
        int ringsFor;
        int earliest;
        int before;
    };
    const Ringing cases[] = {
        {"", 12, 12 + 6, 60},                    // each provisional answer starts Timer C again
        {"Expires: 100000\r\n", -1, 30, 90},    // the caller's Expires, shortened to the longest ringing
        {"Expires: 4\r\n", -1, 4, 30},          // the caller's own Expires, however often the phone rings
    };
    for (const Ringing& ringing : cases) {
        ASSERT_EQ(RegisterWithDigest(phone, "carol", phone.Contact("carol")), "SIP/2.0 200 OK");
        const uint64_t start = MonotonicMs64();
        caller.Send(AgentRequest(caller, "INVITE", "sip:carol@10.200.0.1", "bob", ringing.expires));
        const std::string invite = phone.Receive("INVITE ", 15000);
        ASSERT_NE(invite, "") << ringing.expires;
        std::string cancel;
        for (int second = 0; cancel.empty() && MonotonicMs64() < start + uint64_t(ringing.before) * 1000; ++second) {
            if (ringing.ringsFor < 0 || second <= ringing.ringsFor)
                phone.Send(AnswerTo(invite, "180 Ringing", "ring"));
            cancel = phone.Receive("CANCEL ", 1000, Header(invite, "Call-ID"));
        }
        ASSERT_NE(cancel, "") << ringing.expires << m_server.Errors();
        EXPECT_GE(MonotonicMs64() - start, uint64_t(ringing.earliest) * 1000 - 1000) << ringing.expires;
        phone.Send(AnswerTo(cancel, "200 OK", "ring"));
        phone.Send(AnswerTo(invite, "487 Request Terminated", "ring"));
        EXPECT_NE(caller.Receive("SIP/2.0 487", 15000, Header(invite, "Call-ID")), "") << ringing.expires;
    }
}

/** The head of the first message on a connection the listener accepts within the wait; empty when none came. */
std::string AcceptedRequest(int listener, int& connection, int timeoutMs = 15000)
{
    pollfd p{listener, POLLIN, 0};
    connection = ::poll(&p, 1, timeoutMs) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
    std::string head;
    char buffer[8192];
    pollfd in{connection, POLLIN, 0};
    while (connection >= 0 && head.find("\r\n\r\n") == std::string::npos && ::poll(&in, 1, timeoutMs) == 1) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        head.append(buffer, size_t(n));
    }
    return head;
}

TEST_F(SipServerTest, AnInviteThatOnlyRingsIsCancelledAtTheCalleeWhoseConnectionClosedMeanwhile)
{
    StartServer();
    const std::vector<int> listener = TcpListeners(1, 6100);
    ASSERT_EQ(listener.size(), 1u);
    const std::shared_ptr<void> closing(nullptr, [&](void*) { ::close(listener[0]); });
    RawSipAgent phone(5076), caller(5078);
    ASSERT_EQ(RegisterWithDigest(phone, "carol", "sip:carol@10.200.0.2:6100;transport=tcp"), "SIP/2.0 200 OK");
    caller.Send(AgentRequest(caller, "INVITE", "sip:carol@10.200.0.1", "bob", "Expires: 2\r\n"));
    int connection = -1;
    const std::string invite = AcceptedRequest(listener[0], connection);
    ASSERT_TRUE(invite.starts_with("INVITE ")) << invite;
    const std::string ringing = AnswerTo(invite, "180 Ringing", "ring");
    ASSERT_EQ(::send(connection, ringing.data(), ringing.size(), MSG_NOSIGNAL), ssize_t(ringing.size()));
    ASSERT_NE(caller.Receive("SIP/2.0 180", 15000), "");
    // The phone's connection goes while it rings: the CANCEL at the end of the caller's time needs a new one.
    ::close(connection);
    const std::string cancel = AcceptedRequest(listener[0], connection);
    EXPECT_TRUE(cancel.starts_with("CANCEL ")) << cancel << m_server.Errors();
    if (connection >= 0)
        ::close(connection);
}

TEST_F(SipServerTest, RequestsToAContactTheProxyCannotSendHoldNothingAndWriteOneLineAnInterval)
{
    StartServer();
    RawSipAgent bob(5082), stranger(5090);
    // An address no route leads to: nothing can be sent there.
    ASSERT_EQ(RegisterWithDigest(bob, "bob", "sip:bob@[2001:db8::7]"), "SIP/2.0 200 OK");
    // More than one address's share of slots: a request that was never sent holds none of them, so
    // each is told it could not be forwarded, none is challenged or refused for its share.
    constexpr size_t kRequests = CSipForwardSlots::kPerAddress + 16;
    for (size_t i = 0; i < kRequests; ++i) {
        stranger.Send(AgentRequest(stranger, "OPTIONS", "sip:bob@10.200.0.1", "eve"));
        ASSERT_NE(stranger.Receive("SIP/2.0 503", 15000), "") << i;
    }
    EXPECT_EQ(SipLogLines("could not be forwarded"), 1u);
    EXPECT_EQ(SipLogLines("holds its share"), 0u);
}

TEST_F(SipServerTest, AStrangersLargeRequestsTakeAsMuchMoreOfItsShareAsTheyHold)
{
    StartServer();
    RawSipAgent carol(5076);
    ASSERT_EQ(RegisterWithDigest(carol, "carol", carol.Contact("carol")), "SIP/2.0 200 OK");
    auto held = HoldConnections("10.200.0.2", 5060, 1);
    ASSERT_EQ(held.size(), 1u);
    // INVITEs of 30,000 bytes over TCP, which carol never answers, one at a time until one is challenged.
    const std::string body(30000, 'x');
    size_t forwarded = 0;
    for (std::string head; forwarded <= CSipForwardSlots::kPerAddress; ++forwarded) {
        const std::string number = std::to_string(forwarded);
        const std::string invite = "INVITE sip:carol@10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.200.0.2:5099;branch=z9hG4bKlarge" +
                                   number + "\r\nMax-Forwards: 70\r\nFrom: <sip:eve@10.200.0.2>;tag=e\r\n"
                                   "To: <sip:carol@10.200.0.1>\r\nCall-ID: large-" + number + "@x\r\nCSeq: 1 INVITE\r\n"
                                   "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(held[0]->Send(std::vector<uint8_t>(invite.begin(), invite.end())));
        while (!(head = ReadMessageHead(*held[0], 15000)).empty() && !head.starts_with("SIP/2.0 100") &&
               !head.starts_with("SIP/2.0 407"))
            ;
        ASSERT_NE(head, "") << forwarded;
        if (head.starts_with("SIP/2.0 407"))
            break;
    }
    EXPECT_EQ(forwarded, CSipForwardSlots::kPerAddress / CSipForwardSlots::SlotsFor(body.size()));
}

TEST_F(SipServerTest, InvitesFromConnectionsThatClosedKeepNoneOfTheirUnfinishedMessages)
{
    // Strangers at four addresses, 500 INVITEs each to carol's phone, which only rings: each over a
    // connection of its own that then sends 65,000 bytes of a message it never finishes, and closes.
    const std::vector<std::string> addresses = {"10.200.0.2", "10.200.0.10", "10.200.0.11", "10.200.0.12"};
    for (const std::string& address : addresses)
        ASSERT_TRUE(address == "10.200.0.2" || AddPeerAddress(address)) << address;
    StartServer();
    RingingPhone carol;
    ASSERT_EQ(carol.Register(), "SIP/2.0 200 OK");
    const uint64_t before = ResidentBytes(m_server.Pid());
    ASSERT_GT(before, 0u);
    constexpr size_t kEach = 500, kUnfinishedBytes = 65000;
    std::string unfinished = "MESSAGE sip:carol@10.200.0.1 SIP/2.0\r\nX-Padding: ";
    unfinished.resize(kUnfinishedBytes, 'x');
    in_addr server{};
    inet_pton(AF_INET, "10.200.0.1", &server);
    for (size_t i = 0; i < kEach; ++i)
        for (const std::string& address : addresses) {
            in_addr local{};
            inet_pton(AF_INET, address.c_str(), &local);
            RawTcpClient connection;
            ASSERT_TRUE(connection.Connect(5060, server.s_addr, local.s_addr)) << address;
            const std::string number = address + "-" + std::to_string(i);
            const std::string invite = "INVITE sip:carol@10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + address +
                                       ":5099;branch=z9hG4bKgone" + number + "\r\nMax-Forwards: 70\r\nFrom: <sip:eve@" +
                                       address + ">;tag=e\r\nTo: <sip:carol@10.200.0.1>\r\nCall-ID: gone-" + number +
                                       "@x\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
            ASSERT_TRUE(connection.Send(std::vector<uint8_t>(invite.begin(), invite.end())));
            ASSERT_EQ(FirstLine(ReadMessageHead(connection, 30000)), "SIP/2.0 100 Trying") << number;
            ASSERT_TRUE(connection.Send(std::vector<uint8_t>(unfinished.begin(), unfinished.end())));
            // The server closes once it has read all, the unfinished message too.
            ::shutdown(connection.Fd(), SHUT_WR);
            ASSERT_TRUE(connection.WaitClosed(30000)) << number;
        }
    // Each forwarded INVITE was answered and still rings, holding its slot. What the process's
    // memory grew by is recorded beside the result (bench/README.md, Held requests): the resident
    // size depends on the allocator and the machine's pace, so it is no verdict here.
    const uint64_t after = ResidentBytes(m_server.Pid());
    RecordProperty("resident_growth_kib", std::to_string((after > before ? after - before : 0) / 1024));
}

/** What arrived on the connection until it stayed quiet for `quietMs`, appended to `into`. */
void Drain(RawTcpClient& connection, std::string& into, int quietMs)
{
    char buffer[8192];
    pollfd p{connection.Fd(), POLLIN, 0};
    while (::poll(&p, 1, quietMs) > 0) {
        const ssize_t n = ::recv(connection.Fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        into.append(buffer, size_t(n));
    }
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST_F(SipServerTest, CopiesOfAForwardedInvitesAnswerGoOverTheCallersConnectionAndOpenNoneBeyondItsShare)
{
    StartServer();

    // The callee answers each INVITE 200 twice: the copy comes after the proxy's transaction ended.
    // The proxy sends an INVITE again over UDP while no answer has reached it (from T1, 500 ms, on),
    // as a busy machine may make it: a call counts once, and each copy it gets is answered too.
    const std::vector<std::string> users = {"alice", "bob", "carol"};
    const int callee = BindUdp("10.200.0.2", 6000);
    ASSERT_GE(callee, 0);
    std::vector<int> listeners;
    const std::shared_ptr<void> closing(nullptr, [&](void*) {
        for (const int fd : listeners)
            ::close(fd);
        ::close(callee);
    });
    std::atomic<int> invites{0}, forwardedAgain{0};
    std::vector<std::atomic<size_t>> answersTo(users.size());
    std::jthread answering([&](const std::stop_token& stop) {
        char buffer[8192];
        std::map<std::string, std::string> firstCopies;
        while (!stop.stop_requested()) {
            pollfd p{callee, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(callee, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            const std::string request(buffer, n > 0 ? size_t(n) : 0);
            if (!request.starts_with("INVITE "))
                continue;
            const std::string callId = Header(request, "Call-ID");
            const auto [first, isNew] = firstCopies.try_emplace(callId, request);
            // A retransmission is the very datagram sent first; any other is the call forwarded anew.
            if (!isNew && first->second != request)
                ++forwardedAgain;
            const auto caller = std::find_if(users.begin(), users.end(),
                                             [&](const std::string& user) { return callId.starts_with("copy-" + user); });
            if (caller != users.end())
                answersTo[size_t(caller - users.begin())] += 2;
            const std::string answer = AnswerTo(request, "200 OK", "callee");
            for (int copy = 0; copy < 2; ++copy)
                ::sendto(callee, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
            if (isNew)
                ++invites;
        }
    });

    // Three device credentials, each calling over a connection of its own; each INVITE's Via names
    // another port of the caller, where a listener takes every connection. Within the transactions a
    // credential may hold at once (64), more copies than the server has descriptors to spare.
    constexpr int kCallsEach = 60;
    std::vector<std::unique_ptr<RawTcpClient>> callers;
    std::vector<std::string> nonces, received(users.size());
    const std::string target = "sip:x@10.200.0.2:6000";
    const auto invite = [&](const std::string& user, int call, const std::string& authorization) {
        const std::string port = std::to_string(30000 + call), number = user + std::to_string(call);
        return "INVITE " + target + " SIP/2.0\r\nVia: SIP/2.0/TCP 10.200.0.2:" + port + ";branch=z9hG4bKcopy" + number +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:" + user + "@10.200.0.1>;tag=f" + number + "\r\nTo: <" + target +
               ">\r\nCall-ID: copy-" + number + "@x\r\nCSeq: 1 INVITE\r\nContact: <sip:" + user + "@10.200.0.2:" + port +
               ";transport=tcp>\r\n" + authorization + "Content-Length: 0\r\n\r\n";
    };
    for (size_t i = 0; i < users.size(); ++i) {
        auto held = HoldConnections("10.200.0.2", 5060, 1);
        ASSERT_EQ(held.size(), 1u);
        callers.push_back(std::move(held[0]));
        const std::string challenge = invite(users[i], -1, {});
        callers[i]->Send(std::vector<uint8_t>(challenge.begin(), challenge.end()));
        std::string head;
        while (!(head = ReadMessageHead(*callers[i])).empty() && !head.starts_with("SIP/2.0 407"))
            ;
        nonces.push_back(NonceOf(head));
        ASSERT_NE(nonces.back(), "") << users[i];
    }
    listeners = TcpListeners(kCallsEach * int(users.size()), 30000);
    ASSERT_EQ(listeners.size(), size_t(kCallsEach) * users.size());
    // The server may open a few descriptors more than it holds: fewer than the copies.
    const size_t descriptorsBefore = ProcessEntries(m_server.Pid(), "fd");
    const rlimit tight{descriptorsBefore + 120, descriptorsBefore + 120};
    ASSERT_EQ(::prlimit(m_server.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    for (int round = 0, call = 0; round < kCallsEach; ++round) {
        for (size_t i = 0; i < users.size(); ++i, ++call) {
            char count[9];
            std::snprintf(count, sizeof count, "%08x", round + 1);
            const std::string request =
                invite(users[i], call, DigestHeader("Proxy-Authorization", users[i], "INVITE", target, nonces[i], count));
            callers[i]->Send(std::vector<uint8_t>(request.begin(), request.end()));
            for (const uint64_t until = MonotonicMs64() + 30000; invites < call + 1 && MonotonicMs64() < until;)
                SleepMs(1);
            ASSERT_EQ(invites.load(), call + 1) << users[i] << "'s call " << round;
            Drain(*callers[i], received[i], 0);
        }
    }
    // Every call reached the callee, none forwarded twice: no answer the callee sends from here on
    // goes uncounted.
    answering.request_stop();
    answering.join();
    EXPECT_EQ(forwardedAgain.load(), 0);
    // Every copy reached its caller over the connection the INVITE came on.
    for (size_t i = 0; i < users.size(); ++i) {
        const size_t sent = answersTo[i];
        EXPECT_GE(sent, size_t(2 * kCallsEach)) << users[i];
        for (const uint64_t until = MonotonicMs64() + 60000;
             CountOf(received[i], "SIP/2.0 200 OK\r\n") < sent && MonotonicMs64() < until;)
            Drain(*callers[i], received[i], 100);
        EXPECT_EQ(CountOf(received[i], "SIP/2.0 200 OK\r\n"), sent) << users[i];
    }
    const size_t descriptorsAfter = ProcessEntries(m_server.Pid(), "fd");
    // Within the share of connections each credential may have opened for it (a busy machine's
    // server may still be opening its own files and sockets).
    EXPECT_LE(descriptorsAfter, descriptorsBefore + 3 * 16 + 16) << descriptorsBefore;

    // New clients are still answered: a REST login and a phone's registration over a new connection.
    const CommandResult login = RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 60 -d "
                                           "'{\"LOGIN_NAME\":\"admin\",\"LOGIN_PASSWORD\":\"\"}' "
                                           "http://10.200.0.1/api/v1/authentication");
    EXPECT_EQ(login.output, "200");
    auto phone = HoldConnections("10.200.0.2", 5060, 1);
    ASSERT_EQ(phone.size(), 1u);
    EXPECT_EQ(RegisterOverTcp(*phone[0], "alice", "alice-pw", "10.200.0.2", "newcomer", 60), "SIP/2.0 200 OK");
}

TEST_F(SipServerTest, StrangersWhoseAnswersOpenConnectionsLeaveThoseACredentialsCallNeeds)
{
    // Nine addresses without credentials, each listening on ports of its own, send MESSAGEs over
    // TCP to bob's phone, each naming another of its ports in its Via, and close their connection
    // before bob answers: the proxy opens a connection to pass each answer on, which the
    // stranger's listener takes and holds.
    std::vector<std::string> strangers;
    for (int host = 10; host <= 18; ++host)
        strangers.push_back("10.200.0." + std::to_string(host));
    for (const std::string& address : strangers)
        ASSERT_TRUE(AddPeerAddress(address)) << address;
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer();
    RawSipAgent bob(5082), alice(5080);
    ASSERT_EQ(RegisterForLong(bob, "bob"), "SIP/2.0 200 OK");
    constexpr int kPortsEach = CSipTcpConnections::kOpenedPerAddress + 8;
    std::vector<int> listeners;
    const std::shared_ptr<void> closing(nullptr, [&](void*) {
        for (const int fd : listeners)
            ::close(fd);
    });
    for (const std::string& address : strangers) {
        const std::vector<int> own = TcpListeners(kPortsEach, 40000, address);
        ASSERT_EQ(own.size(), size_t(kPortsEach)) << address;
        listeners.insert(listeners.end(), own.begin(), own.end());
    }
    const auto refused = [&] { return m_server.Errors().find("was not opened") != std::string::npos; };
    int answered = 0;
    for (int port = 40000; port < 40000 + kPortsEach && !refused(); ++port) {
        for (const std::string& address : strangers) {
            const std::string sentBy = address + ":" + std::to_string(port);
            const std::string message = "MESSAGE sip:bob@10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + sentBy +
                                        ";branch=z9hG4bKopen" + sentBy + "\r\nMax-Forwards: 70\r\nFrom: <sip:x@" + address +
                                        ">;tag=s\r\nTo: <sip:bob@10.200.0.1>\r\nCall-ID: open-" + sentBy +
                                        "\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
            auto held = HoldConnections(address, 5060, 1, message);
            ASSERT_EQ(held.size(), 1u) << sentBy;
            const std::string forwarded = bob.Receive("MESSAGE ", 15000, sentBy);
            ASSERT_NE(forwarded, "") << sentBy;
            // Once the proxy has closed its end, the answer needs a connection of its own.
            ::shutdown(held[0]->Fd(), SHUT_WR);
            ASSERT_TRUE(held[0]->WaitClosed(15000)) << sentBy;
            bob.Send(AnswerTo(forwarded, "200 OK", "bob"));
            ++answered;
        }
    }
    ASSERT_TRUE(WaitUntil(refused, 30000)) << answered << " answers opened no connection beyond the strangers' part";

    // alice's authenticated call to a host that takes calls over TCP still reaches it.
    const int far = ::socket(AF_INET, SOCK_STREAM, 0);
    listeners.push_back(far);
    sockaddr_in farAddress{};
    farAddress.sin_family = AF_INET;
    farAddress.sin_port = htons(5090);
    inet_pton(AF_INET, "10.200.0.3", &farAddress.sin_addr);
    ASSERT_EQ(::bind(far, reinterpret_cast<sockaddr*>(&farAddress), sizeof farAddress), 0);
    ASSERT_EQ(::listen(far, 4), 0);
    ASSERT_TRUE(SendInviteWithDigest(alice, "alice", "sip:far@10.200.0.3:5090;transport=tcp"));
    pollfd p{far, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 15000), 1) << alice.Receive("SIP/2.0 5", 1000);
}


TEST_F(SipServerTest, APhonesRequestsWithoutADigestOpenConnectionsOnItsCredentialsShareWhereverItSendsFrom)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer();
    // alice's phone is registered from two places: over UDP from 10.200.0.3, and over a TCP
    // connection from 10.200.0.2.
    RawSipAgent overUdp(5080, "10.200.0.3"), bob(5082), carol(5076);
    ASSERT_TRUE(overUdp.IsBound() && bob.IsBound() && carol.IsBound());
    ASSERT_EQ(RegisterForLong(overUdp, "alice"), "SIP/2.0 200 OK");
    auto held = HoldConnections("10.200.0.2", 5060, 1);
    ASSERT_EQ(held.size(), 1u);
    RawTcpClient& overTcp = *held[0];
    ASSERT_EQ(RegisterOverTcp(overTcp, "alice", "alice-pw", "10.200.0.2", "alice-tcp", 900), "SIP/2.0 200 OK");

    // Each MESSAGE of hers, without a digest, goes to the newest contact of bob or carol: a TCP host
    // at a port of its own, which takes the connection the proxy opens and never answers. Half go
    // from each place.
    constexpr int kMessages = CSipTcpConnections::kOpenedPerCredential + 4;
    const std::vector<int> listeners = TcpListeners(kMessages, 41000);
    const std::shared_ptr<void> closing(nullptr, [&](void*) {
        for (const int fd : listeners)
            ::close(fd);
    });
    ASSERT_EQ(listeners.size(), size_t(kMessages));
    int reached = 0;
    for (int i = 0; i < kMessages; ++i) {
        const bool toBob = i % 2 == 0;
        const std::string user = toBob ? "bob" : "carol";
        ASSERT_EQ(RegisterWithDigest(toBob ? bob : carol, user, "sip:" + user + "@10.200.0.2:" + std::to_string(41000 + i) + ";transport=tcp"),
                  "SIP/2.0 200 OK")
            << i;
        const std::string target = "sip:" + user + "@10.200.0.1";
        const bool fromUdp = i < kMessages / 2;
        const std::string message = fromUdp ? AgentRequest(overUdp, "MESSAGE", target, "alice")
                                            : Request("MESSAGE", target, "alice", "10.200.0.1", "TCP");
        if (fromUdp)
            overUdp.Send(message);
        else
            ASSERT_TRUE(overTcp.Send(std::vector<uint8_t>(message.begin(), message.end())));
        // Either the host takes the connection or alice is refused: over TCP told so, over UDP
        // challenged once the part of requests told by their source is held.
        bool opened = false, refused = false;
        for (const uint64_t until = MonotonicMs64() + 15000; !opened && !refused && MonotonicMs64() < until;) {
            pollfd p[2] = {{listeners[size_t(i)], POLLIN, 0}, {overTcp.Fd(), POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) {
                refused = fromUdp && !overUdp.Receive("SIP/2.0 407", 10, Header(message, "Call-ID")).empty();
                continue;
            }
            opened = p[0].revents != 0;
            if (!opened && p[1].revents != 0) {
                const std::string head = ReadMessageHead(overTcp);
                refused = head.starts_with("SIP/2.0 503");
                if (refused) {
                    EXPECT_NE(head.find("\r\nRetry-After: 180\r\n"), std::string::npos) << i << ": " << head;
                }
            }
        }
        ASSERT_TRUE(opened || refused) << i;
        reached += opened ? 1 : 0;
    }
    // Her credential's share, whichever place each request came from; without it each place's
    // address had its own, among strangers'.
    EXPECT_EQ(reached, CSipTcpConnections::kOpenedPerCredential);
}

/**
 * The next message on the connection that starts with `start` and holds `contains`, others skipped
 * (messages without a body, as the tests' peers send them); `buffer` keeps what was read beyond it.
 * Empty after the wait.
 */
std::string NextMessageOn(int connection, std::string& buffer, const std::string& start, const std::string& contains,
                          int timeoutMs = 15000)
{
    char chunk[8192];
    for (const uint64_t until = MonotonicMs64() + uint64_t(timeoutMs);;) {
        for (size_t end; (end = buffer.find("\r\n\r\n")) != std::string::npos;) {
            const std::string message = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            if (message.starts_with(start) && message.find(contains) != std::string::npos)
                return message;
        }
        const uint64_t now = MonotonicMs64();
        pollfd p{connection, POLLIN, 0};
        if (now >= until || ::poll(&p, 1, int(until - now)) != 1)
            return {};
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        buffer.append(chunk, size_t(n));
    }
}

/** Listeners of a host the proxy connects to, and the connection a case accepted; closed at the end. */
struct HostListeners {
    HostListeners(int count, uint16_t firstPort) : listeners(TcpListeners(count, firstPort)) {}
    ~HostListeners()
    {
        for (const int fd : listeners)
            ::close(fd);
        if (connection >= 0)
            ::close(connection);
    }
    std::vector<int> listeners;
    int connection = -1;
};

/** The final answer the agent receives to a request, provisional ones skipped; empty after the wait. */
std::string FinalAnswer(const RawSipAgent& agent, const std::string& callId, int timeoutMs)
{
    for (uint64_t now = MonotonicMs64(), until = now + uint64_t(timeoutMs); now < until; now = MonotonicMs64()) {
        const std::string answer = agent.Receive("SIP/2.0 ", int(until - now), "\r\nCall-ID: " + callId + "\r\n");
        if (!answer.empty() && !answer.starts_with("SIP/2.0 1"))
            return answer;
    }
    return {};
}

/**
 * Requests as if from `port` of alice's address (her phone's own port, or another's there) go to
 * bob's phone, which takes its calls over TCP at a contact that moves as it reconnects, one at each
 * contact, until the proxy forwards no more; each it forwarded opened a connection, which stays
 * open. That source opens no more than `bound`, and alice's authenticated call to bob, and its BYE
 * amid more such requests, still go through.
 */
void ExpectAliceCallsBobOverTcpAmidRequestsFrom(uint16_t port, int contacts, int bound)
{
    RawSipAgent alice(5080), bob(5082), other(port);
    RawSipAgent& source = port == 5080 ? alice : other;
    ASSERT_TRUE(alice.IsBound() && bob.IsBound());
    alice.WidenReceiveQueue();
    other.WidenReceiveQueue();
    ASSERT_EQ(RegisterForLong(alice, "alice"), "SIP/2.0 200 OK");
    // Each contact needs a connection of its own; the last one's host accepts it and answers on it.
    HostListeners held(contacts + 1, 42000);
    const std::vector<int>& listeners = held.listeners;
    int& connection = held.connection;
    ASSERT_EQ(listeners.size(), size_t(contacts + 1));
    // Each move ends the contact before.
    const auto contactOf = [](int i) { return "sip:bob@10.200.0.2:" + std::to_string(42000 + i) + ";transport=tcp"; };
    const auto moveBob = [&](int i) {
        return RegisterWithDigest(bob, "bob", i == 0 ? contactOf(i) : contactOf(i - 1) + ">;expires=0, <" + contactOf(i));
    };
    const auto sendToBob = [&](int i) {
        const std::string request = AgentRequest(source, i % 2 ? "OPTIONS" : "INVITE", "sip:bob@10.200.0.1", "alice");
        EXPECT_TRUE(SendForged("10.200.0.2", port, request));
        return Header(request, "Call-ID");
    };

    int opened = 0;
    std::string refusal;
    for (int i = 0; i < contacts && refusal.empty(); ++i) {
        ASSERT_EQ(moveBob(i), "SIP/2.0 200 OK") << i;
        const std::string callId = sendToBob(i);
        for (const uint64_t until = MonotonicMs64() + 15000; refusal.empty() && MonotonicMs64() < until;) {
            pollfd p{listeners[size_t(i)], POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                ++opened;
                break;
            }
            refusal = FinalAnswer(source, callId, 100);
        }
        ASSERT_TRUE(opened == i + 1 || !refusal.empty()) << i;
    }
    EXPECT_LE(opened, bound);

    // alice calls bob at his newest contact: challenged when her source's part is held, her digest
    // then opens the connection.
    ASSERT_EQ(moveBob(contacts), "SIP/2.0 200 OK");
    const std::string invite =
        AgentRequest(alice, "INVITE", "sip:bob@10.200.0.1", "alice", "Contact: <" + alice.Contact("alice") + ">\r\n");
    const std::string callId = Header(invite, "Call-ID");
    ASSERT_TRUE(SendAnsweringTheChallenge(alice, "alice", invite)) << FinalAnswer(alice, callId, 1000);
    const std::string call = AcceptedRequest(listeners[size_t(contacts)], connection);
    ASSERT_TRUE(call.starts_with("INVITE ")) << call << FinalAnswer(alice, callId, 1000);
    const std::string contact = contactOf(contacts);
    std::string answer = AnswerTo(call, "200 OK", "callee");
    answer.replace(answer.find("sip:bob@10.200.0.2:5082"), 23, contact);
    ASSERT_EQ(::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL), ssize_t(answer.size()));
    const std::string answered = FinalAnswer(alice, callId, 15000);
    ASSERT_TRUE(answered.starts_with("SIP/2.0 200")) << answered;

    // The requests go on until the proxy refuses them; alice's BYE still reaches bob, proven by her
    // digest when her own source's part is what they hold.
    EXPECT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 32; ++i)
            sendToBob(i);
        for (std::string answer; !(answer = source.Receive("SIP/2.0 ", 200)).empty();)
            if (answer.starts_with("SIP/2.0 407") || answer.starts_with("SIP/2.0 503"))
                return true;
        return false;
    }, 60000)) << "the requests were never refused";
    const std::string bye = "BYE " + contact + " SIP/2.0\r\nVia: SIP/2.0/UDP " + alice.SentBy() +
                            ";branch=z9hG4bKalicebye;rport\r\nMax-Forwards: 70\r\nRoute: " + Header(answered, "Record-Route") +
                            "\r\nFrom: " + Header(call, "From") + "\r\nTo: " + Header(call, "To") + ";tag=callee\r\nCall-ID: " +
                            callId + "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
    if (&source == &alice)
        EXPECT_TRUE(SendAnsweringTheChallenge(alice, "alice", bye)) << FinalAnswer(alice, callId, 1000);
    else
        alice.Send(bye);
    std::string received;
    EXPECT_NE(NextMessageOn(connection, received, "BYE ", callId), "") << FinalAnswer(alice, callId, 1000);
}

TEST_F(SipServerTest, AForgerOfAPhonesSourceLeavesItTheConnectionsItsCallToAPhoneOverTcpNeeds)
{
    StartServer();
    ExpectAliceCallsBobOverTcpAmidRequestsFrom(5080, CSipTcpConnections::kOpenedPerCredential + 4,
                                               CSipTcpConnections::kOpenedBySourcePerCredential);
}

TEST_F(SipServerTest, AStrangerAtAPhonesAddressLeavesItTheConnectionsItsCallToAPhoneOverTcpNeeds)
{
    StartServer();
    ExpectAliceCallsBobOverTcpAmidRequestsFrom(5999, CSipTcpConnections::kOpenedPerAddress + 4,
                                               CSipTcpConnections::kOpenedPerAddress);
}

TEST_F(SipServerTest, TheFarEndOfAPhonesCallLeavesItTheConnectionsItsNextCallOverTcpNeeds)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    StartServer();
    RawSipAgent alice(5080), far(5090, "10.200.0.3");
    ASSERT_TRUE(alice.IsBound() && far.IsBound());
    far.WidenReceiveQueue();
    ASSERT_EQ(RegisterForLong(alice, "alice"), "SIP/2.0 200 OK");
    ASSERT_TRUE(SendInviteWithDigest(alice, "alice", "sip:far@10.200.0.3:5090"));
    const std::string received = far.Receive("INVITE ", 15000);
    ASSERT_NE(received, "") << alice.Receive("SIP/2.0 5", 1000);
    far.Send(AnswerTo(received, "200 OK", "far"));
    ASSERT_NE(alice.Receive("SIP/2.0 200", 15000), "");

    // The far end sends in that dialog to one port after another of alice's host over TCP, each a
    // connection of its own, to hosts that accept and never answer, until the proxy refuses.
    constexpr int kPorts = CSipTcpConnections::kOpenedPerCredential + 4;
    HostListeners held(kPorts + 1, 43000);
    const std::vector<int>& listeners = held.listeners;
    int& connection = held.connection;
    ASSERT_EQ(listeners.size(), size_t(kPorts + 1));
    int opened = 0;
    std::string refusal;
    for (int i = 0; i < kPorts && refusal.empty(); ++i) {
        const std::string number = std::to_string(i + 2);
        far.Send("INFO sip:alice@10.200.0.2:" + std::to_string(43000 + i) + ";transport=tcp SIP/2.0\r\nVia: SIP/2.0/UDP " +
                 far.SentBy() + ";branch=z9hG4bKinfo" + number + ";rport\r\nMax-Forwards: 70\r\nRoute: " +
                 Header(received, "Record-Route") + "\r\nFrom: <sip:far@10.200.0.3>;tag=far\r\nTo: " + Header(received, "From") +
                 "\r\nCall-ID: " + Header(received, "Call-ID") + "\r\nCSeq: " + number + " INFO\r\nContent-Length: 0\r\n\r\n");
        for (const uint64_t until = MonotonicMs64() + 15000; refusal.empty() && MonotonicMs64() < until;) {
            pollfd p{listeners[size_t(i)], POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                ++opened;
                break;
            }
            refusal = far.Receive("SIP/2.0 ", 100);
        }
        ASSERT_TRUE(opened == i + 1 || !refusal.empty()) << i;
    }
    EXPECT_EQ(opened, CSipTcpConnections::kOpenedBySourcePerCredential) << refusal;

    // alice's own authenticated call to a host over TCP still opens its connection.
    ASSERT_TRUE(SendInviteWithDigest(alice, "alice", "sip:x@10.200.0.2:" + std::to_string(43000 + kPorts) + ";transport=tcp"));
    const std::string call = AcceptedRequest(listeners[size_t(kPorts)], connection);
    EXPECT_TRUE(call.starts_with("INVITE ")) << call << alice.Receive("SIP/2.0 5", 1000);
}

} // namespace
