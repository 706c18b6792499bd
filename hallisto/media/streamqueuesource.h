#pragma once
// One viewer's source of one relayed stream: a queue registered on the stream, read by the
// viewer's media whenever it wants a frame. It lives as long as the media element it feeds.

#include "hallisto/media/mediastreambuffer.h"

#include <atomic>
#include <mutex>

class CStreamQueueSource : public IStreamQueueViewer {
public:
    static constexpr int32_t kVideoQueueSlots = 100;
    static constexpr int32_t kAudioQueueSlots = 120;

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

    CMediaStreamBuffer& m_stream;
    void* m_appsrc;
    CBufferQueue m_queue;
    // The queue has one reader at a time: the element's thread or the pulling thread.
    std::mutex m_readLock;
    std::atomic<bool> m_waiting{false};
    bool m_closed = false;
};
