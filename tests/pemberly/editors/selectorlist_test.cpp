// The hot-key names and the selector list model: lookups, texts, the hot-key window's logic, and
// the model's insertion order, split marker, flags and limit.

#include "pemberly/editors/hotkeyselectiondlg.h"
#include "pemberly/editors/selectorlistmodel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

// The table is probed from both sides: the window has to show which key it holds and keep a key it
// cannot name, while the lookup and text functions are checked directly with named, unnamed and
// empty codes.
TEST(HotKeys, LookupAndTexts)
{
    CHotKeySelectionDlg window(0x0A, true, false, false);
    ASSERT_EQ(window.Items().size(), 111u);
    EXPECT_EQ(window.Items().front().name, "Space");
    EXPECT_EQ(window.Items().back().name, "Launch App 2");
    EXPECT_EQ(window.SelectedItem(), -1);   // 0x0A is not in the table: nothing chosen, the key stays
    EXPECT_EQ(window.Key(), 0x0A);

    // LookupHotKeyName rewrites the code it is given. An exact search for 0x3A fails with 0 and an
    // empty name, an inexact one moves up to the next named key, 0x41. Nothing follows 0xB8, so
    // even the inexact search ends with 0. Code 0 is the exception: it yields the first item,
    // Space, even when exact.
    struct {
        uint8_t code;
        bool exact;
        uint8_t found;
        const char* name;
    } lookups[] = {{0x3A, true, 0, ""}, {0x3A, false, 0x41, "A"}, {0, true, 0x20, "Space"},
                   {0xB8, false, 0, ""}, {0x79, true, 0x79, "F10"}};
    for (const auto& lookup : lookups) {
        uint8_t code = lookup.code;
        std::string name;
        LookupHotKeyName(code, name, lookup.exact);
        EXPECT_EQ(code, lookup.found) << int(lookup.code);
        EXPECT_EQ(name, lookup.name) << int(lookup.code);
    }
    EXPECT_EQ(HotKeyText(0x79, HOT_KEY_CTRL | HOT_KEY_SHIFT), "Ctrl+Shift+F10");
    EXPECT_EQ(HotKeyText(0x74, HOT_KEY_ALT | HOT_KEY_SHIFT), "Alt+Shift+F5");
    // A key without a name is written as hex with the modifiers in the byte above it: Alt is 1, so
    // 0x0A becomes 0x10a. Key 0 gives no text, whatever the modifiers.
    EXPECT_EQ(HotKeyText(0x0A, HOT_KEY_ALT), "0x10a");
    EXPECT_EQ(HotKeyText(0, HOT_KEY_ALT), "");

    window.OnKeySelected(2);
    window.OnShift(true);
    EXPECT_EQ(window.Key(), 0x22);
    EXPECT_EQ(window.SelectedItem(), 2);
    window.OnClear();
    EXPECT_EQ(window.Key(), 0);
    EXPECT_FALSE(window.Alt() || window.Ctrl() || window.Shift());
}

namespace {

// Value initialisation leaves hot key, modifiers and flags at 0, which the flag test below counts
// on.
SelectorAssignment Selector(int label, uint8_t kind = SELECTOR_KIND_SPLIT)
{
    SelectorAssignment entry{};
    entry.label = int16_t(label);
    entry.mode = kind;
    return entry;
}

// The split marker is shown as 0, so the labels used in these tests must not be 0.
std::vector<int> Labels(const CSelectorListModel& model)
{
    std::vector<int> labels;
    for (const SelectorRow& row : model.Rows())
        labels.push_back(row.marker ? 0 : row.entry.label);
    return labels;
}

} // namespace

