/*
 * Carries one connection through the update step, the login and the logged-in traffic, as a state
 * machine advanced by OnPoll. States below HANDLER_LOGIN belong to the update part; then a single
 * login request goes out, and after ADMIN_LOGIN_COMPLETE each turn asks for the status when due
 * and moves outbox entries to the send queue. Received messages and the final disconnect go to the
 * user-interface side through the shared mailbox. The state is atomic because the session object
 * can also set it, to close the connection.
 */
#include "pemberly/shell/serverconnectionhandler.h"

#include "common/administrationmessages.h"
#include "common/domainloginkey.h"

#include <cstring>

CServerConnectionHandler::CServerConnectionHandler(std::shared_ptr<CSessionMailbox> mailbox,
                                                   ConsoleCredentials credentials, uint32_t consoleVersion)
    : m_mailbox(std::move(mailbox)), m_credentials(std::move(credentials)), m_consoleVersion(consoleVersion)
{
}

CServerConnectionHandler::~CServerConnectionHandler() = default;

void CServerConnectionHandler::OnConnect()
{
    CConnectionHandler::OnConnect();
    m_state.store(HANDLER_SEND_COMPATIBILITY, std::memory_order_release);
}

void CServerConnectionHandler::SetState(int32_t state)
{
    // Stored before the close is requested, so OnPoll already sends nothing more while the
    // connection goes down.
    m_state.store(state, std::memory_order_release);
    if (state == HANDLER_CLOSING)
        RequestClose();
}

bool CServerConnectionHandler::Push(uint16_t id, uint16_t parameter, const void* data, int32_t length)
{
    return m_pCurrentQueue->PushCopy(id, parameter, data, length);
}

void CServerConnectionHandler::OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length)
{
    // IDs below 10 belong to the update step and are not filed as messages here.
    if (messageId < 10) {
        m_update.OnMessage(messageId, payload, length);
        return;
    }
    // Filed before the state changes below, so a rejection is in the mailbox ahead of the
    // disconnect it causes.
    m_mailbox->PostIn({InboxKind::Message, messageId, parameter, std::vector<uint8_t>(payload, payload + length), {}});
    if (messageId == ADMIN_LOGIN_COMPLETE) {
        // From here on the console's requests go out through the session's own queue.
        m_pCurrentQueue->Clear();
        m_pCurrentQueue = &m_sendQueue;
        m_sendQueue.Enable();
        m_state.store(HANDLER_LOGGED_IN, std::memory_order_release);
    } else if (messageId == CLIENT_LOGIN_RESPONSE) {
        SetState(HANDLER_CLOSING);
    }
}

void CServerConnectionHandler::OnPoll()
{
    // Read once, so a change from the other thread cannot make one turn run two branches.
    const int32_t state = GetState();
    if (state == HANDLER_CLOSING)
        return;
    if (state < HANDLER_LOGIN)
        m_update.OnPoll();
    else if (state == HANDLER_LOGIN)
        SendLoginRequest();
    else if (state == HANDLER_LOGGED_IN) {
        PollStatus();
        PumpOutbox();
    }
}

void CServerConnectionHandler::OnDisconnect()
{
    m_sendQueue.Clear();
    CConnectionHandler::OnDisconnect();
    m_state.store(HANDLER_CLOSING, std::memory_order_release);
    // Posted as the last step, after the messages received earlier.
    m_mailbox->PostIn({InboxKind::Disconnected, 0, 0, {}, {}});
}

std::vector<uint8_t> CServerConnectionHandler::BuildLoginRequest(const ConsoleCredentials& credentials,
                                                                 uint16_t localPort, int64_t unixTime)
{
    // Zeroed first, so shorter texts are padded with zeros. Longer ones are cut to
    // kAdminLoginTextChars.
    AdminLoginRequest request{};
    std::u16string name = credentials.loginName.substr(0, kAdminLoginTextChars);
    std::u16string password = credentials.password.substr(0, kAdminLoginTextChars);
    // Lengths are in bytes, two for each UTF-16 unit: a name of 5 units copies 10.
    std::memcpy(request.loginName, name.data(), 2 * name.size());
    if (credentials.domainLogin) {
        // The local port goes into the encryption, so the field has to be built anew for each
        // connection.
        const auto field = EncryptDomainLoginField(password, localPort);
        std::memcpy(request.passwordField, field.data(), field.size());
    } else {
        std::memcpy(request.passwordField, password.data(), 2 * password.size());
    }
    request.consoleTime = unixTime;
    std::vector<uint8_t> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    return bytes;
}

void CServerConnectionHandler::SendLoginRequest()
{
    const std::vector<uint8_t> request = BuildLoginRequest(m_credentials, m_localPort, int64_t(std::time(nullptr)));
    Push(ADMIN_LOGIN_REQUEST, 0, request.data(), int32_t(request.size()));
    // Leaves HANDLER_LOGIN, so the next turn does not send the request again.
    m_state.store(HANDLER_LOGIN_SENT, std::memory_order_release);
}

void CServerConnectionHandler::PollStatus()
{
    // The timer has never run at the first turn, so the first request goes out at once.
    if (!m_statusTimer.IsExpired())
        return;
    Push(ADMIN_SYSTEM_STATUS_REQUEST, 0, nullptr, 0);
    m_statusTimer.Start(kStatusIntervalMs);
}

// An entry is removed from the outbox once the queue has accepted it. If Push refuses, the entry
// stays in front and the next turn tries it again, which keeps the order and loses nothing.
void CServerConnectionHandler::PumpOutbox()
{
    OutboxEntry entry;
    // The count limit leaves the surplus in the mailbox instead of overfilling the send queue.
    while (m_sendQueue.GetCount() < kSendQueueEntries && m_mailbox->PeekOut(entry)) {
        if (!Push(entry.id, entry.parameter, entry.payload.data(), int32_t(entry.payload.size())))
            return;
        m_mailbox->PopOut();
    }
}
