// Consoles read and change configuration records; what one console changes reaches the others on
// their next turn and is not sent back to it; options that need a restart request one.

#include "adminsessionfixture.h"

namespace {

using ExchangeTest = AdminSessionTest;

TEST_F(ExchangeTest, ALabelChangeReachesTheOtherConsoleButIsNotEchoed)
{
    TestConsole& a = MasterConsole();
    TestConsole& b = MasterConsole();
    // A copy of the stored record: the test changes one field and sends the whole record back, so
    // the other fields arrive as they were.
    LabelInfo label = *Config()->GetLabelInfo(LabelOf(kNoPrivileges));
    label.selectorName.Set(u"Renamed");
    a.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(LabelOf(kNoPrivileges)), label);

    // The change goes in under one message ID and comes out to the other console under another,
    // with the label's ID as parameter in both.
    const FramedMessage pushed = b.Read();
    EXPECT_EQ(pushed.id, CONFIGURATION_DATA_LABEL_LIST_UPDATE);
    EXPECT_EQ(pushed.parameter, LabelOf(kNoPrivileges));
    EXPECT_EQ(RecordOf<LabelInfo>(pushed).selectorName.Get(), u"Renamed");
    // RoundTrip returns the first message that arrives. An echo of the change would have been
    // queued before the reply and would show here as a wrong ID.
    EXPECT_EQ(RoundTrip(a).id, ADMIN_GET_DEBUG_FILTER_RESPONSE) << "nothing came back to the sender first";
    EXPECT_TRUE(a.IsQuiet());
    EXPECT_EQ(services.CountLogLines("[admin]: System Configuration changed ... 'Renamed' updated"), 1u);
    // The change is in memory at once; writing it out is left to a pending save.
    EXPECT_TRUE(Config()->IsSavePending());
}

TEST_F(ExchangeTest, SystemOptionsAndUserInterfaceSettingsGoToOtherConsolesOnly)
{
    TestConsole& a = MasterConsole();
    TestConsole& b = MasterConsole();
    SystemOptions options = Config()->GetSystemOptions();
    // Four different bytes, so that a swapped or shifted field would show in the comparison.
    options.voiceActivityIndicationTextColor = 0x11223344;
    a.SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
    UserInterfaceSettings settings = Config()->GetUserInterfaceSettings();
    settings.selectorVerticalSpacing = 7;
    a.SendRecord(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, settings);

    const std::vector<FramedMessage> pushed = b.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS);
    // Asserted rather than expected, because pushed[0] and pushed[1] are read below. The order is
    // the one in which the first console sent its changes.
    ASSERT_EQ(Ids(pushed), (std::vector<uint16_t>{CONFIGURATION_DATA_SYSTEM_OPTIONS,
                                                  CONFIGURATION_DATA_USER_INTERFACE_SETTINGS}));
    EXPECT_EQ(Copy(RecordOf<SystemOptions>(pushed[0]).voiceActivityIndicationTextColor), 0x11223344u);
    EXPECT_EQ(Copy(RecordOf<UserInterfaceSettings>(pushed[1]).selectorVerticalSpacing), 7);
    EXPECT_EQ(RoundTrip(a).id, ADMIN_GET_DEBUG_FILTER_RESPONSE);
    EXPECT_TRUE(services.restarts.empty()) << "colours need no restart";
}

