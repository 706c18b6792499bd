#include "hallisto/web/httpserver.h"

#include "common/connectionbudget.h"
#include "common/credentialkey.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/loopgate.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/uploadquota.h"
#include "hallisto/web/bodybudget.h"
#include "hallisto/web/receivedstringbody.h"
#include "hallisto/web/uploadslots.h"
#include "hallisto/web/webpaths.h"

// Asio under C++20 needs <utility> first.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

/** How long a stop waits for answers in progress, and in which steps. */
constexpr int kDrainMs = 3000;
constexpr int kDrainStepMs = 10;
/** The body of a request admitted without a session (a login needs under 1 KiB); more get 413. */
constexpr uint64_t kMaxBodyBytesWithoutSession = 4 * 1024;
/**
 * An upload must be whole within its announced size at this rate, or within the floor when that is
 * longer, and must never fall further behind this rate than the floor: a slow peer holds a slot for
 * a bounded time however steadily it trickles (a minute and a fraction, whatever size it
 * announces), and a steady 20 KiB/s uplink still uploads whole. One cut is answered 408.
 */
constexpr uint64_t kUploadBytesPerSecond = 16 * 1024;
constexpr uint32_t kUploadDeadlineFloorMs = 60000;
/** HTTP and HTTPS connections from one address (a site of browsers behind one router shares it). */
constexpr int kHttpConnectionsPerAddress = 128;
/**
 * Connections one live session keeps from being ended for newcomers (a browser's parallel
 * requests); its further connections stay anonymous.
 */
constexpr int kSettledHttpPerSession = 4;
/** A body must bring at least this many bytes in every window, else the connection closes. */
constexpr uint64_t kMinBodyBytesPerWindow = 16 * 1024;
constexpr uint32_t kBodyWindowMs = 10000;
/** The room for text answers that a connection keeps between requests. */
constexpr size_t kKeptAnswerBytes = 16 * 1024;
/** The pause of a listener after the process ran out of descriptors or memory for a connection. */
constexpr uint32_t kAcceptBackoffMs = 100;

/** The registered paths and their resources, looked up by every request. */
class RouteTable {
public:
    void Add(const std::string& path, IWebResource* resource)
    {
        std::unique_lock lock(m_lock);
        m_routes[path] = resource;
    }
    void Remove(const std::string& path)
    {
        std::unique_lock lock(m_lock);
        m_routes.erase(path);
    }
    /** The resource for a path and the path it is registered at; null when none (see the header). */
    IWebResource* Find(const std::string& path, std::string& registered, bool allowRoot) const
    {
        std::shared_lock lock(m_lock);
        if (auto exact = m_routes.find(path); exact != m_routes.end() && path != "/") {
            registered = exact->first;
            return exact->second;
        }
        for (size_t end = path.rfind('/'); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
            if (auto prefix = m_routes.find(path.substr(0, end)); prefix != m_routes.end()) {
                registered = prefix->first;
                return prefix->second;
            }
        }
        if (allowRoot)
            if (auto root = m_routes.find("/"); root != m_routes.end()) {
                registered = "/";
                return root->second;
            }
        return nullptr;
    }

private:
    mutable std::shared_mutex m_lock;
    std::map<std::string, IWebResource*> m_routes;
};

/** One request from its headers to its answer; touched by one thread at a time. */
struct PendingRequest {
    ApiRequest request;
    ApiResponse response;
    WebAdmission admission;
    /** Null: a document-root file or the resource at "/", admitted by that resource with the body read. */
    IWebResource* resource = nullptr;
    /** The percent-decoded request path. */
    std::string path;
    unsigned version = 11;
    bool keepAlive = false;
    bool head = false;
    /** While its body is read: its entry in the budget (`reader`), and an upload's slot. */
    CBodyBudget* budget = nullptr;
    uint64_t reader = 0;
    CUploadSlots* uploads = nullptr;
    uint64_t uploadSlot = 0;
    /** The body's bytes received so far, taken from the budget. */
    uint64_t reservedBytes = 0;
    /** The session of a body being read, by identity: the body (an upload too) ends with it. */
    int16_t bodySession = kNoApiSession;
    uint64_t bodyCreation = 0;
    /** From the start of its body's read until the body is whole. */
    bool bodyArriving = false;
    /**
     * Its session was let go while the body arrived (a request holds none for that time); the
     * request is admitted again, by its token, once the body is read.
     */
    bool admitAgain = false;
    /** Admitted and answered on the I/O thread that read it (the resource never waits for it). */
    bool onIoThread = false;
    /** Admitted and answered on the lane of long requests. */
    bool runsLong = false;

    PendingRequest() = default;
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest()
    {
        if (budget)
            budget->Leave(reader);
        if (uploads)
            uploads->Leave(uploadSlot);
        if (!request.bodyFile.empty())
            ::unlink(request.bodyFile.c_str());
    }
};

using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

StringResponse PlainAnswer(http::status status, unsigned version, bool keepAlive, std::string_view text)
{
    StringResponse response{status, version};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(keepAlive);
    response.body() = std::string(text);
    response.prepare_payload();
    return response;
}

} // namespace

/** One listening socket, with the timer of its pause after a failed accept. */
struct Listener {
    Listener(net::io_context& io, bool isSecure) : acceptor(io), backoff(io), secure(isSecure) {}
    tcp::acceptor acceptor;
    net::steady_timer backoff;
    bool secure;
};

