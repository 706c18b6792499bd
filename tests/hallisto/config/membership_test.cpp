/*
 * Checks who belongs to what in a configuration: clients on party lines, clients in fixed groups,
 * the listen sets between clients, and the volume gains a client keeps per label. Party line
 * membership shows in the clients' selector lists: Read gathers it from there, Replace edits those
 * lists, and Selectors shows the result. The other three are read back from their own records.
 * Change slots are activated once the starting state is built, so that the flags found later come
 * from the calls being tested.
 */
#include "testconfiguration.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Members = std::vector<std::pair<int, int>>;   // (client, mode)

// partyLine is a label id such as 11100, not an object index. The pairs keep the order in which
// the configuration lists them.
Members Read(const CConfigurationData& config, int partyLine)
{
    PartyLineMembers list;
    config.GetPartyLineMembers(partyLine, list);
    Members members;
    for (int i = 0; i < list.count; ++i)
        members.emplace_back(Copy(list.members[i].client), list.members[i].mode);   // packed: by value
    return members;
}

// Sends the complete new membership, not a difference: clients that are left out are taken off the
// line. Client -1 addresses the default list. The caller must stay within the fixed size of
// list.members, as the count is not checked here.
bool Replace(CConfigurationData& config, int partyLine, const Members& members)
{
    PartyLineMembers list{};
    list.partyLineLabel = static_cast<int16_t>(partyLine);
    list.count = static_cast<int16_t>(members.size());
    for (size_t i = 0; i < members.size(); ++i)
        list.members[i] = {static_cast<int16_t>(members[i].first), static_cast<uint8_t>(members[i].second)};
    return config.SetPartyLineMembers(partyLine, list);
}

std::vector<std::pair<int, int>> Selectors(CConfigurationData& config, int client)
{
    std::vector<std::pair<int, int>> entries;
    const SelectorAssignments& list = *config.GetSelectorAssignmentsBlock(client);
    for (int i = 0; i < list.entryCount; ++i)
        entries.emplace_back(Copy(list.entries[i].label), list.entries[i].mode);
    return entries;
}

// Two party lines with colours, three device interfaces of which client 3 may join several lines,
// and a control panel.
struct PartyLineFixture {
    std::unique_ptr<TestConfiguration> config = MakeConfiguration();
    static constexpr int kLineA = 11100;
    static constexpr int kLineB = 11101;
    static constexpr int kOther = 10900;

    PartyLineFixture()
    {
        for (auto [labelId, object] : {std::pair{kLineA, 0}, std::pair{kLineB, 1}}) {
            LabelInfo line = MakeLabelRecord(labelId, 0, 0, 1, object);
            // Adding the object index gives each line colours of its own, 0xFF00FF00 for line A
            // and 0xFF00FF01 for line B, so a client's colour tells which line it came from.
            line.selectorTextForegroundColor = 0xFF00FF00u + object;
            line.selectorTextBackgroundColor = 0xFF000000u + object;
            config->StoreLabelInfo(labelId, &line, sizeof line);
        }
        // Type 50 makes these three non-panels, which is what lets them count as members; client 4
        // with type 10 is the panel.
        for (int client : {1, 2, 3})
            StoreClient(*config, 11000 + client, client, 50);
        StoreClient(*config, 11004, 4, 10);
        // Goes by label id, 11003, where InsertSelector goes by client index, 3.
        config->SetAllowMemberAssignmentToMultiplePartyLines(11003, true);
    }

    void Give(int client, std::initializer_list<std::pair<int, int>> entries)
    {
        for (auto [label, mode] : entries) {
            // Starts at -1 again for each entry; the tests count on the entries ending up in the
            // order they are given.
            int position = -1;
            config->InsertSelector(client, position, label, static_cast<uint8_t>(mode));
        }
    }
};

TEST(PartyLineTest, MembersAreTheNonPanelClientsWithAnEntry)
{
    PartyLineFixture f;
    f.Give(1, {{f.kOther, 3}, {f.kLineA, 2}, {f.kLineA, 3}});
    f.Give(2, {{f.kLineA, 1}});
    f.Give(4, {{f.kLineA, 3}});   // a control panel's own selector
    EXPECT_EQ(Read(*f.config, f.kLineA), (Members{{1, 2}, {2, 1}}));   // the first entry's mode
    EXPECT_EQ(Read(*f.config, f.kLineB), Members{});
    EXPECT_EQ(Read(*f.config, 1), Members{});   // client 1 stands for its label, which no list holds
}

