// A browser client end to end: headless Chromium logs in as the web control panel of p1, signals
// over the server's WebSocket (plain, then TLS after a reload), and its WebRTC audio joins the mix:
// a sound played to its label reaches the page's analyser, and its microphone reaches a test panel
// it talks to. The server runs in-process on the web fixture (WS 81, WSS 444).

#include "common/applicationids.h"
#include "common/messageframe.h"
#include "common/softwareversion.h"
#include "common/audiocodectype.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/clients/webrtcpeerthreads.h"
#include "hallisto/media/webrtc/conductor.h"
#include "platform/clock.h"
#include "support/baresippeer.h"
#include "support/audiosignal.h"
#include "support/chromiumpage.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"
#include "support/processcpu.h"
#include "support/tempdir.h"
#include "support/testpanel.h"
#include "support/verbosedebugfilter.h"
#include "support/wavefile.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace webfixture;

constexpr uint16_t kDataPort = 1000;
constexpr int kPanelClient = 4;
constexpr int kPanelRate = 16000;
constexpr int kAlice = 5;
constexpr int kAliceSineHz = 600;
constexpr const char* kLineCall = "sip:*alice@10.200.0.1";
constexpr const char* kPlainUrl = "ws://10.200.0.1:81/x";
constexpr const char* kTlsUrl = "wss://10.200.0.1:444/x";

/** Bursts of a 1 kHz square wave, as syllables: voice to the detector, 1 kHz to a frequency measure. */
std::vector<int16_t> Microphone(int rate)
{
    std::vector<int16_t> samples(size_t(rate) * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const bool on = (i * 1000 / size_t(rate)) % 250 < 170;
        const bool high = (i * 2000 / size_t(rate)) % 2 == 0;
        samples[i] = on ? int16_t(high ? 8000 : -8000) : 0;
    }
    return samples;
}

/**
 * alice: a softphone line (prefix '*') answered on call, PCMU; her one selector is the browser's
 * label (talk and listen), selected by DTMF only.
 */
void AddAlice(CConfigurationDataFile& c)
{
    AddTestClient(c, {kAlice, 102, u"alice", u"alice|alice-auth", u"alice-pw"});
    SipClientOptions& sip = c.GetClientOptionsBlock(kAlice)->sip;
    sip.userNamePrefix = '*';
    sip.inboundSession = 1;
    sip.sipFlags |= SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION | SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST;
    c.SetAudioCodec(kAlice, AUDIO_CODEC_G711_ULAW);
    c.SetAudioEncodeSampleRate(kAlice, 8000);
    c.SetSipDomainAuthentication(true);
    SelectorAssignments* list = c.GetSelectorAssignmentsBlock(kAlice);
    list->selectorActivation = 3; // by logic inputs, of which none is set: only DTMF selects
    list->entries[0] = {};
    list->entries[0].label = kP1Label;
    list->entries[0].mode = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
    c.SetSelectorCount(kAlice, 1);
}

/** 10.200.0.1, the address ICE gathers on, as /proc/net writes it (also at the end of an IPv6 form). */
constexpr const char* kIceAddressHex = "0100C80A";

/** UDP sockets among the lines of NewDescriptors: a connection's ICE sockets. */
size_t UdpSockets(const std::string& descriptors)
{
    size_t count = 0;
    for (size_t at = descriptors.find(" udp"); at != std::string::npos; at = descriptors.find(" udp", at + 1))
        ++count;
    return count;
}

/** The lines of NewDescriptors whose IP socket is bound to an address other than that one. */
std::string SocketsNotOn(const std::string& descriptors, const std::string& addressHex)
{
    std::istringstream lines(descriptors);
    std::string elsewhere;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string descriptor, arrow, inode, protocol, local;
        fields >> descriptor >> arrow >> inode >> protocol >> local;
        if (protocol.rfind("tcp", 0) != 0 && protocol.rfind("udp", 0) != 0)
            continue;
        const std::string address = local.substr(0, local.find(':'));
        if (address.size() < addressHex.size() || address.compare(address.size() - addressHex.size(), addressHex.size(), addressHex) != 0)
            elsewhere += line + "\n";
    }
    return elsewhere;
}

