/*
 * Edits the member list of a party line or a fixed group, driven by OnTick. OnInit looks the group
 * up and starts the load; OnTick sends the request, polls the one outstanding ticket and hands the
 * answer to TakeReply, which fills and sorts the candidates and the members. The handlers that
 * select, add or remove rows change m_state and then call UpdateButtons, which derives the enabled
 * flags from the selections and the load and save steps. A fixed group is saved in OnOK itself,
 * while a party line needs one more reply first and is sent from TakeReply. Once m_result leaves
 * None, OnTick does nothing more.
 */
#include "pemberly/editors/groupconfigurationmembershipdlg.h"

#include "common/administrationmessages.h"
#include "pemberly/editors/editortexts.h"
#include "pemberly/editors/labelcells.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>

const std::array<const char*, 3> kMemberCandidateColumnHeaders = {"Client Type", "Name", "Description"};
const std::array<int, 3> kMemberCandidateColumnWidths = {135, 98, 200};

// Outlives a window, unlike m_candidateSortColumn: the next window starts on column 0 again but in
// the direction last chosen.
int CGroupConfigurationMembershipDlg::s_candidateSortDirection = 1;

namespace {

// One bit per client, rounded up to whole bytes: 9 clients would need (9 + 7) / 8 = 2.
constexpr size_t kFixedGroupSetBytes = (kClientCount + 7) / 8;
// Indexed by MemberMode, so the order must follow its values 1 to 3; entry 0 is a filler.
constexpr const char* kModeTexts[] = {"", "Talk Only", "Listen Only", "Talk and Listen"};

bool IsMatrixTrunkType(int type)
{
    return type == kKyrTrunkType || type == kSipTrunkType;
}

/** The name a member row is ordered by: a listen-only member's listen-only name, else its display name. */
std::u16string MemberSortName(const ConsoleConfiguration& mirror, const MemberRow& row)
{
    if (row.mode != MEMBER_LISTEN_ONLY)
        return mirror.LabelDisplayName(row.client, 0, true);
    const LabelInfo* label = mirror.GetLabelInfo(row.client);
    return label ? label->selectorNameListenOnly.Get() : u"NO LABEL";
}

// Returns a negative, zero or positive order before the direction is applied. Column 1 compares
// names, column 2 descriptions, and any other column the device type with the name as tie-breaker.
int CompareCandidatesAscending(const ConsoleConfiguration& mirror, int a, int b, int column)
{
    const auto byName = [&] {
        return CompareNoCase(mirror.LabelDisplayName(a, 0, true), mirror.LabelDisplayName(b, 0, true));
    };
    if (column == 1)
        return byName();
    if (column == 2)
        return CompareNoCase(mirror.LabelDescription(a), mirror.LabelDescription(b));
    // Start at 0 so that the comparison has a defined value even where a lookup sets nothing.
    uint8_t typeA = 0, typeB = 0;
    mirror.GetLabelDeviceType(a, typeA);
    mirror.GetLabelDeviceType(b, typeB);
    return typeA != typeB ? SignOf(int(typeA) - int(typeB)) : byName();
}

} // namespace

CGroupConfigurationMembershipDlg::CGroupConfigurationMembershipDlg(CServerConnection& connection,
                                                                   IConsolePrompts& prompts, int labelId)
    : m_connection(connection), m_prompts(prompts), m_labelId(labelId)
{
}

CGroupConfigurationMembershipDlg::~CGroupConfigurationMembershipDlg()
{
    Release();
}

// Gives the membership exchange back under this window's owner key. The destructor calls it too,
// so a window destroyed in the middle of a request does not keep command files waiting. Fixed
// groups also pass through here although SendRequest never takes the exchange for them.
void CGroupConfigurationMembershipDlg::Release()
{
    m_connection.ReleaseMembershipExchange(Owner());
}

