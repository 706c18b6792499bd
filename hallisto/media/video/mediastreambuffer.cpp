/*
 * Fans one stream's frames out to its viewers: StoreBuffer copies a frame once into a pooled
 * buffer and offers that same buffer to every registered viewer's queue, while a count of holders
 * keeps it from being reused too early. One lock per stream guards the viewer slots, their count
 * and the description, so registering, storing and ending exclude one another. The pools have a
 * lock of their own, taken inside the stream's.
 */
#include "hallisto/media/video/mediastreambuffer.h"

#include "common/debuglog.h"
#include "platform/clock.h"

#include <cstring>

namespace {

// Video payload comes to 100 x 100,000 = 10,000,000 bytes and audio to 100 x 5,000 = 500,000.
constexpr int32_t kPoolBuffers = 100;
constexpr int32_t kVideoBufferBytes = 100000;
constexpr int32_t kAudioBufferBytes = 5000;

// Every source's pulling thread takes from the same pools.
std::mutex g_poolLock;

BufferRecord* TakePoolBuffer(CBufferPool& pool)
{
    std::lock_guard lock(g_poolLock);
    return pool.GetNextAvailable();
}

} // namespace

CBufferPool& GetVideoBufferPool()
{
    static CBufferPool pool(kPoolBuffers, kVideoBufferBytes);
    return pool;
}

CBufferPool& GetAudioBufferPool()
{
    static CBufferPool pool(kPoolBuffers, kAudioBufferBytes);
    return pool;
}

// The end mark lives in the object's own storage, so it can be queued even when the pool has
// nothing left.
CMediaStreamBuffer::CMediaStreamBuffer(StreamKind kind, CBufferPool& pool) : m_kind(kind), m_pool(pool)
{
    m_endMark.data = m_endMarkData;
    m_endMark.capacity = kEndMarkBytes;
}

// Takes the first free slot; false when all are occupied.
bool CMediaStreamBuffer::RegisterQueue(IStreamQueueViewer* viewer)
{
    std::lock_guard lock(m_lock);
    for (auto& slot : m_viewers) {
        if (!slot) {
            slot = viewer;
            ++m_count;
            return true;
        }
    }
    return false;
}

// Once this returns, no frame is being put into the viewer's queue any more, because StoreBuffer
// holds the same lock throughout.
void CMediaStreamBuffer::UnregisterQueue(IStreamQueueViewer* viewer)
{
    std::lock_guard lock(m_lock);
    for (auto& slot : m_viewers) {
        if (slot == viewer) {
            slot = nullptr;
            --m_count;
            return;
        }
    }
}

int CMediaStreamBuffer::GetQueueCount() const
{
    std::lock_guard lock(m_lock);
    return m_count;
}

void CMediaStreamBuffer::StoreBuffer(const uint8_t* data, int32_t length, uint32_t presentationSeconds,
                                     uint32_t presentationMicroseconds)
{
    // Held throughout, so that no viewer leaves while its queue is being filled.
    std::lock_guard lock(m_lock);
    // With nobody viewing, the frame costs neither a pool buffer nor a copy.
    if (m_count == 0)
        return;
    BufferRecord* buffer = TakePoolBuffer(m_pool);
    // When the pool is exhausted the frame is dropped for every viewer.
    if (!buffer)
        return;
    if (length > buffer->capacity) {
        DebugPrint("CRTSPThread::StoreRTSPBuffer: ***ERROR*** Received Buffer Length of %d > %d ... Data truncated", length,
                   buffer->capacity);
        // A 120,000 byte frame in a 100,000 byte buffer keeps its first 100,000 bytes.
        length = buffer->capacity;
    }
    if (length <= 0)
        DebugPrint("CRTSPThread::StoreRTSPBuffer: NULL DATA: len: %d ********************", length);
    // An empty or negative length still goes out, as a buffer of length 0.
    const int32_t stored = length > 0 ? length : 0;
    if (stored > 0)
        std::memcpy(buffer->data, data, size_t(stored));
    buffer->length = stored;
    buffer->receiveTime = TimeGetTime();
    buffer->presentationSeconds = presentationSeconds;
    buffer->presentationMicroseconds = presentationMicroseconds;

    // The pulling side's own hold while it hands the buffer out: a viewer that sends and returns
    // it at once cannot free it before the last queue has it.
    buffer->queuedCount.fetch_add(1, std::memory_order_acq_rel);
    // Viewers whose queue took the buffer are remembered and notified only after all queues have
    // been filled; a queue that refuses it gets no notice.
    std::array<IStreamQueueViewer*, kMaxQueues> queued{};
    int queuedCount = 0;
    for (IStreamQueueViewer* viewer : m_viewers)
        if (viewer && viewer->GetQueue().QueueBuffer(buffer))
            queued[queuedCount++] = viewer;
    // Gives up the hold taken above; if no queue took the buffer, that was the last one.
    ReturnBuffer(*buffer);
    for (int i = 0; i < queuedCount; ++i)
        queued[i]->OnQueued();
}

void CMediaStreamBuffer::QueueEndOfStream()
{
    std::lock_guard lock(m_lock);
    // All queues share the one end mark, and each viewer that accepts it is notified at once, with
    // the lock held.
    for (IStreamQueueViewer* viewer : m_viewers)
        if (viewer && viewer->GetQueue().QueueBuffer(&m_endMark))
            viewer->OnQueued();
}

void CMediaStreamBuffer::SetDescription(const Description& description)
{
    std::lock_guard lock(m_lock);
    // Copied first and then trimmed, so the caller's description keeps its full strings.
    m_description = description;
    if (m_description.codecName.size() > kMaxCodecNameChars)
        m_description.codecName.resize(kMaxCodecNameChars);
    if (m_description.parameterSets.size() > kMaxParameterSetChars)
        m_description.parameterSets.resize(kMaxParameterSetChars);
}

CMediaStreamBuffer::Description CMediaStreamBuffer::GetDescription() const
{
    std::lock_guard lock(m_lock);
    return m_description;
}

std::string CMediaStreamBuffer::GetCodecName() const
{
    std::lock_guard lock(m_lock);
    return m_description.codecName;
}

void CMediaStreamBuffer::ClearCodecName()
{
    std::lock_guard lock(m_lock);
    // Only the name goes; the rest of the description stays.
    m_description.codecName.clear();
}
