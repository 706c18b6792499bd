/*
 * Copies a label's settings from the connection's mirror into editable view fields and, on OK,
 * writes them back and sends the label to the server. OnInit() has to run before OnOK(), which
 * saves whatever the fields then hold. OnOK() checks the name before it writes anything, so a
 * refused name leaves the mirror untouched. No answer is awaited: the window ends with Ok as soon
 * as the update has been handed to the connection.
 */
#include "pemberly/editors/remoteconfigurationeditdlg.h"

#include "common/administrationmessages.h"
#include "pemberly/editors/editortexts.h"
#include "platform/text.h"

namespace {

// The limit is applied after the conversion to UTF-16, so it does not count the bytes of the UTF-8
// field text.
std::u16string Typed(const std::string& text, int limit)
{
    return StoredText(Limited(Utf8ToUtf16(text), size_t(limit)));
}

} // namespace

CRemoteConfigurationEditDlg::CRemoteConfigurationEditDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                                         int labelId)
    : m_connection(connection), m_prompts(prompts), m_labelId(labelId)
{
}

void CRemoteConfigurationEditDlg::OnInit()
{
    const ConsoleConfiguration& mirror = Mirror();
    m_state.title = m_connection.Profile().WindowTitle("Remote Configuration Edit");
    m_state.typeName = mirror.LabelTypeNameById(m_labelId, false);
    m_state.typeSelected = m_state.typeName == mirror.LabelTypeNameById(m_labelId, true);
    const LabelInfo* label = mirror.GetLabelInfo(m_labelId);
    m_state.description = Utf16ToUtf8(mirror.LabelDescription(m_labelId));
    m_state.name = label ? label->selectorName.ToUtf8() : "NO LABEL";
    m_state.alphaLong = label ? label->externalNameLong.ToUtf8() : "NO LABEL";
    m_state.alphaShort = label ? label->externalNameShort.ToUtf8() : "NO LABEL";
    if (label) {
        m_state.showWhenOffline = label->optionFlags & LABEL_OPTION_SHOW_SELECTOR_WHEN_OFFLINE;
        m_state.latchDisable = label->flags & LABEL_FLAG_LATCH_DISABLE;
        // Bits 0 and 1 of the restriction value become the two flags: a value of 2 gives {false,
        // true}, a value of 3 gives both.
        m_state.restrictions = {bool(label->selectorAssignmentRestriction & 0x01),
                                bool(label->selectorAssignmentRestriction & 0x02)};
    }
}

void CRemoteConfigurationEditDlg::OnTick()
{
    if (m_result == DialogResult::None && m_connection.GetState() != CONNECTION_LOGGED_IN)
        m_result = DialogResult::Cancel;
}

// Compares exactly, case included, with both the display name and the listen-only name of each
// client that the scan yields. A hit on either one is a clash.
bool CRemoteConfigurationEditDlg::NameClashesWithLocalClient(const std::u16string& name) const
{
    const ConsoleConfiguration& mirror = m_connection.Mirror();
    int labelId = -1;
    while (mirror.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) != -1) {
        const LabelInfo* label = mirror.GetLabelInfo(labelId);
        if (label && (name == mirror.LabelDisplayName(labelId, 0, true) || name == label->selectorNameListenOnly.Get()))
            return true;
    }
    return false;
}

void CRemoteConfigurationEditDlg::OnOK()
{
    if (m_result != DialogResult::None)
        return;
    ConsoleConfiguration& mirror = Mirror();
    if (!mirror.GetLabelInfo(m_labelId))
        return;   // nothing to save for a label the mirror lacks
    const std::u16string name = Typed(m_state.name, kNameLimit);
    // Cleared before the check, so that the focus request from an earlier refusal does not survive
    // a successful OK.
    m_state.nameFocus = false;
    // An empty name skips the check, because it would match a client whose listen-only name is
    // empty. On a clash m_result stays None, so the window remains open for a correction.
    if (!name.empty() && NameClashesWithLocalClient(name)) {
        m_prompts.Inform("Selector Talk/Listen Name already exists", kErrorCaption, PromptIcon::Error);
        m_state.nameFocus = true;
        return;
    }
    mirror.SetLabelSelectorName(m_labelId, 1, name);
    mirror.SetLabelExternalNameLong(m_labelId, Typed(m_state.alphaLong, kAlphaLongLimit));
    mirror.SetLabelExternalNameShort(m_labelId, Typed(m_state.alphaShort, kAlphaShortLimit));
    mirror.SetLatchDisable(m_labelId, m_state.latchDisable);
    mirror.SetLabelDescription(m_labelId, Typed(m_state.description, kDescriptionLimit));
    mirror.SetShowSelectorWhenOffline(m_labelId, m_state.showWhenOffline);
    // Party-line operation and the remote restrictions have no control here: they stay as they were.
    mirror.SetLabelAssignmentRestriction(m_labelId, 0, m_state.restrictions[0]);
    mirror.SetLabelAssignmentRestriction(m_labelId, 1, m_state.restrictions[1]);
    // The entry is taken after the setters have run, so the bytes sent contain the new values
    // along with the fields that were not edited. The message carries the raw LabelInfo structure,
    // so its memory layout is also its format on the wire.
    const auto* bytes = reinterpret_cast<const uint8_t*>(mirror.GetLabelInfo(m_labelId));
    m_connection.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(m_labelId), std::vector<uint8_t>(bytes, bytes + sizeof(LabelInfo)));
    m_result = DialogResult::Ok;
}
