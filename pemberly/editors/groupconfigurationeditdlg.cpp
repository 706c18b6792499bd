/*
 * Loads one group from the mirror into editable fields, checks the name on OK, and writes the
 * fields back to the mirror before sending the entry to the server. The view changes the fields
 * directly, so nothing reaches the mirror until OK. A refused name or a full label table leaves
 * the window open with no result, and the user can correct the input or cancel.
 */
#include "pemberly/editors/groupconfigurationeditdlg.h"

#include "common/administrationmessages.h"
#include "pemberly/editors/editortexts.h"
#include "platform/text.h"

// Indexed by typeIndex; SelectedCategory turns index 0 into category 1 and index 1 into category
// 2.
const char* const CGroupConfigurationEditDlg::kTypeNames[2] = {"Party Line", "Fixed Group"};

namespace {

std::u16string Typed(const std::string& text, int limit)
{
    // The limit counts UTF-16 units, and replacing quotes swaps one unit for another, so the
    // stored text stays within it.
    return StoredText(Limited(Utf8ToUtf16(text), size_t(limit)));
}

} // namespace

CGroupConfigurationEditDlg::CGroupConfigurationEditDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                                       int labelId)
    : m_connection(connection), m_prompts(prompts), m_labelId(labelId)
{
}

void CGroupConfigurationEditDlg::OnInit()
{
    m_state.title = m_connection.Profile().WindowTitle("Group Configuration Add/Edit");
    // A new group skips this block and keeps the field defaults: type selectable, texts empty and
    // colour controls hidden.
    if (m_labelId != kFreeLabelId) {
        const ConsoleConfiguration& mirror = Mirror();
        const LabelInfo* label = mirror.GetLabelInfo(m_labelId);
        m_state.description = Utf16ToUtf8(mirror.LabelDescription(m_labelId));
        m_state.typeIndex = label && label->labelCategory == CATEGORY_PARTY_LINE ? 0 : 1;
        m_state.typeEnabled = false;
        m_state.name = DisplayName(mirror, m_labelId);
        m_state.alphaLong = label ? label->externalNameLong.ToUtf8() : "NO LABEL";
        m_state.alphaShort = label ? label->externalNameShort.ToUtf8() : "NO LABEL";
        if (label) {
            m_state.latchDisable = label->flags & LABEL_FLAG_LATCH_DISABLE;
            // Box n stands for bit n of the restriction mask: a mask of 5 ticks boxes 0 and 2.
            // StoreEntry writes the boxes back by the same numbering.
            for (int bit = 0; bit < 4; ++bit)
                m_state.restrictions[size_t(bit)] = label->selectorAssignmentRestriction & (1 << bit);
            m_state.textColour = label->selectorTextForegroundColor;
            m_state.backgroundColour = label->selectorTextBackgroundColor;
            m_state.coloursVisible = label->labelCategory == CATEGORY_PARTY_LINE;
        }
    }
    DrawColorSample();
}

void CGroupConfigurationEditDlg::OnTick()
{
    if (m_result == DialogResult::None && m_connection.GetState() != CONNECTION_LOGGED_IN)
        m_result = DialogResult::Cancel;
    // The view may write colours straight into the fields without calling the colour handlers, so
    // the sample is brought up to date on each tick.
    DrawColorSample();
}

void CGroupConfigurationEditDlg::DrawColorSample()
{
    // A colour of 0 counts as not set, so black text on its own does not bring up the sample.
    m_state.sampleVisible = m_state.coloursVisible && (m_state.textColour != 0 || m_state.backgroundColour != 0);
}

void CGroupConfigurationEditDlg::OnTextColour(LabelColour colour)
{
    m_state.textColour = colour;
    DrawColorSample();
}

void CGroupConfigurationEditDlg::OnBackgroundColour(LabelColour colour)
{
    m_state.backgroundColour = colour;
    DrawColorSample();
}

