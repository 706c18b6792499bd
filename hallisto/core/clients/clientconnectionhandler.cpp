/*
 * Runs one client's session from connect to logout. A login request may be held back for a while
 * before ValidateLogin judges it; an accepted one makes BindClient tie the session to a client
 * port and queue the login sequence. What the session sends its own client goes through Push,
 * which fills the current queue in steps during that sequence and keeps the rest in a backlog.
 * OnIdle drains the backlog, in order, before it sends anything newer. m_pClientPort and
 * m_clientIndex are set together and mark a bound session; OnMessage, OnIdle and OnDisconnect
 * choose their path by them.
 */
#include "hallisto/core/clients/clientconnectionhandler.h"

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/connectionhandlerfactory.h"
#include "common/credentialkey.h"
#include "common/debugfilter.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientloginvalidation.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "hallisto/core/credentiallines.h"
#include "platform/networkaddresses.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_CLIENT_CONNECTION>;

/** Older clients read only the first bytes of some records. */
constexpr size_t kOldClientOptionsBytes = 100;
constexpr size_t kOldSystemOptionsBytes = 50;
// SendClientRecords passes this as the length to copy, so the system options object must hold at
// least this many bytes.
constexpr size_t kSystemOptionsBytes = 200;
// One bit per client: 200 clients / 8 = 25 bytes, so this value and the client count below must
// change together.
constexpr size_t kDisabledLabelsBytes = 25;
constexpr int kDisabledLabelsClients = 200;
/** TALK_LABEL_STATE of version 3 clients: 200 clients, 50 party lines, 50 fixed groups. */
constexpr size_t kOldLabelStateBytes = 38;
// The three counts also fix the bit order: clients from bit 0, party lines from 200, fixed groups
// from 250. The last bit is 299, in byte 37, which is why the frame needs 38 bytes.
constexpr int kOldLabelStateClients = 200;
constexpr int kOldLabelStatePartyLines = 50;
constexpr int kOldLabelStateFixedGroups = 50;
constexpr uint8_t kIosRestoreFlag = 0x10;

std::string Utf8(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

// Used by OnMessage only to keep these messages out of its error line before a login; OnMessage
// does nothing else with them.
bool IsServiceMessage(uint16_t messageId)
{
    return messageId == APPLICATION_ID || messageId == APPLICATION_COMPATIBILITY_REQUEST ||
           messageId == APPLICATION_INFO_REQUEST || messageId == APPLICATION_COMPONENT_INFO_REQUEST ||
           messageId == APPLICATION_COMPONENT_DATA_REQUEST;
}

// Compares the version number alone; the member of the same name takes a platform as well.
bool IsAtLeast(const CSoftwareVersion& version, uint16_t major, uint16_t minor, uint16_t sub, uint16_t build)
{
    return !version.IsOlderThan(major, minor, sub, build);
}

/** Colour words as clients of version 4.0.0 to 4.0.5 read them. */
uint32_t ColorForOldClients(uint32_t color)
{
    // A zero top byte gives 0 whatever the other bits hold. Any other colour must not become 0, so
    // black turns into nearly black: 0xFF000000 gives 0x010101, while 0xFF123456 gives 0x123456.
    if ((color >> 24) == 0)
        return 0;
    const uint32_t rgb = color & 0x00FFFFFF;
    return rgb == 0 ? 0x010101 : rgb;
}

// memcpy allows an offset that is not aligned for a 32-bit word. The bytes are copied in the
// host's order, so this and LoadLe32 count on a little-endian host.
void StoreLe32(uint8_t* bytes, size_t offset, uint32_t value)
{
    std::memcpy(bytes + offset, &value, sizeof value);
}

uint32_t LoadLe32(const uint8_t* bytes, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

/** The label-state bits of a version 3 client: its clients, party lines and fixed groups in a fixed frame. */
std::vector<uint8_t> OldLabelState(const CConfigurationData& configuration, const CBitSet& labels)
{
    std::vector<uint8_t> bytes(kOldLabelStateBytes, 0);
    // NextSet moves bit on to the next set bit and gives a negative value at the end, hence the
    // start at -1. Bit 0 stands for label kFirstLabelId.
    for (int16_t bit = -1; labels.NextSet(bit) >= 0;) {
        LabelAddress address{};
        if (!configuration.GetLabelAddress(kFirstLabelId + bit, address) || !IsLocalAddress(address.systemType, address.systemIndex))
            continue;
        int position = -1;
        if (address.category == CATEGORY_CLIENT && address.objectIndex < kOldLabelStateClients)
            position = address.objectIndex;
        else if (address.category == CATEGORY_PARTY_LINE && address.objectIndex < kOldLabelStatePartyLines)
            position = kOldLabelStateClients + address.objectIndex;
        else if (address.category == CATEGORY_FIXED_GROUP && address.objectIndex < kOldLabelStateFixedGroups)
            position = kOldLabelStateClients + kOldLabelStatePartyLines + address.objectIndex;
        if (position >= 0)
            bytes[position / 8] |= static_cast<uint8_t>(1 << (position % 8));
    }
    return bytes;
}

std::atomic<uint64_t>& BackloggedBytesOfProcess()
{
    // One total for the sessions of the whole process. Push adds to it, and DrainBacklog and
    // DropBacklog take the same amounts off again. Relaxed order is enough for a plain count that
    // guards no other data.
    static std::atomic<uint64_t> bytes{0};
    return bytes;
}

} // namespace

// A login's label list, with what each held message costs beside its payload, fits in the backlog
// beside what pauses the session's input.
static_assert(uint64_t(kLabelCount) * (sizeof(LabelInfo) + 64) + 2 * CClientConnectionHandler::kInputPauseBytes <=
                  CClientConnectionHandler::kBacklogBytes,
              "a login's sequence must fit in the backlog");

// The admission is kept by reference and must outlive the handler, which still reports to it in
// OnDisconnect.
CClientConnectionHandler::CClientConnectionHandler(CSessionAdmission& admission, const ClientContentFolders* folders)
    : m_admission(admission), m_pFolders(folders), m_partyLineEditor(DEBUG_ID_CLIENT_CONNECTION)
{
}

const std::string& CClientConnectionHandler::SessionName() const
{
    // BindClient sets m_sessionName only near its end, so the lines of a refused login carry the
    // remote name.
    return m_sessionName.empty() ? m_remoteName : m_sessionName;
}

void CClientConnectionHandler::OnConnect()
{
    CConnectionHandler::OnConnect();
    // The session is counted before the refusal is read. In the other order, a refusal arriving
    // between the two steps would go unnoticed.
    m_admission.SessionStarted(SessionKind::Client, this);
    // A refusal before the session was counted woke nobody: the first turn ends it.
    if (m_admission.IsRefused(SessionKind::Client))
        WakeTurn();
    m_sessionName.clear();
}

void CClientConnectionHandler::OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length)
{
    // The index is tested first, so a second CLIENT_LOGIN_REQUEST on a bound session goes to
    // ProcessRequest and starts no new login.
    if (m_clientIndex >= 0) {
        ProcessRequest(messageId, parameter, payload, length);
    } else if (messageId == CLIENT_LOGIN_REQUEST) {
        OfferLoginRequest(payload, length);
    } else if (uint32_t heldBack = 0; !IsServiceMessage(messageId) && AllowPeerLine(heldBack)) {
        // AllowPeerLine is asked after IsServiceMessage, so service messages use up none of the
        // lines allowed to the peer.
        Log::Error("[%s] *** ERROR *** Message ID %d received before client login (Size: %d; %u such lines held back)",
                   SessionName(), messageId, length, heldBack);
    }
}

