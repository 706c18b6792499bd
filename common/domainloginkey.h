#pragma once
// The password field of a login under domain authentication: the client proves it knows the
// login name by sending that name encrypted (AES-128-CTR, zero counter) under a key built from a
// 16-byte table that clients, consoles and servers share and the TCP port of the connection.
// Anyone holding the table can build the key, so the field shows knowledge of the table, not of
// a secret of the user: the form the clients speak, kept for them. The table is a setting whose
// built-in value every program starts with.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class CRegistryProfile;

using DomainLoginKeyTable = std::array<uint8_t, 16>;

/** String value of 32 hexadecimal digits that replaces the built-in table. */
constexpr const char* kRegistryValueDomainLoginKeyTable = "DomainLoginKeyTable";
/** Bytes of the encrypted password field: 20 UTF-16 units. */
constexpr size_t kDomainLoginFieldBytes = 40;

/** The table before any setting replaces it. */
const DomainLoginKeyTable& GetBuiltInDomainLoginKeyTable();
DomainLoginKeyTable GetDomainLoginKeyTable();
void SetDomainLoginKeyTable(const DomainLoginKeyTable& table);
/** Installs the table from 32 hexadecimal digits; false (table kept) otherwise. */
bool SetDomainLoginKeyTableText(std::string_view hexDigits);
/**
 * Installs the table of the profile's "DomainLoginKeyTable" value when it holds one; a malformed
 * value is logged (without its text) and the table in force stays. True when a table was installed.
 */
bool LoadDomainLoginKeyTableSetting(CRegistryProfile& profile);

/** The key of one attempt: even table bytes XOR the port's low byte, odd ones XOR its high byte. */
DomainLoginKeyTable BuildDomainLoginKey(uint16_t port);

/**
 * The text of a 40-byte password field deciphered for the connection's TCP port (the peer's port
 * as the server sees it): at most 20 UTF-16 units, up to the first NUL. Empty on a cipher failure.
 */
std::u16string DecryptDomainLoginField(const uint8_t* field, uint16_t port);
/** The field a client sends for the text (at most 20 units, NUL-padded): the inverse of the above. */
std::array<uint8_t, kDomainLoginFieldBytes> EncryptDomainLoginField(std::u16string_view text, uint16_t port);
