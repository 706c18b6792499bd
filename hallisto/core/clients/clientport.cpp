#include "hallisto/core/clients/clientport.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/messageframe.h"
#include "common/ringstripes.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "hallisto/core/audio/audiomixerthread.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/routing/controlmutex.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "hallisto/core/administration/snmpchannel.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "platform/format.h"
#include "platform/wakeword.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_CLIENT_PORT>;

std::array<std::atomic<CClientPort*>, kClientCount> g_clientPorts{};
std::atomic<uint32_t> g_mixerStateVersion{0};

void NoteClientTableChange()
{
    g_mixerStateVersion.fetch_add(1, std::memory_order_acq_rel);
    // A mixer asleep for want of input reads the clients again: one logging in may bring frames.
    GetAudioMixerWake().Wake();
}

/** A ring element is 1 ms of audio; the mixer takes and makes 5 ms a cycle. */
constexpr int kElementsPerMixFrame = 5;
/** The largest mix frame: 5 ms at 48 kHz. */
constexpr int32_t kMaxMixFrameBytes = 480;

// Every 5 ms the mixer reads a frame from each client's receive ring and writes one into each send
// ring, mostly at the start of rings the other side has just emptied: laid out in stripes, the
// frames of one cycle lie side by side instead of on a page of their own each.
CRingStripes& ReceiveRingStripes()
{
    static CRingStripes& stripes =
        *new CRingStripes(kClientCount, kMaxMixFrameBytes, CClientPort::kReceiveRingElements / kElementsPerMixFrame);
    return stripes;
}

CRingStripes& SendRingStripes()
{
    static CRingStripes& stripes =
        *new CRingStripes(kClientCount, kMaxMixFrameBytes, CClientPort::kSendRingElements / kElementsPerMixFrame);
    return stripes;
}

std::string Utf8(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

/**
 * Takes a control mutex for a release (or the rings' installation), however long that takes: it
 * must not run beside the cycle that reads its state.
 */
void AcquireForRelease(CControlMutex& mutex, const char* failure)
{
    while (!mutex.Acquire())
        Log::Error("%s", failure);
}

std::string AddressText(uint32_t address)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
    return FormatText("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

} // namespace

CClientPort::CClientPort(uint16_t clientIndex, std::string soundFolder)
    : m_queue(kQueueEntries)
    , m_clientIndex(clientIndex)
    , m_sendThread(*this, static_cast<int16_t>(clientIndex))
    , m_receiveThread(*this, static_cast<int16_t>(clientIndex))
    , m_players(clientIndex, std::move(soundFolder), GetMixerSourceList(), GetAudioMixControlMutex())
{
    for (auto& gain : m_talkerGains)
        gain.store(kNoGain, std::memory_order_relaxed);
    m_listenGains.fill(kNoGain);
}

CClientPort::~CClientPort()
{
    // The sessions have ended; a thread still running would outlive its object.
    StopAudioThreads();
    DestroyAudioRings();
    DeleteCodec();
}

// Audio rings and codec.

void CClientPort::CreateAudioRings()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (m_ringsCreated || !configuration)
        return;
    uint16_t elementBytes = 0;
    std::string labelName;
    std::string loginName;
    {
        // The failover link, consoles and the REST API store labels and settings meanwhile.
        std::lock_guard exchange(configuration->GetExchangeLock());
        elementBytes = static_cast<uint16_t>(configuration->GetSystemOptions().audioMixSampleRate / 500);
        labelName = Utf8(GetLabelName());
        loginName = Utf8(configuration->GetClientLoginName(m_clientIndex));
    }
    SetAudioName(labelName);
    TruncateUtf8(labelName, kRingNameChars);
    TruncateUtf8(loginName, kRingNameChars);
    const int32_t segmentBytes = int32_t(elementBytes) * kElementsPerMixFrame;
    std::unique_ptr<CRingBuffer> receiveRing(new (std::nothrow) CRingBuffer(
        kReceiveRingElements, elementBytes, FormatText("[%s]: Rx Audio ", labelName), ReceiveRingStripes(), m_clientIndex, segmentBytes));
    std::unique_ptr<CRingBuffer> sendRing(new (std::nothrow) CRingBuffer(
        kSendRingElements, elementBytes, FormatText("[%s]: Tx Audio ", loginName), SendRingStripes(), m_clientIndex, segmentBytes));
    if (!receiveRing || !sendRing) {
        Log::Error("[%s]: ***ERROR*** Unable to allocate the audio rings", labelName);
        return;
    }
    receiveRing->EnablePrefill();
    receiveRing->StartDrain();
    receiveRing->SetDataWake(&GetAudioMixerWake());
    sendRing->StartDrain();
    {
        // A label created while the services run: the mixer must not see the rings half installed.
        AcquireForRelease(GetAudioMixControlMutex(), "***ERROR*** Unable to get control of Audio Mix thread to add audio rings!");
        m_receiveRing = std::move(receiveRing);
        m_sendRing = std::move(sendRing);
        m_ringsCreated = true;
        NoteMixerStateChange();
        GetAudioMixControlMutex().Release();
    }
    // The console shows how long a client has been away, also across restarts of the server.
    if (const int64_t lastConnect = configuration->GetLastConnectTime(m_clientIndex))
        GetClientStatistics().RestoreDisconnectedSince(m_clientIndex, lastConnect);
}