struct CHttpServer::Impl {
    WebServerConfiguration configuration;
    RouteTable routes;
    /**
     * The event loops, one for each I/O thread; the first also runs the listeners. A connection
     * lives on one loop from its accept to its end, so its handlers never meet on two threads.
     */
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> loopWork;
    std::atomic<unsigned> nextLoop{0};
    std::unique_ptr<net::ssl::context> tls;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::unique_ptr<net::thread_pool> workers;
    /** The lane of long requests: they never take the workers above. */
    std::unique_ptr<net::thread_pool> longWorkers;
    std::vector<std::thread> ioThreads;
    /** Other threads end connections through it (a connection's ticket given to a newcomer). */
    std::shared_ptr<CLoopGate> gate;
    std::atomic<bool> running{false};
    std::atomic<bool> httpsServing{false};
    /** Requests handed to a worker whose answer has not been written yet. */
    std::atomic<int> answering{0};
    /** Every open connection, so that a stop ends them before it waits for the workers. */
    std::mutex connectionsLock;
    std::unordered_map<const ClosableConnection*, std::weak_ptr<ClosableConnection>> connections;
    CBodyBudget bodies;
    CUploadSlots uploads;
    CLogRate refusedConnections;
    CLogRate failedAccepts;

    bool OpenListener(uint16_t port, bool secure, std::string& error);
    /** Closes the socket of every connection; their loops have ended. */
    void CloseConnections();
    void Accept(Listener& listener);
    void Close();
    /** The workers that admit and answer a request not answered on its I/O thread. */
    net::thread_pool& WorkersOf(const PendingRequest& request) { return request.runsLong ? *longWorkers : *workers; }
    /** The loop of the next connection, in turn. */
    net::io_context& NextLoop() { return *loops[nextLoop.fetch_add(1) % loops.size()]; }

    /** Runs on a worker: the answer to one request, as a string or a file response. */
    void Answer(PendingRequest& request, std::optional<StringResponse>& text, std::optional<FileResponse>& file);
};

namespace {

/** The HTTP answer of a resource's ApiResponse. */
StringResponse TextAnswer(ApiResponse& answer, unsigned version, bool keepAlive, bool head)
{
    StringResponse text{http::status(answer.GetStatus()), version};
    for (const auto& [name, value] : answer.GetHeaders())
        text.insert(name, value);
    if (!answer.GetContentType().empty())
        text.set(http::field::content_type, answer.GetContentType());
    text.keep_alive(keepAlive);
    const int status = answer.GetStatus();
    const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (bodiless)
        return text;
    // HEAD gets the length the body would have, without the body.
    text.content_length(answer.Body().size());
    if (!head)
        text.body() = std::move(answer.Body());
    return text;
}

void LogUnexpected(const char* step, const char* what)
{
    static CLogRate rate;
    if (uint32_t heldBack = 0; rate.Allow(heldBack))
        Log::Error("***ERROR*** Request failed in %s: %s (%u more held back)", step, what, heldBack);
}

/** Runs a step of a request on a worker so that nothing it raises leaves the worker thread. */
template <class Step>
bool Guarded(const char* name, Step&& step)
{
    try {
        step();
        return true;
    } catch (const std::exception& error) {
        LogUnexpected(name, error.what());
    } catch (...) {
        LogUnexpected(name, "unknown");
    }
    return false;
}

/** One connection, plain or TLS: reads requests one after another and writes their answers in order. */
template <class Stream>
class Connection : public ClosableConnection, public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(CHttpServer::Impl& server, Stream stream, std::string clientAddress, CConnectionBudget::CTicket ticket)
        : m_server(server), m_stream(std::move(stream)), m_clientAddress(std::move(clientAddress)),
          m_ticket(std::move(ticket))
    {
    }

    ~Connection() override
    {
        {
            std::lock_guard lock(m_server.connectionsLock);
            m_server.connections.erase(this);
        }
        // A connection lost while its request was admitted or read no longer holds up a stop.
        if (m_answering)
            m_server.answering.fetch_sub(1);
    }

    void CloseSocket() override { Close(); }

    void EndOnItsLoop() override
    {
        net::post(Lowest().get_executor(), [weak = this->weak_from_this()] {
            if (const auto self = weak.lock())
                self->Close();
        });
    }

    void RefuseBodyOnItsLoop() override
    {
        net::post(Lowest().get_executor(), [weak = this->weak_from_this()] {
            if (const auto self = weak.lock())
                self->OnBodySessionEnded();
        });
    }

    /** Should its ticket go to a newcomer, the connection is closed on its own loop. */
    void EndWhenEvicted(std::shared_ptr<CLoopGate> gate)
    {
        m_ticket.SetEvictor([gate = std::move(gate), loop = Lowest().get_executor(), weak = this->weak_from_this()] {
            gate->Pass([&] {
                net::post(loop, [weak] {
                    if (const auto self = weak.lock())
                        self->Close();
                });
            });
        });
    }