TEST_F(ExchangeTest, CredentialChangesArriveOnePerClient)
{
    TestConsole& a = MasterConsole();
    // A standard session on purpose: what it is sent of a password differs from what is stored.
    TestConsole& b = StandardConsole();
    LoginCredentials credentials = *Config()->GetCredentials(kNoPrivileges);
    credentials.loginPassword.Set(u"new-pass");
    // The parameter is 0, so the client is taken from the record itself. The message pushed to the
    // other console does carry the client in its parameter.
    a.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, credentials);

    const FramedMessage pushed = b.Read();
    EXPECT_EQ(pushed.id, CONFIGURATION_DATA_CLIENT_CREDENTIALS);
    EXPECT_EQ(pushed.parameter, kNoPrivileges);
    // The standard console sees eight asterisks, while the configuration checked below holds the
    // new password.
    EXPECT_EQ(RecordOf<LoginCredentials>(pushed).loginPassword.Get(), u"********");
    EXPECT_TRUE(a.IsQuiet());
    EXPECT_EQ(Config()->GetCredentials(kNoPrivileges)->loginPassword.Get(), u"new-pass");
    EXPECT_EQ(services.CountLogLines("[admin]: System Configuration changed ... 'radio' login credentials updated"), 1u);
}

TEST_F(ExchangeTest, SystemOptionsRequestTheRestartsTheirChangesNeed)
{
    struct Case {
        const char* what;
        void (*change)(SystemOptions&);
        size_t serverRestarts;
        int sipRestarts;
        int failbackRestarts;
    };
    // Each change is worked out from the stored value, so it is a real change whatever that value
    // is. The minute wraps to stay in range: 59 becomes (59 + 1) % 60 = 0.
    const Case cases[] = {
        {"data port", [](SystemOptions& o) { o.primaryServerDataPort = uint16_t(o.primaryServerDataPort + 1); }, 1, 0, 0},
        {"audio port", [](SystemOptions& o) { o.primaryServerAudioPort = uint16_t(o.primaryServerAudioPort + 1); }, 1, 0, 0},
        {"SIP domain", [](SystemOptions& o) { o.sipDomainName.Set("sip.example"); }, 0, 1, 0},
        {"SIP port and mix rate", [](SystemOptions& o) {
             // Two changes in one message. Together they ask for one server restart and one SIP
             // restart, not for one restart of each kind per field.
             o.primaryServerSipPort = uint16_t(o.primaryServerSipPort + 1);
             o.audioMixSampleRate = o.audioMixSampleRate == 16000 ? 32000 : 16000;
         }, 1, 1, 0},
        {"failback minute", [](SystemOptions& o) { o.failoverAutomaticFailbackMinute = uint16_t((o.failoverAutomaticFailbackMinute + 1) % 60); }, 0, 0, 1},
    };
    TestConsole& console = MasterConsole();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counters add up over the cases, so they are cleared before each one. They are
        // cleared and read under the services' lock.
        services.Locked([&] {
            services.restarts.clear();
            services.sipRestarts = services.failbackRestarts = 0;
        });
        // Read anew on each turn, because the earlier cases have been stored. A copy taken before
        // the loop would undo them and request their restarts again.
        SystemOptions options = Config()->GetSystemOptions();
        c.change(options);
        console.SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
        // The reply comes after the options have been dealt with. Without waiting for it the
        // counters could be read too early.
        RoundTrip(console);
        services.Locked([&] {
            EXPECT_EQ(services.restarts.size(), c.serverRestarts);
            // The size check above does not stop the test, so the first entry is read only if
            // there is one.
            if (!services.restarts.empty()) {
                EXPECT_EQ(services.restarts[0], 1000);
            }
            EXPECT_EQ(services.sipRestarts, c.sipRestarts);
            EXPECT_EQ(services.failbackRestarts, c.failbackRestarts);
        });
    }
}