void CGroupConfigurationMembershipDlg::OnInit()
{
    const ConsoleConfiguration& mirror = Mirror();
    m_state.title = m_connection.Profile().WindowTitle("Group Configuration Membership");
    const LabelInfo* label = mirror.GetLabelInfo(m_labelId);
    m_state.groupLine = label && !label->description.Get().empty() ? label->description.ToUtf8() : DisplayName(mirror, m_labelId);
    // A missing label counts as a party line, which keeps the default insert text.
    m_state.partyLine = !label || label->labelCategory == CATEGORY_PARTY_LINE;
    if (!m_state.partyLine)
        m_state.insertText = "-----> Insert ----->";
    // A group the mirror lacks has no request to make: its window shows "NO LABEL" and cannot save.
    if (!label || !IsLocalAddress(label->systemType, label->systemIndex))
        m_loadStep = FAILED;
    else
        m_objectIndex = label->labelIndex;
    UpdateButtons();
    OnTick();
}

// Runs one step of the load or save. A step moves to its waiting state only when SendRequest
// succeeds, so a busy exchange or a refused request is simply tried again on the next tick. Load
// and save can share m_ticket because OnOK starts a save only after the load has finished.
void CGroupConfigurationMembershipDlg::OnTick()
{
    if (m_result != DialogResult::None)
        return;
    if (m_connection.GetState() != CONNECTION_LOGGED_IN) {
        OnCancel();
        return;
    }
    if (m_loadStep == NOT_SENT && SendRequest())
        m_loadStep = WAITING;
    if (m_saveStep == SAVE_DUE && SendRequest())
        m_saveStep = SAVE_WAITING;
    if (m_ticket != 0) {
        TicketReply reply;
        switch (m_connection.Poll(m_ticket, &reply)) {
        case TicketStatus::Pending: break;
        case TicketStatus::Answered:
            // Cleared before the reply is handled, so that this ticket is not polled again and a
            // later request can store its own.
            m_ticket = 0;
            TakeReply(reply);
            break;
        default:
            m_ticket = 0;
            NoReply();
            break;
        }
    }
    UpdateButtons();
}

// Sends the membership request for the current kind of group and returns whether a ticket is now
// outstanding. The caller sets the step, so the same request serves both the load and the check
// before a save.
bool CGroupConfigurationMembershipDlg::SendRequest()
{
    if (m_state.partyLine) {
        if (!m_connection.HoldMembershipExchange(Owner()))
            return false;   // a command file's exchange is under way
        m_ticket = m_connection.Request(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, uint16_t(m_labelId), {},
                                        ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE, std::nullopt, kReplyTimeoutMs);
        // Without a ticket no reply will come to release the exchange, so it is given back here
        // and taken again on the next try.
        if (m_ticket == 0)
            Release();
    } else {
        m_ticket = m_connection.Request(ADMIN_FIXED_GROUP_MEMBERSHIP_REQUEST, uint16_t(m_objectIndex), {},
                                        ADMIN_FIXED_GROUP_MEMBERSHIP_RESPONSE, int16_t(m_objectIndex), kReplyTimeoutMs);
    }
    return m_ticket != 0;
}

// Handles the answer to either request. For a party line the label in the reply is checked first,
// since the request passes std::nullopt where a fixed group passes its index. A reply during a
// save only triggers the update; its member list is not loaded, so the user's edits stay.
void CGroupConfigurationMembershipDlg::TakeReply(const TicketReply& reply)
{
    if (m_state.partyLine) {
        PartyLineMembershipHead head{};
        // Copies no more than arrived; the fields a short payload lacks stay zero.
        std::memcpy(&head, reply.payload.data(), std::min(reply.payload.size(), sizeof head));
        if (head.partyLineLabel != uint16_t(m_labelId)) {
            // Another party line's list is no answer; the request goes out again.
            Release();
            if (m_loadStep == WAITING)
                m_loadStep = NOT_SENT;
            if (m_saveStep == SAVE_WAITING)
                m_saveStep = SAVE_DUE;
            return;
        }
    }
    if (m_saveStep == SAVE_WAITING) {
        // The update goes out before the exchange is released, so that no other membership request
        // can get in between the fresh reply and the update compared with it.
        SendPartyLineUpdate();
        Release();
        m_saveStep = SAVE_NONE;
        m_result = DialogResult::Ok;
        return;
    }
    Release();
    FillCandidateClients();
    FillMembers(reply.payload);
    m_loadStep = LOADED;
}

