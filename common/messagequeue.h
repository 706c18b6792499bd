#pragma once
// Outgoing messages of one TCP session: any thread pushes (ID, parameter, payload), the
// session's connection thread alone drains the queue into its send buffer, one frame per entry.
// Payloads of up to 10 bytes live inside the entry, so frequent small messages never allocate.

#include "common/lograte.h"
#include "platform/wakesignal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CMessageQueue {
public:
    static constexpr int32_t kInlineBytes = 10;
    /** SerializeFront's legacy form: u16 ID, u16 parameter, u32 length + 8, payload. */
    static constexpr int kLegacyForm = 2;
    static constexpr int32_t kLegacyOverheadBytes = 8;
    /** Every other form: start marker, length + 20, 0, u16 ID, u16 parameter, payload, stop marker. */
    static constexpr int32_t kFrameOverheadBytes = 20;
    static constexpr uint32_t kFrameStartMarker = 0xFF00AA55;
    static constexpr uint32_t kFrameStopMarker = 0x55AA00FF;
    /** ID word of an entry that has been consumed. */
    static constexpr uint32_t kConsumedIdWord = 0xFFFFFFFF;

    /** Room for `capacity` waiting messages; the queue starts empty and disabled, its entries unmade. */
    explicit CMessageQueue(uint16_t capacity);
    /** Frees the payloads the queue still owns. */
    ~CMessageQueue();

    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    /** Lets pushes in; the first call makes the entries. False when they cannot be made. */
    bool Enable();
    bool IsEnabled() const { return m_enabled.load(std::memory_order_acquire); }
    /** Consumer side: disables the queue, then drops every entry and frees owned payloads. */
    void Clear();
    bool HasMessages() const;
    /** Messages waiting. */
    uint32_t GetCount() const;
    uint16_t GetCapacity() const { return m_capacity; }

    /** The payload bytes of the waiting messages, whether copied, owned or shared. */
    uint32_t GetQueuedBytes() const { return m_queuedBytes.load(std::memory_order_acquire); }
    /** A push that would take the payload bytes waiting above this is refused; 0 (the default) sets no bound. */
    void SetByteLimit(uint32_t bytes) { m_byteLimit.store(bytes, std::memory_order_release); }
    uint32_t GetByteLimit() const { return m_byteLimit.load(std::memory_order_acquire); }

    /** What became of a push. */
    enum class PushResult {
        Queued,
        Disabled,  // the queue takes nothing now
        NoEntry,   // all `capacity` entries are waiting
        NoRoom,    // the payload would take the waiting bytes above the byte limit
        Invalid,   // a negative length, or a payload without data
    };
    /** PushCopy that tells why a message was not queued: NoEntry and NoRoom pass once the peer has read. */
    PushResult TryPushCopy(uint16_t messageId, uint16_t parameter, const void* data, int32_t length);

    // The pushes return false and queue nothing unless TryPushCopy would say Queued; a full queue
    // and the byte limit are logged at most once per 10 s.

    /** Queues a copy of the payload: inline up to 10 bytes, else a heap copy the queue frees. */
    bool PushCopy(uint16_t messageId, uint16_t parameter, const void* data, int32_t length);
    /** As PushCopy; the word holds the message ID in its low and the parameter in its high 16 bits. */
    bool PushCopyWord(uint32_t idWord, const void* data, int32_t length);
    /** Queues the block with parameter 0; the queue frees it after sending, or at once when refused. */
    bool PushOwned(uint16_t messageId, uint16_t ignored, std::unique_ptr<uint8_t[]> data, int32_t length);
    /** Queues the caller's pointer: the data must stay valid and unchanged until it has been sent. */
    bool PushShared(uint16_t messageId, uint16_t parameter, const void* data, int32_t length);
    bool PushSharedWord(uint32_t idWord, const void* data, int32_t length);

    /**
     * Consumer side: writes the front entry in the given form and consumes it; returns the bytes
     * written, or 0 (entry kept) when the queue is empty or the frame needs more than freeSpace.
     */
    int32_t SerializeFront(int form, uint8_t* buffer, int32_t freeSpace);
    /** Consumer side: drops the front entry, freeing its payload when owned. */
    void PopFront();

    /** Consumer side: every later push signals the consumer's wake-up, so it sends at once. */
    void SetPushSignal(CWakeSignal* signal);
    /** Consumer side: stops signalling, unless another consumer has set its own signal since. */
    void ClearPushSignal(CWakeSignal* signal);
    /** Any thread: raises the consumer's wake-up without a message, for a change it is to look at. */
    void WakeConsumer();

private:
    struct Entry {
        uint32_t idWord;
        int32_t length;
        const uint8_t* data; // inlineBytes, a heap copy, or the caller's buffer
        uint8_t owned;
        uint8_t inlineBytes[kInlineBytes];
    };
    static_assert(sizeof(Entry) == 32);

    enum class Payload { Copy, Owned, Shared };

    PushResult Push(uint32_t idWord, const void* data, int32_t length, Payload kind, std::unique_ptr<uint8_t[]> block);
    void ReportRefusal(PushResult result, uint32_t idWord);
    uint32_t NextSlot(uint32_t slot) const { return slot + 1 == m_slotCount ? 0 : slot + 1; }
    void FreePayload(Entry& entry);

    // One slot more than the capacity: equal indexes mean empty, so one slot always stays free.
    const uint16_t m_capacity;
    const uint32_t m_slotCount;
    std::unique_ptr<Entry[]> m_entries;
    // Only the consumer moves the read index and only pushes (under the lock) move the write
    // index; each is stored with release after its entry is complete.
    std::atomic<uint32_t> m_read{0};
    std::atomic<uint32_t> m_write{0};
    std::atomic<bool> m_enabled{false};
    // Raised by pushes under m_pushLock, lowered by the consumer.
    std::atomic<uint32_t> m_queuedBytes{0};
    std::atomic<uint32_t> m_byteLimit{0};
    std::mutex m_pushLock;
    // The peer decides how often its queue fills.
    CLogRate m_refusalLog;
    // Signalled under m_pushLock, so that once it is cleared no push still holds it.
    CWakeSignal* m_pPushSignal = nullptr;
};
