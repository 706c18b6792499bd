// Client audio end to end on the test network: panels log in over TCP, announce their audio with
// the Audio Test on the server's audio port of 10.200.0.1, press talk keys that data processing
// resolves, and talk to each other through the receive-buffering thread, their receive threads,
// the mixer and the listener's send thread. The mixer also plays them the sound files of the
// server's "Sound Files" folder: selector sounds and the party-line alert.

#include "common/applicationids.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audiomixerthread.h"
#include "hallisto/core/audio/audioreceivebufferingthread.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/routing/controlmutex.h"
#include "support/audiosignal.h"
#include "support/tempdir.h"
#include "support/wavefile.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"
#include "support/panelkeepalive.h"
#include "support/testpanel.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

enum Clients { ALICE = 0, BOB = 1, CAROL = 2, DAVE = 3, GATE = 4 /* a device interface */ };
constexpr int kMixRate = 16000;
constexpr int kFrameSamples = 320; // 20 ms of PCM (codec 0)
/** The system's output gain step plus Bob's: Bob hears everything doubled. */
constexpr int8_t kSystemOutputStep = 2;
constexpr int8_t kBobOutputStep = -1;
constexpr int kBobTotalStep = kSystemOutputStep + kBobOutputStep;
constexpr int kPartyLine = 0;
constexpr int kPartyLineLabel = 10500;

const uint32_t kServerAddress = Ipv4(10, 200, 0, 1);
const uint32_t kOtherHost = Ipv4(10, 200, 0, 2);
const uint32_t kPanelHost = Ipv4(127, 0, 0, 1); // the panels' TCP sessions come from loopback

uint16_t FreeUdpPort(uint32_t address)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    const uint16_t port = LocalPort(fd);
    close(fd);
    return port;
}

std::unique_ptr<CConfigurationData> MakeConfiguration(uint16_t audioPort)
{
    auto configuration = std::make_unique<CConfigurationData>();
    SystemOptions& system = configuration->GetSystemOptions();
    system.audioMixSampleRate = kMixRate;
    // The port of either role: an earlier test may have left the process in the secondary role.
    system.primaryServerAudioPort = audioPort;
    system.secondaryServerAudioPort = audioPort;
    system.audioOutputLevelGainStep = kSystemOutputStep;
    const std::u16string names[] = {u"Alice", u"Bob", u"Carol", u"Dave", u"Gate"};
    for (int client : {ALICE, BOB, CAROL, DAVE, GATE}) {
        std::u16string login = names[client];
        login[0] = char16_t(login[0] + 32);
        AddTestClient(*configuration, {client, uint8_t(client == GATE ? 50 : 10), names[client], login, u"pw"});
        configuration->SetAudioCodec(client, 0);
        configuration->SetAudioEncodeSampleRate(client, kMixRate);
        configuration->SetAudioFramesPerPacket(client, 1);
        configuration->SetAudioJitterBufferSize(client, 40);
        configuration->SetAudioJitterBufferAutomatic(client, false);
        configuration->SetAudioPacketResequencerDepth(client, 2);
    }
    configuration->SetAudioOutputLevelGainStep(BOB, kBobOutputStep);
    // A party line that alerts its listeners when somebody starts talking to it.
    AddTestPartyLine(*configuration, kPartyLineLabel, kPartyLine, u"Crew");
    configuration->SetPlaySelectorActivationSound(kPartyLineLabel, 1);
    return configuration;
}

int16_t Scaled(int16_t sample, int step = kBobTotalStep)
{
    return int16_t(std::clamp(int32_t(sample) * (1 << step), -32768, 32767));
}

/** A quarter second of a ramp that no other sound of these tests makes. */
std::vector<int16_t> SoundSamples(int16_t base)
{
    std::vector<int16_t> samples(kMixRate / 4);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(base + int16_t(i % 400));
    return samples;
}

class ClientAudioTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_server.StartDataProcessing();
        GetAudioMixerThread().Start();
        m_buffering = std::make_unique<CAudioReceiveBufferingThread>(kServerAddress, "Audio Receive Buffering for IP Address: 10:200:0:1");
        m_buffering->Start();
        ASSERT_TRUE(WaitUntil([&] { return m_debug.Count("Server ready for Orvel connections ... 10.200.0.1:") == 1; }));
    }
    void TearDown() override
    {
        m_keepAlives.clear();
        for (TestPanel* panel : {&m_alice, &m_bob, &m_carol, &m_dave, &m_gate})
            panel->Close();
        // The sessions end (and stop their audio threads) before the pool they take buffers from.
        m_server.ShutDownSessions();
        m_buffering->Stop();
        GetAudioMixerThread().Stop();
    }

    /**
     * Logs the panel in and announces its audio from its own host; the port the server saw (a
     * busy machine may answer the audio test late).
     */
    uint16_t Join(TestPanel& panel, int client, uint32_t audioHost = kPanelHost, int answerTimeoutMs = 30000)
    {
        EXPECT_TRUE(LogIn(panel, client));
        EXPECT_TRUE(panel.OpenAudio(kServerAddress, m_audioPort, audioHost));
        return panel.AudioTest(uint16_t(client), answerTimeoutMs);
    }

    /**
     * Logs the panel in, keeping its session alive from its login request on for the rest of the
     * case: a busy machine may take longer over the login, the audio test and what the case waits
     * for than the session's receive time-out.
     */
    bool LogIn(TestPanel& panel, int client)
    {
        static const std::u16string logins[] = {u"alice", u"bob", u"carol", u"dave", u"gate"};
        if (!panel.Connect(m_server.Port()))
            return false;
        panel.SendApplicationId(client == GATE ? APP_ID_DEVICE_INTERFACE : APP_ID_CONTROL_PANEL_FOR_JAVA,
                                PackedVersion(5, 6, 1, 1, PLATFORM_LINUX));
        panel.SendLogin({logins[client], u"pw"});
        m_keepAlives.push_back(std::make_unique<PanelKeepAlive>(panel));
        return panel.ReadLogin(60000).accepted;
    }

    /**
     * The talker presses its talk key for the listener's label; data processing resolves the
     * crosspoint and hands the listener's new sources to the mixer.
     */
    void Talk(TestPanel& panel, int talker, int listener)
    {
        panel.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(TestLabelId(listener)));
        ASSERT_TRUE(WaitUntil([&] {
            CControlMutexLock lock(GetAudioMixControlMutex());
            return lock.IsHeld() && GetClientPort(listener)->GetMixerSources().Test(uint16_t(talker)) &&
                   GetClientPort(talker)->IsAudioInputActive();
        }));
    }

    struct Voice {
        TestPanel* panel;
        int client;
        std::vector<int16_t> samples;
    };
    /**
     * Sends each voice's samples as 20 ms datagrams at their real pace, packet IDs from 1, then
     * Audio Stop. Voices sent together leave side by side, from one thread: no talker starts late.
     */
    static void Speak(const std::vector<Voice>& voices)
    {
        auto due = std::chrono::steady_clock::now();
        uint16_t packetId = 1;
        for (size_t at = 0;; at += kFrameSamples) {
            bool sent = false;
            for (const Voice& voice : voices) {
                if (at + kFrameSamples > voice.samples.size())
                    continue;
                std::vector<int16_t> frame(voice.samples.begin() + long(at), voice.samples.begin() + long(at + kFrameSamples));
                voice.panel->SendAudio(MakeAudioDatagram(uint16_t(voice.client), packetId, {PcmPayload(frame)}));
                sent = true;
            }
            if (!sent)
                break;
            ++packetId;
            due += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(due);
        }
        for (const Voice& voice : voices)
            voice.panel->SendAudioStop(uint16_t(voice.client));
    }
    static void Speak(TestPanel& panel, int client, const std::vector<int16_t>& samples) { Speak({{&panel, client, samples}}); }

    /**
     * The listener's datagrams up to its Audio Stop (included as the last, 2 bytes). Given
     * `spoken`, up to the first Audio Stop once it is set: the streams before are heard too.
     */
    static std::vector<std::vector<uint8_t>> ListenUntilStop(TestPanel& panel, const std::atomic<bool>* spoken = nullptr)
    {
        std::vector<std::vector<uint8_t>> datagrams;
        for (;;) {
            std::vector<uint8_t> datagram = panel.ReceiveAudio(2000);
            if (datagram.empty())
                return datagrams;
            datagrams.push_back(datagram);
            if (datagram.size() == 2 && (!spoken || spoken->load()))
                return datagrams;
        }
    }

    /** The samples of every frame, checking that the datagrams are well-formed and in sequence. */
    static std::vector<int16_t> Samples(const std::vector<std::vector<uint8_t>>& datagrams, int client)
    {
        std::vector<int16_t> samples;
        uint16_t expectedId = 0;
        for (const auto& bytes : datagrams) {
            if (bytes.size() == 2)
                continue;
            const AudioDatagramView datagram = ParseAudioDatagram(bytes);
            EXPECT_EQ(datagram.clientIndex, client);
            EXPECT_NE(datagram.crc, 0);
            EXPECT_TRUE(datagram.crcValid);
            EXPECT_TRUE(datagram.wellFormed);
            for (const auto& frame : datagram.frames) {
                // A stream starts at packet 1; a later stream of the same send thread goes on from its last.
                if (expectedId == 0 && frame.packetId != 0)
                    expectedId = frame.packetId;
                EXPECT_EQ(frame.packetId, expectedId++);
                const std::vector<int16_t> pcm = PcmSamples(frame.payload);
                EXPECT_EQ(pcm.size(), size_t(kFrameSamples));
                samples.insert(samples.end(), pcm.begin(), pcm.end());
            }
        }
        return samples;
    }

    /**
     * Every non-zero stretch of the heard samples lies in `expected`, piece by piece: a talker's
     * ring that overflowed on a busy machine skips frames, so a stretch may jump ahead within
     * `expected`. The number of samples so compared.
     */
    static size_t CompareStretches(const std::vector<int16_t>& samples, const std::vector<int16_t>& expected)
    {
        // Long enough to place a piece in `expected` (whose stretches never repeat).
        constexpr size_t kPieceToPlace = 64;
        size_t compared = 0;
        for (size_t at = 0; at < samples.size();) {
            if (samples[at] == 0) {
                ++at;
                continue;
            }
            size_t end = at;
            while (end < samples.size() && samples[end] != 0)
                ++end;
            for (size_t piece = at; piece < end;) {
                const size_t placed = std::min(end, piece + kPieceToPlace);
                const auto found = std::search(expected.begin(), expected.end(), samples.begin() + long(piece),
                                               samples.begin() + long(placed));
                if (found == expected.end()) {
                    ADD_FAILURE() << "a stretch of " << end - at << " samples at " << at << " differs at " << piece;
                    break;
                }
                size_t next = placed;
                for (auto want = found + long(placed - piece); next < end && want != expected.end() && *want == samples[next]; ++want)
                    ++next;
                compared += next - piece;
                piece = next;
            }
            at = end;
        }
        return compared;
    }

    /** The panel's next stream holds the sound (heard with the system's output step) once, then Audio Stop. */
    static void ExpectToHear(TestPanel& panel, int client, const std::vector<int16_t>& sound)
    {
        const std::vector<std::vector<uint8_t>> heard = ListenUntilStop(panel);
        ASSERT_FALSE(heard.empty()) << "nothing heard";
        EXPECT_EQ(heard.back().size(), 2u) << "Audio Stop once the sound ended";
        std::vector<int16_t> expected(sound.size());
        std::transform(sound.begin(), sound.end(), expected.begin(), [](int16_t s) { return Scaled(s, kSystemOutputStep); });
        const std::vector<int16_t> samples = Samples(heard, client);
        const size_t compared = CompareStretches(samples, expected);
        EXPECT_GT(compared, sound.size() * 3 / 4);
        EXPECT_LE(compared, sound.size()) << "played once";
    }

    void AddSound(const std::string& name, const std::vector<int16_t>& samples)
    {
        WriteWholeFile(m_sounds.File(name), MakeWaveFile(kMixRate, samples));
    }

    const uint16_t m_audioPort = FreeUdpPort(kServerAddress);
    DebugCapture m_debug;
    TempDir m_sounds;
    ClientSessionServer m_server{MakeConfiguration(m_audioPort), ClientContentFolders{{}, m_sounds.Path()}};
    std::unique_ptr<CAudioReceiveBufferingThread> m_buffering;
    TestPanel m_alice;
    TestPanel m_bob;
    TestPanel m_carol;
    TestPanel m_dave;
    TestPanel m_gate;
    std::vector<std::unique_ptr<PanelKeepAlive>> m_keepAlives;
};

