// Consoles log in with the master administrator's or a client label's credentials, receive the
// configuration in the fixed acceptance order, and are refused with a reason otherwise.

#include "adminsessionfixture.h"

#include "common/applicationmessages.h"
#include "common/domainloginkey.h"

#include <arpa/inet.h>

namespace {

using LoginTest = AdminSessionTest;

// Copies the credentials record out of the payload and returns its password as text. The master
// and the masked sessions both go through it, so the two tests read the same field in the same
// way.
std::u16string PasswordOf(const FramedMessage& credentials)
{
    const LoginCredentials record = RecordOf<LoginCredentials>(credentials);
    return record.loginPassword.Get();
}

TEST_F(LoginTest, MasterReceivesTheWholeConfigurationInTheAcceptanceOrder)
{
    Config()->SetSystemName(SYSTEM_TYPE_KELVO, 3, u"Remote");
    TestConsole& console = Connect();
    const std::vector<FramedMessage> messages = console.Login(u"admin", u"secret");

    // The fifth message is a label update that names no label and opens the list. After it comes
    // one update per label, in the order WalkAllLabels gives, then the two credentials messages
    // and the completion.
    std::vector<uint16_t> expected = {ADMIN_LOGIN_ACCEPTED, CONFIGURATION_DATA_SYSTEM_OPTIONS,
                                      CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, CONFIGURATION_DATA_SYSTEM_LIST,
                                      CONFIGURATION_DATA_LABEL_LIST_UPDATE};
    const std::vector<int> labels = WalkAllLabels(*config);
    expected.insert(expected.end(), labels.size(), CONFIGURATION_DATA_LABEL_LIST_UPDATE);
    expected.insert(expected.end(), {CONFIGURATION_DATA_CLIENT_CREDENTIALS, CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST,
                                     ADMIN_LOGIN_COMPLETE});
    // The sequence must match before anything is indexed below. A short reply would otherwise be
    // read past its end.
    ASSERT_EQ(Ids(messages), expected);

    const AdminLoginAccepted accepted = RecordOf<AdminLoginAccepted>(messages[0]);
    EXPECT_EQ(messages[0].payload.size(), 20u);
    EXPECT_EQ(Copy(accepted.userIndex), -1);
    EXPECT_EQ(accepted.privilege, MASTER_PRIVILEGES);
    EXPECT_EQ(messages[1].payload.size(), 1200u);
    EXPECT_EQ(messages[2].payload.size(), 200u);
    EXPECT_EQ(messages[3].parameter, 1);
    EXPECT_EQ(messages[3].payload.size(), 100u);
    // The cast reads the 16-bit parameter 0xFFFF as -1. Left unsigned, it would compare as 65535.
    EXPECT_EQ(int16_t(messages[4].parameter), -1);
    EXPECT_TRUE(messages[4].payload.empty());
    // Five messages precede the labels, so label i is at 5 + i. With 10 labels they fill 5 to 14,
    // the master's credentials are at 15, the list at 16 and the completion at 17.
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(messages[5 + i].parameter, labels[i]);
        EXPECT_EQ(messages[5 + i].payload.size(), 300u);
    }
    const FramedMessage& master = messages[5 + labels.size()];
    EXPECT_EQ(int16_t(master.parameter), -1);
    EXPECT_EQ(PasswordOf(master), u"secret") << "the master session sees passwords";
    const FramedMessage& list = messages[6 + labels.size()];
    EXPECT_EQ(list.parameter, Config()->GetCredentialsCount());
    // The list packs its entries of 146 bytes without a gap, and the parameter carries their
    // count: 3 entries would make 438 bytes.
    EXPECT_EQ(list.payload.size(), 146u * Config()->GetCredentialsCount());
    EXPECT_TRUE(messages.back().payload.empty());
    EXPECT_EQ(services.CountLogLines("[admin]: Administrator login ...  Version: 5.6.1-1"), 1u);
}