TEST_F(ExchangeTest, SystemOptionsGoOnToLoggedInPanelsAndDeviceInterfaces)
{
    services.Locked([&] {
        // Three clients are logged in, but only the first two are given a version; the SIP line
        // must be left out of the forwarding.
        services.loggedIn = {kStandardAdmin, kNoPrivileges, kSipLine};
        services.clientVersions = {{kStandardAdmin, 0x22000162}, {kNoPrivileges, 0x22000262}};   // 2.2.0-1, 2.2.0-2
    });
    TestConsole& console = MasterConsole();
    // The options are sent unchanged and are still passed on to the clients.
    console.SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, Config()->GetSystemOptions());
    RoundTrip(console);
    services.Locked([&] {
        // The assertion leaves only this lambda, which is enough to protect the indexing below.
        ASSERT_EQ(services.clientMessages.size(), 2u) << "not to the SIP line";
        EXPECT_EQ(services.clientMessages[0].client, kStandardAdmin);
        // The same options go out in two lengths: 50 bytes to the client at 2.2.0-1 and 1200 to
        // the one at 2.2.0-2.
        EXPECT_EQ(services.clientMessages[0].length, 50u);
        EXPECT_EQ(services.clientMessages[1].client, kNoPrivileges);
        EXPECT_EQ(services.clientMessages[1].length, 1200u);
    });
}

TEST_F(ExchangeTest, RecordRequestsAnswerWithTheRecordOfTheirSize)
{
    struct Case {
        uint16_t request, reply;
        int index;
        size_t size;
    };
    int position = -1;
    // Inserted before the table is built, because the last case computes its expected size from
    // the selector count at that moment.
    Config()->InsertSelector(kStandardAdmin, position, kPartyLine, SELECTOR_MODE_TALK);
    // Negative indices ask for templates: -1 answers in the size of the desk client's options,
    // 250, and -2 in that of the SIP line's, 550. Index 700 shows that a client which was not set
    // up still gets a reply of 250 bytes, so the console is not left waiting.
    const Case cases[] = {
        {ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST, CONFIGURATION_DATA_AUDIO_SETTINGS, -1, 50},
        {ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST, CONFIGURATION_DATA_AUDIO_SETTINGS, kStandardAdmin, 50},
        {ADMIN_CLIENT_OPTIONS_REQUEST, CONFIGURATION_DATA_CLIENT_OPTIONS, -1, 250},
        {ADMIN_CLIENT_OPTIONS_REQUEST, CONFIGURATION_DATA_CLIENT_OPTIONS, -2, 550},
        {ADMIN_CLIENT_OPTIONS_REQUEST, CONFIGURATION_DATA_CLIENT_OPTIONS, kStandardAdmin, 250},
        {ADMIN_CLIENT_OPTIONS_REQUEST, CONFIGURATION_DATA_CLIENT_OPTIONS, kSipLine, 550},
        {ADMIN_CLIENT_OPTIONS_REQUEST, CONFIGURATION_DATA_CLIENT_OPTIONS, 700, 250},
        {ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, kStandardAdmin,
         SelectorAssignmentsSize(Config()->GetSelectorCount(kStandardAdmin))},
    };
    TestConsole& console = StandardConsole();
    for (const Case& c : cases) {
        // The index travels as an unsigned 16-bit parameter: -1 goes out as 0xFFFF and -2 as
        // 0xFFFE. The cast to int16_t below turns the echoed parameter back into the index.
        console.Send(c.request, uint16_t(c.index));
        const FramedMessage reply = console.Read();
        EXPECT_EQ(reply.id, c.reply) << c.request << " " << c.index;
        EXPECT_EQ(int16_t(reply.parameter), c.index);
        EXPECT_EQ(reply.payload.size(), c.size) << c.request << " " << c.index;
    }
}

