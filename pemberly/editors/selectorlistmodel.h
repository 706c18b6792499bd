#pragma once
// A client's selector list as the selector editor shows it: rows in panel order, each an entry
// (a selector or a layout entry) or the split-screen marker; the selected row and its
// advancing; the per-entry flags, the Always On cycle and the hot key; and the list written back
// into a record, where the marker becomes the split position. Holds at most 1100 entries.

#include "common/configurationrecords.h"

#include <cstdint>
#include <functional>
#include <vector>

/** Kinds of a selector entry. */
constexpr uint8_t SELECTOR_KIND_TALK = 1;
constexpr uint8_t SELECTOR_KIND_LISTEN = 2;
constexpr uint8_t SELECTOR_KIND_SPLIT = 3;
/** Kinds of a layout entry (label -1). */
constexpr uint8_t LAYOUT_SPACER = 0;
constexpr uint8_t LAYOUT_ROW = 1;
constexpr uint8_t LAYOUT_PAGE = 2;
constexpr uint8_t LAYOUT_CALL_NOTIFICATION = 4;

struct SelectorRow {
    SelectorAssignment entry{};
    bool marker = false;

    bool IsSelector() const { return !marker && entry.label != -1; }
    bool IsCallNotification() const { return !marker && entry.label == -1 && entry.mode == LAYOUT_CALL_NOTIFICATION; }
};

class CSelectorListModel {
public:
    /** Rows from a record; entries for which `leaveOut` holds are dropped. A split beyond the entries is none. */
    void Load(const SelectorAssignments& record, const std::function<bool(const SelectorAssignment&)>& leaveOut = {});
    /** Entries into the record: count, entries and split position (the entries above the marker). */
    void Save(SelectorAssignments& record) const;

    /**
     * Above the selected row, or at the end; false when the list is full. The selection then names
     * the new row: Advance() returns it to the row that was selected, so additions fill in order.
     */
    bool Insert(const SelectorAssignment& entry);
    /** The split marker, placed as Insert() places entries; false when there is one already. */
    bool InsertMarker();
    /** When a row other than the last is selected, the next row becomes selected. */
    void Advance();
    void Remove();
    void Clear();
    /** Toggles a flag of the selected selector entry. */
    void Toggle(uint8_t flag);
    /** No -> visible -> invisible -> No. */
    void CycleAlwaysOn();
    void SetHotKey(uint8_t key, uint8_t modifiers);

    /** A click: on the selected row deselects it, elsewhere selects. */
    void Click(int row);
    void Select(int row) { m_selected = row >= 0 && row < int(m_rows.size()) ? row : -1; }

    const std::vector<SelectorRow>& Rows() const { return m_rows; }
    int Selected() const { return m_selected; }
    const SelectorRow* SelectedRow() const { return m_selected >= 0 ? &m_rows[size_t(m_selected)] : nullptr; }
    /** Row of the split marker, -1 when there is none. */
    int MarkerRow() const;
    /** Entries, the marker not counted. */
    int EntryCount() const;
    bool IsFull() const { return EntryCount() >= kMaxSelectorAssignments; }

private:
    void InsertRow(const SelectorRow& row);

    std::vector<SelectorRow> m_rows;
    int m_selected = -1;
};
