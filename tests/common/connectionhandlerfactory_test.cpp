/*
 * Checks how the server picks a handler for a new connection from the application that the peer's
 * first message names. The table tests call the lookup functions directly. The others open real
 * TCP connections to a test server whose recording handlers log their sessions and messages, with
 * admission, failover partner and registered handlers varied where a test needs it. The server
 * works alongside the test, so a test waits for a logged session, a message or a closed connection
 * before it judges the outcome or moves the clock.
 */
#include "common/connectionhandlerfactory.h"

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/testserver.h"
#include "support/verbosedebugfilter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>

namespace {

// Has to stay without a row in the handler table: tests rely on the lookup finding nothing for it.
constexpr uint32_t kUnknownApplication = 0x12345678;
// The leading digits are the version, 5, 6 and 1, and the next three the build: 0x00D is 13.
constexpr uint32_t kVersion5_6_1 = 0x56100D62;

std::vector<uint8_t> ApplicationIdFrame(uint32_t applicationId, uint32_t version = kVersion5_6_1)
{
    return IdentityFrame(APPLICATION_ID, applicationId, version);
}

// A server's client port without an update catalogue; every kind of handler records its session.
class HandlerFactoryTest : public ::testing::Test {
protected:
    /** A client that announced the application; waits until the server has decided. */
    RawTcpClient& Announce(TestListener& listener, uint32_t applicationId, uint32_t version = kVersion5_6_1)
    {
        // Returns once the announcement is sent. What the server makes of it is awaited by the
        // caller, through the log or through IsRefused.
        RawTcpClient& client = listener.Connect();
        EXPECT_TRUE(client.Send(ApplicationIdFrame(applicationId, version)));
        return client;
    }

    /**
     * Whether the connection was closed and no handler was made; the clock stands still, so no
     * deadline closed it, however long a busy machine takes.
     */
    bool IsRefused(RawTcpClient& client, size_t sessionsBefore)
    {
        // The closing is awaited first because the session count says nothing until the server has
        // decided. sessionsBefore has to be read before the announcement, or a handler made
        // quickly would go unnoticed.
        return client.WaitClosed(30000) && m_server.log.Sessions().size() == sessionsBefore;
    }

