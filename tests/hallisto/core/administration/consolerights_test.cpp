// What each kind of console session may change in the running hallisto program's labels and
// credentials, judged by what the configuration holds afterwards, as a master console's login
// and the saved configuration file show it.

#include "hallisto/config/testconfiguration.h"
#include "common/administrationmessages.h"
#include "consolerecords.h"
#include "support/inprocessserver.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <string>

// Named: a unity batch may hold other files' constants of these names.
namespace consolerights {

// SetUp connects only after this text has appeared on the program's error output, so it must match
// what the program prints.
constexpr const char* kRunning = "[-]: Kurento Server Thread started.";
constexpr uint16_t kDataPort = 1000;
// Stands where a label update carries its label ID. The tests expect the directory to survive it,
// whoever sends it.
constexpr uint16_t kResetParameter = 0xFFFF;
/** The label ID, address and device type: what a short update lays over a stored label. */
constexpr size_t kAddressBytes = 8;

/** A port of one of the maker's matrices; its privileges byte means nothing there. */
LabelInfo RemoteLabel(int labelId, int port, std::u16string_view name, uint8_t privileges)
{
    // The address names another system and no client. The Promote cases build on this: such a
    // label may be stored with master privileges by any session, since they mean nothing until its
    // address becomes a client's.
    LabelInfo label = MakeLabelRecord(labelId, SYSTEM_TYPE_KELVO, 0, 0, port, 0, name);
    label.privileges = privileges;
    return label;
}

std::vector<uint8_t> FirstBytes(const LabelInfo& label, size_t count)
{
    // The count must not exceed the record size, or resize would pad the end with zeros.
    std::vector<uint8_t> bytes = BytesOf(label);
    bytes.resize(count);
    return bytes;
}

/** The labels and credentials a master console receives at its login. */
struct Snapshot {
    bool loggedIn = false;
    std::map<int, LabelInfo> labels;
    // Keyed by client index. The master account has a negative one, so Read takes the message
    // parameter as a signed 16-bit number: 0xFFFF becomes -1.
    std::map<int, LoginCredentials> credentials;

    // The pointer leads into this snapshot's map and must not outlive the snapshot.
    const LabelInfo* Label(int labelId) const
    {
        auto found = labels.find(labelId);
        return found == labels.end() ? nullptr : &found->second;
    }
    std::u16string Password(int index) const
    {
        auto found = credentials.find(index);
        // A marker of its own tells a missing record from an empty password, which the master
        // account has at first.
        return found == credentials.end() ? u"<none>" : found->second.loginPassword.Get();
    }
};

// Applies the messages in order, so a later record for the same label or client replaces an
// earlier one. A refused or broken login leaves loggedIn false.
Snapshot Read(const std::vector<FramedMessage>& login)
{
    Snapshot snapshot;
    for (const FramedMessage& message : login) {
        if (message.id == ADMIN_LOGIN_COMPLETE)
            snapshot.loggedIn = true;
        else if (message.id == CONFIGURATION_DATA_LABEL_LIST_UPDATE && message.parameter != kResetParameter)
            snapshot.labels[message.parameter] = RecordOf<LabelInfo>(message);
        else if (message.id == CONFIGURATION_DATA_CLIENT_CREDENTIALS)
            snapshot.credentials[int16_t(message.parameter)] = RecordOf<LoginCredentials>(message);
        else if (message.id == CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST)
            for (size_t at = 0; at + sizeof(LoginCredentials) <= message.payload.size(); at += sizeof(LoginCredentials)) {
                // Copied out of the payload because a byte buffer promises no alignment for the
                // record. The loop condition leaves out an incomplete record at the end.
                LoginCredentials record;
                std::memcpy(&record, message.payload.data() + at, sizeof record);
                // A list record carries its index by position: the one that starts at three record
                // sizes belongs to client 3.
                snapshot.credentials[int(at / sizeof record)] = record;
            }
    }
    return snapshot;
}

/** The hallisto program with a master client (the auditor) that sets up targets and reads the result. */
class ConsoleRightsTest : public ::testing::Test {
protected:
    // Clients 900 to 902 and labels 19900 to 19902 stay clear of the numbers the tests give to
    // their own targets, such as clients 101 to 133 and labels from 12001, 19951 and 19971 on.
    static constexpr int kAuditorClient = 900, kAuditorLabel = 19900;
    static constexpr int kStandardClient = 901, kDiagnosticClient = 902;

