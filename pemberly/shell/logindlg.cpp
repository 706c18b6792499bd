/*
 * Runs the login window as a state record and a result, driven by ticks. Buttons and the automatic
 * login only request a login on the connection; OnTick sees that one is due and calls Login, which
 * checks the address, gathers the credentials and starts the attempt. Later ticks watch the
 * connection until it leaves the connecting state, then either finish with Ok or show the error
 * and enable the button again. Update offers are handled on the same tick, before the outcome of
 * the attempt is examined.
 */
#include "pemberly/shell/logindlg.h"

#include "platform/text.h"

namespace {

constexpr const char* kDomainLoginFailed = "Failed to validate the login using Domain Authentication!";

} // namespace

CLoginDlg::CLoginDlg(CServerConnection& connection, CConsoleProfile& profile, const CPemberlyApp& app,
                     IConsolePrompts& prompts, IDomainIdentity& identity)
    : m_connection(connection), m_profile(profile), m_app(app), m_prompts(prompts), m_identity(identity)
{
}

void CLoginDlg::OnInit(bool firstOfRun)
{
    m_state.title = m_profile.WindowTitle("Pemberly Login");
    // This may open the settings, so it comes before the reads below, which then see what was
    // saved there.
    EnsureServerAddress();
    m_state.topMost = m_profile.ReadDword(kConsoleValueAlwaysOnTop).value_or(0) != 0;
    m_state.loginName = m_profile.ReadUserName();
    m_state.password = m_app.IsLoginGiven() ? m_app.GivenPassword()
                                            : m_profile.ReadString(kConsoleValuePassword, kConsoleLoginTextChars).value_or("");
    m_state.automaticLogin = m_profile.ReadDword(kConsoleValueAutomaticLogin).value_or(0) != 0;
    // The stored option starts a login at once only for the first window of a run; later windows
    // wait for the automatic tick.
    if (firstOfRun && m_state.automaticLogin)
        m_connection.RequestLogin();
    m_state.fieldsEnabled = !(m_app.IsLoginGiven() || m_profile.ReadUseDomainAuthentication());
    if (!m_connection.GetErrorText().empty())
        m_state.status = m_connection.GetErrorText();
}

void CLoginDlg::OnLogin()
{
    m_connection.RequestLogin();
}

void CLoginDlg::OnAutomaticLoginToggled(bool on)
{
    m_state.automaticLogin = on;
    m_profile.WriteDword(kConsoleValueAutomaticLogin, on ? 1 : 0);
    if (on)
        m_connection.RequestLogin();
    else
        m_profile.DeleteValue(kConsoleValuePassword);
}

void CLoginDlg::OnConfigure()
{
    // Once the settings were opened, the 5-second automatic login stays off in this window.
    m_automaticTimerStopped = true;
    ShowSettings();
}

void CLoginDlg::ShowSettings()
{
    // OnTick starts no login while this flag is set, so ticks that arrive while the settings are
    // open cannot connect with half-edited values.
    m_settingsOpen = true;
    if (openSettings && openSettings())
        m_state.fieldsEnabled = !m_profile.ReadUseDomainAuthentication() && !m_app.IsLoginGiven();
    m_settingsOpen = false;
}

bool CLoginDlg::EnsureServerAddress()
{
    if (!m_profile.ReadString(kConsoleValueServerIpAddress).value_or("").empty())
        return true;
    ShowSettings();
    // The value is read again, since the settings may have been closed without entering an
    // address.
    return !m_profile.ReadString(kConsoleValueServerIpAddress).value_or("").empty();
}

void CLoginDlg::Login()
{
    if (!EnsureServerAddress()) {
        // The request must still end as failed, although there is no text to show.
        m_connection.SetFailed("");
        return;
    }
    ConsoleCredentials credentials;
    if (m_profile.ReadUseDomainAuthentication()) {
        std::string name;
        if (!m_identity.QueryLoginName(name)) {
            m_connection.SetFailed(kDomainLoginFailed);
            m_state.status = kDomainLoginFailed;
            return;
        }
        credentials = {Utf8ToUtf16(name), Utf8ToUtf16(name), true};
    } else {
        std::string name = m_state.loginName;
        std::string password = m_state.password;
        // The same 20-character limit applies when the stored name and password are read, so typed
        // and stored text are treated alike.
        TruncateUtf8(name, kConsoleLoginTextChars);
        TruncateUtf8(password, kConsoleLoginTextChars);
        credentials = {Utf8ToUtf16(name), Utf8ToUtf16(password), false};
    }
    if (credentials.loginName.empty()) {
        m_connection.SetFailed("Login Name required.");
        m_state.status = "Login Name required.";
        m_state.focusName = true;
        return;
    }
    m_state.loginEnabled = false;
    m_state.status = "Attempting to connect to Hallisto...";
    // Marks that an outcome is awaited. The refusals above return before this point, so they set
    // the status themselves.
    m_attempting = true;
    m_connection.StartLogin(credentials);
}

void CLoginDlg::OnTick()
{
    // Once there is a result the window is finished, and a late tick must not start another login.
    if (m_result != DialogResult::None)
        return;
    m_connection.Tick();
    FollowUpdate();
    // Clearing the flag makes each attempt report once; otherwise every later tick would overwrite
    // the status.
    if (m_attempting && m_connection.GetState() != CONNECTION_CONNECTING) {
        m_attempting = false;
        if (m_connection.GetState() == CONNECTION_LOGGED_IN) {
            m_result = DialogResult::Ok;
            return;
        }
        m_state.status = m_connection.GetErrorText();
        m_state.loginEnabled = true;
    }
    if (!m_settingsOpen && m_connection.IsLoginDue())
        Login();
}

void CLoginDlg::FollowUpdate()
{
    if (const auto offer = m_connection.GetUpdateOffer();
        offer && m_connection.GetPhase() == ConnectPhase::UpdateOffered)
        m_connection.AnswerUpdate(m_prompts.AskYesNo("An updated version is available. Do you wish to download it?", "Pemberly"));
    // The offer and phase are read again because the answer just given may have changed them.
    const auto offer = m_connection.GetUpdateOffer();
    m_state.updateVisible = offer && m_connection.GetPhase() == ConnectPhase::Downloading;
    m_state.updateFile = m_connection.GetDownloadingFile();
    m_state.updateBlocks = m_connection.GetBlocksReceived();
    m_state.updateTotalBlocks = offer ? offer->totalBlocks : 0;
    const std::string notice = m_connection.TakeUpdateNotice();
    if (!notice.empty())
        m_prompts.Inform(notice, "Pemberly Update", PromptIcon::Information);
}

void CLoginDlg::OnAutomaticTick()
{
    if (m_automaticTimerStopped || !m_state.automaticLogin)
        return;
    // A request is made only from idle or failed, so a running attempt is not disturbed.
    const ServerConnectionState state = m_connection.GetState();
    if (state == CONNECTION_IDLE || state == CONNECTION_FAILED)
        m_connection.RequestLogin();
}

void CLoginDlg::OnClose()
{
    // Closing during an attempt drops the connection, so no login completes behind a cancelled
    // window.
    if (m_connection.GetState() == CONNECTION_CONNECTING)
        m_connection.Disconnect();
    m_result = DialogResult::Cancel;
}
