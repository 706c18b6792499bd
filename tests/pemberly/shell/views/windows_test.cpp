// The console's windows offscreen against the real server: automatic login to the main window,
// live status, restart and reconnection, a standard administrator's disabled maintenance, the
// refusals of the login and settings windows, and screenshots of every window.

#include "viewfixture.h"

#include "pemberly/shell/views/configurationwindow.h"
#include "pemberly/shell/views/debugfilterwindow.h"
#include "pemberly/shell/views/loginwindow.h"
#include "pemberly/shell/views/mainwindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <cstring>

namespace {

// Reports no login name and leaves the argument as it was, so no name reaches a login window from
// this source.
class NoDomain : public IDomainIdentity {
public:
    bool QueryLoginName(std::string&) override { return false; }
};

QColor Background(QWidget& window, const char* name)
{
    return Child<QLabel>(window, name)->palette().color(QPalette::Window);
}

// ShowLogin opens the window and LoggedIn then runs the event loop until it is accepted. app and
// identity are fixture members because they are handed to the login windows, which are locals of
// the tests and so go first.
class WindowsTest : public ViewTest {
protected:
    /** A login window shown; with automatic login on it logs in by itself. */
    std::unique_ptr<LoginWindow> ShowLogin(bool first)
    {
        auto login = std::make_unique<LoginWindow>(connection, profile, app, prompts, identity, first);
        login->show();
        return login;
    }

    bool LoggedIn(LoginWindow& login)
    {
        return ProcessUntil([&] {
            // Retry waits are skipped by moving the test's clock instead of sleeping. The step is
            // made only while the login is not yet due: once a kRetryDelayMs has made it due,
            // further polls add nothing until the next wait. The 30 s bound is real time and is
            // not used up by these steps.
            if (connection.GetState() == CONNECTION_RETRY_WAIT && !connection.IsLoginDue())
                clockMs += CServerConnection::kRetryDelayMs;
            return login.result() == QDialog::Accepted;
        }, 30000);
    }

    CPemberlyApp app;
    NoDomain identity;
};

TEST_F(WindowsTest, AutomaticLoginReachesTheMainWindowWhoseStatusFollowsTheServerAndRestartReconnects)
{
    ASSERT_TRUE(server.Start());
    profile.WriteDword(kConsoleValueAutomaticLogin, 1);
    auto login = ShowLogin(true);
    ASSERT_TRUE(LoggedIn(*login)) << login->Presenter().State().status;
    login.reset();

    MainWindow main(connection, profile, prompts, false, dir.Path());
    main.show();
    // The up time stays empty until a status has arrived, so it is the signal that the fields
    // checked next, without a wait of their own, hold the server's values.
    ASSERT_TRUE(ProcessUntil([&] { return !Child<QLabel>(main, "upTimeField")->text().isEmpty(); }, 5000));
    EXPECT_EQ(Child<QLabel>(main, "connectionsField")->text(), "0 of 0");
    EXPECT_EQ(Background(main, "connectionsField"), QColor::fromRgb(0xFF2020));
    EXPECT_EQ(Background(main, "inputsField"), QColor::fromRgb(0x00FFFF));
    EXPECT_EQ(Child<QLabel>(main, "failoverField")->text(), "Not Configured");
    EXPECT_TRUE(Child<QPushButton>(main, "restartButton")->isEnabled());
    EXPECT_TRUE(Child<QPushButton>(main, "clientConfigurationButton")->isEnabled());
    EXPECT_TRUE(main.windowTitle().startsWith("Orvel Pemberly"));
    EXPECT_TRUE(SaveScreenshot(main, "main-master"));

    AboutWindow about(&main);
    EXPECT_EQ(about.windowTitle(), "About Orvel Pemberly");
    EXPECT_TRUE(Child<QLabel>(about, "aboutVersionLabel")->text().endsWith("(Linux)"));
    EXPECT_TRUE(SaveScreenshot(about, "about"));

    // The answer is queued before the click, because the question is asked and answered while the
    // click is handled.
    prompts.answers = {true};
    Child<QPushButton>(main, "restartButton")->click();
    ASSERT_TRUE(server.Process().WaitForOutput("System Restart requested."));
    ASSERT_TRUE(ProcessUntil([&] { return main.result() == QDialog::Accepted; }, 20000)) << "back to the login";
    // No login button is clicked here either: automatic login is still on in the profile, and
    // LoggedIn carries the connection across its retry waits while the server comes back.
    auto again = ShowLogin(false);
    ASSERT_TRUE(LoggedIn(*again)) << again->Presenter().State().status;
}

TEST_F(WindowsTest, AStandardAdministratorFindsSystemSettingsRestartFailoverAndDebugFilterChangesDisabled)
{
    ASSERT_TRUE(server.Start());
    auto console = MasterTestConsole();
    LabelInfo label{};
    label.labelId = 10000;
    label.labelType = 10;
    label.selectorName.Set(u"Desk");
    label.privileges = STANDARD_PRIVILEGES;
    label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
    console->SendRecord(ADMIN_CLIENT_INFO_UPDATE, 10000, label);
    // Label IDs here are 10000 plus the client number, so label 10000 belongs to client 0 and the
    // credentials go under 0 to reach the same client.
    LoginCredentials credentials{};
    credentials.loginName.Set(u"desk");
    credentials.loginPassword.Set(u"desk-pass");
    console->SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, credentials);
    // Waiting for this response keeps the login below from racing the account records sent before
    // it.
    console->Send(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0});
    console->ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE);

    auto login = ShowLogin(false);
    Child<QLineEdit>(*login, "loginNameEdit")->setText("desk");
    // setText does not emit textEdited, so the presenter is told of the typing directly; the
    // password is given to the presenter alone.
    login->Presenter().OnNameEdited("desk");
    login->Presenter().OnPasswordEdited("desk-pass");
    Child<QPushButton>(*login, "loginButton")->click();
    ASSERT_TRUE(LoggedIn(*login)) << login->Presenter().State().status;
    EXPECT_FALSE(connection.IsMasterAdministrator());

    MainWindow main(connection, profile, prompts, false, dir.Path());
    main.show();
    ASSERT_TRUE(ProcessUntil([&] { return !Child<QLabel>(main, "upTimeField")->text().isEmpty(); }, 5000));
    EXPECT_FALSE(Child<QPushButton>(main, "systemSettingsButton")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(main, "restartButton")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(main, "forceFailoverButton")->isEnabled());
    EXPECT_TRUE(SaveScreenshot(main, "main-standard"));

    // The server's debug filter is shown to read; nothing offers to change it.
    DebugFilterWindow filters(connection, profile, prompts, &main);
    filters.show();
    QTableWidget* list = Child<QTableWidget>(filters, "filterList");
    ASSERT_TRUE(ProcessUntil([&] { return filters.Presenter().IsLoaded() && list->rowCount() > 0; }, 10000));
    // A row is selected first, so that Edit and Delete are found disabled for lack of rights and
    // not merely because nothing is selected.
    emit list->cellClicked(0, 0);
    EXPECT_EQ(filters.Presenter().Selected(), 0);
    for (const char* button : {"addButton", "editButton", "deleteButton", "okButton"})
        EXPECT_FALSE(Child<QPushButton>(filters, button)->isEnabled()) << button;
    EXPECT_TRUE(Child<QPushButton>(filters, "cancelButton")->isEnabled());
    EXPECT_TRUE(SaveScreenshot(filters, "debug-filter-standard"));
}