// Ends a request that got no answer. A failed load is final and leaves OK disabled, whereas a
// failed save returns to SAVE_NONE with the list still loaded, so OK can be pressed again.
void CGroupConfigurationMembershipDlg::NoReply()
{
    Release();
    if (m_loadStep == WAITING)
        m_loadStep = FAILED;
    m_saveStep = SAVE_NONE;
    m_prompts.Inform("No reply from Hallisto!", kErrorCaption, PromptIcon::Error);
}

// Rebuilds the candidates from the mirror's client labels. Matrix trunks are left out for both
// kinds of group, control panels only for a party line.
void CGroupConfigurationMembershipDlg::FillCandidateClients()
{
    const ConsoleConfiguration& mirror = Mirror();
    m_state.candidates.clear();
    // NextLabelId moves this on by reference; -1 starts the walk and also ends it.
    int labelId = -1;
    while (mirror.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) != -1) {
        const LabelInfo* label = mirror.GetLabelInfo(labelId);
        if (!label || IsMatrixTrunkType(label->labelType) || (m_state.partyLine && IsControlPanelType(label->labelType)))
            continue;
        MemberCandidateRow row;
        row.client = label->labelIndex;
        row.cells = {mirror.LabelTypeNameById(labelId, false), DisplayName(mirror, labelId),
                     Utf16ToUtf8(mirror.LabelDescription(labelId))};
        m_state.candidates.push_back(std::move(row));
    }
    SortCandidates();
}

MemberRow CGroupConfigurationMembershipDlg::FormatMemberRow(int client, int mode) const
{
    const ConsoleConfiguration& mirror = m_connection.Mirror();
    MemberRow row;
    row.client = client;
    row.mode = mode;
    if (m_state.partyLine) {
        // The kind opposite to the mode: a talk-only member shows its listen-only name when it has one.
        const int kind = mode == MEMBER_TALK_ONLY ? 2 : mode == MEMBER_LISTEN_ONLY ? 1 : 3;
        // The range check keeps a mode that came from the server from indexing past kModeTexts; an
        // unknown mode shows an empty text.
        row.cells = {Utf16ToUtf8(mirror.LabelDisplayName(client, kind, true)), mode >= 1 && mode <= 3 ? kModeTexts[mode] : ""};
    } else {
        row.cells = {DisplayName(mirror, client), ""};
    }
    return row;
}

// Replaces the members with those in a reply. A party line sends a head followed by entries, each
// with its own mode; a fixed group sends a bit set, whose members all get talk and listen.
void CGroupConfigurationMembershipDlg::FillMembers(const std::vector<uint8_t>& payload)
{
    m_state.members.clear();
    if (m_state.partyLine) {
        PartyLineMembershipHead head{};
        std::memcpy(&head, payload.data(), std::min(payload.size(), sizeof head));
        // Whole entries that really follow the head. Taking the smallest of this, the announced
        // count and kMaxMembers keeps the loop inside the payload: a head announcing 50 with 3
        // entries behind it yields 3.
        const size_t carried = (payload.size() - std::min(payload.size(), sizeof head)) / sizeof(PartyLineMembershipEntry);
        const size_t count = std::min<size_t>({head.count, carried, size_t(kMaxMembers)});
        for (size_t i = 0; i < count; ++i) {
            PartyLineMembershipEntry entry;
            std::memcpy(&entry, payload.data() + sizeof head + i * sizeof entry, sizeof entry);
            // An entry with client -1 is an empty slot and makes no row.
            if (entry.client != -1)
                m_state.members.push_back(FormatMemberRow(entry.client, entry.mode));
        }
    } else {
        // Client 10 is bit 2 of byte 1, mask 0x04. A payload shorter than the full set ends the
        // loop early, and the clients beyond it count as non-members.
        for (int client = 0; client < kClientCount && size_t(client / 8) < payload.size(); ++client)
            if (payload[size_t(client / 8)] & (1u << (client % 8)))
                m_state.members.push_back(FormatMemberRow(client, MEMBER_TALK_AND_LISTEN));
    }
    SortMembers();
}

