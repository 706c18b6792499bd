/*
 * Checks a CConfigurationData on its own: the values it starts with, the setters and getters that
 * cut, refuse or redirect their input, and the stores that take a whole record. Each test works on
 * a fresh configuration, where -1 is the template and -2 the SIP template, and the layout of a
 * client's option bytes depends on its device type. Stores and setters can also raise change
 * flags, resend flags or a pending save, which several tests read back. Listeners for system
 * options are registered on the class, not on one object, so the test that adds them has to remove
 * them again.
 */
#include "testconfiguration.h"

#include "platform/files.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row of the table of defaults. int64_t takes signed values such as -1 and unsigned colors
// such as 0xFF400000 alike, without changing either; field is only printed when a row fails.
struct DefaultCase {
    const char* field;
    int64_t actual;
    int64_t expected;
};

TEST(ConfigurationDataTest, NewObjectHoldsTheDefaults)
{
    auto config = MakeConfiguration();
    const SystemOptions& s = config->GetSystemOptions();
    const UserInterfaceSettings& ui = config->GetUserInterfaceSettings();
    const AudioSettings& audio = *config->GetAudioSettingsBlock(-1);
    const PanelClientOptions& panel = config->GetClientOptionsBlock(-1)->panel;
    const SipClientOptions& sip = config->GetClientOptionsBlock(-2)->sip;
    const SelectorAssignments& list = *config->GetSelectorAssignmentsBlock(-1);

    const DefaultCase cases[] = {
        {"IP_PORT_FOR_PRIMARY_SERVER_AUDIO", s.primaryServerAudioPort, 1000},
        {"AUDIO_MIX_SAMPLE_RATE_IN_HZ", s.audioMixSampleRate, 32000},
        {"IP_PORT_FOR_PRIMARY_SERVER_DATA", s.primaryServerDataPort, 1000},
        {"IP_PORT_FOR_SECONDARY_SERVER_DATA", s.secondaryServerDataPort, 1000},
        {"IP_PORT_FOR_SECONDARY_SERVER_AUDIO", s.secondaryServerAudioPort, 1000},
        {"AUDIO_OUTPUT_LEVEL_GAIN_STEP (system)", s.audioOutputLevelGainStep, 3},
        {"IP_PORT_FOR_PRIMARY_SERVER_SIP", s.primaryServerSipPort, 5060},
        {"IP_PORT_FOR_FAILOVER_DATA", s.failoverDataPort, 1001},
        {"IP_PORT_FOR_KELVO_TRUNK_MASTER_DATA", s.trunkMasterPort, 27415},
        {"IP_PORT_FOR_KELVO_TRUNK_MASTER_BACKUP", s.trunkMasterBackupPort, 27415},
        {"offset 116", s.value116, 1002},
        {"IP_PORT_FOR_GEO_MAPPING_SERVER", s.geoMappingServerPort, 8090},
        {"system flags", s.systemFlags, 0x09},
        {"IP_PORT_FOR_KELVO_TIF_MASTER_DATA", s.tifMasterPort, 27415},
        {"IP_PORT_FOR_KELVO_TIF_MASTER_BACKUP", s.tifMasterBackupPort, 27415},
        {"CONFIGURATION_ARCHIVE_INTERVAL_TIME_IN_HOURS", s.configurationArchiveInterval, 24},
        {"SIP_REGISTRATION_EXPIRATION_DELAY_TIME_IN_SECONDS", s.sipRegistrationExpirationDelay, 5},
        {"IP_PORT_FOR_WEB_SERVER_HTTP", s.webServerHttpPort, 80},
        {"IP_PORT_FOR_WEB_SERVER_HTTPS", s.webServerHttpsPort, 443},
        {"CLIENT_CONNECT_SOUND_RESOURCE_ID", s.clientConnectSound, 12},
        {"CLIENT_DISCONNECT_SOUND_RESOURCE_ID", s.clientDisconnectSound, 13},
        {"IP_PORT_FOR_DELEC_ORATIS_DATA_1", s.delecDataPort[0], 6551},
        {"IP_PORT_FOR_DELEC_ORATIS_DATA_6", s.delecDataPort[5], 6551},
        {"IP_PORT_FOR_RTP_AUDIO_BASE", s.rtpAudioPortBase, 0},
        {"dial-plan count", s.dialPlanCount, 0},
        {"UI_TOP_BORDER_BACKGROUND_COLOR", ui.topBorderBackgroundColor, 0xFF400000},
        {"UI_BOTTOM_BORDER_BACKGROUND_COLOR", ui.bottomBorderBackgroundColor, 0xFF400000},
        {"UI_SELECTOR_WINDOW_BACKGROUND_COLOR", ui.selectorWindowBackgroundColor, 0},
        {"UI_SELECTOR_VERTICAL_SPACING", ui.selectorVerticalSpacing, 4},
        {"UI_SELECTOR_HORTIZONTAL_SPACING", ui.selectorHorizontalSpacing, 4},
        {"UI_SELECTOR_NORMAL_TEXT_FOREGROUND_COLOR", ui.selectorNormalTextForegroundColor, 0xFF000000},
        {"UI_SELECTOR_ILLUMINATED_TEXT_FOREGROUND_COLOR", ui.selectorIlluminatedTextForegroundColor, 0xFF000000},
        {"UI_SELECTOR_ILLUMINATED_TEXT_BACKGROUND_COLOR", ui.selectorIlluminatedTextBackgroundColor, 0xFFFFFFFF},
        {"UI_SELECTOR_DISABLED_TEXT_FOREGROUND_COLOR", ui.selectorDisabledTextForegroundColor, 0xFFAAAAAA},
        {"AUDIO_CODEC", audio.audioCodec, 1},
        {"AUDIO_ENCODE_SAMPLE_RATE_IN_HZ", audio.encodeSampleRate, 32000},
        {"SILENCE_SUPPRESSION_TIME_IN_MS", audio.silenceSuppressionTime, 1000},
        {"AUDIO_PACKET_RESEQUENCER_DEPTH", audio.packetResequencerDepth, 2},
        {"audio offset 10", audio.clientValue10, 360},
        {"AUDIO_FRAMES_PER_PACKET", audio.framesPerPacket, 1},
        {"AUDIO_AGC_ENABLE", audio.agcEnable, 1},
        {"AUDIO_VARIABLE_BIT_RATE", audio.variableBitRate, 1},
        {"AUDIO_JITTER_BUFFER_SIZE_IN_MS", audio.jitterBufferSize, 20},
        {"audio offset 22", audio.clientValue22, 200},
        {"AUDIO_ECHO_CANCELLATION_TAIL_LENGTH", audio.echoCancellationTailLength, 100},
        {"AUDIO_CAPTURE_BUFFER_SIZE_IN_MS", audio.captureBufferSize, 20},
        {"panel VAD byte", panel.voiceActivityDetectionTimeByte, 100},
        {"panel option byte 2", panel.displayFlags, 0x11},
        {"panel option byte 6", panel.reconnectFlags, 0x24},
        {"RESTORE_TALK_TIME_AFTER_DISCONNECT", panel.restoreTalkTimeAfterDisconnect, 120},
        {"RESTORE_LISTEN_TIME_AFTER_DISCONNECT", panel.restoreListenTimeAfterDisconnect, 600},
        {"panel VOICE_ACTIVITY_DETECTION_TIME_IN_MS", panel.voiceActivityDetectionTime, 100},
        {"CONNECTION_TIMEOUT_IN_MS", panel.connectionTimeout, 3500},
        {"INTERNAL_SIP_CLIENT_USER_NAME_PREFIX", sip.userNamePrefix, '*'},
        {"SIP inbound activation/deactivation", sip.inboundSession, 0x11},
        {"SIP outbound activation/deactivation", sip.outboundSession, 0x22},
        {"SIP flags", sip.sipFlags, 0x03},
        {"SIP VOICE_ACTIVITY_DETECTION_TIME_IN_MS", sip.voiceActivityDetectionTime, 100},
        {"SIP_REGISTRATION_EXPIRATION_TIME_IN_SECONDS", sip.registrationExpirationTime, 300},
        {"RTP_KEEP_ALIVE_METHOD", sip.rtpKeepAliveMethod, 1},
        {"RTP_KEEP_ALIVE_PAYLOAD_TYPE", sip.rtpKeepAlivePayloadType, 121},
        {"default list activation label", list.activationLabel, -1},
        {"default list count", list.entryCount, 0},
        {"SELECTORS_PER_ROW", list.selectorsPerRow, 10},
        {"master credentials index", config->GetCredentials(-1)->clientIndex, -1},
        {"client 7 credentials index", config->GetCredentials(7)->clientIndex, 7},
        {"credentials count", config->GetCredentialsCount(), 0},
    };
    for (const DefaultCase& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.field;

    EXPECT_EQ(config->GetCredentials(-1)->loginName.Get(), u"admin");
    EXPECT_TRUE(config->GetCredentials(-1)->loginPassword.IsEmpty());
    EXPECT_FALSE(s.iceServerHostName.IsEmpty());
    EXPECT_STREQ(config->GetPrimaryServerIpAddressText(), "0.0.0.0");
    EXPECT_EQ(config->GetVideoMediaServerWsPort(), 8888);
    EXPECT_EQ(config->GetVideoMediaServerWssPort(), 8433);
    EXPECT_EQ(config->GetVideoApplicationServerWssPort(), 8443);
    EXPECT_TRUE(config->IsAutosave());
    EXPECT_FALSE(config->IsSavePending());
    EXPECT_EQ(config->GetAudioSettingsBlock(5)->audioCodec, 0);   // client records stay zero until created
}

// The checksum is the plain sum of a file's bytes: 255 + 255 + 3 = 513, more than one byte could
// hold. A file that is not there gives 0.
TEST(ConfigurationDataTest, ConnectSoundsCarryTheChecksumsOfTheirFiles)
{
    TempDir sounds;
    WriteWholeFile(sounds.File("ClientConnect.wav"), std::string("\xFF\xFF\x03", 3));
    auto config = MakeConfiguration(sounds.Path());
    config->RefreshDataFileSums({});
    EXPECT_EQ(Copy(config->GetSystemOptions().clientConnectSoundChecksum), 513);
    EXPECT_EQ(Copy(config->GetSystemOptions().clientDisconnectSoundChecksum), 0);   // no such file

    WriteWholeFile(sounds.File("DTMF_1.wav"), "ab");
    // Sound 15 resolves to DTMF_1.wav, whose two letters add up to 97 + 98 = 195 at the next
    // refresh.
    config->SetClientDisconnectSound(15);
    config->RefreshDataFileSums({});
    EXPECT_EQ(Copy(config->GetSystemOptions().clientDisconnectSound), 15);
    EXPECT_EQ(Copy(config->GetSystemOptions().clientDisconnectSoundChecksum), 'a' + 'b');
    config->SetClientDisconnectSound(99);   // not in the sound table
    // Zero without a refresh in between: the setter drops the old 195 by itself.
    EXPECT_EQ(Copy(config->GetSystemOptions().clientDisconnectSoundChecksum), 0);
}

// The order fits prefix lengths of 3 for 123, 2 for 9* with the star counted as fixed, 2 for 12
// and 0 for X. Of the two equal ones, 9* was added first and stays ahead of 12.
TEST(ConfigurationDataTest, DialPlansKeepTheLongestFixedPrefixFirst)
{
    auto config = MakeConfiguration();
    for (const char* plan : {"9*", "123", "12", "X"})
        EXPECT_TRUE(config->AddDialPlan(plan));
    ASSERT_EQ(config->GetDialPlanCount(), 4);
    EXPECT_EQ(config->GetDialPlan(0), "123");
    EXPECT_EQ(config->GetDialPlan(1), "9*");
    EXPECT_EQ(config->GetDialPlan(2), "12");
    EXPECT_EQ(config->GetDialPlan(3), "X");

    // Six more plans fill the list to its limit of ten. 99999 would have the longest prefix and
    // belong in front, but a full list refuses it rather than push out a shorter one.
    for (int i = 4; i < 10; ++i)
        EXPECT_TRUE(config->AddDialPlan("5"));
    EXPECT_FALSE(config->AddDialPlan("99999"));   // an 11th entry is not stored
    EXPECT_EQ(config->GetDialPlanCount(), 10);
    EXPECT_EQ(config->GetDialPlan(0), "123");

    // An index of -1 empties the whole list and ignores the text.
    config->SetDialPlan(-1, "anything");
    EXPECT_EQ(config->GetDialPlanCount(), 0);
    EXPECT_TRUE(config->GetSystemOptions().dialPlans[0].IsEmpty());

    // Writing index 3 of an empty list makes the count 4, index plus one, so entries 0 to 2 are
    // counted although no text was given for them. The 30 digits are cut to 24.
    config->SetDialPlan(3, std::string(30, '7'));
    EXPECT_EQ(config->GetDialPlanCount(), 4);
    EXPECT_EQ(config->GetDialPlan(3).size(), 24u);
    config->SetDialPlan(10, "1");
    EXPECT_EQ(config->GetDialPlanCount(), 4);
}

TEST(ConfigurationDataTest, SystemAccessorsWithRulesOfTheirOwn)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->SetPrimaryServerIpAddress(0x0100A8C0);   // 192.168.0.1
    EXPECT_STREQ(config->GetPrimaryServerIpAddressText(), "192.168.0.1");
    // No SIP domain has been set yet, so with true the server address stands in for it.
    EXPECT_STREQ(config->GetSipDomainName(true), "192.168.0.1");
    EXPECT_TRUE(config->IsSavePending());

    config->SetTifMasterInterfaceAddress(0x0100A8C0);
    EXPECT_EQ(Copy(config->GetSystemOptions().tifMasterInterfaceAddress), 0u);
    config->SetTifMasterInterfaceAddress(0x0200A8C0);
    EXPECT_EQ(Copy(config->GetSystemOptions().tifMasterInterfaceAddress), 0x0200A8C0u);

    // The flag picks one of two address and port pairs. Setting the true pair leaves the other at
    // address 0 and its default port 27415.
    config->SetTifMasterAddress(true, 0x0300A8C0, 4000);
    uint32_t address;
    uint16_t port;
    config->GetTifMasterAddress(false, address, port);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(port, 27415);
    config->GetTifMasterAddress(true, address, port);
    EXPECT_EQ(address, 0x0300A8C0u);
    EXPECT_EQ(port, 4000);

    config->SetSipDomainName(std::string(80, 'd'));
    EXPECT_EQ(std::strlen(config->GetSipDomainName(false)), 50u);
    config->SetGeoMappingMissionName("MISSION-NAME-TOO-LONG");
    EXPECT_EQ(config->GetSystemOptions().geoMappingMissionName.View(), "MISSION-NA");
    config->SetPbxHostName(1, "pbx.example");
    EXPECT_EQ(config->GetSystemOptions().pbxSecondaryHostName.View(), "pbx.example");

    // One bit per level, 0 to 5: level 5 sets 0x20 and level 0 sets 0x01, while 6 is ignored,
    // giving 0x21.
    config->SetBatteryLevelMessage(5, true);
    config->SetBatteryLevelMessage(0, true);
    config->SetBatteryLevelMessage(6, true);
    EXPECT_EQ(config->GetSystemOptions().batteryLevelMessages, 0x21);
    // From the default 0x09, switching off domain authentication clears 0x01 and allowing
    // self-assignment sets 0x04; 0x08 stays, giving 0x0C.
    config->SetSipDomainAuthentication(false);
    config->SetAllowAssignmentOfSelectorForSelf(true);
    EXPECT_EQ(config->GetSystemOptions().systemFlags, 0x0C);

    config->SetUserInterfaceColor(8, 0x12345678);
    EXPECT_EQ(config->GetUserInterfaceSettings().selectorDisabledTextBackgroundColor, 0x12345678u);
    config->SetUserInterfaceFileName(2, u"logo-with-a-very-long-name.png", 77);
    EXPECT_EQ(config->GetUserInterfaceSettings().logoFileName.Get(), u"logo-with-a-very-lon");
    EXPECT_EQ(config->GetUserInterfaceSettings().logoChecksum, 77);

    config->SetVideoMediaServerWsPort(9000);
    EXPECT_EQ(config->GetVideoMediaServerWsPort(), 9000);
}