void CClientConnectionHandler::OnIdle()
{
    // A session that is closing (the server stops) logs in no more.
    if (m_clientIndex < 0 && !IsCloseRequested())
        TakeDueLoginRequest();
    CConfigurationData* configuration = GetConfigurationData();
    if (m_pClientPort && configuration) {
        // While messages are still held, the rest of the turn is put off, so that no new records
        // pile up behind a login sequence that is still leaving. A disabled label is acted on all
        // the same, so a slow reader cannot put that off.
        if (!DrainBacklog()) {
            if (configuration->IsLabelDisabled(m_clientIndex))
                RequestClose();
            return;
        }
        SendPendingVoiceActivity();
        if (configuration->IsLabelDisabled(m_clientIndex)) {
            RequestClose();
            return;
        }
        m_pClientPort->UpdateAutomaticCrosspoints();
        // A false result means that the session cannot go on, and it is closed.
        if (!ResendChangedRecords(*configuration)) {
            RequestClose();
            return;
        }
    }
    // Unbound sessions end too: the server's stop waits for every live session.
    if (m_admission.IsRefused(SessionKind::Client))
        RequestClose();
}

// Gives the shortest of the waits that apply. With an automatic check due in 500 ms and a record
// resend due in 200 ms, the next turn comes after 200 ms.
uint32_t CClientConnectionHandler::NextTurnDueMs() const
{
    // Before a login is accepted, a held login request is the only thing that needs a turn.
    if (!m_pClientPort)
        return m_heldLogin.DueMs();
    // The queue was sent in this turn: the next step of the sequence follows at once.
    if (!m_backlog.empty())
        return kBacklogTurnMs;
    uint32_t due = m_pClientPort->NextAutomaticCheckMs();
    // Pending voice activity without a running timer is due at once, hence the 0.
    if (m_voiceActivityPending)
        due = std::min(due, m_voiceActivityTimer.IsActive() ? m_voiceActivityTimer.Remaining() : 0);
    if (const CConfigurationData* configuration = GetConfigurationData(); configuration && IsRecordResendWaiting(*configuration))
        due = std::min(due, m_recordResendTimer.Remaining());
    return due;
}

// Counts the held messages and those already in the queue, since neither have left yet. The cast
// makes the sum 64 bits wide, so it cannot wrap. The static_assert above keeps room for twice this
// limit in the backlog beside a login's label list.
bool CClientConnectionHandler::IsInputPaused() const
{
    return m_backlogBytes + uint64_t(m_pCurrentQueue->GetQueuedBytes()) >= kInputPauseBytes;
}

// BindClient fills m_credential before it calls SettleAcceptedLogin; bound is written whether or
// not a login has been accepted.
std::string CClientConnectionHandler::GetSettlingCredential(int& bound) const
{
    bound = kSettledConnectionsPerLabel;
    return m_credential;
}

