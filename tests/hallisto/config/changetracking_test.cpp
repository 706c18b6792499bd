/*
 * Checks how a configuration change reaches those who must act on it. A change raises flags in the
 * blocks of active subscriber slots, may raise a resend flag for a client, may wake that client's
 * session, and arms a save with a due time. Readers test and clear a flag in one step, so a change
 * is seen once per subscriber. Time comes from a fake clock where due times matter, and the wake
 * functions are shared by all configurations, so tests that set them also remove them. Further
 * tests cover tables received from a failover peer and the count that tells when credentials
 * changed.
 */
#include "testconfiguration.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(ChangeTrackingTest, EveryFlagHasItsOwnPlaceInTheBlock)
{
    struct Kind {
        int type;
        int first;
        int last;
    };
    // Each row is a change type with its first and last index. Types 9, 11 and 13 start at -1 and
    // so have 1001 flags; type 19 does not exist. Together the rows make 28118 flags.
    const Kind kinds[] = {
        {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 999}, {4, 0, 0}, {5, 0, 19999}, {6, 0, 0}, {7, 0, 99},
        {8, 0, 0}, {9, -1, 999}, {10, 0, 0}, {11, -1, 999}, {12, 0, 0}, {13, -1, 999}, {14, 0, 999},
        {15, 0, 999}, {16, 0, 0}, {17, 0, 0}, {18, 0, 0}, {20, 0, 0}, {21, 0, 0}, {22, 0, 999},
        {23, 0, 0}, {24, 0, 999}, {25, 0, 0},
    };
    std::set<int> offsets;
    for (const Kind& kind : kinds)
        for (int index = kind.first; index <= kind.last; ++index) {
            int offset = ChangeFlagOffset(kind.type, index);
            // Offset 0 is the unused first flag and -1 means no such flag, so a valid offset is
            // above both.
            ASSERT_GT(offset, 0) << kind.type << " " << index;
            ASSERT_LT(offset, kChangeBlockSize);
            // The set refuses an offset it already holds, which exposes two flags sharing a place.
            ASSERT_TRUE(offsets.insert(offset).second) << kind.type << " " << index;
        }
    // With the offsets distinct and within the block, this count proves that there are no gaps
    // either.
    EXPECT_EQ(offsets.size(), size_t(kChangeBlockSize - 1));   // all but the unused first flag

    // These sit just outside the valid ranges. Index -1 is refused for types 3 and 14, although
    // some other types accept it.
    const std::pair<int, int> none[] = {{19, 0}, {26, 0}, {-1, 0}, {3, 1000}, {3, -1}, {5, 20000}, {7, 100}, {14, -1}};
    for (auto [type, index] : none)
        EXPECT_EQ(ChangeFlagOffset(type, index), -1) << type << " " << index;
}

TEST(ChangeTrackingTest, FlagsAreRaisedOnlyInActiveSlots)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    // With no slot active the change is dropped for subscribers, not kept for one that comes
    // later.
    config->MarkConfigurationChanged(CHANGE_CLIENT_OPTIONS, 12);
    for (int slot = 0; slot < kChangeSubscriberSlotCount; ++slot)
        EXPECT_FALSE(config->AnyChangeFlag(slot));

    config->ActivateChangeSubscriber(CHANGE_SLOT_SIP);
    config->ActivateChangeSubscriber(CHANGE_SLOT_TALLY);
    config->MarkConfigurationChanged(CHANGE_CLIENT_OPTIONS, 12);
    config->MarkConfigurationChanged(CHANGE_FIXED_GROUP, 99);
    // An unknown type and an index past the end raise nothing. The AnyChangeFlag check below
    // relies on this: once the two valid flags are taken, the block must be clear.
    config->MarkConfigurationChanged(19, 0);
    config->MarkConfigurationChanged(CHANGE_CREDENTIALS, 1000);
    for (int slot : {CHANGE_SLOT_SIP, CHANGE_SLOT_TALLY}) {
        // Each slot has flags of its own, so taking one for the first subscriber must leave it
        // raised for the second.
        EXPECT_TRUE(config->TestAndClearChange(slot, CHANGE_CLIENT_OPTIONS, 12));
        EXPECT_FALSE(config->TestAndClearChange(slot, CHANGE_CLIENT_OPTIONS, 12));
        EXPECT_TRUE(config->TestAndClearChange(slot, CHANGE_FIXED_GROUP, 99));
        EXPECT_FALSE(config->AnyChangeFlag(slot));
    }
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_DATA_PROCESSING));
    EXPECT_EQ(config->ChangeFlagAddress(CHANGE_SLOT_SIP, 19, 0), nullptr);
    EXPECT_EQ(config->ChangeFlagAddress(12, CHANGE_SYSTEM_OPTIONS, 0), nullptr);

    // An owner going down leaves its slot inactive and its block clear.
    config->MarkLabelChanged(10005);
    config->DeactivateChangeSubscriber(CHANGE_SLOT_SIP);
    EXPECT_FALSE(config->IsChangeSubscriberActive(CHANGE_SLOT_SIP));
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_SIP));
    // Label numbers start at 10000, so 10005 has index 5. The mark also raises a summary flag,
    // which has to be taken separately before the block counts as clear.
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_TALLY, CHANGE_LABEL, 5));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_TALLY, CHANGE_ANY_LABEL, 0));
    // Both numbers lie just outside the label range and must be ignored.
    config->MarkLabelChanged(9999);
    config->MarkLabelChanged(30000);
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_TALLY));
}

