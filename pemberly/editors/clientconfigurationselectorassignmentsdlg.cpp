/*
 * Lets the user build the list of selectors one client, or the DEFAULT, holds, from a sortable
 * list of candidate labels. OnTick drives loading through m_loadStep: the DEFAULT's list is
 * requested first, then the client's own, and both replies land in m_record. FillAssignedList
 * copies the record into m_model, the edits change m_model, and ShowAssigned rebuilds the visible
 * rows from it. OnOK works once m_state.loaded is set: it saves the model back into the record,
 * stores the bytes in the mirror and sends them. Duplicating another panel's list goes back
 * through the same reply path as step 3.
 */
#include "pemberly/editors/clientconfigurationselectorassignmentsdlg.h"

#include "common/administrationmessages.h"
#include "pemberly/editors/editortexts.h"
#include "pemberly/editors/hotkeyselectiondlg.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>

// Indexed by candidate column, the same number that CompareSelectorCandidates takes as its sort
// column and MakeCandidate uses for its cells. Reordering the texts means changing both.
const std::array<const char*, kCandidateColumnCount> kCandidateColumnHeaders = {
    "System Name", "", "Talk/Listen Name", "Listen Only Name", "Description", "Type"};
// The order matches the cells that ShowAssigned fills and the entries of kAssignedWidths.
const std::array<const char*, kAssignedColumnCount> kAssignedColumnHeaders = {
    "Name", "Selector Type", "Latchable", "IFB", "ISO", "Spkr Dim", "Hot Key", "Always On"};

// Shared by all instances, while the sort column belongs to each one; the constructor sets it back
// to ascending.
int CClientConfigurationSelectorAssignmentsDlg::s_candidateSortDirection = 1;

