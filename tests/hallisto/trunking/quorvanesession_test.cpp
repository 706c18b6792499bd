// Tally clients of the telephone interface end to end, against the in-process server on a fast
// clock: raw framed clients announce the tally application and send keep-alives; the phone lines
// are stand-in SIP lines whose four-wire clients are panels talking to them with a PCM tone over
// UDP, at the pace of the server's clock.

#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/debugfilter.h"
#include "common/messageframe.h"
#include "common/ringbuffer.h"
#include "common/sessionadmission.h"
#include "common/softwareversion.h"
#include "common/strangerdebuglines.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/trunking/quorvaneconnectionhandler.h"
#include "hallisto/trunking/quorvanemessages.h"
#include "support/audiosignal.h"
#include "support/clientsessionserver.h"
#include "support/configurationedit.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/rawtcpclient.h"
#include "support/standinsipline.h"
#include "support/testpanel.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

#ifdef __SANITIZE_THREAD__
constexpr uint64_t kClockFactor = 2;
#else
constexpr uint64_t kClockFactor = 3;
#endif
constexpr uint16_t kDataPort = 1000;
constexpr int kMixRate = 32000;
constexpr int kFrameSamples = kMixRate / 50; // 20 ms
constexpr double kToneAmplitude = 8000.0;

// Lines 3 (alpha function with a long name) and 4 on the four-wire panels 10 and 11; line 5 has no
// four-wire client; client 150 is a line on panel 12.
constexpr int kLineA = 3;
constexpr int kLineB = 4;
constexpr int kLoneLine = 5;
constexpr int kHighLine = 150;
constexpr int kPanelA = 10;
constexpr int kPanelB = 11;
constexpr int kPanelHigh = 12;

const uint32_t kServerAddress = Ipv4(10, 200, 0, 1);

float FloatAt(const Bytes& bytes, size_t offset)
{
    const uint32_t bits = ReadLe32(bytes.data() + offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::u16string TextAt(const Bytes& bytes, size_t offset)
{
    std::u16string text;
    for (size_t i = 0; i < 21 && ReadLe16(bytes.data() + offset + 2 * i) != 0; ++i)
        text.push_back(char16_t(ReadLe16(bytes.data() + offset + 2 * i)));
    return text;
}

struct LevelEntry {
    int line;
    float lineAverage, linePeak, fourWireAverage, fourWirePeak;
};

std::vector<LevelEntry> LevelEntries(const Bytes& payload)
{
    std::vector<LevelEntry> entries;
    for (size_t k = 0; k < ReadLe32(payload.data()); ++k) {
        const size_t at = 4 + 20 * k;
        entries.push_back({ReadLe16(payload.data() + at), FloatAt(payload, at + 4), FloatAt(payload, at + 8),
                           FloatAt(payload, at + 12), FloatAt(payload, at + 16)});
    }
    return entries;
}

/** "line name / number" per entry of a descriptions message. */
std::vector<std::string> DescriptionEntries(const Bytes& payload)
{
    std::vector<std::string> entries;
    for (size_t k = 0; k < ReadLe16(payload.data()); ++k) {
        const size_t at = 2 + 86 * k;
        entries.push_back(std::to_string(ReadLe16(payload.data() + at)) + " " + Utf16ToUtf8(TextAt(payload, at + 2)) + " / " +
                          Utf16ToUtf8(TextAt(payload, at + 44)));
    }
    return entries;
}

/**
 * A tally client: announces the application, then a thread of its own collects every framed
 * message with its size checked and sends a keep-alive every 100 ms of real time.
 */
class TallyClient {
public:
    struct Message {
        uint16_t id;
        uint16_t parameter;
        Bytes payload;
    };

    explicit TallyClient(uint32_t version) { m_connected = Connect(version); }
    ~TallyClient() { Close(); }

    bool IsConnected() const { return m_connected; }
    uint16_t LocalPort() const { return ::LocalPort(m_tcp.Fd()); }
    void Send(uint16_t id, uint16_t parameter, const Bytes& payload = {}) { m_tcp.Send(Frame(id, parameter, payload)); }

    void Close()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        m_tcp.Close();
    }

    std::vector<Message> Received(uint16_t id) const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Message> messages;
        for (const Message& m : m_messages)
            if (m.id == id)
                messages.push_back(m);
        return messages;
    }
    std::vector<Message> All() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_messages;
    }
    size_t Count(uint16_t id) const { return Received(id).size(); }
    bool WaitFor(uint16_t id, size_t count, uint32_t timeoutMs = 10000) const
    {
        return WaitUntil([&] { return Count(id) >= count; }, timeoutMs);
    }
    bool WaitClosed(uint32_t timeoutMs = 10000) const { return WaitUntil([&] { return m_closed.load(); }, timeoutMs); }
    bool IsClosed() const { return m_closed; }

