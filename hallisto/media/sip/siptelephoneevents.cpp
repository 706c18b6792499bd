/*
 * Sends and receives DTMF as 4-byte telephone-event payloads. A dial sequence becomes a queue
 * closed by a zero-length pause entry, and the sender walks it one step at a time: each step emits
 * at most one packet and returns how long the caller waits before the next, so the sender needs no
 * clock of its own. On the receiving side, payloads are reduced to one report per ended event,
 * whose code becomes a character that is matched against the access code.
 */
#include "hallisto/media/sip/siptelephoneevents.h"

namespace {

constexpr uint16_t kDtmfUpdateMs = 20;
constexpr uint16_t kLongPauseMs = 5000;
constexpr uint16_t kShortPauseMs = 1000;
constexpr uint16_t kInterDigitMs = 100;
constexpr uint8_t kEndBit = 0x80;

} // namespace

int DtmfEventCode(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    return -1;
}

// Skipped characters still count towards the 25 that are read. "1P2" gives {1,100}, {255,5000},
// {2,100} and the end entry {255,0}.
std::vector<DtmfQueueEntry> MakeDtmfQueue(std::string_view sequence)
{
    std::vector<DtmfQueueEntry> queue;
    for (const char c : sequence.substr(0, kDtmfQueueCharacters)) {
        const int code = DtmfEventCode(c);
        if (code >= 0)
            queue.push_back({uint8_t(code), kDtmfDigitMs, 0});
        else if (c == 'P' || c == 'p')
            queue.push_back({kDtmfPauseOrEnd, c == 'P' ? kLongPauseMs : kShortPauseMs, 0});
    }
    queue.push_back({kDtmfPauseOrEnd, 0, 0});
    return queue;
}

void CDtmfSender::Start(std::vector<DtmfQueueEntry> queue)
{
    m_queue = std::move(queue);
    m_nIndex = 0;
    m_nStep = 0;
    m_bSending = true;
}

void CDtmfSender::Append(uint8_t code)
{
    const DtmfQueueEntry digit{code, kDtmfDigitMs, 0};
    if (!m_bSending) {
        Start({digit, {kDtmfPauseOrEnd, 0, 0}});
        return;
    }
    // Counts the entry being sent and those after it, without the end entry.
    if (m_queue.size() - m_nIndex - 1 >= kDtmfQueueCharacters)
        return;
    // Before the end entry, which is always last.
    m_queue.insert(m_queue.end() - 1, digit);
}

void CDtmfSender::SendPacket(CTelephoneEventOutput& output, bool marker, uint16_t timestampUnit)
{
    // Elapsed time in timestamp units, high byte first: 100 ms at 8 units per ms is 800, sent as
    // 0x03 0x20.
    const uint16_t duration = uint16_t(m_queue[m_nIndex].usElapsedMs * timestampUnit);
    m_packet[2] = uint8_t(duration >> 8);
    m_packet[3] = uint8_t(duration & 0xFF);
    output.SendEvent(m_packet, marker);
}

uint32_t CDtmfSender::Step(CTelephoneEventOutput& output, uint16_t timestampUnit)
{
    if (!m_bSending)
        return 0;
    if (m_nIndex >= m_queue.size()) {
        m_bSending = false;
        return 0;
    }
    // A 100 ms digit announces 20 ms three times within 20 ms, then 40, 60, 80 and 100 at 20 ms
    // intervals. The end packets follow at 100, 105 and 110 ms, and the next entry starts at 210
    // ms.
    DtmfQueueEntry& entry = m_queue[m_nIndex];
    if (entry.ucCode == kDtmfPauseOrEnd) {
        if (entry.usDurationMs == 0) {
            m_bSending = false;
            return 0;
        }
        output.IncrementTimestamp(uint32_t(entry.usDurationMs) * timestampUnit);
        NextEntry();
        return entry.usDurationMs;
    }
    switch (m_nStep) {
    case 0:
        m_packet[0] = entry.ucCode;
        // Also clears the end bit that the previous digit left in the packet.
        m_packet[1] = kVolume;
        entry.usElapsedMs = uint16_t(entry.usElapsedMs + kDtmfUpdateMs);
        SendPacket(output, true, timestampUnit);
        m_nStep = 1;
        return 5;
    case 1:
        SendPacket(output, true, timestampUnit);
        m_nStep = 2;
        return 5;
    case 2:
        SendPacket(output, true, timestampUnit);
        m_nStep = 3;
        return 10;
    case 3:
        if (entry.usElapsedMs < entry.usDurationMs) {
            entry.usElapsedMs = uint16_t(entry.usElapsedMs + kDtmfUpdateMs);
            SendPacket(output, false, timestampUnit);
            return kDtmfUpdateMs;
        }
        [[fallthrough]];
    case 4:
        m_packet[1] = uint8_t(m_packet[1] | kEndBit);
        SendPacket(output, false, timestampUnit);
        m_nStep = 5;
        return 5;
    case 5:
        SendPacket(output, false, timestampUnit);
        m_nStep = 6;
        return 5;
    default:
        SendPacket(output, false, timestampUnit);
        output.IncrementTimestamp(uint32_t(entry.usDurationMs + kInterDigitMs) * timestampUnit);
        NextEntry();
        return kInterDigitMs;
    }
}

bool CTelephoneEventReceiver::Take(const uint8_t* payload, size_t length, uint8_t& event)
{
    if (!payload || length < 4)
        return false;
    // A packet without the end bit arms the report again; repeated end packets find
    // m_bLastEventEnd set and report nothing.
    const bool end = (payload[1] & kEndBit) != 0;
    const bool ended = end && !m_bLastEventEnd;
    m_bLastEventEnd = end;
    event = payload[0];
    return ended && payload[0] <= 16;
}

char TelephoneEventCharacter(uint8_t event)
{
    if (event <= 9)
        return char('0' + event);
    if (event == 10)
        return '*';
    if (event == 11)
        return '#';
    if (event <= 15)
        return char('A' + (event - 12));
    return 0;
}

bool CAccessCodeDigits::Add(uint8_t event, std::string_view code)
{
    const char c = TelephoneEventCharacter(event);
    if (c == 0)
        return false;
    m_held.push_back(c);
    if (m_held.size() > kHeld)
        m_held.erase(0, m_held.size() - kHeld);
    // With "91234" held and the code "1234", the last four characters match. An empty code matches
    // nothing.
    return !code.empty() && m_held.size() >= code.size() && std::string_view(m_held).substr(m_held.size() - code.size()) == code;
}