TEST_F(ExchangeTest, ClientRecordsAndTemplatesAreStored)
{
    TestConsole& console = StandardConsole();
    AudioSettings audio = *Config()->GetAudioSettingsBlock(kStandardAdmin);
    audio.jitterBufferSize = 123;
    console.SendRecord(CONFIGURATION_DATA_AUDIO_SETTINGS, kStandardAdmin, audio);
    AudioSettings defaults = *Config()->GetAudioSettingsBlock(-1);
    defaults.jitterBufferSize = 77;
    // Sent after the desk client's own record. The new default of 77 reaches the client that had
    // no setting of its own here, while the desk client must keep its 123.
    console.SendRecord(CONFIGURATION_DATA_DEFAULT_AUDIO_SETTINGS, 1, defaults);
    RoundTrip(console);
    EXPECT_EQ(Copy(Config()->GetAudioSettingsBlock(kStandardAdmin)->jitterBufferSize), 123);
    EXPECT_EQ(Copy(Config()->GetAudioSettingsBlock(-1)->jitterBufferSize), 77);
    EXPECT_EQ(Copy(Config()->GetAudioSettingsBlock(kNoPrivileges)->jitterBufferSize), 77) << "propagated";
    EXPECT_EQ(services.CountLogLines("[operator]: System Configuration changed ... 'Desk' Audio Settings updated"), 1u);
}

TEST_F(ExchangeTest, AChangeThatLeavesTheStoredRecordAsItWasWritesNoActivityLine)
{
    TestConsole& console = StandardConsole();
    // The stored record is sent back byte for byte, so the update is accepted but changes nothing.
    console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(LabelOf(kNoPrivileges)), *Config()->GetLabelInfo(LabelOf(kNoPrivileges)));
    // The label's first bytes laid over what is stored leave it as it was too.
    const std::vector<uint8_t> labelBytes = BytesOf(*Config()->GetLabelInfo(LabelOf(kNoPrivileges)));
    // Only 40 bytes are sent. A short record replaces just the bytes it has, and the rest of the
    // stored label stays.
    console.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(LabelOf(kNoPrivileges)),
                 std::vector<uint8_t>(labelBytes.begin(), labelBytes.begin() + 40));
    console.SendRecord(CONFIGURATION_DATA_AUDIO_SETTINGS, kStandardAdmin, *Config()->GetAudioSettingsBlock(kStandardAdmin));
    console.SendRecord(CONFIGURATION_DATA_CLIENT_OPTIONS, kStandardAdmin, *Config()->GetClientOptionsBlock(kStandardAdmin));
    console.SendRecord(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, kStandardAdmin,
                       *Config()->GetSelectorAssignmentsBlock(kStandardAdmin));
    // Waits until the five updates have been handled; counting earlier could find no lines simply
    // because nothing had happened yet.
    RoundTrip(console);
    EXPECT_EQ(services.CountLogLines("System Configuration changed"), 0u);

    // The counterpart of the zero above: the same kinds of message do write a line once a field
    // differs.
    AudioSettings audio = *Config()->GetAudioSettingsBlock(kStandardAdmin);
    audio.jitterBufferSize = 123;
    console.SendRecord(CONFIGURATION_DATA_AUDIO_SETTINGS, kStandardAdmin, audio);
    LabelInfo label = *Config()->GetLabelInfo(LabelOf(kNoPrivileges));
    label.selectorName.Set(u"Renamed");
    console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(LabelOf(kNoPrivileges)), label);
    RoundTrip(console);
    EXPECT_EQ(services.CountLogLines("[operator]: System Configuration changed ... 'Desk' Audio Settings updated"), 1u);
    EXPECT_EQ(services.CountLogLines("[operator]: System Configuration changed ... 'Renamed' updated"), 1u);
    // Two in all, so the five updates without effect have not written a line late either.
    EXPECT_EQ(services.CountLogLines("System Configuration changed"), 2u);
}

TEST_F(ExchangeTest, ANewClientLabelGetsItsAudioRings)
{
    TestConsole& console = MasterConsole();
    const int labelId = 12000;
    // 12000 is the label's ID and 42 the client behind it. Audio rings belong to the client, which
    // is why 42 is asked for below.
    const LabelInfo label = MakeLabelRecord(labelId, 0, 0, CATEGORY_CLIENT, 42, 10, u"New");
    console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, labelId, label);
    RoundTrip(console);
    ASSERT_NE(Config()->GetLabelInfo(labelId), nullptr);
    EXPECT_TRUE(services.HasAudioRings(42));
}