void CClientPort::DestroyAudioRings()
{
    m_receiveRing.reset();
    m_sendRing.reset();
    m_ringsCreated = false;
    NoteMixerStateChange();
}

void CClientPort::DestroyAudioRingsAfterLogout()
{
    // Raised before the test: a logout that has passed its own test of the flag has already left
    // the logged-in state, so exactly one of the two frees the rings.
    m_destroyRingsAtLogout.store(true, std::memory_order_release);
    if (IsLoggedIn() || !m_destroyRingsAtLogout.exchange(false, std::memory_order_acq_rel))
        return;
    // The mixer reads the rings of every client each cycle: never freed beside one, however long it takes.
    AcquireForRelease(GetAudioMixControlMutex(), "***ERROR*** Unable to get control of Audio Mix thread to free audio rings!");
    DestroyAudioRings();
    GetAudioMixControlMutex().Release();
}

int CClientPort::CreateClientCodec()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return 0;
    // Made at each login and settings change: the audio threads that start next take these.
    RefreshAudioStreamSettings();
    if (IsBrowserClient())
        return CreateCodec(kBrowserCodecKind, configuration->GetSystemOptions().audioMixSampleRate);
    const AudioSettings* settings = configuration->GetAudioSettingsBlock(m_clientIndex);
    if (!settings)
        return 0;
    return CreateCodec(settings->audioCodec, settings->encodeSampleRate);
}

int CClientPort::CreateCodec(uint8_t kind, int sampleRate)
{
    CConfigurationData* configuration = GetConfigurationData();
    const AudioSettings* settings = configuration ? configuration->GetAudioSettingsBlock(m_clientIndex) : nullptr;
    if (!settings)
        return 0;
    std::unique_ptr<CAudioCodecHolder> holder = CreateAudioCodec(kind);
    if (!holder || !holder->GetCodec())
        return 0;
    CAudioCodecBase* codec = holder->GetCodec();
    codec->SetCodecFormat(1, 2, sampleRate);
    codec->SetDeviceFormat(1, 2, configuration->GetSystemOptions().audioMixSampleRate);
    codec->SetQualityOffset(static_cast<int8_t>(settings->encodingQuality));
    codec->SetComplexityOffset(static_cast<int8_t>(settings->encodingComplexity));

    // Browser panels and SIP lines are heard through their voice activity; panels and device
    // interfaces report their own.
    const bool browser = IsBrowserClient();
    const bool sip = IsSipDeviceType(GetDeviceType());
    if (!browser)
        holder->SetEncryption(settings->encryptionMethod, nullptr, 0);
    if (browser || sip) {
        codec->SetDecodeSideProcessing(true);
        if (settings->agcEnable != 0) {
            const int16_t threshold = settings->agcThreshold;
            codec->SetAutomaticGainControl(true, static_cast<int16_t>(codec->GetFrameMilliseconds() == 5 ? threshold - 5 : threshold));
        }
        const ClientOptions* options = configuration->GetClientOptionsBlock(m_clientIndex);
        const bool rtpDetection = sip && options && (options->sip.sipFlags & SIP_FLAG_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION);
        uint16_t detectionMs = 0;
        configuration->GetVoiceActivityDetectionTime(m_clientIndex, detectionMs);
        if (!rtpDetection && detectionMs != 0)
            codec->SetVoiceActivityDetection(true);
    }
    codec->InitializeEncoder();
    codec->InitializeDecoder();
    const int frameMs = codec->GetFrameMilliseconds();
    DeleteCodec();
    m_codec = std::move(holder);
    return frameMs;
}