TEST(ChangeTrackingTest, FiveConsoleSlotsAtMost)
{
    auto config = MakeConfiguration();
    std::vector<int> slots;
    for (int i = 0; i < 5; ++i)
        slots.push_back(config->AcquireConsoleChangeSlot());
    EXPECT_EQ(slots, (std::vector<int>{4, 5, 6, 7, 8}));
    EXPECT_EQ(config->AcquireConsoleChangeSlot(), -1);

    // This raises a flag in all five console slots. Slot 6 is then given up and acquired again,
    // while slot 5 stays in use and must keep its flag.
    config->MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    config->DeactivateChangeSubscriber(6);
    EXPECT_EQ(config->AcquireConsoleChangeSlot(), 6);
    EXPECT_FALSE(config->AnyChangeFlag(6));   // the new session starts without pending flags
    EXPECT_TRUE(config->TestAndClearChange(5, CHANGE_SYSTEM_OPTIONS, 0));
}

TEST(ChangeTrackingTest, ResendFlagsAreKeptPerClient)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    // One call both sets the client's resend flag and arms a save; neither depends on a subscriber
    // being active.
    config->MarkSelectorVolumeChanged(17);
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_SELECTOR_VOLUME_GAINS, 17));
    EXPECT_FALSE(config->IsClientResendFlagSet(RESEND_SELECTOR_VOLUME_GAINS, 16));
    EXPECT_FALSE(config->IsClientResendFlagSet(RESEND_CLIENT_OPTIONS, 17));
    EXPECT_TRUE(config->IsSavePending());   // no slot active: flags and save, no dirty flag
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_DATA_PROCESSING));
    EXPECT_TRUE(config->TestAndClearClientResendFlag(RESEND_SELECTOR_VOLUME_GAINS, 17));
    EXPECT_FALSE(config->TestAndClearClientResendFlag(RESEND_SELECTOR_VOLUME_GAINS, 17));

    // Flag kind 8 and client 1000 are both out of range. Setting them must do nothing, and asking
    // for them must answer false.
    config->SetClientResendFlag(8, 1);
    config->SetClientResendFlag(0, 1000);
    EXPECT_FALSE(config->IsClientResendFlagSet(8, 1));
    EXPECT_FALSE(config->IsClientResendFlagSet(0, 1000));
}

// The wake lambdas capture nothing and record here instead. The lists outlive a test, so they are
// cleared before use.
std::vector<int> g_wokenClients;
std::vector<int> g_labelWokenClients;
int g_saveWakes = 0;

TEST(ChangeTrackingTest, ChangesASessionActsOnWakeItsClient)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    const int panel = config->AddClientLabel(5, 10);
    const int other = config->AddClientLabel(6, 10);
    g_wokenClients.clear();
    g_labelWokenClients.clear();
    CConfigurationData::SetClientChangeWake([](int client) { g_wokenClients.push_back(client); });
    CConfigurationData::SetClientLabelChangeWake([](int client) { g_labelWokenClients.push_back(client); });

    config->SetClientResendFlag(RESEND_CLIENT_OPTIONS, 17);
    config->MarkSelectorVolumeChanged(18);
    // A label change wakes the client that owns the label, 5 for this one and 6 for the other, not
    // the label number.
    config->SetLabelDisabled(panel, true);
    config->SetLabelDisabledByConnection(other, true);
    config->SetLabelDisabled(panel, true); // no change: no wake-up
    config->SetClientResendFlag(8, 19);    // no such flag
    // The wake functions are static and would still be called by later tests. With them removed,
    // the change for client 20 must go through without a wake, so 20 is missing from the list.
    CConfigurationData::SetClientChangeWake(nullptr);
    CConfigurationData::SetClientLabelChangeWake(nullptr);
    config->SetClientResendFlag(RESEND_CLIENT_OPTIONS, 20);
    EXPECT_EQ(g_wokenClients, (std::vector<int>{17, 18, 5, 6}));
    // The web sessions' wake hears the label changes only.
    EXPECT_EQ(g_labelWokenClients, (std::vector<int>{5, 6}));
}

