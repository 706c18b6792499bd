// Signals of one client besides audio: call notifications to panels, activation requests to
// device interfaces and SIP devices, caller IDs on lines, talk releases and line states to
// panels, dial sequences and battery warnings: the signalling part of CClientPort.

#include "hallisto/core/clients/clientport.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/soundevents.h"
#include "hallisto/core/serviceseams.h"
#include "common/clientmessages.h"
#include "platform/text.h"

#include <cstring>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_CLIENT_PORT>;

/** Longest dial sequence passed to a trunked matrix. */
constexpr size_t kTrunkDialSequenceChars = 50;
/** RELEASE_REMOTE_TALK_REQUEST's reason when a client asks for its own talkers to be released. */
constexpr uint8_t kReleaseReasonOwnRequest = 3;
// Together with the test for multiples of 5 these limits leave the six warning levels 5, 10, 15,
// 20, 25 and 30.
constexpr int kLowestBatteryWarning = 5;
constexpr int kHighestBatteryWarning = 30;
constexpr uint8_t kBatteryDischarging = 1;
constexpr uint8_t kBatteryCharging = 2;
// As the last level this means that nothing has been reported yet. The first report on battery is
// then stored as a starting point and plays no warning.
constexpr uint8_t kNoBatteryLevel = 255;

std::string Utf8(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

std::u16string LabelName(const CConfigurationData& configuration, int labelId)
{
    return configuration.LabelDisplayName(labelId, 0, true);
}

} // namespace

// Call notification and activation requests.

void CClientPort::SendCallNotification(int callerLabelId, bool on)
{
    CConfigurationData* configuration = GetConfigurationData();
    // A notification for a client that is not logged in is dropped, not kept for its login.
    if (!IsLoggedIn() || !IsLabelId(callerLabelId) || !configuration)
        return;
    const uint16_t bit = LabelSetBit(callerLabelId);
    if (IsBrowserClient()) {
        // Only the latest state for each caller is kept for a browser client. An on that is
        // followed by an off before the set is read leaves nothing to show.
        m_pendingCallNotifications.Assign(bit, on);
        return;
    }
    const std::string name = Utf8(GetLabelName());
    const std::string caller = Utf8(LabelName(*configuration, callerLabelId));
    Log::Info("[%s]: Sending Call Notification %s ... Label: '%s'", name, on ? "On" : "Off", caller);
    // A panel learns a caller's label, and may get a talk selector for it, once per login.
    if (!GetClientVersion().IsOlderThan(2, 3, 0, 0) && m_labelsSent.Assign(bit, true)) {
        if (const LabelInfo* label = configuration->GetLabelInfo(callerLabelId)) {
            // The label is queued ahead of the notification, so the panel already knows the caller
            // when CALL_NOTIFICATION_ON arrives with nothing but its ID.
            m_queue.PushCopy(CONFIGURATION_DATA_LABEL_LIST_UPDATE, static_cast<uint16_t>(callerLabelId), label, sizeof *label);
            Log::Detail("[%s]: Queuing CONFIGURATION_DATA_LABEL_LIST_UPDATE ... Label: '%s'", name, caller);
        }
        AssignTalkSelectorForCaller(callerLabelId);
    }
    const uint16_t caller16 = static_cast<uint16_t>(callerLabelId);
    m_queue.PushCopy(on ? CALL_NOTIFICATION_ON : CALL_NOTIFICATION_OFF, 0, &caller16, sizeof caller16);
}

// Gives a panel a talk selector for a caller it has none for, if its options and version allow
// that, and queues the whole new list. The configuration is used unchecked, so the caller must
// have made sure that there is one.
void CClientPort::AssignTalkSelectorForCaller(int callerLabelId)
{
    CConfigurationData* configuration = GetConfigurationData();
    const ClientOptions* options = configuration->GetClientOptionsBlock(m_clientIndex);
    if (!options || !(options->panel.reconnectFlags & PANEL_RECONNECT_ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION) ||
        !AcceptsAssignedTalkSelector() || configuration->FindSelector(m_clientIndex, callerLabelId, SELECTOR_MODE_TALK) >= 0)
        return;
    // InsertSelector reports the chosen place through position. If it is still negative no
    // selector was added, and the unchanged list is not sent.
    int position = -1;
    configuration->InsertSelector(m_clientIndex, position, callerLabelId, SELECTOR_MODE_TALK);
    if (position < 0)
        return;
    const std::string name = Utf8(GetLabelName());
    Log::Detail("[%s]: Added Selector Assignment for Label: '%s'", name, Utf8(LabelName(*configuration, callerLabelId)));
    // The list goes out here; the session's own resend would only repeat it.
    configuration->TestAndClearClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, m_clientIndex);
    size_t length = 0;
    if (const SelectorAssignments* list = configuration->GetSelectorAssignmentsBlock(m_clientIndex, &length)) {
        Log::Detail("[%s]: Queuing CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS (iSize: %d)", name, length);
        m_queue.PushCopy(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0, list, static_cast<int32_t>(length));
    }
}

