#pragma once
// One stream (video or audio) of an RTSP video source as the relay holds it: what the pulled
// stream is (codec, clock rate, channels, parameter sets) and the queues of the viewers that
// play it. The pulling side stores each received frame once, in a buffer of the stream's pool,
// and hands that buffer to every registered queue; each viewer gives it back when sent.

#include "hallisto/core/audio/bufferpool.h"
#include "hallisto/core/audio/bufferqueue.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

/** A viewer's side of one stream: its queue, and a wake-up when something was queued. */
class IStreamQueueViewer {
public:
    virtual ~IStreamQueueViewer() = default;
    virtual CBufferQueue& GetQueue() = 0;
    /** A buffer was queued; called on the pulling thread with the stream's lock held. */
    virtual void OnQueued() = 0;
};

class CMediaStreamBuffer {
public:
    enum StreamKind : int32_t { VIDEO = 0, AUDIO = 1 };
    static constexpr int kMaxQueues = 50;
    static constexpr size_t kMaxParameterSetChars = 200;
    static constexpr size_t kMaxCodecNameChars = 50;
    static constexpr int32_t kEndMarkBytes = 1500;

    CMediaStreamBuffer(StreamKind kind, CBufferPool& pool);
    CMediaStreamBuffer(const CMediaStreamBuffer&) = delete;
    CMediaStreamBuffer& operator=(const CMediaStreamBuffer&) = delete;

    StreamKind GetKind() const { return m_kind; }
    const char* GetKindName() const { return m_kind == VIDEO ? "Video" : "Audio"; }

    /** Takes the first free of the 50 slots; false when all are taken. */
    bool RegisterQueue(IStreamQueueViewer* viewer);
    void UnregisterQueue(IStreamQueueViewer* viewer);
    int GetQueueCount() const;

    /**
     * The pulling side's frame: copied into the next free buffer of the pool (cut to its size,
     * logged) and queued to every registered queue. Nothing when no queue is registered or the
     * pool is exhausted (the frame is dropped).
     */
    void StoreBuffer(const uint8_t* data, int32_t length, uint32_t presentationSeconds, uint32_t presentationMicroseconds);
    /** Queues the end-of-stream mark (an empty buffer) to every registered queue. */
    void QueueEndOfStream();

    /** What the pulled stream is; an empty codec name: not running. */
    struct Description {
        std::string codecName;
        std::string parameterSets;   // "sprop-parameter-sets" of H.264
        std::string caps;            // the depayloaded stream's caps, which the viewers' sources take
        uint32_t timestampFrequency = 0;
        uint32_t channels = 0;
    };
    void SetDescription(const Description& description);
    Description GetDescription() const;
    std::string GetCodecName() const;
    void ClearCodecName();

private:
    const StreamKind m_kind;
    CBufferPool& m_pool;
    mutable std::mutex m_lock;
    std::array<IStreamQueueViewer*, kMaxQueues> m_viewers{};
    int m_count = 0;
    Description m_description;
    uint8_t m_endMarkData[kEndMarkBytes] = {};
    BufferRecord m_endMark;
};

/** The relay's two pools, shared by every source: video 100 × 100,000 bytes, audio 100 × 5,000 bytes. */
CBufferPool& GetVideoBufferPool();
CBufferPool& GetAudioBufferPool();
