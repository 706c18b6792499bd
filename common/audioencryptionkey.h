#pragma once
// The key with which audio frames are encrypted when the codec setup names no key of its own.
// It is a setting: both programs start with the same built-in value, and a program whose
// settings hold another key installs it before any codec is made.

#include <array>
#include <cstdint>
#include <string_view>

using AudioEncryptionKey = std::array<uint8_t, 32>;

/** The value of the setting before anything replaces it. */
const AudioEncryptionKey& GetBuiltInAudioEncryptionKey();
/** The key in force; AES-128 uses its first 16 bytes. */
AudioEncryptionKey GetDefaultAudioEncryptionKey();
void SetDefaultAudioEncryptionKey(const AudioEncryptionKey& key);
/** Installs the key from its setting text, 64 hexadecimal digits; false (key kept) otherwise. */
bool SetDefaultAudioEncryptionKeyText(std::string_view hexDigits);