    void SetUp() override
    {
        ASSERT_TRUE(server.Start({"--folder", dir.Path()}));
        ASSERT_TRUE(server.WaitForErrors(kRunning));
        // The folder is new, so the master account still has its empty password.
        ASSERT_TRUE(Open(admin, u"admin", u""));
        AddClient(admin, kAuditorClient, kAuditorLabel, u"auditor", MASTER_PRIVILEGES);
        AddClient(admin, kStandardClient, kAuditorLabel + 1, u"operator", STANDARD_PRIVILEGES);
        AddClient(admin, kDiagnosticClient, kAuditorLabel + 2, u"engineer", DIAGNOSTIC_PRIVILEGES);
        // The logins below come over other connections, and nothing orders those after this one.
        // Without the wait they could arrive before their accounts exist.
        ASSERT_TRUE(Settled(admin));
        ASSERT_TRUE(Open(auditor, u"auditor", u"pw"));
        ASSERT_TRUE(Open(standard, u"operator", u"pw"));
        ASSERT_TRUE(Open(diagnostic, u"engineer", u"pw"));
    }

    void TearDown() override
    {
        server.Signal(SIGTERM);
        // An exit code of 0 also shows that the program came through everything the test sent and
        // still shut down in order.
        EXPECT_EQ(server.WaitForExit(), 0);
    }

    static bool Open(TestConsole& console, const std::u16string& name, const std::u16string& password)
    {
        if (!console.Connect(kDataPort))
            return false;
        // A console may sit idle for a long time while the test works with the others, so it has
        // to keep its connection alive by itself.
        console.StartKeepAlive();
        const std::vector<FramedMessage> login = console.Login(name, password);
        // A login counts only when its last message is the completion; a refusal ends with another
        // message.
        return !login.empty() && login.back().id == ADMIN_LOGIN_COMPLETE;
    }

    // Sends the credentials and then the label, without waiting for either: call Settled before
    // the client logs in. Every client made here has the password "pw", which later checks compare
    // with.
    static void AddClient(TestConsole& console, int client, int labelId, std::u16string_view name, uint8_t privileges)
    {
        console.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(client, name, u"pw"));
        console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId), ClientLabel(labelId, client, name, privileges));
    }

    /** True once every message the console sent before has been handled. */
    static bool Settled(TestConsole& console)
    {
        // Messages of one connection are handled in the order sent, so the response comes after
        // all of them. This says nothing about what other consoles have sent. Messages pushed to
        // this console in the meantime are read and dropped.
        console.Send(ADMIN_SYSTEM_STATUS_REQUEST, 0);
        const std::vector<FramedMessage> read = console.ReadUntil(ADMIN_SYSTEM_STATUS_RESPONSE, 60000);
        return !read.empty() && read.back().id == ADMIN_SYSTEM_STATUS_RESPONSE;
    }

    /**
     * The configuration as a master console's fresh login receives it: the auditor logs in again on
     * its own session, which needs no console place of its own (a master taking a place when all
     * are held would end the oldest standard session). What was pushed to it before is left out.
     */
    Snapshot Observe()
    {
        const std::vector<FramedMessage> messages = auditor.Login(u"auditor", u"pw");
        // Messages from before the new login may still be queued ahead of it, and the acceptance
        // marks where the login starts. If there is none, the range is empty and the snapshot's
        // loggedIn stays false.
        const auto accepted = std::find_if(messages.begin(), messages.end(),
                                           [](const FramedMessage& m) { return m.id == ADMIN_LOGIN_ACCEPTED; });
        return Read(std::vector<FramedMessage>(accepted, messages.end()));
    }

    // Declared before the server, so the folder is removed only after the server object is
    // destroyed.
    TempDir dir;
    ServerProcess server;
    TestConsole admin, auditor, standard, diagnostic;
};

