// The running hallisto program's SIP lines against a real SIP user agent (baresip): a softphone
// registers, the server's line for it registers under the internal prefix, and calls between
// the two follow the line's activation settings.

#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/testconfiguration.h"
#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/softwareversion.h"
#include "common/audiocodectype.h"
#include "hallisto/media/sipregistrationtable.h"
#include "platform/clock.h"
#include "sipbaresippeer.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"
#include "support/testpanel.h"
#include "support/wavefile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint16_t kDataPort = 1000;
constexpr int kAlice = 1;
constexpr const char* kRegistered = "200 OK (Hallisto SIP Proxy) [1 binding]";
// The line registers under the prefixed name *alice, so this reaches the server's line, while
// alice without the prefix is the softphone itself.
constexpr const char* kLineCall = "sip:*alice@10.200.0.1";

// The tests fill this by position, as in {1, 0, 3000} for inbound, outbound and delay, so the
// order of the fields must stay.
struct LineSettings {
    uint8_t inbound = 1;       // ON_CALL_RECEIVED
    // With 1 the line calls alice on its own once she is registered.
    uint8_t outbound = 0;
    uint16_t autoAnswerDelayMs = 0;
    std::u16string answerSound = {};
    uint16_t rtpTimeoutSeconds = 0;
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
        // The part before the bar is the user name, the part after it the authentication name;
        // RegisterAlice passes the two separately.
        file.SetClientLoginName(kAlice, u"alice|alice-auth");
        file.SetClientLoginPassword(kAlice, u"alice-pw");
        SipClientOptions& sip = file.GetClientOptionsBlock(kAlice)->sip;
        sip.userNamePrefix = '*';
        sip.inboundSession = settings.inbound;
        sip.outboundSession = settings.outbound;
        sip.autoAnswerDelayTime = settings.autoAnswerDelayMs;
        file.SetAnswerSoundFileName(kAlice, settings.answerSound);
        sip.rtpTimeout = settings.rtpTimeoutSeconds;
        // Together with payload type 121 on the next line this gives the empty RTP packets that
        // the silent peer test waits for.
        sip.rtpKeepAliveMethod = 1;
        sip.rtpKeepAlivePayloadType = 121;
        sip.sipFlags |= SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION;
        sip.sipFlags |= SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST;
        // The expected log text PCMU @ 8 KHz and the silent peer's offer of payload type 0 both
        // rest on this codec and rate.
        file.SetAudioCodec(kAlice, AUDIO_CODEC_G711_ULAW);
        file.SetAudioEncodeSampleRate(kAlice, 8000);
        file.SetSipDomainAuthentication(true);
        ASSERT_EQ(file.Write(), 0);
        // The server is a process of its own and gets these settings from the written file, so the
        // object is finished with before the start.
        stored.reset();
        ASSERT_TRUE(m_server.Start({"--folder", m_dir.Path()}));
        ASSERT_TRUE(m_server.WaitForOutput("Server ready for SIP connections"));
        // Devices register once their users are in the registrar.
        ASSERT_TRUE(m_server.WaitForErrors("SIP registrar and proxy started with the users of 1 SIP devices"));
    }
    /** alice registers; the server's line for her then registers too. */
    void RegisterAlice()
    {
        ASSERT_TRUE(m_alice.Start({"alice", "alice-pw", "10.200.0.1", "udp", true, "alice-auth"}, 5070, 440));
        ASSERT_TRUE(m_alice.WaitForOutput(kRegistered)) << m_alice.Output();
        ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client ready for session activation"));
        // The line registers by itself some time after alice, so the registrar's table is polled
        // for at least 10 s: 1000 tries 10 ms apart, each over a new console connection.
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
    // Asks the running server for its registrations over the admin console. A failed connection,
    // login or answer gives an empty list, which LineRegistered reports as not registered, so that
    // RegisterAlice simply polls again.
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
        // The size must match the count exactly before the records are copied: the payload is a
        // 16-bit count, two more bytes, then the records from offset 4.
        if (count <= 0 || payload.size() != SipRegistrationTableBytes(count))
            return {};
        std::vector<SipRegistrationRecord> records(static_cast<size_t>(count));
        std::memcpy(records.data(), payload.data() + 4, records.size() * sizeof(SipRegistrationRecord));
        return records;
    }
    /** Length of alice's newest heard dump. */
    double HeardSeconds()
    {
        const std::vector<std::string> dumps = m_alice.HeardDumps();
        if (dumps.empty())
            return 0;
        std::ifstream file(dumps.back(), std::ios::binary);
        char header[44] = {};
        file.read(header, sizeof header);
        uint16_t channels = 0;
        uint32_t rate = 0;
        std::memcpy(&channels, header + 22, 2);
        std::memcpy(&rate, header + 24, 4);
        std::error_code error;
        const auto size = std::filesystem::file_size(dumps.back(), error);
        // The length is worked out from the file's size, so it can be read while the dump still
        // grows. At 8000 Hz mono, 40044 bytes are 40000 / (2 * 8000) = 2.5 s. An incomplete header
        // or an unreadable size gives 0, and the caller polls on.
        return error || rate == 0 || channels == 0 || size < 44 ? 0 : double(size - 44) / (2.0 * channels * rate);
    }
    /** The final answer of alice's last call attempt, from its CALL_CLOSED event. */
    std::string LastClosed() { return m_alice.Events().empty() ? std::string() : m_alice.Events().back(); }

    void TearDown() override
    {
        // Each test also checks the orderly shutdown: SIGTERM has to end the server with exit code
        // 0.
        m_server.Signal(SIGTERM);
        EXPECT_EQ(m_server.WaitForExit(), 0);
    }

    // Members are destroyed in reverse order, so the folder goes last, after the objects for alice
    // and the server.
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
    // 486 is SIP's Busy Here. It is read straight after the wait, as LastClosed takes whichever
    // event is newest.
    EXPECT_NE(LastClosed().find("486"), std::string::npos) << LastClosed();
    EXPECT_EQ(m_server.Output().find("SIP Client Session Deactivation"), std::string::npos);

    // The far end hangs up: the line is free for the next call.
    ASSERT_TRUE(m_alice.Command("hangup"));
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation"));
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
}

