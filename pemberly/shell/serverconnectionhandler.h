#pragma once
// The console's side of its one connection, run by the connection thread: the update step
// (states 0-8), then the login (9 request, 10 waiting, 12 logged in with the status asked every
// second), -1 once closing. Everything received from ID 10 on is filed as a copy into the
// session's inbox; the user-interface thread decodes it (CServerConnection). After the login
// completes, the handler moves the session's outbox into its 300-entry send queue each turn.

#include "common/connectionhandler.h"
#include "common/intervaltimer.h"
#include "pemberly/shell/serverconnectionupdatesubhandler.h"
#include "pemberly/shell/sessionmailbox.h"

#include <atomic>
#include <memory>
#include <string>

enum HandlerState : int32_t {
    HANDLER_CLOSING = -1,
    HANDLER_SEND_COMPATIBILITY = 0,
    HANDLER_LOGIN = 9,
    HANDLER_LOGIN_SENT = 10,
    HANDLER_LOGGED_IN = 12,
};

/** What the login request carries. */
struct ConsoleCredentials {
    std::u16string loginName;
    std::u16string password;
    /** The password field enciphered under the connection's port (domain login). */
    bool domainLogin = false;
};

class CServerConnectionHandler : public CConnectionHandler {
public:
    static constexpr uint16_t kSendQueueEntries = 300;
    static constexpr uint32_t kStatusIntervalMs = 1000;

    CServerConnectionHandler(std::shared_ptr<CSessionMailbox> mailbox, ConsoleCredentials credentials,
                             uint32_t consoleVersion);
    ~CServerConnectionHandler() override;

    void OnConnect() override;
    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    void OnPoll() override;
    void OnDisconnect() override;
    /** The inbox is full: the server waits until the user-interface thread has taken it. */
    bool IsInputPaused() const override { return m_mailbox->IsInFull(); }

    /** Any thread: the handler state; -1 also sets the close request. */
    void SetState(int32_t state);
    int32_t GetState() const { return m_state.load(std::memory_order_acquire); }
    CServerConnectionUpdateSubHandler& Update() { return m_update; }
    /** Connection thread: queue a copy on the current output queue. */
    bool Push(uint16_t id, uint16_t parameter, const void* data, int32_t length);
    CSessionMailbox& Mailbox() { return *m_mailbox; }
    uint32_t ConsoleVersion() const { return m_consoleVersion; }
    const std::string& RemoteName() const { return m_remoteName; }

    /** The login request of the credentials; the password field enciphered for `localPort` when asked. */
    static std::vector<uint8_t> BuildLoginRequest(const ConsoleCredentials& credentials, uint16_t localPort,
                                                  int64_t unixTime);

private:
    void SendLoginRequest();
    void PollStatus();
    void PumpOutbox();

    std::shared_ptr<CSessionMailbox> m_mailbox;
    ConsoleCredentials m_credentials;
    uint32_t m_consoleVersion;
    std::atomic<int32_t> m_state{HANDLER_CLOSING};
    CMessageQueue m_sendQueue{kSendQueueEntries};
    CIntervalTimer m_statusTimer;
    CServerConnectionUpdateSubHandler m_update{*this};
};