    void Run()
    {
        if constexpr (kTls) {
            Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.headerTimeoutMs));
            m_stream.async_handshake(net::ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code error) {
                                         if (!error)
                                             self->AwaitRequest();
                                     });
        } else {
            AwaitRequest();
        }
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(m_stream); }

    // The idle time-out runs until the next request's first bytes, the header time-out from there.
    void AwaitRequest()
    {
        EndUploadDeadline();
        m_fileParser.reset();
        m_parser.emplace();
        m_parser->header_limit(kMaxHeaderBytes);
        // The resource sets the limit once the path is known; the announced length is checked then.
        // (Beast 1.74 compares an announced length against a disabled limit as over it.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_headerStarted = false;
        if (m_buffer.size() > 0)
            return ParseHeader();
        Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.idleTimeoutMs));
        ReadHeaderBytes();
    }

    void ReadHeaderBytes()
    {
        m_stream.async_read_some(m_buffer.prepare(kMaxHeaderBytes),
                                 [self = this->shared_from_this()](beast::error_code error, size_t bytes) {
                                     if (error)
                                         return self->Close();
                                     self->m_buffer.commit(bytes);
                                     self->ParseHeader();
                                 });
    }

    /** The headers are parsed from what has arrived, here, and read on while they are incomplete. */
    void ParseHeader()
    {
        if (!m_headerStarted) {
            m_headerStarted = true;
            Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.headerTimeoutMs));
        }
        beast::error_code error;
        m_buffer.consume(m_parser->put(m_buffer.data(), error));
        if (error == http::error::need_more)
            return ReadHeaderBytes();
        OnHeader(error);
    }

    void OnHeader(beast::error_code error)
    {
        if (error == http::error::header_limit)
            return Refuse(http::status::request_header_fields_too_large, "Request header fields too large");
        if (error)
            return error == http::error::end_of_stream ? Shutdown() : Close();
        auto pending = std::make_shared<PendingRequest>();
        const auto& header = m_parser->get();
        pending->version = header.version();
        pending->keepAlive = header.keep_alive();
        pending->head = header.method() == http::verb::head;
        m_pending = pending;
        ApiRequest& request = pending->request;
        const std::string_view target(header.target().data(), header.target().size());
        if (!ParseRequestTarget(target, pending->path, request.query))
            return Refuse(http::status::bad_request, "Bad request path");
        std::string registered;
        pending->resource = m_server.routes.Find(pending->path, registered, false);
        m_bodyLimit = pending->resource ? pending->resource->GetMaxBodyBytes() : kDefaultMaxBodyBytes;
        m_parser->body_limit(m_bodyLimit);
        if (header.has_content_length() && m_parser->content_length() && *m_parser->content_length() > m_bodyLimit)
            return Refuse(http::status::payload_too_large, "Payload too large");
        request.method = std::string(header.method_string());
        request.path = registered;
        request.pathInfo = pending->path.substr(std::min(registered.size(), pending->path.size()));
        request.scheme = kTls ? "https" : "http";
        request.clientAddress = m_clientAddress;
        request.settleLogin = [weak = this->weak_from_this()](int16_t session) {
            const auto self = weak.lock();
            return self && self->SettleFor(session);
        };
        for (const auto& field : header)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (const size_t mark = target.find('?'); mark != std::string_view::npos)
            request.queryString = std::string(target.substr(mark + 1));
        const bool hasBody = !m_parser->is_done();
        if (hasBody && !(pending->resource ? pending->resource->TakesBody(request) : MethodTakesBody(request.method)))
            return Refuse(http::status::bad_request, "This request takes no body");
        if (!pending->resource)
            return hasBody ? AnswerWithoutBody() : Dispatch();
        pending->onIoThread = !pending->resource->MayWait(request);
        pending->runsLong = !pending->onIoThread && pending->resource->RunsLong(request);
        Admit();
    }

    /**
     * The resource admits or refuses the request on its headers before any body is read: on this
     * I/O thread for a request that never waits, else on a worker.
     */
    void Admit()
    {
        Lowest().expires_never();
        const bool hasBody = !m_parser->is_done();
        m_answering = true;
        m_server.answering.fetch_add(1);
        if (m_pending->onIoThread) {
            const auto [ran, admitted] = AdmitPending();
            if (ran && admitted && !hasBody)
                return AnswerHere();
            return Admitted(ran, admitted, hasBody);
        }
        net::post(m_server.WorkersOf(*m_pending), [self = this->shared_from_this(), hasBody] {
            const auto [ran, admitted] = self->AdmitPending();
            if (ran && admitted && !hasBody)
                return self->AnswerOnWorker();
            net::post(self->Lowest().get_executor(),
                      [self, ran, admitted, hasBody] { self->Admitted(ran, admitted, hasBody); });
        });
    }

    /** Whether the admission ran without failing, and whether it admitted the request. */
    std::pair<bool, bool> AdmitPending()
    {
        PendingRequest& pending = *m_pending;
        bool admitted = false;
        const bool ran = Guarded("admission", [&] {
            admitted = pending.resource->AdmitRequest(pending.request, pending.response, pending.admission);
        });
        if (ran && admitted && pending.admission.session.Index() >= 0)
            SettleFor(pending.admission.session.Index());
        return {ran, admitted};
    }

    /**
     * A request of a live session (held by the caller) settles the connection under that session,
     * within its bound and the budget's part for settled connections: no newcomer ends it while the
     * session lives. Beyond those, or once another session's, it is anonymous. False when its place
     * was given to a newcomer (the connection is being ended).
     */
    bool SettleFor(int16_t session)
    {
        // The creation count first: a client index read after it is of that session or a later
        // one, which IsApiSessionLive below tells apart.
        const uint64_t creation = GetSessionCreation(session);
        const bool systemAdministrator = GetSessionClientIndex(session) < 0;
        if (!m_ticket.Settle(CCredentialKey::WebSession(creation, systemAdministrator), kSettledHttpPerSession,
                             GetSessionPayer(session))) {
            m_ticket.Unsettle();
            return !m_ticket.WasEvicted();
        }
        // A session that a change of its rights ended meanwhile revoked its places before this one
        // settled: the connection stays anonymous, and the answer goes out with a token refused from then on.
        if (!IsApiSessionLive(session, creation))
            m_ticket.Unsettle();
        return true;
    }

    /** On the connection's executor after an admission that did not answer the request at once. */
    void Admitted(bool ran, bool admitted, bool hasBody)
    {
        if (!ran)
            return Refuse(http::status::internal_server_error, "Internal server error");
        if (admitted)
            return BeginBody();
        // Refused on its headers: a body the peer may still send is not read, the connection closes after.
        PendingRequest& refused = *m_pending;
        StringResponse answer = TextAnswer(refused.response, refused.version, refused.keepAlive && !hasBody, refused.head);
        m_refused = hasBody;
        SendText(answer);
    }

    /**
     * A path without a resource reads no body: the request is answered without it and the
     * connection closes after the answer.
     */
    void AnswerWithoutBody()
    {
        m_pending->keepAlive = false;
        m_refused = true;
        Dispatch();
    }

    void BeginBody()
    {
        if (m_parser->is_done())
            return Dispatch();
        PendingRequest& pending = *m_pending;
        const auto& header = m_parser->get();
        const bool expectsContinue = EqualsIgnoringAsciiCase(
            std::string_view(header[http::field::expect].data(), header[http::field::expect].size()), "100-continue");
        const int16_t session = pending.admission.session.Index();
        if (session < 0) {
            m_bodyLimit = std::min<uint64_t>(m_bodyLimit, kMaxBodyBytesWithoutSession);
            m_parser->body_limit(m_bodyLimit);
            if (m_parser->content_length() && *m_parser->content_length() > m_bodyLimit)
                return Refuse(http::status::payload_too_large, "Payload too large");
        }
        pending.budget = &m_server.bodies;
        pending.bodySession = session;
        pending.bodyCreation = GetSessionCreation(session);
        pending.reader = m_server.bodies.Enter(pending.request.clientAddress, this->weak_from_this(), session,
                                               pending.bodyCreation, GetSessionCredential(session),
                                               GetSessionPayer(session));
        pending.bodyArriving = true;
        if (session >= 0 && pending.resource->TakesBodyAsFile()) {
            if (!TakeUploadSlot(session))
                return Refuse(http::status::service_unavailable, "Too many uploads at once; try again later");
            if (!OpenBodyFile())
                return Refuse(http::status::internal_server_error, "Unable to store the upload");
        }
        if (session >= 0) {
            // However slowly the body comes, the session is not held meanwhile: its end waits for no body.
            pending.admission.session.Release();
            pending.admitAgain = true;
        }
        // Nor does a stop wait for it: it counts among the answers in progress again once read.
        if (m_answering) {
            m_answering = false;
            m_server.answering.fetch_sub(1);
        }
        if (expectsContinue)
            return SendContinue();
        StartBodyWindow();
        ReadBody();
    }

    /**
     * One of the session's upload slots and one of the server's; false when either is taken. The
     * upload must be whole by a deadline that its announced size sets (the body limit when it
     * announced none).
     */
    bool TakeUploadSlot(int16_t session)
    {
        PendingRequest& pending = *m_pending;
        const uint64_t creation = GetSessionCreation(session);
        CUploadSlots::Victims victims;
        const bool taken =
            m_server.uploads.TryTake(this->weak_from_this(), session, creation, GetSessionCredential(session),
                                     GetSessionPayer(session), pending.uploadSlot, victims);
        for (const auto& victim : victims)
            victim->EndOnItsLoop();
        if (!taken)
            return false;
        pending.uploads = &m_server.uploads;
        const uint64_t announced = m_parser->content_length().value_or(m_bodyLimit);
        const uint64_t allowedMs = std::max<uint64_t>(kUploadDeadlineFloorMs, announced / kUploadBytesPerSecond * 1000);
        m_uploadStart = std::chrono::steady_clock::now();
        m_uploadBytes = 0;
        m_bodyDeadline = m_uploadStart + std::chrono::milliseconds(allowedMs);
        m_uploadTimer.emplace(Lowest().get_executor());
        WaitForUploadDeadline(std::min(*m_bodyDeadline, PaceDeadline()));
        return true;
    }

    /** When the upload, at what it has brought so far, falls the floor behind the least rate. */
    std::chrono::steady_clock::time_point PaceDeadline() const
    {
        return m_uploadStart + std::chrono::milliseconds(kUploadDeadlineFloorMs + m_uploadBytes * 1000 / kUploadBytesPerSecond);
    }

    void WaitForUploadDeadline(std::chrono::steady_clock::time_point at)
    {
        m_uploadTimer->expires_at(at);
        m_uploadTimer->async_wait([weak = this->weak_from_this()](beast::error_code error) {
            if (const auto self = weak.lock(); self && !error)
                self->OnUploadDeadline();
        });
    }

    /**
     * A deadline of the upload has come. One that its progress has moved since is waited for
     * anew; otherwise the read in progress is cancelled, and its completion answers 408 before the
     * connection closes.
     */
    void OnUploadDeadline()
    {
        if (!m_bodyDeadline)
            return;
        const auto now = std::chrono::steady_clock::now();
        const auto pace = PaceDeadline();
        if (now < *m_bodyDeadline && now < pace)
            return WaitForUploadDeadline(std::min(*m_bodyDeadline, pace));
        m_uploadExpired = now < *m_bodyDeadline ? "Request timeout: the upload fell behind its least rate"
                                                : "Request timeout: the upload was not whole by its deadline";
        beast::error_code ignored;
        Lowest().socket().cancel(ignored);
    }

    /**
     * The session of the body being read has ended: the read in progress is cancelled, and its
     * completion refuses the request. A body read whole, or one of a live session, is left alone.
     */
    void OnBodySessionEnded()
    {
        if (!m_pending || !m_pending->bodyArriving || IsApiSessionLive(m_pending->bodySession, m_pending->bodyCreation))
            return;
        m_bodySessionEnded = true;
        beast::error_code ignored;
        Lowest().socket().cancel(ignored);
    }

    void EndUploadDeadline()
    {
        m_bodyDeadline.reset();
        m_uploadExpired = nullptr;
        if (m_uploadTimer)
            m_uploadTimer->cancel();
    }

    /** The budget grows by what the body has brought since the last read; false when it is spent. */
    bool TakeReceivedBody()
    {
        PendingRequest& pending = *m_pending;
        const uint64_t received = m_parser->get().body().size();
        if (received <= pending.reservedBytes)
            return true;
        CBodyBudget::Victims victims;
        const bool taken = pending.budget->TryTake(pending.reader, received - pending.reservedBytes, victims);
        for (const auto& victim : victims)
            victim->EndOnItsLoop();
        if (!taken)
            return false;
        pending.reservedBytes = received;
        return true;
    }

    /** The parser goes on into a temporary file that the request then names. */
    bool OpenBodyFile()
    {
        // The server's own folder, on the disk whose reserve it is judged against; swept at the next
        // start should the server be killed before the file is removed.
        const std::string folder = ProgramFolderPath(kArrivingUploadsFolder);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        std::string path = folder + "/upload-XXXXXX";
        const int fd = ::mkstemp(path.data());
        if (fd < 0)
            return false;
        ::close(fd);
        m_pending->request.bodyFile = path;
        m_fileParser.emplace(std::move(*m_parser));
        m_fileParser->body_limit(m_bodyLimit);
        beast::error_code opened;
        m_fileParser->get().body().open(path.c_str(), beast::file_mode::write, opened);
        return !opened;
    }

    void SendContinue()
    {
        auto answer = std::make_shared<http::response<http::empty_body>>(http::status::continue_, m_pending->version);
        http::async_write(m_stream, *answer, [self = this->shared_from_this(), answer](beast::error_code error, size_t) {
            if (error)
                return self->Close();
            self->StartBodyWindow();
            self->ReadBody();
        });
    }

    /**
     * A body is timed by its progress: each window must bring kMinBodyBytesPerWindow (or the rest);
     * an upload also ends at its deadline (its own timer).
     */
    void StartBodyWindow()
    {
        m_windowBytes = 0;
        Lowest().expires_after(std::chrono::milliseconds(kBodyWindowMs));
    }

    void ReadBody()
    {
        auto done = [self = this->shared_from_this()](beast::error_code error, size_t bytes) { self->OnBody(error, bytes); };
        if (m_fileParser)
            http::async_read_some(m_stream, m_buffer, *m_fileParser, std::move(done));
        else
            http::async_read_some(m_stream, m_buffer, *m_parser, std::move(done));
    }

    void OnBody(beast::error_code error, size_t bytes)
    {
        if (m_uploadExpired)
            return Refuse(http::status::request_timeout, m_uploadExpired);
        if (m_bodySessionEnded)
            return Refuse(http::status::unauthorized, "Request rejected due to invalid authentication.");
        if (error == http::error::body_limit)
            return Refuse(http::status::payload_too_large, "Payload too large");
        if (error)
            return Close();
        // A body whose session ended (logout, rights withdrawn) gives back its bytes or its upload slot now.
        if (m_pending->bodySession >= 0 && !IsApiSessionLive(m_pending->bodySession, m_pending->bodyCreation))
            return Refuse(http::status::unauthorized, "Request rejected due to invalid authentication.");
        if (!m_fileParser && !TakeReceivedBody())
            return Refuse(http::status::service_unavailable, "Server busy; try again later");
        // An upload's bytes take the disk as they arrive: none may reach into the reserve.
        if (m_fileParser &&
            !ArrivingUploadLeavesReserve(UploadPayerOfClient(GetSessionClientIndex(m_pending->bodySession)),
                                         GetProgramFolder()))
            return Refuse(http::status::insufficient_storage,
                          std::string("Insufficient storage: ") + UploadVerdictText(UploadVerdict::DiskReserve));
        if (m_fileParser ? m_fileParser->is_done() : m_parser->is_done())
            return Dispatch();
        m_windowBytes += bytes;
        if (m_fileParser)
            m_uploadBytes += bytes;
        if (m_windowBytes >= kMinBodyBytesPerWindow)
            StartBodyWindow();
        ReadBody();
    }

    void Dispatch()
    {
        Lowest().expires_never();
        EndUploadDeadline();
        PendingRequest& pending = *m_pending;
        // Whole: its session's end no longer ends it (the request, admitted again, is refused then).
        pending.bodyArriving = false;
        if (pending.budget)
            pending.budget->Done(pending.reader);
        if (pending.uploads)
            pending.uploads->Done(pending.uploadSlot);
        if (m_fileParser)
        {
            beast::error_code ignored;
            m_fileParser->get().body().file().close(ignored);
        }
        else
            pending.request.body = std::move(m_parser->get().body());
        if (!m_answering) {
            m_answering = true;
            m_server.answering.fetch_add(1);
        }
        if (pending.onIoThread)
            return AnswerHere();
        net::post(m_server.WorkersOf(pending), [self = this->shared_from_this()] { self->AnswerOnWorker(); });
    }

    /** Makes the answer on this I/O thread and writes it. */
    void AnswerHere()
    {
        std::optional<StringResponse> text;
        std::optional<FileResponse> file;
        const uint32_t holdMs = MakeAnswer(text, file);
        if (holdMs != 0)
            return HoldAnswer(holdMs, std::move(text), std::move(file));
        SendAnswer(text, file);
    }

    /** Makes the answer on a worker and hands it to the connection's own executor to be written. */
    void AnswerOnWorker()
    {
        std::optional<StringResponse> text;
        std::optional<FileResponse> file;
        const uint32_t holdMs = MakeAnswer(text, file);
        net::post(Lowest().get_executor(), [self = this->shared_from_this(), text = std::move(text), file = std::move(file), holdMs]() mutable {
            if (holdMs != 0)
                return self->HoldAnswer(holdMs, std::move(text), std::move(file));
            self->SendAnswer(text, file);
        });
    }

    /** Writes the answer once its hold has passed, or at once when the connection closes meanwhile. */
    void HoldAnswer(uint32_t holdMs, std::optional<StringResponse> text, std::optional<FileResponse> file)
    {
        m_hold.expires_after(std::chrono::milliseconds(holdMs));
        m_hold.async_wait([self = this->shared_from_this(), text = std::move(text), file = std::move(file)](beast::error_code) mutable {
            self->SendAnswer(text, file);
        });
    }

    /** The answer; the milliseconds the resource asked it to be held. */
    uint32_t MakeAnswer(std::optional<StringResponse>& text, std::optional<FileResponse>& file)
    {
        PendingRequest& pending = *m_pending;
        if (!Guarded("answer", [&] { m_server.Answer(pending, text, file); })) {
            file.reset();
            text.emplace(PlainAnswer(http::status::internal_server_error, pending.version, false, "Internal server error"));
        }
        const uint32_t holdMs = pending.response.GetHoldMs();
        // The body, its budget and the session go before the answer is written.
        m_pending.reset();
        return holdMs;
    }

    void SendAnswer(std::optional<StringResponse>& text, std::optional<FileResponse>& file)
    {
        if (file)
            SendFile(std::make_shared<FileResponse>(std::move(*file)));
        else
            SendText(*text);
    }

    /**
     * A text answer is serialised into the connection's own buffer, kept from one answer to the
     * next, and written in one piece.
     */
    void SendText(StringResponse& response)
    {
        // A connection whose request was refused its session holds no session's place.
        if (response.result() == http::status::unauthorized)
            m_ticket.Unsettle();
        const bool keepAlive = response.keep_alive();
        m_pending.reset();
        m_out.clear();
        http::serializer<false, http::string_body> serializer{response};
        beast::error_code error;
        do {
            serializer.next(error, [&](beast::error_code&, const auto& buffers) {
                for (const auto buffer : beast::buffers_range_ref(buffers))
                    m_out.append(static_cast<const char*>(buffer.data()), buffer.size());
                serializer.consume(beast::buffer_bytes(buffers));
            });
        } while (!error && !serializer.is_done());
        if (error)
            return Close();
        size_t sent = 0;
        if constexpr (!kTls) {
            // Most answers fit the socket's send buffer: written here at once, without a timed
            // write and its completion. With more requests already read, the next one waits for
            // its turn on the loop, so that a peer's pipelined requests never nest on the stack.
            if (m_buffer.size() == 0 && WriteNow(sent))
                return Written({}, keepAlive);
        }
        Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.idleTimeoutMs));
        net::async_write(m_stream, net::buffer(m_out) + sent, [self = this->shared_from_this(), keepAlive](beast::error_code error, size_t) {
            self->Written(error, keepAlive);
        });
    }

    /** Writes what the socket takes now, without waiting; true when the whole answer went. */
    bool WriteNow(size_t& sent)
    {
        tcp::socket& socket = Lowest().socket();
        beast::error_code error;
        if (!socket.non_blocking())
            socket.non_blocking(true, error);
        if (!error)
            sent = socket.write_some(net::buffer(m_out), error);
        if (error)
            sent = 0;
        return !error && sent == m_out.size();
    }

    void SendFile(std::shared_ptr<FileResponse> response)
    {
        const bool keepAlive = response->keep_alive();
        m_pending.reset();
        Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.idleTimeoutMs));
        http::async_write(m_stream, *response, [self = this->shared_from_this(), response, keepAlive](beast::error_code error, size_t) {
            self->Written(error, keepAlive);
        });
    }

    void Written(beast::error_code error, bool keepAlive)
    {
        // A connection keeps the room of small answers only; a large one is let go once written.
        if (m_out.capacity() > kKeptAnswerBytes)
            std::string().swap(m_out);
        if (m_answering) {
            m_answering = false;
            m_server.answering.fetch_sub(1);
        }
        if (error)
            return Close();
        if (!keepAlive)
            return m_refused ? Linger() : Shutdown();
        AwaitRequest();
    }

    /** A refusal before the body was read: the connection closes after it. */
    void Refuse(http::status status, std::string_view text)
    {
        unsigned version = m_parser && m_parser->get().version() ? m_parser->get().version() : 11;
        if (m_pending)
            version = m_pending->version;
        m_refused = true;
        StringResponse answer = PlainAnswer(status, version, false, text);
        SendText(answer);
    }

    /**
     * After a refusal the peer may still be sending what was refused: it is read and dropped until
     * the peer closes or the header time-out ends, so that the peer gets to read the refusal.
     */
    void Linger()
    {
        if constexpr (!kTls) {
            beast::error_code ignored;
            Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.headerTimeoutMs));
        DropInput();
    }

    void DropInput()
    {
        m_buffer.clear();
        m_stream.async_read_some(m_buffer.prepare(64 * 1024), [self = this->shared_from_this()](beast::error_code error, size_t) {
            if (error)
                return self->Close();
            self->DropInput();
        });
    }

    void Shutdown()
    {
        if constexpr (kTls) {
            Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.headerTimeoutMs));
            m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
        } else {
            beast::error_code ignored;
            Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    void Close()
    {
        beast::error_code ignored;
        Lowest().socket().close(ignored);
        m_hold.cancel();
    }

    CHttpServer::Impl& m_server;
    Stream m_stream;
    std::string m_clientAddress;
    CConnectionBudget::CTicket m_ticket;
    /** The wait of an answer held back (a failed login's). */
    net::steady_timer m_hold{Lowest().get_executor()};
    beast::flat_buffer m_buffer;
    /** The text answer being written. */
    std::string m_out;
    std::optional<http::request_parser<ReceivedStringBody>> m_parser;
    std::optional<http::request_parser<http::file_body>> m_fileParser;
    std::shared_ptr<PendingRequest> m_pending;
    uint64_t m_bodyLimit = kDefaultMaxBodyBytes;
    uint64_t m_windowBytes = 0;
    /** The end of the upload being read, its timer, and the reason once a deadline has passed. */
    std::optional<std::chrono::steady_clock::time_point> m_bodyDeadline;
    std::optional<net::steady_timer> m_uploadTimer;
    const char* m_uploadExpired = nullptr;
    /** When the upload being read started, and the bytes it has brought since. */
    std::chrono::steady_clock::time_point m_uploadStart;
    uint64_t m_uploadBytes = 0;
    /** The session of the body being read ended: the read was cancelled, and the request is refused. */
    bool m_bodySessionEnded = false;
    bool m_refused = false;
    /** The first bytes of the request being read have arrived (its header time-out runs). */
    bool m_headerStarted = false;
    /** A request of this connection is counted in the server's answers in progress. */
    bool m_answering = false;
};

} // namespace