// A labelled client keeps its RTP port only while the base stays the same. The first store repeats
// base 0 and leaves 20000 in place; the second brings 30000, which zeroes the ports of clients 3
// and 8 and the last-port value. Client 9 has no label and is passed over.
TEST(ConfigurationDataTest, StoreSystemOptionsWithANewRtpBaseClearsEveryClientPort)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->AddClientLabel(3, 100);
    config->AddClientLabel(8, 101);
    config->SetRtpAudioPort(3, 20000);
    config->SetRtpAudioPort(8, 20002);
    config->SetRtpAudioPort(9, 20004);   // no label: not a client of this server
    config->SetLastRtpAudioPort(20002);

    SystemOptions record = config->GetSystemOptions();
    record.webServerHttpPort = 8080;
    ASSERT_TRUE(config->StoreSystemOptions(&record, sizeof record));
    EXPECT_EQ(config->GetAudioSettingsBlock(3)->rtpAudioPort, 20000);   // same base: ports stay
    EXPECT_EQ(config->GetSystemOptions().webServerHttpPort, 8080);

    record.rtpAudioPortBase = 30000;
    ASSERT_TRUE(config->StoreSystemOptions(&record, sizeof record));
    EXPECT_EQ(config->GetAudioSettingsBlock(3)->rtpAudioPort, 0);
    EXPECT_EQ(config->GetAudioSettingsBlock(8)->rtpAudioPort, 0);
    EXPECT_EQ(config->GetAudioSettingsBlock(9)->rtpAudioPort, 20004);
    EXPECT_EQ(config->GetLastRtpAudioPort(), 0);
    EXPECT_EQ(config->GetRtpAudioPortBase(), 30000);
}

