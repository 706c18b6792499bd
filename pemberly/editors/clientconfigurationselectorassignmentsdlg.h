#pragma once
// The selector list editor of one client or of the DEFAULT list: the labels that may be assigned
// (the candidates, sortable), the assigned list with its layout entries and split marker, the
// per-entry flags and hot keys, Duplicate from another control panel, and the list's header
// settings by client kind. It loads the DEFAULT list and the client's from the server, matching
// each reply to its request, and sends the whole list on OK (the DEFAULT with the question
// whether clients on the old DEFAULT follow).

#include "pemberly/editors/selectorlistmodel.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

constexpr int kCandidateColumnCount = 6;
constexpr int kAssignedColumnCount = 8;

extern const std::array<const char*, kCandidateColumnCount> kCandidateColumnHeaders;
extern const std::array<const char*, kAssignedColumnCount> kAssignedColumnHeaders;

struct CandidateRow {
    int labelId = -1;
    /** Allowed modes: 1 talk, 2 listen, 3 both. */
    int modes = 3;
    std::array<std::string, kCandidateColumnCount> cells;
};

/** Which labels are offered to a list, and for whom. */
struct CandidateFilter {
    int ownLabelId = -1;           // -1 for the DEFAULT list
    bool keepOwnLabel = false;     // self-assignment allowed, the DEFAULT, or a client with a selector template
};

/** The candidates of the mirror, filtered and sorted; widths of columns 0 and 3 open as needed. */
std::vector<CandidateRow> BuildCandidateList(const ConsoleConfiguration& mirror, const CandidateFilter& filter, int column,
                                             int direction, std::array<int, kCandidateColumnCount>& widths);
/** The candidate order by a column, times the direction. */
int CompareSelectorCandidates(const ConsoleConfiguration& mirror, int labelId1, int labelId2, int column, int direction);

struct SelectorEditorViewState {
    std::string title;
    std::string clientLine;
    std::array<int, kCandidateColumnCount> candidateWidths{};
    std::vector<CandidateRow> candidates;
    int selectedCandidate = -1;
    std::array<int, kAssignedColumnCount> assignedWidths{};
    std::vector<std::array<std::string, kAssignedColumnCount>> assigned;
    int selectedAssigned = -1;

    bool splitEnabled = false, talkEnabled = false, listenEnabled = false;
    bool layoutEnabled = false;   // Spacer, Row, Page, Call Notification
    bool splitScreenVisible = false, splitScreenEnabled = false;
    bool removeEnabled = false, clearEnabled = true, duplicateEnabled = false;
    bool flagsEnabled = false;    // Latchable, IFB, ISO, Speaker Dim
    bool hotKeyEnabled = false, alwaysOnEnabled = false;

    std::string selectorsPerRow;
    bool selectorsPerRowEnabled = false;
    bool latchDefault = false;
    bool latchDefaultEnabled = false;
    std::vector<std::string> activationMethods;
    int activationIndex = -1;
    bool activationEnabled = false;

    bool loaded = false;   // OK is enabled
};

class CClientConfigurationSelectorAssignmentsDlg {
public:
    static constexpr uint32_t kReplyTimeoutMs = 10000;
    /** Candidate sort direction shared by every selector editor; +1 when one is created. */
    static int s_candidateSortDirection;

    /** Client -1 (label -1) edits the DEFAULT list. */
    CClientConfigurationSelectorAssignmentsDlg(CServerConnection& connection, IConsolePrompts& prompts, int client,
                                               int labelId);

    void OnInit();
    /** Every 10 ms while loading, else 100 ms: the replies; a lost login cancels. */
    void OnTick();
    void OnCandidateClick(int row);
    void OnCandidateHeaderClick(int column);
    void OnAssignedClick(int row);
    /** "Split Talk/Listen" 3, "Talk Only" 1, "Listen Only" 2. */
    void OnAddSelector(uint8_t kind);
    /** "Spacer" 0, "Row" 1, "Page" 2, "Call Notification" 4. */
    void OnAddLayout(uint8_t kind);
    void OnSplitScreen();
    void OnRemove();
    void OnClear();
    /** "Latchable", "IFB", "ISO", "Speaker Dim": the entry's flag. */
    void OnToggle(uint8_t flag);
    void OnAlwaysOn();
    /** The selected entry's stored hot key (key, modifiers) for the hot-key window. */
    std::pair<uint8_t, uint8_t> SelectedHotKey() const;
    void OnHotKey(uint8_t key, uint8_t modifiers);
    void OnDuplicate();
    void OnOK();
    void OnCancel() { m_result = DialogResult::Cancel; }

    /** The view writes the per-row text, the latch default and the activation choice here. */
    SelectorEditorViewState& Fields() { return m_state; }
    const SelectorEditorViewState& State() const { return m_state; }
    const CSelectorListModel& Model() const { return m_model; }
    /** The record as loaded (or as sent, after OK). */
    const SelectorAssignments& Record() const { return *m_record; }
    DialogResult Result() const { return m_result; }
    int LoadStep() const { return m_loadStep; }

private:
    ConsoleConfiguration& Mirror() { return m_connection.Mirror(); }
    bool IsDefault() const { return m_client == -1; }
    bool IsPanel() const;
    bool KeepOwnLabel() const;
    Ticket RequestList(int index);
    /** The reply of the pending request into the record; false while none came. */
    bool TakeReply();
    void FillCandidateList();
    void FillAssignedList();
    void ShowAssigned();
    void UpdateAssignedButtons();
    void UpdateCandidateButtons();
    bool Refuse(const std::string& text);

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    int m_client;
    int m_labelId;
    int m_loadStep = 0;
    Ticket m_ticket = 0;
    int m_candidateSortColumn = 1;
    std::unique_ptr<SelectorAssignments> m_record;
    CSelectorListModel m_model;
    CSelectorListModel m_beforeDuplicate;
    SelectorEditorViewState m_state;
    DialogResult m_result = DialogResult::None;
};