bool CHttpServer::Impl::OpenListener(uint16_t port, bool secure, std::string& error)
{
    beast::error_code code;
    const auto address = net::ip::make_address(configuration.address, code);
    if (code) {
        error = "address " + configuration.address + ": " + code.message();
        return false;
    }
    auto listener = std::make_unique<Listener>(*loops.front(), secure);
    tcp::acceptor& acceptor = listener->acceptor;
    const tcp::endpoint endpoint(address, port);
    const char* step = "open";
    if (!acceptor.open(endpoint.protocol(), code)) {
        step = "reuse_address";
        if (!acceptor.set_option(net::socket_base::reuse_address(true), code)) {
            step = "bind";
            if (!acceptor.bind(endpoint, code)) {
                step = "listen";
                acceptor.listen(net::socket_base::max_listen_connections, code);
            }
        }
    }
    if (code) {
        error = std::string(step) + " port " + std::to_string(port) + ": " + code.message();
        return false;
    }
    Accept(*listener);
    listeners.push_back(std::move(listener));
    return true;
}

void CHttpServer::Impl::Accept(Listener& listener)
{
    listener.acceptor.async_accept(NextLoop(), [this, &listener](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !listener.acceptor.is_open())
            return;
        if (error) {
            // Out of descriptors or memory: the waiting connection stays queued, and accepting it
            // again at once would only fail again; the listener pauses instead of spinning.
            const int code = error.value();
            if (error.category() == net::error::get_system_category() &&
                (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)) {
                if (uint32_t heldBack = 0; failedAccepts.Allow(heldBack))
                    Log::Error("***ERROR*** Unable to accept a connection: %s; pausing (%u more held back)",
                               error.message(), heldBack);
                listener.backoff.expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
                listener.backoff.async_wait([this, &listener](beast::error_code waited) {
                    if (waited != net::error::operation_aborted && listener.acceptor.is_open())
                        Accept(listener);
                });
                return;
            }
            return Accept(listener);
        }
        beast::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        std::string address = ignored ? std::string() : remote.address().to_string();
        CConnectionBudget::CTicket ticket = GetConnectionBudget().Take(ConnectionKind::Web, address, kHttpConnectionsPerAddress);
        if (!ticket) {
            if (uint32_t heldBack = 0; refusedConnections.Allow(heldBack))
                Log::Warning("HTTP connection refused: %d connections open in all (at most %d from one address) ... %u more "
                             "refused since the last such line",
                             GetConnectionBudget().GetInUse(), kHttpConnectionsPerAddress, heldBack);
            socket.close(ignored);
            return Accept(listener);
        }
        socket.set_option(tcp::no_delay(true), ignored);
        // The connection starts on its own loop's thread, which runs all its handlers.
        const auto loop = socket.get_executor();
        auto start = [&](auto connection) {
            connection->EndWhenEvicted(gate);
            {
                std::lock_guard lock(connectionsLock);
                connections.emplace(connection.get(), connection);
            }
            net::post(loop, [connection] { connection->Run(); });
        };
        if (listener.secure)
            start(std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                *this, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls), std::move(address), std::move(ticket)));
        else
            start(std::make_shared<Connection<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                                  std::move(address), std::move(ticket)));
        Accept(listener);
    });
}