private:
    bool Connect(uint32_t version)
    {
        if (!WaitUntil([&] { return m_tcp.Connect(kDataPort); }, 10000))
            return false;
        m_tcp.Send(Frame(0, 0, Concat({Le32(APP_ID_TALLY_CLIENT), Le32(version)})));
        m_reader = std::thread([this] { Read(); });
        return true;
    }

    void Read()
    {
        Bytes buffer;
        auto nextKeepAlive = std::chrono::steady_clock::now();
        while (!m_stop && !m_closed) {
            if (std::chrono::steady_clock::now() >= nextKeepAlive) {
                m_tcp.Send(Frame(0xFFFF, 3500));
                nextKeepAlive += std::chrono::milliseconds(100);
            }
            pollfd fd{m_tcp.Fd(), POLLIN, 0};
            if (poll(&fd, 1, 10) <= 0)
                continue;
            uint8_t chunk[65536];
            const ssize_t n = recv(m_tcp.Fd(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
            Parse(buffer);
        }
    }

    void Parse(Bytes& buffer)
    {
        while (buffer.size() >= 20) {
            const uint32_t total = ReadLe32(buffer.data() + 4);
            ASSERT_EQ(ReadLe32(buffer.data()), 0xFF00AA55u);
            ASSERT_GE(total, 20u);
            if (buffer.size() < total)
                return;
            ASSERT_EQ(ReadLe32(buffer.data() + total - 4), 0x55AA00FFu);
            Message m{ReadLe16(buffer.data() + 12), ReadLe16(buffer.data() + 14), Bytes(buffer.begin() + 16, buffer.begin() + total - 4)};
            CheckSize(m);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_messages.push_back(std::move(m));
            }
            buffer.erase(buffer.begin(), buffer.begin() + total);
        }
    }

    static void CheckSize(const Message& m)
    {
        switch (m.id) {
        case QV_PHONE_LINE_AUDIO_SIGNAL_LEVELS:
            ASSERT_GE(m.payload.size(), 4u);
            EXPECT_EQ(m.payload.size(), 4 + 20 * ReadLe32(m.payload.data()));
            EXPECT_EQ(m.parameter, 0);
            break;
        case QV_PHONE_LINE_CONNECTION_STATES:
            EXPECT_EQ(m.payload.size(), 100u);
            EXPECT_EQ(m.parameter, 100);
            break;
        case QV_PHONE_LINE_DESCRIPTIONS:
            ASSERT_GE(m.payload.size(), 2u);
            EXPECT_EQ(m.payload.size(), 2 + 86 * ReadLe16(m.payload.data()));
            EXPECT_EQ(m.parameter, 0);
            break;
        default:
            ADD_FAILURE() << "unexpected message " << m.id;
        }
    }

    RawTcpClient m_tcp;
    bool m_connected = false;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    mutable std::mutex m_lock;
    std::vector<Message> m_messages;
};

/** Sends a 1 kHz tone into its targets in 20 ms frames at the pace of the server's clock. */
class ToneSource {
public:
    explicit ToneSource(FastClock& clock) : m_clock(clock), m_tone(MakeTone(kMixRate, kMixRate, 1000.0, kToneAmplitude))
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~ToneSource()
    {
        m_stop = true;
        m_thread.join();
    }
    /** A logged-in panel talking to its line; the panel's session gets its keep-alives from here. */
    void AddPanel(TestPanel& panel, int client)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_panels.push_back({&panel, client});
    }
    /** A stand-in line: the tone goes straight into its client's receive ring, as a SIP line's RTP would. */
    void AddLine(StandInSipLine& line)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(&line);
    }