TEST_F(SipLineTest, AnswerSoundReachesTheCallerOverRtp)
{
    // A 1 kHz answer sound of 3 s: the caller hears it from 500 ms after the answer.
    std::filesystem::create_directories(m_dir.File("Sound Files"));
    std::vector<int16_t> tone(3 * 8000);
    // 1000 Hz at 8000 samples a second makes eight samples per period, with a peak of 8000, well
    // inside the 16-bit range.
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 8000.0));
    // The temporary stream closes at the end of this statement, so the sound file is complete
    // before the server starts.
    std::ofstream(m_dir.File("Sound Files/Answer.wav"), std::ios::binary) << MakeWaveFile(8000, tone);
    StartServer({1, 0, 0, u"Answer.wav"});
    RegisterAlice();
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
    // Until the caller has heard most of the sound (packets flow only while there is audio to send).
    for (int i = 0; i < 1000 && HeardSeconds() < 2.5; ++i)
        SleepMs(10);
    ASSERT_GE(HeardSeconds(), 2.5);
    ASSERT_TRUE(m_alice.Command("hangup"));
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation"));
    const std::vector<std::string> dumps = m_alice.HeardDumps();
    ASSERT_FALSE(dumps.empty());
    EXPECT_NEAR(DominantFrequency(dumps.back()), 1000, 60) << m_server.Output();
}

