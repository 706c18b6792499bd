/*
 * Runs the window that adds, edits or duplicates one client: it fills the controls from the
 * configuration mirror, checks what was typed, then writes the result to the mirror and sends it
 * to the server. Adding and editing fill the controls at once, while a duplicate first fetches
 * three records of its source and fills them only when the replies are in. The timer tick drives
 * that wait and also cancels the window when the login ends. OK does nothing until loading has
 * finished. Saving always changes the mirror first, because the messages sent are byte copies of
 * the mirror's records.
 */
#include "pemberly/editors/clientconfigurationeditdlg.h"

#include "common/administrationmessages.h"
#include "pemberly/editors/editortexts.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>

namespace {

// The order here is the order of the type list, so list index 0 is type 10 and a new client starts
// with it. SelectedType turns the index back into the number.
constexpr int kOfferedTypes[] = {10, 16, 17, 18, 19, 50, 52, 53, 100, 101, 102, 103, 104, 105, 106, 107, 150};
// Codes run from 0 to 7. In the list they follow the "(None)" entry, so code 0 sits at index 1 and
// code 7 at index 8.
constexpr int kAlphaFunctionTypeCount = 8;
constexpr int kNoneItem = -1;
constexpr size_t kNameReadLimit = 50;
constexpr const char* kRemoteNameWarning = "Selector Talk/Listen Name already exists in a remote system";

// Copies the record exactly as it lies in memory, padding included. It therefore suits only flat
// records without pointers or strings that own memory, and their layout is the layout of the
// message.
template <typename Record>
std::vector<uint8_t> BytesOf(const Record& record)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + sizeof record);
}

// The limit applies after the conversion to UTF-16, not to UTF-8 bytes: 30 letters "é" take 60
// bytes but only 30 UTF-16 units, so they fit. Validate and StoreIntoMirror both read the names
// through here, so the text checked is cut the same way as the text stored.
std::u16string Typed(const std::string& text)
{
    return Limited(Utf8ToUtf16(text), kNameReadLimit);
}

bool IsTrunkType(int type)
{
    return type == kKyrTrunkType || type == kSipTrunkType;
}

} // namespace

// Both indices are -1 for a new client, and copyFromIndex alone is -1 for an edit. For a duplicate
// both name the source, because FillControls reads the values through m_clientIndex before
// resetting it.
CClientConfigurationEditDlg::CClientConfigurationEditDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                                         int clientIndex, int copyFromIndex)
    : m_connection(connection), m_prompts(prompts), m_clientIndex(clientIndex), m_copyFromIndex(copyFromIndex),
      m_sourceIndex(copyFromIndex)
{
}

void CClientConfigurationEditDlg::OnInit()
{
    m_state.title = m_connection.Profile().WindowTitle("Client Configuration Add/Edit");
    // Only a duplicate has to wait for the server. Load state 1 makes the tick below send the
    // requests immediately instead of one timer period later.
    if (m_copyFromIndex == -1)
        FillControls();
    else
        m_loadState = 1;
    OnTick();
}

// Load states: 1 sends the requests, 2 waits for replies, 3 means the controls were filled from
// the source, 4 means a request failed. New and edited clients never enter state 1, so for them a
// tick only watches the login.
void CClientConfigurationEditDlg::OnTick()
{
    if (m_result != DialogResult::None)
        return;
    // This check comes before any request or poll, so a lost login ends the window even while a
    // duplicate is still loading.
    if (m_connection.GetState() != CONNECTION_LOGGED_IN) {
        m_result = DialogResult::Cancel;
        return;
    }
    if (m_loadState == 1) {
        // Each reply is matched to its request by the source's index: another client's record is no reply.
        const int16_t key = int16_t(m_copyFromIndex);
        // The slots are fixed: 0 selector assignments, 1 options, 2 audio settings.
        // SendCopiedRecords picks the replies by these positions, so the order must match there.
        m_tickets[0] = m_connection.Request(ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, uint16_t(key), {},
                                            CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, key, kCopyReplyTimeoutMs);
        m_tickets[1] = m_connection.Request(ADMIN_CLIENT_OPTIONS_REQUEST, uint16_t(key), {}, CONFIGURATION_DATA_CLIENT_OPTIONS,
                                            key, kCopyReplyTimeoutMs);
        m_tickets[2] = m_connection.Request(ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST, uint16_t(key), {},
                                            CONFIGURATION_DATA_AUDIO_SETTINGS, key, kCopyReplyTimeoutMs);
        m_loadState = 2;
    }
    if (m_loadState != 2)
        return;
    bool all = true;
    for (size_t i = 0; i < m_tickets.size(); ++i) {
        // A ticket is set to 0 once its reply has been taken, so answered slots are not polled
        // again while the others are pending.
        if (m_tickets[i] == 0)
            continue;
        TicketReply reply;
        switch (m_connection.Poll(m_tickets[i], &reply)) {
        case TicketStatus::Answered:
            m_replies[i] = std::move(reply.payload);
            m_tickets[i] = 0;
            break;
        case TicketStatus::Pending: all = false; break;
        default:
            // State 4 is final: later ticks return early, FillControls is never called and
            // `loaded` stays false, so OnOK refuses to save a partial copy. The window stays open
            // until it is closed.
            m_loadState = 4;
            m_prompts.Inform("No reply from Hallisto!", kErrorCaption, PromptIcon::Error);
            return;
        }
    }
    if (all) {
        m_loadState = 3;
        FillControls();
    }
}

