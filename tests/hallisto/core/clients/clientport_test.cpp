// The per-client object on its own: what a release of routing keeps, SIP activation on talk,
// the restore windows, the rings, the logout under the control mutexes and the browser login.

#include "hallisto/core/clients/clientport.h"

#include "common/messageframe.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientloginvalidation.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/routing/controlmutex.h"
#include "support/clientportfixture.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// Builds a small configuration of five clients, publishes it process-wide and drives the client
// objects made from it through login, release, disconnect and logout. The enumerators are client
// indexes, used alike for the configuration, the client objects, the online set and the active
// talk label table. Most tests put a client into the logged-in state by hand, act on it, then read
// the shared sets, the panel's queue or the captured debug text. The tests about the mix mutex
// hold it themselves and run the blocking call on a second thread, so they can look at the client
// while that call waits.
enum TestClients { PANEL = 0, SIP_LINE = 1, GUEST = 2, DOMAIN_PANEL = 3, INTERFACE = 4 };

/** The configuration of the process and its 1000 objects for one test. */
class ClientPortTest : public ::testing::Test {
protected:
    ClientPortTest()
    {
        AddTestClient(configuration, {PANEL, 10, u"Panel", u"panel", u"pw"});
        AddTestClient(configuration, {SIP_LINE, 101, u"Line", u"line", u"lpw"});
        AddTestClient(configuration, {GUEST, 10, u"Guest", u"guest", u"gpw", LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN});
        AddTestClient(configuration, {DOMAIN_PANEL, 10, u"Domain", u"dom", u"dpw", LABEL_OPTION_USE_DOMAIN_AUTHENTICATION});
        AddTestClient(configuration, {INTERFACE, 50, u"Interface", u"if", u"ipw"});
        configuration.SetRestoreTalkTimeAfterDisconnect(PANEL, 3);
        configuration.SetAlwaysRestoreTalksOnReconnect(PANEL, false);
        // The global pointer refers to this fixture's own member, so the destructor has to clear
        // it before the member goes away. It does so only after the client objects have been
        // deleted.
        SetConfigurationData(&configuration);
        CreateClientPorts(configuration);
    }
    ~ClientPortTest() override
    {
        // The count is process-wide; the clients these tests leave logged in go with their objects.
        while (GetConnectedClientCount() > m_connectedAtStart)
            DecrementConnectedClientCount();
        DeleteClientPorts();
        SetConfigurationData(nullptr);
        // The label table and the online set are process-wide and outlive the client objects, so
        // bits left by one test would show up in the next. These three are the clients the tests
        // put in there.
        for (int client : {PANEL, SIP_LINE, GUEST}) {
            GetActiveTalkLabels().Empty(client);
            GetOnlineClients().Assign(uint16_t(client), false);
        }
    }

    /** A client as the login paths leave it: online, connected, its session and the connected count taken. */
    CClientPort& LoggedIn(int client)
    {
        CClientPort& port = *GetClientPort(client);
        // Taken by hand because no login validation runs here. Logout gives it back, which is why
        // a client set up this way ends with a session count of 0.
        port.IncrementSessionCount();
        IncrementConnectedClientCount();
        port.GoOnline();
        port.OnConnect();
        return port;
    }

    CConfigurationData configuration;
    // Read before the constructor body runs, so it is the count without this test's clients. The
    // destructor counts down to it rather than to zero.
    const uint16_t m_connectedAtStart = GetConnectedClientCount();
};

// Label bits count from label id 10000, so an id of 10004 gives bit 4. An id below 10000 would
// wrap round in the 16-bit result.
uint16_t LabelBit(int client)
{
    return uint16_t(TestLabelId(client) - 10000);
}

