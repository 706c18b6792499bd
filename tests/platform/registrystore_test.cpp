/*
 * Exercises the file-backed registry store through its public calls: values are set under a hive
 * and key and then queried, in several tests through a second store on the same folder, so that
 * the answer has to come from the file. Other tests put partial or damaged hive text on the disk
 * by hand, or kill a process that is writing, to show what a reader still gets. The fixture is
 * built anew for each test, so no test depends on values set by another.
 */
#include "platform/registrystore.h"

#include "support/tempdir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kKey = ".Default\\Software\\ZEB\\Hallisto\\Studio2";

// m_dir must stay declared before m_store: members are initialised in that order, and the store
// takes its root from m_dir.Path(). It also means the store is destroyed before the folder.
class RegistryStoreTest : public ::testing::Test {
protected:
    TempDir m_dir;
    CFileRegistryStore m_store{m_dir.Path()};
};

TEST_F(RegistryStoreTest, ValuesRoundTripThroughTheFileWithTheirTypes)
{
    // Holds the characters that could end a quoted value or its line too early: quotes, a
    // backslash, and a carriage return with a line feed. They must come back unchanged.
    const std::string awkward = "say \"hi\"\\there\r\nnext line";
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kKey, "FailoverLocalServerState", 3));
    ASSERT_TRUE(m_store.SetString(RegistryHive::Users, kKey, "IpAddressForLocalServer", "10.200.0.1"));
    ASSERT_TRUE(m_store.SetString(RegistryHive::Users, kKey, "Odd \"name\"", awkward));
    // The largest 32-bit value, which would be lost if the number were read back through a signed
    // 32-bit type.
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kKey, "IpPortForFailover", 0xFFFFFFFF));

    CFileRegistryStore reopened(m_dir.Path());
    uint32_t dword = 0;
    std::string text;
    EXPECT_TRUE(reopened.QueryDword(RegistryHive::Users, kKey, "FailoverLocalServerState", dword));
    EXPECT_EQ(dword, 3u);
    EXPECT_TRUE(reopened.QueryDword(RegistryHive::Users, kKey, "IpPortForFailover", dword));
    EXPECT_EQ(dword, 0xFFFFFFFFu);
    EXPECT_TRUE(reopened.QueryString(RegistryHive::Users, kKey, "IpAddressForLocalServer", text));
    EXPECT_EQ(text, "10.200.0.1");
    EXPECT_TRUE(reopened.QueryString(RegistryHive::Users, kKey, "Odd \"name\"", text));
    EXPECT_EQ(text, awkward);

    // A value of the other type counts as missing; the other hive is separate.
    EXPECT_FALSE(reopened.QueryString(RegistryHive::Users, kKey, "FailoverLocalServerState", text));
    EXPECT_FALSE(reopened.QueryDword(RegistryHive::Users, kKey, "IpAddressForLocalServer", dword));
    EXPECT_FALSE(reopened.QueryDword(RegistryHive::CurrentUser, kKey, "FailoverLocalServerState", dword));
    EXPECT_FALSE(reopened.KeyExists(RegistryHive::CurrentUser, kKey));
}

TEST_F(RegistryStoreTest, KeysAndNamesCompareWithoutCaseAndKeysHaveParents)
{
    ASSERT_TRUE(m_store.SetDword(RegistryHive::CurrentUser, "Software\\ZEB\\Hallisto\\A", "Value", 1));
    // The same key and value name in another case and with a trailing backslash, so this replaces
    // the 1 with 2 rather than adding a second value.
    ASSERT_TRUE(m_store.SetDword(RegistryHive::CurrentUser, "software\\zeb\\hallisto\\a\\", "VALUE", 2));
    uint32_t dword = 0;
    EXPECT_TRUE(m_store.QueryDword(RegistryHive::CurrentUser, "SOFTWARE\\ZEB\\HALLISTO\\A", "value", dword));
    EXPECT_EQ(dword, 2u);
    EXPECT_TRUE(m_store.KeyExists(RegistryHive::CurrentUser, "Software\\ZEB"));
    // Parents match by whole path components: Software\ZEB exists because a key lies below it,
    // while Software\ZE is merely a prefix of its text.
    EXPECT_FALSE(m_store.KeyExists(RegistryHive::CurrentUser, "Software\\ZE"));
    EXPECT_FALSE(m_store.KeyExists(RegistryHive::CurrentUser, "Software\\ZEB\\Hallisto\\B"));

    EXPECT_TRUE(m_store.CreateKey(RegistryHive::CurrentUser, "Software\\ZEB\\Hallisto\\B"));
    EXPECT_TRUE(m_store.KeyExists(RegistryHive::CurrentUser, "Software\\ZEB\\Hallisto\\B"));
    // Hive files are read line by line, so a line break inside a key name is refused.
    EXPECT_FALSE(m_store.CreateKey(RegistryHive::CurrentUser, "Bad\nKey"));
}

