// What a logged-in client's session does: the requests the client sends, one handler per
// message, and on every turn the voice activity it waits for, its automatic crosspoints and the
// records that changed since they were sent.

#include "hallisto/core/clients/clientconnectionhandler.h"

#include "common/datafiles.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/peerlogtext.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/soundevents.h"
#include "common/administrationmessages.h"
#include "hallisto/core/application.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/serviceseams.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "hallisto/core/credentiallines.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_CLIENT_CONNECTION>;

/** A flag that sends a record to the panel, not one that changes its audio on the server. */
bool IsRecordResendFlag(int flag)
{
    // The two audio flags fall outside the record interval: ResendChangedRecords acts on them in
    // the turn that finds them set, while every other flag waits until m_recordResendTimer has
    // expired.
    return flag != RESEND_REINITIALIZE_AUDIO && flag != RESEND_RESOLVE_AUDIO;
}

/** Delay before older panels can take the voice activity after their first status report. */
constexpr uint32_t kVoiceActivityDelayMs = 1000;
// Width of the fixed number field at the start of SET_CALLER_ID_REQUEST. The name begins at byte
// 21 even when the number is shorter.
constexpr size_t kCallerNumberChars = 21;

// These values arrive as the third payload byte of DEVICE_STATUS_INDICATION, so the numbers are
// part of the protocol and must not be reordered.
enum DeviceStatus : uint8_t { DEVICE_LINE_ACTIVE = 0, DEVICE_LINE_IDLE = 1, DEVICE_CONNECTED = 2, DEVICE_DISCONNECTED = 3 };

