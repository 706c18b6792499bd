/*
 * Runs one thread that steps through the server states and builds or tears down the two endpoints,
 * while the endpoints' run threads call back into the same object for connection events. A
 * connection passes OnAccept, which takes its place in the budget, then OnOpen, which checks the
 * token and enters a record, then OnMessage, which hands text to the client's peer; OnClose
 * removes the record. The records and the client slots are changed under m_lock. Ending a session,
 * replacing its oldest connection and stopping the server follow one pattern: collect handles
 * under the lock, release it, then close them. An endpoint may be deleted after its run flag has
 * dropped to false, so a stop waits for that flag.
 */
#include "hallisto/media/websocketthread.h"

#include "common/debugids.h"
#include "common/connectionbudget.h"
#include "common/credentialkey.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/loginthrottle.h"
#include "common/peerlogtext.h"
#include "common/sha1context.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/peermessagetarget.h"
#include "hallisto/core/serviceseams.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEBSOCKET>;

// Pause between turns that change state, and the pause a restart makes before the ports are read
// again.
constexpr uint32_t kTurnMs = 100;
constexpr uint32_t kRunFlagPollMs = 1;
// Upper limit on how long a stop waits for open connections to finish their close handshakes; the
// table is looked at every kClosePollMs meanwhile.
constexpr uint32_t kCloseWaitMs = 2000;
constexpr uint32_t kClosePollMs = 10;
constexpr const char* kAuthorizationKey = "Authorization=";
constexpr const char* kNoSessionDataError = "No data avaliable for session";

// True while that endpoint's run thread is inside its I/O loop.
std::atomic<bool> g_plainRunning{false};
std::atomic<bool> g_tlsRunning{false};

// Returns a reference because the starting thread sets the flag, the run thread clears it and
// TurnStop polls it.
std::atomic<bool>& RunFlag(bool tls)
{
    return tls ? g_tlsRunning : g_plainRunning;
}

const char* EndpointName(bool tls)
{
    return tls ? "TLS" : "Non-TLS";
}

// Equal when neither handle orders before the other by ownership. m_connections sorts its keys by
// the same ordering, so a match here means the same table entry. Two empty handles also count as
// equal.
bool SameConnection(const WebSocketHandle& a, const WebSocketHandle& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

unsigned long long Number(const WebSocketHandle& handle)
{
    return CWebSocketEndpoint::HandleNumber(handle);
}

std::string InFolder(const std::string& folder, const char* name)
{
    return (std::filesystem::path(folder) / name).string();
}

// The error_code overload does not throw, so a path that cannot be examined counts as missing, as
// does a directory of that name.
bool FileExists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

/** A token as log lines may show it: its length and the first 8 hex digits of its SHA-1. */
std::string TokenFingerprint(const std::string& token)
{
    Sha1Context sha;
    sha.Update(token.data(), uint32_t(token.size()));
    sha.Final();
    uint8_t digest[20] = {};
    sha.GetDigest(digest);
    // Sized for the longest text: 20 digits of a 64-bit length, 19 characters of fixed wording, 8
    // hex digits and the terminator make 48.
    char text[48];
    snprintf(text, sizeof text, "%zu characters, SHA-1 %02x%02x%02x%02x", token.size(), digest[0], digest[1],
             digest[2], digest[3]);
    return text;
}

/** The request's path without its query, which carries the token. */
std::string WithoutQuery(const std::string& resource)
{
    // Without a '?' find gives npos and the whole resource is returned; "/ws?Authorization=abc"
    // becomes "/ws".
    return resource.substr(0, resource.find('?'));
}

// Gives "-" when there is no configuration, the client is negative or its label is not found, so
// log lines can pass a client of -1 without a check of their own.
std::string ClientName(int16_t client)
{
    const CConfigurationData* configuration = GetConfigurationData();
    const int label = configuration && client >= 0 ? configuration->NormalizeLabelId(client) : -1;
    if (label < 0)
        return "-";
    return Utf16ToUtf8(configuration->LabelDisplayName(label, 0, true));
}

bool IsClientLoggedIn(int16_t client)
{
    const CClientPort* port = GetClientPort(client);
    return port && port->IsLoggedIn();
}

CLogRate g_runFailureLog;

void RunEndpoint(CWebSocketEndpoint* endpoint)
{
    // Copied up front, so that the closing log line and the flag write need nothing from the
    // endpoint.
    const bool tls = endpoint->IsTls();
    // What raises out of the loop is logged and the loop runs on, until it is stopped.
    for (;;) {
        std::string failure;
        try {
            endpoint->Run();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown exception";
        }
        // A normal return of Run leaves failure empty and ends the thread. An exception that comes
        // once I/O has been stopped ends it too, since TurnStop is by then waiting for the flag.
        if (failure.empty() || endpoint->IsIoStopped())
            break;
        uint32_t heldBack = 0;
        if (g_runFailureLog.Allow(heldBack))
            Log::Error("[Web Socket]: ***ERROR*** %s 'run' terminated with exception ... Reason: %s (%u more held back)",
                       EndpointName(tls), PeerTextForLog(failure), heldBack);
    }
    Log::Detail(tls ? "[Web Socket]: Secure Websocket Connection Thread terminated"
                    : "[Web Socket]: Unsecure Websocket Connection Thread terminated");
    // The owner deletes the endpoint once this is false: nothing of it is touched after.
    RunFlag(tls).store(false, std::memory_order_release);
}

} // namespace

