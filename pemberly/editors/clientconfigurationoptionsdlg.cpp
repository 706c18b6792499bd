/*
 * Runs the client options window for three kinds of record: panel, SIP and video, plus the geo
 * mapping rows they share. OnTick waits for the default and the client record, fills the view
 * state from them, and takes a snapshot in m_loaded. Edits then change the view state alone, while
 * the markers show where a client still equals the default. OnOK checks the typed values first,
 * then writes them over the loaded record, so bytes without a control go back as they came. The
 * result goes into the mirror and to the server.
 */
#include "pemberly/editors/clientconfigurationoptionsdlg.h"

#include "common/administrationmessages.h"
#include "pemberly/editors/editortexts.h"
#include "platform/format.h"
#include "platform/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// The position of a text in its row is the value kept in the record, 0 to 2, so texts can't be
// reordered without changing what stored records mean. The rows follow SipSessionList.
const std::array<std::array<const char*, 3>, kSipSessionListCount> kSipSessionEntries = {{
    {"Disabled", "On Call Received (Auto-Answer)", "On Talk Selector Activation"},
    {"Disabled", "On Forced Disconnect", "On Talk Selector Deactivation"},
    {"Disabled", "On Registration", "On Talk Selector Activation"},
    {"Disabled", "On Forced Disconnect Request", "On Talk Selector Deactivation"},
}};
// The position is stored as rtpKeepAliveMethod, and the array size is the upper bound for it in
// OnKeepAliveMethod and StoreSipForm.
const std::array<const char*, 2> kKeepAliveEntries = {"None", "Unknown RTP Payload Type"};
// The position is stored as rtspStreamingMethod. The checks for method 2 elsewhere mean the last
// entry, the one that uses the HTTP port, so it must stay third.
const std::array<const char*, 3> kRtspMethodEntries = {"RTSP with RTP over RTSP", "RTSP with RTP over UDP",
                                                       "RTSP and RTP over HTTP"};
// Runs parallel to kPanelFields: the text at a position labels the record field at the same
// position there. A new box needs an entry in both, at the same place.
const std::array<const char*, kPanelCheckCount> kPanelCheckTexts = {
    "Allow Disable Client Login / Connection",
    "Hide disabled selectors",
    "Hide selector legends",
    "Voice Activity Indication",
    "Split Selector Center Zone",
    "Ring Tone Disable",
    "Automatic Page Switch On Call Notification",
    "Play Selector Activation Messages",
    "Play Connection Sounds",
    "Play Battery Status Messages",
    "Enable Party Line Assignment Button",
    "Enable Selector Volume Buttons",
    "Enable Dial Pad Button",
    "Enable Selector Assignment Button",
    "Enable Reveal Inactive Selectors Button",
    "Enable Launch Geo Mapping Button",
    "Enable Selector Relocation Button",
    "Restart in Background if Previously Active",
    "Operate as a Beltpack",
    "Headset Only (Speakerphone disabled)",
};
const std::array<const char*, kSipCheckCount> kSipCheckTexts = {
    "Send SDP With Invite Request", "Use SDP for RTP Destination", "Use RTP Packets for Voice Activity Detection",
    "Use 16 KHz for G.722 Timestamp"};