private:
    /** Writes the frame into the line's receive ring, as its RTP would; the mixer takes it once 40 ms wait. */
    static void Feed(int client, const std::vector<int16_t>& frame)
    {
        CClientPort* port = GetClientPort(client);
        CRingBuffer* ring = port != nullptr ? port->GetReceiveRing() : nullptr;
        if (ring == nullptr || !ring->Write(frame.data(), int32_t(frame.size() * sizeof(int16_t))))
            return;
        if (ring->IsWaitingForPrefill() && ring->GetUsedBytes() >= int32_t(2 * frame.size() * sizeof(int16_t)))
            ring->ClearPrefillWait();
    }

    void Run()
    {
        uint64_t due = m_clock.NowMs64();
        uint16_t packetId = 1;
        size_t at = 0;
        while (!m_stop) {
            const std::vector<int16_t> frame(m_tone.begin() + long(at), m_tone.begin() + long(at + kFrameSamples));
            at = (at + kFrameSamples) % m_tone.size();
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (auto& [panel, client] : m_panels) {
                    panel->SendAudio(MakeAudioDatagram(uint16_t(client), packetId, {PcmPayload(frame)}));
                    if (packetId % 25 == 0) // the session's keep-alive, twice a second of the server's clock
                        panel->Send(0xFFFF, 3500);
                }
                for (StandInSipLine* line : m_lines)
                    Feed(line->Client(), frame);
            }
            ++packetId;
            due += 20;
            m_clock.SleepUntil(due);
        }
    }

    FastClock& m_clock;
    const std::vector<int16_t> m_tone;
    std::mutex m_lock;
    std::vector<std::pair<TestPanel*, int>> m_panels;
    std::vector<StandInSipLine*> m_lines;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class QuorvaneSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.Start();
        ASSERT_TRUE(m_server.WaitUntilRunning());
        const uint32_t everything = 0x7FFFFFFF;
        GetDebugFilter().SetFilters(1, &everything, false);
        EditConfiguration([](CConfigurationData& c) {
            c.GetSystemOptions().audioMixSampleRate = kMixRate;
            AddTestClient(c, {kPanelA, 19, u"Panel A", u"panela", u"pw"});
            AddTestClient(c, {kPanelB, 19, u"Panel B", u"panelb", u"pw"});
            AddTestClient(c, {kPanelHigh, 19, u"Panel High", u"panelh", u"pw"});
            AddTestClient(c, {kLineA, kSipTelephoneInterfaceType, u"Line A", u"linea", u"pw"});
            AddTestClient(c, {kLineB, kSipTelephoneInterfaceType, u"Line B", u"lineb", u"pw"});
            AddTestClient(c, {kLoneLine, kSipTelephoneInterfaceType, u"Lone", u"lone", u"pw"});
            AddTestClient(c, {kHighLine, kSipTelephoneInterfaceType, u"High line", u"high", u"pw"});
            c.SetAssociatedFourWire(TestLabelId(kLineA), int16_t(TestLabelId(kPanelA)));
            c.SetAssociatedFourWire(TestLabelId(kLineB), int16_t(TestLabelId(kPanelB)));
            c.SetAssociatedFourWire(TestLabelId(kHighLine), int16_t(TestLabelId(kPanelHigh)));
            c.SetLabelExternalNameLong(TestLabelId(kLineA), u"Studio hotline");
            c.SetLabelAlphaFunctionType(TestLabelId(kLineA), 1);
            c.SetLabelAlphaFunctionIndex(TestLabelId(kLineA), 7);
            c.SetLabelExternalNameLong(TestLabelId(kLineB), u"Unused long name"); // no alpha function
            c.SetLabelDescription(TestLabelId(kLineA), u"+41 44 555 0103");
            for (int client : {kPanelA, kPanelB, kPanelHigh}) {
                // A panel is silent until its tone source keeps it alive: on a loaded machine under
                // ThreadSanitizer its login and Audio Test take seconds of the fast clock, more than
                // the 3.5 s after which the server closes a silent session.
                c.SetConnectionTimeout(client, 65535);
                c.SetAudioCodec(client, 0);
                c.SetAudioEncodeSampleRate(client, kMixRate);
                c.SetAudioFramesPerPacket(client, 1);
                c.SetAudioJitterBufferSize(client, 40);
                c.SetAudioJitterBufferAutomatic(client, false);
                c.SetAudioPacketResequencerDepth(client, 2);
            }
        });
    }

    void TearDown() override
    {
        if (!m_stopped) // the stop test stops it itself
            m_server.Stop();
    }

    /**
     * Logs the four-wire panel in, announces its audio and talks to its line, as it does in a call;
     * true when the server answered the Audio Test and took the panel's audio.
     */
    static bool JoinPanel(TestPanel& panel, int client, const std::u16string& login, int line)
    {
        GetClientPort(client)->CreateAudioRings(); // as for a label a console adds while the server runs
        if (!panel.Connect(kDataPort) ||
            !panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, 1), {login, u"pw"}, 30000).accepted ||
            !panel.OpenAudio(kServerAddress, 1000, Ipv4(127, 0, 0, 1)) || panel.AudioTest(uint16_t(client), 30000) == 0)
            return false;
        panel.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(TestLabelId(line)));
        return WaitUntil([&] { return GetClientPort(client)->IsAudioInputActive(); });
    }

    static void StartCall(StandInSipLine& line)
    {
        CClientPort* port = GetClientPort(line.Client());
        ASSERT_NE(port, nullptr);
        line.Answer();
        port->CreateAudioRings();
    }

    static int TallySessions() { return GetSessionAdmission().GetSessionCount(SessionKind::Tally); }

    size_t PaneCount(const std::string& fragment) const
    {
        size_t n = 0;
        for (const std::string& line : m_server.PaneLines())
            n += line.find(fragment) != std::string::npos;
        return n;
    }

    // The server's login-line and per-address log rates outlive a case: a minute of its clock
    // between cases, more than their intervals, lets each case's lines be written.
    FastClock m_clock{kClockFactor, FastClock::StartAfterLast(60000)};
    DebugCapture m_debug;
    InProcessServer m_server;
    bool m_stopped = false;
};