TEST_F(LoginTest, ClientLabelWithConsolePrivilegesLogsInWithoutSeeingPasswords)
{
    TestConsole& console = Connect();
    const std::vector<FramedMessage> messages = console.Login(u"operator", u"op-pass");
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages.back().id, ADMIN_LOGIN_COMPLETE);
    const AdminLoginAccepted accepted = RecordOf<AdminLoginAccepted>(messages[0]);
    EXPECT_EQ(Copy(accepted.userIndex), kStandardAdmin);
    EXPECT_EQ(accepted.privilege, STANDARD_PRIVILEGES);
    // Five messages before the labels and three after them: the same sequence as the master's, so
    // a lower privilege changes what the records contain, not how many there are.
    EXPECT_EQ(messages.size(), 8 + WalkAllLabels(*config).size());

    // Counted from the end, where the number of labels doesn't matter: the completion is last, the
    // credentials list is before it and the master's record before that.
    const FramedMessage& master = messages[messages.size() - 3];
    EXPECT_EQ(PasswordOf(master), u"********");
    const FramedMessage& list = messages[messages.size() - 2];
    // Walks the packed list by its 146-byte stride. Each entry is copied into a record of its own
    // instead of being read in place, as the byte buffer promises no alignment for it. An empty
    // password may stay empty; any other must be the mask.
    for (size_t i = 0; i * 146 < list.payload.size(); ++i) {
        LoginCredentials record;
        std::memcpy(&record, list.payload.data() + i * 146, sizeof record);
        const std::u16string password = record.loginPassword.Get();
        EXPECT_TRUE(password.empty() || password == u"********") << "entry " << i;
    }
}

TEST_F(LoginTest, RefusalsCarryTheirReasonAndLeaveTheConnectionOpen)
{
    // One refused login: what the console sends, the single reason byte it must get back, and text
    // that must be found once in the log.
    struct Case {
        const char* what;
        std::u16string name, password;
        uint32_t version;
        uint8_t reason;
        const char* logLine;
    };
    // Each row should fail for one cause only. The incompatible console sends the master's correct
    // name and password, so only its version can refuse it, and "Admin" differs from the accepted
    // name by a single letter's case.
    const Case cases[] = {
        {"wrong password", u"operator", u"wrong", TestConsole::kCompatibleVersion, 1,
         "[operator]: Administrator login rejected due to invalid login name and password."},
        {"master name in another case", u"Admin", u"secret", TestConsole::kCompatibleVersion, 1,
         "[Admin]: Administrator login rejected due to invalid"},
        {"empty name and password", u"", u"", TestConsole::kCompatibleVersion, 1, "[]: Administrator login rejected"},
        {"incompatible console", u"admin", u"secret", 0x56000062, 3,
         "[admin]: Login rejected due to incompatible software...  Version: 5.6.0-0 (Windows x64)"},
        {"disabled label", u"gone", u"gone-pass", TestConsole::kCompatibleVersion, 4,
         "[gone]: Administrator login rejected due to suspension of login priveleges."},
        {"no privileges", u"radio", u"radio-pass", TestConsole::kCompatibleVersion, 6,
         "[radio]: Administrator login rejected due to no administrative priveleges."},
    };
    // Each from an address of its own: one address's failures would slow its next logins down and
    // hold its lines back.
    uint32_t address = 0x7F00000A;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestConsole& console = Connect(c.version, htonl(address++));
        const std::vector<FramedMessage> messages = console.Login(c.name, c.password);
        // Exactly one message: a refused console gets the reason and no part of the configuration.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].id, CLIENT_LOGIN_RESPONSE);
        // The braces make a vector of one byte holding the reason. Parentheses would make a vector
        // of that many zero bytes.
        EXPECT_EQ(messages[0].payload, std::vector<uint8_t>{c.reason});
        EXPECT_EQ(services.CountLogLines(c.logLine), 1u);
    }
    // Another request may follow on the same connection.
    TestConsole& console = Connect();
    EXPECT_EQ(console.Login(u"admin", u"wrong").back().id, CLIENT_LOGIN_RESPONSE);
    EXPECT_EQ(console.Login(u"admin", u"secret").back().id, ADMIN_LOGIN_COMPLETE);
}

