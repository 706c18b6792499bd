#pragma once
// Named byte ring carrying PCM audio from one writing thread to one reading thread, with the
// small state machine that starts audio cleanly (wait for prefill) and stops it cleanly
// (drain what is left, then wait again).

#include "platform/wakeword.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CRingStripes;

// The fields both sides use for every frame share the object's first cache line.
class alignas(64) CRingBuffer {
public:
    static constexpr size_t kMaxNameChars = 59;
    /** From this consecutive write at or above the high-water mark, writes are dropped. */
    static constexpr uint16_t kHighWaterDropAfter = 25;

    /** Capacity = elementCount * elementSize bytes; 0 when the storage cannot be had. */
    CRingBuffer(uint16_t elementCount, uint16_t elementSize, std::string_view name);
    /**
     * The same, its storage taken from `slot` of `stripes` in segments of `segmentBytes` (storage of
     * its own when the slot cannot be had); the slot is given back when the ring ends.
     */
    CRingBuffer(uint16_t elementCount, uint16_t elementSize, std::string_view name, CRingStripes& stripes, int slot,
                int32_t segmentBytes);
    ~CRingBuffer();

    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    /**
     * Writer side. Stores the bytes whole, or drops them whole and returns false: when they do
     * not fit, or from the 25th consecutive write that finds the ring at its high-water mark.
     */
    bool Write(const void* source, int32_t length);
    /**
     * Write for a writer that makes its bytes in place: fill(to, at, bytes) makes bytes at..at+bytes
     * of the `length` at `to`, once, or once for each stretch when they wrap or cross a segment
     * (each an even number of bytes when the segments are). Stored and dropped as by Write.
     */
    template <typename Fill>
    bool WriteInPlace(int32_t length, Fill&& fill);
    /** Reader side. On return `length` holds the bytes copied (0 while waiting for prefill). */
    void Read(void* destination, int32_t& length);
    /**
     * Reader side, for a reader that uses the bytes where they lie: as Read, but the bytes are
     * pointed to in the ring when they lie in one stretch, else copied to `spare` (room for
     * `length`); null when none are read. They stay the reader's, unwritten, until EndReadInPlace.
     */
    const uint8_t* ReadInPlace(void* spare, int32_t& length);
    /** Reader side: gives the bytes of the last ReadInPlace back to the writer. */
    void EndReadInPlace();
    /** Reader side: asks the processor for the next `length` bytes a while before they are read. */
    void PrefetchRead(int32_t length) const;
    /** Writer side: the same for the place the next `length` bytes are written to. */
    void PrefetchWrite(int32_t length) const;

    /** Stops the flow: drain what is left, or wait for prefill when nothing is; wakes the reader. */
    void StartDrain();
    /** Lets audio flow at once. */
    void ClearPrefillWait();
    bool IsWaitingForPrefill() const { return m_flow.load(std::memory_order_acquire) == FLOW_WAITING; }
    bool IsDraining() const { return m_flow.load(std::memory_order_acquire) == FLOW_DRAINING; }
    /** Reader side: at least the level threshold is stored; a draining ring below it is emptied. */
    bool IsLevelReached();

    /** An underflow then sends the ring back to waiting for prefill. */
    void EnablePrefill() { m_prefillMode.store(true, std::memory_order_release); }
    void SetPrefillElements(uint16_t count) { m_prefillBytes.store(int32_t(count) * m_elementSize, std::memory_order_release); }
    void SetHighWaterElements(uint16_t count) { m_highWaterBytes.store(int32_t(count) * m_elementSize, std::memory_order_release); }
    void SetLevelThreshold(int32_t bytes) { m_levelBytes.store(bytes, std::memory_order_release); }

    // A reader that sleeps between streams: it arms, looks at the ring once more, then waits; the
    // writer wakes it when a stream starts again (StartDrain wakes it too).

