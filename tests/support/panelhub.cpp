/*
 * Serves the added panels from one thread: each pass, under one lock, it sends keep-alives and
 * tone frames that are due, then reads each panel's messages and audio into its entry. The test's
 * own calls take the same lock, so a send from the test never mixes with one from the thread.
 * Queries look at what the thread has stored, and the waits repeat such queries until the result
 * fits. A panel must be added before a call that looks up its entry.
 */
#include "support/panelhub.h"

#include "common/messageframe.h"
#include "common/messagequeue.h"
#include "support/audiosignal.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <sys/socket.h>

namespace {

constexpr uint64_t kFrameMs = 20;
constexpr double kToneAmplitude = 8000.0;

} // namespace

PanelHub::PanelHub(FastClock& clock, int sampleRate) : m_clock(clock), m_sampleRate(sampleRate)
{
    m_thread = std::thread([this] { Run(); });
}

PanelHub::~PanelHub()
{
    // The flag is enough to end the thread: it sleeps only half a millisecond between passes, so
    // nothing has to wake it.
    m_stop = true;
    m_thread.join();
}

void PanelHub::Add(TestPanel& panel, int client)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto entry = std::make_unique<Entry>();
    entry->panel = &panel;
    entry->client = client;
    m_entries.push_back(std::move(entry));
}

void PanelHub::Remove(TestPanel& panel)
{
    // Taking the lock waits for the current pass to end; afterwards the thread no longer touches
    // the panel, and it may close.
    std::lock_guard<std::mutex> lock(m_lock);
    std::erase_if(m_entries, [&](const auto& entry) { return entry->panel == &panel; });
}

void PanelHub::AddKeepAlive(std::function<void()> send)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_keepAlives.push_back(std::move(send));
}

void PanelHub::Send(TestPanel& panel, uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(m_lock);
    panel.Send(id, parameter, payload);
}

void PanelHub::SendKey(TestPanel& panel, uint16_t id, int labelId)
{
    // The label ID goes low byte first: 0x0102 is sent as 02 01.
    Send(panel, id, 0, {uint8_t(labelId), uint8_t(labelId >> 8)});
}

void PanelHub::SetTone(TestPanel& panel, double frequency)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Entry& entry = Find(panel);
    // The stop is sent only if a tone was set, so setting 0 twice sends one Audio Stop.
    if (frequency == 0 && !entry.tone.empty())
        panel.SendAudioStop(uint16_t(entry.client));
    // One second of samples, which SendFrames repeats; a frequency in whole hertz ends on a full
    // cycle, so the repeat has no jump.
    entry.tone = frequency == 0 ? std::vector<int16_t>() : MakeTone(m_sampleRate, m_sampleRate, frequency, kToneAmplitude);
    entry.toneAt = 0;
}

std::vector<FramedMessage> PanelHub::Messages(TestPanel& panel, uint16_t id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<FramedMessage> found;
    for (const FramedMessage& m : Find(panel).messages)
        if (m.id == id)
            found.push_back(m);
    return found;
}

bool PanelHub::WaitFor(TestPanel& panel, uint16_t id, size_t count)
{
    // Counts from the time the panel was added, since messages are kept: to wait for a second one
    // of the same ID, pass 2. The lock is taken anew in each try, which lets the thread read in
    // between.
    return WaitUntil([&] { return Messages(panel, id).size() >= count; });
}

bool PanelHub::IsClosed(TestPanel& panel)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return Find(panel).closed;
}

bool PanelHub::WaitHears(TestPanel& panel, double frequency)
{
    // Each try uses up what was heard, so a failed one is followed by fresh audio. The level must
    // be above 300 and the main frequency less than 30 Hz away: for 440, between 410 and 470.
    return WaitUntil([&] {
        const std::vector<int16_t> heard = TakeHeard(panel);
        return !heard.empty() && Rms(heard) > 300 &&
               std::abs(DominantFrequency(heard, m_sampleRate, 200, 2000) - frequency) < 30;
    });
}

bool PanelHub::WaitSilent(TestPanel& panel)
{
    return WaitUntil([&] {
        const std::vector<int16_t> heard = TakeHeard(panel);
        if (!heard.empty())
            return Rms(heard) < 50;
        // With less than 100 ms gathered, silence means no audio datagram for 300 ms of real time.
        // TakeHeard has let go of the lock by now; it could not be taken twice.
        std::lock_guard<std::mutex> lock(m_lock);
        return Clock::now() - Find(panel).lastAudio > std::chrono::milliseconds(300);
    });
}

// The caller holds the lock, and must keep it while using the entry.
PanelHub::Entry& PanelHub::Find(TestPanel& panel)
{
    for (auto& entry : m_entries)
        if (entry->panel == &panel)
            return *entry;
    throw std::logic_error("panel not in the hub");
}

