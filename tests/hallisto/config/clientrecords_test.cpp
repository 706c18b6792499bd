/*
 * Checks how the per-client records of a CConfigurationData are stored and passed on: selector
 * lists, audio settings, client options and credentials. Each test builds its own configuration,
 * sets up clients and templates, makes its store or setter calls and reads the result back from
 * the same object. Index -1 is the default, template or master record, -2 the SIP template, and 0
 * upwards are clients. Beside the data, tests watch resend flags per client and change flags per
 * subscriber slot. A slot is activated after the setup, so that flags found in it come from the
 * step being tested.
 */
#include "testconfiguration.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<int> Labels(const CConfigurationData& config, int index)
{
    std::vector<int> labels;
    for (int position = 0; position < config.GetSelectorCount(index); ++position)
        labels.push_back(config.GetSelectorLabel(index, position));
    return labels;
}

// Adds the labels in the order given. InsertSelector takes the position by reference and can write
// to it, so it is set to -1, meaning the end, anew for each label. The default mode 3 has both
// bits, talk and listen.
void Append(CConfigurationData& config, int index, std::initializer_list<int> labels, uint8_t mode = 3)
{
    for (int label : labels) {
        int position = -1;
        config.InsertSelector(index, position, label, mode);
    }
}

TEST(SelectorListTest, InsertDeleteAndFind)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    Append(*config, 4, {10001, 10002, 10003});

    int position = 0;
    EXPECT_EQ(config->InsertSelector(4, position, 10009, 1), 0);
    EXPECT_EQ(Labels(*config, 4), (std::vector<int>{10009, 10001, 10002, 10003}));
    position = -1;
    EXPECT_EQ(config->InsertSelector(4, position, 10009, 2), 4);
    position = 99;   // beyond the end: appended
    EXPECT_EQ(config->InsertSelector(4, position, 10004, 3), 5);
    const SelectorAssignment entry = config->GetSelectorAssignmentsBlock(4)->entries[0];
    EXPECT_EQ(entry.mode, 1);
    EXPECT_EQ(entry.flags, 0);

    // Every entry of a label in turn, then -1; a mask keeps only the modes that share its bits.
    std::vector<std::pair<int, int>> found;
    // The search goes on after the given position, so -1 starts it at entry 0. Mode 0 lets either
    // mode match, and the call writes back the mode it found.
    position = -1;
    uint8_t mode = 0;
    while (config->FindNextSelector(4, position, 10009, mode) >= 0) {
        found.emplace_back(position, mode);
        // Without this reset the mode 1 found at entry 0 would become the mask of the next call,
        // and the entry at 4 with mode 2 shares no bit with it.
        mode = 0;
    }
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{0, 1}, {4, 2}}));
    EXPECT_EQ(position, -1);
    // The mask decides between the two 10009 entries: mode 2 at index 4 answers to listen, mode 1
    // at index 0 to talk. A mask of 0 matches nothing here, unlike the 0 given to
    // FindNextSelector.
    EXPECT_EQ(config->FindSelector(4, 10009, SELECTOR_MODE_LISTEN), 4);
    EXPECT_EQ(config->FindSelector(4, 10009, SELECTOR_MODE_TALK), 0);
    EXPECT_EQ(config->FindSelector(4, 10009, 0), -1);
    EXPECT_EQ(config->FindSelector(4, 10777, 3), -1);

    // A client's freed last entry is zeroed; the default list only loses its count.
    EXPECT_TRUE(config->DeleteSelector(4, 5));
    // The block is read directly, as GetSelectorLabel stops at the count and could not show what
    // the freed slot holds.
    EXPECT_EQ(Copy(config->GetSelectorAssignmentsBlock(4)->entries[5].label), 0);
    EXPECT_EQ(config->GetSelectorCount(4), 5);
    Append(*config, -1, {10001, 10002});
    EXPECT_TRUE(config->DeleteSelector(-1, 1));
    EXPECT_EQ(Copy(config->GetSelectorAssignmentsBlock(-1)->entries[1].label), 10002);
    EXPECT_EQ(config->GetSelectorCount(-1), 1);
    for (int outside : {-1, 1, 5000})
        EXPECT_FALSE(config->DeleteSelector(-1, outside)) << outside;
    EXPECT_FALSE(config->DeleteSelector(7, 0));   // an empty list
    EXPECT_EQ(config->GetSelectorCount(-1), 1);
    EXPECT_EQ(config->GetSelectorLabel(-1, 1), -1);
}