void CHttpServer::Impl::Answer(PendingRequest& pending, std::optional<StringResponse>& text, std::optional<FileResponse>& file)
{
    const unsigned version = pending.version;
    const bool keepAlive = pending.keepAlive;
    const bool head = pending.head;
    ApiRequest& request = pending.request;
    IWebResource* resource = pending.resource;
    if (resource) {
        if (pending.admitAgain) {
            // Its session was let go while the body arrived: it must still be there.
            pending.response = ApiResponse();
            if (!resource->AdmitRequest(request, pending.response, pending.admission)) {
                text.emplace(TextAnswer(pending.response, version, keepAlive, head));
                return;
            }
        }
        resource->HandleAdmitted(request, pending.response, pending.admission);
    } else {
        const std::string found = ResolveDocumentRootFile(configuration.documentRoot, pending.path);
        if (!found.empty()) {
            FileResponse response{http::status::ok, version};
            beast::error_code error;
            response.body().open(found.c_str(), beast::file_mode::scan, error);
            if (!error) {
                response.set(http::field::content_type, ContentTypeOfFile(found));
                response.keep_alive(keepAlive);
                response.prepare_payload();
                if (head) {
                    text.emplace(http::status::ok, version);
                    text->base() = response.base();
                    return;
                }
                file.emplace(std::move(response));
                return;
            }
        }
        std::string registered;
        resource = routes.Find(pending.path, registered, true);
        if (!resource) {
            text.emplace(PlainAnswer(http::status::not_found, version, keepAlive, head ? "" : "Not Found"));
            return;
        }
        request.path = registered;
        request.pathInfo = registered == "/" ? pending.path : pending.path.substr(registered.size());
        resource->HandleRequest(request, pending.response);
    }
    pending.admission.session.Release();
    ApiResponse& answer = pending.response;

    if (!answer.GetFilePath().empty() && !head) {
        FileResponse response{http::status(answer.GetStatus()), version};
        beast::error_code error;
        response.body().open(answer.GetFilePath().c_str(), beast::file_mode::scan, error);
        if (!error) {
            for (const auto& [name, value] : answer.GetHeaders())
                response.insert(name, value);
            if (!answer.GetContentType().empty())
                response.set(http::field::content_type, answer.GetContentType());
            response.keep_alive(keepAlive);
            response.prepare_payload();
            file.emplace(std::move(response));
            return;
        }
        text.emplace(PlainAnswer(http::status::not_found, version, keepAlive, "Not Found"));
        return;
    }
    text.emplace(TextAnswer(answer, version, keepAlive, head));
}

