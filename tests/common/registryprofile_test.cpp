/*
 * Exercises CRegistryProfile against a file-backed store in a temporary directory, so no real
 * registry is touched. A test seeds or locks hives of the store, calls Restart for a profile
 * object that has made its selection, and then reads and writes through that object. What persists
 * lies in the store alone, so a further Restart shows what a later process would find. Between
 * them the tests settle how the default user's hive and the current user's share the work when one
 * or both refuse writes.
 */
#include "common/registryprofile.h"

#include "support/debugcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <map>

namespace {

/** The file store, counting writes per hive and able to behave like a hive the user may not write. */
class CountingStore : public IRegistryStore {
public:
    explicit CountingStore(const std::string& root) : m_files(root) {}

    bool KeyExists(RegistryHive hive, std::string_view key) override { return m_files.KeyExists(hive, key); }
    // A locked hive refuses before the files are touched. Looking up a hive not yet in the map
    // adds it as false, so hives are writable until a test says otherwise.
    bool CreateKey(RegistryHive hive, std::string_view key) override { return !readOnly[hive] && m_files.CreateKey(hive, key); }
    bool QueryDword(RegistryHive hive, std::string_view key, std::string_view name, uint32_t& value) override
    {
        return m_files.QueryDword(hive, key, name, value);
    }
    bool QueryString(RegistryHive hive, std::string_view key, std::string_view name, std::string& value) override
    {
        return m_files.QueryString(hive, key, name, value);
    }
    bool SetDword(RegistryHive hive, std::string_view key, std::string_view name, uint32_t value) override
    {
        // Counted ahead of the read-only check, so refused attempts count too, as do values a test
        // seeds directly through the store.
        ++writes[hive];
        return !readOnly[hive] && m_files.SetDword(hive, key, name, value);
    }
    bool SetString(RegistryHive hive, std::string_view key, std::string_view name, std::string_view value) override
    {
        ++writes[hive];
        return !readOnly[hive] && m_files.SetString(hive, key, name, value);
    }

    std::map<RegistryHive, int> writes;
    // Stops only creating and setting; keys and values already in a locked hive can still be read.
    std::map<RegistryHive, bool> readOnly;

private:
    CFileRegistryStore m_files;
};

// Both paths end in the profile's name, which is Default when none is selected. The Users path has
// .Default in front because that hive holds one subtree per user.
constexpr const char* kUsersSettings = ".Default\\Software\\ZEB\\Hallisto\\Default";
constexpr const char* kCurrentUserSettings = "Software\\ZEB\\Hallisto\\Default";

class RegistryProfileTest : public ::testing::Test {
protected:
    /** A new process's view of the same store. */
    CRegistryProfile& Restart(std::string_view requested = {})
    {
        // This destroys the previous profile, so a reference from an earlier Restart must not be
        // used afterwards. The store keeps its values, locks and write counts.
        m_profile = std::make_unique<CRegistryProfile>(m_store);
        m_profile->SelectRegistryProfile(requested);
        return *m_profile;
    }