TEST_F(ClientAudioTest, AudioTestIsAnsweredOnlyFromTheSessionsHostAndOnlyOnce)
{
    // From another host than Alice's session: ignored.
    EXPECT_EQ(Join(m_alice, ALICE, kOtherHost, 300), 0);
    EXPECT_EQ(m_debug.Count("[Alice] Audio Test from 10.200.0.2:"), 1u);
    EXPECT_EQ(GetClientPort(ALICE)->GetAudioPort(), 0);

    // From her own host: answered with the source port the server saw.
    ASSERT_TRUE(m_alice.OpenAudio(kServerAddress, m_audioPort, kPanelHost));
    const uint16_t seen = m_alice.AudioTest(ALICE);
    EXPECT_EQ(seen, m_alice.AudioLocalPort());
    EXPECT_EQ(GetClientPort(ALICE)->GetAudioPort(), seen);

    // The address is now known: another port of the same host is not heard.
    TestPanel other;
    ASSERT_TRUE(other.OpenAudio(kServerAddress, m_audioPort, kPanelHost));
    EXPECT_EQ(other.AudioTest(ALICE, 300), 0);
    EXPECT_EQ(m_debug.Count("[Alice] Received audio packet from disconnected client ... discarding."), 1u);

    // Datagrams nobody can take.
    other.SendAudio({0xE8, 0x03});                       // client index 1000
    other.SendAudio({uint8_t(BOB), 0, 0, 0, 0});         // 5 bytes
    other.SendAudio({uint8_t(CAROL)});                   // 1 byte: ignored without a word
    other.SendAudio({uint8_t(CAROL), 0});                // Carol is not logged in
    EXPECT_TRUE(WaitUntil([&] { return m_debug.Count("[Carol] Received audio packet when client not connected") == 1; }, 2000));
    EXPECT_EQ(m_debug.Count("[Audio] Received invalid audio packet ... IP Address: 127.0.0.1:"), 1u);
    EXPECT_EQ(m_debug.Count("[Audio] Received invalid length audio packet ... IP Address: 127.0.0.1:"), 1u);
    EXPECT_EQ(m_debug.Count("Bytes Received: 1"), 0u);
}