TEST(SelectorListModel, AdditionsFillInOrderAboveTheSelectedRowWhichStaysSelected)
{
    CSelectorListModel model;
    for (int label = 1; label <= 6; ++label)
        ASSERT_TRUE(model.Insert(Selector(label)));
    // Insert puts the new entry at the selected index, so the selection is then on the new entry;
    // Advance moves it back to the old one. Label 5 thus goes from row 4 to 7 over three rounds,
    // and 11, 12, 13 keep their order.
    model.Select(4);   // row 5 of the list
    for (int label = 11; label <= 13; ++label) {
        model.Insert(Selector(label));
        model.Advance();
    }
    EXPECT_EQ(Labels(model), (std::vector<int>{1, 2, 3, 4, 11, 12, 13, 5, 6}));
    EXPECT_EQ(model.Selected(), 7);

    model.Select(8);
    model.Remove();   // the last row: the new last row is selected
    EXPECT_EQ(model.Selected(), 7);
    model.Select(0);
    model.Remove();
    EXPECT_EQ(model.Selected(), 0);
    EXPECT_EQ(model.Rows()[0].entry.label, 2);
}

TEST(SelectorListModel, SplitMarkerSavesAsThePositionAndLoadsBack)
{
    auto record = std::make_unique<SelectorAssignments>();
    std::memset(record.get(), 0, sizeof *record);
    CSelectorListModel model;
    model.Insert(Selector(1));
    model.Insert(Selector(2));
    // The position counts the entries ahead of the marker, and the marker is left out of
    // entryCount: behind labels 1 and 2 it saves as 2. A list takes one marker, so a second is
    // refused.
    ASSERT_TRUE(model.InsertMarker());   // nothing selected: appended
    EXPECT_FALSE(model.InsertMarker());
    model.Save(*record);
    EXPECT_EQ(record->entryCount, 2);
    EXPECT_EQ(record->splitScreenPosition, 2);

    CSelectorListModel loaded;
    loaded.Load(*record);
    EXPECT_EQ(Labels(loaded), (std::vector<int>{1, 2, 0}));
    loaded.Select(0);
    loaded.Insert(Selector(3));   // above the marker: it stays behind the same entries plus one
    loaded.Save(*record);
    EXPECT_EQ(record->splitScreenPosition, 3);

    record->splitScreenPosition = 9;   // beyond the entries: no split, saved as 0
    loaded.Load(*record);
    EXPECT_EQ(loaded.MarkerRow(), -1);
    loaded.Save(*record);
    EXPECT_EQ(record->splitScreenPosition, 0);

    loaded.Clear();
    loaded.Save(*record);
    EXPECT_EQ(record->entryCount, 0);
    EXPECT_EQ(record->splitScreenPosition, 0);
}

TEST(SelectorListModel, FlagsAlwaysOnHotKeyAndTheLimit)
{
    CSelectorListModel model;
    model.Insert(Selector(1));
    model.Select(0);
    // Each call moves one step: off to visible, visible to invisible, invisible back to off.
    const uint8_t cycle[] = {SELECTOR_FLAG_ALWAYS_ON_VISIBLE, SELECTOR_FLAG_ALWAYS_ON_INVISIBLE, 0};
    for (uint8_t expected : cycle) {
        model.CycleAlwaysOn();
        EXPECT_EQ(model.Rows()[0].entry.flags, expected);
    }
    model.Toggle(SELECTOR_FLAG_IFB_DESTINATION);
    EXPECT_EQ(model.Rows()[0].entry.flags, SELECTOR_FLAG_IFB_DESTINATION);
    SelectorAssignment withHighBits = Selector(2);
    withHighBits.hotKeyModifiers = 0xF0;
    model.Insert(withHighBits);   // at row 0
    model.SetHotKey(0x79, HOT_KEY_CTRL);
    EXPECT_EQ(model.Rows()[0].entry.hotKey, 0x79);
    EXPECT_EQ(model.Rows()[0].entry.hotKeyModifiers, 0xF2);   // the other modifier bits are carried

    model.Clear();
    // Labels start at 10000 and stay within the int16_t that Selector casts to.
    for (int i = 0; i < kMaxSelectorAssignments; ++i)
        ASSERT_TRUE(model.Insert(Selector(10000 + i)));
    ASSERT_TRUE(model.InsertMarker());   // the marker is no entry
    EXPECT_FALSE(model.Insert(Selector(1)));
    EXPECT_EQ(model.EntryCount(), kMaxSelectorAssignments);
}
