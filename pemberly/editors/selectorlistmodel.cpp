/*
 * Turns a stored selector record into editable rows and back. Load fills the rows and puts the
 * split position in as a marker row, the editing methods act on the one selected row, and Save
 * counts the entries above the marker to get the split position again. Rows and selection change
 * together: the selected index is -1 or names an existing row, and the row edits rely on that when
 * they index without a further check.
 */
#include "pemberly/editors/selectorlistmodel.h"

#include <algorithm>

void CSelectorListModel::Load(const SelectorAssignments& record,
                              const std::function<bool(const SelectorAssignment&)>& leaveOut)
{
    m_rows.clear();
    m_selected = -1;
    const int count = std::clamp<int>(record.entryCount, 0, kMaxSelectorAssignments);
    // A split outside 0 to count is read as 0, which stands for no marker.
    const int split = record.splitScreenPosition > count || record.splitScreenPosition < 0 ? 0 : record.splitScreenPosition;
    for (int i = 0; i < count; ++i) {
        // The marker goes in before the leaveOut test, so it keeps its place even when the entry
        // right below it is dropped.
        if (split != 0 && i == split)
            m_rows.push_back({{}, true});
        if (leaveOut && leaveOut(record.entries[i]))
            continue;
        m_rows.push_back({record.entries[i], false});
    }
    // A split equal to the count lies below the last entry, a position the loop never reaches.
    if (split != 0 && split == count)
        m_rows.push_back({{}, true});
}

void CSelectorListModel::Save(SelectorAssignments& record) const
{
    int count = 0;
    int split = 0;
    for (const SelectorRow& row : m_rows) {
        // Rows A, B, marker, C save as entryCount 3 and splitScreenPosition 2. Record entries past
        // the count keep their old content.
        if (row.marker)
            split = count;
        else if (count < kMaxSelectorAssignments)
            record.entries[count++] = row.entry;
    }
    record.entryCount = int16_t(count);
    record.splitScreenPosition = int16_t(split);
}

int CSelectorListModel::MarkerRow() const
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].marker)
            return int(i);
    return -1;
}

int CSelectorListModel::EntryCount() const
{
    // Load and InsertMarker keep the list to one marker at most, so subtracting one is enough.
    return int(m_rows.size()) - (MarkerRow() == -1 ? 0 : 1);
}

void CSelectorListModel::InsertRow(const SelectorRow& row)
{
    // The index stays: it now names the new row, and Advance() moves it back onto the row that was selected.
    if (m_selected >= 0)
        m_rows.insert(m_rows.begin() + m_selected, row);
    else
        m_rows.push_back(row);
}

bool CSelectorListModel::Insert(const SelectorAssignment& entry)
{
    if (IsFull())
        return false;
    InsertRow({entry, false});
    return true;
}

bool CSelectorListModel::InsertMarker()
{
    if (MarkerRow() != -1)
        return false;
    SelectorRow marker;
    marker.entry.label = -1;
    marker.marker = true;
    InsertRow(marker);
    return true;
}

void CSelectorListModel::Advance()
{
    // With rows A, B and B selected, inserting X gives A, X, B with X selected; this step selects
    // B again.
    if (m_selected >= 0 && m_selected + 1 < int(m_rows.size()))
        ++m_selected;
}

void CSelectorListModel::Remove()
{
    if (m_selected < 0)
        return;
    m_rows.erase(m_rows.begin() + m_selected);
    if (m_rows.empty())
        m_selected = -1;
    else
        m_selected = std::min(m_selected, int(m_rows.size()) - 1);
}

void CSelectorListModel::Clear()
{
    m_rows.clear();
    m_selected = -1;
}

void CSelectorListModel::Toggle(uint8_t flag)
{
    if (m_selected >= 0 && m_rows[size_t(m_selected)].IsSelector())
        m_rows[size_t(m_selected)].entry.flags ^= flag;
}

void CSelectorListModel::CycleAlwaysOn()
{
    if (m_selected < 0 || !m_rows[size_t(m_selected)].IsSelector())
        return;
    uint8_t& flags = m_rows[size_t(m_selected)].entry.flags;
    // Invisible is tested first, so an entry with both bits set goes to No. The other flags are
    // kept.
    const uint8_t next = flags & SELECTOR_FLAG_ALWAYS_ON_INVISIBLE ? 0
                         : flags & SELECTOR_FLAG_ALWAYS_ON_VISIBLE ? SELECTOR_FLAG_ALWAYS_ON_INVISIBLE
                                                                   : SELECTOR_FLAG_ALWAYS_ON_VISIBLE;
    flags = uint8_t((flags & ~(SELECTOR_FLAG_ALWAYS_ON_VISIBLE | SELECTOR_FLAG_ALWAYS_ON_INVISIBLE)) | next);
}

void CSelectorListModel::SetHotKey(uint8_t key, uint8_t modifiers)
{
    if (m_selected < 0)
        return;
    SelectorRow& row = m_rows[size_t(m_selected)];
    if (!row.IsSelector() && !row.IsCallNotification())
        return;
    row.entry.hotKey = key;
    // Just the low three modifier bits are replaced: 0xA8 with modifiers 0x05 becomes 0xAD.
    row.entry.hotKeyModifiers = uint8_t((row.entry.hotKeyModifiers & ~0x07) | (modifiers & 0x07));
}

void CSelectorListModel::Click(int row)
{
    if (row == m_selected)
        m_selected = -1;
    else
        Select(row);
}
