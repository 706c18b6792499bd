// Which clients get Delec panels on which channels, read from labels and planned as a table.

#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/delecmapping.h"
#include "support/clientsessionserver.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The bytes stand in network order as a little-endian host stores them: 0A C8 00 02 in memory.
// Adding 1 therefore changes the first octet, so kMatrix + 1 is 11.200.0.2.
constexpr uint32_t kMatrix = 0x0200C80A;   // 10.200.0.2

// Takes {client, trunk} pairs but stores trunk first, and the client number is also the index. {2,
// 9} sets mapping[2] to {9, 2}; clients not named keep their default entry.
DelecClientMapping Mapping(std::initializer_list<std::pair<int, int>> clientsAndTrunks)
{
    DelecClientMapping mapping;
    for (auto [client, trunk] : clientsAndTrunks)
        mapping[client] = {int16_t(trunk), int16_t(client)};
    return mapping;
}

struct PlanCase {
    const char* name;
    DelecSystems systems;
    DelecClientMapping mapping;
    // Each plan reads system, channel, client, trunk client, address, port. {0, 1, 2, 9, kMatrix,
    // 6001} puts client 2 on channel 1 of system 0, at base port 6000 + 1.
    std::vector<DelecPanelPlan> expected;
};

TEST(DelecMappingTest, ChannelsGoToClientsWithTrunksInClientOrder)
{
    DelecSystems onlySecond{};
    onlySecond[1] = {kMatrix, 6551};
    DelecSystems first{};
    first[0] = {kMatrix, 6000};
    DelecSystems portless{};
    portless[0] = {kMatrix, 0};

    DelecClientMapping sixtyFive;
    for (int client = 0; client < 65; ++client)
        sixtyFive[client] = {int16_t(100), int16_t(client)};
    // Systems 1 and 2 stay zero, so the client after system 0's last channel has to skip to system
    // 3.
    DelecSystems two{};
    two[0] = {kMatrix, 6000};
    two[3] = {kMatrix + 1, 7000};

    const PlanCase cases[] = {
        {"only system 1: system 0 takes no entries", onlySecond, Mapping({{0, 50}, {1, 50}}),
         {{1, 0, 0, 50, kMatrix, 6551}, {1, 1, 1, 50, kMatrix, 6552}}},
        {"base port 6000: ports 6000-6002", first, Mapping({{0, 9}, {1, 9}, {2, 9}}),
         {{0, 0, 0, 9, kMatrix, 6000}, {0, 1, 1, 9, kMatrix, 6001}, {0, 2, 2, 9, kMatrix, 6002}}},
        {"a gap at client 1: clients 0 and 2 take channels 0 and 1", first, Mapping({{0, 9}, {2, 9}}),
         {{0, 0, 0, 9, kMatrix, 6000}, {0, 1, 2, 9, kMatrix, 6001}}},
        {"a named label that is not a client: no channel", first, Mapping({{0, -1}, {1, 9}}),
         {{0, 0, 1, 9, kMatrix, 6000}}},
        {"a system without a port is not used", portless, Mapping({{0, 9}}), {}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DelecPanelPlan> plans = PlanDelecPanels(c.systems, c.mapping);
        EXPECT_EQ(plans, c.expected);
    }

    // The 65th client takes channel 0 of the next configured system.
    const std::vector<DelecPanelPlan> plans = PlanDelecPanels(two, sixtyFive);
    ASSERT_EQ(plans.size(), 65u);
    // A system holds 64 channels: client 63 gets the last one, at port 6000 + 63 = 6063, and
    // client 64 starts again at the base port of system 3.
    EXPECT_EQ(plans[63], (DelecPanelPlan{0, 63, 63, 100, kMatrix, 6063}));
    EXPECT_EQ(plans[64], (DelecPanelPlan{3, 0, 64, 100, kMatrix + 1, 7000}));
}

TEST(DelecMappingTest, MappingFollowsAssociatedFourWire)
{
    auto configuration = std::make_unique<CConfigurationData>();
    CConfigurationData& c = *configuration;
    const int trunk = AddTestClient(c, {5, 54, u"Trunk", u"trunk", u"t"});
    AddTestClient(c, {0, 10, u"A", u"a", u"a"});
    AddTestClient(c, {1, 10, u"B", u"b", u"b"});   // no trunk
    AddTestClient(c, {2, 10, u"C", u"c", u"c"});
    AddTestClient(c, {3, 10, u"D", u"d", u"d"});
    // The association is stored as a label ID, while the mapping reports the client number behind
    // it, here 5.
    c.SetAssociatedFourWire(TestLabelId(0), int16_t(trunk));
    c.SetAssociatedFourWire(TestLabelId(2), int16_t(trunk));
    c.SetAssociatedFourWire(TestLabelId(3), 29999);    // names no label
    // A telephone line whose four-wire client is a panel: no Delec trunk, no channel.
    const int fourWirePanel = AddTestClient(c, {6, 10, u"Four-wire", u"fw", u"f"});
    AddTestClient(c, {7, kSipTelephoneInterfaceType, u"Line", u"line", u"l"});
    c.SetAssociatedFourWire(TestLabelId(7), int16_t(fourWirePanel));

    const DelecClientMapping mapping = BuildDelecClientMapping(c);
    EXPECT_EQ(mapping[0].trunkClient, 5);
    EXPECT_EQ(mapping[0].client, 0);
    EXPECT_FALSE(mapping[1].IsValid());
    // Without an association the client field stays -1 too. Clients 3 and 7 have one that leads to
    // no trunk, so they keep their own number and only trunkClient marks them as unusable.
    EXPECT_EQ(mapping[1].client, -1);
    EXPECT_EQ(mapping[2].trunkClient, 5);
    EXPECT_EQ(mapping[3].trunkClient, -1);
    EXPECT_EQ(mapping[3].client, 3);
    EXPECT_FALSE(mapping[4].IsValid());
    EXPECT_FALSE(mapping[7].IsValid());
    EXPECT_EQ(mapping[7].client, 7);
}

}  // namespace