// Listeners belong to the class, and the context pointer identifies them: adding the second one
// again succeeds but does not double its calls, and removal goes by the context as well.
TEST(ConfigurationDataTest, StoredSystemOptionsWakeTheirListenersUntilRemoved)
{
    auto config = MakeConfiguration();
    int woken[2] = {0, 0};
    const auto count = [](void* context) { ++*static_cast<int*>(context); };
    ASSERT_TRUE(CConfigurationData::AddSystemOptionsWake(count, &woken[0]));
    ASSERT_TRUE(CConfigurationData::AddSystemOptionsWake(count, &woken[1]));
    ASSERT_TRUE(CConfigurationData::AddSystemOptionsWake(count, &woken[1])); // once per context

    SystemOptions record = config->GetSystemOptions();
    record.webServerWsPort = 8181;
    ASSERT_TRUE(config->StoreSystemOptions(&record, sizeof record));
    EXPECT_EQ(woken[0], 1);
    EXPECT_EQ(woken[1], 1);
    config->MarkConfigurationChanged(CHANGE_SYSTEM_LIST, 0); // not the options
    EXPECT_EQ(woken[0], 1);

    CConfigurationData::RemoveSystemOptionsWake(&woken[0]);
    // Marking the change directly wakes listeners just as a store does; only the second counter is
    // still registered and goes to 2.
    config->MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    EXPECT_EQ(woken[0], 1);
    EXPECT_EQ(woken[1], 2);
    // The counters live on this test's stack. A listener left behind would keep a pointer to them
    // and write through it at the next options change, in whatever test that happens.
    CConfigurationData::RemoveSystemOptionsWake(&woken[1]);
}