void CHttpServer::Impl::Close()
{
    if (!loops.empty()) {
        // Answers already being made are written first: a restart's own answer reaches its client.
        for (int waited = 0; answering.load() > 0 && waited < kDrainMs; waited += kDrainStepMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kDrainStepMs));
        for (auto& loop : loops)
            loop->stop();
    }
    for (auto& thread : ioThreads)
        thread.join();
    ioThreads.clear();
    // The peers go before the workers are awaited: nothing a connection holds outlasts the stop.
    CloseConnections();
    for (auto* pool : {&workers, &longWorkers})
        if (*pool) {
            (*pool)->stop();
            (*pool)->join();
        }
    // Connections still queued on the pools hold their sockets: they go before the event loop.
    workers.reset();
    longWorkers.reset();
    if (gate)
        gate->Close();
    listeners.clear();
    loopWork.clear();
    loops.clear();
    tls.reset();
}

void CHttpServer::Impl::CloseConnections()
{
    std::vector<std::shared_ptr<ClosableConnection>> open;
    {
        std::lock_guard lock(connectionsLock);
        for (auto& [key, connection] : connections)
            if (auto alive = connection.lock())
                open.push_back(std::move(alive));
    }
    for (auto& connection : open)
        connection->CloseSocket();
}

namespace {

/** An I/O thread: what a handler raises ends at most its own connection, never the thread. */
void RunIoThread(net::io_context& io)
{
    while (!Guarded("I/O", [&] { io.run(); })) {
    }
}

} // namespace