TEST_F(QuorvaneSessionTest, NewerClientGetsDescriptionsFirstThenStatesAndTheLevelsOfACall)
{
    TallyClient tally(PackedVersion(4, 0, 1, 17, 6));
    ASSERT_TRUE(tally.IsConnected());
    ASSERT_TRUE(tally.WaitFor(QV_PHONE_LINE_DESCRIPTIONS, 1));
    ASSERT_TRUE(tally.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1));
    // All descriptions on the first idle turn, before anything else.
    const auto first = tally.All().front();
    ASSERT_EQ(first.id, QV_PHONE_LINE_DESCRIPTIONS);
    EXPECT_EQ(DescriptionEntries(first.payload),
              (std::vector<std::string>{"3 Studio hotline / +41 44 555 0103", "4 Line B / ", "150 High line / "}));
    EXPECT_EQ(TallySessions(), 1);
    EXPECT_TRUE(WaitUntil([&] { return PaneCount("[TIF Tally]: Quorvane Client login ... Version: 4.0.1-17 (Windows x64),  IP Address: 127.0.0.1:") == 1; }));

    // A call on line A, its panel and the line both carrying the tone; line B and its panel stay off-line.
    TestPanel panel;
    ASSERT_TRUE(JoinPanel(panel, kPanelA, u"panela", kLineA));
    StandInSipLine line(kLineA), high(kHighLine);
    StartCall(line);
    StartCall(high);
    ToneSource tone(m_clock);
    tone.AddPanel(panel, kPanelA);
    tone.AddLine(line);
    tone.AddLine(high);

    // Levels at about the tone's: peak 20 log10(8000 / 32768), mean 2/pi of it.
    const float peakDb = float(20 * std::log10(kToneAmplitude / 32768));
    const float averageDb = float(20 * std::log10(kToneAmplitude * 2 / M_PI / 32768));
    auto bothSidesSeen = [&] {
        bool a = false, h = false;
        for (const auto& m : tally.Received(QV_PHONE_LINE_AUDIO_SIGNAL_LEVELS))
            for (const LevelEntry& e : LevelEntries(m.payload)) {
                EXPECT_NE(e.line, kLineB) << "a line whose two clients are off-line has no levels";
                EXPECT_NE(e.line, kLoneLine);
                if (e.line == kLineA && e.linePeak > -100 && e.fourWirePeak > -100) {
                    a = true;
                    EXPECT_NEAR(e.linePeak, peakDb, 1.5);
                    EXPECT_NEAR(e.lineAverage, averageDb, 1.5);
                    EXPECT_NEAR(e.fourWirePeak, peakDb, 1.5);
                    EXPECT_NEAR(e.fourWireAverage, averageDb, 1.5);
                }
                if (e.line == kHighLine && e.linePeak > -100)
                    h = true;
            }
        return a && h;
    };
    EXPECT_TRUE(WaitUntil(bothSidesSeen, 60000));
    // Levels go on ten times a second and states once a second (a starved session skips the turns
    // it missed, so how many levels come to a state depends on the machine's pace).
    const size_t states = tally.Count(QV_PHONE_LINE_CONNECTION_STATES);
    ASSERT_TRUE(tally.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, states + 2));
    EXPECT_TRUE(tally.WaitFor(QV_PHONE_LINE_AUDIO_SIGNAL_LEVELS, 10));

    // The states of clients 0-99 (client 150 has no byte): the line in its call and its panel.
    const Bytes last = tally.Received(QV_PHONE_LINE_CONNECTION_STATES).back().payload;
    for (int client = 0; client < 100; ++client)
        EXPECT_EQ(last[client], client == kLineA || client == kPanelA ? 1 : 0) << client;
    // Nothing changed: the descriptions were sent once.
    EXPECT_EQ(tally.Count(QV_PHONE_LINE_DESCRIPTIONS), 1u);

    line.Hangup();
    const size_t after = tally.Count(QV_PHONE_LINE_CONNECTION_STATES);
    ASSERT_TRUE(tally.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, after + 1));
    EXPECT_EQ(tally.Received(QV_PHONE_LINE_CONNECTION_STATES).back().payload[kLineA], 0);

    tally.Close();
    EXPECT_TRUE(WaitUntil([] { return TallySessions() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return PaneCount("[TIF Tally]: Quorvane Client logout") == 1; }));
}

