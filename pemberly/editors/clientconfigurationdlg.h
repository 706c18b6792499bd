#pragma once
// The client list: every client of the server with its type, names, credentials, flags and
// template references, sortable by any column; Add, Edit, Duplicate and Delete of clients, Link
// and Unlink of the three template kinds, and the openers of a client's options, audio settings
// and selector list (with the template question first for a client that follows another).
// Every change goes into the mirror and to the server at once; the other windows are opened
// through IClientEditors, which the view implements with modal windows.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum ClientListColumn {
    CLIENT_COLUMN_CLASS,
    CLIENT_COLUMN_TYPE,
    CLIENT_COLUMN_NAME,
    CLIENT_COLUMN_LISTEN_ONLY_NAME,
    CLIENT_COLUMN_LOGIN_NAME,
    CLIENT_COLUMN_PASSWORD,
    CLIENT_COLUMN_DESCRIPTION,
    CLIENT_COLUMN_PARTY_LINE,
    CLIENT_COLUMN_LATCHABLE,
    CLIENT_COLUMN_IFB,
    CLIENT_COLUMN_ISO,
    CLIENT_COLUMN_ALPHA_LONG,
    CLIENT_COLUMN_ALPHA_SHORT,
    CLIENT_COLUMN_RESTRICT,
    CLIENT_COLUMN_PORT,
    CLIENT_COLUMN_SELECTOR_TEMPLATE,
    CLIENT_COLUMN_AUDIO_TEMPLATE,
    CLIENT_COLUMN_OPTIONS_TEMPLATE,
    kClientColumnCount,
};

/** The three template references of a client label. */
enum class TemplateKind { SelectorAssignments, AudioSettings, Options };
constexpr int kTemplateKindCount = 3;

enum class TemplateQueryResult { Template, Unlink, Cancel };

/** Options window templates by device type. */
constexpr int kPanelOptionsTemplate = 129;
constexpr int kVideoOptionsTemplate = 636;
constexpr int kSipOptionsTemplate = 637;
/** The options window of a device type; 0 for a type that has none. */
int OptionsTemplateFor(int deviceType);

/** The windows the client list opens; each runs modally and reports whether it ended with OK. */
class IClientEditors {
public:
    virtual ~IClientEditors() = default;
    /** The edit window (Add: both -1; Edit: client, -1; Duplicate: source, source); on OK `client` is the one written. */
    virtual bool EditClient(int& client, int copyFrom) = 0;
    virtual TemplateQueryResult QueryTemplate() = 0;
    /** Client -1 edits the defaults. */
    virtual bool EditOptions(int dialogTemplate, int client) = 0;
    virtual bool EditAudioSettings(int client) = 0;
    virtual bool EditSelectorAssignments(int client, int labelId) = 0;
};

struct ClientListRow {
    int client = -1;
    std::array<std::string, kClientColumnCount> cells;
    bool selected = false;
};

struct ClientListViewState {
    std::string title;
    std::array<int, kClientColumnCount> widths{};
    std::vector<ClientListRow> rows;
    bool addEnabled = true;
    bool editEnabled = false, deleteEnabled = false, duplicateEnabled = false;
    bool optionsEnabled = false, audioSettingsEnabled = false, selectorAssignmentsEnabled = false;
    std::array<bool, kTemplateKindCount> linkEnabled{}, unlinkEnabled{};
};

/** Headers of the columns. */
extern const std::array<const char*, kClientColumnCount> kClientColumnHeaders;
/** The text of the template question window. */
extern const char* const kTemplateQueryText;

class CClientConfigurationDlg {
public:
    /** Sort direction shared by every client list: +1 ascending, -1 descending. */
    static int s_sortDirection;

    CClientConfigurationDlg(CServerConnection& connection, IConsolePrompts& prompts, IClientEditors& editors);

    void OnInit();
    /** Every 100 ms: the window closes as cancelled once the login has ended. */
    void OnTick();
    /** A mouse click on a row (-1 elsewhere) after which `selectedRows` are selected. */
    void OnClick(int row, const std::vector<int>& selectedRows);
    /** Keyboard or other selection changes: the selection only, no chosen client. */
    void OnSelectionChanged(const std::vector<int>& selectedRows);
    void OnDoubleClick(int row);
    void OnHeaderClick(int column);
    void OnAdd();
    void OnEdit();
    void OnDuplicate();
    void OnDelete();
    void OnOptions();
    void OnAudioSettings();
    void OnSelectorAssignments();
    void LinkSelectedClients(TemplateKind kind, bool link);

    const ClientListViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }
    int SelectedItem() const { return m_selectedItem; }
    int SelectedClient() const { return m_selectedClient; }
    int SortColumn() const { return m_sortColumn; }

    /** The order of two clients by a column, times the shared direction. */
    static int CompareClientRows(const ConsoleConfiguration& mirror, int client1, int client2, int column);
    /** A client's reference of a kind (label ID or client index); -1 for none or an unknown client. */
    static int TemplateReference(const ConsoleConfiguration& mirror, int client, TemplateKind kind);

private:
    ConsoleConfiguration& Mirror() { return m_connection.Mirror(); }
    void FillList();
    void UpdateRow(int row, int client);
    void UpdateButtons();
    void SortList();
    int SelectedCount() const;
    /** A master client seen by a standard administrator, whose changes the server refuses. */
    bool IsReservedToMaster(int client);
    /** Tells the operator and returns true for such a client. */
    bool RefuseReservedToMaster(int client);
    void InformMasterRefusal();
    void SetReference(int labelId, TemplateKind kind, int reference);
    void SendLabel(int parameter, int labelId);
    void ReplaceTemplateReferences(TemplateKind kind, int oldLabelId, int newLabelId);
    void AddRowFor(int client);
    void OpenEditor(TemplateKind kind);

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    IClientEditors& m_editors;
    ClientListViewState m_state;
    DialogResult m_result = DialogResult::None;
    int m_selectedItem = -1;
    int m_selectedClient = -1;
    int m_anchorLabelId = -1;
    int m_sortColumn = CLIENT_COLUMN_PORT;
};