CWebSocketThread::CWebSocketThread() : CThread("Web Socket Thread") {}

CWebSocketThread::~CWebSocketThread() = default;

// Plain function for the options callback, which carries the object as a void pointer. The same
// pointer identifies the registration when Thread removes it.
static void WakeWebSocketThread(void* thread)
{
    static_cast<CWebSocketThread*>(thread)->Wake();
}

void CWebSocketThread::Thread()
{
    // Registered before the first turn, because an idle or running thread sleeps without a
    // deadline and a change of options has to wake it. The registration is removed once the loop
    // ends.
    CConfigurationData::AddSystemOptionsWake(&WakeWebSocketThread, this);
    // Starting idle lets the first turn look for a stop request and a web server port before
    // anything is built.
    ServerState state = STATE_IDLE;
    while (state != STATE_EXIT) {
        const ServerState before = state;
        // The last catch of the thread: a turn that raised is logged and the endpoints are rebuilt.
        try {
            state = Turn(state);
        } catch (const std::exception& error) {
            LogTurnFailure(error.what());
            // A failed stop goes to idle instead of being tried again at once; a failure in
            // another state goes through stop, so that whatever was half built is taken down
            // first. Either way the state differs from the one before, so a failed turn is
            // followed by the short pause and not by the endless sleep.
            state = state == STATE_STOP ? STATE_IDLE : STATE_STOP;
        } catch (...) {
            LogTurnFailure("unknown exception");
            state = state == STATE_STOP ? STATE_IDLE : STATE_STOP;
        }
        // Idle without a web server port, or running on the configured ports: nothing to do until
        // the system options change, a restart or a stop is asked.
        if (state == before && (state == STATE_IDLE || state == STATE_RUNNING))
            SleepUntilWoken(kNoDeadlineMs);
        else if (state != STATE_EXIT)
            SleepMs(kTurnMs);
    }
    CConfigurationData::RemoveSystemOptionsWake(this);
}

// Runs one step and returns the next state. The usual circle is idle, start, running, stop and
// idle again. The exit state is reached from idle, so a stop request while running first passes
// through TurnStop.
CWebSocketThread::ServerState CWebSocketThread::Turn(ServerState state)
{
    switch (state) {
    case STATE_IDLE:
        return TurnIdle();
    case STATE_START:
        return TurnStart();
    case STATE_RUNNING:
        // New ports, from the REST API, a console or the failover link, take effect at once.
        if (IsStopRequested() || IsRestartRequested() || ConfiguredPorts() != m_runningPorts)
            return STATE_STOP;
        return STATE_RUNNING;
    case STATE_STOP:
        return TurnStop();
    case STATE_EXIT:
        break;
    }
    return STATE_EXIT;
}

void CWebSocketThread::LogTurnFailure(const char* what)
{
    uint32_t heldBack = 0;
    if (m_failureLog.Allow(heldBack))
        Log::Error("[Web Socket]: ***ERROR*** Server turn failed: %s (%u more held back)", what, heldBack);
}

// Takes a snapshot under the exchange lock, so the ports belong to one set of options. Without a
// configuration the result is the default, with webServer false, which keeps TurnIdle idle. Turn
// compares the whole struct, so switching the web server off also stops running endpoints.
CWebSocketThread::Ports CWebSocketThread::ConfiguredPorts() const
{
    Ports ports;
    if (CConfigurationData* data = GetConfigurationData()) {
        std::lock_guard lock(data->GetExchangeLock());
        const SystemOptions& options = data->GetSystemOptions();
        ports.webServer = options.webServerHttpPort != 0 || options.webServerHttpsPort != 0;
        ports.ws = options.webServerWsPort;
        ports.wss = options.webServerWssPort;
    }
    return ports;
}