TEST(PartyLineTest, ReplacingTheMembership)
{
    FakeClock clock;
    PartyLineFixture f;
    f.Give(1, {{f.kLineA, 3}});
    f.Give(2, {{f.kLineA, 1}, {f.kOther, 3}});
    // These are exactly line A's colours, as if the client had got them on joining. Without them
    // the 0 expected after leaving would show nothing.
    f.config->SetSelectorTextColors(11001, 0xFF00FF00u, 0xFF000000u);
    f.config->ActivateChangeSubscriber(CHANGE_SLOT_FIRST_CONSOLE);

    // Client 1 leaves and loses its colours; client 2 changes mode and moves to the end of its list.
    ASSERT_TRUE(Replace(*f.config, f.kLineA, {{2, 3}}));
    EXPECT_EQ(Selectors(*f.config, 1), (std::vector<std::pair<int, int>>{}));
    EXPECT_EQ(Selectors(*f.config, 2), (std::vector<std::pair<int, int>>{{f.kOther, 3}, {f.kLineA, 3}}));
    uint32_t foreground;
    uint32_t background;
    ASSERT_TRUE(f.config->GetSelectorTextColors(11001, foreground, background));
    EXPECT_EQ(foreground, 0u);
    EXPECT_EQ(background, 0u);
    // Labels are flagged by their offset from kFirstLabelId and selector lists by client index,
    // hence two kinds of number for the same client.
    EXPECT_TRUE(f.config->TestAndClearChange(CHANGE_SLOT_FIRST_CONSOLE, CHANGE_LABEL, 11001 - kFirstLabelId));
    EXPECT_TRUE(f.config->TestAndClearChange(CHANGE_SLOT_FIRST_CONSOLE, CHANGE_SELECTOR_ASSIGNMENTS, 1));
    EXPECT_TRUE(f.config->IsSavePending());
    EXPECT_EQ(Read(*f.config, f.kLineA), (Members{{2, 3}}));

    // The same membership again changes nothing.
    f.config->DeactivateChangeSubscriber(CHANGE_SLOT_FIRST_CONSOLE);
    // Client 2's flags from the first replacement have not been read. Turning the slot off and on
    // drops them, so that the check below sees the second call alone.
    f.config->ActivateChangeSubscriber(CHANGE_SLOT_FIRST_CONSOLE);
    ASSERT_TRUE(Replace(*f.config, f.kLineA, {{2, 3}}));
    EXPECT_FALSE(f.config->AnyChangeFlag(CHANGE_SLOT_FIRST_CONSOLE));

    // An empty list removes every member.
    ASSERT_TRUE(Replace(*f.config, f.kLineA, {}));
    EXPECT_EQ(Read(*f.config, f.kLineA), Members{});
    // 29000 is no party line here, so even an empty membership is refused.
    EXPECT_FALSE(Replace(*f.config, 29000, {}));
}

TEST(PartyLineTest, AClientOfOneLineOnlyLeavesItsOtherLines)
{
    PartyLineFixture f;
    // Several entries of other party lines in a row, one of another kind between them.
    f.Give(1, {{f.kLineB, 3}, {f.kLineB, 1}, {f.kOther, 3}, {f.kLineB, 2}});
    f.Give(3, {{f.kLineB, 3}});

    ASSERT_TRUE(Replace(*f.config, f.kLineA, {{1, 2}, {3, 1}, {4, 3}}));
    // Client 1 began with two line B entries side by side. Removing one moves the next into its
    // place, so a loop that stepped on regardless would leave the second behind.
    EXPECT_EQ(Selectors(*f.config, 1), (std::vector<std::pair<int, int>>{{f.kOther, 3}, {f.kLineA, 2}}));
    EXPECT_EQ(Selectors(*f.config, 3), (std::vector<std::pair<int, int>>{{f.kLineB, 3}, {f.kLineA, 1}}));
    EXPECT_EQ(Selectors(*f.config, 4), (std::vector<std::pair<int, int>>{}));   // panels never join

    uint32_t foreground = 0;
    uint32_t background = 0;
    f.config->GetSelectorTextColors(11001, foreground, background);
    EXPECT_EQ(foreground, 0xFF00FF00u);   // the line's colours
    f.config->GetSelectorTextColors(11003, foreground, background);
    EXPECT_EQ(foreground, 0u);             // a member of several lines keeps its own

    // The default list gets its entry once.
    ASSERT_TRUE(Replace(*f.config, f.kLineA, {{-1, 3}}));
    ASSERT_TRUE(Replace(*f.config, f.kLineA, {{-1, 3}}));
    EXPECT_EQ(Selectors(*f.config, -1), (std::vector<std::pair<int, int>>{{f.kLineA, 3}}));
}