// An insert into a full list returns -1, sets the caller's position to -1 and leaves the count
// alone, yet raises the resend flag and both change flags. These flags are therefore no proof that
// the list differs.
TEST(SelectorListTest, AFullListRefusesInsertsButStillFlagsTheList)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->SetSelectorCount(2, kMaxSelectorAssignments);
    config->SetSelectorCount(2, kMaxSelectorAssignments + 1);   // refused
    EXPECT_EQ(config->GetSelectorCount(2), kMaxSelectorAssignments);
    // Cleared after the count was set, so that the resend flag found below can only have come from
    // the refused insert.
    config->TestAndClearClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, 2);
    config->ActivateChangeSubscriber(CHANGE_SLOT_FAILOVER);

    int position = 0;
    EXPECT_EQ(config->InsertSelector(2, position, 10001, 3), -1);
    EXPECT_EQ(position, -1);
    EXPECT_EQ(config->GetSelectorCount(2), kMaxSelectorAssignments);
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_SELECTOR_ASSIGNMENTS, 2));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_SELECTOR_ASSIGNMENTS, 2));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_ANY_SELECTOR_ASSIGNMENTS, 0));

    // The default list's count changes alone.
    config->SetSelectorCount(-1, 3);
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_FAILOVER));
}

// Follows a changed default list to three clients. Client 1 still equals the old default and takes
// both the new entry and the new row width. Client 2 has added 10555 and keeps its entries, but
// its untouched row width moves to 8. Client 3 has neither the old list nor the old width and
// stays as it is, unflagged.
TEST(SelectorListTest, ANewDefaultListReachesTheClientsThatStillHaveTheOldOne)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    Append(*config, -1, {10100, 10101});
    StoreClient(*config, 11000, 1, 10);   // gets the default list
    StoreClient(*config, 11001, 2, 10);
    StoreClient(*config, 11002, 3, 100);  // empty list
    Append(*config, 2, {10555});          // no longer the default
    config->SetSelectorsPerRow(3, 6);
    config->ActivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);

    SelectorAssignments record = *config->GetSelectorAssignmentsBlock(-1);
    record.entries[2] = record.entries[1];
    record.entries[2].label = 10102;
    record.entryCount = 3;
    record.selectorsPerRow = 8;
    record.selectorActivation = 2;   // header fields other than these two are not pushed
    ASSERT_TRUE(config->StoreSelectorAssignments(-1, &record, SelectorAssignmentsSize(3), true));

    EXPECT_EQ(Labels(*config, 1), (std::vector<int>{10100, 10101, 10102}));
    EXPECT_EQ(Labels(*config, 2), (std::vector<int>{10100, 10101, 10555}));
    EXPECT_EQ(Labels(*config, 3), std::vector<int>{});
    EXPECT_EQ(config->GetSelectorAssignmentsBlock(1)->selectorsPerRow, 8);
    EXPECT_EQ(config->GetSelectorAssignmentsBlock(2)->selectorsPerRow, 8);
    EXPECT_EQ(config->GetSelectorAssignmentsBlock(3)->selectorsPerRow, 6);
    EXPECT_EQ(config->GetSelectorAssignmentsBlock(1)->selectorActivation, 0);
    EXPECT_EQ(config->GetSelectorAssignmentsBlock(-1)->selectorActivation, 2);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SELECTOR_ASSIGNMENTS, 1));
    // Client 2 is flagged although its labels are the same as before, because its row width
    // changed.
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SELECTOR_ASSIGNMENTS, 2));
    EXPECT_FALSE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SELECTOR_ASSIGNMENTS, 3));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SELECTOR_ASSIGNMENTS, -1));

    // Without propagate only the default list changes; lists that break their count are refused.
    record.entryCount = 0;
    ASSERT_TRUE(config->StoreSelectorAssignments(-1, &record, SelectorAssignmentsSize(0), false));
    EXPECT_EQ(config->GetSelectorCount(1), 3);
    record.entryCount = 5;
    EXPECT_FALSE(config->StoreSelectorAssignments(1, &record, SelectorAssignmentsSize(4), false));
    EXPECT_FALSE(config->StoreSelectorAssignments(1000, &record, SelectorAssignmentsSize(0), false));
}