std::string CClientPort::GetAudioName() const
{
    std::lock_guard lock(m_audioStreamLock);
    return m_audioStream.name;
}

CClientPort::AudioStreamSettings CClientPort::GetAudioStreamSettings() const
{
    std::lock_guard lock(m_audioStreamLock);
    return m_audioStream;
}

std::unique_lock<std::recursive_mutex> CClientPort::LockExchange()
{
    CConfigurationData* configuration = GetConfigurationData();
    return configuration ? std::unique_lock(configuration->GetExchangeLock()) : std::unique_lock<std::recursive_mutex>();
}

void CClientPort::SetAudioName(std::string name)
{
    std::lock_guard lock(m_audioStreamLock);
    m_audioStream.name = std::move(name);
}

void CClientPort::RefreshAudioStreamSettings()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    AudioStreamSettings stream;
    {
        std::lock_guard exchange(configuration->GetExchangeLock());
        stream.name = Utf8(GetLabelName());
        if (const AudioSettings* settings = configuration->GetAudioSettingsBlock(m_clientIndex)) {
            stream.hasSettings = true;
            stream.settings = *settings;
        }
        stream.mixRate = configuration->GetSystemOptions().audioMixSampleRate;
    }
    std::lock_guard lock(m_audioStreamLock);
    m_audioStream = std::move(stream);
}

bool CClientPort::AreAudioThreadsRunning() const
{
    return m_sendThread.IsRunning() || m_receiveThread.IsRunning();
}

void CClientPort::DeleteCodec()
{
    m_codec.reset();
}

// Session.

std::u16string CClientPort::GetLabelName() const
{
    const CConfigurationData* configuration = GetConfigurationData();
    return configuration ? configuration->LabelDisplayName(m_clientIndex, 0, true) : u"NO LABEL";
}

int CClientPort::GetLabelId() const
{
    const CConfigurationData* configuration = GetConfigurationData();
    return configuration ? configuration->NormalizeLabelId(m_clientIndex) : -1;
}

void CClientPort::SetClientApplication(uint32_t applicationId, uint32_t packedVersion)
{
    m_applicationId.store(applicationId, std::memory_order_release);
    m_packedVersion.store(packedVersion, std::memory_order_release);
}

CSoftwareVersion CClientPort::GetClientVersion() const
{
    CSoftwareVersion version;
    const uint32_t packed = GetPackedVersion();
    if (packed != 0)
        version.Decode(packed);
    return version;
}

