#pragma once
// The client edit window in its three modes: Add (a new client), Edit, and Duplicate (a new
// client with the source's names, flags, templates, options, audio settings and selector list).
// It checks the names against the whole label directory, stores into the mirror and sends the
// credentials and the label, and for a copy the source's three records under the new index.
// A copy first waits for the server's three replies about the source (10 s at most).

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ChoiceItem {
    int data;
    std::string text;
};

/** Edits that a failed check puts the focus into. */
enum class EditField { None, LoginName, Name, ListenOnlyName, FunctionNumber };

struct ClientEditViewState {
    std::string title;
    std::vector<ChoiceItem> types;
    int typeIndex = 0;
    std::string description, loginName, password, name, listenOnlyName, alphaLong, alphaShort;
    std::string alphaLongLabel = "External Alpha (8U characters)";
    std::string alphaShortLabel = "External Alpha (4 characters)";
    bool alphaFunctionVisible = false;   // a SIP device: function type and number instead of the short alpha
    std::vector<ChoiceItem> functionTypes;
    int functionTypeIndex = -1;
    std::string functionNumber;

    bool allowAnonymousLogin = false, useDomainAuthentication = false, disabled = false, showWhenOffline = false;
    bool latchDisable = false, partyLine = false, ifb = false, iso = false, multiplePartyLines = false;
    bool standardPrivileges = false, masterPrivileges = false;
    std::array<bool, 4> restrictions{};

    bool listenOnlyEnabled = false, anonymousEnabled = true, showWhenOfflineEnabled = true, latchEnabled = true;
    bool ifbEnabled = true, isoEnabled = true, partyLineEnabled = false, multiplePartyLinesEnabled = false;
    bool loginNameEnabled = true, passwordEnabled = true, masterPrivilegesEnabled = false;
    /** Only the master administrator may show the password in plain text. */
    bool showPasswordAvailable = false;
    bool passwordShown = false;

    bool loaded = false;   // the controls hold the client's values; OK is enabled
    EditField focus = EditField::None;
};

class CClientConfigurationEditDlg {
public:
    static constexpr uint32_t kCopyReplyTimeoutMs = 10000;

    /** Add: -1, -1; Edit: client, -1; Duplicate: source, source. */
    CClientConfigurationEditDlg(CServerConnection& connection, IConsolePrompts& prompts, int clientIndex, int copyFromIndex);

    void OnInit();
    /** Every 10 ms: a copy's replies; a lost login cancels the window. */
    void OnTick();
    void OnDeviceTypeChange(int index);
    void OnAllowAnonymousLogin(bool on);
    void OnUseDomainAuthentication(bool on);
    void OnShowPassword(bool on);
    void OnStandardPrivileges(bool on);
    void OnMasterPrivileges(bool on);
    /** Checks, stores and sends; Result() becomes Ok on success. */
    void OnOK();
    void OnCancel() { m_result = DialogResult::Cancel; }

    /** The view writes typed texts and ticked boxes here. */
    ClientEditViewState& Fields() { return m_state; }
    const ClientEditViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }
    /** After OK: the client written. */
    int ClientIndex() const { return m_clientIndex; }
    bool Validate();

private:
    ConsoleConfiguration& Mirror() { return m_connection.Mirror(); }
    void FillControls();
    void UpdateControlStates();
    int SelectedType() const;
    bool Fail(const std::string& text, EditField focus);
    int AddLocalLabel();
    void StoreIntoMirror(int labelId);
    void SendCopiedRecords(int sourceType);

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    int m_clientIndex;
    int m_copyFromIndex;
    int m_sourceIndex;
    int m_loadState = 0;
    std::array<Ticket, 3> m_tickets{};
    std::array<std::vector<uint8_t>, 3> m_replies;
    uint8_t m_storedPrivilege = 0;
    bool m_privilegeChanged = false;
    ClientEditViewState m_state;
    DialogResult m_result = DialogResult::None;
};