// A refused store has to leave everything as it was. The record also carries a changed sample
// rate, so a copy made before the count is checked would show in the byte comparison, and no
// change flag may be raised.
TEST(ConfigurationDataTest, StoreSystemOptionsRefusesWhatIsOutOfRange)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->ActivateChangeSubscriber(CHANGE_SLOT_FAILOVER);
    SystemOptions before = config->GetSystemOptions();

    uint8_t tooLong[1201] = {};
    EXPECT_FALSE(config->StoreSystemOptions(tooLong, sizeof tooLong));

    SystemOptions record = before;
    record.audioMixSampleRate = 48000;
    // The table has ten places for dial plans, so 11 is one too many and -1 is below the range.
    // 0x7FFFFFFF is the largest int, to which nothing can be added without overflow.
    for (int count : {11, -1, 0x7FFFFFFF}) {
        record.dialPlanCount = count;
        EXPECT_FALSE(config->StoreSystemOptions(&record, sizeof record)) << count;
    }
    EXPECT_EQ(std::memcmp(&config->GetSystemOptions(), &before, sizeof before), 0);
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_FAILOVER));

    // A short record leaves the count beyond it alone; texts arrive terminated.
    record = before;
    // Every byte of the name is overwritten, terminator included, so the store has to end the text
    // itself; 50 characters remain.
    std::memset(&record.sipDomainName, 'z', sizeof record.sipDomainName);
    ASSERT_TRUE(config->StoreSystemOptions(&record, 100));
    EXPECT_EQ(std::strlen(config->GetSipDomainName(false)), 50u);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_FAILOVER, CHANGE_SYSTEM_OPTIONS, 0));
}