std::string Utf8(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

// Copies the value out because a field may lie at an address that is not aligned for T. There is
// no bounds check: the caller must already know that offset + sizeof(T) lies within the payload,
// mostly through MinimumPayload.
template <typename T>
T Read(const uint8_t* payload, size_t offset)
{
    T value;
    std::memcpy(&value, payload + offset, sizeof value);
    return value;
}

/** UTF-16 text from an offset up to its terminator or the end of the payload, at most maxChars. */
std::u16string ReadText16(const uint8_t* payload, uint32_t length, size_t offset, size_t maxChars)
{
    std::u16string text;
    // A last odd byte is ignored. With length 7 and offset 2, units are read at 2 and 4, and byte
    // 6 is dropped because 6 + 2 exceeds 7. Callers that pass the length as maxChars set no limit
    // of their own, since a payload holds fewer units than bytes.
    for (size_t at = offset; at + 2 <= length && text.size() < maxChars; at += 2) {
        const char16_t unit = Read<char16_t>(payload, at);
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

/** 8-bit text from an offset up to its terminator or the end of the field. */
std::string ReadText8(const uint8_t* payload, uint32_t length, size_t offset, size_t maxChars)
{
    // Besides giving an empty text for a missing field, this keeps length - offset below from
    // wrapping around to a huge unsigned value.
    if (offset >= length)
        return {};
    const char* start = reinterpret_cast<const char*>(payload + offset);
    // A text that fills its field needs no terminator. With length 30 and offset 21, at most 9
    // bytes are looked at, whatever maxChars allows.
    return std::string(start, strnlen(start, std::min<size_t>(maxChars, length - offset)));
}

/** The shortest payload each request is read from; shorter ones are dropped. */
uint32_t MinimumPayload(uint16_t messageId)
{
    // Handlers that are not given the length read fixed offsets and rely wholly on this table, so
    // such a new handler needs an entry here. The value 0 suits messages whose argument is the
    // message parameter, those without any argument, and those whose handler receives the length.
    switch (messageId) {
    case DISABLE_REQUEST: return 4;
    // Two bytes of client, two of label and the single byte at offset 4 that
    // ProcessReleaseRemoteTalkRequest copies.
    case RELEASE_REMOTE_TALK_REQUEST: return 5;
    case CLIENT_VOICE_ACTIVITY: return 1;
    // Covers the destination alone; a request without any sequence text passes and gives an empty
    // sequence.
    case DIAL_SEQUENCE_REQUEST: return 2;
    case DEVICE_STATUS_INDICATION: return 3;
    case LOGIC_INPUT_STATE_CHANGE: return 2;
    case CLIENT_AUDIO_CONFIGURATION:
    case CONFIGURATION_DATA_AUDIO_SETTINGS: return 4;
    case CONFIGURATION_DATA_LABEL_LIST_FILTERED_REQUEST: return 3;
    case CONTROL_PANEL_TALK_ON:
    case CONTROL_PANEL_TALK_OFF:
    case CONTROL_PANEL_LISTEN_ON:
    case CONTROL_PANEL_LISTEN_OFF: return 2;
    case CONTROL_PANEL_SELECTOR_VOLUME_GAIN: return 4;
    case ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE: return sizeof(PartyLineMembershipHead);
    default: return 0;
    }
}

std::string LabelName(const CConfigurationData& configuration, int labelId)
{
    return Utf8(configuration.LabelDisplayName(labelId, 0, true));
}

} // namespace

CSoftwareVersion CClientConnectionHandler::ClientVersion() const
{
    CSoftwareVersion version;
    version.Decode(m_applicationVersion);
    return version;
}

const std::string& CClientConnectionHandler::GraphicsFolder() const
{
    return m_pFolders ? m_pFolders->graphics : GetApplication().GetGraphicsFolder();
}

const std::string& CClientConnectionHandler::SoundFolder() const
{
    return m_pFolders ? m_pFolders->sounds : GetApplication().GetSoundFolder();
}

// Checks the length first and then hands the message to its handler. The session must be bound
// already: m_pClientPort is null until then, and the handlers use it without a test.
void CClientConnectionHandler::ProcessRequest(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length)
{
    if (length < MinimumPayload(messageId)) {
        // AllowRequestLine fills heldBack with the number of lines suppressed so far. It decides
        // about the log line alone; the request is dropped either way.
        if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
            Log::Warning("[%s] Message ID %d too short (Size: %d; %u such lines held back)", SessionName(), messageId,
                         length, heldBack);
        return;
    }
    switch (messageId) {
    case CLIENT_STATUS_REPORT: ProcessStatusReport(payload, length); break;
    case DISABLE_REQUEST: ProcessDisableRequest(payload); break;
    case RELEASE_REMOTE_TALK_REQUEST: ProcessReleaseRemoteTalkRequest(payload); break;
    case CLIENT_VOICE_ACTIVITY: SetClientVoiceActivity(m_clientIndex, payload[0] != 0); break;
    case DIAL_SEQUENCE_REQUEST: ProcessDialSequenceRequest(payload, length); break;
    case DEVICE_STATUS_INDICATION: ProcessDeviceStatusIndication(payload); break;
    case SET_CALLER_ID_REQUEST: ProcessSetCallerIdRequest(payload, length); break;
    case CLEAR_CALLER_ID_REQUEST: m_pClientPort->ClearCallerId(); break;
    case LOGIC_INPUT_STATE_CHANGE: ProcessLogicInputStateChange(payload); break;
    // The label comes in the message parameter, not in the payload, which is why this message has
    // no minimum length. The sound requests and ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST carry their
    // argument the same way.
    case DISCONNECT_REQUEST: ProcessDisconnectRequest(parameter); break;
    case CLIENT_AUDIO_CONFIGURATION:
    case CONFIGURATION_DATA_AUDIO_SETTINGS: ProcessAudioSettings(payload, length); break;
    case CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS: ProcessSelectorAssignments(payload, length); break;
    case CONFIGURATION_DATA_CLIENT_OPTIONS: ProcessClientOptions(payload, length); break;
    case CONFIGURATION_DATA_LABEL_LIST_FILTERED_REQUEST: ProcessFilteredLabelListRequest(payload); break;
    case CONTROL_PANEL_TALK_ON:
    case CONTROL_PANEL_TALK_OFF:
    case CONTROL_PANEL_LISTEN_ON:
    case CONTROL_PANEL_LISTEN_OFF: ProcessKey(messageId, payload); break;
    case CLIENT_USER_INTERFACE_FILE_REQUEST: ProcessUserInterfaceFileRequest(payload, length); break;
    case CONTROL_PANEL_SELECTOR_VOLUME_GAIN: ProcessSelectorVolumeGain(payload, length); break;
    case CONTROL_PANEL_SOUND_RESOURCE_REQUEST: ProcessSoundResourceRequest(parameter); break;
    case CONTROL_PANEL_PLAY_SOUND: ProcessPlaySound(parameter); break;
    case ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST: ProcessPartyLineMembershipRequest(parameter); break;
    case ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE: ProcessPartyLineMembershipUpdate(parameter, payload, length); break;
    default:
        if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
            Log::Warning("[%s] Message ID %d not recognized (Size: %d; %u such lines held back)", SessionName(), messageId,
                         length, heldBack);
        break;
    }
}

bool CClientConnectionHandler::AllowRequestLine(uint32_t& heldBack) const
{
    return AllowCredentialRequestLine(m_clientIndex, heldBack);
}

// Looks at the stored options on each call, so a privilege that is granted or withdrawn takes
// effect at the next request without a new login. A missing configuration or options block counts
// as no privilege. The request name serves the log line alone.
bool CClientConnectionHandler::HasAdministratorPrivileges(const char* request) const
{
    CConfigurationData* configuration = GetConfigurationData();
    const ClientOptions* options = configuration ? configuration->GetClientOptionsBlock(m_clientIndex) : nullptr;
    if (options && options->panel.administratorPrivileges != 0)
        return true;
    if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
        Log::Warning("[%s]: ***WARNING*** %s refused: the client has no administrator privileges (%u such lines held back)",
                     SessionName(), request, heldBack);
    return false;
}

// Signalling.

void CClientConnectionHandler::ProcessDisableRequest(const uint8_t* payload)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration || !HasAdministratorPrivileges("DISABLE_REQUEST"))
        return;
    // Held as an int because the index that older Windows clients send here is replaced below by
    // the label ID looked up for it.
    int labelId = Read<uint16_t>(payload, 0);
    const int16_t state = Read<int16_t>(payload, 2);
    const CSoftwareVersion version = ClientVersion();
    // Older Windows clients name the client by its index.
    if (version.m_platform == PLATFORM_WINDOWS_X86 && version.IsOlderThan(2, 3, 0, 26))
        labelId = configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, labelId);
    Log::Info("[%s]: Processing DISABLE_REQUEST ... Label: '%s', State: %d", SessionName(), LabelName(*configuration, labelId), state);
    const LabelInfo* label = configuration->GetLabelInfo(labelId);
    // Ends the request for an unknown label as well. For a local client label, labelIndex is the
    // client index that GetClientPort needs below; for other labels it must not be used that way.
    if (!label || !IsLocalClientLabel(*label))
        return;
    // Any state other than 0 disables the label.
    configuration->SetLabelDisabled(labelId, state != 0);
    CClientPort* port = GetClientPort(label->labelIndex);
    // Disconnecting from here concerns logged-in SIP devices alone. A client session is woken by
    // its disabled label, as NextTurnDueMs relies on.
    if (port && IsSipDeviceType(label->labelType) && port->IsLoggedIn())
        port->RequestDisconnect();
}