// A client acts as a template once its own reference names its own label, as client 1 does with
// 11000. Storing its list copies it to client 2, which names 11000, and not to client 3, which
// names none. Propagate is false throughout; the reference alone links them.
TEST(SelectorListTest, ATemplateClientsListGoesToEveryClientThatNamesIt)
{
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 52);
    StoreClient(*config, 11001, 2, 52);
    StoreClient(*config, 11002, 3, 52);
    config->SetSelectorAssignmentsTemplate(11000, 11000);   // client 1 is a template
    config->SetSelectorAssignmentsTemplate(11001, 11000);

    SelectorAssignments record{};
    record.entryCount = 1;
    record.selectorsPerRow = 4;
    record.entries[0].label = 10300;
    record.entries[0].mode = 1;
    ASSERT_TRUE(config->StoreSelectorAssignments(1, &record, SelectorAssignmentsSize(1), false));
    EXPECT_EQ(Labels(*config, 2), std::vector<int>{10300});
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_SELECTOR_ASSIGNMENTS, 2));
    EXPECT_EQ(config->GetSelectorCount(3), 0);

    // A client that merely names the template passes nothing on.
    record.entries[0].label = 10301;
    ASSERT_TRUE(config->StoreSelectorAssignments(2, &record, SelectorAssignmentsSize(1), false));
    EXPECT_EQ(Labels(*config, 1), std::vector<int>{10300});
}

// The audio template is compared field by field, not as a whole. Client 1 still has the old codec
// 1 and goes to 4; client 2 was set to 6 and keeps it, though it may take other fields.
TEST(ClientRecordsTest, ANewAudioTemplateReachesTheFieldsThatHeldTheOldOne)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 10);
    StoreClient(*config, 11001, 2, 10);
    config->SetAudioCodec(2, 6);
    config->SetRtpAudioPort(1, 20000);
    config->ActivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);
    for (int flag = 0; flag < kClientResendFlagCount; ++flag)
        config->TestAndClearClientResendFlag(flag, 1);

    AudioSettings record = *config->GetAudioSettingsBlock(-1);
    record.audioCodec = 4;
    record.outputLevelGainStep = 2;
    record.rtpAudioPort = 30000;   // never pushed from the template
    ASSERT_TRUE(config->StoreAudioSettings(-1, &record, sizeof record, true));

    const AudioSettings& one = *config->GetAudioSettingsBlock(1);
    EXPECT_EQ(one.audioCodec, 4);
    EXPECT_EQ(one.outputLevelGainStep, 2);
    EXPECT_EQ(Copy(one.rtpAudioPort), 20000);
    EXPECT_EQ(config->GetAudioSettingsBlock(2)->audioCodec, 6);   // its own codec stays
    EXPECT_EQ(config->GetAudioSettingsBlock(-1)->audioCodec, 4);
    // The new codec calls for a reinitialize, the new gain step for a resolve, and either one for
    // the settings flag, so this one store raises all three, as resend and as change flags.
    for (int flag : {RESEND_REINITIALIZE_AUDIO, RESEND_RESOLVE_AUDIO, RESEND_AUDIO_SETTINGS})
        EXPECT_TRUE(config->IsClientResendFlagSet(flag, 1)) << flag;
    for (int type : {CHANGE_AUDIO_REINITIALIZE, CHANGE_AUDIO_RESOLVE, CHANGE_AUDIO_SETTINGS})
        EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, type, 1)) << type;
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_SETTINGS, -1));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_ANY_AUDIO_SETTINGS, 0));

    // A client's own store takes every field, the RTP port too, and flags only what changed.
    config->TestAndClearClientResendFlag(RESEND_REINITIALIZE_AUDIO, 2);
    // Built from client 2's own present record, so only the suppression time and the port differ
    // from what is stored. Neither of them raises the reinitialize flag.
    record = *config->GetAudioSettingsBlock(2);
    record.silenceSuppressionTime = 0;
    record.rtpAudioPort = 20002;
    ASSERT_TRUE(config->StoreAudioSettings(2, &record, sizeof record, false));
    EXPECT_EQ(Copy(config->GetAudioSettingsBlock(2)->rtpAudioPort), 20002);
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_AUDIO_SETTINGS, 2));
    EXPECT_FALSE(config->IsClientResendFlagSet(RESEND_REINITIALIZE_AUDIO, 2));
    EXPECT_FALSE(config->StoreAudioSettings(2, &record, 51, false));
}

