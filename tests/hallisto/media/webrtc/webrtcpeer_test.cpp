// Browser peers in-process: the peer thread and its conductor against a second webrtcbin that
// plays the browser (host candidates in the test namespace, no ICE server). Texts reach the
// thread through PostPeerMessage and leave through a sender that hands them to that browser;
// the test plays the mixer's part on the client's rings.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/media/webrtc/conductor.h"
#include "hallisto/media/webrtc/fakeaudiocapturemodule.h"
#include "hallisto/media/webrtc/peerthreadmessage.h"
#include "hallisto/media/webrtc/peertextsender.h"
#include "hallisto/media/webrtc/webrtcpeerthread.h"
#include "hallisto/core/clients/peermessagetarget.h"
#include "hallisto/core/clients/webrtcpeerthreads.h"
#include "platform/clock.h"
#include "support/audiosignal.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"
#include "support/processcpu.h"
#include "support/verbosedebugfilter.h"
#include "support/webrtcbrowser.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int16_t kClient = 4;

/**
 * Whether the last 500 ms of `audio` carry the tone at the level, within 30 s: a busy machine may
 * leave a stand-in's ring dry for a moment, so a window with gaps is looked at again later.
 */
::testing::AssertionResult HearsTone(const std::function<std::vector<int16_t>()>& audio, int rate, double hz,
                                     double tolerance, double minimumRms)
{
    double lastHz = 0.0, lastRms = 0.0;
    const bool heard = WaitUntil([&] {
        const std::vector<int16_t> samples = audio();
        lastRms = Rms(samples);
        lastHz = lastRms > minimumRms ? DominantFrequency(samples, rate) : 0.0;
        return lastRms > minimumRms && std::abs(lastHz - hz) <= tolerance;
    });
    if (heard)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the last 500 ms: RMS " << lastRms << ", " << lastHz << " Hz";
}

/** The texts the peer sends, kept in order and handed to whichever browser is current. */
class TestTextSender : public IPeerTextSender {
public:
    bool SendTextToPeer(int16_t, const std::string& text) override
    {
        std::lock_guard lock(m_lock);
        if (!m_connected)
            return false;
        m_texts.push_back(text);
        // Under the lock: once Route returns, no text reaches the browser routed before.
        if (m_deliver)
            m_deliver(text);
        return true;
    }
    void Route(std::function<void(const std::string&)> deliver)
    {
        std::lock_guard lock(m_lock);
        m_deliver = std::move(deliver);
    }
    void SetConnected(bool connected)
    {
        std::lock_guard lock(m_lock);
        m_connected = connected;
    }
    std::vector<std::string> Texts() const
    {
        std::lock_guard lock(m_lock);
        return m_texts;
    }

private:
    mutable std::mutex m_lock;
    bool m_connected = true;
    std::vector<std::string> m_texts;
    std::function<void(const std::string&)> m_deliver;
};

class TestPeerFactory : public IWebrtcPeerThreadFactory {
public:
    explicit TestPeerFactory(IPeerTextSender& sender) : m_sender(sender) {}
    std::unique_ptr<CThread> CreatePeerThread(int16_t client) override
    {
        ++created;
        return std::make_unique<CWebrtcPeerThread>(client, m_sender);
    }
    std::atomic<int> created{0};

private:
    IPeerTextSender& m_sender;
};

