#pragma once
// The membership of one group: this server's clients that may join it beside its members. A party
// line's members each talk and listen, only talk or only listen, and OK sends the whole list; a
// fixed group's members are a plain set, sent as its 125-byte bit set.
//
// A party-line update is compared by the server with the last list it sent on this connection,
// and command files ask for memberships on the same connection. So the window holds the session's
// membership exchange for each of its requests, takes replies only through its own ticket, and
// before OK's update asks once more for its own party line, so that the server compares the update
// with this party line's current list.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum MemberMode { MEMBER_TALK_ONLY = 1, MEMBER_LISTEN_ONLY = 2, MEMBER_TALK_AND_LISTEN = 3 };

struct MemberCandidateRow {
    int client = -1;
    int allowedModes = MEMBER_TALK_AND_LISTEN;
    std::array<std::string, 3> cells;   // type, name, description
};

struct MemberRow {
    int client = -1;
    int mode = MEMBER_TALK_AND_LISTEN;   // a fixed group's rows: 3
    std::array<std::string, 2> cells;    // name, mode
};

struct MembershipViewState {
    std::string title;
    std::string groupLine;
    bool partyLine = true;
    std::string insertText = "----> Talk and Listen ---->";
    std::vector<MemberCandidateRow> candidates;
    std::vector<MemberRow> members;
    int selectedCandidate = -1, selectedMember = -1;
    bool talkAndListenEnabled = false, talkOnlyEnabled = false, listenOnlyEnabled = false, removeEnabled = false;
    /** The membership arrived and no save is under way. */
    bool okEnabled = false;
};

extern const std::array<const char*, 3> kMemberCandidateColumnHeaders;
extern const std::array<int, 3> kMemberCandidateColumnWidths;

class CGroupConfigurationMembershipDlg {
public:
    static constexpr uint32_t kReplyTimeoutMs = 10000;
    static constexpr int kMaxMembers = 1000;
    /** Candidate sort direction shared by every membership window. */
    static int s_candidateSortDirection;

    CGroupConfigurationMembershipDlg(CServerConnection& connection, IConsolePrompts& prompts, int labelId);
    ~CGroupConfigurationMembershipDlg();
    CGroupConfigurationMembershipDlg(const CGroupConfigurationMembershipDlg&) = delete;
    CGroupConfigurationMembershipDlg& operator=(const CGroupConfigurationMembershipDlg&) = delete;

    void OnInit();
    /** Every 10 ms: the requests and their replies; a lost login cancels the window. */
    void OnTick();
    void OnCandidateSelect(int row);
    void OnMemberSelect(int row);
    void OnCandidateHeaderClick(int column);
    /** "Talk and Listen" (a fixed group's "Insert"), "Talk Only", "Listen Only". */
    void OnAdd(int mode);
    void OnRemove();
    void OnClear();
    /** A fixed group's set goes at once; a party line's list after the server's fresh reply. */
    void OnOK();
    void OnCancel();

    const MembershipViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }
    bool IsLoaded() const { return m_loadStep == LOADED; }

private:
    enum LoadStep { NOT_SENT, WAITING, LOADED, FAILED };
    enum SaveStep { SAVE_NONE, SAVE_DUE, SAVE_WAITING };

    ConsoleConfiguration& Mirror() { return m_connection.Mirror(); }
    uintptr_t Owner() const { return reinterpret_cast<uintptr_t>(this); }
    bool SendRequest();
    void TakeReply(const TicketReply& reply);
    void FillCandidateClients();
    void FillMembers(const std::vector<uint8_t>& payload);
    MemberRow FormatMemberRow(int client, int mode) const;
    void SortMembers();
    void SortCandidates();
    void UpdateButtons();
    void AdvanceCandidateSelection();
    void SendPartyLineUpdate();
    void NoReply();
    void Release();

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    int m_labelId;
    int m_objectIndex = -1;
    LoadStep m_loadStep = NOT_SENT;
    SaveStep m_saveStep = SAVE_NONE;
    Ticket m_ticket = 0;
    int m_candidateSortColumn = 0;
    MembershipViewState m_state;
    DialogResult m_result = DialogResult::None;
};