TEST_F(ClientPortTest, ReleaseKeepsAPanelsPublishedLabelsAndEmptiesAnyOtherClients)
{
    CClientPort& panel = LoggedIn(PANEL);
    CClientPort& line = LoggedIn(SIP_LINE);
    GetActiveTalkLabels().Assign(PANEL, LabelBit(INTERFACE), true);
    GetActiveTalkLabels().Assign(SIP_LINE, LabelBit(INTERFACE), true);
    // Throws away the change marks set by the two assignments above, so the later call reports
    // only what the releases changed.
    GetActiveTalkLabels().TakeChangedClients();

    panel.ReleaseAllRouting();
    line.ReleaseAllRouting();
    EXPECT_TRUE(GetActiveTalkLabels().Test(PANEL, LabelBit(INTERFACE)));
    EXPECT_FALSE(GetActiveTalkLabels().IsHeld(PANEL));
    EXPECT_TRUE(GetActiveTalkLabels().IsEmpty(SIP_LINE));
    const CBitSet changed = GetActiveTalkLabels().TakeChangedClients();
    EXPECT_FALSE(changed.Test(PANEL));
    EXPECT_TRUE(changed.Test(SIP_LINE));
}

TEST_F(ClientPortTest, SipLineActivatedOnTalkStaysLoggedInAcrossADisconnect)
{
    configuration.SetSipOutboundSessionActivation(SIP_LINE, 2);
    CClientPort& panel = LoggedIn(PANEL);
    // Enabled only after the panel's own login and before the line goes online, so that the drain
    // below finds just the line's two messages.
    panel.GetQueue().Enable();
    panel.SetOnlineFlag(true);

    CClientPort& line = *GetClientPort(SIP_LINE);
    // With activation 2 going online is enough to be logged in, before any connection exists.
    // LoggedIn() would hide that by connecting straight away.
    line.GoOnline();
    EXPECT_TRUE(line.IsLoggedIn());
    EXPECT_TRUE(GetOnlineClients().Test(SIP_LINE));
    line.OnConnect();
    line.OnDisconnect();
    EXPECT_TRUE(line.IsLoggedIn());
    EXPECT_FALSE(line.IsConnected());

    // The panel saw the line connect (1, 1) and disconnect (1, 0).
    const std::vector<FramedMessage> messages = Drain(panel.GetQueue());
    ASSERT_EQ(messages.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(messages[i].id, LINE_STATE_INDICATION);
        ASSERT_EQ(messages[i].payload.size(), 12u);
        EXPECT_EQ(ReadLe16(messages[i].payload.data()), TestLabelId(SIP_LINE));
        // The 32-bit value at offset 4 stays 1 in both messages because the line remains logged
        // in; only the byte at offset 8 drops to 0 with the connection.
        EXPECT_EQ(ReadLe32(messages[i].payload.data() + 4), 1u);
        EXPECT_EQ(messages[i].payload[8], i == 0 ? 1 : 0);
    }
}

TEST_F(ClientPortTest, SipLineOtherwiseComesOnlineWhenItConnects)
{
    configuration.SetSipOutboundSessionActivation(SIP_LINE, 1);
    CClientPort& line = *GetClientPort(SIP_LINE);
    line.GoOnline();
    EXPECT_FALSE(line.IsLoggedIn());
    line.OnConnect();
    EXPECT_TRUE(line.IsLoggedIn());
    EXPECT_TRUE(GetOnlineClients().Test(SIP_LINE));
    line.OnDisconnect();
    EXPECT_FALSE(line.IsLoggedIn());
    EXPECT_FALSE(GetOnlineClients().Test(SIP_LINE));
}

TEST_F(ClientPortTest, TalksAreRestoredWithinTheRestoreTimeRoundedToTheSecond)
{
    FakeClock clock;
    CClientPort& panel = LoggedIn(PANEL);
    EXPECT_TRUE(panel.IsTalkRestoreAllowed());
    panel.ReleaseAllRouting();
    // The restore time is 3 seconds. 3499 ms rounds to 3 and is still inside it; one millisecond
    // more makes 3500, which rounds to 4 and is too late.
    clock.Advance(3499);
    EXPECT_TRUE(panel.IsTalkRestoreAllowed());
    clock.Advance(1);
    EXPECT_FALSE(panel.IsTalkRestoreAllowed());
    // This option overrides the elapsed time, so the same expired release is allowed again.
    configuration.SetAlwaysRestoreTalksOnReconnect(PANEL, true);
    EXPECT_TRUE(panel.IsTalkRestoreAllowed());
    // An anonymous label never gets the talks of whoever used it before.
    EXPECT_FALSE(GetClientPort(GUEST)->IsTalkRestoreAllowed());
}