void CClientPort::Reset()
{
    const CConfigurationData* configuration = GetConfigurationData();
    uint8_t deviceType = 0;
    // Without a label the client keeps out of every path that tests the device type.
    if (!configuration || !configuration->GetLabelDeviceType(m_clientIndex, deviceType))
        deviceType = 0;
    m_deviceType.store(deviceType, std::memory_order_release);
    m_automaticTalkActive.store(0, std::memory_order_release);
    m_automaticListenActive.store(0, std::memory_order_release);
    m_voiceActivityHoldTimer.Stop();

    m_talkLabels.ClearAll();
    m_listenLabels.ClearAll();
    m_trunkedPartyLineSources.ClearAll();
    m_activationRequestors.ClearAll();
    {
        // The resolved sets belong to data processing, which may be resolving this client now.
        AcquireForRelease(GetDataProcessingControlMutex(), "***ERROR*** Client reset unable to get control of Data Processing thread!");
        for (CBitSet* set : {&m_previousSources, &m_talkDestinations, &m_previousTalkDestinations, &m_listenOrigins,
                             &m_previousListenOrigins, &m_callNotificationTargets, &m_previousCallNotificationTargets,
                             &m_activationTargets, &m_previousActivationTargets, &m_directTalkTargets,
                             &m_previousDirectTalkTargets, &m_listenSourceClients, &m_previousListenSourceClients})
            set->SetAll(false);
        GetDataProcessingControlMutex().Release();
    }

    m_sourcesChanged.store(0, std::memory_order_release);
    MarkTalkChanged();
    MarkListenChanged();
    MarkSourcesDirty();
    m_receivedPcmBytes.store(0, std::memory_order_relaxed);
    m_audioPacketsReceived.store(0, std::memory_order_relaxed);
    m_audioPacketsLost.store(0, std::memory_order_relaxed);
    {
        // A device may report itself connected while its own session runs: the audio threads of
        // that session go on encoding and sending through its codec and audio address until its
        // logout stops them. Only a codec left over from an earlier session is freed here.
        std::lock_guard lock(m_audioThreadLock);
        if (AreAudioThreadsRunning()) {
            Log::Error("[%s]: Reset keeps the audio codec and address of the running session", GetAudioName());
        } else {
            m_audioPort.store(0, std::memory_order_release);
            m_audioAddress.store(0, std::memory_order_release);
            m_pAudioSocket.store(nullptr, std::memory_order_release);
            if (m_codec) {
                Log::Error("[%s]: Deleting audio codec left by the previous session", GetAudioName());
                DeleteCodec();
            }
        }
    }
    {
        // Editors store the gains under the exchange lock; it is taken after data processing's mutex, never before.
        const std::unique_lock exchange = LockExchange();
        LoadSelectorVolumeGains();
        // Sounds may reach the client before its first routing resolution: at its own levels.
        LoadGainSteps();
    }
    m_lastBatteryLevel.store(255, std::memory_order_relaxed);
}

bool CClientPort::IsSipActivatedOnTalkSelector() const
{
    const CConfigurationData* configuration = GetConfigurationData();
    return configuration && configuration->IsSipOutboundActivationOnTalkSelector(m_clientIndex);
}

void CClientPort::GoOnline()
{
    const CConfigurationData* configuration = GetConfigurationData();
    uint8_t deviceType = 0;
    const bool hasLabel = configuration && configuration->GetLabelDeviceType(m_clientIndex, deviceType);
    {
        std::lock_guard lock(m_audioThreadLock);
        m_audioClosing = false;
    }
    if (!hasLabel || !IsSipDeviceType(deviceType)) {
        SetLoggedIn(true);
        return;
    }
    if (IsSipActivatedOnTalkSelector()) {
        SetLoggedIn(true);
        SetOnlineFlag(true);
    }
}

void CClientPort::GoOffline()
{
    const CConfigurationData* configuration = GetConfigurationData();
    uint8_t deviceType = 0;
    const bool hasLabel = configuration && configuration->GetLabelDeviceType(m_clientIndex, deviceType);
    if (!hasLabel || !IsSipDeviceType(deviceType) || IsSipActivatedOnTalkSelector()) {
        SetLoggedIn(false);
        SetOnlineFlag(false);
    }
    m_disconnectRequested.store(0, std::memory_order_release);
}

void CClientPort::SetLoggedIn(bool on)
{
    m_loggedIn.store(on ? 1 : 0, std::memory_order_release);
    NoteMixerStateChange();
    // Data processing resolves only logged-in clients: flags raised before now wait for it.
    WakeRouting();
}

void CClientPort::SetConnected(bool on)
{
    m_connected.store(on ? 1 : 0, std::memory_order_release);
    NoteMixerStateChange();
}

void CClientPort::SetOnlineFlag(bool online)
{
    if (GetOnlineClients().Assign(m_clientIndex, online))
        NoteOnlineClientsChanged();
}

