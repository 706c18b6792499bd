// The running hallisto program's SIP lines against a real SIP user agent (baresip): a softphone
// registers, the server's line for it registers under the internal prefix, and calls between
// the two follow the line's activation settings.

#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/testconfiguration.h"
#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/messageframe.h"
#include "common/softwareversion.h"
#include "common/audiocodectype.h"
#include "common/g711codec.h"
#include "common/lograte.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/routing/controlmutex.h"
#include "hallisto/media/sip/sipclient.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "hallisto/media/sip/sipuseragent.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "support/baresippeer.h"
#include "support/debugcapture.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/panelkeepalive.h"
#include "support/scriptedsippeer.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"
#include "support/testpanel.h"
#include "support/webtestserver.h"
#include "support/trunkmastersimulator.h"
#include "hallisto/trunking/kelvotelephoneinterfacemessages.h"
#include "support/wavefile.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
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
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

namespace {

constexpr uint16_t kDataPort = 1000;
constexpr int kAlice = 1;
constexpr const char* kRegistered = "200 OK (Hallisto SIP Proxy) [1 binding]";
constexpr const char* kLineCall = "sip:*alice@10.200.0.1";

struct LineSettings {
    uint8_t inbound = 1;       // ON_CALL_RECEIVED
    uint8_t outbound = 0;
    uint16_t autoAnswerDelayMs = 0;
    std::u16string answerSound = {};
    uint16_t rtpTimeoutSeconds = 0;
    uint8_t labelType = 102;   // SIP_SOFTPHONE
    uint16_t rtpPort = 0;
    bool withPanel = false;    // panel P (client 3); alice's selectors: 1 P (talk+listen), 2 a layout entry, both held off
    std::string accessCode = {};
    uint8_t extraFlags = 0;
    char activationDigit = 0;
    bool telephoneInterface = false;  // P is alice's four-wire client, and a master controller is configured
    uint16_t voiceOnDelayMs = 100;
    uint16_t voiceOffDelayMs = 0;
    bool web = false;                 // the web server on HTTP 8080
};

constexpr int kPanelP = 3;
constexpr int kPanelLabel = 12002;
constexpr uint16_t kControllerPort = 27420;
constexpr uint16_t kServerLinkPort = 27415;

/** A client's record of the client statistics, read through the console. */
ClientStatisticsRecord StatisticsOf(int client)
{
    ClientStatisticsRecord record{};
    TestConsole console;
    if (!console.Connect(kDataPort) || console.Login(u"admin", u"").empty())
        return record;
    console.Send(ADMIN_CLIENT_STATISTICS_REQUEST, 0, {0, 0});
    const std::vector<FramedMessage> messages = console.ReadUntil(ADMIN_CLIENT_STATISTICS_RESPONSE);
    if (!messages.empty() && messages.back().payload.size() >= 12 + sizeof record * size_t(client + 1))
        std::memcpy(&record, messages.back().payload.data() + 12 + sizeof record * size_t(client), sizeof record);
    return record;
}

/** A PUT of a JSON body to the REST API in the session of `token`: its status. */
int PutJson(WebClient& web, const std::string& token, const std::string& target, const std::string& body)
{
    return web.Request("PUT", target, {{"Authorization", token}, {"Content-Type", "application/json"}}, body).status;
}

/** A server whose softphone alice (client 1) has the prefix '*' and LOGIN_NAME "alice|alice-auth". */
class SipLineTest : public ::testing::Test {
protected:
    void StartServer(const LineSettings& settings)
    {
        ASSERT_NO_FATAL_FAILURE(WriteConfiguration(settings, m_dir.File("SystemConfiguration.txt")));
        ASSERT_TRUE(m_server.Start({"--folder", m_dir.Path()}));
        ASSERT_TRUE(m_server.WaitForOutput("Server ready for SIP connections"));
        // Devices register once their users are in the registrar.
        ASSERT_TRUE(m_server.WaitForErrors("SIP registrar and proxy started with the users of 1 SIP devices"));
    }
    static void WriteConfiguration(const LineSettings& settings, const std::string& path)
    {
        auto stored = std::make_unique<CConfigurationDataFile>();
        CConfigurationDataFile& file = *stored;
        file.SetConfigurationFilePath(path);
        LabelInfo label = MakeLabelRecord(12000, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kAlice, settings.labelType, u"alice");
        if (settings.telephoneInterface) {
            label.associatedFourWire = kPanelLabel;
            SystemOptions& system = file.GetSystemOptions();
            system.tifMasterAddress = Ipv4(127, 0, 0, 1);
            system.tifMasterPort = kControllerPort;
            system.tifMasterInterfaceAddress = Ipv4(127, 0, 0, 1);
        }
        file.StoreLabelInfo(12000, &label, sizeof label);
        file.SetClientLoginName(kAlice, u"alice|alice-auth");
        file.SetClientLoginPassword(kAlice, u"alice-pw");
        SipClientOptions& sip = file.GetClientOptionsBlock(kAlice)->sip;
        sip.userNamePrefix = '*';
        sip.inboundSession = settings.inbound;
        sip.outboundSession = settings.outbound;
        sip.autoAnswerDelayTime = settings.autoAnswerDelayMs;
        file.SetAnswerSoundFileName(kAlice, settings.answerSound);
        sip.rtpTimeout = settings.rtpTimeoutSeconds;
        sip.rtpKeepAliveMethod = 1;
        sip.rtpKeepAlivePayloadType = 121;
        sip.sipFlags |= SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION;
        sip.sipFlags |= SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST;
        sip.sipFlags |= settings.extraFlags;
        sip.voiceActivityDetectionTime = settings.voiceOnDelayMs;
        sip.voiceActivityDetectionOffDelay = settings.voiceOffDelayMs;
        if (settings.web)
            file.SetWebServerHttpPort(webfixture::kHttpPort);
        file.SetAudioCodec(kAlice, AUDIO_CODEC_G711_ULAW);
        file.SetAudioEncodeSampleRate(kAlice, 8000);
        file.SetSipDomainAuthentication(true);
        if (settings.web)
            file.SetWebServerHttpPort(webfixture::kHttpPort);
        // The first port assigned from the base is the base itself; the line keeps it.
        file.GetSystemOptions().rtpAudioPortBase = settings.rtpPort;
        if (settings.withPanel) {
            LabelInfo panel = MakeLabelRecord(kPanelLabel, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kPanelP, 10, u"P");
            file.StoreLabelInfo(kPanelLabel, &panel, sizeof panel);
            file.SetClientLoginName(kPanelP, u"P");
            file.SetClientLoginPassword(kPanelP, u"p");
            SelectorAssignments* list = file.GetSelectorAssignmentsBlock(kAlice);
            ASSERT_NE(list, nullptr);
            list->selectorActivation = 3;   // by logic inputs, of which none is set: only DTMF selects
            list->entries[0] = {};
            list->entries[0].label = kPanelLabel;
            list->entries[0].mode = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
            list->entries[1] = {};
            list->entries[1].label = -1;
            file.SetSelectorCount(kAlice, 2);
        }
        file.SetAutoAnswerAccessCode(kAlice, settings.accessCode);
        file.SetDigitToSendOnInterfaceActivation(kAlice, uint8_t(settings.activationDigit));
        ASSERT_EQ(file.Write(), 0);
    }
    /** The server with its web server on; then alice and her line register. */
    void StartWithWebAndRegisterAlice(LineSettings settings)
    {
        settings.web = true;
        StartServer(settings);
        ASSERT_TRUE(m_server.WaitForOutput("Server ready for HTTP connections"));
        RegisterAlice();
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
    /** "Answer.wav" in the sound folder: 3 s of 1 kHz. */
    void WriteAnswerTone()
    {
        std::filesystem::create_directories(m_dir.File("Sound Files"));
        std::vector<int16_t> tone(3 * 8000);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 8000.0));
        std::ofstream(m_dir.File("Sound Files/Answer.wav"), std::ios::binary) << MakeWaveFile(8000, tone);
    }
    ClientStatisticsRecord AliceStatistics() { return StatisticsOf(kAlice); }
    /** The line's own SIP port, from its registered contact. */
    uint16_t LinePort()
    {
        for (const SipRegistrationRecord& record : ConsoleRegistrations())
            if (std::strcmp(record.addressOfRecord, "*alice@10.200.0.1") == 0)
                if (const char* at = std::strstr(record.contact, "10.200.0.1:"))
                    return uint16_t(std::atoi(at + 11));
        return 0;
    }
    /** Length of the newest heard dump of alice's agent. */
    double HeardSeconds() { return HeardSeconds(m_alice); }
    static double HeardSeconds(const BaresipPeer& peer)
    {
        const std::vector<std::string> dumps = peer.HeardDumps();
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
        return error || rate == 0 || channels == 0 || size < 44 ? 0 : double(size - 44) / (2.0 * channels * rate);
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

TEST_F(SipLineTest, AnswerSoundReachesTheCallerOverRtp)
{
    // A 1 kHz answer sound of 3 s: the caller hears it from 500 ms after the answer.
    WriteAnswerTone();
    StartServer({1, 0, 0, u"Answer.wav"});
    RegisterAlice();
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
    // Until the caller has heard most of the sound (packets flow only while there is audio to send);
    // a busy machine's line may send it late, so the wait is bounded by the clock.
    ASSERT_TRUE(WaitUntil([&] { return HeardSeconds() >= 2.5; }, 60000)) << "heard " << HeardSeconds() << " s";
    ASSERT_TRUE(m_alice.Command("hangup"));
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation"));
    const std::vector<std::string> dumps = m_alice.HeardDumps();
    ASSERT_FALSE(dumps.empty());
    EXPECT_NEAR(DominantFrequency(dumps.back()), 1000, 60) << m_server.Output();
}

/** A UDP socket bound to the address and port; -1 when the port is taken. */
int BoundSocket(const char* address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
        return fd;
    ::close(fd);
    return -1;
}

/** A UDP socket of the test peer on 10.200.0.2. */
int PeerSocket(uint16_t port)
{
    return BoundSocket("10.200.0.2", port);
}

/** The next datagram within the timeout; empty when none came. */
std::string ReceiveDatagram(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    if (::poll(&p, 1, timeoutMs) <= 0)
        return {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

/**
 * The next datagram within the timeout and the kernel's time of its arrival in ms (the socket must
 * have SO_TIMESTAMPNS on): a test thread that a busy machine holds back reads late, yet the arrival
 * stays where it was.
 */
std::string ReceiveStampedDatagram(int fd, int timeoutMs, uint64_t& arrivedMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return {};
    char buffer[4096];
    iovec data{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n <= 0)
        return {};
    arrivedMs = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec at{};
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            arrivedMs = uint64_t(at.tv_sec) * 1000 + uint64_t(at.tv_nsec) / 1000000;
        }
    return std::string(buffer, size_t(n));
}

/** A datagram from the socket to the port of 10.200.0.1. */
void SendFrom(int fd, uint16_t port, const std::string& message)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "10.200.0.1", &to.sin_addr);
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

/** The value of a header line of a message ("Name: value"), empty when it has none. */
std::string HeaderValue(const std::string& message, const std::string& name)
{
    const size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const size_t start = at + 4 + name.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

/**
 * Digest credentials of alice's device towards the proxy: a nonce the proxy gave in a 407 to an
 * OPTIONS for her line, then a Proxy-Authorization for any request with it.
 */
class AliceCredential {
public:
    bool Fetch(int fd)
    {
        const std::string options = "OPTIONS " + std::string(kLineCall) + " SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 10.200.0.2:5090;branch=z9hG4bKnonce" + std::to_string(MonotonicMicroseconds()) +
                                    ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:alice@10.200.0.1>;tag=n1\r\nTo: <" + kLineCall +
                                    ">\r\nCall-ID: nonce-" + std::to_string(MonotonicMicroseconds()) +
                                    "@10.200.0.2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        SendFrom(fd, 5060, options);
        for (std::string answer; !(answer = ReceiveDatagram(fd, 3000)).empty();) {
            const size_t nonce = answer.find("nonce=\"");
            if (answer.rfind("SIP/2.0 407", 0) == 0 && nonce != std::string::npos) {
                m_nonce = answer.substr(nonce + 7, answer.find('"', nonce + 7) - nonce - 7);
                return true;
            }
        }
        return false;
    }
    /** Each header answers with the nonce's next count: the proxy takes a count once. */
    std::string Header(const std::string& method, const std::string& uri)
    {
        const std::string ha1 = Md5Hex("alice-auth:10.200.0.1:alice-pw");
        const std::string count = fmt::format("{:08x}", ++m_count);
        const std::string response = Md5Hex(ha1 + ":" + m_nonce + ":" + count + ":c0ffee:auth:" + Md5Hex(method + ":" + uri));
        return "Proxy-Authorization: Digest username=\"alice-auth\", realm=\"10.200.0.1\", nonce=\"" + m_nonce +
               "\", uri=\"" + uri + "\", response=\"" + response + "\", algorithm=MD5, qop=auth, nc=" + count +
               ", cnonce=\"c0ffee\"\r\n";
    }

private:
    std::string m_nonce;
    uint32_t m_count = 0;
};

/**
 * A call that a scripted peer on 10.200.0.2:5090 places to alice's line through the proxy, as her
 * device (with her credential); the requests inside the call follow the proxy's Record-Route.
 * A direct call goes to the line's own port instead, as an outside registrar's peer calls a trunk.
 */
class ScriptedCall {
public:
    explicit ScriptedCall(bool direct = false) : m_sip(PeerSocket(5090)), m_direct(direct) {}
    ~ScriptedCall() { ::close(m_sip); }

    /** INVITE with an offer of the codec (and telephone-event 101) on the RTP port, then the ACK of the 200. */
    bool Place(uint16_t linePort, uint16_t rtpPort, std::string& answer, int payloadType = 0, const char* rtpmap = "PCMU/8000")
    {
        return PlaceWith(linePort, Offer(rtpPort, payloadType, rtpmap), {}, answer);
    }
    /** INVITE with the offer (none when empty), then the ACK of the 200 with the answer (none when empty). */
    bool PlaceWith(uint16_t linePort, const std::string& offer, const std::string& ackAnswer, std::string& answer)
    {
        static int calls = 0;
        m_call = std::to_string(++calls);
        m_dialog = "From: <sip:peer@10.200.0.2>;tag=p1\r\nCall-ID: scripted-peer-" + m_call + "@10.200.0.2\r\n";
        m_to = "To: <sip:*alice@10.200.0.1>\r\n";
        m_cseq = 0;
        m_target = m_direct ? "sip:alice@10.200.0.1:" + std::to_string(linePort) : std::string(kLineCall);
        m_port = m_direct ? linePort : 5060;
        m_route.clear();
        if (!m_direct && !m_credential.Fetch(m_sip))
            return false;
        if (!Invite(offer, ackAnswer, answer))
            return false;
        const size_t to = answer.find("\r\nTo:");
        m_to = answer.substr(to + 2, answer.find("\r\n", to + 2) - to);
        return true;
    }
    /** A re-INVITE of the call that moves its media to the RTP port, and the ACK of the 200. */
    bool Move(uint16_t, uint16_t rtpPort, std::string& answer)
    {
        return Invite(Offer(rtpPort, 0, "PCMU/8000"), {}, answer);
    }
    /** The peer's BYE; true when the line answered it with 200. */
    bool Hangup(uint16_t)
    {
        const std::string cseq = std::to_string(++m_cseq);
        const std::string bye = "BYE " + m_target + " SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 10.200.0.2:5090;branch=z9hG4bKscripted" + m_call + "-" + cseq + "b\r\n"
                                "Max-Forwards: 70\r\n" + Route() + m_dialog + m_to + "CSeq: " + cseq + " BYE\r\nContent-Length: 0\r\n\r\n";
        SendFrom(m_sip, m_port, bye);
        std::string answer;
        while ((answer = ReceiveDatagram(m_sip, 10000)).rfind("SIP/2.0 1", 0) == 0) {
        }
        return answer.rfind("SIP/2.0 200", 0) == 0;
    }
    /** The line's next request within the timeout, empty when none. */
    std::string NextRequest(int timeoutMs) { return ReceiveDatagram(m_sip, timeoutMs); }
    /** Until the line's BYE; false when none came within the timeout. */
    bool WaitForBye(int timeoutMs)
    {
        const uint64_t end = MonotonicMs64() + uint64_t(timeoutMs);
        char buffer[4096];
        while (MonotonicMs64() < end) {
            pollfd p{m_sip, POLLIN, 0};
            if (::poll(&p, 1, int(end - MonotonicMs64()) + 1) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(m_sip, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            const std::string request(buffer, size_t(std::max<ssize_t>(n, 0)));
            if (request.rfind("BYE ", 0) != 0)
                continue;
            // Answered with every Via, so that the proxy passes it on and the line does not repeat it into the next call.
            std::string ok = "SIP/2.0 200 OK\r\n";
            for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
                for (size_t at = request.find(std::string("\r\n") + name + ":"); at != std::string::npos;
                     at = request.find(std::string("\r\n") + name + ":", at + 2))
                    ok += request.substr(at + 2, request.find("\r\n", at + 2) - at);
            }
            ok += "Content-Length: 0\r\n\r\n";
            ::sendto(m_sip, ok.data(), ok.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            return true;
        }
        return false;
    }

private:
    static std::string Body(const std::string& sdp)
    {
        return (sdp.empty() ? std::string() : "Content-Type: application/sdp\r\n") + "Content-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    /** An offer of the codec and telephone-event 101 on the RTP port; its version follows the call's transactions. */
    std::string Offer(uint16_t rtpPort, int payloadType, const char* rtpmap) const
    {
        return "v=0\r\no=- 1 " + std::to_string(m_cseq + 1) + " IN IP4 10.200.0.2\r\ns=-\r\nc=IN IP4 10.200.0.2\r\nt=0 0\r\n"
               "m=audio " + std::to_string(rtpPort) + " RTP/AVP " + std::to_string(payloadType) + " 101\r\n"
               "a=rtpmap:" + std::to_string(payloadType) + " " + rtpmap + "\r\n"
               "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
    }
    std::string Route() const { return m_route.empty() ? std::string() : "Route: " + m_route + "\r\n"; }
    /** An INVITE of the call and, after its 200, the ACK with the answer (none when empty). */
    bool Invite(const std::string& offer, const std::string& ackAnswer, std::string& answer)
    {
        const std::string cseq = std::to_string(++m_cseq);
        // A branch of its own for every transaction: the line takes a reused one for a repetition.
        const std::string branch = "z9hG4bKscripted" + m_call + "-" + cseq;
        const bool initial = m_cseq == 1;
        const std::string authorization = initial && !m_direct ? m_credential.Header("INVITE", m_target) : std::string();
        const std::string invite = "INVITE " + m_target + " SIP/2.0\r\n"
                                   "Via: SIP/2.0/UDP 10.200.0.2:5090;branch=" + branch + "i\r\nMax-Forwards: 70\r\n" +
                                   Route() + authorization + m_dialog + m_to + "CSeq: " + cseq +
                                   " INVITE\r\nContact: <sip:peer@10.200.0.2:5090>\r\n" + Body(offer);
        SendFrom(m_sip, m_port, invite);
        // The final answer of this INVITE; earlier transactions' answers are passed over.
        const std::string callId = "Call-ID: scripted-peer-" + m_call + "@";
        while (!(answer = ReceiveDatagram(m_sip, 10000)).empty() &&
               (answer.rfind("SIP/2.0 1", 0) == 0 || answer.find(callId) == std::string::npos || answer.find(" INVITE\r\n") == std::string::npos)) {
        }
        if (answer.rfind("SIP/2.0 200", 0) != 0)
            return false;
        if (initial) {
            // The dialog's route and target: the proxy's Record-Route and the line's Contact.
            m_route = HeaderValue(answer, "Record-Route");
            const std::string contact = HeaderValue(answer, "Contact");
            m_target = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
        }
        const std::string toLine = "To: " + HeaderValue(answer, "To") + "\r\n";
        const std::string ack = "ACK " + m_target + " SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 10.200.0.2:5090;branch=" + branch + "a\r\nMax-Forwards: 70\r\n" +
                                Route() + m_dialog + toLine + "CSeq: " + cseq + " ACK\r\n" + Body(ackAnswer);
        SendFrom(m_sip, m_port, ack);
        return true;
    }

    int m_sip;
    bool m_direct;
    uint16_t m_port = 5060;
    AliceCredential m_credential;
    std::string m_dialog;
    std::string m_to;
    std::string m_call;
    std::string m_target;
    std::string m_route;
    int m_cseq = 0;
};

/** One RTP packet of the peer. */
std::string RtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, size_t payloadBytes)
{
    std::string p(12 + payloadBytes, char(0x7F));
    p[0] = char(0x80);
    p[1] = char(payloadType);
    p[2] = char(sequence >> 8);
    p[3] = char(sequence & 0xFF);
    for (int i = 0; i < 4; ++i)
        p[size_t(4 + i)] = char(timestamp >> (24 - 8 * i));
    p[8] = 0x12;
    return p;
}

/** The line's RTP port from its 200's SDP. */
uint16_t AnsweredRtpPort(const std::string& answer)
{
    const size_t m = answer.find("m=audio ");
    return m == std::string::npos ? 0 : uint16_t(std::atoi(answer.c_str() + m + 8));
}

/** The next empty packet of payload type 121 on the socket; false after the timeout. */
bool WaitForKeepAlive(int fd, int timeoutMs)
{
    const uint64_t end = MonotonicMs64() + uint64_t(timeoutMs);
    while (MonotonicMs64() < end) {
        const std::string p = ReceiveDatagram(fd, int(end - MonotonicMs64()) + 1);
        if (p.size() == 12 && (uint8_t(p[1]) & 0x7F) == 121)
            return true;
    }
    return false;
}

/**
 * P (client 3) logged in as a panel and reporting on, kept alive from its login request for as long
 * as the result lives (declared after the panel): however long the case waits on calls and consoles,
 * P's session outlives the receive time-out. Null when the login failed.
 */
std::unique_ptr<PanelKeepAlive> LogInPanelP(TestPanel& panel)
{
    if (!panel.Connect(kDataPort))
        return nullptr;
    panel.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX));
    panel.SendLogin({u"P", u"p"});
    auto keepAlive = std::make_unique<PanelKeepAlive>(panel);
    if (!panel.ReadLogin(60000).accepted)
        return nullptr;
    panel.SendStatusReport(std::vector<uint8_t>(16, 0));
    return keepAlive;
}

size_t Occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST_F(SipLineTest, AVideoOfferAndAnOfferlessInviteAreAnswered)
{
    StartServer({});
    RegisterAlice();
    const uint16_t linePort = LinePort();
    ScriptedCall call;
    std::string answer;

    // Audio with video: both lines answered in their order, the video refused with port 0.
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 10.200.0.2\r\ns=-\r\nc=IN IP4 10.200.0.2\r\nt=0 0\r\n"
                              "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                              "m=video 4002 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n";
    ASSERT_TRUE(call.PlaceWith(linePort, offer, {}, answer)) << answer;
    const size_t audio = answer.find("\r\nm=audio ");
    const size_t video = answer.find("\r\nm=video 0 RTP/AVP 96\r\n");
    ASSERT_NE(audio, std::string::npos) << answer;
    ASSERT_NE(video, std::string::npos) << answer;
    EXPECT_LT(audio, video);
    EXPECT_NE(AnsweredRtpPort(answer), 0);
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Activation ...  Selected Codec: PCMU @ 8 KHz, RTP Source Port"));
    call.Hangup(linePort);
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation"));

    // No offer: the 200 carries the line's, its own codec first, and the ACK the answer.
    ASSERT_TRUE(call.PlaceWith(linePort, {}, "v=0\r\no=- 2 2 IN IP4 10.200.0.2\r\ns=-\r\nc=IN IP4 10.200.0.2\r\nt=0 0\r\n"
                                             "m=audio 4010 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", answer)) << answer;
    EXPECT_NE(answer.find("\r\ns=KAMO\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(" RTP/AVP 0 106 102 100 9 99 8 3 101\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:9 G722/8000\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("iLBC"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=ptime:20\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n"), std::string::npos)
        << answer;
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Activation ...  Selected Codec: PCMA @ 8 KHz", 1, 15000))
        << m_server.Output();
    call.Hangup(linePort);
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation", 2));
}

TEST_F(SipLineTest, SilentPeerGetsKeepAlivesAndTheCallEndsAfterTheRtpTimeout)
{
    StartServer({1, 0, 0, {}, 4});
    RegisterAlice();
    const int rtp = PeerSocket(4000);
    ScriptedCall call;
    std::string answer;
    ASSERT_TRUE(call.Place(LinePort(), 4000, answer, 9, "G722/8000")) << answer;
    ASSERT_NE(answer.find("a=rtpmap:9 G722/8000"), std::string::npos) << answer;

    // Empty packets of payload type 121: the first soon after the answer, the next 3 s later.
    const auto timestamp = [](const std::string& p) {
        return uint32_t(uint8_t(p[4]) << 24 | uint8_t(p[5]) << 16 | uint8_t(p[6]) << 8 | uint8_t(p[7]));
    };
    const std::string first = ReceiveDatagram(rtp, 5000);
    const uint64_t firstMs = MonotonicMs64();
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(uint8_t(first[1]) & 0x7F, 121);
    std::string second;
    while ((second = ReceiveDatagram(rtp, 5000)).size() != 12 && !second.empty()) {
    }
    ASSERT_EQ(second.size(), 12u);
    // The pace shows in the media clock; arrival times, which a busy machine stretches either way,
    // only show that the second packet waited.
    EXPECT_GT(MonotonicMs64() - firstMs, 1500u);
    // G.722's RTP clock: 8 units a millisecond (less the 20 ms frame the timer falls into); a busy
    // machine may send the second late, never early.
    EXPECT_GE(double(timestamp(second) - timestamp(first)), 3000.0 * 8 - 2 * 160.0);
    EXPECT_LT(double(timestamp(second) - timestamp(first)), 2 * 3000.0 * 8);

    // Without a packet from the peer the call ends 4 s after the answer, with a BYE.
    EXPECT_TRUE(call.WaitForBye(10000));
    EXPECT_TRUE(m_server.WaitForErrors("[alice]: SIP session terminated due to no RTP packets ... RTP Timeout: 4"));
    ::close(rtp);
}

TEST_F(SipLineTest, TheDestinationLatchesOnceAndBadPacketsNeitherEndNorDisturbTheCall)
{
    StartServer({1, 0, 0, {}, 4});
    RegisterAlice();
    const int announced = PeerSocket(4000);
    const int sender = PeerSocket(4002);
    const int stranger = PeerSocket(4004);
    ScriptedCall call;
    std::string answer;
    ASSERT_TRUE(call.Place(LinePort(), 4000, answer)) << answer;
    const uint16_t lineRtp = AnsweredRtpPort(answer);
    ASSERT_NE(lineRtp, 0);
    ASSERT_TRUE(WaitForKeepAlive(announced, 5000));

    // The peer speaks from another port than its SDP's: the line follows it there, and only there.
    SendFrom(sender, lineRtp, RtpPacket(0, 1, 160, 160));
    for (uint16_t i = 0; i < 5; ++i)
        SendFrom(stranger, lineRtp, RtpPacket(0, uint16_t(100 + i), 0, 160));
    EXPECT_TRUE(m_server.WaitForErrors("RTP packets from 10.200.0.2:4004 dropped: the call's far end is 10.200.0.2:4002"));

    // Malformed datagrams, an empty and an oversized payload, and a flood of an unknown payload type.
    std::vector<std::string> bad = {std::string(11, char(0x80)), RtpPacket(0, 2, 320, 160), RtpPacket(0, 3, 480, 8),
                                    RtpPacket(0, 4, 640, 4), RtpPacket(0, 5, 800, 0), RtpPacket(0, 6, 960, 1488)};
    bad[1][0] = char(0x40);                  // version 1
    bad[2][0] = char(0x8F);                  // 15 CSRCs in 8 bytes
    bad[3][0] = char(0xA0);                  // padding of 40 in 4 bytes
    bad[3].back() = 40;
    for (const std::string& datagram : bad)
        SendFrom(sender, lineRtp, datagram);
    for (uint16_t i = 0; i < 200; ++i)
        SendFrom(sender, lineRtp, RtpPacket(77, uint16_t(10 + i), 0, 20));
    EXPECT_TRUE(m_server.WaitForErrors("[alice]: ***WARNING*** Invalid RTP packet format"));
    EXPECT_TRUE(m_server.WaitForErrors("[alice]: ERROR: Unexpected payload type: 77 (Packet Length: 20)"));
    EXPECT_LE(Occurrences(m_server.Errors(), "Unexpected payload type: 77"), 2u);
    ASSERT_TRUE(WaitForKeepAlive(sender, 5000));
    EXPECT_TRUE(ReceiveDatagram(stranger, 0).empty());

    // Datagrams that are no RTP keep the call alive past the time-out; silence then ends it.
    const uint64_t until = MonotonicMs64() + 6000;
    while (MonotonicMs64() < until) {
        SendFrom(sender, lineRtp, "not rtp");
        const std::string request = call.NextRequest(500);
        ASSERT_NE(request.rfind("BYE ", 0), 0u) << "the call ended while the peer was alive";
    }
    const uint64_t quiet = MonotonicMs64();
    EXPECT_TRUE(call.WaitForBye(30000));
    // Not at once: the time-out (4 s) ran first; a busy machine may make it later, never sooner.
    EXPECT_GT(MonotonicMs64() - quiet, 2500u);
    for (const int fd : {announced, sender, stranger})
        ::close(fd);
}

TEST_F(SipLineTest, AReInviteMovesTheMediaAndTheOldAddressIsNoLongerHeard)
{
    StartServer({});
    RegisterAlice();
    const int before = PeerSocket(4000);
    const int after = PeerSocket(4002);
    ScriptedCall call;
    std::string answer;
    ASSERT_TRUE(call.Place(LinePort(), 4000, answer)) << answer;
    const uint16_t lineRtp = AnsweredRtpPort(answer);
    ASSERT_TRUE(WaitForKeepAlive(before, 5000));
    SendFrom(before, lineRtp, RtpPacket(0, 1, 0, 160));

    ASSERT_TRUE(call.Move(LinePort(), 4002, answer)) << answer;
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Re-activation ...  Selected Codec: PCMU @ 8 KHz, RTP Source Port: " +
                                       std::to_string(lineRtp) + ", RTP Destination IP Address: 10.200.0.2:4002"))
        << m_server.Output();
    ASSERT_TRUE(WaitForKeepAlive(after, 5000));
    // The old address is dropped, even as the first sender after the move; the new one is heard.
    const uint32_t counted = AliceStatistics().serverPacketsReceived;
    for (uint16_t i = 2; i < 12; ++i)
        SendFrom(before, lineRtp, RtpPacket(0, i, 160u * i, 160));
    for (uint16_t i = 12; i < 22; ++i)
        SendFrom(after, lineRtp, RtpPacket(0, i, 160u * i, 160));
    uint32_t received = counted;
    for (int i = 0; i < 100 && received < counted + 10; ++i) {
        SleepMs(50);
        received = AliceStatistics().serverPacketsReceived;
    }
    EXPECT_EQ(received, counted + 10);
    EXPECT_TRUE(WaitForKeepAlive(after, 5000)) << "the destination stays on the moved address";
    EXPECT_TRUE(call.Hangup(LinePort()));
    ::close(before);
    ::close(after);
}

/** A PCMU packet of 20 ms of a 1 kHz tone, the frame `index` of the stream. */
std::string ToneFrame(uint16_t index)
{
    std::string p = RtpPacket(0, index, 160u * index, 160);
    for (size_t i = 0; i < 160; ++i) {
        const double t = double(160u * index + i) / 8000.0;
        p[12 + i] = char(LinearToUlaw(int16_t(8000 * std::sin(2 * M_PI * 1000.0 * t))));
    }
    return p;
}

/** Whether the voice-activity resource lists alice's label now. */
bool VoiceActivityListsAlice(WebClient& web, const std::string& token)
{
    const HttpAnswer answer = web.Request("GET", "/api/v1/status/voiceactivity", {{"Authorization", token}});
    return answer.status == 200 && answer.body.find("12000") != std::string::npos;
}

/**
 * A scripted peer speaks a 1 kHz tone to alice's line for 2 s, and on while the last look did not
 * find her listed (once she was), so that the tone ends with her listed however a busy machine
 * paced it; when the resource first listed her (ms after the first packet, -1 never) and when it
 * stopped (ms after the last packet left, -1 not within 30 s).
 */
std::pair<int, int> ListedWhileSpeaking(uint16_t linePort)
{
    WebClient web(webfixture::kHttpPort);
    const LoginAnswer login = PostLogin(web, "admin", "");
    EXPECT_EQ(login.status, 200) << login.body;
    const int rtp = PeerSocket(4000);
    ScriptedCall call;
    std::string answer;
    EXPECT_TRUE(call.Place(linePort, 4000, answer)) << answer;
    const uint16_t lineRtp = AnsweredRtpPort(answer);
    EXPECT_TRUE(WaitForKeepAlive(rtp, 5000));
    int listed = -1;
    bool listedNow = false;
    const uint64_t start = MonotonicMs64();
    uint64_t quiet = start;
    for (uint16_t i = 0; i < 100 || (listed >= 0 && !listedNow && MonotonicMs64() < start + 30000); ++i) {
        quiet = MonotonicMs64();
        SendFrom(rtp, lineRtp, ToneFrame(i));
        if (i % 5 == 4) {
            listedNow = VoiceActivityListsAlice(web, login.token);
            if (listedNow && listed < 0)
                listed = int(MonotonicMs64() - start);
        } else {
            listedNow = false;
        }
        while (MonotonicMs64() < start + 20u * (i + 1u))
            SleepMs(1);
    }
    int cleared = -1;
    while (cleared < 0 && MonotonicMs64() < quiet + 30000)
        if (!VoiceActivityListsAlice(web, login.token))
            cleared = int(MonotonicMs64() - quiet);
        else
            SleepMs(20);
    EXPECT_TRUE(call.Hangup(linePort));
    ::close(rtp);
    return {listed, cleared};
}

/** A server whose line takes every audio packet as voice, so that only the delays decide; the listing of a tone. */
class SipLineVoiceActivityTest : public SipLineTest {
protected:
    std::pair<int, int> Listing(uint16_t onDelayMs, uint16_t offDelayMs)
    {
        LineSettings settings;
        settings.extraFlags = SIP_FLAG_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION;
        settings.voiceOnDelayMs = onDelayMs;
        settings.voiceOffDelayMs = offDelayMs;
        StartWithWebAndRegisterAlice(settings);
        return ListedWhileSpeaking(LinePort());
    }
};

TEST_F(SipLineVoiceActivityTest, TheResourceListsTheLineWhileItsFarEndSpeaks)
{
    const auto [listed, cleared] = Listing(100, 600);
    EXPECT_GE(listed, 0) << "never listed while the tone reached the line";
    // Listed until the off-delay (and the 60 ms hold) has passed after the last packet left; a busy
    // machine may clear it later, never sooner, so the bound below is the proof and the clearing
    // itself (within 30 s) shows it ends.
    EXPECT_GE(cleared, 500);
}

TEST_F(SipLineVoiceActivityTest, ADetectionTimeOfZeroNeverListsTheLine)
{
    EXPECT_EQ(Listing(0, 0).first, -1);
}

TEST_F(SipLineTest, AudioFlowsBothWaysWithEveryCodec)
{
    WriteAnswerTone();
    StartServer({1, 0, 0, u"Answer.wav"});
    for (const char* codec : {"PCMA", "PCMU", "G722", "GSM", "opus"}) {
        SCOPED_TRACE(codec);
        // Each agent registers with a contact of its own: the line starts for it and ends with it.
        const size_t ready = Occurrences(m_server.Output(), "[alice]: SIP Client ready for session activation");
        BaresipPeer alice;
        ASSERT_TRUE(alice.Start({"alice", "alice-pw", "10.200.0.1", "udp", true, "alice-auth", codec}, 5070, 440));
        ASSERT_TRUE(alice.WaitForOutput("200 OK (Hallisto SIP Proxy)")) << alice.Output();
        for (int i = 0; i < 1000 && Occurrences(m_server.Output(), "[alice]: SIP Client ready for session activation") == ready; ++i)
            SleepMs(10);
        bool lineRegistered = false;
        for (int i = 0; i < 1000 && !lineRegistered; ++i) {
            lineRegistered = LineRegistered();
            SleepMs(10);
        }
        ASSERT_TRUE(lineRegistered);
        const size_t ended = Occurrences(m_server.Output(), "[alice]: SIP Client Session Deactivation");
        const ClientStatisticsRecord before = AliceStatistics();
        ASSERT_TRUE(alice.Command("dial", kLineCall));
        ASSERT_TRUE(alice.WaitForEvent("CALL_ESTABLISHED")) << alice.Output() << m_server.Errors();
        // The line hears alice: its packets and bytes rise each second.
        ClientStatisticsRecord during{};
        for (int i = 0; i < 100 && during.serverPacketsReceived <= before.serverPacketsReceived + 50; ++i) {
            SleepMs(50);
            during = AliceStatistics();
        }
        EXPECT_GT(during.serverPacketsReceived, before.serverPacketsReceived + 50);
        EXPECT_GT(during.clientSendBytes, before.clientSendBytes);
        // alice hears the answer sound.
        for (int i = 0; i < 1000 && HeardSeconds(alice) < 2.5; ++i)
            SleepMs(10);
        EXPECT_GT(AliceStatistics().clientReceiveBytes, 0u);
        ASSERT_TRUE(alice.Command("hangup"));
        for (int i = 0; i < 1000 && Occurrences(m_server.Output(), "[alice]: SIP Client Session Deactivation") == ended; ++i)
            SleepMs(10);
        const std::vector<std::string> dumps = alice.HeardDumps();
        ASSERT_FALSE(dumps.empty());
        EXPECT_NEAR(DominantFrequency(dumps.back()), 1000, 60);
        // The agent un-registers as it ends, so that the next one is alice's only binding.
        const size_t gone = Occurrences(m_server.Output(), "[alice]: SIP Client De-registration");
        alice.Kill(SIGTERM);
        for (int i = 0; i < 1000 && Occurrences(m_server.Output(), "[alice]: SIP Client De-registration") == gone; ++i)
            SleepMs(10);
    }
}

/** A UDP socket on the server's port of 10.200.0.1, so that the server cannot have it; -1 when taken. */
int TakeServerPort(uint16_t port)
{
    return BoundSocket("10.200.0.1", port);
}

/** A line's hook states as the master controller received them, in order. */
std::vector<int> LineStates(const TrunkMasterSimulator& controller, int client)
{
    std::vector<int> states;
    for (const TrunkMasterSimulator::Message& m : controller.Received(TIF2MC_SIP_LINE_STATUS_MESSAGE))
        for (size_t i = 1; i + 2 < m.payload.size(); i += 3)
            if ((m.payload[i] << 8 | m.payload[i + 1]) == client)
                states.push_back(m.payload[i + 2]);
    return states;
}

std::vector<int> AliceLineStates(const TrunkMasterSimulator& controller)
{
    return LineStates(controller, kAlice);
}

bool WaitForLineStates(const TrunkMasterSimulator& controller, size_t count, int client = kAlice)
{
    return WaitUntil([&] { return LineStates(controller, client).size() >= count; }, 20000);
}

TEST_F(SipLineTest, HookStatesReachTheTelephoneInterfaceAndATakenRtpPortHangsUp)
{
    // alice's line is offered to a master controller as a phone line of its four-wire client P.
    LineSettings settings;
    settings.rtpPort = 30000;
    settings.autoAnswerDelayMs = 1000;
    settings.withPanel = true;
    settings.telephoneInterface = true;
    TrunkMasterSimulator controller;
    ASSERT_TRUE(controller.StartMasterController(kControllerPort, "127.0.0.1", kServerLinkPort));
    StartServer(settings);
    ASSERT_TRUE(controller.WaitForLinkUps(1, 30000));
    controller.Send(MC2TIF_MC_CAPABILITIES_MESSAGE, {0x00, 0x00});
    controller.Send(MC2TIF_STATUS_MESSAGE, {0x01});
    ASSERT_TRUE(WaitForLineStates(controller, 1));
    RegisterAlice();

    // Ringing, off-hook at the answer (and no on-hook before the call is up), on-hook at the end.
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
    // Hung up once the line has taken the call, not in the moment its ACK leaves.
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Activation")) << m_server.Output();
    ASSERT_TRUE(m_alice.Command("hangup"));
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation")) << m_server.Output();
    ASSERT_TRUE(WaitForLineStates(controller, 4));
    EXPECT_EQ(AliceLineStates(controller), (std::vector<int>{0, 1, 2, 0}));

    // The line's fixed RTP port is taken: the call ends at once, with the error line and on-hook.
    const int taken = TakeServerPort(30000);
    ASSERT_GE(taken, 0);
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation due to RTP Error ... Source Port 30000"))
        << m_server.Output();
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_CLOSED")) << m_alice.Output();
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(m_server.Output(), "[alice]: SIP Client Session Deactivation") >= 3; }, 20000))
        << m_server.Output();
    ASSERT_TRUE(WaitForLineStates(controller, 6));
    EXPECT_TRUE(WaitUntil([&] { return AliceLineStates(controller).back() == 0; }, 20000));
    const std::vector<int> states = AliceLineStates(controller);
    EXPECT_EQ(states[4], 1);
    EXPECT_EQ(states.back(), 0) << "the failed call left the line off-hook";
    ::close(taken);

    // Once the port is free the next call works on it.
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
    EXPECT_TRUE(m_server.WaitForOutput("RTP Source Port: 30000"));
}

TEST_F(SipLineTest, ADialSequenceInACallGoesOutAsTelephoneEvents)
{
    LineSettings settings;
    settings.labelType = 101;   // SIP_TELEPHONE_INTERFACE: panels dial through it
    settings.withPanel = true;
    settings.activationDigit = '#';
    StartServer(settings);
    RegisterAlice();
    const int rtp = PeerSocket(4000);
    // Closed on a failed assertion too: a port left bound would fail the cases after this one.
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{rtp};
    ScriptedCall call;
    std::string answer;
    ASSERT_TRUE(call.Place(LinePort(), 4000, answer)) << answer;
    // The line takes dial sequences once its session is active, which may come after the answer.
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Activation")) << m_server.Output();

    TestPanel panel;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInPanelP(panel);
    ASSERT_TRUE(keepAlive);
    std::vector<uint8_t> dial = {uint8_t(12000 & 0xFF), uint8_t(12000 >> 8)};
    for (const char16_t c : std::u16string(u"9P123")) {
        dial.push_back(uint8_t(c));
        dial.push_back(0);
    }
    dial.insert(dial.end(), {0, 0});
    panel.Send(DIAL_SEQUENCE_REQUEST, 0, dial);

    struct Event {
        uint64_t atMs;
        uint32_t timestamp;
        uint8_t code;
        bool end;
        bool marker;
        uint16_t duration;
    };
    std::vector<Event> events;
    const int on = 1;
    ASSERT_EQ(::setsockopt(rtp, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    // A bound on failure only: the sequence takes about 6 s.
    const uint64_t end = MonotonicMs64() + 60000;
    while (events.size() < 50 && MonotonicMs64() < end) {
        // P reports on, as panels do, so that it stays logged in through the 5 s pause.
        panel.SendStatusReport(std::vector<uint8_t>(16, 0));
        if (events.size() == 40)
            panel.SendKey(CONTROL_PANEL_TALK_ON, 12000);
        uint64_t arrivedMs = 0;
        const std::string p = ReceiveStampedDatagram(rtp, 200, arrivedMs);
        if (p.size() != 16 || (uint8_t(p[1]) & 0x7F) != 101)
            continue;
        const auto byte = [&](size_t i) { return uint8_t(p[i]); };
        events.push_back({arrivedMs, uint32_t(byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7)), byte(12),
                          (byte(13) & 0x80) != 0, (byte(1) & 0x80) != 0, uint16_t(byte(14) << 8 | byte(15))});
    }
    std::string received;
    for (const Event& e : events)
        received += FormatText("%llu ms: event %d, ts %u, duration %d%s%s\n", (unsigned long long)(e.atMs - events[0].atMs), e.code,
                           e.timestamp, e.duration, e.marker ? ", marker" : "", e.end ? ", end" : "");
    SCOPED_TRACE("received:\n" + received);
    // Then the activation digit, when P talks to the line.
    ASSERT_EQ(events.size(), 50u) << m_server.Output();
    const std::vector<uint8_t> digits = {9, 1, 2, 3, 11};
    for (size_t d = 0; d < digits.size(); ++d) {
        const Event* e = &events[d * 10];
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(e[i].code, digits[d]) << d << "/" << i;
            EXPECT_EQ(e[i].marker, i < 3) << d << "/" << i;
            EXPECT_EQ(e[i].end, i >= 7) << d << "/" << i;
            EXPECT_EQ(e[i].timestamp, e[0].timestamp) << d << "/" << i;
        }
        EXPECT_EQ(e[0].duration, 160);
        EXPECT_EQ(e[9].duration, 800);
    }
    // 9, a pause of 5 s, then 1, 2 and 3 on timestamps 200 ms apart. The pace shows in the media
    // clock (timestamps and durations), which a busy machine cannot bend; arrival times (the
    // kernel's, which the test thread's turns do not move) prove only that the pause held the
    // digits back.
    EXPECT_GT(events[10].atMs - events[9].atMs, 2500u);
    EXPECT_EQ(events[10].timestamp - events[0].timestamp, (200u + 5000u) * 8);
    for (size_t d = 2; d < 4; ++d)
        EXPECT_EQ(events[d * 10].timestamp - events[d * 10 - 10].timestamp, 200u * 8);
}

/** A telephone-event packet of the peer (payload type 101). */
std::string EventPacket(uint16_t sequence, uint8_t event, bool end)
{
    std::string p = RtpPacket(101, sequence, 8000, 4);
    p[12] = char(event);
    p[13] = char(end ? 0x8A : 0x0A);
    p[14] = 0;
    p[15] = char(160);
    return p;
}

/** A keyed digit as a peer sends it: two start packets and three end packets. */
void SendDigit(int fd, uint16_t toPort, uint16_t& sequence, uint8_t event)
{
    for (int i = 0; i < 5; ++i)
        SendFrom(fd, toPort, EventPacket(sequence++, event, i >= 2));
}

TEST_F(SipLineTest, ReceivedDigitsSelectTheLinesSelectorsAndAudioShowsVoiceActivity)
{
    LineSettings settings;
    settings.withPanel = true;
    settings.extraFlags = SIP_FLAG_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION | SIP_FLAG_VOICE_ACTIVITY_LOGGING;
    StartServer(settings);
    RegisterAlice();
    const int rtp = PeerSocket(4000);
    ScriptedCall call;
    std::string answer;
    ASSERT_TRUE(call.Place(LinePort(), 4000, answer)) << answer;
    const uint16_t lineRtp = AnsweredRtpPort(answer);
    uint16_t sequence = 1;
    // The first keep-alive: the line's RTP socket is open.
    ASSERT_TRUE(WaitForKeepAlive(rtp, 5000));

    // "1" with its end repeated selects selector 1 once: talk and listen to P.
    SendDigit(rtp, lineRtp, sequence, 1);
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: Talk activated for P")) << m_server.Output() << m_server.Errors();
    // A layout entry and a digit past the list change nothing; "0" releases.
    SendDigit(rtp, lineRtp, sequence, 2);
    SendDigit(rtp, lineRtp, sequence, 7);
    SendDigit(rtp, lineRtp, sequence, 0);
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: Talk deactivated for P"));
    EXPECT_TRUE(m_server.WaitForOutput("[alice]: Listen deactivated for"));
    const std::string output = m_server.Output();
    EXPECT_EQ(Occurrences(output, "[alice]: Talk activated for P"), 1u);
    EXPECT_EQ(Occurrences(output, "[alice]: Talk deactivated for P"), 1u);
    EXPECT_LT(output.find("[alice]: Talk activated for P"), output.find("[alice]: Talk deactivated for P"));
    EXPECT_EQ(output.find("Voice Activity Detected"), std::string::npos);

    // Audio packets: voice activity after the detection time.
    for (uint16_t i = 0; i < 25; ++i) {
        SendFrom(rtp, lineRtp, RtpPacket(0, sequence++, 160u * i, 160));
        SleepMs(20);
    }
    EXPECT_TRUE(m_server.WaitForOutput("[alice]: Voice Activity Detected"));

    // A far end keying without end writes a burst of talk and listen lines, then holds them back.
    for (int round = 0; round < 40; ++round) {
        SendDigit(rtp, lineRtp, sequence, 1);
        SendDigit(rtp, lineRtp, sequence, 0);
    }
    SleepMs(CLogRate::kDefaultIntervalMs + 100);
    SendDigit(rtp, lineRtp, sequence, 1);
    EXPECT_TRUE(m_server.WaitForOutput("more talk and listen changes not logged"));
    EXPECT_LE(Occurrences(m_server.Output(), "[alice]: Talk activated for P"), 2 + CClientPort::kSipCrosspointLogBurst / 4);
    ::close(rtp);
}

/** True once the panel has been sent the call notification (on or off) of alice's label. */
bool WaitForAlicesCallNotification(TestPanel& panel, uint16_t messageId)
{
    const uint64_t end = MonotonicMs64() + 60000;
    while (MonotonicMs64() < end) {
        const std::vector<FramedMessage> messages = panel.ReadUntil(messageId, 1000);
        if (!messages.empty() && messages.back().id == messageId && messages.back().payload.size() >= 2 &&
            messages.back().payload[0] == (12000 & 0xFF) && messages.back().payload[1] == (12000 >> 8))
            return true;
    }
    return false;
}

/**
 * P logged in and kept alive (talking to alice when asked), and a scripted call to alice's line on
 * the peer's RTP socket (port 4000) whose digit "1" has her talk and listen to P.
 */
void CallAliceTalkingToP(uint16_t linePort, TestPanel& panel, std::unique_ptr<PanelKeepAlive>& keepAlive, ScriptedCall& call,
                         int& rtp, bool pTalks)
{
    keepAlive = LogInPanelP(panel);
    ASSERT_TRUE(keepAlive);
    if (pTalks)
        panel.SendKey(CONTROL_PANEL_TALK_ON, 12000);
    rtp = PeerSocket(4000);
    std::string answer;
    ASSERT_TRUE(call.Place(linePort, 4000, answer)) << answer;
    ASSERT_TRUE(WaitForKeepAlive(rtp, 30000));
    uint16_t sequence = 1;
    SendDigit(rtp, AnsweredRtpPort(answer), sequence, 1);
    ASSERT_TRUE(WaitForAlicesCallNotification(panel, CALL_NOTIFICATION_ON));
}

TEST_F(SipLineTest, FarEndHangUpsWhileTheLineAndAPanelTalkToEachOtherReleaseTheLinesRouting)
{
    LineSettings settings;
    settings.withPanel = true;
    StartServer(settings);
    RegisterAlice();
    TestPanel panel;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInPanelP(panel);
    ASSERT_TRUE(keepAlive);
    // P talks to alice throughout: data processing routes P's talk while alice's calls come and go.
    panel.SendKey(CONTROL_PANEL_TALK_ON, 12000);
    const int rtp = PeerSocket(4000);
    int calledP = 0;
    for (int round = 0; round < 6; ++round) {
        ScriptedCall call;
        std::string answer;
        ASSERT_TRUE(call.Place(LinePort(), 4000, answer)) << "round " << round << ": " << answer;
        ASSERT_TRUE(WaitForKeepAlive(rtp, 30000)) << "round " << round;
        uint16_t sequence = uint16_t(1 + 100 * round);
        SendDigit(rtp, AnsweredRtpPort(answer), sequence, 1);
        if (round % 2 == 0) {
            // Alice talks to P, then the far end hangs up: her release reaches P.
            ASSERT_TRUE(WaitForAlicesCallNotification(panel, CALL_NOTIFICATION_ON)) << "round " << round;
            ASSERT_TRUE(call.Hangup(0)) << "round " << round;
            EXPECT_TRUE(WaitForAlicesCallNotification(panel, CALL_NOTIFICATION_OFF)) << "round " << round;
            continue;
        }
        // The far end hangs up while data processing resolves alice's digit: however they meet,
        // P is not left called by an ended line.
        ASSERT_TRUE(call.Hangup(0)) << "round " << round;
        // What reaches P within a while after the hang-up, and until its release follows a call
        // (generously: a busy machine may deliver them far apart).
        int on = 0, off = 0;
        const uint64_t seen = MonotonicMs64() + 1500, end = seen + 30000;
        for (uint64_t now = MonotonicMs64(); now < seen || (on > off && now < end); now = MonotonicMs64()) {
            for (const FramedMessage& message : panel.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, 500)) {
                const bool alice = message.payload.size() >= 2 && message.payload[0] == (12000 & 0xFF) && message.payload[1] == (12000 >> 8);
                on += alice && message.id == CALL_NOTIFICATION_ON;
                off += alice && message.id == CALL_NOTIFICATION_OFF;
            }
            panel.SendStatusReport(std::vector<uint8_t>(16, 0));
        }
        EXPECT_EQ(on, off) << "round " << round;
        calledP += on;
    }
    ::close(rtp);
}

