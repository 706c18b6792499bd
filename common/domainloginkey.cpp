#include "common/domainloginkey.h"

#include "common/debuglog.h"
#include "common/registryprofile.h"
#include "common/textutilities.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <mutex>
#include <string>

namespace {

constexpr DomainLoginKey kBuiltInTable = {
    0x3A, 0xC5, 0x71, 0x0E, 0x9B, 0x24, 0xD8, 0x6F, 0x12, 0xE7, 0x4C, 0xB3, 0x85, 0x5A, 0x2D, 0xF0,
};

std::mutex g_tableLock;
DomainLoginKey g_table = kBuiltInTable;

} // namespace

const DomainLoginKey& GetBuiltInDomainLoginKeyTable()
{
    return kBuiltInTable;
}

DomainLoginKey GetDomainLoginKeyTable()
{
    std::lock_guard lock(g_tableLock);
    return g_table;
}

void SetDomainLoginKeyTable(const DomainLoginKey& table)
{
    std::lock_guard lock(g_tableLock);
    g_table = table;
}

bool LoadDomainLoginKeySetting(CRegistryProfile& profile)
{
    std::string text;
    if (!profile.ReadRegistryString(kRegistryValueDomainLoginKeyTable, text, 32))
        return false;
    DomainLoginKey table{};
    if (ParseHexBytes(text, table.data(), table.size())) {
        SetDomainLoginKeyTable(table);
        return true;
    }
    DebugPrint("ERROR: Registry value %s is not 32 hexadecimal digits; the domain login key is unchanged.",
               kRegistryValueDomainLoginKeyTable);
    return false;
}

DomainLoginKey BuildDomainLoginKey(uint16_t consolePort)
{
    DomainLoginKey key = GetDomainLoginKeyTable();
    for (size_t i = 0; i < key.size(); ++i)
        key[i] ^= (i % 2 == 0) ? static_cast<uint8_t>(consolePort) : static_cast<uint8_t>(consolePort >> 8);
    return key;
}

bool ApplyDomainLoginCipher(uint16_t consolePort, const uint8_t* input, uint8_t* output, size_t length)
{
    const DomainLoginKey key = BuildDomainLoginKey(consolePort);
    const uint8_t initialCounter[16] = {};
    try {
        CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption cipher;
        cipher.SetKeyWithIV(key.data(), key.size(), initialCounter, sizeof initialCounter);
        cipher.ProcessData(output, input, length);
    } catch (const CryptoPP::Exception& e) {
        DebugPrint("ERROR: Domain login cipher failed: %s", e.what());
        return false;
    }
    return true;
}