// Before a login the caller's own sink is handed back unchanged.
CDebugLineSink* CClientConnectionHandler::GetDebugLineSink(CDebugLineSink* strangers) const
{
    return m_clientIndex >= 0 ? CredentialDebugLines(m_clientIndex) : strangers;
}

void CClientConnectionHandler::OnDisconnect()
{
    // Held messages can no longer reach the peer; dropping them also takes their bytes off the
    // total of the process.
    DropBacklog();
    // Otherwise a client that left before its sequence was out would still have a notice of its
    // return pending.
    m_notifyPanelsAfterBacklog = false;
    // The port is set before the login is settled, so a session that SettleAcceptedLogin turned
    // down is logged out here too.
    if (m_pClientPort) {
        const CCredentialDebugLineScope debugLines(m_clientIndex);
        m_pClientPort->Logout();
    }
    // Reported after the logout: whoever waits for the live count to reach 0 must not go on while
    // a client is still being logged out.
    m_admission.SessionEnded(SessionKind::Client, this);
    CConnectionHandler::OnDisconnect();
}

void CClientConnectionHandler::Push(uint16_t messageId, uint16_t parameter, const void* data, size_t length)
{
    // A message may go straight to the queue only when none are held, or it would overtake them.
    // The limit of kStepEntries applies only while the login sequence is being built; at other
    // times an empty backlog is enough.
    if (m_backlog.empty() && !(m_sendingInSteps && m_pCurrentQueue->GetCount() >= kStepEntries)) {
        m_pCurrentQueue->PushCopy(messageId, parameter, data, static_cast<int32_t>(length));
        return;
    }
    // A held message is charged its payload plus the HeldMessage itself. DrainBacklog works out
    // the same sum when it takes the message off, so the two must change together. Null data
    // counts as no payload.
    const size_t held = (data ? length : 0) + sizeof(HeldMessage);
    if (m_backlogBytes + held > kBacklogBytes) {
        // The rest of a login sequence keeps calling Push after an overflow; this test leaves the
        // log line and the close request to the first one.
        if (!IsCloseRequested()) {
            if (uint32_t heldBack = 0; AllowPeerLine(heldBack))
                Log::Error("[%s] ***ERROR*** Session closed: its output backlog cannot drain (%u bytes; %u such lines held back)",
                           SessionName(), m_backlogBytes, heldBack);
            RequestClose();
        }
        // The new message is lost together with the held ones. Sending only part of them would
        // leave a gap in the order, and the session is ending anyway.
        DropBacklog();
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With null data the range runs from null to null + 0, which is valid and gives an empty
    // payload whatever the length says.
    m_backlog.push_back({messageId, parameter, std::vector<uint8_t>(bytes, bytes + (bytes ? length : 0))});
    m_backlogBytes += uint32_t(held);
    BackloggedBytesOfProcess().fetch_add(held, std::memory_order_relaxed);
}

void CClientConnectionHandler::DropBacklog()
{
    // Must come before the counter is set to 0, or the total of the process would keep this
    // session's bytes for good.
    BackloggedBytesOfProcess().fetch_sub(m_backlogBytes, std::memory_order_relaxed);
    m_backlogBytes = 0;
    // Swapping with an empty deque gives the memory back, which clear() need not do.
    std::deque<HeldMessage>().swap(m_backlog);
}

uint64_t CClientConnectionHandler::BackloggedBytes()
{
    return BackloggedBytesOfProcess().load(std::memory_order_relaxed);
}

// Moves held messages to the queue, oldest first, until it has kStepEntries entries or refuses
// one. Returns true only when nothing is held any more; the first time that happens after a login,
// it also tells the other panels.
bool CClientConnectionHandler::DrainBacklog()
{
    while (!m_backlog.empty() && m_pCurrentQueue->GetCount() < kStepEntries) {
        HeldMessage& message = m_backlog.front();
        if (!m_pCurrentQueue->PushCopy(message.messageId, message.parameter, message.payload.data(),
                                       static_cast<int32_t>(message.payload.size())))
            break; // refused pushes are logged by the queue; the message waits for the next turn
        // Worked out before pop_front, which destroys the message that the reference names.
        const size_t held = message.payload.size() + sizeof(HeldMessage);
        m_backlogBytes -= uint32_t(held);
        BackloggedBytesOfProcess().fetch_sub(held, std::memory_order_relaxed);
        m_backlog.pop_front();
    }
    if (!m_backlog.empty())
        return false;
    if (m_notifyPanelsAfterBacklog) {
        // Cleared first, so that the panels are told once per login and not on each later turn.
        m_notifyPanelsAfterBacklog = false;
        if (m_pClientPort->IsTalkRestoreAllowed())
            NotifyPanelsAtLogout(true);
        if (m_pClientPort->IsListenRestoreAllowed())
            NotifyPanelsAtLogout(false);
    }
    return true;
}

// Login.

void CClientConnectionHandler::OfferLoginRequest(const uint8_t* payload, uint32_t length)
{
    // A request of another size is only logged: it names no credentials to judge.
    if (length == sizeof(ClientLoginRequest)) {
        ClientLoginRequest request{};
        // Copied rather than cast, as the payload need not be aligned for the structure.
        std::memcpy(&request, payload, sizeof request);
        // A false result means the request was kept, not refused: it is judged in a later turn,
        // when TakeDueLoginRequest gets it back. The peer's address and the login name are what
        // the wait is decided on.
        if (!m_heldLogin.Offer(IpAddressToText(m_remoteAddress), Utf8(request.loginName.Get()), payload, length)) {
            // The wait is the server's: it does not count against the peer's time to log in.
            ExtendLoginDeadlineForHeldLogin(m_heldLogin.DueMs());
            // Keeps the silent peer connected during the wait; ProcessLoginRequest sets the
            // timeout back once the request is judged.
            m_receiveTimeout = CHeldLogin::kReceiveTimeoutWhileKeptMs;
            return;
        }
    }
    // Reached at once by a request that need not wait, and by one of another size.
    ProcessLoginRequest(payload, length);
}

void CClientConnectionHandler::TakeDueLoginRequest()
{
    std::vector<uint8_t> request;
    // A false result covers two cases: nothing is due (putOffMs stays 0), or the request has to
    // wait longer, and then the login deadline moves by that time.
    if (uint32_t putOffMs = 0; !m_heldLogin.TakeDue(request, putOffMs)) {
        if (putOffMs != 0)
            ExtendLoginDeadlineForHeldLogin(putOffMs);
        return;
    }
    ProcessLoginRequest(request.data(), uint32_t(request.size()));
}

void CClientConnectionHandler::ProcessLoginRequest(const uint8_t* payload, uint32_t length)
{
    ClientLoginRequest request{};
    // The structure starts as zeros and takes the smaller of the two sizes. A short request leaves
    // its last fields at 0 and a long one is cut, so the log line below can read any field.
    std::memcpy(&request, payload, std::min<size_t>(length, sizeof request));
    std::u16string loginName = request.loginName.Get();
    Log::Info("[%s]: Processing CLIENT_LOGIN_REQUEST (Size: %d) ... Software Version: 0x%x, Application ID: 0x%x",
              Utf8(loginName), length, m_applicationVersion, m_applicationId);
    // A version that is already known is kept; the request's own fields serve only as a
    // substitute.
    if (m_applicationVersion == 0) {
        uint32_t version = request.version;
        // In this range, bits 0x80 and 0x20 of the low byte are cleared and 0x50 is set.
        // 0x2101F421 becomes 0x2101F451: 0x21 without 0xA0 is 0x01, and with 0x50 it is 0x51.
        if (version >= 0x2101F421 && version <= 0x2101FD21)
            version = (version & ~0xA0u) | 0x50;
        m_applicationVersion = version;
        m_applicationId = request.applicationId;
    }
    // A request of the wrong size is neither judged nor answered, though its version and
    // application ID may have been taken over above.
    if (length != sizeof request)
        return;
    m_receiveTimeout = CHeldLogin::ReceiveTimeoutWhenJudged(m_receiveTimeout);

    // The low version byte comes from the request as sent, not from m_applicationVersion, which
    // may have been rewritten above or set earlier.
    const ClientLoginAttempt attempt{loginName, request.password, static_cast<uint8_t>(request.version & 0xFF),
                                     m_applicationId, m_applicationVersion, m_remoteAddress, m_remotePort};
    const ClientLoginResult result = ValidateLogin(attempt);
    // Only wrong credentials count as a failure; a refusal for another reason is passed on as
    // Other. The result says whether the connection has to end after the answer.
    const bool close = m_heldLogin.Judged(result.reason == LOGIN_ACCEPTED ? CHeldLogin::Outcome::Succeeded
                                          : result.reason == LOGIN_REFUSED_INVALID_CREDENTIALS ? CHeldLogin::Outcome::Failed
                                                                                               : CHeldLogin::Outcome::Other);
    if (result.reason != LOGIN_ACCEPTED) {
        const uint8_t reason = result.reason;
        if (const uint32_t holdMs = m_heldLogin.HoldMs(); holdMs != 0) {
            // The failure's wait is the server's: it does not count against the peer's time to log in.
            ExtendLoginDeadlineForHeldLogin(holdMs);
            m_receiveTimeout = CHeldLogin::kReceiveTimeoutWhileKeptMs;
        }
        // The rejection may be given after this call has returned, so reason and close are
        // captured by value.
        m_heldLogin.Answer([this, reason, close] {
            m_receiveTimeout = CHeldLogin::ReceiveTimeoutWhenJudged(m_receiveTimeout);
            Push(CLIENT_LOGIN_REJECTED, 0, &reason, sizeof reason);
            // The answer leaves before the connection closes.
            if (close)
                RequestClose();
        });
        return;
    }
    BindClient(result.client);
}

void CClientConnectionHandler::BindClient(int client)
{
    // The debug lines of a login (its sequence queued) and of its logout are its credential's, however
    // often the panel logs in, as are those of what it then asks (GetDebugLineSink).
    const CCredentialDebugLineScope debugLines(client);
    CConfigurationData* configuration = GetConfigurationData();
    CClientPort* port = GetClientPort(client);
    {
        // Consoles, the REST API and the failover link store the records meanwhile.
        const std::unique_lock exchange = CClientPort::LockExchange();
        // The login sequence sends the records anyway, so older resend flags are dropped. They are
        // cleared before the records are read, not after, so that no flag set for a later change
        // gets lost.
        for (int flag = 0; flag < kClientResendFlagCount; ++flag)
            configuration->TestAndClearClientResendFlag(flag, client);
        // Comes before the options are read and the sequence is built, so that both see what the
        // templates change.
        configuration->ApplyClientTemplates(client);
        // A client without an options block keeps the receive timeout it has.
        if (const ClientOptions* options = configuration->GetClientOptionsBlock(client))
            m_receiveTimeout = options->panel.connectionTimeout;
    }

    // Bound first, so that the connection's end logs the client out whatever follows.
    m_pClientPort = port;
    m_clientIndex = static_cast<int16_t>(client);
    m_credential = CCredentialKey::Label(client, CCredentialKey::LabelRole::Panel);
    m_payer = CredentialPayerOf(client);
    // Ends the session without a rejection message and before the port's queue is taken into use.
    if (!SettleAcceptedLogin()) {
        RequestClose();
        return;
    }
    LoginCompleted();
    port->SetClientApplication(m_applicationId, m_applicationVersion);
    GetClientStatistics().RecordClientConnect(client, m_remoteAddress, m_applicationVersion);
    configuration->SetLastConnectTime(client, 0);
    port->CreateClientCodec();

    // From now on every message of the session leaves through the client's own queue.
    m_ownQueue.Clear();
    // Push, DrainBacklog and IsInputPaused all work on m_pCurrentQueue, so the switch has to be
    // made before the first message of the login sequence.
    m_pCurrentQueue = &port->GetQueue();
    m_pCurrentQueue->Enable();
    // As the codec was made: the session's lines keep the name it began with.
    m_sessionName = port->GetAudioName();
    // The lock taken above was released with its block. It is held again while the sequence is
    // queued, so that a store under the same lock cannot change records halfway through.
    const std::unique_lock exchange = CClientPort::LockExchange();
    SendLoginSequence(*configuration);
}

void CClientConnectionHandler::SendLoginSequence(CConfigurationData& configuration)
{
    CSoftwareVersion version;
    version.Decode(m_applicationVersion);
    m_sendingInSteps = true;
    SendLoginAccepted(configuration);
    SendDebugFilter(version);
    // Must run before the sends below, which fetch the options and selector blocks that it
    // changes.
    if (version.m_platform == PLATFORM_IOS && version.IsOlderThan(3, 0, 0, 18))
        AdaptOlderIosConfiguration(configuration);
    SendClientRecords(configuration, version);
    if (configuration.IsControlPanelLabel(m_clientIndex))
        SendPanelState(configuration, version);
    // Pushed last; as held messages keep their order, it arrives after the whole sequence even
    // when that takes several turns.
    Push(CLIENT_LOGIN_COMPLETE, 0, nullptr, 0);
    m_sendingInSteps = false;
    // Other panels see this client back once it has its whole sequence.
    m_notifyPanelsAfterBacklog = true;
    // If everything fitted into the queue, the panels are told right here; otherwise OnIdle does
    // it when the last held message has moved on.
    DrainBacklog();
}

void CClientConnectionHandler::SendLoginAccepted(CConfigurationData& configuration)
{
    ClientLoginAccepted accepted{};
    accepted.serverVersion = ServerSoftwareVersion().Pack();
    accepted.clientIndex = static_cast<uint16_t>(m_clientIndex);
    // The value sent when GetLabelDeviceType fills in nothing.
    uint8_t deviceType = 0;
    configuration.GetLabelDeviceType(m_clientIndex, deviceType);
    accepted.deviceType = deviceType;
    accepted.labelName.Set(m_pClientPort->GetLabelName());
    const LabelInfo* label = configuration.GetLabelInfo(m_clientIndex);
    accepted.listenOnlyName.Set(label ? label->selectorNameListenOnly.Get() : std::u16string(u"NO LABEL"));
    Push(CLIENT_LOGIN_ACCEPTED, 0, &accepted, sizeof accepted);
}

void CClientConnectionHandler::SendDebugFilter(const CSoftwareVersion& version)
{
    if (!version.IsAtLeast(PLATFORM_WINDOWS_X86, 3, 0, 0, 79))
        return;
    const DebugFilterWords filters = GetDebugFilter().GetFilters();
    const size_t bytes = static_cast<size_t>(filters.count) * sizeof(uint32_t);
    Log::Info("[%s]: Queuing CLIENT_DEBUG_FILTER (iSize: %d) ... # of Filters: %d", SessionName(), bytes, filters.count);
    // The parameter carries the number of words and the length their bytes: 3 filters are sent as
    // 12 bytes.
    Push(CLIENT_DEBUG_FILTER, static_cast<uint16_t>(filters.count), filters.words.data(), bytes);
}

void CClientConnectionHandler::AdaptOlderIosConfiguration(CConfigurationData& configuration)
{
    // The configuration's own blocks are changed, not copies, because the sends that follow fetch
    // them again.
    ClientOptions* options = configuration.GetClientOptionsBlock(m_clientIndex);
    SelectorAssignments* selectors = configuration.GetSelectorAssignmentsBlock(m_clientIndex);
    if (!options || !selectors)
        return;
    // These clients keep always-on selectors visible through the restore flag; nothing is flagged.
    options->panel.reconnectFlags &= static_cast<uint8_t>(~kIosRestoreFlag);
    // The stored count is limited before it bounds the loop, so a negative or too large one cannot
    // lead outside the entries.
    const int count = std::clamp<int>(selectors->entryCount, 0, kMaxSelectorAssignments);
    for (int i = 0; i < count; ++i) {
        SelectorAssignment& entry = selectors->entries[i];
        // Entries without a label are passed over. One match is enough for the restore flag, and
        // the entry keeps its invisible flag beside the visible one.
        if (entry.label >= 0 && (entry.flags & SELECTOR_FLAG_ALWAYS_ON_INVISIBLE)) {
            options->panel.reconnectFlags |= kIosRestoreFlag;
            entry.flags |= SELECTOR_FLAG_ALWAYS_ON_VISIBLE;
        }
    }
}

void CClientConnectionHandler::SendClientRecords(CConfigurationData& configuration, const CSoftwareVersion& version)
{
    SendAudioSettings(configuration);
    SendClientOptions(configuration, version);
    const size_t systemBytes = version.IsOlderThan(2, 2, 0, 2) ? kOldSystemOptionsBytes : kSystemOptionsBytes;
    Push(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, &configuration.GetSystemOptions(), systemBytes);
}

void CClientConnectionHandler::SendAudioSettings(CConfigurationData& configuration)
{
    size_t length = 0;
    // A client without such a block gets no message; otherwise the block itself tells its length.
    if (const AudioSettings* settings = configuration.GetAudioSettingsBlock(m_clientIndex, &length)) {
        Log::Info("[%s]: Queuing CLIENT_AUDIO_CONFIGURATION (Size: %d)", SessionName(), length);
        Push(CLIENT_AUDIO_CONFIGURATION, 0, settings, length);
    }
}

void CClientConnectionHandler::SendClientOptions(CConfigurationData& configuration, const CSoftwareVersion& version)
{
    size_t length = 0;
    if (const ClientOptions* options = configuration.GetClientOptionsBlock(m_clientIndex, &length)) {
        // The minimum only shortens: a block of 160 bytes is cut to 100, and one of 80 stays at
        // 80.
        if (version.m_major <= 3)
            length = std::min(length, kOldClientOptionsBytes);
        Log::Info("[%s]: Queuing CONFIGURATION_DATA_CLIENT_OPTIONS (Size: %d)", SessionName(), length);
        Push(CONFIGURATION_DATA_CLIENT_OPTIONS, 0, options, length);
    }
}

void CClientConnectionHandler::SendPanelState(CConfigurationData& configuration, const CSoftwareVersion& version)
{
    SendUserInterfaceSettings(configuration, version);
    SendLabelList(configuration, version);
    SendSelectorAssignments(configuration, version);
    const SelectorVolumeGains* gains = configuration.GetSelectorVolumeGains(m_clientIndex);
    if (gains && gains->count > 0 && IsAtLeast(version, 4, 2, 2, 1)) {
        const size_t length = SelectorVolumeGainsSize(gains->count);
        Log::Info("[%s]: Queuing CONFIGURATION_SELECTOR_VOLUME_GAIN_SETTINGS (Size: %d)", SessionName(), length);
        Push(CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS, 0, gains, length);
    }
    std::vector<uint8_t> online = GetOnlineClients().GetBytes();
    // Version 3 and older get a fixed length: resize cuts a longer set and fills a shorter one
    // with zeros.
    if (version.m_major < 4)
        online.resize(kOldOnlineLabelsBytes);
    Push(ONLINE_LABELS_STATE, 0, online.data(), online.size());
    const std::vector<uint8_t> systems = GetConnectedSystems().GetBytes();
    Push(CONNECTED_SYSTEMS_STATE, 0, systems.data(), systems.size());
    if (version.m_major <= 2)
        SendDisabledLabels(configuration);
    RestoreLabelState(true, version);
    RestoreLabelState(false, version);
    if (version.m_major >= 4)
        SendSystemList(configuration);
}

void CClientConnectionHandler::SendDisabledLabels(const CConfigurationData& configuration)
{
    uint8_t disabled[kDisabledLabelsBytes] = {};
    int labelId = -1;
    while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        const int client = label ? label->labelIndex : -1;
        // Clients from 200 on have no bit here and are left out. Client 13 is bit 5 of byte 1, as
        // 13 = 8 + 5.
        if (client >= 0 && client < kDisabledLabelsClients && (label->flags & LABEL_FLAG_LABEL_DISABLED))
            disabled[client / 8] |= static_cast<uint8_t>(1 << (client % 8));
    }
    Push(DISABLED_LABELS_STATE, 0, disabled, sizeof disabled);
}