// Client 1 names itself and client 3 names client 1, so 80 reaches client 3. Client 2 holds the
// same old value of 20, but equal values do not link it; only the reference does.
TEST(ClientRecordsTest, AnAudioTemplateClientChangesEveryClientThatNamesIt)
{
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 10);
    StoreClient(*config, 11001, 2, 10);
    StoreClient(*config, 11002, 3, 10);
    config->SetAudioSettingsTemplate(11000, 11000);
    config->SetAudioSettingsTemplate(11002, 11000);

    AudioSettings record = *config->GetAudioSettingsBlock(1);
    record.jitterBufferSize = 80;
    ASSERT_TRUE(config->StoreAudioSettings(1, &record, sizeof record, false));
    EXPECT_EQ(config->GetAudioSettingsBlock(3)->jitterBufferSize, 80);
    EXPECT_EQ(config->GetAudioSettingsBlock(2)->jitterBufferSize, 20);
}

// The push has to pick clients by device type, since the layouts share the same option bytes and a
// panel value written into a SIP or video record would land in other fields. Of the five clients
// only 1 and 5 take panel values, and client 5 keeps the 4000 it was given, as that differs from
// the old template's 3500.
TEST(ClientRecordsTest, ANewPanelTemplateLeavesSipAndVideoClientsAlone)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 10);    // control panel
    StoreClient(*config, 11001, 2, 100);   // SIP device
    StoreClient(*config, 11002, 3, 150);   // RTSP video source
    StoreClient(*config, 11003, 4, 151);   // video streaming URI: its URI shares the panel bytes
    StoreClient(*config, 11004, 5, 52);
    config->SetConnectionTimeout(5, 4000);
    ClientOptions sip = *config->GetClientOptionsBlock(2);
    ClientOptions video = *config->GetClientOptionsBlock(3);
    ClientOptions uri = *config->GetClientOptionsBlock(4);

    ClientOptions record = *config->GetClientOptionsBlock(-1);
    record.panel.connectionTimeout = 6000;
    record.panel.hideDisabledSelectors = 1;
    record.panel.voiceActivityDetectionTime = 400;
    record.panel.restoreTalkTimeAfterDisconnect = 5;   // not pushed from the template
    ASSERT_TRUE(config->StoreClientOptions(-1, &record, kPanelClientOptionsSize, true));

    const PanelClientOptions& panel = config->GetClientOptionsBlock(1)->panel;
    EXPECT_EQ(Copy(panel.connectionTimeout), 6000);
    EXPECT_EQ(panel.hideDisabledSelectors, 1);
    EXPECT_EQ(Copy(panel.voiceActivityDetectionTime), 400);
    // The one-byte twin of the time cannot hold 400 and reads 255.
    EXPECT_EQ(panel.voiceActivityDetectionTimeByte, 255);
    EXPECT_EQ(Copy(panel.restoreTalkTimeAfterDisconnect), 120);
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(5)->panel.connectionTimeout), 4000);
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_CLIENT_OPTIONS, 1));
    EXPECT_EQ(std::memcmp(config->GetClientOptionsBlock(2), &sip, sizeof sip), 0);
    EXPECT_EQ(std::memcmp(config->GetClientOptionsBlock(3), &video, sizeof video), 0);
    EXPECT_EQ(std::memcmp(config->GetClientOptionsBlock(4), &uri, sizeof uri), 0);
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(-1)->panel.connectionTimeout), 6000);

    // The SIP template changes alone; a client's texts arrive clean.
    ClientOptions sipRecord = *config->GetClientOptionsBlock(-2);
    sipRecord.sip.rtpTimeout = 30;
    ASSERT_TRUE(config->StoreClientOptions(-2, &sipRecord, kSipClientOptionsSize, true));
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(-2)->sip.rtpTimeout), 30);
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(2)->sip.rtpTimeout), 0);
    // Written straight into the characters, as a received record would hold them; 24 bytes are the
    // 23 characters and the terminator. The store drops the carriage return and the line feed and
    // keeps the rest.
    std::memcpy(sipRecord.sip.targetUserName.chars, "user\r\n[SYSTEM_SETTINGS]", 24);
    ASSERT_TRUE(config->StoreClientOptions(2, &sipRecord, kSipClientOptionsSize, false));
    EXPECT_EQ(config->GetClientOptionsBlock(2)->sip.targetUserName.View(), "user[SYSTEM_SETTINGS]");
    EXPECT_FALSE(config->StoreClientOptions(2, &sipRecord, 551, false));
}