/** The server in this process, so that the test can hold data processing's control mutex as a long cycle would. */
class SipLineInProcessTest : public SipLineTest {
protected:
    void StartInProcess(const LineSettings& settings)
    {
        ASSERT_NO_FATAL_FAILURE(WriteConfiguration(settings, m_inProcess.File(kConfigurationFileName)));
        m_inProcess.Start();
        ASSERT_TRUE(m_inProcess.WaitUntilRunning());
        // Devices register once their users are in the registrar.
        ASSERT_TRUE(WaitUntil([this] { return m_debug.Count("SIP registrar and proxy started with the users of 1 SIP devices") > 0; }));
        ASSERT_TRUE(m_alice.Start({"alice", "alice-pw", "10.200.0.1", "udp", true, "alice-auth"}, 5070, 440));
        ASSERT_TRUE(m_alice.WaitForOutput(kRegistered)) << m_alice.Output();
        ASSERT_TRUE(WaitUntil([this] { return LineRegistered(); }, 15000));
    }
    /**
     * Alice calls the line, which P hears, and the test then holds data processing's control mutex
     * as a cycle in progress would: what the line's release of its call waits for.
     */
    void CallAliceAndHoldDataProcessing(TestPanel& panel, std::unique_ptr<PanelKeepAlive>& keepAlive, ScriptedCall& call, int& rtp)
    {
        LineSettings settings;
        settings.withPanel = true;
        ASSERT_NO_FATAL_FAILURE(StartInProcess(settings));
        ASSERT_NO_FATAL_FAILURE(CallAliceTalkingToP(LinePort(), panel, keepAlive, call, rtp, false));
        ASSERT_TRUE(WaitUntil([&] { return GetDataProcessingControlMutex().Acquire(); }, 5000));
    }
    void TearDown() override { m_inProcess.Stop(); }