    /** Reader side: announces the wait before the last look at the ring. */
    void ArmReaderWait() { m_readerWake.Arm(); }
    void DisarmReaderWait() { m_readerWake.Disarm(); }
    /** Reader side: sleeps until woken or the time-out. */
    void WaitForWriter(uint32_t timeoutMs) { m_readerWake.Wait(timeoutMs); }
    /** Wakes a waiting reader, after the writes it is to see (a new stream, a stop request). */
    void WakeReader() { ReaderWake().Wake(); }
    /**
     * A reader that serves many rings sleeps on one word of its own: the writer's wakes go there
     * (null: back to the ring's word).
     */
    void SetReaderWake(CWakeWord* wake) { m_sharedReaderWake.store(wake, std::memory_order_release); }
    /**
     * A reader of many rings that sleeps while none of them has bytes for it (the mixer): the writer
     * wakes it when this ring goes from nothing to read to something, by a write or the end of the
     * prefill wait (null: nobody). Set before the ring is shared: it is read without a fence.
     */
    void SetDataWake(CWakeWord* wake) { m_dataWake.store(wake, std::memory_order_release); }
    /** Reader side: a read now would give bytes (the ring is not waiting for prefill and holds some). */
    bool HasReadableBytes() const { return !IsWaitingForPrefill() && GetUsedBytes() > 0; }

    int32_t GetUsedBytes() const;
    int32_t GetUsedElements() const { return m_elementSize == 0 ? 0 : GetUsedBytes() / m_elementSize; }
    uint32_t GetUnderflowCount() const { return m_underflows.load(std::memory_order_relaxed); }
    int32_t GetCapacity() const { return m_capacity; }
    const std::string& GetName() const { return m_name; }

    /** Empties the ring and clears mode, thresholds, state and counters; only while neither side runs. */
    void Reset();

private:
    enum Admission : uint8_t { ADMISSION_DROPPED, ADMISSION_EMPTY, ADMISSION_ADMITTED };

    /**
     * A place in the ring: the byte offset, and in the top bit the round. The writer starts a new
     * round at offset 0 whenever it finds the ring empty, so that a ring its reader drains keeps
     * its bytes in the first few frames, which stay in the cache; the reader follows when it sees
     * the writer's round differ from its own. Each side stores only its own position, so neither
     * needs a locked instruction.
     */
    using Position = uint32_t;
    static constexpr Position kRoundBit = 0x80000000u;
    static int32_t OffsetOf(Position position) { return static_cast<int32_t>(position & ~kRoundBit); }
    /**
     * Where the reader is, seen against the writer's position: a reader still in the round
     * before is at the start of the writer's round (the writer restarts only once everything was read).
     */
    static Position ReadPosition(Position write, Position read) { return ((write ^ read) & kRoundBit) != 0 ? (write & kRoundBit) : read; }
    int32_t Used(Position write, Position read) const;
    /** Where the writer puts its next bytes: the start of a new round when the ring is empty. */
    Position NextWritePosition(Position write, int32_t used) const { return used == 0 && OffsetOf(write) != 0 ? (write & kRoundBit) ^ kRoundBit : write; }

    /**
     * The checks and state changes of a read of `length` bytes: false (length 0) when none are to
     * be read, else `length` as many as are there, from `from`.
     */
    bool BeginRead(int32_t& length, Position& from);
    /** Gives the `length` bytes from `from` back to the writer. */
    void EndRead(Position from, int32_t length);
    /** The checks of a write; `write` (where the bytes go) and `used` as they were found. */
    Admission AdmitWrite(int32_t length, Position& write, int32_t& used);
    /** Makes the bytes written at `write` visible to the reader. */
    void PublishWrite(Position write, int32_t length, int32_t used);

    enum Flow : uint8_t { FLOW_FLOWING = 0, FLOW_DRAINING = 1, FLOW_WAITING = 2 };

