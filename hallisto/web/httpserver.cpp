#include "hallisto/web/httpserver.h"

#include "hallisto/web/webpaths.h"

// Asio under C++20 needs <utility> first.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

/** How long a stop waits for answers in progress, and in which steps. */
constexpr int kDrainMs = 3000;
constexpr int kDrainStepMs = 10;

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

/** What a connection hands to the worker pool. */
struct PendingRequest {
    http::request<http::string_body> message;
    bool tls = false;
    std::string clientAddress;
    IWebResource* resource = nullptr;
    std::string registeredPath;
    std::string path;
    ApiRequest::NameValues query;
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

struct CHttpServer::Impl {
    WebServerConfiguration configuration;
    RouteTable routes;
    std::unique_ptr<net::io_context> io;
    std::unique_ptr<net::ssl::context> tls;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::unique_ptr<net::thread_pool> workers;
    std::vector<std::thread> ioThreads;
    std::atomic<bool> running{false};
    /** Requests handed to a worker whose answer has not been written yet. */
    std::atomic<int> answering{0};

    bool OpenAcceptor(uint16_t port, bool secure, std::string& error);
    void Accept(tcp::acceptor& acceptor, bool secure);
    void Close();

    /** Runs on a worker: the answer to one request, as a string or a file response. */
    void Answer(PendingRequest& request, std::optional<StringResponse>& text, std::optional<FileResponse>& file);
};

namespace {

/** One connection, plain or TLS: reads requests one after another and writes their answers in order. */
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(CHttpServer::Impl& server, Stream stream, std::string clientAddress)
        : m_server(server), m_stream(std::move(stream)), m_clientAddress(std::move(clientAddress))
    {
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
        if (m_buffer.size() > 0) {
            ReadHeader();
            return;
        }
        Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.idleTimeoutMs));
        m_stream.async_read_some(m_buffer.prepare(kMaxHeaderBytes),
                                 [self = this->shared_from_this()](beast::error_code error, size_t bytes) {
                                     if (error)
                                         return self->Close();
                                     self->m_buffer.commit(bytes);
                                     self->ReadHeader();
                                 });
    }

    void ReadHeader()
    {
        Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.headerTimeoutMs));
        m_parser.emplace();
        m_parser->header_limit(kMaxHeaderBytes);
        // The resource sets the limit once the path is known; the announced length is checked then.
        // (Beast 1.74 compares an announced length against a disabled limit as over it.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = this->shared_from_this()](beast::error_code error, size_t) {
                                    self->OnHeader(error);
                                });
    }

    void OnHeader(beast::error_code error)
    {
        if (error == http::error::header_limit)
            return Refuse(http::status::request_header_fields_too_large, "Request header fields too large");
        if (error)
            return error == http::error::end_of_stream ? Shutdown() : Close();
        m_request = PendingRequest{};
        const auto& header = m_parser->get();
        if (!ParseRequestTarget(std::string_view(header.target().data(), header.target().size()), m_request.path,
                                m_request.query))
            return Refuse(http::status::bad_request, "Bad request path");
        m_request.resource = m_server.routes.Find(m_request.path, m_request.registeredPath, false);
        const size_t limit = m_request.resource ? m_request.resource->GetMaxBodyBytes() : kDefaultMaxBodyBytes;
        m_parser->body_limit(limit);
        if (header.has_content_length() && m_parser->content_length() && *m_parser->content_length() > limit)
            return Refuse(http::status::payload_too_large, "Payload too large");
        if (EqualsIgnoringAsciiCase(std::string_view(header[http::field::expect].data(), header[http::field::expect].size()),
                               "100-continue"))
            return SendContinue();
        ReadBody();
    }

    void SendContinue()
    {
        auto answer = std::make_shared<http::response<http::empty_body>>(http::status::continue_, m_parser->get().version());
        http::async_write(m_stream, *answer, [self = this->shared_from_this(), answer](beast::error_code error, size_t) {
            if (error)
                return self->Close();
            self->ReadBody();
        });
    }

    void ReadBody()
    {
        http::async_read(m_stream, m_buffer, *m_parser, [self = this->shared_from_this()](beast::error_code error, size_t) {
            if (error == http::error::body_limit)
                return self->Refuse(http::status::payload_too_large, "Payload too large");
            if (error)
                return self->Close();
            self->Dispatch();
        });
    }

    void Dispatch()
    {
        Lowest().expires_never();
        m_request.message = m_parser->release();
        m_request.tls = kTls;
        m_request.clientAddress = m_clientAddress;
        m_answering = true;
        m_server.answering.fetch_add(1);
        net::post(*m_server.workers, [self = this->shared_from_this()] {
            std::optional<StringResponse> text;
            std::optional<FileResponse> file;
            self->m_server.Answer(self->m_request, text, file);
            net::post(self->Lowest().get_executor(), [self, text = std::move(text), file = std::move(file)]() mutable {
                if (file)
                    self->Send(std::make_shared<FileResponse>(std::move(*file)));
                else
                    self->Send(std::make_shared<StringResponse>(std::move(*text)));
            });
        });
    }

    template <class Response>
    void Send(std::shared_ptr<Response> response)
    {
        const bool keepAlive = response->keep_alive();
        Lowest().expires_after(std::chrono::milliseconds(m_server.configuration.idleTimeoutMs));
        http::async_write(m_stream, *response,
                          [self = this->shared_from_this(), response, keepAlive](beast::error_code error, size_t) {
                              if (self->m_answering) {
                                  self->m_answering = false;
                                  self->m_server.answering.fetch_sub(1);
                              }
                              if (error)
                                  return self->Close();
                              if (!keepAlive)
                                  return self->m_refused ? self->Linger() : self->Shutdown();
                              self->AwaitRequest();
                          });
    }

    /** A refusal before the body was read: the connection closes after it. */
    void Refuse(http::status status, std::string_view text)
    {
        const unsigned version = m_parser && m_parser->get().version() ? m_parser->get().version() : 11;
        m_refused = true;
        Send(std::make_shared<StringResponse>(PlainAnswer(status, version, false, text)));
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
    }

    CHttpServer::Impl& m_server;
    Stream m_stream;
    std::string m_clientAddress;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    PendingRequest m_request;
    bool m_refused = false;
    /** A request of this connection is counted in the server's answers in progress. */
    bool m_answering = false;
};

} // namespace