    // Members are created in this order and destroyed in reverse, so clock and log capture are in
    // place before the server starts and outlive it.
    FakeClock m_clock; // keep-alives and time-outs only when a test moves it
    DebugCapture m_capture;
    TestServer m_server;
};

TEST(HandlerFactoryTable, ChoosesKindAndBufferByApplication)
{
    const struct {
        uint32_t applicationId;
        HandlerKind kind;
        uint32_t bufferSize;
    } cases[] = {
        {APP_ID_HALLISTO, HandlerKind::FailoverPeer, 500000},
        {APP_ID_SERVER_364D4602, HandlerKind::FailoverPeer, 500000},
        {APP_ID_CONTROL_PANEL_FOR_WINDOWS_TOLVANIC, HandlerKind::Client, 100000},
        {APP_ID_DEVICE_INTERFACE, HandlerKind::Client, 100000},
        {APP_ID_CLIENT_E969B21A, HandlerKind::Client, 100000},
        {APP_ID_PEMBERLY, HandlerKind::Console, 500000},
        {APP_ID_ADMIN_CONSOLE_TOLVANIC, HandlerKind::Console, 500000},
        {APP_ID_TALLY_CLIENT, HandlerKind::TallyClient, 100000},
    };
    for (const auto& c : cases) {
        const ApplicationHandler* row = FindApplicationHandler(c.applicationId);
        ASSERT_NE(row, nullptr) << std::hex << c.applicationId;
        EXPECT_EQ(row->kind, c.kind) << std::hex << c.applicationId;
        EXPECT_EQ(row->bufferSize, c.bufferSize) << std::hex << c.applicationId;
    }
    EXPECT_EQ(FindApplicationHandler(0), nullptr);
    EXPECT_EQ(FindApplicationHandler(kUnknownApplication), nullptr);
}

TEST(HandlerFactoryTable, KeepAlivesForAllButTheTallyClientAndTwoOldClients)
{
    // Neighbouring builds 7 and 8 fix the exact limit for the first client; the second is checked
    // only somewhere on either side of its limit. The tally client goes without keep-alives even
    // at 6.0.0, and an unknown application gets them even with version 0.
    const struct {
        uint32_t applicationId, version;
        bool keepAlives;
    } cases[] = {
        {APP_ID_CLIENT_658AAD6D, 0x40600762, false}, // 4.0.6 build 7
        {APP_ID_CLIENT_658AAD6D, 0x40600862, true},  // 4.0.6 build 8
        {APP_ID_CLIENT_1277B497, 0x40500F62, false}, // 4.0.5 build 15
        {APP_ID_CLIENT_1277B497, 0x41000062, true},  // 4.1.0
        {APP_ID_CLIENT_3C4DCC74, 0x30000062, true},
        {APP_ID_TALLY_CLIENT, 0x60000062, false},
        {kUnknownApplication, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WantsKeepAlives(c.applicationId, c.version), c.keepAlives) << std::hex << c.applicationId << ' ' << c.version;
}

TEST_F(HandlerFactoryTest, EachApplicationGetsItsKindOfHandler)
{
    const struct {
        uint32_t applicationId;
        HandlerKind kind;
    } cases[] = {
        {APP_ID_CONTROL_PANEL_FOR_WINDOWS, HandlerKind::Client},
        {APP_ID_DEVICE_INTERFACE_TOLVANIC, HandlerKind::Client},
        {APP_ID_PEMBERLY, HandlerKind::Console},
        {APP_ID_TALLY_CLIENT, HandlerKind::TallyClient},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Announce(m_server.listener, cases[i].applicationId);
        // Waiting in each round keeps the log in the order of the cases, so index i belongs to
        // case i.
        ASSERT_TRUE(m_server.log.WaitMessages(i, 1));
        const auto session = m_server.log.Sessions()[i];
        EXPECT_EQ(session.kind, cases[i].kind);
        EXPECT_EQ(session.applicationId, cases[i].applicationId);
        EXPECT_EQ(session.messages[0].id, APPLICATION_ID) << "the new handler receives the application ID too";
    }
}

TEST_F(HandlerFactoryTest, ConsolesGetTheLargerBufferOnceLoggedIn)
{
    RawTcpClient& console = Announce(m_server.listener, APP_ID_PEMBERLY);
    RawTcpClient& panel = Announce(m_server.listener, APP_ID_CONTROL_PANEL_FOR_JAVA);
    ASSERT_TRUE(m_server.log.WaitSessions(2));
    // kBigReplyBytes has to lie between the two buffer sizes: too much for a client connection's
    // 100000, within a console's 500000. Before login even the console cannot send it, so the same
    // request is repeated after kLogIn.
    ASSERT_TRUE(console.Send(Frame(RecordingHandler::kSendBigReply, 0)));
    EXPECT_TRUE(console.IsQuiet(200)) << "a peer nobody has authenticated holds small buffers";
    ASSERT_TRUE(console.Send(Frame(RecordingHandler::kLogIn, 0)));
    ASSERT_TRUE(console.Send(Frame(RecordingHandler::kSendBigReply, 0)));
    ASSERT_TRUE(panel.Send(Frame(RecordingHandler::kLogIn, 0)));
    ASSERT_TRUE(panel.Send(Frame(RecordingHandler::kSendBigReply, 0)));
    const FramedMessage big = ReadFrame(console);
    EXPECT_EQ(big.id, RecordingHandler::kSendBigReply);
    EXPECT_EQ(big.payload.size(), RecordingHandler::kBigReplyBytes);
    EXPECT_TRUE(panel.IsQuiet(200)) << "larger than a client connection's buffer";
}

TEST_F(HandlerFactoryTest, RefusedKindsAreClosedWithoutAHandler)
{
    const struct {
        SessionKind refused;
        uint32_t applicationId;
        uint32_t admittedId; // another kind, still admitted
    } cases[] = {
        {SessionKind::Console, APP_ID_PEMBERLY, APP_ID_CONTROL_PANEL_FOR_WINDOWS},
        {SessionKind::Client, APP_ID_CONTROL_PANEL_FOR_WINDOWS, APP_ID_TALLY_CLIENT},
        {SessionKind::Tally, APP_ID_TALLY_CLIENT, APP_ID_ADMIN_CONSOLE},
    };
    for (const auto& c : cases) {
        m_server.admission.SetRefused(c.refused, true);
        // Read before the announcement. WaitSessions takes the total number of sessions, hence
        // before + 1 for the admitted kind and before + 2 once the refused one is let in.
        const size_t before = m_server.log.Sessions().size();
        EXPECT_TRUE(IsRefused(Announce(m_server.listener, c.applicationId), before)) << std::hex << c.applicationId;
        Announce(m_server.listener, c.admittedId);
        EXPECT_TRUE(m_server.log.WaitSessions(before + 1)) << std::hex << c.admittedId;
        m_server.admission.AdmitAll();
        Announce(m_server.listener, c.applicationId);
        EXPECT_TRUE(m_server.log.WaitSessions(before + 2)) << std::hex << c.applicationId;
    }
}

TEST_F(HandlerFactoryTest, UnknownApplicationsStayWithoutAHandler)
{
    VerboseDebugFilter verbose; // the requests' log lines show that they were read
    RawTcpClient& unknown = Announce(m_server.listener, kUnknownApplication);
    RawTcpClient& none = Announce(m_server.listener, 0);
    for (auto [client, applicationId] : {std::pair{&unknown, kUnknownApplication}, std::pair{&none, 0u}}) {
        ASSERT_TRUE(client->Send(IdentityFrame(APPLICATION_COMPATIBILITY_REQUEST, applicationId, kVersion5_6_1)));
        // Messages on one connection arrive in order, so once this request is logged the
        // compatibility request before it has arrived as well.
        ASSERT_TRUE(client->Send(Frame(APPLICATION_INFO_REQUEST, 0, Le32(applicationId))));
    }
    // Both have been read (and the keep-alives settled) once the second requests are logged.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_capture.Count("Received APPLICATION_INFO_REQUEST") < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(m_capture.Count("Received APPLICATION_INFO_REQUEST"), 2u);
    EXPECT_TRUE(unknown.IsQuiet(200)) << "open, and nothing is answered without a handler";
    // No further wait is needed: the 200 spent on the first client covered this one too.
    EXPECT_TRUE(none.IsQuiet(0));
    EXPECT_TRUE(m_server.log.Sessions().empty());

    // An unknown application gets keep-alives; an application ID of 0 changes nothing.
    m_clock.Advance(1250);
    // 0xFFFF is the ID a keep-alive carries. Its arrival shows that the clock's step has taken
    // effect, so the silence of the other client afterwards means something.
    EXPECT_EQ(ReadFrame(unknown, 10000).id, 0xFFFF);
    EXPECT_TRUE(none.IsQuiet(100));
}

TEST_F(HandlerFactoryTest, ASecondApplicationIdMakesNoSecondHandler)
{
    RawTcpClient& client = Announce(m_server.listener, APP_ID_PEMBERLY);
    ASSERT_TRUE(client.Send(ApplicationIdFrame(APP_ID_CONTROL_PANEL_FOR_WINDOWS)));
    // Session 0 receives both announcements. Waiting for the second ensures that it was handled
    // before the sessions are counted.
    ASSERT_TRUE(m_server.log.WaitMessages(0, 2));
    const auto sessions = m_server.log.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].kind, HandlerKind::Console);
}