    DebugCapture m_debug;
    InProcessServer m_inProcess;
};

TEST_F(SipLineInProcessTest, AHangUpReleasesTheLinesRoutingOnlyBesideDataProcessingsCycle)
{
    TestPanel panel;
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ScriptedCall call;
    int rtp = -1;
    // The far end hangs up in the middle of a data-processing cycle: the line's release waits for it.
    ASSERT_NO_FATAL_FAILURE(CallAliceAndHoldDataProcessing(panel, keepAlive, call, rtp));
    CControlMutex& dataProcessing = GetDataProcessingControlMutex();
    const bool hungUp = call.Hangup(0);
    bool releasedMeanwhile = false;
    for (const FramedMessage& message : panel.ReadUntil(CALL_NOTIFICATION_OFF, 1000))
        releasedMeanwhile = releasedMeanwhile || message.id == CALL_NOTIFICATION_OFF;
    dataProcessing.Release();
    EXPECT_TRUE(hungUp);
    EXPECT_FALSE(releasedMeanwhile) << "the routing was released during data processing's cycle";
    EXPECT_TRUE(releasedMeanwhile || WaitForAlicesCallNotification(panel, CALL_NOTIFICATION_OFF));
    ::close(rtp);
}

TEST_F(SipLineInProcessTest, TheStopOfAllLinesWaitsForALineThatCannotEndOnlySoLongAndNamesIt)
{
    TestPanel panel;
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ScriptedCall call;
    int rtp = -1;
    // Data processing's cycle never ends: the line's release of its call, and so its end, waits for it.
    ASSERT_NO_FATAL_FAILURE(CallAliceAndHoldDataProcessing(panel, keepAlive, call, rtp));
    CControlMutex& dataProcessing = GetDataProcessingControlMutex();
    std::future<void> stopped = std::async(std::launch::async, [] { StopAllSipClientThreads(); });
    const bool returned = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const size_t warned = m_debug.Count("SIP lines did not end within");
    const size_t named = m_debug.Count("of their stop (alice)");
    dataProcessing.Release();
    stopped.wait();
    EXPECT_TRUE(returned) << "the stop waited for the line without a bound";
    EXPECT_EQ(warned, 1u);
    EXPECT_EQ(named, 1u);
    // Let go, the late line ends on its own, and says so.
    EXPECT_TRUE(WaitUntil([&] { return CSipClient::GetRunningCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return m_debug.Count("SIP line ended after its stop was no longer waited for") > 0; }));
    ::close(rtp);
}