void CClientConnectionHandler::ProcessReleaseRemoteTalkRequest(const uint8_t* payload)
{
    const CConfigurationData* configuration = GetConfigurationData();
    const int16_t client = Read<int16_t>(payload, 0);
    const uint16_t labelId = Read<uint16_t>(payload, 2);
    // Client -1 lets this client's own port send the release. Any other value names one client,
    // which gets the request only if it has a port and is a control panel.
    if (client == -1) {
        m_pClientPort->SendReleaseRemoteTalk();
    } else if (CClientPort* panel = GetClientPort(client); panel && configuration && configuration->IsControlPanelLabel(client)) {
        const ReleaseRemoteTalkRequest request{client, labelId, payload[4], 0};
        // The message goes straight into the other panel's queue, because Push serves this
        // session's own queue and backlog.
        panel->GetQueue().PushCopy(RELEASE_REMOTE_TALK_REQUEST, 0, &request, sizeof request);
    }
    // Written for every request, also when the named client was no control panel and nothing was
    // forwarded.
    Log::Info("[%s]: Processed RELEASE_REMOTE_TALK_REQUEST (Client: %d, Label: %d)", SessionName(), client, labelId);
}

void CClientConnectionHandler::ProcessDialSequenceRequest(const uint8_t* payload, uint32_t length)
{
    const CConfigurationData* configuration = GetConfigurationData();
    const uint16_t destination = Read<uint16_t>(payload, 0);
    // The sequence follows the two bytes of the destination. Its limit is the payload itself, so
    // it is not cut to a fixed number of characters.
    const std::u16string sequence = ReadText16(payload, length, 2, length);
    // The configuration is needed for the label name in the log line alone; without one the
    // sequence is still dialled.
    if (configuration)
        Log::Info("[%s]: Processing DIAL_SEQUENCE_REQUEST ... Destination: %s, Sequence: %s", SessionName(),
                  LabelName(*configuration, destination), Utf8(sequence));
    m_pClientPort->ProcessDialSequence(destination, sequence);
}

bool CClientConnectionHandler::MayReportDeviceStatus(const CClientPort& port) const
{
    // A client reports itself; a device interface also reports the devices behind it, which have
    // no session of their own. Panels and clients with their own session are nobody else's.
    if (port.GetClientIndex() == m_clientIndex)
        return true;
    const CConfigurationData* configuration = GetConfigurationData();
    uint8_t ownType = 0;
    uint8_t deviceType = 0;
    // The order of the tests matters: GetLabelDeviceType fills ownType before
    // IsDeviceInterfaceType reads it, and deviceType is filled before the return below uses it. A
    // device with a session of its own is refused here, since that session reports for it.
    if (!configuration || !configuration->GetLabelDeviceType(m_clientIndex, ownType) || !IsDeviceInterfaceType(ownType) ||
        !configuration->GetLabelDeviceType(port.GetClientIndex(), deviceType) || port.GetSessionCount() != 0)
        return false;
    // Having no session is not enough: a control panel that is logged out is still refused,
    // because its type is neither a device interface nor a SIP device.
    return IsDeviceInterfaceType(deviceType) || IsSipDeviceType(deviceType);
}

void CClientConnectionHandler::ProcessDeviceStatusIndication(const uint8_t* payload)
{
    const uint16_t client = Read<uint16_t>(payload, 0);
    const uint8_t status = payload[2];
    // Null for a client number without a port. The request then changes nothing and leaves just
    // the log line at the end.
    CClientPort* port = GetClientPort(client);
    if (port && !MayReportDeviceStatus(*port)) {
        if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
            Log::Error("[%s]: DEVICE_STATUS_INDICATION for client %d refused: neither this client nor a device it serves "
                       "(%u such lines held back)",
                       SessionName(), client, heldBack);
        return;
    }
    if (port) {
        // A status outside the four known values is ignored, though it is still logged below.
        switch (status) {
        case DEVICE_LINE_ACTIVE: port->BroadcastLineState(0, 1); break;
        case DEVICE_LINE_IDLE: port->BroadcastLineState(0, 0); break;
        case DEVICE_CONNECTED: port->OnConnect(); break;
        case DEVICE_DISCONNECTED: port->OnDeviceDisconnected(); break;
        default: break;
        }
    }
    Log::Info("[%s]: Processed DEVICE_STATUS_INDICATION (Client: %d, Status: %d)", SessionName(), client, status);
}