TEST(ChangeTrackingTest, TheEarlierDueTimeWins)
{
    FakeClock clock(0);
    auto config = MakeConfiguration();
    // The saving thread is woken only when the due time moves earlier: it sleeps to the one it has.
    g_saveWakes = 0;
    CConfigurationData::SetSaveScheduledWake([] { ++g_saveWakes; });
    // At time 0 this sets the due time to 10000. The request at 2000 asks for 7000, which is
    // earlier and replaces it; the one at 5000 asks for 15000 and is ignored. Two moves, two
    // wakes.
    config->ScheduleSave(10000);
    clock.Set(2000);
    config->ScheduleSave(5000);
    EXPECT_EQ(config->GetSaveDueTime(), 7000u);
    clock.Set(5000);
    config->ScheduleSave(10000);   // later: never postpones
    EXPECT_EQ(config->GetSaveDueTime(), 7000u);
    CConfigurationData::SetSaveScheduledWake(nullptr);
    EXPECT_EQ(g_saveWakes, 2);

    clock.Set(6999);
    EXPECT_FALSE(config->TakeDueSave());
    // A save is due at the very millisecond of its due time, and taking it disarms it, so a second
    // take finds nothing.
    clock.Set(7000);
    EXPECT_TRUE(config->TakeDueSave());
    EXPECT_FALSE(config->IsSavePending());
    EXPECT_FALSE(config->TakeDueSave());

    config->SetLastConnectTime(3, 1700000000);
    EXPECT_EQ(config->GetSaveDueTime(), 7000u + kLastConnectTimeSaveDelayMs);
    // Still at 7000, this shorter delay brings the due time forward to 12000, ahead of the one
    // armed for the connect time.
    config->ScheduleSave(kSystemNameSaveDelayMs);
    EXPECT_EQ(config->GetSaveDueTime(), 12000u);
    EXPECT_TRUE(config->TakePendingSave());   // the server stops: written due or not
    EXPECT_FALSE(config->TakePendingSave());
}

TEST(ChangeTrackingTest, ASaveNearTheWrapOfTheMillisecondClockFallsDue)
{
    // The clock starts 3000 ms before the 32-bit limit. In 32 bits the due time is then 6999, a
    // smaller number than the current time, though it lies 10000 ms ahead.
    FakeClock clock(0xFFFFFFFFull - 3000);
    auto config = MakeConfiguration();
    config->ScheduleSave(10000);
    clock.Advance(5000);            // the 32-bit clock has wrapped to a small value
    EXPECT_LT(TimeGetTime(), 5000u);
    // The clock now reads 1999, so 5000 ms remain. The next request would fall due at 11999 and
    // must not replace 6999, which the last advance reaches exactly.
    EXPECT_FALSE(config->TakeDueSave());
    config->ScheduleSave(10000);    // a later request after the wrap still does not postpone
    clock.Advance(5000);
    EXPECT_TRUE(config->TakeDueSave());
}

TEST(ChangeTrackingTest, NoSaveIsArmedWhileAutosaveIsOff)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    // Switching autosave off keeps changes from arming a save, whether they concern the server
    // address or a label. After it is switched on again, the next change arms one.
    config->SetAutosave(false);
    config->SetPrimaryServerIpAddress(0x01010101);
    config->MarkLabelChanged(10000);
    EXPECT_FALSE(config->IsSavePending());
    config->SetAutosave(true);
    config->MarkLabelChanged(10000);
    EXPECT_TRUE(config->IsSavePending());
}