/** Open descriptors ("fd") or threads ("task") of this process. */
size_t CountOwnEntries(const char* folder)
{
    return ProcessEntries(getpid(), folder);
}

/** The tone's frequency and level as the page's analyser shows them. */
struct PageTone {
    double frequency = 0;
    double levelDb = -1000;
};

class BrowserClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test network's veth interfaces are passed over by ICE unless named.
        SetIceLocalAddresses({"10.200.0.1"});
        WebFixtureOptions options;
        options.configure = [](CConfigurationDataFile& c) {
            c.GetSystemOptions().iceServerHostName.Set("");
            AddTestClient(c, {kPanelClient, 10, u"Panel", u"panel", u"pw"});
            c.SetAudioCodec(kPanelClient, 0);
            c.SetAudioEncodeSampleRate(kPanelClient, kPanelRate);
            c.SetAudioFramesPerPacket(kPanelClient, 1);
            AddAlice(c);
        };
        WriteWebFixtureFolder(m_server.Folder(), options);
        const std::string sounds = m_server.Folder() + "/Sound Files";
        std::filesystem::create_directories(sounds);
        WriteWholeFile(sounds + "/Tone440.wav", MakeWaveFile(16000, MakeTone(16000, 16000 * 4, 440.0, 12000.0)));
        WriteWholeFile(m_microphone.File("microphone.wav"), MakeWaveFile(48000, Microphone(48000)));
        m_server.Start();
        ASSERT_TRUE(m_server.WaitUntilRunning());
        ASSERT_TRUE(WaitForDebug("Server ready for Unsecure Websocket connections"));
        ASSERT_TRUE(WaitForDebug("Server ready for Secure Websocket connections"));
        ASSERT_TRUE(WaitForDebug("Server ready for HTTP connections"));
    }
    void TearDown() override
    {
        m_keepAliveStop = true;
        if (m_keepAlive.joinable())
            m_keepAlive.join();
        m_panel.Close();
        m_server.Stop();
        SetIceLocalAddresses({});
    }

    bool WaitForDebug(const std::string& fragment, size_t count = 1)
    {
        return WaitUntil([&] { return m_debug.Count(fragment) >= count; }, 10000);
    }
    /** The panel logs in with its audio announced, kept alive as panels keep themselves. */
    void JoinPanel()
    {
        ASSERT_TRUE(m_panel.Connect(kDataPort));
        ASSERT_TRUE(m_panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"panel", u"pw"})
                        .accepted);
        ASSERT_TRUE(m_panel.OpenAudio(ServerTestAddress(), kDataPort, Ipv4(127, 0, 0, 1)));
        ASSERT_NE(m_panel.AudioTest(uint16_t(kPanelClient)), 0);
        m_keepAlive = std::thread([this] {
            for (int tick = 0; !m_keepAliveStop; ++tick) {
                if (tick % 100 == 0)
                    m_panel.Send(KEEP_ALIVE_MESSAGE_ID, 3500);
                SleepMs(10);
            }
        });
    }
    /** Chromium started and logged in as p1's web control panel; the session's token. */
    std::string StartBrowser()
    {
        EXPECT_TRUE(m_page.Start(m_microphone.File("microphone.wav"))) << m_page.Stray();
        const web::json::value login =
            m_page.Command(PageCommand("login", {{"http", kHttpUrl}, {"name", "p1"}, {"password", "pw1"}}));
        EXPECT_TRUE(login.at("ok").as_bool()) << login.serialize();
        EXPECT_EQ(login.has_number_field("labelId") ? login.at("labelId").as_integer() : 0, kP1Label);
        return login.has_string_field("token") ? login.at("token").as_string() : std::string();
    }
    bool WaitForPane(const std::string& fragment)
    {
        return WaitUntil([&] { return FindLine(m_server.PaneLines(), fragment) >= 0; }, 10000);
    }
    /** A request of the built-in administrator, logged in afresh: its sessions expire within seconds. */
    HttpAnswer Admin(const std::string& method, const std::string& path)
    {
        WebClient web(kHttpPort);
        const std::string token = PostLogin(web, "admin", "").token;
        return web.Request(method, path, {{"Authorization", token}});
    }
    HttpAnswer PlayTone()
    {
        return Admin("PUT", "/api/v1/action/playsound/x?resource=Tone440.wav&clients=" + std::to_string(kP1Label));
    }
    HttpAnswer Select(const char* key, int label = TestLabelId(kPanelClient))
    {
        return Admin("PUT", "/api/v1/action/selector/" + std::to_string(kP1Label) + "?" + key + "=" + std::to_string(label));
    }
    std::string VoiceActivity() { return Admin("GET", "/api/v1/status/voiceactivity").body; }

    PageTone Tone()
    {
        const web::json::value answer = m_page.Command(PageCommand("tone"));
        PageTone tone;
        if (answer.has_number_field("frequency"))
            tone.frequency = answer.at("frequency").as_double();
        if (answer.has_number_field("level"))
            tone.levelDb = answer.at("level").as_double();
        return tone;
    }
    /** Until the page hears a clear tone near the frequency; false after 10 s. */
    bool PageHears(double frequency)
    {
        return WaitUntil(
            [&] {
                const PageTone tone = Tone();
                return std::abs(tone.frequency - frequency) < 15.0 && tone.levelDb > -70.0;
            },
            10000);
    }
    /** Opens the socket (after a reload of the page) and negotiates; true once ICE connects. */
    bool Join(const char* url, bool reload)
    {
        web::json::value command = PageCommand("join", {{"url", url}});
        command["reload"] = web::json::value::boolean(reload);
        const web::json::value answer = m_page.Command(command, 60000);
        EXPECT_TRUE(answer.has_boolean_field("connected") && answer.at("connected").as_bool())
            << answer.serialize() << "\n" << m_page.Stray();
        return answer.has_boolean_field("connected") && answer.at("connected").as_bool();
    }
    /** About a second of what the panel receives (PCM at its rate); empty when nothing came. */
    std::vector<int16_t> PanelAudio()
    {
        std::vector<int16_t> samples;
        const uint64_t until = MonotonicMs64() + 5000;
        while (samples.size() < size_t(kPanelRate) && MonotonicMs64() < until) {
            const std::vector<uint8_t> datagram = m_panel.ReceiveAudio(500);
            if (datagram.size() <= 8)
                continue;
            for (const AudioDatagramView::Frame& frame : ParseAudioDatagram(datagram).frames) {
                const std::vector<int16_t> pcm = PcmSamples(frame.payload);
                samples.insert(samples.end(), pcm.begin(), pcm.end());
            }
        }
        return samples;
    }
    /** Until the panel hears a clear tone near 1 kHz; the last measure on failure. */
    ::testing::AssertionResult PanelHearsTheMicrophone()
    {
        std::vector<int16_t> heard;
        for (int attempt = 0; attempt < 5; ++attempt) {
            heard = PanelAudio();
            if (heard.size() > size_t(kPanelRate / 2) && std::abs(DominantFrequency(heard, kPanelRate) - 1000.0) < 30.0 &&
                Rms(heard) > 300.0)
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << heard.size() << " samples, " << DominantFrequency(heard, kPanelRate)
                                             << " Hz, RMS " << Rms(heard);
    }
    /** True when the panel receives no audio for a while, after what was under way has drained. */
    bool PanelQuiet()
    {
        return WaitUntil(
            [&] {
                while (!m_panel.ReceiveAudio(0).empty()) {
                }
                return m_panel.ReceiveAudio(400).empty();
            },
            10000);
    }
    VerboseDebugFilter m_verbose;
    DebugCapture m_debug;
    InProcessServer m_server;
    TempDir m_microphone;
    TestPanel m_panel;
    ChromiumPage m_page;
    std::atomic<bool> m_keepAliveStop{false};
    std::thread m_keepAlive;
};

