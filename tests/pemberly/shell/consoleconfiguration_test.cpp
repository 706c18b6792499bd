// The mirror keeps only what the messages carry whole: over-long records, credentials outside the
// clients, counts beyond the entries and systems outside the map change nothing.

#include "pemberly/shell/consoleconfiguration.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

TEST(ConsoleConfigurationTest, RecordsAndCountsAreTakenOnlyAsFarAsTheMessageCarriesThem)
{
    auto mirror = std::make_unique<ConsoleConfiguration>();
    LoginCredentials credentials{};
    credentials.loginName.Set(u"desk");
    EXPECT_TRUE(mirror->StoreCredentials(999, &credentials, sizeof credentials));
    // The count follows the highest index stored, 999 + 1. Index 1000 is the first one beyond the
    // range.
    EXPECT_EQ(mirror->GetCredentialsCount(), 1000);
    EXPECT_FALSE(mirror->StoreCredentials(1000, &credentials, sizeof credentials));
    EXPECT_FALSE(mirror->StoreCredentials(-2, &credentials, sizeof credentials));
    // The refused records carried "desk", so "admin" shows that neither of them reached this
    // entry.
    EXPECT_EQ(mirror->GetMasterAdministrator().loginName.Get(), u"admin");

    std::vector<LoginCredentials> two(2, credentials);
    // The message claims 500 records but its bytes hold two, so the count falls from 1000 to 2
    // instead of taking in memory behind the buffer.
    EXPECT_TRUE(mirror->StoreCredentialsList(500, two.data(), 2 * sizeof credentials));
    EXPECT_EQ(mirror->GetCredentialsCount(), 2) << "clamped to the records carried";

    // One byte more than the record makes the store fail; the data is not cut to size.
    std::vector<uint8_t> tooLong(sizeof(SelectorAssignments) + 1);
    EXPECT_FALSE(mirror->StoreSelectorAssignments(-1, tooLong.data(), tooLong.size()));
    EXPECT_FALSE(mirror->StoreSystemOptions(tooLong.data(), sizeof(SystemOptions) + 1));

    // Only the first system lies inside the map. The other two still count as entries of the list,
    // but looking them up by type and index gives -1.
    std::vector<SystemInfo> systems(3);
    systems[0].systemType = 1, systems[0].systemIndex = 4;
    systems[1].systemType = 3, systems[1].systemIndex = 0;
    systems[2].systemType = 2, systems[2].systemIndex = 255;
    // The claimed 90 is cut to the three records carried.
    EXPECT_TRUE(mirror->StoreSystemList(90, systems.data(), 3 * sizeof(SystemInfo)));
    EXPECT_EQ(mirror->GetSystemCount(), 3);
    EXPECT_EQ(mirror->SystemListIndex(1, 4), 0);
    EXPECT_EQ(mirror->SystemListIndex(3, 0), -1);
    EXPECT_EQ(mirror->SystemListIndex(2, 255), -1);

    // In each table a number without a name gives a fixed text and not a null pointer: 7 still has
    // a name, 8 does not.
    EXPECT_STREQ(ConsoleConfiguration::AlphaFunctionTypeName(7), "IFB Special List");
    EXPECT_STREQ(ConsoleConfiguration::AlphaFunctionTypeName(8), "INVALID FUNCTION TYPE");
    EXPECT_STREQ(ConsoleConfiguration::DeviceTypeName(13, true), "Orvel Control Panel: PNL-B1");
    EXPECT_STREQ(ConsoleConfiguration::DeviceTypeName(23, false), "INVALID LABEL TYPE");
}

TEST(ConsoleConfigurationTest, AReceivedDeletionRemovesOnlyTheLabelItNames)
{
    auto mirror = std::make_unique<ConsoleConfiguration>();
    // Each call returns the ID of the new label; the argument is its category, and 1 is the party
    // line counted at the end.
    const int client = mirror->AddLocalLabel(0);
    const int partyLine = mirror->AddLocalLabel(1);
    ASSERT_GE(client, kFirstLabelId);
    ASSERT_GE(partyLine, kFirstLabelId);
    // A client index, a free ID and an ID beyond the directory name no label of the mirror.
    for (const int notALabel : {0, -1, kLastLabelId + 1, 29000})
        mirror->RemoveReceivedLabel(notALabel);
    // Both labels must survive the four calls above, none of which gives the ID of a label in the
    // mirror.
    EXPECT_NE(mirror->GetLabelInfo(client), nullptr);
    EXPECT_NE(mirror->GetLabelInfo(partyLine), nullptr);

    mirror->RemoveReceivedLabel(partyLine);
    EXPECT_EQ(mirror->GetLabelInfo(partyLine), nullptr);
    EXPECT_NE(mirror->GetLabelInfo(client), nullptr);
    // The only party line is gone, so its category counts none, while the client keeps its entry.
    EXPECT_EQ(mirror->GetLocalLabelCount(1), 0);
}