TEST(ChangeTrackingTest, ConcurrentRequestsKeepTheEarliestDueTime)
{
    FakeClock clock(1000);
    auto config = MakeConfiguration();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([&config, t] {
            // The clock stands still at 1000, and the shortest delay, 5000, is the first request
            // of thread 0. A check and store that were not one atomic step could let a later time
            // overwrite the resulting 6000.
            for (uint32_t i = 0; i < 2000; ++i)
                config->ScheduleSave(5000 + (i * 7 + t * 13) % 5000);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(config->GetSaveDueTime(), 6000u);
}

TEST(ChangeTrackingTest, LastConnectTimes)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->ActivateChangeSubscriber(CHANGE_SLOT_FAILOVER);
    config->SetLastConnectTime(9, 1700000000);
    EXPECT_EQ(config->GetLastConnectTime(9), 1700000000);
    // The table reaches up to the highest client set: clients 0 to 9 at 8 bytes each make 80.
    EXPECT_EQ(config->GetLastConnectTimesSize(), 80);
    // A time of 0 stands for the present. Client 2 already lies within the table, so the size
    // stays at 80.
    config->SetLastConnectTime(2, 0);   // now
    EXPECT_GT(config->GetLastConnectTime(2), 1600000000);
    EXPECT_EQ(config->GetLastConnectTimesSize(), 80);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_LAST_CONNECT_TIME, 9));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_ANY_LAST_CONNECT_TIME, 0));

    // Received from the failover peer: whole table or one client, in whole times only.
    int64_t times[3] = {11, 22, 33};
    // Client -1 means the whole table: three times replace the ten, so the size shrinks to 24
    // bytes.
    EXPECT_TRUE(config->StoreLastConnectTimes(-1, times, sizeof times));
    EXPECT_EQ(config->GetLastConnectTimesSize(), 24);
    EXPECT_EQ(config->GetLastConnectTime(1), 22);
    std::vector<int64_t> tooMany(1001, 7);
    // Four refusals: 1001 times are one too many, 20 bytes are not a whole number of times, client
    // 1000 is out of range, and a single client takes exactly 8 bytes, not 16.
    EXPECT_FALSE(config->StoreLastConnectTimes(-1, tooMany.data(), tooMany.size() * 8));
    EXPECT_FALSE(config->StoreLastConnectTimes(-1, times, 20));
    EXPECT_FALSE(config->StoreLastConnectTimes(1000, times, 8));
    EXPECT_FALSE(config->StoreLastConnectTimes(4, times, 16));
    EXPECT_TRUE(config->StoreLastConnectTimes(4, &times[2], 8));
    EXPECT_EQ(config->GetLastConnectTime(4), 33);
    // A client past the end of the table reads as 0, the same as one with no time set.
    EXPECT_EQ(config->GetLastConnectTime(999), 0);
}

// Sessions set their times without the exchange lock while a save or the failover link reads the
// table (ThreadSanitizer sees any torn access).
TEST(ChangeTrackingTest, LastConnectTimesSetBySessionsWhileTheTableIsReadStayWhole)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    // The two halves of each value are alike and differ between the values, so a torn read would
    // show a mix such as 0x1111111122222222.
    constexpr int64_t kTimes[2] = {0x1111111111111111, 0x2222222222222222};
    std::vector<std::thread> sessions;
    for (int client = 0; client < 4; ++client)
        sessions.emplace_back([&, client] {
            for (int i = 0; i < 2000; ++i)
                config->SetLastConnectTime(client, kTimes[i % 2]);
        });
    for (int i = 0; i < 2000; ++i) {
        // Zero is allowed because a reader may come before a client's first write.
        for (int64_t time : config->CopyLastConnectTimes())
            ASSERT_TRUE(time == 0 || time == kTimes[0] || time == kTimes[1]);
        const int64_t one = config->GetLastConnectTime(i % 4);
        ASSERT_TRUE(one == 0 || one == kTimes[0] || one == kTimes[1]);
    }
    for (auto& session : sessions)
        session.join();
    EXPECT_EQ(config->CopyLastConnectTimes().size(), 4u);
    // The last turn is 1999, an odd number, so each session ends on the second value.
    EXPECT_EQ(config->GetLastConnectTime(3), kTimes[1]);
}

TEST(ChangeTrackingTest, SelectorVolumeGainsReceivedWhole)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->ActivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);
    SelectorVolumeGains gains{};
    gains.count = 2;
    gains.gains[0] = {10001, 2};
    gains.gains[1] = {10002, -1};
    // The size passed covers just the two gains in use, not the whole structure. Storing them
    // raises the client's resend flag, its change flag and the summary flag.
    EXPECT_TRUE(config->StoreSelectorVolumeGains(5, &gains, SelectorVolumeGainsSize(2)));
    EXPECT_EQ(config->GetSelectorVolumeGains(5)->gains[1].gain, -1);
    EXPECT_TRUE(config->TestAndClearClientResendFlag(RESEND_SELECTOR_VOLUME_GAINS, 5));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SELECTOR_VOLUME_GAINS, 5));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_ANY_SELECTOR_VOLUME_GAINS, 0));

    // A count of 21 is refused even with the full structure supplied, and a count of 3 is refused
    // when the bytes hold 2. The count must fit both the limit and the data received.
    gains.count = 21;
    EXPECT_FALSE(config->StoreSelectorVolumeGains(5, &gains, sizeof gains));
    gains.count = 3;
    EXPECT_FALSE(config->StoreSelectorVolumeGains(5, &gains, SelectorVolumeGainsSize(2)));
    gains.count = 1;
    EXPECT_FALSE(config->StoreSelectorVolumeGains(-1, &gains, SelectorVolumeGainsSize(1)));
    EXPECT_FALSE(config->StoreSelectorVolumeGains(1000, &gains, SelectorVolumeGainsSize(1)));
    // Refused records leave the stored one untouched and raise no flag; the flags of the accepted
    // one were taken above.
    EXPECT_EQ(config->GetSelectorVolumeGains(5)->count, 2);
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_DATA_PROCESSING));
}

}  // namespace

