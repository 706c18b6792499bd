/*
 * Wraps one codec object and, when encryption is on, runs AES in counter mode over its encoded
 * frames. CreateAudioCodec picks the codec from the type byte, and SetEncryption then loads one
 * key into both ciphers. Outgoing samples pass through the codec first and the cipher second;
 * incoming packets go the other way round. Both directions read the mode and the initial counter
 * that SetEncryption writes.
 */
#include "common/audiocodecholder.h"

#include "common/audiocodectype.h"
#include "common/audioencryptionkey.h"
#include "common/debuglog.h"
#include "common/noaudiocodec.h"
#include "common/opuscodec.h"
#include "common/pjlibaudiocodec.h"
#include "common/speexaudiocodec.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <cstring>

// Encryption and decryption keep separate cipher objects: the send and receive threads of a
// stream run them at the same time.
struct CAudioCodecHolder::Ciphers {
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption encryptor;
    CryptoPP::CTR_Mode<CryptoPP::AES>::Decryption decryptor;
};

CAudioCodecHolder::CAudioCodecHolder(std::unique_ptr<CAudioCodecBase> codec)
    : m_codec(std::move(codec))
    , m_ciphers(std::make_unique<Ciphers>())
{
    // Reserving sets capacity only; the size stays 0 until Decode grows it for the first encrypted
    // packet.
    m_decryptionBuffer.reserve(1500);
}

// Defined here because unique_ptr needs the complete Ciphers type to delete it, and the header
// only declares it.
CAudioCodecHolder::~CAudioCodecHolder() = default;

// Takes no lock while it rewrites the mode, the key and both ciphers, so it must not overlap a
// running Encode or Decode.
void CAudioCodecHolder::SetEncryption(uint8_t mode, const uint8_t* key, size_t length)
{
    if (mode > AUDIO_ENCRYPTION_AES_256) {
        DebugPrint("ERROR: Unknown audio encryption method %d: audio is not encrypted", mode);
        mode = AUDIO_ENCRYPTION_NONE;
    }
    m_encryptionMode = mode;
    if (mode == AUDIO_ENCRYPTION_NONE)
        return;
    // Clearing first pads a short key with zeros and removes the tail of an earlier, longer one:
    // 20 bytes given for AES-256 are followed by 12 zero bytes.
    std::memset(m_keyMaterial, 0, sizeof(m_keyMaterial));
    if (key) {
        std::memcpy(m_keyMaterial, key, std::min(length, sizeof(m_keyMaterial)));
    } else {
        const AudioEncryptionKey defaultKey = GetDefaultAudioEncryptionKey();
        std::memcpy(m_keyMaterial, defaultKey.data(), defaultKey.size());
    }
    std::memset(m_initialCounter, 0, sizeof(m_initialCounter));
    const size_t keyBytes = mode == AUDIO_ENCRYPTION_AES_128 ? 16 : 32;
    try {
        m_ciphers->encryptor.SetKeyWithIV(m_keyMaterial, keyBytes, m_initialCounter, sizeof(m_initialCounter));
        m_ciphers->decryptor.SetKeyWithIV(m_keyMaterial, keyBytes, m_initialCounter, sizeof(m_initialCounter));
    } catch (const CryptoPP::Exception& e) {
        DebugPrint("ERROR: Audio encryption key rejected: %s", e.what());
        // With the mode back at none, Encode and Decode pass frames through without touching the
        // ciphers.
        m_encryptionMode = AUDIO_ENCRYPTION_NONE;
    }
}

bool CAudioCodecHolder::Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length)
{
    const bool voice = m_codec->Encode(pcm, sampleCount, output, length);
    if (m_encryptionMode != AUDIO_ENCRYPTION_NONE && length > 0) {
        // Rewinds the counter; otherwise the key stream would run on from the previous frame and
        // no longer match a receiver that starts each frame afresh.
        m_ciphers->encryptor.Resynchronize(m_initialCounter, sizeof(m_initialCounter));
        m_ciphers->encryptor.ProcessData(output, output, static_cast<size_t>(length));
    }
    return voice;
}

bool CAudioCodecHolder::Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount)
{
    // A null or empty packet skips decryption and reaches the codec as it came.
    if (data && length > 0 && m_encryptionMode != AUDIO_ENCRYPTION_NONE) {
        // The buffer keeps its size between frames, so it grows only for a larger packet.
        if (m_decryptionBuffer.size() < static_cast<size_t>(length))
            m_decryptionBuffer.resize(static_cast<size_t>(length));
        m_ciphers->decryptor.Resynchronize(m_initialCounter, sizeof(m_initialCounter));
        // The input is const, so the plain bytes go to a member buffer, which outlives this call
        // while DecodeNextFrame takes the further frames.
        m_ciphers->decryptor.ProcessData(m_decryptionBuffer.data(), data, static_cast<size_t>(length));
        data = m_decryptionBuffer.data();
    }
    return m_codec->Decode(data, length, pcm, outCount);
}

namespace {

std::unique_ptr<CAudioCodecBase> MakeCodec(uint8_t type)
{
    switch (type) {
    case AUDIO_CODEC_SPEEX:
        return std::make_unique<CSpeexAudioCodec>(20);
    case AUDIO_CODEC_G722:
        return std::make_unique<CPjlibAudioCodec>(20, "G722");
    case AUDIO_CODEC_ILBC:
        return std::make_unique<CPjlibAudioCodec>(20, "iLBC");
    case AUDIO_CODEC_G711_ULAW:
        return std::make_unique<CPjlibAudioCodec>(20, "PCMU");
    case AUDIO_CODEC_G711_ALAW:
        return std::make_unique<CPjlibAudioCodec>(20, "PCMA");
    case AUDIO_CODEC_GSM:
        return std::make_unique<CPjlibAudioCodec>(20, "GSM");
    case AUDIO_CODEC_SPEEX2:
        return std::make_unique<CPjlibAudioCodec>(20, "SPEEX");
    case AUDIO_CODEC_G7221:
        return std::make_unique<CPjlibAudioCodec>(20, "G7221");
    case AUDIO_CODEC_PCM_5MS:
        return std::make_unique<CNoAudioCodec>(5);
    case AUDIO_CODEC_OPUS_20MS:
        return std::make_unique<COpusCodec>(20);
    case AUDIO_CODEC_OPUS_5MS:
        return std::make_unique<COpusCodec>(5);
    case AUDIO_CODEC_PCM_10MS:
        return std::make_unique<CNoAudioCodec>(10);
    // Covers AUDIO_CODEC_PCM_20MS as well as unknown bytes, so a holder is never built around a
    // null codec.
    default:
        return std::make_unique<CNoAudioCodec>(20);
    }
}

} // namespace

std::unique_ptr<CAudioCodecHolder> CreateAudioCodec(uint8_t type)
{
    return std::make_unique<CAudioCodecHolder>(MakeCodec(type));
}
