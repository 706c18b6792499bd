// Reading back what the writer wrote: "SystemConfiguration.txt" written, read into a new object and
// written again comes out byte for byte the same.

#include "hallisto/config/configurationdatafile.h"
#include "support/configurationfixture.h"
#include "support/tempdir.h"
#include "testconfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

/** A file in the folder, which also holds the fixture's logo and ring tone. */
std::unique_ptr<CConfigurationDataFile> MakeFile(const TempDir& folder, const std::string& name)
{
    WriteWholeFile(folder.File("Logo.png"), "PNG");
    WriteWholeFile(folder.File("Ring.wav"), "RIFF");
    auto file = std::make_unique<CConfigurationDataFile>(folder.Path());
    file->SetConfigurationFilePath(folder.File(name));
    file->SetGraphicsFolder(folder.Path());
    return file;
}

/** Writes the configuration to a file of the folder and returns the file's bytes. */
std::string WriteTo(CConfigurationDataFile& file, const TempDir& folder, const std::string& name)
{
    file.SetConfigurationFilePath(folder.File(name));
    EXPECT_EQ(file.Write(), 0);
    return ReadWholeFile(folder.File(name));
}

/** The first line where two images differ, for a readable failure. */
std::string FirstDifference(const std::string& a, const std::string& b)
{
    const std::vector<std::string> left = ImageLines(reinterpret_cast<const uint8_t*>(a.data()), a.size());
    const std::vector<std::string> right = ImageLines(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string l = i < left.size() ? left[i] : "<end>";
        const std::string r = i < right.size() ? right[i] : "<end>";
        if (l != r)
            return "line " + std::to_string(i + 1) + ": \"" + l + "\" then \"" + r + "\"";
    }
    return "none";
}

TEST(ConfigurationRoundTripTest, PopulatedConfigurationWritesReadsAndWritesByteIdentical)
{
    TempDir folder;
    auto original = MakeFile(folder, "first.txt");
    PopulateConfiguration(*original);
    const std::string first = WriteTo(*original, folder, "first.txt");

    auto copy = MakeFile(folder, "first.txt");
    ASSERT_EQ(copy->Read(), 0);
    EXPECT_EQ(copy->GetFileVersion(), 5);
    EXPECT_TRUE(copy->IsAutosave());
    EXPECT_FALSE(copy->IsSavePending());
    const std::string second = WriteTo(*copy, folder, "second.txt");
    EXPECT_TRUE(second == first) << FirstDifference(first, second);
    for (int category : {CATEGORY_CLIENT, CATEGORY_PARTY_LINE, CATEGORY_FIXED_GROUP})
        EXPECT_EQ(copy->GetLocalLabelCount(category), original->GetLocalLabelCount(category));
}

TEST(ConfigurationRoundTripTest, NewConfigurationHasItsWebSocketPortsFromTheFirstWrite)
{
    // The built-in defaults follow the reader's rule for both ports 0: 81 and 444.
    TempDir folder;
    auto original = MakeFile(folder, "first.txt");
    const std::string first = WriteTo(*original, folder, "first.txt");
    const std::vector<std::string> lines = ImageLines(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    EXPECT_NE(std::find(lines.begin(), lines.end(), KeyLine("IP_PORT_FOR_WEB_SERVER_WS", "81")), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), KeyLine("IP_PORT_FOR_WEB_SERVER_WSS", "444")), lines.end());

    auto copy = MakeFile(folder, "first.txt");
    ASSERT_EQ(copy->Read(), 0);
    EXPECT_TRUE(WriteTo(*copy, folder, "second.txt") == first);
}

TEST(ConfigurationRoundTripTest, ListsEqualToTheDefaultAndEmptyListsComeBack)
{
    TempDir folder;
    auto original = MakeFile(folder, "first.txt");
    original->GetSystemOptions().webServerWsPort = 81;
    original->GetSystemOptions().webServerWssPort = 444;
    StoreClient(*original, 10003, 3, 19);
    int position = -1;
    original->InsertSelector(-1, position, 10003, SELECTOR_MODE_TALK);
    position = -1;
    original->InsertSelector(-1, position, -1, 1);
    StoreClient(*original, 10000, 0, 10);    // a panel with the default list and a gain on it
    StoreClient(*original, 10001, 1, 103);   // a SIP phone whose list equals the default
    StoreClient(*original, 10002, 2, 10);    // a panel whose list is empty on purpose
    original->ResetSelectorAssignments(1, true);
    original->ResetSelectorAssignments(2, false);
    original->SetSelectorVolumeGain(0, 10003, 3);
    ASSERT_EQ(original->GetSelectorCount(0), 2);
    const std::string first = WriteTo(*original, folder, "first.txt");

    auto copy = MakeFile(folder, "first.txt");
    ASSERT_EQ(copy->Read(), 0);
    EXPECT_EQ(copy->GetSelectorCount(0), 2);
    ASSERT_EQ(copy->GetSelectorVolumeGains(0)->count, 1);
    EXPECT_EQ(Copy(copy->GetSelectorVolumeGains(0)->gains[0].gain), 3);
    EXPECT_EQ(copy->GetSelectorCount(1), 2);
    EXPECT_EQ(copy->GetSelectorLabel(1, 0), 10003);
    EXPECT_EQ(copy->GetSelectorCount(2), 0);
    const std::string second = WriteTo(*copy, folder, "second.txt");
    EXPECT_TRUE(second == first) << FirstDifference(first, second);
}

}  // namespace