TEST(ChangeTrackingTest, TheCredentialsCountMovesOnlyWhenANameOrPasswordChangesOrTheLabelIsDisabledOrSwitchesItsAuthentication)
{
    auto config = MakeConfiguration();
    const int label = config->AddClientLabel(5, 10);
    config->SetClientLoginName(5, u"p5");
    config->SetClientLoginPassword(5, u"pw");
    // A record of client 5 with the name and password, stored as a console or the failover link stores it.
    auto store = [&](const char16_t* name, const char16_t* password) {
        // Starts from the stored record, so nothing but the name and password can differ.
        LoginCredentials credentials = *config->GetCredentials(5);
        credentials.loginName.Set(name);
        credentials.loginPassword.Set(password);
        config->StoreClientCredentials(5, &credentials, sizeof credentials);
    };
    auto storeList = [&](const char16_t* password) {
        // The list runs from client 0 to 5. Entries 0 to 4 are stored back as they were, and
        // client 5 keeps its current name, so the password alone decides whether its count moves.
        std::vector<LoginCredentials> list(6);
        for (int client = 0; client < 6; ++client)
            list[size_t(client)] = *config->GetCredentials(client);
        list[5].loginPassword.Set(password);
        config->StoreCredentialsList(6, list.data());
    };
    // The label as a console stores it, with domain authentication on or off.
    auto switchDomain = [&](bool on) {
        // Flips one option bit in a copy of the stored label and leaves its other options alone.
        LabelInfo stored = *config->GetLabelInfo(label);
        stored.optionFlags = on ? stored.optionFlags | LABEL_OPTION_USE_DOMAIN_AUTHENTICATION
                                : stored.optionFlags & ~LABEL_OPTION_USE_DOMAIN_AUTHENTICATION;
        config->StoreLabelInfo(label, &stored, sizeof stored);
    };
    // The cases share one configuration and run in order, each building on the one before. The
    // unchanged list, for example, counts as unchanged because an earlier case stored "pw2". Do
    // not reorder them or add one in between without following the state through.
    const struct {
        const char* name;
        std::function<void()> change;
        bool moves;
    } cases[] = {
        {"the same record stored again", [&] { store(u"p5", u"pw"); }, false},
        {"a new password from a console", [&] { store(u"p5", u"pw2"); }, true},
        {"a new name through REST", [&] { config->SetClientLoginName(5, u"p5b"); }, true},
        {"the list of the failover link, unchanged", [&] { storeList(u"pw2"); }, false},
        {"the list of the failover link, a new password", [&] { storeList(u"pw3"); }, true},
        {"a label change other than disabling", [&] { config->SetLabelSelectorName(label, 1, u"renamed"); }, false},
        {"the label switched to domain authentication", [&] { switchDomain(true); }, true},
        {"a domain label renamed", [&] { config->SetLabelSelectorName(label, 1, u"again"); }, false},
        {"the label switched back to its password", [&] { switchDomain(false); }, true},
        {"the label disabled", [&] { config->SetLabelDisabled(label, true); }, true},
    };
    for (const auto& c : cases) {
        const uint32_t before = config->GetCredentialsGeneration(5);
        const uint32_t master = config->GetCredentialsGeneration(-1);
        c.change();
        // The count is compared for difference, not for a step of one, so a change may move it by
        // any amount.
        EXPECT_EQ(config->GetCredentialsGeneration(5) != before, c.moves) << c.name;
        EXPECT_EQ(config->GetCredentialsGeneration(-1), master) << c.name;
    }
    // Index -1 is the master record. The loop showed that client changes leave its count alone;
    // here its own password change must move it.
    LoginCredentials master = *config->GetCredentials(-1);
    master.loginPassword.Set(u"m2");
    const uint32_t before = config->GetCredentialsGeneration(-1);
    config->StoreClientCredentials(-1, &master, sizeof master);
    EXPECT_NE(config->GetCredentialsGeneration(-1), before) << "the master's own count";
}