// The restart flag is cleared here and not where Turn notices it: running sees it and moves to
// stop, stop moves to idle, and idle takes it. A second request that arrives during the stop is
// therefore met by the same rebuild.
CWebSocketThread::ServerState CWebSocketThread::TurnIdle()
{
    if (IsStopRequested())
        return STATE_EXIT;
    // A restart leaves one turn's pause before the ports are looked at again.
    if (m_restartRequested.exchange(false, std::memory_order_acq_rel))
        SleepMs(kTurnMs);
    // Asked again because a stop may have been requested during the pause above.
    if (IsStopRequested())
        return STATE_EXIT;
    if (ConfiguredPorts().webServer)
        return STATE_START;
    return STATE_IDLE;
}

CWebSocketThread::ServerState CWebSocketThread::TurnStart()
{
    // Recorded before the endpoints are built. If the options change during the start, the next
    // running turn finds a difference and rebuilds.
    m_runningPorts = ConfiguredPorts();
    const uint16_t wsPort = m_runningPorts.ws;
    const uint16_t wssPort = m_runningPorts.wss;
    m_certificateFolder = GetApplication().GetCertificateFolder();
    try {
        if (wsPort != 0) {
            StartEndpoint(false, wsPort);
            Log::Detail("Server ready for Unsecure Websocket connections ...  IP Address: %s:%d",
                        GetApplication().GetLocalServerAddressText(), wsPort);
        }
        if (wssPort != 0 && CanServeTls()) {
            StartEndpoint(true, wssPort);
            Log::Detail("Server ready for Secure Websocket connections ...  IP Address: %s:%d",
                        GetApplication().GetLocalServerAddressText(), wssPort);
        }
    } catch (const WebSocketError& error) {
        Log::Error("[Web Socket]: ***ERROR*** Failed to start... Reason: %s", error.what());
    } catch (...) {
        Log::Error("[Web Socket]: ***ERROR*** Failed to start.");
    }
    // Running is returned even when a start failed: the thread then waits for new ports, a restart
    // or a stop, and TurnStop clears away whatever was built.
    return STATE_RUNNING;
}

// Asked before the TLS endpoint is built, so that a missing file leaves the plain endpoint,
// already started by then, to serve alone. The three file names must stay the same as those in
// CreateTlsContext.
bool CWebSocketThread::CanServeTls()
{
    const std::string certificate = InFolder(m_certificateFolder, "server-crt.pem");
    const std::string key = InFolder(m_certificateFolder, "server-private.pem");
    const std::string dh = InFolder(m_certificateFolder, "dh2048.pem");
    if (!FileExists(certificate)) {
        Log::Error("[ Web Socket ]: ***ERROR***: Unable to open HTTPS Server Certificate file ... File: %s", certificate);
        return false;
    }
    if (!FileExists(key)) {
        Log::Error("[Web Socket]: ***ERROR***: Unable to open HTTPS Server Private Key file ... File: %s", key);
        return false;
    }
    if (!FileExists(dh)) {
        Log::Error("[Web Socket]: ***ERROR***: Unable to open HTTPS Diffie-Hellman file ... File: %s", dh);
        return false;
    }
    if (GetWebSeam().cipherList().empty()) {
        Log::Error("***ERROR***: Unable to create Cipher List");
        return false;
    }
    return true;
}

void CWebSocketThread::StartEndpoint(bool tls, uint16_t port)
{
    // Put into its member before Listen, so that when Listen raises, TurnStop still finds the
    // endpoint and drops it. The run flag is still false in that case and the wait there ends at
    // once.
    auto endpoint = std::make_shared<CWebSocketEndpoint>(tls, static_cast<IWebSocketEvents&>(*this));
    {
        std::lock_guard lock(m_lock);
        (tls ? m_tlsEndpoint : m_plainEndpoint) = endpoint;
    }
    endpoint->Listen(port);
    std::atomic<bool>& running = RunFlag(tls);
    // Set before the thread exists. Were it set afterwards, a run thread that ended quickly could
    // store its false first, and the later true would leave TurnStop waiting for a thread that is
    // gone.
    running.store(true, std::memory_order_release);
    try {
        // The detached thread gets a bare pointer and does not share ownership. What keeps the
        // endpoint alive is the member, which TurnStop lets go after the run flag is false.
        std::thread(RunEndpoint, endpoint.get()).detach();
    } catch (...) {
        // No run thread was created to clear the flag, so it is taken back here; otherwise the
        // next stop would never finish.
        running.store(false, std::memory_order_release);
        throw;
    }
}

// Hands out a shared copy, so a caller can use the endpoint after the lock is released even if
// TurnStop resets the member meanwhile.
std::shared_ptr<CWebSocketEndpoint> CWebSocketThread::Endpoint(bool tls) const
{
    std::lock_guard lock(m_lock);
    return tls ? m_tlsEndpoint : m_plainEndpoint;
}

