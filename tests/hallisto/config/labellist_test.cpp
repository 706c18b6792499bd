/*
 * Drives the label directory and the system list of a configuration through their public calls:
 * labels are allocated, reserved, stored and removed, and the look-ups by ID, by client index and
 * by address are then held against each other. An address is written as system type, system index,
 * category and object index, in that order. Each test makes its own configuration, so the first
 * free ID is 10000 again and no test leans on another. Change marks are read by calls that also
 * clear them, so a subscriber is activated before the change it watches and the order of the
 * expectations matters. A debug capture is made ahead of the call whose message is counted.
 */
#include "testconfiguration.h"

#include "support/debugcapture.h"
#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A fresh directory gives the lowest ID to whatever address comes first. Object index 5 decides
// only the map slot, not the ID or the entry: the label is 10000 and its entry is 0, not 5.
TEST(LabelListTest, FirstAllocationAfterAResetTakesTheFirstIdAndEntry)
{
    auto config = MakeConfiguration();
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 5), 10000);
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 0, 5), 10000);
    EXPECT_EQ(config->LabelIndexFromId(5), 0);        // a client index stands for its label
    EXPECT_EQ(config->LabelIndexFromId(10000), 0);
    EXPECT_EQ(config->NormalizeLabelId(5), 10000);
    EXPECT_TRUE(config->IsLocalLabel(10000));

    const LabelInfo& label = *config->GetLabelInfo(10000);
    // A new client's references start at -1, unlike those of the party line below, which stay 0.
    // alphaFunctionType marks the same unset state with 0xFF.
    EXPECT_EQ(Copy(label.selectorAssignmentsTemplate), -1);
    EXPECT_EQ(Copy(label.associatedFourWire), -1);
    EXPECT_EQ(Copy(label.alphaFunctionIndex), -1);
    EXPECT_EQ(label.alphaFunctionType, 0xFF);
    // The argument is the category, and the answer is the highest index in use, not a count: a
    // single client at index 5 gives 5.
    EXPECT_EQ(config->GetHighestLocalObjectIndex(0), 5);

    // A party line keeps the zero references; unknown look-ups answer -1.
    int partyLine = config->AllocateLabelId(0, 0, 1, 2);
    // The IDs below fail in different ways: 7 could be a client index but no such client exists,
    // 10002 is in range but free, and 30000 is one past the last ID.
    EXPECT_EQ(Copy(config->GetLabelInfo(partyLine)->selectorAssignmentsTemplate), 0);
    for (int id : {-1, 7, 10002, 30000, 70000})
        EXPECT_EQ(config->LabelIndexFromId(id), -1) << id;
    // Each look-up leaves the used addresses in another part: the system index 32, the category 9,
    // the object index 200. All must answer -1 instead of reading beside a map.
    EXPECT_EQ(config->LabelIdFromAddress(0, 32, 0, 1), -1);
    EXPECT_EQ(config->LabelIdFromAddress(1, 0, 9, 1), -1);
    EXPECT_EQ(config->LabelIdFromAddress(2, 0, 0, 200), -1);
}

// The search for a free ID starts behind the last one handed out and goes on at 10000 once it has
// passed 29999.
TEST(LabelListTest, AllocationWrapsOnceAndSkipsReservedIds)
{
    auto config = MakeConfiguration();
    // The reserve of 29998 moves the search behind it: 29999 is next, then 10000.
    ASSERT_TRUE(config->ReserveLabelId(29998));
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 1), 29999);
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 2), 10000);

    // A reservation occupies the ID but has no address: type and category are 0xFF and the index
    // is -1, so no map leads to the entry.
    const LabelInfo& reserved = *config->GetLabelInfo(29998);
    EXPECT_EQ(reserved.systemType, 0xFF);
    EXPECT_EQ(reserved.labelCategory, 0xFF);
    EXPECT_EQ(Copy(reserved.labelIndex), -1);

    // A reservation at the next ID leaves it there; the allocation passes over it.
    ASSERT_TRUE(config->ReserveLabelId(10001));
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 3), 10002);

    DebugCapture capture;
    // A second reservation fails and is logged once. 9999 is refused because it lies just below
    // the first label ID.
    EXPECT_FALSE(config->ReserveLabelId(10001));
    EXPECT_EQ(capture.Count("Label ID 10001 already allocated to Label List Index"), 1u);
    EXPECT_FALSE(config->ReserveLabelId(9999));

    // Category 0xFF records no address.
    int unplaced = config->AllocateLabelId(0, 0, 0xFF, 4);
    // The label gets an ID all the same, but object index 4 must not turn up under category 0,
    // where nobody placed it.
    EXPECT_GE(unplaced, kFirstLabelId);
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 0, 4), -1);
}