// Checksums of the named pictures are worked out inside the given folder: 1 + 2 = 3 for logo.png,
// and 0 for the name that points to the parent, although a file exists there. The resend goes to
// control panels 1 and 3 and skips the SIP device.
TEST(ConfigurationDataTest, StoreUserInterfaceSettingsResendsToControlPanels)
{
    TempDir root;
    const std::string graphics = root.File("Graphics Files");
    ASSERT_TRUE(CreateDirectories(graphics));
    WriteWholeFile(graphics + "/logo.png", "\x01\x02");
    WriteWholeFile(root.File("secret.png"), "secret");
    FakeClock clock;
    auto config = MakeConfiguration();
    config->AddClientLabel(1, 10);    // control panel
    config->AddClientLabel(2, 100);   // SIP device
    config->AddClientLabel(3, 49);    // control panel

    UserInterfaceSettings record = config->GetUserInterfaceSettings();
    record.logoFileName.Set(u"logo.png");
    record.selectorBackgroundFileName.Set(u"../secret.png");   // a name from a peer stays in its folder
    std::memset(&record.selectorWindowBackgroundFileName, 0x41, sizeof record.selectorWindowBackgroundFileName);
    EXPECT_FALSE(config->ApplyUserInterfaceSettings(&record, 201, graphics));
    ASSERT_TRUE(config->ApplyUserInterfaceSettings(&record, sizeof record, graphics));

    const UserInterfaceSettings& ui = config->GetUserInterfaceSettings();
    EXPECT_EQ(ui.logoChecksum, 3);
    EXPECT_EQ(ui.selectorBackgroundChecksum, 0);
    EXPECT_EQ(ui.selectorWindowBackgroundFileName.Length(), 20u);
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_USER_INTERFACE_SETTINGS, 1));
    EXPECT_FALSE(config->IsClientResendFlagSet(RESEND_USER_INTERFACE_SETTINGS, 2));
    EXPECT_TRUE(config->IsClientResendFlagSet(RESEND_USER_INTERFACE_SETTINGS, 3));
    EXPECT_TRUE(config->IsSavePending());
}

