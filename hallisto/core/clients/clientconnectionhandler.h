#pragma once
// The server side of one client TCP session (control panels and device interfaces): the login
// request and its answer, the binding of the session to the client's object, the configuration
// the client receives at login, the requests of a logged-in client (keys, status, configuration
// records, files, signalling), the records it is sent again when they change, and the end of the
// session, which logs the client out. Sessions end themselves while client sessions are refused:
// the application thread refuses them and waits for the live count to reach 0 when it stops the
// services.

#include "common/connectionhandler.h"
#include "common/heldlogin.h"
#include "common/intervaltimer.h"
#include "common/sessionadmission.h"
#include "hallisto/core/routing/partylinemembershipeditor.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class CClientPort;
class CConfigurationData;
class CConnectionHandlerFactory;
class CSoftwareVersion;

/** Where client sessions read the files that panels ask for. */
struct ClientContentFolders {
    std::string graphics;   // "Graphics Files"
    std::string sounds;     // "Sound Files"
};

class CClientConnectionHandler : public CConnectionHandler {
public:
    /** The session reads no further request while this much of its output (queue and backlog) waits for the panel. */
    static constexpr uint32_t kInputPauseBytes = 256 * 1024;
    /**
     * The bytes the backlog holds at most: the longest login sequence fits beside
     * kInputPauseBytes. A session whose backlog would grow beyond it cannot drain and is closed.
     */
    static constexpr uint32_t kBacklogBytes = 16 * 1024 * 1024;
    /**
     * The records a console or another session changes (user-interface settings, the client's
     * options, audio settings, selector assignments and gains, credentials) are sent to the panel
     * again at most once in this interval, each as it stands then: a console that changes them
     * without end costs each panel a few records a second, and the panel ends with the latest.
     */
    static constexpr uint32_t kRecordResendIntervalMs = 1000;

    /**
     * The admission whose client refusal ends the session and whose live count it keeps; the
     * folders of the files panels ask for (null: the application's).
     */
    explicit CClientConnectionHandler(CSessionAdmission& admission = GetSessionAdmission(),
                                      const ClientContentFolders* folders = nullptr);

    void OnConnect() override;
    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    void OnIdle() override;
    /**
     * Its timed work only: every other change a session acts on wakes it (a resend flag, its
     * label disabled, the client refusal, its device's automatic activation inputs).
     */
    uint32_t NextTurnDueMs() const override;
    /** A panel that does not read its answers makes no more of them. */
    bool IsInputPaused() const override;
    void OnDisconnect() override;

    /** -1 until a login is accepted. */
    int GetClientIndex() const { return m_clientIndex; }
    /** A label's session holds its connection (and one more while a re-login replaces it). */
    static constexpr int kSettledConnectionsPerLabel = 2;
    std::string GetSettlingCredential(int& bound) const override;
    std::string GetSettlingPayer() const override { return m_payer; }
    /**
     * Once logged in, what the panel's messages provoke goes within its label's debug budget (its
     * client index), whatever connection or address it comes by.
     */
    CDebugLineSink* GetDebugLineSink(CDebugLineSink* strangers) const override;
    /** The bytes held in the backlogs of all client sessions of the process. */
    static uint64_t BackloggedBytes();

private:
    /** The session's name in its log lines: the label name once logged in, the peer before. */
    const std::string& SessionName() const;

    /** A login request is judged when the login throttle gives the peer its turn. */
    void OfferLoginRequest(const uint8_t* payload, uint32_t length);
    /** The request that waited, once its turn has come. */
    void TakeDueLoginRequest();
    void ProcessLoginRequest(const uint8_t* payload, uint32_t length);
    void BindClient(int client);

    // Requests of a logged-in client, one handler per message.
    void ProcessRequest(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length);
    void ProcessStatusReport(const uint8_t* payload, uint32_t length);
    void ProcessDisableRequest(const uint8_t* payload);
    void ProcessReleaseRemoteTalkRequest(const uint8_t* payload);
    void ProcessDialSequenceRequest(const uint8_t* payload, uint32_t length);
    void ProcessDeviceStatusIndication(const uint8_t* payload);
    /** This session's own client, or a device behind this device interface without a session of its own. */
    bool MayReportDeviceStatus(const CClientPort& port) const;
    void ProcessSetCallerIdRequest(const uint8_t* payload, uint32_t length);
    void ProcessLogicInputStateChange(const uint8_t* payload);
    void ProcessDisconnectRequest(uint16_t labelId);
    void ProcessAudioSettings(const uint8_t* payload, uint32_t length);
    void ProcessSelectorAssignments(const uint8_t* payload, uint32_t length);
    /** Older clients carry their selector volume gains in their selector entries. */
    void TakeGainsFromSelectorEntries(const uint8_t* payload, uint32_t length);
    void ProcessClientOptions(const uint8_t* payload, uint32_t length);
    void ProcessFilteredLabelListRequest(const uint8_t* payload);
    void ProcessKey(uint16_t messageId, const uint8_t* payload);
    void ProcessUserInterfaceFileRequest(const uint8_t* payload, uint32_t length);
    void ProcessSelectorVolumeGain(const uint8_t* payload, uint32_t length);
    void ProcessSoundResourceRequest(uint16_t soundEventId);
    void ProcessPlaySound(uint16_t soundEventId);
    void ProcessPartyLineMembershipRequest(uint16_t partyLineLabel);
    void ProcessPartyLineMembershipUpdate(uint16_t partyLineLabel, const uint8_t* payload, uint32_t length);
    /** Requests that change other clients come only from clients with ADMINISTRATOR_PRIVELEGES. */
    bool HasAdministratorPrivileges(const char* request) const;
    /**
     * Whether a line about an unknown, short or refused request is written now: the rate of the
     * panel's credential (its client index), whatever connection or login it comes by, and the
     * allowance the labels' credentials share. heldBack counts those not.
     */
    bool AllowRequestLine(uint32_t& heldBack) const;

