#pragma once
// The hot key of a selector entry: the table of key names a desktop panel knows (virtual-key
// codes), the lookup the selector editor shows stored keys with, and the selection window's
// logic. The window edits a key and its Alt, Ctrl and Shift modifiers and sends nothing.

#include <cstdint>
#include <string>
#include <vector>

/** Number of named keys. */
constexpr int kHotKeyNameCount = 111;

/**
 * Code 0 gives the first row. Otherwise the first row whose code is equal to or above `code`;
 * exact asks for that very code. Not found: `code` becomes 0 and `name` is left alone.
 */
void LookupHotKeyName(uint8_t& code, std::string& name, bool exact);

/** How the selector editor shows a stored HOT_KEY (low byte key, high byte modifiers): empty for no key. */
std::string HotKeyText(uint8_t key, uint8_t modifiers);

constexpr uint8_t HOT_KEY_ALT = 0x01;
constexpr uint8_t HOT_KEY_CTRL = 0x02;
constexpr uint8_t HOT_KEY_SHIFT = 0x04;

struct HotKeyItem {
    uint8_t code;
    std::string name;
};

class CHotKeySelectionDlg {
public:
    CHotKeySelectionDlg(uint8_t key, bool alt, bool ctrl, bool shift);

    /** The 111 names in code order. */
    const std::vector<HotKeyItem>& Items() const { return m_items; }
    /** Row of the list holding the key; -1 for none (no key, or a code outside the table). */
    int SelectedItem() const;

    void OnAlt(bool on) { m_alt = on; }
    void OnCtrl(bool on) { m_ctrl = on; }
    void OnShift(bool on) { m_shift = on; }
    void OnKeySelected(int item);
    void OnClear();

    uint8_t Key() const { return m_key; }
    bool Alt() const { return m_alt; }
    bool Ctrl() const { return m_ctrl; }
    bool Shift() const { return m_shift; }

private:
    std::vector<HotKeyItem> m_items;
    uint8_t m_key;
    bool m_alt, m_ctrl, m_shift;
};