TEST_F(LoginTest, AFailedLoginOnALoggedInConsoleEndsItsConnection)
{
    // Whatever the reason: a wrong password, or a label without console privileges.
    const struct {
        const char* what;
        std::u16string name, password;
        uint8_t reason;
    } cases[] = {
        {"wrong password", u"admin", u"wrong", 1},
        {"no privileges", u"radio", u"radio-pass", 6},
    };
    uint32_t address = 0x7F000020;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestConsole& console = Connect(TestConsole::kCompatibleVersion, htonl(address++));
        // The first login must succeed, since the same failure on a console that isn't logged in
        // leaves its connection open.
        ASSERT_EQ(console.Login(u"operator", u"op-pass").back().id, ADMIN_LOGIN_COMPLETE);
        const std::vector<FramedMessage> messages = console.Login(c.name, c.password);
        ASSERT_FALSE(messages.empty());
        // Only the last message is judged, so anything that arrives ahead of the refusal doesn't
        // disturb the test.
        EXPECT_EQ(messages.back().id, CLIENT_LOGIN_RESPONSE);
        EXPECT_EQ(messages.back().payload, std::vector<uint8_t>{c.reason});
        EXPECT_TRUE(console.WaitClosed(10000));
    }
}

TEST_F(LoginTest, AConsoleThatAnnouncesANewerVersionOnItsConnectionIsJudgedByIt)
{
    TestConsole& console = Connect(0x56000062);
    EXPECT_EQ(console.Login(u"admin", u"secret").back().payload, std::vector<uint8_t>{3}) << "incompatible";
    // The payload is the application id followed by the version, 4 bytes each. It goes out on the
    // connection that was just refused, so the login after it succeeds only if the later version
    // replaces the first.
    console.Send(APPLICATION_ID, 0, Concat({Le32(TestConsole::kApplicationId), Le32(TestConsole::kCompatibleVersion)}));
    EXPECT_EQ(console.Login(u"admin", u"secret").back().id, ADMIN_LOGIN_COMPLETE);
}

TEST_F(LoginTest, DomainAuthenticationTakesTheEncipheredNameInAnyLetterCase)
{
    TestConsole& console = Connect();
    console.SendDomainLoginRequest(u"jane.doe");
    const std::vector<FramedMessage> messages = console.ReadUntil(ADMIN_LOGIN_COMPLETE);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].id, ADMIN_LOGIN_ACCEPTED);
    EXPECT_EQ(Copy(RecordOf<AdminLoginAccepted>(messages[0]).userIndex), kDomainAdmin);

    // The plain form is never tried for such a label, and a field enciphered for another port fails.
    TestConsole& plain = Connect();
    // The refusal is reason 1, the same as for a wrong password, so the reply doesn't tell that
    // the label uses domain authentication.
    EXPECT_EQ(plain.Login(u"Jane.Doe", u"").back().payload, std::vector<uint8_t>{1});
    TestConsole& other = Connect();
    // The field is made for the port after the connection's own. The cast keeps the sum in 16
    // bits, so 65535 becomes 0, which is still another port.
    const auto field = EncryptDomainLoginField(u"jane.doe", uint16_t(other.LocalPort() + 1));
    other.Send(ADMIN_LOGIN_REQUEST, 0, AdminLoginRequestBytes(u"jane.doe", {field.begin(), field.end()}));
    EXPECT_EQ(other.Read().payload, std::vector<uint8_t>{1});
}

TEST_F(LoginTest, RequestsOfAnotherSizeGetNoAnswer)
{
    TestConsole& console = Connect();
    // One byte below and one byte above 108. The name and password are right, so only the length
    // can explain the silence; resize cuts the tail or adds a zero byte.
    for (size_t size : {107u, 109u}) {
        std::vector<uint8_t> request = AdminLoginRequestBytes(u"admin", Utf16Field(u"secret", 40));
        request.resize(size);
        console.Send(ADMIN_LOGIN_REQUEST, 0, request);
        EXPECT_TRUE(console.IsQuiet()) << size;
    }
}