/** Plays the mixer: a tone into the client's send ring and the receive ring read, every 10 ms. */
class MixerStandIn {
public:
    MixerStandIn(CClientPort& port, int rate, double toneHz) : m_port(port), m_rate(rate), m_tone(toneHz)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~MixerStandIn()
    {
        m_stop = true;
        m_thread.join();
    }
    /** The last `ms` of what was read from the receive ring. */
    std::vector<int16_t> Heard(int ms) const
    {
        std::lock_guard lock(m_lock);
        const size_t count = std::min(m_heard.size(), size_t(m_rate / 1000 * ms));
        return std::vector<int16_t>(m_heard.end() - std::ptrdiff_t(count), m_heard.end());
    }
    size_t HeardSamples() const
    {
        std::lock_guard lock(m_lock);
        return m_heard.size();
    }
    void ClearHeard()
    {
        std::lock_guard lock(m_lock);
        m_heard.clear();
    }
    /** The tone of the frames written from now on. */
    void SetTone(double toneHz) { m_tone.store(toneHz); }

private:
    void Run()
    {
        const int frame = m_rate / 100;
        double toneHz = m_tone.load();
        std::vector<int16_t> tone = MakeTone(m_rate, m_rate, toneHz, 8000.0);
        size_t position = 0;
        std::vector<int16_t> read(size_t(frame) * 4);
        uint64_t due = MonotonicMs64();
        while (!m_stop) {
            if (m_tone.load() != toneHz) {
                toneHz = m_tone.load();
                tone = MakeTone(m_rate, m_rate, toneHz, 8000.0);
            }
            std::vector<int16_t> out(static_cast<size_t>(frame));
            for (int i = 0; i < frame; ++i)
                out[size_t(i)] = tone[(position + size_t(i)) % tone.size()];
            position += size_t(frame);
            m_port.GetSendRing()->ClearPrefillWait(); // as the mixer does before each frame
            m_port.GetSendRing()->Write(out.data(), frame * 2);
            int32_t bytes = int32_t(read.size() * 2);
            m_port.GetReceiveRing()->Read(read.data(), bytes);
            if (bytes > 0) {
                std::lock_guard lock(m_lock);
                m_heard.insert(m_heard.end(), read.begin(), read.begin() + bytes / 2);
            }
            due += 10;
            SleepUntilMs(due);
        }
    }

    CClientPort& m_port;
    const int m_rate;
    std::atomic<double> m_tone;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<int16_t> m_heard;
    std::thread m_thread;
};

class WebrtcPeerTest : public ::testing::Test {
protected:
    WebrtcPeerTest() { WebrtcPeerThreads().SetFactory(&factory); }
    ~WebrtcPeerTest() override
    {
        WebrtcPeerThreads().DeleteWebrtcPeerThread(kClient);
        WebrtcPeerThreads().SetFactory(nullptr);
        mixer.reset();
        SetIceLocalAddresses({});
        DeleteClientPorts();
        SetConfigurationData(nullptr);
        FakeAudioCaptureModule::SetFrameFormat(48000);
    }

    /** A logged-in browser client at the mix rate with its peer thread running. */
    void Prepare(uint32_t rate)
    {
        configuration.GetSystemOptions().audioMixSampleRate = uint16_t(rate);
        configuration.GetSystemOptions().iceServerHostName.Set("");
        // The test network's veth interfaces are passed over by ICE unless named.
        SetIceLocalAddresses({"10.200.0.1"});
        AddTestClient(configuration, {kClient, 10, u"Browser", u"browser", u"pw"});
        SetConfigurationData(&configuration);
        CreateClientPorts(configuration);
        FakeAudioCaptureModule::SetFrameFormat(rate);
        port().SetBrowserClient(true);
        port().GoOnline();
        port().CreateAudioRings();
        port().CreateClientCodec();
        ASSERT_TRUE(WebrtcPeerThreads().StartPeerThread(kClient));
        ASSERT_TRUE(WaitUntil([this] { return Conductor() != nullptr; }, 30000));
    }
    std::shared_ptr<::Conductor> Conductor()
    {
        std::shared_ptr<::Conductor> conductor;
        WebrtcPeerThreads().WithPeerThread(kClient, [&](CThread& thread) {
            conductor = static_cast<CWebrtcPeerThread&>(thread).GetConductor();
        });
        return conductor;
    }
    bool ConductorConnected()
    {
        const std::shared_ptr<::Conductor> conductor = Conductor();
        return conductor && conductor->IsConnected();
    }
    /** A browser whose texts go to the peer and to which the peer's texts go. */
    std::unique_ptr<WebrtcTestBrowser> Connect(double toneHz = 440.0)
    {
        auto browser = std::make_unique<WebrtcTestBrowser>(toneHz);
        WebrtcTestBrowser* target = browser.get();
        sender.Route([target](const std::string& text) { target->Receive(text); });
        EXPECT_TRUE(browser->Start([](const std::string& text) { PostPeerMessage(kClient, text); }));
        return browser;
    }
    bool WaitForLog(const std::string& fragment, size_t count = 1)
    {
        return WaitUntil([&] { return debug.Count(fragment) >= count; }, 30000);
    }
    CClientPort& port() { return *GetClientPort(kClient); }
    /** The peer's log, for a failure's message. */
    std::string Log() const
    {
        std::string log;
        for (const std::string& line : debug.Lines())
            log += line.substr(0, 160) + (line.size() > 160 ? "...\n" : "");
        return log;
    }

