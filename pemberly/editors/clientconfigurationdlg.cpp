/*
 * Runs the client list: it builds one row of text cells per client label in the mirror, sorts the
 * rows, tracks the selection and decides which commands are enabled. Rows hold only display text
 * and a client number, so each change goes to the mirror first, then into the row through
 * UpdateRow, then to the server through SendLabel. Three pieces of selection state work together:
 * the selected flags of the rows, the one chosen client with its row index, and the anchor label
 * that linking takes its template from. The form editors are reached through m_editors; after a
 * successful edit the list rereads the mirror.
 */
#include "pemberly/editors/clientconfigurationdlg.h"

#include "common/administrationmessages.h"
#include "common/deviceclass.h"
#include "pemberly/editors/editortexts.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>

// The order is the column number. CompareClientRows uses the same numbers as literal cases 0 to 8,
// and kInitialWidths is indexed by them too, so a column inserted here has to be inserted in all
// three places.
const std::array<const char*, kClientColumnCount> kClientColumnHeaders = {
    "", "Type", "Talk/Listen Name", "Listen Only Name", "Login Name", "Login Password", "Description", "PL",
    "Latchable", "IFB", "ISO", "Ext Alpha (8U)", "Ext Alpha (4)", "Restrict", "Port",
    "Selector Assignments Template", "Audio Settings Template", "Options Template"};

const char* const kTemplateQueryText = "The selected item is a linked to a template.\n\r"
                                       "Press Edit Template to edit the base template.\n\r"
                                       "Press Unlink to edit this individual client. ";

// Static, so the direction is shared by all instances of the dialog and outlasts each of them. 1
// is ascending and -1 descending; CompareClientRows multiplies its result by it.
int CClientConfigurationDlg::s_sortDirection = 1;

// Returns 0 for a type that has no options form. UpdateButtons disables the Options button on 0,
// and OpenEditor opens nothing.
int OptionsTemplateFor(int deviceType)
{
    if (IsControlPanelType(deviceType) || IsDeviceInterfaceType(deviceType))
        return kPanelOptionsTemplate;
    if (IsSipDeviceType(deviceType))
        return kSipOptionsTemplate;
    if (deviceType == kRtspVideoSourceType || deviceType == kVideoStreamingUriType)
        return kVideoOptionsTemplate;
    return 0;
}

namespace {

// Columns with width 0 take no room until UpdateRow finds a cell worth showing in them and widens
// them.
constexpr std::array<int, kClientColumnCount> kInitialWidths = {40, 130, 98, 0, 95, 95, 195, 0, 0,
                                                                 0,  0,   98, 98, 61, 35, 0, 0,  0};
constexpr int kNameWidth = 98;
constexpr int kFlagWidth = 40;
constexpr int kLatchableWidth = 61;
constexpr const char* kProductName = "Orvel Pemberly";
constexpr const char* kMasterClientRefusal =
    "This client has master administrator privileges: only a master administrator may change or delete it.";

// Reduces a comparison result of any size to -1, 0 or 1, so that it can be multiplied by the sort
// direction without overflow.
int Sign(int value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

const char* YesNo(bool on)
{
    return on ? "Yes" : "No";
}

// A client without credentials yields an empty name, so it sorts and displays like one whose login
// name is blank.
std::u16string LoginNameOf(const ConsoleConfiguration& mirror, int client)
{
    const LoginCredentials* credentials = mirror.GetCredentials(client);
    return credentials ? credentials->loginName.Get() : std::u16string();
}

std::u16string PasswordOf(const ConsoleConfiguration& mirror, int client)
{
    const LoginCredentials* credentials = mirror.GetCredentials(client);
    return credentials ? credentials->loginPassword.Get() : std::u16string();
}

/** +1 when only the first has the flag, -1 when only the second. */
int FlagOrder(bool first, bool second)
{
    // The flag tests passed in are masked bits; their conversion to bool makes any nonzero bit
    // count as 1, so the difference stays within -1 to 1.
    return int(first) - int(second);
}

} // namespace

CClientConfigurationDlg::CClientConfigurationDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                                 IClientEditors& editors)
    : m_connection(connection), m_prompts(prompts), m_editors(editors)
{
}

