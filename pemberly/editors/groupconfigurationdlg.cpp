/*
 * Keeps the rows of the group list in step with the mirror while groups are added, edited, deleted
 * and sorted. The selection is held twice, as a row index for the view and as a label id that
 * survives reordering, and sorting finds the index again from the id. Rows are text copies of
 * label data, so a changed group needs its row built anew. Editing happens in windows behind the
 * editors interface, while deletion is done here, in the mirror first and then by a message to the
 * server.
 */
#include "pemberly/editors/groupconfigurationdlg.h"

#include "common/administrationmessages.h"
#include "pemberly/editors/editortexts.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>

const std::array<const char*, kGroupColumnCount> kGroupColumnHeaders = {
    "Group Type", "Talk/Listen Name", "Description", "Latchable", "Ext Alpha (8U)", "Ext Alpha (4)", "Restrict", "Port"};
const std::array<int, kGroupColumnCount> kGroupColumnWidths = {120, 98, 195, 61, 98, 98, 61, 35};

// Static, so a direction chosen in one window still holds for the next one opened, while the sort
// column starts afresh with each window.
int CGroupConfigurationDlg::s_sortDirection = 1;

namespace {

constexpr const char* kProgramTitle = "Orvel Pemberly";

int CompareGroupsAscending(const ConsoleConfiguration& mirror, int a, int b, int column)
{
    const LabelInfo* x = mirror.GetLabelInfo(a);
    const LabelInfo* y = mirror.GetLabelInfo(b);
    const auto byName = [&] {
        return CompareNoCase(mirror.LabelDisplayName(a, 0, true), mirror.LabelDisplayName(b, 0, true));
    };
    switch (column) {
    case GROUP_COLUMN_NAME: return byName();
    case GROUP_COLUMN_DESCRIPTION: return SignOf(mirror.LabelDescription(a).compare(mirror.LabelDescription(b)));
    case GROUP_COLUMN_LATCHABLE: {
        // Subtracting the two 0/1 flags gives -1, 0 or 1, so ascending order puts groups without
        // the latch-disable flag first. A label the mirror lacks counts as having no flag, and
        // equal flags fall back to the name.
        const int r = int(x && (x->flags & LABEL_FLAG_LATCH_DISABLE)) - int(y && (y->flags & LABEL_FLAG_LATCH_DISABLE));
        return r != 0 ? r : byName();
    }
    // The type column is ordered here, by category number and then by name within a category; a
    // missing label counts as category 0.
    default: {
        const int r = int(x ? x->labelCategory : 0) - int(y ? y->labelCategory : 0);
        return r != 0 ? SignOf(r) : byName();
    }
    }
}

} // namespace

CGroupConfigurationDlg::CGroupConfigurationDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                               IGroupEditors& editors)
    : m_connection(connection), m_prompts(prompts), m_editors(editors)
{
}

void CGroupConfigurationDlg::OnInit()
{
    m_state.title = m_connection.Profile().WindowTitle("Group Configuration");
    m_state.rows.clear();
    const ConsoleConfiguration& mirror = Mirror();
    for (int category : {CATEGORY_PARTY_LINE, CATEGORY_FIXED_GROUP}) {
        // Starting from -1 begins the walk at the first label; each call moves labelId on to the
        // next match until -1 reports the end.
        int labelId = -1;
        while (mirror.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, category, false) != -1)
            m_state.rows.push_back(MakeRow(labelId));
    }
    SortGroupList();
    UpdateGroupButtons();
}

void CGroupConfigurationDlg::OnTick()
{
    // Only an open window is cancelled, so a result already set is not overwritten.
    if (m_result == DialogResult::None && m_connection.GetState() != CONNECTION_LOGGED_IN)
        m_result = DialogResult::Cancel;
}

LabelListRow CGroupConfigurationDlg::MakeRow(int labelId) const
{
    const ConsoleConfiguration& mirror = m_connection.Mirror();
    const LabelCells cells = DescribeLabel(mirror, labelId);
    LabelListRow row;
    row.labelId = labelId;
    row.cells = {mirror.LabelTypeNameById(labelId, false),
                 cells.name,
                 cells.description,
                 cells.latchable,
                 cells.alphaLong,
                 cells.alphaShort,
                 cells.restrict,
                 cells.port};
    return row;
}

