/*
 * A bounded ring of outgoing messages that many threads may fill and one consumer empties.
 * Producers serialize on the push lock, fill the slot at the write index and then publish it by
 * moving that index; the consumer takes no lock, writes the front message into its buffer as a
 * wire frame and then moves the read index. A running byte total enforces the optional size limit.
 * Pushes are accepted only between an enable and the next clear, and whatever pops must never run
 * beside another pop.
 */
#include "common/messagequeue.h"

#include "common/debuglog.h"

#include <cstring>
#include <new>

namespace {

uint8_t* PutLe16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    return out + 2;
}

uint8_t* PutLe32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out + 4;
}

// The id takes the low half and the parameter the high half: id 5 with parameter 2 gives
// 0x00020005.
uint32_t MakeIdWord(uint16_t messageId, uint16_t parameter)
{
    return messageId | (uint32_t(parameter) << 16);
}

} // namespace

// One slot more than the capacity stays empty, so that equal indexes can only mean an empty queue.
// A capacity of 4 makes 5 slots, and the queue is full with 4 messages.
CMessageQueue::CMessageQueue(uint16_t capacity) : m_capacity(capacity), m_slotCount(uint32_t(capacity) + 1) {}

bool CMessageQueue::Enable()
{
    {
        // The entries come with the first enable: most of the 1000 client slots never log in.
        // Pushes write them under this lock and only once they see the queue enabled.
        std::lock_guard<std::mutex> lock(m_pushLock);
        // A clear keeps the slots, so enabling again reuses them and allocates nothing.
        if (!m_entries) {
            m_entries.reset(new (std::nothrow) Entry[m_slotCount]());
            if (!m_entries) {
                DebugPrint("ERROR: Unable to allocate a message queue of %d entries!", int(m_capacity));
                return false;
            }
            for (uint32_t i = 0; i < m_slotCount; ++i)
                m_entries[i].idWord = kConsumedIdWord;
        }
    }
    m_enabled.store(true, std::memory_order_release);
    return true;
}

CMessageQueue::~CMessageQueue()
{
    // Entries hold raw pointers, so freeing the slot array alone would leak the payloads the queue
    // owns.
    while (HasMessages())
        PopFront();
}

// This pops on the calling thread without a lock against the consumer, so it must not overlap a
// SerializeFront.
void CMessageQueue::Clear()
{
    // Under the push lock, so that no push that saw the queue enabled lands after the clear.
    std::lock_guard<std::mutex> lock(m_pushLock);
    m_enabled.store(false, std::memory_order_release);
    while (HasMessages())
        PopFront();
}

bool CMessageQueue::HasMessages() const
{
    return m_read.load(std::memory_order_acquire) != m_write.load(std::memory_order_acquire);
}

uint32_t CMessageQueue::GetCount() const
{
    const uint32_t read = m_read.load(std::memory_order_acquire);
    const uint32_t write = m_write.load(std::memory_order_acquire);
    // The second form counts across the wrap: with 5 slots, read at 3 and write at 1, it gives 1 +
    // 5 - 3 = 3 messages.
    return write >= read ? write - read : write + m_slotCount - read;
}

CMessageQueue::PushResult CMessageQueue::TryPushCopy(uint16_t messageId, uint16_t parameter, const void* data,
                                                     int32_t length)
{
    return Push(MakeIdWord(messageId, parameter), data, length, Payload::Copy, nullptr);
}

bool CMessageQueue::PushCopy(uint16_t messageId, uint16_t parameter, const void* data, int32_t length)
{
    return TryPushCopy(messageId, parameter, data, length) == PushResult::Queued;
}

bool CMessageQueue::PushCopyWord(uint32_t idWord, const void* data, int32_t length)
{
    return Push(idWord, data, length, Payload::Copy, nullptr) == PushResult::Queued;
}

bool CMessageQueue::PushOwned(uint16_t messageId, uint16_t, std::unique_ptr<uint8_t[]> data, int32_t length)
{
    // Taken before the call because arguments are evaluated in no fixed order: the move could
    // empty the pointer before it was read.
    const uint8_t* bytes = data.get();
    return Push(MakeIdWord(messageId, 0), bytes, length, Payload::Owned, std::move(data)) == PushResult::Queued;
}

bool CMessageQueue::PushShared(uint16_t messageId, uint16_t parameter, const void* data, int32_t length)
{
    return Push(MakeIdWord(messageId, parameter), data, length, Payload::Shared, nullptr) == PushResult::Queued;
}

bool CMessageQueue::PushSharedWord(uint32_t idWord, const void* data, int32_t length)
{
    return Push(idWord, data, length, Payload::Shared, nullptr) == PushResult::Queued;
}

