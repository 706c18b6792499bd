/*
 * Checks what the codec holder adds around an audio codec: AES in counter mode over the encoded
 * bytes, with a key passed in or taken from a process-wide default. The PCM codec leaves the
 * samples' bytes unchanged, so a packet can be compared directly with the output of the openssl
 * tool. The default key can be replaced from text or from the registry profile; both tests that
 * replace it put the built-in key back at the end, since later tests in the process share it.
 */
#include "common/audiocodecholder.h"
#include "common/audiocodectype.h"
#include "common/audioencryptionkey.h"
#include "common/registryprofile.h"
#include "support/audiosignal.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 20 ms PCM at equal rates: the encoded frame is the samples' own little-endian bytes.
std::unique_ptr<CAudioCodecHolder> MakePcmHolder()
{
    auto holder = CreateAudioCodec(AUDIO_CODEC_PCM_20MS);
    holder->GetCodec()->SetCodecFormat(1, 2, 16000);
    // Equal to the codec format, so no conversion alters the samples. At 16000 Hz, 20 ms is 320
    // samples or 640 bytes, the frame the tests build with MakeTone.
    holder->GetCodec()->SetDeviceFormat(1, 2, 16000);
    holder->GetCodec()->InitializeEncoder();
    holder->GetCodec()->InitializeDecoder();
    return holder;
}

std::vector<uint8_t> EncodeFrame(CAudioCodecHolder& holder, const std::vector<int16_t>& frame)
{
    std::vector<uint8_t> packet(2000);
    int length = static_cast<int>(packet.size());
    holder.Encode(frame.data(), static_cast<int>(frame.size()), packet.data(), length);
    packet.resize(static_cast<size_t>(length));
    return packet;
}

std::vector<int16_t> DecodeFrame(CAudioCodecHolder& holder, const std::vector<uint8_t>& packet)
{
    std::vector<int16_t> pcm(2048);
    int count = 0;
    holder.Decode(packet.data(), static_cast<int>(packet.size()), pcm.data(), count);
    pcm.resize(static_cast<size_t>(count));
    return pcm;
}

std::string Hex(const uint8_t* bytes, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

std::string PlainBytes(const std::vector<int16_t>& samples)
{
    std::string bytes;
    for (int16_t s : samples) {
        // Low byte first, whatever the host's byte order. The masks drop the sign extension: -2
        // becomes FE, then FF.
        bytes += static_cast<char>(s & 0xFF);
        bytes += static_cast<char>((s >> 8) & 0xFF);
    }
    return bytes;
}

TEST(AudioCodecHolder, EncryptionEqualsAesCtrWithZeroCounter)
{
    TempDir dir;
    const std::vector<int16_t> frame = MakeTone(16000, 320);
    WriteWholeFile(dir.File("plain"), PlainBytes(frame));
    uint8_t key[32];
    // The values run from 3 to 220 without wrapping, so all 32 differ and a misplaced or repeated
    // key byte would change the ciphertext.
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 3);
    for (auto [mode, cipher, keyBytes] : {std::tuple{AUDIO_ENCRYPTION_AES_128, "aes-128-ctr", 16}, std::tuple{AUDIO_ENCRYPTION_AES_256, "aes-256-ctr", 32}}) {
        // Hex passes only the first keyBytes bytes, so AES-128 is expected to use the first 16
        // bytes of the 32-byte key given to the holder. The 32 zero digits are one 16-byte counter
        // block.
        const std::string command = std::string("openssl enc -") + cipher + " -K " + Hex(key, keyBytes) + " -iv " + std::string(32, '0')
            + " -in " + dir.File("plain") + " -out " + dir.File("cipher");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string expected = ReadWholeFile(dir.File("cipher"));

        auto holder = MakePcmHolder();
        holder->SetEncryption(mode, key, sizeof(key));
        const std::vector<uint8_t> packet = EncodeFrame(*holder, frame);
        EXPECT_EQ(std::string(packet.begin(), packet.end()), expected) << cipher;
        // Every frame starts the counter afresh, so the next frame of the same audio is identical.
        EXPECT_EQ(EncodeFrame(*holder, frame), packet);
        EXPECT_EQ(DecodeFrame(*holder, packet), frame);
    }
}

TEST(AudioCodecHolder, OtherKeyLengthDoesNotDecrypt)
{
    const std::vector<int16_t> frame = MakeTone(16000, 320);
    auto sender = MakePcmHolder();
    auto receiver = MakePcmHolder();
    // A null key selects the default, so both sides share one key and differ only in how much of
    // it they use.
    sender->SetEncryption(AUDIO_ENCRYPTION_AES_128, nullptr, 0);
    receiver->SetEncryption(AUDIO_ENCRYPTION_AES_256, nullptr, 0);
    const std::vector<uint8_t> packet = EncodeFrame(*sender, frame);
    EXPECT_NE(DecodeFrame(*receiver, packet), frame);
    receiver->SetEncryption(AUDIO_ENCRYPTION_AES_128, nullptr, 0);
    EXPECT_EQ(DecodeFrame(*receiver, packet), frame);
}