void CClientConnectionHandler::RestoreLabelState(bool talk, const CSoftwareVersion& version)
{
    CActiveLabelSets& sets = talk ? GetActiveTalkLabels() : GetActiveListenLabels();
    if (sets.IsEmpty(m_clientIndex))
        return;
    const bool allowed = talk ? m_pClientPort->IsTalkRestoreAllowed() : m_pClientPort->IsListenRestoreAllowed();
    if (!allowed) {
        // A state that may not be restored must not stay recorded as active while the client's
        // panel shows nothing of it.
        sets.Empty(m_clientIndex);
        return;
    }
    const CBitSet labels = sets.Copy(m_clientIndex);
    const uint16_t stateId = talk ? TALK_LABEL_STATE : LISTEN_LABEL_STATE;
    // Three forms by version: up to 3 the fixed bit frame, for 4.0 the whole bit set with the
    // client index as parameter, and after that one indication per label. With bits 2 and 7 set,
    // the last form sends two messages, for kFirstLabelId + 2 and kFirstLabelId + 7.
    if (version.m_major <= 3) {
        const std::vector<uint8_t> bytes = OldLabelState(*GetConfigurationData(), labels);
        Push(stateId, 0, bytes.data(), bytes.size());
    } else if (version.m_major == 4 && version.m_minor == 0) {
        Push(stateId, static_cast<uint16_t>(m_clientIndex), labels.GetBytes(), labels.GetByteCount());
    } else {
        const uint16_t indicationId = talk ? TALK_LABEL_INDICATION : LISTEN_LABEL_INDICATION;
        for (int16_t bit = -1; labels.NextSet(bit) >= 0;) {
            const uint16_t labelId = static_cast<uint16_t>(kFirstLabelId + bit);
            Push(indicationId, 0, &labelId, sizeof labelId);
        }
    }
}