TEST_F(ClientPortTest, RingsAreMadeForLabelledClientsAtTheMixRate)
{
    const CClientPort& panel = *GetClientPort(PANEL);
    ASSERT_TRUE(panel.AreAudioRingsCreated());
    // Both capacities scale with the mix rate. At 48000 an element is 96 bytes, giving 134400
    // bytes for receive and 48000 for send.
    const int elementBytes = configuration.GetSystemOptions().audioMixSampleRate / 500;
    EXPECT_EQ(panel.GetReceiveRing()->GetCapacity(), 1400 * elementBytes);
    EXPECT_EQ(panel.GetSendRing()->GetCapacity(), 500 * elementBytes);
    // The receive ring is named after the label and the send ring after the login name, so the two
    // differ in case here. The trailing blank is part of the name.
    EXPECT_EQ(panel.GetReceiveRing()->GetName(), "[Panel]: Rx Audio ");
    EXPECT_EQ(panel.GetSendRing()->GetName(), "[panel]: Tx Audio ");
    EXPECT_TRUE(panel.GetReceiveRing()->IsWaitingForPrefill());
    EXPECT_FALSE(GetClientPort(10)->AreAudioRingsCreated());
}

TEST_F(ClientPortTest, ADeletedLabelsRingsGoOnlyOnceItsSessionHasLoggedOut)
{
    CClientPort& idle = *GetClientPort(INTERFACE);
    idle.DestroyAudioRingsAfterLogout();
    EXPECT_FALSE(idle.AreAudioRingsCreated()) << "nobody uses them";

    CClientPort& panel = LoggedIn(PANEL);
    // With a session in progress the call only leaves a request behind, which the next Logout()
    // carries out.
    panel.DestroyAudioRingsAfterLogout();
    EXPECT_TRUE(panel.AreAudioRingsCreated()) << "its audio threads and the mixer still use them";
    panel.Logout();
    EXPECT_FALSE(panel.AreAudioRingsCreated());
    // New rings and a second session show that the first logout used up the request.
    panel.CreateAudioRings();
    ASSERT_TRUE(LoggedIn(PANEL).AreAudioRingsCreated());
    panel.Logout();
    EXPECT_TRUE(panel.AreAudioRingsCreated()) << "a later logout keeps rings nobody asked to free";
}

TEST_F(ClientPortTest, ADeletedLabelsRingsWaitForTheMixersControlMutexHoweverLong)
{
    CClientPort& idle = *GetClientPort(INTERFACE);
    ASSERT_TRUE(idle.AreAudioRingsCreated());
    DebugCapture capture;
    ASSERT_TRUE(GetAudioMixControlMutex().Acquire());
    std::thread destroy([&idle] { idle.DestroyAudioRingsAfterLogout(); });
    // The message proves that the thread has reached the mutex and waited in vain once. Without it
    // the next check could pass merely because the thread had not started.
    ASSERT_TRUE(WaitUntil([&] { return capture.Count("Unable to get control of Audio Mix thread to free audio rings!") >= 1; }));
    EXPECT_TRUE(idle.AreAudioRingsCreated()) << "the mixer may be reading them";
    // Must come before the join, since the thread does not finish until it gets the mutex.
    GetAudioMixControlMutex().Release();
    destroy.join();
    EXPECT_FALSE(idle.AreAudioRingsCreated());
}

TEST_F(ClientPortTest, LogoutOfAClientNotLoggedInDoesNothing)
{
    DebugCapture capture;
    CClientPort& panel = *GetClientPort(PANEL);
    // Raised without going online, so an unchanged count of 1 shows that Logout() returned before
    // touching the session.
    panel.IncrementSessionCount();
    panel.Logout();
    EXPECT_EQ(panel.GetSessionCount(), 1);
    EXPECT_EQ(capture.Count("Client logout"), 0u);
}

