#pragma once
// One reliable-UDP message in memory, and the singly linked list that every queue of a link is made
// of. Buffers are never allocated per message: they move between the lists of their owner.

#include "libraries/rudp/net_sock.h"
#include "libraries/rudp/rudp_protocol.h"

#include <cstdint>

class RUDP_Buffer {
public:
    RUDP_Buffer();

    /** Starts a message: header bytes 0 to 2 and an empty payload; the rest is written on sending. */
    void Init(uint8_t destination, uint8_t source, uint8_t flags);

    uint8_t Get_Dest() const { return m_message[0]; }
    uint8_t Get_Src() const { return m_message[1]; }
    uint8_t Get_Flags() const { return m_message[2]; }
    uint8_t Get_Window() const { return m_message[7]; }
    uint16_t Get_Seqno() const { return Read16(3); }
    uint16_t Get_Ackno() const { return Read16(5); }

    void Set_Seqno(uint16_t seqno) { Write16(3, seqno); }
    void Set_Window(uint8_t window) { m_message[7] = window; }
    /** Writes the acknowledgement number and sets FLAG_ACK. */
    void Set_Ackno(uint16_t ackno);
    /** Writes the acknowledgement number without marking it valid (KILL, START). */
    void Set_Ackno_Field(uint16_t ackno) { Write16(5, ackno); }
    /** Sets extra flag bits (never bit 7). */
    void Add_Flags(uint8_t flags) { m_message[2] |= uint8_t(flags & RUDP_Protocol::valid_flags); }

    uint32_t Get_Length() const { return m_length; }
    uint32_t Get_Payload_Length() const { return m_length - RUDP_Protocol::SIZE_HEADER; }
    uint32_t Get_Length_Remaining() const;

    /** Appends at the write position; a payload beyond 1464 bytes is cut off. */
    void Append_Payload(const void* data, uint32_t count);
    /** Copies at most `count` bytes from the read position; returns the number copied. */
    uint32_t Get_Payload(void* destination, uint32_t count);
    /** The payload in place. */
    const uint8_t* Payload() const { return m_message + RUDP_Protocol::OFST_PAYLOAD; }

    bool Has_Valid_Message() const { return RUDP_Protocol::Is_Valid_Message(m_message, m_length); }

    /** Receives one valid message through the library's socket, waiting at most `wait` ticks. */
    bool Receive_From(uint32_t wait, Net_Address& from);
    /** Sends a valid message to an address with a port; bytes sent, ERROR_LINK_DOWN, or 0 when not sent. */
    int Send_To(const Net_Address& address) const;

    /** Takes over another buffer's message and times (not its place on a list). */
    void Copy_Message(const RUDP_Buffer& other);

    RUDP_Buffer* m_next = nullptr;
    uint32_t m_length = 0;
    uint32_t m_payload_offset = 0;
    uint8_t m_message[RUDP_Protocol::SIZE_MESSAGE];
    uint32_t m_timestamp = 0;

private:
    uint16_t Read16(int offset) const { return uint16_t((m_message[offset] << 8) | m_message[offset + 1]); }
    void Write16(int offset, uint16_t value)
    {
        m_message[offset] = uint8_t(value >> 8);
        m_message[offset + 1] = uint8_t(value);
    }
};

class RUDP_Buffer_List {
public:
    bool Is_Empty() const { return m_head == nullptr; }
    uint32_t Length() const;
    /** Adds an unlinked buffer at the tail. */
    void Append(RUDP_Buffer* buffer);
    /** Unlinks the head; null when empty. */
    RUDP_Buffer* Remove();
    /** Unlinks the first buffer with that sequence number; null when none. */
    RUDP_Buffer* Remove(uint16_t seqno);
    bool Holds(uint16_t seqno) const { return Find(seqno) != nullptr; }
    /** The first buffer with that sequence number, left on the list; null when none. */
    RUDP_Buffer* Find(uint16_t seqno) const;
    /** True when this very buffer is on the list. */
    bool Contains(const RUDP_Buffer* buffer) const;
    /** Moves every buffer of `other`, in order, to the tail. */
    void Append_List(RUDP_Buffer_List& other);
    RUDP_Buffer* Head() const { return m_head; }

private:
    RUDP_Buffer* m_head = nullptr;
    RUDP_Buffer* m_tail = nullptr;
};