void CClientConfigurationDlg::OnInit()
{
    m_state.title = m_connection.Profile().WindowTitle("Client Configuration");
    FillList();
    UpdateButtons();
}

// A result that is already set is kept; only a dialog still open is cancelled when the connection
// is no longer logged in.
void CClientConfigurationDlg::OnTick()
{
    if (m_result == DialogResult::None && m_connection.GetState() != CONNECTION_LOGGED_IN)
        m_result = DialogResult::Cancel;
}

void CClientConfigurationDlg::FillList()
{
    // UpdateRow can only widen a column, so the widths must go back to their start values here, or
    // a column would stay wide after its last entry is gone.
    m_state.widths = kInitialWidths;
    m_state.rows.clear();
    const ConsoleConfiguration& mirror = Mirror();
    // NextLabelId advances labelId itself and is started with -1; the same value as its result
    // ends the loop.
    int labelId = -1;
    while (mirror.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) != -1) {
        m_state.rows.emplace_back();
        // The row stores the label's index as its client number, not the label id. Code that needs
        // the id calls NormalizeLabelId first.
        UpdateRow(int(m_state.rows.size()) - 1, mirror.GetLabelInfo(labelId)->labelIndex);
    }
    SortList();
}

// -1 stands both for a client without a template and for a client the mirror lacks, so callers
// need no label check of their own.
int CClientConfigurationDlg::TemplateReference(const ConsoleConfiguration& mirror, int client, TemplateKind kind)
{
    const LabelInfo* label = mirror.GetLabelInfo(client);
    if (!label)
        return -1;
    switch (kind) {
    case TemplateKind::SelectorAssignments: return label->selectorAssignmentsTemplate;
    case TemplateKind::AudioSettings: return label->audioSettingsTemplate;
    default: return label->clientOptionsTemplate;
    }
}

// Rewrites the cells of one row from the mirror. It neither sorts nor touches the selected flag,
// so a caller that changes a sorted value must call SortList afterwards. A client without a label
// gets placeholder cells instead of a failure.
void CClientConfigurationDlg::UpdateRow(int row, int client)
{
    const ConsoleConfiguration& mirror = Mirror();
    ClientListRow& r = m_state.rows[size_t(row)];
    auto& cells = r.cells;
    // Taking the maximum lets rows be updated in any order: a column at 0 grows to 98 with the
    // first name found and no later row narrows it.
    auto widen = [this](int column, int width) {
        m_state.widths[size_t(column)] = std::max(m_state.widths[size_t(column)], width);
    };
    r.client = client;
    const int labelId = mirror.NormalizeLabelId(client);
    const LabelInfo* label = mirror.GetLabelInfo(labelId);

    std::string before, after;
    if (SplitTypeName(mirror.LabelTypeNameById(labelId, false), before, after)) {
        cells[CLIENT_COLUMN_CLASS] = before;
        cells[CLIENT_COLUMN_TYPE] = after;
    }
    cells[CLIENT_COLUMN_NAME] = DisplayName(mirror, labelId);
    cells[CLIENT_COLUMN_LISTEN_ONLY_NAME] = label ? label->selectorNameListenOnly.ToUtf8() : "NO LABEL";
    if (!cells[CLIENT_COLUMN_LISTEN_ONLY_NAME].empty())
        widen(CLIENT_COLUMN_LISTEN_ONLY_NAME, kNameWidth);
    cells[CLIENT_COLUMN_LOGIN_NAME] = Utf16ToUtf8(LoginNameOf(mirror, client));
    // Every administrator sees the mask: the list is often on screen while others watch.
    cells[CLIENT_COLUMN_PASSWORD] = kMaskedPasswordText;
    cells[CLIENT_COLUMN_DESCRIPTION] = Utf16ToUtf8(mirror.LabelDescription(labelId));

    const uint8_t type = label ? label->labelType : 0;
    const uint8_t options = label ? label->optionFlags : 0;
    const bool panel = IsControlPanelType(type);
    // Control panels show a dash whatever their bit says, and a dash never widens the column. Only
    // a "Yes" does, so a flag that no client uses keeps its column at zero width.
    auto flagCell = [&](int column, uint8_t bit) {
        cells[size_t(column)] = panel ? "-" : YesNo(options & bit);
        if (cells[size_t(column)] == std::string("Yes"))
            widen(column, kFlagWidth);
    };
    flagCell(CLIENT_COLUMN_PARTY_LINE, LABEL_OPTION_PARTY_LINE_OPERATION);
    const bool latchDisabled = label && (label->flags & LABEL_FLAG_LATCH_DISABLE);
    // The stored flag means the opposite of the column: a set bit gives "No". Here it is the "No"
    // that widens the column, since latching allowed is the usual case.
    cells[CLIENT_COLUMN_LATCHABLE] = YesNo(!latchDisabled);
    if (latchDisabled)
        widen(CLIENT_COLUMN_LATCHABLE, kLatchableWidth);
    flagCell(CLIENT_COLUMN_IFB, LABEL_OPTION_IFB_DESTINATION);
    flagCell(CLIENT_COLUMN_ISO, LABEL_OPTION_ISO_DESTINATION);

    const bool alphaFunction = label && label->alphaFunctionType != kNoAlphaFunctionType && label->alphaFunctionIndex != -1;
    cells[CLIENT_COLUMN_ALPHA_LONG] = alphaFunction ? Utf16ToUtf8(mirror.LabelLongName(labelId, false)) : "";
    cells[CLIENT_COLUMN_ALPHA_SHORT].clear();
    // Only the low four bits of the restriction decide the cell; bits above them are ignored.
    cells[CLIENT_COLUMN_RESTRICT] = YesNo(label && (label->selectorAssignmentRestriction & 0x0F));
    // Ports are shown from 1, so index 0 reads "1". A "0" therefore marks a row without a label.
    cells[CLIENT_COLUMN_PORT] = FormatText("%d", label ? label->labelIndex + 1 : 0);

    for (int kind = 0; kind < kTemplateKindCount; ++kind) {
        // Relies on the three template columns lying side by side in TemplateKind order, starting
        // with the selector column.
        const int column = CLIENT_COLUMN_SELECTOR_TEMPLATE + kind;
        const int reference = TemplateReference(mirror, client, TemplateKind(kind));
        if (reference == -1) {
            cells[size_t(column)] = " ";
        } else {
            cells[size_t(column)] = DisplayName(mirror, reference);
            widen(column, kNameWidth);
        }
    }
}

