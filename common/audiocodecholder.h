#pragma once
// One stream's codec: the codec object chosen by the codec type byte, and the optional AES-CTR
// encryption of its encoded frames. The counter starts from zero for every frame, the form the
// clients decrypt: frames stay independent and keep their length, but every frame reuses the
// same key stream, so the encryption hides little from an observer.

#include "common/audiocodecbase.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum AudioEncryptionMode : uint8_t {
    AUDIO_ENCRYPTION_NONE = 0,
    AUDIO_ENCRYPTION_AES_128 = 1,
    AUDIO_ENCRYPTION_AES_256 = 2,
};

class CAudioCodecHolder {
public:
    explicit CAudioCodecHolder(std::unique_ptr<CAudioCodecBase> codec);
    ~CAudioCodecHolder();

    CAudioCodecHolder(const CAudioCodecHolder&) = delete;
    CAudioCodecHolder& operator=(const CAudioCodecHolder&) = delete;

    CAudioCodecBase* GetCodec() const { return m_codec.get(); }

    /**
     * mode: 0 off, 1 AES-128, 2 AES-256 (any other value is logged and taken as off). key null:
     * the default key of the settings (audioencryptionkey.h); else length bytes, at most 32.
     */
    void SetEncryption(uint8_t mode, const uint8_t* key, size_t length);
    uint8_t GetEncryptionMode() const { return m_encryptionMode; }

    /** The codec's Encode, then the encoded bytes are encrypted in place when encryption is on. */
    bool Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length);
    /** Decrypts the packet (when encryption is on), then the codec's Decode. */
    bool Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount);
    /** The codec's DecodeNextFrame: the further frames of the packet Decode took. */
    bool DecodeNextFrame(int16_t* pcm, int& outCount, bool& voice) { return m_codec->DecodeNextFrame(pcm, outCount, voice); }

private:
    struct Ciphers;

    std::unique_ptr<CAudioCodecBase> m_codec;
    uint8_t m_encryptionMode = AUDIO_ENCRYPTION_NONE;
    std::vector<uint8_t> m_decryptionBuffer;
    uint8_t m_keyMaterial[32] = {};
    uint8_t m_initialCounter[16] = {};
    std::unique_ptr<Ciphers> m_ciphers;
};

/**
 * A new holder for a codec type byte, encryption off. Types without a codec of their own are
 * 20 ms PCM; iLBC (3) and G.722.1 (8) exist but log at initialisation that they carry no audio.
 */
std::unique_ptr<CAudioCodecHolder> CreateAudioCodec(uint8_t type);