namespace {

// Asked on OK for the default record. The answer travels with the record as 1 or 0; the new
// defaults are stored and sent either way.
constexpr const char* kDefaultQuestion =
    "Should the new default settings be applied to all Clients set to the prior default settings?";
// The standard SIP and STUN ports are left out of the displayed address, so the operator sees a
// port only when it differs from the usual one.
constexpr uint16_t kHiddenSipPort = 5060;
constexpr uint16_t kHiddenStunPort = 3478;
constexpr uint16_t kDefaultRtspPort = 8080;
// The geo fields lie at the same place whichever form is open: one flag byte at 200, the latitude
// in bytes 201 to 208 and the longitude in bytes 209 to 216.
constexpr size_t kGeoFlagsOffset = 200;
constexpr size_t kLatitudeOffset = 201;
constexpr size_t kLongitudeOffset = 209;

/** Where a panel check box lives: a whole 0/1 byte, or a bit of a byte. */
struct PanelCheckField {
    // Counted from the start of the record's bytes, not from a member of one of the forms.
    uint8_t offset;
    uint8_t mask;          // 0: the whole byte holds 0 or 1
    // True where the box shows a marker when the client's value equals the default's.
    bool marker;
    bool panelOnly;        // disabled for a client that is not a control panel
};

// Indexed by PanelOptionCheck. Several rows share a byte, such as the seven bits of byte 14, which
// is why StorePanelForm changes one bit at a time instead of writing the byte whole.
constexpr std::array<PanelCheckField, kPanelCheckCount> kPanelFields = {{
    {0, 0, true, true},
    {3, 0, true, true},
    {4, 0, true, true},
    {2, PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION, true, true},
    {6, PANEL_RECONNECT_SPLIT_SELECTOR_CENTER_ZONE, true, true},
    {2, PANEL_DISPLAY_RING_TONE_DISABLE, true, false},
    {2, PANEL_DISPLAY_AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION, false, false},
    {7, PANEL_SOUND_PLAY_SELECTOR_ACTIVATION_MESSAGES, false, false},
    {7, PANEL_SOUND_PLAY_CLIENT_CONNECTION_SOUNDS, false, false},
    {7, PANEL_SOUND_PLAY_BATTERY_STATUS_MESSAGES, false, false},
    {14, 0x01, false, false},
    {14, 0x02, false, false},
    {14, 0x04, false, false},
    {14, 0x08, false, false},
    {14, 0x10, false, false},
    {14, 0x20, false, false},
    {14, 0x40, false, false},
    {12, PANEL_BEHAVIOUR_RESTART_IN_BACKGROUND, true, false},
    {12, PANEL_BEHAVIOUR_OPERATE_AS_BELTPACK, false, false},
    {12, PANEL_BEHAVIOUR_DISABLE_INTEGRATED_MICROPHONE_AND_SPEAKER, false, false},
}};

// Runs parallel to kSipCheckTexts and is indexed by SipOptionCheck; all four bits live in
// sipFlags.
constexpr std::array<uint8_t, kSipCheckCount> kSipFlags = {
    SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST, SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION,
    SIP_FLAG_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION, SIP_FLAG_USE_16KHZ_FOR_G722_TIMESTAMP};

// The label and the limits also make up the refusal text. The upper limits match the width of the
// stored fields, 65535 for 16 bits and 255 for 8, so the casts in the store methods lose nothing
// once CheckTypedValues has passed.
struct NumberField {
    const char* label;
    long low;
    long high;
};

constexpr NumberField kVadTime{"Voice Activity Detection Time In Ms", 0, 65535};
constexpr NumberField kConnectionTimeout{"Connection Timeout In Ms", 0, 65535};
constexpr NumberField kSipVadTime{"Voice Activity Detection Validation Time In Ms", 0, 65535};
constexpr NumberField kVadOffDelay{"Voice Activity Detection Off Delay Time In Ms", 0, 65535};
constexpr NumberField kRtpTimeout{"RTP Timeout In Seconds", 0, 65535};
constexpr NumberField kPayloadType{"Type", 0, 255};
constexpr NumberField kSessionExpiration{"SIP Session Expiration Time In Seconds", 0, 65535};
constexpr NumberField kRegistrationExpiration{"SIP Registration Expiration Time In Seconds", 0, 65535};
constexpr NumberField kAutoAnswerDelay{"Auto-Answer DelayTime In Ms", 0, 65535};

// One byte holds two session choices: activation in the low four bits, deactivation in the high
// four. A byte of 0x21 reads as 1 for activation and 2 for deactivation.
uint8_t SessionHalf(uint8_t byte, bool high)
{
    return high ? uint8_t(byte >> 4) : uint8_t(byte & 0x0F);
}

// Replaces one half and keeps the other: writing 0 to the high half of 0x21 leaves 0x01. The value
// is cut to four bits so that it can't spill into its neighbour.
void SetSessionHalf(uint8_t& byte, bool high, int value)
{
    byte = high ? uint8_t((byte & 0x0F) | ((value & 0x0F) << 4)) : uint8_t((byte & 0xF0) | (value & 0x0F));
}

// Relies on the order of SipSessionList: the inbound lists come first and end with
// SIP_INBOUND_DEACTIVATION. It returns a reference into the record, so SetSessionHalf writes
// straight through it.
uint8_t& SessionByte(ClientOptions& record, SipSessionList list)
{
    return list <= SIP_INBOUND_DEACTIVATION ? record.sip.inboundSession : record.sip.outboundSession;
}

// Copies the bytes because the coordinates start at odd offsets, 201 and 209, where reading
// through a double pointer would be misaligned.
double ReadDouble(const ClientOptions& record, size_t offset)
{
    double value;
    std::memcpy(&value, record.bytes + offset, sizeof value);
    return value;
}

void WriteDouble(ClientOptions& record, size_t offset, double value)
{
    std::memcpy(record.bytes + offset, &value, sizeof value);
}

// Zero stands for "no coordinate" and shows as an empty edit; StoreGeoRows turns an emptied edit
// back into 0.0. The text has six decimals, so 51.12345678 shows as 51.123457 and can be less
// exact than the stored value.
std::string CoordinateText(double value)
{
    return value == 0.0 ? std::string() : FormatText("%f", value);
}

// A zero byte means no character is set. It has to become an empty text, not a text holding a NUL,
// because StoreSipForm tests for empty.
std::string CharacterText(uint8_t c)
{
    return c == 0 ? std::string() : std::string(1, char(c));
}

std::string NumberText(long value)
{
    return FormatText("%d", value);
}

/** Trims blanks around a typed text. */
std::string Trimmed(const std::string& text)
{
    // Only spaces count as blanks; tabs stay. For "  5 " the first and the last kept position are
    // both 2, so the length is 2 - 2 + 1 = 1.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

} // namespace

std::string AddressText(uint32_t address, uint16_t port, uint16_t hiddenPort)
{
    if (address == 0)
        return {};
    // The address is kept in network byte order, so its bytes in memory are already the octets
    // from left to right on any host.
    const auto* octets = reinterpret_cast<const uint8_t*>(&address);
    std::string text = FormatText("%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    if (port != 0 && port != hiddenPort)
        text += FormatText(":%d", port);
    return text;
}

// Reads "address" or "address:port". An empty text is valid and gives 0 and 0, which clears the
// server; an address without a port gives port 0. On a refusal it returns false with both outputs
// at 0 and the message for the operator in refusal.
bool ParseAddressText(const std::string& typed, uint32_t& address, uint16_t& port, std::string& refusal)
{
    const std::string text = Trimmed(typed);
    address = 0;
    port = 0;
    if (text.empty())
        return true;
    const size_t colon = text.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the host.
    const std::string host = text.substr(0, colon);
    in_addr parsed{};
    // Dotted IPv4 only: host names are not resolved, and the broadcast address names no server.
    if (host.find_first_not_of("0123456789.") != std::string::npos || inet_pton(AF_INET, host.c_str(), &parsed) != 1 ||
        parsed.s_addr == INADDR_NONE) {
        refusal = FormatText("Invalid IP Address: %s", host);
        return false;
    }
    if (colon != std::string::npos) {
        const std::string portText = text.substr(colon + 1);
        long value = 0;
        if (!ParseNumberInRange(portText, 1, 65535, value)) {
            refusal = FormatText("Invalid IP Port: %s", portText);
            return false;
        }
        port = uint16_t(value);
    }
    // The address is handed over last, after the port has passed, so a bad port doesn't leave a
    // half-filled result. Copying the bytes keeps the network order that AddressText expects.
    std::memcpy(&address, &parsed.s_addr, sizeof address);
    return true;
}

CClientConfigurationOptionsDlg::CClientConfigurationOptionsDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                                               int dialogTemplate, int client)
    : m_connection(connection), m_prompts(prompts), m_client(client),
      // A SIP device's markers compare with the SIP DEFAULT, every other form's with the panel DEFAULT.
      m_loader(connection, prompts, ADMIN_CLIENT_OPTIONS_REQUEST, CONFIGURATION_DATA_CLIENT_OPTIONS,
               dialogTemplate == 637 ? kSipTemplateIndex : kDefaultTemplateIndex, client)
{
    m_state.dialogTemplate = dialogTemplate;
}

// Sets up what depends on the device type and not on the records: title, client line and which
// rows are enabled. The device type has to be found first, since the enabling below tests it. The
// DEFAULT has no label, so it skips the lookup.
void CClientConfigurationOptionsDlg::OnInit()
{
    const ConsoleConfiguration& mirror = m_connection.Mirror();
    m_state.title = m_connection.Profile().WindowTitle("Client Configuration Options");
    const int labelId = IsDefault() ? -1 : mirror.NormalizeLabelId(m_client);
    uint8_t type = 0;
    if (labelId != -1 && mirror.GetLabelDeviceType(labelId, type))
        m_deviceType = type;
    m_state.clientLine = IsDefault() ? "DEFAULT SETTINGS FOR ALL CLIENTS" : ClientLine(mirror, labelId);
    if (IsPanelForm()) {
        // The DEFAULT form enables every box because its values serve all clients; a client that
        // isn't a control panel loses the panel-only ones.
        for (size_t i = 0; i < kPanelFields.size(); ++i)
            m_state.panelChecks[i].enabled = IsDefault() || !kPanelFields[i].panelOnly || IsControlPanelType(m_deviceType);
        // Must follow the loop, which enables this box for any client as its row isn't panel-only.
        // For a client, only device type 16 may use it.
        m_state.panelChecks[PANEL_CHECK_RESTART_IN_BACKGROUND].enabled = IsDefault() || m_deviceType == 16;
    }
    if (IsVideoForm() && m_deviceType == kVideoStreamingUriType) {
        m_state.uriPrefix.clear();
        m_state.uriLabel = "Video URI";
        m_state.rtspRowsEnabled = false;
    }
    if (IsSipForm()) {
        const bool registered = m_deviceType == kSipRegisteredTrunkType;
        const bool direct = m_deviceType == kSipDirectIpTrunkType;
        m_state.targetRowsEnabled = registered || direct;
        m_state.proxyEnabled = registered;
        // The list is fetched independently of the records: the form can fill and be used before
        // the names arrive.
        m_soundTicket = m_connection.Request(ADMIN_SOUND_FILE_LIST_REQUEST, 0xFFFF, {}, ADMIN_SOUND_FILE_LIST_RESPONSE,
                                             std::nullopt, CRecordPairLoader::kReplyTimeoutMs);
    }
    OnTick();
}

// Drives all waiting in the window. A finished window does nothing more, and a lost login cancels
// it before any reply is looked at. The sound list is still polled after the form is loaded, as it
// may arrive later than the records.
void CClientConfigurationOptionsDlg::OnTick()
{
    if (m_result != DialogResult::None)
        return;
    if (m_connection.GetState() != CONNECTION_LOGGED_IN) {
        m_result = DialogResult::Cancel;
        return;
    }
    TakeSoundFileList();
    // The loaded flag is tested first, so the loader isn't ticked again and FillControls runs
    // once. A second run would overwrite the operator's edits.
    if (!m_state.loaded && m_loader.Tick() == CRecordPairLoader::Step::Loaded) {
        CopyReply(m_default, m_loader.DefaultRecord());
        CopyReply(m_record, m_loader.ClientRecord());
        FillControls();
    }
}

// The reply is a 16-bit count followed by name slots of fixed size. The ticket is dropped at the
// first status other than pending, so a failed or too short reply leaves the list as it is and
// isn't asked for again.
void CClientConfigurationOptionsDlg::TakeSoundFileList()
{
    if (m_soundTicket == 0)
        return;
    TicketReply reply;
    const TicketStatus status = m_connection.Poll(m_soundTicket, &reply);
    if (status == TicketStatus::Pending)
        return;
    m_soundTicket = 0;
    if (status != TicketStatus::Answered || reply.payload.size() < 2)
        return;
    uint16_t count = 0;
    std::memcpy(&count, reply.payload.data(), sizeof count);
    const size_t slot = 2 * kListedFileNameChars;
    // The count in the reply is only a claim. It is cut to the list limit and to the number of
    // whole slots present: a count of 300 with room for two slots reads two. The size check above
    // keeps the subtraction of 2 from wrapping.
    count = uint16_t(std::min<size_t>({count, size_t(kMaxListedFiles), (reply.payload.size() - 2) / slot}));
    // Filled once; names picked before the list came stay at its top.
    for (uint16_t i = 0; i < count; ++i) {
        FixedText16<kListedFileNameChars> name;
        std::memcpy(name.bytes, reply.payload.data() + 2 + i * slot, slot);
        // A name may fill its slot without an end mark, so one is set before the text is
        // converted.
        name.Terminate();
        const std::string text = name.ToUtf8();
        if (std::find(m_state.soundFiles.begin(), m_state.soundFiles.end(), text) == m_state.soundFiles.end())
            m_state.soundFiles.push_back(text);
    }
}

void CClientConfigurationOptionsDlg::FillControls()
{
    if (IsSipForm())
        FillSipForm();
    else if (IsVideoForm())
        FillVideoForm();
    else
        FillPanelForm();
    FillGeoRows();
    // The snapshot must come after all rows are filled. The checks and store methods compare
    // against it to tell what the operator changed; a field filled later would look edited.
    // Handlers ignore edits until the loaded flag is set on the next line.
    m_loaded = m_state;
    m_state.loaded = true;
}

// For a whole-byte field any value other than 0 counts as on; StorePanelForm writes it back as
// exactly 1.
bool CClientConfigurationOptionsDlg::PanelBit(const ClientOptions& record, PanelOptionCheck check) const
{
    const PanelCheckField& field = kPanelFields[check];
    const uint8_t byte = record.bytes[field.offset];
    return field.mask == 0 ? byte != 0 : (byte & field.mask) != 0;
}

void CClientConfigurationOptionsDlg::FillPanelForm()
{
    for (int i = 0; i < kPanelCheckCount; ++i)
        m_state.panelChecks[size_t(i)].checked = PanelBit(m_record, PanelOptionCheck(i));
    m_state.vadTime = NumberText(m_record.panel.voiceActivityDetectionTime);
    m_state.connectionTimeout = NumberText(m_record.panel.connectionTimeout);
    SetPanelMarkers();
}

// A marker means that the client's value equals the default's, so the DEFAULT itself shows none.
// It compares the current view state, not the stored record, and therefore has to run after each
// edit. A time that doesn't parse within its range has no marker.
void CClientConfigurationOptionsDlg::SetPanelMarkers()
{
    for (int i = 0; i < kPanelCheckCount; ++i) {
        OptionCheck& box = m_state.panelChecks[size_t(i)];
        box.marker = !IsDefault() && kPanelFields[size_t(i)].marker &&
                     box.checked == PanelBit(m_default, PanelOptionCheck(i));
    }
    long value = 0;
    m_state.vadMarker = !IsDefault() && ParseNumberInRange(m_state.vadTime, 0, 65535, value) &&
                        value == m_default.panel.voiceActivityDetectionTime;
    m_state.connectionTimeoutMarker = !IsDefault() && ParseNumberInRange(m_state.connectionTimeout, 0, 65535, value) &&
                                      value == m_default.panel.connectionTimeout;
}

void CClientConfigurationOptionsDlg::FillSipForm()
{
    const SipClientOptions& sip = m_record.sip;
    // The four stored bits can hold up to 15 although a list has three entries. Such a value is
    // taken as it is and written back unchanged unless the operator picks an entry.
    for (int list = 0; list < kSipSessionListCount; ++list)
        m_state.sessionIndex[size_t(list)] =
            SessionHalf(SessionByte(m_record, SipSessionList(list)), list == SIP_INBOUND_DEACTIVATION || list == SIP_OUTBOUND_DEACTIVATION);
    m_state.rtpTimeout = NumberText(sip.rtpTimeout);
    m_state.sessionExpiration = NumberText(sip.sessionExpirationTime);
    m_state.registrationExpiration = NumberText(sip.registrationExpirationTime);
    m_state.keepAliveIndex = sip.rtpKeepAliveMethod;
    m_state.payloadType = NumberText(sip.rtpKeepAlivePayloadType);
    m_state.dialSequence = sip.automaticDialSequence.Get();
    for (size_t i = 0; i < kSipFlags.size(); ++i)
        m_state.sipChecks[i].checked = (sip.sipFlags & kSipFlags[i]) != 0;
    m_state.vadTime = NumberText(sip.voiceActivityDetectionTime);
    m_state.vadOffDelay = NumberText(sip.voiceActivityDetectionOffDelay);
    m_state.soundName[SOUND_RING_TONE] = sip.ringToneFileName.ToUtf8();
    m_state.soundName[SOUND_ANSWER_MESSAGE] = sip.answerSoundFileName.ToUtf8();
    m_state.prefix = CharacterText(sip.userNamePrefix);
    m_state.digitOnActivation = CharacterText(sip.digitOnInterfaceActivation);
    m_state.digitOnDeactivation = CharacterText(sip.digitOnInterfaceDeactivation);
    m_state.autoAnswerDelay = NumberText(sip.autoAnswerDelayTime);
    m_state.targetUserName = sip.targetUserName.Get();
    m_state.targetPrimaryHost = sip.targetPrimaryHost.Get();
    m_state.targetSecondaryHost = sip.targetSecondaryHost.Get();
    // Hiding the usual port loses nothing while the text is untouched, since StoreSipForm then
    // leaves address and port alone.
    m_state.proxy = AddressText(sip.sipServerAddress, sip.sipServerPort, kHiddenSipPort);
    m_state.stun = AddressText(sip.stunServerAddress, sip.stunServerPort, kHiddenStunPort);
    m_state.accessCode = sip.autoAnswerAccessCode.Get();
    m_state.payloadTypeEnabled = true;
    SetSipMarkers();
}

// Works like SetPanelMarkers but against the SIP part of the default record. The 16 KHz timestamp
// box is left out and has no marker.
void CClientConfigurationOptionsDlg::SetSipMarkers()
{
    const bool client = !IsDefault();
    for (int list = 0; list < kSipSessionListCount; ++list) {
        const bool high = list == SIP_INBOUND_DEACTIVATION || list == SIP_OUTBOUND_DEACTIVATION;
        m_state.sessionMarker[size_t(list)] =
            client && m_state.sessionIndex[size_t(list)] == SessionHalf(SessionByte(m_default, SipSessionList(list)), high);
    }
    for (size_t i = 0; i < kSipFlags.size(); ++i)
        m_state.sipChecks[i].marker = client && i != SIP_CHECK_USE_16KHZ_G722_TIMESTAMP &&
                                      m_state.sipChecks[i].checked == ((m_default.sip.sipFlags & kSipFlags[i]) != 0);
    long value = 0;
    m_state.vadMarker = client && ParseNumberInRange(m_state.vadTime, 0, 65535, value) &&
                        value == m_default.sip.voiceActivityDetectionTime;
    m_state.autoAnswerDelayMarker = client && ParseNumberInRange(m_state.autoAnswerDelay, 0, 65535, value) &&
                                    value == m_default.sip.autoAnswerDelayTime;
}

void CClientConfigurationOptionsDlg::FillVideoForm()
{
    const VideoClientOptions& video = m_record.video;
    m_state.rtspMethod = video.rtspStreamingMethod;
    // A stored port of 0 shows as 8080. It is written back only when the HTTP method is chosen.
    m_state.rtspPort = NumberText(video.rtspOverHttpPort == 0 ? kDefaultRtspPort : video.rtspOverHttpPort);
    m_state.rtspUri = video.rtspUri.Get();
}

void CClientConfigurationOptionsDlg::FillGeoRows()
{
    m_state.geoDisable = (m_record.bytes[kGeoFlagsOffset] & GEO_MAPPING_FLAG_DISABLE) != 0;
    m_state.latitude = CoordinateText(ReadDouble(m_record, kLatitudeOffset));
    m_state.longitude = CoordinateText(ReadDouble(m_record, kLongitudeOffset));
    UpdateGeoEnables();
}

// The geo rows are of use only with a mapping server, so both its address and its port must be
// set. The coordinates also need the disable box to be off, which is why OnGeoDisable calls this
// again.
void CClientConfigurationOptionsDlg::UpdateGeoEnables()
{
    const SystemOptions& system = m_connection.Mirror().GetSystemOptions();
    const bool server = system.geoMappingServerAddress != 0 && system.geoMappingServerPort != 0;
    m_state.geoDisableEnabled = server;
    m_state.geoCoordinatesEnabled = server && !m_state.geoDisable;
}

void CClientConfigurationOptionsDlg::OnPanelCheck(PanelOptionCheck check, bool on)
{
    if (!m_state.loaded || !m_state.panelChecks[check].enabled)
        return;
    m_state.panelChecks[check].checked = on;
    SetPanelMarkers();
}

void CClientConfigurationOptionsDlg::OnSipCheck(SipOptionCheck check, bool on)
{
    if (!m_state.loaded)
        return;
    m_state.sipChecks[check].checked = on;
    SetSipMarkers();
}

// Takes just the three listed entries; an index of -1, as a list without a selection gives,
// changes nothing.
void CClientConfigurationOptionsDlg::OnSessionList(SipSessionList list, int index)
{
    if (!m_state.loaded || index < 0 || index >= 3)
        return;
    m_state.sessionIndex[list] = index;
    SetSipMarkers();
}

void CClientConfigurationOptionsDlg::OnKeepAliveMethod(int index)
{
    if (!m_state.loaded || index < 0 || index >= int(kKeepAliveEntries.size()))
        return;
    m_state.keepAliveIndex = index;
    // The payload type belongs to entry 1 alone. With "None" the edit is disabled, yet its text is
    // still checked and stored on OK.
    m_state.payloadTypeEnabled = index == 1;
}

void CClientConfigurationOptionsDlg::OnGeoDisable(bool on)
{
    if (!m_state.loaded || !m_state.geoDisableEnabled)
        return;
    m_state.geoDisable = on;
    UpdateGeoEnables();
}

// Refreshes the markers from the texts as they stand, even half typed. Range messages wait for OK.
// The video form has no markers to refresh.
void CClientConfigurationOptionsDlg::OnNumbersEdited()
{
    if (!m_state.loaded)
        return;
    if (IsPanelForm())
        SetPanelMarkers();
    else if (IsSipForm())
        SetSipMarkers();
}

// Records the choice and puts its name into the form; the contents are read only on OK. An empty
// path means nothing was picked and leaves an earlier pick in place.
void CClientConfigurationOptionsDlg::OnPickSoundFile(SoundFile sound, const std::string& path)
{
    if (path.empty())
        return;
    PickedSound& picked = m_sounds[sound];
    const std::string name = std::filesystem::path(path).filename().string();
    // The length counts UTF-16 units, as the record stores names in that form: a letter that takes
    // two bytes in UTF-8 still counts once.
    if (Utf8ToUtf16(name).size() > kMaxSoundNameChars) {
        m_prompts.Inform("Sound File Name cannot be greater than 20 characters!", kEditorCaption, PromptIcon::Error);
        picked.pending = false;
        return;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxSoundFileBytes) {
        // Refused whole: a cut sound would play its first part only.
        m_prompts.Inform("Sound File Size cannot be greater than 480000 bytes!", kEditorCaption, PromptIcon::Error);
        picked.pending = false;
        return;
    }
    picked = {name, path, true};
    auto& files = m_state.soundFiles;
    // Removing the name before inserting it moves a listed file to the top instead of showing it
    // twice.
    files.erase(std::remove(files.begin(), files.end(), name), files.end());
    files.insert(files.begin(), name);
    m_state.soundName[sound] = name;
}

// Returns false so that a check can show its message and fail in one expression.
bool CClientConfigurationOptionsDlg::Refuse(const std::string& text)
{
    m_prompts.Inform(text, kEditorCaption, PromptIcon::Error);
    return false;
}

// Runs before anything is stored, so a refusal leaves m_record as loaded and the window open. The
// checks stop at the first failure, and the operator sees one message at a time.
bool CClientConfigurationOptionsDlg::CheckTypedValues()
{
    auto number = [this](const std::string& text, const NumberField& field) {
        long value = 0;
        return ParseNumberInRange(text, field.low, field.high, value) ||
               Refuse(FormatText("%s must be between %d and %d.", field.label, field.low, field.high));
    };
    const ClientOptionsViewState& s = m_state;
    if (IsPanelForm() && !(number(s.vadTime, kVadTime) && number(s.connectionTimeout, kConnectionTimeout)))
        return false;
    if (IsSipForm()) {
        if (!(number(s.rtpTimeout, kRtpTimeout) && number(s.payloadType, kPayloadType) &&
              number(s.sessionExpiration, kSessionExpiration) && number(s.vadTime, kSipVadTime) &&
              number(s.vadOffDelay, kVadOffDelay) && number(s.autoAnswerDelay, kAutoAnswerDelay) &&
              number(s.registrationExpiration, kRegistrationExpiration)))
            return false;
        for (int sound = 0; sound < kSoundFileCount; ++sound)
            if (Utf8ToUtf16(s.soundName[size_t(sound)]).size() > kMaxSoundNameChars)
                return Refuse("Sound File Name cannot be greater than 20 characters!");
        uint32_t address = 0;
        uint16_t port = 0;
        std::string refusal;
        for (const auto& [typed, loaded] : {std::pair{&s.proxy, &m_loaded.proxy}, {&s.stun, &m_loaded.stun}})
            if (*typed != *loaded && !ParseAddressText(*typed, address, port, refusal))
                return Refuse(refusal);
    }
    // The port matters for method 2 only, so with the other methods its text can't hold up OK.
    if (IsVideoForm() && s.rtspMethod == 2) {
        long port = 0;
        if (!ParseNumberInRange(s.rtspPort, 1, 65535, port))
            return Refuse(FormatText("Invalid IP Port: %s", Trimmed(s.rtspPort)));
    }
    for (const auto& [typed, loaded, limit, text] :
         {std::tuple{&s.latitude, &m_loaded.latitude, 90.0, "Geo Mapping Latitude must be between -90 and 90."},
          std::tuple{&s.longitude, &m_loaded.longitude, 180.0, "Geo Mapping Longitude must be between -180 and 180."}}) {
        if (*typed == *loaded || Trimmed(*typed).empty())
            continue;
        const std::string trimmed = Trimmed(*typed);
        char* end = nullptr;
        const double value = std::strtod(trimmed.c_str(), &end);
        // The whole text must be a number: "45.5x" stops at the x and is refused. The finite test
        // catches "nan", which would slip past both comparisons. The limits themselves are
        // allowed, so 90 passes and 90.5 doesn't.
        if (*end != 0 || !std::isfinite(value) || value < -limit || value > limit)
            return Refuse(text);
    }
    return true;
}

// Writes each box to its byte or bit and keeps the other bits of a shared byte. Disabled boxes are
// written too; they still hold the loaded value, because OnPanelCheck ignores them.
void CClientConfigurationOptionsDlg::StorePanelForm()
{
    for (int i = 0; i < kPanelCheckCount; ++i) {
        const PanelCheckField& field = kPanelFields[size_t(i)];
        uint8_t& byte = m_record.bytes[field.offset];
        const bool on = m_state.panelChecks[size_t(i)].checked;
        byte = field.mask == 0 ? uint8_t(on) : on ? uint8_t(byte | field.mask) : uint8_t(byte & ~field.mask);
    }
    PanelClientOptions& panel = m_record.panel;
    const bool partyLineButton = m_state.panelChecks[PANEL_CHECK_PARTY_LINE_ASSIGNMENT_BUTTON].checked;
    // This button is kept in two places, the bit its table row names and this display flag. Both
    // follow the same box so that they can't disagree.
    panel.displayFlags = partyLineButton ? uint8_t(panel.displayFlags | PANEL_DISPLAY_PARTY_LINE_ASSIGNMENT_BUTTON)
                                         : uint8_t(panel.displayFlags & ~PANEL_DISPLAY_PARTY_LINE_ASSIGNMENT_BUTTON);
    const uint16_t vad = uint16_t(LeadingNumber(m_state.vadTime, 0));
    panel.voiceActivityDetectionTime = vad;
    // The time is stored a second time in a single byte, capped and not cut: 300 gives 300 in the
    // wide field and 255 here, where a plain cast would give 44.
    panel.voiceActivityDetectionTimeByte = uint8_t(std::min<uint16_t>(vad, 255));
    panel.connectionTimeout = uint16_t(LeadingNumber(m_state.connectionTimeout, 0));
}

void CClientConfigurationOptionsDlg::StoreSipForm()
{
    SipClientOptions& sip = m_record.sip;
    const ClientOptionsViewState& s = m_state;
    for (int list = 0; list < kSipSessionListCount; ++list)
        SetSessionHalf(SessionByte(m_record, SipSessionList(list)),
                       list == SIP_INBOUND_DEACTIVATION || list == SIP_OUTBOUND_DEACTIVATION, s.sessionIndex[size_t(list)]);
    // Takes a pointer to a text member and compares the edit with the snapshot. Texts that weren't
    // edited are skipped below, so their stored bytes stay exactly as received.
    auto changed = [this](const std::string ClientOptionsViewState::*field) { return m_state.*field != m_loaded.*field; };
    if (changed(&ClientOptionsViewState::dialSequence))
        sip.automaticDialSequence.Set(s.dialSequence);
    sip.registrationExpirationTime = uint16_t(LeadingNumber(s.registrationExpiration, 0));
    sip.sessionExpirationTime = uint16_t(LeadingNumber(s.sessionExpiration, 0));
    sip.rtpTimeout = uint16_t(LeadingNumber(s.rtpTimeout, 0));
    if (s.keepAliveIndex >= 0 && s.keepAliveIndex < int(kKeepAliveEntries.size()))
        sip.rtpKeepAliveMethod = uint8_t(s.keepAliveIndex);
    sip.rtpKeepAlivePayloadType = uint8_t(LeadingNumber(s.payloadType, 0));
    // A name the operator left alone goes back as stored, even one the server's list lacks.
    for (int sound = 0; sound < kSoundFileCount; ++sound) {
        if (s.soundName[size_t(sound)] == m_loaded.soundName[size_t(sound)])
            continue;
        auto& field = sound == SOUND_RING_TONE ? sip.ringToneFileName : sip.answerSoundFileName;
        field.Set(std::string_view(s.soundName[size_t(sound)]));
    }
    for (size_t i = 0; i < kSipFlags.size(); ++i)
        sip.sipFlags = s.sipChecks[i].checked ? uint8_t(sip.sipFlags | kSipFlags[i]) : uint8_t(sip.sipFlags & ~kSipFlags[i]);
    sip.voiceActivityDetectionTime = uint16_t(LeadingNumber(s.vadTime, 0));
    sip.voiceActivityDetectionOffDelay = uint16_t(LeadingNumber(s.vadOffDelay, 0));
    // An emptied character edit keeps the stored character.
    for (const auto& [text, field] : {std::pair{&s.prefix, &sip.userNamePrefix},
                                      {&s.digitOnActivation, &sip.digitOnInterfaceActivation},
                                      {&s.digitOnDeactivation, &sip.digitOnInterfaceDeactivation}})
        if (!text->empty())
            *field = uint8_t((*text)[0]);
    sip.autoAnswerDelayTime = uint16_t(LeadingNumber(s.autoAnswerDelay, 0));
    if (changed(&ClientOptionsViewState::targetUserName))
        sip.targetUserName.Set(s.targetUserName);
    if (changed(&ClientOptionsViewState::targetPrimaryHost))
        sip.targetPrimaryHost.Set(s.targetPrimaryHost);
    if (changed(&ClientOptionsViewState::targetSecondaryHost))
        sip.targetSecondaryHost.Set(s.targetSecondaryHost);
    std::string refusal;
    uint32_t address = 0;
    uint16_t port = 0;
    // An emptied edit parses successfully as 0 and 0 and so removes the server. The locals can be
    // shared with the STUN address below because ParseAddressText resets them on each call.
    if (changed(&ClientOptionsViewState::proxy) && ParseAddressText(s.proxy, address, port, refusal)) {
        sip.sipServerAddress = address;
        sip.sipServerPort = port;
    }
    if (changed(&ClientOptionsViewState::stun) && ParseAddressText(s.stun, address, port, refusal)) {
        sip.stunServerAddress = address;
        sip.stunServerPort = port;
    }
    if (changed(&ClientOptionsViewState::accessCode))
        sip.autoAnswerAccessCode.Set(s.accessCode);
}

void CClientConfigurationOptionsDlg::StoreVideoForm()
{
    VideoClientOptions& video = m_record.video;
    if (m_state.rtspMethod >= 0 && m_state.rtspMethod < int(kRtspMethodEntries.size()))
        video.rtspStreamingMethod = uint8_t(m_state.rtspMethod);
    // The port serves HTTP streaming only; with the other methods the stored one stays.
    if (video.rtspStreamingMethod == 2)
        video.rtspOverHttpPort = uint16_t(LeadingNumber(m_state.rtspPort, kDefaultRtspPort));
    if (m_state.rtspUri != m_loaded.rtspUri)
        video.rtspUri.Set(m_state.rtspUri);
}

void CClientConfigurationOptionsDlg::StoreGeoRows()
{
    uint8_t& flags = m_record.bytes[kGeoFlagsOffset];
    flags = m_state.geoDisable ? uint8_t(flags | GEO_MAPPING_FLAG_DISABLE) : uint8_t(flags & ~GEO_MAPPING_FLAG_DISABLE);
    // For a control panel client the disable choice is also kept in the panel display flags,
    // besides the shared geo flag byte. Other clients and the DEFAULT get the shared flag only.
    if (IsPanelForm() && !IsDefault() && IsControlPanelType(m_deviceType)) {
        uint8_t& display = m_record.panel.displayFlags;
        display = m_state.geoDisable ? uint8_t(display | PANEL_DISPLAY_GEO_MAPPING_DISABLE)
                                     : uint8_t(display & ~PANEL_DISPLAY_GEO_MAPPING_DISABLE);
    }
    // An untouched coordinate keeps its stored bytes.
    for (const auto& [typed, loaded, offset] : {std::tuple{&m_state.latitude, &m_loaded.latitude, kLatitudeOffset},
                                                std::tuple{&m_state.longitude, &m_loaded.longitude, kLongitudeOffset}}) {
        if (*typed == *loaded)
            continue;
        const std::string trimmed = Trimmed(*typed);
        WriteDouble(m_record, offset, trimmed.empty() ? 0.0 : std::strtod(trimmed.c_str(), nullptr));
    }
}

// Sends the picked files that are still pending. A file that can't be opened or is too big is
// reported and skipped, without stopping the other one.
void CClientConfigurationOptionsDlg::UploadPickedSounds()
{
    for (PickedSound& sound : m_sounds) {
        if (!sound.pending)
            continue;
        std::ifstream file(sound.path, std::ios::binary);
        if (!file) {
            m_prompts.Inform("Unable to open selected file!", kEditorCaption, PromptIcon::Error);
            continue;
        }
        // Room for one byte more than the limit shows whether the file has grown past it since it
        // was picked, without reading all of it.
        std::vector<uint8_t> bytes(kMaxSoundFileBytes + 1);
        file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        bytes.resize(size_t(file.gcount()));
        if (bytes.size() > kMaxSoundFileBytes) {
            m_prompts.Inform("Sound File Size cannot be greater than 480000 bytes!", kEditorCaption, PromptIcon::Error);
            continue;
        }
        AdminFileUploadHead head{};
        FixedText16<kListedFileNameChars> name;
        name.Set(std::string_view(sound.name));
        std::memcpy(head.fileName, name.bytes, sizeof head.fileName);
        head.byteCount = uint32_t(bytes.size());
        // The message is the head with name and byte count, followed directly by the sound bytes.
        std::vector<uint8_t> payload(sizeof head + bytes.size());
        std::memcpy(payload.data(), &head, sizeof head);
        std::copy(bytes.begin(), bytes.end(), payload.begin() + sizeof head);
        m_connection.Send(ADMIN_SOUND_FILE_UPLOAD, 0, std::move(payload));
        sound.pending = false;
    }
}

// Checks, stores, then sends. Nothing happens before the records are loaded or after the window
// has a result, so a second click can't send the record twice.
void CClientConfigurationOptionsDlg::OnOK()
{
    if (!m_state.loaded || m_result != DialogResult::None || !CheckTypedValues())
        return;
    if (IsSipForm())
        StoreSipForm();
    else if (IsVideoForm())
        StoreVideoForm();
    else
        StorePanelForm();
    StoreGeoRows();
    // The server has the sound files before the record that names them.
    if (IsSipForm())
        UploadPickedSounds();
    ConsoleConfiguration& mirror = m_connection.Mirror();
    const auto* bytes = m_record.bytes;
    if (IsDefault()) {
        const bool apply = m_prompts.AskYesNo(kDefaultQuestion, kEditorCaption);
        std::vector<uint8_t> payload(bytes, bytes + kPanelClientOptionsSize);
        // The mirror must take the bytes before the send, which moves the payload away; the same
        // holds for the client branch.
        mirror.StoreClientOptions(kDefaultTemplateIndex, payload.data(), payload.size());
        m_connection.Send(CONFIGURATION_DATA_DEFAULT_CLIENT_OPTIONS, apply ? 1 : 0, std::move(payload));
    } else {
        // The device type is tested besides the form, so a SIP device gets the SIP record length
        // even when another form is open. With the panel length the record could lose SIP fields.
        const bool sip = IsSipForm() || IsSipDeviceType(m_deviceType);
        std::vector<uint8_t> payload(bytes, bytes + (sip ? kSipClientOptionsSize : kPanelClientOptionsSize));
        mirror.StoreClientOptions(m_client, payload.data(), payload.size());
        m_connection.Send(CONFIGURATION_DATA_CLIENT_OPTIONS, uint16_t(m_client), std::move(payload));
    }
    m_result = DialogResult::Ok;
}