// With no ID free the search must notice that it is back where it started; without that bound the
// call would never return.
TEST(LabelListTest, AllocationEndsAfterOneRoundWhenEveryIdIsTaken)
{
    auto config = MakeConfiguration();
    config->OccupyEveryLabelId();
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 1), -1);

    // One freed ID in a full directory has to be found wherever the search stands.
    config->RemoveLabel(15000);
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 1), 15000);
    // The search goes on behind 15000: an ID freed before it is found after the wrap.
    config->RemoveLabel(12000);
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 2), 12000);
    // Both freed IDs are in use again, so the directory is full and the next call fails like the
    // first.
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 3), -1);
}

// A map slot holds one label. If a second label could take the address, the first would keep its
// entry but no look-up or walk would reach it.
TEST(LabelListTest, AllocationRefusesAnAddressThatIsTaken)
{
    auto config = MakeConfiguration();
    int first = config->AllocateLabelId(1, 3, 2, 40);
    DebugCapture capture;
    // The refused call returns -1, leaves the first label in the slot and logs the conflict once.
    EXPECT_EQ(config->AllocateLabelId(1, 3, 2, 40), -1);
    EXPECT_EQ(config->LabelIdFromAddress(1, 3, 2, 40), first);
    EXPECT_EQ(capture.Count("already allocated to Label ID"), 1u);
    // Once the label is gone the address is free again.
    config->RemoveLabel(first);
    EXPECT_GE(config->AllocateLabelId(1, 3, 2, 40), kFirstLabelId);
}

// Labels of every kind, created out of walk order.
struct WalkFixture {
    std::unique_ptr<TestConfiguration> config = MakeConfiguration();
    // IDs are handed out in the order of the constructor's calls, so delecKey gets 10000 and
    // client1 gets 10007. A walk sorted by ID would start with the Delec key and could not pass
    // for the walk by address that is expected.
    int client3, client1, partyLine0, group2, remoteClient, matrixPort, matrixPartyLine, delecKey, route;

    WalkFixture()
    {
        delecKey = config->AllocateLabelId(2, 1, 63, 5);
        matrixPartyLine = config->AllocateLabelId(1, 2, 1, 4);
        client3 = config->AllocateLabelId(0, 0, 0, 3);
        group2 = config->AllocateLabelId(0, 0, 2, 2);
        remoteClient = config->AllocateLabelId(0, 4, 0, 7);
        partyLine0 = config->AllocateLabelId(0, 0, 1, 0);
        matrixPort = config->AllocateLabelId(1, 0, 0, 9);
        client1 = config->AllocateLabelId(0, 0, 0, 1);
        route = config->AllocateLabelId(0, 0, 3, 0);   // has no map: never walked
    }
};

