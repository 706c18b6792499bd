#pragma once
// A SIP line without SIP: it occupies a SIP client of the server and does for the telephone
// interface what a SIP line does. It brings its client online, holds the connected flag while its
// call is up, reports ringing, off-hook and on-hook through the telephone-interface thread (only
// while that thread is not idle and the line has a four-wire client), takes the number or digits
// waiting in its client's dial sequence, ends its call on a release request, and can feed audio
// into its client as the far end's voice. A thread of its own watches the client as a line would.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StandInSipLine {
public:
    explicit StandInSipLine(int client);
    ~StandInSipLine();
    StandInSipLine(const StandInSipLine&) = delete;
    StandInSipLine& operator=(const StandInSipLine&) = delete;

    int Client() const { return m_client; }
    /** An incoming call rings (reports 1). */
    void Ring();
    /** The call is up (connected flag set, reports 2). */
    void Answer();
    /** The call ends (connected flag cleared, reports 0). */
    void Hangup();
    bool InCall() const { return m_inCall.load(); }

    /** Every sequence taken from the dial sequence so far, in order. */
    std::vector<std::string> Dialled() const;
    /** Waits until `count` sequences were taken; false after the time (real ms). */
    bool WaitDialled(size_t count, int timeoutMs = 10000) const;
    /** Release requests honoured so far. */
    int Releases() const;
    bool WaitReleases(int count, int timeoutMs = 10000) const;

    /** Writes PCM samples at the mixing rate into the client's receive ring; false when it has none. */
    bool FeedAudio(const std::vector<int16_t>& samples);

private:
    void Watch();

    const int m_client;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_inCall{false};
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_dialled;
    int m_releases = 0;
    std::thread m_watcher;
};
