#pragma once
// The remote-label list: every label of another system (the maker's matrices, Delec matrices and
// other servers of this kind) with its system, type, names, latching, alphas, restrictions and
// port, sortable by any column. Edit opens the remote edit window through IRemoteEditors; labels of
// other systems are made by the server's links, so there is neither Add nor Delete.

#include "pemberly/editors/labelcells.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <string>
#include <vector>

enum RemoteListColumn {
    REMOTE_COLUMN_SYSTEM_NAME,
    REMOTE_COLUMN_SYSTEM_NUMBER,
    REMOTE_COLUMN_TYPE,
    REMOTE_COLUMN_NAME,
    REMOTE_COLUMN_DESCRIPTION,
    REMOTE_COLUMN_LATCHABLE,
    REMOTE_COLUMN_ALPHA_LONG,
    REMOTE_COLUMN_ALPHA_SHORT,
    REMOTE_COLUMN_RESTRICT,
    REMOTE_COLUMN_PORT,
    kRemoteColumnCount,
};

extern const std::array<const char*, kRemoteColumnCount> kRemoteColumnHeaders;

class IRemoteEditors {
public:
    virtual ~IRemoteEditors() = default;
    /** The edit window of a label; true when it ended with OK. */
    virtual bool EditRemoteLabel(int labelId) = 0;
};

struct RemoteListViewState {
    std::string title;
    std::array<int, kRemoteColumnCount> widths{};
    std::vector<LabelListRow> rows;
    int selectedRow = -1;
    bool editEnabled = false;
};

class CRemoteConfigurationDlg {
public:
    /** Sort direction shared by every remote-label list. */
    static int s_sortDirection;

    CRemoteConfigurationDlg(CServerConnection& connection, IRemoteEditors& editors);

    void OnInit();
    /** Every 100 ms: the window closes as cancelled once the login has ended. */
    void OnTick();
    void OnSelect(int row);
    void OnDoubleClick(int row);
    void OnHeaderClick(int column);
    void OnEdit();

    const RemoteListViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }
    int SelectedLabel() const { return m_selectedLabel; }

    /** The order of two labels by a column, times the shared direction. */
    static int CompareRemoteLabels(const ConsoleConfiguration& mirror, int labelId1, int labelId2, int column);

private:
    ConsoleConfiguration& Mirror() { return m_connection.Mirror(); }
    LabelListRow MakeRow(int labelId);
    void SortRemoteLabelList();

    CServerConnection& m_connection;
    IRemoteEditors& m_editors;
    RemoteListViewState m_state;
    DialogResult m_result = DialogResult::None;
    int m_selectedLabel = kFreeLabelId;
    int m_sortColumn = REMOTE_COLUMN_SYSTEM_NAME;
};