TEST(LabelListTest, WalkVisitsEveryMapInOrder)
{
    WalkFixture f;
    // The walk sorts by system type, then system index, then category, then object index:
    // remoteClient is a client, yet it follows group2 because its system index is 4.
    const std::vector<int> expected = {f.client1, f.client3, f.partyLine0, f.group2, f.remoteClient,
                                       f.matrixPort, f.matrixPartyLine, f.delecKey};
    EXPECT_EQ(WalkAllLabels(*f.config), expected);

    // The first three numbers name the map where the walk starts. Without walkAll it stays in that
    // map; with it the walk goes on through the maps that follow, but never back to earlier ones.
    struct Case {
        int systemType, systemIndex, category;
        bool walkAll;
        std::vector<int> expected;
    };
    // The third row starts at the fixed groups of system 0, so client1, client3 and partyLine0 are
    // passed over and everything behind them is met. A start in a category or system type without
    // a map yields nothing, even with walkAll and with labels in later maps.
    const Case cases[] = {
        {0, 0, 0, false, {f.client1, f.client3}},   // this server's clients only
        {0, 0, 1, false, {f.partyLine0}},
        {0, 0, 2, true, {f.group2, f.remoteClient, f.matrixPort, f.matrixPartyLine, f.delecKey}},
        {1, 2, 1, false, {f.matrixPartyLine}},
        {0, 5, 0, false, {}},                       // a system without labels
        {0, 0, 3, true, {}},                        // routes have no map
        {3, 0, 0, true, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> ids;
        // labelId is both the place reached and the result: -1 asks for the first label, and each
        // call replaces it with the next one. The return value only tells whether there was one.
        int labelId = -1;
        while (f.config->NextLabelId(labelId, c.systemType, c.systemIndex, c.category, c.walkAll) >= 0)
            ids.push_back(labelId);
        EXPECT_EQ(ids, c.expected) << c.systemType << "." << c.systemIndex << "." << c.category << " " << c.walkAll;
    }

    DebugCapture capture;
    // A walk can be continued only from a label that sits in a map. An unknown ID ends it with -1
    // and a message instead of starting over.
    int unknown = 12345;
    EXPECT_EQ(f.config->NextLabelId(unknown, 0, 0, 0, true), -1);
    EXPECT_EQ(capture.Count("No index map exists for Label ID 12345"), 1u);
}

// Storing a record under an unused ID creates the label and, for a client, also sets up its
// selector, option and audio records according to the device type.
TEST(LabelListTest, StoreLabelInfoCreatesLabelsWithTheirRecords)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    // Activated before the stores, so that the mark they leave can be read further down.
    config->ActivateChangeSubscriber(CHANGE_SLOT_TRUNKING);
    int position = -1;
    config->InsertSelector(-1, position, 10500, 3);   // the default list that panels start from

    // The numbers are the label ID, the client index and the device type.
    StoreClient(*config, 20000, 4, 10);                // a control panel
    StoreClient(*config, 20001, 5, 100);               // a SIP device
    // The numbers are the label ID, then the address in its usual order: fixed group 7 of system
    // 0.
    LabelInfo group = MakeLabelRecord(20002, 0, 0, 2, 7);
    ASSERT_TRUE(config->StoreLabelInfo(20002, &group, sizeof group));

    EXPECT_EQ(config->GetLocalLabelCount(0), 2);
    EXPECT_EQ(config->GetLocalLabelCount(2), 1);
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 2, 7), 20002);
    EXPECT_EQ(config->GetSelectorCount(4), 1);          // panel: the default list
    EXPECT_EQ(config->GetSelectorLabel(4, 0), 10500);
    EXPECT_EQ(config->GetSelectorCount(5), 0);
    // The SIP device does not get the panel's default list; its assignments, options and audio
    // settings start from values of their own.
    EXPECT_EQ(config->GetSelectorAssignmentsBlock(5)->selectorsPerRow, 10);
    EXPECT_EQ(config->GetClientOptionsBlock(5)->sip.rtpKeepAlivePayloadType, 121);
    EXPECT_EQ(config->GetClientOptionsBlock(4)->panel.connectionTimeout, 3500);
    EXPECT_EQ(config->GetAudioSettingsBlock(5)->encodeSampleRate, 32000);
    // Label marks are indexed by the distance from the first ID, so label 20001 has mark 10001.
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_TRUNKING, CHANGE_LABEL, 20001 - kFirstLabelId));
    EXPECT_TRUE(config->IsSavePending());

    // The search for new IDs goes on behind the highest stored one.
    EXPECT_EQ(config->AllocateLabelId(0, 0, 0, 6), 20003);
}