TEST_F(QuorvaneSessionTest, OldClientGetsLevelsAndStatesButNeverDescriptionsAndUnknownMessagesAreDropped)
{
    TallyClient tally(PackedVersion(4, 0, 0, 900, 6));
    ASSERT_TRUE(tally.IsConnected());
    TestPanel panel;
    ASSERT_TRUE(JoinPanel(panel, kPanelB, u"panelb", kLineB));
    ToneSource tone(m_clock);
    tone.AddPanel(panel, kPanelB);
    ASSERT_TRUE(tally.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1));
    // Line B's panel is on-line: its side has levels though the line has no call.
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& m : tally.Received(QV_PHONE_LINE_AUDIO_SIGNAL_LEVELS))
            for (const LevelEntry& e : LevelEntries(m.payload))
                if (e.line == kLineB && e.fourWirePeak > -100 && e.linePeak == -100)
                    return true;
        return false;
    }, 20000));
    EXPECT_FALSE(GetConfigurationData()->IsChangeSubscriberActive(CHANGE_SLOT_TALLY));

    // A message it ignores, one it does not know: logged and dropped; the session goes on.
    tally.Send(8000, 0, {1, 2});
    tally.Send(0x1234, 0, Bytes(6, 0));
    ASSERT_TRUE(WaitUntil([&] { return m_debug.Count("[TIF Tally] Message ID 4660 not recognized (Size of message: 6 bytes)") == 1; }));
    EditConfiguration([](CConfigurationData& c) {
        c.SetLabelDescription(TestLabelId(kLineB), u"555 0104");
        c.MarkLabelChanged(TestLabelId(kLineB));
    });
    const size_t states = tally.Count(QV_PHONE_LINE_CONNECTION_STATES);
    ASSERT_TRUE(tally.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, states + 2));
    EXPECT_FALSE(tally.IsClosed());
    EXPECT_EQ(tally.Count(QV_PHONE_LINE_DESCRIPTIONS), 0u);
    EXPECT_EQ(m_debug.Count("not recognized"), 1u);
}

