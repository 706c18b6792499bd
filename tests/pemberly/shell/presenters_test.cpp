// The windows' logic without a display: status texts and colours, the settings checks, the login
// window's refusals and the main window's commands.

#include "sessionfixture.h"

#include "pemberly/shell/configurationdlg.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/pemberlydlg.h"
#include "support/scriptedprompts.h"

namespace {

// Tests the windows' logic by calling their handlers directly and reading the state they fill in:
// the status fields, the stored settings, the prompts and the login result. The status and
// settings tests need no server; the last test starts one, logs in through the login window and
// hands the same connection to the main window. This helper makes the status records for the first
// two tests. It fixes the process load at 99 and the trunks at 2 of 8, which is why those numbers
// appear in the expected texts.
AdminSystemStatus Status(int64_t upTime, uint8_t cpu, uint16_t connections, uint8_t failover, uint8_t trunking)
{
    AdminSystemStatus status{};
    status.upTime = upTime;
    status.systemCpuLoad = cpu;
    status.processCpuLoad = 99;
    status.connectedClients = connections;
    status.failoverStatus = failover;
    status.trunkingStatus = trunking;
    status.trunksInUse = 2;
    status.trunksDefined = 8;
    return status;
}

// Stands in for the domain lookup and, unless available is set, reports failure.
class NoDomain : public IDomainIdentity {
public:
    bool QueryLoginName(std::string& name) override
    {
        // The name is filled in even when the result is false, so a caller that looked only at the
        // name would carry on with "jdoe".
        name = "jdoe";
        return available;
    }
    bool available = false;
};

} // namespace

TEST(StatusTest, FieldsTakeTheirTextsAndColoursFromTheStatus)
{
    // The cases sit on both sides of each limit. Up time is red below 120 s and green from 600 s;
    // 90,061 s is 1 day, 1 hour, 1 minute and 1 second, and the odd second is dropped. Processor
    // load turns yellow at 60 and red at 80, judged by the system load and not by the 99 in
    // brackets. Connections are judged against the configured number: 1 of 10 is yellow, but 1 of
    // 3 is green. An unknown failover value such as 9 shows "?" without a colour.
    struct Case {
        AdminSystemStatus status;
        int configured;
        StatusFieldIndex field;
        const char* text;
        StatusColour colour;
    } cases[] = {
        {Status(119, 0, 1, 1, 1), 10, FIELD_UP_TIME, "  0d,  0h,  1m", StatusColour::Red},
        {Status(120, 0, 1, 1, 1), 10, FIELD_UP_TIME, "  0d,  0h,  2m", StatusColour::Yellow},
        {Status(599, 0, 1, 1, 1), 10, FIELD_UP_TIME, "  0d,  0h,  9m", StatusColour::Yellow},
        {Status(600, 0, 1, 1, 1), 10, FIELD_UP_TIME, "  0d,  0h, 10m", StatusColour::Green},
        {Status(90061, 0, 1, 1, 1), 10, FIELD_UP_TIME, "  1d,  1h,  1m", StatusColour::Green},
        {Status(0, 59, 1, 1, 1), 10, FIELD_PROCESSOR, "59 (99)", StatusColour::Green},
        {Status(0, 60, 1, 1, 1), 10, FIELD_PROCESSOR, "60 (99)", StatusColour::Yellow},
        {Status(0, 79, 1, 1, 1), 10, FIELD_PROCESSOR, "79 (99)", StatusColour::Yellow},
        {Status(0, 80, 1, 1, 1), 10, FIELD_PROCESSOR, "80 (99)", StatusColour::Red},
        {Status(0, 0, 0, 1, 1), 10, FIELD_CONNECTIONS, "0 of 10", StatusColour::Red},
        {Status(0, 0, 1, 1, 1), 10, FIELD_CONNECTIONS, "1 of 10", StatusColour::Yellow},
        {Status(0, 0, 2, 1, 1), 10, FIELD_CONNECTIONS, "2 of 10", StatusColour::Green},
        {Status(0, 0, 1, 1, 1), 3, FIELD_CONNECTIONS, "1 of 3", StatusColour::Green},
        {Status(0, 0, 1, 1, 1), 3, FIELD_FAILOVER, "Not Configured", StatusColour::Yellow},
        {Status(0, 0, 1, 3, 1), 3, FIELD_FAILOVER, "PRIMARY ACTIVE\nSecondary Standby", StatusColour::Green},
        {Status(0, 0, 1, 4, 1), 3, FIELD_FAILOVER, "Primary off-line\nSECONDARY ACTIVE", StatusColour::Red},
        {Status(0, 0, 1, 9, 1), 3, FIELD_FAILOVER, "?", StatusColour::None},
        {Status(0, 0, 1, 1, 2), 3, FIELD_TRUNKING, "Trunk Master Off-Line", StatusColour::Red},
        {Status(0, 0, 1, 1, 3), 3, FIELD_ACTIVE_TRUNKS, "2 of 8", StatusColour::Cyan},
    };
    for (const Case& c : cases) {
        // A new state for each case, because RefreshStatus can leave text from an earlier status
        // in place.
        MainViewState state;
        CPemberlyDlg::RefreshStatus(c.status, c.configured, true, state);
        EXPECT_EQ(state.fields[c.field].text, c.text) << c.field << " " << c.text;
        EXPECT_EQ(state.fields[c.field].colour, c.colour) << c.field << " " << c.text;
    }
}