void CClientConnectionHandler::SendSystemList(const CConfigurationData& configuration)
{
    const int count = configuration.GetSystemCount();
    const size_t length = static_cast<size_t>(count) * sizeof(SystemInfo);
    Log::Info("[%s]: Queuing CONFIGURATION_DATA_SYSTEM_LIST (iSize: %d) ... # of Systems: %d", SessionName(), length, count);
    // Sent as one block, so the system records must lie one after another in memory, count of
    // them.
    Push(CONFIGURATION_DATA_SYSTEM_LIST, static_cast<uint16_t>(count), configuration.GetSystemRecords(), length);
}

void CClientConnectionHandler::NotifyPanelsAtLogout(bool talk)
{
    const CConfigurationData* configuration = GetConfigurationData();
    const int labelId = m_pClientPort->GetLabelId();
    if (!configuration || labelId < 0)
        return;
    const uint16_t label = static_cast<uint16_t>(labelId);
    const CBitSet& panels = talk ? m_pClientPort->GetTalkersAtLogout() : m_pClientPort->GetListenersAtLogout();
    for (int16_t client = -1; panels.NextSet(client) >= 0;) {
        CClientPort* panel = GetClientPort(client);
        // The set dates from the logout, so the port and the kind of each client are looked up
        // afresh.
        if (!panel || !configuration->IsControlPanelLabel(client))
            continue;
        // Two older clients do not know the indication.
        const uint32_t application = panel->GetApplicationId();
        if ((application == APP_ID_CLIENT_658AAD6D || application == APP_ID_CLIENT_1277B497) &&
            panel->GetClientVersion().IsOlderThan(4, 0, 6, 5))
            continue;
        // Goes into the other panel's queue directly, since Push serves only this session's own
        // client.
        panel->GetQueue().PushCopy(talk ? TALK_LABEL_INDICATION : LISTEN_LABEL_INDICATION, 0, &label, sizeof label);
    }
}

