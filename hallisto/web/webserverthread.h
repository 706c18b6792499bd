#pragma once
// The embedded HTTP/HTTPS server's thread, one process-wide object that the application thread
// starts with the service threads and stops with them. Each start builds the listener
// configuration from the system options and the files of "SSL Certificates", registers the
// resource table, empties the login sessions and starts the engine; while it runs, the thread
// sweeps the sessions and sleeps until the next session expires, a session is made, a client's
// label changes (a disabled label ends its sessions), a restart or stop is asked or HTTPS is due
// to be tried again. Stopped for want of a port, it sleeps until the system options change. A
// restart request (a new certificate) stops the server, ends every session and starts it again.
// The thread body turns through 0 start, 1 running, 2 stop, 3 idle and 4 exit, and can be started
// and stopped any number of times in one process.
//
// To add a resource: create its object and its paths in BuildResourceTable (webserverthread.cpp).

#include "common/thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CBaseApiResource;
class CHttpServer;
struct WebServerConfiguration;

class CWebServerThread : public CThread {
public:
    enum ServerState : int { STATE_START = 0, STATE_RUNNING = 1, STATE_STOP = 2, STATE_IDLE = 3, STATE_EXIT = 4 };

    CWebServerThread();
    ~CWebServerThread() override;

    /** Stops the running server, ends every session and starts it again (a plain flag write). */
    void RequestRestart()
    {
        m_restartRequested.store(true, std::memory_order_release);
        Wake();
    }
    /** True while the running server offers HTTPS. */
    bool IsHttpsActive() const { return m_httpsActive.load(std::memory_order_acquire); }

protected:
    void Thread() override;

private:
    /** The resource objects and the paths each serves, in registration order. */
    void BuildResourceTable();
    /** The listeners as the system options and the certificate files allow; sets the HTTPS flag. */
    WebServerConfiguration BuildConfiguration();
    ServerState TurnIdle();
    ServerState TurnStart();
    ServerState TurnRunning();
    ServerState TurnStop();
    /** HTTPS could not start (`error` names the TLS step): logged once, tried again later. */
    void HttpsFailed(const std::string& error);
    /** After a start that failed on the certificate or key: "server-crt.pem" is set aside. */
    void SetAsideInvalidCertificate();

    std::atomic<bool> m_restartRequested{false};
    std::atomic<bool> m_httpsActive{false};
    // The thread body's own, for the length of one run.
    std::unique_ptr<CHttpServer> m_server;
    std::vector<std::unique_ptr<CBaseApiResource>> m_resources;
    std::vector<std::pair<std::string, CBaseApiResource*>> m_paths;
    uint16_t m_httpPort = 0;
    uint16_t m_httpsPort = 0;
    std::string m_certificateFolder;
    /** While HTTP runs without HTTPS (its TLS context failed): when HTTPS is tried again. */
    int64_t m_httpsRetryAtMs = -1;
};

/** The process's web server thread. */
CWebServerThread& GetWebServerThread();