TEST_F(QuorvaneSessionTest, TwoNewerClientsEachReceiveEveryChangeAlsoAfterOneHasLeft)
{
    TallyClient first(PackedVersion(4, 0, 1, 0, 6));
    ASSERT_TRUE(first.WaitFor(QV_PHONE_LINE_DESCRIPTIONS, 1));
    TallyClient second(PackedVersion(5, 2, 0, 0, 5));
    ASSERT_TRUE(second.WaitFor(QV_PHONE_LINE_DESCRIPTIONS, 1));
    EXPECT_EQ(TallySessions(), 2);
    const std::string secondName = "[TIF Tally @ 127.0.0.1:" + std::to_string(second.LocalPort()) + "]";
    second.Send(0x4321, 0);
    EXPECT_TRUE(WaitUntil([&] { return m_debug.Count(secondName + " Message ID 17185 not recognized") == 1; }));

    // A renamed line: on the next description turn, one entry to each of them.
    auto rename = [&](int line, const std::u16string& number) {
        EditConfiguration([&](CConfigurationData& c) {
            c.SetLabelDescription(TestLabelId(line), number);
            c.MarkLabelChanged(TestLabelId(line));
        });
    };
    rename(kLineB, u"555 0104");
    ASSERT_TRUE(first.WaitFor(QV_PHONE_LINE_DESCRIPTIONS, 2));
    ASSERT_TRUE(second.WaitFor(QV_PHONE_LINE_DESCRIPTIONS, 2));
    for (const TallyClient* client : {&first, &second})
        EXPECT_EQ(DescriptionEntries(client->Received(QV_PHONE_LINE_DESCRIPTIONS)[1].payload),
                  (std::vector<std::string>{"4 Line B / 555 0104"}));

    // A change that is no phone line sends nothing; changes in a burst come in one message.
    EditConfiguration([](CConfigurationData& c) { c.MarkLabelChanged(TestLabelId(kPanelA)); });
    rename(kHighLine, u"150");
    rename(kLineA, u"103");
    ASSERT_TRUE(first.WaitFor(QV_PHONE_LINE_DESCRIPTIONS, 3));
    ASSERT_TRUE(second.WaitFor(QV_PHONE_LINE_DESCRIPTIONS, 3));
    for (const TallyClient* client : {&first, &second}) {
        std::vector<std::string> entries;
        for (size_t i = 2; i < client->Count(QV_PHONE_LINE_DESCRIPTIONS); ++i)
            for (const std::string& e : DescriptionEntries(client->Received(QV_PHONE_LINE_DESCRIPTIONS)[i].payload))
                entries.push_back(e);
        EXPECT_EQ(entries, (std::vector<std::string>{"3 Studio hotline / 103", "150 High line / 150"}));
    }

    // The first leaves: the slot stays active for the second, which still gets changes.
    first.Close();
    ASSERT_TRUE(WaitUntil([] { return TallySessions() == 1; }));
    EXPECT_TRUE(GetConfigurationData()->IsChangeSubscriberActive(CHANGE_SLOT_TALLY));
    const size_t before = second.Count(QV_PHONE_LINE_DESCRIPTIONS);
    rename(kLineB, u"555 0199");
    ASSERT_TRUE(second.WaitFor(QV_PHONE_LINE_DESCRIPTIONS, before + 1));
    EXPECT_EQ(DescriptionEntries(second.Received(QV_PHONE_LINE_DESCRIPTIONS).back().payload),
              (std::vector<std::string>{"4 Line B / 555 0199"}));
    second.Close();
    ASSERT_TRUE(WaitUntil([] { return TallySessions() == 0; }));
    EXPECT_FALSE(GetConfigurationData()->IsChangeSubscriberActive(CHANGE_SLOT_TALLY));
}

