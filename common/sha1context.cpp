/*
 * Computes a SHA-1 digest incrementally. Init must come first, then Update any number of times,
 * then Final, after which GetDigest copies the result. Update gathers bytes in m_buffer and passes
 * full 64-byte blocks to Compress, which folds them into m_state. Final wipes the working state
 * but keeps m_digest, so another message needs a new Init.
 */
#include "common/sha1context.h"

#include <cstring>

namespace {

uint32_t Rotl(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

/** Zeroes memory in a way the compiler may not drop as a dead store. */
void SecureZero(void* memory, size_t size)
{
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(memory);
    while (size-- > 0)
        *bytes++ = 0;
}

} // namespace

Sha1Context::~Sha1Context()
{
    Wipe();
}

void Sha1Context::Init()
{
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    m_state[4] = 0xC3D2E1F0;
    m_count[0] = 0;
    m_count[1] = 0;
}

void Sha1Context::Update(const void* data, uint32_t count)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // m_count holds the message length in bits, low word first. After 70 bytes it is 560, so 6
    // bytes wait in the buffer.
    const uint32_t waiting = (m_count[0] >> 3) & 63;
    const uint32_t low = m_count[0] + (count << 3);
    if (low < m_count[0])
        ++m_count[1];
    m_count[0] = low;
    // Adds the top three bits that the shift by 3 pushed out: 0x20000000 bytes leave the low word
    // unchanged and add 1 here.
    m_count[1] += count >> 29;

    uint32_t used = 0;
    // With 60 bytes waiting and 100 arriving, 4 complete the buffered block, 64 are compressed
    // straight from the input and 32 are kept.
    if (waiting + count >= 64) {
        used = 64 - waiting;
        std::memcpy(m_buffer + waiting, bytes, used);
        Compress(m_buffer);
        for (; used + 63 < count; used += 64)
            Compress(bytes + used);
        std::memcpy(m_buffer, bytes + used, count - used);
    } else if (count != 0) {
        std::memcpy(m_buffer + waiting, bytes, count);
    }
}

void Sha1Context::Final()
{
    // Taken before padding, because the Update calls below also advance m_count. The bytes go out
    // high word first, each word big-endian.
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(m_count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    const uint8_t marker = 0x80;
    Update(&marker, 1);
    const uint8_t zero = 0;
    // Stops at byte 56 of a block, leaving 8 for the length. A 3-byte message takes 52 zeros; a
    // 60-byte one runs into a further block and takes 59.
    while ((m_count[0] & 511) != 448)
        Update(&zero, 1);
    Update(length, 8);
    for (int i = 0; i < kDigestBytes; ++i)
        m_digest[i] = static_cast<uint8_t>(m_state[i / 4] >> ((3 - (i & 3)) * 8));
    Wipe();
}

bool Sha1Context::GetDigest(uint8_t* destination) const
{
    if (destination == nullptr)
        return false;
    std::memcpy(destination, m_digest, kDigestBytes);
    return true;
}

void Sha1Context::Wipe()
{
    SecureZero(m_buffer, sizeof(m_buffer));
    SecureZero(m_state, sizeof(m_state));
    SecureZero(m_count, sizeof(m_count));
    // One more round over the zeroed block leaves no message data in the working words.
    Compress(m_buffer);
    SecureZero(m_workspace, sizeof(m_workspace));
}

void Sha1Context::Compress(const uint8_t* block)
{
    uint32_t* w = m_workspace;
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) | (uint32_t(block[4 * i + 2]) << 8) |
               uint32_t(block[4 * i + 3]);

    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
    // Word t needs words t-3, t-8, t-14 and t-16, which modulo 16 are offsets 13, 8, 2 and 0, so
    // each new word can overwrite the oldest.
    for (int t = 0; t < 80; ++t) {
        // The eighty expanded words live in a sixteen-word window.
        if (t >= 16)
            w[t & 15] = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t temp = Rotl(a, 5) + f + e + k + w[t & 15];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
}