// Tells by platform and version whether the panel takes a selector assigned this way. The iOS and
// Android ranges also have an upper end: Android 3.4.2 is accepted and 3.4.3 is not, while the
// desktop platforms have only a lowest version. Other platforms are refused.
bool CClientPort::AcceptsAssignedTalkSelector() const
{
    const CSoftwareVersion version = GetClientVersion();
    switch (version.m_platform) {
    case PLATFORM_IOS:
        return version.m_major == 3 &&
               (version.m_minor == 0 || (version.m_minor == 1 && version.m_sub == 0 && version.m_build <= 26));
    case PLATFORM_ANDROID:
        return version.m_major == 3 && (version.m_minor <= 3 || (version.m_minor == 4 && version.m_sub <= 2));
    case PLATFORM_MAC:
    case PLATFORM_LINUX: return !version.IsOlderThan(3, 2, 0, 0);
    case PLATFORM_WINDOWS_X86: return !version.IsOlderThan(4, 0, 0, 8);
    default: return false;
    }
}

// Keeps the set of labels that want this device active and derives one request flag from it.
// Repeating an on or an off for the same label does not upset it, as the labels are kept as bits
// and not as a count.
void CClientPort::SetInterfaceActivationRequest(int requestorLabelId, bool on)
{
    const CConfigurationData* configuration = GetConfigurationData();
    if (!IsLabelId(requestorLabelId) || !configuration)
        return;
    const uint16_t bit = LabelSetBit(requestorLabelId);
    if (on) {
        if (m_activationRequestors.IsEmpty())
            m_interfaceActivationRequested.store(1, std::memory_order_release);
        m_activationRequestors.Assign(bit, true);
    } else {
        m_activationRequestors.Assign(bit, false);
        // The flag falls only with the last requestor. If two clients talk to the device and one
        // stops, the request stays up for the other.
        if (m_activationRequestors.IsEmpty())
            m_interfaceActivationRequested.store(0, std::memory_order_release);
    }
    Log::Info("[%s]: Set Interface Activation Request %s ... Requestor: %s", Utf8(configuration->GetClientLoginName(m_clientIndex)),
              on ? "On" : "Off", Utf8(LabelName(*configuration, requestorLabelId)));
    // SIP devices keep the request for their line, which reads it.
    WakeSipLine();
    // Device interfaces get a message for each requestor that comes or goes, not just when the
    // flag changes, so they can follow who is calling.
    if (IsDeviceInterfaceType(GetDeviceType())) {
        const uint16_t requestor = static_cast<uint16_t>(requestorLabelId);
        m_queue.PushCopy(on ? CALL_NOTIFICATION_ON : CALL_NOTIFICATION_OFF, 0, &requestor, sizeof requestor);
    }
}

// Caller IDs.

void CClientPort::SetCallerId(std::string_view name, std::string_view number)
{
    CConfigurationData* configuration = GetConfigurationData();
    // The first caller ID stays until it is cleared. A second one would save the first caller's
    // name as the label name, and the real name could not be restored.
    if (IsCallerIdSet() || !configuration)
        return;
    SaveLabelName(GetLabelName());
    const ClientOptions* options = configuration->GetClientOptionsBlock(m_clientIndex);
    const bool showNumber = options && IsSipDeviceType(GetDeviceType()) && (options->sip.sipFlags & SIP_FLAG_USE_PHONE_NUMBER_AS_CALLER_ID);
    const std::u16string text = Utf8ToUtf16(showNumber ? number : name);
    // The name is cut to kLoginNameChars UTF-16 units to respect the length limit of the label
    // field.
    configuration->SetLabelSelectorName(m_clientIndex, 1, std::u16string_view(text).substr(0, kLoginNameChars));
    m_callerIdSet.store(1, std::memory_order_release);
    Log::Info("[%s]: Set Caller ID ... Name: '%s', Phone #: '%s'", Utf8(configuration->GetClientLoginName(m_clientIndex)), name, number);
}

void CClientPort::ClearCallerId()
{
    CConfigurationData* configuration = GetConfigurationData();
    // The exchange lets only one call restore the name and makes a clear without a caller ID do
    // nothing. It comes first in the test, so the flag falls even if there is no configuration.
    if (!m_callerIdSet.exchange(0, std::memory_order_acq_rel) || !configuration)
        return;
    const std::u16string saved = GetSavedLabelName();
    configuration->SetLabelSelectorName(m_clientIndex, 1, std::u16string_view(saved).substr(0, kLoginNameChars));
    Log::Info("[%s]: Clear Caller ID", Utf8(configuration->GetClientLoginName(m_clientIndex)));
}

// Talk releases and dial sequences.