TEST_F(ClientAudioTest, AlicesToneReachesBobScaledAndClippedThenAudioStop)
{
    ASSERT_NE(Join(m_alice, ALICE), 0);
    ASSERT_NE(Join(m_bob, BOB), 0);
    Talk(m_alice, ALICE, BOB);

    // A second of a tone whose doubled peaks clip; its period is a second, so no stretch repeats.
    const std::vector<int16_t> tone = MakeTone(kMixRate, kMixRate, 441.0, 20000.0);
    std::atomic<bool> spoken{false};
    std::vector<std::vector<uint8_t>> heard;
    std::thread listener([&] { heard = ListenUntilStop(m_bob, &spoken); });
    Speak(m_alice, ALICE, tone);
    spoken = true;
    listener.join();

    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), (std::vector<uint8_t>{uint8_t(BOB), 0})) << "Audio Stop once Alice stopped";
    const std::vector<int16_t> samples = Samples(heard, BOB);

    std::vector<int16_t> expected(tone.size());
    std::transform(tone.begin(), tone.end(), expected.begin(), [](int16_t s) { return Scaled(s); });
    // The mix holds stretches of Alice's audio, with silence where her ring ran dry; each stretch
    // is the tone scaled and clipped, sample for sample.
    EXPECT_GT(CompareStretches(samples, expected), tone.size() * 3 / 4);
    EXPECT_NE(std::find(samples.begin(), samples.end(), int16_t(32767)), samples.end()) << "clipped peaks";
}

