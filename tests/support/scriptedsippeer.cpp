/*
 * Plays the far end of SIP over one UDP socket, and reads requests only while the test is inside
 * AnswerUntil. That loop takes a datagram, answers REGISTER and INVITE through Reply, and returns
 * the request the test waits for. A held INVITE is kept with its sender's address, so that
 * RefuseHeldInvite can send the final answer later. Replies are put together from header lines
 * copied out of the request.
 */
#include "support/scriptedsippeer.h"

#include "platform/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string Reason(int code)
{
    switch (code) {
    case 180:
        return "Ringing";
    case 200:
        return "OK";
    case 403:
        return "Forbidden";
    case 486:
        return "Busy Here";
    default:
        return "Error";
    }
}

/** The request's header line of that name with its line end; empty when it has none. */
std::string HeaderLine(const std::string& request, const std::string& name)
{
    // The line break in front keeps "To" from matching inside another header's name or value. The
    // length end - at counts the header plus its own line end, since the copy starts two
    // characters after at.
    const size_t at = request.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return {};
    const size_t end = request.find("\r\n", at + 2);
    return end == std::string::npos ? std::string() : request.substr(at + 2, end - at);
}

/** The header line with a parameter added before its line end. */
std::string WithParameter(std::string line, const std::string& parameter)
{
    // A header the request lacks arrives here empty and stays empty, so no stray parameter enters
    // the reply.
    if (line.size() >= 2)
        line.insert(line.size() - 2, parameter);
    return line;
}

} // namespace

int BindUdp(const char* address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

ScriptedSipPeer::ScriptedSipPeer(int registerCode, const char* address)
    : m_fd(BindUdp(address, 5060)), m_registerCode(registerCode)
{
}

ScriptedSipPeer::~ScriptedSipPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string ScriptedSipPeer::AnswerUntil(const std::string& method, int timeoutMs)
{
    const uint64_t end = MonotonicMs64() + uint64_t(timeoutMs);
    char buffer[8192];
    while (MonotonicMs64() < end) {
        pollfd p{m_fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at again; the call can overrun
        // it by about one slice.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0)
            continue;
        const std::string request(buffer, size_t(n));
        // Expiry 0 may stand in the Expires header or as a parameter of the contact.
        const bool unregister = request.find("\r\nExpires: 0\r\n") != std::string::npos ||
                                request.find(";expires=0") != std::string::npos;
        // A held un-REGISTER is neither answered nor counted, but the method check below can still
        // return it to the test.
        if (request.rfind("REGISTER ", 0) == 0 && !(unregister && m_holdUnregisters)) {
            Reply(request, m_registerCode, from);
            m_registers.fetch_add(1);
        } else if (request.rfind("INVITE ", 0) == 0) {
            // 180 is provisional and leaves the call ringing; 486 is final and ends the attempt.
            Reply(request, m_holdInvites ? 180 : 486, from);
            if (m_holdInvites) {
                m_heldInvite = request;
                m_heldFrom = from;
            }
        }
        // Checked after the reply, so a returned REGISTER or INVITE has already had its answer,
        // unless it was a held un-REGISTER.
        if (request.rfind(method, 0) == 0)
            return request;
    }
    return {};
}

bool ScriptedSipPeer::RefuseHeldInvite(int code)
{
    if (m_heldInvite.empty())
        return false;
    Reply(m_heldInvite, code, m_heldFrom);
    // Forgotten once refused, so a second call returns false and sends nothing.
    m_heldInvite.clear();
    return true;
}

void ScriptedSipPeer::Reply(const std::string& request, int code, const sockaddr_in& to) const
{
    std::string reply = "SIP/2.0 " + std::to_string(code) + " " + Reason(code) + "\r\n";
    // Copied unchanged, because the sender matches a response to its request by these headers.
    for (const char* name : {"Via", "From", "Call-ID", "CSeq"})
        reply += HeaderLine(request, name);
    // The tag is fixed, so the 180 and the later final answer to one INVITE carry the same one.
    reply += WithParameter(HeaderLine(request, "To"), ";tag=peer");
    if (request.rfind("REGISTER ", 0) == 0 && code == 200)
        reply += WithParameter(HeaderLine(request, "Contact"), ";expires=60");
    reply += "Content-Length: 0\r\n\r\n";
    ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}