TEST_F(BrowserClientTest, ChromiumJoinsOverWsAndAfterAReloadOverWssWithItsAudioBothWays)
{
    JoinPanel();
    const std::string token = StartBrowser();
    ASSERT_FALSE(token.empty());

    // Plain socket: ICE within 20 s; a sound for the browser's label reaches its page.
    ASSERT_TRUE(Join(kPlainUrl, false));
    ASSERT_EQ(PlayTone().status, 204);
    EXPECT_TRUE(PageHears(440.0)) << "last: " << Tone().frequency << " Hz";

    // Talking to the panel: the panel hears the microphone and the browser shows voice activity.
    ASSERT_EQ(Select("talk_on").status, 204);
    EXPECT_TRUE(PanelHearsTheMicrophone());
    const std::string browserActive = "{\"ID\":" + std::to_string(kP1Label) + "}";
    EXPECT_TRUE(WaitUntil([&] { return VoiceActivity().find(browserActive) != std::string::npos; }, 10000));
    ASSERT_EQ(Select("talk_off").status, 204);
    EXPECT_TRUE(PanelQuiet());
    EXPECT_TRUE(WaitUntil([&] { return VoiceActivity().find(browserActive) == std::string::npos; }, 10000));

    // A reload with the same token: a new TLS socket and a new offer; the old socket's close
    // leaves the new binding in place, so the answer and candidates arrive and audio resumes.
    ASSERT_TRUE(Join(kTlsUrl, true));
    ASSERT_EQ(PlayTone().status, 204);
    EXPECT_TRUE(PageHears(440.0)) << "last: " << Tone().frequency << " Hz";
    ASSERT_EQ(Select("talk_on").status, 204);
    EXPECT_TRUE(PanelHearsTheMicrophone());
    ASSERT_EQ(Select("talk_off").status, 204);

    const web::json::value state = m_page.Command(PageCommand("state"));
    EXPECT_EQ(state.at("offers").as_integer(), 1) << state.serialize();
    EXPECT_GT(state.at("received").as_integer(), 1) << "the answer and candidates";
    EXPECT_EQ(m_debug.Count("on_close called"), 1u) << "the old socket closed";
    EXPECT_EQ(m_debug.Text().find(token), std::string::npos) << "no token in the debug log";
    const std::vector<std::string> activityLogs = ListFiles(m_server.Folder() + "/Activity Logs");
    EXPECT_FALSE(activityLogs.empty());
    for (const std::string& file : activityLogs)
        EXPECT_EQ(ReadUtf16File(file).find(token), std::string::npos) << file;
}