// Orders the members by name, then by mode with the higher value first, then by client number. The
// selection is remembered as client and mode together, because a client may have several rows in a
// party line, and is looked up again after the sort.
void CGroupConfigurationMembershipDlg::SortMembers()
{
    const ConsoleConfiguration& mirror = Mirror();
    const int selectedClient = m_state.selectedMember == -1 ? -1 : m_state.members[size_t(m_state.selectedMember)].client;
    const int selectedMode = m_state.selectedMember == -1 ? 0 : m_state.members[size_t(m_state.selectedMember)].mode;
    // Each row by its own name, so that the order is one order whichever row comes first.
    std::stable_sort(m_state.members.begin(), m_state.members.end(), [&](const MemberRow& a, const MemberRow& b) {
        const int r = CompareNoCase(MemberSortName(mirror, a), MemberSortName(mirror, b));
        return r != 0 ? r < 0 : a.mode != b.mode ? a.mode > b.mode : a.client < b.client;
    });
    if (selectedClient == -1)
        return;
    for (size_t row = 0; row < m_state.members.size(); ++row)
        if (m_state.members[row].client == selectedClient && m_state.members[row].mode == selectedMode)
            m_state.selectedMember = int(row);
}

// Sorts by the chosen column and direction and keeps the same client selected although its row
// number changes.
void CGroupConfigurationMembershipDlg::SortCandidates()
{
    const ConsoleConfiguration& mirror = Mirror();
    const int selected = m_state.selectedCandidate == -1 ? -1 : m_state.candidates[size_t(m_state.selectedCandidate)].client;
    std::stable_sort(m_state.candidates.begin(), m_state.candidates.end(),
                     [&](const MemberCandidateRow& a, const MemberCandidateRow& b) {
                         // Direction -1 flips the sign: a result of 1 becomes -1 and puts a first.
                         // A tie stays 0 either way, so the stable sort leaves such rows in their
                         // present order.
                         return CompareCandidatesAscending(mirror, a.client, b.client, m_candidateSortColumn) *
                                    s_candidateSortDirection < 0;
                     });
    for (size_t row = 0; selected != -1 && row < m_state.candidates.size(); ++row)
        if (m_state.candidates[row].client == selected)
            m_state.selectedCandidate = int(row);
}

// Must run after any change to a selection, a step or the result, because OnOK relies on okEnabled
// as its guard.
void CGroupConfigurationMembershipDlg::UpdateButtons()
{
    const int candidate = m_state.selectedCandidate;
    const int modes = candidate == -1 ? 0 : m_state.candidates[size_t(candidate)].allowedModes;
    // Modes are bits: 3 holds both 1 and 2, so it enables all three buttons for a party line,
    // while a fixed group gets just this one. With no candidate selected the value is 0 and none
    // is enabled.
    m_state.talkAndListenEnabled = modes == MEMBER_TALK_AND_LISTEN;
    m_state.talkOnlyEnabled = m_state.partyLine && (modes & MEMBER_TALK_ONLY);
    m_state.listenOnlyEnabled = m_state.partyLine && (modes & MEMBER_LISTEN_ONLY);
    m_state.removeEnabled = m_state.selectedMember != -1;
    m_state.okEnabled = m_loadStep == LOADED && m_saveStep == SAVE_NONE && m_result == DialogResult::None;
}

void CGroupConfigurationMembershipDlg::OnCandidateSelect(int row)
{
    m_state.selectedCandidate = row >= 0 && row < int(m_state.candidates.size()) ? row : -1;
    UpdateButtons();
}

void CGroupConfigurationMembershipDlg::OnMemberSelect(int row)
{
    m_state.selectedMember = row >= 0 && row < int(m_state.members.size()) ? row : -1;
    UpdateButtons();
}

void CGroupConfigurationMembershipDlg::OnCandidateHeaderClick(int column)
{
    int direction = s_candidateSortDirection;
    ChooseSortColumn(column, m_candidateSortColumn, direction);
    s_candidateSortDirection = direction;
    SortCandidates();
}

// Lets repeated presses of an add button walk down the candidates; it stops at the last row.
void CGroupConfigurationMembershipDlg::AdvanceCandidateSelection()
{
    if (m_state.selectedCandidate != -1 && m_state.selectedCandidate + 1 < int(m_state.candidates.size()))
        ++m_state.selectedCandidate;
}