enum class Session { Standard, Diagnostic, Master };
// MasterAccount is the administrator account that has credentials but no label. FreeClient is a
// client index that has neither until the messages under test arrive.
enum class Target { LocalClient, RemoteLabel, MasterClient, MasterAccount, FreeClient };
enum class Change {
    Rename,
    Credentials,
    Delete,
    /** Label parameter 0xFFFF. */
    Reset,
    /** Credentials for a free client, a remote label with master privileges, then 8 bytes that make it that client. */
    Promote,
};

const char* Name(Session session)
{
    return session == Session::Standard ? "standard" : session == Session::Diagnostic ? "diagnostic" : "master";
}

// Each row sends one change from one kind of session, waits until it is handled and compares what
// a master then sees with the allowed column. The rows share one running program, so what an
// earlier row changed stays changed for the later ones.
TEST_F(ConsoleRightsTest, EachSessionChangesOnlyWhatItsPrivilegesAllow)
{
    const struct {
        Change change;
        Target target;
        Session session;
        bool allowed;
    } cases[] = {
        {Change::Rename, Target::LocalClient, Session::Standard, true},
        {Change::Rename, Target::LocalClient, Session::Diagnostic, true},
        {Change::Rename, Target::LocalClient, Session::Master, true},
        {Change::Rename, Target::RemoteLabel, Session::Standard, true},
        {Change::Rename, Target::RemoteLabel, Session::Diagnostic, true},
        {Change::Rename, Target::RemoteLabel, Session::Master, true},
        {Change::Rename, Target::MasterClient, Session::Standard, false},
        {Change::Rename, Target::MasterClient, Session::Diagnostic, false},
        {Change::Rename, Target::MasterClient, Session::Master, true},
        {Change::Credentials, Target::LocalClient, Session::Standard, true},
        {Change::Credentials, Target::LocalClient, Session::Diagnostic, true},
        {Change::Credentials, Target::LocalClient, Session::Master, true},
        {Change::Credentials, Target::MasterClient, Session::Standard, false},
        {Change::Credentials, Target::MasterClient, Session::Diagnostic, false},
        {Change::Credentials, Target::MasterClient, Session::Master, true},
        {Change::Credentials, Target::MasterAccount, Session::Standard, false},
        {Change::Credentials, Target::MasterAccount, Session::Diagnostic, false},
        {Change::Credentials, Target::MasterAccount, Session::Master, true},
        {Change::Delete, Target::LocalClient, Session::Standard, true},
        {Change::Delete, Target::LocalClient, Session::Diagnostic, true},
        {Change::Delete, Target::LocalClient, Session::Master, true},
        {Change::Delete, Target::RemoteLabel, Session::Standard, true},
        {Change::Delete, Target::RemoteLabel, Session::Diagnostic, true},
        {Change::Delete, Target::RemoteLabel, Session::Master, true},
        {Change::Delete, Target::MasterClient, Session::Standard, false},
        {Change::Delete, Target::MasterClient, Session::Diagnostic, false},
        {Change::Delete, Target::MasterClient, Session::Master, true},
        {Change::Promote, Target::FreeClient, Session::Standard, false},
        {Change::Promote, Target::FreeClient, Session::Diagnostic, false},
        {Change::Promote, Target::FreeClient, Session::Master, true},
        {Change::Reset, Target::LocalClient, Session::Standard, false},
        {Change::Reset, Target::LocalClient, Session::Diagnostic, false},
        {Change::Reset, Target::LocalClient, Session::Master, false},
    };

    int number = 0;
    for (const auto& c : cases) {
        ++number;
        SCOPED_TRACE(testing::Message() << "case " << number << ", " << Name(c.session) << " session");
        // Each case has targets of its own, made by the auditor.
        const int client = 100 + number, labelId = 12000 + number;
        // Row 5, for example, works on client 105, label 12005 and the name T5; for a remote label
        // the 5 is also the port.
        const std::u16string name = u"T" + Utf8ToUtf16(std::to_string(number));
        LabelInfo target = c.target == Target::RemoteLabel ? RemoteLabel(labelId, number, name, NO_PRIVILEGES)
                           : c.target == Target::MasterClient ? ClientLabel(labelId, client, name, MASTER_PRIVILEGES)
                                                              : ClientLabel(labelId, client, name, NO_PRIVILEGES);
        // The master account is there from the start, and a free client must have no label yet, so
        // neither is set up.
        if (c.target != Target::FreeClient && c.target != Target::MasterAccount) {
            auditor.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(client, name, u"pw"));
            auditor.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId), target);
        }
        // The change comes over another connection, so the target has to be stored before it is
        // sent.
        ASSERT_TRUE(Settled(auditor));
        // Taken before the change: in a credentials row that may not touch the master account,
        // this password must read the same afterwards.
        const std::u16string masterPassword = Observe().Password(kMasterAdministrator);

        // The master rows use the admin console and leave the auditor to observe. Row 18 changes
        // the password of the very account that admin is logged in with, and the later master rows
        // need that session to go on.
        TestConsole& console = c.session == Session::Standard ? standard : c.session == Session::Diagnostic ? diagnostic : admin;
        const int credentialsIndex = c.target == Target::MasterAccount ? kMasterAdministrator : client;
        LabelInfo renamed = target;
        renamed.selectorName.Set(u"Renamed");
        // The first label of a promotion: a remote port, so its master privileges have no effect
        // yet.
        LabelInfo promoted = RemoteLabel(labelId, number, name, MASTER_PRIVILEGES);
        switch (c.change) {
        case Change::Rename:
            console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId), renamed);
            break;
        case Change::Credentials:
            console.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0,
                               Credentials(credentialsIndex, credentialsIndex < 0 ? u"admin" : name, u"changed"));
            break;
        case Change::Delete:
            console.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(labelId));
            break;
        case Change::Reset:
            console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, kResetParameter, target);
            break;
        case Change::Promote:
            console.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(client, name, u"pw"));
            console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId), promoted);
            // Only the first 8 bytes are sent, so the privileges given here never leave the test.
            // If the program accepts the update, the stored master privileges remain and now
            // belong to a client.
            promoted = ClientLabel(labelId, client, name, NO_PRIVILEGES);
            console.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId), FirstBytes(promoted, kAddressBytes));
            break;
        }
        // Must succeed for refused changes too: a refusal leaves the session open and answering.
        ASSERT_TRUE(Settled(console));

        const Snapshot after = Observe();
        ASSERT_TRUE(after.loggedIn);
        const LabelInfo* label = after.Label(labelId);
        switch (c.change) {
        case Change::Rename:
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->selectorName.Get(), c.allowed ? u"Renamed" : name);
            break;
        case Change::Credentials:
            // Checks both directions at once: the password reads "changed" exactly when the row
            // allows it.
            EXPECT_EQ(after.Password(credentialsIndex) == u"changed", c.allowed);
            // Catches a change that lands on the wrong account: the master password may move only
            // in the row that targets it.
            EXPECT_EQ(after.Password(kMasterAdministrator),
                      c.allowed && credentialsIndex == kMasterAdministrator ? u"changed" : masterPassword);
            break;
        case Change::Delete:
            // The label must be gone when the deletion is allowed and still there when it is not.
            EXPECT_EQ(label != nullptr, !c.allowed);
            break;
        case Change::Reset:
            // No session may reset the directory, a master's included, so both the target and a
            // label the row never named must remain.
            EXPECT_NE(label, nullptr);
            EXPECT_NE(after.Label(kAuditorLabel), nullptr);
            break;
        case Change::Promote:
            ASSERT_NE(label, nullptr);
            // The remote label is stored in each of these rows. What differs is the short update:
            // refused, the label stays a port; accepted, it becomes the client's.
            EXPECT_EQ(IsLocalClientLabel(*label), c.allowed);
            // Only the low four bits are compared with the level. They read master in both
            // outcomes, because the short update does not reach them.
            EXPECT_EQ(label->privileges & 0x0F, MASTER_PRIVILEGES);
            break;
        }
    }
}