TEST_F(BrowserClientTest, ReloadsAndTheServersStopLeaveNoConnectionsBehind)
{
    const size_t beforePage = CountOwnEntries("fd");
    ASSERT_FALSE(StartBrowser().empty());
    const size_t pageDescriptors = CountOwnEntries("fd") - beforePage; // the page helper's pipes
    const std::map<int, std::string> beforeJoin = ProcessDescriptors(getpid());
    ASSERT_TRUE(Join(kPlainUrl, false));
    const size_t descriptors = CountOwnEntries("fd");
    const std::map<int, std::string> connected = ProcessDescriptors(getpid());
    // The connection's sockets are its ICE address's alone: no UPnP discovery on every interface,
    // whose sockets would also come up late and unsettle the count above.
    EXPECT_EQ(SocketsNotOn(NewDescriptors(beforeJoin, connected), kIceAddressHex), "");
    const size_t iceSockets = UdpSockets(NewDescriptors(beforeJoin, connected));
    ASSERT_GE(iceSockets, 1u);
    const size_t threads = CountOwnEntries("task");

    // Each reload offers new ICE credentials: the server builds a new connection and must free
    // the old one whole (its ICE sockets, DTLS and threads): the ICE sockets left are one
    // connection's, and descriptors and threads stay near what the first connection held.
    constexpr int kReloads = 6;
    for (int reload = 0; reload < kReloads; ++reload)
        ASSERT_TRUE(Join(kPlainUrl, true)) << "reload " << reload;
    EXPECT_EQ(m_debug.Count("An offer with new ICE credentials"), size_t(kReloads));
    EXPECT_TRUE(WaitUntil([&] { return UdpSockets(NewDescriptors(beforeJoin, ProcessDescriptors(getpid()))) <= iceSockets; }, 10000))
        << NewDescriptors(beforeJoin, ProcessDescriptors(getpid()));
    EXPECT_TRUE(WaitUntil([&] { return CountOwnEntries("fd") <= descriptors + 6; }, 10000))
        << descriptors << " descriptors after the first connection, " << CountOwnEntries("fd")
        << " after the reloads; the new ones:\n"
        << NewDescriptors(connected, ProcessDescriptors(getpid()));
    // The media library's thread pool keeps a few idle threads for a while: room for those.
    EXPECT_TRUE(WaitUntil([&] { return CountOwnEntries("task") <= threads + 6; }, 10000))
        << threads << " threads after the first connection, " << CountOwnEntries("task") << " after the reloads";

    // The stop ends every session, and each session's end frees its peer's connection: the
    // process keeps little more than the page helper's pipes.
    m_server.Stop();
    EXPECT_FALSE(WebrtcPeerThreads().HasPeerThread(kP1Client));
    EXPECT_TRUE(WaitUntil([&] { return CountOwnEntries("fd") <= pageDescriptors + 8; }, 10000))
        << CountOwnEntries("fd") << " descriptors after the stop, " << pageDescriptors << " of them the page's";
}

