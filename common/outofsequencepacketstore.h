#pragma once
// Audio frames that a client's receive thread got ahead of the one it expects, held until the
// gap is filled or given up. Owned by that one thread.
// A frame is stored byte for byte as in the datagram: u16 length (with the 4-byte header),
// u16 packet ID, codec payload; little-endian.

#include "common/lograte.h"

#include <cstddef>
#include <cstdint>

class COutOfSequencePacketStore {
public:
    static constexpr int kSlots = 10;
    static constexpr int32_t kSlotBytes = 1405;
    static constexpr int32_t kFrameHeaderBytes = 4;

    COutOfSequencePacketStore() = default;

    /**
     * Copies the frame into the lowest free slot. False, logged and nothing stored, when the store
     * is full or the frame's length field is below the header, beyond `available` or beyond a slot.
     */
    bool Save(const uint8_t* frame, size_t available);
    /** Frees and returns the lowest stored frame with this packet ID; null when there is none. */
    const uint8_t* TakeById(uint16_t packetId);
    /**
     * Frees and returns the stored frame nearest after `lastId` (distance (ID - lastId) mod 65536,
     * 0 included, 65535 excluded; the lower slot on a tie); null when there is none.
     * A returned frame stays valid until the next Save.
     */
    const uint8_t* TakeNext(uint16_t lastId);
    void Clear();
    int32_t GetCount() const { return m_count; }

    static uint16_t FrameLength(const uint8_t* frame);
    static uint16_t FramePacketId(const uint8_t* frame);

private:
    struct Slot {
        bool used = false;
        uint8_t data[kSlotBytes];
    };

    const uint8_t* Take(int index);
    /** True when a refused frame may be logged now (the peer chooses what it sends). */
    bool MayLogRefusal();
    void LogStoredIds() const;

    int32_t m_count = 0;
    Slot m_slots[kSlots];
    static constexpr uint32_t kRefusalLinesPerInterval = 2;
    CLogRate m_refusalLogRate{CLogRate::kDefaultIntervalMs, kRefusalLinesPerInterval};
};