TEST_F(LoginTest, NothingButTheLoginIsAcceptedOrPushedBeforeLogin)
{
    TestConsole& waiting = Connect();
    TestConsole& master = MasterConsole();

    // Works on a copy with one field changed, so a port of 4321 in the configuration afterwards
    // could only have come from this request.
    SystemOptions options = Config()->GetSystemOptions();
    options.primaryServerDataPort = 4321;
    waiting.SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
    waiting.Send(ADMIN_SYSTEM_RESTART_REQUEST, 0, {0});
    waiting.Send(ADMIN_SYSTEM_STATUS_REQUEST, 0);
    waiting.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(LabelOf(kStandardAdmin)));
    EXPECT_TRUE(waiting.IsQuiet());
    // Silence alone would not prove that the requests were ignored, so the effect of the options,
    // restart and delete requests is looked for as well.
    EXPECT_NE(Config()->GetSystemOptions().primaryServerDataPort, 4321);
    EXPECT_TRUE(services.restarts.empty());
    EXPECT_NE(Config()->GetLabelInfo(LabelOf(kStandardAdmin)), nullptr);

    // A change made by another console reaches only the logged-in one.
    LabelInfo label = *Config()->GetLabelInfo(LabelOf(kNoPrivileges));
    label.selectorName.Set(u"Renamed");
    master.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(LabelOf(kNoPrivileges)), label);
    // Waits until the master's update has been handled. Without it, the quiet below could merely
    // mean that nothing had happened yet.
    RoundTrip(master);
    EXPECT_TRUE(waiting.IsQuiet());
    EXPECT_EQ(waiting.Login(u"operator", u"op-pass").back().id, ADMIN_LOGIN_COMPLETE);
    EXPECT_TRUE(waiting.IsQuiet()) << "the login carried the whole state";
}

TEST_F(LoginTest, WithEveryPlaceHeldByMastersASixthConsoleIsRefusedWithItsReason)
{
    for (int i = 0; i < 5; ++i)
        MasterConsole();
    // The table is full before the sixth console tries, so the refusals below can only come from
    // the lack of a place.
    EXPECT_EQ(GetAdministrationSessionTable().GetUsedCount(), 5);
    // Masters give way to nobody: a sixth master is refused as a standard administrator is.
    for (const auto& [name, password] : {std::pair{u"admin", u"secret"}, std::pair{u"operator", u"op-pass"}}) {
        TestConsole& sixth = Connect();
        const std::vector<FramedMessage> refused = sixth.Login(name, password);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].id, CLIENT_LOGIN_RESPONSE);
        EXPECT_EQ(refused[0].payload, std::vector<uint8_t>{ADMIN_LOGIN_NO_CONSOLE_PLACE});
        EXPECT_TRUE(sixth.IsQuiet());
    }
    // Each credential's refusal is its own line, held back by the credential's rate of refusals.
    EXPECT_EQ(services.CountLogLines("[admin]: Administrator login rejected: no console place is free for it"), 1u);
    EXPECT_EQ(services.CountLogLines("[operator]: Administrator login rejected: no console place is free for it"), 1u);

    // A change made after the refusals must still reach all five masters, which shows that neither
    // attempt displaced one of them.
    Config()->SetLabelDisabled(LabelOf(kNoPrivileges), true);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(consoles[i]->Read().id, CONFIGURATION_DATA_LABEL_LIST_UPDATE) << i;

    consoles[2]->Close();
    // The server notices the closed connection in its own time. The place must be free before the
    // next console connects, or that one would be refused too.
    EXPECT_TRUE(WaitFor([] { return GetAdministrationSessionTable().GetUsedCount() == 4; }));
    // Place i uses change slot CHANGE_SLOT_FIRST_CONSOLE + i. Closing the third console frees slot
    // 2, and the next login, finding only that place free, makes the same slot active again.
    EXPECT_FALSE(Config()->IsChangeSubscriberActive(CHANGE_SLOT_FIRST_CONSOLE + 2));
    StandardConsole();
    EXPECT_TRUE(Config()->IsChangeSubscriberActive(CHANGE_SLOT_FIRST_CONSOLE + 2));
}

} // namespace