TEST_F(SipLineInProcessTest, AnIdleLineSleepsUntilASettingOrTheSystemOptionsChange)
{
    LineSettings settings;
    settings.web = true;
    ASSERT_NO_FATAL_FAILURE(StartInProcess(settings));
    ASSERT_TRUE(WaitUntil([this] { return m_debug.Count("Server ready for HTTP connections") > 0; }));
    // Registered and waiting for a call, the line has nothing due: it does not wake on its own (a
    // look once a second would have woken it about five times); the refresh of its registration
    // may fall in between once.
    const uint64_t idle = CSipClient::GetIdleWakeCount();
    SleepMs(5000);
    EXPECT_LE(CSipClient::GetIdleWakeCount() - idle, 1u);

    // Each change stored through the REST API wakes it: its label's options, stored on the web
    // server's thread while the line reads them on each of its turns, and the system options. Each
    // comes in a login of its own, which a busy machine's wait for the line cannot let lapse.
    WebClient web(webfixture::kHttpPort);
    const std::pair<const char*, const char*> changes[] = {
        {"/api/v1/config/clients/12000", R"({"SIP_AUTOMATIC_DIAL_SEQUENCE":"1"})"},
        {"/api/v1/config/clients/12000", R"({"SIP_AUTOMATIC_DIAL_SEQUENCE":"2"})"},
        {"/api/v1/config/system", R"({"PBX_PRIMARY_HOST_NAME":"10.200.0.2"})"},
    };
    for (const auto& [target, body] : changes) {
        const uint64_t before = CSipClient::GetIdleWakeCount();
        ASSERT_EQ(PutJson(web, PostLogin(web, "admin", "").token, target, body), 204) << body;
        EXPECT_TRUE(WaitUntil([&] { return CSipClient::GetIdleWakeCount() > before; })) << body;
    }
}