    VerboseDebugFilter verbose;
    DebugCapture debug;
    CConfigurationData configuration;
    TestTextSender sender;
    TestPeerFactory factory{sender};
    std::unique_ptr<MixerStandIn> mixer;
};

TEST_F(WebrtcPeerTest, ThreadLivesWithTheSessionAndTakesTextsOnceItsConductorExists)
{
    EXPECT_FALSE(PostPeerMessage(kClient, "{}"));
    EXPECT_EQ(debug.Count("[WebRTC - 4]"), 0u) << "no thread: nothing logged";

    Prepare(16000);
    EXPECT_TRUE(WebrtcPeerThreads().StartPeerThread(kClient));
    EXPECT_EQ(factory.created.load(), 1) << "a second login keeps the thread";
    EXPECT_EQ(Conductor()->GetIceServerAddress(), "");
    EXPECT_EQ(Conductor()->GetClientIndex(), kClient);

    CWebrtcPeerThread unstarted(7, sender);
    unstarted.PostPeerMessage("{}");
    EXPECT_EQ(debug.Count("[WebRTC - 7] Webrtc Peer Thread not initialized"), 1u);
    EXPECT_EQ(unstarted.QueuedMessages(), 0u);

    // Deletion closes the connection, drains the queue and frees the conductor.
    std::weak_ptr<::Conductor> conductor = Conductor();
    for (int i = 0; i < 20; ++i)
        PostPeerMessage(kClient, "not json " + std::to_string(i));
    WebrtcPeerThreads().DeleteWebrtcPeerThread(kClient);
    EXPECT_FALSE(WebrtcPeerThreads().HasPeerThread(kClient));
    EXPECT_TRUE(conductor.expired());
    EXPECT_EQ(debug.Count("Received unknown message. not json"), 20u) << "every queued text handled";
}

TEST_F(WebrtcPeerTest, ATextSentAsTheThreadStartsWaitsForItsConductor)
{
    // A page sends its offer as soon as its login is answered, while the peer thread may still start.
    Prepare(16000);
    WebrtcPeerThreads().DeleteWebrtcPeerThread(kClient);
    ASSERT_TRUE(WebrtcPeerThreads().StartPeerThread(kClient));
    ASSERT_TRUE(PostPeerMessage(kClient, "not json, sent at once"));
    EXPECT_TRUE(WaitForLog("Received unknown message. not json, sent at once"));
    EXPECT_EQ(debug.Count("Webrtc Peer Thread not initialized"), 0u);
}

TEST(WebrtcIceServerAddress, KeepsTheWholeHostName)
{
    const std::string fifty(50, 'h');
    EXPECT_EQ(FormatIceServerAddress(""), "");
    EXPECT_EQ(FormatIceServerAddress("stun.example.net:3478"), "stun:stun.example.net:3478");
    EXPECT_EQ(FormatIceServerAddress(fifty), "stun:" + fifty);
}

