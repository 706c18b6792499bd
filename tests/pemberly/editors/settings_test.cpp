// The system and user-interface settings windows against the real server: what OK stores (read
// back from the configuration file after SIGTERM), the restart question and the reconnection on a
// new port, the refusals that send nothing, the picture upload and the pictures' numbers.

#include "settingsfixture.h"

#include "pemberly/editors/systemsettingsdlg.h"
#include "pemberly/editors/userinterfacesettingsdlg.h"

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace settingstest {

using namespace settingsfixture;

namespace {

/** The user-interface lines of a configuration file's text. */
std::string InterfaceLines(const std::string& text)
{
    // A last line without a newline is kept too: find returns npos, min cuts it to the text's
    // size, and start then passes the end. Each line kept gets a newline, so two results can be
    // compared as whole strings.
    std::string lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (line.find("UI_") != std::string::npos)
            lines += line + "\n";
        start = end + 1;
    }
    return lines;
}

// The common course of these tests: write a configuration, start the server, log in, change a
// window's state as a user would and press OK. Results are checked in the connection's mirror and
// the profile while the server runs, and in the configuration file once it has stopped.
class SettingsTest : public EditorTest {
protected:
    void StartSettingsServer()
    {
        // The configuration has to be in the server's folder before Start. A failed ASSERT leaves
        // this helper only, not the test that called it.
        ASSERT_TRUE(WriteSettingsConfiguration(server.Folder()));
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    }
    /** Still logged in: a status request is answered. */
    bool SessionAnswers()
    {
        // Cleared first, so that a status received earlier cannot end the wait at once.
        connection.ClearSystemStatusReceived();
        return Pump([&] { return connection.IsSystemStatusReceived(); });
    }
    /** Runs the window until the graphics list arrived. */
    bool ListArrived(CUserInterfaceSettingsDlg& window)
    {
        // The predicate drives the window through OnTick on every pass; okEnabled turning true is
        // taken as the sign that the list is there.
        return Pump([&] {
            window.OnTick();
            return window.State().okEnabled;
        });
    }
};

TEST_F(SettingsTest, SystemSettingsStoreWithoutRestartAndTheProfileFollowsTheSecondary)
{
    StartSettingsServer();
    CSystemSettingsDlg window(connection, prompts, false);
    window.OnInit();
    // A reference into the window's state: assigning to an element stands for typing into that
    // field, and OnOK reads it from there.
    auto& edits = window.State().edits;
    EXPECT_EQ(edits[SS_PRIMARY_ADDRESS], kServerAddress);
    EXPECT_EQ(edits[SS_TRUNK_INTERFACE_ADDRESS], kServerAddress) << "an interface of 0 shows the primary address";
    EXPECT_EQ(edits[SS_LOGIN_NAME], "admin");
    EXPECT_EQ(window.State().sampleRates.size(), 3u) << "48 kHz only with /Debug or when stored";
    edits[SS_SECONDARY_ADDRESS] = "10.200.0.2";
    edits[SS_LOGIN_NAME] = "Site Admin";
    edits[SS_LOGIN_PASSWORD] = "pass word";
    // The number fields take hex with a 0x prefix, so this is 30. The port below it, "010", must
    // come out as 10 and not as octal 8.
    edits[SS_FAILOVER_DELAY] = "0x1E";
    edits[SS_TRUNK_MAIN_PORT] = "010";
    edits[SS_TIF_INTERFACE_ADDRESS] = "10.200.0.9";
    ASSERT_TRUE(window.OnOK());
    EXPECT_TRUE(prompts.asked.empty()) << "nothing that restarts the server changed";
    EXPECT_EQ(profile.ReadString(kConsoleValueSecondaryServerIpAddress).value_or(""), "10.200.0.2");
    EXPECT_TRUE(SessionAnswers()) << "the connection stays";

    // The open session was logged in under the old name, so only a fresh login shows that the
    // server took the new one. The space in "Site Admin" becomes an underscore, while the password
    // keeps its space.
    SecondConsole next(dir.File("second"));
    EXPECT_TRUE(next.Login(u"Site_Admin", u"pass word")) << "the next login uses the stored name";

    // Stops the server, so the checks that need a live session come before it.
    auto file = StopAndRead();
    ASSERT_NE(file, nullptr);
    const SystemOptions& stored = file->GetSystemOptions();
    EXPECT_EQ(stored.secondaryServerAddress, inet_addr("10.200.0.2"));
    EXPECT_EQ(stored.failoverActivationDelay, 30);
    EXPECT_EQ(stored.trunkMasterPort, 10) << "leading zeros are decimal";
    EXPECT_EQ(stored.trunkMasterInterfaceAddress, 0u) << "the primary's own address is stored as 0";
    EXPECT_EQ(stored.tifMasterInterfaceAddress, inet_addr("10.200.0.9"));
    ASSERT_NE(file->GetCredentials(kMasterAdministrator), nullptr);
    EXPECT_EQ(file->GetCredentials(kMasterAdministrator)->loginName.ToUtf8(), "Site_Admin");
}

TEST_F(SettingsTest, SystemSettingsRefuseBadFieldsAndSendNothing)
{
    StartSettingsServer();
    // Each row spoils one field just enough: an octet of 256, an address of three parts, a port
    // above 65535, a hex number with a G, a delay one past the limit. The two time rows carry a
    // failback type other than 0, and "7" fails for want of minutes.
    const struct {
        SystemSettingsEdit edit;
        const char* text;
        int failbackType;
        const char* message;
    } rows[] = {
        {SS_LOGIN_NAME, "", 0, "Login Name required. "},
        {SS_PRIMARY_ADDRESS, "10.0.0.256", 0, "Invalid IP Address: 10.0.0.256"},
        {SS_SECONDARY_NAT_ADDRESS, "10.0.0", 0, "Invalid IP Address: 10.0.0"},
        {SS_PRIMARY_DATA_PORT, "70000", 0, "Invalid IP Port: 70000"},
        {SS_TRUNK_BACKUP_PORT, "0x1G", 0, "Invalid IP Port: 0x1G"},
        {SS_FAILOVER_DELAY, "abc", 0, "Failover Activation Delay must be between 0 and 65535."},
        {SS_FAILOVER_DELAY, "65536", 0, "Failover Activation Delay must be between 0 and 65535."},
        {SS_FAILBACK_TIME, "25:00", 2, "Invalid Failback Time: 25:00"},
        {SS_FAILBACK_TIME, "7", 1, "Invalid Failback Time: 7"},
    };
    // A copy, not a reference: the comparison after the loop would otherwise set the mirror
    // against itself.
    const SystemOptions before = connection.Mirror().GetSystemOptions();
    for (const auto& row : rows) {
        // A new window for each row starts from the stored settings, so the bad value of one row
        // cannot cause the refusal of the next.
        CSystemSettingsDlg window(connection, prompts, false);
        window.OnInit();
        window.State().edits[row.edit] = row.text;
        window.State().failbackType = row.failbackType;
        prompts.informed.clear();
        EXPECT_FALSE(window.OnOK()) << row.text;
        ASSERT_EQ(prompts.informed.size(), 1u) << row.text;
        EXPECT_EQ(prompts.informed[0].text, row.message);
        EXPECT_EQ(window.State().focus, row.edit) << row.text;
    }
    EXPECT_EQ(std::memcmp(&before, &connection.Mirror().GetSystemOptions(), sizeof before), 0);
    // The status exchange comes before the search of the server's output, which gives a record
    // sent by mistake time to show up there.
    EXPECT_TRUE(SessionAnswers());
    EXPECT_EQ(server.Process().Output().find("System Options updated"), std::string::npos) << "nothing was sent";
}

TEST_F(SettingsTest, NewDataPortAsksRestartsTheServerAndTheConsoleReconnectsThere)
{
    StartSettingsServer();
    CSystemSettingsDlg window(connection, prompts, false);
    window.OnInit();
    window.State().edits[SS_PRIMARY_DATA_PORT] = "1100";
    // After No, neither the profile nor the mirror may have moved. The window keeps the typed
    // 1100, so the second OnOK below needs only a different answer.
    prompts.answers = {false};
    EXPECT_FALSE(window.OnOK()) << "No keeps the window open";
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].text, CSystemSettingsDlg::kRestartQuestion);
    EXPECT_EQ(prompts.asked[0].caption, "System Restart Confirmation");
    EXPECT_EQ(profile.ReadDataIpPort(), kDefaultDataIpPort);
    EXPECT_EQ(connection.Mirror().GetSystemOptions().primaryServerDataPort, kDefaultDataIpPort);
    EXPECT_TRUE(SessionAnswers()) << "nothing was sent";

    prompts.answers = {true};
    ASSERT_TRUE(window.OnOK());
    EXPECT_EQ(profile.ReadDataIpPort(), 1100) << "the profile follows at once";
    // The old session must be seen to end before the new login; otherwise the logged-in state
    // checked below could still be the old one.
    ASSERT_TRUE(Pump([&] { return connection.GetState() != CONNECTION_LOGGED_IN; }, 20000)) << "the server restarts";
    // The running message is awaited twice: the first came from the start of this test, the second
    // belongs to the restart.
    ASSERT_TRUE(server.Process().WaitForErrors(kServerRunning, 2, 60000));
    ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    EXPECT_EQ(connection.Mirror().GetSystemOptions().primaryServerDataPort, 1100);
}