TEST_F(BrowserClientTest, ChromiumAndASipLineHearEachOther)
{
    BaresipPeer alice;
    ASSERT_TRUE(alice.Start({"alice", "alice-pw", "10.200.0.1", "udp", true, "alice-auth"}, 5070, kAliceSineHz));
    ASSERT_TRUE(alice.WaitForOutput("200 OK (Hallisto SIP Proxy) [1 binding]")) << alice.Output();
    ASSERT_FALSE(StartBrowser().empty());
    ASSERT_TRUE(Join(kPlainUrl, false));
    ASSERT_TRUE(WaitForPane("[alice]: SIP Client ready for session activation"));
    ASSERT_TRUE(alice.Command("dial", kLineCall));
    ASSERT_TRUE(alice.WaitForEvent("CALL_ESTABLISHED")) << alice.Output();

    // alice's DTMF selects her selector for the browser: her tone reaches the page.
    ASSERT_TRUE(alice.Command("sndcode", "1"));
    ASSERT_TRUE(WaitForPane("[alice]: Talk activated for p1")) << alice.Output();
    EXPECT_TRUE(PageHears(kAliceSineHz)) << "last: " << Tone().frequency << " Hz";
    ASSERT_TRUE(alice.Command("sndcode", "0"));
    ASSERT_TRUE(WaitForPane("[alice]: Talk deactivated for p1"));

    // The browser talks to alice's line: the last 2 s of her dump come to hold the microphone's 1 kHz.
    ASSERT_EQ(Select("talk_on", TestLabelId(kAlice)).status, 204);
    uint32_t rate = 0;
    const auto lastTwoSeconds = [&] {
        const std::vector<std::string> dumps = alice.HeardDumps();
        std::vector<int16_t> heard = dumps.empty() ? std::vector<int16_t>{} : ReadWaveFile(dumps.back(), rate);
        if (rate == 0 || heard.size() < size_t(rate) * 2)
            return std::vector<int16_t>{};
        return std::vector<int16_t>(heard.end() - std::ptrdiff_t(rate) * 2, heard.end());
    };
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<int16_t> talking = lastTwoSeconds();
        if (!talking.empty() && std::abs(DominantFrequency(talking, int(rate)) - 1000.0) <= 30.0 && Rms(talking) > 300.0)
            return true;
        SleepMs(250);
        return false;
    }, 60000));
    ASSERT_TRUE(alice.Command("hangup"));
    ASSERT_TRUE(WaitForPane("[alice]: SIP Client Session Deactivation"));
    const std::vector<int16_t> talking = lastTwoSeconds();
    ASSERT_FALSE(talking.empty());
    EXPECT_NEAR(DominantFrequency(talking, int(rate)), 1000.0, 30.0);
    EXPECT_GT(Rms(talking), 300.0);
}

} // namespace
