// The selector editor against the real server: a PNL-B3's list with every kind of entry and the
// split marker reaches the file and loads back; the DEFAULT with and without applying it to the
// clients on the old DEFAULT; header settings by client kind; the refusals; Duplicate.

#include "editorfixture.h"

#include "pemberly/editors/clientconfigurationselectorassignmentsdlg.h"
#include "pemberly/editors/hotkeyselectiondlg.h"

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace selectoreditortest {

using namespace editorfixture;

class SelectorEditorTest : public EditorTest {
protected:
    /** An editor opened and loaded. */
    std::unique_ptr<CClientConfigurationSelectorAssignmentsDlg> Open(int client, int labelId)
    {
        auto editor = std::make_unique<CClientConfigurationSelectorAssignmentsDlg>(connection, prompts, client, labelId);
        editor->OnInit();
        EXPECT_TRUE(Pump([&] {
            editor->OnTick();
            return editor->State().loaded;
        }));
        return editor;
    }

    static int CandidateRowOf(const CClientConfigurationSelectorAssignmentsDlg& editor, int labelId)
    {
        const auto& rows = editor.State().candidates;
        for (size_t row = 0; row < rows.size(); ++row)
            if (rows[row].labelId == labelId)
                return int(row);
        return -1;
    }

    /** A list of the server's, asked for as the editor does. */
    SelectorAssignments ServerList(int client)
    {
        auto editor = Open(client, connection.Mirror().NormalizeLabelId(client));
        return editor->Record();
    }
};

TEST_F(SelectorEditorTest, PnlB3ListWithEveryEntryKindAndTheSplitReachesTheFile)
{
    StartAndLogin();
    auto editor = Open(1, kPnlB3);
    const SelectorEditorViewState& s = editor->State();
    EXPECT_NE(s.clientLine.find(" / PNL B3 / PNL B3 desk"), std::string::npos) << s.clientLine;
    EXPECT_TRUE(s.splitScreenVisible && s.selectorsPerRowEnabled && !s.activationEnabled);
    EXPECT_EQ(CandidateRowOf(*editor, kPnlB3), -1);   // its own label, without self-assignment
    EXPECT_NE(CandidateRowOf(*editor, kMatrixPort), -1);
    EXPECT_EQ(s.candidateWidths[0], 85);   // a label of another system opens the system column

    editor->OnCandidateClick(CandidateRowOf(*editor, kPanel));
    ASSERT_TRUE(s.splitEnabled && s.duplicateEnabled);
    editor->OnAddSelector(SELECTOR_KIND_SPLIT);
    editor->OnCandidateClick(CandidateRowOf(*editor, kPhone));
    EXPECT_FALSE(s.duplicateEnabled);   // not a control panel
    editor->OnAddSelector(SELECTOR_KIND_TALK);
    editor->OnCandidateClick(CandidateRowOf(*editor, kFourWire));
    editor->OnAddSelector(SELECTOR_KIND_LISTEN);
    editor->OnAssignedClick(2);
    editor->OnAddLayout(LAYOUT_SPACER);   // above the listen entry, which stays selected
    editor->OnAddLayout(LAYOUT_ROW);
    editor->OnAddLayout(LAYOUT_PAGE);
    editor->OnAddLayout(LAYOUT_CALL_NOTIFICATION);
    editor->OnAssignedClick(0);
    editor->OnHotKey(0x79, HOT_KEY_CTRL | HOT_KEY_SHIFT);
    editor->OnAlwaysOn();
    editor->OnAlwaysOn();
    editor->OnAssignedClick(0);   // deselects
    EXPECT_EQ(s.selectedAssigned, -1);
    EXPECT_TRUE(s.splitScreenEnabled);
    editor->OnSplitScreen();

    ASSERT_EQ(s.assigned.size(), 8u);
    EXPECT_EQ(s.assigned[0][0], "Panel A");
    EXPECT_EQ(s.assigned[0][6], "Ctrl+Shift+F10");
    EXPECT_EQ(s.assigned[0][7], "Yes (Invisible)");
    EXPECT_EQ(s.assignedWidths[6], 120);
    EXPECT_EQ(s.assigned[2][1], "SPACER");
    EXPECT_EQ(s.assigned[6][0], "FW Listen");   // a listen-only entry shows the listen-only name
    EXPECT_EQ(s.assigned[6][3], "-");
    EXPECT_EQ(s.assigned[7][1], "SPLIT SCREEN");
    editor->OnOK();
    ASSERT_EQ(editor->Result(), DialogResult::Ok);

    auto again = Open(1, kPnlB3);
    EXPECT_EQ(again->State().assigned, s.assigned);

    auto file = StopAndRead();
    const SelectorAssignments* list = file->GetSelectorAssignmentsBlock(1);
    ASSERT_EQ(list->entryCount, 7);
    EXPECT_EQ(list->splitScreenPosition, 7);
    EXPECT_EQ(list->entries[0].label, kPanel);
    EXPECT_EQ(list->entries[0].mode, SELECTOR_KIND_SPLIT);
    EXPECT_EQ(list->entries[0].hotKey, 0x79);
    EXPECT_EQ(list->entries[0].hotKeyModifiers, HOT_KEY_CTRL | HOT_KEY_SHIFT);
    EXPECT_EQ(list->entries[0].flags, SELECTOR_FLAG_ALWAYS_ON_INVISIBLE);
    const uint8_t layouts[] = {LAYOUT_SPACER, LAYOUT_ROW, LAYOUT_PAGE, LAYOUT_CALL_NOTIFICATION};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list->entries[2 + i].label, -1);
        EXPECT_EQ(list->entries[2 + i].mode, layouts[i]);
    }
    EXPECT_EQ(list->entries[6].label, kFourWire);
    EXPECT_EQ(list->entries[6].mode, SELECTOR_KIND_LISTEN);
}