    // The order of these members matters: the store is built from the directory's path, and
    // destruction runs in reverse, so the profile goes before the store and the store before its
    // directory.
    TempDir m_dir;
    CountingStore m_store{m_dir.Path()};
    std::unique_ptr<CRegistryProfile> m_profile;
};

TEST_F(RegistryProfileTest, MissingValuesGiveTheirDefaults)
{
    CRegistryProfile& profile = Restart();
    EXPECT_EQ(profile.GetProfileName(), "");
    EXPECT_EQ(profile.GetUsersSettingsKey(), kUsersSettings);
    EXPECT_EQ(profile.GetCurrentUserSettingsKey(), kCurrentUserSettings);
    EXPECT_TRUE(profile.OpenRegistrySettingsKeys());
    EXPECT_EQ(profile.ReadFailoverRole(), kFailoverRolePrimary);
    EXPECT_EQ(profile.ReadIpPortForFailover(), 1001);
    // Preset to show that a failed read leaves the caller's string alone.
    std::string address = "unchanged";
    EXPECT_FALSE(profile.ReadRegistryString(kRegistryValueIpAddressForLocalServer, address));
    EXPECT_EQ(address, "unchanged");
}

TEST_F(RegistryProfileTest, ValuesRoundTripThroughTheDefaultUsersHiveOnly)
{
    CRegistryProfile& profile = Restart();
    ASSERT_TRUE(profile.OpenRegistrySettingsKeys());
    // A write returns true when it stores a new value and false when that value is already there.
    // The repeats never reach the store, so these four calls make two writes.
    EXPECT_TRUE(profile.WriteFailoverLocalServerState(3));
    EXPECT_FALSE(profile.WriteFailoverLocalServerState(3));
    EXPECT_TRUE(profile.WriteIpAddressForLocalServer("10.200.0.1"));
    EXPECT_FALSE(profile.WriteIpAddressForLocalServer("10.200.0.1"));
    EXPECT_EQ(m_store.writes[RegistryHive::Users], 2);
    EXPECT_EQ(m_store.writes[RegistryHive::CurrentUser], 0);
    // Not even the topmost key may appear here: while the default user's hive is writable, opening
    // the keys creates nothing for the current user.
    EXPECT_FALSE(m_store.KeyExists(RegistryHive::CurrentUser, "Software"));
    // Only the low 16 bits count as the port: 0x000107D0 is 65536 + 2000, and 2000 is read back.
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kUsersSettings, kRegistryValueIpPortForFailover, 0x000107D0));

    CRegistryProfile& restarted = Restart();
    std::string address;
    EXPECT_EQ(restarted.ReadFailoverRole(), 3);
    EXPECT_TRUE(restarted.ReadRegistryString(kRegistryValueIpAddressForLocalServer, address));
    EXPECT_EQ(address, "10.200.0.1");
    EXPECT_EQ(restarted.ReadIpPortForFailover(), 2000);
}

TEST_F(RegistryProfileTest, AStoredRoleOf255IsThePrimary)
{
    CRegistryProfile& profile = Restart();
    EXPECT_TRUE(profile.WriteFailoverLocalServerState(0));
    EXPECT_EQ(profile.ReadFailoverRole(), 0);
    EXPECT_TRUE(profile.WriteFailoverLocalServerState(255));
    EXPECT_EQ(profile.ReadFailoverRole(), kFailoverRolePrimary);
}

TEST_F(RegistryProfileTest, TheCurrentUsersValueIsReadFirst)
{
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kUsersSettings, kRegistryValueFailoverLocalServerState, 2));
    ASSERT_TRUE(m_store.SetDword(RegistryHive::CurrentUser, kCurrentUserSettings, kRegistryValueFailoverLocalServerState, 1));
    // Locked only after seeding, since the store would refuse the SetDword calls above.
    m_store.readOnly[RegistryHive::Users] = true;
    CRegistryProfile& profile = Restart();
    ASSERT_TRUE(profile.OpenRegistrySettingsKeys());
    EXPECT_EQ(profile.ReadFailoverRole(), 1);
}

TEST_F(RegistryProfileTest, AReadOnlyDefaultUsersHiveSendsWritesToTheCurrentUser)
{
    ASSERT_TRUE(m_store.SetDword(RegistryHive::Users, kUsersSettings, kRegistryValueFailoverLocalServerState, 2));
    m_store.readOnly[RegistryHive::Users] = true;
    CRegistryProfile& profile = Restart();
    ASSERT_TRUE(profile.OpenRegistrySettingsKeys());
    // The current user has no value yet, so the read falls back to the one in the locked hive.
    EXPECT_EQ(profile.ReadFailoverRole(), 2);

    EXPECT_TRUE(profile.WriteFailoverLocalServerState(3));
    uint32_t stored = 0;
    EXPECT_TRUE(m_store.QueryDword(RegistryHive::CurrentUser, kCurrentUserSettings, kRegistryValueFailoverLocalServerState, stored));
    EXPECT_EQ(stored, 3u);
    // The old 2 is still in the default user's hive, but the current user's 3 now hides it.
    EXPECT_EQ(profile.ReadFailoverRole(), 3);
}

