// The running hallisto program's SIP lines against a real SIP user agent (baresip): a softphone
// registers, the server's line for it registers under the internal prefix, and calls between
// the two follow the line's activation settings.

#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/testconfiguration.h"
#include "common/administrationmessages.h"
#include "common/audiocodectype.h"
#include "hallisto/media/sipregistrationtable.h"
#include "platform/clock.h"
#include "sipbaresippeer.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>

namespace {

constexpr uint16_t kDataPort = 1000;
constexpr int kAlice = 1;
constexpr const char* kRegistered = "200 OK (Hallisto SIP Proxy) [1 binding]";
constexpr const char* kLineCall = "sip:*alice@10.200.0.1";

struct LineSettings {
    uint8_t inbound = 1;       // ON_CALL_RECEIVED
    uint8_t outbound = 0;
    uint16_t autoAnswerDelayMs = 0;
};

/** A server whose softphone alice (client 1) has the prefix '*' and LOGIN_NAME "alice|alice-auth". */
class SipLineTest : public ::testing::Test {
protected:
    void StartServer(const LineSettings& settings)
    {
        auto stored = std::make_unique<CConfigurationDataFile>();
        CConfigurationDataFile& file = *stored;
        file.SetConfigurationFilePath(m_dir.File("SystemConfiguration.txt"));
        LabelInfo label = MakeLabelRecord(12000, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kAlice, 102, u"alice");
        file.StoreLabelInfo(12000, &label, sizeof label);
        file.SetClientLoginName(kAlice, u"alice|alice-auth");
        file.SetClientLoginPassword(kAlice, u"alice-pw");
        SipClientOptions& sip = file.GetClientOptionsBlock(kAlice)->sip;
        sip.userNamePrefix = '*';
        sip.inboundSession = settings.inbound;
        sip.outboundSession = settings.outbound;
        sip.autoAnswerDelayTime = settings.autoAnswerDelayMs;
        sip.sipFlags |= SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST;
        file.SetAudioCodec(kAlice, AUDIO_CODEC_G711_ULAW);
        file.SetAudioEncodeSampleRate(kAlice, 8000);
        file.SetSipDomainAuthentication(true);
        ASSERT_EQ(file.Write(), 0);
        stored.reset();
        ASSERT_TRUE(m_server.Start({"--folder", m_dir.Path()}));
        ASSERT_TRUE(m_server.WaitForOutput("Server ready for SIP connections"));
    }
    /** alice registers; the server's line for her then registers too. */
    void RegisterAlice()
    {
        ASSERT_TRUE(m_alice.Start({"alice", "alice-pw", "10.200.0.1", "udp", true, "alice-auth"}, 5070, 440));
        ASSERT_TRUE(m_alice.WaitForOutput(kRegistered)) << m_alice.Output();
        ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client ready for session activation"));
        for (int i = 0; i < 1000 && !LineRegistered(); ++i)
            SleepMs(10);
        ASSERT_TRUE(LineRegistered()) << m_server.Errors();
    }
    bool LineRegistered()
    {
        for (const SipRegistrationRecord& record : ConsoleRegistrations())
            if (std::strcmp(record.addressOfRecord, "*alice@10.200.0.1") == 0 && record.secondsToExpiry > 0)
                return true;
        return false;
    }
    std::vector<SipRegistrationRecord> ConsoleRegistrations()
    {
        TestConsole console;
        if (!console.Connect(kDataPort) || console.Login(u"admin", u"").empty())
            return {};
        console.Send(ADMIN_SIP_REGISTRATIONS_REQUEST, 0);
        const std::vector<FramedMessage> messages = console.ReadUntil(ADMIN_SIP_REGISTRATIONS_RESPONSE);
        if (messages.empty() || messages.back().id != ADMIN_SIP_REGISTRATIONS_RESPONSE)
            return {};
        const std::vector<uint8_t>& payload = messages.back().payload;
        int16_t count = 0;
        std::memcpy(&count, payload.data(), 2);
        if (count <= 0 || payload.size() != SipRegistrationTableBytes(count))
            return {};
        std::vector<SipRegistrationRecord> records(static_cast<size_t>(count));
        std::memcpy(records.data(), payload.data() + 4, records.size() * sizeof(SipRegistrationRecord));
        return records;
    }
    /** The final answer of alice's last call attempt, from its CALL_CLOSED event. */
    std::string LastClosed() { return m_alice.Events().empty() ? std::string() : m_alice.Events().back(); }

    void TearDown() override
    {
        m_server.Signal(SIGTERM);
        EXPECT_EQ(m_server.WaitForExit(), 0);
    }

    TempDir m_dir;
    ServerProcess m_server;
    BaresipPeer m_alice;
};

TEST_F(SipLineTest, AnswersOnCallAndRefusesASecondCall)
{
    StartServer({});
    RegisterAlice();
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output() << m_server.Errors();
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Activation ...  Selected Codec: PCMU @ 8 KHz"));

    // A second call while the first is up is busy, and the first goes on.
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_CLOSED")) << m_alice.Output();
    EXPECT_NE(LastClosed().find("486"), std::string::npos) << LastClosed();
    EXPECT_EQ(m_server.Output().find("SIP Client Session Deactivation"), std::string::npos);

    // The far end hangs up: the line is free for the next call.
    ASSERT_TRUE(m_alice.Command("hangup"));
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation"));
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
}

TEST_F(SipLineTest, DisabledInboundActivationRefusesWith403)
{
    StartServer({0, 0, 0});
    RegisterAlice();
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_CLOSED")) << m_alice.Output();
    EXPECT_NE(LastClosed().find("403"), std::string::npos) << LastClosed();
}

TEST_F(SipLineTest, AnswerDelayRingsFirst)
{
    StartServer({1, 0, 3000});
    RegisterAlice();
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_RINGING")) << m_alice.Output();
    const uint64_t ringing = MonotonicMs64();
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
    EXPECT_GE(MonotonicMs64() - ringing, 2500u);
}

TEST_F(SipLineTest, OnRegistrationTheLineCallsItsDeviceAgainAfterEachHangUp)
{
    StartServer({1, 1, 0});
    RegisterAlice();
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output() << m_server.Errors();
    ASSERT_TRUE(m_alice.Command("hangup"));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_CLOSED"));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
}

} // namespace
