#pragma once
// A small HTTP/1.1 client over the raw TCP client, for driving the web server request by request
// (keep-alive, odd methods, oversized headers), and a runner for the command-line peers (curl,
// openssl, ss) that tests drive as a user would.

#include "support/rawtcpclient.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /** The first header of that name (any case); empty when missing. */
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

/** 10.200.0.1 in network order: the server's address in the test namespace. */
uint32_t ServerTestAddress();

class WebClient {
public:
    /**
     * The server to reach: a port of 10.200.0.1 (or of another address in network order), from
     * the local address (network order; 0: the system's choice).
     */
    explicit WebClient(uint16_t port, uint32_t address = ServerTestAddress(), uint32_t localAddress = 0);

    /** Sends one request on the kept connection (connecting when needed) and reads its answer. */
    HttpAnswer Request(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {}, int timeoutMs = 10000);
    /** Sends raw bytes and reads one answer; the answer to HEAD has no body. */
    HttpAnswer Exchange(const std::string& raw, bool head = false, int timeoutMs = 10000);
    /** True when the server closed the connection within the time. */
    bool WaitClosed(int timeoutMs) { return m_tcp.WaitClosed(timeoutMs); }
    void Close() { m_tcp.Close(); m_connected = false; }

private:
    bool EnsureConnected();
    /** One byte at a time until the header ends, then the length's body. */
    HttpAnswer ReadAnswer(bool head, int timeoutMs);

    uint16_t m_port;
    uint32_t m_address;
    uint32_t m_localAddress;
    RawTcpClient m_tcp;
    bool m_connected = false;
};

/** The exit status and standard output (with standard error) of a shell command. */
struct CommandResult {
    int exitCode = -1;
    std::string output;
};
CommandResult RunCommand(const std::string& command);