TEST(LabelListTest, StoreLabelInfoRefusesWhatWouldBreakTheDirectory)
{
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 10);
    StoreClient(*config, 11001, 2, 10);
    // A copy of the whole entry, so that a refused store can be shown to have changed no byte of
    // it.
    LabelInfo before = *config->GetLabelInfo(11001);

    // 11001 asks for client index 1, which 11000 holds. Accepting it would leave two entries with
    // one address and only one slot for them.
    LabelInfo record = MakeLabelRecord(11001, 0, 0, 0, 1, 10);   // the address of 11000
    EXPECT_FALSE(config->StoreLabelInfo(11001, &record, sizeof record));
    EXPECT_EQ(std::memcmp(config->GetLabelInfo(11001), &before, sizeof before), 0);
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 0, 1), 11000);

    // Three more refusals: a record of 301 bytes, an ID below the first one, and a record of six
    // bytes for a label that does not exist yet.
    uint8_t tooLong[301] = {};
    EXPECT_FALSE(config->StoreLabelInfo(11002, tooLong, sizeof tooLong));
    EXPECT_FALSE(config->StoreLabelInfo(9000, &record, sizeof record));
    EXPECT_FALSE(config->StoreLabelInfo(11002, &record, 6));   // a new label without its address
    // A refused store must not leave a half-made entry behind under the new ID.
    EXPECT_EQ(config->GetLabelInfo(11002), nullptr);

    // A record that names another ID, or carries control characters, is stored as itself and clean.
    record = MakeLabelRecord(12345, 0, 0, 0, 3, 10);
    const char16_t name[] = u"Line\r\nINJECTED=1";
    // The bytes are copied straight into the field, so the control characters are in the record
    // when it is stored. The copy includes the terminating zero.
    std::memcpy(record.selectorName.bytes, name, sizeof name);
    record.description.Set(u"ok");
    // Offset 4 is the third character, since the two of "ok" take two bytes each. The line feed
    // lands right behind them.
    std::memcpy(record.description.bytes + 4, u"\n", 2);
    ASSERT_TRUE(config->StoreLabelInfo(11003, &record, sizeof record));
    EXPECT_EQ(config->GetLabelInfo(11003)->labelId, 11003);
    EXPECT_EQ(config->GetLabelInfo(12345), nullptr);
    // The carriage return and the line feed are dropped and the rest closes up, so the name stays
    // on one line.
    EXPECT_EQ(config->LabelDisplayName(11003, 0, false), u"LineINJECTED=1");
    EXPECT_EQ(config->LabelDescription(11003), u"ok");

    ASSERT_TRUE(config->StoreLabelInfo(-1, nullptr, 0));   // -1 empties the directory
    EXPECT_EQ(config->GetLabelInfo(11000), nullptr);
    EXPECT_EQ(config->GetLocalLabelCount(0), 0);
}

TEST(LabelListTest, AChangedAddressMovesTheLabelInTheMaps)
{
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 50);
    // A copy of the stored record, of which only category and index change; the ID and the system
    // stay.
    LabelInfo record = *config->GetLabelInfo(11000);
    record.labelCategory = 1;   // the client becomes party line 9
    record.labelIndex = 9;
    ASSERT_TRUE(config->StoreLabelInfo(11000, &record, sizeof record));
    // The old slot has to be emptied. Otherwise two addresses would lead to one label and a walk
    // over all maps would meet it twice.
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 0, 1), -1);
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 1, 9), 11000);
    // The counts per category follow the move: one client less, one party line more.
    EXPECT_EQ(config->GetLocalLabelCount(0), 0);
    EXPECT_EQ(config->GetLocalLabelCount(1), 1);

    // A reserved label gets its address when it is first stored whole.
    ASSERT_TRUE(config->ReserveLabelId(11005));
    record = MakeLabelRecord(11005, 1, 4, 0, 17);
    ASSERT_TRUE(config->StoreLabelInfo(11005, &record, sizeof record));
    EXPECT_EQ(config->LabelIdFromAddress(1, 4, 0, 17), 11005);
}

// A client's selectors, gains, audio settings and options belong to its class of device. A new
// type within the class keeps them; a type of another class starts them afresh, marks the change
// and asks for a resend.
TEST(LabelListTest, ReplacingAClientResetsItsRecordsWhenItsDeviceClassChanges)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 3, 52);   // a device interface

    struct Case {
        uint8_t newType;
        bool reset;
    };
    // The rows build on each other, since the client keeps the type of the row before: it goes
    // from 52 to 50, 100, 101, 150, 151 and then 12. Moving a row changes what the others test.
    const Case cases[] = {
        {50, false},    // device interface to device interface
        {100, true},    // into a SIP device
        {101, false},   // SIP to SIP
        {150, true},    // into an RTSP video source
        {151, false},
        {12, true},     // into a control panel
    };
    for (const Case& c : cases) {
        // Every record gets a value that a reset would undo: one selector, one gain and codec 9.
        int position = -1;
        config->InsertSelector(3, position, 10400, 3);
        config->SetSelectorVolumeGain(3, 10401, 4);
        config->SetAudioCodec(3, 9);
        // Switching the subscriber off and on starts it without the marks left by the calls above,
        // which would otherwise show up in the rows that expect none.
        config->DeactivateChangeSubscriber(CHANGE_SLOT_FAILOVER);
        config->ActivateChangeSubscriber(CHANGE_SLOT_FAILOVER);
        for (int flag = 0; flag < kClientResendFlagCount; ++flag)
            config->TestAndClearClientResendFlag(flag, 3);

        // Only the type differs from the stored record, so the address stays and nothing moves in
        // the maps.
        LabelInfo record = *config->GetLabelInfo(11000);
        record.labelType = c.newType;
        ASSERT_TRUE(config->StoreLabelInfo(11000, &record, sizeof record));
        // Each comparison works both ways: the record must be back at its start in a reset row and
        // untouched in the others. The last row makes a panel, whose list starts from the default
        // list; that is empty here, so the count is 0 there too.
        EXPECT_EQ(config->GetSelectorCount(3) == 0, c.reset) << int(c.newType);
        EXPECT_EQ(config->GetSelectorVolumeGains(3)->count == 0, c.reset) << int(c.newType);
        // A reset puts codec 1 in place of the 9 set above.
        EXPECT_EQ(config->GetAudioSettingsBlock(3)->audioCodec == 1, c.reset) << int(c.newType);
        EXPECT_EQ(config->IsClientResendFlagSet(RESEND_CLIENT_OPTIONS, 3), c.reset) << int(c.newType);
        EXPECT_EQ(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_CLIENT_OPTIONS, 3), c.reset) << int(c.newType);
        EXPECT_EQ(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_ANY_AUDIO_SETTINGS, 0), c.reset) << int(c.newType);
    }
    EXPECT_EQ(config->GetClientOptionsBlock(3)->panel.connectionTimeout, 3500);
}