TEST_F(ExchangeTest, DeletingALoggedInPanelDisablesItAndLeavesItsRingsToItsLogout)
{
    // Nothing takes the client off this list again, so the deletion cannot see it log out.
    services.Locked([&] { services.loggedIn = {kNoPrivileges}; });
    TestConsole& console = MasterConsole();
    // The first client is logged in and the second is not, so both ways through a deletion are
    // covered by one test.
    console.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(LabelOf(kNoPrivileges)));
    console.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(LabelOf(kSipLine)));
    // The first deletion waits out the logout that never comes.
    EXPECT_EQ(RoundTrip(console).id, ADMIN_GET_DEBUG_FILTER_RESPONSE);
    // The label goes even though its client could not be terminated; the failure is only logged.
    EXPECT_EQ(Config()->GetLabelInfo(LabelOf(kNoPrivileges)), nullptr);
    EXPECT_EQ(Config()->GetLabelInfo(LabelOf(kSipLine)), nullptr);
    EXPECT_EQ(capture.Count("[Radio] ***ERROR*** Failed to terminate Client 3"), 1u);
    services.Locked([&] {
        // Both clients' rings are handed over to be freed after the logout, in the order of the
        // deletions, and not freed on the spot.
        EXPECT_EQ(services.ringsFreedAfterLogout, (std::vector<int>{kNoPrivileges, kSipLine}));
        // Only the SIP line has to be taken out of the SIP clients as well.
        EXPECT_EQ(services.removedSipClients, std::vector<int>{kSipLine});
    });
    EXPECT_EQ(services.CountLogLines("[admin]: System Configuration changed ... 'Radio' deleted"), 1u);
}

TEST_F(ExchangeTest, AMasterClientIsDeletedOnlyByAMasterAndEveryOtherConsoleLearnsOfADeletion)
{
    TestConsole& standard = StandardConsole();
    TestConsole& master = MasterConsole();
    standard.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(LabelOf(kMasterAdmin)));
    // A refusal is not answered, so the round trip is what shows that the request has been handled
    // before the label is checked.
    RoundTrip(standard);
    EXPECT_NE(Config()->GetLabelInfo(LabelOf(kMasterAdmin)), nullptr);
    EXPECT_EQ(capture.Count("ADMIN_LABEL_INFO_DELETE refused: it needs master administrator privileges"), 1u);
    EXPECT_EQ(services.CountLogLines("deleted"), 0u);
    EXPECT_TRUE(master.IsQuiet()) << "nothing changed";

    // The other console is sent the deletion alone; the deleting console has removed the label
    // itself and is sent nothing.
    standard.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(LabelOf(kNoPrivileges)));
    RoundTrip(standard);
    EXPECT_EQ(Config()->GetLabelInfo(LabelOf(kNoPrivileges)), nullptr);
    // Read returns the oldest message waiting, so anything pushed for the refused deletion would
    // turn up here instead.
    const FramedMessage deleted = master.Read();
    EXPECT_EQ(deleted.id, ADMIN_LABEL_INFO_DELETE);
    EXPECT_EQ(deleted.parameter, LabelOf(kNoPrivileges));
    EXPECT_TRUE(master.IsQuiet());
    EXPECT_TRUE(standard.IsQuiet());
    EXPECT_EQ(services.CountLogLines("System Configuration changed ... 'Radio' deleted"), 1u);
}

