/*
 * Turns messages into wire frames and the received byte stream back into messages. Encoding keeps
 * no state: the check is taken over the plain bytes, the stuffed size is measured, and only then
 * is the caller's buffer written. Receiving does keep state: Append adds to one buffer, and Next,
 * called until it returns false, moves a read offset past what it has used.
 */
#include "hallisto/trunking/delecframe.h"

namespace {

constexpr size_t kMinimumLength = 5; // length, sequence, check, 0xC0, type

/** Appends one byte after the length byte, stuffed. */
void PutStuffed(uint8_t* out, size_t& at, uint8_t value)
{
    // The low bit is enough to tell the two reserved values apart; the receiver adds 0xFE back, so
    // FE 01 becomes 0xFF again.
    if (value >= kDelecStuffByte) {
        out[at++] = kDelecStuffByte;
        out[at++] = value & 1;
    } else {
        out[at++] = value;
    }
}

} // namespace

uint8_t NextDelecSequence(uint8_t sequence)
{
    const unsigned next = unsigned(sequence) + 1;
    return next > kDelecHighestSequence ? 0 : uint8_t(next);
}

uint8_t DelecCheckByte(uint8_t type, const uint8_t* payload, size_t size)
{
    uint8_t check = kDelecFrameMarker ^ type;
    for (size_t i = 0; i < size; ++i)
        check ^= payload[i];
    return check;
}

size_t EncodeDelecFrame(uint8_t* out, uint8_t sequence, uint8_t type, const uint8_t* payload, size_t size)
{
    const uint8_t check = DelecCheckByte(type, payload, size);
    // Start and length byte, four header bytes and the payload; each stuffed value adds one more.
    // The size is settled before the first write, so a refused frame leaves `out` untouched.
    size_t wire = 2 + 4 + size;
    for (uint8_t value : {sequence, check, kDelecFrameMarker, type})
        wire += value >= kDelecStuffByte;
    for (size_t i = 0; i < size; ++i)
        wire += payload[i] >= kDelecStuffByte;
    if (wire > kDelecMaxWireLength)
        return 0;
    size_t at = 2;
    PutStuffed(out, at, sequence);
    PutStuffed(out, at, check);
    PutStuffed(out, at, kDelecFrameMarker);
    PutStuffed(out, at, type);
    for (size_t i = 0; i < size; ++i)
        PutStuffed(out, at, payload[i]);
    out[0] = kDelecStartByte;
    // The start byte is not counted: type 4 with sequence 1 and no payload gives FF 05 01 C4 C0
    // 04, six bytes with length 5.
    out[1] = uint8_t(at - 1);
    return at;
}

size_t EncodeDelecAcknowledge(uint8_t* out, uint8_t receivedSequence, uint8_t error)
{
    const uint8_t payload[2] = {receivedSequence, error};
    return EncodeDelecFrame(out, 0, DELEC_ACKNOWLEDGE, payload, sizeof payload);
}

void CDelecFrameReassembler::Append(const uint8_t* bytes, size_t count)
{
    // Consumed bytes go once they are the larger part, so the buffer stays small.
    if (m_start > 0 && m_start >= m_bytes.size() / 2) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(m_start));
        m_start = 0;
    }
    m_bytes.insert(m_bytes.end(), bytes, bytes + count);
}

void CDelecFrameReassembler::Reset()
{
    m_bytes.clear();
    m_start = 0;
}

void CDelecFrameReassembler::Drop(size_t count)
{
    m_start += count;
    m_dropped += count;
}

bool CDelecFrameReassembler::Next(DelecFrame& frame)
{
    for (;;) {
        // Look for a start byte.
        while (m_start < m_bytes.size() && m_bytes[m_start] != kDelecStartByte)
            Drop(1);
        const size_t available = m_bytes.size() - m_start;
        if (available < 2)
            return false;
        const uint8_t* bytes = m_bytes.data() + m_start;
        const size_t length = bytes[1];
        // Only the start byte is dropped, so a length byte of 0xFF is looked at again as a
        // possible start.
        if (length == kDelecStartByte || length < kMinimumLength) {
            Drop(1);
            continue;
        }
        // A start byte inside the frame means this one broke off: resume there.
        size_t end = 2;
        while (end < available && end < 1 + length && bytes[end] != kDelecStartByte)
            ++end;
        // Tested before completeness, so a frame that was cut off does not wait for bytes that
        // belong to the next one.
        if (end < available && end < 1 + length) {
            Drop(end);
            continue;
        }
        if (available < 1 + length)
            return false;

        std::vector<uint8_t> plain;
        plain.reserve(length);
        bool broken = false;
        for (size_t i = 2; i < 1 + length; ++i) {
            if (bytes[i] != kDelecStuffByte) {
                plain.push_back(bytes[i]);
            } else if (i + 1 < 1 + length) {
                plain.push_back(uint8_t(bytes[++i] + kDelecStuffByte));
            } else {
                broken = true;
            }
        }
        // A stuffed pair shrinks to one byte: length 5 with one pair leaves three plain bytes, too
        // few for sequence, check, marker and type.
        if (broken || plain.size() < kMinimumLength - 1) {
            Drop(1 + length);
            continue;
        }
        m_start += 1 + length;
        frame.sequence = plain[0];
        frame.type = plain[3];
        frame.payload.assign(plain.begin() + 4, plain.end());
        // A mismatch still returns the frame, so the caller has to look at the flag before using
        // the contents.
        frame.checkMatched = DelecCheckByte(frame.type, frame.payload.data(), frame.payload.size()) == plain[1];
        return true;
    }
}