TEST_F(SettingsTest, UserInterfaceOkAtOnceKeepsThePicturesAndTheirNumbers)
{
    ASSERT_TRUE(WriteSettingsConfiguration(server.Folder()));
    // Taken before the server starts, which is why StartSettingsServer is not used here. The check
    // for the logo keeps the comparison at the end from passing on two empty strings.
    const std::string stored = InterfaceLines(ConfigurationText());
    ASSERT_NE(stored.find(kStoredLogo), std::string::npos) << stored;
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    const UserInterfaceSettings before = connection.Mirror().GetUserInterfaceSettings();
    ASSERT_EQ(before.logoFileName.ToUtf8(), kStoredLogo);
    // With a checksum of 0, a lost number would go unnoticed in the comparison below.
    ASSERT_NE(before.logoChecksum, 0);
    CUserInterfaceSettingsDlg window(connection, prompts);
    window.OnInit();
    EXPECT_FALSE(window.State().okEnabled) << "until the graphics list arrives";
    EXPECT_EQ(window.State().pictures[UI_PICTURE_LOGO].text, kStoredLogo);
    // OnOK is called directly, before the list has arrived, so the names and checksums sent can
    // only be those already stored.
    ASSERT_TRUE(window.OnOK());
    EXPECT_EQ(std::memcmp(&before, &connection.Mirror().GetUserInterfaceSettings(), sizeof before), 0)
        << "the names go back with their numbers";
    EXPECT_TRUE(SessionAnswers());
    // Only the stop matters here: the text is then read afresh from the file and must equal the
    // lines from before the start.
    StopAndRead();
    EXPECT_EQ(InterfaceLines(ConfigurationText()), stored);
}