int CGroupConfigurationDlg::CompareGroups(const ConsoleConfiguration& mirror, int labelId1, int labelId2, int column)
{
    // The direction multiplies the whole result, so a descending sort also reverses the names that
    // break ties.
    return CompareGroupsAscending(mirror, labelId1, labelId2, column) * s_sortDirection;
}

void CGroupConfigurationDlg::SortGroupList()
{
    const ConsoleConfiguration& mirror = Mirror();
    // A stable sort leaves rows that compare equal in their previous order, so they do not jump
    // about when the list is sorted again.
    std::stable_sort(m_state.rows.begin(), m_state.rows.end(), [&](const LabelListRow& a, const LabelListRow& b) {
        return CompareGroups(mirror, a.labelId, b.labelId, m_sortColumn) < 0;
    });
    // Sorting moves the rows under the old index, so the selected row is looked up again by its
    // label id.
    if (m_selectedGroup != kFreeLabelId)
        m_state.selectedRow = RowOfLabel(m_state.rows, m_selectedGroup);
}

void CGroupConfigurationDlg::UpdateGroupButtons()
{
    const bool selected = m_state.selectedRow != -1;
    m_state.editEnabled = m_state.deleteEnabled = m_state.membershipEnabled = selected;
}

void CGroupConfigurationDlg::OnSelect(int row)
{
    SelectListRow(m_state.rows, row, m_state.selectedRow, m_selectedGroup);
    UpdateGroupButtons();
}

void CGroupConfigurationDlg::OnDoubleClick(int row)
{
    // A double click outside the rows must not open the editor on whatever was selected before.
    if (row < 0 || row >= int(m_state.rows.size()))
        return;
    OnSelect(row);
    OnEdit();
}

void CGroupConfigurationDlg::OnHeaderClick(int column)
{
    ChooseSortColumn(column, m_sortColumn, s_sortDirection);
    SortGroupList();
}

void CGroupConfigurationDlg::OnAdd()
{
    int labelId = kFreeLabelId;
    if (!m_editors.EditGroup(labelId))
        return;
    m_state.rows.push_back(MakeRow(labelId));
    // The new group is selected before sorting, so that the sort carries the selection along:
    // appended at index 5 and sorted to 2, it ends with selectedRow 2.
    m_state.selectedRow = int(m_state.rows.size()) - 1;
    m_selectedGroup = labelId;
    SortGroupList();
    UpdateGroupButtons();
}

void CGroupConfigurationDlg::OnEdit()
{
    if (m_state.selectedRow == -1)
        return;
    int labelId = m_selectedGroup;
    if (!m_editors.EditGroup(labelId))
        return;
    // The row is looked up by id after the window closes, and only its cells are rebuilt; the sort
    // then moves it if a changed name or flag alters its place.
    const int row = RowOfLabel(m_state.rows, m_selectedGroup);
    if (row != -1)
        m_state.rows[size_t(row)] = MakeRow(m_selectedGroup);
    SortGroupList();
}

void CGroupConfigurationDlg::OnDelete()
{
    const int row = m_state.selectedRow;
    if (row == -1)
        return;
    std::string caption = FormatText("%s Group Configuration Delete", kProgramTitle);
    TruncateUtf8(caption, 100);
    if (!m_prompts.AskYesNo("WARNING: Are you sure you wish to delete this group?", caption))
        return;
    // The id is copied first because the OnSelect call at the end changes the selection.
    const int labelId = m_selectedGroup;
    // The mirror removes the label, counts it off and logs the counts of this server's labels.
    Mirror().RemoveLabel(labelId);
    m_connection.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(labelId));
    m_state.rows.erase(m_state.rows.begin() + row);
    // Selects the row that moved up into the gap: deleting row 2 of 5 leaves row 2 selected.
    // Deleting the last row, 4 of 5, finds only 4 rows left and passes -1, which also disables the
    // buttons.
    OnSelect(row < int(m_state.rows.size()) ? row : -1);
}

void CGroupConfigurationDlg::OnMembership()
{
    if (m_state.selectedRow != -1)
        m_editors.EditMembership(m_selectedGroup);
}
