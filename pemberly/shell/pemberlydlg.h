#pragma once
// The main window's logic: the server's status (refreshed once a second, each field coloured by
// its value), the maintenance commands (restart, forced failover or failback) and the buttons of
// the configuration and monitor windows. It ends with Ok on Logout or a lost connection (back to
// the login window, which reconnects) and with Cancel on Exit.

#include "common/administrationmessages.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <string>

/** Background colours of the status fields (RGB); None keeps the window's own. */
enum class StatusColour : uint32_t {
    None = 0,
    Green = 0x80FF00,
    Yellow = 0xFFFF80,
    Red = 0xFF2020,
    Cyan = 0x00FFFF,
};

enum StatusFieldIndex {
    FIELD_UP_TIME,
    FIELD_PROCESSOR,
    FIELD_FAILOVER,
    FIELD_CONNECTIONS,
    FIELD_INPUTS,
    FIELD_OUTPUTS,
    FIELD_TRUNKING,
    FIELD_ACTIVE_TRUNKS,
    kStatusFieldCount,
};

struct StatusField {
    std::string text;
    StatusColour colour = StatusColour::None;
};

struct MainViewState {
    std::string title;
    std::array<StatusField, kStatusFieldCount> fields;
    bool systemSettingsEnabled = false;
    bool restartEnabled = false;
    bool forceFailoverEnabled = false;
    std::string forceFailoverCaption = "Force Failover";
    bool debugLogVisible = false;
    bool commandFilesVisible = false;
};

class CPemberlyDlg {
public:
    CPemberlyDlg(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts, bool debug,
                 std::string dataFolder);

    void OnInit();
    /** Every 100 ms: the session's tick; a lost connection ends the window with Ok. */
    void OnTick();
    /** Every 1000 ms: a new status refreshes the fields. */
    void OnStatusTick();
    void OnRestartSystem();
    void OnForceFailover();
    void OnLogout();
    void OnExit();

    const MainViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }

    /** One pass over the status fields: texts, colours and the failover button. */
    static void RefreshStatus(const AdminSystemStatus& status, int configuredClients, bool master, MainViewState& state);

private:
    CServerConnection& m_connection;
    CConsoleProfile& m_profile;
    IConsolePrompts& m_prompts;
    bool m_debug;
    std::string m_dataFolder;
    MainViewState m_state;
    DialogResult m_result = DialogResult::None;
};

/** The about box's texts. */
struct AboutText {
    std::string caption;
    std::string version;
    std::string legal;
};
AboutText MakeAboutText();
