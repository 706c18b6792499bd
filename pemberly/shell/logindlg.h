#pragma once
// The login window's logic: the console's first window and the one it returns to after every
// logout or lost connection. It takes name and password (or the domain identity), starts the
// session's login, shows why a login failed, logs in by itself when the profile asks for it, and
// asks about an offered update. Its view calls the On... actions and shows State().
//
// Presenter pattern of every console window: actions in (On...), plain view state out (State()),
// message boxes through IConsolePrompts, other windows through callbacks the view sets. The view
// runs OnTick() every 100 ms and OnAutomaticTick() every 5 s.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/domainidentity.h"
#include "pemberly/shell/pemberlyapp.h"
#include "pemberly/shell/serverconnection.h"

#include <functional>
#include <string>

struct LoginViewState {
    std::string title;
    std::string loginName;
    std::string password;
    bool fieldsEnabled = true;
    bool loginEnabled = true;
    bool automaticLogin = false;
    bool topMost = false;
    std::string status;
    bool focusName = false;
    /** The update window: shown while a download runs. */
    bool updateVisible = false;
    std::string updateFile;
    uint32_t updateBlocks = 0, updateTotalBlocks = 0;
};

enum class DialogResult { None, Ok, Cancel };

class CLoginDlg {
public:
    CLoginDlg(CServerConnection& connection, CConsoleProfile& profile, const CPemberlyApp& app, IConsolePrompts& prompts,
              IDomainIdentity& identity);

    /** Opens the connection settings window modally; true when it ended with Apply. */
    std::function<bool()> openSettings;

    /** Initialisation; the first login window of a run logs in at once when automatic login is on. */
    void OnInit(bool firstOfRun);
    void OnNameEdited(const std::string& text) { m_state.loginName = text; }
    void OnPasswordEdited(const std::string& text) { m_state.password = text; }
    /** "LOGIN": the next tick starts the attempt. */
    void OnLogin();
    void OnAutomaticLoginToggled(bool on);
    void OnConfigure();
    void OnTick();
    void OnAutomaticTick();
    /** Closing the window: Cancel. */
    void OnClose();

    const LoginViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }

private:
    /** One login attempt. */
    void Login();
    bool EnsureServerAddress();
    void ShowSettings();
    void FollowUpdate();

    CServerConnection& m_connection;
    CConsoleProfile& m_profile;
    const CPemberlyApp& m_app;
    IConsolePrompts& m_prompts;
    IDomainIdentity& m_identity;
    LoginViewState m_state;
    DialogResult m_result = DialogResult::None;
    bool m_settingsOpen = false;
    bool m_automaticTimerStopped = false;
    bool m_attempting = false;
};