    /** Sets up the storage of its own; false when it cannot be had. */
    bool AllocateStorage();
    /** The segment that holds byte `offset` (a multiply and a shift, exact for the sizes admitted). */
    int32_t SegmentOf(int32_t offset) const
    {
        return m_segmentStride == 0 ? 0 : static_cast<int32_t>((uint64_t(uint32_t(offset)) * m_segmentReciprocal) >> 32);
    }
    /**
     * Calls piece(place, done, bytes) for each stretch of the `length` bytes from offset `at` that
     * lies in one place, in order: `done` bytes came before it. `length` is at most the capacity.
     */
    template <typename Piece>
    void ForEachPiece(int32_t at, int32_t length, Piece&& piece) const
    {
        for (int32_t done = 0; done < length;) {
            const int32_t segment = SegmentOf(at);
            const int32_t within = at - segment * m_segmentBytes;
            const int32_t bytes = std::min(length - done, m_segmentBytes - within);
            piece(m_storage + size_t(segment) * m_segmentStride + size_t(within), done, bytes);
            done += bytes;
            at += bytes;
            if (at == m_capacity)
                at = 0;
        }
    }
    void Prefetch(int32_t at, int32_t length, bool forWrite) const
    {
        if (!m_storage || at < 0 || at >= m_capacity)
            return;
        ForEachPiece(at, std::min(length, m_capacity), [forWrite](const uint8_t* place, int32_t, int32_t bytes) {
            for (int32_t offset = 0; offset < bytes; offset += 64) {
                if (forWrite)
                    __builtin_prefetch(place + offset, 1);
                else
                    __builtin_prefetch(place + offset, 0);
            }
        });
    }
    CWakeWord& ReaderWake()
    {
        CWakeWord* shared = m_sharedReaderWake.load(std::memory_order_acquire);
        return shared ? *shared : m_readerWake;
    }
    /** Moves the state from `from` to `to` unless the other side changed it meanwhile; true when moved. */
    bool Transition(Flow from, Flow to) { return m_flow.compare_exchange_strong(from, to, std::memory_order_acq_rel); }
    /** Writer side, after the bytes or the state that make the ring readable are published. */
    void WakeDataReader()
    {
        if (CWakeWord* wake = m_dataWake.load(std::memory_order_relaxed))
            wake->Wake();
    }

    // The bytes lie in segments of m_segmentBytes, segment k at m_storage + k * m_segmentStride; a
    // ring of one piece has a single segment of its whole capacity (and a stride of 0).
    uint8_t* m_storage = nullptr;
    int32_t m_capacity = 0;
    const uint16_t m_elementSize;
    int32_t m_segmentBytes = 0;
    uint32_t m_segmentReciprocal = 0;
    uint32_t m_segmentStride = 0;

    // Each position is stored by one side only: release after the copy, acquire by the other side
    // before it touches the bytes, so neither side ever sees bytes that are still being copied.
    std::atomic<Position> m_writePosition{0};
    std::atomic<Position> m_readPosition{0};
    // The two flags of the state machine in one word, so that both sides change it atomically.
    std::atomic<Flow> m_flow{FLOW_FLOWING};
    // Beside the positions: the writer's look at it costs no further cache miss.
    CWakeWord m_readerWake;
    std::atomic<CWakeWord*> m_sharedReaderWake{nullptr};
    std::atomic<CWakeWord*> m_dataWake{nullptr};

    std::atomic<bool> m_prefillMode{false};
    std::atomic<int32_t> m_prefillBytes{0};
    std::atomic<int32_t> m_highWaterBytes{0};
    std::atomic<int32_t> m_levelBytes{0};
    std::atomic<bool> m_fullNotice{false};
    std::atomic<uint16_t> m_highWaterCount{0};
    std::atomic<uint32_t> m_underflows{0};
    std::string m_name;
    // The reader's bytes still in use after ReadInPlace.
    Position m_inPlaceFrom = 0;
    std::atomic<int32_t> m_inPlaceLength{0}; // cleared by a reset from another thread
    std::unique_ptr<uint8_t[]> m_ownStorage;
    CRingStripes* m_stripes = nullptr;
    int m_stripeSlot = -1;
};

template <typename Fill>
bool CRingBuffer::WriteInPlace(int32_t length, Fill&& fill)
{
    Position write = 0;
    int32_t used = 0;
    const Admission admission = AdmitWrite(length, write, used);
    if (admission != ADMISSION_ADMITTED)
        return admission == ADMISSION_EMPTY;
    ForEachPiece(OffsetOf(write), length, [&fill](uint8_t* place, int32_t done, int32_t bytes) { fill(place, done, bytes); });
    PublishWrite(write, length, used);
    return true;
}