void CClientPort::SendReleaseRemoteTalk()
{
    const CConfigurationData* configuration = GetConfigurationData();
    const int labelId = GetLabelId();
    if (!configuration || labelId < 0)
        return;
    // The request goes to all online panels, whether they talk to this client or not. The walk
    // uses a copy, so logins and logouts meanwhile do not disturb it.
    const CBitSet online = GetOnlineClients().Copy();
    for (int16_t client = -1; online.NextSet(client) >= 0;) {
        CClientPort* port = GetClientPort(client);
        if (!port || !configuration->IsControlPanelLabel(client))
            continue;
        const ReleaseRemoteTalkRequest request{client, static_cast<uint16_t>(labelId), kReleaseReasonOwnRequest, 0};
        port->GetQueue().PushCopy(RELEASE_REMOTE_TALK_REQUEST, 0, &request, sizeof request);
    }
}

// Sends digits to the line behind a label: over the trunk for a label of a trunked matrix,
// otherwise to the port of a local SIP line that is logged in. Any other destination is ignored
// without a message.
void CClientPort::ProcessDialSequence(int destinationLabelId, std::u16string_view sequence)
{
    const CConfigurationData* configuration = GetConfigurationData();
    const LabelInfo* label = configuration ? configuration->GetLabelInfo(configuration->NormalizeLabelId(destinationLabelId)) : nullptr;
    if (!label)
        return;
    std::string digits = Utf16ToUtf8(sequence);
    if (label->systemType == SYSTEM_TYPE_KELVO) {
        TruncateUtf8(digits, kTrunkDialSequenceChars);
        GetTrunkSeam().sendKelvoDialRequest(m_clientIndex, label->labelId, digits.c_str());
        return;
    }
    if (!IsLocalClientLabel(*label))
        return;
    CClientPort* line = GetClientPort(label->labelIndex);
    const uint8_t type = label->labelType;
    if (!line || !line->IsLoggedIn() ||
        (type != kSipTelephoneInterfaceType && type != kSipDirectIpTrunkType && type != kSipRegisteredTrunkType))
        return;
    if (!line->SetPendingDialSequence(digits))
        Log::Error("[%s]: ***ERROR*** Dial sequence of %d characters too long for the line ... Destination: %s",
                   Utf8(GetLabelName()), digits.size(), Utf8(LabelName(*configuration, label->labelId)));
}

bool CClientPort::SetPendingDialSequence(std::string_view digits)
{
    // A cut sequence would dial another number: one that does not fit is not dialled at all.
    if (digits.size() >= kDialSequenceChars)
        return false;
    {
        std::lock_guard lock(m_dialSequenceLock);
        // Old digits are wiped first, since only the new length is copied. Writing 12 over 4711
        // would otherwise be read back as 1211. A sequence not yet taken is replaced, and the size
        // test leaves room for the closing zero.
        m_pendingDialSequence.fill(0);
        std::memcpy(m_pendingDialSequence.data(), digits.data(), digits.size());
    }
    // The line is woken after the lock is released, so it does not have to wait for it when it
    // takes the sequence.
    WakeSipLine();
    return true;
}

std::string CClientPort::TakePendingDialSequence()
{
    // Reading and clearing happen under one lock, so a sequence is handed out once and one set in
    // between cannot be lost. An empty result means that there is nothing to dial.
    std::lock_guard lock(m_dialSequenceLock);
    std::string sequence(m_pendingDialSequence.data(), strnlen(m_pendingDialSequence.data(), m_pendingDialSequence.size()));
    m_pendingDialSequence.fill(0);
    return sequence;
}

// Battery warnings.

void CClientPort::ReportBatteryLevel(uint8_t level, uint8_t state)
{
    if (state == kBatteryCharging) {
        // The level while charging becomes the new reference. After charging from 10 to 80 the
        // warnings at 30 and below can therefore sound again.
        m_lastBatteryLevel.store(level, std::memory_order_relaxed);
        return;
    }
    if (state != kBatteryDischarging)
        return;
    const uint8_t last = m_lastBatteryLevel.load(std::memory_order_relaxed);
    // On battery only a falling level counts, so a level that is reported repeatedly or wavers
    // upwards does not repeat its warning.
    if (last != kNoBatteryLevel && level >= last)
        return;
    // The level is stored before the settings are tested, so the reference stays right even while
    // warnings are switched off.
    m_lastBatteryLevel.store(level, std::memory_order_relaxed);
    const CConfigurationData* configuration = GetConfigurationData();
    if (last == kNoBatteryLevel || !configuration || level % 5 != 0 || level < kLowestBatteryWarning ||
        level > kHighestBatteryWarning || !configuration->IsPlayBatteryStatusMessages(m_clientIndex))
        return;
    // Each warning level has its own bit in the system options and its own sound. Level 5 uses bit
    // 0 and sound 2, level 20 uses bit 3 and sound 5, and level 30 uses bit 5 and sound 7.
    if (configuration->GetSystemOptions().batteryLevelMessages & (1u << (level / 5 - 1)))
        m_players.PlayOnce(CClientSoundPlayers::PLAYER_BATTERY, SoundFileNameFromId(level / 5 + 1));
}