void CClientConnectionHandler::ProcessSetCallerIdRequest(const uint8_t* payload, uint32_t length)
{
    // Both texts come from one payload. With a 7-digit number in the first 21 bytes and "Desk"
    // from byte 21 on, the number ends at its terminator and the name is "Desk". A payload of 21
    // bytes or fewer gives an empty name.
    const std::string number = ReadText8(payload, length, 0, kCallerNumberChars);
    const std::string name = ReadText8(payload, length, kCallerNumberChars, length);
    m_pClientPort->SetCallerId(name, number);
}

void CClientConnectionHandler::ProcessLogicInputStateChange(const uint8_t* payload)
{
    Log::Info("[%s]: Processing LOGIC_INPUT_STATE_CHANGE  (Input 1: %d, Input 2: %d)", SessionName(), payload[0], payload[1]);
    m_pClientPort->SetLogicInputs(payload[0], payload[1]);
}

void CClientConnectionHandler::ProcessDisconnectRequest(uint16_t labelId)
{
    const CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    Log::Info("[%s]: Processing DISCONNECT_REQUEST ... Label: '%s'", SessionName(), LabelName(*configuration, labelId));
    const LabelInfo* label = configuration->GetLabelInfo(labelId);
    if (!label)
        return;
    // A local label is served through its client port, and there the request has an effect on a
    // logged-in SIP device alone. For other local clients it does nothing.
    if (IsLocalClientLabel(*label)) {
        CClientPort* port = GetClientPort(label->labelIndex);
        if (port && IsSipDeviceType(label->labelType) && port->IsLoggedIn())
            port->RequestDisconnect();
    } else if (label->systemType == SYSTEM_TYPE_KELVO && label->labelCategory == 0) {
        // This label has no client port on this system, so the request goes out through the trunk
        // seam in the name of this client. Labels of any other system type or category are
        // ignored.
        GetTrunkSeam().sendKelvoDialRequest(m_clientIndex, labelId, nullptr);
    }
}

// Configuration records from the client.

void CClientConnectionHandler::ProcessAudioSettings(const uint8_t* payload, uint32_t length)
{
    CConfigurationData* configuration = GetConfigurationData();
    Log::Info("[%s]: Received CONFIGURATION_DATA_AUDIO_SETTINGS", SessionName());
    const uint16_t rate = Read<uint16_t>(payload, offsetof(AudioSettings, encodeSampleRate));
    // Checked before anything is stored: a record with a rate of 44100, for instance, is refused
    // whole and the client's earlier settings stay in force.
    if (rate != 8000 && rate != 16000 && rate != 32000) {
        if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
            Log::Error("[%s]: ***ERROR*** Audio Encode Sample rate invalid ... %d (%u such lines held back)", SessionName(),
                       rate, heldBack);
        return;
    }
    if (!configuration)
        return;
    // Consoles, the REST API and the failover link store the records under the exchange lock.
    std::lock_guard exchange(configuration->GetExchangeLock());
    // A record longer than AudioSettings is cut to the known part, and a shorter one is stored
    // with its own length. After a successful store the resend flag is cleared so that the panel
    // is not sent what it has just supplied. Both steps happen under the exchange lock, so a
    // change that a console stores later raises the flag again and is not lost.
    if (configuration->StoreAudioSettings(m_clientIndex, payload, std::min<size_t>(length, sizeof(AudioSettings)), false))
        configuration->TestAndClearClientResendFlag(RESEND_AUDIO_SETTINGS, m_clientIndex);
}

void CClientConnectionHandler::ProcessSelectorAssignments(const uint8_t* payload, uint32_t length)
{
    CConfigurationData* configuration = GetConfigurationData();
    Log::Info("[%s]: Processing CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS  (iSize: %d)", SessionName(), length);
    if (!configuration)
        return;
    // Held to the end of the method, so the assignments, the cleared flag and the gains taken from
    // the entries change together for everyone who stores under this lock.
    std::lock_guard exchange(configuration->GetExchangeLock());
    // A refused list ends the request here: no activity line, the resend flag left as it was, and
    // no gains taken from entries that were not accepted.
    if (!configuration->StoreSelectorAssignments(m_clientIndex, payload, length, false))
        return;
    // The panel sends its assignments as often as it likes, and logs in again at will: the activity
    // log keeps a few of its credential's lines and counts the others.
    const std::string name = Utf8(m_pClientPort->GetLabelName());
    WriteCredentialLine(m_clientIndex, CredentialLineKind::Assignment, name,
                        FormatText("[%s]: Client Configuration changed ... Selector Assignments updated", name));
    configuration->TestAndClearClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, m_clientIndex);
    if (ClientVersion().IsOlderThan(4, 2, 2, 1)) {
        TakeGainsFromSelectorEntries(payload, length);
        m_pClientPort->LoadSelectorVolumeGains();
    }
}

