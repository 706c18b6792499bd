#pragma once
// The session logic of one TCP peer: the connection thread owns the socket and the framing and
// calls these operations; the handler decides what messages mean and queues what to send.

#include "common/intervaltimer.h"
#include "common/lograte.h"
#include "common/messagequeue.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CConnectionThread;
class CDebugLineSink;
class CWakeSignal;

class CConnectionHandler {
public:
    static constexpr uint16_t kOwnQueueEntries = 50;
    /** A peer that must log in does so within this time of announcing its application, or is closed. */
    static constexpr uint32_t kLoginDeadlineMs = 5000;
    /** The longest a kept login request adds to the time before login. */
    static constexpr uint32_t kHeldLoginAllowanceMs = 25000;
    /** The slowest download of an update that still extends the login deadline: a block a second. */
    static constexpr uint32_t kSlowestDownloadBytesPerSecond = 16 * 1024;

    CConnectionHandler();
    virtual ~CConnectionHandler() = default;
    CConnectionHandler(const CConnectionHandler&) = delete;
    CConnectionHandler& operator=(const CConnectionHandler&) = delete;

    /** Names the peer, enables the output queue and marks the session connected. Overrides call it first. */
    virtual void OnConnect();
    /** Every received message except keep-alives. */
    virtual void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) = 0;
    /** Once per connection-thread turn, after the received frames. */
    virtual void OnPoll() {}
    /** Right after OnPoll, before the output queue is sent. */
    virtual void OnIdle() {}

    /** NextTurnDueMs of a handler that has nothing timed. */
    static constexpr uint32_t kNoTurnDue = UINT32_MAX;
    /** The turn period of handlers that look at their state instead of being woken. */
    static constexpr uint32_t kPollingTurnMs = 10;
    /**
     * The longest the connection thread may wait (for input, output or WakeTurn) before the
     * handler's next turn. By default the handler looks at its state every kPollingTurnMs; a
     * handler whose other threads call WakeTurn after each change it acts on returns the time to
     * its own next timed work, or kNoTurnDue.
     */
    virtual uint32_t NextTurnDueMs() const { return kPollingTurnMs; }
    /** Any thread: the handler's connection thread takes a turn at once. */
    void WakeTurn();
    /**
     * True while the handler can take no more messages: the thread leaves the socket unread, so
     * that TCP holds the peer back, and the peer is not timed out meanwhile.
     */
    virtual bool IsInputPaused() const { return false; }
    /** Empties and disables the output queue and points it back at the own queue. Overrides call it last. */
    virtual void OnDisconnect();

    /** Any thread: the connection thread closes the connection on its next turn, which it takes at once. */
    void RequestClose()
    {
        m_closeRequest.store(true, std::memory_order_release);
        WakeTurn();
    }
    bool IsCloseRequested() const { return m_closeRequest.load(std::memory_order_acquire); }
    bool IsConnected() const { return m_connected.load(std::memory_order_acquire); }
    /** The queue the connection thread drains. */
    CMessageQueue* GetOutputQueue() const { return m_pCurrentQueue; }
    /** The connection's receive time-out this handler asks for; 0 keeps the transport's own. */
    uint32_t GetReceiveTimeout() const { return m_receiveTimeout; }
    const std::string& GetRemoteName() const { return m_remoteName; }
    uint32_t GetApplicationId() const { return m_applicationId; }
    uint32_t GetApplicationVersion() const { return m_applicationVersion; }

    /**
     * The handler factory, for a session that must log in: starts the login deadline; the buffer
     * size the session gets once it has logged in.
     */
    void AwaitLogin(uint32_t bufferSizeAfterLogin);
    /**
     * A download of the update the peer was offered made progress (a block it had not received):
     * the login deadline starts again, though never beyond kLoginDeadlineMs and the time the whole
     * offer of offerBytes takes at kSlowestDownloadBytesPerSecond, counted from AwaitLogin.
     */
    void ExtendLoginDeadline(uint64_t offerBytes);
    /**
     * The server keeps the peer's login request for its turn (the login throttle), due in dueMs:
     * the login deadline starts again and falls kLoginDeadlineMs after that turn, so that no
     * deadline ends a connection whose request still waits, though never beyond kLoginDeadlineMs
     * and kHeldLoginAllowanceMs more, counted from AwaitLogin, so that requests sent or put off
     * again and again hold no place for ever.
     */
    void ExtendLoginDeadlineForHeldLogin(uint32_t dueMs);
    /** The login deadline passed without a login. */
    bool IsLoginOverdue() const { return m_awaitingLogin && m_loginDeadline.IsExpired(); }
    /** Milliseconds until the login deadline; kNoTurnDue once logged in or without one. */
    uint32_t LoginDeadlineDueMs() const { return m_awaitingLogin ? m_loginDeadline.Remaining() : kNoTurnDue; }
    /** A session that must log in and has not yet. */
    bool IsAwaitingLogin() const { return m_awaitingLogin; }
    /** The session that had to log in has done so. */
    bool HasLoggedIn() const { return m_loginDone; }
    /**
     * The credential whose live session holds the connection (see CConnectionBudget), with the
     * most connections it may hold settled in bound; empty while none does (before login).
     */
    virtual std::string GetSettlingCredential(int& bound) const
    {
        bound = 0;
        return {};
    }
    /**
     * Who pays for that credential in the connections all labels' credentials settle (see
     * CConnectionBudget::CTicket::Settle); empty: the credential itself.
     */
    virtual std::string GetSettlingPayer() const { return {}; }
    /**
     * Where the session's debug lines go once it has logged in: its credential's budget, or
     * strangers (its connection's share among those not logged in) while it is logged out again
     * without leaving; null: written as they come.
     */
    virtual CDebugLineSink* GetDebugLineSink(CDebugLineSink* strangers) const
    {
        (void)strangers;
        return nullptr;
    }
    /**
     * A line the peer can provoke at will (before login above all): written when neither this
     * connection's rate nor its address's holds it back (AllowPeerLine).
     */
    bool AllowPeerLine(uint32_t& heldBack) { return ::AllowPeerLine(m_peerLines, m_remoteAddress, heldBack); }
    /** The buffer size the session asks for now; 0 for no change. */
    uint32_t GetRequestedBufferSize() const { return m_requestedBufferSize; }

