/*
 * Holds early audio frames in a fixed array of slots. Save checks a frame's own length field
 * before copying, and the take methods find a slot by reading the packet ID back from the stored
 * bytes. Taking a frame only clears its used flag, leaving the bytes in place for the caller to
 * read. The used flags and m_count have to change together.
 */
#include "common/outofsequencepacketstore.h"

#include "common/debuglog.h"

#include <cstring>

uint16_t COutOfSequencePacketStore::FrameLength(const uint8_t* frame)
{
    // The low byte comes first: 34 12 reads as 0x1234. The caller must have checked that the
    // header is there.
    return static_cast<uint16_t>(frame[0] | (frame[1] << 8));
}

uint16_t COutOfSequencePacketStore::FramePacketId(const uint8_t* frame)
{
    return static_cast<uint16_t>(frame[2] | (frame[3] << 8));
}

bool COutOfSequencePacketStore::Save(const uint8_t* frame, size_t available)
{
    // This has to precede FrameLength, which reads the first two bytes.
    if (available < size_t(kFrameHeaderBytes)) {
        if (MayLogRefusal())
            DebugPrint("ERROR: Out of sequence packet truncated (%d bytes)!", int(available));
        return false;
    }
    const uint16_t length = FrameLength(frame);
    // With this bound the copy below cannot run past the slot.
    if (length > kSlotBytes) {
        if (MayLogRefusal()) {
            DebugPrint("ERROR: Source packet size too large!!!!");
            DebugPrint("ERROR: Unable to save out of sequence packet!!!");
            LogStoredIds();
        }
        return false;
    }
    // The length field comes from the network: it must lie within the bytes received.
    if (length < kFrameHeaderBytes || length > available) {
        if (MayLogRefusal())
            DebugPrint("ERROR: Out of sequence packet length %d invalid (%d bytes received)!", int(length), int(available));
        return false;
    }
    // IDs are not compared, so a frame saved twice takes two slots, and TakeById returns the lower
    // one first.
    for (Slot& slot : m_slots) {
        if (!slot.used) {
            std::memcpy(slot.data, frame, length);
            slot.used = true;
            ++m_count;
            return true;
        }
    }
    if (MayLogRefusal()) {
        DebugPrint("ERROR: Unable to save out of sequence packet!!!");
        LogStoredIds();
    }
    return false;
}

bool COutOfSequencePacketStore::MayLogRefusal()
{
    uint32_t heldBack = 0;
    if (!m_refusalLogRate.Allow(heldBack))
        return false;
    // Refusals suppressed since the last logged one are reported as a number, so the log still
    // shows how many there were.
    if (heldBack)
        DebugPrint("%u refused out of sequence packets were not logged", unsigned(heldBack));
    return true;
}

void COutOfSequencePacketStore::LogStoredIds() const
{
    for (int i = 0; i < kSlots; ++i) {
        if (m_slots[i].used)
            DebugPrint("Postion: %d:, Packet ID: %d", i, int(FramePacketId(m_slots[i].data)));
    }
}

const uint8_t* COutOfSequencePacketStore::TakeById(uint16_t packetId)
{
    for (int i = 0; i < kSlots; ++i) {
        if (m_slots[i].used && FramePacketId(m_slots[i].data) == packetId)
            return Take(i);
    }
    return nullptr;
}

const uint8_t* COutOfSequencePacketStore::TakeNext(uint16_t lastId)
{
    int best = -1;
    uint16_t bestDistance = 0xFFFF; // a frame just behind the last ID never wins
    for (int i = 0; i < kSlots; ++i) {
        if (!m_slots[i].used)
            continue;
        // The 16-bit cast makes the distance wrap: with lastId 65534, a stored ID 2 is 4 ahead. ID
        // 65533 is 65535 ahead and loses to the strict comparison, but ID 65532, at 65534, is
        // still taken when nothing nearer is stored.
        const uint16_t distance = static_cast<uint16_t>(FramePacketId(m_slots[i].data) - lastId);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best < 0 ? nullptr : Take(best);
}

const uint8_t* COutOfSequencePacketStore::Take(int index)
{
    // The index must name a used slot, or m_count would drop below the number of frames held.
    m_slots[index].used = false;
    --m_count;
    return m_slots[index].data;
}

void COutOfSequencePacketStore::Clear()
{
    for (Slot& slot : m_slots)
        slot.used = false;
    m_count = 0;
}