// The setters differ in what they raise. Codec and sample rate ask for a reinitialize, the gain
// step for a resolve, and all three mark the settings as changed; the codec setter leaves the
// settings resend flag alone. Reading a flag with TestAndClear also removes it, so each step
// starts from what the checks before it left, and their order matters.
TEST(ConfigurationDataTest, ChangeTrackedAudioSetters)
{
    FakeClock clock;
    auto config = MakeConfiguration();
    config->ActivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);

    // Client 4 was not created, so its record is zero and setting codec 0 changes nothing.
    config->SetAudioCodec(4, 0);   // unchanged
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_DATA_PROCESSING));
    config->SetAudioCodec(4, 3);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_REINITIALIZE, 4));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_SETTINGS, 4));
    EXPECT_FALSE(config->IsClientResendFlagSet(RESEND_AUDIO_SETTINGS, 4));
    uint8_t codec;
    // The result tells whether the client's value equals the template's, not whether the call
    // worked: codec 3 against the template's 1 gives false, while the value is still delivered.
    EXPECT_FALSE(config->GetAudioCodec(4, codec));
    EXPECT_EQ(codec, 3);

    config->SetAudioOutputLevelGainStep(4, 2);
    EXPECT_TRUE(config->TestAndClearClientResendFlag(RESEND_RESOLVE_AUDIO, 4));
    EXPECT_TRUE(config->TestAndClearClientResendFlag(RESEND_AUDIO_SETTINGS, 4));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_RESOLVE, 4));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_SETTINGS, 4));
    int8_t step;
    EXPECT_FALSE(config->GetClientOutputGainStep(4, step));
    EXPECT_EQ(step, 2);

    config->SetAudioEncodeSampleRate(4, 16000);
    EXPECT_TRUE(config->TestAndClearClientResendFlag(RESEND_REINITIALIZE_AUDIO, 4));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_REINITIALIZE, 4));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_SETTINGS, 4));
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_DATA_PROCESSING));

    // The template changes alone, and flags nothing.
    config->SetAudioCodec(-1, 5);
    config->SetAudioOutputLevelGainStep(-1, 2);
    EXPECT_FALSE(config->AnyChangeFlag(CHANGE_SLOT_DATA_PROCESSING));
    // The client's gain step has not changed, but the template moved to 2 and now matches it.
    // Asked about the template itself, the answer is false, with the value filled in.
    EXPECT_TRUE(config->GetClientOutputGainStep(4, step));
    EXPECT_FALSE(config->GetClientOutputGainStep(-1, step));
    EXPECT_EQ(step, 2);

    config->SetRtpAudioPort(4, 40000);
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_AUDIO_SETTINGS, 4));
    EXPECT_TRUE(config->TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_ANY_AUDIO_SETTINGS, 0));
    EXPECT_TRUE(config->IsSavePending());
}