// One administrator's changes as fast as two addresses send them: the line's label's options, the
// PBX host, and trunks (lines of their own) added, moved and deleted. The line in its call and the
// lines that start and end meanwhile read what the editors store; every request is answered, and
// the call then follows the last change.
TEST_F(SipLineInProcessTest, ALineInACallOutlastsOneAdministratorsFloodOfChangesFromTwoAddresses)
{
    LineSettings settings;
    settings.withPanel = true;
    settings.web = true;
    ASSERT_NO_FATAL_FAILURE(StartInProcess(settings));
    ASSERT_TRUE(WaitUntil([this] { return m_debug.Count("Server ready for HTTP connections") > 0; }));
    TestPanel panel;
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ScriptedCall call;
    int rtp = -1;
    ASSERT_NO_FATAL_FAILURE(CallAliceTalkingToP(LinePort(), panel, keepAlive, call, rtp, true));

    // The line's options, the PBX host, and trunks added and deleted, each from its own address.
    std::atomic<bool> stop{false};
    std::atomic<int> unanswered{0};
    std::atomic<int> refused{0};
    std::atomic<int> done[3] = {};
    const auto flood = [&](int kind) {
        WebClient web(webfixture::kHttpPort, ServerTestAddress(), inet_addr(kind % 2 ? "10.200.0.2" : "10.200.0.1"));
        std::string token = PostLogin(web, "admin", "").token;
        for (int n = 0; !stop.load(); ++n) {
            const auto request = [&](const char* method, const std::string& target, const std::string& body) {
                HttpAnswer answer = web.Request(method, target, {{"Authorization", token}, {"Content-Type", "application/json"}}, body, 60000);
                if (answer.status == 401) {
                    token = PostLogin(web, "admin", "").token;
                    answer = web.Request(method, target, {{"Authorization", token}, {"Content-Type", "application/json"}}, body, 60000);
                }
                if (answer.status == 0)
                    ++unanswered;
                if (answer.status / 100 != 2)
                    ++refused;
                return answer;
            };
            const std::string digit = std::to_string(n % 10);
            if (kind == 0) {
                request("PUT", "/api/v1/config/clients/12000",
                        R"({"SIP_AUTOMATIC_DIAL_SEQUENCE":")" + digit + R"(","DIGIT_TO_SEND_ON_INTERFACE_ACTIVATION":")" + digit +
                            R"(","VOICE_ACTIVITY_DETECTION_TIME_IN_MS":)" + std::to_string(n % 500) + "}");
            } else if (kind == 1) {
                request("PUT", "/api/v1/config/system", R"({"PBX_PRIMARY_HOST_NAME":"10.200.0.)" + std::to_string(2 + n % 2) + R"("})");
            } else {
                const HttpAnswer added = request("POST", "/api/v1/config/clients",
                                                 R"({"LABEL_CATEGORY":"KAMO_CLIENT","LABEL_TYPE":"SIP_DIRECT_IP_TRUNK","SELECTOR_NAME":"t)" + digit +
                                                     R"(","LOGIN_NAME":"t)" + digit + R"(","LOGIN_PASSWORD":"pw"})");
                const size_t at = added.body.find("\"LABEL_ID\":");
                if (at != std::string::npos) {
                    const std::string id = std::to_string(std::atoi(added.body.c_str() + at + 11));
                    request("PUT", "/api/v1/config/clients/" + id, R"({"SIP_TARGET_PRIMARY_HOST":"10.200.0.)" + std::to_string(2 + n % 2) + R"("})");
                    request("DELETE", "/api/v1/config/clients/" + id, "");
                }
            }
            ++done[kind];
        }
    };
    std::vector<std::thread> floods;
    for (int kind = 0; kind < 3; ++kind)
        floods.emplace_back(flood, kind);
    // Each kind goes round 40 times, however long a busy machine takes over it (within the case's
    // time-out, which the waits below share: a case that fails shows the server's lines).
    const uint64_t end = MonotonicMs64() + 150000;
    while (MonotonicMs64() < end && !(done[0] >= 40 && done[1] >= 40 && done[2] >= 40))
        SleepMs(100);
    stop = true;
    for (std::thread& thread : floods)
        thread.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    for (int kind = 0; kind < 3; ++kind)
        EXPECT_GE(done[kind].load(), 40) << kind;

    // The call follows the last change: P's talk ends and starts again, and the far end hears the digits it set.
    {
        WebClient web(webfixture::kHttpPort);
        EXPECT_EQ(PutJson(web, PostLogin(web, "admin", "").token, "/api/v1/config/clients/12000",
                          R"({"DIGIT_TO_SEND_ON_INTERFACE_ACTIVATION":"7","DIGIT_TO_SEND_ON_INTERFACE_DEACTIVATION":"8"})"),
                  204);
    }
    // Each digit within 30 s of its key: what was heard meanwhile goes with a failure, and how many
    // of the line's packets this end missed (gaps in their sequence numbers).
    const auto hear = [&](int digit) {
        std::string heard;
        int packets = 0, missed = 0, last = -1;
        for (const uint64_t end = MonotonicMs64() + 30000; MonotonicMs64() < end;) {
            panel.SendStatusReport(std::vector<uint8_t>(16, 0));
            const std::string p = ReceiveDatagram(rtp, 200);
            if (p.size() < 12)
                continue;
            const int sequence = uint8_t(p[2]) << 8 | uint8_t(p[3]);
            missed += last >= 0 && sequence != ((last + 1) & 0xFFFF) ? 1 : 0;
            last = sequence;
            ++packets;
            if (p.size() == 16 && (uint8_t(p[1]) & 0x7F) == 101) {
                if (int(uint8_t(p[12])) == digit)
                    return testing::AssertionSuccess();
                heard += std::to_string(int(uint8_t(p[12]))) + " ";
            }
        }
        return testing::AssertionFailure() << "no " << digit << " heard in " << packets << " packets (" << missed
                                           << " gaps), only: " << heard;
    };
    panel.SendKey(CONTROL_PANEL_TALK_OFF, 12000);
    ASSERT_TRUE(hear(8));
    panel.SendKey(CONTROL_PANEL_TALK_ON, 12000);
    ASSERT_TRUE(hear(7));

    // The call still ends as the far end hangs up, and the label's deletion ends the line.
    EXPECT_TRUE(call.Hangup(0));
    EXPECT_TRUE(WaitForAlicesCallNotification(panel, CALL_NOTIFICATION_OFF));
    WebClient web(webfixture::kHttpPort);
    const std::string token = PostLogin(web, "admin", "").token;
    EXPECT_EQ(web.Request("DELETE", "/api/v1/config/clients/12000", {{"Authorization", token}}, {}, 60000).status, 204);
    EXPECT_EQ(web.Request("GET", "/api/v1/status/sipregistrations", {{"Authorization", token}}, {}, 60000).status, 200);
    ::close(rtp);
}

/** A console (true) or the REST API (false) deletes alice's label. */
class SipLineDeletionTest : public SipLineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SipLineDeletionTest, DeletingTheLabelDuringACallEndsTheLineWhileTheDeleterGoesOn)
{
    const bool byConsole = GetParam();
    LineSettings settings;
    settings.withPanel = true;
    settings.web = !byConsole;
    StartServer(settings);
    RegisterAlice();
    TestPanel panel;
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ScriptedCall call;
    int rtp = -1;
    ASSERT_NO_FATAL_FAILURE(CallAliceTalkingToP(LinePort(), panel, keepAlive, call, rtp, true));
    // Logged in once the call is up: an administrator's session lapses after a few idle seconds,
    // which a busy machine's call setup may take.
    WebClient web(webfixture::kHttpPort);
    const std::string token = byConsole ? std::string() : PostLogin(web, "admin", "").token;
    ASSERT_EQ(byConsole, token.empty());

    // Alice's label goes while her line is in the call and talks to P; the line hangs up, the far
    // end answers, and the deleter's next request is answered. P stays logged in meanwhile, and the
    // far end waits for the BYE however long a busy machine takes over the console's login.
    {
        std::future<bool> bye = std::async(std::launch::async, [&] { return call.WaitForBye(120000); });
        if (byConsole) {
            TestConsole console;
            ASSERT_TRUE(console.Connect(kDataPort));
            console.StartKeepAlive();
            ASSERT_FALSE(console.Login(u"admin", u"").empty());
            ASSERT_TRUE(console.Send(ADMIN_LABEL_INFO_DELETE, 12000));
            ASSERT_TRUE(console.Send(ADMIN_SIP_REGISTRATIONS_REQUEST, 0));
            const std::vector<FramedMessage> registrations = console.ReadUntil(ADMIN_SIP_REGISTRATIONS_RESPONSE, 60000);
            ASSERT_FALSE(registrations.empty());
            EXPECT_EQ(registrations.back().id, ADMIN_SIP_REGISTRATIONS_RESPONSE);
        } else {
            EXPECT_EQ(web.Request("DELETE", "/api/v1/config/clients/12000", {{"Authorization", token}}).status, 204);
            EXPECT_EQ(web.Request("GET", "/api/v1/status/sipregistrations", {{"Authorization", token}}).status, 200);
        }
        EXPECT_TRUE(bye.get());
        EXPECT_TRUE(m_server.WaitForErrors("[alice]: Ending wait for thread termination.")) << m_server.Errors();
    }
    // The line's routing goes with it.
    EXPECT_TRUE(WaitForAlicesCallNotification(panel, CALL_NOTIFICATION_OFF));
    ::close(rtp);
}

