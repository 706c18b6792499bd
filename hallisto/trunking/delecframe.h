#pragma once
// The frames of a Delec Oratis link: start byte 0xFF, length, sequence, check byte, 0xC0, type,
// payload, every byte after the length stuffed (0xFE -> FE 00, 0xFF -> FE 01). The encoders and
// the stream reassembler are pure, so that they run the same in the link and in its tests.

#include <cstddef>
#include <cstdint>
#include <vector>

// Message types.
constexpr uint8_t DELEC_SIGNAL_MESSAGE = 0;
constexpr uint8_t DELEC_RESET_MESSAGE = 1;
constexpr uint8_t DELEC_KEY_MESSAGE = 4;
constexpr uint8_t DELEC_TEXT_MESSAGE = 7;
constexpr uint8_t DELEC_GPO_MESSAGE = 10;
constexpr uint8_t DELEC_SET_KEY_FUNCTION_MESSAGE = 12;
constexpr uint8_t DELEC_PORT_NAME_MESSAGE = 14;
constexpr uint8_t DELEC_NEW_DEVICE_PING_MESSAGE = 16;
constexpr uint8_t DELEC_DIG_MTX_PING_MESSAGE = 17;
constexpr uint8_t DELEC_ELEMENT_CONFIG_MESSAGE = 49;
constexpr uint8_t DELEC_INHIBIT_CONFIG_MENU_MESSAGE = 80;
constexpr uint8_t DELEC_BC_CONFIG_MESSAGE = 176;
constexpr uint8_t DELEC_BC_STATE_MESSAGE = 185;
constexpr uint8_t DELEC_ACKNOWLEDGE = 252;

constexpr uint8_t kDelecStartByte = 0xFF;
constexpr uint8_t kDelecStuffByte = 0xFE;
constexpr uint8_t kDelecFrameMarker = 0xC0;
/** Acknowledgement error codes. */
constexpr uint8_t kDelecAckOk = 0;
constexpr uint8_t kDelecAckCheckFailed = 8;
/** The length byte counts itself and what follows; it cannot reach the start byte's value. */
constexpr size_t kDelecMaxWireLength = 1 + 0xFE;
/** Enough for any frame on the wire. */
constexpr size_t kDelecFrameBufferSize = 256;
/** The highest sequence number; the one after it is 0. */
constexpr uint8_t kDelecHighestSequence = 200;

/** The sequence number of the next data frame: 1 after 0, ..., 0 after 200. */
uint8_t NextDelecSequence(uint8_t sequence);

/** XOR of 0xC0, the type and every payload byte. */
uint8_t DelecCheckByte(uint8_t type, const uint8_t* payload, size_t size);

/**
 * Writes one stuffed frame into `out` (kDelecFrameBufferSize bytes); the bytes written, 0 when
 * the stuffed frame would not fit a length byte.
 */
size_t EncodeDelecFrame(uint8_t* out, uint8_t sequence, uint8_t type, const uint8_t* payload, size_t size);

/** The acknowledgement of a received sequence number: sequence 0, payload {sequence, error}. */
size_t EncodeDelecAcknowledge(uint8_t* out, uint8_t receivedSequence, uint8_t error);

/** One received frame, unstuffed. */
struct DelecFrame {
    uint8_t sequence = 0;
    uint8_t type = 0;
    /** The check byte matched the plain bytes. */
    bool checkMatched = false;
    std::vector<uint8_t> payload;
};

/**
 * Takes the received byte stream in pieces of any size and gives back whole frames. A frame
 * starts at 0xFF, which stuffing keeps out of every other position, and ends where its length
 * byte says; a frame that breaks off at another 0xFF, or that cannot be unstuffed, is dropped
 * and reading goes on at that 0xFF.
 */
class CDelecFrameReassembler {
public:
    /** Appends received bytes. */
    void Append(const uint8_t* bytes, size_t count);
    /** The next whole frame, if any; false when more bytes are needed. */
    bool Next(DelecFrame& frame);
    /** Bytes dropped so far while looking for a frame start or after a broken frame. */
    size_t GetDroppedBytes() const { return m_dropped; }
    void Reset();

private:
    void Drop(size_t count);

    std::vector<uint8_t> m_bytes;
    size_t m_start = 0;
    size_t m_dropped = 0;
};