// A client can name another label as the template of its selectors, audio settings or options.
// Storing a record with a new reference copies those settings once.
TEST(LabelListTest, ANewlyNamedTemplateIsCopiedIntoTheClient)
{
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 10);   // the template client
    StoreClient(*config, 11001, 2, 10);
    int position = -1;
    // Client 1 gets values that differ from the starting ones, so that a copy can be told from a
    // reset.
    config->InsertSelector(1, position, 10700, 1);
    config->SetAudioCodec(1, 7);
    config->SetConnectionTimeout(1, 9000);

    LabelInfo record = *config->GetLabelInfo(11001);
    // Templates are named by label ID, while the setters above took the client index: 11000 is
    // client 1.
    record.selectorAssignmentsTemplate = 11000;
    record.audioSettingsTemplate = 11000;
    record.clientOptionsTemplate = 12999;   // no such label: nothing is copied
    ASSERT_TRUE(config->StoreLabelInfo(11001, &record, sizeof record));
    EXPECT_EQ(config->GetSelectorLabel(2, 0), 10700);
    EXPECT_EQ(config->GetAudioSettingsBlock(2)->audioCodec, 7);
    // The 9000 of client 1 must not arrive here, because the options reference names 12999.
    EXPECT_EQ(config->GetClientOptionsBlock(2)->panel.connectionTimeout, 3500);
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_SELECTOR_ASSIGNMENTS, 2));

    // The same template again copies nothing: the client keeps its own changes.
    config->SetAudioCodec(2, 3);
    ASSERT_TRUE(config->StoreLabelInfo(11001, &record, sizeof record));
    EXPECT_EQ(config->GetAudioSettingsBlock(2)->audioCodec, 3);
}

// Removing a label must leave no selector pointing to an ID that may later belong to another
// label.
TEST(LabelListTest, RemoveLabelDeletesEverySelectorOfIt)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 52);
    StoreClient(*config, 11001, 2, 52);
    LabelInfo line = MakeLabelRecord(11100, 0, 0, 1, 0);
    ASSERT_TRUE(config->StoreLabelInfo(11100, &line, sizeof line));
    // When an entry is deleted the next one moves into its place. With two in a row, a loop that
    // steps on after each deletion would leave the second behind; the 10500 between them and the
    // last shows that others stay.
    for (int label : {11100, 11100, 10500, 11100}) {   // two entries in a row
        int position = -1;
        config->InsertSelector(1, position, label, 3);
    }
    int position = -1;
    // The default list counts as well: left alone, it would give the removed label to each new
    // panel.
    config->InsertSelector(-1, position, 11100, 2);
    // Activated after the inserts, so only the removal can have left the marks read below.
    config->ActivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);

    DebugCapture capture;
    config->RemoveLabel(11100);
    EXPECT_EQ(config->GetSelectorCount(1), 1);
    EXPECT_EQ(config->GetSelectorLabel(1, 0), 10500);
    EXPECT_EQ(config->GetSelectorCount(-1), 0);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SELECTOR_ASSIGNMENTS, 1));
    // Client 2 had no selector for the label, so it is not reported as changed.
    EXPECT_FALSE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SELECTOR_ASSIGNMENTS, 2));
    // Subscribers learn of a deletion as of any label change, whoever removed the label.
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_LABEL, 11100 - kFirstLabelId));
    EXPECT_EQ(config->GetLabelInfo(11100), nullptr);
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 1, 0), -1);
    EXPECT_EQ(config->GetLocalLabelCount(1), 0);
    // The logged counts are those after the removal: both clients, and the only party line gone.
    EXPECT_EQ(capture.Count("# of Clients: 2, # of PLs: 0, # of Fixed Groups: 0"), 1u);

    // A client removed by its index; the freed ID is taken again.
    config->RemoveLabel(2);
    EXPECT_EQ(config->GetLabelInfo(11001), nullptr);
    EXPECT_EQ(config->GetLocalLabelCount(0), 1);
}