// The option bytes mean different things for each device class, so these accessors go by the
// client's type to choose a field, or do nothing. Some checks read raw bytes or another layout on
// purpose, to see that a neighbouring meaning was not overwritten.
TEST(ConfigurationDataTest, OptionAccessorsFollowTheClientsDeviceClass)
{
    auto config = MakeConfiguration();
    config->AddClientLabel(1, 12);    // control panel
    const int sipLabel = config->AddClientLabel(2, 104);   // SIP trunk
    config->AddClientLabel(3, 150);   // RTSP video source
    config->AddClientLabel(4, 52);    // device interface

    config->SetVoiceActivityDetectionTime(1, 300);
    config->SetVoiceActivityDetectionTime(2, 300);
    const ClientOptions& panel = *config->GetClientOptionsBlock(1);
    const ClientOptions& sip = *config->GetClientOptionsBlock(2);
    EXPECT_EQ(panel.panel.voiceActivityDetectionTime, 300);
    EXPECT_EQ(panel.panel.voiceActivityDetectionTimeByte, 255);
    EXPECT_EQ(Copy(sip.sip.voiceActivityDetectionTime), 300);
    EXPECT_EQ(sip.bytes[1], 0);   // the SIP layout's port is not touched
    uint16_t ms;
    EXPECT_FALSE(config->GetVoiceActivityDetectionTime(2, ms));
    // One call on the template index makes both clients compare equal, so the SIP side follows a
    // setting on -1 as well.
    config->SetVoiceActivityDetectionTime(-1, 300);
    EXPECT_TRUE(config->GetVoiceActivityDetectionTime(1, ms));
    EXPECT_TRUE(config->GetVoiceActivityDetectionTime(2, ms));

    // The video layout keeps its URI where the panel layout keeps voice-activity times.
    config->SetRtspUri(3, "camera.local/stream/with/a/longer/path");
    config->SetVoiceActivityDetectionTime(3, 500);
    config->SetVoiceActivityDetectionOffDelay(3, 500);
    EXPECT_EQ(config->GetClientOptionsBlock(3)->video.rtspUri.View(), "camera.local/stream/with/a/longer/path");

    // The same setting has two homes: byte 0 in the video source's record and byte 21 in the
    // control panel's.
    config->SetRtspStreamingMethod(3, 2);
    config->SetRtspStreamingMethod(1, 1);
    config->SetRtspStreamingMethod(9, 1);   // no label: nothing
    EXPECT_EQ(config->GetClientOptionsBlock(3)->bytes[0], 2);
    EXPECT_EQ(config->GetClientOptionsBlock(1)->bytes[21], 1);
    EXPECT_EQ(config->GetClientOptionsBlock(9)->bytes[21], 0);

    // For the control panel of type 12 this is bit 0x40 of the display flags; for the device
    // interface of type 52 it is the value 1 in a separate field, and 0x40 stays clear.
    config->SetGeoMappingDisable(1, true);
    config->SetGeoMappingDisable(4, true);
    EXPECT_EQ(config->GetClientOptionsBlock(1)->panel.displayFlags & 0x40, 0x40);
    EXPECT_EQ(config->GetClientOptionsBlock(4)->panel.displayFlags & 0x40, 0);
    EXPECT_EQ(config->GetClientOptionsBlock(4)->panel.geoMappingFlags, 1);

    config->SetAutoAnswerDelayTime(1, 700);   // not a SIP device: nothing
    config->SetAutoAnswerDelayTime(2, 700);
    // Reads the panel client's bytes through the SIP layout, to see that the ignored call wrote
    // nothing where a SIP device keeps its delay.
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(1)->sip.autoAnswerDelayTime), 0);
    EXPECT_FALSE(config->GetAutoAnswerDelayTime(2, ms));
    EXPECT_EQ(ms, 700);
    // ms still holds 700 from the call above, so the 0 shows that the getter writes its output
    // even for a client that has no such delay.
    EXPECT_FALSE(config->GetAutoAnswerDelayTime(1, ms));
    EXPECT_EQ(ms, 0);

    // Buttons 0 and 6 are bits of the mask, 0x01 + 0x40 = 0x41. Button 7 is kept elsewhere, as bit
    // 0x08 of the display flags.
    config->SetClientButtonEnabled(-1, 0, true);
    config->SetClientButtonEnabled(-1, 6, true);
    config->SetClientButtonEnabled(-1, 7, true);
    EXPECT_EQ(config->GetClientOptionsBlock(-1)->panel.buttonMask, 0x41);
    EXPECT_EQ(config->GetClientOptionsBlock(-1)->panel.displayFlags & 0x08, 0x08);

    config->SetSipInboundSessionActivation(2, 0);
    config->SetSipOutboundSessionDeactivation(2, 1);
    EXPECT_TRUE(config->IsSipInboundActivationDisabled(2));
    EXPECT_FALSE(config->IsSipOutboundActivationOnTalkSelector(2));   // clients start from zero
    // Activation sits in the low half of the byte and deactivation in the high half: activation
    // untouched at 0 and deactivation 1 give 0x10.
    EXPECT_EQ(config->GetClientOptionsBlock(2)->sip.outboundSession, 0x10);
    // Index -1 answers from the SIP defaults, inbound 0x11 and outbound 0x22, whose low halves are
    // 1 for call received and 2 for talk selector.
    EXPECT_TRUE(config->IsSipInboundActivationOnCallReceived(-1));
    EXPECT_TRUE(config->IsSipOutboundActivationOnTalkSelector(-1));

    // The length follows the layout: 550 bytes for a SIP client and the SIP template, 250 for a
    // panel client and the panel template.
    size_t length;
    config->GetClientOptionsBlock(2, &length);
    EXPECT_EQ(length, 550u);
    config->GetClientOptionsBlock(1, &length);
    EXPECT_EQ(length, 250u);
    config->GetClientOptionsBlock(-2, &length);
    EXPECT_EQ(length, 550u);
    config->GetClientOptionsBlock(-1, &length);
    EXPECT_EQ(length, 250u);

    EXPECT_TRUE(config->IsControlPanelLabel(1));
    EXPECT_TRUE(config->IsSipDeviceLabel(sipLabel));
    EXPECT_TRUE(config->IsRtspVideoSourceLabel(3));
    EXPECT_TRUE(config->IsDeviceInterfaceLabel(4));
    EXPECT_FALSE(config->IsControlPanelLabel(9));
}