TEST_F(WindowsTest, LoginAndSettingsWindowsRefuseWhatCannotBeSentAndShowTheProfileInTheirCaptions)
{
    profile.SelectConsoleRegistryProfile("Lab");
    profile.WriteString(kConsoleValueServerIpAddress, kServerAddress);
    auto login = ShowLogin(false);
    EXPECT_EQ(login->windowTitle(), "Orvel Pemberly Login - Lab");
    Child<QLineEdit>(*login, "loginNameEdit")->clear();
    login->Presenter().OnNameEdited("");
    Child<QPushButton>(*login, "loginButton")->click();
    ASSERT_TRUE(ProcessUntil([&] { return Child<QLabel>(*login, "loginStatusLabel")->text() == "Login Name required."; }, 3000));
    // The server is not started in this test, so the refusal comes from the console's own check
    // and not from a reply.
    EXPECT_EQ(connection.GetState(), CONNECTION_FAILED);
    EXPECT_TRUE(SaveScreenshot(*login, "login"));

    ConfigurationWindow settings(profile, prompts, false, login.get());
    settings.show();
    EXPECT_EQ(settings.windowTitle(), "Orvel Pemberly Configuration - Lab");
    QLineEdit* port = Child<QLineEdit>(settings, "serverPortEdit");
    // 70000 exceeds 65535, the highest port. setText does not emit editingFinished, so the test
    // signals it as leaving the field would; the field must then show the stored port again.
    port->setText("70000");
    emit port->editingFinished();
    ASSERT_FALSE(prompts.informed.empty());
    EXPECT_EQ(prompts.informed.back().text, "Invalid IP Port: 70000");
    EXPECT_EQ(port->text(), "1000") << "the stored port stays";
    QLineEdit* address = Child<QLineEdit>(settings, "serverAddressEdit");
    // Three parts instead of four. The profile is read back as well, since a refused address must
    // not replace the stored one.
    address->setText("10.0.0");
    emit address->editingFinished();
    EXPECT_EQ(prompts.informed.back().text, "Invalid IP Address: 10.0.0");
    EXPECT_EQ(profile.ReadString(kConsoleValueServerIpAddress), kServerAddress);
    EXPECT_TRUE(SaveScreenshot(settings, "settings"));

    // The update window is given a state by hand, 1 block of 3, so it can be drawn without a
    // download.
    LoginViewState downloading;
    downloading.updateVisible = true;
    downloading.updateFile = "pemberly-setup (15 kB)";
    downloading.updateBlocks = 1;
    downloading.updateTotalBlocks = 3;
    login->Update()->Show(downloading);
    EXPECT_TRUE(SaveScreenshot(*login->Update(), "update"));
}

} // namespace