// Orders two clients by one column, with the sort direction already applied. Ties in most columns
// fall through to another column by recursion, for example 7 to 4, then 5, then 2. The chain must
// not lead back to a column already visited, or the recursion would not end.
int CClientConfigurationDlg::CompareClientRows(const ConsoleConfiguration& mirror, int client1, int client2, int column)
{
    const LabelInfo* a = mirror.GetLabelInfo(client1);
    const LabelInfo* b = mirror.GetLabelInfo(client2);
    // An empty label replaces a missing one, so clients that have left the mirror still compare by
    // default values and no null is dereferenced.
    static const LabelInfo kNone{};
    if (!a)
        a = &kNone;
    if (!b)
        b = &kNone;
    // The inner call has already applied the direction, and the outer return applies it again. The
    // extra factor cancels one of them: descending, an inner order of 1 comes back as -1, becomes
    // 1 here and leaves the outer call as -1. Without it, ties would always sort ascending.
    auto byColumn = [&](int next) { return CompareClientRows(mirror, client1, client2, next) * s_sortDirection; };
    int r = 0;
    switch (column) {
    case 0:
        r = DeviceClass(a->labelType) - DeviceClass(b->labelType);
        if (r == 0)
            r = byColumn(2);
        break;
    case 1:
        r = int(a->labelType) - int(b->labelType);
        if (r == 0)
            r = byColumn(2);
        break;
    case 2:
        r = CompareNoCase(mirror.LabelDisplayName(client1, 0, true), mirror.LabelDisplayName(client2, 0, true));
        break;
    case 3: r = CompareNoCase(a->selectorNameListenOnly.Get(), b->selectorNameListenOnly.Get()); break;
    case 4:
        r = CompareNoCase(LoginNameOf(mirror, client1), LoginNameOf(mirror, client2));
        if (r == 0)
            r = byColumn(5);
        break;
    case 5:
        r = CompareNoCase(PasswordOf(mirror, client1), PasswordOf(mirror, client2));
        if (r == 0)
            r = byColumn(2);
        break;
    case 6: r = Sign(a->description.Get().compare(b->description.Get())); break;
    case 7:
        r = FlagOrder(a->optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION, b->optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION);
        if (r == 0)
            r = byColumn(4);
        break;
    case 8:
        // Compares the disabling bit, so ascending order puts clients that may latch, shown as
        // "Yes", before those shown as "No". The party line column sorts the other way round, with
        // clear bits first.
        r = FlagOrder(a->flags & LABEL_FLAG_LATCH_DISABLE, b->flags & LABEL_FLAG_LATCH_DISABLE);
        if (r == 0)
            r = byColumn(4);
        break;
    // Columns 9 and up have no comparison of their own and sort by client number.
    default: r = client1 - client2; break;
    }
    return r * s_sortDirection;
}