bool CHttpServer::Impl::OpenAcceptor(uint16_t port, bool secure, std::string& error)
{
    beast::error_code code;
    const auto address = net::ip::make_address(configuration.address, code);
    if (code) {
        error = "address " + configuration.address + ": " + code.message();
        return false;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    const tcp::endpoint endpoint(address, port);
    const char* step = "open";
    if (!acceptor->open(endpoint.protocol(), code)) {
        step = "reuse_address";
        if (!acceptor->set_option(net::socket_base::reuse_address(true), code)) {
            step = "bind";
            if (!acceptor->bind(endpoint, code)) {
                step = "listen";
                acceptor->listen(net::socket_base::max_listen_connections, code);
            }
        }
    }
    if (code) {
        error = std::string(step) + " port " + std::to_string(port) + ": " + code.message();
        return false;
    }
    Accept(*acceptor, secure);
    acceptors.push_back(std::move(acceptor));
    return true;
}

void CHttpServer::Impl::Accept(tcp::acceptor& acceptor, bool secure)
{
    acceptor.async_accept(net::make_strand(*io), [this, &acceptor, secure](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !acceptor.is_open())
            return;
        if (!error) {
            beast::error_code ignored;
            const auto remote = socket.remote_endpoint(ignored);
            std::string address = ignored ? std::string() : remote.address().to_string();
            socket.set_option(tcp::no_delay(true), ignored);
            if (secure)
                std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                    *this, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls), std::move(address))
                    ->Run();
            else
                std::make_shared<Connection<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), std::move(address))
                    ->Run();
        }
        Accept(acceptor, secure);
    });
}

void CHttpServer::Impl::Answer(PendingRequest& pending, std::optional<StringResponse>& text, std::optional<FileResponse>& file)
{
    const auto& message = pending.message;
    const unsigned version = message.version();
    const bool keepAlive = message.keep_alive();
    const bool head = message.method() == http::verb::head;
    IWebResource* resource = pending.resource;
    std::string registered = pending.registeredPath;
    if (!resource) {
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
        resource = routes.Find(pending.path, registered, true);
    }
    if (!resource) {
        text.emplace(PlainAnswer(http::status::not_found, version, keepAlive, head ? "" : "Not Found"));
        return;
    }
    ApiRequest request;
    request.method = std::string(message.method_string());
    request.path = registered;
    request.pathInfo = registered == "/" ? pending.path : pending.path.substr(registered.size());
    request.scheme = pending.tls ? "https" : "http";
    request.clientAddress = pending.clientAddress;
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const std::string_view target(message.target().data(), message.target().size());
    if (const size_t mark = target.find('?'); mark != std::string_view::npos)
        request.queryString = std::string(target.substr(mark + 1));
    request.query = std::move(pending.query);
    request.body = std::move(pending.message.body());

    ApiResponse answer;
    resource->HandleRequest(request, answer);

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
    text.emplace(http::status(answer.GetStatus()), version);
    for (const auto& [name, value] : answer.GetHeaders())
        text->insert(name, value);
    if (!answer.GetContentType().empty())
        text->set(http::field::content_type, answer.GetContentType());
    text->keep_alive(keepAlive);
    const int status = answer.GetStatus();
    const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (bodiless)
        return;
    // HEAD gets the length the body would have, without the body.
    text->content_length(answer.Body().size());
    if (!head)
        text->body() = std::move(answer.Body());
}

void CHttpServer::Impl::Close()
{
    if (io) {
        // Answers already being made are written first: a restart's own answer reaches its client.
        for (int waited = 0; answering.load() > 0 && waited < kDrainMs; waited += kDrainStepMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kDrainStepMs));
        io->stop();
    }
    for (auto& thread : ioThreads)
        thread.join();
    ioThreads.clear();
    if (workers) {
        workers->stop();
        workers->join();
    }
    // Connections still queued on the pool hold their sockets: they go before the event loop.
    workers.reset();
    acceptors.clear();
    io.reset();
    tls.reset();
}

CHttpServer::CHttpServer() : m_impl(std::make_unique<Impl>()) {}

CHttpServer::~CHttpServer()
{
    Stop();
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
    impl.io = std::make_unique<net::io_context>(int(std::max(1u, configuration.ioThreads)));
    if (configuration.httpsPort != 0) {
        ssl_ctx_st* context = CreateServerTlsContext(configuration.tls, error);
        if (!context) {
            impl.Close();
            return false;
        }
        impl.tls = std::make_unique<net::ssl::context>(context);
    }
    if ((configuration.httpPort != 0 && !impl.OpenAcceptor(configuration.httpPort, false, error)) ||
        (configuration.httpsPort != 0 && !impl.OpenAcceptor(configuration.httpsPort, true, error))) {
        impl.Close();
        return false;
    }
    impl.workers = std::make_unique<net::thread_pool>(std::max(1u, configuration.workerThreads));
    for (unsigned i = 0; i < std::max(1u, configuration.ioThreads); ++i)
        impl.ioThreads.emplace_back([&impl] { impl.io->run(); });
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
}

bool CHttpServer::IsRunning() const
{
    return m_impl->running.load();
}
