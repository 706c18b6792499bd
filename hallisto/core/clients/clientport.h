#pragma once
// The server-side home of one client index: its outgoing message queue, audio rings and codec,
// its routing state (talk and listen crosspoints and what they resolve to), its sound players and
// its session flags. Control panels and device interfaces on the client session, SIP lines and
// browser panels all occupy one. Exactly 1000 exist while the service threads run; the mixer,
// data processing and the audio threads read and write them directly.

#include "common/audiocodecholder.h"
#include "common/bitset.h"
#include "common/intervaltimer.h"
#include "common/lograte.h"
#include "common/messagequeue.h"
#include "common/ringbuffer.h"
#include "common/softwareversion.h"
#include "common/wakehook.h"
#include "common/configurationrecords.h"
#include "hallisto/core/audio/audioreceivethread.h"
#include "hallisto/core/audio/audiosendthread.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/clientsoundplayers.h"
#include "hallisto/core/credentiallines.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class CConfigurationData;
class CIpSocket;
class CSipClient;

class CClientPort {
public:
    static constexpr uint16_t kQueueEntries = 1150;
    static constexpr uint16_t kReceiveRingElements = 1400; // ms
    static constexpr uint16_t kSendRingElements = 500;     // ms
    static constexpr size_t kRingNameChars = 120;
    static constexpr size_t kPcmScratchBytes = 4096;
    /** Codec kind of a browser panel: PCM in 10 ms frames at the mix rate. */
    static constexpr uint8_t kBrowserCodecKind = 12;
    /** Talk and listen restore windows are measured from the release of all routing. */
    static constexpr uint32_t kRestoreTimerInterval = 0xFFFFFFFF;

    /** Every member as at rest: empty sets, no rings, no codec, not logged in, platform 15. */
    explicit CClientPort(uint16_t clientIndex, std::string soundFolder = {});
    /** The audio threads must have stopped; frees the rings and the codec. */
    ~CClientPort();
    CClientPort(const CClientPort&) = delete;
    CClientPort& operator=(const CClientPort&) = delete;

    // Audio rings and codec.

    /**
     * Once per object: the receive and send rings at the mix rate, waiting for their first audio.
     * Installs them under the audio-mix control mutex: never called while holding it.
     */
    void CreateAudioRings();
    void DestroyAudioRings();
    /**
     * The client's label is gone: frees the rings now, or, while a session still runs its audio
     * threads and mixer entry on them, when that session logs out.
     */
    void DestroyAudioRingsAfterLogout();
    bool AreAudioRingsCreated() const { return m_ringsCreated; }
    CRingBuffer* GetReceiveRing() const { return m_receiveRing.get(); }
    CRingBuffer* GetSendRing() const { return m_sendRing.get(); }

    /** The codec of the client's audio settings (browser panels: PCM at the mix rate); its frame time. */
    int CreateClientCodec();
    /** Makes and configures the codec that serves both directions; returns its frame time in ms. */
    int CreateCodec(uint8_t kind, int sampleRate);
    /** The one codec object of both directions; null between sessions. */
    CAudioCodecHolder* GetCodec() const { return m_codec.get(); }
    /**
     * The label's name in the audio path's and the crosspoints' log lines, copied under the exchange
     * lock when the rings or the codec are made: the audio threads and the trunk links' handlers
     * never read the label, which consoles rename meanwhile.
     */
    std::string GetAudioName() const;
    /** What the audio threads start a stream with, copied with the name when the codec is made. */
    struct AudioStreamSettings {
        std::string name{"NO LABEL"};
        bool hasSettings = false;
        AudioSettings settings{};
        int mixRate = 16000;
    };
    AudioStreamSettings GetAudioStreamSettings() const;

    // Client audio over UDP.

    /**
     * The client's Audio Test: stores its audio address (network order), port (host order) and the
     * socket that reaches it, then starts the audio send and receive threads. False, and nothing
     * changed, unless the client is logged in without a known audio address and its session is not
     * ending.
     */
    bool StartAudio(uint32_t address, uint16_t port, CIpSocket* socket);
    /** Network order; valid once the port is non-zero. */
    uint32_t GetAudioAddress() const { return m_audioAddress.load(std::memory_order_acquire); }
    /** Host order; 0 until the Audio Test. */
    uint16_t GetAudioPort() const { return m_audioPort.load(std::memory_order_acquire); }
    CIpSocket* GetAudioSocket() const { return m_pAudioSocket.load(std::memory_order_acquire); }
    CAudioReceiveThread& GetAudioReceiveThread() { return m_receiveThread; }
    CAudioSendThread& GetAudioSendThread() { return m_sendThread; }