TEST(AudioCodecHolder, DefaultKeyComesFromTheSetting)
{
    const std::vector<int16_t> frame = MakeTone(16000, 320);
    auto holder = MakePcmHolder();
    holder->SetEncryption(AUDIO_ENCRYPTION_AES_256, nullptr, 0);
    const std::vector<uint8_t> withBuiltIn = EncodeFrame(*holder, frame);
    const AudioEncryptionKey& builtIn = GetBuiltInAudioEncryptionKey();
    // The built-in key passed explicitly must give the same bytes as the null key did, which holds
    // only while no earlier test has left another default behind.
    holder->SetEncryption(AUDIO_ENCRYPTION_AES_256, builtIn.data(), builtIn.size());
    EXPECT_EQ(EncodeFrame(*holder, frame), withBuiltIn);

    // One text is too short, the other has 64 characters but ends in a non-hexadecimal one. Both
    // are refused and leave the default as it was.
    EXPECT_FALSE(SetDefaultAudioEncryptionKeyText("00112233"));
    EXPECT_FALSE(SetDefaultAudioEncryptionKeyText(std::string(63, 'a') + "g"));
    EXPECT_EQ(GetDefaultAudioEncryptionKey(), builtIn);
    ASSERT_TRUE(SetDefaultAudioEncryptionKeyText(std::string(64, 'A')));
    // Two digits make one byte, so 64 times A gives 32 bytes of 0xAA; index 31 shows that the text
    // was read to its end.
    EXPECT_EQ(GetDefaultAudioEncryptionKey()[31], 0xAA);
    holder->SetEncryption(AUDIO_ENCRYPTION_AES_256, nullptr, 0);
    EXPECT_NE(EncodeFrame(*holder, frame), withBuiltIn);
    SetDefaultAudioEncryptionKey(builtIn);
}

TEST(AudioCodecHolder, KeySettingIsReadFromTheRegistryProfile)
{
    TempDir dir;
    CFileRegistryStore store(dir.Path());
    CRegistryProfile profile(store);
    profile.SelectRegistryProfile({});
    DebugCapture capture;
    EXPECT_FALSE(LoadAudioEncryptionKeySetting(profile));
    EXPECT_EQ(GetDefaultAudioEncryptionKey(), GetBuiltInAudioEncryptionKey());

    const std::string malformed = std::string(62, '1') + "zz";
    ASSERT_TRUE(store.SetString(RegistryHive::Users, profile.GetUsersSettingsKey(), kRegistryValueAudioEncryptionKey, malformed));
    EXPECT_FALSE(LoadAudioEncryptionKeySetting(profile));
    EXPECT_EQ(GetDefaultAudioEncryptionKey(), GetBuiltInAudioEncryptionKey());
    EXPECT_EQ(capture.Count("AudioEncryptionKey is not 64 hexadecimal digits"), 1u);
    // The rejected text may be a mistyped key, so the log must not repeat it.
    EXPECT_EQ(capture.Count(malformed), 0u);

    ASSERT_TRUE(store.SetString(RegistryHive::Users, profile.GetUsersSettingsKey(), kRegistryValueAudioEncryptionKey, std::string(64, '5')));
    EXPECT_TRUE(LoadAudioEncryptionKeySetting(profile));
    EXPECT_EQ(GetDefaultAudioEncryptionKey()[0], 0x55);
    SetDefaultAudioEncryptionKey(GetBuiltInAudioEncryptionKey());
}

TEST(AudioCodecHolder, UnknownEncryptionMethodIsLoggedAndOff)
{
    DebugCapture capture;
    const std::vector<int16_t> frame = MakeTone(16000, 320);
    auto holder = MakePcmHolder();
    // An unknown method falls back to no encryption, and the packet below equals the plain sample
    // bytes.
    holder->SetEncryption(3, nullptr, 0);
    EXPECT_EQ(holder->GetEncryptionMode(), AUDIO_ENCRYPTION_NONE);
    EXPECT_EQ(capture.Count("Unknown audio encryption method 3"), 1u);
    const std::vector<uint8_t> packet = EncodeFrame(*holder, frame);
    EXPECT_EQ(std::string(packet.begin(), packet.end()), PlainBytes(frame));
}

} // namespace
