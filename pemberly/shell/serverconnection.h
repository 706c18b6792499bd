#pragma once
// The console's one session with the server, driven from the user-interface thread: nothing here
// blocks. Tick() (every 100 ms at least; the windows' timers call it) runs the login as a state
// machine: connect off-thread, wait for the update verdict and the login answer (30 s at most),
// retry after lost connections (at once, then every 5 s, three attempts). It applies what the
// connection thread filed into the inbox to the mirror, the status and the tickets.
//
// Sending: Send() files a copy into the ordered outbox; Request() also returns a ticket that the
// reply with the given ID completes, matched by its parameter (the key) or, without a key, first
// come first served among the keyless tickets of that ID; a ticket not answered in time times
// out. Both need CONNECTION_LOGGED_IN; otherwise nothing is sent.

#include "common/administrationmessages.h"
#include "common/lograte.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/consoleprofile.h"
#include "pemberly/shell/serverconnectionhandler.h"
#include "pemberly/shell/sessionmailbox.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CConnectionThread;
class CIpSocket;

enum ServerConnectionState {
    CONNECTION_NONE = 0,
    CONNECTION_IDLE = 1,        // logged out by the operator
    CONNECTION_RETRY_WAIT = 2,  // a login is wanted; starts when due
    CONNECTION_CONNECTING = 3,
    CONNECTION_LOGGED_IN = 4,
    CONNECTION_FAILED = 5,      // GetErrorText() tells why
};

/** What a login attempt is waiting for, for the login window's status line. */
enum class ConnectPhase { None, Connecting, AwaitingVerdict, UpdateOffered, Downloading, AwaitingLogin };

/** The offered update, as APPLICATION_INFO_RESPONSE tells it. */
struct UpdateOffer {
    uint32_t version = 0;
    uint32_t totalSize = 0;
    uint16_t componentCount = 0;
    bool prompt = false;
    uint32_t totalBlocks = 0;
};

using Ticket = uint64_t;
enum class TicketStatus { Pending, Answered, TimedOut, Unknown };

struct TicketReply {
    uint16_t id = 0;
    uint16_t parameter = 0;
    std::vector<uint8_t> payload;
};

class CServerConnection {
public:
    static constexpr uint32_t kRetryDelayMs = 5000;
    static constexpr uint32_t kReplyTimeoutMs = 30000;
    static constexpr uint32_t kConnectionBufferBytes = 500000;
    static constexpr int kLostConnectionRetries = 2;

    /** `now` gives milliseconds for the retries and time-outs; the process clock by default. */
    CServerConnection(CConsoleProfile& profile, ConsoleConfiguration& mirror, std::function<uint64_t()> now = {});
    ~CServerConnection();
    CServerConnection(const CServerConnection&) = delete;
    CServerConnection& operator=(const CServerConnection&) = delete;

    /** Asks for a login: CONNECTION_RETRY_WAIT, no back-off. */
    void RequestLogin(int retries = 0);
    /** True when a wanted login is due now (RETRY_WAIT and its back-off over). */
    bool IsLoginDue() const;
    /** Starts an attempt with these credentials; the outcome comes through Tick(). */
    void StartLogin(const ConsoleCredentials& credentials);
    /** Drives the attempt and applies everything received. */
    void Tick();
    /** A login refused before anything was sent: CONNECTION_FAILED with the text. */
    void SetFailed(const std::string& text);
    /** Logout: closes the connection without waiting; CONNECTION_IDLE. */
    void Disconnect();

    ServerConnectionState GetState() const { return m_state; }
    ConnectPhase GetPhase() const { return m_phase; }
    const std::string& GetErrorText() const { return m_errorText; }
    int GetRetryCount() const { return m_retryCount; }
    /** Set once a logged-in session was lost; cleared by TakeConnectionLost(). */
    bool TakeConnectionLost() { return std::exchange(m_connectionLost, false); }

    // The update step.
    std::optional<UpdateOffer> GetUpdateOffer() const { return m_updateOffer; }
    /** The operator's answer to an offered update; declining suppresses the question for the rest of the run. */
    void AnswerUpdate(bool download);
    void CancelUpdate();
    bool HasDeclinedUpdate() const { return m_updateDeclined; }
    uint32_t GetBlocksReceived() const { return m_blocksReceived; }
    /** "name (size kB)" of the file being downloaded. */
    const std::string& GetDownloadingFile() const { return m_downloadingFile; }
    /** The notice of a completed download, once; empty otherwise. */
    std::string TakeUpdateNotice() { return std::exchange(m_updateNotice, {}); }
    /** Where downloads are made; the system's temporary folder by default. */
    void SetDownloadFolder(std::string folder) { m_downloadFolder = std::move(folder); }
    /** The packed version the console announces; ConsoleSoftwareVersion() by default. */
    void SetConsoleVersion(uint32_t version) { m_consoleVersion = version; }

    // The logged-in administrator.
    uint16_t GetClientIndex() const { return m_clientIndex; }
    uint8_t GetPrivilege() const { return m_privilege; }
    bool IsMasterAdministrator() const { return m_masterAdministrator; }
    /** The password the last login used, for the profile when automatic login keeps it. */
    const std::u16string& GetLoginPassword() const { return m_credentials.password; }

