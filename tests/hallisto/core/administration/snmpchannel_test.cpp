// Notifications to the SNMP agent: a test agent binds the socket and receives the exact message
// bytes of each event, from the channel, from a device's disconnection and from the whole server;
// without an agent the server runs on with the few lines that say so.

#include "hallisto/core/administration/snmpchannel.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/panecapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/** An SNMP agent as far as the server sees one: a datagram socket bound at a path. */
class TestAgent {
public:
    // Bind does not replace a file already at the path, so an earlier agent there must have left
    // first. A failure is only kept in m_bound; a test that depends on the agent asserts IsBound
    // before it sends.
    explicit TestAgent(std::string path) : m_path(std::move(path))
    {
        m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most sizeof sun_path - 1 bytes go into the zeroed address, so the path keeps its
        // terminating null byte.
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        m_bound = bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestAgent() { Leave(); }

    bool IsBound() const { return m_bound; }

    /** The next message; empty after the timeout. */
    Bytes Receive(int timeoutMs = 2000)
    {
        pollfd wait{m_socket, POLLIN, 0};
        // poll gives 0 on a timeout and -1 on an error. Both come back as an empty message, so a
        // test that waits for bytes fails in its comparison instead of hanging.
        if (poll(&wait, 1, timeoutMs) != 1)
            return {};
        // One recv takes one whole datagram. The largest message expected here is a device message
        // of 4 + 51 = 55 bytes, so 512 leaves room to notice one that is too long.
        Bytes message(512);
        const ssize_t size = recv(m_socket, message.data(), message.size(), 0);
        message.resize(size > 0 ? size_t(size) : 0);
        return message;
    }

    /** The agent ends: its socket and its file go. */
    void Leave()
    {
        if (m_socket >= 0) {
            close(m_socket);
            // Closing a Unix socket leaves its file behind. Without the unlink a later agent could
            // not bind at the same path.
            unlink(m_path.c_str());
        }
        // Marks the agent as gone, so that the destructor after an explicit Leave neither closes a
        // descriptor reused meanwhile nor removes the file of a newer agent.
        m_socket = -1;
    }

private:
    std::string m_path;
    int m_socket = -1;
    bool m_bound = false;
};

// Builds the expected bytes: a four-byte header with the length 51, low byte first, then the name
// padded with zeros to 51 bytes. "4W Line" fills 7 of them and leaves 44 zeros. The name must fit
// into the 51 bytes, as memcpy does not check it.
Bytes DeviceMessage(const std::string& name)
{
    Bytes message = {2, 0, 51, 0};
    message.resize(4 + 51, 0);
    std::memcpy(message.data() + 4, name.data(), name.size());
    return message;
}

// The header holds the length 4, low byte first, and the status is the first of the four bytes
// after it: status 3 gives 3 0 4 0 3 0 0 0.
Bytes StatusMessage(uint8_t status)
{
    return {3, 0, 4, 0, status, 0, 0, 0};
}

// A header alone, with length 0. Its four bytes still tell it apart from the empty result of a
// timeout.
const Bytes kShutdownMessage = {0, 0, 0, 0};

class SnmpChannelTest : public ::testing::Test {
protected:
    // Only the path is set here. Each test decides whether an agent is bound there before the
    // channel first tries to reach it.
    SnmpChannelTest() { channel.SetAgentPath(folder.File("agent")); }