TEST_F(RegistryProfileTest, KeysThatCannotBeCreatedArePrinted)
{
    DebugCapture capture;
    m_store.readOnly[RegistryHive::Users] = true;
    CRegistryProfile& fallback = Restart();
    // One usable hive is enough for opening to succeed, though the refused key is still reported.
    EXPECT_TRUE(fallback.OpenRegistrySettingsKeys());
    EXPECT_EQ(capture.Count(std::string("ERROR: Failed to create registry key ") + kUsersSettings), 1u);
    EXPECT_TRUE(fallback.WriteIpAddressForLocalServer("10.200.0.1"));

    m_store.readOnly[RegistryHive::CurrentUser] = true;
    // A profile not used before is needed here: the write above left the current user's Default
    // key in place, while the key for Other would have to be created and both hives now refuse
    // that. From here on `fallback` refers to a destroyed object.
    CRegistryProfile& neither = Restart("Other");
    EXPECT_FALSE(neither.OpenRegistrySettingsKeys());
    EXPECT_EQ(capture.Count("ERROR: Failed to opened registry key Software\\ZEB\\Hallisto\\Other"), 1u);
    EXPECT_FALSE(neither.WriteFailoverLocalServerState(3));
    EXPECT_EQ(neither.ReadFailoverRole(), kFailoverRolePrimary);
}

TEST_F(RegistryProfileTest, ARequestedProfileIsStoredAndUsedByTheNextStart)
{
    CRegistryProfile& first = Restart("Studio2");
    EXPECT_EQ(first.GetProfileName(), "Studio2");
    EXPECT_EQ(first.GetUsersSettingsKey(), ".Default\\Software\\ZEB\\Hallisto\\Studio2");
    EXPECT_TRUE(first.WriteFailoverLocalServerState(2));

    // No name is requested, so the selection stored by the first start applies.
    CRegistryProfile& next = Restart();
    EXPECT_EQ(next.GetProfileName(), "Studio2");
    EXPECT_EQ(next.ReadFailoverRole(), 2);

    // Asking for the default profile by name also replaces the stored selection, as the last
    // Restart shows. The role 2 stays under Studio2's key, so the default profile reads as primary
    // again.
    CRegistryProfile& back = Restart(kRegistryDefaultProfile);
    EXPECT_EQ(back.GetProfileName(), "");
    EXPECT_EQ(back.GetCurrentUserSettingsKey(), kCurrentUserSettings);
    EXPECT_EQ(back.ReadFailoverRole(), kFailoverRolePrimary);
    EXPECT_EQ(Restart().GetProfileName(), "");
}

TEST_F(RegistryProfileTest, AnAddressLongerThanItsFieldCountsAsMissing)
{
    ASSERT_TRUE(m_store.SetString(RegistryHive::Users, kUsersSettings, kRegistryValueIpAddressForLocalServer, std::string(51, '1')));
    CRegistryProfile& profile = Restart();
    std::string address;
    EXPECT_FALSE(profile.ReadRegistryString(kRegistryValueIpAddressForLocalServer, address));
    // An overlong value counts as missing for the comparison too, so this write is a change and
    // replaces it.
    EXPECT_TRUE(profile.WriteIpAddressForLocalServer("10.200.0.1"));
    EXPECT_TRUE(profile.ReadRegistryString(kRegistryValueIpAddressForLocalServer, address));
    EXPECT_EQ(address, "10.200.0.1");
}

} // namespace