TEST_F(ExchangeTest, OnlyMasterSessionsChangeWhatIsReservedToTheMaster)
{
    TestConsole& console = StandardConsole();
    SystemOptions options = Config()->GetSystemOptions();
    options.primaryServerDataPort = 4321;
    // From here on seven requests go out in a row without waiting, and each must leave things as
    // they are.
    console.SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
    console.Send(ADMIN_SYSTEM_RESTART_REQUEST, 0, {0});
    console.Send(ADMIN_FORCE_FAILOVER, 0, {0});
    // Two different accounts are tried: this one, whose password is "secret", and below it the
    // client kMasterAdmin with "chief-pass".
    LoginCredentials master = *Config()->GetCredentials(kMasterAdministrator);
    master.loginPassword.Set(u"taken");
    console.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, master);
    LoginCredentials chief = *Config()->GetCredentials(kMasterAdmin);
    chief.loginPassword.Set(u"taken");
    console.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, chief);
    // Privileges are tried in both directions: a standard client must not be raised to master, nor
    // a master client lowered to standard.
    LabelInfo promoted = *Config()->GetLabelInfo(LabelOf(kStandardAdmin));
    promoted.privileges = MASTER_PRIVILEGES;
    console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(LabelOf(kStandardAdmin)), promoted);
    LabelInfo demoted = *Config()->GetLabelInfo(LabelOf(kMasterAdmin));
    demoted.privileges = STANDARD_PRIVILEGES;
    console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(LabelOf(kMasterAdmin)), demoted);
    // One round trip is enough for all seven, since messages on one connection are handled in the
    // order they were sent.
    RoundTrip(console);

    EXPECT_NE(Config()->GetSystemOptions().primaryServerDataPort, 4321);
    EXPECT_EQ(Config()->GetCredentials(kMasterAdministrator)->loginPassword.Get(), u"secret");
    EXPECT_EQ(Config()->GetCredentials(kMasterAdmin)->loginPassword.Get(), u"chief-pass");
    EXPECT_EQ(Copy(Config()->GetLabelInfo(LabelOf(kStandardAdmin))->privileges), STANDARD_PRIVILEGES);
    EXPECT_EQ(Copy(Config()->GetLabelInfo(LabelOf(kMasterAdmin))->privileges), MASTER_PRIVILEGES);
    // The restart and the failover leave no trace in the configuration, so they are checked at the
    // services that would have carried them out.
    services.Locked([&] {
        EXPECT_TRUE(services.restarts.empty());
        EXPECT_EQ(services.forcedFailovers, 0);
    });
    // Three refusals of the master's own requests, and one line for the four refused changes of
    // labels and credentials, which any logged-in console may repeat at will.
    EXPECT_EQ(capture.Count("needs master administrator privileges"), 4u);
}

TEST_F(ExchangeTest, RefusedChangesWriteHeldBackActivityLinesAndNoConsoleResetsTheDirectory)
{
    TestConsole& master = MasterConsole();
    TestConsole& console = StandardConsole();
    const int labelsBefore = Config()->GetLocalLabelCount(CATEGORY_CLIENT);
    // Not even the master resets the directory, nor stores under an ID that is no label.
    LabelInfo any = *Config()->GetLabelInfo(LabelOf(kStandardAdmin));
    // 0xFFFF is -1 as a signed 16-bit number, which is how the activity line below names it. These
    // three updates and the deletion after them make four refusals.
    for (uint16_t parameter : {uint16_t(0xFFFF), uint16_t(5000), uint16_t(30000)})
        master.SendRecord(ADMIN_CLIENT_INFO_UPDATE, parameter, any);
    master.Send(ADMIN_LABEL_INFO_DELETE, 0xFFFF);
    RoundTrip(master);
    EXPECT_EQ(Config()->GetLocalLabelCount(CATEGORY_CLIENT), labelsBefore);
    // The count above covers client labels only, so a label of another kind is checked too.
    EXPECT_NE(Config()->GetLabelInfo(kPartyLine), nullptr);

    // A flood of refusals writes one activity line per interval, which counts those held back.
    LabelInfo chief = *Config()->GetLabelInfo(LabelOf(kMasterAdmin));
    chief.selectorName.Set(u"Mine");
    // Twenty more refusals, now from the other console and for a label that does exist.
    for (int i = 0; i < 20; ++i)
        console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(LabelOf(kMasterAdmin)), chief);
    RoundTrip(console);
    EXPECT_EQ(Config()->GetLabelInfo(LabelOf(kMasterAdmin))->selectorName.Get(), u"Chief");
    // The one line was written by the master's first refusal. The operator's twenty fall into the
    // same interval, so the limit is shared by the consoles and not kept for each one.
    EXPECT_EQ(services.CountLogLines("change refused"), 1u);
    EXPECT_EQ(services.CountLogLines("[admin]: ***WARNING*** System Configuration change refused ... "
                                     "ADMIN_CLIENT_INFO_UPDATE for -1: it names neither a label nor a client "
                                     "(0 such lines held back)"),
              1u);
    // Moves the test clock on by one interval, so that the next refusal is written without a real
    // wait.
    clock.Advance(CLogRate::kDefaultIntervalMs);
    console.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(LabelOf(kMasterAdmin)));
    RoundTrip(console);
    // The master's 4 refusals and the operator's 20 make 24. The first was written with 0 held
    // back, and the other 23 are counted in this line, which the 25th refusal writes.
    EXPECT_EQ(services.CountLogLines("[operator]: ***WARNING*** System Configuration change refused ... "
                                     "ADMIN_LABEL_INFO_DELETE for 11001: it needs master administrator privileges "
                                     "(23 such lines held back)"),
              1u);
    EXPECT_EQ(services.CountLogLines("NO LABEL"), 0u);
}