void CClientConfigurationDlg::SortList()
{
    const ConsoleConfiguration& mirror = Mirror();
    // The stable sort keeps clients that compare equal in their present order, so sorting by one
    // column and then another leaves the earlier order within ties.
    std::stable_sort(m_state.rows.begin(), m_state.rows.end(), [&](const ClientListRow& a, const ClientListRow& b) {
        return CompareClientRows(mirror, a.client, b.client, m_sortColumn) < 0;
    });
    // Sorting moves rows, so the row index is looked up again from the client number. Without
    // this, OnEdit would refresh and OnDelete would erase whatever row now stands at the old
    // index.
    if (m_selectedClient != -1)
        for (size_t row = 0; row < m_state.rows.size(); ++row)
            if (m_state.rows[row].client == m_selectedClient)
                m_selectedItem = int(row);
}

int CClientConfigurationDlg::SelectedCount() const
{
    return int(std::count_if(m_state.rows.begin(), m_state.rows.end(), [](const ClientListRow& r) { return r.selected; }));
}

void CClientConfigurationDlg::UpdateButtons()
{
    const int selected = SelectedCount();
    const bool many = selected > 1;
    // A chosen client counts only while at most one row is selected. With many rows selected,
    // single-client commands are off even if a client number is still held.
    const bool one = !many && m_selectedClient != -1;
    const LabelInfo* client = one ? Mirror().GetLabelInfo(m_selectedClient) : nullptr;
    m_state.addEnabled = !many;
    // The server refuses a standard administrator's change of a master client.
    m_state.editEnabled = m_state.deleteEnabled = m_state.duplicateEnabled = one && !IsReservedToMaster(m_selectedClient);
    // Without a chosen client the openers edit the DEFAULT records.
    m_state.optionsEnabled = m_state.audioSettingsEnabled = !many;
    // Another form would read and write the record in a layout that is not the client's.
    if (client)
        m_state.optionsEnabled = m_state.optionsEnabled && OptionsTemplateFor(client->labelType) != 0;
    // A client in party line operation has no selector assignments to open. With no client chosen
    // the button stays on for the DEFAULT.
    m_state.selectorAssignmentsEnabled = !many && !(client && (client->optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION));
    // Link needs an anchor chosen by a single click that the mirror still holds.
    const bool anchored = m_anchorLabelId != -1 && Mirror().GetLabelInfo(m_anchorLabelId) != nullptr;
    for (int kind = 0; kind < kTemplateKindCount; ++kind) {
        m_state.linkEnabled[size_t(kind)] = many && anchored;
        // With many rows selected Unlink is offered without checking their references; for a
        // single client it needs a reference to remove.
        m_state.unlinkEnabled[size_t(kind)] =
            many || (one && TemplateReference(Mirror(), m_selectedClient, TemplateKind(kind)) != -1);
    }
}

void CClientConfigurationDlg::OnSelectionChanged(const std::vector<int>& selectedRows)
{
    for (ClientListRow& row : m_state.rows)
        row.selected = false;
    // Indices outside the list are ignored. Only the flags change here; the chosen client and the
    // anchor are left to OnClick.
    for (int row : selectedRows)
        if (row >= 0 && row < int(m_state.rows.size()))
            m_state.rows[size_t(row)].selected = true;
    UpdateButtons();
}