TEST(ClientRecordsTest, TemplatesAreAppliedAtLoginWithoutFlags)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    StoreClient(*config, 11000, 1, 10);
    StoreClient(*config, 11001, 2, 10);
    // Client 0 exists and gets codec 9 below, so that a template label of 0 taken as index 0 would
    // show up in client 2's codec.
    StoreClient(*config, 11005, 0, 10);
    Append(*config, 1, {10800});
    config->SetAudioCodec(1, 5);
    config->SetAudioCodec(0, 9);
    config->SetConnectionTimeout(-1, 7000);
    config->SetSelectorAssignmentsTemplate(11001, 11000);
    config->SetClientOptionsTemplate(11001, 12999);   // no such label
    config->ActivateChangeSubscriber(CHANGE_SLOT_SIP);

    config->ApplyClientTemplates(2, 0);   // 0 names no template, not client 0
    EXPECT_EQ(Labels(*config, 2), std::vector<int>{10800});
    EXPECT_EQ(config->GetAudioSettingsBlock(2)->audioCodec, 1);
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(2)->panel.connectionTimeout), 3500);
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_SIP));

    // A template label for the references that name none.
    config->ApplyClientTemplates(2, 11000);
    // With 11000 as the fallback, audio now comes from client 1 and the codec goes from 1 to 5.
    // The options do not use the fallback, because a reference to an unknown label still counts as
    // naming one.
    EXPECT_EQ(config->GetAudioSettingsBlock(2)->audioCodec, 5);
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(2)->panel.connectionTimeout), 3500);   // 12999 is named
    config->ApplyClientTemplates(-1);
    config->ApplyClientTemplates(7);   // no label: nothing
}

// The count is the highest client index written plus one: index 2 makes it 3, index 7 makes it 8.
// The index given to the call replaces the one in the record, so 42 is stored as 7, or as -1 for
// the master record.
TEST(ClientRecordsTest, StoredCredentialsRaiseTheCountAndKeepTheirIndex)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->SetClientLoginName(2, u"two");
    EXPECT_EQ(config->GetCredentialsCount(), 3);
    config->ActivateChangeSubscriber(CHANGE_SLOT_FIRST_CONSOLE);

    LoginCredentials record{};
    record.clientIndex = 42;   // a peer's index decides nothing
    record.loginName.Set(u"seven");
    const char16_t password[] = u"pass\nword";
    // Copied in raw to get the line feed into the record; sizeof takes the terminating zero along.
    // The store removes the line feed.
    std::memcpy(record.loginPassword.bytes, password, sizeof password);
    ASSERT_TRUE(config->StoreClientCredentials(7, &record, sizeof record));
    EXPECT_EQ(config->GetCredentialsCount(), 8);
    EXPECT_EQ(Copy(config->GetCredentials(7)->clientIndex), 7);
    EXPECT_EQ(config->GetCredentials(7)->loginPassword.Get(), u"password");
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_CREDENTIALS, 7));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FIRST_CONSOLE, CHANGE_CREDENTIALS, 7));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FIRST_CONSOLE, CHANGE_ANY_CREDENTIALS, 0));

    record.loginName.Set(u"root");
    ASSERT_TRUE(config->StoreClientCredentials(-1, &record, sizeof record));
    EXPECT_EQ(config->GetCredentials(-1)->loginName.Get(), u"root");
    EXPECT_EQ(Copy(config->GetCredentials(-1)->clientIndex), -1);
    // The master record has a change type of its own, read at index 0, and does not raise the
    // count.
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FIRST_CONSOLE, CHANGE_MASTER_CREDENTIALS, 0));
    EXPECT_EQ(config->GetCredentialsCount(), 8);
    EXPECT_FALSE(config->StoreClientCredentials(3, &record, 147));
    EXPECT_FALSE(config->StoreClientCredentials(-2, &record, sizeof record));
}

}  // namespace