TEST_F(ExchangeTest, AStandardSessionSendingTheMaskKeepsThePassword)
{
    TestConsole& console = StandardConsole();
    LoginCredentials radio = *Config()->GetCredentials(kNoPrivileges);
    radio.loginName.Set(u"radio2");
    // The mask is what a standard session is shown in place of a password. A console that edits
    // only the login name sends it back with the record, so it has to mean "unchanged".
    radio.loginPassword.Set(u"********");
    console.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, radio);
    LoginCredentials desk = *Config()->GetCredentials(kStandardAdmin);
    // Any other text is a real change and is stored, from the same kind of session.
    desk.loginPassword.Set(u"changed");
    console.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, desk);
    RoundTrip(console);
    // The rest of the record is still taken: the login name changes while the masked password
    // stays.
    EXPECT_EQ(Config()->GetCredentials(kNoPrivileges)->loginName.Get(), u"radio2");
    EXPECT_EQ(Config()->GetCredentials(kNoPrivileges)->loginPassword.Get(), u"radio-pass");
    EXPECT_EQ(Config()->GetCredentials(kStandardAdmin)->loginPassword.Get(), u"changed");
}

TEST_F(ExchangeTest, ServerStopEndsEverySession)
{
    TestConsole& console = MasterConsole();
    // Connected but not logged in. It counts as a session all the same and has to be ended too.
    TestConsole& waiting = Connect();
    // Sessions are counted a little after the connection is made. Refusing before both are there
    // would not test that two running sessions end.
    EXPECT_TRUE(WaitFor([&] { return admission.GetSessionCount(SessionKind::Console) == 2; }));
    // Refusing consoles also ends the sessions that are already open, as the two waits below show.
    admission.SetRefused(SessionKind::Console, true);
    EXPECT_TRUE(console.WaitClosed(30000));
    EXPECT_TRUE(waiting.WaitClosed(30000));
    EXPECT_TRUE(WaitFor([&] { return admission.GetSessionCount(SessionKind::Console) == 0; }));
    // One line for two sessions: the waiting one had no login to end.
    EXPECT_EQ(services.CountLogLines("[admin]: Administrator logout"), 1u);
    // The session's place among the change subscribers must be free again, so that changes are no
    // longer kept for a console that has gone.
    EXPECT_FALSE(Config()->IsChangeSubscriberActive(CHANGE_SLOT_FIRST_CONSOLE));
}

} // namespace