void CClientPort::OnConnect()
{
    const CConfigurationData* configuration = GetConfigurationData();
    uint8_t deviceType = 0;
    if (configuration)
        configuration->GetLabelDeviceType(m_clientIndex, deviceType);
    if (IsSipDeviceType(deviceType)) {
        Reset();
        if (IsSipActivatedOnTalkSelector()) {
            BroadcastLineState(1, 1);
        } else {
            SetLoggedIn(true);
            SetOnlineFlag(true);
        }
    } else if (IsDeviceInterfaceType(deviceType) || IsControlPanelType(deviceType)) {
        Reset();
    }
    SetConnected(true);
}

void CClientPort::OnDisconnect()
{
    SetConnected(false);
    const int deviceType = GetDeviceType();
    if (IsSipDeviceType(deviceType)) {
        if (!IsSipActivatedOnTalkSelector()) {
            SetLoggedIn(false);
            SetOnlineFlag(false);
        }
        if (m_callerIdSet.load(std::memory_order_acquire))
            ClearCallerId();
        BroadcastLineState(1, 0);
        ReleaseAllRouting();
    }
    // The monitoring system hears of devices that drop off, not of panels.
    if (IsDeviceInterfaceType(deviceType) || IsSipDeviceType(deviceType))
        GetSnmpChannel().SendDeviceDisconnected(Utf8(GetLabelName()));
}

void CClientPort::OnDeviceDisconnected()
{
    if (!IsSipDeviceType(GetDeviceType())) {
        OnDisconnect();
        return;
    }
    // Its routing is released as at a logout, beside neither the data-processing nor the mix cycle.
    AcquireForRelease(GetDataProcessingControlMutex(),
                      "***ERROR*** Device disconnect unable to get control of Data Processing thread!");
    {
        // Between the control mutexes, as data processing takes it: the released crosspoints' lines name their labels.
        const std::unique_lock exchange = LockExchange();
        AcquireForRelease(GetAudioMixControlMutex(), "***ERROR*** Device disconnect unable to get control of Audio Mix thread!");
        OnDisconnect();
        GetAudioMixControlMutex().Release();
    }
    GetDataProcessingControlMutex().Release();
}

void CClientPort::BroadcastLineState(int32_t state1, uint8_t state2)
{
    const CConfigurationData* configuration = GetConfigurationData();
    const int labelId = GetLabelId();
    if (!configuration || labelId < 0)
        return;
    LineStateIndication message{};
    message.labelId = static_cast<uint16_t>(labelId);
    message.state1 = state1;
    message.state2 = state2;
    const CBitSet online = GetOnlineClients().Copy();
    int16_t client = -1;
    while (online.NextSet(client) >= 0) {
        CClientPort* port = GetClientPort(client);
        if (port && configuration->IsControlPanelLabel(client))
            port->GetQueue().PushCopy(LINE_STATE_INDICATION, 0, &message, sizeof message);
    }
}

void CClientPort::ReleaseAllRouting()
{
    m_restoreTimer.Start(kRestoreTimerInterval);
    m_audioInputActive.store(0, std::memory_order_release);
    m_hearsItself.store(0, std::memory_order_release);

    m_previousTalkDestinations.CopyFrom(m_talkDestinations);
    m_talkDestinations.SetAll(false);
    UpdateTalkDestinations();
    m_previousListenOrigins.CopyFrom(m_listenOrigins);
    m_listenOrigins.SetAll(false);
    UpdateListenSources();
    m_previousDirectTalkTargets.CopyFrom(m_directTalkTargets);
    m_directTalkTargets.SetAll(false);
    UpdateIncomingTalkers();
    m_previousCallNotificationTargets.CopyFrom(m_callNotificationTargets);
    m_callNotificationTargets.SetAll(false);
    UpdateCallNotifications();
    m_previousActivationTargets.CopyFrom(m_activationTargets);
    m_activationTargets.SetAll(false);
    UpdateActivationRequests();

    // A panel's published labels survive the release, so that its next login can restore them.
    const bool panel = IsControlPanelType(GetDeviceType());
    CActiveLabelSets& talks = GetActiveTalkLabels();
    CActiveLabelSets& listens = GetActiveListenLabels();
    if (panel) {
        talks.SetHeld(m_clientIndex, true);
        listens.SetHeld(m_clientIndex, true);
    }
    const CBitSet remoteTalks = m_remoteTalkLabels.Copy();
    for (int16_t bit = -1; remoteTalks.NextSet(bit) >= 0;)
        SetCrosspoint(1, kFirstLabelId + bit);
    const CBitSet remoteListens = m_remoteListenLabels.Copy();
    for (int16_t bit = -1; remoteListens.NextSet(bit) >= 0;)
        SetCrosspoint(3, kFirstLabelId + bit);
    if (panel) {
        talks.SetHeld(m_clientIndex, false);
        listens.SetHeld(m_clientIndex, false);
    } else {
        talks.Empty(m_clientIndex);
        listens.Empty(m_clientIndex);
    }

    SetClientVoiceActivity(m_clientIndex, false);

    if (m_receiveRing) {
        m_receiveRing->Reset();
        m_receiveRing->EnablePrefill();
        m_receiveRing->StartDrain();
    }
    if (m_sendRing) {
        m_sendRing->Reset();
        m_sendRing->StartDrain();
    }
    {
        // Logout stops the audio threads first; a release while they run leaves them their codec.
        std::lock_guard lock(m_audioThreadLock);
        if (!AreAudioThreadsRunning())
            DeleteCodec();
    }

    m_labelsSent.ClearAll();
    GetMixerSourceList().RemoveListener(m_clientIndex);
}

