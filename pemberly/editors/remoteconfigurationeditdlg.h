#pragma once
// The edit window of a label of another system: this system's name, description, alphas, latching
// and "show when off-line" for it; its two local restrictions are shown, not changed. OK refuses a
// name that a client of this server has and sends the label's whole entry, keeping what the window
// does not show (party-line operation, the remote restrictions) as it was.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <string>

struct RemoteEditViewState {
    std::string title;
    std::string typeName;
    /** The type item is selected only when the short and long type names agree. */
    bool typeSelected = false;
    std::string description, name, alphaLong, alphaShort;
    std::string alphaLongLabel = "External Alpha (8U characters)";
    std::string alphaShortLabel = "External Alpha (4 characters)";
    bool latchDisable = false, showWhenOffline = false;
    /** NO_LOCAL_ASSIGNMENT_BY_ADMINISTRATOR and _BY_USER: shown, not changeable. */
    std::array<bool, 2> restrictions{};
    bool nameFocus = false;
};

class CRemoteConfigurationEditDlg {
public:
    static constexpr int kDescriptionLimit = 50;
    static constexpr int kNameLimit = 20;
    static constexpr int kAlphaLongLimit = 20;
    static constexpr int kAlphaShortLimit = 8;

    CRemoteConfigurationEditDlg(CServerConnection& connection, IConsolePrompts& prompts, int labelId);

    void OnInit();
    /** Every 100 ms: a lost login cancels the window. */
    void OnTick();
    void OnOK();
    void OnCancel() { m_result = DialogResult::Cancel; }

    RemoteEditViewState& Fields() { return m_state; }
    const RemoteEditViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }

private:
    ConsoleConfiguration& Mirror() { return m_connection.Mirror(); }
    bool NameClashesWithLocalClient(const std::u16string& name) const;

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    int m_labelId;
    RemoteEditViewState m_state;
    DialogResult m_result = DialogResult::None;
};