unsigned DefaultIoThreadCount()
{
    // The cores this process may run on (a server pinned to some has that many), else all of them.
    unsigned cores = 0;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = unsigned(CPU_COUNT(&allowed));
    if (cores == 0)
        cores = std::thread::hardware_concurrency();
    return std::clamp(cores, kMinIoThreads, kMaxIoThreads);
}

namespace {

/** Every engine, for the end of a session to reach its bodies on whichever it arrives. */
std::mutex g_serversLock;
std::vector<CHttpServer::Impl*> g_servers;

} // namespace

void EndWebSessionBodies(uint64_t creation)
{
    std::lock_guard lock(g_serversLock);
    for (CHttpServer::Impl* server : g_servers) {
        CBodyBudget::Victims victims;
        server->bodies.EndSession(creation, victims);
        server->uploads.EndSession(creation, victims);
        for (const auto& victim : victims)
            victim->RefuseBodyOnItsLoop();
    }
}

CHttpServer::CHttpServer() : m_impl(std::make_unique<Impl>())
{
    std::lock_guard lock(g_serversLock);
    g_servers.push_back(m_impl.get());
}

CHttpServer::~CHttpServer()
{
    Stop();
    std::lock_guard lock(g_serversLock);
    g_servers.erase(std::find(g_servers.begin(), g_servers.end(), m_impl.get()));
}

