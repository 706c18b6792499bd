#pragma once
// The server side of one administration console's session: the login, the configuration records
// the console reads and writes, the changes other parties make pushed to it on every turn, and
// its requests (status, logs, memberships, statistics, files, failover, debug filter).
//
// Before its login a session accepts nothing but the login request (the update service is
// answered by the connection itself) and receives no configuration. After login, the master
// administrator, or a client label with master privileges, may do everything; other
// administrators may not change the system options, restart the server, force a failover, change
// the master's credentials or the labels and credentials of clients with master privileges (as
// CConsoleRightsJudge decides), and never receive a password. No console resets the directory.

#include "common/connectionhandler.h"
#include "common/connectionhandlerfactory.h"
#include "common/debugids.h"
#include "common/messagequeue.h"
#include "common/sessionadmission.h"
#include "common/softwareversion.h"
#include "common/administrationmessages.h"
#include "hallisto/core/administration/consolerightsjudge.h"
#include "hallisto/core/administration/logfilereader.h"
#include "hallisto/core/routing/partylinemembershipeditor.h"

#include <cstdint>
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
     * Nothing timed: a change flagged in the session's change slot, a refusal of consoles and
     * every message wake it.
     */
    uint32_t NextTurnDueMs() const override { return kNoTurnDue; }
    void OnDisconnect() override;

private:
    // Login (administrator login).
    void HandleLoginRequest(const uint8_t* payload, uint32_t length);
    /** 0 and the user index on acceptance, else the rejection reason. */
    uint8_t CheckLoginCredentials(const std::u16string& loginName, const uint8_t* passwordField, int& userIndex,
                                  uint8_t& privilege);
    bool MatchesClientCredentials(int labelId, int client, const std::u16string& loginName,
                                  const uint8_t* passwordField) const;
    void RejectLogin(uint8_t reason, const std::string& loginName);
    void AcceptLogin(int userIndex, uint8_t privilege);
    /** Takes a place in the session table and its change-subscriber slot, when one is free. */
    void TakeSessionPlace();
    /** Deactivates and empties the slot, then frees the place. */
    void ReleaseSessionPlace();
    void QueueInitialConfiguration();

    // Configuration records (configuration exchange).
    bool DispatchConfigurationMessage(uint16_t messageId, int16_t parameter, const uint8_t* payload, uint32_t length);
    void HandleClientRecord(uint16_t messageId, int client, const uint8_t* payload, uint32_t length);
    void HandleDefaultRecord(uint16_t messageId, bool propagate, const uint8_t* payload, uint32_t length);
    void HandleSystemOptions(const uint8_t* payload, uint32_t length);
    void SendSystemOptionsToClients();
    void HandleUserInterfaceSettings(const uint8_t* payload, uint32_t length);
    void HandleLabelUpdate(int labelId, const uint8_t* payload, uint32_t length);
    void HandleLabelDelete(int labelId);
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
    /** Queues a copy: a record goes out as it was when its change was taken. */
    bool Queue(uint16_t messageId, int parameter, const void* data, size_t length);
    void WriteLogLine(const std::string& text);
    std::string LoginName(int client) const;
    std::string LabelName(int label) const;
    const char* Name() const { return m_sessionName.c_str(); }
    static CConfigurationData& Configuration();
    static IAdministrationServices& Services();

    CSessionAdmission& m_admission;
    int m_sessionIndex = -1;
    int m_changeSlot = -1;
    int m_userIndex = -1;
    uint8_t m_privilege = 0;
    bool m_loggedIn = false;
    CSoftwareVersion m_consoleVersion;
    CLogFileReader m_activityLog{"Activity Log"};
    CLogFileReader m_debugLog{"Debug Log"};
    std::string m_sessionName;
    CMessageQueue m_configurationQueue{kConfigurationQueueEntries};
    CPartyLineMembershipEditor m_partyLineEditor{DEBUG_ID_ADMINISTRATION};
    bool m_sessionCounted = false;
};

/** Makes the factory create administration sessions for the console application IDs. */
void RegisterSysAdminConnectionHandler(CConnectionHandlerFactory& factory,
                                       CSessionAdmission& admission = GetSessionAdmission());