// One row: the stored names, the question asked and the three answers. kind 0 asks for the
// selector name and 2 for the listen-only name; fallback permits a substitute when the wanted name
// is empty.
struct NameCase {
    const char* what;
    std::u16string selectorName, externalLong, externalShort, listenOnly;
    int kind;
    bool fallback;
    std::u16string display, longName, shortName;
};

TEST(LabelListTest, NamesForDisplayAndForOtherSystems)
{
    auto config = MakeConfiguration();
    // Client index 3 of system 0 is written M01:N004, because both numbers count from one.
    // "Studio" has six characters and serves as the long name but not as the short one, which
    // becomes N004; "ABCD" serves as both, and "Announcer" with nine as neither.
    const NameCase cases[] = {
        {"short selector name", u"Studio", u"", u"", u"", 0, true, u"Studio", u"Studio", u"N004"},
        {"four characters fit the short name", u"ABCD", u"", u"", u"", 0, true, u"ABCD", u"ABCD", u"ABCD"},
        {"nine characters are too long", u"Announcer", u"", u"", u"", 0, true, u"Announcer", u"M01:N004", u"N004"},
        {"external names first", u"Announcer", u"Announce Desk", u"ANN", u"", 0, true, u"Announcer", u"Announce Desk", u"ANN"},
        {"short external name for the long one", u"Announcer", u"", u"ANN", u"", 0, true, u"Announcer", u"ANN", u"ANN"},
        {"no fallback: the stored names", u"Studio", u"", u"", u"", 0, false, u"Studio", u"", u""},
        {"listen-only name", u"Studio", u"", u"", u"Studio L", 2, false, u"Studio L", u"", u""},
        {"empty listen-only name falls back", u"Studio", u"", u"", u"", 2, true, u"Studio", u"Studio", u"N004"},
        {"empty listen-only name without fallback", u"Studio", u"", u"", u"", 2, false, u"", u"", u""},
        {"display falls back to external names", u"", u"Announce Desk", u"ANN", u"", 0, true, u"Announce Desk", u"Announce Desk", u"ANN"},
    };
    for (const NameCase& c : cases) {
        // The record is built anew for each row and stored over the same ID and address, so no
        // name of an earlier row remains.
        LabelInfo record = MakeLabelRecord(11000, 0, 0, 0, 3, 10, c.selectorName);
        record.externalNameLong.Set(c.externalLong);
        record.externalNameShort.Set(c.externalShort);
        record.selectorNameListenOnly.Set(c.listenOnly);
        ASSERT_TRUE(config->StoreLabelInfo(11000, &record, sizeof record));
        EXPECT_EQ(config->LabelDisplayName(11000, c.kind, c.fallback), c.display) << c.what;
        EXPECT_EQ(config->LabelLongName(11000, c.fallback), c.longName) << c.what;
        EXPECT_EQ(config->LabelShortName(11000, c.fallback), c.shortName) << c.what;
    }

    // Formatted names of other categories and systems.
    const struct {
        // The selector name used below has nine characters, too many for either form, so the names
        // come from the address. In the fourth row M100:N999 would have nine characters and loses
        // its last one, while the short name N999 fits whole.
        int systemType, systemIndex, category, objectIndex;
        std::u16string longName, shortName;
    } addresses[] = {
        {1, 2, 1, 4, u"M03:PL05", u""},   // a matrix party line: no short form
        {0, 2, 2, 4, u"M03:GP05", u"GP05"},
        {0, 0, 1, 11, u"M01:PL12", u"PL12"},
        {0, 99, 0, 998, u"M100:N99", u"N999"},   // cut to 8 characters
        {2, 0, 5, 1, u"", u""},
    };
    int labelId = 12000;
    for (const auto& a : addresses) {
        LabelInfo record = MakeLabelRecord(labelId, a.systemType, a.systemIndex, a.category, a.objectIndex, 0, u"LONGNAME1");
        ASSERT_TRUE(config->StoreLabelInfo(labelId, &record, sizeof record));
        EXPECT_EQ(config->LabelLongName(labelId, true), a.longName) << labelId;
        EXPECT_EQ(config->LabelShortName(labelId, true), a.shortName) << labelId;
        ++labelId;
    }

    // An unknown label gives a fixed text, whether or not a fallback is allowed, and the
    // description has a text of its own.
    EXPECT_EQ(config->LabelDisplayName(29000, 0, true), u"NO LABEL");
    EXPECT_EQ(config->LabelLongName(29000, true), u"NO LABEL");
    EXPECT_EQ(config->LabelShortName(29000, false), u"NO LABEL");
    EXPECT_EQ(config->LabelDescription(29000), u"<Invalid>");
}