// Builds a gain record from the entries that carry a gain and stores it for the client. It must
// run after StoreSelectorAssignments has accepted the same payload, because the entry count and
// the offsets are taken from it without a check, and with the exchange lock held.
void CClientConnectionHandler::TakeGainsFromSelectorEntries(const uint8_t* payload, uint32_t length)
{
    SelectorVolumeGains gains{};
    int count = 0;
    const int entries = Read<int16_t>(payload, offsetof(SelectorAssignments, entryCount));
    // The count may go one past kMaxSelectorVolumeGains, which ends the loop and marks the list as
    // too long.
    for (int i = 0; i < entries && count <= kMaxSelectorVolumeGains; ++i) {
        const size_t offset = kSelectorAssignmentsHeaderSize + i * sizeof(SelectorAssignment);
        const SelectorAssignment entry = Read<SelectorAssignment>(payload, offset);
        // The low four bits are a signed gain from -8 to 7, and 0 means none. The value 0x07 gives
        // 7, 0x08 gives 8 - 16 = -8, and 0x0F gives 15 - 16 = -1. The high four bits are ignored.
        const int nibble = entry.receiveGain & 0x0F;
        if (nibble == 0)
            continue;
        if (count < kMaxSelectorVolumeGains)
            gains.gains[count] = {entry.label, static_cast<int16_t>(nibble >= 8 ? nibble - 16 : nibble)};
        ++count;
    }
    (void)length; // the list was accepted whole, so its entries lie within the payload
    // Too many gains leave the stored record untouched instead of keeping just the first ones.
    if (count > kMaxSelectorVolumeGains)
        return;
    // A count of 0 is stored too, so a list without gains clears those stored earlier.
    gains.count = static_cast<int16_t>(count);
    GetConfigurationData()->StoreSelectorVolumeGains(m_clientIndex, &gains, SelectorVolumeGainsSize(count));
}

void CClientConnectionHandler::ProcessClientOptions(const uint8_t* payload, uint32_t length)
{
    CConfigurationData* configuration = GetConfigurationData();
    Log::Info("[%s]: Received CONFIGURATION_DATA_CLIENT_OPTIONS", SessionName());
    if (!configuration)
        return;
    std::lock_guard exchange(configuration->GetExchangeLock());
    const ClientOptions* stored = configuration->GetClientOptionsBlock(m_clientIndex);
    // A record longer than ClientOptions is refused, not cut as audio settings are, and this also
    // keeps the copy below inside received.
    if (!stored || length > sizeof(ClientOptions))
        return;
    // Administrator privileges are the administrator's to give: the client's copy keeps the stored flag.
    ClientOptions received = *stored;
    // A shorter record from a client that knows fewer options overwrites the front part alone; the
    // options behind it keep their stored values.
    std::memcpy(&received, payload, length);
    // Has to follow the copy, which overwrites this flag whenever the payload reaches that far.
    received.panel.administratorPrivileges = stored->panel.administratorPrivileges;
    if (configuration->StoreClientOptions(m_clientIndex, &received, length, false))
        configuration->TestAndClearClientResendFlag(RESEND_CLIENT_OPTIONS, m_clientIndex);
}

// Labels, keys, files and sounds.

void CClientConnectionHandler::ProcessFilteredLabelListRequest(const uint8_t* payload)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    const int systemType = payload[0];
    const int systemIndex = payload[1];
    const int category = payload[2];
    Log::Info("[%s]: process CONFIGURATION_DATA_LABEL_LIST_FILTERED_REQUEST ... System Type: %d, System Index: %d, Label Category: %d",
              SessionName(), systemType, systemIndex, category);
    // The set belongs to the port and records which labels the client already has. A label in it
    // is left out, so a repeated request brings the new ones and the end message alone.
    CSharedBitSet& sent = m_pClientPort->GetLabelsSent();
    // While this is set, Push moves what exceeds kStepEntries into the backlog, so a large label
    // list does not take the room in the queue that other threads need.
    m_sendingInSteps = true;
    int labelId = -1;
    // NextLabelId moves labelId on by itself, starting from -1, and a negative result ends the
    // walk. Each continue in the loop therefore goes on with the next label.
    while (configuration->NextLabelId(labelId, systemType, systemIndex, category, false) >= 0) {
        const LabelInfo* label = configuration->GetLabelInfo(labelId);
        if (!label || sent.Test(LabelSetBit(labelId)))
            continue;
        const std::string name = label->selectorName.ToUtf8();
        // A restricted label is not entered in the sent set, so a later request delivers it once
        // the restriction is gone.
        if (configuration->IsLabelAssignmentRestricted(labelId, 1)) {
            Log::Detail("[%s]: Not sending CONFIGURATION_DATA_LABEL_LIST_UPDATE due to assignment restriction ... Selector Name: %s",
                        SessionName(), name);
            continue;
        }
        Log::Detail("[%s]: Queuing CONFIGURATION_DATA_LABEL_LIST_UPDATE (iSize: %d) ... Selector Name: %s", SessionName(),
                    sizeof *label, name);
        Push(CONFIGURATION_DATA_LABEL_LIST_UPDATE, label->labelId, label, sizeof *label);
        sent.Assign(LabelSetBit(labelId), true);
    }
    // Sent even when no label matched, so that the client learns the list is complete. It goes
    // through Push like the labels and so stays behind those that are held back.
    Push(CONFIGURATION_DATA_LABEL_LIST_FILTERED_END, kLabelListFilteredEndParameter, nullptr, 0);
    // Stepping ends before the drain. What does not fit into the queue now stays in the backlog,
    // and later turns move it on.
    m_sendingInSteps = false;
    DrainBacklog();
}

