#pragma once
// The group list: this server's party lines, then its fixed groups, with their names, latching,
// alphas, restrictions and port, sortable by any column. Add and Edit open the group edit window,
// Delete removes the group from the mirror and from the server at once, and "Group Membership ..."
// opens the selected group's membership; the view opens those windows through IGroupEditors.

#include "pemberly/editors/labelcells.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <string>
#include <vector>

enum GroupListColumn {
    GROUP_COLUMN_TYPE,
    GROUP_COLUMN_NAME,
    GROUP_COLUMN_DESCRIPTION,
    GROUP_COLUMN_LATCHABLE,
    GROUP_COLUMN_ALPHA_LONG,
    GROUP_COLUMN_ALPHA_SHORT,
    GROUP_COLUMN_RESTRICT,
    GROUP_COLUMN_PORT,
    kGroupColumnCount,
};

extern const std::array<const char*, kGroupColumnCount> kGroupColumnHeaders;
extern const std::array<int, kGroupColumnCount> kGroupColumnWidths;

/** The windows the group list opens, each modal. */
class IGroupEditors {
public:
    virtual ~IGroupEditors() = default;
    /** The edit window for a group (kFreeLabelId adds one); on OK `labelId` is the group saved. */
    virtual bool EditGroup(int& labelId) = 0;
    virtual void EditMembership(int labelId) = 0;
};

struct GroupListViewState {
    std::string title;
    std::vector<LabelListRow> rows;
    int selectedRow = -1;
    bool editEnabled = false, deleteEnabled = false, membershipEnabled = false;
};

class CGroupConfigurationDlg {
public:
    /** Sort direction shared by every group list: +1 ascending, -1 descending. */
    static int s_sortDirection;

    CGroupConfigurationDlg(CServerConnection& connection, IConsolePrompts& prompts, IGroupEditors& editors);

    void OnInit();
    /** Every 100 ms: the window closes as cancelled once the login has ended. */
    void OnTick();
    /** A row became the selected one; -1 when no row is selected any more. */
    void OnSelect(int row);
    void OnDoubleClick(int row);
    void OnHeaderClick(int column);
    void OnAdd();
    void OnEdit();
    void OnDelete();
    void OnMembership();

    const GroupListViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }
    int SelectedGroup() const { return m_selectedGroup; }
    int SortColumn() const { return m_sortColumn; }

    /** The order of two groups by a column, times the shared direction. */
    static int CompareGroups(const ConsoleConfiguration& mirror, int labelId1, int labelId2, int column);

private:
    ConsoleConfiguration& Mirror() { return m_connection.Mirror(); }
    LabelListRow MakeRow(int labelId) const;
    void SortGroupList();
    void UpdateGroupButtons();

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    IGroupEditors& m_editors;
    GroupListViewState m_state;
    DialogResult m_result = DialogResult::None;
    int m_selectedGroup = kFreeLabelId;
    int m_sortColumn = GROUP_COLUMN_TYPE;
};