// Record sends shared with the periodic resend.

void CClientConnectionHandler::SendSelectorAssignments(CConfigurationData& configuration, const CSoftwareVersion& version)
{
    size_t length = 0;
    const SelectorAssignments* selectors = configuration.GetSelectorAssignmentsBlock(m_clientIndex, &length);
    if (!selectors)
        return;
    Log::Info("[%s]: Queuing CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS (iSize: %d)", SessionName(), length);
    const SelectorVolumeGains* gains = configuration.GetSelectorVolumeGains(m_clientIndex);
    // The stored block goes out unchanged if there are no gains to fold in or the client reads
    // them as a separate record.
    if (!gains || gains->count <= 0 || IsAtLeast(version, 4, 2, 2, 1)) {
        Push(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0, selectors, length);
        return;
    }
    // Older clients carry a selector's gain in its first listen entry.
    std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(selectors), reinterpret_cast<const uint8_t*>(selectors) + length);
    auto* entries = reinterpret_cast<SelectorAssignment*>(copy.data() + kSelectorAssignmentsHeaderSize);
    // The count comes from the copied length and not from the block's entryCount, so the loop
    // stays inside the copy. The block must be at least as long as its header, or the subtraction
    // would wrap.
    const int count = static_cast<int>((length - kSelectorAssignmentsHeaderSize) / sizeof(SelectorAssignment));
    for (int g = 0; g < std::min<int>(gains->count, kMaxSelectorVolumeGains); ++g) {
        const SelectorVolumeGain gain = gains->gains[g];
        for (int i = 0; i < count; ++i) {
            if (entries[i].label == gain.label && (entries[i].mode == 2 || entries[i].mode == 3)) {
                // Only the low four bits are replaced: a receiveGain of 0xA3 with a gain of 7
                // becomes 0xA7. The break below leaves later entries of the same label alone.
                entries[i].receiveGain = static_cast<uint8_t>((entries[i].receiveGain & 0xF0) | (gain.gain & 0x0F));
                break;
            }
        }
    }
    Push(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0, copy.data(), copy.size());
}