// Tries a directory reset and a promotion in three messages from the standard console, then looks
// for their effects in a login with the new account, in the auditor's view, in the program's
// output and in the saved file.
TEST_F(ConsoleRightsTest, AStandardConsoleNeitherErasesTheDirectoryNorMakesItselfMaster)
{
    const Snapshot before = Observe();
    ASSERT_TRUE(before.loggedIn);
    ASSERT_EQ(before.Label(kAuditorLabel) != nullptr, true);

    // The directory's reset, from a standard console.
    standard.SendRecord(ADMIN_CLIENT_INFO_UPDATE, kResetParameter, LabelInfo{});
    // Credentials for a free client, a remote label with master privileges under a new label ID,
    // then the label ID, address and device type of that client laid over it.
    constexpr int kFreeClient = 50, kLabel = 13050;
    standard.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(kFreeClient, u"intruder", u"pw"));
    // The name "Port 7" also serves as the mark to look for in the saved file below.
    standard.SendRecord(ADMIN_CLIENT_INFO_UPDATE, kLabel, RemoteLabel(kLabel, 7, u"Port 7", MASTER_PRIVILEGES));
    standard.Send(ADMIN_CLIENT_INFO_UPDATE, kLabel,
                  FirstBytes(ClientLabel(kLabel, kFreeClient, u"", NO_PRIVILEGES), kAddressBytes));
    // The intruder comes over another connection, so the three messages must be handled before it
    // tries to log in.
    ASSERT_TRUE(Settled(standard));

    // The credentials do not make a console of it, let alone a master one.
    TestConsole intruder;
    ASSERT_TRUE(intruder.Connect(kDataPort));
    const std::vector<FramedMessage> refused = intruder.Login(u"intruder", u"pw");
    ASSERT_FALSE(refused.empty());
    // The login is answered as a client's and never reaches the console's completion message.
    EXPECT_EQ(refused.back().id, CLIENT_LOGIN_RESPONSE);
    // Sent after the refused login, so it has no session behind it. The checks below look for the
    // password "taken" in the master account and in the file.
    intruder.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(kMasterAdministrator, u"admin", u"taken"));
    intruder.Close();

    // Every label is there, the remote one as it was sent, and the master account is unchanged.
    const Snapshot after = Observe();
    ASSERT_TRUE(after.loggedIn);
    // Compares presence only. The new label is not in the earlier snapshot and gets its own
    // checks.
    for (const auto& [labelId, label] : before.labels)
        EXPECT_NE(after.Label(labelId), nullptr) << labelId;
    ASSERT_NE(after.Label(kLabel), nullptr);
    // The cast makes a copy, since the assertion would otherwise bind a reference to a field of a
    // packed record.
    EXPECT_EQ(int(after.Label(kLabel)->systemType), SYSTEM_TYPE_KELVO);
    EXPECT_EQ(after.credentials.at(kMasterAdministrator).loginName.Get(), u"admin");
    EXPECT_EQ(after.Password(kMasterAdministrator), u"");
    EXPECT_TRUE(server.WaitForOutput("[operator]: ***WARNING*** System Configuration change refused"));
    EXPECT_EQ(CountOccurrences(server.Output(), "'NO LABEL' updated"), 0);

    // The saved configuration keeps the directory and the master account: the file is written
    // some 10 s after the last change that was made.
    const std::string file = dir.File("SystemConfiguration.txt");
    // Finding the port's name shows that the file was written after that change. The limit of 60 s
    // leaves ample room for the delay before the write.
    ASSERT_TRUE(WaitUntil([&] { return ReadUtf16File(file).find("Port 7") != std::string::npos; }, 60000));
    const std::string saved = ReadUtf16File(file);
    EXPECT_NE(saved.find("auditor"), std::string::npos);
    EXPECT_NE(saved.find("operator"), std::string::npos);
    EXPECT_EQ(saved.find("taken"), std::string::npos);
}