TEST_F(HandlerFactoryTest, PeersWithoutKeepAlivesHearNothingWhileOthersDo)
{
    RawTcpClient& old = Announce(m_server.listener, APP_ID_CLIENT_658AAD6D, 0x40600762);
    RawTcpClient& current = Announce(m_server.listener, APP_ID_CLIENT_658AAD6D, 0x40600862);
    RawTcpClient& tally = Announce(m_server.listener, APP_ID_TALLY_CLIENT, 0x40000162);
    // A handler gets the announcement once its keep-alives are settled: only then may time pass.
    for (size_t session = 0; session < 3; ++session)
        ASSERT_TRUE(m_server.log.WaitMessages(session, 1));
    m_clock.Advance(1250);
    EXPECT_EQ(ReadFrame(current, 10000).id, 0xFFFF);
    EXPECT_TRUE(old.IsQuiet(100));
    EXPECT_TRUE(tally.IsQuiet(0));
}

TEST_F(HandlerFactoryTest, LegacyFirstMessagesNameOldPanelsAndConsoles)
{
    const struct {
        uint16_t messageId;
        uint32_t applicationId;
        HandlerKind kind;
    } cases[] = {
        {LEGACY_CLIENT_FIRST_MESSAGE, APP_ID_CONTROL_PANEL_FOR_WINDOWS_TOLVANIC, HandlerKind::Client},
        {LEGACY_CONSOLE_FIRST_MESSAGE, APP_ID_ADMIN_CONSOLE_TOLVANIC, HandlerKind::Console},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // No application ID is sent: the ID of the first message alone decides which application
        // the session is recorded under.
        RawTcpClient& client = m_server.listener.Connect();
        // A legacy frame of 16 bytes: an 8-byte payload.
        ASSERT_TRUE(client.Send(LegacyFrame(cases[i].messageId, 0, std::vector<uint8_t>(8, 1))));
        ASSERT_TRUE(m_server.log.WaitMessages(i, 1));
        const auto session = m_server.log.Sessions()[i];
        EXPECT_EQ(session.kind, cases[i].kind);
        EXPECT_EQ(session.applicationId, cases[i].applicationId);
        // The message that named the application is also passed on to the new handler, unchanged.
        EXPECT_EQ(session.messages[0], (FramedMessage{cases[i].messageId, 0, std::vector<uint8_t>(8, 1)}));
    }
}

