#pragma once
// The key with which audio frames are encrypted when the codec setup names no key of its own.
// It is a setting: both programs start with the same built-in value, and a program whose
// registry profile holds another key installs it before any codec is made.

#include <array>
#include <cstdint>
#include <string_view>

class CRegistryProfile;

/** String value of 64 hexadecimal digits that replaces the built-in key. */
constexpr const char* kRegistryValueAudioEncryptionKey = "AudioEncryptionKey";

using AudioEncryptionKey = std::array<uint8_t, 32>;

/** The value of the setting before anything replaces it. */
const AudioEncryptionKey& GetBuiltInAudioEncryptionKey();
/** The key in force; AES-128 uses its first 16 bytes. */
AudioEncryptionKey GetDefaultAudioEncryptionKey();
void SetDefaultAudioEncryptionKey(const AudioEncryptionKey& key);
/** Installs the key from its setting text, 64 hexadecimal digits; false (key kept) otherwise. */
bool SetDefaultAudioEncryptionKeyText(std::string_view hexDigits);
/**
 * Installs the key of the profile's "AudioEncryptionKey" value when it holds one; a malformed
 * value is logged (without its text) and the key in force stays. True when a key was installed.
 */
bool LoadAudioEncryptionKeySetting(CRegistryProfile& profile);
