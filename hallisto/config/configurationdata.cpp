/*
 * Sets up the system's configuration with its defaults, hands out its records by index, and tells
 * the rest of the program what changed. A change goes through one of the Mark methods, which
 * raises a flag for each active subscriber slot, calls the wakes set for it and, for labels and
 * selector volumes, schedules a save. Subscribers later test and clear their own flags, while the
 * saver takes the save once its due time is reached. Flags and due time are atomics; the lists of
 * wakes have their own locks. The wake hooks are process-wide.
 */
#include "hallisto/config/configurationdata.h"

#include "hallisto/config/soundevents.h"
#include "common/credentialkey.h"
#include "common/wakehook.h"
#include "platform/clock.h"

#include <atomic>
#include <cstring>

namespace {

// Not owned here: replacing the pointer deletes nothing. The release store and acquire load let a
// thread that sees the pointer also see the finished object behind it.
std::atomic<CConfigurationData*> g_pConfigurationData{nullptr};
CWakeHook<int> g_clientChangeWake;
CWakeHook<> g_saveScheduledWake;
CWakeHook<int> g_clientLabelChangeWake;

// An entry with a null wake is free; context is the key by which a listener is found again and
// removed.
struct SystemOptionsListener {
    CConfigurationData::SystemOptionsWake wake = nullptr;
    void* context = nullptr;
};
constexpr size_t kSystemOptionsListeners = 8;
std::mutex g_systemOptionsWakeLock; // the listeners, and their calls, so none runs once removed
SystemOptionsListener g_systemOptionsListeners[kSystemOptionsListeners];

constexpr uint16_t kBitsPerClientSet = kClientCount;

}  // namespace

CConfigurationData* GetConfigurationData()
{
    return g_pConfigurationData.load(std::memory_order_acquire);
}

void SetConfigurationData(CConfigurationData* configuration)
{
    g_pConfigurationData.store(configuration, std::memory_order_release);
}

std::string CredentialPayerOf(int client)
{
    if (const CConfigurationData* configuration = GetConfigurationData())
        return configuration->CredentialPayer(client);
    return client < 0 ? CCredentialKey::SystemAdministrator() : CCredentialKey::Payer(client, 0);
}

// Autosave starts off, so that setters called by SetDefaults cannot schedule a save of bare
// defaults. The records are zeroed before SetDefaults runs, as that leaves many fields untouched.
CConfigurationData::CConfigurationData(std::string soundFolder)
    : m_fixedGroupMembers(kFixedGroupCount, CBitSet(kBitsPerClientSet)),
      m_forcedListens(kClientCount, CBitSet(kBitsPerClientSet)),
      m_blockedListens(kClientCount, CBitSet(kBitsPerClientSet)),
      m_nearbyListens(kClientCount, CBitSet(kBitsPerClientSet)),
      m_autosave(false),
      m_saveDueTime(kNoSavePending),
      m_lastRtpAudioPort(0),
      m_soundFolder(std::move(soundFolder))
{
    for (auto& block : m_changeBlocks)
        for (auto& flag : block)
            flag.store(0, std::memory_order_relaxed);
    for (auto& active : m_changeSlotActive)
        active.store(0, std::memory_order_relaxed);
    for (auto& flags : m_clientResendFlags)
        for (auto& flag : flags)
            flag.store(0, std::memory_order_relaxed);

    std::memset(&m_systemOptions, 0, sizeof m_systemOptions);
    std::memset(&m_masterCredentials, 0, sizeof m_masterCredentials);
    std::memset(m_credentials, 0, sizeof m_credentials);
    for (int client = 0; client < kClientCount; ++client)
        m_credentials[client].clientIndex = static_cast<int16_t>(client);
    m_credentialsCount = 0;
    std::memset(m_audioSettings, 0, sizeof m_audioSettings);
    std::memset(m_clientOptions, 0, sizeof m_clientOptions);
    std::memset(m_selectorAssignments, 0, sizeof m_selectorAssignments);
    std::memset(&m_audioSettingsTemplate, 0, sizeof m_audioSettingsTemplate);
    std::memset(&m_sipOptionsTemplate, 0, sizeof m_sipOptionsTemplate);
    std::memset(&m_panelOptionsTemplate, 0, sizeof m_panelOptionsTemplate);
    std::memset(&m_defaultSelectorAssignments, 0, sizeof m_defaultSelectorAssignments);
    std::memset(m_imageNames, 0, sizeof m_imageNames);
    std::memset(m_szPrimaryServerIpAddress, 0, sizeof m_szPrimaryServerIpAddress);

    SetDefaults();
    // Autosave goes on last, once any due time set meanwhile is dropped.
    m_saveDueTime.store(kNoSavePending);
    m_autosave.store(true);
}