bool CGroupConfigurationEditDlg::ValidateGroupNames()
{
    const ConsoleConfiguration& mirror = Mirror();
    m_state.nameFocus = false;
    const std::u16string name = Limited(Utf8ToUtf16(m_state.name), kNameLimit);
    if (name.empty()) {
        m_prompts.Inform("Selector Name required. ", kErrorCaption, PromptIcon::Error);
        m_state.nameFocus = true;
        return false;
    }
    const std::u16string current = m_labelId == kFreeLabelId ? u"NO LABEL" : mirror.LabelDisplayName(m_labelId, 0, true);
    // An existing group that keeps its name passes without the scan, so a name shared with a
    // remote system does not warn again at each edit.
    if (name == current)
        return true;
    bool warned = false;
    int labelId = -1;
    while (mirror.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, true) != -1) {
        const LabelInfo* label = mirror.GetLabelInfo(labelId);
        // The group's own entry is left out, as it would otherwise clash with itself.
        if (labelId == m_labelId || !label)
            continue;
        // The match is exact, including case, and a label's listen-only name counts as taken as
        // well as its display name.
        if (name != mirror.LabelDisplayName(labelId, 0, true) && name != label->selectorNameListenOnly.Get())
            continue;
        // A clash on this system refuses the name, while a remote one only warns.
        if (IsLocalAddress(label->systemType, label->systemIndex)) {
            m_prompts.Inform("Selector Name already exists", kErrorCaption, PromptIcon::Error);
            m_state.nameFocus = true;
            return false;
        }
        // The scan goes on after a remote match because a local one may follow: two remote matches
        // and then a local one give one warning, then the error and a refusal.
        if (!warned) {
            m_prompts.Inform("Selector Talk/Listen Name already exists in a remote system", "Warning", PromptIcon::Warning);
            warned = true;
        }
    }
    return true;
}

void CGroupConfigurationEditDlg::StoreEntry(int labelId)
{
    ConsoleConfiguration& mirror = Mirror();
    mirror.SetLabelDescription(labelId, Typed(m_state.description, kDescriptionLimit));
    mirror.SetLabelSelectorName(labelId, 1, Typed(m_state.name, kNameLimit));
    mirror.SetLabelSelectorName(labelId, 2, u"");
    mirror.SetLabelExternalNameLong(labelId, Typed(m_state.alphaLong, kAlphaLongLimit));
    mirror.SetLabelExternalNameShort(labelId, Typed(m_state.alphaShort, kAlphaShortLimit));
    mirror.SetLatchDisable(labelId, m_state.latchDisable);
    for (int bit = 0; bit < 4; ++bit)
        mirror.SetLabelAssignmentRestriction(labelId, bit, m_state.restrictions[size_t(bit)]);
    // Colours are stored even while their controls are hidden; an existing group then gets back
    // the values it was loaded with, and a new one gets 0.
    mirror.SetSelectorTextColors(labelId, m_state.textColour, m_state.backgroundColour);
}

void CGroupConfigurationEditDlg::OnOK()
{
    // Once a result is set a further OK does nothing, so a repeated click cannot add a second
    // group.
    if (m_result != DialogResult::None || !ValidateGroupNames())
        return;
    ConsoleConfiguration& mirror = Mirror();
    int labelId = m_labelId;
    if (labelId == kFreeLabelId) {
        // The label is taken only after the name has passed, so a refused name uses up no entry.
        labelId = mirror.AddLocalLabel(SelectedCategory());
        if (labelId == kFreeLabelId) {
            m_prompts.Inform("ERROR: Unable to add group as the number of groups exceeds the system limit.",
                             "KAMO Group Configuration Add", PromptIcon::Error);
            return;
        }
    } else if (!mirror.GetLabelInfo(labelId)) {
        return;   // deleted meanwhile: nothing left to save
    }
    // The mirror must be updated before the bytes are read, because the message is a raw copy of
    // the entry held there. The memory layout of LabelInfo is thus the message format, and a
    // change to the struct changes what is sent.
    StoreEntry(labelId);
    const auto* bytes = reinterpret_cast<const uint8_t*>(mirror.GetLabelInfo(labelId));
    m_connection.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId), std::vector<uint8_t>(bytes, bytes + sizeof(LabelInfo)));
    // Lets LabelId() give the caller the id of a group that was just created.
    m_labelId = labelId;
    m_result = DialogResult::Ok;
}
