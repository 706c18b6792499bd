/*
 * Keeps the main window's view state in step with the session and ends the window through
 * m_result. OnInit sets what depends on the user's rights and the data folder; after that OnTick
 * drives the connection and OnStatusTick hands each newly received status to RefreshStatus, which
 * writes texts, colours and the failover button into m_state. OnForceFailover relies on that
 * button state, so what it may send depends on the statuses shown before.
 */
#include "pemberly/shell/pemberlydlg.h"

#include "common/softwareversion.h"
#include "platform/format.h"

#include <filesystem>

namespace {

// The caption is null exactly where button is -1; RefreshStatus copies it only for 0 and 1, since
// a std::string cannot be assigned a null pointer.
struct FailoverRow {
    const char* text;
    StatusColour colour;
    int button; // -1 unchanged, 0 disabled, 1 enabled
    const char* caption;
};

// The button is enabled only where the other server is on standby (3 and 5) and disabled where it
// is off-line (2 and 4). The caption follows the active side: failover from the primary, failback
// from the secondary.
FailoverRow FailoverRowOf(uint8_t status)
{
    switch (status) {
    case 1: return {"Not Configured", StatusColour::Yellow, -1, nullptr};
    case 2: return {"PRIMARY ACTIVE\nSecondary Off-line", StatusColour::Yellow, 0, "Force Failover"};
    case 3: return {"PRIMARY ACTIVE\nSecondary Standby", StatusColour::Green, 1, "Force Failover"};
    case 4: return {"Primary off-line\nSECONDARY ACTIVE", StatusColour::Red, 0, "Force Failback"};
    case 5: return {"Primary Standby\n SECONDARY ACTIVE", StatusColour::Yellow, 1, "Force Failback"};
    default: return {"?", StatusColour::None, -1, nullptr};
    }
}

} // namespace

CPemberlyDlg::CPemberlyDlg(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts,
                           bool debug, std::string dataFolder)
    : m_connection(connection), m_profile(profile), m_prompts(prompts), m_debug(debug), m_dataFolder(std::move(dataFolder))
{
}

void CPemberlyDlg::OnInit()
{
    m_state.title = m_profile.WindowTitle("Pemberly");
    const bool master = m_connection.IsMasterAdministrator();
    m_state.systemSettingsEnabled = master;
    m_state.restartEnabled = master;
    m_state.forceFailoverEnabled = false;
    m_state.debugLogVisible = m_debug;
    // With the error code, a folder that is missing or cannot be examined gives false instead of
    // an exception.
    std::error_code error;
    m_state.commandFilesVisible = std::filesystem::is_directory(m_dataFolder + "/Command Files", error);
    for (StatusField& field : m_state.fields)
        field = {};
    // A status that came in before the window opened is shown at once, without waiting for the
    // first status tick.
    if (m_connection.IsSystemStatusReceived())
        OnStatusTick();
}

void CPemberlyDlg::OnTick()
{
    // Once a result stands it is final. Without this, the tick after OnExit would find the session
    // disconnected and turn Cancel into Ok.
    if (m_result != DialogResult::None)
        return;
    m_connection.Tick();
    if (m_connection.TakeConnectionLost() || m_connection.GetState() != CONNECTION_LOGGED_IN)
        m_result = DialogResult::Ok;
}

void CPemberlyDlg::OnStatusTick()
{
    if (!m_connection.IsSystemStatusReceived())
        return;
    RefreshStatus(m_connection.GetSystemStatus(), m_connection.Mirror().GetLocalLabelCount(0),
                  m_connection.IsMasterAdministrator(), m_state);
    // Cleared only after the fields are filled; until another status arrives, later ticks return
    // early and the fields keep their values.
    m_connection.ClearSystemStatusReceived();
}