TEST_F(HandlerFactoryTest, FailoverPeersOnTheFailoverPortFromThePinnedPartnerOrAnyWhenNoneIsPinned)
{
    // Shares factory and updates with the client port, so a pinned partner counts for both, and
    // sessions made through either reach the same log.
    CListenerServices failoverPort{ListenerRole::FailoverPort, m_server.factory, m_server.updates};
    TestListener failoverListener{failoverPort};

    EXPECT_TRUE(IsRefused(Announce(m_server.listener, APP_ID_HALLISTO), 0)) << "never on the client port";
    // Test clients connect from the loopback address, so pinning this one makes them strangers.
    // inet_addr gives network byte order.
    m_server.factory.SetFailoverPartner(inet_addr("10.200.0.2"));
    EXPECT_TRUE(IsRefused(Announce(failoverListener, APP_ID_SERVER_58EB009C), 0)) << "not the pinned partner";
    // Two links from loopback have been refused by now, one on each port, but only one line is
    // logged.
    EXPECT_EQ(m_capture.Count("Failover link refused"), 1u) << "once per address";
    m_server.factory.SetFailoverPartner(LoopbackAddress());
    EXPECT_TRUE(IsRefused(Announce(m_server.listener, APP_ID_HALLISTO), 0)) << "the partner, on the client port";

    Announce(failoverListener, APP_ID_HALLISTO);
    ASSERT_TRUE(m_server.log.WaitSessions(1));
    EXPECT_EQ(m_server.log.Sessions()[0].kind, HandlerKind::FailoverPeer);
    // Nothing pinned: a server program on the failover port is taken.
    m_server.factory.SetFailoverPartner(0);
    Announce(failoverListener, APP_ID_SERVER_0B23A16D);
    ASSERT_TRUE(m_server.log.WaitSessions(2));
    EXPECT_EQ(m_server.log.Sessions()[1].kind, HandlerKind::FailoverPeer);
}

TEST_F(HandlerFactoryTest, AKindWithoutARegisteredHandlerIsClosed)
{
    // Registering null takes the kind's handler away, while the application keeps its row in the
    // table. The connection is then closed, not left open as it is for an unknown application.
    m_server.factory.RegisterHandler(HandlerKind::TallyClient, nullptr);
    EXPECT_TRUE(IsRefused(Announce(m_server.listener, APP_ID_TALLY_CLIENT), 0));
    EXPECT_EQ(m_capture.Count("No connection handler for application 0x23f93a2f"), 1u);
}

} // namespace