void CClientPort::Login(std::u16string_view loginName)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    configuration->SetLastConnectTime(m_clientIndex, 0);
    GoOnline();
    OnConnect();
    // Consoles and the failover link store the labels meanwhile.
    std::unique_lock exchange = LockExchange();
    bool anonymous = false;
    configuration->GetAllowAnonymousLogin(m_clientIndex, anonymous);
    const uint32_t rate = configuration->GetSystemOptions().audioMixSampleRate;
    const std::string address = AddressText(GetClientAddress());
    if (anonymous) {
        SaveLabelName(GetLabelName());
        configuration->SetLabelSelectorName(m_clientIndex, 1, loginName.substr(0, kLoginNameChars));
        Log::Detail("[%s]: Changed Label Selector Name to '%s'", Utf8(GetSavedLabelName()), Utf8(loginName));
        WriteCredentialLoginLine(m_clientIndex, address, Utf8(GetLabelName()),
                            FormatText("[%s via %s]: %s Client login ... IP Address: %s,  Client Audio Sample Rate: %d KHz",
                                       Utf8(GetLabelName()), Utf8(GetSavedLabelName()), kProductName, address, rate / 1000));
    } else {
        WriteCredentialLoginLine(m_clientIndex, address, Utf8(GetLabelName()),
                            FormatText("[%s]: %s Client login ...  IP Address: %s,  Client Audio Sample Rate: %d KHz",
                                       Utf8(GetLabelName()), kProductName, address, rate / 1000));
    }
    exchange.unlock();
    SetOnlineFlag(true);
    CreateClientCodec();
}

void CClientPort::Logout()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!IsLoggedIn() || !configuration)
        return;
    std::string loginName;
    {
        // Consoles, the REST API and the failover link change the records under the exchange lock.
        std::lock_guard exchange(configuration->GetExchangeLock());
        loginName = Utf8(configuration->GetClientLoginName(m_clientIndex));
    }
    Log::Info("[%s]: Initiating client logout", loginName);
    StopAudioThreads();
    Log::Detail("[%s]: Audio Send/Receive Threads stopped", loginName);

    AcquireForRelease(GetDataProcessingControlMutex(),
                      "***ERROR*** Client logoff sequence unable to get control of Data Processing thread!");
    {
        // Between the control mutexes, as data processing takes it: the released crosspoints' lines name their labels.
        const std::unique_lock exchange = LockExchange();
        AcquireForRelease(GetAudioMixControlMutex(),
                          "***ERROR*** Client logoff sequence unable to get control of Audio Mix thread!");
        ReleaseSession();
        if (m_destroyRingsAtLogout.exchange(false, std::memory_order_acq_rel))
            DestroyAudioRings();
        GetAudioMixControlMutex().Release();
    }
    GetDataProcessingControlMutex().Release();

    WriteLogoutLine(*configuration);
    DecrementSessionCount();
}