void CPemberlyDlg::RefreshStatus(const AdminSystemStatus& status, int configuredClients, bool master, MainViewState& state)
{
    auto& f = state.fields;
    const int64_t s = status.upTime;
    // Each unit subtracts what the larger one already covers: 93784 s is 1 day, 26 - 24 = 2 hours
    // and 1563 - 1560 = 3 minutes.
    f[FIELD_UP_TIME].text = FormatText("%3dd, %2dh, %2dm", int(s / 86400), int(s / 3600 - (s / 86400) * 24),
                                       int(s / 60 - (s / 3600) * 60));
    f[FIELD_UP_TIME].colour = s < 120 ? StatusColour::Red : s < 600 ? StatusColour::Yellow : StatusColour::Green;

    f[FIELD_PROCESSOR].text = FormatText("%2d (%2d)", status.systemCpuLoad, status.processCpuLoad);
    // The system load alone picks the colour: 59 is green, 60 yellow, 80 red. The process load is
    // only shown in the brackets.
    f[FIELD_PROCESSOR].colour = status.systemCpuLoad >= 80 ? StatusColour::Red
                                : status.systemCpuLoad >= 60 ? StatusColour::Yellow
                                                             : StatusColour::Green;

    const int connections = status.connectedClients;
    f[FIELD_CONNECTIONS].text = FormatText("%d of %d", connections, configuredClients);
    // The quarter is an integer division: of 10 configured clients it is 2, so 1 connection is
    // yellow and 2 are green. Below 8 configured clients it is at most 1, and a single connection
    // is already green.
    f[FIELD_CONNECTIONS].colour = connections == 0                      ? StatusColour::Red
                                  : connections < configuredClients / 4 ? StatusColour::Yellow
                                                                        : StatusColour::Green;

    f[FIELD_INPUTS] = {FormatText("%d", status.clientsSendingAudio), StatusColour::Cyan};
    f[FIELD_OUTPUTS] = {FormatText("%d", status.clientsReceivingAudio), StatusColour::Cyan};

    const FailoverRow row = FailoverRowOf(status.failoverStatus);
    f[FIELD_FAILOVER] = {row.text, row.colour};
    // With -1 the button and caption stay as an earlier status left them. For anyone but a master
    // administrator the button keeps the disabled state from OnInit.
    if (master && row.button >= 0) {
        state.forceFailoverEnabled = row.button == 1;
        state.forceFailoverCaption = row.caption;
    }

    f[FIELD_TRUNKING].colour = StatusColour::None;
    f[FIELD_ACTIVE_TRUNKS].colour = StatusColour::None;
    switch (status.trunkingStatus) {
    case 1: f[FIELD_TRUNKING] = {"Not Configured", StatusColour::Yellow}; break;
    case 2: f[FIELD_TRUNKING] = {"Trunk Master Off-Line", StatusColour::Red}; break;
    case 3:
        f[FIELD_TRUNKING] = {"Trunk Master On-Line", StatusColour::Green};
        f[FIELD_ACTIVE_TRUNKS] = {FormatText("%d of %d", status.trunksInUse, status.trunksDefined), StatusColour::Cyan};
        break;
    default: f[FIELD_TRUNKING] = {"?", StatusColour::None}; break;
    }
}

void CPemberlyDlg::OnRestartSystem()
{
    if (!m_connection.IsMasterAdministrator())
        return;
    if (m_prompts.AskYesNo("WARNING: This will result in a server restart and will temporarily render the system "
                           "inoperable. Do you wish to proceed?",
                           "System Restart Confirmation"))
        m_connection.Send(ADMIN_SYSTEM_RESTART_REQUEST, 0, {1});
}

void CPemberlyDlg::OnForceFailover()
{
    // The same message serves failover and failback; only the button's caption tells them apart.
    if (!m_connection.IsMasterAdministrator() || !m_state.forceFailoverEnabled)
        return;
    if (m_prompts.AskYesNo("WARNING: This will result in a forced failover and result in the momentary disconnection "
                           "of all clients. Do you wish to proceed?",
                           "Force Failover Confirmation"))
        m_connection.Send(ADMIN_FORCE_FAILOVER, 0, {1});
}

void CPemberlyDlg::OnLogout()
{
    m_connection.Disconnect();
    m_result = DialogResult::Ok;
}

void CPemberlyDlg::OnExit()
{
    // Disconnect and result belong to one call, so no tick can run in between and end the window
    // with Ok.
    m_connection.Disconnect();
    m_result = DialogResult::Cancel;
}

AboutText MakeAboutText()
{
    CSoftwareVersion version;
    version.Decode(ConsoleSoftwareVersion());
    return {"About Orvel Pemberly", FormatText("%s %s", "Orvel Pemberly", version.Format()),
            "Warning: this program is protected by copyright law. Unauthorized reproduction or distribution of "
            "this program, or any portion of it, may result in civil and criminal penalties."};
}