/** A UDP socket of the test peer on 10.200.0.2. */
int PeerSocket(uint16_t port)
{
    // The caller owns the descriptor and has to close it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, "10.200.0.2", &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

/** The next datagram within the timeout; empty when none came. */
std::string ReceiveDatagram(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    // A timeout and a failed poll look the same to the caller, an empty string; the loops that
    // read with this end on it instead of waiting for ever.
    if (::poll(&p, 1, timeoutMs) <= 0)
        return {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

TEST_F(SipLineTest, SilentPeerGetsKeepAlivesAndTheCallEndsAfterTheRtpTimeout)
{
    StartServer({1, 0, 0, {}, 4});
    RegisterAlice();
    // The line's own SIP socket, from its registered contact.
    uint16_t linePort = 0;
    for (const SipRegistrationRecord& record : ConsoleRegistrations())
        if (std::strcmp(record.addressOfRecord, "*alice@10.200.0.1") == 0)
            linePort = uint16_t(std::atoi(std::strstr(record.contact, "10.200.0.1:") + 11));
    ASSERT_NE(linePort, 0);

    // Both sockets are open before the INVITE goes out, because it announces port 5090 for SIP and
    // its SDP port 4000 for RTP. Nothing is sent from the RTP socket, which is what makes this
    // peer silent.
    const int sip = PeerSocket(5090);
    const int rtp = PeerSocket(4000);
    sockaddr_in line{};
    line.sin_family = AF_INET;
    line.sin_port = htons(linePort);
    inet_pton(AF_INET, "10.200.0.1", &line.sin_addr);
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.200.0.2\r\ns=-\r\nc=IN IP4 10.200.0.2\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    const std::string dialog = "From: <sip:peer@10.200.0.2>;tag=p1\r\nCall-ID: silent-peer@10.200.0.2\r\n";
    const std::string invite = "INVITE sip:alice@10.200.0.1:" + std::to_string(linePort) + " SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 10.200.0.2:5090;branch=z9hG4bKsilent1\r\nMax-Forwards: 70\r\n" + dialog +
                               "To: <sip:*alice@10.200.0.1>\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@10.200.0.2:5090>\r\n"
                               "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    ::sendto(sip, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&line), sizeof line);
    std::string answer;
    // Passes over provisional answers such as 100 and 180. A timeout gives an empty string, which
    // ends the loop too and fails the check below.
    while ((answer = ReceiveDatagram(sip, 10000)).rfind("SIP/2.0 1", 0) == 0) {
    }
    ASSERT_EQ(answer.rfind("SIP/2.0 200", 0), 0u) << answer;
    const size_t to = answer.find("\r\nTo:");
    // The position found is that of the line break before the header. Skipping its two characters
    // and taking the distance from it to the next break yields the whole To line with its own line
    // break.
    const std::string toLine = answer.substr(to + 2, answer.find("\r\n", to + 2) - to);
    // The ACK has to carry the To line of the 200, with the tag the line has added, and the CSeq
    // number of the INVITE. It is a transaction of its own, hence the new branch.
    const std::string ack = "ACK sip:alice@10.200.0.1:" + std::to_string(linePort) + " SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 10.200.0.2:5090;branch=z9hG4bKsilent2\r\nMax-Forwards: 70\r\n" + dialog +
                            toLine + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
    ::sendto(sip, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&line), sizeof line);

    // Empty packets of payload type 121: the first soon after the answer, the next 3 s later.
    const std::string first = ReceiveDatagram(rtp, 5000);
    const uint64_t firstMs = MonotonicMs64();
    // 12 bytes are a bare RTP header without payload.
    ASSERT_EQ(first.size(), 12u);
    // The mask drops the marker bit, which shares this byte with the payload type.
    EXPECT_EQ(uint8_t(first[1]) & 0x7F, 121);
    std::string second;
    // Skips packets that carry audio; 5 s without a packet end the loop as well.
    while ((second = ReceiveDatagram(rtp, 5000)).size() != 12 && !second.empty()) {
    }
    ASSERT_EQ(second.size(), 12u);
    EXPECT_NEAR(double(MonotonicMs64() - firstMs), 3000.0, 400.0);

    // Without a packet from the peer the call ends 4 s after the answer, with a BYE.
    std::string bye;
    // Other messages, such as a repeated 200, are passed over until the BYE or 10 s of silence.
    while (!(bye = ReceiveDatagram(sip, 10000)).empty() && bye.rfind("BYE ", 0) != 0) {
    }
    EXPECT_EQ(bye.rfind("BYE ", 0), 0u) << bye;
    EXPECT_TRUE(m_server.WaitForErrors("[alice]: SIP session terminated due to no RTP packets ... RTP Timeout: 4"));
    ::close(sip);
    ::close(rtp);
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
    // The clock starts when the test sees the ringing, a little after the delay has begun, so 2500
    // rather than 3000 ms are asked for.
    EXPECT_GE(MonotonicMs64() - ringing, 2500u);
}

TEST_F(SipLineTest, OnRegistrationTheLineCallsItsDeviceAgainAfterEachHangUp)
{
    StartServer({1, 1, 0});
    RegisterAlice();
    // No dial command comes before this: the call is the line's own, made because outbound is 1.
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output() << m_server.Errors();
    ASSERT_TRUE(m_alice.Command("hangup"));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_CLOSED"));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
}

} // namespace

namespace {

constexpr int kTrunk = 2;
constexpr int kPanel = 3;
constexpr int kTrunkLabel = 12001;

/** A scripted outside registrar and call target on 10.200.0.2:5060: answers REGISTER with a fixed code, INVITE with 486. */
class ScriptedSipPeer {
public:
    // ASSERT cannot be used in a constructor, so the outcome of bind is kept and the tests check
    // IsBound. They create the peer before they start the server, so the first REGISTER finds an
    // open port.
    explicit ScriptedSipPeer(int registerCode) : m_registerCode(registerCode)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5060);
        inet_pton(AF_INET, "10.200.0.2", &local.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~ScriptedSipPeer() { ::close(m_fd); }
    bool IsBound() const { return m_bound; }

    /** Answers requests until one whose request line starts with `method`; its text, empty after the timeout. */
    std::string AnswerUntil(const std::string& method, int timeoutMs = 15000)
    {
        // One deadline holds for the whole call, and the 100 ms poll below makes sure it is looked
        // at even when nothing arrives. While an INVITE is awaited, REGISTER requests still get
        // their answer.
        const uint64_t end = MonotonicMs64() + uint64_t(timeoutMs);
        char buffer[8192];
        while (MonotonicMs64() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0)
                continue;
            const std::string request(buffer, size_t(n));
            const bool isRegister = request.rfind("REGISTER ", 0) == 0;
            const bool isInvite = request.rfind("INVITE ", 0) == 0;
            // Other requests, such as the ACK that follows a 486, get no answer.
            if (isRegister || isInvite) {
                const int code = isRegister ? m_registerCode : 486;
                std::string reply = "SIP/2.0 " + std::to_string(code) + " " + Reason(code) + "\r\n";
                // A SIP sender matches an answer to its request by these headers, so they go back
                // as they came.
                for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
                    reply += HeaderLine(request, name);
                // The header line ends in CRLF, and size - 2 puts the tag in front of it: To:
                // <sip:a@b> becomes To: <sip:a@b>;tag=peer.
                reply += HeaderLine(request, "To").insert(HeaderLine(request, "To").size() - 2, ";tag=peer");
                if (isRegister && code == 200)
                    reply += HeaderLine(request, "Contact").insert(HeaderLine(request, "Contact").size() - 2, ";expires=60");
                reply += "Content-Length: 0\r\n\r\n";
                ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
            // Checked after answering, so a REGISTER or INVITE handed back has already had its
            // reply.
            if (request.rfind(method, 0) == 0)
                return request;
        }
        return {};
    }

private:
    static std::string Reason(int code)
    {
        return code == 200 ? "OK" : code == 403 ? "Forbidden" : "Busy Here";
    }
    static std::string HeaderLine(const std::string& request, const std::string& name)
    {
        // The leading line break ties the match to the start of a line, so the name is not found
        // in the middle of another header.
        const size_t at = request.find("\r\n" + name + ":");
        if (at == std::string::npos)
            return {};
        const size_t end = request.find("\r\n", at + 2);
        // The length counts from the break before the line, two more than the text itself, so the
        // result includes its closing CRLF, which AnswerUntil relies on.
        return request.substr(at + 2, end - at) ;
    }

    int m_fd = -1;
    bool m_bound = false;
    int m_registerCode;
};

/** A server with the registered trunk "trunk" (client 2, target 10.200.0.2) and the panel P (client 3). */
class SipTrunkTest : public ::testing::Test {
protected:
    // Returns without waiting for the server to be ready; the tests do that by giving the first
    // REGISTER up to 60 s.
    void StartServer()
    {
        auto stored = std::make_unique<CConfigurationDataFile>();
        CConfigurationDataFile& file = *stored;
        file.SetConfigurationFilePath(m_dir.File("SystemConfiguration.txt"));
        LabelInfo trunk = MakeLabelRecord(kTrunkLabel, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kTrunk, 105, u"trunk");
        file.StoreLabelInfo(kTrunkLabel, &trunk, sizeof trunk);
        // Quotes and a line break inside the description: written into a header as they are, they
        // would end the quoted name early and start a header line named Evil.
        file.SetLabelDescription(kTrunkLabel, u"Desk \"7\"\r\nEvil: 1");
        file.SetClientLoginName(kTrunk, u"trunk");
        file.SetClientLoginPassword(kTrunk, u"trunk-pw");
        SipClientOptions& sip = file.GetClientOptionsBlock(kTrunk)->sip;
        sip.targetPrimaryHost.Set("10.200.0.2");
        sip.outboundSession = 2;   // ON_TALK_SELECTOR_ACTIVATION
        sip.registrationExpirationTime = 60;
        sip.sipFlags |= SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST;
        file.SetAudioCodec(kTrunk, AUDIO_CODEC_G711_ALAW);
        file.SetAudioEncodeSampleRate(kTrunk, 8000);
        LabelInfo panel = MakeLabelRecord(kTrunkLabel + 1, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kPanel, 10, u"P");
        file.StoreLabelInfo(kTrunkLabel + 1, &panel, sizeof panel);
        file.SetClientLoginName(kPanel, u"P");
        file.SetClientLoginPassword(kPanel, u"p");
        ASSERT_EQ(file.Write(), 0);
        stored.reset();
        ASSERT_TRUE(m_server.Start({"--folder", m_dir.Path()}));
    }
    void TearDown() override
    {
        m_server.Signal(SIGTERM);
        EXPECT_EQ(m_server.WaitForExit(), 0);
    }

    TempDir m_dir;
    ServerProcess m_server;
};

TEST_F(SipTrunkTest, RefusedRegistrationIsLoggedAndRetried)
{
    ScriptedSipPeer registrar(403);
    ASSERT_TRUE(registrar.IsBound());
    StartServer();
    ASSERT_FALSE(registrar.AnswerUntil("REGISTER", 60000).empty());
    EXPECT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registration failed ... Response code: 403, Reason: Forbidden"));
    // libre's own retry stays out: nothing comes before the line's 10 s cycle.
    const uint64_t refused = MonotonicMs64();
    ASSERT_FALSE(registrar.AnswerUntil("REGISTER", 15000).empty());
    // 9 s rather than 10, since the clock starts only after the refusal has been logged, some way
    // into the cycle.
    EXPECT_GE(MonotonicMs64() - refused, 9000u);
}

TEST_F(SipTrunkTest, DialledDigitsCallTheTargetWithTheEscapedDescription)
{
    ScriptedSipPeer target(200);
    ASSERT_TRUE(target.IsBound());
    StartServer();
    ASSERT_FALSE(target.AnswerUntil("REGISTER", 60000).empty());
    ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation"));

    TestPanel panel;
    ASSERT_TRUE(panel.Connect(kDataPort));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"P", u"p"}).accepted);
    panel.SendStatusReport(std::vector<uint8_t>(16, 0));
    // The payload is the label in two bytes, low byte first, then UTF-16 characters, also low byte
    // first, and a zero character at the end. Label 12001 is 0x2EE1, so it begins E1 2E.
    std::vector<uint8_t> dial = {uint8_t(kTrunkLabel & 0xFF), uint8_t(kTrunkLabel >> 8)};
    for (const char16_t c : std::u16string(u"1-23 4")) {
        dial.push_back(uint8_t(c));
        dial.push_back(0);
    }
    dial.insert(dial.end(), {0, 0});
    // The digits have to be sent before the talk key, because with outbound 2 it is the talk
    // selector that sets off the call.
    panel.Send(DIAL_SEQUENCE_REQUEST, 0, dial);
    panel.SendKey(CONTROL_PANEL_TALK_ON, kTrunkLabel);

    const std::string invite = target.AnswerUntil("INVITE");
    ASSERT_FALSE(invite.empty()) << m_server.Output();
    // The dash and the space of the dialled 1-23 4 are gone from the number.
    EXPECT_EQ(invite.rfind("INVITE sip:1234@10.200.0.2;transport=udp SIP/2.0\r\n", 0), 0u) << invite;
    // The inner quotes are escaped with a backslash and the line break is removed, so Evil follows
    // the closing inner quote directly.
    EXPECT_NE(invite.find("\r\nP-Asserted-Identity: \"Desk \\\"7\\\"Evil: 1\" <sip:trunk@10.200.0.2>\r\n"), std::string::npos) << invite;
    EXPECT_NE(invite.find("\r\nRemote-Party-ID: \"Desk \\\"7\\\"Evil: 1\" <sip:trunk@10.200.0.2>;party=calling;screen=yes;privacy=off\r\n"),
              std::string::npos) << invite;
    EXPECT_EQ(invite.find("\r\nEvil:"), std::string::npos);
    EXPECT_NE(invite.find("m=audio"), std::string::npos);
    // The 486 is the one AnswerUntil sent before it returned the INVITE.
    EXPECT_TRUE(m_server.WaitForOutput("[trunk]: SIP Invite Session failed ... Response code: 486"));
}

} // namespace
