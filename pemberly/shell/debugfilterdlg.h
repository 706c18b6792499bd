#pragma once
// The server's debug filter as a list of words the administrator edits: loaded from the server
// once, changed only in the list, and sent back whole on OK (the server replaces its filter and
// rewrites its filter file). OK stays off until the server's list has arrived, so an OK can never
// clear the server's filter by sending a list that was not loaded. Only the master administrator
// changes the filter (the server refuses others): other consoles are shown the list to read.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/polledrequest.h"

#include <cstdint>
#include <string>
#include <vector>

/** The five fields of a filter word; the defaults pass every message. */
struct DebugFilterFields {
    int level = 3;
    int target = 7;
    int category = 1023;
    int subcategory = 63;
    int identifier = 1023;
};

/** The word of the fields, bit 31 set. */
uint32_t DebugFilterWord(const DebugFilterFields& fields);
DebugFilterFields DebugFilterFieldsOf(uint32_t word);

const char* DebugFilterLevelName(int level);
/** "All" for 7; empty for a target without a name. */
std::string DebugFilterTargetName(int target);
/** "All" for 1023; empty for a category without a name. */
std::string DebugFilterCategoryName(int category);
constexpr int kDebugFilterTargetNames = 4;
constexpr int kDebugFilterCategoryNames = 25;

struct DebugFilterRow {
    uint32_t word = 0;
    std::string type, target, category, subcategory, identifier;
};

class CDebugFilterDlg {
public:
    static constexpr int kMaxEntries = 256;

    CDebugFilterDlg(CServerConnection& connection, IConsolePrompts& prompts);

    /** The 50 ms tick: asks once, then fills the list from the reply. True when the list changed. */
    bool OnFastTick();
    bool IsLoginEnded() const { return m_connection.GetState() != CONNECTION_LOGGED_IN; }

    const std::vector<DebugFilterRow>& Rows() const { return m_rows; }
    int Selected() const { return m_selected; }
    void Select(int row);
    bool IsLoaded() const { return m_loaded; }
    /** Whether this login may change the filter: the master administrator's. */
    bool MayChange() const { return m_connection.IsMasterAdministrator(); }
    bool IsOkEnabled() const { return m_loaded && MayChange(); }
    bool IsEditEnabled() const { return m_selected >= 0 && MayChange(); }

    /** Before the edit dialog opens for Add: false when the login may not change the filter, or (the refusal shown) when the list is full. */
    bool CanAdd();
    void Add(const DebugFilterFields& fields);
    /** The selected row's fields, for the edit dialog. */
    DebugFilterFields SelectedFields() const;
    void ReplaceSelected(const DebugFilterFields& fields);
    /** Asks, then deletes the selected row; the row now at its place stays selected. */
    void OnDelete();
    /** Sends the whole list; false (nothing sent) before the server's list has loaded or when the login may not change it. */
    bool OnOK();

    DebugFilterRow RowOf(uint32_t word) const;

private:
    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    CPolledRequest m_request;
    bool m_loaded = false;
    std::vector<DebugFilterRow> m_rows;
    int m_selected = -1;
};