TEST_F(ClientPortTest, LogoutWaitsForTheMixersControlMutexRatherThanGoOnWithoutIt)
{
    CClientPort& panel = LoggedIn(PANEL);
    // LoggedIn() makes no codec, so one is created here to see that the logout frees it.
    panel.CreateClientCodec();
    ASSERT_NE(panel.GetCodec(), nullptr);
    DebugCapture capture;
    ASSERT_TRUE(GetAudioMixControlMutex().Acquire());
    std::thread logout([&panel] { panel.Logout(); });
    // Its first wait has run out, and it waits on.
    ASSERT_TRUE(WaitUntil([&] { return capture.Count("Client logoff sequence unable to get control of Audio Mix thread!") >= 1; }));
    // The client keeps its logged-in state for as long as the logout is still waiting for the
    // mutex.
    EXPECT_TRUE(panel.IsLoggedIn());
    GetAudioMixControlMutex().Release();
    logout.join();
    EXPECT_FALSE(panel.IsLoggedIn());
    EXPECT_EQ(panel.GetCodec(), nullptr);
    EXPECT_EQ(panel.GetSessionCount(), 0);
    EXPECT_GE(capture.Count("Client logoff sequence unable to get control of Audio Mix thread!"), 1u);
    // Both mutexes are free again.
    EXPECT_TRUE(GetDataProcessingControlMutex().Acquire());
    EXPECT_TRUE(GetAudioMixControlMutex().Acquire());
    GetAudioMixControlMutex().Release();
    GetDataProcessingControlMutex().Release();
}

TEST_F(ClientPortTest, BrowserPanelLogsInThroughTheRestLogin)
{
    EXPECT_EQ(ValidatePanelLogin(u"panel", u"wrong").reason, LOGIN_REFUSED_INVALID_CREDENTIALS);
    // The password is right here and in the next call. The client's type and its domain
    // authentication option are what refuse them, with the same reason as a wrong password.
    EXPECT_EQ(ValidatePanelLogin(u"if", u"ipw").reason, LOGIN_REFUSED_INVALID_CREDENTIALS);
    EXPECT_EQ(ValidatePanelLogin(u"dom", u"dpw").reason, LOGIN_REFUSED_INVALID_CREDENTIALS);
    const ClientLoginResult accepted = ValidatePanelLogin(u"panel", u"pw");
    ASSERT_EQ(accepted.reason, LOGIN_ACCEPTED);
    EXPECT_EQ(accepted.client, PANEL);
    // Validation alone already claims the client: the second attempt is refused although Login()
    // has not been called yet.
    EXPECT_EQ(ValidatePanelLogin(u"panel", u"pw").reason, LOGIN_REFUSED_ALREADY_LOGGED_ON);

    CClientPort& panel = *GetClientPort(PANEL);
    panel.SetBrowserClient(true);
    panel.Login(u"panel");
    EXPECT_TRUE(panel.IsLoggedIn());
    EXPECT_TRUE(GetOnlineClients().Test(PANEL));
    ASSERT_NE(panel.GetCodec(), nullptr);
    EXPECT_EQ(panel.GetCodec()->GetCodec()->GetFrameMilliseconds(), 10);
    panel.Logout();
    EXPECT_EQ(panel.GetSessionCount(), 0);
    EXPECT_FALSE(GetOnlineClients().Test(PANEL));
}

TEST_F(ClientPortTest, AnonymousBrowserLoginShowsTheLoginNameUntilLogout)
{
    // No client has this login name; the password matches that of the label that allows anonymous
    // login, so the guest client is chosen.
    const ClientLoginResult accepted = ValidatePanelLogin(u"Visitor", u"gpw");
    ASSERT_EQ(accepted.reason, LOGIN_ACCEPTED);
    ASSERT_EQ(accepted.client, GUEST);
    CClientPort& guest = *GetClientPort(GUEST);
    guest.Login(u"Visitor");
    EXPECT_EQ(guest.GetLabelName(), u"Visitor");
    guest.Logout();
    EXPECT_EQ(guest.GetLabelName(), u"Guest");
}

} // namespace