TEST_F(ClientAudioTest, TwoTalkersAreSummed)
{
    ASSERT_NE(Join(m_alice, ALICE), 0);
    ASSERT_NE(Join(m_bob, BOB), 0);
    ASSERT_NE(Join(m_carol, CAROL), 0);
    Talk(m_alice, ALICE, BOB);
    Talk(m_carol, CAROL, BOB);

    // On a loaded machine a late frame may empty both talkers' buffers and end Bob's stream early:
    // he listens until the Audio Stop after their last frames.
    std::atomic<bool> spoken{false};
    std::vector<std::vector<uint8_t>> heard;
    std::thread listener([&] { heard = ListenUntilStop(m_bob, &spoken); });
    Speak({{&m_alice, ALICE, std::vector<int16_t>(kMixRate / 2, 3000)}, {&m_carol, CAROL, std::vector<int16_t>(kMixRate / 2, 5000)}});
    spoken = true;
    listener.join();

    const std::vector<int16_t> samples = Samples(heard, BOB);
    const auto both = std::count(samples.begin(), samples.end(), Scaled(8000));
    // A busy machine's real-time mix may keep only stretches of the two streams together.
    EXPECT_GT(both, kMixRate / 50) << "both talkers are heard summed at their levels";
    for (int16_t sample : samples)
        EXPECT_TRUE(sample == 0 || sample == Scaled(3000) || sample == Scaled(5000) || sample == Scaled(8000)) << sample;
}

TEST_F(ClientAudioTest, LabelsRenamedWhileTheirClientsStreamLeaveTheAudioAndItsLogLinesWhole)
{
    // Alice logs in and talks to Bob; then, as the REST API does under the exchange lock, both
    // labels are renamed again and again while their audio starts and flows. Both sessions are
    // kept alive from their login requests on: a busy machine may take longer over the case than
    // a session's receive time-out, and a session ended meanwhile would leave its audio unheard.
    static const std::u16string logins[] = {u"alice", u"bob"};
    static const std::u16string names[] = {u"Alice", u"Bob"};
    std::vector<std::unique_ptr<PanelKeepAlive>> keptAlive;
    for (TestPanel* panel : {&m_alice, &m_bob}) {
        ASSERT_TRUE(panel->Connect(m_server.Port()));
        panel->SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX));
        panel->SendLogin({logins[panel == &m_bob], u"pw"});
        keptAlive.push_back(std::make_unique<PanelKeepAlive>(*panel));
        ASSERT_TRUE(panel->ReadLogin(60000).accepted);
    }
    Talk(m_alice, ALICE, BOB);
    std::atomic<bool> renaming{true};
    std::thread renamer([&] {
        CConfigurationData& configuration = m_server.Configuration();
        for (int turn = 0; renaming; ++turn) {
            {
                std::lock_guard exchange(configuration.GetExchangeLock());
                for (int client : {ALICE, BOB}) {
                    configuration.SetLabelSelectorName(TestLabelId(client), 1, turn % 2 ? u"Renamed" : names[client]);
                    configuration.MarkLabelChanged(TestLabelId(client));
                }
            }
            SleepMs(1);
        }
    });
    struct Stop {
        std::atomic<bool>& renaming;
        std::thread& renamer;
        ~Stop()
        {
            renaming = false;
            renamer.join();
        }
    } stop{renaming, renamer};

    for (TestPanel* panel : {&m_alice, &m_bob}) {
        ASSERT_TRUE(panel->OpenAudio(kServerAddress, m_audioPort, kPanelHost));
        ASSERT_NE(panel->AudioTest(uint16_t(panel == &m_bob ? BOB : ALICE), 30000), 0);
    }
    std::vector<std::vector<uint8_t>> heard;
    std::thread listener([&] { heard = ListenUntilStop(m_bob); });
    // A stray datagram for Alice from another port of her host is logged with her name meanwhile.
    TestPanel stray;
    ASSERT_TRUE(stray.OpenAudio(kServerAddress, m_audioPort, kPanelHost));
    stray.SendAudio({uint8_t(ALICE), 0});
    Speak(m_alice, ALICE, std::vector<int16_t>(kMixRate / 2, 3000));
    listener.join();

    const std::vector<int16_t> samples = Samples(heard, BOB);
    // The tone goes on being heard at its level through the renames; how much of it a starved
    // machine's mixing keeps (under ThreadSanitizer at full load, 960 samples) is not the question.
    EXPECT_GT(std::count(samples.begin(), samples.end(), Scaled(3000)), kMixRate / 50);
    // Named as the label was when the session began, never torn by a rename.
    EXPECT_TRUE(WaitUntil([&] { return m_debug.Count("] Received audio packet from disconnected client ... discarding.") == 1; }));
    EXPECT_EQ(m_debug.Count("[Alice] Received audio packet from disconnected client ... discarding."), 1u);
}

