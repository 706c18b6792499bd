// The server's audio intake under a full house: 1000 test panels log in to the hallisto program,
// announce their audio, and stream 20 ms PCM frames at their real pace (some 50,000 datagrams a
// second), each panel talking to four others, so that every panel hears four. The panels' audio
// shares a few UDP sockets, each panel announcing the one it sends from, so that the load tool
// sends and receives in batches (sendmmsg, recvmmsg) and costs little beside the server. Ten times a second
// one panel sends a click, and the four panels that hear it time it from its datagram's departure
// to the moment its first sample reaches them. Reports the datagrams the server received and lost
// (its own counters, answered to the panels' status reports, and the kernel's drops at its audio
// socket), the server's CPU time from /proc and the click delays.
//
// Run it in the test namespace (the server listens at 10.200.0.1, the panels are at 10.200.0.2):
//   scripts/netns-run.sh build/bin/bench_audiointake [--seconds 60] [--panels 1000] [--rate 48000] [--frame-ms 20|5] [--idle]
// With --idle the panels log in and announce their audio but stay silent: the server's cost of a
// full house that nobody talks in.

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/clientmessages.h"
#include "common/messageframe.h"
#include "common/messagequeue.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "support/audiosignal.h"
#include "support/clientsessionserver.h"
#include "support/processcpu.h"
#include "support/rawtcpclient.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testserver.h"
#include "support/testpanel.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The server's defaults: data and audio ports.
constexpr uint16_t kDataPort = 1000;
constexpr uint16_t kAudioPort = 1000;
constexpr int kHeard = 4;
/** Logins side by side from one address, below the 16 connections the server admits there before login. */
constexpr int kLoginThreads = 8;
/** The UDP sockets the panels' audio shares; panel i uses socket i % kAudioSockets. */
constexpr int kAudioSockets = 16;
constexpr int kSendThreads = 4;
constexpr int kReceiveThreads = 4;
/** Datagrams a send or receive system call carries at most. */
constexpr int kBatch = 64;
/** A send thread sends what is due at most this often, all of it in one batch per socket. */
constexpr int64_t kSendTickNs = 1000000;
/** Each audio socket's receive queue: some 300 ms of its share of the server's 50,000 datagrams a second. */
constexpr int kAudioSocketReceiveBytes = 8 * 1024 * 1024;
constexpr int16_t kToneAmplitude = 1000;
/** A millisecond at this level stands out of four tones at any phase. */
constexpr int16_t kClickAmplitude = 20000;
constexpr int kClickThreshold = 12000;
constexpr int kClickIntervalMs = 100;
/** Successive clicks come from talkers this far apart, so that no panel awaits two clicks at once. */
constexpr int kClickStride = 37;
/** Offset of the frame's packet ID in a datagram of one frame. */
constexpr size_t kPacketIdOffset = kAudioDatagramHeaderBytes + 2;

const uint32_t kServerAddress = Ipv4(10, 200, 0, 1);
const uint32_t kPanelAddress = Ipv4(10, 200, 0, 2);

struct Options {
    int seconds = 60;
    int panels = 1000;
    int rate = 48000;
    int frameMs = 20;
    bool idle = false;
    int preLoginHolders = 0;
};

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/**
 * The panels' audio threads run real-time where permitted, below the server's audio threads: a
 * send thread held up behind the machine's other work would send a burst late, which the
 * server's jitter buffer keeps as delay, and a receive thread held up would add its own delay to
 * the clicks. Independent panels each have a processor of their own.
 */
bool RaiseToRealTime()
{
    sched_param param{};
    param.sched_priority = 40;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

std::atomic<bool> g_realTimeRefused{false};

void SleepUntilNs(int64_t due)
{
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
}

std::u16string Numbered(const char16_t* prefix, int n)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", n);
    std::u16string text = prefix;
    for (const char* c = digits; *c; ++c)
        text += char16_t(*c);
    return text;
}

struct Panel {
    TestPanel wire;
    int index = 0;
    bool loggedIn = false;
    bool audio = false;
    // The TCP thread's, once the panel has logged in.
    std::atomic<bool> serviced{false};
    std::atomic<bool> disconnected{false};
    std::vector<uint8_t> tcpPending;
    int64_t nextReportNs = 0;
    std::mutex answerLock;
    ClientStatusReportResponse answer{};
    int64_t answerNs = 0;
    // The sender thread's.
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> clickDatagram;
    uint16_t baseCrc = 0;
    uint16_t packetId = 1;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> notSent{0};
    std::atomic<bool> clickRequested{false};
    // The receiver thread's.
    std::atomic<uint64_t> received{0};
    /** When the click this panel awaits left its talker; 0 when it awaits none. */
    std::atomic<int64_t> clickSentNs{0};
};