// Loads the controls from the label and credentials that m_clientIndex names, or leaves the
// defaults for a new client. For a duplicate the index is cleared only at the very end, since
// everything before it still reads the source; from then on Validate and OnOK treat the window as
// adding a client.
void CClientConfigurationEditDlg::FillControls()
{
    const ConsoleConfiguration& mirror = Mirror();
    m_state.types.clear();
    for (int type : kOfferedTypes)
        m_state.types.push_back({type, ConsoleConfiguration::DeviceTypeName(type, true)});

    const int labelId = m_clientIndex == -1 ? -1 : mirror.NormalizeLabelId(m_clientIndex);
    const LabelInfo* label = labelId == -1 ? nullptr : mirror.GetLabelInfo(labelId);
    // Decided once from the stored label, not from the type list. A new client therefore has no
    // function fields, and choosing another type later does not show or hide them.
    m_state.alphaFunctionVisible = label && IsSipDeviceType(label->labelType);
    if (m_state.alphaFunctionVisible) {
        m_state.alphaLongLabel = "External Alpha";
        m_state.functionTypes = {{kNoneItem, "(None)"}};
        for (int code = 0; code < kAlphaFunctionTypeCount; ++code)
            m_state.functionTypes.push_back({code, ConsoleConfiguration::AlphaFunctionTypeName(code)});
        m_state.functionTypeIndex = 0;
    }
    m_state.typeIndex = 0;
    m_state.masterPrivilegesEnabled = m_connection.IsMasterAdministrator();
    m_state.showPasswordAvailable = m_connection.IsMasterAdministrator();
    if (m_clientIndex != -1) {
        m_state.description = Utf16ToUtf8(mirror.LabelDescription(labelId));
        const std::string longType = mirror.LabelTypeNameById(labelId, true);
        // The type is matched by its long display name, ignoring case, rather than by number.
        for (size_t i = 0; i < m_state.types.size(); ++i)
            if (CompareNoCase(Utf8ToUtf16(m_state.types[i].text), Utf8ToUtf16(longType)) == 0) {
                m_state.typeIndex = int(i);
                break;
            }
        const LoginCredentials* credentials = mirror.GetCredentials(m_clientIndex);
        const uint8_t options = label ? label->optionFlags : 0;
        m_state.allowAnonymousLogin = options & LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN;
        // With anonymous login the name box stays empty, the same state OnAllowAnonymousLogin
        // produces when the box is ticked. The password and domain authentication below work the
        // same way.
        if (!m_state.allowAnonymousLogin && credentials)
            m_state.loginName = credentials->loginName.ToUtf8();
        m_state.useDomainAuthentication = options & LABEL_OPTION_USE_DOMAIN_AUTHENTICATION;
        if (!m_state.useDomainAuthentication && credentials)
            m_state.password = credentials->loginPassword.ToUtf8();
        m_state.name = DisplayName(mirror, labelId);
        if (label && label->labelType == 50)
            m_state.listenOnlyName = label->selectorNameListenOnly.ToUtf8();
        m_state.alphaLong = label ? label->externalNameLong.ToUtf8() : "NO LABEL";
        m_state.alphaShort = label ? label->externalNameShort.ToUtf8() : "NO LABEL";
        if (label) {
            m_state.disabled = label->flags & LABEL_FLAG_LABEL_DISABLED;
            m_state.latchDisable = label->flags & LABEL_FLAG_LATCH_DISABLE;
            m_state.showWhenOffline = options & LABEL_OPTION_SHOW_SELECTOR_WHEN_OFFLINE;
            if (!IsControlPanelType(label->labelType))
                m_state.partyLine = options & LABEL_OPTION_PARTY_LINE_OPERATION;
            m_state.ifb = options & LABEL_OPTION_IFB_DESTINATION;
            m_state.iso = options & LABEL_OPTION_ISO_DESTINATION;
            m_state.multiplePartyLines = options & LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES;
            // Only the low four bits hold the privilege level. The value is kept because two check
            // boxes can show just the standard and master levels; StoreIntoMirror writes it back
            // if neither box was touched.
            m_storedPrivilege = label->privileges & 0x0F;
            m_state.standardPrivileges = m_storedPrivilege == STANDARD_PRIVILEGES;
            m_state.masterPrivileges = m_storedPrivilege == MASTER_PRIVILEGES;
            // Bit n of the restriction mask belongs to box n: a mask of 5 ticks boxes 0 and 2.
            for (int bit = 0; bit < 4; ++bit)
                m_state.restrictions[size_t(bit)] = label->selectorAssignmentRestriction & (1 << bit);
            if (m_state.alphaFunctionVisible && label->alphaFunctionType != kNoAlphaFunctionType &&
                label->alphaFunctionIndex != -1) {
                const std::string name = ConsoleConfiguration::AlphaFunctionTypeName(label->alphaFunctionType);
                m_state.functionTypeIndex = 0;
                for (size_t i = 0; i < m_state.functionTypes.size(); ++i)
                    if (m_state.functionTypes[i].text == name) {
                        m_state.functionTypeIndex = int(i);
                        break;
                    }
                // The index is stored from zero and shown from one: stored 0 appears as "1".
                // StoreIntoMirror subtracts the one again.
                m_state.functionNumber = FormatText("%d", label->alphaFunctionIndex + 1);
            }
        }
    }
    // Must follow the loading above, because the enabled states depend on the chosen type and on
    // the anonymous and domain flags.
    UpdateControlStates();
    m_state.loaded = true;
    // A copy creates a new client from the source's values.
    if (m_copyFromIndex != -1)
        m_clientIndex = -1;
}

