// Files whose label sections change a label's address keys after the label was placed: the reader
// keeps the label entries and the address maps in step, so that no walk over the labels loops or
// passes one over. The files are the seeds of the reader's fuzz target, which found them.

#include "hallisto/config/configurationfilereader.h"

#include "labeladdresscheck.h"
#include "readerfiles.h"
#include "support/tempdir.h"
#include "testconfiguration.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kSeedFolder = HALLISTO_TESTS_SOURCE_DIR "/../fuzz/seeds/configurationfilereader/";

int WalkedLabels(const CLabelList& labels)
{
    int count = 0;
    for (int labelId = -1; labels.NextLabelId(labelId, 0, 0, 0, true) >= 0;)
        ++count;
    return count;
}

struct AddressCase {
    const char* file;
    int labels;              // labels the walk meets
    int labelId;             // and where this one ends up
    int category;
    int objectIndex;
};

class LabelAddressesTest : public testing::TestWithParam<AddressCase> {};

TEST_P(LabelAddressesTest, EntriesAndMapsAgree)
{
    const AddressCase& c = GetParam();
    const std::string bytes = ReadWholeFile(kSeedFolder + c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    auto config = MakeConfiguration();
    ReadFileBytes(*config, bytes);

    ASSERT_EQ(LabelAddressFault(*config), "");
    EXPECT_EQ(WalkedLabels(*config), c.labels);
    EXPECT_EQ(config->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, c.category, c.objectIndex), c.labelId);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, LabelAddressesTest,
    testing::Values(
        // The index moves back: the label leaves its first slot.
        AddressCase{"label-index-repeated-going-back.txt", 1, 10000, CATEGORY_CLIENT, 2},
        AddressCase{"label-category-repeated.txt", 1, 10000, CATEGORY_PARTY_LINE, 0},
        // The index comes first and goes with the category that follows; b then takes client 3.
        AddressCase{"label-index-before-category.txt", 2, 10001, CATEGORY_CLIENT, 3},
        // Two sections claim one client: the first keeps it.
        AddressCase{"label-index-taken.txt", 1, 10000, CATEGORY_CLIENT, 2},
        // B's section claims client 0 before the list is read: A, listed there, is refused.
        AddressCase{"legacy-section-moves-a-listed-client.txt", 1, 10001, CATEGORY_CLIENT, 0},
        AddressCase{"legacy-name-listed-twice.txt", 1, 10000, CATEGORY_PARTY_LINE, 0}),
    [](const testing::TestParamInfo<AddressCase>& info) {
        std::string name;
        for (const char* p = info.param.file; *p && *p != '.'; ++p)
            if (*p != '-')
                name += *p;
        return name;
    });

} // namespace