void CClientConfigurationDlg::OnClick(int row, const std::vector<int>& selectedRows)
{
    OnSelectionChanged(selectedRows);
    const int selected = SelectedCount();
    if (selected > 1) {
        // A multiple selection drops the chosen client but keeps the anchor. Clicking client 5 and
        // then extending the selection to 6 and 7 therefore links all three by client 5's
        // template.
        m_selectedItem = m_selectedClient = -1;
    } else if (selected == 1 && row >= 0 && row < int(m_state.rows.size())) {
        m_selectedItem = row;
        m_selectedClient = m_state.rows[size_t(row)].client;
        m_anchorLabelId = Mirror().NormalizeLabelId(m_selectedClient);
    }
    UpdateButtons();
}

void CClientConfigurationDlg::OnDoubleClick(int row)
{
    if (row < 0 || row >= int(m_state.rows.size()))
        return;
    // Sets the chosen client itself, so the edit does not depend on an earlier OnClick. The anchor
    // is not moved.
    m_selectedItem = row;
    m_selectedClient = m_state.rows[size_t(row)].client;
    OnEdit();
}

void CClientConfigurationDlg::OnHeaderClick(int column)
{
    // A second click on the same column reverses it; a new column starts ascending.
    if (column == m_sortColumn) {
        s_sortDirection = -s_sortDirection;
    } else {
        m_sortColumn = column;
        s_sortDirection = 1;
    }
    SortList();
}

void CClientConfigurationDlg::AddRowFor(int client)
{
    m_state.rows.emplace_back();
    m_selectedItem = int(m_state.rows.size()) - 1;
    UpdateRow(m_selectedItem, client);
    m_state.rows.back().selected = true;
    SortList();
}

void CClientConfigurationDlg::OnAdd()
{
    // EditClient reports the number of the new client through this variable, so it is read only
    // after a true result.
    int client = -1;
    if (m_editors.EditClient(client, -1))
        AddRowFor(client);
}

// Compares the low four privilege bits with the master value. A client without a label is not
// reserved.
bool CClientConfigurationDlg::IsReservedToMaster(int client)
{
    const LabelInfo* label = Mirror().GetLabelInfo(client);
    return label && (label->privileges & 0x0F) == MASTER_PRIVILEGES && !m_connection.IsMasterAdministrator();
}

// Returns true when the caller must stop, after the user has been told. LinkSelectedClients uses
// the silent test instead, to inform once for a whole selection.
bool CClientConfigurationDlg::RefuseReservedToMaster(int client)
{
    if (!IsReservedToMaster(client))
        return false;
    InformMasterRefusal();
    return true;
}

void CClientConfigurationDlg::InformMasterRefusal()
{
    m_prompts.Inform(kMasterClientRefusal, FormatText("%s Client Configuration", kProductName), PromptIcon::Warning);
}

void CClientConfigurationDlg::OnDuplicate()
{
    if (m_selectedClient == -1 || RefuseReservedToMaster(m_selectedClient))
        return;
    int client = m_selectedClient;
    // The second argument names the client to copy from; OnAdd and OnEdit pass -1 there because
    // they have no source.
    if (m_editors.EditClient(client, m_selectedClient))
        AddRowFor(client);
}

void CClientConfigurationDlg::OnEdit()
{
    if (m_selectedClient == -1 || RefuseReservedToMaster(m_selectedClient))
        return;
    int client = m_selectedClient;
    if (!m_editors.EditClient(client, -1))
        return;
    if (m_selectedItem >= 0 && m_selectedItem < int(m_state.rows.size()))
        UpdateRow(m_selectedItem, m_selectedClient);
    SortList();
    UpdateButtons();
}

// Changes the mirror only; the caller must follow with SendLabel, or the server keeps the old
// reference. The mirror stores 16 bits, with -1 for no template.
void CClientConfigurationDlg::SetReference(int labelId, TemplateKind kind, int reference)
{
    ConsoleConfiguration& mirror = Mirror();
    switch (kind) {
    case TemplateKind::SelectorAssignments: mirror.SetSelectorAssignmentsTemplate(labelId, int16_t(reference)); break;
    case TemplateKind::AudioSettings: mirror.SetAudioSettingsTemplate(labelId, int16_t(reference)); break;
    default: mirror.SetClientOptionsTemplate(labelId, int16_t(reference)); break;
    }
}