int CClientConfigurationEditDlg::SelectedType() const
{
    if (m_state.typeIndex < 0 || m_state.typeIndex >= int(m_state.types.size()))
        return 0;
    return m_state.types[size_t(m_state.typeIndex)].data;
}

// Derives the enabled states from the type and the two login flags, and has to be called after any
// of them changes. It leaves the values of disabled controls as they are.
void CClientConfigurationEditDlg::UpdateControlStates()
{
    const int t = SelectedType();
    const bool trunk = IsTrunkType(t);
    const bool panel = IsControlPanelType(t);
    m_state.listenOnlyEnabled = t == 50;
    m_state.anonymousEnabled = m_state.showWhenOfflineEnabled = m_state.latchEnabled = !trunk;
    m_state.ifbEnabled = m_state.isoEnabled = !trunk;
    m_state.partyLineEnabled = !panel && !trunk;
    m_state.multiplePartyLinesEnabled = !panel;
    m_state.loginNameEnabled = !m_state.allowAnonymousLogin;
    m_state.passwordEnabled = !m_state.useDomainAuthentication;
}

void CClientConfigurationEditDlg::OnDeviceTypeChange(int index)
{
    m_state.typeIndex = index;
    UpdateControlStates();
}

void CClientConfigurationEditDlg::OnAllowAnonymousLogin(bool on)
{
    m_state.allowAnonymousLogin = on;
    if (on)
        m_state.loginName.clear();
    UpdateControlStates();
}

void CClientConfigurationEditDlg::OnUseDomainAuthentication(bool on)
{
    m_state.useDomainAuthentication = on;
    if (on)
        m_state.password.clear();
    UpdateControlStates();
}

