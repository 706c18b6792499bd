#pragma once
// The server side of one administration console's session: the login, the configuration records
// the console reads and writes, the changes other parties make pushed to it on every turn, and
// its requests (status, logs, memberships, statistics, files, failover, debug filter).
//
// Before its login a session accepts nothing but the login request (the update service is
// answered by the connection itself) and receives no configuration. After login, the master
// administrator, or a client label with master privileges, may do everything; other
// administrators may not change the system options, restart the server, force a failover, set the
// debug filter, change the master's credentials or the labels and credentials of clients with
// master privileges (as CConsoleRightsJudge decides), and never receive a password. No console
// resets the directory.
//
// The rights of a login are judged at every message and every change pushed: a session whose
// label is disabled, deleted, moved or demoted, whose credentials change (the master's for a
// master administrator session), other than by its own change, ends at once, and its place with it.
// A change that leaves the configuration as it was writes no activity-log line, and the lines a
// logged-in console provokes are held back beyond a few in each interval: its changes, logins,
// logouts and debug lines per credential (credentiallines.h), whatever connection they come by.

#include "common/connectionhandler.h"
#include "common/connectionhandlerfactory.h"
#include "common/datafilechecksums.h"
#include "common/debugids.h"
#include "common/deferreddebuglines.h"
#include "common/heldlogin.h"
#include "common/messagequeue.h"
#include "common/sessionadmission.h"
#include "common/softwareversion.h"
#include "common/administrationmessages.h"
#include "hallisto/core/administration/consolerightsjudge.h"
#include "hallisto/core/administration/logfilereader.h"
#include "hallisto/core/routing/partylinemembershipeditor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CConfigurationData;
class IAdministrationServices;
struct LoginCredentials;

class CSysAdminConnectionHandler : public CConnectionHandler {
public:
    static constexpr uint16_t kConfigurationQueueEntries = 20100;
    /**
     * The payload bytes a logged-in session's output holds at most: the whole configuration that
     * a login sends fits beside kInputPauseBytes. A push beyond it is refused.
     */
    static constexpr uint32_t kConfigurationQueueBytes = 8 * 1024 * 1024;
    /** The session reads no further request while this much of its output waits for the console. */
    static constexpr uint32_t kInputPauseBytes = 256 * 1024;
    /**
     * How long a label deletion waits for the deleted client's session to end; the exchange lock is
     * free meanwhile, so a loaded machine may take its time.
     */
    static constexpr uint32_t kLogoutWaitMs = 2000;
    static constexpr uint32_t kLogoutWaitStepMs = 10;
    /** What sessions without master privileges receive in place of a password that is set. */
    static constexpr std::u16string_view kMaskedPassword = u"********";

    explicit CSysAdminConnectionHandler(CSessionAdmission& admission = GetSessionAdmission());

    void OnConnect() override;
    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    /** Ends the session at a server stop; pushes what others changed to a logged-in console. */
    void OnIdle() override;
    /**
     * Nothing timed but a login request that waits for its turn: a change flagged in the
     * session's change slot, a refusal of consoles and every message wake it. A console owed the
     * whole configuration gets it on the turn after its queue has drained.
     */
    uint32_t NextTurnDueMs() const override { return m_resendPending ? 0 : m_heldLogin.DueMs(); }
    /** A console that does not read its answers makes no more of them. */
    bool IsInputPaused() const override { return m_pCurrentQueue->GetQueuedBytes() >= kInputPauseBytes; }
    void OnDisconnect() override;
    /** A logged-in console's session holds its connection, within the console places. */
    std::string GetSettlingCredential(int& bound) const override;
    std::string GetSettlingPayer() const override { return m_payer; }
    CDebugLineSink* GetDebugLineSink(CDebugLineSink* strangers) const override;

private:
    // Login (administrator login).
    /** A login request is judged when the login throttle gives the peer its turn. */
    void OfferLoginRequest(const uint8_t* payload, uint32_t length);
    /** The request that waited, once its turn has come; under the exchange lock. */
    void HandleDueLoginRequest();
    void HandleLoginRequest(const uint8_t* payload, uint32_t length);
    /** 0 and the user index on acceptance, else the rejection reason. */
    uint8_t CheckLoginCredentials(const std::u16string& loginName, const uint8_t* passwordField, int& userIndex,
                                  uint8_t& privilege);
    bool MatchesClientCredentials(int labelId, int client, const std::u16string& loginName,
                                  const uint8_t* passwordField) const;
    /** `credential`: the good one a login refused for want of a place named. */
    void RejectLogin(uint8_t reason, const std::string& loginName, std::optional<int> credential = std::nullopt);
    void AcceptLogin(int userIndex, uint8_t privilege);
    /**
     * Takes a place in the session table and its change-subscriber slot: a free one, or for a
     * master session the place of the oldest session without master privileges. False when none.
     */
    bool TakeSessionPlace(bool master, const std::string& loginName, const ConsoleLogin& login);
    /** Makes the slot of the place this session has just taken its own, empty and active. */
    void OwnChangeSlot(int index);
    /** What this session logged in with, as the session table and the rights judge take it. */
    ConsoleLogin Login() const { return {m_userIndex, m_labelId, m_privilege, m_credentialsGeneration}; }
    /** Whether the rights of the login still hold (CConsoleRightsJudge::LoginHolds); under the exchange lock. */
    bool LoginHolds() const;
    /** The login's rights were withdrawn: the session ends now, its place freed. */
    void EndWithdrawnLogin();
    /** The session changed its own account's credentials: it keeps its rights under their new count. */
    void KeepOwnRights();
    /** Deactivates and empties the slot, then frees the place, unless a master session took it. */
    void ReleaseSessionPlace();
    /** Another session took this session's place, or freed it for withdrawn rights: it ends without touching the slot. */
    void LeaveLostPlace();
    void QueueInitialConfiguration();
    /** What a login sends between its acceptance and its completion. */
    void QueueWholeConfiguration();