TEST_F(WebrtcPeerTest, BadTextsAreLoggedAndDropped)
{
    Prepare(16000);
    const std::string candidate = "candidate:1 1 UDP 2122252543 10.200.0.1 40000 typ host";
    const struct {
        std::string text;
        std::string log;
    } cases[] = {
        {"not json", "Received unknown message. not json"},
        {"[1,2]", "Received unknown message. [1,2]"},
        {std::string(200 * 1024, 'x'), "Received unknown message. xxxx"},
        {R"({"type":"bogus","sdp":"v=0"})", "Unknown SDP type: bogus"},
        {R"({"type":"offer"})", "Can't parse received session description message."},
        {R"({"type":"offer","sdp":42})", "Can't parse received session description message."},
        {R"({"type":"offer","sdp":"garbage"})", "SdpParseError was: "},
        {R"({"type":"offer","sdp":"v=0\r\n"})", "SdpParseError was: "},
        {R"({"type":5,"sdpMid":"0","candidate":"x"})", "Can't parse received message."},
        {R"({"sdpMid":"0","candidate":")" + candidate + R"("})", "Can't parse received message."},
        {R"({"sdpMid":0,"sdpMLineIndex":0,"candidate":")" + candidate + R"("})", "Can't parse received message."},
        {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"bogus"})", "Can't parse received candidate message. "},
        {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":")" + candidate + R"("})", "Failed to apply the received candidate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const size_t before = debug.Count(c.log);
        ASSERT_TRUE(PostPeerMessage(kClient, c.text));
        EXPECT_TRUE(WaitForLog(c.log, before + 1));
    }
    EXPECT_EQ(debug.Count("OpenVideoCaptureDevice failed"), 1u) << "the first text made the one connection, audio only";
    EXPECT_EQ(Conductor()->GetConnectionCount(), 1u);
    EXPECT_TRUE(Conductor()->HasPeerConnection());
}

class WebrtcPeerRateTest : public WebrtcPeerTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WebrtcPeerRateTest, BrowserAndClientHearEachOther)
{
    const uint32_t rate = GetParam();
    Prepare(rate);
    auto browser = Connect(440.0);
    ASSERT_TRUE(browser->WaitConnected(30000)) << "ICE connects within 30 s\n" << Log();
    ASSERT_TRUE(WaitUntil([&] { return ConductorConnected(); }, 30000));

    // The answer leaves first; candidates follow it.
    const std::vector<std::string> texts = sender.Texts();
    ASSERT_FALSE(texts.empty());
    Json::Value first;
    ASSERT_TRUE(Json::Reader().parse(texts[0], first));
    EXPECT_EQ(first["type"].asString(), "answer");
    for (size_t i = 1; i < texts.size(); ++i) {
        Json::Value text;
        ASSERT_TRUE(Json::Reader().parse(texts[i], text));
        EXPECT_TRUE(text.isMember("candidate") && text["sdpMLineIndex"].isInt() && text["sdpMid"].isString()) << texts[i];
    }

    // The client's send ring reaches the browser.
    mixer = std::make_unique<MixerStandIn>(port(), int(rate), 1000.0);
    const size_t start = browser->ReceivedSamples();
    ASSERT_TRUE(WaitUntil([&] { return browser->ReceivedSamples() > start + 48000; }, 30000));
    EXPECT_TRUE(HearsTone([&] { return browser->ReceivedAudio(500); }, WebrtcTestBrowser::kReceiveRate, 1000.0, 50.0, 1000.0));