TEST_F(SelectorEditorTest, DefaultListAppliedOrNotToClientsOnTheOldDefault)
{
    StartAndLogin();
    const SelectorAssignments before = ServerList(3);
    auto editor = Open(-1, -1);
    const SelectorEditorViewState& s = editor->State();
    EXPECT_EQ(s.clientLine, "DEFAULT SETTINGS FOR ALL CLIENTS");
    EXPECT_FALSE(s.splitScreenVisible || s.activationEnabled);
    EXPECT_TRUE(s.selectorsPerRowEnabled && s.latchDefaultEnabled);
    editor->OnClear();
    editor->OnCandidateClick(CandidateRowOf(*editor, kPartyLine));
    EXPECT_FALSE(s.duplicateEnabled);
    editor->OnAddSelector(SELECTOR_KIND_TALK);
    prompts.answers = {true};
    editor->OnOK();
    ASSERT_EQ(editor->Result(), DialogResult::Ok);
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].text,
              "Should the new default settings be applied to all Clients set to the prior default settings?");
    const SelectorAssignments applied = ServerList(3);
    ASSERT_EQ(applied.entryCount, 1);
    EXPECT_EQ(applied.entries[0].label, kPartyLine);
    EXPECT_NE(before.entryCount, applied.entryCount);

    auto second = Open(-1, -1);
    second->OnClear();
    prompts.answers = {false};
    second->OnOK();
    ASSERT_EQ(second->Result(), DialogResult::Ok);
    EXPECT_TRUE(Pump([&] { return ServerList(-1).entryCount == 0; }));
    EXPECT_EQ(ServerList(3).entryCount, 1);   // No: the client keeps the list it had
}

TEST_F(SelectorEditorTest, RefusalsHeaderSettingsAndDuplicate)
{
    StartAndLogin();
    // A device interface: the activation method, no per-row count; no choice keeps the stored method.
    const uint8_t storedMethod = ServerList(3).selectorActivation;
    auto fourWire = Open(3, kFourWire);
    EXPECT_TRUE(fourWire->State().activationEnabled);
    EXPECT_FALSE(fourWire->State().selectorsPerRowEnabled || fourWire->State().latchDefaultEnabled);
    EXPECT_EQ(fourWire->State().activationMethods.size(), 5u);
    fourWire->Fields().activationIndex = -1;
    fourWire->OnOK();
    ASSERT_EQ(fourWire->Result(), DialogResult::Ok);
    EXPECT_EQ(ServerList(3).selectorActivation, storedMethod);
    EXPECT_NE(storedMethod, 0xFF);

    auto panel = Open(0, kPanel);
    ASSERT_EQ(panel->State().assigned.size(), 2u);
    panel->Fields().selectorsPerRow = "0";
    prompts.informed.clear();
    panel->OnOK();
    EXPECT_EQ(panel->Result(), DialogResult::None);
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "Selectors to Display per Row must be between 1 and 32767.");
    panel->Fields().selectorsPerRow = "12";

    // "Talk Only" with the latch-disable default opens the Latchable column.
    panel->Fields().latchDefault = true;
    panel->OnCandidateClick(CandidateRowOf(*panel, kPhone));
    panel->OnAddSelector(SELECTOR_KIND_TALK);
    EXPECT_EQ(panel->State().assigned.back()[2], "No");
    EXPECT_EQ(panel->State().assignedWidths[2], 61);

    // Duplicate: another panel's list replaces the one being edited.
    panel->OnCandidateClick(CandidateRowOf(*panel, kDiagnostic));
    ASSERT_TRUE(panel->State().duplicateEnabled);
    panel->OnDuplicate();
    EXPECT_FALSE(panel->State().loaded || panel->State().clearEnabled || panel->State().splitEnabled);
    ASSERT_TRUE(Pump([&] {
        panel->OnTick();
        return panel->State().loaded;
    }));
    EXPECT_EQ(int(panel->State().assigned.size()), ServerList(4).entryCount);
    EXPECT_TRUE(panel->State().clearEnabled);
    panel->Fields().selectorsPerRow = "12";

    // The 1101st entry is refused.
    panel->OnCandidateClick(CandidateRowOf(*panel, kPhone));
    for (int i = 0; i < kMaxSelectorAssignments; ++i)
        panel->OnAddLayout(LAYOUT_SPACER);
    prompts.informed.clear();
    panel->OnAddSelector(SELECTOR_KIND_TALK);
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "The selector list cannot hold more than 1100 entries.");
    EXPECT_EQ(panel->Model().EntryCount(), kMaxSelectorAssignments);
    panel->OnOK();
    ASSERT_EQ(panel->Result(), DialogResult::Ok);
    EXPECT_EQ(ServerList(0).entryCount, kMaxSelectorAssignments);
}

} // namespace selectoreditortest