// The request to show the password is ignored unless the administrator is a master, whatever the
// caller passes.
void CClientConfigurationEditDlg::OnShowPassword(bool on)
{
    m_state.passwordShown = on && m_state.showPasswordAvailable;
}

// Any click counts as a change, even one that is later undone, and from then on the boxes decide
// the stored level instead of the loaded one.
void CClientConfigurationEditDlg::OnStandardPrivileges(bool on)
{
    m_state.standardPrivileges = on;
    m_privilegeChanged = true;
}

void CClientConfigurationEditDlg::OnMasterPrivileges(bool on)
{
    if (!m_state.masterPrivilegesEnabled)
        return;
    m_state.masterPrivileges = on;
    m_privilegeChanged = true;
}

// Always returns false so that Validate can report a problem, place the focus and stop in a single
// return statement.
bool CClientConfigurationEditDlg::Fail(const std::string& text, EditField focus)
{
    m_prompts.Inform(text, kErrorCaption, PromptIcon::Error);
    m_state.focus = focus;
    return false;
}

// Checks the client's own fields first, then compares the names with the other labels, stopping at
// the first error. Clashes with a local label are refused; clashes with a remote one only produce
// a warning. A duplicate has no label of its own yet, so its source counts as another label and
// unchanged names are refused.
bool CClientConfigurationEditDlg::Validate()
{
    const ConsoleConfiguration& mirror = Mirror();
    const std::u16string loginName = Typed(m_state.loginName);
    const std::u16string name = Typed(m_state.name);
    const std::u16string listenOnly = Typed(m_state.listenOnlyName);
    m_state.focus = EditField::None;
    if (!m_state.allowAnonymousLogin && loginName.empty())
        return Fail("Login Name required. ", EditField::LoginName);
    if (name.empty())
        return Fail("Selector Talk/Listen Name required. ", EditField::Name);
    if (!listenOnly.empty() && listenOnly == name)
        return Fail("Selector Listen Only Name must be different from the Talk Name for a split function port.",
                    EditField::ListenOnlyName);
    if (m_state.alphaFunctionVisible && !m_state.functionNumber.empty()) {
        long number = 0;
        // The upper bound keeps the stored index inside 16 bits: 32767 is stored as 32766 and 1 as
        // 0.
        if (!ParseNumberInRange(m_state.functionNumber, 1, 32767, number))
            return Fail("ZEB Function Number must be between 1 and 32767.", EditField::FunctionNumber);
    }

    const int ownLabel = m_clientIndex == -1 ? -1 : mirror.NormalizeLabelId(m_clientIndex);
    const LoginCredentials* ownCredentials = m_clientIndex == -1 ? nullptr : mirror.GetCredentials(m_clientIndex);
    // An edited client that keeps its login name skips the search for duplicates; a new client or
    // one without credentials is always checked.
    const bool loginChanged = !ownCredentials || loginName != ownCredentials->loginName.Get();
    const std::u16string storedName = m_clientIndex == -1 ? u"NO LABEL" : mirror.LabelDisplayName(ownLabel, 0, true);
    const LabelInfo* own = mirror.GetLabelInfo(ownLabel);
    const std::u16string storedListenOnly = own ? own->selectorNameListenOnly.Get() : u"NO LABEL";
    bool warned = false;
    // Compares with both names of the other label, so a talk name may not repeat another client's
    // listen only name either.
    auto clash = [&](const LabelInfo& label, const std::u16string& text) {
        return text == mirror.LabelDisplayName(label.labelId, 0, true) || text == label.selectorNameListenOnly.Get();
    };
    int labelId = -1;
    while (mirror.NextLabelId(labelId, 0, 0, 0, true) != -1) {
        if (labelId == ownLabel)
            continue;
        const LabelInfo* label = mirror.GetLabelInfo(labelId);
        if (!label)
            continue;
        const bool local = IsLocalAddress(label->systemType, label->systemIndex);
        // Login names are compared only with local client labels, whose label index is also the
        // index of their credentials.
        if (!m_state.allowAnonymousLogin && loginChanged && IsLocalClientLabel(*label)) {
            const LoginCredentials* credentials = mirror.GetCredentials(label->labelIndex);
            if (credentials && credentials->loginName.Get() == loginName)
                return Fail("Client Login Name already exists", EditField::LoginName);
        }
        for (const auto& [text, stored, message, field] :
             {std::tuple(name, storedName, "Selector Talk/Listen Name already exists", EditField::Name),
              std::tuple(listenOnly, storedListenOnly, "Selector Listen Only Name already exists", EditField::ListenOnlyName)}) {
            // An empty name cannot clash, and a name that was not changed is accepted without a
            // new check.
            if (text.empty() || text == stored || !clash(*label, text))
                continue;
            if (local)
                return Fail(message, field);
            // One warning covers the whole search: if both names exist on three remote labels, the
            // operator still sees a single message and the save goes on.
            if (!warned) {
                m_prompts.Inform(kRemoteNameWarning, "Warning", PromptIcon::Warning);
                warned = true;
            }
        }
    }
    return true;
}