// Adds the selected candidate in the given mode. Duplicates are judged by client and mode
// together, so a party line can hold one client both as talk-only and as listen-only. A duplicate
// adds nothing but still advances the candidate selection; a full list does not advance it.
void CGroupConfigurationMembershipDlg::OnAdd(int mode)
{
    if (m_state.selectedCandidate == -1 || m_loadStep != LOADED)
        return;
    if (!m_state.partyLine)
        mode = MEMBER_TALK_AND_LISTEN;
    const int client = m_state.candidates[size_t(m_state.selectedCandidate)].client;
    const bool present = std::any_of(m_state.members.begin(), m_state.members.end(),
                                     [&](const MemberRow& row) { return row.client == client && row.mode == mode; });
    if (!present) {
        if (int(m_state.members.size()) >= kMaxMembers) {
            m_prompts.Inform("The member list cannot hold more than 1000 members.", kEditorCaption, PromptIcon::Warning);
            return;
        }
        // The new row goes in front of the selected member, or at the end without a selection. The
        // selected index then moves up by one to stay on the same member.
        const int at = m_state.selectedMember == -1 ? int(m_state.members.size()) : m_state.selectedMember;
        m_state.members.insert(m_state.members.begin() + at, FormatMemberRow(client, mode));
        if (m_state.selectedMember != -1)
            ++m_state.selectedMember;
        // Rows in the other two modes stay where they were inserted until a later sort.
        if (mode == MEMBER_TALK_AND_LISTEN)
            SortMembers();
    }
    AdvanceCandidateSelection();
    UpdateButtons();
}

void CGroupConfigurationMembershipDlg::OnRemove()
{
    const int row = m_state.selectedMember;
    if (row == -1)
        return;
    m_state.members.erase(m_state.members.begin() + row);
    // The selection passes to the row that moved up, or to the new last row: removing row 2 of 3
    // selects row 1.
    m_state.selectedMember = m_state.members.empty() ? -1 : std::min(row, int(m_state.members.size()) - 1);
    UpdateButtons();
}

void CGroupConfigurationMembershipDlg::OnClear()
{
    m_state.members.clear();
    m_state.selectedMember = -1;
    UpdateButtons();
}

// Saves the list and closes the window, at once for a fixed group. For a party line it only marks
// the save as due; OnTick tries the request right away and repeats it if the exchange is busy.
void CGroupConfigurationMembershipDlg::OnOK()
{
    if (!m_state.okEnabled)
        return;
    if (m_state.partyLine) {
        m_saveStep = SAVE_DUE;
        OnTick();
        return;
    }
    std::vector<uint8_t> set(kFixedGroupSetBytes, 0);
    // Clients outside the set are skipped, since their bit would lie beyond the buffer.
    for (const MemberRow& row : m_state.members)
        if (row.client >= 0 && row.client < kClientCount)
            set[size_t(row.client / 8)] |= uint8_t(1u << (row.client % 8));
    m_connection.Send(ADMIN_FIXED_GROUP_MEMBERSHIP_UPDATE, uint16_t(m_objectIndex), std::move(set));
    m_result = DialogResult::Ok;
    UpdateButtons();
}

// Builds the head and one entry per row in a single record. The count fits its 16 bits because
// FillMembers and OnAdd both stop at kMaxMembers.
void CGroupConfigurationMembershipDlg::SendPartyLineUpdate()
{
    const PartyLineMembershipHead head{uint16_t(m_labelId), uint16_t(m_state.members.size())};
    std::vector<uint8_t> record(sizeof head + m_state.members.size() * sizeof(PartyLineMembershipEntry));
    std::memcpy(record.data(), &head, sizeof head);
    for (size_t i = 0; i < m_state.members.size(); ++i) {
        PartyLineMembershipEntry entry{};
        entry.client = int16_t(m_state.members[i].client);
        entry.mode = uint8_t(m_state.members[i].mode);
        std::memcpy(record.data() + sizeof head + i * sizeof entry, &entry, sizeof entry);
    }
    m_connection.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, uint16_t(m_labelId), std::move(record));
}

void CGroupConfigurationMembershipDlg::OnCancel()
{
    Release();
    m_result = DialogResult::Cancel;
    UpdateButtons();
}