void CClientConfigurationDlg::SendLabel(int parameter, int labelId)
{
    const LabelInfo* label = Mirror().GetLabelInfo(labelId);
    if (!label)
        return;
    // The message body is the LabelInfo structure exactly as it lies in memory, so any change to
    // its members or packing changes the message as well. It is read from the mirror at this
    // moment, so the mirror must be updated first.
    const auto* bytes = reinterpret_cast<const uint8_t*>(label);
    m_connection.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(parameter), std::vector<uint8_t>(bytes, bytes + sizeof *label));
}

void CClientConfigurationDlg::OnDelete()
{
    if (m_selectedClient == -1 || RefuseReservedToMaster(m_selectedClient))
        return;
    if (!m_prompts.AskYesNo("WARNING: Are you sure you wish to delete this client?",
                            FormatText("%s Client Configuration Delete", kProductName)))
        return;
    ConsoleConfiguration& mirror = Mirror();
    // The id is taken before the label is removed, as both the search for followers and the delete
    // message need it.
    const int deleted = mirror.NormalizeLabelId(m_selectedClient);
    if (deleted == -1)
        return;
    // A template client takes its followers' references with it.
    std::array<bool, kTemplateKindCount> templateOf{};
    for (int kind = 0; kind < kTemplateKindCount; ++kind) {
        const int reference = TemplateReference(mirror, m_selectedClient, TemplateKind(kind));
        // A template client is one that refers to itself. If client 7 is its own audio template
        // only, just the audio references to 7 are cleared below.
        templateOf[size_t(kind)] = reference != -1 && mirror.NormalizeLabelId(reference) == deleted;
    }
    const int rowCount = int(m_state.rows.size());
    for (int row = 0; row < rowCount; ++row) {
        const int client = m_state.rows[size_t(row)].client;
        const int labelId = mirror.NormalizeLabelId(client);
        if (labelId == deleted || labelId == -1)
            continue;
        bool changed = false;
        for (int kind = 0; kind < kTemplateKindCount; ++kind) {
            const int reference = TemplateReference(mirror, client, TemplateKind(kind));
            if (templateOf[size_t(kind)] && reference != -1 && mirror.NormalizeLabelId(reference) == deleted) {
                SetReference(labelId, TemplateKind(kind), -1);
                changed = true;
            }
        }
        // One message carries the whole label, so a follower that loses two or three references at
        // once is still sent only once.
        if (changed) {
            UpdateRow(row, client);
            SendLabel(labelId, labelId);
        }
    }
    mirror.RemoveLabel(deleted);
    m_connection.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(deleted));

    if (m_selectedItem >= 0 && m_selectedItem < int(m_state.rows.size()))
        m_state.rows.erase(m_state.rows.begin() + m_selectedItem);
    // After the erase the following row has moved up to the same index and becomes the chosen one.
    // Of five rows, deleting index 2 selects the former index 3; deleting index 4 leaves no row
    // there and clears the choice.
    if (m_selectedItem >= 0 && m_selectedItem < int(m_state.rows.size())) {
        m_state.rows[size_t(m_selectedItem)].selected = true;
        m_selectedClient = m_state.rows[size_t(m_selectedItem)].client;
    } else {
        m_selectedItem = m_selectedClient = -1;
    }
    UpdateButtons();
}