    // Configuration records (configuration exchange).
    bool DispatchConfigurationMessage(uint16_t messageId, int16_t parameter, const uint8_t* payload, uint32_t length);
    void HandleClientRecord(uint16_t messageId, int client, const uint8_t* payload, uint32_t length);
    void HandleDefaultRecord(uint16_t messageId, bool propagate, const uint8_t* payload, uint32_t length);
    void HandleSystemOptions(const uint8_t* payload, uint32_t length);
    void SendSystemOptionsToClients();
    void HandleUserInterfaceSettings(const uint8_t* payload, uint32_t length);
    void HandleLabelUpdate(int labelId, const uint8_t* payload, uint32_t length);
    void HandleLabelDelete(int labelId);
    /** Judged again once the exchange lock is back: false (and the session ended if its rights went) to store nothing. */
    bool StillMayDelete(int labelId);
    /** Runs `work` with the exchange lock that OnMessage holds (once) let go; what was judged is judged again after. */
    void WithExchangeLockLetGo(const std::function<void()>& work);
    /**
     * Under the exchange lock (taken, or let go and taken again): false, the session ended, when
     * its place or its rights went since they were last judged.
     */
    bool StillLoggedIn();
    /**
     * Sums the pictures or sounds within the credential's reads, keeping each version's sum: Summed,
     * or the first refusal (OverBound, TooLarge).
     */
    ChecksumResult SumFiles(const std::vector<std::string>& names, const std::string& folder);
    /**
     * Under the exchange lock that OnMessage holds: the sums of the files of `folder` that a record
     * names (`namesToSum`, asked again after each let-go), as the versions on disk now have them,
     * summed with the lock let go; Summed, or why not.
     */
    ChecksumResult FileSumsOfRecord(const std::function<std::vector<std::string>()>& namesToSum, const std::string& folder,
                                    std::map<std::string, uint16_t>& sums);
    /** False, with a held-back line in the activity log, when the record's files could not be summed. */
    bool Summed(const char* messageName, ChecksumResult summed);
    void HandleCredentialsUpdate(const uint8_t* payload, uint32_t length);
    void HandleRecordRequest(uint16_t messageId, int index);
    /** Clears one of the session's own change flags, so that its own change is not sent back. */
    void SuppressOwnChange(int changeType, int index);

    // Change push.
    void PushChanges();
    void PushChangedLabels();
    void PushChangedCredentials();
    /** The console's label directory cleared, then every label in directory order. */
    void QueueLabelDirectory();
    /** A push did not fit the queue: once it has drained, the console gets the whole configuration. */
    void MarkResendPending();
    /** The slot's flags cleared and the whole configuration queued in their place. */
    void ResendConfiguration();
    void QueueCredentials(int index);
    void QueueCredentialsList();
    void QueueSystemList();
    /** The record as this session may see it: without a password unless it is a master session. */
    LoginCredentials CredentialsForSession(int index) const;