TEST(StatusTest, TheFailoverButtonFollowsTheStatusForTheMasterOnlyAndTrunksKeepTheirText)
{
    MainViewState master;
    CPemberlyDlg::RefreshStatus(Status(0, 0, 1, 3, 3), 1, true, master);
    EXPECT_TRUE(master.forceFailoverEnabled);
    // The same state is refreshed again on purpose: with trunking 2 the trunk count isn't
    // rewritten but only loses its colour. Failover status 4 changes the caption to "Force
    // Failback" and disables the button.
    CPemberlyDlg::RefreshStatus(Status(0, 0, 1, 4, 2), 1, true, master);
    EXPECT_FALSE(master.forceFailoverEnabled);
    EXPECT_EQ(master.forceFailoverCaption, "Force Failback");
    EXPECT_EQ(master.fields[FIELD_ACTIVE_TRUNKS].text, "2 of 8") << "kept from the on-line status";
    EXPECT_EQ(master.fields[FIELD_ACTIVE_TRUNKS].colour, StatusColour::None);

    MainViewState standard;
    // The third argument says whether the user is the master administrator; it is false here, so
    // the button stays disabled.
    CPemberlyDlg::RefreshStatus(Status(0, 0, 1, 5, 1), 1, false, standard);
    EXPECT_FALSE(standard.forceFailoverEnabled);
    EXPECT_EQ(standard.forceFailoverCaption, "Force Failover");
}

TEST(ConfigurationDlgTest, PortsAndAddressesAreCheckedBeforeTheyAreStored)
{
    TempDir dir;
    CFileRegistryStore store(dir.File("profile"));
    CConsoleProfile profile(store);
    ScriptedPrompts prompts;
    CConfigurationDlg settings(profile, prompts, false);
    // The only local address in the list is stored as the client's without the user choosing it.
    settings.OnInit(std::vector<std::string>{"10.200.0.2"});
    EXPECT_EQ(profile.ReadString(kConsoleValueClientIpAddress), "10.200.0.2");

    // The cases run in order on one profile, so each refused port must leave the 21000 stored by
    // the third. 0x3E8 is 1000, and "01000" is also 1000: a leading zero doesn't make it octal,
    // which would give 512.
    struct Case {
        const char* text;
        uint16_t stored;
        const char* message;
    } ports[] = {
        {"0x3E8", 1000, nullptr}, {"01000", 1000, nullptr}, {"21000", 21000, nullptr},
        {"70000", 21000, "Invalid IP Port: 70000"}, {"0", 21000, "Invalid IP Port: 0"}, {"12ab", 21000, "Invalid IP Port: 12ab"},
    };
    for (const Case& c : ports) {
        prompts.informed.clear();
        settings.OnPortCommitted(c.text);
        EXPECT_EQ(profile.ReadDataIpPort(), c.stored) << c.text;
        EXPECT_EQ(prompts.informed.empty() ? "" : prompts.informed[0].text, c.message ? c.message : "") << c.text;
    }

    // A valid address is stored first, so that the refused one has something it could wrongly
    // replace.
    settings.OnAddressCommitted("10.200.0.1");
    prompts.informed.clear();
    settings.OnAddressCommitted("10.0.0");
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "Invalid IP Address: 10.0.0");
    EXPECT_EQ(profile.ReadString(kConsoleValueServerIpAddress), "10.200.0.1");
}

TEST_F(SessionTest, TheLoginWindowRefusesAnEmptyNameAndTheMainWindowRestartsTheServer)
{
    ScriptedPrompts prompts;
    NoDomain identity;
    CPemberlyApp app;
    CLoginDlg login(connection, profile, app, prompts, identity);
    // No server is running yet, so both refusals below come from the window's own checks.
    login.OnInit(true);
    login.OnNameEdited("");
    login.OnLogin();
    login.OnTick();
    EXPECT_EQ(login.State().status, "Login Name required.");
    EXPECT_EQ(connection.GetState(), CONNECTION_FAILED);

    // The login window reads this setting from the profile when OnLogin runs. With it on, the
    // failing identity stops the login; it is turned off again so that the real login uses name
    // and password.
    profile.WriteDword(kConsoleValueUseDomainAuthentication, 1);
    login.OnLogin();
    login.OnTick();
    EXPECT_EQ(login.State().status, "Failed to validate the login using Domain Authentication!");
    profile.WriteDword(kConsoleValueUseDomainAuthentication, 0);

    ASSERT_TRUE(server.Start());
    login.OnNameEdited("admin");
    login.OnLogin();
    // The login finishes over several ticks, so OnTick is called until the result is Ok, for at
    // most 20 seconds.
    ASSERT_TRUE(Pump([&] {
        login.OnTick();
        return login.Result() == DialogResult::Ok;
    }, 20000)) << login.State().status;

    CPemberlyDlg main(connection, profile, prompts, false, dir.Path());
    main.OnInit();
    EXPECT_TRUE(main.State().restartEnabled);
    EXPECT_TRUE(main.State().systemSettingsEnabled);
    // OnStatusTick shows the last status received, so one must have arrived before the fields are
    // checked.
    ASSERT_TRUE(Pump([&] { return connection.IsSystemStatusReceived(); }));
    main.OnStatusTick();
    EXPECT_EQ(main.State().fields[FIELD_CONNECTIONS].colour, StatusColour::Red) << "no panel is connected";

    // The answers are used in order: the first restart is declined, the second confirmed.
    prompts.answers = {false, true};
    main.OnRestartSystem();
    main.OnRestartSystem();
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[0].caption, "System Restart Confirmation");
    ASSERT_TRUE(server.Process().WaitForOutput("System Restart requested."));
    // Two questions but a single line in the server's output show that the declined restart was
    // never sent. The wait above comes first, since the output arrives with a delay.
    EXPECT_EQ(CountOccurrences(server.Process().Output(), "System Restart requested."), 1);
}