// The order matters: listening ends first so that no new connections join, open ones are asked to
// close, the loops get time to carry that out, and then I/O is stopped. Waiting for the run
// threads comes outside the try block, so it happens even when an earlier step raised.
CWebSocketThread::ServerState CWebSocketThread::TurnStop()
{
    const std::shared_ptr<CWebSocketEndpoint> plain = Endpoint(false);
    const std::shared_ptr<CWebSocketEndpoint> secure = Endpoint(true);
    try {
        if (plain && plain->IsListening()) {
            Log::Detail("[Web Socket]: Stopping Listening on Non-TLS Endpoint");
            plain->StopListening();
        }
        if (secure && secure->IsListening()) {
            Log::Detail("[Web Socket]: Stopping Listening on TLS Endpoint");
            secure->StopListening();
        }
        // A copy of the table's keys, because closing must happen without m_lock and OnClose
        // erases records while the closes are under way.
        std::vector<std::pair<WebSocketHandle, bool>> open;
        {
            std::lock_guard lock(m_lock);
            for (const auto& [handle, data] : m_connections)
                open.emplace_back(handle, data.tls);
        }
        CloseConnections(open, kWebSocketCloseGoingAway, "Server Shutdown");
        // Give the close handshakes a moment on the loops before they stop.
        const uint64_t closeDeadline = MonotonicMs64() + kCloseWaitMs;
        // OnClose erases a record as each connection ends, so the count falls from the run
        // threads. With nothing open the wait is skipped; otherwise it ends at zero records or
        // after 2000 ms, whichever comes first.
        while (!open.empty() && ConnectionCount() > 0 && MonotonicMs64() < closeDeadline)
            SleepMs(kClosePollMs);
        if (plain && !plain->IsIoStopped()) {
            Log::Detail("[Web Socket]: Stopping Non-TLS Endpoint");
            plain->StopIo();
        }
        if (secure && !secure->IsIoStopped()) {
            Log::Detail("[Web Socket]: Stopping TLS Endpoint");
            secure->StopIo();
        }
    } catch (const WebSocketError& error) {
        Log::Error("[Web Socket]: ***ERROR*** Failed to stop ... Reason: %s", error.what());
    } catch (...) {
        Log::Error("[Web Socket]: ***ERROR*** Failed to stop.");
    }
    for (bool tls : {false, true}) {
        if (!(tls ? secure : plain))
            continue;
        Log::Detail("[Web Socket]: Waiting for %s Endpoint to stop", EndpointName(tls));
        // The acquire load pairs with the release store at the end of RunEndpoint: once false is
        // seen, the run thread has finished with the endpoint. There is no deadline, since
        // deleting the endpoint earlier would pull it from under a running loop.
        while (RunFlag(tls).load(std::memory_order_acquire))
            SleepMs(kRunFlagPollMs);
        Log::Detail("[Web Socket]: Deleting %s Endpoint", EndpointName(tls));
        // This drops the member's reference. The local copy above still holds the endpoint until
        // the function returns, so its destructor does not run under m_lock.
        std::lock_guard lock(m_lock);
        (tls ? m_tlsEndpoint : m_plainEndpoint).reset();
    }
    // The stopped loops ran no close handlers for the connections they dropped.
    {
        std::lock_guard lock(m_lock);
        for (const auto& [handle, data] : m_connections)
            if (CClientPort* port = GetClientPort(data.client); port && SameConnection(port->m_webSocketConnection, handle))
                port->m_webSocketConnection.reset();
        m_connections.clear();
    }
    // Idle also follows a stop request; TurnIdle then turns that request into the exit state.
    return STATE_IDLE;
}

// Must be called without m_lock, because Endpoint takes it and the mutex is not recursive. Each
// close has its own try block, so one connection that fails does not keep the rest open. An
// endpoint that is already gone is passed over.
void CWebSocketThread::CloseConnections(const std::vector<std::pair<WebSocketHandle, bool>>& connections,
                                        uint16_t code, const std::string& reason)
{
    const std::shared_ptr<CWebSocketEndpoint> plain = Endpoint(false);
    const std::shared_ptr<CWebSocketEndpoint> secure = Endpoint(true);
    for (const auto& [handle, tls] : connections) {
        std::string failure;
        try {
            if (const auto& endpoint = tls ? secure : plain)
                endpoint->Close(handle, code, reason);
        } catch (const WebSocketError& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown exception";
        }
        uint32_t heldBack = 0;
        if (!failure.empty() && m_failureLog.Allow(heldBack))
            Log::Error("[Web Socket]: ***ERROR*** 'close' terminated with exception ... Reason: %s (%u more held back)",
                       PeerTextForLog(failure), heldBack);
    }
}