void CClientConnectionHandler::SendLabelList(CConfigurationData& configuration, const CSoftwareVersion& version)
{
    // Each platform has its own first version that gets the start message; other clients receive
    // the label records without it.
    const bool announcesList = version.IsAtLeast(PLATFORM_WINDOWS_X86, 3, 0, 0, 54) ||
                               version.IsAtLeast(PLATFORM_WINDOWS_CE, 3, 0, 0, 1) ||
                               version.IsAtLeast(PLATFORM_IOS, 3, 0, 0, 6) || version.IsAtLeast(PLATFORM_ANDROID, 3, 0, 0, 1);
    if (announcesList)
        Push(CONFIGURATION_DATA_LABEL_LIST_UPDATE, kLabelListStartParameter, nullptr, 0);
    SendLabelInfo(configuration, m_clientIndex);
    SendSelectorLabels(configuration);
}

void CClientConnectionHandler::SendSelectorLabels(CConfigurationData& configuration)
{
    const int count = configuration.GetSelectorCount(m_clientIndex);
    for (int position = 0; position < count; ++position) {
        const int label = configuration.GetSelectorLabel(m_clientIndex, position);
        // Selectors without a label are skipped, and a label found on several selectors is still
        // sent once, because SendLabelInfo keeps track.
        if (label >= 0)
            SendLabelInfo(configuration, label);
    }
}