INSTANTIATE_TEST_SUITE_P(Deleters, SipLineDeletionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Console" : "RestApi"; });

TEST_F(SipLineTest, AWrongAccessCodeDigitClosesTheCallAfterFiveSecondsAndTheCodeOpensIt)
{
    LineSettings settings;
    settings.accessCode = "1234";
    StartServer(settings);
    RegisterAlice();
    const int rtp = PeerSocket(4000);
    uint16_t sequence = 1;
    {
        // A digit that does not complete the code leaves 5 s for the rest; then the call ends.
        ScriptedCall call;
        std::string answer;
        ASSERT_TRUE(call.Place(LinePort(), 4000, answer)) << answer;
        ASSERT_TRUE(WaitForKeepAlive(rtp, 5000));
        SendDigit(rtp, AnsweredRtpPort(answer), sequence, 5);
        const uint64_t keyed = MonotonicMs64();
        EXPECT_TRUE(call.WaitForBye(30000));
        // The 5 s ran first; a busy machine may make the end later, never sooner.
        EXPECT_GT(MonotonicMs64() - keyed, 4000u);
    }
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation"));
    // Audio before the code is not taken; "19" then "1234" opens the call, and its audio counts.
    ScriptedCall call;
    std::string answer;
    for (int i = 0; i < 100 && !call.Place(LinePort(), 4000, answer); ++i)
        SleepMs(50);
    ASSERT_EQ(answer.rfind("SIP/2.0 200", 0), 0u) << answer;
    const uint16_t lineRtp = AnsweredRtpPort(answer);
    ASSERT_TRUE(WaitForKeepAlive(rtp, 5000));
    for (uint16_t i = 0; i < 75; ++i) {
        SendFrom(rtp, lineRtp, RtpPacket(0, sequence++, 160u * i, 160));
        SleepMs(20);
    }
    EXPECT_EQ(AliceStatistics().clientSendBytes, 0u);
    for (const uint8_t digit : {1, 9, 1, 2, 3, 4})
        SendDigit(rtp, lineRtp, sequence, digit);
    uint32_t bytes = 0;
    for (uint16_t i = 0; i < 150 && bytes == 0; ++i) {
        SendFrom(rtp, lineRtp, RtpPacket(0, sequence++, 160u * i, 160));
        SleepMs(20);
        if (i % 10 == 9)
            bytes = AliceStatistics().clientSendBytes;
    }
    EXPECT_GT(bytes, 0u);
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

/**
 * INVITEs from 10.200.0.2 to alice's line, and the final answers they get: sent to the proxy (port
 * 5060) for her line, with her device's credential when `credential` is set, or to any other port
 * of the server (the line's own socket) for her line's contact.
 */
class RawSipSender {
public:
    explicit RawSipSender(uint16_t port = 5060, bool credential = true) : m_fd(BindUdp("10.200.0.2", 0)), m_port(port)
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_localPort = ntohs(local.sin_port);
        m_authorize = credential && m_credential.Fetch(m_fd);
    }
    ~RawSipSender() { ::close(m_fd); }

    /** An INVITE to the line; `headers` replace the usual ones from Call-ID on when given. */
    std::string Invite(const std::string& body, const std::string& contentType = "application/sdp", const std::string& headers = {})
    {
        const std::string port = std::to_string(m_localPort);
        const std::string n = port + "-" + std::to_string(++m_count);
        const std::string uri = m_port == 5060 ? std::string(kLineCall) : "sip:alice@10.200.0.1:" + std::to_string(m_port);
        std::string request = "INVITE " + uri + " SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 10.200.0.2:" + port + ";branch=z9hG4bK-bad" + n + "\r\n"
                              "Max-Forwards: 70\r\nFrom: <sip:bad@10.200.0.2>;tag=bad" + n + "\r\n"
                              "To: <sip:*alice@10.200.0.1>\r\n" + (m_authorize ? m_credential.Header("INVITE", uri) : std::string());
        if (headers.empty())
            request += "Call-ID: bad" + n + "@10.200.0.2\r\nCSeq: 1 INVITE\r\nContact: <sip:bad@10.200.0.2:" + port +
                       ">\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        else
            request += headers;
        return request + "\r\n" + body;
    }
    /** Sends the request; the status code of the first final answer, 0 when none came within the time. */
    int Send(const std::string& request, int timeoutMs = 3000)
    {
        SendFrom(m_fd, m_port, request);
        const std::string callId = "bad" + std::to_string(m_localPort) + "-" + std::to_string(m_count) + "@";
        for (const uint64_t end = MonotonicMs64() + uint64_t(timeoutMs); MonotonicMs64() < end;) {
            pollfd p{m_fd, POLLIN, 0};
            char buffer[8192];
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            const std::string answer(buffer, n > 0 ? size_t(n) : 0);
            if (answer.rfind("SIP/2.0 ", 0) != 0 || answer.find(callId) == std::string::npos)
                continue;
            const int code = std::atoi(answer.c_str() + 8);
            if (code >= 200)
                return code;
        }
        return 0;
    }

private:
    int m_fd = -1;
    uint16_t m_port;
    uint16_t m_localPort = 0;
    int m_count = 0;
    AliceCredential m_credential;
    bool m_authorize = false;
};

TEST_F(SipLineTest, MalformedOffersAndInvitesAreRefusedAndTheLineGoesOn)
{
    StartServer({0, 0, 0});   // inbound DISABLED: an offer that negotiates is refused with 403
    RegisterAlice();
    RawSipSender sender;
    const auto sdp = [](const std::string& connection, const std::string& media) {
        return "v=0\r\no=- 1 1 IN IP4 10.200.0.2\r\ns=bad\r\n" + connection + "t=0 0\r\n" + media;
    };
    const std::string c = "c=IN IP4 10.200.0.2\r\n";
    std::string manyFormats = "m=audio 4000 RTP/AVP";
    for (int i = 0; i < 500; ++i)
        manyFormats += " " + std::to_string(i % 128);
    const struct {
        const char* name;
        std::string body;
        int code;
    } offers[] = {
        {"no connection line", sdp("", "m=audio 4000 RTP/AVP 0\r\n"), 403},
        {"unreadable connection address", sdp("c=IN IP4 999.1.x.3\r\n", "m=audio 4000 RTP/AVP 0\r\n"), 403},
        {"port out of range", sdp(c, "m=audio 70000 RTP/AVP 0\r\n"), 488},
        {"port not a number", sdp(c, "m=audio four RTP/AVP 0\r\n"), 488},
        {"500 formats", sdp(c, manyFormats + "\r\n"), 488},
        {"no formats", sdp(c, "m=audio 4000 RTP/AVP\r\n"), 488},
        {"unknown protocol", sdp(c, "m=audio 4000 RTP/XYZ 0\r\n"), 415},
        {"port 0", sdp(c, "m=audio 0 RTP/AVP 0\r\n"), 415},
        {"video only", sdp(c, "m=video 4000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"), 415},
        {"unknown dynamic codec", sdp(c, "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 NOPE/8000\r\n"), 415},
        {"not SDP at all", "hello\r\nworld\r\n", 488},
        {"binary", std::string("v=0\r\n\0\x01\xff", 8), 488},
    };
    for (const auto& offer : offers)
        EXPECT_EQ(sender.Send(sender.Invite(offer.body)), offer.code) << offer.name;

    // INVITEs that are not proper requests: refused or dropped, never fatal.
    const std::string body = sdp(c, "m=audio 4000 RTP/AVP 0\r\n");
    const std::string noCallId = "CSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n";
    const std::string longerThanSent = "Call-ID: long@10.200.0.2\r\nCSeq: 1 INVITE\r\nContent-Length: 5000\r\n";
    const std::string badCseq = "Call-ID: cseq@10.200.0.2\r\nCSeq: x INVITE\r\nContent-Length: 0\r\n";
    for (const std::string& request : {sender.Invite(body, "application/sdp", noCallId),
                                       sender.Invite(body, "application/sdp", longerThanSent),
                                       sender.Invite("", "application/sdp", badCseq), std::string("INVITE\r\n\r\n"),
                                       std::string(1400, 'x')}) {
        const int code = sender.Send(request, 1000);
        EXPECT_TRUE(code == 0 || code == 400) << code << " for " << request.substr(0, 40);
    }

    // The line is alive and still registered, and it still meets a proper offer.
    EXPECT_TRUE(LineRegistered());
    EXPECT_EQ(sender.Send(sender.Invite(body)), 403);
}

TEST_F(SipLineTest, OnlyAlicesDeviceCallsHerLineAndOnlyThroughTheProxy)
{
    StartServer({});
    RegisterAlice();
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 10.200.0.2\r\ns=-\r\nc=IN IP4 10.200.0.2\r\nt=0 0\r\n"
                              "m=audio 4000 RTP/AVP 0\r\n";
    // A stranger on her device's host, without her credential: challenged, never answered.
    RawSipSender stranger(5060, false);
    EXPECT_EQ(stranger.Send(stranger.Invite(offer)), 407);
    // The line's own socket takes no call that did not come through the proxy, nor does the proxy send one there.
    RawSipSender direct(LinePort(), false);
    EXPECT_EQ(direct.Send(direct.Invite(offer)), 403);
    const int fd = BindUdp("10.200.0.2", 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string via = "Via: SIP/2.0/UDP 10.200.0.2:" + std::to_string(ntohs(local.sin_port)) + ";branch=z9hG4bK";
    const std::string common = "Max-Forwards: 70\r\nFrom: <sip:alice@10.200.0.1>;tag=f1\r\nCSeq: 1 ";
    SendFrom(fd, 5060, "INVITE sip:alice@10.200.0.1:" + std::to_string(LinePort()) + " SIP/2.0\r\n" + via +
                                "socket\r\n" + common + "INVITE\r\nTo: <sip:*alice@10.200.0.1>\r\nCall-ID: socket@x\r\n"
                                "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(ReceiveDatagram(fd, 3000).substr(0, 21), "SIP/2.0 403 Forbidden");
    // Nobody but the server registers the line's address, not even her device.
    SendFrom(fd, 5060, "REGISTER sip:10.200.0.1 SIP/2.0\r\n" + via + "register\r\n" + common +
                                "REGISTER\r\nTo: <sip:*alice@10.200.0.1>\r\nCall-ID: register@x\r\n"
                                "Contact: <sip:x@10.200.0.2:5999>\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(ReceiveDatagram(fd, 3000).substr(0, 21), "SIP/2.0 403 Forbidden");
    ::close(fd);
    // Her device, with her credential from any port, is answered.
    RawSipSender device;
    EXPECT_EQ(device.Send(device.Invite(offer)), 200);
}

/** alice's device registering from 10.200.0.2:5092 over UDP with her credential, each REGISTER challenged first. */
class DeviceRegistration {
public:
    DeviceRegistration() : m_fd(PeerSocket(5092)) {}
    ~DeviceRegistration() { ::close(m_fd); }

    /**
     * A REGISTER of her contact here (at `contactPort`) for `seconds` (0 un-registers): the first
     * line of its final answer.
     */
    std::string Register(int seconds, uint16_t contactPort = 5092)
    {
        std::string nonce;
        for (int round = 0; round < 2; ++round) {
            const std::string cseq = std::to_string(++m_cseq);
            std::string authorization;
            if (!nonce.empty()) {
                const std::string response = Md5Hex(Md5Hex("alice-auth:10.200.0.1:alice-pw") + ":" + nonce +
                                                    ":00000001:c0ffee:auth:" + Md5Hex("REGISTER:sip:10.200.0.1"));
                authorization = "Authorization: Digest username=\"alice-auth\", realm=\"10.200.0.1\", nonce=\"" + nonce +
                                "\", uri=\"sip:10.200.0.1\", response=\"" + response +
                                "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c0ffee\"\r\n";
            }
            SendFrom(m_fd, 5060, "REGISTER sip:10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.200.0.2:5092;branch=z9hG4bKdevice" +
                                     cseq + "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@10.200.0.1>;tag=d1\r\n"
                                     "To: <sip:alice@10.200.0.1>\r\nCall-ID: device@10.200.0.2\r\nCSeq: " + cseq +
                                     " REGISTER\r\nContact: <sip:alice@10.200.0.2:" + std::to_string(contactPort) +
                                     ">\r\nExpires: " + std::to_string(seconds) + "\r\n" + authorization +
                                     "Content-Length: 0\r\n\r\n");
            std::string answer;
            while ((answer = ReceiveDatagram(m_fd, 10000)).rfind("SIP/2.0 1", 0) == 0) {
            }
            const std::string first = answer.substr(0, answer.find("\r\n"));
            const size_t at = answer.find("nonce=\"");
            if (round > 0 || answer.rfind("SIP/2.0 401", 0) != 0 || at == std::string::npos)
                return first;
            nonce = answer.substr(at + 7, answer.find('"', at + 7) - at - 7);
        }
        return {};
    }

private:
    int m_fd;
    int m_cseq = 0;
};

TEST_F(SipLineTest, ALineThatEndsLateLeavesTheNewerLineOfItsDeviceItsCredential)
{
    StartServer({});
    DeviceRegistration device;
    ASSERT_EQ(device.Register(3600), "SIP/2.0 200 OK");
    ASSERT_TRUE(WaitUntil([&] { return LinePort() != 0; })) << m_server.Errors();
    const uint16_t oldPort = LinePort();
    // Her device's call to the line, whose BYE it never answers: the line's stop waits on it.
    ScriptedCall call;
    std::string answer;
    ASSERT_TRUE(call.Place(oldPort, 4000, answer)) << answer;

    // The device un-registers and, while the old line still ends, registers again: a newer line
    // of hers starts under the same internal credential before the old one has gone.
    ASSERT_EQ(device.Register(0), "SIP/2.0 200 OK");
    ASSERT_TRUE(m_server.WaitForErrors("[alice]: ***WARNING*** SIP line did not end within", 1, 30000)) << m_server.Errors();
    ASSERT_EQ(device.Register(3600), "SIP/2.0 200 OK");
    ASSERT_TRUE(m_server.WaitForErrors("[alice]: ***WARNING*** SIP line ended after its stop", 1, 30000)) << m_server.Errors();

    // The newer line renews its registration (at 90 % of its 60 s) with that credential: its
    // binding's time left grows again, and its registration never failed.
    int lastLeft = -1;
    bool renewed = false;
    for (const uint64_t end = MonotonicMs64() + 120000; !renewed && MonotonicMs64() < end; SleepMs(500)) {
        int left = -1;
        for (const SipRegistrationRecord& record : ConsoleRegistrations())
            if (std::strcmp(record.addressOfRecord, "*alice@10.200.0.1") == 0 && record.secondsToExpiry > 0)
                left = int(record.secondsToExpiry);
        renewed = lastLeft > 0 && left > lastLeft;
        lastLeft = left;
    }
    EXPECT_TRUE(renewed) << m_server.Errors();
    EXPECT_EQ(m_server.Output().find("[alice]: SIP Registration failed"), std::string::npos) << m_server.Output();
}

TEST_F(SipLineTest, ASecondContactComingAgainAndAgainWritesTheSessionsEndAFewTimesAndCountsTheRest)
{
    StartServer({});
    DeviceRegistration device;
    ASSERT_EQ(device.Register(3600), "SIP/2.0 200 OK");
    ASSERT_TRUE(WaitUntil([&] { return LinePort() != 0; })) << m_server.Errors();
    // Each coming of a second contact of her device ends her line's session, which it has not.
    const std::string note = "[*alice]: Session did not end normally";
    // Each stays a moment, so that the server reads the registrations between its coming and going.
    const auto comeAndGo = [&] {
        ASSERT_EQ(device.Register(3600, 5093), "SIP/2.0 200 OK");
        SleepMs(250);
        ASSERT_EQ(device.Register(0, 5093), "SIP/2.0 200 OK");
        SleepMs(250);
    };
    const uint64_t start = MonotonicMs64();
    for (int round = 0; round < 12; ++round)
        ASSERT_NO_FATAL_FAILURE(comeAndGo());
    ASSERT_TRUE(m_server.WaitForErrors(note, 1, 30000)) << m_server.Errors();
    SleepMs(2000);
    // One note an interval, and one more where the rounds began late in an interval.
    const int intervals = int((MonotonicMs64() - start) / CLogRate::kDefaultIntervalMs);
    EXPECT_LE(CountOccurrences(m_server.Errors(), note), 2 + intervals) << m_server.Errors();
    // What was held back is counted in the next note written.
    const std::regex counted(R"(Session did not end normally[^\n]*\(([1-9][0-9]*) more held back\))");
    bool counts = false;
    for (const uint64_t end = MonotonicMs64() + 90000; !counts && MonotonicMs64() < end; SleepMs(1000)) {
        ASSERT_NO_FATAL_FAILURE(comeAndGo());
        counts = std::regex_search(m_server.Errors(), counted);
    }
    EXPECT_TRUE(counts) << m_server.Errors();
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

TEST_F(SipLineTest, OnTalkRingsUntilTheTalkKeyAndADisconnectRequestEndsTheRinging)
{
    LineSettings settings;
    settings.inbound = 2;   // ON_TALK_SELECTOR_ACTIVATION
    settings.withPanel = true;
    settings.web = true;
    StartServer(settings);
    ASSERT_TRUE(m_server.WaitForOutput("Server ready for HTTP connections"));
    RegisterAlice();
    TestPanel panel;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInPanelP(panel);
    ASSERT_TRUE(keepAlive);
    // P's first report puts it online, where the line's states reach it: its second is answered after that.
    for (int report = 0; report < 2; ++report) {
        panel.SendStatusReport(std::vector<uint8_t>(16, 0));
        const std::vector<FramedMessage> answered = panel.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, 60000);
        ASSERT_TRUE(!answered.empty() && answered.back().id == CLIENT_STATUS_REPORT_RESPONSE) << report;
    }
    // The line's next ringing state as P sees it: 1 on, 0 off, -1 none within the time.
    const auto nextRinging = [&panel] {
        for (const uint64_t end = MonotonicMs64() + 15000; MonotonicMs64() < end;) {
            // P reports on, as panels do, so that it stays logged in.
            panel.SendStatusReport(std::vector<uint8_t>(16, 0));
            const std::vector<FramedMessage> messages = panel.ReadUntil(LINE_STATE_INDICATION, 1000);
            if (!messages.empty() && messages.back().id == LINE_STATE_INDICATION && messages.back().payload.size() == 12 &&
                ReadLe16(messages.back().payload.data()) == 12000 && ReadLe32(messages.back().payload.data() + 4) == 0)
                return int(messages.back().payload[8]);
        }
        return -1;
    };

    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_RINGING")) << m_alice.Output();
    ASSERT_EQ(nextRinging(), 1);
    EXPECT_FALSE(m_alice.WaitForEvent("CALL_ESTABLISHED", 1000));
    panel.SendKey(CONTROL_PANEL_TALK_ON, 12000);
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output();
    EXPECT_EQ(nextRinging(), 0);
    // The caller hangs up once the line has taken the call, not in the moment its ACK leaves.
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Activation")) << m_server.Output();
    ASSERT_TRUE(m_alice.Command("hangup"));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_CLOSED")) << m_alice.Output();
    ASSERT_TRUE(m_server.WaitForOutput("[alice]: SIP Client Session Deactivation")) << m_server.Output();
    panel.SendKey(CONTROL_PANEL_TALK_OFF, 12000);
    ASSERT_TRUE(m_server.WaitForOutput("[P]: Talk deactivated for alice"));

    // Ringing again; a disconnect request for the line ends the call attempt.
    ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_RINGING")) << m_alice.Output();
    ASSERT_EQ(nextRinging(), 1);
    WebClient web(webfixture::kHttpPort);
    const std::string token = PostLogin(web, "admin", "").token;
    EXPECT_EQ(web.Request("PUT", "/api/v1/action/dial/" + std::to_string(kPanelLabel) + "?destination=12000&disconnect",
                          {{"Authorization", token}})
                  .status,
              204);
    EXPECT_EQ(nextRinging(), 0) << m_server.Output();
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_CLOSED")) << m_alice.Output();
}

TEST_F(SipLineTest, TheLineIsListedAsInternalAndFollowsItsLabel)
{
    LineSettings settings;
    settings.withPanel = true;
    ASSERT_NO_FATAL_FAILURE(StartWithWebAndRegisterAlice(settings));
    WebClient web(webfixture::kHttpPort);
    const std::string token = PostLogin(web, "admin", "").token;
    ASSERT_FALSE(token.empty());
    const auto get = [&](const std::string& target) {
        return web.Request("GET", target, {{"Authorization", token}}).body;
    };
    // The line's contact is on the server's own address: hidden as internal; alice's own stays.
    const std::string all = get("/api/v1/status/sipregistrations");
    EXPECT_NE(all.find(R"("SIP_AOR":"*alice@10.200.0.1")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("SIP_AOR":"alice@10.200.0.1")"), std::string::npos) << all;
    const std::string shown = get("/api/v1/status/sipregistrations?hide=internal");
    EXPECT_EQ(shown.find("*alice"), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"("SIP_AOR":"alice@10.200.0.1")"), std::string::npos) << shown;
    // A web control panel has no SIP line: it sees no device's contact.
    const LoginAnswer panel = PostLogin(web, "P", "p", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    for (const char* target : {"/api/v1/status/sipregistrations", "/api/v1/status/sipregistrations?hide=internal"})
        EXPECT_EQ(web.Request("GET", target, {{"Authorization", panel.token}}).body, R"({"SIP_REGISTRATION":[]})");

    // Disabled, the label's line un-registers and stays silent; enabled, it registers again.
    const auto setDisabled = [&](const char* value) {
        return PutJson(web, token, "/api/v1/config/clients/12000", std::string(R"({"LABEL_DISABLED":")") + value + "\"}");
    };
    ASSERT_EQ(setDisabled("ON"), 204);
    bool registered = true;
    for (int i = 0; i < 1000 && registered; ++i) {
        SleepMs(10);
        registered = LineRegistered();
    }
    EXPECT_FALSE(registered);
    ASSERT_EQ(setDisabled("OFF"), 204);
    for (int i = 0; i < 1000 && !registered; ++i) {
        SleepMs(10);
        registered = LineRegistered();
    }
    EXPECT_TRUE(registered) << m_server.Errors();
}

/** Whether the line takes alice's call (false) or places one to her on registration (true). */
class SipLineDescriptorTest : public SipLineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SipLineDescriptorTest, ACallGoesThroughWhileOverAThousandDescriptorsAreOpen)
{
    const bool linePlacesTheCall = GetParam();
    WriteAnswerTone();
    LineSettings settings{1, uint8_t(linePlacesTheCall ? 1 : 0), 0, u"Answer.wav"};
    StartServer(settings);
    // Nine hosts hold their share of SIP connections each, every one of which sent a request.
    const std::string options = "OPTIONS sip:10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 10.200.0.3:5099;branch=z9hG4bKheld\r\n"
                                "Max-Forwards: 70\r\nFrom: <sip:held@10.200.0.1>;tag=h\r\nTo: <sip:held@10.200.0.1>\r\n"
                                "Call-ID: held@10.200.0.3\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    std::vector<std::unique_ptr<RawTcpClient>> held;
    for (int host = 3; host < 12; ++host) {
        const std::string address = "10.200.0." + std::to_string(host);
        ASSERT_TRUE(AddPeerAddress(address));
        for (auto& connection : HoldConnections(address, 5060, 128, options))
            held.push_back(std::move(connection));
    }
    ASSERT_GE(held.size(), 1100u);

    RegisterAlice();
    if (!linePlacesTheCall) {
        ASSERT_TRUE(m_alice.Command("dial", kLineCall));
    }
    ASSERT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED")) << m_alice.Output() << m_server.Errors();
    // The line hears alice over RTP and, when it answered, she hears its answer sound.
    const double toHear = linePlacesTheCall ? 0 : 2.5;
    for (int i = 0; i < 1000 && (AliceStatistics().serverPacketsReceived < 100 || HeardSeconds() < toHear); ++i)
        SleepMs(10);
    EXPECT_GE(AliceStatistics().serverPacketsReceived, 100u) << m_server.Output();
    EXPECT_GE(HeardSeconds(), toHear) << m_server.Output();
    EXPECT_EQ(m_server.Output().find("SIP Client Session Deactivation"), std::string::npos) << m_server.Output();
    EXPECT_EQ(CountClosed(held, 1, 0), 0) << "the held connections stayed";
}

INSTANTIATE_TEST_SUITE_P(TakenAndPlaced, SipLineDescriptorTest, ::testing::Bool());

TEST_F(SipLineTest, AnIdleLineCallsOutOnceItsOutboundActivationBecomesOnRegistration)
{
    ASSERT_NO_FATAL_FAILURE(StartWithWebAndRegisterAlice({}));
    // The line waits for a call and has nothing due; the stored option wakes it, and it calls alice.
    WebClient web(webfixture::kHttpPort);
    const std::string token = PostLogin(web, "admin", "").token;
    ASSERT_EQ(PutJson(web, token, "/api/v1/config/clients/12000", R"({"SIP_OUTBOUND_SESSION_ACTIVATION":"ON_REGISTRATION"})"), 204);
    EXPECT_TRUE(m_alice.WaitForEvent("CALL_ESTABLISHED", 30000)) << m_alice.Output() << m_server.Errors();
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

namespace {

constexpr int kTrunk = 2;
constexpr int kPanel = 3;
constexpr int kTrunkLabel = 12001;

/** A REGISTER that ends the binding. */
bool IsUnregister(const std::string& request)
{
    return request.find("\r\nExpires: 0\r\n") != std::string::npos || request.find(";expires=0") != std::string::npos;
}

/** A second registrar's address: 10.200.0.3 on the namespace's outer end. */
bool AddThirdAddress()
{
    return std::system("ip addr replace 10.200.0.3/24 dev veth1") == 0;
}

/** A server with the registered trunk "trunk" (client 2, target 10.200.0.2) and the panel P (client 3). */
class SipTrunkTest : public ::testing::Test {
protected:
    /** The trunk is a registered one (105) or a direct IP trunk (104); `adjust` changes its SIP options further (calls
     *  in are refused unless it sets ON_CALL_RECEIVED); the trunk's RTP port is assigned from `rtpPort` (the base itself). */
    void StartServer(uint8_t trunkType = 105, const std::function<void(SipClientOptions&)>& adjust = {}, uint16_t rtpPort = 0)
    {
        auto stored = std::make_unique<CConfigurationDataFile>();
        CConfigurationDataFile& file = *stored;
        file.SetConfigurationFilePath(m_dir.File("SystemConfiguration.txt"));
        LabelInfo trunk = MakeLabelRecord(kTrunkLabel, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kTrunk, trunkType, u"trunk");
        file.StoreLabelInfo(kTrunkLabel, &trunk, sizeof trunk);
        file.SetLabelDescription(kTrunkLabel, u"Desk \"7\"\r\nEvil: 1");
        file.SetClientLoginName(kTrunk, u"trunk");
        file.SetClientLoginPassword(kTrunk, u"trunk-pw");
        SipClientOptions& sip = file.GetClientOptionsBlock(kTrunk)->sip;
        sip.targetPrimaryHost.Set("10.200.0.2");
        sip.outboundSession = 2;   // ON_TALK_SELECTOR_ACTIVATION
        sip.inboundSession = 0;
        file.GetSystemOptions().rtpAudioPortBase = rtpPort;
        sip.registrationExpirationTime = 60;
        sip.sipFlags |= SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST;
        file.SetAudioCodec(kTrunk, AUDIO_CODEC_G711_ALAW);
        file.SetAudioEncodeSampleRate(kTrunk, 8000);
        if (adjust)
            adjust(sip);
        LabelInfo panel = MakeLabelRecord(kTrunkLabel + 1, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kPanel, 10, u"P");
        file.StoreLabelInfo(kTrunkLabel + 1, &panel, sizeof panel);
        file.SetClientLoginName(kPanel, u"P");
        file.SetClientLoginPassword(kPanel, u"p");
        if (m_configure)
            m_configure(file);
        ASSERT_EQ(file.Write(), 0);
        stored.reset();
        ASSERT_TRUE(m_server.Start({"--folder", m_dir.Path()}));
        // A sanitized server's start on a busy machine may take longer than the waits for a line's
        // first request: the lines start with the registrar.
        ASSERT_TRUE(m_server.WaitForErrors("SIP registrar and proxy started with the users of"));
    }
    void TearDown() override
    {
        if (m_stopped)
            return;
        m_server.Signal(SIGTERM);
        EXPECT_EQ(m_server.WaitForExit(), 0);
    }
    /** The registrar accepts the trunk, which becomes ready; then P logs in (kept alive) and reports its status. */
    void RegisterTrunkAndLogInPanel(ScriptedSipPeer& registrar, TestPanel& panel, std::unique_ptr<PanelKeepAlive>& keepAlive)
    {
        ASSERT_FALSE(registrar.AnswerUntil("REGISTER", 60000).empty());
        ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation"));
        keepAlive = LogInPanelP(panel);
        ASSERT_TRUE(keepAlive);
    }
    /** Stops the server while the registrar answers; the un-REGISTER it received, empty when none came. */
    std::string StopServerWith(ScriptedSipPeer& registrar)
    {
        m_stopped = true;
        m_server.Signal(SIGTERM);
        const std::string unregister = registrar.AnswerUntil("REGISTER", 10000);
        EXPECT_EQ(m_server.WaitForExit(), 0);
        return unregister;
    }

    /** Starts the server with the trunk's STUN server at 10.200.0.2:3479, where `m_stun` takes the requests and never answers. */
    void StartServerWithSilentStun(uint8_t trunkType)
    {
        m_stun = BindUdp("10.200.0.2", 3479);
        ASSERT_GE(m_stun, 0);
        StartServer(trunkType, [](SipClientOptions& sip) {
            sip.stunServerAddress = inet_addr("10.200.0.2");
            sip.stunServerPort = 3479;
        });
    }
    ~SipTrunkTest() override
    {
        if (m_stun >= 0)
            ::close(m_stun);
    }

    TempDir m_dir;
    ServerProcess m_server;
    std::function<void(CConfigurationDataFile&)> m_configure;   // further settings, made before the server starts
    bool m_stopped = false;   // the test has stopped the server itself
    int m_stun = -1;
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
    EXPECT_GE(MonotonicMs64() - refused, 9000u);
}

TEST_F(SipTrunkTest, AStunServerThatNeverAnswersDelaysRegistrationBySixSeconds)
{
    ScriptedSipPeer registrar(200);
    ASSERT_TRUE(registrar.IsBound());
    StartServerWithSilentStun(105);
    std::vector<uint64_t> requests;
    for (const uint64_t end = MonotonicMs64() + 60000; requests.size() < 3 && MonotonicMs64() < end;) {
        pollfd p{m_stun, POLLIN, 0};
        char buffer[512];
        if (::poll(&p, 1, 100) > 0 && ::recv(m_stun, buffer, sizeof buffer, 0) == 20 && buffer[0] == 0 && buffer[1] == 1)
            requests.push_back(MonotonicMs64());
    }
    ASSERT_EQ(requests.size(), 3u) << m_server.Output();
    EXPECT_GE(requests[2] - requests[0], 3500u);
    ASSERT_FALSE(registrar.AnswerUntil("REGISTER", 15000).empty());
    const uint64_t delay = MonotonicMs64() - requests[0];
    EXPECT_GE(delay, 5500u);
    EXPECT_LT(delay, 9000u);
    EXPECT_TRUE(m_server.WaitForErrors("[trunk]: ***WARNING***: No response from STUN Server!!!!!", 1, 5000)) << m_server.Errors();
    EXPECT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation"));
}

TEST_F(SipTrunkTest, ADirectIpTrunkRegistersWithTheBuiltInRegistrar)
{
    // Its contact is made for the built-in proxy, so a STUN server that never answers is no cause for a warning.
    StartServerWithSilentStun(104);
    EXPECT_TRUE(m_server.WaitForOutput("[trunk]: SIP Direct IP Trunk ready for session activation ...  Address of Record: trunk@10.200.0.1"))
        << m_server.Output() << m_server.Errors();
    EXPECT_EQ(m_server.Errors().find("No response from STUN Server"), std::string::npos) << m_server.Errors();
}

TEST_F(SipTrunkTest, ServerStopUnregistersTheLine)
{
    ScriptedSipPeer registrar(200);
    ASSERT_TRUE(registrar.IsBound());
    StartServer();
    ASSERT_FALSE(registrar.AnswerUntil("REGISTER", 60000).empty());
    ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation"));
    const uint64_t stop = MonotonicMs64();
    m_stopped = true;
    m_server.Signal(SIGTERM);
    const std::string unregister = registrar.AnswerUntil("REGISTER", 10000);
    ASSERT_FALSE(unregister.empty()) << m_server.Output();
    EXPECT_TRUE(unregister.find("\r\nExpires: 0\r\n") != std::string::npos ||
                unregister.find(";expires=0") != std::string::npos)
        << unregister;
    EXPECT_EQ(m_server.WaitForExit(), 0);
    EXPECT_LT(MonotonicMs64() - stop, 2 * uint64_t(CSipUserAgent::kShutdownWaitMs));
}

TEST_F(SipTrunkTest, DialledDigitsCallTheTargetWithTheEscapedDescription)
{
    ScriptedSipPeer target(200);
    ASSERT_TRUE(target.IsBound());
    StartServer();
    TestPanel panel;
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ASSERT_NO_FATAL_FAILURE(RegisterTrunkAndLogInPanel(target, panel, keepAlive));
    std::vector<uint8_t> dial = {uint8_t(kTrunkLabel & 0xFF), uint8_t(kTrunkLabel >> 8)};
    for (const char16_t c : std::u16string(u"1-23 4")) {
        dial.push_back(uint8_t(c));
        dial.push_back(0);
    }
    dial.insert(dial.end(), {0, 0});
    panel.Send(DIAL_SEQUENCE_REQUEST, 0, dial);
    panel.SendKey(CONTROL_PANEL_TALK_ON, kTrunkLabel);

    const std::string invite = target.AnswerUntil("INVITE");
    ASSERT_FALSE(invite.empty()) << m_server.Output();
    EXPECT_EQ(invite.rfind("INVITE sip:1234@10.200.0.2;transport=udp SIP/2.0\r\n", 0), 0u) << invite;
    EXPECT_NE(invite.find("\r\nP-Asserted-Identity: \"Desk \\\"7\\\"Evil: 1\" <sip:trunk@10.200.0.2>\r\n"), std::string::npos) << invite;
    EXPECT_NE(invite.find("\r\nRemote-Party-ID: \"Desk \\\"7\\\"Evil: 1\" <sip:trunk@10.200.0.2>;party=calling;screen=yes;privacy=off\r\n"),
              std::string::npos) << invite;
    EXPECT_EQ(invite.find("\r\nEvil:"), std::string::npos);
    EXPECT_NE(invite.find("m=audio"), std::string::npos);
    EXPECT_TRUE(m_server.WaitForOutput("[trunk]: SIP Invite Session failed ... Response code: 486"));
}

TEST_F(SipTrunkTest, ATrunkCallWhoseRtpPortIsTakenEndsAndLeavesTheTrunkDisconnected)
{
    ScriptedSipPeer registrar(200);
    ASSERT_TRUE(registrar.IsBound());
    StartServer(105, [](SipClientOptions& sip) { sip.inboundSession = 1; }, 30000);
    const std::string registration = registrar.AnswerUntil("REGISTER", 60000);
    ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation"));
    const size_t contact = registration.find("@10.200.0.1:", registration.find("\r\nContact:"));
    ASSERT_NE(contact, std::string::npos) << registration;
    const uint16_t trunkPort = uint16_t(std::atoi(registration.c_str() + contact + 12));
    const int taken = TakeServerPort(30000);
    ASSERT_GE(taken, 0);
    const uint32_t disconnects = StatisticsOf(kTrunk).disconnectCount;
    {
        ScriptedCall call(true);
        std::string answer;
        call.Place(trunkPort, 4000, answer);
        ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Client Session Deactivation due to RTP Error ... Source Port 30000"))
            << m_server.Output();
        ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Client Session Deactivation", 2));
        EXPECT_TRUE(call.WaitForBye(10000));
        const ClientStatisticsRecord failed = StatisticsOf(kTrunk);
        EXPECT_EQ(failed.flags & kClientStatisticsConnected, 0) << "the failed call left the trunk connected";
        EXPECT_EQ(failed.disconnectCount, disconnects + 1);
    }
    ::close(taken);

    // The port is free again: the next call holds it and shows the trunk connected.
    ScriptedCall call(true);
    std::string answer;
    for (int i = 0; i < 100 && !call.Place(trunkPort, 4000, answer); ++i)
        SleepMs(50);
    ASSERT_EQ(answer.rfind("SIP/2.0 200", 0), 0u) << answer;
    EXPECT_TRUE(m_server.WaitForOutput("RTP Source Port: 30000"));
    EXPECT_NE(StatisticsOf(kTrunk).flags & kClientStatisticsConnected, 0);
    EXPECT_TRUE(call.Hangup(trunkPort));
}

TEST_F(SipTrunkTest, ARegisteredTrunksLineTakesRequestsFromItsRegistrarsHostOnly)
{
    ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
    ScriptedSipPeer registrar(200);
    ASSERT_TRUE(registrar.IsBound());
    StartServer(105, [](SipClientOptions& sip) { sip.inboundSession = 1; });
    const std::string registration = registrar.AnswerUntil("REGISTER", 60000);
    ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation"));
    const size_t contact = registration.find("@10.200.0.1:", registration.find("\r\nContact:"));
    ASSERT_NE(contact, std::string::npos) << registration;
    const uint16_t trunkPort = uint16_t(std::atoi(registration.c_str() + contact + 12));

    const int stranger = BindUdp("10.200.0.3", 5091), registrarHost = BindUdp("10.200.0.2", 5091);
    ASSERT_GE(stranger, 0);
    ASSERT_GE(registrarHost, 0);
    const auto request = [trunkPort](const std::string& method, const std::string& host, const std::string& body) {
        const std::string id = method + host;
        return method + " sip:trunk@10.200.0.1:" + std::to_string(trunkPort) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + host +
               ":5091;branch=z9hG4bK" + id + "\r\nMax-Forwards: 70\r\nFrom: <sip:x@" + host + ">;tag=" + id +
               "\r\nTo: <sip:trunk@10.200.0.1>\r\nCall-ID: " + id + "@x\r\nCSeq: 1 " + method +
               "\r\nContact: <sip:x@" + host + ":5091>\r\n" +
               (body.empty() ? std::string() : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto finalAnswer = [](int fd) {
        std::string answer;
        while ((answer = ReceiveDatagram(fd, 5000)).starts_with("SIP/2.0 1")) {
        }
        return answer.substr(0, answer.find("\r\n"));
    };
    // A stranger who found the line's port: its call is refused and its OPTIONS left unanswered,
    // while the same OPTIONS from the registrar's host is answered.
    const std::string offer = "v=0\r\no=- 1 1 IN IP4 10.200.0.3\r\ns=-\r\nc=IN IP4 10.200.0.3\r\nt=0 0\r\n"
                              "m=audio 4000 RTP/AVP 8\r\n";
    SendFrom(stranger, trunkPort, request("INVITE", "10.200.0.3", offer));
    EXPECT_EQ(finalAnswer(stranger), "SIP/2.0 403 Forbidden");
    SendFrom(stranger, trunkPort, request("OPTIONS", "10.200.0.3", {}));
    SendFrom(registrarHost, trunkPort, request("OPTIONS", "10.200.0.2", {}));
    EXPECT_EQ(finalAnswer(registrarHost), "SIP/2.0 200 OK");
    // The refused INVITE's 403 comes again until an ACK that the stranger never sends; no answer
    // to its OPTIONS comes at all.
    for (std::string datagram; !(datagram = ReceiveDatagram(stranger, 1000)).empty();)
        EXPECT_NE(datagram.find("\r\nCSeq: 1 INVITE\r\n"), std::string::npos) << datagram;
    ::close(stranger);
    ::close(registrarHost);

    // The registrar's calls still reach the line.
    ScriptedCall call(true);
    std::string answer;
    ASSERT_TRUE(call.Place(trunkPort, 4000, answer)) << answer;
    EXPECT_TRUE(answer.starts_with("SIP/2.0 200")) << answer;
    EXPECT_TRUE(call.Hangup(trunkPort));
}

TEST_F(SipTrunkTest, RefusedRegistrationAlternatesWithTheSecondaryRegistrarUntilOneAccepts)
{
    // The secondary registrar on a third address of the namespace's outer end.
    ASSERT_TRUE(AddThirdAddress());
    ScriptedSipPeer primary(403);
    ScriptedSipPeer secondary(403, "10.200.0.3");
    ASSERT_TRUE(primary.IsBound());
    ASSERT_TRUE(secondary.IsBound());
    StartServer(105, [](SipClientOptions& sip) { sip.targetSecondaryHost.Set("10.200.0.3"); });

    // Each refusal sends the next REGISTER, 10 s later, to the other registrar; the secondary accepts its second.
    // A REGISTER sent to the wrong one waits in its socket and shows as one that came too soon.
    ScriptedSipPeer* const order[] = {&primary, &secondary, &primary, &secondary};
    std::string accepted;
    uint64_t previous = 0;
    for (size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(i);
        if (i + 1 == std::size(order))
            secondary.SetRegisterCode(200);
        accepted = order[i]->AnswerUntil("REGISTER", i == 0 ? 60000 : 15000);
        ASSERT_FALSE(accepted.empty()) << m_server.Output();
        const uint64_t now = MonotonicMs64();
        if (i > 0) {
            EXPECT_GE(now - previous, 9000u);
        }
        previous = now;
    }
    EXPECT_EQ(accepted.rfind("REGISTER sip:10.200.0.3", 0), 0u) << accepted;
    ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation ... Address of Record: trunk@10.200.0.3"))
        << m_server.Output();
    const std::string output = m_server.Output();
    EXPECT_EQ(Occurrences(output, "[trunk]: SIP Registration failed ... Response code: 403, Reason: Forbidden"), 3u) << output;
    EXPECT_EQ(Occurrences(output, "SIP User Name: trunk, SIP Host Name: 10.200.0.2"), 2u) << output;
    EXPECT_EQ(Occurrences(output, "SIP User Name: trunk, SIP Host Name: 10.200.0.3"), 2u) << output;
    EXPECT_TRUE(primary.AnswerUntil("REGISTER", 500).empty()) << "the primary was asked again";

    // At the stop the trunk un-registers from the registrar that holds its binding.
    const std::string unregister = StopServerWith(secondary);
    EXPECT_TRUE(IsUnregister(unregister)) << unregister;
}

TEST_F(SipTrunkTest, AnIdleTrunkStartsOnThePbxHostAndFollowsItsLabelToItsOwnNewHost)
{
    ASSERT_TRUE(AddThirdAddress());
    ScriptedSipPeer pbx(200);
    ScriptedSipPeer own(200, "10.200.0.3");
    ASSERT_TRUE(pbx.IsBound());
    ASSERT_TRUE(own.IsBound());
    m_configure = [](CConfigurationDataFile& file) { file.SetWebServerHttpPort(webfixture::kHttpPort); };
    // No host of its own and none in the system options: the line has nothing to register with.
    StartServer(105, [](SipClientOptions& sip) { sip.targetPrimaryHost.Set(""); });
    ASSERT_TRUE(m_server.WaitForOutput("Server ready for HTTP connections"));
    // Each change comes in a login of its own: an administrator's session lapses after a few idle
    // seconds, which a busy machine's wait for the line's requests may take.
    WebClient web(webfixture::kHttpPort);
    const auto put = [&](const char* target, const char* body) {
        return PutJson(web, PostLogin(web, "admin", "").token, target, body);
    };

    // Each change wakes the sleeping line: a secondary host of its own leaves it nothing to register
    // with, and the PBX host of the system options then starts it.
    ASSERT_EQ(put("/api/v1/config/clients/12001", R"({"SIP_TARGET_SECONDARY_HOST":"10.200.0.3"})"), 204);
    ASSERT_EQ(put("/api/v1/config/system", R"({"PBX_PRIMARY_HOST_NAME":"10.200.0.2"})"), 204);
    ASSERT_FALSE(pbx.AnswerUntil("REGISTER", 30000).empty()) << m_server.Output();
    ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation ... Address of Record: trunk@10.200.0.2"));
    // Disabled, it un-registers; enabled again, it registers with the host of its own set meanwhile.
    ASSERT_EQ(put("/api/v1/config/clients/12001", R"({"LABEL_DISABLED":"ON"})"), 204);
    const std::string unregister = pbx.AnswerUntil("REGISTER", 30000);
    EXPECT_TRUE(IsUnregister(unregister)) << unregister;
    ASSERT_EQ(put("/api/v1/config/clients/12001", R"({"SIP_TARGET_PRIMARY_HOST":"10.200.0.3"})"), 204);
    ASSERT_EQ(put("/api/v1/config/clients/12001", R"({"LABEL_DISABLED":"OFF"})"), 204);
    const std::string registered = own.AnswerUntil("REGISTER", 30000);
    EXPECT_EQ(registered.rfind("REGISTER sip:10.200.0.3", 0), 0u) << registered << m_server.Output();
}

TEST_F(SipTrunkTest, ALineSlowToEndHoldsNoOtherLineAndItsLateEndLeavesTheNewLineItsSlot)
{
    ScriptedSipPeer pbx(200);
    ASSERT_TRUE(pbx.IsBound());
    m_configure = [](CConfigurationDataFile& file) { file.SetWebServerHttpPort(webfixture::kHttpPort); };
    StartServer();
    ASSERT_FALSE(pbx.AnswerUntil("REGISTER", 60000).empty());
    ASSERT_TRUE(m_server.WaitForOutput("[trunk]: SIP Registered Trunk ready for session activation"));
    // The web server may start after the trunk registered.
    ASSERT_TRUE(m_server.WaitForOutput("Server ready for HTTP connections"));
    // The PBX leaves un-REGISTERs unanswered: a line that stops waits for its user agent's shutdown.
    pbx.HoldUnregisters();
    // The name changes, and a flag of the label with it.
    const auto rename = [&](const char* login, const char* flag) {
        WebClient web(webfixture::kHttpPort);
        const std::string token = PostLogin(web, "admin", "").token;
        return PutJson(web, token, "/api/v1/config/clients/12001",
                       FormatText(R"({"LOGIN_NAME":"%s","USE_DOMAIN_AUTHENTICATION":"%s"})", login, flag));
    };
    // The stopped line's un-REGISTER and the new line's REGISTER, in whichever order a busy machine
    // sends them: the new line does not wait for the old one to begin its stop.
    const auto stoppedAndStarted = [&](const char* stopped, const char* started) {
        const auto isFrom = [](const std::string& request, const char* user) {
            const size_t from = request.find("\r\nFrom:");
            const size_t name = request.find("sip:" + std::string(user) + "@", from);
            return from != std::string::npos && name < request.find("\r\n", from + 2);
        };
        bool unregistered = false, registered = false;
        for (const uint64_t end = MonotonicMs64() + 60000; !(unregistered && registered) && MonotonicMs64() < end;) {
            const std::string request = pbx.AnswerUntil("REGISTER", 1000);
            unregistered = unregistered || (isFrom(request, stopped) && IsUnregister(request));
            registered = registered || (isFrom(request, started) && !IsUnregister(request));
        }
        return unregistered && registered;
    };

    // The renamed trunk's new line registers while the old one still waits on its un-REGISTER.
    ASSERT_EQ(rename("trunk2", "ON"), 204);
    ASSERT_TRUE(stoppedAndStarted("trunk", "trunk2")) << m_server.Output();
    // Before the old line's late end, in the order of the server's own lines, however late the case
    // reads them.
    const char* const registered = "SIP User Name: trunk2, SIP Host Name: 10.200.0.2";
    EXPECT_TRUE(m_server.WaitForErrors(registered, 1, 30000)) << m_server.Errors();
    const std::string errors = m_server.Errors();
    EXPECT_LT(errors.find(registered), errors.find("SIP line ended after its stop")) << errors;
    EXPECT_TRUE(m_server.WaitForErrors("[trunk]: ***WARNING*** SIP line did not end within", 1, 30000)) << m_server.Errors();
    // Its late end leaves the slot to the new line, which the next rename stops. Its shutdown's
    // waits for the un-REGISTER, a quarter second each, wrote one line: the registrar decides how many.
    ASSERT_TRUE(m_server.WaitForErrors("[trunk]: ***WARNING*** SIP line ended after its stop", 1, 30000)) << m_server.Errors();
    EXPECT_EQ(Occurrences(m_server.Errors(), "Waiting for onDumCanBeDeleted() to be called"), 1u) << m_server.Errors();
    ASSERT_EQ(rename("trunk3", "OFF"), 204);
    EXPECT_TRUE(stoppedAndStarted("trunk2", "trunk3")) << m_server.Output();
}

/** The sound of a PCM frame: 'r' quiet, 'o' loud, '-' silent. */
char FrameSound(const AudioDatagramView::Frame& frame)
{
    int peak = 0;
    for (const int16_t sample : PcmSamples(frame.payload))
        peak = std::max(peak, std::abs(int(sample)));
    return peak == 0 ? '-' : peak <= 3000 ? 'r' : 'o';
}

/** The sounds of the panel's frames up to its Audio Stop, with a '?' for the end when it stops without one. */
std::string HeardFrames(TestPanel& panel, int timeoutMs)
{
    std::string heard;
    for (;;) {
        const std::vector<uint8_t> datagram = panel.ReceiveAudio(timeoutMs);
        if (datagram.empty())
            return heard + "?";
        if (datagram.size() == 2)
            return heard;
        for (const AudioDatagramView::Frame& frame : ParseAudioDatagram(datagram).frames)
            heard += FrameSound(frame);
    }
}

/**
 * The sounds from the first loud frame, which may take up to `waitMs` to come (ringback and its
 * pauses before it are passed over), to the panel's Audio Stop, as HeardFrames; "?" when none comes.
 */
std::string HeardFromLoudFrame(TestPanel& panel, int waitMs)
{
    std::string before;
    for (const uint64_t end = MonotonicMs64() + uint64_t(waitMs); before.find('o') == std::string::npos && MonotonicMs64() < end;) {
        const std::vector<uint8_t> datagram = panel.ReceiveAudio(1000);
        if (datagram.size() > 2)
            for (const AudioDatagramView::Frame& frame : ParseAudioDatagram(datagram).frames)
                before += FrameSound(frame);
    }
    if (before.find('o') == std::string::npos)
        return "?";
    return before.substr(before.find('o')) + HeardFrames(panel, 10000);
}

TEST_F(SipTrunkTest, AFailedCallOfAFourWireLineStopsItsRingbackAndPlaysTheReorderToneOnce)
{
    // The trunk is a phone line of a master controller with P as its four-wire client, which hears PCM at the 16 kHz mix rate:
    // a quiet 3 s ringback and a loud 0.5 s reorder tone.
    m_configure = [](CConfigurationDataFile& file) {
        file.SetAssociatedFourWire(kTrunkLabel, kTrunkLabel + 1);
        SystemOptions& system = file.GetSystemOptions();
        system.tifMasterAddress = Ipv4(127, 0, 0, 1);
        system.tifMasterPort = kControllerPort;
        system.tifMasterInterfaceAddress = Ipv4(127, 0, 0, 1);
        system.audioMixSampleRate = 16000;
        system.audioOutputLevelGainStep = 0;
        file.SetAudioCodec(kPanel, AUDIO_CODEC_PCM_20MS);
        file.SetAudioEncodeSampleRate(kPanel, 16000);
        file.SetAudioFramesPerPacket(kPanel, 1);
    };
    std::filesystem::create_directories(m_dir.File("Sound Files"));
    WriteWholeFile(m_dir.File("Sound Files/Ringing.wav"), MakeWaveFile(16000, std::vector<int16_t>(3 * 16000, 1000)));
    WriteWholeFile(m_dir.File("Sound Files/ReorderTone.wav"), MakeWaveFile(16000, std::vector<int16_t>(16000 / 2, 8000)));
    ScriptedSipPeer target(200);
    ASSERT_TRUE(target.IsBound());
    target.HoldInvites();
    TrunkMasterSimulator controller;
    ASSERT_TRUE(controller.StartMasterController(kControllerPort, "127.0.0.1", kServerLinkPort));
    StartServer();
    ASSERT_TRUE(controller.WaitForLinkUps(1, 30000));
    controller.Send(MC2TIF_MC_CAPABILITIES_MESSAGE, {0x00, 0x00});
    controller.Send(MC2TIF_STATUS_MESSAGE, {0x01});
    ASSERT_TRUE(WaitForLineStates(controller, 1, kTrunk)) << "the line was never announced";
    TestPanel panel;
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ASSERT_NO_FATAL_FAILURE(RegisterTrunkAndLogInPanel(target, panel, keepAlive));
    ASSERT_TRUE(panel.OpenAudio(ServerTestAddress(), kDataPort, Ipv4(127, 0, 0, 1)));
    ASSERT_NE(panel.AudioTest(uint16_t(kPanel)), 0);

    // The controller seizes the line and dials 1, 2, 3 and pound: the trunk calls 123, which rings while P hears ringback.
    controller.Send(MC2TIF_DIAL_DROP_REQUEST_MESSAGE, {0, kTrunk, 5, '>', 1, 2, 3, 12});
    const std::string invite = target.AnswerUntil("INVITE");
    ASSERT_EQ(invite.rfind("INVITE sip:123@10.200.0.2;", 0), 0u) << invite << m_server.Output();
    std::string ringback;
    for (const uint64_t end = MonotonicMs64() + 5000; Occurrences(ringback, "r") < 10 && MonotonicMs64() < end;) {
        const std::vector<uint8_t> datagram = panel.ReceiveAudio(1000);
        if (datagram.size() > 2)
            for (const AudioDatagramView::Frame& frame : ParseAudioDatagram(datagram).frames)
                ringback += FrameSound(frame);
    }
    ASSERT_GE(Occurrences(ringback, "r"), 10u) << ringback;

    // The target refuses: the reorder tone starts, however long the refusal takes to arrive, and
    // plays once; no ringback follows it.
    ASSERT_TRUE(target.RefuseHeldInvite(486));
    const std::string heard = HeardFromLoudFrame(panel, 30000);
    ASSERT_EQ(heard.front(), 'o') << "no reorder tone: " << heard;
    EXPECT_EQ(heard.find('r'), std::string::npos) << "ringback after the reorder tone began: " << heard;
    EXPECT_NEAR(double(Occurrences(heard, "o")), 25, 2) << heard;
    EXPECT_NE(heard.back(), '?') << "no Audio Stop: " << heard;
    EXPECT_TRUE(panel.ReceiveAudio(1000).empty()) << "a sound after the reorder tone";
    EXPECT_TRUE(m_server.WaitForOutput("[trunk]: SIP Invite Session failed ... Response code: 486, Reason: Busy Here"));
    // The controller saw the line on-hook, off-hook at the seize and on-hook again at the failure.
    EXPECT_TRUE(WaitForLineStates(controller, 3, kTrunk));
    EXPECT_EQ(LineStates(controller, kTrunk), (std::vector<int>{0, 2, 0}));
    StopServerWith(target);
}

} // namespace