    /**
     * One received frame with its 4-byte frame header, decoded into the receive ring; null: a lost
     * frame, fed to the decoder as a loss without writing anything.
     */
    bool DecodeFrame(const uint8_t* frame);
    /**
     * Decodes a codec payload and writes what the decoder produced into the receive ring, frame
     * by frame; returns whether any frame carries voice, false while the client talks to nobody.
     * Without data the decoder is told of a loss.
     */
    bool DecodeAudio(const uint8_t* data, int length);
    void AddAudioPacketsReceived(uint32_t count) { m_audioPacketsReceived.fetch_add(count, std::memory_order_relaxed); }
    /** Negative counts take back packets given up that arrived after all. */
    void AddAudioPacketsLost(int32_t count) { m_audioPacketsLost.fetch_add(uint32_t(count), std::memory_order_relaxed); }

    // Session.

    /** Prepares the routing state for a new connection. */
    void Reset();
    /** The login paths: the client becomes logged in (SIP lines as their activation mode says). */
    void GoOnline();
    void GoOffline();
    /** Assigns the client's bit in OnlineClients, raising its changed flag on a change. */
    void SetOnlineFlag(bool online);
    void OnConnect();
    void OnDisconnect();
    /** A device reported gone (DEVICE_STATUS_INDICATION): a SIP device's release under both control mutexes. */
    void OnDeviceDisconnected();
    /** Releases everything the client routes: talks, listens, notifications, voice activity, rings, codec. */
    void ReleaseAllRouting();
    /** LINE_STATE_INDICATION about this client to every online control panel. */
    void BroadcastLineState(int32_t state1, uint8_t state2);
    /** Completes a browser panel's login after ValidatePanelLogin; the address is already stored. */
    void Login(std::u16string_view loginName);
    /** Ends the session of a logged-in client, whatever its kind; nothing for a client not logged in. */
    void Logout();

    /** A login attempt that passed the name and password checks; the new count. */
    int32_t IncrementSessionCount() { return m_sessionCount.fetch_add(1, std::memory_order_acq_rel) + 1; }
    void DecrementSessionCount() { m_sessionCount.fetch_sub(1, std::memory_order_acq_rel); }
    int32_t GetSessionCount() const { return m_sessionCount.load(std::memory_order_acquire); }

    // The warnings logged once per burst of refused logins.
    std::atomic<bool>& AlreadyLoggedOnWarned() { return m_alreadyLoggedOnWarned; }
    std::atomic<bool>& SuspensionWarned() { return m_suspensionWarned; }

    CMessageQueue& GetQueue() { return m_queue; }
    uint16_t GetClientIndex() const { return m_clientIndex; }
    uint8_t GetDeviceType() const { return m_deviceType.load(std::memory_order_acquire); }
    bool IsLoggedIn() const { return m_loggedIn.load(std::memory_order_acquire) != 0; }
    bool IsConnected() const { return m_connected.load(std::memory_order_acquire) != 0; }
    // The browser's WebSocket connection (the library's weak reference, opaque here); empty when
    // none. Read and written whole under the WebSocket thread's connection-table lock only.
    std::weak_ptr<void> m_webSocketConnection;
    bool IsDisconnectRequested() const { return m_disconnectRequested.load(std::memory_order_acquire) != 0; }

    /** IPv4 address of the client's session as the session holds it (first byte first in memory). */
    void SetClientAddress(uint32_t address) { m_clientAddress.store(address, std::memory_order_release); }
    uint32_t GetClientAddress() const { return m_clientAddress.load(std::memory_order_acquire); }
    /** The application and the packed version the client announced at login. */
    void SetClientApplication(uint32_t applicationId, uint32_t packedVersion);
    uint32_t GetApplicationId() const { return m_applicationId.load(std::memory_order_acquire); }
    uint32_t GetPackedVersion() const { return m_packedVersion.load(std::memory_order_acquire); }
    CSoftwareVersion GetClientVersion() const;

    void SetBrowserClient(bool on) { m_browserClient.store(on ? 1 : 0, std::memory_order_release); }
    bool IsBrowserClient() const { return m_browserClient.load(std::memory_order_acquire) != 0; }

