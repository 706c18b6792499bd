#pragma once
// The group edit window: a new or existing party line or fixed group, its type (fixed once the
// group exists), names, alphas, latching, the four assignment restrictions and, for an existing
// party line, the selector colours with their sample. OK checks the name against the whole label
// directory, creates a new group in the mirror and sends the group's whole label entry.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <cstdint>
#include <string>

/** Colours as the label entry holds them: 0x00BBGGRR. */
using LabelColour = uint32_t;

struct GroupEditViewState {
    std::string title;
    /** "Party Line" (category 1), "Fixed Group" (category 2). */
    int typeIndex = 0;
    bool typeEnabled = true;
    std::string description, name, alphaLong, alphaShort;
    std::string alphaLongLabel = "External Alpha (8U characters)";
    std::string alphaShortLabel = "External Alpha (4 characters)";
    bool latchDisable = false;
    std::array<bool, 4> restrictions{};
    /** The colour controls: an existing party line only. */
    bool coloursVisible = false;
    /** The sample shows once either colour is set. */
    bool sampleVisible = false;
    LabelColour textColour = 0, backgroundColour = 0;
    bool nameFocus = false;
};

class CGroupConfigurationEditDlg {
public:
    static constexpr int kDescriptionLimit = 50;
    static constexpr int kNameLimit = 20;
    static constexpr int kAlphaLongLimit = 8;
    static constexpr int kAlphaShortLimit = 4;

    /** kFreeLabelId adds a group. */
    CGroupConfigurationEditDlg(CServerConnection& connection, IConsolePrompts& prompts, int labelId);

    void OnInit();
    /** Every 100 ms: the sample follows the colours; a lost login cancels the window. */
    void OnTick();
    void OnTypeChange(int index) { m_state.typeIndex = index; }
    void OnTextColour(LabelColour colour);
    void OnBackgroundColour(LabelColour colour);
    /** Checks, stores and sends; Result() becomes Ok on success. */
    void OnOK();
    void OnCancel() { m_result = DialogResult::Cancel; }

    /** The view writes typed texts and ticked boxes here. */
    GroupEditViewState& Fields() { return m_state; }
    const GroupEditViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }
    /** After OK: the group saved. */
    int LabelId() const { return m_labelId; }

    static const char* const kTypeNames[2];

private:
    ConsoleConfiguration& Mirror() { return m_connection.Mirror(); }
    int SelectedCategory() const { return m_state.typeIndex == 1 ? 2 : 1; }
    bool ValidateGroupNames();
    void StoreEntry(int labelId);
    void DrawColorSample();

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    int m_labelId;
    GroupEditViewState m_state;
    DialogResult m_result = DialogResult::None;
};
