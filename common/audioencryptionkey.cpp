/*
 * Holds the process-wide default key for audio encryption, which starts as the built-in one. A
 * registry setting travels from LoadAudioEncryptionKeySetting through the text parser to the
 * setter, and replaces the key only if every step succeeds. A holder copies the key in
 * SetEncryption, so a later change does not reach streams already set up.
 */
#include "common/audioencryptionkey.h"

#include "common/debuglog.h"
#include "common/registryprofile.h"
#include "common/textutilities.h"

#include <mutex>
#include <string>

namespace {

constexpr AudioEncryptionKey kBuiltInKey = {
    0xFC, 0x06, 0x39, 0xE3, 0xE5, 0x5C, 0xF4, 0x69, 0x61, 0x35, 0xD0, 0x5A, 0xD6, 0x78, 0xAB, 0x54,
    0xFB, 0x92, 0x42, 0xEE, 0x18, 0x78, 0x02, 0xF1, 0xCD, 0x2A, 0x3D, 0x67, 0xE0, 0x0B, 0x24, 0x09,
};

// Guards g_key; readers get a copy made under the lock, never a mix of two keys.
std::mutex g_keyLock;
AudioEncryptionKey g_key = kBuiltInKey;

} // namespace

const AudioEncryptionKey& GetBuiltInAudioEncryptionKey()
{
    return kBuiltInKey;
}

AudioEncryptionKey GetDefaultAudioEncryptionKey()
{
    std::lock_guard lock(g_keyLock);
    return g_key;
}

void SetDefaultAudioEncryptionKey(const AudioEncryptionKey& key)
{
    std::lock_guard lock(g_keyLock);
    g_key = key;
}

bool SetDefaultAudioEncryptionKeyText(std::string_view hexDigits)
{
    // Parsed into a local, so malformed text cannot leave g_key half overwritten.
    AudioEncryptionKey key{};
    if (!ParseHexBytes(hexDigits, key.data(), key.size()))
        return false;
    SetDefaultAudioEncryptionKey(key);
    return true;
}

bool LoadAudioEncryptionKeySetting(CRegistryProfile& profile)
{
    std::string text;
    if (!profile.ReadRegistryString(kRegistryValueAudioEncryptionKey, text, 64))
        return false;
    if (SetDefaultAudioEncryptionKeyText(text))
        return true;
    DebugPrint("ERROR: Registry value %s is not 64 hexadecimal digits; the audio encryption key is unchanged.", kRegistryValueAudioEncryptionKey);
    return false;
}
