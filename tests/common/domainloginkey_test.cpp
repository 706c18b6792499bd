/*
 * Pins down how a 16-byte table and a port become a key, how that key encrypts a user name into a
 * 40-byte field and back, and how the table is replaced from the registry profile. The table is
 * state of the whole process, so a test that changes it puts the built-in one back before it ends;
 * otherwise later tests would run under the wrong key.
 */
#include "common/domainloginkey.h"

#include "common/registryprofile.h"
#include "platform/registrystore.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each entry equals its index, so an entry read from a wrong position changes the result.
constexpr DomainLoginKeyTable kCountingTable = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

/** The table in force for the test's scope; the built-in one afterwards. */
struct TableInForce {
    explicit TableInForce(const DomainLoginKeyTable& table) { SetDomainLoginKeyTable(table); }
    ~TableInForce() { SetDomainLoginKeyTable(GetBuiltInDomainLoginKeyTable()); }
};

TEST(DomainLoginKey, EvenBytesTakeThePortsLowByteAndOddBytesItsHighByte)
{
    TableInForce table(kCountingTable);
    // For instance key[2] is 2 ^ 0x34 = 0x36 and key[3] is 3 ^ 0x12 = 0x11.
    const DomainLoginKeyTable key = BuildDomainLoginKey(0x1234);
    for (size_t i = 0; i < key.size(); ++i)
        EXPECT_EQ(key[i], kCountingTable[i] ^ (i % 2 == 0 ? 0x34 : 0x12)) << i;
}

TEST(DomainLoginKey, FieldIsAes128CtrWithAZeroCounter)
{
    // With port 0 the key is the table itself; an empty name leaves the key stream of
    // AES-128-CTR under key 00..0f from counter 0.
    TableInForce table(kCountingTable);
    const std::vector<uint8_t> keyStream = {
        0xc6, 0xa1, 0x3b, 0x37, 0x87, 0x8f, 0x5b, 0x82, 0x6f, 0x4f, 0x81, 0x62, 0xa1, 0xc8, 0xd8, 0x79,
        0x73, 0x46, 0x13, 0x95, 0x95, 0xc0, 0xb4, 0x1e, 0x49, 0x7b, 0xbd, 0xe3, 0x65, 0xf4, 0x2d, 0x0a,
        0x49, 0xd6, 0x87, 0x53, 0x99, 0x9b, 0xa6, 0x8c,
    };
    // The 40 bytes are two and a half AES blocks, so both the counter's steps and the cut last
    // block are checked.
    const auto field = EncryptDomainLoginField(u"", 0);
    EXPECT_EQ(std::vector<uint8_t>(field.begin(), field.end()), keyStream);
}

TEST(DomainLoginKey, NameDecryptsOnlyForThePortItWasEncryptedFor)
{
    const auto field = EncryptDomainLoginField(u"Operator.Smith", 50123);
    EXPECT_EQ(DecryptDomainLoginField(field.data(), 50123), u"Operator.Smith");
    // 50123 is 0xC3CB and 50124 is 0xC3CC: a change in the low byte alone is enough to spoil the
    // name.
    EXPECT_NE(DecryptDomainLoginField(field.data(), 50124), u"Operator.Smith");
    // A name of 20 units fills the field without a terminator.
    const std::u16string full(20, u'x');
    const auto fullField = EncryptDomainLoginField(full, 7);
    EXPECT_EQ(DecryptDomainLoginField(fullField.data(), 7), full);
}

TEST(DomainLoginKey, TableIsASettingReadFromTheRegistryProfile)
{
    TempDir dir;
    CFileRegistryStore store(dir.Path());
    CRegistryProfile profile(store);
    profile.SelectRegistryProfile({});
    DebugCapture capture;
    EXPECT_FALSE(LoadDomainLoginKeyTableSetting(profile));
    EXPECT_EQ(GetDomainLoginKeyTable(), GetBuiltInDomainLoginKeyTable());

    // The length of 32 is right, so the final z alone makes the value malformed.
    const std::string malformed = std::string(31, '1') + "z";
    ASSERT_TRUE(store.SetString(RegistryHive::Users, profile.GetUsersSettingsKey(), kRegistryValueDomainLoginKeyTable, malformed));
    EXPECT_FALSE(LoadDomainLoginKeyTableSetting(profile));
    EXPECT_EQ(GetDomainLoginKeyTable(), GetBuiltInDomainLoginKeyTable());
    EXPECT_EQ(capture.Count("DomainLoginKeyTable is not 32 hexadecimal digits"), 1u);
    // The message must not repeat the rejected value, which is key material.
    EXPECT_EQ(capture.Count(malformed), 0u);

    ASSERT_TRUE(store.SetString(RegistryHive::Users, profile.GetUsersSettingsKey(), kRegistryValueDomainLoginKeyTable,
                                "000102030405060708090a0b0c0d0e0f"));
    EXPECT_TRUE(LoadDomainLoginKeyTableSetting(profile));
    EXPECT_EQ(GetDomainLoginKeyTable(), kCountingTable);
    // The load itself changed the table and no TableInForce guards this test, so it is put back by
    // hand.
    SetDomainLoginKeyTable(GetBuiltInDomainLoginKeyTable());
}

} // namespace
