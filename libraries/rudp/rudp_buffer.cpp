/*
 * Builds and reads the messages a link exchanges, and chains them into singly linked lists. An
 * outgoing buffer goes through Init, payload and header numbers to Send_To; an incoming one is
 * filled by Receive_From and read by Get_Payload. The next pointer lies in the buffer itself, so
 * moving one allocates nothing, but it can stand on only one list at a time. The lists own no
 * buffers and take no lock.
 */
#include "libraries/rudp/rudp_buffer.h"

#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp_net.h"

#include <algorithm>
#include <cstring>

using namespace RUDP_Protocol;

RUDP_Buffer::RUDP_Buffer() : m_timestamp(rudp_ticks())
{
    std::memset(m_message, 0, sizeof(m_message));
}

void RUDP_Buffer::Init(uint8_t destination, uint8_t source, uint8_t flags)
{
    // Only the length and the first three header bytes are set afresh; the sequence number,
    // acknowledgement and window keep old values until they are set.
    m_length = SIZE_HEADER;
    m_message[0] = destination;
    m_message[1] = source;
    m_message[2] = uint8_t(flags & valid_flags);
    m_payload_offset = 0;
}

void RUDP_Buffer::Set_Ackno(uint16_t ackno)
{
    Write16(5, ackno);
    m_message[2] |= FLAG_ACK;
}

uint32_t RUDP_Buffer::Get_Length_Remaining() const
{
    // Needs a length of at least SIZE_HEADER, as Init leaves it, or the unsigned subtraction
    // wraps.
    const uint32_t payload = m_length - SIZE_HEADER;
    return m_payload_offset >= payload ? 0 : payload - m_payload_offset;
}

void RUDP_Buffer::Append_Payload(const void* data, uint32_t count)
{
    if (data == nullptr || m_length < SIZE_HEADER)
        return;
    const uint32_t room = SIZE_MESSAGE - m_length;
    const uint32_t copied = std::min(count, room);
    std::memcpy(m_message + m_length, data, copied);
    m_length += copied;
    // Advances by the full count even when the copy was cut to the room left, so after an overflow
    // the offset lies beyond the stored payload.
    m_payload_offset += count;
}

uint32_t RUDP_Buffer::Get_Payload(void* destination, uint32_t count)
{
    const uint32_t copied = std::min(count, Get_Length_Remaining());
    if (destination != nullptr && copied > 0)
        std::memcpy(destination, m_message + OFST_PAYLOAD + m_payload_offset, copied);
    // Moves by the count asked for, not the count copied. With 10 payload bytes, two reads of 8
    // copy 8 and then 2, leaving the offset at 16 and nothing remaining. A null destination skips
    // bytes.
    m_payload_offset += count;
    return copied;
}

bool RUDP_Buffer::Receive_From(uint32_t wait, Net_Address& from)
{
    Net_Address source;
    const int length = rudp_net_receive(m_message, SIZE_MESSAGE, source, wait);
    // The bytes were received straight into m_message, so after false the old message may be
    // overwritten although m_length still describes it; `from` is untouched.
    if (length <= 0 || !Is_Valid_Message(m_message, size_t(length)))
        return false;
    m_length = uint32_t(length);
    m_payload_offset = 0;
    m_timestamp = rudp_ticks();
    from = source;
    return true;
}

int RUDP_Buffer::Send_To(const Net_Address& address) const
{
    if (!Has_Valid_Message() || address.port == 0)
        return 0;
    return rudp_net_send(m_message, m_length, address);
}

// The next pointer is not copied, so a buffer standing on a list keeps its place there when its
// message is replaced.
void RUDP_Buffer::Copy_Message(const RUDP_Buffer& other)
{
    m_length = other.m_length;
    m_payload_offset = other.m_payload_offset;
    std::memcpy(m_message, other.m_message, std::min<uint32_t>(other.m_length, SIZE_MESSAGE));
    m_timestamp = other.m_timestamp;
}

uint32_t RUDP_Buffer_List::Length() const
{
    uint32_t count = 0;
    for (const RUDP_Buffer* b = m_head; b != nullptr; b = b->m_next)
        ++count;
    return count;
}

// The buffer must be on no list, since clearing its next pointer would cut off whatever followed
// it there.
void RUDP_Buffer_List::Append(RUDP_Buffer* buffer)
{
    if (buffer == nullptr)
        return;
    buffer->m_next = nullptr;
    if (m_tail != nullptr)
        m_tail->m_next = buffer;
    else
        m_head = buffer;
    m_tail = buffer;
}

RUDP_Buffer* RUDP_Buffer_List::Remove()
{
    RUDP_Buffer* buffer = m_head;
    if (buffer == nullptr)
        return nullptr;
    m_head = buffer->m_next;
    // Append decides by the tail whether the list is empty, so a stale tail would lose the next
    // buffer.
    if (m_head == nullptr)
        m_tail = nullptr;
    buffer->m_next = nullptr;
    return buffer;
}

RUDP_Buffer* RUDP_Buffer_List::Remove(uint16_t seqno)
{
    RUDP_Buffer* previous = nullptr;
    for (RUDP_Buffer* b = m_head; b != nullptr; previous = b, b = b->m_next) {
        if (b->Get_Seqno() != seqno)
            continue;
        if (previous != nullptr)
            previous->m_next = b->m_next;
        else
            m_head = b->m_next;
        // Removing the last buffer moves the tail back to its predecessor, or to null when it was
        // the only one.
        if (m_tail == b)
            m_tail = previous;
        b->m_next = nullptr;
        return b;
    }
    return nullptr;
}

RUDP_Buffer* RUDP_Buffer_List::Find(uint16_t seqno) const
{
    for (RUDP_Buffer* b = m_head; b != nullptr; b = b->m_next) {
        if (b->Get_Seqno() == seqno)
            return b;
    }
    return nullptr;
}

bool RUDP_Buffer_List::Contains(const RUDP_Buffer* buffer) const
{
    for (const RUDP_Buffer* b = m_head; b != nullptr; b = b->m_next) {
        if (b == buffer)
            return true;
    }
    return false;
}

// Splices the whole chain on in constant time, keeping its order, and leaves the other list empty.
// The two must be different lists, or the chain would be closed into a loop.
void RUDP_Buffer_List::Append_List(RUDP_Buffer_List& other)
{
    if (other.m_head == nullptr)
        return;
    if (m_tail != nullptr)
        m_tail->m_next = other.m_head;
    else
        m_head = other.m_head;
    m_tail = other.m_tail;
    other.m_head = other.m_tail = nullptr;
}