void CClientConnectionHandler::ProcessKey(uint16_t messageId, const uint8_t* payload)
{
    // Indexed by the type below, so the lines must stay in the order of the four message IDs: talk
    // on, talk off, listen on, listen off.
    static const char* const kKeyLines[] = {"[%s]: Received CONTROL_PANEL_TALK_ON (Label ID: %d)",
                                            "[%s]: Received CONTROL_PANEL_TALK_OFF (Label ID: %d)",
                                            "[%s]: Received CONTROL_PANEL_LISTEN_ON (Label: %d)",
                                            "[%s]: Received CONTROL_PANEL_LISTEN_OFF (Label: %d)"};
    // Gives 0 to 3, which relies on the four message IDs being consecutive. SetCrosspoint takes
    // this number, and it also selects the sound: the sound events from SOUND_SELECTOR_TALK_ON on
    // must follow the same order.
    const int type = messageId - CONTROL_PANEL_TALK_ON;
    const uint16_t labelId = Read<uint16_t>(payload, 0);
    Log::Info(kKeyLines[type], SessionName(), labelId);
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    {
        // Consoles change the labels meanwhile; the crosspoint's log line names the key's.
        std::lock_guard exchange(configuration->GetExchangeLock());
        m_pClientPort->SetCrosspoint(type, labelId);
    }
    // Runs after the lock is released, so consoles do not wait for the sound to be started.
    if (configuration->IsPlaySelectorActivationMessages(m_clientIndex))
        m_pClientPort->PlaySoundEvent(SOUND_SELECTOR_TALK_ON + type);
}

// Every request is answered. If the name is refused or the file cannot be read, the answer is the
// header alone with fileSize 0, so the client is not left waiting.
void CClientConnectionHandler::ProcessUserInterfaceFileRequest(const uint8_t* payload, uint32_t length)
{
    // Read without a limit of its own so that an overlong name is recognised and refused below;
    // cutting it here could turn it into the name of a different file.
    const std::u16string requested = ReadText16(payload, length, 0, length);
    const std::string name = Utf8(requested);
    Log::Info("[%s] CLIENT_USER_INTERFACE_FILE_REQUEST ... Filename: %s", SessionName(), PeerTextForLog(name));
    UserInterfaceFileResponseHeader header{};
    // The answer names the file it belongs to. A name beyond the field is cut here for the echo,
    // and the same request is then refused by the length test.
    header.fileName.Set(std::u16string_view(requested).substr(0, kUserInterfaceFileNameChars));
    std::string bytes;
    // The name comes from the client: only a plain name inside the folder is read.
    if (requested.size() > kUserInterfaceFileNameChars || !IsPlainFileName(name)) {
        if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
            Log::Error("[%s] ***ERROR*** Invalid requested file name ... File Name: %s (%u such lines held back)",
                       SessionName(), PeerTextForLog(name), heldBack);
    } else if (!ReadDataFile(name, GraphicsFolder(), kClientFileMaxBytes, bytes)) {
        Log::Info("[%s] ***ERROR*** Unable to open requested file ... File Name: %s\\%s", SessionName(), GraphicsFolder(),
                  PeerTextForLog(name));
        // Makes the answer carry size 0 whatever the failed read left in the buffer.
        bytes.clear();
    }
    header.fileSize = static_cast<uint32_t>(bytes.size());
    // Header and file content travel as one message, the content directly behind the header.
    std::vector<uint8_t> message(sizeof header + bytes.size());
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + sizeof header, bytes.data(), bytes.size());
    Push(CLIENT_USER_INTERFACE_FILE_RESPONSE, 0, message.data(), message.size());
}

void CClientConnectionHandler::ProcessSelectorVolumeGain(const uint8_t* payload, uint32_t length)
{
    const int16_t labelId = Read<int16_t>(payload, 0);
    // A signed change and not a new volume: 0xFFFE, for example, is read as -2. The length
    // parameter appears in the log line alone, as MinimumPayload already ensures these four bytes.
    const int16_t delta = Read<int16_t>(payload, 2);
    Log::Info("[%s] CONTROL_PANEL_SELECTOR_VOLUME_GAIN ... LabelId: %d, VolumeDelta: %d, length: %d", SessionName(), labelId,
              delta, length);
    m_pClientPort->ChangeSelectorVolume(labelId, delta);
}