/**
 * The datagram CRC is linear in the bytes (no initial value, no final XOR): a datagram's CRC is
 * that of its template with packet ID 0, XOR that of the packet ID's two bytes alone.
 */
struct PacketIdCrc {
    explicit PacketIdCrc(size_t length)
    {
        std::vector<uint8_t> zeros(length, 0);
        for (int value = 0; value < 256; ++value) {
            for (int byte = 0; byte < 2; ++byte) {
                zeros[kPacketIdOffset + byte] = uint8_t(value);
                table[byte][value] = ComputeAudioDatagramCrc(zeros.data(), uint32_t(length));
                zeros[kPacketIdOffset + byte] = 0;
            }
        }
    }
    uint16_t operator()(uint16_t base, uint16_t packetId) const { return base ^ table[0][packetId & 0xFF] ^ table[1][packetId >> 8]; }
    uint16_t table[2][256];
};

class IntakeBench {
public:
    explicit IntakeBench(const Options& options)
        : m_options(options), m_panels(size_t(options.panels)), m_frameSamples(options.rate * options.frameMs / 1000),
          m_tone(PcmPayload(MakeTone(options.rate, m_frameSamples, 1000.0, kToneAmplitude)))
    {
        std::vector<int16_t> click = MakeTone(options.rate, m_frameSamples, 1000.0, kToneAmplitude);
        std::fill(click.begin(), click.begin() + options.rate / 1000, kClickAmplitude);
        m_click = PcmPayload(click);
        m_crc = std::make_unique<PacketIdCrc>(kAudioDatagramHeaderBytes + kAudioFrameHeaderBytes + m_tone.size());
        for (int i = 0; i < options.panels; ++i) {
            Panel& panel = m_panels[size_t(i)];
            panel.index = i;
            panel.datagram = MakeAudioDatagram(uint16_t(i), 0, {m_tone});
            panel.baseCrc = ReadLe16(panel.datagram.data() + 2);
        }
        m_tcpEpoll = epoll_create1(EPOLL_CLOEXEC);
        for (int& fd : m_udpEpoll)
            fd = epoll_create1(EPOLL_CLOEXEC);
        m_audioFds.fill(-1);
    }

    ~IntakeBench()
    {
        close(m_tcpEpoll);
        for (int fd : m_udpEpoll)
            close(fd);
        for (int fd : m_audioFds)
            if (fd >= 0)
                close(fd);
    }