    /** The label's name kept while an anonymous login shows the login name in its place. */
    void SaveLabelName(std::u16string_view name) { m_savedLabelName.Set(name); }
    std::u16string GetSavedLabelName() const { return m_savedLabelName.Get(); }
    /** Selector name, else the external names, "NO LABEL" without a label. */
    std::u16string GetLabelName() const;
    /** The label ID of the client's label, -1 without one. */
    int GetLabelId() const;

    /** Labels whose LabelInfo this session has already sent (cleared when routing is released). */
    CSharedBitSet& GetLabelsSent() { return m_labelsSent; }
    const CBitSet& GetTalkersAtLogout() const { return m_talkersAtLogout; }
    const CBitSet& GetListenersAtLogout() const { return m_listenersAtLogout; }

    /** Whether the next login restores the talks (listens) the client's panel showed at its logout. */
    bool IsTalkRestoreAllowed() const { return IsRestoreAllowed(true); }
    bool IsListenRestoreAllowed() const { return IsRestoreAllowed(false); }

    uint32_t GetAudioPacketsReceived() const { return m_audioPacketsReceived.load(std::memory_order_relaxed); }
    uint32_t GetAudioPacketsLost() const { return m_audioPacketsLost.load(std::memory_order_relaxed); }
    uint32_t GetReceivedPcmBytes() const { return m_receivedPcmBytes.load(std::memory_order_relaxed); }
    CClientSoundPlayers& GetSoundPlayers() { return m_players; }
    /** A sound event once to this client through its selector-sound player. */
    bool PlaySoundEvent(int soundEventId) { return m_players.PlaySoundEvent(soundEventId); }

    // Call-progress tones, each switched on until switched off, or played once.

    /** The client's ring tone to the online panels and device interfaces that listen to it, or off. */
    void PlayRingTone(bool on);
    /** Dial tone to this client, repeating until off. */
    void PlayDialTone(bool on);
    /** Ringback tone to this client, repeating until off. */
    void PlayRingbackTone(bool on);
    /** DTMF digit 0-9, 10 star, 11 pound, once to this client. */
    void PlayDtmfTone(int digit);
    /** The reorder tone once to this client. */
    bool PlayReorderTone() { return m_players.PlayReorderTone(); }
    /**
     * "Connect.wav" to this client and the other listeners of the party line on its first
     * selector, or "Disconnect.wav" to those other listeners only.
     */
    void PlayConnectTone(bool connected);

    /** The codec is made anew from the client's audio settings, its audio threads stopped around it. */
    void ReinitializeAudio();

    // Crosspoints and their resolution.

    /** The configuration's exchange lock, held for the returned lock's life; none without a configuration. */
    static std::unique_lock<std::recursive_mutex> LockExchange();
    /**
     * Crosspoint types: 0 talk on, 1 talk off, 2 listen on, 3 listen off. Its log line names the
     * label from the directory: a caller that may take the exchange lock holds it.
     */
    void SetCrosspoint(int type, int labelId);
    /** Mask bit 0 releases every local talk label, bit 1 every local listen label. */
    void ReleaseCrosspoints(int mask);

    // Data processing resolves, under its control mutex, each step whose flag is set; each step
    // clears its own flag first.
    void ResolveTalk();
    void ResolveListen();
    void ResolveSources();

    /** Reloads the per-source gain steps from the client's selector volume list. */
    void LoadSelectorVolumeGains();
    /** A panel's volume key: a delta in gain steps for one selector label, or -1 to reset them all. */
    void ChangeSelectorVolume(int labelId, int delta);
    /** Devices other than panels: the talks and listens their selector activation mode holds active now. */
    void UpdateAutomaticCrosspoints();
    /**
     * Milliseconds until UpdateAutomaticCrosspoints has timed work (a voice-activity hold that
     * runs out); UINT32_MAX when it waits only for changes, which wake the session.
     */
    uint32_t NextAutomaticCheckMs() const;
    /** Any thread: the session of the client looks at its state at once (a change it acts on). */
    void WakeSession() { m_queue.WakeConsumer(); }
    /** Any thread, after the client's voice activity changed: wakes the session when its mode follows it. */
    void NoteVoiceActivityChanged();
    /** Any thread, after OnlineClients changed: wakes the sessions whose mode follows a trigger client. */
    static void NoteOnlineClientsChanged();
    /** After the selector list changed: what the automatic mode holds active is released and activated again. */
    void ReapplyAutomaticCrosspoints();
    /** LOGIC_INPUT_STATE_CHANGE: the inputs that activation mode 3 follows. */
    void SetLogicInputs(uint8_t input1, uint8_t input2);