void CClientPort::ReleaseSession()
{
    CollectTalkersAndListenersAtLogout();
    OnDisconnect();
    GoOffline();
    DecrementConnectedClientCount();
    ReleaseAllRouting();
    GetClientStatistics().RecordClientDisconnect(m_clientIndex);
    if (CConfigurationData* configuration = GetConfigurationData())
        configuration->SetLastConnectTime(m_clientIndex, 0);
}

void CClientPort::CollectTalkersAndListenersAtLogout()
{
    m_talkersAtLogout.SetAll(false);
    m_listenersAtLogout.SetAll(false);
    const CConfigurationData* configuration = GetConfigurationData();
    const int labelId = GetLabelId();
    if (!configuration || labelId < 0)
        return;
    const uint16_t bit = LabelSetBit(labelId);
    for (int client = 0; client < kClientCount; ++client) {
        if (client == m_clientIndex || !configuration->IsControlPanelLabel(client))
            continue;
        if (GetActiveTalkLabels().Test(client, bit))
            m_talkersAtLogout.Set(static_cast<uint16_t>(client));
        if (GetActiveListenLabels().Test(client, bit))
            m_listenersAtLogout.Set(static_cast<uint16_t>(client));
    }
}

void CClientPort::WriteLogoutLine(CConfigurationData& configuration)
{
    // A deletion of this client's label waits only until the session is offline: it may be removing it now.
    std::lock_guard exchange(configuration.GetExchangeLock());
    bool anonymous = false;
    configuration.GetAllowAnonymousLogin(m_clientIndex, anonymous);
    const std::string name = Utf8(GetLabelName());
    // It carries the count of the changes its credential's sessions held back (a browser panel
    // changes its own label), if any: they are not left to wait.
    const auto line = AdmitCredentialLogoutLine(
        m_clientIndex, name,
        anonymous ? FormatText("[%s via %s]: %s Client logout", name, Utf8(GetSavedLabelName()), kProductName)
                  : FormatText("[%s]: %s Client logout", name, kProductName));
    if (line)
        WriteLogText(*line);
    if (!anonymous)
        return;
    configuration.SetLabelSelectorName(m_clientIndex, 1, GetSavedLabelName().substr(0, kLoginNameChars));
}

// Restore of talks and listens at the next login.

bool CClientPort::IsRestoreAllowed(bool talk) const
{
    CConfigurationData* configuration = GetConfigurationData();
    const ClientOptions* options = configuration ? configuration->GetClientOptionsBlock(m_clientIndex) : nullptr;
    bool anonymous = false;
    if (!options || (configuration->GetAllowAnonymousLogin(m_clientIndex, anonymous) && anonymous))
        return false;
    const PanelClientOptions& panel = options->panel;
    const uint8_t always = talk ? PANEL_RECONNECT_ALWAYS_RESTORE_TALKS : PANEL_RECONNECT_ALWAYS_RESTORE_LISTENS;
    if ((panel.reconnectFlags & always) || !m_restoreTimer.IsActive())
        return true;
    const uint16_t seconds = talk ? panel.restoreTalkTimeAfterDisconnect : panel.restoreListenTimeAfterDisconnect;
    return seconds >= (m_restoreTimer.Elapsed() + 500) / 1000;
}

// Client audio over UDP.

bool CClientPort::StartAudio(uint32_t address, uint16_t port, CIpSocket* socket)
{
    // A session that is stopping its threads holds the lock: its Audio Test comes too late.
    std::unique_lock lock(m_audioThreadLock, std::try_to_lock);
    if (!lock.owns_lock() || m_audioClosing || !IsLoggedIn() || port == 0 || GetAudioPort() != 0)
        return false;
    m_audioAddress.store(address, std::memory_order_release);
    m_pAudioSocket.store(socket, std::memory_order_release);
    // The send thread reads the address and socket once it sees the port.
    m_audioPort.store(port, std::memory_order_release);
    m_sendThread.Start();
    m_receiveThread.Start();
    return true;
}