void CWebSocketThread::EndSession(int16_t session, uint64_t creation)
{
    std::vector<std::pair<WebSocketHandle, bool>> bound;
    {
        std::lock_guard lock(m_lock);
        for (auto& [handle, data] : m_connections) {
            // Index and creation count must both match: ending session 3 with creation 11 leaves a
            // record of session 3 with creation 10 alone.
            if (data.client == -1 || data.session != session || data.creation != creation)
                continue;
            if (CClientPort* port = GetClientPort(data.client); port && SameConnection(port->m_webSocketConnection, handle))
                port->m_webSocketConnection.reset();
            // The record is unbound but stays in the table. Text that still arrives is then
            // dropped by OnMessage, and OnClose finds the entry to erase.
            data.client = -1;
            data.session = -1;
            if (const auto share = data.share.lock())
                share->Unsettle();
            bound.emplace_back(handle, data.tls);
        }
    }
    if (!bound.empty() && AllowConnectionLog())
        Log::Detail("[Web Socket]: Login session %d ended: %zu connection(s) closed", int(session), bound.size());
    CloseConnections(bound, kWebSocketClosePolicy, "Session ended");
}

// An unbound record is answered without asking the web seam. GetClientConnection calls this while
// holding m_lock, so the seam's isSessionLive must not come back into a method that takes that
// lock.
bool CWebSocketThread::IsSessionLive(const ConnectionData& data)
{
    return data.client != -1 && GetWebSeam().isSessionLive(data.session, data.creation);
}

size_t CWebSocketThread::ConnectionCount() const
{
    std::lock_guard lock(m_lock);
    return m_connections.size();
}

void CWebSocketThread::Send(const WebSocketHandle& handle, const void* data, size_t length)
{
    // Copied under the lock and used outside it, so that a slow send does not block other threads
    // and a stop cannot delete the endpoint during it. It stays null for an unknown handle and
    // also when the endpoint has already been dropped; both take the error path below.
    std::shared_ptr<CWebSocketEndpoint> endpoint;
    {
        std::lock_guard lock(m_lock);
        auto found = m_connections.find(handle);
        if (found != m_connections.end())
            endpoint = found->second.tls ? m_tlsEndpoint : m_plainEndpoint;
    }
    if (!endpoint) {
        Log::Error("[Web Socket]: ***ERROR*** 'send' terminated with exception.");
        return;
    }
    try {
        endpoint->SendText(handle, data, length);
    } catch (const WebSocketError& error) {
        Log::Error("[Web Socket]: ***ERROR*** 'send' terminated with exception ... Reason: %s", error.what());
    } catch (...) {
        Log::Error("[Web Socket]: ***ERROR*** 'send' terminated with exception.");
    }
}

CWebSocketThread::ConnectionData CWebSocketThread::GetConnectionData(const WebSocketHandle& handle) const
{
    std::lock_guard lock(m_lock);
    auto found = m_connections.find(handle);
    if (found == m_connections.end())
        throw std::invalid_argument(kNoSessionDataError);
    // The caller gets a copy, so later changes to the record do not show in it.
    return found->second;
}

// Changes the client's slot alone and enters no record; a client without a port is ignored.
void CWebSocketThread::BindClientConnection(int16_t client, const WebSocketHandle& handle)
{
    std::lock_guard lock(m_lock);
    if (CClientPort* port = GetClientPort(client))
        port->m_webSocketConnection = handle;
}

WebSocketHandle CWebSocketThread::GetClientConnection(int16_t client) const
{
    std::lock_guard lock(m_lock);
    const CClientPort* port = GetClientPort(client);
    if (!port)
        return {};
    // A binding without a record (set directly) stands as it is; one whose session has ended does not.
    auto found = m_connections.find(port->m_webSocketConnection);
    if (found != m_connections.end() && found->second.client == client && !IsSessionLive(found->second))
        return {};
    return port->m_webSocketConnection;
}

void CWebSocketThread::UnbindClientConnection(int16_t client, const WebSocketHandle& handle)
{
    std::lock_guard lock(m_lock);
    CClientPort* port = GetClientPort(client);
    if (!port)
        return;
    // A reconnected browser is bound to its new connection already; the old one's close leaves it.
    if (SameConnection(port->m_webSocketConnection, handle))
        port->m_webSocketConnection.reset();
}

void CWebSocketThread::SetConnectionData(const WebSocketHandle& handle, const ConnectionData& data)
{
    std::lock_guard lock(m_lock);
    m_connections[handle] = data;
}

void CWebSocketThread::EraseConnectionData(const WebSocketHandle& handle)
{
    std::lock_guard lock(m_lock);
    m_connections.erase(handle);
}