    // Declared first and so destroyed last: the channel is gone before the folder that holds its
    // socket path.
    TempDir folder;
    DebugCapture debug;
    PaneCapture pane;
    CSnmpChannel channel;
};

TEST_F(SnmpChannelTest, EachEventReachesTheAgentAsItsExactBytes)
{
    TestAgent agent(folder.File("agent"));
    ASSERT_TRUE(agent.IsBound());
    ASSERT_TRUE(channel.Open());
    EXPECT_EQ(debug.Count("[SNMP] Ready to send SNMP trap notifications to SNMP Monitor configured in OS"), 1u);

    // The caller keeps the last status, not the channel. It starts at 0, so 3 counts as a change
    // and is sent.
    uint8_t lastSent = 0;
    channel.ReportFailoverStatus(3, lastSent);
    EXPECT_EQ(agent.Receive(), StatusMessage(3));
    EXPECT_EQ(lastSent, 3);

    channel.SendDeviceDisconnected("4W Line");
    EXPECT_EQ(agent.Receive(), DeviceMessage("4W Line"));
    // Names are cut to 50 bytes, never inside a character; the length stays 51.
    channel.SendDeviceDisconnected(std::string(60, 'N'));
    EXPECT_EQ(agent.Receive(), DeviceMessage(std::string(50, 'N')));
    // 49 letters and a two-byte character make 51 bytes. A plain cut at 50 would keep \xC3 without
    // its second byte, so the whole character goes and 49 bytes remain.
    channel.SendDeviceDisconnected(std::string(49, 'N') + "\xC3\xA9");
    EXPECT_EQ(agent.Receive(), DeviceMessage(std::string(49, 'N')));

    channel.SendShutdown();
    EXPECT_EQ(agent.Receive(), kShutdownMessage);
}

TEST_F(SnmpChannelTest, StatusIsSentOnlyWhenItChangesAndRememberedWithoutAnAgent)
{
    uint8_t lastSent = 0;
    // The first call already stores 1 in lastSent although no agent took the message; the four
    // repeats then find no change.
    for (int turn = 0; turn < 5; ++turn)
        channel.ReportFailoverStatus(1, lastSent);
    EXPECT_EQ(lastSent, 1);
    // Error code 2 is ENOENT: there is no socket file at the path yet.
    EXPECT_EQ(debug.Count("[SNMP] ***ERROR**** Failed to create pipe to SNMP Agent ... Error Code: 2"), 1u);
    EXPECT_EQ(debug.Count("[SNMP] Failed to initialize SNMP interface"), 1u);

    TestAgent agent(folder.File("agent"));
    ASSERT_TRUE(agent.IsBound());
    // lastSent is still 1 from the turns without an agent, so both 1s are skipped and the missed
    // status is not made up for. The changes left are to 3, 4 and 5: three messages from seven
    // calls.
    for (const uint8_t status : {1, 1, 3, 3, 4, 5, 5})
        channel.ReportFailoverStatus(status, lastSent);
    EXPECT_EQ(agent.Receive(), StatusMessage(3));
    EXPECT_EQ(agent.Receive(), StatusMessage(4));
    EXPECT_EQ(agent.Receive(), StatusMessage(5));
    // This wait is expected to run out in full, hence the short timeout.
    EXPECT_TRUE(agent.Receive(100).empty());
}

TEST_F(SnmpChannelTest, AnAgentThatLeavesIsSoughtAgainByTheNextMessage)
{
    // No agent: dropped, and the failure is written once until the channel works.
    channel.SendShutdown();
    channel.SendShutdown();
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_EQ(debug.Count("[SNMP] Failed to initialize SNMP interface"), 1u);

    {
        TestAgent agent(folder.File("agent"));
        // Nothing calls Open here: sending opens the channel by itself once an agent is there.
        channel.SendDeviceDisconnected("Line");
        EXPECT_EQ(agent.Receive(), DeviceMessage("Line"));
        EXPECT_TRUE(channel.IsOpen());
    }
    // The agent's destructor has closed the socket while the channel was still open. This send is
    // the one that finds out, and it closes the channel.
    channel.SendShutdown();
    EXPECT_EQ(debug.Count("CApplication::SendSnmpMessage: failed: Closing SNMP connection"), 1u);
    EXPECT_FALSE(channel.IsOpen());
    // Gone again: the failure is written anew, once, and so are its details.
    channel.SendShutdown();
    channel.SendShutdown();
    // One line for each absence. The working connection in between is what allows the failure to
    // be written a second time.
    EXPECT_EQ(debug.Count("[SNMP] Failed to initialize SNMP interface"), 2u);
    EXPECT_EQ(debug.Count("[SNMP] ***ERROR**** Failed to create pipe to SNMP Agent"), 2u);

    TestAgent agent(folder.File("agent"));
    channel.SendShutdown();
    EXPECT_EQ(agent.Receive(), kShutdownMessage);
}

TEST(SnmpDeviceTest, DevicesThatDisconnectAreReportedByLabelNamePanelsAreNot)
{
    // The values are the client numbers, used below for the ports and for the clean-up.
    enum { PANEL = 0, INTERFACE = 1, SIP_LINE = 2 };
    TempDir folder;
    DebugCapture debug;
    PaneCapture pane;
    auto owned = std::make_unique<CConfigurationData>();
    // The reference stays valid because owned lives to the end of the test, past the
    // SetConfigurationData(nullptr) that withdraws it.
    CConfigurationData& configuration = *owned;
    AddTestClient(configuration, {PANEL, 10, u"Panel", u"panel", u"pw"});
    AddTestClient(configuration, {INTERFACE, 50, u"Interface", u"if", u"ipw"});
    AddTestClient(configuration, {SIP_LINE, 101, u"Line", u"line", u"lpw"});
    SetConfigurationData(&configuration);
    CreateClientPorts(configuration);
    // This is the process-wide channel, not a local one, so its path is set here and it is closed
    // at the end.
    GetSnmpChannel().SetAgentPath(folder.File("agent"));
    TestAgent agent(folder.File("agent"));

    // Connecting first gives each port a connection to lose. The panel goes first, so a message
    // for it would be the first one received.
    for (const int client : {PANEL, INTERFACE, SIP_LINE}) {
        GetClientPort(client)->OnConnect();
        GetClientPort(client)->OnDisconnect();
    }
    // The name in the message is the label's "Interface", not the login name "if".
    EXPECT_EQ(agent.Receive(), DeviceMessage("Interface"));
    EXPECT_EQ(agent.Receive(), DeviceMessage("Line"));
    EXPECT_TRUE(agent.Receive(100).empty());

    // The channel, the ports and the two sets below are reached through global functions and
    // outlive the test. They are put back so that a later test does not start with this one's
    // clients; the ports go while their configuration is still set.
    GetSnmpChannel().Close();
    DeleteClientPorts();
    SetConfigurationData(nullptr);
    for (const int client : {PANEL, INTERFACE, SIP_LINE}) {
        GetActiveTalkLabels().Empty(client);
        GetOnlineClients().Assign(uint16_t(client), false);
    }
}

class SnmpServerTest : public ::testing::Test {
protected:
    // Declared before the server and so destroyed after it.
    FastClock clock{20};
    DebugCapture debug;
    InProcessServer server;
};

TEST_F(SnmpServerTest, TheServerReportsItsStatusAndItsShutdownToTheAgentInItsFolder)
{
    // Bound before Start, so that the first attempt at start-up already finds the agent.
    TestAgent agent(server.File(kDefaultSnmpAgentSocketName));
    ASSERT_TRUE(agent.IsBound());
    server.Start();
    ASSERT_TRUE(server.WaitUntilRunning());
    // A primary without a secondary.
    EXPECT_EQ(agent.Receive(), StatusMessage(1));
    server.Stop();
    EXPECT_EQ(agent.Receive(), kShutdownMessage);
    EXPECT_TRUE(agent.Receive(100).empty());
    EXPECT_EQ(debug.Count("[SNMP] Ready to send SNMP trap notifications"), 1u);
}

TEST_F(SnmpServerTest, TheRegistryMovesTheAgentsSocket)
{
    TempDir elsewhere;
    // Set before Start, so that it is in place when the server first looks for the agent. An agent
    // listens only at this path, so receiving the status shows that the default one was not used.
    server.SetRegistryString(kRegistryValueSnmpAgentSocket, elsewhere.File("agent"));
    TestAgent agent(elsewhere.File("agent"));
    server.Start();
    ASSERT_TRUE(server.WaitUntilRunning());
    EXPECT_EQ(agent.Receive(), StatusMessage(1));
    server.Stop();
    EXPECT_EQ(agent.Receive(), kShutdownMessage);
}

TEST_F(SnmpServerTest, WithoutAnAgentTheServerRunsOnAndSaysSoOnce)
{
    server.Start();
    ASSERT_TRUE(server.WaitUntilRunning());
    server.Stop();
    // Tried at start-up, for the first status and for the shutdown; written once.
    EXPECT_EQ(debug.Count("[SNMP] ***ERROR**** Failed to create pipe to SNMP Agent"), 1u);
    EXPECT_EQ(debug.Count("[SNMP] Failed to initialize SNMP interface"), 1u);
    // No other error: the only others are the empty folder's missing configuration file and the
    // web server's missing folders and certificate files.
    const std::vector<std::string> expected = {"[SNMP]", "Unable to open configuration file for reading",
                                               "'Web Resources'", "Unable to open HTTPS Server"};
    for (const std::string& line : debug.Lines()) {
        const bool isExpected = std::any_of(expected.begin(), expected.end(),
                                            [&line](const std::string& text) { return line.find(text) != std::string::npos; });
        // ADD_FAILURE does not end the loop, so each unexpected line is listed.
        if (line.find("ERROR") != std::string::npos && !isExpected)
            ADD_FAILURE() << line;
    }
    // The shutdown message that nobody takes must not keep the server from ending.
    EXPECT_EQ(GetApplication().GetStatus(), CApplication::STATUS_ENDED);
}

}  // namespace