TEST_F(RegistryStoreTest, AWriteCutShortLeavesThePreviousHiveReadable)
{
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kKey, "FailoverLocalServerState", 2));
    // The process died after writing part of the new file and before renaming it over the old one.
    WriteWholeFile(m_store.HiveFile(RegistryHive::Users) + ".tmp", "; Registry hive HKEY_USERS\n\n[.Default\\Soft");

    // The leftover .tmp file must neither be read in place of the hive, which still says 2, nor
    // stand in the way of the next write.
    CFileRegistryStore restarted(m_dir.Path());
    uint32_t dword = 0;
    EXPECT_TRUE(restarted.QueryDword(RegistryHive::Users, kKey, "FailoverLocalServerState", dword));
    EXPECT_EQ(dword, 2u);
    EXPECT_TRUE(restarted.SetDword(RegistryHive::Users, kKey, "FailoverLocalServerState", 3));
    EXPECT_TRUE(restarted.QueryDword(RegistryHive::Users, kKey, "FailoverLocalServerState", dword));
    EXPECT_EQ(dword, 3u);
}

TEST_F(RegistryStoreTest, AWriterKilledAtAnyMomentLeavesAWholeHive)
{
    ASSERT_TRUE(m_store.SetString(RegistryHive::Users, kKey, "IpAddressForLocalServer", "10.200.0.1"));
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kKey, "Counter", 0));
    // Different delays let the kill land at different points of the child's endless run of writes.
    for (int delayMs : {3, 11, 29}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CFileRegistryStore writer(m_dir.Path());
            for (uint32_t i = 1;; ++i)
                writer.SetDword(RegistryHive::Users, kKey, "Counter", i);
        }
        usleep(delayMs * 1000);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);

        uint32_t counter = 0;
        std::string address;
        // The child wrote through its own store, so m_store has to answer from what is on the disk
        // now. The counter's value is left unchecked, as it depends on how far the child got; the
        // address, which the child never sets, must survive each rewrite.
        EXPECT_TRUE(m_store.QueryDword(RegistryHive::Users, kKey, "Counter", counter)) << delayMs;
        EXPECT_TRUE(m_store.QueryString(RegistryHive::Users, kKey, "IpAddressForLocalServer", address));
        EXPECT_EQ(address, "10.200.0.1");
    }
}

TEST_F(RegistryStoreTest, ADamagedHiveKeepsItsReadableLines)
{
    // Good is hexadecimal, 0x2a = 42. Bad has two digits where Good has eight, and Text lacks its
    // closing quote; both count as missing without spoiling the lines after them. Last has no line
    // ending and is still read.
    WriteWholeFile(m_store.HiveFile(RegistryHive::Users), "[Key]\r\n\"Good\"=dword:0000002a\r\n\"Bad\"=dword:12\r\n\"Text\"=\"unterminated\r\n\"Last\"=\"ok\"");
    uint32_t dword = 0;
    std::string text;
    EXPECT_TRUE(m_store.QueryDword(RegistryHive::Users, "Key", "Good", dword));
    EXPECT_EQ(dword, 42u);
    EXPECT_FALSE(m_store.QueryDword(RegistryHive::Users, "Key", "Bad", dword));
    EXPECT_FALSE(m_store.QueryString(RegistryHive::Users, "Key", "Text", text));
    EXPECT_TRUE(m_store.QueryString(RegistryHive::Users, "Key", "Last", text));
    EXPECT_EQ(text, "ok");
}

TEST_F(RegistryStoreTest, TwoStoresOnOneRootKeepEachOthersWrites)
{
    CFileRegistryStore other(m_dir.Path());
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kKey, "First", 1));
    ASSERT_TRUE(other.SetDword(RegistryHive::Users, kKey, "Second", 2));
    // m_store must pick up Second, written through the other store since its own last write, or
    // this write would drop it.
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kKey, "Third", 3));
    uint32_t dword = 0;
    for (const char* name : {"First", "Second", "Third"})
        EXPECT_TRUE(other.QueryDword(RegistryHive::Users, kKey, name, dword)) << name;
}

TEST_F(RegistryStoreTest, ARootThatCannotHoldFilesRefusesWrites)
{
    // The root is a regular file, so no hive can be created beneath it; writes report false, and a
    // query finds no key.
    WriteWholeFile(m_dir.File("file"), "x");
    CFileRegistryStore blocked(m_dir.File("file"));
    EXPECT_FALSE(blocked.CreateKey(RegistryHive::Users, kKey));
    EXPECT_FALSE(blocked.SetString(RegistryHive::Users, kKey, "Name", "text"));
    EXPECT_FALSE(blocked.KeyExists(RegistryHive::Users, kKey));
}

} // namespace