TEST_F(ClientAudioTest, SelectorKeysPlayTheirSoundsToPanelsThatAskForThem)
{
    const std::vector<int16_t> talkOn = SoundSamples(1000);
    AddSound("SelectorTalkOn.wav", talkOn);
    m_server.Configuration().SetPlaySelectorActivationMessages(ALICE, true);
    ASSERT_NE(Join(m_alice, ALICE), 0);
    ASSERT_NE(Join(m_bob, BOB), 0);

    // Alice hears her talk key in her own stream at her output level, although nobody talks to her
    // and data processing may not have resolved her routing yet.
    m_alice.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(TestLabelId(BOB)));
    ExpectToHear(m_alice, ALICE, talkOn);
    // Bob does not ask for selector sounds; the talk-off sound of Alice is not in the folder.
    m_bob.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(TestLabelId(ALICE)));
    m_alice.SendKey(CONTROL_PANEL_TALK_OFF, uint16_t(TestLabelId(BOB)));
    EXPECT_TRUE(m_bob.ReceiveAudio(500).empty());
    EXPECT_TRUE(m_alice.ReceiveAudio(100).empty());
}

TEST_F(ClientAudioTest, PartyLineAlertPlaysToItsListenersOncePerTalkEpisode)
{
    const std::vector<int16_t> alert = SoundSamples(2000);
    AddSound("Announce.wav", alert);
    ASSERT_NE(Join(m_carol, CAROL), 0);
    ASSERT_NE(Join(m_dave, DAVE), 0);
    m_carol.SendKey(CONTROL_PANEL_LISTEN_ON, kPartyLineLabel);
    m_dave.SendKey(CONTROL_PANEL_LISTEN_ON, kPartyLineLabel);
    ASSERT_TRUE(WaitUntil([&] {
        CControlMutexLock lock(GetDataProcessingControlMutex());
        return lock.IsHeld() && GetListenersOf()[kFirstPartyLineDestination + kPartyLine].Test(CAROL) &&
               GetListenersOf()[kFirstPartyLineDestination + kPartyLine].Test(DAVE);
    }));

    // Alice and Bob need no audio of their own to talk to the party line.
    ASSERT_TRUE(LogIn(m_alice, ALICE));
    ASSERT_TRUE(LogIn(m_bob, BOB));

    m_alice.SendKey(CONTROL_PANEL_TALK_ON, kPartyLineLabel);
    std::thread dave([&] { ExpectToHear(m_dave, DAVE, alert); });
    ExpectToHear(m_carol, CAROL, alert);
    dave.join();
    // A second talker joins the episode: no alert.
    m_bob.SendKey(CONTROL_PANEL_TALK_ON, kPartyLineLabel);
    EXPECT_TRUE(m_carol.ReceiveAudio(500).empty());
    // Everybody stops; the next talker starts a new episode. The turn of data processing that
    // empties the party line's talkers sees it quiet within its hold of the control mutex.
    m_alice.SendKey(CONTROL_PANEL_TALK_OFF, kPartyLineLabel);
    m_bob.SendKey(CONTROL_PANEL_TALK_OFF, kPartyLineLabel);
    ASSERT_TRUE(WaitUntil([&] {
        CControlMutexLock lock(GetDataProcessingControlMutex());
        return lock.IsHeld() && GetTalkersOf()[kFirstPartyLineDestination + kPartyLine].IsEmpty();
    }));
    m_bob.SendKey(CONTROL_PANEL_TALK_ON, kPartyLineLabel);
    ExpectToHear(m_carol, CAROL, alert);
    EXPECT_EQ(m_debug.Count("Sending Alert tone to PL"), 4u);
}

