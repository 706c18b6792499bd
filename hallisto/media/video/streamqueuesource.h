#pragma once
// One viewer's source of one relayed stream: a queue registered on the stream, read by the
// viewer's media whenever it wants a frame. It lives as long as the media element it feeds.

#include "hallisto/media/video/mediastreambuffer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class CStreamQueueSource;

/**
 * The queues of one viewer's media, shared by its sources and whoever may end the viewer: an
 * eviction takes them from their streams at once, so that the newcomer finds them free.
 */
class CViewerQueues {
public:
    /** Takes every queue from its stream; the viewer gets no more frames, and none attaches later. */
    void TakeAway();

private:
    friend class CStreamQueueSource;
    void Remove(CStreamQueueSource* source);

    std::mutex m_lock;
    std::vector<CStreamQueueSource*> m_sources;
    bool m_takenAway = false;
};

class CStreamQueueSource : public IStreamQueueViewer {
public:
    static constexpr int32_t kVideoQueueSlots = 100;
    static constexpr int32_t kAudioQueueSlots = 120;
    /**
     * Frames a viewer keeps before its element first asks for them (described but not yet
     * playing): only the newest, so that it never holds the pool's buffers, which every viewer of
     * every source shares. Viewers that do not read all keep the same newest frames.
     */
    static constexpr int32_t kMaxUnreadFrames = 25;
    /** What a playing viewer's element keeps of frames not yet sent, at most; older ones are dropped. */
    static constexpr uint64_t kVideoElementBytes = 2000000;
    static constexpr uint64_t kAudioElementBytes = 200000;

    /**
     * Registers a queue on the stream for the media element (an appsrc) and feeds it from there
     * on; the source deletes itself when the element goes. Null when the stream has no free slot,
     * or the viewer's queues were taken away.
     */
    static CStreamQueueSource* Attach(CMediaStreamBuffer& stream, void* appsrc,
                                      std::shared_ptr<CViewerQueues> viewer = {});

    CBufferQueue& GetQueue() override { return m_queue; }
    void OnQueued() override;

private:
    friend class CViewerQueues;
    CStreamQueueSource(CMediaStreamBuffer& stream, void* appsrc, std::shared_ptr<CViewerQueues> viewer);
    ~CStreamQueueSource() override;

    static void NeedData(void* appsrc, unsigned length, void* self);
    static void ElementGone(void* self, void* element);

    /** Sends every queued frame to the element; the number sent. */
    int Deliver();
    /** Gives back the oldest frames beyond kMaxUnreadFrames. */
    void DropUnread();

    CMediaStreamBuffer& m_stream;
    void* m_appsrc;
    const std::shared_ptr<CViewerQueues> m_viewer;
    CBufferQueue m_queue;
    // The queue has one reader at a time: the element's thread or the pulling thread.
    std::mutex m_readLock;
    std::atomic<bool> m_playing{false};
    bool m_closed = false;
};