TEST(FixedGroupTest, MembershipIsReplacedUpToTheSetsSize)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->ActivateChangeSubscriber(CHANGE_SLOT_FAILOVER);
    uint8_t bytes[126] = {};
    // Bits count from the lowest of each byte, client = 8 * byte + bit: 0x81 sets bits 0 and 7,
    // and bit 7 of byte 124 is 8 * 124 + 7 = 999.
    bytes[0] = 0x81;     // clients 0 and 7
    bytes[124] = 0x80;   // client 999
    // 125 bytes cover 1000 clients, the whole set. The array has one byte more so that the
    // oversized call below stays inside it.
    ASSERT_TRUE(config->StoreFixedGroupMembership(5, bytes, 125));
    const CBitSet& members = *config->GetFixedGroupMembership(5);
    EXPECT_TRUE(members.Test(0));
    EXPECT_TRUE(members.Test(7));
    EXPECT_TRUE(members.Test(999));
    EXPECT_FALSE(members.Test(8));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_FIXED_GROUP, 5));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_ANY_FIXED_GROUP, 0));
    EXPECT_TRUE(config->IsSavePending());

    // A refused call must leave the set as it was. With client 0 cleared here, a store that went
    // through would show in the Test(0) check.
    bytes[0] = 0;
    EXPECT_FALSE(config->StoreFixedGroupMembership(5, bytes, 126));
    EXPECT_FALSE(config->StoreFixedGroupMembership(100, bytes, 1));
    EXPECT_TRUE(config->GetFixedGroupMembership(5)->Test(0));

    // A new fixed-group label starts with an empty membership.
    LabelInfo group = MakeLabelRecord(11500, 0, 0, 2, 5);
    // Object index 5 is the group filled above, so its old members would show up under the new
    // label if they were not cleared.
    ASSERT_TRUE(config->StoreLabelInfo(11500, &group, sizeof group));
    EXPECT_TRUE(config->GetFixedGroupMembership(5)->IsEmpty());
}

TEST(ListenSetTest, SettersTakeClientIndexesAndClientLabels)
{
    auto config = MakeConfiguration();
    const int client7 = config->AddClientLabel(7, 10);
    const int remote = config->AllocateLabelId(0, 3, 0, 7);   // client 7 of another server
    config->ActivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);

    // Either form is accepted for both clients: this call gives two indexes, the next one two
    // label ids.
    config->SetForcedListen(3, 7, true);
    config->SetBlockedListen(config->AddClientLabel(3, 10), client7, true);
    config->SetNearbyListen(3, remote, true);      // not a client of this server: ignored
    config->SetNearbyListen(3, 15000, true);       // no such label
    EXPECT_TRUE(config->GetForcedListens(3)->Test(7));
    EXPECT_TRUE(config->GetBlockedListens(3)->Test(7));
    EXPECT_TRUE(config->GetNearbyListens(3)->IsEmpty());
    // The accepted changes ask for client 3's audio to be resolved again. The ignored nearby calls
    // leave no flag behind, which the check for an empty slot below confirms.
    EXPECT_TRUE(config->TestAndClearClientResendFlag(RESEND_RESOLVE_AUDIO, 3));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_RESOLVE, 3));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_FORCED_LISTENS, 0));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_BLOCKED_LISTENS, 0));
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_DATA_PROCESSING));
    EXPECT_FALSE(config->IsSavePending());

    ListenPairList list;
    size_t length = sizeof list;
    config->BuildForcedListenList(list, length);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.pairs[0].client, 3);
    EXPECT_EQ(list.pairs[0].source, 7);
    // length goes in as the room available and comes back as the bytes used: 2 for the count and 4
    // per pair, so 6 for one pair and 2 for none.
    EXPECT_EQ(length, sizeof list - 4 * 199);

    config->SetForcedListen(3, client7, false);
    length = sizeof list;
    config->BuildForcedListenList(list, length);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(length, 2u);
}