void CHttpServer::SetConfiguration(const WebServerConfiguration& configuration)
{
    m_impl->configuration = configuration;
}

void CHttpServer::AddResource(IWebResource* resource, const std::string& path)
{
    m_impl->routes.Add(path, resource);
}

void CHttpServer::RemoveEntryPoint(const std::string& path)
{
    m_impl->routes.Remove(path);
}

bool CHttpServer::Start(std::string& error)
{
    if (m_impl->running.load())
        return true;
    Impl& impl = *m_impl;
    const WebServerConfiguration& configuration = impl.configuration;
    for (unsigned i = 0; i < std::max(1u, configuration.ioThreads); ++i) {
        impl.loops.push_back(std::make_unique<net::io_context>(1));
        impl.loopWork.push_back(net::make_work_guard(*impl.loops.back()));
        // A loop opens the descriptors of its reactor with its first socket: here, not at its first
        // connection, where running out of descriptors would raise past the accept and end it.
        tcp::socket opensReactor(*impl.loops.back());
    }
    impl.httpsServing.store(false);
    impl.gate = std::make_shared<CLoopGate>();
    // Without a working TLS context HTTP still starts alone; the caller retries HTTPS (StartHttps).
    const bool httpAlone = configuration.httpsPort != 0 && configuration.httpPort != 0;
    if (configuration.httpsPort != 0) {
        if (ssl_ctx_st* context = CreateServerTlsContext(configuration.tls, error))
            impl.tls = std::make_unique<net::ssl::context>(context);
        else if (!httpAlone) {
            impl.Close();
            return false;
        }
    }
    if ((configuration.httpPort != 0 && !impl.OpenListener(configuration.httpPort, false, error)) ||
        (impl.tls && !impl.OpenListener(configuration.httpsPort, true, error))) {
        impl.Close();
        return false;
    }
    impl.httpsServing.store(impl.tls != nullptr);
    impl.workers = std::make_unique<net::thread_pool>(std::max(1u, configuration.workerThreads));
    impl.longWorkers = std::make_unique<net::thread_pool>(std::max(1u, configuration.longWorkerThreads));
    for (auto& loop : impl.loops)
        impl.ioThreads.emplace_back([&io = *loop] { RunIoThread(io); });
    impl.answering.store(0);
    impl.running.store(true);
    return true;
}

void CHttpServer::Stop()
{
    if (!m_impl)
        return;
    m_impl->Close();
    m_impl->running.store(false);
    m_impl->httpsServing.store(false);
}

bool CHttpServer::IsRunning() const
{
    return m_impl->running.load();
}

bool CHttpServer::IsHttpsServing() const
{
    return m_impl->httpsServing.load();
}

bool CHttpServer::StartHttps(std::string& error)
{
    Impl& impl = *m_impl;
    if (!impl.running.load() || impl.httpsServing.load() || impl.configuration.httpsPort == 0)
        return impl.httpsServing.load();
    ssl_ctx_st* context = CreateServerTlsContext(impl.configuration.tls, error);
    if (!context)
        return false;
    // No connection holds a context of an earlier try: HTTPS has no listener yet.
    impl.tls = std::make_unique<net::ssl::context>(context);
    if (!impl.OpenListener(impl.configuration.httpsPort, true, error))
        return false;
    impl.httpsServing.store(true);
    return true;
}
