/*
 * Speaks HTTP/1.1 over one kept TCP connection and runs shell commands. A request is put together
 * as raw text, sent on a connection that is opened when needed, and its answer is parsed back into
 * status, headers and body. The connected flag ties the steps together: closing after a timeout or
 * a "Connection: close" clears it, so the next request connects anew.
 */
#include "support/webclient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <sys/wait.h>

namespace {

bool SameName(const std::string& a, const std::string& b)
{
    // The size check must come first: this form of std::equal reads as many characters of b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 127 may be,
               // hence the casts.
               return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
           });
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

} // namespace

std::string HttpAnswer::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (SameName(key, name))
            return value;
    return {};
}

bool HttpAnswer::HasHeader(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); });
}

uint32_t ServerTestAddress()
{
    return inet_addr("10.200.0.1");
}

WebClient::WebClient(uint16_t port, uint32_t address, uint32_t localAddress)
    : m_port(port), m_address(address), m_localAddress(localAddress)
{
}

bool WebClient::EnsureConnected()
{
    if (!m_connected)
        m_connected = m_tcp.Connect(m_port, m_address, m_localAddress);
    return m_connected;
}

HttpAnswer WebClient::Request(const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                              int timeoutMs)
{
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 10.200.0.1\r\n";
    for (const auto& [name, value] : headers)
        raw += name + ": " + value + "\r\n";
    // A POST or PUT without a body still declares a length of 0, so the server knows that nothing
    // follows.
    if (!body.empty() || method == "POST" || method == "PUT")
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    return Exchange(raw, method == "HEAD", timeoutMs);
}

HttpAnswer WebClient::Exchange(const std::string& raw, bool head, int timeoutMs)
{
    if (!EnsureConnected() || !m_tcp.Send(std::vector<uint8_t>(raw.begin(), raw.end())))
        return {};
    return ReadAnswer(head, timeoutMs);
}

HttpAnswer WebClient::ReadAnswer(bool head, int timeoutMs)
{
    HttpAnswer answer;
    std::string header;
    // Reading single bytes stops exactly at the blank line, leaving the body in the connection.
    // The timeout applies to each byte, not to the whole header.
    while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
        const std::vector<uint8_t> byte = m_tcp.Receive(1, timeoutMs);
        if (byte.empty()) {
            // Without closing, the late rest of this answer would be read as the start of the next
            // one. The status stays 0.
            Close();
            return answer;
        }
        header.push_back(char(byte[0]));
    }
    size_t lineEnd = header.find("\r\n");
    const std::string statusLine = header.substr(0, lineEnd);
    const size_t blank = statusLine.find(' ');
    // For "HTTP/1.1 404 Not Found" the first blank is at 8, and atoi reads 404 and stops at the
    // next blank.
    answer.status = blank == std::string::npos ? 0 : std::atoi(statusLine.c_str() + blank + 1);
    size_t start = lineEnd + 2;
    // The blank line that ends the header is found at start itself, which ends the loop.
    while ((lineEnd = header.find("\r\n", start)) != std::string::npos && lineEnd > start) {
        const std::string line = header.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            answer.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        start = lineEnd + 2;
    }
    const std::string length = answer.Header("Content-Length");
    // The length in an answer to HEAD describes a body that is not sent, so reading it would only
    // wait for the timeout.
    if (!head && !length.empty() && answer.status != 204) {
        const std::vector<uint8_t> body = m_tcp.Receive(size_t(std::stoul(length)), timeoutMs);
        answer.body.assign(body.begin(), body.end());
    }
    if (SameName(answer.Header("Connection"), "close"))
        Close();
    return answer;
}

CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t count;
    // The output is read to its end before pclose waits, otherwise a command with much output
    // would block on a full pipe.
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, count);
    const int status = ::pclose(pipe);
    // A shell ended by a signal has no exit status and gives -1, as a failed popen does.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