    // Requests (administration requests).
    bool DispatchRequest(uint16_t messageId, int16_t parameter, const uint8_t* payload, uint32_t length);
    void HandleStatusRequest();
    void HandleLogRequest(CLogFileReader& reader, uint16_t responseId, const char* requestName,
                          const std::string& path, const uint8_t* payload, uint32_t length);
    void HandleRestartRequest();
    void HandlePartyLineRequest(int partyLine);
    void HandlePartyLineUpdate(int partyLine, const uint8_t* payload, uint32_t length);
    void HandleFixedGroupRequest(int group);
    void HandleFixedGroupUpdate(int group, const uint8_t* payload, uint32_t length);
    void HandleStatisticsReset(const uint8_t* payload, uint32_t length);
    void HandleStatisticsRequest();
    void HandleSipRegistrationsRequest();
    void HandleForceFailover(uint32_t length);
    void HandleDebugFilterRequest();
    void HandleDebugFilterUpdate(int count, const uint8_t* payload, uint32_t length);
    void HandleListenSetRequest(uint16_t messageId, int client);
    void HandleListenSetUpdate(uint16_t messageId, int client, const uint8_t* payload, uint32_t length);
    void HandleFileListRequest(uint16_t responseId, const char* requestName, const char* responseName);
    void HandleFileUpload(const char* messageName, bool soundFolder, const uint8_t* payload, uint32_t length);

    // Helpers.
    bool IsMasterSession() const { return m_loggedIn && m_privilege == MASTER_PRIVILEGES; }
    /** Master sessions pass; others are refused with a warning naming the message. */
    bool RequireMaster(const char* messageName);
    /** The judge of this session's changes to labels and credentials. */
    CConsoleRightsJudge Rights() const;
    /** True when allowed; a refusal is logged, with one held-back activity-log line. */
    bool MayChange(ConsoleVerdict verdict, const char* messageName, int target);
    /**
     * Queues a copy: a record goes out as it was when its change was taken. A logged-in session
     * whose queue is full owes its console the whole configuration.
     */
    bool Queue(uint16_t messageId, int parameter, const void* data, size_t length);
    void WriteLogLine(const std::string& text);
    /** An activity-log line of this console's change: held back and counted beyond its credential's rate. */
    void WriteChangeLine(const std::string& text);
    /**
     * While in scope, the debug lines this session writes count against its credential's rate
     * whatever the debug filter lets through; nothing before login.
     */
    void BoundDebugLines(std::optional<CScopedDebugLineSink>& scope) const;
    /** A debug warning a console provokes at will: a few in each interval, then held back. */
    void WarnHeldBack(const std::string& text);
    /**
     * Whether a line about a refused or unknown message is written now (AllowCredentialRequestLine of
     * the session's credential); heldBack counts those not.
     */
    bool AllowRequestLine(uint32_t& heldBack) const;
    std::string LoginName(int client) const;
    std::string LabelName(int label) const;
    const char* Name() const { return m_sessionName.c_str(); }
    static CConfigurationData& Configuration();
    static IAdministrationServices& Services();

    CSessionAdmission& m_admission;
    int m_sessionIndex = -1;
    int m_changeSlot = -1;
    int m_userIndex = -1;
    /** The payer of the logged-in credential (CConfigurationData::CredentialPayer), as at its login. */
    std::string m_payer;
    uint8_t m_privilege = 0;
    int m_labelId = -1;
    uint32_t m_credentialsGeneration = 0;
    bool m_loggedIn = false;
    CSoftwareVersion m_consoleVersion;
    CLogFileReader m_activityLog{"Activity Log"};
    CLogFileReader m_debugLog{"Debug Log"};
    std::string m_sessionName;
    CMessageQueue m_configurationQueue{kConfigurationQueueEntries};
    bool m_resendPending = false;
    // Set, under the exchange lock and the session table's, by the master session that took this
    // session's place or by the login that freed it for withdrawn rights; the session itself acts
    // on it under the exchange lock.
    std::atomic<bool> m_placeLost{false};
    CPartyLineMembershipEditor m_partyLineEditor{DEBUG_ID_ADMINISTRATION};
    bool m_sessionCounted = false;
    CHeldLogin m_heldLogin{GetLoginThrottle(), [this] { WakeTurn(); }};
};

/** Makes the factory create administration sessions for the console application IDs. */
void RegisterSysAdminConnectionHandler(CConnectionHandlerFactory& factory,
                                       CSessionAdmission& admission = GetSessionAdmission());