    // The browser reaches the receive ring while the client talks, with voice activity (seen at
    // once: the client's noise suppression soon learns a steady tone as noise).
    mixer->ClearHeard();
    const uint32_t storedBefore = port().GetReceivedPcmBytes();
    port().SetAudioInputActive(true);
    EXPECT_TRUE(WaitUntil([&] { return GetClientVoiceActivity().Test(uint16_t(kClient)); }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return mixer->HeardSamples() > rate; }, 30000));
    EXPECT_TRUE(HearsTone([&] { return mixer->Heard(500); }, int(rate), 440.0, 30.0, 100.0));

    EXPECT_GT(port().GetReceivedPcmBytes(), storedBefore);

    // Routed nowhere: nothing stored, and the voice goes off. What the ring held before may still
    // reach the mixer, and a frame being decoded at the switch may still land. The capture side
    // takes the browser's frame before it sends the client's in each turn, so once the browser hears
    // a tone written after the switch, every later turn sees the input off.
    const auto heardFrequency = [&] {
        return DominantFrequency(browser->ReceivedAudio(500), WebrtcTestBrowser::kReceiveRate);
    };
    port().SetAudioInputActive(false);
    mixer->SetTone(1500.0);
    EXPECT_TRUE(WaitUntil([&] { return !GetClientVoiceActivity().Test(uint16_t(kClient)); }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return std::abs(heardFrequency() - 1500.0) < 50.0; }, 30000))
        << heardFrequency() << " Hz";
    const uint32_t stored = port().GetReceivedPcmBytes();
    // A second of the browser's audio, ending in a tone written later still, shows the capture side
    // ran on for many turns.
    mixer->SetTone(1000.0);
    const size_t past = browser->ReceivedSamples();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return browser->ReceivedSamples() > past + size_t(WebrtcTestBrowser::kReceiveRate) &&
                   std::abs(heardFrequency() - 1000.0) < 50.0;
        },
        30000))
        << heardFrequency() << " Hz";
    EXPECT_EQ(port().GetReceivedPcmBytes(), stored);
}

INSTANTIATE_TEST_SUITE_P(MixRates, WebrtcPeerRateTest, ::testing::Values(16000u, 32000u, 48000u));

TEST_F(WebrtcPeerTest, AReloadedPageGetsAFreshConnectionWithAudio)
{
    Prepare(32000);
    auto first = Connect(440.0);
    ASSERT_TRUE(first->WaitConnected(30000));
    ASSERT_TRUE(WaitUntil([&] { return ConductorConnected(); }, 30000));

    auto second = Connect(440.0);
    ASSERT_NE(second->Ufrag(), first->Ufrag());
    ASSERT_TRUE(second->WaitConnected(30000));
    EXPECT_EQ(Conductor()->GetConnectionCount(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return ConductorConnected(); }, 30000));
    mixer = std::make_unique<MixerStandIn>(port(), 32000, 1000.0);
    const size_t start = second->ReceivedSamples();
    ASSERT_TRUE(WaitUntil([&] { return second->ReceivedSamples() > start + 48000; }, 30000));
    EXPECT_TRUE(HearsTone([&] { return second->ReceivedAudio(500); }, WebrtcTestBrowser::kReceiveRate, 1000.0, 50.0, 0.0));
}

