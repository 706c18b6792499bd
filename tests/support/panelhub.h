#pragma once
// Logged-in test panels served from one thread, as their programs would serve them: every message
// read whole and kept, keep-alives well within the session's time-out even on a fast clock, a tone
// sent in 20 ms frames of PCM at the server clock's pace while one is set, and the audio heard kept.

#include "support/fastclock.h"
#include "support/testpanel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PanelHub {
public:
    /** Tones and the audio heard are PCM at the sample rate (the clients' encode rate). */
    PanelHub(FastClock& clock, int sampleRate);
    ~PanelHub();
    PanelHub(const PanelHub&) = delete;
    PanelHub& operator=(const PanelHub&) = delete;

    /**
     * A panel that has logged in (and announced its audio, when it has any); it must last until it
     * is removed or the hub has ended.
     */
    void Add(TestPanel& panel, int client);
    /** Before the panel closes. */
    void Remove(TestPanel& panel);
    /** Another peer that needs the keep-alives, such as a console: `send` sends one. */
    void AddKeepAlive(std::function<void()> send);

    /** Sends whole, never into a keep-alive. */
    void Send(TestPanel& panel, uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload = {});
    void SendKey(TestPanel& panel, uint16_t id, int labelId);

    /** A tone of the frequency from now on; 0 stops it with an Audio Stop, as a released key does. */
    void SetTone(TestPanel& panel, double frequency);

    /** The messages with the ID that the panel received so far. */
    std::vector<FramedMessage> Messages(TestPanel& panel, uint16_t id);
    /** Until the panel received `count` messages with the ID; false after the time-out. */
    bool WaitFor(TestPanel& panel, uint16_t id, size_t count = 1);
    /** The server closed the panel's connection. */
    bool IsClosed(TestPanel& panel);

    /** Until 100 ms of the server's audio to the panel carry mainly the frequency. */
    bool WaitHears(TestPanel& panel, double frequency);
    /** Until the server's audio to the panel is silent, or has stopped. */
    bool WaitSilent(TestPanel& panel);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        TestPanel* panel = nullptr;
        int client = 0;
        std::vector<uint8_t> received;
        std::vector<FramedMessage> messages;
        bool closed = false;
        std::vector<int16_t> tone;
        size_t toneAt = 0;
        uint16_t packetId = 1;
        std::vector<int16_t> heard;
        Clock::time_point lastAudio = Clock::now();
    };

    Entry& Find(TestPanel& panel);
    /** The last 100 ms heard once that much has come, and forgets what was heard; empty before. */
    std::vector<int16_t> TakeHeard(TestPanel& panel);
    void Run();
    void SendFrames();
    void Read(Entry& entry);

    FastClock& m_clock;
    const int m_sampleRate;
    std::mutex m_lock;
    std::vector<std::unique_ptr<Entry>> m_entries;
    std::vector<std::function<void()>> m_keepAlives;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
