#pragma once
// What the RTSP relay keeps of each RTSP video source, by the source's client index: the state
// of its pull, its two streams and where it was pulled from. A record is made on first need and
// kept until the process ends, so that viewers and the pull may hold it without a count.

#include "common/fairsharecap.h"
#include "hallisto/media/video/mediastreambuffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

struct VideoSourceRecord {
    enum State : uint32_t {
        STATE_IDLE = 0,
        STATE_RECONNECT_PENDING = 1,
        STATE_CONNECTING = 2,
        STATE_STREAMING = 3,
        STATE_ENDED = 4,
    };

    /** Viewers of one stream from one address: a site behind one router, and room left for others. */
    static constexpr int kMaxViewersPerAddress = 25;

    VideoSourceRecord();

    std::atomic<uint32_t> state{STATE_IDLE};
    CMediaStreamBuffer video;
    CMediaStreamBuffer audio;
    /**
     * A place for each viewer's media, as many as a stream has queues, kMaxViewersPerAddress of
     * them from one address. Viewers have no login and never settle: when the places are all
     * taken, a newcomer ends the oldest viewer of the address holding most, playing or not, so
     * that no few addresses hold a stream for good.
     */
    CFairShareCap viewers{CMediaStreamBuffer::kMaxQueues, kMaxViewersPerAddress, CFairShareCap::kNoUnsettledLimit,
                          CFairShareCap::EndAmongEquals::Youngest};

    /** The label's display name, the URL last connected to and its tunnel port (0 none). */
    std::string GetName() const;
    void SetName(const std::string& name);
    std::string GetUrl() const;
    uint16_t GetTunnelPort() const;
    void SetConnection(const std::string& url, uint16_t tunnelPort);

    /**
     * Viewers' requests waiting for the source's pull to start: a pull that ends before its stream
     * started ends each of them at once (end runs under the record's lock, so it must only post).
     * The token removes the wait; once removed, its end never runs.
     */
    uint64_t AddWaiter(std::function<void()> end);
    void RemoveWaiter(uint64_t token);
    void EndWaiters();

private:
    mutable std::mutex m_lock;
    std::string m_name;
    std::string m_url;
    uint16_t m_tunnelPort = 0;
    std::map<uint64_t, std::function<void()>> m_waiters;
    uint64_t m_nextWaiter = 1;
};

/** The record of a client index 0-999; null when none was made. */
VideoSourceRecord* FindVideoSourceRecord(int client);
/** The record of a client index 0-999, made when missing; null for another index. */
VideoSourceRecord* EnsureVideoSourceRecord(int client);