TEST_F(ClientAudioTest, ADeviceReportingItselfConnectedKeepsHearingThroughItsCodec)
{
    ASSERT_NE(Join(m_alice, ALICE), 0);
    ASSERT_NE(Join(m_gate, GATE), 0);
    Talk(m_alice, ALICE, GATE);

    // While Gate's send thread encodes Alice's voice, Gate reports its own device connected again
    // and again: its session's codec stays in use by its threads. On a loaded machine a frame of
    // the speaker that comes late may empty Alice's 40 ms buffer and end Gate's stream early; the
    // next stream goes on from it, so Gate listens until the Audio Stop after Alice's last frame.
    std::atomic<bool> spoken{false};
    std::vector<std::vector<uint8_t>> heard;
    std::thread listener([&] { heard = ListenUntilStop(m_gate, &spoken); });
    std::thread reports([&] {
        // Once Alice's voice reaches the mixer.
        if (!WaitUntil([&] { return !GetClientPort(ALICE)->GetReceiveRing()->IsWaitingForPrefill(); }, 2000))
            return;
        for (int i = 0; i < 20; ++i) {
            m_gate.Send(DEVICE_STATUS_INDICATION, 0, {uint8_t(GATE), 0, 2});
            SleepMs(20);
        }
    });
    Speak(m_alice, ALICE, std::vector<int16_t>(kMixRate, 3000));
    spoken = true;
    reports.join();
    listener.join();

    EXPECT_TRUE(WaitUntil([&] { return m_debug.Count("[Gate]: Reset keeps the audio codec and address of the running session") == 20; }));
    // The tone is heard at its level through the codec the resets kept; how much of it a starved
    // machine's mixing keeps is no part of this.
    const std::vector<int16_t> samples = Samples(heard, GATE);
    EXPECT_GT(std::count(samples.begin(), samples.end(), Scaled(3000, kSystemOutputStep)), kMixRate / 50);
}

TEST_F(ClientAudioTest, DeviceStatusNamesOnlyTheSenderOrADeviceWithoutASessionOfItsOwn)
{
    ASSERT_NE(Join(m_alice, ALICE), 0);
    ASSERT_NE(Join(m_bob, BOB), 0);
    ASSERT_NE(Join(m_gate, GATE), 0);
    struct Case {
        TestPanel* sender;
        int named;
    };
    // A panel names another panel or a device; a device names a panel with its own session.
    size_t refused = 0;
    for (const Case& c : {Case{&m_alice, BOB}, Case{&m_alice, GATE}, Case{&m_gate, BOB}}) {
        c.sender->Send(DEVICE_STATUS_INDICATION, 0, {uint8_t(c.named), 0, 3});
        ++refused;
        EXPECT_TRUE(WaitUntil([&] { return m_debug.Count("refused: neither this client nor a device it serves") == refused; }))
            << c.named;
        EXPECT_TRUE(GetClientPort(c.named)->IsConnected()) << c.named;
    }
    // Bob still hears Alice.
    Talk(m_alice, ALICE, BOB);
    std::vector<std::vector<uint8_t>> heard;
    std::thread listener([&] { heard = ListenUntilStop(m_bob); });
    Speak(m_alice, ALICE, std::vector<int16_t>(kMixRate / 4, 3000));
    listener.join();
    EXPECT_FALSE(Samples(heard, BOB).empty());
}

TEST_F(ClientAudioTest, AFloodOfMalformedDatagramsIsLoggedOnceAndAudioTestsStillPass)
{
    TestPanel flooder;
    ASSERT_TRUE(flooder.OpenAudio(kServerAddress, m_audioPort, kOtherHost));
    for (int i = 0; i < 20000; ++i)
        flooder.SendAudio({0xE8, 0x03}); // client index 1000
    // Once a line of another kind is written, the flood before it has been read.
    ASSERT_TRUE(WaitUntil([&] {
        flooder.SendAudio({uint8_t(CAROL), 0});
        return m_debug.Count("[Carol] Received audio packet when client not connected") == 1;
    }, 10000));
    // The first, and one more for every ten seconds the flood lasted.
    EXPECT_LE(m_debug.Count("[Audio] Received invalid audio packet ... IP Address: 10.200.0.2:"), 3u);
    ASSERT_NE(Join(m_alice, ALICE), 0);
}

} // namespace