// Answers with the sound file that belongs to an event ID. Unlike ProcessUserInterfaceFileRequest
// it sends nothing when the ID is unknown or the file cannot be read; the panel then gets no
// response at all.
void CClientConnectionHandler::ProcessSoundResourceRequest(uint16_t soundEventId)
{
    // The client chooses an ID and not a name, so the plain-name check of the other file request
    // has no place here. An ID without a file gives null.
    const char* fileName = SoundFileNameFromId(soundEventId);
    if (!fileName) {
        if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
            Log::Error("[%s] ***ERROR*** Invalid Sound Resource ID ... Resource ID: %d (%u such lines held back)",
                       SessionName(), soundEventId, heldBack);
        return;
    }
    std::string bytes;
    const bool read = ReadDataFile(fileName, SoundFolder(), kClientFileMaxBytes, bytes);
    Log::Info("[%s] CONTROL_PANEL_SOUND_RESOURCE_REQUEST ... Resource ID: %d, Filename: %s, Filesize: %d", SessionName(),
              soundEventId, fileName, read ? bytes.size() : 0);
    if (!read) {
        if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
            Log::Error("[%s] ***ERROR*** Unable to open requested file ... File Name: %s\\%s (%u such lines held back)",
                       SessionName(), SoundFolder(), fileName, heldBack);
        return;
    }
    SoundResourceResponseHeader header{};
    header.fileName.Set(Utf8ToUtf16(fileName));
    header.fileSize = static_cast<uint32_t>(bytes.size());
    // Two zero bytes follow the content and are not counted in fileSize: a file of 1000 bytes
    // makes a message of the header plus 1002 bytes.
    std::vector<uint8_t> message(sizeof header + bytes.size() + 2, 0);
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + sizeof header, bytes.data(), bytes.size());
    Push(CONTROL_PANEL_SOUND_RESOURCE_RESPONSE, soundEventId, message.data(), message.size());
}

void CClientConnectionHandler::ProcessPlaySound(uint16_t soundEventId)
{
    const CConfigurationData* configuration = GetConfigurationData();
    // The low-battery alert is the one event a panel can have played by this message, and the
    // client's option for battery messages must be on as well. Other requests are dropped without
    // a log line.
    if (soundEventId != SOUND_LOW_BATTERY_ALERT_DISPLAYED || !configuration ||
        !configuration->IsPlayBatteryStatusMessages(m_clientIndex))
        return;
    m_pClientPort->GetSoundPlayers().PlayOnce(CClientSoundPlayers::PLAYER_REQUESTED, SoundFileNameFromId(soundEventId));
}

// Party-line membership, edited from a panel.

void CClientConnectionHandler::ProcessPartyLineMembershipRequest(uint16_t partyLineLabel)
{
    const CConfigurationData* configuration = GetConfigurationData();
    if (!configuration || !HasAdministratorPrivileges("ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST"))
        return;
    Log::Info("[%s]: Processing ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST for '%s'", SessionName(), LabelName(*configuration, partyLineLabel));
    const std::vector<uint8_t> reply = m_partyLineEditor.Read(*configuration, partyLineLabel);
    Push(ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE, 0, reply.data(), reply.size());
}

void CClientConnectionHandler::ProcessPartyLineMembershipUpdate(uint16_t partyLineLabel, const uint8_t* payload, uint32_t length)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration || !HasAdministratorPrivileges("ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE"))
        return;
    Log::Info("[%s]: Processing ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE for '%s'", SessionName(), LabelName(*configuration, partyLineLabel));
    // The minimum length covers just the head, so Update is given the full length to judge the
    // rest. The activity line is written when it reports success.
    if (m_partyLineEditor.Update(*configuration, partyLineLabel, payload, length, SessionName())) {
        const std::string name = Utf8(m_pClientPort->GetLabelName());
        WriteCredentialLine(m_clientIndex, CredentialLineKind::Change, name,
                            FormatText("[%s]: System Configuration changed ... '%s' Party Line Membership updated", name,
                                       LabelName(*configuration, partyLineLabel)));
    }
}

// Every turn of a bound session.

void CClientConnectionHandler::SendPendingVoiceActivity()
{
    // Works over several turns. The first turn with the state pending starts the timer, turns
    // within the next 1000 ms do nothing, and the first turn after that sends the states once and
    // clears the pending flag.
    if (!m_voiceActivityPending)
        return;
    if (!m_voiceActivityTimer.IsActive()) {
        m_voiceActivityTimer.Start(kVoiceActivityDelayMs);
    } else if (m_voiceActivityTimer.IsExpired()) {
        SendLabelVoiceActivityStates(m_clientIndex);
        m_voiceActivityPending = false;
        m_voiceActivityTimer.Stop();
    }
}

bool CClientConnectionHandler::IsRecordResendWaiting(const CConfigurationData& configuration) const
{
    // With the interval over, a changed record goes out in the next ResendChangedRecords, so
    // nothing is waiting for time to pass.
    if (m_recordResendTimer.IsExpired())
        return false;
    for (int flag = 0; flag < kClientResendFlagCount; ++flag)
        if (IsRecordResendFlag(flag) && configuration.IsClientResendFlagSet(flag, m_clientIndex))
            return true;
    return false;
}