// The first three act on the client's label, NewPassword on its credentials, and MasterPassword on
// the account that has no label.
enum class Withdrawal { Disable, Demote, Delete, NewPassword, MasterPassword };

// Each row logs a victim in, withdraws its rights from another session, and expects the logout
// line, a closed connection and no trace of what the victim sends afterwards.
TEST_F(ConsoleRightsTest, AConsoleWhoseRightsAreWithdrawnEndsAndStoresNothingMore)
{
    const struct {
        const char* name;
        Withdrawal withdrawal;
        // What the victim logs in with. In the master password row it serves only for the label
        // that the victim tries to make at the end.
        uint8_t level;
    } cases[] = {
        {"disabled", Withdrawal::Disable, STANDARD_PRIVILEGES},
        {"demoted master client", Withdrawal::Demote, MASTER_PRIVILEGES},
        {"deleted", Withdrawal::Delete, STANDARD_PRIVILEGES},
        {"new password", Withdrawal::NewPassword, MASTER_PRIVILEGES},
        {"new master password", Withdrawal::MasterPassword, MASTER_PRIVILEGES},
    };
    int number = 0;
    // Empty at first, like the account in a new folder. The last row logs the victim in with it
    // and then sets a new one.
    std::u16string masterPassword;
    for (const auto& c : cases) {
        ++number;
        SCOPED_TRACE(c.name);
        const int client = 950 + number, labelId = 19950 + number;
        const std::u16string name = u"victim" + Utf8ToUtf16(std::to_string(number));
        const bool masterAccount = c.withdrawal == Withdrawal::MasterPassword;
        if (!masterAccount) {
            AddClient(auditor, client, labelId, name, c.level);
            ASSERT_TRUE(Settled(auditor));
        }
        TestConsole victim;
        ASSERT_TRUE(masterAccount ? Open(victim, u"admin", masterPassword) : Open(victim, name, u"pw"));
        const std::string logout =
            "[" + (masterAccount ? std::string("admin") : Utf16ToUtf8(name)) + "]: Administrator logout";
        // Counted before the withdrawal, so that only a further line, and not one from an earlier
        // logout under the same name, satisfies the wait below.
        const int logouts = CountOccurrences(server.Output(), logout);

        switch (c.withdrawal) {
        case Withdrawal::Disable:
            auditor.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId),
                               ClientLabel(labelId, client, name, c.level, LABEL_FLAG_LABEL_DISABLED));
            break;
        case Withdrawal::Demote:
            // The same label with a lower level: the session is expected to end, not to go on with
            // fewer rights.
            auditor.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId),
                               ClientLabel(labelId, client, name, STANDARD_PRIVILEGES));
            break;
        case Withdrawal::Delete: auditor.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(labelId)); break;
        case Withdrawal::NewPassword:
            auditor.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(client, name, u"pw2"));
            break;
        case Withdrawal::MasterPassword:
            // Made by the master's other session, which keeps its rights.
            masterPassword = u"new-master";
            admin.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0,
                             Credentials(kMasterAdministrator, u"admin", masterPassword));
            break;
        }
        // Asked of the console that made the change, since only its own messages are ordered
        // before the reply.
        ASSERT_TRUE(Settled(masterAccount ? admin : auditor));
        // The session ends at once, without a message of its own, and its connection closes.
        EXPECT_TRUE(server.WaitForOutput(logout, logouts + 1));
        EXPECT_TRUE(victim.WaitClosed(60000));

        // Its next change (a master session's: a master client of its own making) is not stored.
        const int madeClient = 970 + number, madeLabel = 19970 + number;
        // The results of these sends are not checked, because the connection has already been
        // closed from the other end.
        victim.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(madeClient, u"made", u"pw"));
        victim.SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(madeLabel),
                          ClientLabel(madeLabel, madeClient, u"Made", c.level));
        victim.Close();
        const Snapshot after = Observe();
        ASSERT_TRUE(after.loggedIn);
        EXPECT_EQ(after.Label(madeLabel), nullptr);
        EXPECT_NE(after.Password(madeClient), u"pw");
        if (c.withdrawal == Withdrawal::Demote) {
            // Demotion ends the session but keeps the client, now at the standard level.
            ASSERT_NE(after.Label(labelId), nullptr);
            EXPECT_EQ(after.Label(labelId)->privileges & 0x0F, STANDARD_PRIVILEGES);
        }
        if (masterAccount) {
            // The session that made the change goes on: its own change of the master password is stored.
            admin.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(kMasterAdministrator, u"admin", u"kept"));
            ASSERT_TRUE(Settled(admin));
            // The admin session logged in under the old password, so this shows that neither of
            // its own changes to that account took its rights away.
            EXPECT_EQ(Observe().Password(kMasterAdministrator), u"kept");
        }
    }
}

