/*
 * Runs a console's single login session from the user-interface thread, while two other threads do
 * the socket work. An attempt goes from StartLogin through a connector thread to FinishConnect,
 * which creates the mailbox, the handler and the connection thread; each Tick then moves the
 * attempt on and applies the mailbox's entries to the mirror, the profile and the tickets.
 * Failures and lost sessions all pass through EndConnection, which takes these objects down in a
 * fixed order. The session members need no lock, because the connector's results are read after
 * its thread has been joined and everything later arrives through the mailbox.
 */
#include "pemberly/shell/serverconnection.h"

#include "common/connectionthread.h"
#include "common/debugfilter.h"
#include "common/debuglog.h"
#include "common/ipsocket.h"
#include "common/networkcards.h"
#include "common/softwareversion.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/text.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netdb.h>

namespace {

constexpr const char* kUnableToConnect = "Unable to connect to Hallisto!";
constexpr const char* kIncompatible = "Software version is not compatible with Server!";
constexpr const char* kConnectionLost = "Connection to Hallisto lost!";
constexpr const char* kNoReply = "No reply from Hallisto!";
// Upper bound for the words taken from one filter message, whatever count it announces.
constexpr int kMaxDebugFilters = 256;

// The address is in network order, so its bytes in memory are already in written order on any
// host: C0 A8 01 05 gives 192.168.1.5.
std::string DottedAddress(uint32_t addressNet)
{
    const auto* octets = reinterpret_cast<const uint8_t*>(&addressNet);
    return FormatText("%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
}

/** Network-order address of a dotted text; 0 (any) for the empty text, nullopt when malformed. */
std::optional<uint32_t> ParseDotted(const std::string& text)
{
    if (text.empty())
        return 0u;
    in_addr address{};
    // inet_pton takes complete dotted addresses only and never looks up a name, so a host name
    // ends as nullopt here.
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return address.s_addr;
}

// An empty local text becomes address 0, which leaves the choice of interface to the system, and
// local port 0 does the same for the port. An empty remote text also parses to 0, but names no
// server and is refused.
bool OpenTcp(CIpSocket& socket, const std::string& local, const std::string& remote, uint16_t port)
{
    const auto localNet = ParseDotted(local);
    const auto remoteNet = ParseDotted(remote);
    if (!localNet || !remoteNet || *remoteNet == 0)
        return false;
    return socket.OpenTcpClient(*localNet, 0, *remoteNet, port) == 0;
}

// Copies a payload into a zeroed record. A short payload leaves the remaining fields zero and a
// long one is cut at the record's size, so the length never has to match exactly. Record must be
// trivially copyable.
template <typename Record>
Record RecordFrom(const std::vector<uint8_t>& payload)
{
    Record record{};
    std::memcpy(&record, payload.data(), std::min(payload.size(), sizeof record));
    return record;
}

} // namespace

uint32_t ConsoleSoftwareVersion()
{
    // Just the platform field is replaced; the other version numbers stay those of the server
    // version in the same build.
    CSoftwareVersion version = ServerSoftwareVersion();
    version.m_platform = PLATFORM_LINUX;
    return version.Pack();
}

// The texts are literals, so the returned pointer stays valid for the whole run. Unlisted reasons,
// including the 0 that ApplyMessage passes for an empty payload, give the general text.
const char* LoginRejectionText(uint8_t reason)
{
    switch (reason) {
    case 1: return "Provided user name and/or password is invalid!";
    case 2: return "User is already logged on to the system!";
    case 3: return kIncompatible;
    case 4: return "Login privelege has been disabled!";
    case 5: return "User name can only be used with a Control Panel!";
    case 6: return "No administative priveleges assigned!";
    default: return "Login rejected!";
    }
}

std::optional<std::string> ResolveServerAddress(const std::string& text)
{
    // A leading letter is what marks a host name. Everything else, the empty text included, is
    // returned unchanged without a lookup and is judged later by ParseDotted.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return text;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || !result)
        return std::nullopt;
    // The address is copied out before the result list is freed, and the first entry is the one
    // used.
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(result);
    return DottedAddress(address);
}

// The profile and the mirror are held by reference and must outlive this object. An empty clock
// function is replaced here, so Now() can call it without a check.
CServerConnection::CServerConnection(CConsoleProfile& profile, ConsoleConfiguration& mirror, std::function<uint64_t()> now)
    : m_profile(profile), m_mirror(mirror), m_now(now ? std::move(now) : std::function<uint64_t()>(MonotonicMs64)),
      m_consoleVersion(ConsoleSoftwareVersion())
{
}

// Destroying a std::thread that is still joinable ends the process, so the connector has to be
// joined before the members go.
CServerConnection::~CServerConnection()
{
    EndConnection();
}

void CServerConnection::RequestLogin(int retries)
{
    m_state = CONNECTION_RETRY_WAIT;
    m_retryCount = retries;
    // A due time of 0 has passed on any clock, so IsLoginDue() is true at once. The login itself
    // starts when the caller passes credentials to StartLogin.
    m_retryDueMs = 0;
}

bool CServerConnection::IsLoginDue() const
{
    return m_state == CONNECTION_RETRY_WAIT && Now() >= m_retryDueMs;
}

bool CServerConnection::ReadConnectTarget(ConnectTarget& target)
{
    target.serverAddress = m_profile.ReadString(kConsoleValueServerIpAddress).value_or("");
    target.clientAddress = m_profile.ReadString(kConsoleValueClientIpAddress).value_or("");
    // A stored client address that no longer belongs to this machine is replaced by that of the
    // first network card, and the choice is written back for the next attempt. Without a usable
    // card the stored value is emptied and the attempt fails before a thread is started.
    if (!IsLocalIpAddress(target.clientAddress)) {
        if (!GetFirstNetworkCardIpAddress(target.clientAddress)) {
            m_profile.WriteString(kConsoleValueClientIpAddress, "");
            m_connectError = "Local IP address invalid!";
            return false;
        }
        m_profile.WriteString(kConsoleValueClientIpAddress, target.clientAddress);
    }
    target.serverPort = m_profile.ReadDataIpPort();
    target.secondaryAddress = m_profile.ReadString(kConsoleValueSecondaryServerIpAddress, kConsoleSecondaryAddressChars).value_or("");
    target.secondaryPort = uint16_t(m_profile.ReadDword(kConsoleValueSecondaryServerIpPort).value_or(kDefaultDataIpPort));
    return true;
}

void CServerConnection::StartLogin(const ConsoleCredentials& credentials)
{
    // The previous session has to be gone first: assigning to m_connector while it is joinable
    // would end the process. A connect still under way is waited for here.
    EndConnection();
    m_state = CONNECTION_CONNECTING;
    m_phase = ConnectPhase::Connecting;
    m_credentials = credentials;
    m_clientIndex = 0xFFFF;
    m_rejectText.clear();
    m_updateOffer.reset();
    m_blocksReceived = 0;
    ConnectTarget target;
    if (!ReadConnectTarget(target)) {
        Fail(m_connectError, true);
        return;
    }
    // Cleared before the thread starts, so Tick cannot take the flag of an earlier attempt for
    // this one's.
    m_connectDone.store(false, std::memory_order_release);
    m_connectError.clear();
    // The target is captured by copy because the thread outlives this call. The thread also uses
    // this object, which is sound as long as EndConnection joins it before the object goes.
    m_connector = std::thread([this, target] {
        auto socket = std::make_unique<CIpSocket>();
        std::string error;
        const auto resolved = ResolveServerAddress(target.serverAddress);
        // A name that cannot be resolved ends the attempt here; the secondary server is tried when
        // opening the primary fails.
        if (!resolved)
            error = "Hallisto Host Name could not be resolved!";
        else if (!OpenTcp(*socket, target.clientAddress, *resolved, target.serverPort)) {
            // The secondary is used as stored, without resolving.
            socket = std::make_unique<CIpSocket>();
            // The second try gets a fresh socket object, so nothing of the failed open carries
            // over. An empty secondary address means that none is configured.
            if (target.secondaryAddress.empty() ||
                !OpenTcp(*socket, target.clientAddress, target.secondaryAddress, target.secondaryPort))
                error = kUnableToConnect;
        }
        if (error.empty())
            m_socket = std::move(socket);
        m_connectError = error;
        // Must stay the last step. The release store pairs with the acquire load in Tick, which
        // makes the socket and the error text visible to the thread that sees the flag set.
        m_connectDone.store(true, std::memory_order_release);
    });
}

void CServerConnection::FinishConnect()
{
    // Returns almost at once when called from Tick, since the flag is the connector's last step.
    // After it, m_socket and m_connectError belong to this thread again.
    m_connector.join();
    if (!m_connectError.empty()) {
        DebugPrint("ERROR: %s", m_connectError);
        Fail(m_connectError, true);
        return;
    }
    m_mailbox = std::make_shared<CSessionMailbox>();
    m_handler = std::make_unique<CServerConnectionHandler>(m_mailbox, m_credentials, m_consoleVersion);
    m_handler->Update().SetTemporaryFolder(m_downloadFolder);
    // The thread receives plain pointers to the socket and the handler, so both must live until it
    // has been stopped; EndConnection keeps that order.
    m_thread = std::make_unique<CConnectionThread>(m_socket.get(), m_handler.get(), kConnectionBufferBytes);
    m_thread->StartKeepAlive();
    if (!m_thread->Start()) {
        DebugPrint("***ERROR*** Thread failed to start likely due to exhaustion of resources!!!!");
        // Dropped before Fail, so that EndConnection does not call Stop on a thread that never
        // started.
        m_thread.reset();
        Fail(kUnableToConnect, true);
        return;
    }
    m_phase = ConnectPhase::AwaitingVerdict;
    m_replyDueMs = Now() + kReplyTimeoutMs;
}

// Closes the session and decides between another try and giving up. After a lost connection the
// count is 2: the first failed connect lowers it to 1 and waits 5 s, the second lowers it to 0 and
// waits again, the third finds 0 and ends in CONNECTION_FAILED. A failure that is not retryable
// also clears the remaining tries.
void CServerConnection::Fail(const std::string& text, bool retryable)
{
    EndConnection();
    m_errorText = text;
    m_phase = ConnectPhase::None;
    m_retryDueMs = Now() + kRetryDelayMs;
    if (retryable && m_retryCount > 0) {
        --m_retryCount;
        m_state = CONNECTION_RETRY_WAIT;
    } else {
        m_retryCount = 0;
        m_state = CONNECTION_FAILED;
    }
}

// Takes the session down from any stage and may be called when there is none. It leaves m_state
// alone, so each caller sets the state that follows.
void CServerConnection::EndConnection()
{
    // The connector writes m_socket and m_connectError, so it has to finish before either is
    // touched.
    if (m_connector.joinable())
        m_connector.join();
    if (m_handler)
        m_handler->SetState(HANDLER_CLOSING);
    // The thread goes before the handler and the socket, because it works on both through plain
    // pointers.
    if (m_thread) {
        m_thread->Stop();
        m_thread.reset();
    }
    m_handler.reset();
    m_socket.reset();
    m_mailbox.reset();
    // Due time 0 makes the next Poll of an unanswered ticket return TimedOut. Tickets already
    // answered still hand over their reply.
    for (PendingTicket& ticket : m_tickets)
        ticket.dueMs = 0;
    m_membershipOwner = 0;
}

void CServerConnection::SetFailed(const std::string& text)
{
    m_retryCount = 0;
    Fail(text, false);
}

void CServerConnection::Disconnect()
{
    EndConnection();
    // 0xFFFF stands for no client index, as before the first login.
    m_clientIndex = 0xFFFF;
    m_phase = ConnectPhase::None;
    m_state = CONNECTION_IDLE;
}

void CServerConnection::Tick()
{
    // While the connector runs there is no mailbox yet, so there is nothing else to do in this
    // turn.
    if (m_state == CONNECTION_CONNECTING && m_phase == ConnectPhase::Connecting) {
        if (!m_connectDone.load(std::memory_order_acquire))
            return;
        FinishConnect();
    }
    ApplyInbox();
    // UpdateOffered is left out on purpose: the operator may take any time to answer the question,
    // and the time limit starts anew with the answer.
    const bool waiting = m_phase == ConnectPhase::AwaitingVerdict || m_phase == ConnectPhase::AwaitingLogin ||
                         m_phase == ConnectPhase::Downloading;
    if (m_state == CONNECTION_CONNECTING && waiting && Now() >= m_replyDueMs)
        Fail(kNoReply, false);
}

void CServerConnection::ApplyInbox()
{
    // Holding a reference keeps this mailbox alive while its entries are applied, even if one of
    // them ends the session. Comparing it with m_mailbox afterwards shows whether that happened.
    const std::shared_ptr<CSessionMailbox> mailbox = m_mailbox;
    if (!mailbox)
        return;
    for (const InboxEntry& entry : mailbox->TakeIn()) {
        if (mailbox != m_mailbox)
            return; // the session ended on the way; the rest belongs to it
        switch (entry.kind) {
        case InboxKind::Verdict:
            // Parameter 0 means the versions do not fit. This is final, since another try would
            // meet the same answer.
            if (entry.parameter == 0) {
                Fail(kIncompatible, false);
            } else {
                m_phase = ConnectPhase::AwaitingLogin;
                m_replyDueMs = Now() + kReplyTimeoutMs;
            }
            break;
        case InboxKind::UpdateOffered: {
            const auto info = RecordFrom<ApplicationInfoResponse>(entry.payload);
            // The block total is a whole division plus one: a size below one block gives 1, and a
            // size of exactly two blocks gives 3. It is therefore never 0.
            m_updateOffer = UpdateOffer{info.updateVersion, info.totalSize, info.componentCount, info.prompt != 0,
                                        info.totalSize / kComponentBlockBytes + 1};
            // Set before AnswerUpdate, which ignores answers in any other phase. An offer without
            // a prompt is accepted at once, unless the operator declined earlier; then the answer
            // is no, with or without a prompt.
            m_phase = ConnectPhase::UpdateOffered;
            if (!info.prompt || m_updateDeclined)
                AnswerUpdate(!m_updateDeclined);
            break;
        }
        case InboxKind::UpdateProgress:
            m_blocksReceived = entry.parameter;
            m_downloadingFile = entry.text;
            // Each progress entry renews the limit, so a long download may exceed 30 s in total as
            // long as no single gap does.
            m_replyDueMs = Now() + kReplyTimeoutMs;
            break;
        case InboxKind::UpdateDownloaded:
            m_updateNotice = FormatText("An updated version of Pemberly has been downloaded to %s. Install it, then "
                                        "start Pemberly again.", entry.text);
            [[fallthrough]];
        case InboxKind::UpdateAbandoned:
            // The operator's own cancel needs no word; anything else is told.
            if (entry.kind == InboxKind::UpdateAbandoned && entry.text != kUpdateCancelled)
                m_updateNotice = FormatText("The update offered by Hallisto was not downloaded: %s.", entry.text);
            // Both outcomes of the update step end here, and the login goes on with a new 30 s
            // limit.
            m_updateOffer.reset();
            m_phase = ConnectPhase::AwaitingLogin;
            m_replyDueMs = Now() + kReplyTimeoutMs;
            break;
        case InboxKind::Message:
            ApplyMessage(entry);
            break;
        case InboxKind::Disconnected:
            OnDisconnected();
            break;
        }
    }
}

// Calls outside UpdateOffered do nothing, so a late or repeated click cannot disturb the phase. A
// refusal is kept across later logins, because StartLogin does not reset m_updateDeclined.
void CServerConnection::AnswerUpdate(bool download)
{
    if (!m_handler || m_phase != ConnectPhase::UpdateOffered)
        return;
    if (!download)
        m_updateDeclined = true;
    m_phase = download ? ConnectPhase::Downloading : ConnectPhase::AwaitingLogin;
    m_replyDueMs = Now() + kReplyTimeoutMs;
    m_handler->Update().Decide(download);
}

void CServerConnection::CancelUpdate()
{
    if (m_handler)
        m_handler->Update().Cancel();
}

// Stores the message first and completes tickets last, so whoever finds a ticket answered already
// sees the new data in the mirror. The cases that return early complete no ticket.
void CServerConnection::ApplyMessage(const InboxEntry& entry)
{
    // Parameters that serve as an index are read as signed: 0xFFFF becomes -1.
    const int index = int16_t(entry.parameter);
    const uint8_t* data = entry.payload.data();
    const size_t size = entry.payload.size();
    switch (entry.id) {
    case CLIENT_DEBUG_FILTER: OnDebugFilter(entry.parameter, entry.payload); break;
    case CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS:
        if (!m_mirror.StoreSelectorAssignments(index, data, size))
            return; // an over-long list answers nobody
        break;
    case CONFIGURATION_DATA_CLIENT_OPTIONS: m_mirror.StoreClientOptions(index, data, size); break;
    case CONFIGURATION_DATA_SYSTEM_OPTIONS: OnSystemOptions(entry.payload); break;
    case CONFIGURATION_DATA_AUDIO_SETTINGS: m_mirror.StoreAudioSettings(index, data, size); break;
    case CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST: m_mirror.StoreCredentialsList(entry.parameter, data, size); break;
    case CONFIGURATION_DATA_CLIENT_CREDENTIALS: m_mirror.StoreCredentials(index, data, size); break;
    case CONFIGURATION_DATA_LABEL_LIST_UPDATE: m_mirror.StoreReceivedLabelInfo(index, data, size); break;
    case ADMIN_LABEL_INFO_DELETE: m_mirror.RemoveReceivedLabel(entry.parameter); break;
    case CONFIGURATION_DATA_SYSTEM_LIST: m_mirror.StoreSystemList(entry.parameter, data, size); break;
    case CONFIGURATION_DATA_USER_INTERFACE_SETTINGS: m_mirror.StoreUserInterfaceSettings(data, size); break;
    case ADMIN_LOGIN_ACCEPTED: OnLoginAccepted(entry.payload); break;
    case ADMIN_LOGIN_COMPLETE: OnLoginComplete(); break;
    case CLIENT_LOGIN_RESPONSE:
        m_rejectText = LoginRejectionText(size > 0 ? data[0] : 0);
        DebugPrint("{%s}: Processing CLIENT_LOGIN_RESPONSE", Utf16ToUtf8(m_credentials.loginName));
        DebugPrint("%s", m_rejectText);
        // Fail ends the session, so ApplyInbox skips the remaining entries and this text is not
        // replaced by that of the disconnect that follows.
        Fail(m_rejectText, false);
        return;
    case ADMIN_SYSTEM_STATUS_RESPONSE:
        m_systemStatus = RecordFrom<AdminSystemStatus>(entry.payload);
        m_systemStatusReceived = true;
        break;
    default: break;
    }
    AnswerTickets(entry);
}

void CServerConnection::OnLoginAccepted(const std::vector<uint8_t>& payload)
{
    const auto accepted = RecordFrom<AdminLoginAccepted>(payload);
    DebugPrint("{%s}: Processing ADMIN_LOGIN_ACCEPTED", Utf16ToUtf8(m_credentials.loginName));
    // Each login starts from a clean mirror: nothing of another server's configuration stays.
    m_mirror.ResetConsoleConfiguration();
    m_clientIndex = uint16_t(accepted.userIndex);
    m_privilege = accepted.privilege;
    m_masterAdministrator = accepted.privilege == MASTER_PRIVILEGES;
    m_profile.WriteString(kConsoleValueUserName, Utf16ToUtf8(m_credentials.loginName));
    // The stored password serves the automatic login only; without it, none is kept.
    if (m_profile.ReadDword(kConsoleValueAutomaticLogin).value_or(0) != 0 && !m_credentials.domainLogin)
        m_profile.WriteString(kConsoleValuePassword, Utf16ToUtf8(m_credentials.password));
    else
        m_profile.DeleteValue(kConsoleValuePassword);
}

// From here on Send and Expect accept work and the reply limit in Tick no longer applies. Clearing
// the count drops the tries left over from a reconnect.
void CServerConnection::OnLoginComplete()
{
    m_state = CONNECTION_LOGGED_IN;
    m_phase = ConnectPhase::None;
    m_errorText.clear();
    m_retryCount = 0;
}

void CServerConnection::OnSystemOptions(const std::vector<uint8_t>& payload)
{
    // Taken as a copy, since storing the payload overwrites the options it is compared with.
    const SystemOptions before = m_mirror.GetSystemOptions();
    // Options that arrive while the login is still running update just the secondary server, so
    // they cannot close the connection they came on.
    if (m_mirror.StoreSystemOptions(payload.data(), payload.size()) && m_state == CONNECTION_LOGGED_IN)
        ApplySystemOptionsToProfile(before, m_mirror.GetSystemOptions(), true);
    else
        WriteSecondaryServer(m_mirror.GetSystemOptions());
}

void CServerConnection::ApplySystemOptionsToProfile(const SystemOptions& before, const SystemOptions& after,
                                                    bool reconnect)
{
    const uint32_t address = after.primaryServerAddress;
    const uint16_t dataPort = after.primaryServerDataPort;
    const bool addressChanged = address != before.primaryServerAddress;
    const bool portChanged = dataPort != before.primaryServerDataPort;
    // An address of 0 names no server: the stored address stays.
    if (addressChanged && address != 0)
        m_profile.WriteString(kConsoleValueServerIpAddress, DottedAddress(address));
    if (portChanged)
        m_profile.WriteDword(kConsoleValueDataIpPort, dataPort);
    // Closing is all that is needed here: the handler reports the disconnect, OnDisconnected asks
    // for a new login, and ReadConnectTarget then reads the values written above. A changed audio
    // port also closes the connection, though it is not stored here.
    if (reconnect && (addressChanged || portChanged || after.primaryServerAudioPort != before.primaryServerAudioPort) &&
        m_handler)
        m_handler->SetState(HANDLER_CLOSING);
    WriteSecondaryServer(after);
}

void CServerConnection::WriteSecondaryServer(const SystemOptions& options)
{
    const uint32_t secondary = options.secondaryServerAddress;
    // Address 0 is stored as empty text, which the connector takes as no secondary server.
    m_profile.WriteString(kConsoleValueSecondaryServerIpAddress, secondary ? DottedAddress(secondary) : std::string());
    m_profile.WriteDword(kConsoleValueSecondaryServerIpPort, options.secondaryServerDataPort);
}

void CServerConnection::OnDebugFilter(uint16_t count, const std::vector<uint8_t>& payload)
{
    // The smallest of the three limits counts: an announced 10 with 20 payload bytes gives 5
    // filters, and 600 with 2400 bytes gives 256. The copy below therefore never reads past the
    // payload.
    const int carried = std::min<int>({count, int(payload.size() / 4), kMaxDebugFilters});
    std::vector<uint32_t> words(static_cast<size_t>(carried));
    std::memcpy(words.data(), payload.data(), 4 * words.size());
    // The rate limit concerns the log line alone; the filters are applied for every message.
    if (uint32_t heldBack = 0; m_debugFilterLog.Allow(heldBack))
        DebugPrint("[%s] Processing CLIENT_DEBUG_FILTER ... # of filters: %d (%u such lines held back)",
                   Utf16ToUtf8(m_credentials.loginName), carried, heldBack);
    GetDebugFilter().SetFilters(carried, words.data(), false);
}

void CServerConnection::OnDisconnected()
{
    // Leaves m_state as it was, so the tests below still tell a lost session from a failed login.
    EndConnection();
    if (m_state == CONNECTION_LOGGED_IN) {
        // Back to the login, which tries again at once, with two retries.
        m_connectionLost = true;
        m_clientIndex = 0xFFFF;
        RequestLogin(kLostConnectionRetries);
    } else if (m_state == CONNECTION_CONNECTING) {
        Fail(m_rejectText.empty() ? kConnectionLost : m_rejectText, false);
    }
}

// True means filed in the outbox, not delivered; the connection thread takes it from there.
bool CServerConnection::Send(uint16_t id, uint16_t parameter, std::vector<uint8_t> payload)
{
    if (m_state != CONNECTION_LOGGED_IN || !m_mailbox)
        return false;
    m_mailbox->PostOut({id, parameter, std::move(payload)});
    return true;
}

Ticket CServerConnection::Request(uint16_t id, uint16_t parameter, std::vector<uint8_t> payload, uint16_t replyId,
                                  std::optional<int16_t> key, uint32_t timeoutMs)
{
    // Registering the ticket after sending loses no reply, because replies are matched in Tick on
    // this same thread.
    if (!Send(id, parameter, std::move(payload)))
        return 0;
    return Expect(replyId, key, timeoutMs);
}

Ticket CServerConnection::Expect(uint16_t replyId, std::optional<int16_t> key, uint32_t timeoutMs)
{
    if (m_state != CONNECTION_LOGGED_IN)
        return 0;
    // Numbers start at 1 and are not reused, which leaves 0 free to mean that no ticket was given.
    const Ticket ticket = m_nextTicket++;
    m_tickets.push_back({ticket, replyId, key, Now() + timeoutMs, false, {}});
    return ticket;
}

TicketStatus CServerConnection::Poll(Ticket ticket, TicketReply* reply)
{
    for (auto it = m_tickets.begin(); it != m_tickets.end(); ++it) {
        if (it->ticket != ticket)
            continue;
        // Checked before the time limit, so a reply that came in is handed over even if the caller
        // polls late. With a null reply pointer its content is dropped.
        if (it->answered) {
            if (reply)
                *reply = std::move(it->reply);
            m_tickets.erase(it);
            return TicketStatus::Answered;
        }
        if (Now() >= it->dueMs) {
            // Tickets leave the list through Poll alone, so a caller should poll each one until it
            // is no longer Pending.
            m_tickets.erase(it);
            return TicketStatus::TimedOut;
        }
        return TicketStatus::Pending;
    }
    return TicketStatus::Unknown;
}

// One message completes one ticket: the oldest open one that fits, as the list keeps the order of
// the requests. With keys 3 and 7 waiting for the same ID, parameter 7 passes over the first and
// completes the second.
void CServerConnection::AnswerTickets(const InboxEntry& entry)
{
    for (PendingTicket& ticket : m_tickets) {
        if (ticket.answered || ticket.replyId != entry.id)
            continue;
        // The key is signed, so key -1 matches parameter 0xFFFF. A ticket without a key takes any
        // parameter.
        if (ticket.key && *ticket.key != int16_t(entry.parameter))
            continue;
        ticket.answered = true;
        ticket.reply = {entry.id, entry.parameter, entry.payload};
        return;
    }
}

bool CServerConnection::HoldMembershipExchange(uintptr_t owner)
{
    // The current owner may ask again and gets true.
    if (m_membershipOwner != 0 && m_membershipOwner != owner)
        return false;
    m_membershipOwner = owner;
    return true;
}

void CServerConnection::ReleaseMembershipExchange(uintptr_t owner)
{
    // A release by anyone else has no effect, so an owner whose hold ended with the connection
    // cannot free the next one's.
    if (m_membershipOwner == owner)
        m_membershipOwner = 0;
}