    // Status, asked every second while logged in.
    bool IsSystemStatusReceived() const { return m_systemStatusReceived; }
    void ClearSystemStatusReceived() { m_systemStatusReceived = false; }
    const AdminSystemStatus& GetSystemStatus() const { return m_systemStatus; }

    // Sending.
    bool Send(uint16_t id, uint16_t parameter, std::vector<uint8_t> payload = {});
    /** 0 when not logged in. */
    Ticket Request(uint16_t id, uint16_t parameter, std::vector<uint8_t> payload, uint16_t replyId,
                   std::optional<int16_t> key = std::nullopt, uint32_t timeoutMs = 10000);
    /** A ticket for a reply asked for earlier: a request sent again after its time-out may be answered twice. */
    Ticket Expect(uint16_t replyId, std::optional<int16_t> key = std::nullopt, uint32_t timeoutMs = 10000);
    /** Answered hands the reply over and forgets the ticket; TimedOut also forgets it. */
    TicketStatus Poll(Ticket ticket, TicketReply* reply = nullptr);

    /**
     * The profile follows new system options: a new primary address or data port, and the
     * secondary server always. With `reconnect`, a new address, data or audio port also closes the
     * connection, which the login then opens again with the new values.
     */
    void ApplySystemOptionsToProfile(const SystemOptions& before, const SystemOptions& after, bool reconnect);

    ConsoleConfiguration& Mirror() { return m_mirror; }
    CConsoleProfile& Profile() { return m_profile; }

    /**
     * The party-line membership exchange: the server compares an update with the last list it
     * sent on this connection, so one owner (any non-zero token) holds it from its request to its
     * update. False while another owner holds it; the end of a connection frees it.
     */
    bool HoldMembershipExchange(uintptr_t owner);
    void ReleaseMembershipExchange(uintptr_t owner);

private:
    struct PendingTicket {
        Ticket ticket;
        uint16_t replyId;
        std::optional<int16_t> key;
        uint64_t dueMs;
        bool answered = false;
        TicketReply reply;
    };
    struct ConnectTarget {
        std::string clientAddress;
        std::string serverAddress;
        uint16_t serverPort = 0;
        std::string secondaryAddress;
        uint16_t secondaryPort = 0;
    };

    uint64_t Now() const { return m_now(); }
    bool ReadConnectTarget(ConnectTarget& target);
    void FinishConnect();
    void Fail(const std::string& text, bool retryable);
    void EndConnection();
    void ApplyInbox();
    void ApplyMessage(const InboxEntry& entry);
    void OnLoginAccepted(const std::vector<uint8_t>& payload);
    void OnLoginComplete();
    void OnSystemOptions(const std::vector<uint8_t>& payload);
    void WriteSecondaryServer(const SystemOptions& options);
    void OnDebugFilter(uint16_t count, const std::vector<uint8_t>& payload);
    void OnDisconnected();
    void AnswerTickets(const InboxEntry& entry);

    CConsoleProfile& m_profile;
    ConsoleConfiguration& m_mirror;
    std::function<uint64_t()> m_now;

    ServerConnectionState m_state = CONNECTION_NONE;
    ConnectPhase m_phase = ConnectPhase::None;
    int m_retryCount = 0;
    uint64_t m_retryDueMs = 0;
    uint64_t m_replyDueMs = 0;
    std::string m_errorText;
    std::string m_rejectText;
    bool m_connectionLost = false;
    ConsoleCredentials m_credentials;

    // The connect step runs off the user-interface thread: sockets wait up to 2 s.
    std::thread m_connector;
    std::atomic<bool> m_connectDone{false};
    std::unique_ptr<CIpSocket> m_socket;
    std::string m_connectError;

    std::shared_ptr<CSessionMailbox> m_mailbox;
    std::unique_ptr<CServerConnectionHandler> m_handler;
    std::unique_ptr<CConnectionThread> m_thread;

    std::optional<UpdateOffer> m_updateOffer;
    bool m_updateDeclined = false;
    uint32_t m_blocksReceived = 0;
    std::string m_downloadingFile;
    std::string m_updateNotice;
    std::string m_downloadFolder;
    uint32_t m_consoleVersion;

    uint16_t m_clientIndex = 0xFFFF;
    uint8_t m_privilege = 0;
    bool m_masterAdministrator = false;
    bool m_systemStatusReceived = false;
    AdminSystemStatus m_systemStatus{};

    Ticket m_nextTicket = 1;
    std::list<PendingTicket> m_tickets;
    uintptr_t m_membershipOwner = 0;
    /** The server sends the filter at will. */
    CLogRate m_debugFilterLog;
};

/** The packed version this console announces: the build's numbers on platform 5 (Linux). */
uint32_t ConsoleSoftwareVersion();
/** The text of a login rejection reason. */
const char* LoginRejectionText(uint8_t reason);
/** A dotted IPv4 text, or a host name resolved to one; nullopt when resolving fails. */
std::optional<std::string> ResolveServerAddress(const std::string& text);