protected:
    /** The peer has logged in: its connection leaves those not logged in and gets its full buffers. */
    void LoginCompleted();
    /**
     * A login was accepted (GetSettlingCredential names it now): before anything of it is answered,
     * the connection leaves those not logged in and settles under the credential, so that no
     * newcomer ends it after the acceptance. False when a newcomer took its place before: the
     * connection is ending, and the login is not to be answered.
     */
    bool SettleAcceptedLogin();
    /** Starts the login deadline again, intervalMs from now but at most boundMs after AwaitLogin. */
    void RestartLoginDeadlineWithin(uint64_t boundMs, uint64_t intervalMs = kLoginDeadlineMs);

    std::string m_remoteName;            // "a.b.c.d:port"
    CMessageQueue* m_pCurrentQueue;      // own queue unless a subclass redirects it
    uint32_t m_remoteAddress = 0;        // network order
    uint16_t m_remotePort = 0;
    uint32_t m_localAddress = 0;         // host order
    uint16_t m_localPort = 0;
    uint32_t m_applicationId = 0;
    uint32_t m_applicationVersion = 0;   // packed
    int32_t m_status = -1;               // for subclasses
    CMessageQueue m_ownQueue;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closeRequest{false};
    uint32_t m_receiveTimeout = 0;       // ms, 0 = none

private:
    friend class CConnectionThread;

    /** The connection thread's: its wake-up while it serves this handler, else null. */
    void SetTurnSignal(CWakeSignal* signal);

    bool m_awaitingLogin = false;
    bool m_loginDone = false;
    CIntervalTimer m_loginDeadline;
    CIntervalTimer m_sinceAwaitLogin;
    CLogRate m_peerLines;
    uint32_t m_bufferSizeAfterLogin = 0;
    uint32_t m_requestedBufferSize = 0;
    // Held while WakeTurn uses the signal, so that once it is cleared no other thread still does.
    std::mutex m_turnSignalLock;
    CWakeSignal* m_pTurnSignal = nullptr;
    /** The connection thread serving the handler, on that thread only; null when none does. */
    CConnectionThread* m_pConnection = nullptr;
};

/** "a.b.c.d:port" of an address in network order and a port in host order. */
std::string FormatRemoteName(uint32_t addressNet, uint16_t port);