void CClientConnectionHandler::SendLabelInfo(const CConfigurationData& configuration, int labelId)
{
    const LabelInfo* label = configuration.GetLabelInfo(labelId);
    if (!label)
        return;
    // Assign is false if the label was already marked as sent. The record is looked up first, so a
    // label that does not exist yet is not marked and can still be sent later.
    if (!m_pClientPort->GetLabelsSent().Assign(LabelSetBit(label->labelId), true))
        return;
    // A copy: the record changes under other threads while the message waits to leave.
    Push(CONFIGURATION_DATA_LABEL_LIST_UPDATE, label->labelId, label, sizeof *label);
}

void CClientConnectionHandler::SendUserInterfaceSettings(const CConfigurationData& configuration,
                                                         const CSoftwareVersion& version)
{
    if (version.m_major <= 3)
        return;
    const UserInterfaceSettings& stored = configuration.GetUserInterfaceSettings();
    // Only versions 4.0.0 to 4.0.5 go on to the converted copy below.
    if (version.m_major != 4 || version.m_minor != 0 || version.m_sub > 5) {
        Push(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, &stored, sizeof stored);
        return;
    }
    uint8_t bytes[sizeof(UserInterfaceSettings)];
    std::memcpy(bytes, &stored, sizeof bytes);
    StoreLe32(bytes, 0, 0);
    // The offsets are tied to the layout of UserInterfaceSettings and must follow any change to
    // it. The word at offset 12 is not listed and goes out as stored.
    for (size_t offset : {4u, 8u, 16u, 20u, 24u, 28u, 32u, 36u})
        StoreLe32(bytes, offset, ColorForOldClients(LoadLe32(bytes, offset)));
    // Applies up to build 4.0.5.42. The last bytes touched are 128 and 129, so the structure must
    // have at least 130 bytes.
    if (version.IsOlderThan(4, 0, 5, 43)) {
        std::memset(bytes + 84, 0, 2);
        std::memset(bytes + 128, 0, 2);
    }
    Push(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, bytes, sizeof bytes);
}

// Status reports.

void CClientConnectionHandler::ProcessStatusReport(const uint8_t* payload, uint32_t length)
{
    // Needs a bound session, as m_pClientPort is used without a test.
    CConfigurationData* configuration = GetConfigurationData();
    ClientAudioCounters counters;
    counters.packetsReceived = m_pClientPort->GetAudioPacketsReceived();
    counters.packetsLost = m_pClientPort->GetAudioPacketsLost();
    if (const AudioSettings* settings = configuration ? configuration->GetAudioSettingsBlock(m_clientIndex) : nullptr)
        counters.jitterBufferSetting = settings->jitterBufferSize;
    const StatusReportOutcome outcome = GetClientStatistics().ProcessStatusReport(m_clientIndex, payload, length, counters);
    if (outcome.batteryReported)
        m_pClientPort->ReportBatteryLevel(outcome.batteryLevel, outcome.batteryState);
    if (outcome.answered)
        Push(CLIENT_STATUS_REPORT_RESPONSE, 0, &outcome.response, sizeof outcome.response);
    // The counters and the battery level are handled for each report; what follows belongs to the
    // first one only.
    if (m_firstReportReceived)
        return;
    m_firstReportReceived = true;
    m_pClientPort->SetOnlineFlag(true);
    // A panel that is now online sees which labels talk; older panels are not ready for a second.
    if (configuration && configuration->IsControlPanelLabel(m_clientIndex)) {
        if (IsAtLeast(ClientVersion(), 3, 0, 0, 60))
            SendLabelVoiceActivityStates(m_clientIndex);
        else
            m_voiceActivityPending = true;
    }
}

void RegisterClientConnectionHandler(CConnectionHandlerFactory& factory, CSessionAdmission& admission,
                                     const ClientContentFolders* folders)
{
    // The factory keeps this function, so the admission and the folders must live as long as it
    // can be called. If memory runs out, the caller gets null instead of an exception.
    factory.RegisterHandler(HandlerKind::Client, [&admission, folders]() -> CConnectionHandler* {
        return new (std::nothrow) CClientConnectionHandler(admission, folders);
    });
}
