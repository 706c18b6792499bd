/*
 * Builds one row of display text for each label outside the local system, keeps the rows sorted
 * and tracks the selected label. OnInit() fills and sorts the list from the connection's mirror; a
 * header click or an accepted edit sorts it again. The selection is held as a label id, and its
 * row index is looked up after a sort because rows move. The sort column belongs to the window,
 * while the direction is static and so outlives it.
 */
#include "pemberly/editors/remoteconfigurationdlg.h"

#include "pemberly/editors/editortexts.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>

const std::array<const char*, kRemoteColumnCount> kRemoteColumnHeaders = {
    "System Name", "#", "Label Type", "Talk/Listen Name", "Description", "Latchable", "Ext Alpha (8U)",
    "Ext Alpha (4)", "Restrict", "Port"};

int CRemoteConfigurationDlg::s_sortDirection = 1;

namespace {

// The latch column starts at width 0; MakeRow() widens it to kLatchableWidth once a label with
// latching disabled turns up.
constexpr std::array<int, kRemoteColumnCount> kInitialWidths = {85, 35, 145, 98, 195, 0, 98, 98, 61, 35};
constexpr int kLatchableWidth = 61;

/** What the order looks at, taken once per label so that a sort of 20,000 rows builds no names. */
struct RemoteSortKey {
    int labelId = -1;
    std::u16string systemName, name, description;
    int systemIndex = 0, category = 0, type = 0, objectIndex = 0;
    bool latchDisabled = false;
};

// A label without an entry in the mirror keeps the defaults: zero numbers, an empty system name
// and latching not disabled. It can therefore still be compared and keeps its place in the sort.
RemoteSortKey SortKeyOf(const ConsoleConfiguration& mirror, int labelId)
{
    RemoteSortKey key;
    key.labelId = labelId;
    key.name = mirror.LabelDisplayName(labelId, 0, true);
    key.description = mirror.LabelDescription(labelId);
    if (const LabelInfo* label = mirror.GetLabelInfo(labelId)) {
        key.systemName = mirror.SystemName(label->systemType, label->systemIndex);
        key.systemIndex = label->systemIndex;
        key.category = label->labelCategory;
        key.type = label->labelType;
        key.objectIndex = label->labelIndex;
        key.latchDisabled = label->flags & LABEL_FLAG_LATCH_DISABLE;
    }
    return key;
}

// Gives the ascending order; callers apply the direction. Ties recurse into another column: the
// system number goes on to the type, which compares category, then type, then name. Two labels
// with system index 2 and the same category but types 4 and 7 are thus ordered by type, 4 first.
// The alpha and restriction columns have no case of their own and take the default, the system
// name.
int CompareKeys(const RemoteSortKey& a, const RemoteSortKey& b, int column)
{
    switch (column) {
    case REMOTE_COLUMN_SYSTEM_NUMBER:
        return a.systemIndex != b.systemIndex ? SignOf(a.systemIndex - b.systemIndex) : CompareKeys(a, b, REMOTE_COLUMN_TYPE);
    case REMOTE_COLUMN_TYPE:
        if (a.category != b.category)
            return SignOf(a.category - b.category);
        return a.type != b.type ? SignOf(a.type - b.type) : CompareKeys(a, b, REMOTE_COLUMN_NAME);
    case REMOTE_COLUMN_NAME: return CompareNoCase(a.name, b.name);
    case REMOTE_COLUMN_DESCRIPTION: return SignOf(a.description.compare(b.description));
    case REMOTE_COLUMN_LATCHABLE:
        return a.latchDisabled != b.latchDisabled ? int(a.latchDisabled) - int(b.latchDisabled)
                                                  : CompareKeys(a, b, REMOTE_COLUMN_NAME);
    case REMOTE_COLUMN_PORT:
        return a.objectIndex != b.objectIndex ? SignOf(a.objectIndex - b.objectIndex) : CompareKeys(a, b, REMOTE_COLUMN_NAME);
    default: {
        const int r = CompareNoCase(a.systemName, b.systemName);
        return r != 0 ? r : CompareKeys(a, b, REMOTE_COLUMN_TYPE);
    }
    }
}

} // namespace

CRemoteConfigurationDlg::CRemoteConfigurationDlg(CServerConnection& connection, IRemoteEditors& editors)
    : m_connection(connection), m_editors(editors)
{
}

