#pragma once
// The embedded HTTP/HTTPS engine: listeners for HTTP and HTTPS, keep-alive connections with idle
// and header time-outs, size limits on headers and bodies, and dispatch of every request to a
// registered resource or a document-root file. I/O runs on an event loop of its own, with a thread
// for each core (DefaultIoThreadCount). A request whose resource never waits for it is answered on
// the I/O thread that read it; the others run on a bounded pool of worker threads, so a handler
// that blocks stalls no other connection, and long requests on a lane of workers of their own.
// Built on Boost.Beast, which stays inside httpserver.cpp.
//
// Bounds: every connection takes a ticket from the process-wide connection budget (at most 128
// from one address), anonymous until a request of a live session settles it (4 for each session;
// the session's end, or a 401 on the connection, makes it anonymous again); a request is admitted
// by its resource on its headers before any body is read, and holds no session while its body
// arrives (it is admitted again once the body is read); bodies held in memory are counted as
// received (CBodyBudget): those without a session (logins) at most 4 KiB each, 64 KiB from one
// address and 4 MiB together, in a part of their own that no session's body takes; sessions' bodies
// under 64 MiB together, a credential's under 16 MiB (a session's newer body ends its own oldest);
// a full part ends the bodies of ended sessions, then the oldest body of the credential holding
// most while it holds more than the newcomer would; uploads written to temporary files under 4 at a
// time (CUploadSlots), one for each session (its newer upload ends its older) and two for each
// credential, each whole within a time its announced size sets and never falling a minute behind
// its least rate; a full set of uploads gives up the upload of an ended session, else the oldest of
// the credential holding most while it holds more than the newcomer would (503 otherwise); a body still
// arriving, an upload too, ends at once with its session (answered 401, the connection closes); a
// login's connection settles under its new session before the login is answered; a body must bring
// 16 KiB in every 10 s. GET, HEAD and DELETE carry no body (400) unless the resource takes one; a
// request for a path without a resource is answered without its body being read, and the
// connection closes.
//
// Dispatch of a request path (percent-decoded; NUL, control characters, '\\' and ".." refused with
// 400): a resource registered at exactly that path, else the one at the longest registered path
// that the request path continues with a '/' (the registration at "/" aside), the rest being the
// path info; else an existing regular file inside the document root, streamed; else the resource
// at "/" with the whole path as its path info; else 404.

#include "hallisto/web/tlscontext.h"
#include "hallisto/web/webresource.h"

#include <cstdint>
#include <memory>
#include <string>

/** Bounds of the I/O threads: at least two, so that one waiting on a lock stalls no one; at most 8. */
constexpr unsigned kMinIoThreads = 2;
constexpr unsigned kMaxIoThreads = 8;
/** One I/O thread for each core the process may run on, within the bounds above. */
unsigned DefaultIoThreadCount();

/**
 * A login session (by its creation count) has ended: its request bodies and uploads still arriving,
 * on every engine, are ended at once and give back what they hold.
 */
void EndWebSessionBodies(uint64_t creation);

/** What the listeners serve; a port of 0 turns that protocol off. */
struct WebServerConfiguration {
    std::string address = "0.0.0.0";
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;
    /** Files streamed by path; empty: none. */
    std::string documentRoot;
    /** Used when httpsPort is not 0. */
    TlsServerFiles tls;
    unsigned ioThreads = DefaultIoThreadCount();
    /** Requests handled at the same time; more wait for a free worker. */
    unsigned workerThreads = 16;
    /**
     * The lane of long requests (IWebResource::RunsLong): as many run at once, more wait for one of
     * these workers, and the workers above stay free for the others.
     */
    unsigned longWorkerThreads = 4;
    /** Silence allowed between requests on a kept-alive connection. */
    uint32_t idleTimeoutMs = 30000;
    /** Time from a request's first byte to the end of its headers (and for the TLS handshake). */
    uint32_t headerTimeoutMs = 10000;
};

class CHttpServer {
public:
    CHttpServer();
    /** Stops a running server first. */
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    /** Taken at the next Start. */
    void SetConfiguration(const WebServerConfiguration& configuration);
    /** Registers a resource under an absolute path; one object may serve several paths. */
    void AddResource(IWebResource* resource, const std::string& path);
    /** Removes a path's registration; requests in progress finish. */
    void RemoveEntryPoint(const std::string& path);

    /**
     * Opens the listeners and starts the threads; false with `error` naming the failing step (a TLS
     * step as CreateServerTlsContext names it, or "bind"/"listen" with the port), nothing left open.
     * When both protocols are asked for and the TLS context cannot be built, HTTP starts alone:
     * true, `error` naming the TLS step, and IsHttpsServing false.
     */
    bool Start(std::string& error);
    /** While running with HTTP alone: builds the TLS context again and opens HTTPS; false with `error`. */
    bool StartHttps(std::string& error);
    bool IsHttpsServing() const;
    /** Closes the listeners and every connection, and waits for the handlers that run. */
    void Stop();
    bool IsRunning() const;

    /** The engine's state, defined in httpserver.cpp only. */
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
