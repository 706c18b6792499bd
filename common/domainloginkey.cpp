/*
 * Converts the 40-byte login field to and from text with AES in counter mode. Both directions
 * build the key afresh from the shared table and the connection's port, then run the same cipher
 * step. The table starts with the built-in value and may be replaced at run time, from a registry
 * setting among others, so it is copied in and out under a lock.
 */
#include "common/domainloginkey.h"

#include "common/debuglog.h"
#include "common/registryprofile.h"
#include "common/textutilities.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <mutex>

namespace {

constexpr DomainLoginKeyTable kBuiltInTable = {
    0x4B, 0xD2, 0x17, 0x8E, 0x63, 0xA9, 0x05, 0xF1, 0x3C, 0x7A, 0xE4, 0x29, 0x90, 0x5D, 0xB6, 0x0F,
};

std::mutex g_tableLock;
DomainLoginKeyTable g_table = kBuiltInTable;

/** AES-CTR with a zero counter: encryption and decryption are the same transformation. */
bool ApplyCipher(const DomainLoginKeyTable& key, const uint8_t* input, uint8_t* output)
{
    const uint8_t counter[CryptoPP::AES::BLOCKSIZE] = {};
    try {
        // Counter mode XORs a key stream onto the data, so this one object serves both directions,
        // and the 40 bytes need no padding to a multiple of the 16-byte block.
        CryptoPP::CTR_Mode<CryptoPP::AES>::Decryption cipher;
        cipher.SetKeyWithIV(key.data(), key.size(), counter, sizeof counter);
        cipher.ProcessData(output, input, kDomainLoginFieldBytes);
        return true;
    } catch (const CryptoPP::Exception& e) {
        DebugPrint("ERROR: Domain login field cipher failed: %s", e.what());
        return false;
    }
}

} // namespace

const DomainLoginKeyTable& GetBuiltInDomainLoginKeyTable()
{
    return kBuiltInTable;
}

DomainLoginKeyTable GetDomainLoginKeyTable()
{
    std::lock_guard lock(g_tableLock);
    return g_table;
}

void SetDomainLoginKeyTable(const DomainLoginKeyTable& table)
{
    std::lock_guard lock(g_tableLock);
    g_table = table;
}

bool SetDomainLoginKeyTableText(std::string_view hexDigits)
{
    // Parsed into a local table first, so malformed text leaves the table in force untouched.
    DomainLoginKeyTable table{};
    if (!ParseHexBytes(hexDigits, table.data(), table.size()))
        return false;
    SetDomainLoginKeyTable(table);
    return true;
}

bool LoadDomainLoginKeyTableSetting(CRegistryProfile& profile)
{
    std::string text;
    if (!profile.ReadRegistryString(kRegistryValueDomainLoginKeyTable, text, 32))
        return false;
    if (SetDomainLoginKeyTableText(text))
        return true;
    DebugPrint("ERROR: Registry value %s is not 32 hexadecimal digits; the domain login key table is unchanged.",
               kRegistryValueDomainLoginKeyTable);
    return false;
}

DomainLoginKeyTable BuildDomainLoginKey(uint16_t port)
{
    DomainLoginKeyTable key = GetDomainLoginKeyTable();
    // For port 8080 (0x1F90) the even bytes are XORed with 0x90 and the odd ones with 0x1F. Both
    // ends must use the same port number, or their keys differ.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] ^= static_cast<uint8_t>(i % 2 == 0 ? port & 0xFF : port >> 8);
    return key;
}

std::u16string DecryptDomainLoginField(const uint8_t* field, uint16_t port)
{
    uint8_t plain[kDomainLoginFieldBytes];
    // Only a cipher error ends here; a field made with another key deciphers to different text
    // without an error.
    if (!ApplyCipher(BuildDomainLoginKey(port), field, plain))
        return {};
    std::u16string text;
    for (size_t i = 0; i < kDomainLoginFieldBytes / 2; ++i) {
        // Units travel low byte first: the bytes 0x41 0x00 give 0x0041.
        const char16_t unit = static_cast<char16_t>(plain[2 * i] | plain[2 * i + 1] << 8);
        // A text of the full 20 units has no NUL; the loop bound ends it.
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

std::array<uint8_t, kDomainLoginFieldBytes> EncryptDomainLoginField(std::u16string_view text, uint16_t port)
{
    std::array<uint8_t, kDomainLoginFieldBytes> plain{};
    const size_t units = std::min(text.size(), kDomainLoginFieldBytes / 2);
    for (size_t i = 0; i < units; ++i) {
        plain[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        plain[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    std::array<uint8_t, kDomainLoginFieldBytes> field{};
    // A failed cipher yields an all-zero field, never a partly processed one.
    if (!ApplyCipher(BuildDomainLoginKey(port), plain.data(), field.data()))
        field.fill(0);
    return field;
}