    // Each wakes data processing, which resolves the client on its next turn.
    void MarkTalkChanged() { MarkForRouting(m_talkChanged); }
    void MarkListenChanged() { MarkForRouting(m_listenChanged); }
    void MarkSourcesDirty() { MarkForRouting(m_sourcesDirty); }

    /** Labels of this server the client talks (listens) to, as they are now. */
    CBitSet GetTalkLabels() const { return m_talkLabels.Copy(); }
    CBitSet GetListenLabels() const { return m_listenLabels.Copy(); }
    CBitSet GetRemoteTalkLabels() const { return m_remoteTalkLabels.Copy(); }
    CBitSet GetRemoteListenLabels() const { return m_remoteListenLabels.Copy(); }
    /** Clients joined to this one through a party line of a trunked matrix (kept by trunking). */
    CSharedBitSet& GetTrunkedPartyLineSources() { return m_trunkedPartyLineSources; }

    // What the resolution gives; data processing reads these under its control mutex.
    const CBitSet& GetSources() const { return m_sources; }
    const CBitSet& GetIncomingTalkers() const { return m_incomingTalkers; }
    const CBitSet& GetTalkDestinations() const { return m_talkDestinations; }
    int8_t GetListenGain(int source) const { return IsClientIndex(source) ? m_listenGains[source] : kNoGain; }
    /** Data processing, under the audio-mix control mutex: a changed source set becomes the mixer's. */
    bool HandSourcesToMixer();

    // What the mixer reads for a listener.

    /** The sources the listener hears; read and written under the audio-mix control mutex. */
    const CBitSet& GetMixerSources() const { return m_mixerSources; }
    /** The listener's volume step for a source client; kNoGain (-4) or below means none. */
    int8_t GetTalkerGain(int source) const
    {
        return IsClientIndex(source) ? m_talkerGains[source].load(std::memory_order_relaxed) : kNoGain;
    }
    /** AUDIO_INPUT_LEVEL_GAIN_STEP of the client as a source. */
    int32_t GetInputGainStep() const { return m_inputGainStep.load(std::memory_order_relaxed); }
    /** The system's and the client's AUDIO_OUTPUT_LEVEL_GAIN_STEP. */
    int32_t GetOutputGainStep() const { return m_outputGainStep.load(std::memory_order_relaxed); }
    /** The client talks to someone: only then is its audio decoded. */
    bool IsAudioInputActive() const { return m_audioInputActive.load(std::memory_order_acquire) != 0; }

    // What the resolution gives the mixer and the receive thread, set directly by the tests and
    // the benchmark of the audio path (the mixer's parts under the audio-mix control mutex).
    CBitSet& GetMixerSources()
    {
        NoteMixerStateChange();
        return m_mixerSources;
    }
    void SetGainSteps(int32_t input, int32_t output)
    {
        m_inputGainStep.store(input, std::memory_order_relaxed);
        m_outputGainStep.store(output, std::memory_order_relaxed);
        NoteMixerStateChange();
    }
    void SetTalkerGain(int source, int8_t gain)
    {
        m_talkerGains[source].store(gain, std::memory_order_relaxed);
        NoteMixerStateChange();
    }
    void SetAudioInputActive(bool on) { m_audioInputActive.store(on ? 1 : 0, std::memory_order_release); }

    bool HearsItself() const { return m_hearsItself.load(std::memory_order_acquire) != 0; }

    // Call notification and line signalling.