// Setters for values that only a client has drop the template indexes as well, so the first loop
// includes -1 and -2. The setters in the second loop also serve templates, so it tries only -3 and
// 1000, just outside the range they take.
TEST(ConfigurationDataTest, ClientOnlyAccessorsIgnoreOtherIndexes)
{
    auto config = MakeConfiguration();
    config->SetClientLoginName(7, u"operator seven");
    config->SetClientLoginPassword(2, u"password-that-is-far-too-long");
    EXPECT_EQ(config->GetClientLoginName(7), u"operator seven");
    EXPECT_EQ(config->GetCredentials(2)->loginPassword.Length(), 20u);
    EXPECT_EQ(config->GetCredentialsCount(), 8);

    for (int index : {-1, -2, 1000, 32767}) {
        config->SetClientLoginName(index, u"x");
        config->SetRtpAudioPort(index, 5);
        config->SetSipTargetUserName(index, "x");
        config->SetRtspUri(index, "x");
        config->SetLastConnectTime(index, 5);
        EXPECT_EQ(config->GetClientLoginName(index), u"");
    }
    for (int index : {-3, 1000}) {
        config->SetAudioCodec(index, 9);
        config->SetConnectionTimeout(index, 1);
        config->SetSipRegistrationExpirationTime(index, 1);
        EXPECT_EQ(config->GetAudioSettingsBlock(index), nullptr);
        EXPECT_EQ(config->GetClientOptionsBlock(index), nullptr);
        EXPECT_EQ(config->GetSelectorAssignmentsBlock(index), nullptr);
    }
    // The master name, the count and the panel template would show a write that had landed at -1.
    EXPECT_EQ(config->GetCredentials(-1)->loginName.Get(), u"admin");
    EXPECT_EQ(config->GetCredentialsCount(), 8);
    EXPECT_EQ(config->GetLastConnectTimesSize(), 0);
    EXPECT_EQ(config->GetClientOptionsBlock(-1)->panel.connectionTimeout, 3500);
}

TEST(ConfigurationDataTest, SelectorListHeaderAccessors)
{
    auto config = MakeConfiguration();
    config->SetSelectorsPerRow(-1, 6);
    config->SetSelectorActivation(5, 1, 10042);
    config->SetDefaultSelectorAssignmentsToLatchDisable(5, true);
    EXPECT_EQ(config->GetSelectorAssignmentsBlock(-1)->selectorsPerRow, 6);
    size_t length;
    const SelectorAssignments* list = config->GetSelectorAssignmentsBlock(5, &length);
    EXPECT_EQ(list->selectorActivation, 1);
    EXPECT_EQ(list->activationLabel, 10042);
    EXPECT_EQ(list->flags, 1);
    // The list is empty, so 28 bytes are the header alone, without entries.
    EXPECT_EQ(length, 28u);
}

}  // namespace