namespace {

/** A connection's ticket: ended by its endpoint for a newcomer unless settled with the session that bound it. */
class CTicketShare final : public IWebSocketShare {
public:
    explicit CTicketShare(CConnectionBudget::CTicket ticket) : m_ticket(std::move(ticket)) {}
    bool Settle(const std::string& credential, int bound, const std::string& payer) override
    {
        return m_ticket.Settle(credential, bound, payer);
    }
    void Unsettle() override { m_ticket.Unsettle(); }

private:
    // Lives as long as the share. Records refer to the share through a weak pointer, so an entry
    // left in the table does not prolong the ticket.
    CConnectionBudget::CTicket m_ticket;
};

} // namespace

// At this point the address is all that is known, so the place is taken by address. The token is
// read in OnOpen, which settles the place with the session if it binds. Null is returned when the
// budget gives no ticket.
std::shared_ptr<IWebSocketShare> CWebSocketThread::OnAccept(const std::string& remoteAddress, std::function<void()> end)
{
    CConnectionBudget::CTicket ticket =
        GetConnectionBudget().Take(ConnectionKind::WebSocket, remoteAddress, kConnectionsPerAddress, std::move(end));
    if (!ticket) {
        if (AllowConnectionLog())
            Log::Error("[Web Socket]: ***ERROR*** Connection from %s refused: too many connections",
                       PeerTextForLog(remoteAddress, 64));
        return nullptr;
    }
    return std::make_shared<CTicketShare>(std::move(ticket));
}

// Writes the number of suppressed lines before the caller's own line. Callers with a further
// condition test that first, so the limiter is not asked when there would be nothing to log.
bool CWebSocketThread::AllowConnectionLog()
{
    uint32_t heldBack = 0;
    if (!m_connectionLog.Allow(heldBack))
        return false;
    if (heldBack)
        Log::Warning("[Web Socket]: %u more lines about connections held back", heldBack);
    return true;
}

void CWebSocketThread::OnHttp(const WebSocketHandle& handle)
{
    if (AllowConnectionLog())
        Log::Info("[-]: on_http called ... Handle: %llu", Number(handle));
}

// Each refusal returns the same unbound record, with client -1, so OnOpen handles them alike. The
// throttle is asked before the token is validated, and the session's kind and the client's login
// are looked at after that.
CWebSocketThread::ConnectionData CWebSocketThread::AdmitRequest(const WebSocketRequest& request)
{
    const ConnectionData unbound;
    const size_t at = request.resource.find(kAuthorizationKey);
    if (at == std::string::npos)
        return unbound;
    // Everything after the key is the token, up to the end of the resource:
    // "/ws?Authorization=abc" gives "abc", while a further "&x=1" would become part of it. The
    // token therefore has to come last.
    const std::string token = request.resource.substr(at + strlen(kAuthorizationKey));
    // A token is a password that names no one: each is a name of its own, so that the wrong tokens
    // of an address (every old one after a restart) delay no other, and a wrong one is never
    // judged twice within its delay.
    CLoginThrottle& throttle = GetLoginThrottle();
    const std::string tokenName = CLoginThrottle::TokenName(token);
    // An empty token skips the throttle and is refused by the next test, which does not pass it to
    // the validation either.
    if (!token.empty() && throttle.Admit(request.remoteAddress, tokenName) != 0) {
        if (AllowConnectionLog())
            Log::Error("[-]: on_open ... Authentication refused for now after failures from %s",
                       PeerTextForLog(request.remoteAddress, 64));
        return unbound;
    }
    int16_t session = -1;
    uint64_t creation = 0;
    if (token.empty() || !GetWebSeam().validateAuthorization(token, session, creation)) {
        // No token is no guess.
        if (!token.empty())
            throttle.Failed(request.remoteAddress, tokenName);
        if (AllowConnectionLog())
            Log::Error("[-]: on_open ... Authentication Failed ... Authorization: '%s'", TokenFingerprint(token));
        return unbound;
    }
    // A valid token takes nothing: whatever follows, it was no guess.
    throttle.Succeeded(request.remoteAddress, tokenName);
    const int16_t client = GetWebSeam().sessionClientIndex(session);
    if (client == -1) {
        if (AllowConnectionLog())
            Log::Error("[%s]: on_open ... Reference ID invalid", ClientName(client));
        return unbound;
    }
    // Only the client's own web control panel drives its peer; an administrator of that label does not.
    if (!GetWebSeam().isClientSession(session)) {
        if (AllowConnectionLog())
            Log::Error("[%s]: on_open ... Not a web control-panel session", ClientName(client));
        return unbound;
    }
    // The peer must be logged in when the browser connects. OnMessage asks again for each text,
    // since the login may end while the connection stays open.
    if (!IsClientLoggedIn(client)) {
        if (AllowConnectionLog())
            Log::Error("[%s]: on_open ... Client not connected", ClientName(client));
        return unbound;
    }
    // Filled in after the last check, so a bound record carries client, session and creation
    // together. OnOpen adds the endpoint, the share and the opening number.
    ConnectionData admitted;
    admitted.client = client;
    admitted.session = session;
    admitted.creation = creation;
    return admitted;
}