    /** The panels' audio sockets, connected to the server's audio port; false when one cannot be had. */
    bool OpenAudioSockets()
    {
        auto endpoint = [](uint32_t address, uint16_t port) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = address;
            at.sin_port = htons(port);
            return at;
        };
        const sockaddr_in local = endpoint(kPanelAddress, 0);
        const sockaddr_in server = endpoint(kServerAddress, kAudioPort);
        for (int s = 0; s < kAudioSockets; ++s) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            m_audioFds[size_t(s)] = fd;
            if (fd < 0)
                return false;
            const int bytes = kAudioSocketReceiveBytes;
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
                connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
                return false;
            epoll_event event{EPOLLIN, {.u32 = uint32_t(s)}};
            epoll_ctl(m_udpEpoll[s % kReceiveThreads], EPOLL_CTL_ADD, fd, &event);
        }
        return true;
    }

    bool CrcShortcutHolds()
    {
        Panel& panel = m_panels[0];
        for (int id = 1; id < 70000; id += 997) {
            const std::vector<uint8_t> made = MakeAudioDatagram(0, uint16_t(id), {m_tone});
            if (ReadLe16(made.data() + 2) != (*m_crc)(panel.baseCrc, uint16_t(id)))
                return false;
        }
        return true;
    }

    void WriteConfiguration(const std::string& folder)
    {
        // Too large for the stack.
        const auto stored = std::make_unique<CConfigurationDataFile>();
        CConfigurationDataFile& file = *stored;
        file.SetConfigurationFilePath(folder + "/" + kConfigurationFileName);
        SystemOptions& system = file.GetSystemOptions();
        system.audioMixSampleRate = uint16_t(m_options.rate);
        // Neutral levels: every panel hears its sources as they were sent.
        system.audioOutputLevelGainStep = 0;
        for (int i = 0; i < m_options.panels; ++i) {
            AddTestClient(file, {i, 10, Numbered(u"Panel ", i), Numbered(u"p", i), u"pw"});
            // PCM at 20 ms frames, or at 5 ms.
            file.SetAudioCodec(i, m_options.frameMs == 5 ? 9 : 0);
            file.SetAudioEncodeSampleRate(i, uint16_t(m_options.rate));
            file.SetAudioFramesPerPacket(i, 1);
        }
        file.Write();
    }

    void StartThreads() { m_threads.emplace_back([this] { TcpThread(); }); }

    /**
     * Each logged-in panel's Audio Test from its shared socket, one at a time on each socket so
     * that every answer is the asked panel's; then the receive threads start.
     */
    void AnnounceAudio()
    {
        ForEachPanelOnThreads(kAudioSockets, [this](Panel& panel) { AudioTest(panel); });
        for (int r = 0; r < kReceiveThreads; ++r)
            m_threads.emplace_back([this, r] { ReceiveThread(r); });
    }

    void StopThreads()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

    /** Logs every panel in and announces its audio; the seconds it took. */
    double LogInAll()
    {
        const int64_t start = NowNs();
        ForEachPanelOnThreads(kLoginThreads, [this](Panel& panel) { LogIn(panel); });
        return double(NowNs() - start) / 1e9;
    }

    /** f(panel) for every panel, on `count` threads side by side: thread t takes panels t, t + count, ... */
    template <typename F>
    void ForEachPanelOnThreads(int count, F f)
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t)
            threads.emplace_back([this, t, count, &f] {
                for (int i = t; i < m_options.panels; i += count)
                    f(m_panels[size_t(i)]);
            });
        for (auto& thread : threads)
            thread.join();
    }

    void StartStreaming()
    {
        m_streamStartNs = NowNs();
        for (int t = 0; t < kSendThreads; ++t)
            m_senders.emplace_back([this, t] { SendThread(t); });
    }

    void StopStreaming()
    {
        m_stopSending = true;
        for (auto& thread : m_senders)
            thread.join();
        m_senders.clear();
    }

    /** Each panel talks to the four before it, so that panel i hears panels i+1 to i+4. */
    void PressTalkKeys() { m_pressKeys = true; }

    /** Until every panel hears audio, at most the time; the panels that do. */
    int WaitUntilAllHear(int timeoutMs)
    {
        const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            int hearing = 0;
            for (const Panel& panel : m_panels)
                hearing += panel.received.load() >= 25;
            if (hearing == m_options.panels || NowNs() > end)
                return hearing;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    /** A click from the next talker; the sender thread sends it with the talker's next frame. */
    void RequestClick()
    {
        const int talker = int((m_clicks * kClickStride + 5) % uint64_t(m_options.panels));
        ++m_clicks;
        m_panels[size_t(talker)].clickRequested = true;
    }

    /** Until every panel's status report has been answered after the time; false after the timeout. */
    bool WaitForAnswersAfter(int64_t since, int timeoutMs)
    {
        const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
        while (NowNs() < end) {
            bool all = true;
            for (Panel& panel : m_panels) {
                std::lock_guard lock(panel.answerLock);
                all = all && (panel.answerNs > since || !panel.serviced || panel.disconnected);
            }
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::vector<Panel>& Panels() { return m_panels; }
    std::vector<double> TakeDelaysMs()
    {
        std::lock_guard lock(m_delayLock);
        return m_delaysMs;
    }
    uint64_t ClicksRequested() const { return m_clicks; }
    /** Clicks that never reached a listener: replaced by the listener's next, or still awaited. */
    uint64_t ClicksMissed() const
    {
        uint64_t awaited = 0;
        for (const Panel& panel : m_panels)
            awaited += panel.clickSentNs.load() != 0;
        return m_clicksMissed + awaited;
    }
    uint64_t StrayClicks() const { return m_strayClicks; }

private:
    void LogIn(Panel& panel)
    {
        const TestPanel::Login login(Numbered(u"p", panel.index), u"pw");
        for (int attempt = 0; attempt < 5 && !panel.loggedIn; ++attempt) {
            if (!panel.wire.Connect(kDataPort, kServerAddress, kPanelAddress))
                continue;
            panel.loggedIn = panel.wire.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), login, 30000)
                                 .accepted;
        }
        if (!panel.loggedIn) {
            std::fprintf(stderr, "panel %d did not log in\n", panel.index);
            return;
        }
        // From now on the TCP thread keeps the session alive (the server closes a silent one after 3.5 s).
        panel.nextReportNs = NowNs() + int64_t(panel.index % 50) * 20000000;
        panel.serviced = true;
        epoll_event event{EPOLLIN, {.u32 = uint32_t(panel.index)}};
        epoll_ctl(m_tcpEpoll, EPOLL_CTL_ADD, panel.wire.TcpFd(), &event);
    }

    void AudioTest(Panel& panel)
    {
        if (!panel.loggedIn)
            return;
        const int fd = m_audioFds[size_t(panel.index % kAudioSockets)];
        const uint16_t localPort = LocalPort(fd);
        const uint8_t test[kAudioControlBytes] = {uint8_t(panel.index), uint8_t(panel.index >> 8)};
        for (int attempt = 0; attempt < 5 && !panel.audio; ++attempt) {
            if (send(fd, test, sizeof test, 0) != ssize_t(sizeof test))
                continue;
            pollfd waiting{fd, POLLIN, 0};
            uint8_t answer[kAudioDatagramMaxBytes];
            if (poll(&waiting, 1, 5000) > 0)
                panel.audio = recv(fd, answer, sizeof answer, 0) == ssize_t(kAudioControlBytes) && ReadLe16(answer) == localPort;
        }
        if (!panel.audio)
            std::fprintf(stderr, "panel %d: no answer to its Audio Test\n", panel.index);
    }

    void TcpThread()
    {
        epoll_event events[256];
        bool keysPressed = false;
        while (!m_stop) {
            const int n = epoll_wait(m_tcpEpoll, events, 256, 10);
            for (int e = 0; e < n; ++e)
                ReadTcp(m_panels[events[e].data.u32]);
            const int64_t now = NowNs();
            const bool pressKeys = !keysPressed && m_pressKeys;
            for (Panel& panel : m_panels) {
                if (!panel.serviced || panel.disconnected)
                    continue;
                if (pressKeys)
                    for (int d = 1; d <= kHeard; ++d)
                        panel.wire.SendKey(CONTROL_PANEL_TALK_ON,
                                           uint16_t(TestLabelId((panel.index - d + m_options.panels) % m_options.panels)));
                if (now >= panel.nextReportNs) {
                    ClientStatusReport report{};
                    report.audioPacketsReceived = uint32_t(panel.received.load());
                    std::vector<uint8_t> bytes(16);
                    std::memcpy(bytes.data(), &report, bytes.size());
                    panel.wire.SendStatusReport(bytes);
                    panel.nextReportNs = now + 1000000000;
                }
            }
            keysPressed = keysPressed || pressKeys;
        }
    }

    void ReadTcp(Panel& panel)
    {
        uint8_t chunk[65536];
        for (;;) {
            const ssize_t n = recv(panel.wire.TcpFd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                if (!panel.disconnected.exchange(true)) {
                    std::fprintf(stderr, "panel %d: the server closed its session\n", panel.index);
                    epoll_ctl(m_tcpEpoll, EPOLL_CTL_DEL, panel.wire.TcpFd(), nullptr);
                }
                return;
            }
            if (n < 0)
                break;
            panel.tcpPending.insert(panel.tcpPending.end(), chunk, chunk + n);
        }
        std::vector<uint8_t>& pending = panel.tcpPending;
        size_t at = 0;
        while (pending.size() - at >= 16) {
            const uint8_t* frame = pending.data() + at;
            const uint32_t total = ReadLe32(frame + 4);
            if (ReadLe32(frame) != CMessageQueue::kFrameStartMarker || total < uint32_t(CMessageQueue::kFrameOverheadBytes)) {
                std::fprintf(stderr, "panel %d: unframed bytes from the server\n", panel.index);
                pending.clear();
                return;
            }
            if (pending.size() - at < total)
                break;
            if (ReadLe16(frame + 12) == CLIENT_STATUS_REPORT_RESPONSE && total - 20 >= sizeof(ClientStatusReportResponse)) {
                std::lock_guard lock(panel.answerLock);
                std::memcpy(&panel.answer, frame + 16, sizeof panel.answer);
                panel.answerNs = NowNs();
            }
            at += total;
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
    }

    /** The datagrams due on one socket, sent with one system call. */
    struct SendBatch {
        int fd = -1;
        int count = 0;
        Panel* panels[kBatch];
        iovec vectors[kBatch];
        mmsghdr messages[kBatch];
    };

    void SendThread(int t)
    {
        if (!RaiseToRealTime())
            g_realTimeRefused = true;
        // The thread's sockets and their panels, in the order of their places in the frame.
        std::vector<Panel*> mine;
        for (Panel& panel : m_panels)
            if (panel.audio && panel.index % kAudioSockets % kSendThreads == t)
                mine.push_back(&panel);
        std::vector<SendBatch> batches(static_cast<size_t>(kAudioSockets));
        for (int s = 0; s < kAudioSockets; ++s)
            batches[size_t(s)].fd = m_audioFds[size_t(s)];
        const int64_t frameNs = int64_t(m_options.frameMs) * 1000000;
        for (int64_t frame = 0; !m_stopSending; ++frame) {
            for (size_t next = 0; next < mine.size() && !m_stopSending;) {
                // The panels' frames are spread evenly over the frame time, as independent panels' are.
                auto due = [&](const Panel& panel) { return m_streamStartNs + frame * frameNs + frameNs * panel.index / m_options.panels; };
                const int64_t now = NowNs();
                if (due(*mine[next]) > now) {
                    SleepUntilNs(std::max(due(*mine[next]), now + kSendTickNs));
                    continue;
                }
                const int64_t sendNow = NowNs();
                for (; next < mine.size() && due(*mine[next]) <= sendNow; ++next) {
                    SendBatch& batch = batches[size_t(mine[next]->index % kAudioSockets)];
                    Add(batch, *mine[next]);
                    if (batch.count == kBatch)
                        Flush(batch);
                }
                for (SendBatch& batch : batches)
                    Flush(batch);
            }
        }
    }

    void Add(SendBatch& batch, Panel& panel)
    {
        const uint16_t id = panel.packetId++;
        std::vector<uint8_t>* datagram = &panel.datagram;
        if (panel.clickRequested.exchange(false)) {
            panel.clickDatagram = MakeAudioDatagram(uint16_t(panel.index), id, {m_click});
            datagram = &panel.clickDatagram;
            const int64_t now = NowNs();
            for (int d = 1; d <= kHeard; ++d) {
                Panel& listener = m_panels[size_t((panel.index - d + m_options.panels) % m_options.panels)];
                if (listener.clickSentNs.exchange(now) != 0)
                    ++m_clicksMissed;
            }
        } else {
            uint8_t* bytes = panel.datagram.data();
            WriteLe16(bytes + kPacketIdOffset, id);
            WriteLe16(bytes + 2, (*m_crc)(panel.baseCrc, id));
        }
        const int at = batch.count++;
        batch.panels[at] = &panel;
        batch.vectors[at] = {datagram->data(), datagram->size()};
        batch.messages[at] = {};
        batch.messages[at].msg_hdr.msg_iov = &batch.vectors[at];
        batch.messages[at].msg_hdr.msg_iovlen = 1;
    }

    void Flush(SendBatch& batch)
    {
        if (batch.count == 0)
            return;
        const int sent = std::max(sendmmsg(batch.fd, batch.messages, unsigned(batch.count), MSG_DONTWAIT), 0);
        for (int i = 0; i < batch.count; ++i)
            (i < sent ? batch.panels[i]->sent : batch.panels[i]->notSent).fetch_add(1, std::memory_order_relaxed);
        batch.count = 0;
    }

    void ReceiveThread(int r)
    {
        constexpr size_t kBufferBytes = kAudioDatagramMaxBytes + 100;
        std::vector<uint8_t> buffers(kBatch * kBufferBytes);
        iovec vectors[kBatch];
        mmsghdr messages[kBatch];
        epoll_event events[kAudioSockets];
        std::vector<double> delays;
        if (!RaiseToRealTime())
            g_realTimeRefused = true;
        while (!m_stop) {
            const int n = epoll_wait(m_udpEpoll[r], events, kAudioSockets, 50);
            for (int e = 0; e < n; ++e) {
                const int fd = m_audioFds[events[e].data.u32];
                for (;;) {
                    for (int i = 0; i < kBatch; ++i) {
                        vectors[i] = {buffers.data() + size_t(i) * kBufferBytes, kBufferBytes};
                        messages[i] = {};
                        messages[i].msg_hdr.msg_iov = &vectors[i];
                        messages[i].msg_hdr.msg_iovlen = 1;
                    }
                    const int received = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
                    if (received <= 0)
                        break;
                    const int64_t now = NowNs();
                    for (int i = 0; i < received; ++i)
                        OnDatagram(buffers.data() + size_t(i) * kBufferBytes, messages[i].msg_len, now, delays);
                    if (received < kBatch)
                        break;
                }
            }
            if (!delays.empty()) {
                std::lock_guard lock(m_delayLock);
                m_delaysMs.insert(m_delaysMs.end(), delays.begin(), delays.end());
                delays.clear();
            }
        }
    }

    /** A datagram from the server, for the panel its header names. */
    void OnDatagram(const uint8_t* bytes, size_t length, int64_t now, std::vector<double>& delays)
    {
        if (length < kAudioControlBytes || ReadLe16(bytes) >= m_options.panels)
            return;
        Panel& panel = m_panels[ReadLe16(bytes)];
        panel.received.fetch_add(1, std::memory_order_relaxed);
        const int64_t clickSent = panel.clickSentNs.load();
        if (clickSent == 0 || length <= kAudioDatagramHeaderBytes)
            return;
        const int at = FindClick(bytes, length);
        if (at < 0)
            return;
        int64_t expected = clickSent;
        if (panel.clickSentNs.compare_exchange_strong(expected, 0))
            delays.push_back(double(now - clickSent) / 1e6 + at * 1000.0 / m_options.rate);
        else
            ++m_strayClicks;
    }

    /** The position of the first click sample in the datagram's frames (samples from its first); -1 when none. */
    static int FindClick(const uint8_t* bytes, size_t length)
    {
        int samplesBefore = 0;
        size_t offset = kAudioDatagramHeaderBytes;
        while (offset + kAudioFrameHeaderBytes <= length) {
            const uint16_t frameLength = ReadLe16(bytes + offset);
            if (frameLength < kAudioFrameHeaderBytes || offset + frameLength > length)
                return -1;
            const int samples = (frameLength - int(kAudioFrameHeaderBytes)) / 2;
            for (int s = 0; s < samples; ++s)
                if (std::abs(int16_t(ReadLe16(bytes + offset + kAudioFrameHeaderBytes + 2 * size_t(s)))) > kClickThreshold)
                    return samplesBefore + s;
            samplesBefore += samples;
            offset += frameLength;
        }
        return -1;
    }

    const Options m_options;
    std::vector<Panel> m_panels;
    const int m_frameSamples;
    const std::vector<uint8_t> m_tone;
    std::vector<uint8_t> m_click;
    std::unique_ptr<PacketIdCrc> m_crc;
    int m_tcpEpoll = -1;
    int m_udpEpoll[kReceiveThreads] = {};
    std::array<int, kAudioSockets> m_audioFds;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stopSending{false};
    std::atomic<bool> m_pressKeys{false};
    int64_t m_streamStartNs = 0;
    std::vector<std::thread> m_threads;
    std::vector<std::thread> m_senders;
    uint64_t m_clicks = 0;
    std::atomic<uint64_t> m_clicksMissed{0};
    std::atomic<uint64_t> m_strayClicks{0};
    std::mutex m_delayLock;
    std::vector<double> m_delaysMs;
};

/** Datagrams the kernel dropped at full receive queues: at the server's audio socket, and at all others. */
struct UdpDrops {
    uint64_t server = 0;
    uint64_t others = 0;
};

UdpDrops ReadUdpDrops()
{
    std::ifstream file("/proc/net/udp");
    std::string line;
    std::getline(file, line);
    UdpDrops drops;
    char serverSocket[16];
    std::snprintf(serverSocket, sizeof serverSocket, "%08X:%04X", kServerAddress, kAudioPort);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        for (int i = 0; i < 10; ++i)
            fields >> field;
        uint64_t dropped = 0;
        fields >> dropped;
        (local == serverSocket ? drops.server : drops.others) += dropped;
    }
    return drops;
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double Percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * fraction))];
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--idle") {
            options.idle = true;
            continue;
        }
        int* value = option == "--seconds"             ? &options.seconds
                     : option == "--panels"            ? &options.panels
                     : option == "--rate"              ? &options.rate
                     : option == "--frame-ms"          ? &options.frameMs
                     : option == "--pre-login-holders" ? &options.preLoginHolders
                                                       : nullptr;
        if (!value || i + 1 == argc)
            return false;
        *value = std::atoi(argv[++i]);
    }
    return options.seconds > 0 && options.panels > kHeard && options.panels <= kClientCount &&
           (options.rate == 16000 || options.rate == 32000 || options.rate == 48000) &&
           (options.frameMs == 20 || options.frameMs == 5);
}