// Sends 1500 messages in 500 rounds, each naming a label that does not exist or repeating what the
// console was given, and allows the operator's log lines to grow by two at most.
TEST_F(ConsoleRightsTest, MessagesThatChangeNothingLeaveTheActivityLogAsItWas)
{
    // A console of its own, whose login shows it the settings and credentials it sends back.
    TestConsole noisy;
    ASSERT_TRUE(noisy.Connect(kDataPort));
    noisy.StartKeepAlive();
    const std::vector<FramedMessage> login = noisy.Login(u"operator", u"pw");
    ASSERT_FALSE(login.empty());
    ASSERT_EQ(login.back().id, ADMIN_LOGIN_COMPLETE);
    std::vector<uint8_t> settings;
    for (const FramedMessage& message : login)
        if (message.id == CONFIGURATION_DATA_USER_INTERFACE_SETTINGS)
            settings = message.payload;
    ASSERT_FALSE(settings.empty());
    const LoginCredentials own = Read(login).credentials.at(kStandardClient);
    // A standard console receives the password masked. Sending the record back must therefore
    // leave the stored password alone and not set it to eight asterisks, as the last check
    // confirms.
    ASSERT_EQ(own.loginPassword.Get(), u"********");

    const std::string lines = "[operator]: System Configuration";
    const int before = CountOccurrences(server.Output(), lines);
    constexpr int kRounds = 500;
    for (int round = 0; round < kRounds; ++round) {
        noisy.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(25000 + round));
        noisy.Send(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, settings);
        noisy.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, own);
        // Waiting after every 100 rounds keeps at most 300 of these messages outstanding.
        if (round % 100 == 99) {
            ASSERT_TRUE(Settled(noisy));
        }
    }
    ASSERT_TRUE(Settled(noisy));
    EXPECT_LE(CountOccurrences(server.Output(), lines) - before, 2);
    // Nothing was changed either: the operator keeps the password it had.
    EXPECT_EQ(Observe().Password(kStandardClient), u"pw");
}