    /** CALL_NOTIFICATION on or off from a caller's label to this panel. */
    void SendCallNotification(int callerLabelId, bool on);
    /** Activation of this device interface or SIP device requested on or off by a label. */
    void SetInterfaceActivationRequest(int requestorLabelId, bool on);
    bool IsInterfaceActivationRequested() const { return m_interfaceActivationRequested.load(std::memory_order_acquire) != 0; }
    /** The labels that request this device's activation. */
    CBitSet GetActivationRequestors() const { return m_activationRequestors.Copy(); }
    /** A browser panel's call notifications, which its session reads in place of messages. */
    CSharedBitSet& GetPendingCallNotifications() { return m_pendingCallNotifications; }
    /** A caller's name or number shown as this line's selector name until cleared. */
    void SetCallerId(std::string_view name, std::string_view number);
    void ClearCallerId();
    bool IsCallerIdSet() const { return m_callerIdSet.load(std::memory_order_acquire) != 0; }
    /** Asks every online panel to release its talk to this client. */
    void SendReleaseRemoteTalk();
    /** A dial sequence to a label of a trunked matrix or to a SIP line of this server. */
    void ProcessDialSequence(int destinationLabelId, std::u16string_view sequence);
    /**
     * The sequence this SIP line is to dial next; false, and nothing stored, when it does not fit
     * the 25 characters: a cut number would dial someone else.
     */
    bool SetPendingDialSequence(std::string_view digits);
    /** The sequence a SIP line is to dial, taken out; empty when none waits. */
    std::string TakePendingDialSequence();
    /** A battery level and state (1 discharging, 2 charging) from a status report. */
    void ReportBatteryLevel(uint8_t level, uint8_t state);
    uint8_t GetLastBatteryLevel() const { return m_lastBatteryLevel.load(std::memory_order_relaxed); }
    /** DISABLE_REQUEST or DISCONNECT_REQUEST for a SIP line: its line ends the call. */
    void RequestDisconnect()
    {
        m_disconnectRequested.store(1, std::memory_order_release);
        WakeSipLine();
    }
    /** The SIP line takes the request to end its call: clears it and tells whether it was set. */
    bool TakeDisconnectRequest() { return m_disconnectRequested.exchange(0, std::memory_order_acq_rel) != 0; }
    /** Taken by the line when it has seen the request. */
    void ClearDisconnectRequest() { m_disconnectRequested.store(0, std::memory_order_release); }

    /** The SIP line running on this slot; null when none (set before its thread starts, cleared as it ends). */
    std::atomic<CSipClient*> m_pSipClient{nullptr};
    /** Talk and listen lines a SIP line's far end may cause at once (a digit changes up to four). */
    static constexpr uint32_t kSipCrosspointLogBurst = 16;
    /** Login lines, and logout lines, of one label's sessions (a panel may log in and out at will). */
    static constexpr uint32_t kSessionLinesPerInterval = kCredentialSessionLinesPerInterval;
    /** Installed by the SIP lines: wakes the line of a slot to look at a request it was handed. */
    static void SetSipLineWake(void (*wake)(int client)) { s_sipLineWake.Set(wake); }
    /** The line of this slot, if one runs, looks at its requests at once. */
    void WakeSipLine() const
    {
        if (m_pSipClient.load(std::memory_order_acquire))
            s_sipLineWake(m_clientIndex);
    }

    static constexpr int8_t kNoGain = -4;
    /** A SIP line's pending dial sequence: 25 characters and the terminator. */
    static constexpr size_t kDialSequenceChars = 26;

private:
    static inline CWakeHook<int> s_sipLineWake;
    /** Writes the first `samples` of the decode scratch into the receive ring. */
    void StoreDecodedAudio(int samples);
    /** Takes the label's name and the audio settings for GetAudioStreamSettings, under the exchange lock. */
    void RefreshAudioStreamSettings();
    void SetAudioName(std::string name);
    /**
     * Something the mixer reads of a client besides its rings' contents has changed (session
     * flags, rings, gains, sources): the mixer takes its copy of them anew. After the change.
     */
    static void NoteMixerStateChange();
    static void MarkForRouting(std::atomic<int32_t>& flag)
    {
        flag.store(1, std::memory_order_release);
        WakeRouting();
    }
    void SetLoggedIn(bool on);
    void SetConnected(bool on);
    /** The client's audio send and receive threads end before the session's state is released. */
    void StopAudioThreads();
    void StartAudioThreads();
    /** Under the audio-thread lock: a session's audio threads use its codec and address. */
    bool AreAudioThreadsRunning() const;
    /** Deletes the codec object both directions share. */
    void DeleteCodec();
    /** Fills the talkers and listeners at logout from the other panels' published labels. */
    void CollectTalkersAndListenersAtLogout();
    /** The release under both control mutexes: every change the mixer or data processing reads. */
    void ReleaseSession();
    void WriteLogoutLine(CConfigurationData& configuration);
    /** SIP_OUTBOUND_SESSION_ACTIVATION is ON_TALK_SELECTOR_ACTIVATION (2). */
    bool IsSipActivatedOnTalkSelector() const;
    bool IsRestoreAllowed(bool talk) const;
    /** Input and output gain steps from the system's and the client's audio settings. */
    void LoadGainSteps();