namespace {

// A width of 0 keeps a column hidden. MakeCandidate widens column 0 to 85 when a label of another
// system appears, and column 3 to 98 when a local client has a listen-only name.
constexpr std::array<int, kCandidateColumnCount> kCandidateWidths = {0, 40, 98, 0, 195, 145};
// The columns that start at 0 stay hidden until ShowAssigned meets a row whose value is worth
// showing, such as a selector that cannot latch.
constexpr std::array<int, kAssignedColumnCount> kAssignedWidths = {100, 115, 0, 0, 0, 0, 0, 0};
// The position in this array is the value stored in the record's selectorActivation, so entries
// may not be reordered.
constexpr const char* kActivationMethods[] = {"On This Client Connect", "On Other Client Disconnect",
                                              "On Voice Activity Detection", "On Logic Input Activation",
                                              "On DTMF Tone Detection"};
// The number is typed into the text, while OnTick compares against kMaxSelectorAssignments; the
// two have to change together.
constexpr const char* kFullListText = "The selector list cannot hold more than 1100 entries.";
// OnOK passes the same limits to ParseNumberInRange. The upper one is the largest value that fits
// the int16_t field of the record.
constexpr const char* kPerRowText = "Selectors to Display per Row must be between 1 and 32767.";
constexpr const char* kDefaultQuestion =
    "Should the new default settings be applied to all Clients set to the prior default settings?";

// Tests the system type but not which system of that type it is. Callers that need a client of
// this very system also ask IsLocalAddress.
bool IsLocalClientAddress(const LabelAddress& address)
{
    return address.systemType == SYSTEM_TYPE_TOLVANIC && address.category == CATEGORY_CLIENT;
}

// Trunks are clients by category, so the device type has to tell them apart; BuildCandidateList
// leaves them out.
bool IsTrunkClient(const LabelAddress& address)
{
    return IsLocalClientAddress(address) && (address.deviceType == kKyrTrunkType || address.deviceType == kSipTrunkType);
}

// Gives an empty string when the mirror's system list lacks the system, so such labels sort
// together by name.
std::string SystemName(const ConsoleConfiguration& mirror, const LabelAddress& address)
{
    const int index = mirror.SystemListIndex(address.systemType, address.systemIndex);
    return index < 0 ? std::string() : mirror.GetSystem(index).systemName.ToUtf8();
}

/** Device classes of the candidate order: panels, interfaces, SIP devices, 150, the rest. */
int CandidateClass(int type)
{
    if (IsControlPanelType(type))
        return 0;
    if (IsDeviceInterfaceType(type))
        return 1;
    if (IsSipDeviceType(type))
        return 2;
    return type == 150 ? 3 : 4;
}

// Cuts a difference down to -1, 0 or 1, so that multiplying by the direction flips the order and
// nothing else.
int Sign(int value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

// Builds the texts of one row and widens the shared column widths as a side effect. Widths grow
// and do not shrink here, so one row that needs a column is enough to show it for the whole list.
CandidateRow MakeCandidate(const ConsoleConfiguration& mirror, int labelId, std::array<int, kCandidateColumnCount>& widths)
{
    CandidateRow row;
    row.labelId = labelId;
    LabelAddress address{};
    mirror.GetLabelAddress(labelId, address);
    const LabelInfo* label = mirror.GetLabelInfo(labelId);
    auto& cells = row.cells;
    const bool local = IsLocalAddress(address.systemType, address.systemIndex);
    cells[0] = SystemName(mirror, address);
    if (!local)
        widths[0] = std::max(widths[0], 85);
    const std::string typeName = mirror.LabelTypeNameById(labelId, false);
    // For a local client the type name is cut in two: the first part goes to the unnamed column 1
    // and the second to the Type column. A name that cannot be split leaves both empty. Other
    // labels show the whole name under Type.
    std::string before, after;
    const bool split = SplitTypeName(typeName, before, after);
    if (local && address.category == CATEGORY_CLIENT)
        cells[1] = split ? before : "";
    else if (local && address.category == CATEGORY_PARTY_LINE)
        cells[1] = "PL";
    else if (local && address.category == CATEGORY_FIXED_GROUP)
        cells[1] = "FG";
    cells[2] = DisplayName(mirror, labelId);
    if (local && address.category == CATEGORY_CLIENT) {
        cells[3] = label ? label->selectorNameListenOnly.ToUtf8() : "NO LABEL";
        if (!cells[3].empty())
            widths[3] = std::max(widths[3], 98);
        cells[5] = split ? after : "";
    } else {
        cells[5] = typeName;
    }
    cells[4] = Utf16ToUtf8(mirror.LabelDescription(labelId));
    return row;
}

} // namespace

// Orders two labels by a column, reading the mirror and not the cell texts. Ties in the leading
// key fall through to further keys and end with the display name. With direction 1, a panel (class
// 0) against a SIP device (class 2) gives -2, which Sign turns into -1; direction -1 makes it 1.
int CompareSelectorCandidates(const ConsoleConfiguration& mirror, int labelId1, int labelId2, int column, int direction)
{
    LabelAddress a{}, b{};
    mirror.GetLabelAddress(labelId1, a);
    mirror.GetLabelAddress(labelId2, b);
    auto names = [&] {
        return CompareNoCase(mirror.LabelDisplayName(labelId1, 0, true), mirror.LabelDisplayName(labelId2, 0, true));
    };
    int r = 0;
    switch (column) {
    case 0:
        r = CompareNoCase(Utf8ToUtf16(SystemName(mirror, a)), Utf8ToUtf16(SystemName(mirror, b)));
        if (r == 0)
            r = names();
        break;
    case 1:
        if (IsLocalClientAddress(a) && IsLocalClientAddress(b)) {
            r = CandidateClass(a.deviceType) - CandidateClass(b.deviceType);
            if (r == 0)
                r = names();
            break;
        }
        // The nested call has already applied the direction. Its result is returned as it is,
        // since multiplying by the direction again would undo a descending order.
        return CompareSelectorCandidates(mirror, labelId1, labelId2, 5, direction);
    case 2: r = names(); break;
    case 4: r = CompareNoCase(mirror.LabelDescription(labelId1), mirror.LabelDescription(labelId2)); break;
    case 5:
        // Keys from strongest to weakest: system type, system name, category, device type, display
        // name. Each is looked at when all before it are equal.
        r = int(a.systemType) - int(b.systemType);
        if (r == 0)
            r = CompareNoCase(Utf8ToUtf16(SystemName(mirror, a)), Utf8ToUtf16(SystemName(mirror, b)));
        if (r == 0)
            r = int(a.category) - int(b.category);
        if (r == 0)
            r = int(a.deviceType) - int(b.deviceType);
        if (r == 0)
            r = names();
        break;
    // Columns without a rule of their own, such as the listen-only name, fall back to the label id
    // read as a signed 16-bit number.
    default: r = int(int16_t(labelId1)) - int(int16_t(labelId2)); break;
    }
    return Sign(r) * direction;
}

// Collects the labels that may be assigned, then sorts them. The client's own label follows
// keepOwnLabel alone: its restriction bit is not looked at, while the same bit removes any other
// label. For the DEFAULT ownLabelId is -1, which also ends the loop, so no label counts as its
// own.
std::vector<CandidateRow> BuildCandidateList(const ConsoleConfiguration& mirror, const CandidateFilter& filter, int column,
                                             int direction, std::array<int, kCandidateColumnCount>& widths)
{
    std::vector<CandidateRow> rows;
    int labelId = -1;
    while (mirror.NextLabelId(labelId, 0, 0, 0, true) != -1) {
        const LabelInfo* label = mirror.GetLabelInfo(labelId);
        LabelAddress address{};
        if (!label || !mirror.GetLabelAddress(labelId, address))
            continue;
        const bool own = labelId == filter.ownLabelId;
        if (own && !filter.keepOwnLabel)
            continue;
        if (!own && (label->selectorAssignmentRestriction & 0x01))
            continue;
        if (IsTrunkClient(address))
            continue;
        rows.push_back(MakeCandidate(mirror, labelId, widths));
    }
    // A stable sort keeps labels that compare equal in the order the mirror listed them.
    std::stable_sort(rows.begin(), rows.end(), [&](const CandidateRow& a, const CandidateRow& b) {
        return CompareSelectorCandidates(mirror, a.labelId, b.labelId, column, direction) < 0;
    });
    return rows;
}

// For the DEFAULT (client -1) the label id is forced to -1 whatever the caller passed, so later
// comparisons with the own label cannot match a real one.
CClientConfigurationSelectorAssignmentsDlg::CClientConfigurationSelectorAssignmentsDlg(CServerConnection& connection,
                                                                                       IConsolePrompts& prompts,
                                                                                       int client, int labelId)
    : m_connection(connection), m_prompts(prompts), m_client(client), m_labelId(client == -1 ? -1 : labelId),
      m_record(std::make_unique<SelectorAssignments>())
{
    s_candidateSortDirection = 1;
    // The record is sent as raw bytes, so it starts as zeroes and not as indeterminate memory.
    std::memset(m_record.get(), 0, sizeof *m_record);
}

// False for the DEFAULT, and false when the mirror knows no device type for the label. Callers
// that treat the DEFAULT like a panel therefore test IsDefault() as well.
bool CClientConfigurationSelectorAssignmentsDlg::IsPanel() const
{
    uint8_t type = 0;
    return m_client != -1 && m_connection.Mirror().GetLabelDeviceType(m_labelId, type) && IsControlPanelType(type);
}

// Tells whether the client's own label may appear in its lists: for the DEFAULT, when the system
// option allows it, or when the client has a selector template. The template starts at -1, so a
// lookup that leaves it untouched counts as no template.
bool CClientConfigurationSelectorAssignmentsDlg::KeepOwnLabel() const
{
    const ConsoleConfiguration& mirror = m_connection.Mirror();
    int16_t selectorTemplate = -1;
    mirror.GetSelectorAssignmentsTemplate(m_labelId, selectorTemplate);
    return IsDefault() || (mirror.GetSystemOptions().systemFlags & SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF) ||
           selectorTemplate != -1;
}

// Sets the fixed texts and starting widths; the lists stay empty until the replies arrive.
void CClientConfigurationSelectorAssignmentsDlg::OnInit()
{
    const ConsoleConfiguration& mirror = Mirror();
    m_state.title = m_connection.Profile().WindowTitle("Client Configuration Selector Assignments");
    m_state.candidateWidths = kCandidateWidths;
    m_state.assignedWidths = kAssignedWidths;
    if (IsDefault()) {
        m_state.clientLine = "DEFAULT SETTINGS FOR ALL CLIENTS";
    } else {
        m_state.clientLine = ClientLine(mirror, m_labelId);
    }
    uint8_t type = 0;
    m_state.splitScreenVisible = !IsDefault() && mirror.GetLabelDeviceType(m_labelId, type) && type == 20;
    // Sends the first request at once instead of waiting for the next timer tick.
    OnTick();
}

// Index -1 asks for the DEFAULT's list. It travels as 65535 in the unsigned parameter and is
// matched as -1 in the signed reply index.
Ticket CClientConfigurationSelectorAssignmentsDlg::RequestList(int index)
{
    // Matched by the index it asks for: a list of another client answers nothing here.
    return m_connection.Request(ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, uint16_t(index), {},
                                CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, int16_t(index), kReplyTimeoutMs);
}

// Polls the current ticket and returns true on the one tick when the reply has been copied into
// m_record. On failure it moves to step 4 before returning false, so OnTick stops polling and the
// message is shown once.
bool CClientConfigurationSelectorAssignmentsDlg::TakeReply()
{
    TicketReply reply;
    switch (m_connection.Poll(m_ticket, &reply)) {
    case TicketStatus::Answered:
        // Clearing first and copying at most the record's size lets a short reply leave zeroes
        // behind it instead of remains of the previous list, and cuts off a long one.
        std::memset(m_record.get(), 0, sizeof *m_record);
        std::memcpy(m_record.get(), reply.payload.data(), std::min(reply.payload.size(), sizeof *m_record));
        m_ticket = 0;
        return true;
    case TicketStatus::Pending: return false;
    default:
        m_ticket = 0;
        m_loadStep = 4;
        m_prompts.Inform("No reply from Hallisto!", kErrorCaption, PromptIcon::Error);
        return false;
    }
}

// Steps: 0 sends the request for the DEFAULT, 1 waits for it, 2 waits for the client's list, 3
// waits for a list to duplicate, 4 is idle. A lost login cancels in any step, and nothing happens
// once a result is set.
void CClientConfigurationSelectorAssignmentsDlg::OnTick()
{
    if (m_result != DialogResult::None)
        return;
    if (m_connection.GetState() != CONNECTION_LOGGED_IN) {
        m_result = DialogResult::Cancel;
        return;
    }
    switch (m_loadStep) {
    case 0:
        m_ticket = RequestList(-1);
        m_loadStep = 1;
        break;
    case 1:
        if (!TakeReply())
            break;
        if (IsDefault()) {
            FillCandidateList();
            FillAssignedList();
            m_loadStep = 4;
            m_state.loaded = true;
        } else {
            // The client's reply will overwrite the DEFAULT's in m_record, so the lists are not
            // filled before step 2 ends.
            m_ticket = RequestList(m_client);
            m_loadStep = 2;
        }
        break;
    case 2:
        if (!TakeReply())
            break;
        FillCandidateList();
        FillAssignedList();
        m_loadStep = 4;
        m_state.loaded = true;
        break;
    case 3:
        if (!TakeReply())
            break;
        m_loadStep = 4;
        // A reply that claims more entries than the record can hold must not reach the model. The
        // list kept by OnDuplicate is put back instead.
        if (m_record->entryCount > kMaxSelectorAssignments) {
            m_model = m_beforeDuplicate;
            ShowAssigned();
            Refuse(kFullListText);
        } else {
            FillAssignedList();
        }
        m_state.clearEnabled = true;
        m_state.loaded = true;
        UpdateCandidateButtons();
        break;
    default: break;
    }
}

// Rebuilds the rows, which makes the old row number meaningless, so the selection is dropped.
void CClientConfigurationSelectorAssignmentsDlg::FillCandidateList()
{
    m_state.candidates = BuildCandidateList(Mirror(), {m_labelId, KeepOwnLabel()}, m_candidateSortColumn,
                                            s_candidateSortDirection, m_state.candidateWidths);
    m_state.selectedCandidate = -1;
}

// Moves the record into the controls and the model. The DEFAULT and panels use selectors per row
// and the latch default; other clients use the activation method. OnOK makes the same distinction
// when it writes the fields back, so both must agree.
void CClientConfigurationSelectorAssignmentsDlg::FillAssignedList()
{
    const SelectorAssignments& record = *m_record;
    if (IsDefault() || IsPanel()) {
        m_state.activationEnabled = false;
        m_state.activationMethods.clear();
        m_state.selectorsPerRowEnabled = true;
        m_state.selectorsPerRow = FormatText("%d", record.selectorsPerRow);
        m_state.latchDefault = record.flags & SELECTOR_LIST_FLAG_LATCH_DISABLE;
        m_state.latchDefaultEnabled = true;
    } else {
        m_state.selectorsPerRowEnabled = false;
        m_state.activationEnabled = true;
        m_state.activationMethods.assign(std::begin(kActivationMethods), std::end(kActivationMethods));
        // A stored method outside the five known ones shows as no choice (-1), and OnOK then
        // leaves the stored value alone.
        m_state.activationIndex = record.selectorActivation < std::size(kActivationMethods) ? record.selectorActivation : -1;
        m_state.latchDefaultEnabled = false;
    }
    const bool keepOwn = KeepOwnLabel();
    const int own = m_labelId;
    const ConsoleConfiguration& mirror = Mirror();
    // The predicate is true for entries that point at the client's own label when that label may
    // not be kept. Ids are normalized before the comparison, and -1 is excluded because it marks
    // layout entries, not labels.
    m_model.Load(record, [&](const SelectorAssignment& entry) {
        return !keepOwn && entry.label != -1 && mirror.NormalizeLabelId(entry.label) == own;
    });
    ShowAssigned();
}

// Rebuilds every visible row from the model, one row per model row, so row numbers mean the same
// in both. It has to run after each change to the model. Widths only grow, so a column stays
// visible after the row that opened it is removed.
void CClientConfigurationSelectorAssignmentsDlg::ShowAssigned()
{
    const ConsoleConfiguration& mirror = Mirror();
    auto& widths = m_state.assignedWidths;
    auto widen = [&](int column, int width) { widths[size_t(column)] = std::max(widths[size_t(column)], width); };
    m_state.assigned.clear();
    for (const SelectorRow& row : m_model.Rows()) {
        std::array<std::string, kAssignedColumnCount> cells;
        const SelectorAssignment& e = row.entry;
        if (row.marker) {
            cells[0] = "-----------------";
            cells[1] = "SPLIT SCREEN";
        } else if (e.label == -1) {
            // Layout entries carry label -1 and keep their kind in mode, used here as an index;
            // selectors use the same field for their talk/listen kind. The bounds check gives an
            // unknown mode an empty text.
            static const char* const kLayoutNames[] = {"SPACER", "ROW BREAK", "PAGE BREAK", "", "CALL NOTIFICATION"};
            cells[1] = e.mode < std::size(kLayoutNames) ? kLayoutNames[e.mode] : "";
            if (e.mode == LAYOUT_CALL_NOTIFICATION && e.hotKey != 0) {
                cells[6] = HotKeyText(e.hotKey, e.hotKeyModifiers);
                widen(6, 120);
            }
        } else {
            const bool listenOnly = e.mode == SELECTOR_KIND_LISTEN;
            cells[0] = Utf16ToUtf8(mirror.LabelDisplayName(e.label, listenOnly ? kListenOnlyDisplayName : 0, true));
            static const char* const kKindNames[] = {"", "Talk Only", "Listen Only", "Split Talk/Listen"};
            cells[1] = e.mode < std::size(kKindNames) ? kKindNames[e.mode] : "";
            const bool latchDisabled = e.flags & SELECTOR_FLAG_LATCH_DISABLE;
            cells[2] = latchDisabled ? "No" : "Yes";
            if (latchDisabled)
                widen(2, 61);
            // A listen-only selector shows a dash in these three columns because the flags do not
            // apply to it; UpdateAssignedButtons disables their buttons for the same reason.
            cells[3] = listenOnly ? "-" : e.flags & SELECTOR_FLAG_IFB_DESTINATION ? "Yes" : "No";
            cells[4] = listenOnly ? "-" : e.flags & SELECTOR_FLAG_ISO_DESTINATION ? "Yes" : "No";
            cells[5] = listenOnly ? "-" : e.flags & SELECTOR_FLAG_NO_SPEAKER_DIM ? "No" : "Yes";
            if (e.flags & SELECTOR_FLAG_IFB_DESTINATION)
                widen(3, 40);
            if (e.flags & SELECTOR_FLAG_ISO_DESTINATION)
                widen(4, 40);
            if (e.flags & SELECTOR_FLAG_NO_SPEAKER_DIM)
                widen(5, 50);
            cells[6] = HotKeyText(e.hotKey, e.hotKeyModifiers);
            if (e.hotKey != 0)
                widen(6, 120);
            // The invisible flag is tested first, so it decides the text if both flags are set.
            cells[7] = e.flags & SELECTOR_FLAG_ALWAYS_ON_INVISIBLE ? "Yes (Invisible)"
                       : e.flags & SELECTOR_FLAG_ALWAYS_ON_VISIBLE ? "Yes (Visible)"
                                                                   : "No";
            if (e.flags & (SELECTOR_FLAG_ALWAYS_ON_INVISIBLE | SELECTOR_FLAG_ALWAYS_ON_VISIBLE))
                widen(7, 80);
        }
        m_state.assigned.push_back(std::move(cells));
    }
    m_state.selectedAssigned = m_model.Selected();
}

void CClientConfigurationSelectorAssignmentsDlg::UpdateAssignedButtons()
{
    const SelectorRow* row = m_model.SelectedRow();
    m_state.selectedAssigned = m_model.Selected();
    m_state.removeEnabled = m_state.layoutEnabled = row != nullptr;
    const bool selector = row && row->IsSelector();
    m_state.flagsEnabled = selector && row->entry.mode != SELECTOR_KIND_LISTEN;
    m_state.hotKeyEnabled = selector || (row && row->IsCallNotification());
    m_state.alwaysOnEnabled = selector;
    // Allowed while there is no marker yet, and either a row other than the first is selected, or
    // nothing is selected and the list is not empty. With row 0 selected it stays off.
    m_state.splitScreenEnabled = m_model.MarkerRow() == -1 &&
                                 ((row && m_model.Selected() > 0) || (!row && !m_model.Rows().empty()));
}

// Sets the add buttons from the selected candidate. All four are off without a valid row and while
// a duplicate is being fetched (step 3).
void CClientConfigurationSelectorAssignmentsDlg::UpdateCandidateButtons()
{
    const int row = m_state.selectedCandidate;
    if (row < 0 || row >= int(m_state.candidates.size()) || m_loadStep == 3) {
        m_state.splitEnabled = m_state.talkEnabled = m_state.listenEnabled = m_state.duplicateEnabled = false;
        return;
    }
    const CandidateRow& candidate = m_state.candidates[size_t(row)];
    // Bit 1 of modes allows talk and bit 2 allows listen; split needs both, hence 3.
    m_state.splitEnabled = candidate.modes == 3;
    m_state.talkEnabled = candidate.modes & 1;
    m_state.listenEnabled = candidate.modes & 2;
    LabelAddress address{};
    const bool candidatePanel = Mirror().GetLabelAddress(candidate.labelId, address) && IsLocalClientAddress(address) &&
                                IsLocalAddress(address.systemType, address.systemIndex) &&
                                IsControlPanelType(address.deviceType);
    // Duplicating needs a panel on both sides: the client being edited and a candidate that is a
    // panel of this system.
    m_state.duplicateEnabled = IsPanel() && candidatePanel;
}

void CClientConfigurationSelectorAssignmentsDlg::OnCandidateClick(int row)
{
    m_state.selectedCandidate = row >= 0 && row < int(m_state.candidates.size()) ? row : -1;
    UpdateCandidateButtons();
}

// A second click on the same column reverses the order; another column starts ascending.
void CClientConfigurationSelectorAssignmentsDlg::OnCandidateHeaderClick(int column)
{
    if (column == m_candidateSortColumn) {
        s_candidateSortDirection = -s_candidateSortDirection;
    } else {
        m_candidateSortColumn = column;
        s_candidateSortDirection = 1;
    }
    // Sorting moves the rows, so the selection is remembered by label id and looked up again
    // afterwards.
    const int chosen = m_state.selectedCandidate >= 0 ? m_state.candidates[size_t(m_state.selectedCandidate)].labelId : -1;
    const ConsoleConfiguration& mirror = Mirror();
    std::stable_sort(m_state.candidates.begin(), m_state.candidates.end(), [&](const CandidateRow& a, const CandidateRow& b) {
        return CompareSelectorCandidates(mirror, a.labelId, b.labelId, m_candidateSortColumn, s_candidateSortDirection) < 0;
    });
    for (size_t i = 0; i < m_state.candidates.size(); ++i)
        if (m_state.candidates[i].labelId == chosen)
            m_state.selectedCandidate = int(i);
}

void CClientConfigurationSelectorAssignmentsDlg::OnAssignedClick(int row)
{
    m_model.Click(row);
    UpdateAssignedButtons();
}

bool CClientConfigurationSelectorAssignmentsDlg::Refuse(const std::string& text)
{
    m_prompts.Inform(text, kErrorCaption, PromptIcon::Error);
    return false;
}

// Adds the selected candidate as a selector of the given kind. The latch default applies to kinds
// that can talk, so a listen-only entry starts without flags. If the model refuses the entry, both
// selections stay where they were.
void CClientConfigurationSelectorAssignmentsDlg::OnAddSelector(uint8_t kind)
{
    const int row = m_state.selectedCandidate;
    if (row < 0 || row >= int(m_state.candidates.size()))
        return;
    SelectorAssignment entry{};
    entry.label = int16_t(m_state.candidates[size_t(row)].labelId);
    entry.mode = kind;
    if (kind != SELECTOR_KIND_LISTEN && m_state.latchDefault)
        entry.flags = SELECTOR_FLAG_LATCH_DISABLE;
    if (!m_model.Insert(entry)) {
        Refuse(kFullListText);
        return;
    }
    // Moves on to the next candidate, so repeated clicks add consecutive labels. On the last row
    // the selection stays.
    if (row + 1 < int(m_state.candidates.size()))
        OnCandidateClick(row + 1);
    m_model.Advance();
    ShowAssigned();
    UpdateAssignedButtons();
}

// Adds a row without a label, such as a spacer or page break; label -1 is what ShowAssigned
// recognizes it by.
void CClientConfigurationSelectorAssignmentsDlg::OnAddLayout(uint8_t kind)
{
    SelectorAssignment entry{};
    entry.label = -1;
    entry.mode = kind;
    if (!m_model.Insert(entry)) {
        Refuse(kFullListText);
        return;
    }
    m_model.Advance();
    ShowAssigned();
    UpdateAssignedButtons();
}

void CClientConfigurationSelectorAssignmentsDlg::OnSplitScreen()
{
    if (!m_model.InsertMarker())
        return;
    m_model.Advance();
    ShowAssigned();
    UpdateAssignedButtons();
}

void CClientConfigurationSelectorAssignmentsDlg::OnRemove()
{
    m_model.Remove();
    ShowAssigned();
    UpdateAssignedButtons();
}

void CClientConfigurationSelectorAssignmentsDlg::OnClear()
{
    m_model.Clear();
    ShowAssigned();
    UpdateAssignedButtons();
}

// Advances after the change, so repeated clicks run down the list. Without a selected row neither
// the flag nor the selection changes.
void CClientConfigurationSelectorAssignmentsDlg::OnToggle(uint8_t flag)
{
    if (!m_model.SelectedRow())
        return;
    m_model.Toggle(flag);
    m_model.Advance();
    ShowAssigned();
    UpdateAssignedButtons();
}

// The selection stays on the row, unlike in OnToggle, so repeated clicks act on the same entry.
void CClientConfigurationSelectorAssignmentsDlg::OnAlwaysOn()
{
    m_model.CycleAlwaysOn();
    ShowAssigned();
}

// Gives the key first and the modifiers second; 0 and 0 when no row is selected. Key 0 stands for
// no hot key, as in ShowAssigned.
std::pair<uint8_t, uint8_t> CClientConfigurationSelectorAssignmentsDlg::SelectedHotKey() const
{
    const SelectorRow* row = m_model.SelectedRow();
    return row ? std::pair(row->entry.hotKey, row->entry.hotKeyModifiers) : std::pair<uint8_t, uint8_t>(0, 0);
}

void CClientConfigurationSelectorAssignmentsDlg::OnHotKey(uint8_t key, uint8_t modifiers)
{
    m_model.SetHotKey(key, modifiers);
    ShowAssigned();
}

// Replaces the whole list with that of another panel. The current model is copied first so that
// step 3 can restore it if the fetched list is too long.
void CClientConfigurationSelectorAssignmentsDlg::OnDuplicate()
{
    const int row = m_state.selectedCandidate;
    if (!m_state.duplicateEnabled || row < 0 || row >= int(m_state.candidates.size()))
        return;
    const LabelInfo* source = Mirror().GetLabelInfo(m_state.candidates[size_t(row)].labelId);
    if (!source)
        return;
    m_beforeDuplicate = m_model;
    m_model.Clear();
    ShowAssigned();
    UpdateAssignedButtons();
    m_ticket = RequestList(source->labelIndex);
    // Step 3 has to be set before UpdateCandidateButtons runs, since that is what switches the add
    // buttons off. Clearing loaded makes OnOK return without effect until the reply is in.
    m_loadStep = 3;
    m_state.loaded = false;
    m_state.clearEnabled = false;
    UpdateCandidateButtons();
}

// Writes controls and model into the record, then stores and sends it. A bad per-row number is
// refused before the record is touched, and the dialog stays open.
void CClientConfigurationSelectorAssignmentsDlg::OnOK()
{
    if (!m_state.loaded)
        return;
    SelectorAssignments& record = *m_record;
    if (IsDefault() || IsPanel()) {
        long perRow = 0;
        if (!ParseNumberInRange(m_state.selectorsPerRow, 1, 32767, perRow)) {
            Refuse(kPerRowText);
            return;
        }
        record.selectorsPerRow = int16_t(perRow);
        // Replaces the latch bit alone; the other flags go back as they were received.
        record.flags = uint8_t((record.flags & ~SELECTOR_LIST_FLAG_LATCH_DISABLE) |
                               (m_state.latchDefault ? SELECTOR_LIST_FLAG_LATCH_DISABLE : 0));
    } else {
        // No method chosen keeps the stored one.
        if (m_state.activationIndex >= 0 && m_state.activationIndex < int(std::size(kActivationMethods)))
            record.selectorActivation = uint8_t(m_state.activationIndex);
        record.activationLabel = -1;
    }
    m_model.Save(record);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    // Sends just the part of the record that covers the entries in use. Save has to come first,
    // because the size depends on entryCount.
    std::vector<uint8_t> payload(bytes, bytes + SelectorAssignmentsSize(record.entryCount));
    if (IsDefault()) {
        // Answering no does not cancel: the DEFAULT is stored and sent either way, and the answer
        // travels as parameter 1 or 0.
        const bool apply = m_prompts.AskYesNo(kDefaultQuestion, kEditorCaption);
        // The mirror is written before Send because the payload is moved away there and cannot be
        // read afterwards.
        Mirror().StoreSelectorAssignments(-1, payload.data(), payload.size());
        m_connection.Send(CONFIGURATION_DATA_DEFAULT_SELECTOR_ASSIGNMENTS, apply ? 1 : 0, std::move(payload));
    } else {
        Mirror().StoreSelectorAssignments(m_client, payload.data(), payload.size());
        m_connection.Send(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, uint16_t(m_client), std::move(payload));
    }
    m_result = DialogResult::Ok;
}