bool CWebSocketThread::OnOpen(bool tls, const WebSocketHandle& handle, const WebSocketRequest& request,
                              const std::shared_ptr<IWebSocketShare>& share)
{
    if (AllowConnectionLog())
        Log::Detail("[-]: on_open called ... Handle: %llu, Resource: %s, Host: %s, Port: %d,", Number(handle),
                    PeerTextForLog(WithoutQuery(request.resource)), PeerTextForLog(request.host, 64), request.port);
    // Done before m_lock is taken, because it calls into the throttle and the web seam.
    ConnectionData data = AdmitRequest(request);
    data.tls = tls;
    data.share = share;
    // The session's payer, as the REST session's: outside the lock below.
    const std::string payer = data.client == -1 ? std::string() : CredentialPayerOf(data.client);
    std::vector<std::pair<WebSocketHandle, bool>> replaced;
    {
        std::lock_guard lock(m_lock);
        // Numbered under the lock, so two connections opening at once on different run threads get
        // distinct numbers and the oldest is well defined.
        data.opened = m_opened++;
        // Unbound connections are entered too: TurnStop has to find them in order to close them.
        m_connections[handle] = data;
        if (data.client != -1) {
            if (CClientPort* port = GetClientPort(data.client))
                port->m_webSocketConnection = handle;
            // Runs after the new record is entered, so the count includes it, and before the new
            // share is settled, so the oldest connection has given up its place by then. For a
            // fifth connection the session goes from four settled places to three and back to
            // four.
            UnbindOldestBeyondBound(data, replaced);
            // The session's places in the budget: its oldest connection gave its own up above.
            if (share)
                share->Settle(CCredentialKey::WebSession(data.creation), kConnectionsPerSession, payer);
        }
    }
    if (!replaced.empty() && AllowConnectionLog())
        Log::Detail("[%s]: on_open ... Oldest connection of the session closed: %d bound at most", ClientName(data.client),
                    kConnectionsPerSession);
    // Called after the lock is released, since CloseConnections takes it to fetch the endpoints.
    CloseConnections(replaced, kWebSocketClosePolicy, "Replaced by a newer connection");
    if (data.client == -1)
        return false;
    // A session that ended while this opened found no record to close (and revoked its places
    // before this one settled): it is unbound and unsettled here.
    if (!IsSessionLive(data)) {
        if (share)
            share->Unsettle();
        EndSession(data.session, data.creation);
        return false;
    }
    if (AllowConnectionLog())
        Log::Detail("[%s]: on_open ... Connection bound, Handle: %llu", ClientName(data.client), Number(handle));
    return true;
}

void CWebSocketThread::UnbindOldestBeyondBound(const ConnectionData& data, std::vector<std::pair<WebSocketHandle, bool>>& replaced)
{
    // One pass counts the session's bound records and remembers the lowest opening number. With
    // records opened as 7, 9, 12, 15 and 20 the count is 5, above the limit of 4, and 7 is given
    // up. Dropping one is enough because an opening adds one record.
    int bound = 0;
    auto oldest = m_connections.end();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        const ConnectionData& other = it->second;
        if (other.client == -1 || other.session != data.session || other.creation != data.creation)
            continue;
        ++bound;
        if (oldest == m_connections.end() || other.opened < oldest->second.opened)
            oldest = it;
    }
    // Past this test at least one record matched, so oldest points into the table and may be
    // dereferenced.
    if (bound <= kConnectionsPerSession)
        return;
    // The newest is bound to the client's slot already; the oldest only loses its record's binding.
    oldest->second.client = -1;
    oldest->second.session = -1;
    if (const auto share = oldest->second.share.lock())
        share->Unsettle();
    replaced.emplace_back(oldest->first, oldest->second.tls);
}

void CWebSocketThread::OnMessage(const WebSocketHandle& handle, const std::string& payload, int opcode)
{
    // Other frame types are ignored before a log line is considered.
    if (opcode != kWebSocketOpcodeText)
        return;
    if (AllowConnectionLog())
        Log::Info("[-]: On_message called ... Handle: %llu, %zu bytes, Opcode: %d", Number(handle), payload.size(), opcode);
    // The record is copied so that the peer message is posted without m_lock. If the handle has no
    // record, the default client of -1 stays and the text is dropped.
    ConnectionData data;
    {
        std::lock_guard lock(m_lock);
        auto found = m_connections.find(handle);
        if (found != m_connections.end())
            data = found->second;
    }
    // Only while the login that bound the connection lives: a later login of the client is not its.
    if (IsSessionLive(data) && IsClientLoggedIn(data.client)) {
        PostPeerMessage(data.client, payload);
        return;
    }
    if (AllowConnectionLog())
        Log::Detail("[-]: On_message ... Handle: %llu, unbound connection: text dropped", Number(handle));
}