CMessageQueue::PushResult CMessageQueue::Push(uint32_t idWord, const void* data, int32_t length, Payload kind,
                                              std::unique_ptr<uint8_t[]> block)
{
    // A refused push frees an owned block as it leaves (the unique_ptr).
    if (length < 0 || (length > 0 && data == nullptr))
        return PushResult::Invalid;
    if (!m_enabled.load(std::memory_order_acquire))
        return PushResult::Disabled;

    PushResult refusal = PushResult::Queued;
    {
        std::lock_guard<std::mutex> lock(m_pushLock);
        if (!m_enabled.load(std::memory_order_relaxed))
            return PushResult::Disabled;
        const uint32_t write = m_write.load(std::memory_order_relaxed);
        const uint32_t next = NextSlot(write);
        // Zero means no limit. A payload that just reaches the limit still fits: with 900 bytes
        // queued and a limit of 1000, 100 more pass and 101 are refused. The sum is made in 64
        // bits so that it cannot wrap.
        const uint32_t limit = m_byteLimit.load(std::memory_order_relaxed);
        if (next == m_read.load(std::memory_order_acquire)) {
            // Advancing onto the read index would make the queue look empty and lose every entry.
            refusal = PushResult::NoEntry;
        } else if (limit != 0 && uint64_t(m_queuedBytes.load(std::memory_order_relaxed)) + uint32_t(length) > limit) {
            refusal = PushResult::NoRoom;
        } else {
            Entry& entry = m_entries[write];
            entry.idWord = idWord;
            entry.length = length;
            entry.owned = 0;
            switch (kind) {
            case Payload::Copy:
                if (length > kInlineBytes) {
                    uint8_t* copy = new (std::nothrow) uint8_t[length];
                    // Neither the write index nor the byte total has moved yet, so the slot stays
                    // unpublished and the next push fills it again.
                    if (copy == nullptr)
                        return PushResult::NoRoom;
                    std::memcpy(copy, data, length);
                    entry.data = copy;
                    entry.owned = 1;
                } else {
                    if (length > 0)
                        std::memcpy(entry.inlineBytes, data, length);
                    // The pointer into the slot itself stays valid because slots are never moved
                    // or reallocated.
                    entry.data = entry.inlineBytes;
                }
                break;
            case Payload::Owned:
                entry.data = block.release();
                entry.owned = 1;
                break;
            case Payload::Shared:
                // Only the pointer is kept, so the caller's bytes must stay alive and unchanged
                // until the message has been popped.
                entry.data = static_cast<const uint8_t*>(data);
                break;
            }
            // Added before the message is published: the consumer may pop it at once, and
            // subtracting first would wrap the unsigned total.
            m_queuedBytes.fetch_add(uint32_t(length), std::memory_order_acq_rel);
            // The release store makes the filled slot visible to a consumer that reads the new
            // index with acquire.
            m_write.store(next, std::memory_order_release);
            if (m_pPushSignal)
                m_pPushSignal->Signal();
            return PushResult::Queued;
        }
    }
    // Reported after the push lock is released, so that writing the log line does not hold up
    // other producers.
    ReportRefusal(refusal, idWord);
    return refusal;
}

void CMessageQueue::ReportRefusal(PushResult result, uint32_t idWord)
{
    uint32_t heldBack = 0;
    if (!m_refusalLog.Allow(heldBack))
        return;
    if (result == PushResult::NoEntry)
        DebugPrint("ERROR: Message queue full (%d entries), message %d dropped! (%u such lines held back)",
                   int(m_capacity), int(idWord & 0xFFFF), heldBack);
    else
        DebugPrint("ERROR: Message queue holds %u of its %u bytes, message %d dropped! (%u such lines held back)",
                   GetQueuedBytes(), GetByteLimit(), int(idWord & 0xFFFF), heldBack);
}

int32_t CMessageQueue::SerializeFront(int form, uint8_t* buffer, int32_t freeSpace)
{
    // Zero is returned both for an empty queue and for a message that does not fit; the latter
    // stays at the front for a call with more space.
    if (!HasMessages())
        return 0;
    const Entry& entry = m_entries[m_read.load(std::memory_order_relaxed)];
    const bool legacy = form == kLegacyForm;
    // The length on the wire counts the header and markers too: a 10-byte payload takes 30 bytes
    // framed and 18 in the legacy form.
    const int64_t needed = int64_t(entry.length) + (legacy ? kLegacyOverheadBytes : kFrameOverheadBytes);
    if (needed > freeSpace)
        return 0;

    const uint16_t messageId = static_cast<uint16_t>(entry.idWord);
    const uint16_t parameter = static_cast<uint16_t>(entry.idWord >> 16);
    uint8_t* out = buffer;
    if (!legacy) {
        out = PutLe32(out, kFrameStartMarker);
        out = PutLe32(out, static_cast<uint32_t>(needed));
        out = PutLe32(out, 0);
    }
    out = PutLe16(out, messageId);
    out = PutLe16(out, parameter);
    if (legacy)
        out = PutLe32(out, static_cast<uint32_t>(needed));
    if (entry.length > 0)
        std::memcpy(out, entry.data, entry.length);
    out += entry.length;
    if (!legacy)
        PutLe32(out, kFrameStopMarker);
    PopFront();
    return static_cast<int32_t>(needed);
}

void CMessageQueue::PopFront()
{
    const uint32_t read = m_read.load(std::memory_order_relaxed);
    if (read == m_write.load(std::memory_order_acquire))
        return;
    // Freed before the read index moves, because from then on a producer may fill this slot.
    FreePayload(m_entries[read]);
    m_read.store(NextSlot(read), std::memory_order_release);
}

void CMessageQueue::SetPushSignal(CWakeSignal* signal)
{
    std::lock_guard<std::mutex> lock(m_pushLock);
    m_pPushSignal = signal;
}

void CMessageQueue::ClearPushSignal(CWakeSignal* signal)
{
    // Pushes signal under this lock, so once this returns none still uses the signal and its owner
    // may destroy it. The comparison keeps a departing consumer from removing a signal set after
    // its own.
    std::lock_guard<std::mutex> lock(m_pushLock);
    if (m_pPushSignal == signal)
        m_pPushSignal = nullptr;
}

void CMessageQueue::WakeConsumer()
{
    std::lock_guard<std::mutex> lock(m_pushLock);
    if (m_pPushSignal)
        m_pPushSignal->Raise();
}

void CMessageQueue::FreePayload(Entry& entry)
{
    // Must come before the length is zeroed below, or the bytes would stay in the total and use up
    // the limit.
    m_queuedBytes.fetch_sub(uint32_t(entry.length), std::memory_order_acq_rel);
    if (entry.owned)
        delete[] entry.data;
    entry.data = nullptr;
    entry.owned = 0;
    entry.length = 0;
    entry.idWord = kConsumedIdWord;
}