TEST_F(WebrtcPeerTest, ReloadsAndTheSessionsEndGiveBackEveryConnectionsDescriptorsAndThreads)
{
    const auto descriptors = [] { return ProcessEntries(getpid(), "fd"); };
    const auto threads = [] { return ProcessEntries(getpid(), "task"); };
    // A connection holds a handful of descriptors at each end and a handful of threads; the library's idle
    // thread pools and lazily made globals fit in the margin.
    constexpr size_t kMargin = 6;
    const auto room = [=](size_t idle, size_t connected) {
        return std::max(kMargin, connected > idle ? (connected - idle) / 2 : 0);
    };
    Prepare(16000);
    const size_t idleDescriptors = descriptors();
    const size_t idleThreads = threads();
    auto browser = Connect(440.0);
    ASSERT_TRUE(browser->WaitConnected(30000)) << Log();
    ASSERT_TRUE(WaitUntil([&] { return ConductorConnected(); }, 30000));
    const size_t connectedDescriptors = descriptors();
    const size_t connectedThreads = threads();
    // Between two connections the ICE sockets of both ends vary by a few: half of what the first
    // connection took (at both ends) is room for that, and far below what ten connections left behind hold.
    const size_t descriptorRoom = room(idleDescriptors, connectedDescriptors);
    const size_t threadRoom = room(idleThreads, connectedThreads);

    // Each reloaded page offers new ICE credentials: the old connection must go whole before the new one.
    constexpr uint32_t kReloads = 10;
    for (uint32_t reload = 1; reload <= kReloads; ++reload) {
        browser = Connect(440.0); // the old page goes once its texts are routed to the new one
        ASSERT_TRUE(browser->WaitConnected(30000)) << "reload " << reload << "\n" << Log();
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::shared_ptr<::Conductor> conductor = Conductor();
                return conductor && conductor->GetConnectionCount() == reload + 1 && conductor->IsConnected();
            },
            30000));
    }
    EXPECT_TRUE(WaitUntil([&] { return descriptors() <= connectedDescriptors + descriptorRoom; }, 30000))
        << connectedDescriptors << " descriptors after the first connection, " << descriptors() << " after the reloads";
    EXPECT_TRUE(WaitUntil([&] { return threads() <= connectedThreads + threadRoom; }, 30000))
        << connectedThreads << " threads after the first connection, " << threads() << " after the reloads";

    // The last connection carries the client's audio: the browser hears the tone within 10 s.
    mixer = std::make_unique<MixerStandIn>(port(), 16000, 1000.0);
    const auto heardFrequency = [&] {
        return DominantFrequency(browser->ReceivedAudio(500), WebrtcTestBrowser::kReceiveRate);
    };
    EXPECT_TRUE(WaitUntil([&] { return std::abs(heardFrequency() - 1000.0) < 50.0; }, 30000))
        << "last: " << heardFrequency() << " Hz";

    // The session's end (a logout, a lapsed session, the server's stop) frees the connection whole.
    mixer.reset();
    WebrtcPeerThreads().DeleteWebrtcPeerThread(kClient);
    browser.reset();
    EXPECT_TRUE(WaitUntil([&] { return descriptors() <= idleDescriptors + kMargin; }, 30000))
        << idleDescriptors << " descriptors before the first connection, " << descriptors() << " after the session";
    EXPECT_TRUE(WaitUntil([&] { return threads() <= idleThreads + kMargin; }, 30000))
        << idleThreads << " threads before the first connection, " << threads() << " after the session";
}

TEST(PeerThreadQueueTest, ABrowserThatSendsFasterThanItsPeerReadsIsHeldToABoundedQueue)
{
    CPeerThreadQueue queue;
    for (size_t i = 0; i < CPeerThreadQueue::kMaxPeerTexts; ++i)
        EXPECT_TRUE(queue.PostPeerText("text"));
    EXPECT_FALSE(queue.PostPeerText("one too many"));
    EXPECT_TRUE(queue.PostWork([] {})) << "the media library's work is never refused";
    ASSERT_TRUE(queue.Take());
    EXPECT_TRUE(queue.PostPeerText("room again"));
}

TEST_F(WebrtcPeerTest, LoopbackBringsTheSendAudioBackIntoTheReceiveRing)
{
    Prepare(16000);
    ASSERT_TRUE(PostPeerMessage(kClient, R"({"type":"offer-loopback"})"));
    ASSERT_TRUE(WaitUntil([&] { return ConductorConnected(); }, 30000));
    EXPECT_TRUE(sender.Texts().empty()) << "the looped connection signals in-process";
    port().SetAudioInputActive(true);
    mixer = std::make_unique<MixerStandIn>(port(), 16000, 1000.0);
    ASSERT_TRUE(WaitUntil([&] { return mixer->HeardSamples() > 16000; }, 30000));
    EXPECT_TRUE(HearsTone([&] { return mixer->Heard(500); }, 16000, 1000.0, 50.0, 1000.0));
}

TEST_F(WebrtcPeerTest, TextsForAClosedSocketAreLostOneLogEach)
{
    Prepare(16000);
    sender.SetConnected(false);
    auto browser = Connect(440.0);
    ASSERT_TRUE(WaitForLog("[WebRTC - 4] SendMessagetoRemotePeer FAILED"));
    EXPECT_TRUE(sender.Texts().empty());
}

} // namespace