TEST_F(SettingsTest, UserInterfaceSchemeAndUploadedLogoReachTheServer)
{
    StartSettingsServer();
    const std::string logo = dir.File("logo.png");
    ASSERT_TRUE(WriteBytes(logo, 5000, 'P'));
    // Each refused file breaks one rule only. This one is a single byte over 80000 with a short
    // name; the next has 10 bytes but a name of 28 characters, over the limit of 20.
    const std::string large = dir.File("large.png");
    ASSERT_TRUE(WriteBytes(large, 80001, 'X'));
    const std::string longName = dir.File("a-very-long-picture-name.png");
    ASSERT_TRUE(WriteBytes(longName, 10, 'X'));

    CUserInterfaceSettingsDlg window(connection, prompts);
    window.OnInit();
    ASSERT_TRUE(ListArrived(window));
    // A reference, so the checks below see each change the window makes to its state.
    const auto& s = window.State();
    ASSERT_EQ(s.pictures[UI_PICTURE_LOGO].entries.size(), 2u);

    window.OnSchemeChosen(2);
    EXPECT_EQ(s.colours[UI_SELECTOR_WINDOW_BACKGROUND], 0xFFF8F8F8u);
    EXPECT_FALSE(s.pictures[UI_PICTURE_WINDOW_BACKGROUND].enabled) << "an opaque window background has no picture";
    EXPECT_TRUE(s.windowBackgroundTransparentEnabled);
    // The chosen colour comes without an alpha byte, and the window adds 0xFF on top: 0x000000
    // becomes 0xFF000000.
    window.OnColourChosen(UI_NORMAL_TEXT, 0x000000);
    EXPECT_EQ(s.colours[UI_NORMAL_TEXT], 0xFF000000u) << "black is opaque";
    EXPECT_EQ(s.scheme, 0) << "a changed colour leaves the scheme";
    // Chosen again to undo the black text: the stored colours are compared with this scheme at the
    // end.
    window.OnSchemeChosen(2);

    EXPECT_FALSE(window.OnPickFile(UI_PICTURE_LOGO, large));
    EXPECT_FALSE(window.OnPickFile(UI_PICTURE_LOGO, longName));
    ASSERT_EQ(prompts.informed.size(), 2u);
    EXPECT_EQ(prompts.informed[0].text, "Graphic File Size cannot be greater than 80000 bytes!");
    EXPECT_EQ(prompts.informed[1].text, "Graphic File Name cannot be greater than 20 characters!");
    ASSERT_TRUE(window.OnPickFile(UI_PICTURE_LOGO, logo));
    EXPECT_EQ(s.pictures[UI_PICTURE_LOGO].entries.front(), "logo.png");
    ASSERT_TRUE(window.OnOK());

    const std::string uploaded = server.Folder() + "/Graphics Files/logo.png";
    // The upload may still be running when OnOK returns, so the test waits for the full 5000 bytes
    // before it compares contents and stops the server.
    ASSERT_TRUE(Pump([&] { return ReadBytes(uploaded).size() == 5000; }, 10000));
    EXPECT_EQ(ReadBytes(uploaded), ReadBytes(logo));
    EXPECT_TRUE(SessionAnswers());
    auto file = StopAndRead();
    ASSERT_NE(file, nullptr);
    const UserInterfaceSettings& stored = file->GetUserInterfaceSettings();
    const auto& gray = CUserInterfaceSettingsDlg::kSchemes[2].colours;
    // Compared by index, so this order must be that of the scheme's colours; a colour added to the
    // schemes needs its stored field here at the same place, or the loop runs past the array.
    const uint32_t colours[] = {stored.topBorderBackgroundColor, stored.bottomBorderBackgroundColor,
                                stored.selectorWindowBackgroundColor, stored.selectorNormalTextForegroundColor,
                                stored.selectorNormalTextBackgroundColor, stored.selectorIlluminatedTextForegroundColor,
                                stored.selectorIlluminatedTextBackgroundColor, stored.selectorDisabledTextForegroundColor,
                                stored.selectorDisabledTextBackgroundColor};
    for (size_t i = 0; i < gray.size(); ++i)
        EXPECT_EQ(colours[i], gray[i]) << i;
    EXPECT_EQ(stored.selectorVerticalSpacing, 4);
    EXPECT_EQ(stored.selectorHorizontalSpacing, 4);
    const std::string lines = InterfaceLines(ConfigurationText());
    EXPECT_NE(lines.find("UI_LOGO_FILENAME"), std::string::npos) << lines;
    EXPECT_NE(lines.find("logo.png"), std::string::npos) << lines;
    // The stored background was not picked again in this test, yet its name must still be in the
    // file after OK.
    EXPECT_NE(lines.find(kStoredBackground), std::string::npos) << lines;
}

} // namespace

} // namespace settingstest