void CClientPort::StopAudioThreads()
{
    std::lock_guard lock(m_audioThreadLock);
    m_audioClosing = true;
    m_sendThread.Stop();
    m_receiveThread.Stop();
}

bool CClientPort::DecodeFrame(const uint8_t* frame)
{
    if (!frame)
        return DecodeAudio(nullptr, 0);
    const int length = static_cast<int>(ReadLe16(frame)) - static_cast<int>(kAudioFrameHeaderBytes);
    return DecodeAudio(frame + kAudioFrameHeaderBytes, length);
}

bool CClientPort::DecodeAudio(const uint8_t* data, int length)
{
    CAudioCodecHolder* codec = m_codec.get();
    if (!IsAudioInputActive() || !codec)
        return false;
    int samples = 0;
    if (!data) {
        codec->Decode(nullptr, 0, m_pcmScratch.data(), samples);
        return false;
    }
    bool voice = codec->Decode(data, length, m_pcmScratch.data(), samples);
    StoreDecodedAudio(samples);
    // A packet whose frames the decoder finds itself (Speex) gives the rest one by one.
    bool frameVoice = false;
    while (codec->DecodeNextFrame(m_pcmScratch.data(), samples, frameVoice)) {
        voice = voice || frameVoice;
        StoreDecodedAudio(samples);
    }
    return voice;
}

void CClientPort::StoreDecodedAudio(int samples)
{
    // Only what the decoder produced: the rest of the scratch holds an earlier frame.
    samples = std::clamp(samples, 0, static_cast<int>(m_pcmScratch.size()));
    if (samples > 0 && m_receiveRing && m_receiveRing->Write(m_pcmScratch.data(), samples * 2))
        m_receivedPcmBytes.fetch_add(uint32_t(samples) * 2, std::memory_order_relaxed);
}

void CClientPort::StartAudioThreads()
{
    // After a codec change the threads of a client whose audio is bound run again.
    std::lock_guard lock(m_audioThreadLock);
    m_audioClosing = false;
    if (GetAudioPort() == 0)
        return;
    m_sendThread.Start();
    m_receiveThread.Start();
}

void CClientPort::ReinitializeAudio()
{
    StopAudioThreads();
    DeleteCodec();
    CreateClientCodec();
    StartAudioThreads();
}

void CClientPort::NoteMixerStateChange()
{
    NoteClientTableChange();
}

// The table of the 1000 objects.

uint32_t GetMixerStateVersion()
{
    return g_mixerStateVersion.load(std::memory_order_acquire);
}

CClientPort* GetClientPort(int client)
{
    return IsClientIndex(client) ? g_clientPorts[client].load(std::memory_order_acquire) : nullptr;
}

void CreateClientPorts(CConfigurationData& configuration, const std::string& soundFolder)
{
    for (int client = 0; client < kClientCount; ++client) {
        CClientPort* port = new (std::nothrow) CClientPort(static_cast<uint16_t>(client), soundFolder);
        if (!port) {
            DebugPrint("Unable to allocate memory for Client!!!");
            continue;
        }
        bool configured = false;
        {
            // The failover link may store labels while the services start.
            std::lock_guard exchange(configuration.GetExchangeLock());
            configured = configuration.GetLabelInfo(client) != nullptr;
        }
        if (configured)
            port->CreateAudioRings();
        delete g_clientPorts[client].exchange(port, std::memory_order_acq_rel);
    }
    NoteClientTableChange();
    // Sessions and SIP lines sleep until there is work: a change of what they look at (the label,
    // its disabled flag, the client options) wakes them.
    CConfigurationData::SetClientChangeWake([](int client) {
        if (CClientPort* port = GetClientPort(client)) {
            port->WakeSession();
            port->WakeSipLine();
        }
    });
}

void DeleteClientPorts()
{
    CConfigurationData::SetClientChangeWake(nullptr);
    for (auto& slot : g_clientPorts)
        delete slot.exchange(nullptr, std::memory_order_acq_rel);
    NoteClientTableChange();
}

void ClearClientPortTable()
{
    for (auto& slot : g_clientPorts)
        slot.store(nullptr, std::memory_order_release);
    NoteClientTableChange();
}
