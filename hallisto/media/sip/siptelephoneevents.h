#pragma once
// DTMF of a SIP line's call as RFC 4733 telephone events: the queue made from a dial sequence,
// the stepped sending of that queue, the end of a received event, and the access code that a
// caller keys in before the call is heard.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct DtmfQueueEntry {
    uint8_t ucCode;          // 0-9 digits, 10 '*', 11 '#', kDtmfPauseOrEnd pause or end
    uint16_t usDurationMs;   // tone or pause; 0 with kDtmfPauseOrEnd ends the queue
    uint16_t usElapsedMs;    // tone time already announced
};

constexpr uint8_t kDtmfPauseOrEnd = 255;
constexpr uint16_t kDtmfDigitMs = 100;
constexpr size_t kDtmfQueueCharacters = 25;

/** The event code of '0'-'9', '*', '#'; -1 for any other character. */
int DtmfEventCode(char c);
/**
 * The queue of a dial sequence: digits, '*' and '#' of 100 ms each, 'P' a pause of 5000 ms,
 * 'p' one of 1000 ms, other characters skipped; at most 25 characters are read, and the end
 * entry follows.
 */
std::vector<DtmfQueueEntry> MakeDtmfQueue(std::string_view sequence);

/** Where the stepped sending puts its packets. */
class CTelephoneEventOutput {
public:
    virtual ~CTelephoneEventOutput() = default;
    /** A 4-byte event payload on the event's timestamp (no timestamp advance). */
    virtual void SendEvent(const uint8_t* payload, bool marker) = 0;
    virtual void IncrementTimestamp(uint32_t units) = 0;
};

/**
 * Sends a queue as telephone events: three marked start packets, an update every 20 ms of the
 * tone, three end packets, all on the timestamp of the event's start; the next entry 100 ms later
 * on a timestamp (duration + 100 ms) further on. Pauses only advance the timestamp.
 */
class CDtmfSender {
public:
    static constexpr uint8_t kVolume = 16;

    void Start(std::vector<DtmfQueueEntry> queue);
    /**
     * A digit after what is still to be sent (a queue of its own when nothing is): a queue under
     * way keeps its digits and its timing. Refused once kDtmfQueueCharacters entries wait.
     */
    void Append(uint8_t code);
    bool IsSending() const { return m_bSending; }
    /** One step; returns the milliseconds until the next one. */
    uint32_t Step(CTelephoneEventOutput& output, uint16_t timestampUnit);

private:
    void SendPacket(CTelephoneEventOutput& output, bool marker, uint16_t timestampUnit);
    void NextEntry() { ++m_nIndex; m_nStep = 0; }

    std::vector<DtmfQueueEntry> m_queue;
    uint8_t m_packet[4] = {};
    int m_nStep = 0;
    size_t m_nIndex = 0;
    bool m_bSending = false;
};

/** The end of each received event, once, however often its end packet is repeated. */
class CTelephoneEventReceiver {
public:
    /** A telephone-event payload; true with the event when it ends an event. */
    bool Take(const uint8_t* payload, size_t length, uint8_t& event);

private:
    bool m_bLastEventEnd = false;
};

/** The character of a telephone event for an access code: digits, '*', '#', 'A'-'D'; 0 for others. */
char TelephoneEventCharacter(uint8_t event);

/**
 * The digits a caller keyed in while the access-code window is open: the last 12 are held, and
 * the code matches when the held digits end with it, so a wrong digit before the code is harmless.
 */
class CAccessCodeDigits {
public:
    static constexpr size_t kHeld = 12;

    void Clear() { m_held.clear(); }
    /** Appends the event's character (ignoring events without one); true when the code now matches. */
    bool Add(uint8_t event, std::string_view code);
    const std::string& Held() const { return m_held; }

private:
    std::string m_held;
};