// Finds the lowest free client index and, separately, the lowest free label ID; with clients 0, 1
// and 3 in use the new one becomes 2. Returns -1 without touching m_clientIndex when either range
// is full or the label cannot be stored.
int CClientConfigurationEditDlg::AddLocalLabel()
{
    ConsoleConfiguration& mirror = Mirror();
    int client = 0;
    while (client < kClientCount && mirror.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client) != -1)
        ++client;
    if (client == kClientCount)
        return -1;
    int labelId = kFirstLabelId;
    while (labelId <= kLastLabelId && mirror.LabelIndexFromId(labelId) != -1)
        ++labelId;
    if (labelId > kLastLabelId)
        return -1;
    LabelInfo label{};
    label.labelId = uint16_t(labelId);
    label.labelIndex = int16_t(client);
    // The label starts zeroed, but 0 could be a real reference, so "none" has to be written as -1.
    label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
    label.associatedFourWire = label.alphaFunctionIndex = -1;
    label.alphaFunctionType = kNoAlphaFunctionType;
    if (!mirror.StoreLabelInfo(labelId, &label, sizeof label))
        return -1;
    // StoreIntoMirror and the messages in OnOK use this index, so it must be set before the label
    // ID is returned.
    m_clientIndex = client;
    return labelId;
}

// Writes the controls into an existing label and the credentials of m_clientIndex. Nothing is sent
// here; OnOK does that once the template references are in place too.
void CClientConfigurationEditDlg::StoreIntoMirror(int labelId)
{
    ConsoleConfiguration& mirror = Mirror();
    mirror.SetLabelDeviceType(labelId, uint8_t(SelectedType()));

    LoginCredentials credentials{};
    // Starting from the stored record keeps credential fields that this window does not show.
    if (const LoginCredentials* stored = mirror.GetCredentials(m_clientIndex))
        credentials = *stored;
    credentials.clientIndex = int16_t(m_clientIndex);
    credentials.loginName.Set(StoredLoginName(Typed(m_state.loginName)));
    // The password has its own limit of 20, not the 50 used for names.
    credentials.loginPassword.Set(Limited(StoredText(Utf8ToUtf16(m_state.password)), 20));
    mirror.StoreCredentials(m_clientIndex, &credentials, sizeof credentials);

    mirror.SetLabelSelectorName(labelId, 1, StoredText(Typed(m_state.name)));
    mirror.SetLabelSelectorName(labelId, 2, StoredText(Typed(m_state.listenOnlyName)));
    mirror.SetLabelExternalNameLong(labelId, StoredText(Typed(m_state.alphaLong)));
    mirror.SetLabelExternalNameShort(labelId, StoredText(Typed(m_state.alphaShort)));

    // Index 0 is "(None)", so only a higher index names a function; the -1 held by that first
    // entry is never written as a type.
    const bool functionChosen = m_state.functionTypeIndex > 0 && m_state.functionTypeIndex < int(m_state.functionTypes.size());
    mirror.SetLabelAlphaFunctionType(
        labelId, functionChosen ? uint8_t(m_state.functionTypes[size_t(m_state.functionTypeIndex)].data) : kNoAlphaFunctionType);
    // An empty number names no function.
    mirror.SetLabelAlphaFunctionIndex(labelId, int16_t(LeadingNumber(m_state.functionNumber, 0) - 1));

    mirror.SetPartyLineOperation(labelId, m_state.partyLine);
    mirror.SetLatchDisable(labelId, m_state.latchDisable);
    mirror.SetIfbDestination(labelId, m_state.ifb);
    mirror.SetIsoDestination(labelId, m_state.iso);
    mirror.SetAllowMemberAssignmentToMultiplePartyLines(labelId, m_state.multiplePartyLines);
    // A level the boxes cannot show (diagnostic) stays unless a box was changed.
    const uint8_t boxes = m_state.masterPrivileges ? MASTER_PRIVILEGES : m_state.standardPrivileges ? STANDARD_PRIVILEGES : 0;
    mirror.SetAdministrationPrivilegeLevel(labelId, m_privilegeChanged ? boxes : m_storedPrivilege);
    mirror.SetLabelDescription(labelId, StoredText(Typed(m_state.description)));
    mirror.SetAllowAnonymousLogin(labelId, m_state.allowAnonymousLogin);
    mirror.SetUseDomainAuthentication(labelId, m_state.useDomainAuthentication);
    mirror.SetLabelDisabled(labelId, m_state.disabled);
    mirror.SetShowSelectorWhenOffline(labelId, m_state.showWhenOffline);
    for (int bit = 0; bit < 4; ++bit)
        mirror.SetLabelAssignmentRestriction(labelId, bit, m_state.restrictions[size_t(bit)]);
}

