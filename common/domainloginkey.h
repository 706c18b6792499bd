#pragma once
// The cipher of the password field of a console login under domain authentication: the console
// enciphers the user's name with AES-128 in CTR mode (zero initial counter block) under a key that
// both programs build for each login from a 16-byte table and the console's TCP port. The table is
// a setting: both programs start with the same built-in value, and a registry profile that holds
// another table installs it before the first login.

#include <array>
#include <cstddef>
#include <cstdint>

class CRegistryProfile;

/** String value of 32 hexadecimal digits that replaces the built-in table. */
constexpr const char* kRegistryValueDomainLoginKeyTable = "DomainLoginKeyTable";

using DomainLoginKey = std::array<uint8_t, 16>;

const DomainLoginKey& GetBuiltInDomainLoginKeyTable();
DomainLoginKey GetDomainLoginKeyTable();
void SetDomainLoginKeyTable(const DomainLoginKey& table);
/**
 * Installs the table of the profile's "DomainLoginKeyTable" value when it holds one; a malformed
 * value is logged (without its text) and the table in force stays. True when a table was installed.
 */
bool LoadDomainLoginKeySetting(CRegistryProfile& profile);

/**
 * The key of one login: the table with the low byte of the console's port (host order) XORed into
 * the bytes at even positions and its high byte into those at odd positions.
 */
DomainLoginKey BuildDomainLoginKey(uint16_t consolePort);

/** Enciphers or deciphers (the same operation) `length` bytes under the key of the port; false on a cipher failure. */
bool ApplyDomainLoginCipher(uint16_t consolePort, const uint8_t* input, uint8_t* output, size_t length);