CConfigurationData::~CConfigurationData() = default;

// Only the interface settings are cleared first; in the other records, fields not named here keep
// their values. The audio, panel, SIP and selector defaults go into the templates, not into the
// clients' own records.
void CConfigurationData::SetDefaults()
{
    UserInterfaceSettings& ui = m_userInterfaceSettings;
    std::memset(&ui, 0, sizeof ui);
    ui.topBorderBackgroundColor = 0xFF400000;
    ui.bottomBorderBackgroundColor = 0xFF400000;
    ui.selectorWindowBackgroundColor = 0x00000000;
    ui.selectorVerticalSpacing = 4;
    ui.selectorHorizontalSpacing = 4;
    ui.selectorNormalTextForegroundColor = 0xFF000000;
    ui.selectorNormalTextBackgroundColor = 0x00000000;
    ui.selectorIlluminatedTextForegroundColor = 0xFF000000;
    ui.selectorIlluminatedTextBackgroundColor = 0xFFFFFFFF;
    ui.selectorDisabledTextForegroundColor = 0xFFAAAAAA;
    ui.selectorDisabledTextBackgroundColor = 0x00000000;

    SetPrimaryServerIpAddress(0);

    SystemOptions& system = m_systemOptions;
    system.primaryServerAudioPort = 1000;
    system.audioMixSampleRate = 32000;
    system.primaryServerDataPort = 1000;
    system.secondaryServerDataPort = 1000;
    system.audioOutputLevelGainStep = 3;
    system.secondaryServerAudioPort = 1000;
    system.primaryServerSipPort = 5060;
    system.failoverDataPort = 1001;
    system.trunkMasterPort = 27415;
    system.value116 = 1002;
    system.trunkMasterBackupPort = 27415;
    system.geoMappingServerPort = 8090;
    system.systemFlags = SYSTEM_FLAG_SIP_DOMAIN_AUTHENTICATION | SYSTEM_FLAG_BIT3;
    system.tifMasterPort = 27415;
    system.tifMasterBackupPort = 27415;
    system.configurationArchiveInterval = 24;
    system.sipRegistrationExpirationDelay = 5;
    system.webServerHttpPort = 80;
    system.webServerHttpsPort = 443;
    // Both 0 reads as 81 and 444: a fresh installation serves browser panels at once.
    system.webServerWsPort = 81;
    system.webServerWssPort = 444;
    SetClientConnectSound(SOUND_CLIENT_CONNECT);
    SetClientDisconnectSound(SOUND_CLIENT_DISCONNECT);
    for (auto& port : system.delecDataPort)
        port = 6551;
    system.iceServerHostName.Set("stun.l.google.com:19302");

    m_masterCredentials.clientIndex = -1;
    m_masterCredentials.loginName.Set(u"admin");

    AudioSettings& audio = m_audioSettingsTemplate;
    audio.audioCodec = 1;
    audio.encodeSampleRate = 32000;
    audio.silenceSuppressionTime = 1000;
    audio.packetResequencerDepth = 2;
    audio.clientValue10 = 360;
    audio.framesPerPacket = 1;
    audio.agcEnable = 1;
    audio.variableBitRate = 1;
    audio.jitterBufferSize = 20;
    audio.clientValue22 = 200;
    audio.echoCancellationTailLength = 100;
    audio.captureBufferSize = 20;

    PanelClientOptions& panel = m_panelOptionsTemplate.panel;
    panel.voiceActivityDetectionTimeByte = 100;
    panel.displayFlags = PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION | PANEL_DISPLAY_AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION;
    panel.reconnectFlags = PANEL_RECONNECT_ALWAYS_RESTORE_LISTENS | PANEL_RECONNECT_ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION;
    panel.restoreTalkTimeAfterDisconnect = 120;
    panel.restoreListenTimeAfterDisconnect = 600;
    panel.voiceActivityDetectionTime = 100;
    panel.connectionTimeout = 3500;

    SipClientOptions& sip = m_sipOptionsTemplate.sip;
    sip.userNamePrefix = '*';
    sip.inboundSession = 0x11;    // ON_CALL_RECEIVED, ON_FORCED_DISCONNECT
    sip.outboundSession = 0x22;   // ON_TALK_SELECTOR_ACTIVATION, ON_TALK_SELECTOR_DEACTIVATION
    sip.sipFlags = SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST | SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION;
    sip.voiceActivityDetectionTime = 100;
    sip.registrationExpirationTime = 300;
    sip.rtpKeepAliveMethod = 1;
    sip.rtpKeepAlivePayloadType = 121;

    SelectorAssignments& list = m_defaultSelectorAssignments;
    list.activationLabel = -1;
    list.selectorsPerRow = 10;
}