TEST(ListenSetTest, TheListHoldsTheFirst200PairsInClientOrder)
{
    auto config = MakeConfiguration();
    // Filled from client 9 and source 999 downwards, so the ascending order does not come from the
    // order of the calls. Ten clients with 25 sources make 250 pairs; 200 / 25 = 8, so clients 0
    // to 7 fit completely and the rest is cut off.
    for (int client = 9; client >= 0; --client)
        for (int source = 0; source < 25; ++source)
            config->SetBlockedListen(client, 999 - source, true);

    ListenPairList list;
    size_t length = sizeof list;
    config->BuildBlockedListenList(list, length);
    ASSERT_EQ(list.count, 200);
    EXPECT_EQ(length, sizeof list);
    EXPECT_EQ(list.pairs[0].client, 0);
    EXPECT_EQ(list.pairs[0].source, 975);
    EXPECT_EQ(list.pairs[24].source, 999);
    EXPECT_EQ(list.pairs[199].client, 7);
    EXPECT_EQ(list.pairs[199].source, 999);
}

TEST(SelectorVolumeGainTest, GainsAreSetChangedAndRemoved)
{
    using Gains = std::vector<std::pair<int, int>>;
    struct Step {
        int label, gain;
        Gains after;
        bool marked;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    constexpr int A = 10001, B = 10002, C = 10003;
    // A gain of 0 removes the pair. The last pair then fills the gap, so A, B, C without A becomes
    // C, B, and callers cannot rely on the order in which labels were added.
    const Case cases[] = {
        {"the last pair moves into the hole",
         {{A, 2, {{A, 2}}, true}, {B, 3, {{A, 2}, {B, 3}}, true}, {C, 1, {{A, 2}, {B, 3}, {C, 1}}, true},
          {A, 0, {{C, 1}, {B, 3}}, true}}},
        {"removing the last pair", {{A, 2, {{A, 2}}, true}, {B, 3, {{A, 2}, {B, 3}}, true}, {B, 0, {{A, 2}}, true}}},
        {"a change keeps one pair", {{A, 2, {{A, 2}}, true}, {A, 5, {{A, 5}}, true}}},
        {"removing a label that has no pair", {{A, 2, {{A, 2}}, true}, {B, 0, {{A, 2}}, false}}},
    };
    for (const Case& c : cases) {
        auto config = MakeConfiguration();
        for (const Step& step : c.steps) {
            // Clears the flag left by the step before, so that each step's marked value is judged
            // alone.
            config->TestAndClearClientResendFlag(RESEND_SELECTOR_VOLUME_GAINS, 4);
            config->SetSelectorVolumeGain(4, step.label, step.gain);
            const SelectorVolumeGains& list = *config->GetSelectorVolumeGains(4);
            Gains gains;
            for (int i = 0; i < list.count; ++i)
                gains.emplace_back(Copy(list.gains[i].label), Copy(list.gains[i].gain));
            EXPECT_EQ(gains, step.after) << c.what;
            EXPECT_EQ(config->IsClientResendFlagSet(RESEND_SELECTOR_VOLUME_GAINS, 4), step.marked) << c.what;
        }
    }
}

TEST(SelectorVolumeGainTest, TheTwentyFirstLabelIsDroppedAndClearingEmptiesTheList)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    for (int i = 0; i < kMaxSelectorVolumeGains; ++i)
        config->SetSelectorVolumeGain(6, 10000 + i, i + 1);
    config->ActivateChangeSubscriber(CHANGE_SLOT_SIP);
    config->SetSelectorVolumeGain(6, 12000, 3);
    EXPECT_EQ(config->GetSelectorVolumeGains(6)->count, kMaxSelectorVolumeGains);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_SIP, CHANGE_SELECTOR_VOLUME_GAINS, 6));   // marked all the same

    config->ClearSelectorVolumeGains(6);
    const SelectorVolumeGains& list = *config->GetSelectorVolumeGains(6);
    EXPECT_EQ(list.count, 0);
    // The unused places are reset too, to label -1 and gain 0, up to the last of the twenty.
    EXPECT_EQ(Copy(list.gains[19].label), -1);
    EXPECT_EQ(Copy(list.gains[19].gain), 0);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_SIP, CHANGE_SELECTOR_VOLUME_GAINS, 6));
    config->ClearSelectorVolumeGains(6);   // already empty: nothing is marked
    // Client 1000 lies beyond the last index, 999, and the call has no effect on client 6.
    config->SetSelectorVolumeGain(1000, 10000, 1);
    EXPECT_FALSE(config->TestAndClearChange(CHANGE_SLOT_SIP, CHANGE_SELECTOR_VOLUME_GAINS, 6));
}

}  // namespace