// Sets or clears one kind of template reference on each selected row. It works from the selected
// flags, not from the chosen client, and takes the target from the anchor only when linking.
void CClientConfigurationDlg::LinkSelectedClients(TemplateKind kind, bool link)
{
    ConsoleConfiguration& mirror = Mirror();
    if (SelectedCount() == 0 || (link && !mirror.GetLabelInfo(m_anchorLabelId))) {
        UpdateButtons();
        return;
    }
    int target = -1;
    if (link) {
        const int anchorReference = TemplateReference(mirror, m_anchorLabelId, kind);
        // Chains are avoided by linking to the anchor's own template where it has one. With anchor
        // 5 referring to 9 the selection gets 9; with no reference it gets 5, and a selected
        // client 5 then refers to itself and so becomes the template.
        target = anchorReference != -1 ? mirror.NormalizeLabelId(anchorReference) : m_anchorLabelId;
    }
    bool refused = false;
    for (size_t row = 0; row < m_state.rows.size(); ++row) {
        if (!m_state.rows[row].selected)
            continue;
        const int client = m_state.rows[row].client;
        const int labelId = mirror.NormalizeLabelId(client);
        if (labelId == -1)
            continue;
        if (IsReservedToMaster(client)) {
            refused = true;
            continue;
        }
        // The old reference must be read before SetReference overwrites it, as it tells whether
        // this client was its own template.
        const int old = TemplateReference(mirror, client, kind);
        SetReference(labelId, kind, target);
        UpdateRow(int(row), client);
        // A client that stops being a template would leave its followers pointing at it, so they
        // move to the new target too, or to -1 when unlinking.
        if (old != -1 && mirror.NormalizeLabelId(old) == labelId)
            ReplaceTemplateReferences(kind, labelId, target);
        SendLabel(labelId, labelId);
    }
    if (refused)
        InformMasterRefusal();
    UpdateButtons();
}

// Goes through all rows, selected or not, and redirects those whose reference normalizes to the
// old label. Each changed client is sent separately.
void CClientConfigurationDlg::ReplaceTemplateReferences(TemplateKind kind, int oldLabelId, int newLabelId)
{
    ConsoleConfiguration& mirror = Mirror();
    for (size_t row = 0; row < m_state.rows.size(); ++row) {
        const int client = m_state.rows[row].client;
        const int reference = TemplateReference(mirror, client, kind);
        if (reference == -1 || mirror.NormalizeLabelId(reference) != oldLabelId)
            continue;
        SetReference(client, kind, newLabelId);
        UpdateRow(int(row), client);
        SendLabel(client, client);
    }
}

void CClientConfigurationDlg::OpenEditor(TemplateKind kind)
{
    ConsoleConfiguration& mirror = Mirror();
    const int client = m_selectedClient;
    int edited = client;
    const int reference = TemplateReference(mirror, client, kind);
    // The question is asked only if the template is some other label than the anchor. A client
    // just clicked that is its own template opens directly, because its record is the base record.
    if (client != -1 && reference != -1 && mirror.NormalizeLabelId(reference) != m_anchorLabelId) {
        switch (m_editors.QueryTemplate()) {
        case TemplateQueryResult::Unlink:
            // The server is told at once; a cancelled editor leaves the client unlinked on both sides.
            LinkSelectedClients(kind, false);
            break;
        case TemplateQueryResult::Template: {
            const LabelInfo* label = mirror.GetLabelInfo(reference);
            if (!label)
                return;
            // From here on the template's record is edited, so the change reaches the clients that
            // share it, not only the chosen one.
            edited = label->labelIndex;
            break;
        }
        default: return;
        }
    }
    switch (kind) {
    case TemplateKind::Options: {
        // The form follows the type of the client whose record is edited.
        uint8_t type = 0;
        // The DEFAULT uses the panel form. A client whose device type cannot be read gets 0, and
        // no editor opens.
        const int dialogTemplate =
            edited == -1 ? kPanelOptionsTemplate : mirror.GetLabelDeviceType(edited, type) ? OptionsTemplateFor(type) : 0;
        if (dialogTemplate != 0)
            m_editors.EditOptions(dialogTemplate, edited);
        break;
    }
    case TemplateKind::AudioSettings: m_editors.EditAudioSettings(edited); break;
    default:
        // This editor takes the label id next to the client number; the DEFAULT has no label, so
        // -1 is passed for both.
        m_editors.EditSelectorAssignments(edited, edited == -1 ? -1 : mirror.NormalizeLabelId(edited));
        break;
    }
}

void CClientConfigurationDlg::OnOptions()
{
    OpenEditor(TemplateKind::Options);
}

void CClientConfigurationDlg::OnAudioSettings()
{
    OpenEditor(TemplateKind::AudioSettings);
}

void CClientConfigurationDlg::OnSelectorAssignments()
{
    OpenEditor(TemplateKind::SelectorAssignments);
}
