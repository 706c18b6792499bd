#pragma once
// One viewer's source of one relayed stream: a queue registered on the stream, whose frames go
// on into the viewer's media element as they come. It lives as long as the element it feeds.

#include "hallisto/media/mediastreambuffer.h"

#include <mutex>

class CStreamQueueSource : public IStreamQueueViewer {
public:
    static constexpr int32_t kVideoQueueSlots = 100;
    static constexpr int32_t kAudioQueueSlots = 120;
    /** What a viewer's element keeps of frames it has not read yet, at most; older ones are dropped. */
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

    CMediaStreamBuffer& m_stream;
    void* m_appsrc;
    CBufferQueue m_queue;
    // The queue has one reader at a time: the element's thread or the pulling thread.
    std::mutex m_readLock;
    bool m_closed = false;
};