void CRemoteConfigurationDlg::OnInit()
{
    m_state.title = m_connection.Profile().WindowTitle("Remote Configuration");
    m_state.widths = kInitialWidths;
    m_state.rows.clear();
    const ConsoleConfiguration& mirror = Mirror();
    int labelId = -1;
    while (mirror.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, true) != -1) {
        const LabelInfo* label = mirror.GetLabelInfo(labelId);
        if (label && !IsLocalAddress(label->systemType, label->systemIndex))
            m_state.rows.push_back(MakeRow(labelId));
    }
    SortRemoteLabelList();
    m_state.editEnabled = false;
}

void CRemoteConfigurationDlg::OnTick()
{
    // A result that is already set is kept, so a login that ends after the window has closed does
    // not replace it.
    if (m_result == DialogResult::None && m_connection.GetState() != CONNECTION_LOGGED_IN)
        m_result = DialogResult::Cancel;
}

// Besides building the row this may widen the latch column in m_state. The width then stays until
// OnInit() resets it, even when the label's row is built again.
LabelListRow CRemoteConfigurationDlg::MakeRow(int labelId)
{
    const ConsoleConfiguration& mirror = Mirror();
    const LabelInfo* label = mirror.GetLabelInfo(labelId);
    const LabelCells cells = DescribeLabel(mirror, labelId);
    if (label && (label->flags & LABEL_FLAG_LATCH_DISABLE))
        m_state.widths[REMOTE_COLUMN_LATCHABLE] = kLatchableWidth;
    LabelListRow row;
    row.labelId = labelId;
    // The cells must stand in the order of RemoteListColumn, which also indexes the headers and
    // widths. The system index counts from 0 and is shown from 1, so index 0 reads "1"; a label
    // without an entry shows "0".
    row.cells = {label ? Utf16ToUtf8(mirror.SystemName(label->systemType, label->systemIndex)) : std::string(),
                 FormatText("%d", label ? label->systemIndex + 1 : 0),
                 mirror.LabelTypeNameById(labelId, false),
                 cells.name,
                 cells.description,
                 cells.latchable,
                 cells.alphaLong,
                 cells.alphaShort,
                 cells.restrict,
                 cells.port};
    return row;
}

int CRemoteConfigurationDlg::CompareRemoteLabels(const ConsoleConfiguration& mirror, int labelId1, int labelId2, int column)
{
    return CompareKeys(SortKeyOf(mirror, labelId1), SortKeyOf(mirror, labelId2), column) * s_sortDirection;
}

void CRemoteConfigurationDlg::SortRemoteLabelList()
{
    const ConsoleConfiguration& mirror = Mirror();
    // Rows are moved into the pairs and back again, so m_state.rows holds emptied rows until the
    // loop below refills it. Nothing may read it in between.
    std::vector<std::pair<RemoteSortKey, LabelListRow>> keyed;
    keyed.reserve(m_state.rows.size());
    for (LabelListRow& row : m_state.rows)
        keyed.emplace_back(SortKeyOf(mirror, row.labelId), std::move(row));
    const int direction = s_sortDirection;
    // Equal keys give 0 whatever the direction, so the comparison stays a strict order and the
    // stable sort leaves ties in their previous sequence.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return CompareKeys(a.first, b.first, m_sortColumn) * direction < 0;
    });
    for (size_t i = 0; i < keyed.size(); ++i)
        m_state.rows[i] = std::move(keyed[i].second);
    if (m_selectedLabel != kFreeLabelId)
        m_state.selectedRow = RowOfLabel(m_state.rows, m_selectedLabel);
}

void CRemoteConfigurationDlg::OnSelect(int row)
{
    SelectListRow(m_state.rows, row, m_state.selectedRow, m_selectedLabel);
    m_state.editEnabled = m_selectedLabel != kFreeLabelId;
}

// The range check comes first, so that a double-click outside the rows neither changes the
// selection nor opens the editor for the label selected before.
void CRemoteConfigurationDlg::OnDoubleClick(int row)
{
    if (row < 0 || row >= int(m_state.rows.size()))
        return;
    OnSelect(row);
    OnEdit();
}

void CRemoteConfigurationDlg::OnHeaderClick(int column)
{
    ChooseSortColumn(column, m_sortColumn, s_sortDirection);
    SortRemoteLabelList();
}

// Does nothing without a selection or when the editor is not accepted. Otherwise only the edited
// label's row is rebuilt from the mirror, and the list is sorted again because the new texts may
// move it.
void CRemoteConfigurationDlg::OnEdit()
{
    if (m_selectedLabel == kFreeLabelId || !m_editors.EditRemoteLabel(m_selectedLabel))
        return;
    const int row = RowOfLabel(m_state.rows, m_selectedLabel);
    if (row != -1)
        m_state.rows[size_t(row)] = MakeRow(m_selectedLabel);
    SortRemoteLabelList();
}
