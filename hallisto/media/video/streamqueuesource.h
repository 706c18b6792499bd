#pragma once
// One viewer's source of one relayed stream: a queue registered on the stream, read by the
// viewer's media whenever it wants a frame. It lives as long as the media element it feeds.

#include "hallisto/media/video/mediastreambuffer.h"

#include <atomic>
#include <mutex>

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
     * on; the source deletes itself when the element goes. Null when the stream has no free slot.
     */
    static CStreamQueueSource* Attach(CMediaStreamBuffer& stream, void* appsrc);

    CBufferQueue& GetQueue() override { return m_queue; }
    void OnQueued() override;

private:
    CStreamQueueSource(CMediaStreamBuffer& stream, void* appsrc);
    ~CStreamQueueSource() override;

    static void NeedData(void* appsrc, unsigned length, void* self);
    static void ElementGone(void* self, void* element);

    /** Sends every queued frame to the element; the number sent. */
    int Deliver();
    /** Gives back the oldest frames beyond kMaxUnreadFrames. */
    void DropUnread();

    CMediaStreamBuffer& m_stream;
    void* m_appsrc;
    CBufferQueue m_queue;
    // The queue has one reader at a time: the element's thread or the pulling thread.
    std::mutex m_readLock;
    std::atomic<bool> m_playing{false};
    bool m_closed = false;
};
