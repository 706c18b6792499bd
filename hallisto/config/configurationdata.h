#pragma once
// The configuration object: the whole configuration of the server in one flat, fixed-size object,
// created once by the application thread and reached by every component through
// GetConfigurationData(). It has no lock of its own: records are plain fields, and changes reach
// the change subscribers and the clients' sessions through the atomic flags kept here.

#include "common/bitset.h"
#include "common/changetypes.h"
#include "hallisto/config/configurationdataclientstatistics.h"
#include "hallisto/config/configurationdataselectorvolume.h"
#include "hallisto/config/credentialmakers.h"
#include "common/configurationrecords.h"
#include "common/labellist.h"
#include "hallisto/config/systemlist.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The label directory, by far the largest part, is the last base so that every base lies within a
// small offset of the object's start, which run-time type checks of the sanitizers expect.
class CConfigurationData : public CSystemList,
                           public CConfigurationDataSelectorVolume,
                           public CConfigurationDataClientStatistics,
                           public CLabelList {
public:
    /** Builds the defaults; the connect and disconnect sounds are looked up in soundFolder. */
    explicit CConfigurationData(std::string soundFolder = {});
    ~CConfigurationData() override;

    // Change tracking and the deferred save.

    void ScheduleSave(uint32_t delayMs) override;
    void MarkLabelChanged(int labelId) override;
    void MarkConfigurationChanged(int changeType, int index) override;
    void MarkSelectorVolumeChanged(int client) override;

    /** The flag of (type, index) in a slot's block, null when there is none. */
    std::atomic<uint8_t>* ChangeFlagAddress(int slot, int changeType, int index);
    /** Clears the flag of (type, index) in a slot's block and tells whether it was set. */
    bool TestAndClearChange(int slot, int changeType, int index);

    /**
     * Taken by the peers that store and read whole records on threads of their own (console
     * sessions, the failover state): no walk of the directory or copy of a record meets a
     * half-stored change of another. Recursive: a holder may call others that take it.
     */
    std::recursive_mutex& GetExchangeLock() { return m_exchangeLock; }

    /** The owner of a slot starts receiving changes. */
    void ActivateChangeSubscriber(int slot);
    /** The owner of a slot stops: the slot goes inactive, then its block is zeroed. */
    void DeactivateChangeSubscriber(int slot);
    bool IsChangeSubscriberActive(int slot) const;
    /**
     * Called on the changing thread after a change is flagged in the slot, so that its owner looks
     * at once instead of on a timer; null stops it. The owner clears it before it goes.
     */
    using ChangeSubscriberWake = void (*)(void* context);
    void SetChangeSubscriberWake(int slot, ChangeSubscriberWake wake, void* context);
    /** Takes the first free console slot (4-8) and activates it; -1 when all five are taken. */
    int AcquireConsoleChangeSlot();

    /**
     * Process-wide: called on the changing thread with each client whose session is to look at
     * a change at once (a resend flag set, its label changed or disabled); null for none.
     */
    using ClientChangeWake = void (*)(int client);
    static void SetClientChangeWake(ClientChangeWake wake);
    /**
     * Process-wide, beside the client change wake: called on the changing thread after a client's
     * label or its login credentials changed, for the web sessions that drive the client; with -1
     * after the master administrator's credentials changed.
     */
    static void SetClientLabelChangeWake(ClientChangeWake wake);
    /** Calls the wake of SetClientChangeWake for a client index; other values are ignored. */
    static void WakeClient(int client);

    /**
     * Process-wide: called on the changing thread after the system options are marked changed,
     * so that the services that start on them (web server, WebSocket, video) look at once.
     * A listener is added once per context and removed before the context goes; false when the
     * few places are taken.
     */
    using SystemOptionsWake = void (*)(void* context);
    static bool AddSystemOptionsWake(SystemOptionsWake wake, void* context);
    static void RemoveSystemOptionsWake(void* context);
    static void WakeSystemOptionsListeners();

    /** Sets the flag and wakes the client's session (see SetClientChangeWake). */
    void SetClientResendFlag(int flag, int client);
    bool IsClientResendFlagSet(int flag, int client) const;
    /** Clears one resend flag of a client and tells whether it was set. */
    bool TestAndClearClientResendFlag(int flag, int client);

    /** The file reader turns autosave off while it reads; no save is armed meanwhile. */
    void SetAutosave(bool on) { m_autosave.store(on, std::memory_order_release); }
    bool IsAutosave() const { return m_autosave.load(std::memory_order_acquire); }
    /**
     * Process-wide: called on the scheduling thread when a save becomes pending or its due time
     * moves earlier, so that the saving thread sleeps to the due time it has. Null for none.
     */
    static void SetSaveScheduledWake(void (*wake)());
    bool IsSavePending() const;
    /** Due time of the pending save on the 64-bit monotonic clock. */
    uint64_t GetSaveDueTime() const;
    /** True once when a pending save has fallen due; the pending state is cleared before the write. */
    bool TakeDueSave();
    /** True when any save is pending (the server stops); the pending state is cleared. */
    bool TakePendingSave();
    /**
     * Set while the file cannot be written: the changes stay in memory, a save stays pending, and
     * whoever makes a change meanwhile is told.
     */
    void SetSaveFailing(bool failing) { m_saveFailing.store(failing, std::memory_order_release); }
    bool IsSaveFailing() const { return m_saveFailing.load(std::memory_order_acquire); }
    /**
     * True when a save now would fail as far as can be told before it runs: one is failing, or the
     * disk lacks the room the file takes. A change made then is told that it is not yet on disk,
     * also the first one, whose own save has not yet been tried. Any thread, without a lock.
     */
    virtual bool IsSaveAtRisk() const { return IsSaveFailing(); }
    /** Saves scheduled by the calling thread so far: tells a request handler that it changed something. */
    static uint64_t SavesScheduledOnThisThread();

    // System options.

    /** The pictures' or sounds' sums by name, as the server took them from the files: a record's own are not kept. */
    using FileChecksums = std::map<std::string, uint16_t>;

    SystemOptions& GetSystemOptions() { return m_systemOptions; }
    const SystemOptions& GetSystemOptions() const { return m_systemOptions; }
    /**
     * Takes the first `length` bytes of a received record. Refused (nothing changes): a length above
     * 1,200, or a dial-plan count outside 0-10. A changed RTP audio base first clears every client's
     * RTP audio port. The record's sound sums are stored as they come: only a sender whose sums
     * are the server's own may use it (the failover peer, a REST change made on the stored record).
     */
    bool StoreSystemOptions(const void* record, size_t length);
    /**
     * The names of the connect and disconnect sounds' files a received record names, each once,
     * whatever sums it carries (a console's may be stale or made up); none for a record that cannot
     * be taken or that is the one stored.
     */
    std::vector<std::string> SoundsToSum(const void* record, size_t length) const;
    /** As StoreSystemOptions, each connect sound's checksum taken from `sums` (0 for a sound not there). */
    bool ApplySystemOptions(const void* record, size_t length, const FileChecksums& sums);

    void SetPrimaryServerIpAddress(uint32_t address);
    uint32_t GetPrimaryServerIpAddress() const { return m_systemOptions.primaryServerAddress; }
    /** The dotted form of IP_ADDRESS_FOR_PRIMARY_SERVER. */
    const char* GetPrimaryServerIpAddressText() const { return m_szPrimaryServerIpAddress; }
    uint16_t GetRtpAudioPortBase() const { return m_systemOptions.rtpAudioPortBase; }
    void SetTifMasterInterfaceAddress(uint32_t address);
    void GetTifMasterAddress(bool backup, uint32_t& address, uint16_t& port) const;
    void SetTifMasterAddress(bool backup, uint32_t address, uint16_t port);
    void SetDialPlanTimeout(int32_t timeout) { m_systemOptions.dialPlanTimeout = timeout; }
    /** n -1 clears every plan; n 0-9 sets that entry. */
    void SetDialPlan(int n, std::string_view text);
    /** Inserts a plan so that longer fixed prefixes are tried first; false when 10 are kept. */
    bool AddDialPlan(std::string_view text);
    int GetDialPlanCount() const { return m_systemOptions.dialPlanCount; }
    std::string_view GetDialPlan(int n) const;
    void SetVoiceActivityIndicationTextColor(uint32_t color) { m_systemOptions.voiceActivityIndicationTextColor = color; }
    void SetVoiceActivityIndicationBackgroundColor(uint32_t color) { m_systemOptions.voiceActivityIndicationBackgroundColor = color; }
    void GetSystemOutputGainStep(int8_t& value) const override { value = m_systemOptions.audioOutputLevelGainStep; }
    void SetSystemAudioOutputLevelGainStep(int8_t step) { m_systemOptions.audioOutputLevelGainStep = step; }
    void SetGlissardAddress(uint32_t address) { m_systemOptions.glissardAddress = address; }
    void SetGlissardRtspPort(uint16_t port) { m_systemOptions.glissardRtspPort = port; }
    void SetGlissardRtspOverHttpPort(uint16_t port) { m_systemOptions.glissardRtspOverHttpPort = port; }
    void SetWebServerHttpPort(uint16_t port) { m_systemOptions.webServerHttpPort = port; }
    void SetWebServerHttpsPort(uint16_t port) { m_systemOptions.webServerHttpsPort = port; }
    const char* GetVideoMediaServerHostName() const { return m_systemOptions.videoMediaServerHostName.chars; }
    void SetVideoMediaServerHostName(std::string_view name) { m_systemOptions.videoMediaServerHostName.Set(name); }
    uint16_t GetVideoMediaServerWsPort() const;
    void SetVideoMediaServerWsPort(uint16_t port) { m_systemOptions.videoMediaServerWsPort = port; }
    uint16_t GetVideoMediaServerWssPort() const;
    void SetVideoMediaServerWssPort(uint16_t port) { m_systemOptions.videoMediaServerWssPort = port; }
    uint16_t GetVideoApplicationServerWssPort() const;
    void SetVideoApplicationServerWssPort(uint16_t port) { m_systemOptions.videoApplicationServerWssPort = port; }
    void SetClientConnectSound(uint16_t soundEventId);
    void SetClientDisconnectSound(uint16_t soundEventId);
    void SetAllowAssignmentOfSelectorForSelf(bool on);
    void SetGeoMappingMissionName(std::string_view name);
    /** which 0 PBX_PRIMARY_HOST_NAME, 1 PBX_SECONDARY_HOST_NAME. */
    void SetPbxHostName(int which, std::string_view name);
    void SetSipDomainName(std::string_view name) { m_systemOptions.sipDomainName.Set(name); }
    /** useDefault: the dotted primary server address; otherwise SIP_DOMAIN_NAME. */
    const char* GetSipDomainName(bool useDefault) const;
    void SetSipDomainAuthentication(bool on);
    bool GetSipDomainAuthentication() const;
    void SetSipRegistrationExpirationDelay(uint8_t seconds) { m_systemOptions.sipRegistrationExpirationDelay = seconds; }
    void SetFailoverActivationDelay(uint16_t seconds) { m_systemOptions.failoverActivationDelay = seconds; }
    void SetFailoverAutomaticFailbackType(uint8_t type) { m_systemOptions.failoverAutomaticFailbackType = type; }
    void SetFailoverAutomaticFailbackTime(uint16_t hour, uint16_t minute);
    void SetConfigurationArchiveInterval(uint16_t hours) { m_systemOptions.configurationArchiveInterval = hours; }
    /** Bit n (0-5) of the battery-level messages. */
    void SetBatteryLevelMessage(int n, bool on);

    uint16_t GetLastRtpAudioPort() const { return m_lastRtpAudioPort.load(std::memory_order_acquire); }
    void SetLastRtpAudioPort(uint16_t port) { m_lastRtpAudioPort.store(port, std::memory_order_release); }

    // User-interface settings.

    UserInterfaceSettings& GetUserInterfaceSettings() { return m_userInterfaceSettings; }
    const UserInterfaceSettings& GetUserInterfaceSettings() const { return m_userInterfaceSettings; }
    /**
     * Takes a received record (at most 200 bytes) and resends it to every control panel; a record
     * that changes nothing is neither flagged nor resent.
     */
    bool StoreUserInterfaceSettings(const void* record, size_t length);
    /**
     * The names of the pictures a received record names, each once, whatever sums it carries (a
     * console's may be stale or made up); none for a record that cannot be taken or that is the one
     * stored (it changes nothing, whatever the files hold).
     */
    std::vector<std::string> PicturesToSum(const void* record, size_t length) const;
    /** As StoreUserInterfaceSettings, each picture's checksum taken from `sums` (0 for a picture not there). */
    bool ApplyUserInterfaceSettings(const void* record, size_t length, const FileChecksums& sums);
    /** The same with the sums of the graphics folder's pictures read first (the server's own records). */
    bool ApplyUserInterfaceSettings(const void* record, size_t length, const std::string& graphicsFolder);
    /**
     * Brings the sums of the pictures and connect sounds the records name to those of the files now
     * on disk, with no exchange lock held by the caller: the files are read without it (the server's
     * own reads, each version once, none beyond kChecksumMaxFileBytes), and a sum is stored under it
     * only while its file is still the version summed; a file that is gone (or cannot be read) gets
     * 0. A sum that changes is resent as a change (the file holds no sums: nothing is saved).
     * `onlyName`: only the records naming that file, as an upload that replaced it or a delete that
     * removed it leaves them; empty: all, as a read of the file leaves them.
     */
    void RefreshDataFileSums(const std::string& graphicsFolder, const std::string& onlyName = {});
    /** which 0-2 the border and window colours, 3-8 the selector text colours in record order. */
    void SetUserInterfaceColor(int which, uint32_t color);
    /** which 0 window background, 1 selector background, 2 logo. */
    void SetUserInterfaceFileName(int which, std::u16string_view name, uint16_t checksum);

    // Selector lists (index -1: the default list).

    void SetSelectorsPerRow(int index, int16_t count);
    void SetSelectorActivation(int index, uint8_t activation, int16_t activationLabel);
    void SetDefaultSelectorAssignmentsToLatchDisable(int index, bool on);
    /** The list and its used length (28 + 10 × count); null for an index other than -1 or 0-999. */
    SelectorAssignments* GetSelectorAssignmentsBlock(int index, size_t* length = nullptr);

    int GetSelectorCount(int index) const;
    /** The entries are written in place. Client: flags the list and arms the save; -1: the count only. 0-1100. */
    void SetSelectorCount(int index, int count);
    /** Label of the entry at a position; -1 for a position outside the list. */
    int GetSelectorLabel(int index, int position) const;
    /**
     * The first entry after `position` (-1: from the start) with the label and a mode sharing a bit
     * with `modeMask` (0: any mode). Leaves its position in `position` and its mode in `modeMask`;
     * -1 (also in `position`) when there is none.
     */
    int FindNextSelector(int index, int& position, int label, uint8_t& modeMask) const;
    /** The first position with the label and a mode sharing a bit with the mask; a mask of 0 finds nothing. */
    int FindSelector(int index, int label, uint8_t modeMask) const;
    /** Removes the entry at a position inside the list; false (nothing changes) outside it. */
    bool DeleteSelector(int index, int position);
    /**
     * Inserts an entry at a position (-1 or beyond the end: appends); leaves where it went in
     * `position`, -1 when the list is full. Flags the list either way.
     */
    int InsertSelector(int index, int& position, int label, uint8_t mode);
    /** copyDefault: the default list becomes the client's; otherwise the list is emptied. */
    void ResetSelectorAssignments(int index, bool copyDefault);
    /**
     * Takes a received list (at most 11,028 bytes, count 0-1100 within the bytes). The default list
     * with propagate also goes to every client whose list still equals the old default; a
     * template client's list goes to every client that names it.
     */
    bool StoreSelectorAssignments(int index, const void* record, size_t length, bool propagate);

    // Credentials (index -1: the master system administrator).

    LoginCredentials* GetCredentials(int index);
    /**
     * Takes a received record of at most 146 bytes for the client or, with -1, the master
     * administrator; a record that changes nothing is neither flagged nor resent. `maker`: the
     * client whose administrator session sets them (CCredentialMakers), -1 the system's.
     */
    bool StoreClientCredentials(int index, const void* record, size_t length, int maker = -1);
    int GetCredentialsCount() const { return m_credentialsCount; }
    /** Replaces the credentials of clients 0 to count - 1 with received records and sets the count. */
    void StoreCredentialsList(int count, const void* records);
    std::u16string GetClientLoginName(int client) const;
    /** `maker` as for StoreClientCredentials. */
    void SetClientLoginName(int client, std::u16string_view name, int maker = -1);
    void SetClientLoginPassword(int client, std::u16string_view password, int maker = -1);
    /**
     * Who pays for the client's credential in the pools that every label's credential shares
     * (CCredentialKey::Payer): its maker's payer, or its own; the system administrator's for -1.
     * Any thread, without the exchange lock.
     */
    std::string CredentialPayer(int client) const { return m_credentialMakers.Payer(client); }
    CCredentialMakers& GetCredentialMakers() { return m_credentialMakers; }
    /**
     * Replaces who pays for made credentials with the records of a text of kCredentialMakersFileName
     * (read at start, or sent by the failover peer); a record counts only for a label of this server
     * that has a login to pay for. The records taken. Under the exchange lock.
     */
    int TakeCredentialMakers(std::string_view text);
    const CCredentialMakers& GetCredentialMakers() const { return m_credentialMakers; }
    /**
     * Counts the changes of a client's login name or password and the disablings of its label
     * (index -1: the master administrator's name or password), whichever path made them: a web
     * session begun under an earlier count has lost its rights. 0 for another index.
     */
    uint32_t GetCredentialsGeneration(int index) const;

    // Audio settings (index -1: the audio template).

    /** The record and 50; null for an index other than -1 or 0-999. */
    AudioSettings* GetAudioSettingsBlock(int index, size_t* length = nullptr);
    /**
     * Takes a received record of at most 50 bytes field by field. The template with propagate
     * first goes to every client field that still holds the template's value; a template
     * client's settings go to every client that names it.
     */
    bool StoreAudioSettings(int index, const void* record, size_t length, bool propagate);
    /**
     * Takes the record's fields into the client (onlyWhereDefault: where the client has the
     * template's value); true when one changed.
     */
    bool ApplyAudioSettingsFields(int client, const AudioSettings& record, bool onlyWhereDefault);
    void SetAudioOutputLevelGainStep(int index, int8_t step);
    void SetAudioInputLevelGainStep(int index, int8_t step);
    bool GetClientOutputGainStep(int client, int8_t& value) const override;
    void SetSpeakerDimReductionStep(int index, uint8_t step);
    void SetAudioAgcEnable(int index, bool on);
    void SetAudioAgcThreshold(int index, int16_t threshold);
    void SetSilenceSuppressionTime(int index, uint16_t ms);
    /** Clients only; true when the codec equals the template's. */
    bool GetAudioCodec(int client, uint8_t& codec) const;
    void SetAudioCodec(int index, uint8_t codec);
    void SetAudioEncodingComplexity(int index, uint8_t complexity);
    void SetAudioEncodingQuality(int index, uint8_t quality);
    void SetAudioVariableBitRate(int index, bool on);
    void SetAudioEchoCancellation(int index, bool on);
    void SetAudioEchoCancellationTailLength(int index, uint16_t ms);
    void SetAudioFramesPerPacket(int index, uint8_t frames);
    void SetAudioEncodeSampleRate(int index, uint16_t rate);
    void SetAudioJitterBufferSize(int index, uint16_t ms);
    void SetAudioJitterBufferAutomatic(int index, bool on);
    void SetAudioCaptureBufferSize(int index, uint16_t ms);
    void SetAudioEncryptionMethod(int index, uint8_t method);
    void SetAudioPacketResequencerDepth(int index, uint8_t depth);
    /** Clients only; flags the client's audio settings and arms the save. */
    void SetRtpAudioPort(int client, uint16_t port);

    // Client options. Panel fields take -1 for the panel template, SIP fields -1 for the SIP template.

    /** -2 the SIP template (550); -1 the panel template (250); a client 550 for a SIP device, else 250. */
    ClientOptions* GetClientOptionsBlock(int index, size_t* length = nullptr);
    /**
     * Takes a received record of at most 550 bytes for a client, the panel template (-1) or the
     * SIP template (-2). The panel template with propagate first pushes its defaults to the
     * panel-layout clients; a template client's options go to every client that names it.
     */
    bool StoreClientOptions(int index, const void* record, size_t length, bool propagate);
    /** Fields where the client has the current panel template's value take the new template's; true when one changed. */
    bool ApplyClientOptionsDefaults(int client, const ClientOptions& newTemplate);
    /** The options of a new device type: the SIP template, zeros for an RTSP video source, else the panel template. */
    void ResetClientOptionsForDeviceType(int client, int deviceType);
    /**
     * Copies the records of the client's three template labels into the client (at login). A
     * reference of -1 uses fallbackTemplateLabel instead when that is a label ID (0 or -1: none);
     * nothing is flagged.
     */
    void ApplyClientTemplates(int client, int fallbackTemplateLabel = -1);

    void SetShowVoiceActivityIndication(int index, bool on);
    void SetShowVoiceActivityIndicationOnListensOnly(int index, bool on);
    void SetRingToneDisable(int index, bool on);
    void SetAutomaticPageSwitchOnCallNotification(int index, bool on);
    void SetGeoMappingDisable(int index, bool on);
    void SetGeoMappingLatitude(int index, double latitude);
    void SetGeoMappingLongitude(int index, double longitude);
    void SetHideSelectorLegends(int index, bool on);
    void SetHideDisabledSelectors(int index, bool on);
    void SetPlaySelectorActivationMessages(int index, bool on);
    bool IsPlaySelectorActivationMessages(int index) const;
    void SetPlayClientConnectionSounds(int index, bool on);
    void SetPlayBatteryStatusMessages(int index, bool on);
    bool IsPlayBatteryStatusMessages(int index) const;
    void SetVoiceActivityDetectionTime(int index, uint16_t ms);
    /** From the layout of the client's class; true when it equals that class's template. */
    bool GetVoiceActivityDetectionTime(int client, uint16_t& ms) const;
    void SetConnectionTimeout(int index, uint16_t ms);
    void SetVoiceActivityDetectionOffDelay(int index, uint16_t ms);
    void SetSplitSelectorCenterZone(int index, bool on);
    void SetRestartInBackground(int index, bool on);
    void SetDisableIntegratedMicrophoneAndSpeaker(int index, bool on);
    void SetOperateAsBeltpack(int index, bool on);
    void SetAlwaysRestoreTalksOnReconnect(int index, bool on);
    void SetAlwaysRestoreListensOnReconnect(int index, bool on);
    void SetActivateTalkSelectorOnCallNotification(int index, bool on);
    void SetAssignTalkSelectorOnCallNotification(int index, bool on);
    void SetRestoreTalkTimeAfterDisconnect(int index, uint16_t seconds);
    void SetRestoreListenTimeAfterDisconnect(int index, uint16_t seconds);
    /** Button 0-6 of the panel-button mask; button 0 is mirrored in option byte 2. */
    void SetClientButtonEnabled(int index, int button, bool on);
    void SetAdministratorPrivileges(int index, bool on);
    void SetAutoAnswerRingCount(int index, uint8_t count);

    /** SIP devices only (others 0, false); true when it equals the SIP template's. */
    bool GetAutoAnswerDelayTime(int client, uint16_t& ms) const;
    void SetAutoAnswerDelayTime(int index, uint16_t ms);
    void SetSipInboundSessionActivation(int index, uint8_t mode);
    void SetSipInboundSessionDeactivation(int index, uint8_t mode);
    void SetSipOutboundSessionActivation(int index, uint8_t mode);
    void SetSipOutboundSessionDeactivation(int index, uint8_t mode);
    bool IsSipOutboundActivationOnTalkSelector(int index) const;
    bool IsSipInboundActivationOnCallReceived(int index) const;
    bool IsSipInboundActivationDisabled(int index) const;
    void SetSipAutomaticDialSequence(int index, std::string_view digits);
    void SetSipSendSdpWithInviteRequest(int index, bool on);
    void SetSipUseSdpForRtpDestination(int index, bool on);
    void SetSipUsePhoneNumberAsCallerId(int index, bool on);
    void SetSipUseRtpPacketsForVoiceActivityDetection(int index, bool on);
    void SetUse16KhzForG722Timestamp(int index, bool on);
    void SetVoiceActivityLogging(int index, bool on);
    void SetInternalSipClientUserNamePrefix(int index, uint8_t prefix);
    void SetSipRegistrationExpirationTime(int index, uint16_t seconds);
    void SetSipSessionExpirationTime(int index, uint16_t seconds);
    void SetRtpTimeout(int index, uint16_t seconds);
    void SetRtpKeepAliveMethod(int index, uint8_t method);
    void SetRtpKeepAlivePayloadType(int index, uint8_t payloadType);
    void SetSipTransportProtocol(int index, uint8_t protocol);
    void SetRingToneFileName(int index, std::u16string_view name);
    void SetAnswerSoundFileName(int index, std::u16string_view name);

    // SIP and video options of one device (clients only).

    void SetSipTargetUserName(int client, std::string_view name);
    /** which 0 primary, 1 secondary. */
    void SetSipTargetHost(int client, int which, std::string_view host);
    void SetSipServerIpAddress(int client, uint32_t address);
    /** IP_PORT_FOR_SIP_SERVER, or IP_PORT_FOR_RTSP_AND_RTP_OVER_HTTP for an RTSP video source. */
    void SetSipServerPort(int client, uint16_t port);
    void SetStunServerIpAddress(int client, uint32_t address);
    void SetStunServerPort(int client, uint16_t port);
    void SetAutoAnswerAccessCode(int client, std::string_view code);
    void SetDigitToSendOnInterfaceActivation(int client, uint8_t digit);
    void SetDigitToSendOnInterfaceDeactivation(int client, uint8_t digit);
    void SetRtspStreamingMethod(int client, uint8_t method);
    void SetRtspUri(int client, std::string_view uri);

    // Device class of a label (label ID, or a client index of this server).

    bool IsControlPanelLabel(int label) const;
    bool IsDeviceInterfaceLabel(int label) const;
    bool IsSipDeviceLabel(int label) const;
    bool IsRtspVideoSourceLabel(int label) const;
    bool IsVideoStreamingUriLabel(int label) const;
    static bool IsSipDeviceType(int deviceType) { return ::IsSipDeviceType(deviceType); }

    /** The picture name (IMAGE) of a label; null outside 10000-29999. */
    FixedText16<51>* GetImageName(int labelId);

    // Fixed groups, party lines and listen sets. Clients and sources are client indexes or the
    // label IDs of clients of this server.

    /** Replaces the start of a fixed group's member set (at most 125 bytes); flags it and arms the save. */
    bool StoreFixedGroupMembership(int group, const void* bytes, size_t length);
    /** Members of a fixed group 0-99 by client index; null for another group. */
    const CBitSet* GetFixedGroupMembership(int group) const;
    /** Adds or removes one client (index or label) of a fixed group; marks nothing. */
    void SetFixedGroupMember(int group, int client, bool on);

    void SetForcedListen(int client, int source, bool on);
    void SetBlockedListen(int client, int source, bool on);
    void SetNearbyListen(int client, int source, bool on);
    /** A client's sets by source client index; null for another index. */
    const CBitSet* GetForcedListens(int client) const;
    const CBitSet* GetBlockedListens(int client) const;
    const CBitSet* GetNearbyListens(int client) const;
    /**
     * The forced (blocked) listens of every client, clients and sources ascending, at most 200
     * pairs; `length`, sized by the caller for 200 pairs, falls by 4 bytes per unused pair.
     */
    void BuildForcedListenList(ListenPairList& list, size_t& length) const;
    void BuildBlockedListenList(ListenPairList& list, size_t& length) const;

    /** The clients of this server other than control panels whose selector list holds the party line. */
    void GetPartyLineMembers(int partyLineLabel, PartyLineMembers& members) const;
    /** Makes the party line's membership equal to the list; false for an unknown label or a count outside 0-1000. */
    bool SetPartyLineMembers(int partyLineLabel, const PartyLineMembers& members);

    /** The client index of a client index or of a client label of this server; -1 otherwise. */
    int ClientIndexOfLabel(int label) const;

protected:
    enum class TemplateKind { SelectorAssignments, AudioSettings, ClientOptions };

    // The label directory's notifications.
    void OnLabelCreated(const LabelInfo& label) override;
    void OnLocalClientLabelReplaced(const LabelInfo& stored, const LabelInfo& received) override;
    void RemoveSelectorsOfLabel(int labelId) override;

    /** Resend flag 2 of a client, and change types 13 and 12 (the default list's 13 for -1). */
    void MarkSelectorListChanged(int index);
    /** Deletes every entry of a list that `pick` picks; returns how many. */
    int DeleteSelectorsWhere(int index, const std::function<bool(const SelectorAssignment&)>& pick);
    /**
     * The default list's entries go to clients that still have the old ones; rows per row likewise.
     * True when a client's list changed.
     */
    bool PropagateDefaultSelectorList(const void* record);
    /** A new device class starts from fresh records. */
    void ResetClientRecordsForDeviceClass(int client, int deviceType);
    /** The template label that a label names for a kind of record; -1 none. */
    static int16_t TemplateReference(const LabelInfo& label, TemplateKind kind);
    /** The record that a template label stands for: -1 the default template, else a client index. */
    bool TemplateSourceIndex(int templateLabel, int& source) const;
    /** Copies one kind of record from a template source into a client; false when there is nothing to copy. */
    bool CopyTemplateRecord(TemplateKind kind, int source, int client);
    /** Calls f(other client) for every other client that names the client's own label as its template of a kind. */
    void ForEachTemplateFollower(int client, TemplateKind kind, const std::function<void(int)>& f);
    void SetListen(std::vector<CBitSet>& sets, int changeType, int client, int source, bool on);
    void BuildListenList(const std::vector<CBitSet>& sets, ListenPairList& list, size_t& length) const;
    bool IsLocalPartyLine(int labelId) const;

    /** A new count for GetCredentialsGeneration (index -1 or a client). */
    void BumpCredentialsGeneration(int index);
    /**
     * Stores a client's (or the master's) credentials; the count moves, and `maker` is recorded,
     * when the name or password differs.
     */
    void ReplaceCredentials(int index, const LoginCredentials& received, int maker = -1);
    /** A received record of at most 200 bytes laid over the stored one and cleaned; false when it cannot be. */
    bool ReceivedUserInterfaceSettings(const void* record, size_t length, UserInterfaceSettings& received) const;
    /** A received record laid over the stored options and cleaned; false when it cannot be taken. */
    bool ReceivedSystemOptions(const void* record, size_t length, SystemOptions& received) const;
    /** Stores the options, flagged as changed and saved; a changed RTP audio base clears the clients' ports. */
    void CommitSystemOptions(const SystemOptions& received);
    /**
     * Stores the settings and resends them to every control panel, unless they change nothing; a
     * save is scheduled unless `save` is false (sums alone: the file holds none).
     */
    void CommitUserInterfaceSettings(const UserInterfaceSettings& received, bool save = true);

    /** Device type of a client's label; -1 when the client has none. */
    int ClientDeviceType(int client) const;

    AudioSettings* AudioRecord(int index);
    PanelClientOptions* PanelRecord(int index);
    SipClientOptions* SipRecord(int index);
    ClientOptions* ClientOptionsRecord(int client);
    SelectorAssignments* SelectorListRecord(int index);
    const SelectorAssignments* SelectorListRecord(int index) const
    {
        return const_cast<CConfigurationData*>(this)->SelectorListRecord(index);
    }
    const AudioSettings* AudioRecord(int index) const { return const_cast<CConfigurationData*>(this)->AudioRecord(index); }
    const PanelClientOptions* PanelRecord(int index) const { return const_cast<CConfigurationData*>(this)->PanelRecord(index); }
    const SipClientOptions* SipRecord(int index) const { return const_cast<CConfigurationData*>(this)->SipRecord(index); }

    /** Sets or clears flag bits of a one-byte field of the panel or SIP layout (index as the accessors). */
    void AssignPanelBit(int index, uint8_t PanelClientOptions::*field, uint8_t mask, bool on);
    void AssignSipBit(int index, uint8_t SipClientOptions::*field, uint8_t mask, bool on);
    void MarkClientAudioChanged(int client, int resendFlag, int changeType);
    /** The sum kept for the sound's file as it is on disk: none is read (0 until RefreshDataFileSums). */
    uint16_t SoundFileChecksum(uint16_t soundEventId) const;
    /**
     * Under the exchange lock: stores the kept sums of the files that the records (all, or those
     * naming `onlyName`) name, and gives the files whose versions have none kept yet, as folder and name.
     */
    std::vector<std::pair<std::string, std::string>> StoreKeptDataFileSums(const std::string& graphicsFolder,
                                                                          const std::string& onlyName);
    void SetDefaults();

    // Change-subscriber blocks.
    std::atomic<uint8_t> m_changeBlocks[kChangeSubscriberSlotCount][kChangeBlockSize];
    std::atomic<uint8_t> m_changeSlotActive[kChangeSubscriberSlotCount];
    struct ChangeWake {
        ChangeSubscriberWake wake = nullptr;
        void* context = nullptr;
    };
    std::mutex m_changeWakeLock; // the wakes, and their calls, so none runs once cleared
    ChangeWake m_changeWakes[kChangeSubscriberSlotCount];
    std::atomic<int> m_changeWakeCount{0};

    std::vector<CBitSet> m_fixedGroupMembers;   // 100 sets of 1000 bits, built once
    char m_szPrimaryServerIpAddress[16];
    LoginCredentials m_masterCredentials;
    int16_t m_credentialsCount;
    LoginCredentials m_credentials[kClientCount];
    CCredentialMakers m_credentialMakers;
    // Index + 1: the master administrator's first.
    std::atomic<uint32_t> m_credentialsGenerations[kClientCount + 1];
    // Whether each client's label was last seen with domain authentication: a switch either way
    // is a credentials change.
    std::atomic<bool> m_domainAuthentication[kClientCount];
    SelectorAssignments m_selectorAssignments[kClientCount];
    SystemOptions m_systemOptions;
    UserInterfaceSettings m_userInterfaceSettings;
    AudioSettings m_audioSettings[kClientCount];
    ClientOptions m_clientOptions[kClientCount];
    std::vector<CBitSet> m_forcedListens;   // 1000 sets of 1000 bits
    std::vector<CBitSet> m_blockedListens;   // 1000 sets of 1000 bits
    std::vector<CBitSet> m_nearbyListens;   // 1000 sets of 1000 bits
    std::atomic<uint8_t> m_clientResendFlags[kClientResendFlagCount][kClientCount];

    // Deferred save: the due time on the 64-bit clock, kNoSavePending while none is pending.
    static constexpr uint64_t kNoSavePending = UINT64_MAX;
    std::atomic<bool> m_autosave;
    std::atomic<bool> m_saveFailing{false};
    std::atomic<uint64_t> m_saveDueTime;

    AudioSettings m_audioSettingsTemplate;
    ClientOptions m_sipOptionsTemplate;
    ClientOptions m_panelOptionsTemplate;
    SelectorAssignments m_defaultSelectorAssignments;
    FixedText16<51> m_imageNames[kLabelCount];
    std::atomic<uint16_t> m_lastRtpAudioPort;

    std::string m_soundFolder;
    std::recursive_mutex m_exchangeLock;
};

/** The one configuration object of the process; null while none exists. */
CConfigurationData* GetConfigurationData();
/** Installs the process-wide object (the application thread, or a test). */
void SetConfigurationData(CConfigurationData* configuration);
/** CConfigurationData::CredentialPayer of the process's object; without one, every client its own payer. */
std::string CredentialPayerOf(int client);