// Looks for a due flag without the lock, then takes the lock and handles the flags in a fixed
// order, audio first and records after. A flag is cleared before its record is sent, so a change
// that arrives later raises it again and causes another send.
bool CClientConnectionHandler::ResendChangedRecords(CConfigurationData& configuration)
{
    // A record's flag stays set until its interval has passed, when the record goes as it stands then.
    const bool recordsDue = m_recordResendTimer.IsExpired();
    // The timer's state is taken once for the whole call. When take restarts the timer for the
    // first record, the other flagged records still count as due and go in the same turn.
    const auto due = [&](int flag) { return recordsDue || !IsRecordResendFlag(flag); };
    // Looked at every turn: the lock is taken only when something is to be sent.
    bool pending = false;
    for (int flag = 0; flag < kClientResendFlagCount && !pending; ++flag)
        pending = due(flag) && configuration.IsClientResendFlagSet(flag, m_clientIndex);
    if (!pending)
        return true;
    // Consoles, the REST API and the failover link store the records under the exchange lock.
    std::unique_lock exchange(configuration.GetExchangeLock());
    bool resent = false;
    // Tests whether the flag is due before clearing it; the other way round, a record that has to
    // wait would lose its flag and never be sent.
    const auto take = [&](int flag) {
        if (!due(flag) || !configuration.TestAndClearClientResendFlag(flag, m_clientIndex))
            return false;
        // The first record of the turn starts the interval for all of them. If audio settings and
        // client options are flagged at 0 ms, both go at once; a change at 300 ms keeps its flag
        // until 1000 ms have passed.
        if (IsRecordResendFlag(flag) && !resent) {
            resent = true;
            m_recordResendTimer.Start(kRecordResendIntervalMs);
        }
        return true;
    };
    if (take(RESEND_RESOLVE_AUDIO)) {
        m_pClientPort->MarkSourcesDirty();
        Log::Detail("[%s]: Set to Resolve Audio", SessionName());
    }
    if (take(RESEND_REINITIALIZE_AUDIO)) {
        Log::Detail("[%s]: Re-initializing Audio", SessionName());
        const AudioSettings* settings = configuration.GetAudioSettingsBlock(m_clientIndex);
        // Settings that now demand encryption shut out a client whose application cannot encrypt:
        // returning false closes the session, and the remaining flags are not handled.
        if (settings && settings->encryptionMethod != 0 && !IsEncryptionSupported(m_applicationId, m_applicationVersion)) {
            Log::Detail("[%s]: Encryption incompatibility: Client Login Privelege suspended", SessionName());
            return false;
        }
        // Stopping the audio threads waits for their workers: not under the lock.
        exchange.unlock();
        // Other threads can change records while the lock is open, so no pointer into the
        // configuration obtained before this point may be used after it. The sends below fetch
        // their blocks anew.
        m_pClientPort->ReinitializeAudio();
        exchange.lock();
    }
    const CSoftwareVersion version = ClientVersion();
    if (take(RESEND_AUDIO_SETTINGS))
        SendAudioSettings(configuration);
    if (take(RESEND_CLIENT_OPTIONS)) {
        SendClientOptions(configuration, version);
        // The timeout is also a setting of this connection, so a changed option takes effect on
        // the running session and not just at the next login.
        if (const ClientOptions* options = configuration.GetClientOptionsBlock(m_clientIndex))
            m_receiveTimeout = options->panel.connectionTimeout;
    }
    if (take(RESEND_SELECTOR_ASSIGNMENTS)) {
        // Done for every kind of client, since the gains the port holds belong to the selectors
        // that have just changed.
        m_pClientPort->LoadSelectorVolumeGains();
        if (!configuration.IsControlPanelLabel(m_clientIndex)) {
            m_pClientPort->ReapplyAutomaticCrosspoints();
        } else if (!version.IsOlderThan(2, 3, 0, 0)) {
            // The labels go ahead of the assignments that refer to them.
            SendSelectorLabels(configuration);
            SendSelectorAssignments(configuration, version);
        }
    }
    if (take(RESEND_SELECTOR_VOLUME_GAINS)) {
        if (const SelectorVolumeGains* gains = configuration.GetSelectorVolumeGains(m_clientIndex)) {
            // The stored count is limited before it becomes a size, so the bytes queued stay
            // within the record: a count of -1 is sized as 0, and one above the maximum as
            // kMaxSelectorVolumeGains.
            const size_t length = SelectorVolumeGainsSize(std::clamp<int>(gains->count, 0, kMaxSelectorVolumeGains));
            Log::Info("[%s]: Queuing CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS (Size: %d)", SessionName(), length);
            Push(CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS, 0, gains, length);
        }
    }
    if (take(RESEND_CREDENTIALS)) {
        if (const LoginCredentials* credentials = configuration.GetCredentials(m_clientIndex))
            Push(CONFIGURATION_DATA_CLIENT_CREDENTIALS, 0, credentials, sizeof *credentials);
    }
    if (take(RESEND_USER_INTERFACE_SETTINGS))
        SendUserInterfaceSettings(configuration, version);
    return true;
}