    /** The crosspoint of a label of this server: the client's own sets and its published labels. */
    void SetLocalCrosspoint(int type, int labelId);
    /** The crosspoint of any other label: trunking or the Delec trunk, and the remote label sets. */
    void SetRemoteCrosspoint(int type, int labelId, const LabelInfo* label);
    /** Publishes one talk or listen label in ActiveTalkLabels/ActiveListenLabels, with its activity-log line. */
    void PublishCrosspoint(bool talk, bool on, int labelId);
    // A SIP line's far end sets its crosspoints with digits at will: their lines are held back.
    CLogRate m_sipCrosspointLog{CLogRate::kDefaultIntervalMs, kSipCrosspointLogBurst};

    // Steps of the resolution.
    void AddTalkTarget(int client);
    void AddPartyLineTalk(int destination);
    void AddPartyLineListen(int origin);
    /** A listened source's gain is raised to a step when that is larger; true when it rose. */
    bool RaiseListenGain(int source, int8_t step);
    int8_t SourceGainStep(int source) const { return m_sourceGainSteps[source].load(std::memory_order_relaxed); }
    /** Trunk ports neither notify calls nor request activation. */
    bool IsTrunkPort() const;

    // Automatic crosspoints of devices other than panels.
    enum class Activation { Talks, Listens, Both };
    void ActivateSelectors(Activation what);
    void UpdateTriggerClientMode(int triggerClient);
    void UpdateVoiceActivityMode();
    void UpdateLogicInputMode();

    /** The selector-list entry the panel may get for a caller, with the messages that show it. */
    void AssignTalkSelectorForCaller(int callerLabelId);
    /** Whether the client's software takes a talk selector added on a call notification. */
    bool AcceptsAssignedTalkSelector() const;

    // The publishing steps of a routing change: each acts on the bits that changed.
    void UpdateTalkDestinations();
    void UpdateListenSources();
    void UpdateIncomingTalkers();
    void UpdateCallNotifications();
    void UpdateActivationRequests();