void CClientConfigurationEditDlg::OnOK()
{
    if (!m_state.loaded || !Validate())
        return;
    ConsoleConfiguration& mirror = Mirror();
    int labelId;
    if (m_clientIndex == -1) {
        labelId = AddLocalLabel();
        if (labelId == -1) {
            m_prompts.Inform("ERROR: Unable to add client.", "Client Configuration Add", PromptIcon::Error);
            return;
        }
    } else {
        labelId = mirror.NormalizeLabelId(m_clientIndex);
        if (labelId == -1)
            return;
    }
    StoreIntoMirror(labelId);
    // A duplicate takes over its source's template references as well. They must be set before the
    // label is sent below, because the message is a snapshot of the mirror's label.
    const LabelInfo* source = m_copyFromIndex == -1 ? nullptr : mirror.GetLabelInfo(m_sourceIndex);
    if (source) {
        mirror.SetSelectorAssignmentsTemplate(labelId, source->selectorAssignmentsTemplate);
        mirror.SetAudioSettingsTemplate(labelId, source->audioSettingsTemplate);
        mirror.SetClientOptionsTemplate(labelId, source->clientOptionsTemplate);
    }
    m_connection.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(*mirror.GetCredentials(m_clientIndex)));
    m_connection.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId), BytesOf(*mirror.GetLabelInfo(labelId)));
    if (m_copyFromIndex != -1)
        SendCopiedRecords(source ? source->labelType : 0);
    m_result = DialogResult::Ok;
}

// Gives the new client the source's options, audio settings and selector assignments from the
// replies collected in OnTick. The same record codes that marked the replies now carry the data
// back, with the new client's index as key.
void CClientConfigurationEditDlg::SendCopiedRecords(int sourceType)
{
    ConsoleConfiguration& mirror = Mirror();
    const uint16_t client = uint16_t(m_clientIndex);
    std::vector<uint8_t> options = m_replies[1];
    // The size follows the source's type, since the reply was made for that client. Resizing cuts
    // a longer reply and fills a shorter one with zeros, so the mirror and the server get a full
    // record.
    options.resize(IsSipDeviceType(sourceType) ? kSipClientOptionsSize : kPanelClientOptionsSize);
    // The mirror has to be filled before the send, which moves the buffer away and leaves nothing
    // to store.
    mirror.StoreClientOptions(m_clientIndex, options.data(), options.size());
    m_connection.Send(CONFIGURATION_DATA_CLIENT_OPTIONS, client, std::move(options));
    std::vector<uint8_t> audio = m_replies[2];
    audio.resize(sizeof(AudioSettings));
    mirror.StoreAudioSettings(m_clientIndex, audio.data(), audio.size());
    m_connection.Send(CONFIGURATION_DATA_AUDIO_SETTINGS, client, std::move(audio));
    // The selector assignments are passed on exactly as received, without a fixed size, and are
    // not written to the mirror here.
    m_connection.Send(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, client, m_replies[0]);
}