// The device type counts only for clients of system type 0. Elsewhere the category decides, so the
// 99 beside category 6 has no effect. Delec channels are counted from one: category 2 is channel
// 3.
TEST(LabelListTest, TypeNames)
{
    struct Case {
        int systemType, category, deviceType;
        const char* name;
    };
    const Case cases[] = {
        {0, 0, 10, "PLQ: Windows Desktop"},
        {0, 0, 104, "SIP: Direct IP Trunk"},
        {0, 0, 23, "INVALID LABEL TYPE"},
        {0, 1, 0, "Party Line"},
        {0, 2, 0, "Fixed Group"},
        {0, 3, 0, "INVALID LABEL TYPE"},
        {1, 0, 0, "ZEB Port"},
        {1, 6, 99, "ZEB UPL Resources"},
        {1, 8, 0, "ZEB IFB with Auto-Table"},
        {1, 9, 0, "INVALID LABEL TYPE"},
        {2, 2, 0, "Delec Channel 3"},
        {2, 63, 0, "Delec Channel 64"},
        {3, 0, 0, "INVALID LABEL TYPE"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLabelList::LabelTypeName(c.systemType, c.category, c.deviceType), c.name);
    // These results are C strings, so their text is compared and not their addresses.
    EXPECT_STREQ(CLabelList::DeviceTypeName(151, true), "VIDEO: HTTP/RTMP Streaming Video Source (P2P)");
    EXPECT_STREQ(CLabelList::DeviceTypeName(54, false), "KYR: Delec Trunk");
    EXPECT_STREQ(CLabelList::DeviceTypeName(0, true), "INVALID LABEL TYPE");
}

TEST(LabelListTest, AttributeSettersMarkOnlyWhatTheyChange)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 10);
    // Activated after the client was stored, so the marks of its creation are not taken for those
    // of a setter.
    config->ActivateChangeSubscriber(CHANGE_SLOT_TALLY);
    const int flagIndex = 11000 - kFirstLabelId;
    // True when both the general mark and the label's own were set. Both are read on every call,
    // whatever the first one gives, so nothing is left over for the next check.
    auto marked = [&] {
        bool any = config->TestAndClearChange(CHANGE_SLOT_TALLY, CHANGE_ANY_LABEL, 0);
        return config->TestAndClearChange(CHANGE_SLOT_TALLY, CHANGE_LABEL, flagIndex) && any;
    };

    // Kind 3 writes the listen-only name too, which is read back as kind 2. The 25 characters are
    // cut to 20.
    config->SetLabelSelectorName(1, 3, u"A name longer than twenty");   // by client index
    EXPECT_TRUE(marked());
    EXPECT_EQ(config->LabelDisplayName(11000, 2, false), u"A name longer than t");
    // Ten characters are cut to the eight that the short external name holds.
    config->SetLabelExternalNameShort(11000, u"ShortNameX");
    EXPECT_TRUE(marked());
    EXPECT_EQ(config->LabelShortName(11000, false), u"ShortNam");

    config->SetLabelDisabled(11000, true);
    EXPECT_TRUE(marked());
    // Setting the value that is already there must not mark the label, or subscribers would be
    // told of changes that did not happen.
    config->SetLabelDisabled(11000, true);
    EXPECT_FALSE(marked());
    EXPECT_TRUE(config->IsLabelDisabled(1));
    config->SetLabelAssignmentRestriction(11000, 3, true);
    EXPECT_TRUE(marked());
    config->SetLabelAssignmentRestriction(11000, 3, true);
    EXPECT_FALSE(marked());
    EXPECT_TRUE(config->IsLabelAssignmentRestricted(11000, 3));
    EXPECT_FALSE(config->IsLabelAssignmentRestricted(11000, 2));

    // These four setters store their values without marking the label for subscribers.
    config->SetLabelDescription(11000, u"desk");
    config->SetAllowMemberAssignmentToMultiplePartyLines(11000, true);
    config->SetAdministrationPrivilegeLevel(11000, 2);
    config->SetLatchDisable(11000, true);
    EXPECT_FALSE(marked());
    const LabelInfo& label = *config->GetLabelInfo(11000);
    // Whole fields are compared, so a stray bit would show. The assignment restriction set above
    // is not among the flags.
    EXPECT_EQ(label.optionFlags, LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES);
    EXPECT_EQ(label.privileges, 2);
    EXPECT_EQ(label.flags, LABEL_FLAG_LATCH_DISABLE | LABEL_FLAG_LABEL_DISABLED);

    LabelAddress address{};
    ASSERT_TRUE(config->GetLabelAddress(11000, address));
    EXPECT_EQ(address.deviceType, 10);
    EXPECT_EQ(address.objectIndex, 1);
    // A failed look-up of the index writes -1 to the output; the colour look-up below leaves its
    // outputs as they were.
    int objectIndex = 0;
    EXPECT_FALSE(config->GetLabelObjectIndex(29000, objectIndex));
    EXPECT_EQ(objectIndex, -1);

    // Unknown labels change nothing and mark nothing.
    config->SetLabelSelectorName(29000, 1, u"x");
    config->SetLabelDeviceType(29000, 10);
    uint32_t foreground = 7;
    uint32_t background = 7;
    EXPECT_FALSE(config->GetSelectorTextColors(29000, foreground, background));
    EXPECT_EQ(foreground, 7u);
    // This looks at the subscriber as a whole and holds only because every earlier mark was read
    // and thereby cleared.
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_TALLY));
}