    CMessageQueue m_queue;
    const uint16_t m_clientIndex;
    std::atomic<uint8_t> m_deviceType{0};
    std::atomic<int32_t> m_sessionCount{0};
    std::atomic<int32_t> m_sourcesChanged{0};
    std::atomic<CIpSocket*> m_pAudioSocket{nullptr};
    std::atomic<uint32_t> m_clientAddress{0};
    std::unique_ptr<CAudioCodecHolder> m_codec;
    mutable std::mutex m_audioStreamLock;
    AudioStreamSettings m_audioStream;
    std::unique_ptr<CRingBuffer> m_receiveRing;
    std::unique_ptr<CRingBuffer> m_sendRing;
    std::atomic<uint32_t> m_receivedPcmBytes{0};
    std::atomic<uint32_t> m_audioAddress{0};      // network order
    std::atomic<uint16_t> m_audioPort{0};         // 0 until the Audio Test
    std::atomic<int32_t> m_listenChanged{0};
    std::array<int16_t, kPcmScratchBytes / 2> m_pcmScratch{};
    std::atomic<uint32_t> m_packedVersion{0};
    std::atomic<uint32_t> m_applicationId{0};
    CBitSet m_sources{kClientSetBits};
    CBitSet m_mixerSources{kClientSetBits};
    std::atomic<uint8_t> m_audioInputActive{0};
    FixedText16<21> m_savedLabelName{};
    std::atomic<uint32_t> m_audioPacketsReceived{0};
    std::atomic<uint32_t> m_audioPacketsLost{0};
    CAudioSendThread m_sendThread;
    CAudioReceiveThread m_receiveThread;
    // Taken by the Audio Test and by the end of the session, so that no audio thread starts once
    // the session has stopped them; set while the session is ending.
    std::mutex m_audioThreadLock;
    bool m_audioClosing = false;
    std::atomic<bool> m_suspensionWarned{false};
    std::atomic<bool> m_alreadyLoggedOnWarned{false};
    CBitSet m_talkersAtLogout{kClientSetBits};
    CBitSet m_listenersAtLogout{kClientSetBits};
    CSharedBitSet m_pendingCallNotifications{kLabelSetBits};
    bool m_ringsCreated = false;
    std::atomic<bool> m_destroyRingsAtLogout{false};
    std::atomic<int32_t> m_inputGainStep{0};
    std::atomic<int32_t> m_outputGainStep{0};
    CBitSet m_previousSources{kClientSetBits};
    // The crosspoints of the client: set by the threads that serve it, read by data processing.
    CSharedBitSet m_talkLabels{kLabelSetBits};
    CSharedBitSet m_listenLabels{kLabelSetBits};
    CBitSet m_talkDestinations{kDestinationCount};
    CBitSet m_previousTalkDestinations{kDestinationCount};
    CBitSet m_listenOrigins{kDestinationCount};
    CBitSet m_previousListenOrigins{kDestinationCount};
    CBitSet m_callNotificationTargets{kClientSetBits};
    CBitSet m_previousCallNotificationTargets{kClientSetBits};
    CBitSet m_activationTargets{kClientSetBits};
    CBitSet m_previousActivationTargets{kClientSetBits};
    CBitSet m_directTalkTargets{kClientSetBits};
    CBitSet m_previousDirectTalkTargets{kClientSetBits};
    CBitSet m_listenSourceClients{kClientSetBits};
    CBitSet m_previousListenSourceClients{kClientSetBits};
    CBitSet m_incomingTalkers{kClientSetBits};
    CSharedBitSet m_trunkedPartyLineSources{kClientSetBits};
    CSharedBitSet m_activationRequestors{kLabelSetBits};
    CSharedBitSet m_remoteTalkLabels{kLabelSetBits};
    CSharedBitSet m_remoteListenLabels{kLabelSetBits};
    std::atomic<int32_t> m_talkChanged{0};
    std::atomic<int32_t> m_sourcesDirty{0};
    // Written by the client's own threads, read by data processing: element by element.
    std::array<std::atomic<int8_t>, kDestinationCount> m_sourceGainSteps{};
    // Written by data processing, read by the mixer every cycle.
    std::array<std::atomic<int8_t>, kClientSetBits> m_talkerGains{};
    std::array<int8_t, kClientSetBits> m_listenGains{};
    // The selector activation mode the last UpdateAutomaticCrosspoints followed: the changes of
    // online clients and voice activity wake only the sessions whose mode follows them.
    static constexpr uint8_t kNoAutomaticMode = 0xFF;
    std::atomic<uint8_t> m_automaticMode{kNoAutomaticMode};
    std::atomic<uint8_t> m_automaticTalkActive{0};
    std::atomic<uint8_t> m_automaticListenActive{0};
    CIntervalTimer m_voiceActivityHoldTimer;
    mutable std::mutex m_dialSequenceLock;
    std::array<char, kDialSequenceChars> m_pendingDialSequence{};
    std::atomic<uint8_t> m_interfaceActivationRequested{0};
    std::atomic<uint8_t> m_callerIdSet{0};
    std::atomic<uint8_t> m_loggedIn{0};
    std::atomic<uint8_t> m_connected{0};
    std::atomic<uint8_t> m_disconnectRequested{0};
    std::array<std::atomic<uint8_t>, 2> m_logicInputs{};
    CIntervalTimer m_restoreTimer;
    CSharedBitSet m_labelsSent{kLabelSetBits};
    CClientSoundPlayers m_players;
    std::atomic<uint8_t> m_hearsItself{0};
    std::atomic<uint8_t> m_lastBatteryLevel{255};
    std::atomic<uint8_t> m_browserClient{0};
};

/** The object of a client index; null outside 0-999 or while the objects do not exist. */
CClientPort* GetClientPort(int client);
/**
 * Creates the 1000 objects (sound players loading from soundFolder) and the audio rings of every
 * client that has a label. Called when the service threads start.
 */
void CreateClientPorts(CConfigurationData& configuration, const std::string& soundFolder = {});
/**
 * Changes after every change of what the mixer reads of the clients besides their rings'
 * contents: the objects, their session flags, rings, gain steps, talker gains and mixer sources.
 */
uint32_t GetMixerStateVersion();
/** Frees the 1000 objects; the sessions and the audio threads have ended. */
void DeleteClientPorts();
/** Empties the table without freeing (program start). */
void ClearClientPortTable();
