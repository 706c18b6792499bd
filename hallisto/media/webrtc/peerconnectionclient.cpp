/*
 * Speaks to a signalling server with small HTTP/1.0 GET requests on two non-blocking sockets:
 * m_control carries sign-in and sign-out, m_hangingGet waits for the server's notifications.
 * Connect only starts the sign-in; the rest happens in ProcessSockets, which the owner must keep
 * calling, since it finishes connects, sends, reads and retries. Whole responses go to
 * OnControlRead or OnHangingGetRead, which move m_state on and call the observer from inside that
 * call. No lock guards the state, so calls must not overlap.
 */
#include "hallisto/media/webrtc/peerconnectionclient.h"

#include "hallisto/media/webrtc/webrtclog.h"
#include "platform/clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kRetryDelayMs = 2000;

// The format must hold exactly one int conversion, because it reaches snprintf unchecked by the
// compiler. The fixed request texts used here, with an ID of at most 11 characters, fit the buffer
// easily.
std::string FormatRequest(const char* format, int value)
{
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

PeerConnectionClient::PeerConnectionClient() = default;

// Closes the sockets directly, so destruction signs nothing out and raises no observer call.
PeerConnectionClient::~PeerConnectionClient()
{
    CloseSocket(m_control);
    CloseSocket(m_hangingGet);
}

bool PeerConnectionClient::Connect(const std::string& server, uint16_t port, const std::string& clientName)
{
    if (m_state != NOT_CONNECTED || server.empty() || clientName.empty())
        return false;
    m_serverAddress = server;
    m_serverPort = port;
    m_clientName = clientName;
    DoConnect();
    // True means that the attempt is under way, not that the server has accepted it; that is told
    // later by OnSignedIn.
    return m_state == SIGNING_IN;
}

void PeerConnectionClient::DoConnect()
{
    char request[1024];
    std::snprintf(request, sizeof request, "GET /sign_in?%s HTTP/1.0\r\n\r\n", m_clientName.c_str());
    m_onConnectData = request;
    // Only a failure known at once ends here: a bad address, no socket or a connect that fails
    // immediately. A refusal that arrives later is found by ProcessSockets and leads to a retry
    // instead.
    if (!ConnectSocket(m_control, m_onConnectData)) {
        Close();
        if (m_observer)
            m_observer->OnServerConnectionFailure();
        return;
    }
    m_onConnectData.clear();
    m_state = SIGNING_IN;
}

// Replaces whatever the connection was doing, then starts a new connect and leaves the request in
// outgoing until the socket is writable. The request must not be the connection's own outgoing
// string, which CloseSocket empties first.
bool PeerConnectionClient::ConnectSocket(Connection& connection, const std::string& request)
{
    CloseSocket(connection);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_serverPort);
    if (inet_pton(AF_INET, m_serverAddress.c_str(), &address.sin_addr) != 1)
        return false;
    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0)
        return false;
    connection.outgoing = request;
    connection.connecting = true;
    // EINPROGRESS is the usual result on a non-blocking socket. The real outcome is read through
    // SO_ERROR in ProcessSockets.
    if (connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        CloseSocket(connection);
        return false;
    }
    return true;
}

void PeerConnectionClient::CloseSocket(Connection& connection)
{
    if (connection.fd >= 0)
        ::close(connection.fd);
    connection.fd = -1;
    connection.connecting = false;
    connection.outgoing.clear();
}

// Returns to the state before Connect without telling the observer; callers raise their event
// afterwards. Clearing m_pendingClose keeps a later FinishPendingClose from reporting the same end
// a second time.
void PeerConnectionClient::Close()
{
    CloseSocket(m_control);
    CloseSocket(m_hangingGet);
    m_onConnectData.clear();
    m_peers.clear();
    m_retryAtMs = 0;
    m_pendingClose = nullptr;
    m_ownId = -1;
    m_state = NOT_CONNECTED;
}