/**
 * Peers that hold places before login meanwhile: spread over 128 addresses (127.0.0.2 to .129),
 * each connection names a panel's application and asks for update information every 2 s without
 * logging in; one the server closes is opened again at once.
 */
class PreLoginHolders {
public:
    static constexpr int kAddresses = 128;

    void Start(int count)
    {
        if (count > 0)
            m_thread = std::thread([this, count] { Run(count); });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    uint64_t Opened() const { return m_opened.load(); }

private:
    void Run(int count)
    {
        std::vector<std::unique_ptr<RawTcpClient>> holders(static_cast<size_t>(count));
        const std::vector<uint8_t> identity = IdentityFrame(APPLICATION_ID, APP_ID_CONTROL_PANEL_FOR_JAVA,
                                                            PackedVersion(5, 6, 1, 1, PLATFORM_LINUX));
        const std::vector<uint8_t> info = Frame(APPLICATION_INFO_REQUEST, 0, Le32(APP_ID_CONTROL_PANEL_FOR_JAVA));
        auto nextRound = std::chrono::steady_clock::now();
        while (!m_stop) {
            const bool round = std::chrono::steady_clock::now() >= nextRound;
            for (size_t i = 0; i < holders.size(); ++i) {
                auto& holder = holders[i];
                if (holder && !holder->IsQuiet(0) && holder->WaitClosed(5))
                    holder.reset();
                if (!holder) {
                    holder = std::make_unique<RawTcpClient>();
                    if (!holder->Connect(kDataPort, htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK + 2 + uint32_t(i % kAddresses)))) {
                        holder.reset();
                        continue;
                    }
                    ++m_opened;
                    holder->Send(identity);
                    holder->Send(info);
                } else if (round) {
                    holder->Send(info);
                }
            }
            if (round)
                nextRound += std::chrono::seconds(2);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_opened{0};
};

bool WaitForServer(const ServerProcess& server)
{
    const std::string ready = "connections ... 10.200.0.1:" + std::to_string(kAudioPort);
    for (int waited = 0; waited < 60000; waited += 50) {
        if (server.Output().find(ready) != std::string::npos || server.Errors().find(ready) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "Usage: bench_audiointake [--seconds N] [--panels N (5-1000)] [--rate 16000|32000|48000] [--frame-ms 20|5] [--idle] "
                             "[--pre-login-holders N]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Two sockets a panel here, and as many in the server, which inherits the limit.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(3 * options.panels + 100)) {
        std::fprintf(stderr, "RLIMIT_NOFILE allows only %llu files\n", static_cast<unsigned long long>(files.rlim_cur));
        return 1;
    }

    IntakeBench bench(options);
    if (!bench.CrcShortcutHolds()) {
        std::fprintf(stderr, "the datagram CRC is not linear as assumed\n");
        return 1;
    }
    TempDir folder;
    bench.WriteConfiguration(folder.Path());
    ServerProcess server;
    if (!server.Start({"--folder", folder.Path()}) || !WaitForServer(server)) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    std::printf("load average at start: %s\n", LoadAverage().c_str());
    if (!bench.OpenAudioSockets()) {
        std::fprintf(stderr, "the panels' audio sockets could not be opened\n");
        return 1;
    }
    PreLoginHolders holders;
    holders.Start(options.preLoginHolders);
    bench.StartThreads();
    const double loginSeconds = bench.LogInAll();
    bench.AnnounceAudio();
    int loggedIn = 0;
    int withAudio = 0;
    for (const Panel& panel : bench.Panels()) {
        loggedIn += panel.loggedIn;
        withAudio += panel.audio;
    }
    std::printf("panels logged in: %d of %d in %.1f s, with audio: %d\n", loggedIn, options.panels, loginSeconds, withAudio);

    if (options.idle) {
        // Let the logins settle, then measure a silent full house.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const CpuTicks idle0 = ProcessCpu(server.Pid());
        const int64_t idleStart = NowNs();
        std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
        const CpuTicks idle1 = ProcessCpu(server.Pid());
        const double idleSeconds = double(NowNs() - idleStart) / 1e9;
        const double ticks = double(sysconf(_SC_CLK_TCK));
        std::printf("idle: %.1f s, server CPU %.1f %% of one core (user %.1f %%, system %.1f %%), load average at end: %s\n",
                    idleSeconds, 100.0 * double(idle1.user + idle1.system - idle0.user - idle0.system) / ticks / idleSeconds,
                    100.0 * double(idle1.user - idle0.user) / ticks / idleSeconds,
                    100.0 * double(idle1.system - idle0.system) / ticks / idleSeconds, LoadAverage().c_str());
        holders.Stop();
        bench.StopThreads();
        server.Signal(SIGTERM);
        server.WaitForExit(60000);
        return 0;
    }
    bench.StartStreaming();
    bench.PressTalkKeys();
    const int hearing = bench.WaitUntilAllHear(30000);
    std::printf("panels hearing audio: %d\n", hearing);

    // The measured period.
    auto totals = [&] {
        uint64_t sent = 0, notSent = 0, received = 0;
        for (const Panel& panel : bench.Panels()) {
            sent += panel.sent.load();
            notSent += panel.notSent.load();
            received += panel.received.load();
        }
        return std::tuple{sent, notSent, received};
    };
    const auto [sent0, notSent0, received0] = totals();
    const UdpDrops drops0 = ReadUdpDrops();
    const CpuTicks cpu0 = ProcessCpu(server.Pid());
    rusage self0{};
    getrusage(RUSAGE_SELF, &self0);
    const int64_t start = NowNs();
    for (int i = 0; i < options.seconds * 1000 / kClickIntervalMs; ++i) {
        bench.RequestClick();
        SleepUntilNs(start + int64_t(i + 1) * kClickIntervalMs * 1000000);
    }
    const double seconds = double(NowNs() - start) / 1e9;
    const CpuTicks cpu1 = ProcessCpu(server.Pid());
    rusage self1{};
    getrusage(RUSAGE_SELF, &self1);
    const UdpDrops drops1 = ReadUdpDrops();
    const auto [sent1, notSent1, received1] = totals();
    const std::string loadAtEnd = LoadAverage();

    // The last clicks arrive, the streams end, the server's queues drain and every panel reports once more.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bench.StopStreaming();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int64_t drained = NowNs();
    const bool answered = bench.WaitForAnswersAfter(drained, 10000);
    uint64_t sentAll = 0, serverReceived = 0, serverLost = 0, disconnected = 0;
    for (Panel& panel : bench.Panels()) {
        sentAll += panel.sent.load();
        disconnected += panel.disconnected.load();
        std::lock_guard lock(panel.answerLock);
        serverReceived += panel.answer.audioPacketsReceived;
        serverLost += panel.answer.audioPacketsLost;
    }
    const UdpDrops dropsAll = ReadUdpDrops();
    holders.Stop();
    if (options.preLoginHolders > 0)
        std::printf("pre-login holders: %d at a time, %llu connections opened in all\n", options.preLoginHolders,
                    static_cast<unsigned long long>(holders.Opened()));
    bench.StopThreads();
    server.Signal(SIGTERM);
    server.WaitForExit(60000);

    const double ticks = double(sysconf(_SC_CLK_TCK));
    auto cpuShare = [&](uint64_t from, uint64_t to) { return 100.0 * double(to - from) / ticks / seconds; };
    auto selfShare = [&](const timeval& from, const timeval& to) {
        return 100.0 * (double(to.tv_sec - from.tv_sec) + double(to.tv_usec - from.tv_usec) / 1e6) / seconds;
    };
    std::vector<double> delays = bench.TakeDelaysMs();
    std::sort(delays.begin(), delays.end());

    std::printf("measured: %.1f s, load average at end: %s\n", seconds, loadAtEnd.c_str());
    std::printf("datagrams sent by the panels: %llu (%.0f/s), not sent (socket full): %llu\n",
                static_cast<unsigned long long>(sent1 - sent0), double(sent1 - sent0) / seconds,
                static_cast<unsigned long long>(notSent1 - notSent0));
    std::printf("datagrams received by the panels: %llu (%.0f/s)\n", static_cast<unsigned long long>(received1 - received0),
                double(received1 - received0) / seconds);
    std::printf("kernel drops in the period: server audio socket %llu, panels' sockets %llu\n",
                static_cast<unsigned long long>(drops1.server - drops0.server),
                static_cast<unsigned long long>(drops1.others - drops0.others));
    std::printf("whole stream: sent %llu, received by the server %llu, not received %lld, server's lost count %llu, "
                "kernel drops at the server's socket %llu%s\n",
                static_cast<unsigned long long>(sentAll), static_cast<unsigned long long>(serverReceived),
                static_cast<long long>(sentAll) - static_cast<long long>(serverReceived),
                static_cast<unsigned long long>(serverLost), static_cast<unsigned long long>(dropsAll.server),
                answered ? "" : " (not every panel's last report was answered)");
    std::printf("sessions the server closed: %llu\n", static_cast<unsigned long long>(disconnected));
    if (g_realTimeRefused)
        std::printf("the panels' audio threads run at normal priority: real-time scheduling was refused\n");
    std::printf("server CPU: %.0f %% of one core (user %.0f %%, system %.0f %%); load generator %.0f %%\n",
                cpuShare(cpu0.user + cpu0.system, cpu1.user + cpu1.system), cpuShare(cpu0.user, cpu1.user),
                cpuShare(cpu0.system, cpu1.system),
                selfShare(self0.ru_utime, self1.ru_utime) + selfShare(self0.ru_stime, self1.ru_stime));
    std::printf("click delay, microphone datagram out to speaker sample in: %zu heard of %llu (x%d listeners), "
                "median %.1f ms, p99 %.1f ms, max %.1f ms; missed %llu, stray %llu\n",
                delays.size(), static_cast<unsigned long long>(bench.ClicksRequested()), kHeard, Percentile(delays, 0.5),
                Percentile(delays, 0.99), delays.empty() ? 0.0 : delays.back(),
                static_cast<unsigned long long>(bench.ClicksMissed()), static_cast<unsigned long long>(bench.StrayClicks()));
    return 0;
}
