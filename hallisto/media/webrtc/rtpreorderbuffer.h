#pragma once
// The browser's RTP packets between the network thread that receives them and the tick that
// decodes them: a fixed number of slots keyed by sequence number puts reordered packets back in
// order, marks a missing one lost once it has been waited for, and keeps the delay bounded.

#include <array>
#include <cstddef>
#include <cstdint>

class CRtpReorderBuffer {
public:
    /** Packets it holds at most: 320 ms of a browser's 20 ms packets. */
    static constexpr size_t kSlots = 16;
    /** The longest payload taken; Opus packets are at most 1275 bytes. */
    static constexpr size_t kMaxPayloadBytes = 1500;
    /** More packets than this waiting is only delay: the oldest go until kTrimKeep wait. */
    static constexpr size_t kTrimAbove = 8;
    static constexpr size_t kTrimKeep = 3;
    /** Looks for a packet that later ones have overtaken before it counts as lost (a look per 10 ms tick). */
    static constexpr int kGapLooks = 2;
    /** A packet this far behind the expected one is a stream that started over, not a late packet. */
    static constexpr int kRestartBehind = 100;

    enum class Result { PACKET, LOST, NONE };

    /**
     * Stores one packet; false when it is refused (empty or too long, already played, a duplicate).
     * A new SSRC, or a sequence number out of the window, starts the stream over at this packet.
     */
    bool Insert(uint32_t ssrc, uint16_t sequence, const uint8_t* payload, size_t length);
    /**
     * The next packet in order: PACKET with its payload copied to `out` (kMaxPayloadBytes of room);
     * LOST when it is missing and has been waited for; NONE when none is due yet.
     */
    Result Next(uint8_t* out, size_t& length);
    size_t Waiting() const { return m_waiting; }
    /** Packets stored and later dropped to keep the delay bounded. */
    uint64_t Trimmed() const { return m_trimmed; }

private:
    struct Slot {
        bool used = false;
        uint16_t sequence = 0;
        uint16_t length = 0;
        std::array<uint8_t, kMaxPayloadBytes> data{};
    };

    void Restart(uint32_t ssrc, uint16_t sequence);
    Slot& SlotOf(uint16_t sequence) { return m_slots[sequence % kSlots]; }

    std::array<Slot, kSlots> m_slots{};
    bool m_started = false;
    uint32_t m_ssrc = 0;
    uint16_t m_next = 0;
    size_t m_waiting = 0;
    int m_gapLooks = 0;
    uint64_t m_trimmed = 0;
};
