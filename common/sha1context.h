#pragma once
// SHA-1 digests (FIPS 180-4) for the trunk master's challenge: incremental Update, then Final,
// which pads, stores the digest and wipes the working state.

#include <cstdint>

class Sha1Context {
public:
    static constexpr int kDigestBytes = 20;

    Sha1Context() { Init(); }
    ~Sha1Context();

    /** The initial state words and a bit count of 0. */
    void Init();
    /** As Init, for reuse after the digest has been read. */
    void Reset() { Init(); }
    void Update(const void* data, uint32_t count);
    /** Pads the message, stores the digest and wipes the state; Reset before reuse. */
    void Final();
    /** Copies the 20-byte digest; false, and nothing copied, for a null destination. */
    bool GetDigest(uint8_t* destination) const;

private:
    void Compress(const uint8_t* block);
    void Wipe();

    uint32_t m_state[5];
    uint32_t m_count[2]; // message bits, low word first
    uint8_t m_buffer[64];
    uint8_t m_digest[kDigestBytes] = {};
    uint32_t m_workspace[16];
};