// Change tracking.

void CConfigurationData::MarkConfigurationChanged(int changeType, int index)
{
    if (changeType == CHANGE_SYSTEM_OPTIONS)
        WakeSystemOptionsListeners();
    // A client's sessions end when its login name or password changes, the administrator's with the master's.
    if (changeType == CHANGE_CREDENTIALS && IsClientIndex(index))
        g_clientLabelChangeWake(index);
    // The administrator has no client index, so the wake gets kDefaultTemplateIndex and its
    // receiver must be ready for it.
    if (changeType == CHANGE_MASTER_CREDENTIALS)
        g_clientLabelChangeWake(kDefaultTemplateIndex);
    // A negative offset means that no flag exists for this type and index; the wakes above have
    // gone out all the same.
    int offset = ChangeFlagOffset(changeType, index);
    if (offset < 0)
        return;
    // Flags go up before the wakes below, so that a woken subscriber finds its flag. An inactive
    // slot records nothing.
    for (int slot = 0; slot < kChangeSubscriberSlotCount; ++slot)
        if (m_changeSlotActive[slot].load(std::memory_order_acquire))
            m_changeBlocks[slot][offset].store(1, std::memory_order_release);
    if (m_changeWakeCount.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard lock(m_changeWakeLock);
    // Each active slot with a wake is called, whatever the change; the subscriber learns from its
    // flags what concerns it.
    for (int slot = 0; slot < kChangeSubscriberSlotCount; ++slot)
        if (m_changeWakes[slot].wake && m_changeSlotActive[slot].load(std::memory_order_acquire))
            m_changeWakes[slot].wake(m_changeWakes[slot].context);
}

// Wakes are called under the same lock, so once a call with a null wake returns, the old wake is
// neither running nor called again, and the subscriber can free its context.
void CConfigurationData::SetChangeSubscriberWake(int slot, ChangeSubscriberWake wake, void* context)
{
    if (slot < 0 || slot >= kChangeSubscriberSlotCount)
        return;
    std::lock_guard lock(m_changeWakeLock);
    ChangeWake& entry = m_changeWakes[slot];
    // Counts only changes between null and set: replacing one wake by another leaves the count,
    // which must match the slots that have a wake or MarkConfigurationChanged skips them.
    if (!entry.wake && wake)
        m_changeWakeCount.fetch_add(1, std::memory_order_acq_rel);
    else if (entry.wake && !wake)
        m_changeWakeCount.fetch_sub(1, std::memory_order_acq_rel);
    entry = {wake, wake ? context : nullptr};
}

void CConfigurationData::MarkLabelChanged(int labelId)
{
    if (!IsLabelId(labelId))
        return;
    MarkConfigurationChanged(CHANGE_LABEL, labelId - kFirstLabelId);
    MarkConfigurationChanged(CHANGE_ANY_LABEL, 0);
    ScheduleSave(kConfigurationSaveDelayMs);
    // A client's session ends when its label is disabled, however that happened.
    const int client = ClientIndexOfLabel(labelId);
    WakeClient(client);
    if (!IsClientIndex(client))
        return;
    // A label disabled, or switched to or from domain authentication, ends its sessions as new credentials do.
    const LabelInfo* label = GetLabelInfo(labelId);
    const bool domain = label && (label->optionFlags & LABEL_OPTION_USE_DOMAIN_AUTHENTICATION);
    // exchange gives the former setting. With false stored and the option now on, it returns
    // false, which differs from true: a switch. The next call finds true on both sides, so further
    // edits of the label are no switch.
    const bool switched = m_domainAuthentication[client].exchange(domain) != domain;
    if (IsLabelDisabled(labelId) || switched)
        BumpCredentialsGeneration(client);
    g_clientLabelChangeWake(client);
}

void CConfigurationData::MarkSelectorVolumeChanged(int client)
{
    if (!IsClientIndex(client))
        return;
    SetClientResendFlag(RESEND_SELECTOR_VOLUME_GAINS, client);
    MarkConfigurationChanged(CHANGE_SELECTOR_VOLUME_GAINS, client);
    MarkConfigurationChanged(CHANGE_ANY_SELECTOR_VOLUME_GAINS, 0);
    ScheduleSave(kConfigurationSaveDelayMs);
}

std::atomic<uint8_t>* CConfigurationData::ChangeFlagAddress(int slot, int changeType, int index)
{
    int offset = ChangeFlagOffset(changeType, index);
    if (offset < 0 || slot < 0 || slot >= kChangeSubscriberSlotCount)
        return nullptr;
    return &m_changeBlocks[slot][offset];
}

// Many marks between two calls give one true. Clear the flag before reading the record: a change
// made during the reading then sets it again, while the reverse order could lose that change.
bool CConfigurationData::TestAndClearChange(int slot, int changeType, int index)
{
    std::atomic<uint8_t>* flag = ChangeFlagAddress(slot, changeType, index);
    return flag && flag->exchange(0, std::memory_order_acq_rel) != 0;
}

// Marks made while the slot was inactive were not kept, so a new subscriber must first read the
// whole state, after this call rather than before it.
void CConfigurationData::ActivateChangeSubscriber(int slot)
{
    if (slot >= 0 && slot < kChangeSubscriberSlotCount)
        m_changeSlotActive[slot].store(1, std::memory_order_release);
}

void CConfigurationData::DeactivateChangeSubscriber(int slot)
{
    if (slot < 0 || slot >= kChangeSubscriberSlotCount)
        return;
    // Inactive first, so that later marks skip the slot; then the flags are cleared, so its next
    // owner does not inherit them.
    m_changeSlotActive[slot].store(0, std::memory_order_release);
    for (auto& flag : m_changeBlocks[slot])
        flag.store(0, std::memory_order_release);
}

bool CConfigurationData::IsChangeSubscriberActive(int slot) const
{
    return slot >= 0 && slot < kChangeSubscriberSlotCount && m_changeSlotActive[slot].load(std::memory_order_acquire);
}

int CConfigurationData::AcquireConsoleChangeSlot()
{
    for (int slot = CHANGE_SLOT_FIRST_CONSOLE; slot <= CHANGE_SLOT_LAST_CONSOLE; ++slot) {
        uint8_t inactive = 0;
        // Test and claim are one step, so two threads cannot get the same slot. A failed exchange
        // writes the found value into inactive, hence a fresh one for each slot.
        if (m_changeSlotActive[slot].compare_exchange_strong(inactive, 1, std::memory_order_acq_rel))
            return slot;
    }
    return -1;
}

void CConfigurationData::SetClientChangeWake(ClientChangeWake wake)
{
    g_clientChangeWake.Set(wake);
}

void CConfigurationData::SetClientLabelChangeWake(ClientChangeWake wake)
{
    g_clientLabelChangeWake.Set(wake);
}

void CConfigurationData::WakeClient(int client)
{
    if (IsClientIndex(client))
        g_clientChangeWake(client);
}

bool CConfigurationData::AddSystemOptionsWake(SystemOptionsWake wake, void* context)
{
    std::lock_guard lock(g_systemOptionsWakeLock);
    SystemOptionsListener* place = nullptr;
    // A match by context wins over a free place found earlier, so adding a context again replaces
    // its wake. Once there is a place, later free ones are passed over.
    for (SystemOptionsListener& listener : g_systemOptionsListeners)
        if (listener.context == context || (!listener.wake && !place))
            place = &listener;
    if (!place)
        return false;
    *place = {wake, context};
    return true;
}

// Waits for calls in progress: after the return the listener does not run again, so its context
// may be destroyed. The caller must not hold a lock that the listener takes, or the two can wait
// for each other.
void CConfigurationData::RemoveSystemOptionsWake(void* context)
{
    std::lock_guard lock(g_systemOptionsWakeLock);
    for (SystemOptionsListener& listener : g_systemOptionsListeners)
        if (listener.context == context)
            listener = {};
}

void CConfigurationData::WakeSystemOptionsListeners()
{
    // A listener must not add or remove wakes from within its call: the mutex is held and is not
    // recursive.
    std::lock_guard lock(g_systemOptionsWakeLock);
    for (const SystemOptionsListener& listener : g_systemOptionsListeners)
        if (listener.wake)
            listener.wake(listener.context);
}

void CConfigurationData::SetClientResendFlag(int flag, int client)
{
    if (flag >= 0 && flag < kClientResendFlagCount && IsClientIndex(client)) {
        m_clientResendFlags[flag][client].store(1, std::memory_order_release);
        WakeClient(client);
    }
}

bool CConfigurationData::IsClientResendFlagSet(int flag, int client) const
{
    return flag >= 0 && flag < kClientResendFlagCount && IsClientIndex(client)
           && m_clientResendFlags[flag][client].load(std::memory_order_acquire);
}

bool CConfigurationData::TestAndClearClientResendFlag(int flag, int client)
{
    return flag >= 0 && flag < kClientResendFlagCount && IsClientIndex(client)
           && m_clientResendFlags[flag][client].exchange(0, std::memory_order_acq_rel) != 0;
}

// Deferred save. The due time lives on the 64-bit clock, so that no wrap of the 32-bit clock can
// make a due save look far in the future.

namespace {
// Per thread, so that a caller can compare the count before and after some work and tell whether
// that work asked for a save, undisturbed by other threads.
thread_local uint64_t t_savesScheduled = 0;
}

uint64_t CConfigurationData::SavesScheduledOnThisThread()
{
    return t_savesScheduled;
}

void CConfigurationData::ScheduleSave(uint32_t delayMs)
{
    if (!IsAutosave())
        return;
    ++t_savesScheduled;
    uint64_t due = MonotonicMs64() + delayMs;
    // kNoSavePending must be larger than any due time, or the first request would not be stored.
    // Example: at 10000 ms a delay of 5000 gives 15000; at 12000 a delay of 1000 moves it to
    // 13000; at 12500 a delay of 5000 would give 17500 and changes nothing.
    uint64_t current = m_saveDueTime.load(std::memory_order_acquire);
    // An earlier request brings the due time forward; a later one never postpones it.
    while (due < current) {
        // On failure current holds the value found, and the loop compares again; the saver is
        // woken only if the time moved.
        if (m_saveDueTime.compare_exchange_weak(current, due, std::memory_order_acq_rel)) {
            g_saveScheduledWake();
            return;
        }
    }
}

void CConfigurationData::SetSaveScheduledWake(void (*wake)())
{
    g_saveScheduledWake.Set(wake);
}

bool CConfigurationData::IsSavePending() const
{
    return m_saveDueTime.load(std::memory_order_acquire) != kNoSavePending;
}

uint64_t CConfigurationData::GetSaveDueTime() const
{
    uint64_t due = m_saveDueTime.load(std::memory_order_acquire);
    return due == kNoSavePending ? 0 : due;
}

// True for one caller only per due save, which then must do the save, since nothing remains
// pending.
bool CConfigurationData::TakeDueSave()
{
    uint64_t due = m_saveDueTime.load(std::memory_order_acquire);
    if (due == kNoSavePending || due > MonotonicMs64())
        return false;
    // Fails when another thread took the save or moved its time since the load; a moved one stays
    // pending for the next call. Clearing before the save is written lets changes made during the
    // writing schedule another.
    return m_saveDueTime.compare_exchange_strong(due, kNoSavePending, std::memory_order_acq_rel);
}

// Takes the save whether or not it is due; a caller that gets true then owes the save.
bool CConfigurationData::TakePendingSave()
{
    return m_saveDueTime.exchange(kNoSavePending, std::memory_order_acq_rel) != kNoSavePending;
}

// Records by index.

int CConfigurationData::ClientDeviceType(int client) const
{
    uint8_t type;
    if (!IsClientIndex(client) || !GetLabelDeviceType(client, type))
        return -1;
    return type;
}

// The template index is tested first, then the clients' range. Any other index gives null, which
// callers must check; the pointer leads into this object and dies with it.
AudioSettings* CConfigurationData::AudioRecord(int index)
{
    if (index == kDefaultTemplateIndex)
        return &m_audioSettingsTemplate;
    return IsClientIndex(index) ? &m_audioSettings[index] : nullptr;
}

PanelClientOptions* CConfigurationData::PanelRecord(int index)
{
    if (index == kDefaultTemplateIndex)
        return &m_panelOptionsTemplate.panel;
    return IsClientIndex(index) ? &m_clientOptions[index].panel : nullptr;
}

SipClientOptions* CConfigurationData::SipRecord(int index)
{
    if (index == kDefaultTemplateIndex)
        return &m_sipOptionsTemplate.sip;
    return IsClientIndex(index) ? &m_clientOptions[index].sip : nullptr;
}

ClientOptions* CConfigurationData::ClientOptionsRecord(int client)
{
    return IsClientIndex(client) ? &m_clientOptions[client] : nullptr;
}

SelectorAssignments* CConfigurationData::SelectorListRecord(int index)
{
    if (index == kDefaultTemplateIndex)
        return &m_defaultSelectorAssignments;
    return IsClientIndex(index) ? &m_selectorAssignments[index] : nullptr;
}

// Device classes.

bool CConfigurationData::IsControlPanelLabel(int label) const
{
    // Read only when the lookup succeeds, so a label without a device type is in none of these
    // classes.
    uint8_t type;
    return GetLabelDeviceType(label, type) && IsControlPanelType(type);
}

bool CConfigurationData::IsDeviceInterfaceLabel(int label) const
{
    uint8_t type;
    return GetLabelDeviceType(label, type) && IsDeviceInterfaceType(type);
}

bool CConfigurationData::IsSipDeviceLabel(int label) const
{
    uint8_t type;
    return GetLabelDeviceType(label, type) && ::IsSipDeviceType(type);
}

bool CConfigurationData::IsRtspVideoSourceLabel(int label) const
{
    uint8_t type;
    return GetLabelDeviceType(label, type) && type == kRtspVideoSourceType;
}

bool CConfigurationData::IsVideoStreamingUriLabel(int label) const
{
    uint8_t type;
    return GetLabelDeviceType(label, type) && type == kVideoStreamingUriType;
}

FixedText16<51>* CConfigurationData::GetImageName(int labelId)
{
    // Names are stored from 0, so the first label ID is entry 0; a value outside the label IDs
    // gives null.
    return IsLabelId(labelId) ? &m_imageNames[labelId - kFirstLabelId] : nullptr;
}