    // OnIdle of a bound session.
    void SendPendingVoiceActivity();
    /**
     * The records of the client that changed, each by its resend flag, records at most once in
     * kRecordResendIntervalMs; false when the session is to close.
     */
    bool ResendChangedRecords(CConfigurationData& configuration);
    /** Whether a record waits for kRecordResendIntervalMs to pass since the last were sent. */
    bool IsRecordResendWaiting(const CConfigurationData& configuration) const;

    // The login sequence.
    void SendLoginSequence(CConfigurationData& configuration);
    void SendLoginAccepted(CConfigurationData& configuration);
    void SendDebugFilter(const CSoftwareVersion& version);
    void AdaptOlderIosConfiguration(CConfigurationData& configuration);
    void SendClientRecords(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendAudioSettings(CConfigurationData& configuration);
    void SendClientOptions(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendPanelState(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendDisabledLabels(const CConfigurationData& configuration);
    /** Restores the panel's talks (listens) as its label set holds them, or empties the set. */
    void RestoreLabelState(bool talk, const CSoftwareVersion& version);
    void SendSystemList(const CConfigurationData& configuration);
    /** The panels that talked to (listened to) this client at its logout see it back. */
    void NotifyPanelsAtLogout(bool talk);

    // The record sends that the login sequence and the periodic resend share.
    void SendSelectorAssignments(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendLabelList(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendSelectorLabels(CConfigurationData& configuration);
    void SendUserInterfaceSettings(const CConfigurationData& configuration, const CSoftwareVersion& version);
    /** LABEL_LIST_UPDATE of one label, once per session. */
    void SendLabelInfo(const CConfigurationData& configuration, int labelId);

    /**
     * Queues a message for the client. While a long sequence fills the queue beyond
     * kStepEntries, and until what it held back has gone, messages wait in the backlog.
     */
    void Push(uint16_t messageId, uint16_t parameter, const void* data, size_t length);
    /** Moves held-back messages into the queue as it drains; true when none remain. */
    bool DrainBacklog();
    /** Frees the backlog whole. */
    void DropBacklog();
    CSoftwareVersion ClientVersion() const;
    const std::string& GraphicsFolder() const;
    const std::string& SoundFolder() const;

    CSessionAdmission& m_admission;
    const ClientContentFolders* m_pFolders;
    int16_t m_clientIndex = -1;
    /** The credential of the label the session logged in with (CCredentialKey), from its bind on. */
    std::string m_credential;
    /** Its payer (CConfigurationData::CredentialPayer), as at the login. */
    std::string m_payer;
    CClientPort* m_pClientPort = nullptr;
    std::string m_sessionName;
    bool m_firstReportReceived = false;
    bool m_voiceActivityPending = false;
    CIntervalTimer m_voiceActivityTimer;
    /** Since the records were last sent again; inactive before. */
    CIntervalTimer m_recordResendTimer;
    CPartyLineMembershipEditor m_partyLineEditor;
    CHeldLogin m_heldLogin{GetLoginThrottle(), [this] { WakeTurn(); }};

    // The login sequence and a filtered label list of a large configuration are longer than the
    // client's queue: they go in steps, keeping half the queue free for what other threads push.
    struct HeldMessage {
        uint16_t messageId;
        uint16_t parameter;
        std::vector<uint8_t> payload;
    };
    static constexpr uint32_t kStepEntries = 575;
    /** The wait between the steps, for room in the queue. */
    static constexpr uint32_t kBacklogTurnMs = kPollingTurnMs;
    std::deque<HeldMessage> m_backlog;
    /** Payload and bookkeeping of the backlog's messages. */
    uint32_t m_backlogBytes = 0;
    bool m_sendingInSteps = false;
    bool m_notifyPanelsAfterBacklog = false;
};

/**
 * Client sessions of the factory are served by CClientConnectionHandler; the folders, when given,
 * outlive the factory's sessions.
 */
void RegisterClientConnectionHandler(CConnectionHandlerFactory& factory, CSessionAdmission& admission = GetSessionAdmission(),
                                     const ClientContentFolders* folders = nullptr);