// Systems are found by type and index in a table of limited size, where a removed system leaves a
// record that the next new one takes.
TEST(SystemListTest, NamesAreKeptPerSystemAndRecordsAreTakenAgainAfterRemoval)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->ActivateChangeSubscriber(CHANGE_SLOT_TRUNKING);
    ASSERT_TRUE(config->SetSystemName(1, 7, u"Matrix seven with a long name\n"));
    // The name is cut to 20 characters, the last of them the space after "a".
    EXPECT_EQ(config->GetSystemInfo(1, 7)->systemName.Get(), u"Matrix seven with a ");
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_TRUNKING, CHANGE_SYSTEM_LIST, 0));
    // The change schedules a save 5000 ms ahead of the fake clock.
    EXPECT_EQ(config->GetSaveDueTime(), clock.NowMs64() + 5000);

    ASSERT_TRUE(config->SetSystemName(1, 7, u"M7"));   // a rename keeps the record
    ASSERT_TRUE(config->SetSystemName(2, 0, u"Delec"));
    // Three calls, two records: the rename found the existing one.
    EXPECT_EQ(config->GetSystemCount(), 2);
    // System type 3 and system index 255 are both outside what the list accepts.
    EXPECT_FALSE(config->SetSystemName(3, 0, u"x"));
    EXPECT_FALSE(config->SetSystemName(1, 255, u"x"));

    ASSERT_TRUE(config->RemoveSystem(1, 7));
    EXPECT_EQ(config->GetSystemInfo(1, 7), nullptr);
    EXPECT_EQ(config->GetSystemRecords()[0].systemType, 0xFF);   // a free record among the used ones
    // The count does not drop, because it includes the free record in front of the one still used.
    // Code that goes through the records has to skip those of type 0xFF.
    EXPECT_EQ(config->GetSystemCount(), 2);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_TRUNKING, CHANGE_SYSTEM_LIST, 0));
    EXPECT_FALSE(config->RemoveSystem(1, 7));

    ASSERT_TRUE(config->SetSystemName(1, 9, u"M9"));
    // The new system takes the freed first record instead of adding one at the end.
    EXPECT_EQ(config->GetSystemInfo(1, 9), &config->GetSystemRecords()[0]);

    // No free record is left in between, so each new index adds one until the table is full.
    for (int index = 10; config->GetSystemCount() < kSystemInfoCount; ++index)
        ASSERT_TRUE(config->SetSystemName(1, index, u"M"));
    DebugCapture capture;
    // A full table refuses the new system with a message and leaves no trace of it.
    EXPECT_FALSE(config->SetSystemName(1, 200, u"one too many"));
    EXPECT_EQ(config->GetSystemInfo(1, 200), nullptr);
    EXPECT_EQ(capture.Count("Table capacity has been reached"), 1u);
}

}  // namespace