void CWebSocketThread::OnClose(const WebSocketHandle& handle, const WebSocketEnding& ending)
{
    if (AllowConnectionLog())
        Log::Info("[-]: on_close called ... Handle: %llu", Number(handle));
    if (ending.localCloseCode == kWebSocketCloseTooBig && AllowConnectionLog())
        Log::Warning("[Web Socket]: Handle: %llu closed (1009): a message over %zu bytes", Number(handle),
                     kWebSocketMaxMessageBytes);
    int16_t client = -1;
    {
        std::lock_guard lock(m_lock);
        auto found = m_connections.find(handle);
        // TurnStop may have emptied the table already, having cleared the slots itself, so nothing
        // is left to do.
        if (found == m_connections.end())
            return;
        // Read before the erase, which destroys the record. The slot is cleared after the lock is
        // released, because UnbindClientConnection takes it again.
        client = found->second.client;
        m_connections.erase(found);
    }
    if (client != -1)
        UnbindClientConnection(client, handle);
}

// Logs and leaves the table alone, as records are entered by OnOpen and removed by OnClose or a
// stop.
void CWebSocketThread::OnFail(bool /*tls*/, const WebSocketHandle& handle, const WebSocketEnding& ending)
{
    if (!AllowConnectionLog())
        return;
    Log::Info("[-]: on_fail called ... Handle: %llu, , State: %d, Local Close: %s (%d), Remote Close: %s (%d), "
              "Error: %s (0x%x)",
              Number(handle), ending.state, PeerTextForLog(ending.localCloseReason, 64), int(ending.localCloseCode),
              PeerTextForLog(ending.remoteCloseReason, 64), int(ending.remoteCloseCode), ending.errorMessage,
              unsigned(ending.errorValue));
}

ssl_ctx_st* CWebSocketThread::CreateTlsContext()
{
    // Once per endpoint start, on the thread body: every connection of the endpoint shares it.
    std::string error;
    // TurnStart sets the folder before it builds the endpoint, so the paths are ready here.
    // CanServeTls has tested just that the files exist, so a failure to build a context from them
    // shows up here, as null with a text in error.
    ssl_ctx_st* context =
        GetWebSeam().createTlsContext(InFolder(m_certificateFolder, "server-crt.pem"), InFolder(m_certificateFolder, "server-private.pem"),
                                      InFolder(m_certificateFolder, "dh2048.pem"), error);
    if (!context)
        Log::Error("[-]: on_tls_init ERROR ... Exception: %s", error);
    return context;
}

// Reports which of two limits ended the connection, no progress for too long or too much held, and
// changes no record.
void CWebSocketThread::OnOutputOverflow(const WebSocketHandle& handle, bool stalled)
{
    if (!AllowConnectionLog())
        return;
    if (stalled)
        Log::Warning("[Web Socket]: Handle: %llu ended: its output has not moved for %ld ms", Number(handle),
                     kWebSocketOutputStallMs);
    else
        Log::Warning("[Web Socket]: Handle: %llu closed (1008): it would hold over %zu bytes of messages", Number(handle),
                     kWebSocketMaxHeldBytes);
}

void CWebSocketThread::OnLibraryLog(bool errorLog, const std::string& line)
{
    // The library writes lines for every connection and request: a peer causes them at will.
    uint32_t heldBack = 0;
    // The library has a limiter of its own, so its many lines do not use up the allowance of the
    // connection lines.
    if (!m_libraryLog.Allow(heldBack))
        return;
    if (errorLog)
        Log::Info("[Web Socket]: %s", PeerTextForLog(line, 400));
    else
        Log::Detail("[Web Socket]: %s", PeerTextForLog(line, 400));
}

void CWebSocketThread::OnHandlerFailure(const WebSocketHandle& handle, const std::string& what)
{
    uint32_t heldBack = 0;
    // Shares its limiter with failed turns and failed closes, so the held-back count may include
    // those.
    if (m_failureLog.Allow(heldBack))
        Log::Error("[Web Socket]: ***ERROR*** Handle: %llu, an event failed and its connection is closed: %s "
                   "(%u more held back)",
                   Number(handle), PeerTextForLog(what), heldBack);
}

// Built on the first call, which the language makes safe when several threads arrive together. A
// single object also fits the run flags, which are global to the process: a second server would
// wait on the first one's loops.
CWebSocketThread& GetWebSocketThread()
{
    static CWebSocketThread thread;
    return thread;
}