// Sign-in and sign-out also use the control socket but do not count, since m_state is not
// CONNECTED during them.
bool PeerConnectionClient::IsSending() const
{
    return m_state == CONNECTED && m_control.fd >= 0;
}

bool PeerConnectionClient::SendSignOut()
{
    if (m_state == NOT_CONNECTED || m_state == SIGNING_OUT)
        return true;
    // Dropping the wait first means that no further notifications are read. If the control socket
    // is still busy, the sign-out request waits for its response, as connecting now would cut that
    // exchange off.
    CloseSocket(m_hangingGet);
    if (m_control.fd < 0)
        SignOutNow();
    else
        m_state = SIGNING_OUT_WAITING;
    return true;
}

void PeerConnectionClient::SignOutNow()
{
    m_state = SIGNING_OUT;
    if (m_ownId != -1)
        ConnectSocket(m_control, FormatRequest("GET /sign_out?peer_id=%i HTTP/1.0\r\n\r\n", m_ownId));
}

// One pass: a due retry, then a poll of the open sockets, then connect results, sending and
// reading for each one that is ready.
void PeerConnectionClient::ProcessSockets(int timeoutMs)
{
    if (m_retryAtMs != 0 && MonotonicMs64() >= m_retryAtMs) {
        m_retryAtMs = 0;
        DoConnect();
    }
    Connection* connections[2] = {&m_control, &m_hangingGet};
    pollfd polls[2];
    int count = 0;
    Connection* polled[2];
    for (Connection* connection : connections) {
        if (connection->fd < 0)
            continue;
        // POLLOUT is asked for only while connecting or with bytes left to send. An idle socket is
        // nearly always writable and would make each poll return at once.
        polls[count] = {connection->fd, short(POLLIN | (connection->connecting || !connection->outgoing.empty() ? POLLOUT : 0)), 0};
        polled[count++] = connection;
    }
    if (count == 0) {
        // With no socket to poll, the sleep keeps the caller's loop from spinning, for instance
        // while a retry is pending.
        SleepMs(uint32_t(std::max(timeoutMs, 0)));
        return;
    }
    if (poll(polls, nfds_t(count), timeoutMs) <= 0)
        return;
    for (int i = 0; i < count; ++i) {
        Connection& connection = *polled[i];
        // Handling the first connection may have closed or reopened the second, whose poll result
        // then belongs to a socket that is gone.
        if (connection.fd != polls[i].fd)
            continue;
        if (connection.connecting && (polls[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                OnClose(connection, error);
                continue;
            }
            connection.connecting = false;
        }
        if (!connection.connecting && !connection.outgoing.empty()) {
            const ssize_t sent = send(connection.fd, connection.outgoing.data(), connection.outgoing.size(), MSG_NOSIGNAL);
            // A partial send leaves the rest in outgoing, which makes the next pass ask for
            // POLLOUT again.
            if (sent > 0)
                connection.outgoing.erase(0, size_t(sent));
        }
        if (polls[i].revents & (POLLIN | POLLHUP))
            OnRead(connection);
    }
}

void PeerConnectionClient::OnRead(Connection& connection)
{
    if (&connection == &m_control)
        OnControlRead();
    else
        OnHangingGetRead();
}

// Drains the socket into the buffer, which keeps its bytes between calls until the response is
// whole; the caller clears it after use. With the header end at 80 and a content length of 5, the
// response is complete from 80 + 4 + 5 = 89 bytes on.
bool PeerConnectionClient::ReadIntoBuffer(Connection& connection, std::string& buffer, size_t& contentLength)
{
    char block[65535];
    bool ended = false;
    for (;;) {
        const ssize_t got = recv(connection.fd, block, sizeof block, 0);
        if (got > 0) {
            buffer.append(block, size_t(got));
            continue;
        }
        ended = got == 0;
        break;
    }
    bool complete = false;
    const size_t eoh = buffer.find("\r\n\r\n");
    if (eoh != std::string::npos) {
        WebrtcLog::Info("Headers received");
        std::string length;
        if (GetHeaderValue(buffer, eoh, "\r\nContent-Length: ", length)) {
            contentLength = std::strtoul(length.c_str(), nullptr, 10);
            if (buffer.size() >= eoh + 4 + contentLength) {
                complete = true;
                std::string connectionHeader;
                if (GetHeaderValue(buffer, eoh, "\r\nConnection: ", connectionHeader) && connectionHeader == "close")
                    ended = true;
            }
        } else {
            WebrtcLog::Error("No content length field specified by the server.");
        }
    }
    // The socket is closed now, but for a whole response OnClose is put off through
    // m_pendingClose, so that the caller handles the content before the close is acted on.
    if (ended) {
        CloseSocket(connection);
        if (!complete)
            OnClose(connection, 0);
        else
            m_pendingClose = &connection;
    }
    return complete;
}

void PeerConnectionClient::OnControlRead()
{
    size_t contentLength = 0;
    if (!ReadIntoBuffer(m_control, m_controlData, contentLength))
        return;
    int peerId = -1;
    size_t eoh = 0;
    if (ParseServerResponse(m_controlData, contentLength, peerId, eoh)) {
        if (m_ownId == -1) {
            m_ownId = peerId;
            const std::string body = m_controlData.substr(eoh + 4, contentLength);
            size_t position = 0;
            // One entry per line, the last with or without a newline. For "a,3,1\nb,4,1" and own
            // ID 4, the first pass takes positions 0 to 5 and reports peer 3, the second starts at
            // 6 and skips our own entry, and position 12 ends the loop.
            while (position < body.size()) {
                size_t end = body.find('\n', position);
                if (end == std::string::npos)
                    end = body.size();
                std::string name;
                int id = -1;
                bool connected = false;
                if (ParseEntry(body.substr(position, end - position), name, id, connected) && id != m_ownId) {
                    m_peers[id] = name;
                    if (m_observer)
                        m_observer->OnPeerConnected(id, name);
                }
                position = end + 1;
            }
            if (m_observer)
                m_observer->OnSignedIn();
        } else if (m_state == SIGNING_OUT) {
            Close();
            if (m_observer)
                m_observer->OnDisconnected();
        } else if (m_state == SIGNING_OUT_WAITING) {
            SignOutNow();
        }
    } else {
        Close();
        if (m_observer)
            m_observer->OnDisconnected();
    }
    m_controlData.clear();
    FinishPendingClose();
    // Reached in this state only after a good sign-in, since a failed one has gone through Close.
    // OnSignedIn is therefore raised before the state becomes CONNECTED.
    if (m_state == SIGNING_IN) {
        m_state = CONNECTED;
        ConnectSocket(m_hangingGet, FormatRequest("GET /wait?peer_id=%i HTTP/1.0\r\n\r\n", m_ownId));
    }
}

void PeerConnectionClient::OnHangingGetRead()
{
    WebrtcLog::Info("PeerConnectionClient::OnHangingGetRead");
    size_t contentLength = 0;
    if (!ReadIntoBuffer(m_hangingGet, m_notificationData, contentLength))
        return;
    int peerId = -1;
    size_t eoh = 0;
    if (ParseServerResponse(m_notificationData, contentLength, peerId, eoh)) {
        const std::string body = m_notificationData.substr(eoh + 4, contentLength);
        if (peerId == m_ownId) {
            std::string name;
            int id = -1;
            bool connected = false;
            if (ParseEntry(body, name, id, connected)) {
                if (connected) {
                    m_peers[id] = name;
                    if (m_observer)
                        m_observer->OnPeerConnected(id, name);
                } else {
                    m_peers.erase(id);
                    if (m_observer)
                        m_observer->OnPeerDisconnected(id);
                }
            }
        } else if (m_observer) {
            if (body == "BYE")
                m_observer->OnPeerDisconnected(peerId);
            else
                m_observer->OnMessageFromPeer(peerId, body);
        }
    } else {
        Close();
        if (m_observer)
            m_observer->OnDisconnected();
    }
    m_notificationData.clear();
    FinishPendingClose();
    // Each response uses up one wait request. OnClose may already have opened the next one through
    // FinishPendingClose, hence the test of the descriptor.
    if (m_hangingGet.fd < 0 && m_state == CONNECTED)
        ConnectSocket(m_hangingGet, FormatRequest("GET /wait?peer_id=%i HTTP/1.0\r\n\r\n", m_ownId));
}

void PeerConnectionClient::FinishPendingClose()
{
    Connection* closed = m_pendingClose;
    m_pendingClose = nullptr;
    // A descriptor that is open again means that the handler has reused the connection, as
    // SignOutNow does for a waiting sign-out; OnClose would close that new request.
    if (closed && closed->fd < 0)
        OnClose(*closed, 0);
}

// A refused control connect is retried, while a refused wait ends the session. Otherwise a closed
// wait is reopened while CONNECTED, and a closed control connection is reported as OnMessageSent,
// with 0 for an ordinary end.
void PeerConnectionClient::OnClose(Connection& connection, int error)
{
    WebrtcLog::Info("PeerConnectionClient::OnClose");
    CloseSocket(connection);
    if (error == ECONNREFUSED) {
        if (&connection == &m_control) {
            WebrtcLog::Warning("Connection refused; retrying in 2 seconds");
            m_retryAtMs = MonotonicMs64() + kRetryDelayMs;
        } else {
            Close();
            if (m_observer)
                m_observer->OnDisconnected();
        }
        return;
    }
    if (&connection == &m_hangingGet) {
        if (m_state == CONNECTED)
            ConnectSocket(m_hangingGet, FormatRequest("GET /wait?peer_id=%i HTTP/1.0\r\n\r\n", m_ownId));
    } else if (m_observer) {
        m_observer->OnMessageSent(error);
    }
}

// Reads the number after the first blank: "HTTP/1.0 200 OK" gives 200, and text without a blank
// gives -1.
int PeerConnectionClient::GetResponseStatus(const std::string& response)
{
    const size_t blank = response.find(' ');
    return blank == std::string::npos ? -1 : std::atoi(response.c_str() + blank + 1);
}

bool PeerConnectionClient::ParseServerResponse(const std::string& response, size_t, int& peerId, size_t& eoh)
{
    if (GetResponseStatus(response) != 200) {
        WebrtcLog::Error("Received error from server");
        return false;
    }
    eoh = response.find("\r\n\r\n");
    std::string pragma;
    peerId = GetHeaderValue(response, eoh, "\r\nPragma: ", pragma) ? std::atoi(pragma.c_str()) : -1;
    return true;
}

// Reads "name,id,connected": "a,3,1" gives a, 3 and true, and "a,3" gives false for the missing
// flag. An entry with no comma or an empty name is refused.
bool PeerConnectionClient::ParseEntry(const std::string& entry, std::string& name, int& id, bool& connected)
{
    const size_t first = entry.find(',');
    if (first == std::string::npos || first == 0)
        return false;
    name = entry.substr(0, first);
    id = std::atoi(entry.c_str() + first + 1);
    const size_t second = entry.find(',', first + 1);
    connected = second != std::string::npos && std::atoi(entry.c_str() + second + 1) != 0;
    return true;
}

// The header text is passed with its leading line break, so that it matches only at the start of a
// line. A match at or past eoh lies in the body and is ignored; the last header's value ends at
// eoh itself.
bool PeerConnectionClient::GetHeaderValue(const std::string& data, size_t eoh, const char* header, std::string& value)
{
    const size_t found = data.find(header);
    if (found == std::string::npos || found >= eoh)
        return false;
    const size_t start = found + std::char_traits<char>::length(header);
    const size_t end = data.find("\r\n", start);
    value = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}