std::vector<int16_t> PanelHub::TakeHeard(TestPanel& panel)
{
    const size_t window = size_t(m_sampleRate / 10);
    std::lock_guard<std::mutex> lock(m_lock);
    Entry& entry = Find(panel);
    // Too little audio is left in place to grow: at 8000 Hz the window is 800 samples.
    if (entry.heard.size() < window)
        return {};
    std::vector<int16_t> heard(entry.heard.end() - long(window), entry.heard.end());
    entry.heard.clear();
    return heard;
}

void PanelHub::Run()
{
    uint64_t due = m_clock.NowMs64();
    auto nextKeepAlive = Clock::now();
    while (!m_stop) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Keep-alives follow real time, while the tone frames below follow the server's clock.
            if (Clock::now() >= nextKeepAlive) {
                nextKeepAlive = Clock::now() + std::chrono::milliseconds(50);
                for (auto& entry : m_entries)
                    entry->panel->Send(KEEP_ALIVE_MESSAGE_ID, 3500);
                for (auto& send : m_keepAlives)
                    send();
            }
            const uint64_t now = m_clock.NowMs64();
            if (now > due + 10 * kFrameMs) // behind by more than a few frames: start afresh
                due = now;
            // Catches up frame by frame: with due at 1000 and now at 1060, four frames go out and
            // due becomes 1080. After a gap of more than 200 ms only one is sent, instead of a
            // burst.
            for (; due <= now; due += kFrameMs)
                SendFrames();
            for (auto& entry : m_entries)
                Read(*entry);
        }
        // Sleeps outside the lock, so that the test's calls get their turn.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void PanelHub::SendFrames()
{
    const size_t frameSamples = size_t(m_sampleRate) * kFrameMs / 1000;
    for (auto& entry : m_entries) {
        if (entry->tone.empty())
            continue;
        // The slice stays inside the tone as long as the rate is a multiple of 50: at 8000 Hz a
        // frame is 160 samples, and 50 of them fill the second exactly.
        const std::vector<int16_t> frame(entry->tone.begin() + long(entry->toneAt),
                                         entry->tone.begin() + long(entry->toneAt + frameSamples));
        entry->toneAt = (entry->toneAt + frameSamples) % entry->tone.size();
        entry->panel->SendAudio(MakeAudioDatagram(uint16_t(entry->client), entry->packetId++, {PcmPayload(frame)}));
    }
}

void PanelHub::Read(Entry& entry)
{
    uint8_t chunk[65536];
    while (!entry.closed) {
        const ssize_t n = recv(entry.panel->TcpFd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            // Zero is the peer's orderly close; EAGAIN only means that nothing more waits now.
            // Other errors count as closed too.
            entry.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        entry.received.insert(entry.received.end(), chunk, chunk + n);
    }
    while (entry.received.size() >= size_t(CMessageQueue::kFrameOverheadBytes)) {
        const uint8_t* frame = entry.received.data();
        const uint32_t total = ReadLe32(frame + 4);
        // The length is checked as well as the marker, because the payload's end is computed from
        // it. Once out of step, the next frame's start is unknown, so the bytes are dropped.
        if (ReadLe32(frame) != CMessageQueue::kFrameStartMarker || total < uint32_t(CMessageQueue::kFrameOverheadBytes)) {
            ADD_FAILURE() << "frames out of step at client " << entry.client;
            entry.received.clear();
            break;
        }
        // An incomplete frame stays in the buffer until a later pass brings the rest.
        if (entry.received.size() < total)
            break;
        const uint16_t id = ReadLe16(frame + 12);
        // The payload lies between the 16-byte header and the 4-byte stop marker: a total of 22
        // leaves 2 bytes. It is copied before the erase below makes the frame pointer invalid.
        if (id != KEEP_ALIVE_MESSAGE_ID)
            entry.messages.push_back({id, ReadLe16(frame + 14), std::vector<uint8_t>(frame + 16, frame + total - 4)});
        entry.received.erase(entry.received.begin(), entry.received.begin() + total);
    }
    for (std::vector<uint8_t> datagram = entry.panel->ReceiveAudio(0); !datagram.empty(); datagram = entry.panel->ReceiveAudio(0)) {
        if (datagram.size() < 8)
            continue; // Audio Test answers and Audio Stops
        for (const auto& frame : ParseAudioDatagram(datagram).frames) {
            const std::vector<int16_t> samples = PcmSamples(frame.payload);
            entry.heard.insert(entry.heard.end(), samples.begin(), samples.end());
        }
        entry.lastAudio = Clock::now();
    }
    // A second at most: the waits look at the last 100 ms.
    if (entry.heard.size() > size_t(m_sampleRate))
        entry.heard.erase(entry.heard.begin(), entry.heard.end() - m_sampleRate / 10);
}