TEST_F(QuorvaneSessionTest, TallySessionsFromOneAddressAreCappedAndItsNewcomerEndsItsOwnOldest)
{
    std::vector<std::unique_ptr<TallyClient>> admitted;
    for (int i = 0; i < CQuorvaneConnectionHandler::kMaxSessionsPerAddress; ++i) {
        admitted.push_back(std::make_unique<TallyClient>(PackedVersion(4, 0, 1, 0, 6)));
        ASSERT_TRUE(admitted.back()->WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1)) << "session " << i;
    }
    // One more from the same address takes the place of that address's oldest session (a client
    // that restarts while its old sessions linger gets in); the address holds no more than before.
    TallyClient newcomer(PackedVersion(4, 0, 1, 0, 6));
    EXPECT_TRUE(newcomer.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1));
    EXPECT_TRUE(admitted.front()->WaitClosed());
    for (size_t i = 1; i < admitted.size(); ++i)
        EXPECT_FALSE(admitted[i]->WaitClosed(0)) << "session " << i;
    EXPECT_TRUE(WaitUntil([] { return TallySessions() == CQuorvaneConnectionHandler::kMaxSessionsPerAddress; }));

    // A session that ends gives its place back.
    admitted[1]->Close();
    ASSERT_TRUE(WaitUntil([] { return TallySessions() == CQuorvaneConnectionHandler::kMaxSessionsPerAddress - 1; }));
    TallyClient next(PackedVersion(4, 0, 1, 0, 6));
    EXPECT_TRUE(next.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1));
    EXPECT_FALSE(admitted[2]->WaitClosed(0)) << "room was free: no session ended";
}

TEST_F(QuorvaneSessionTest, RefusedSessionsCloseThemselvesAndAStopEndsEverySession)
{
    TallyClient open(PackedVersion(4, 0, 1, 0, 6));
    ASSERT_TRUE(open.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1));

    // While tally sessions are refused (as during the stop sequence): the open one closes itself
    // and a new one is closed as soon as it announces itself.
    GetSessionAdmission().SetRefused(SessionKind::Tally, true);
    EXPECT_TRUE(open.WaitClosed());
    EXPECT_TRUE(WaitUntil([] { return TallySessions() == 0; }));
    TallyClient refused(PackedVersion(4, 0, 1, 0, 6));
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_TRUE(refused.All().empty());
    GetSessionAdmission().SetRefused(SessionKind::Tally, false);

    // The stop sequence closes the sessions, waits for the count to reach 0 and completes.
    TallyClient a(PackedVersion(4, 0, 1, 0, 6)), b(PackedVersion(4, 0, 0, 900, 6));
    ASSERT_TRUE(a.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1));
    ASSERT_TRUE(b.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1));
    EXPECT_EQ(TallySessions(), 2);
    m_server.Stop();
    m_stopped = true;
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_EQ(TallySessions(), 0);
    // Logins are logged at most one a second, each with its logout.
    EXPECT_GE(PaneCount("Quorvane Client logout"), 1u);
    EXPECT_EQ(PaneCount("Quorvane Client logout"), PaneCount("Quorvane Client login"));
}

} // namespace

// A tally session needs no login and writes its lines as they come; its keep-alives, sent as fast as
// the peer likes, stay within the strangers' share all the same, and those held back are counted.
TEST_F(QuorvaneSessionTest, ATallySessionsKeepAlivesStayWithinTheStrangersShare)
{
    const auto start = std::chrono::steady_clock::now();
    TallyClient tally(PackedVersion(4, 0, 1, 0, 6));
    ASSERT_TRUE(tally.WaitFor(QV_PHONE_LINE_CONNECTION_STATES, 1));
    constexpr int kKeepAlives = 2000;
    for (int i = 0; i < kKeepAlives; ++i)
        tally.Send(0xFFFF, 3500);
    // Its line follows the keep-alives: once written, the server has read them all.
    tally.Send(4242, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_debug.Count("Message ID 4242 not recognized") == 1; }, 60000));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const uint64_t intervals = uint64_t(elapsed.count()) * kClockFactor / kStrangerDebugLineIntervalMs + 2;
    EXPECT_LE(m_debug.Count("Received Keep Alive"), kStrangerDebugLinesPerAddress * intervals);
    // Its own keep-alives go on: a later interval's first line carries the count.
    EXPECT_TRUE(WaitUntil([&] { return m_debug.Count("debug lines of connections not logged in held back before the next") > 0; },
                          60000));
}
