/*
 * Translates between key codes and their names, and holds the choice made in the key selection
 * window. LookupHotKeyName does the searching: HotKeyText asks it for an exact code, while the
 * window's constructor uses its next-code mode to walk the table and fill the item list. The other
 * methods then change the key and its modifiers, with key 0 standing for no key.
 */
#include "pemberly/editors/hotkeyselectiondlg.h"

#include "platform/format.h"

namespace {

struct HotKeyName {
    uint8_t code;
    const char* name;
};

// Rows must stay in ascending code order, because LookupHotKeyName takes the first row that is not
// below the code asked for. A new row also needs kHotKeyNameCount raised, or the assertion below
// fails.
constexpr HotKeyName kHotKeyNameTable[] = {
    {0x20, "Space"},
    {0x21, "Page Up"}, {0x22, "Page Down"}, {0x23, "End"}, {0x24, "Home"},
    {0x25, "Left"}, {0x26, "Up"}, {0x27, "Right"}, {0x28, "Down"},
    {0x29, "Select"}, {0x2A, "Print"}, {0x2B, "Execute"}, {0x2C, "Snapshot"}, {0x2D, "Insert"}, {0x2E, "Delete"}, {0x2F, "Help"},
    {0x30, "0"}, {0x31, "1"}, {0x32, "2"}, {0x33, "3"}, {0x34, "4"}, {0x35, "5"}, {0x36, "6"}, {0x37, "7"}, {0x38, "8"}, {0x39, "9"},
    {0x41, "A"}, {0x42, "B"}, {0x43, "C"}, {0x44, "D"}, {0x45, "E"}, {0x46, "F"}, {0x47, "G"}, {0x48, "H"}, {0x49, "I"},
    {0x4A, "J"}, {0x4B, "K"}, {0x4C, "L"}, {0x4D, "M"}, {0x4E, "N"}, {0x4F, "O"}, {0x50, "P"}, {0x51, "Q"}, {0x52, "R"},
    {0x53, "S"}, {0x54, "T"}, {0x55, "U"}, {0x56, "V"}, {0x57, "W"}, {0x58, "X"}, {0x59, "Y"}, {0x5A, "Z"},
    {0x5F, "Sleep"},
    {0x60, "#0"}, {0x61, "#1"}, {0x62, "#2"}, {0x63, "#3"}, {0x64, "#4"}, {0x65, "#5"}, {0x66, "#6"}, {0x67, "#7"}, {0x68, "#8"}, {0x69, "#9"},
    {0x6A, "#*"}, {0x6B, "#+"}, {0x6C, "#Separator"}, {0x6D, "#-"}, {0x6E, "#."}, {0x6F, "#/"},
    {0x70, "F1"}, {0x71, "F2"}, {0x72, "F3"}, {0x73, "F4"}, {0x74, "F5"}, {0x75, "F6"}, {0x76, "F7"}, {0x77, "F8"},
    {0x78, "F9"}, {0x79, "F10"}, {0x7A, "F11"}, {0x7B, "F12"}, {0x7C, "F13"}, {0x7D, "F14"}, {0x7E, "F15"}, {0x7F, "F16"},
    {0x80, "F17"}, {0x81, "F18"}, {0x82, "F19"}, {0x83, "F20"}, {0x84, "F21"}, {0x85, "F22"}, {0x86, "F23"}, {0x87, "F24"},
    {0xA6, "Browser Back"}, {0xA7, "Browser Forward"}, {0xA8, "Browser Refresh"}, {0xA9, "Browser Stop"},
    {0xAA, "Browser Search"}, {0xAB, "Browser Favorites"}, {0xAC, "Browser Home"},
    {0xAD, "Volume Mute"}, {0xAE, "Volume Down"}, {0xAF, "Volume Up"},
    {0xB0, "Next Track"}, {0xB1, "Prev Track"}, {0xB2, "Stop Media"}, {0xB3, "Play/Pause Media"},
    {0xB4, "Launch Mail"}, {0xB5, "Launch Media"}, {0xB6, "Launch App 1"}, {0xB7, "Launch App 2"},
};
static_assert(std::size(kHotKeyNameTable) == kHotKeyNameCount);

} // namespace

void LookupHotKeyName(uint8_t& code, std::string& name, bool exact)
{
    for (const HotKeyName& row : kHotKeyNameTable) {
        if (code != 0 && row.code < code)
            continue;
        // This is the first row above the code, so the code itself has no name: 0x3A stops here at
        // 0x41 when exact, but yields "A" otherwise.
        if (exact && code != 0 && row.code != code)
            break;
        code = row.code;
        name = row.name;
        return;
    }
    code = 0;
}

// Key 0x41 with modifiers 0x05 gives "Alt+Shift+A". A key without a name is shown as a number with
// the modifiers in the high byte: 0xC0 with Ctrl gives "0x2c0".
std::string HotKeyText(uint8_t key, uint8_t modifiers)
{
    if (key == 0)
        return {};
    // A copy, because the lookup overwrites the code and sets it to 0 when nothing is found.
    uint8_t code = key;
    std::string name;
    LookupHotKeyName(code, name, true);
    if (code == 0)
        return FormatText("0x%03x", unsigned(key | modifiers << 8));
    return FormatText("%s%s%s%s", modifiers & HOT_KEY_ALT ? "Alt+" : "", modifiers & HOT_KEY_CTRL ? "Ctrl+" : "",
                      modifiers & HOT_KEY_SHIFT ? "Shift+" : "", name);
}

CHotKeySelectionDlg::CHotKeySelectionDlg(uint8_t key, bool alt, bool ctrl, bool shift)
    : m_key(key), m_alt(alt), m_ctrl(ctrl), m_shift(shift)
{
    std::string name;
    // Each round asks for the first code at or above next, so gaps are skipped: after 0x39 it asks
    // for 0x3A and gets 0x41. After 0xB7 the lookup returns 0 and ends the walk. The counter is
    // wider than a byte so that adding 1 to a code cannot wrap to 0.
    for (unsigned next = 0; next <= 0xFF;) {
        uint8_t code = uint8_t(next);
        LookupHotKeyName(code, name, false);
        if (code == 0)
            break;
        m_items.push_back({code, name});
        next = code + 1u;
    }
}

int CHotKeySelectionDlg::SelectedItem() const
{
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_key != 0 && m_items[i].code == m_key)
            return int(i);
    return -1;
}

// An item outside the list leaves the key as it was; OnClear is the way to no key.
void CHotKeySelectionDlg::OnKeySelected(int item)
{
    if (item >= 0 && item < int(m_items.size()))
        m_key = m_items[size_t(item)].code;
}

void CHotKeySelectionDlg::OnClear()
{
    m_key = 0;
    m_alt = m_ctrl = m_shift = false;
}