// One change of the defaults reaches every client that follows them, yet must write a single line
// to the log, and repeating it must write none.
TEST_F(ConsoleRightsTest, ADefaultAudioSettingPropagatedToEveryClientLeavesItsLine)
{
    // The default audio settings as stored, and the operator's own as they follow them.
    const auto audioOf = [&](uint16_t client) {
        standard.Send(ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST, client);
        // Other messages may be queued before the answer, so up to 1000 are read and skipped. An
        // ID of 0 means that nothing came, which ends the search.
        for (int read = 0; read < 1000; ++read) {
            const FramedMessage message = standard.Read();
            if (message.id == 0)
                break;
            if (message.id == CONFIGURATION_DATA_AUDIO_SETTINGS && message.parameter == client)
                return RecordOf<AudioSettings>(message);
        }
        // The lambda returns a value, so a fatal assertion cannot be used here. The failure is
        // recorded and an empty record returned.
        ADD_FAILURE() << "no audio settings of " << client;
        return AudioSettings{};
    };
    AudioSettings settings = audioOf(uint16_t(kDefaultTemplateIndex));
    // The operator has to start out equal to the defaults, or equality after the change would not
    // show that it follows them.
    ASSERT_EQ(audioOf(kStandardClient).inputLevelGainStep, settings.inputLevelGainStep);
    const std::string lines = "[operator]: System Configuration changed";
    const int before = CountOccurrences(server.Output(), lines);

    settings.inputLevelGainStep = int8_t(settings.inputLevelGainStep + 1);
    ASSERT_TRUE(standard.SendRecord(CONFIGURATION_DATA_DEFAULT_AUDIO_SETTINGS, 1, settings));
    ASSERT_TRUE(Settled(standard));
    EXPECT_EQ(audioOf(kStandardClient).inputLevelGainStep, settings.inputLevelGainStep) << "every client follows";
    // One line for the change itself, however many client records were updated with it.
    EXPECT_EQ(CountOccurrences(server.Output(), lines) - before, 1);

    // The same record again changes nothing and writes nothing.
    for (int round = 0; round < 50; ++round)
        ASSERT_TRUE(standard.SendRecord(CONFIGURATION_DATA_DEFAULT_AUDIO_SETTINGS, 1, settings));
    ASSERT_TRUE(Settled(standard));
    // Measured from the same starting count, so the 50 repeats have added nothing to the one line.
    EXPECT_EQ(CountOccurrences(server.Output(), lines) - before, 1);
}

} // namespace consolerights
