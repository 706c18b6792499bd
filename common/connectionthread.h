#pragma once
// Serves one TCP connection: parses incoming frames and hands them to the update service and the
// session's handler, drains the handler's output queue into frames, sends keep-alives and closes
// connections that fall silent.

#include "common/connectionbudget.h"
#include "common/connectionhandler.h"
#include "common/connectionservices.h"
#include "common/intervaltimer.h"
#include "common/ipsocket.h"
#include "common/lograte.h"
#include "common/strangerdebuglines.h"
#include "common/thread.h"
#include "platform/wakesignal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CConnectionThread : public CThread {
public:
    static constexpr uint32_t kDefaultBufferSize = 100000;
    /** Room for the handlers' work on the serving thread, yet far below the system default of 8 MiB. */
    static constexpr size_t kStackBytes = 1024 * 1024;
    static constexpr uint32_t kReceiveTimeoutMs = 3500;
    static constexpr uint32_t kKeepAliveIntervalMs = 1250;
    /**
     * The wait between turns while the handler's input is paused with no output on its way.
     * Otherwise a turn waits for input (also the rest of an incomplete frame), for room for its
     * unsent output, for the handler's queue or WakeTurn, or for the next due time of the
     * connection (keep-alive, time-outs) or of the handler.
     */
    static constexpr uint32_t kIdleTurnMs = CConnectionHandler::kPollingTurnMs;
    /** An accepted connection names an application the factory knows within this time, or is closed. */
    static constexpr uint32_t kNameDeadlineMs = 5000;
    /** Components of an update whose download progress is followed. */
    static constexpr size_t kFollowedComponents = 64;
    /**
     * Output a connection before login may leave waiting in its queue before its requests are no
     * longer read (two update blocks): it asks for no more than it reads.
     */
    static constexpr uint32_t kPreLoginOutputBytes = 32 * 1024;

    /** An accepted connection: no handler until the factory makes one. */
    CConnectionThread(CIpSocket* socket, bool ownsSocket, IConnectionServices* services);
    /**
     * An outgoing link: its creator keeps the handler, and the connected socket unless the thread
     * is to own it; the services, when given, answer the peer's update-service requests.
     */
    CConnectionThread(CIpSocket* socket, CConnectionHandler* handler, uint32_t bufferSize, bool ownsSocket = false,
                      IConnectionServices* services = nullptr);
    ~CConnectionThread() override;

    /**
     * Gives the handler the connection's addresses and application, connects it and, for another
     * buffer size, resizes the buffers at the next turn without a partial frame.
     */
    void AttachHandler(CConnectionHandler* handler, uint32_t bufferSize, bool ownsHandler);
    /** The handler factory: asks the services for a handler unless one exists or the ID is 0. */
    void CreateHandler();
    /** Keep-alives after 1250 ms without other output. */
    void StartKeepAlive() { m_keepAliveTimer.Start(kKeepAliveIntervalMs); }
    /**
     * The connection's share of the process's connection budget, given back when the connection
     * ends; should the share go to a newcomer, the connection is ended (EndSoon).
     */
    void HoldBudget(CConnectionBudget::CTicket ticket);
    /**
     * The connection's place among those not logged in, held from the accept until its session
     * logs in or it ends; should the place go to a newcomer, the connection is ended. Until it
     * names an application the factory knows, the connection has kNameDeadlineMs from its start.
     */
    void HoldPreLoginPlace(CFairShareCap::CPlace place);
    /** Until the session logs in; a handler that needs no login gives the place back as it is attached. */
    bool HoldsPreLoginPlace() const { return bool(m_preLoginPlace); }
    /**
     * A block of a component of the update (of offerBytes in all, components in number) went to
     * the peer: the block after the last one it received of that component extends its login
     * deadline (CConnectionHandler::ExtendLoginDeadline); a block asked for again does not.
     */
    void NoteUpdateBlockSent(uint16_t component, uint16_t block, size_t components, uint64_t offerBytes);
    /** A line the peer can provoke at will: held back per connection and per address (AllowPeerLine). */
    bool AllowPeerLine(uint32_t& heldBack)
    {
        return m_pHandler ? m_pHandler->AllowPeerLine(heldBack) : ::AllowPeerLine(m_peerLines, m_remoteAddress, heldBack);
    }
    /**
     * The handler's login was accepted: the connection gives back its place among those not logged
     * in and settles its budget share under the handler's credential; false when a newcomer ended
     * it before (see CConnectionHandler::SettleAcceptedLogin). On the connection's thread.
     */
    bool SettleLogin();
    /** Any thread: the connection ends at its next turn, which it takes at once. */
    void EndSoon()
    {
        SetClosing();
        m_wake.Raise();
    }
    /** Ends the connection after the current turn. */
    void SetClosing() { m_closing.store(true, std::memory_order_release); }

    void SetApplication(uint32_t applicationId, uint32_t applicationVersion);
    uint32_t GetApplicationId() const { return m_applicationId; }
    uint32_t GetApplicationVersion() const { return m_applicationVersion; }
    CConnectionHandler* GetHandler() const { return m_pHandler; }
    /** The queue through which replies reach the peer; null without a handler. */
    CMessageQueue* GetOutputQueue() const { return m_pHandler ? m_pHandler->GetOutputQueue() : nullptr; }
    const std::string& GetRemoteName() const { return m_remoteName; }
    uint32_t GetRemoteAddress() const { return m_remoteAddress; }
    uint16_t GetRemotePort() const { return m_remotePort; }
    uint32_t GetLocalAddress() const { return m_localAddress; }
    uint16_t GetLocalPort() const { return m_localPort; }
    uint32_t GetBufferSize() const { return m_bufferSize; }

    /** Connection threads whose body is running, in the whole process. */
    static int RunningCount() { return s_running.load(std::memory_order_acquire); }

protected:
    void Thread() override;

private:
    friend class CConnectionPool;

    enum class TurnEnd { Continue, Close };
    /**
     * What ends the wait after a turn: nothing (the next turn follows at once), or input on the
     * socket (forInput), room for output on it (forOutput), the wake signal or waitMs passing.
     */
    struct WaitPlan {
        bool turnNow;
        SOCKET socket;
        uint32_t waitMs;
        bool forInput;
        bool forOutput;
    };

    /** On the serving thread, before the first turn: false when the connection cannot be served. */
    bool Begin();
    /** Receives, lets the handler work and sends; Close ends the connection. */
    TurnEnd Turn();
    /** Arms the wake signal unless the next turn is due at once. */
    WaitPlan PlanWait();
    /** Closes the connection and ends the handler's session. */
    void End();

    bool AllocateBuffers(uint32_t size);
    /** Larger buffers that keep what the receive buffer holds. */
    bool GrowBuffers(uint32_t size);
    TurnEnd ReceiveAndParse();
    bool DetectForm(uint32_t received);
    void ParsePending();
    void LogKeepAlive(uint16_t parameter);
    void Discard();
    void Deliver(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length);
    void HandlerTurn();
    /** True when the output buffer held frames to send this turn. */
    bool SendQueued();
    /** Whole frames from the queue into the output buffer's free room. */
    void FillSendBuffer(CMessageQueue& queue);
    void SendKeepAliveIfDue();
    /** Sends what the socket takes of the output buffer; the rest waits there for room. */
    void Flush();
    /** Frames that the socket has not yet taken wait in the output buffer. */
    bool HasUnsentOutput() const { return m_sendOffset != m_sendLength; }
    void FollowOutputQueue();
    /** Milliseconds until the connection or its handler has timed work. */
    uint32_t NextTurnDueMs() const;
    void WaitForNextTurn();
    CWakeSignal& WakeSignal() { return m_wake; }
    bool IsInputPaused() const;
    void Finish();
    /**
     * Where the connection's debug lines go now: an accepted connection's are the strangers' until
     * its login is accepted, then its credential's (CConnectionHandler::GetDebugLineSink); a link
     * that needs no login, once its handler is attached, an outgoing one and one from a peer this
     * side configured (until it names what it is) write theirs as they come.
     */
    CDebugLineSink* DebugLineSink();
    /**
     * Sends each line where DebugLineSink says at the moment it is written: what follows within a
     * turn a handler attached or a login accepted in it is the handler's or the credential's.
     */
    class CRoutedDebugLines final : public CDebugLineSink {
    public:
        explicit CRoutedDebugLines(CConnectionThread& connection) : m_connection(connection) {}
        void TakeLine(std::string_view line) override;

    private:
        CConnectionThread& m_connection;
    };
    /** Installs DebugLineSink, as it is when the scope begins, for the calling thread while in scope. */
    class CDebugLineScope {
    public:
        explicit CDebugLineScope(CConnectionThread& connection)
        {
            if (CDebugLineSink* sink = connection.DebugLineSink())
                m_scope.emplace(*sink);
        }

    private:
        std::optional<CScopedDebugLineSink> m_scope;
    };

    std::atomic<bool> m_closing{false};
    uint32_t m_remoteAddress = 0; // network order
    uint16_t m_remotePort = 0;
    uint32_t m_localAddress = 0; // host order
    uint16_t m_localPort = 0;
    CIpSocket* m_pSocket;
    uint32_t m_applicationId = 0;
    uint32_t m_applicationVersion = 0;
    CMessageQueue* m_pOutputQueue = nullptr; // the handler's current queue, as last seen
    std::string m_remoteName;
    CConnectionHandler* m_pHandler = nullptr;
    bool m_ownsSocket;
    bool m_ownsHandler = false;
    CIntervalTimer m_receiveTimer;
    CIntervalTimer m_keepAliveTimer;
    uint32_t m_bufferSize;
    std::unique_ptr<uint8_t[]> m_receiveBuffer;
    std::unique_ptr<uint8_t[]> m_sendBuffer;
    bool m_resizePending = false;
    uint32_t m_requestedSize = 0;

    IConnectionServices* m_pServices = nullptr;
    CWakeSignal m_wake;
    int m_form = 0;
    bool m_firstRead = true;
    // The last receive filled all the room there was, or input was paused: more input may wait
    // on the socket that no new arrival reports.
    bool m_inputMayWait = false;
    // Whole frames wait in the receive buffer for a handler that paused its input.
    bool m_framesHeldBack = false;
    // The output buffer's unsent frames: [m_sendOffset, m_sendLength) of the send buffer.
    uint32_t m_sendOffset = 0;
    uint32_t m_sendLength = 0;
    // Runs while output waits for room; the peer is closed when none comes within the receive time-out.
    CIntervalTimer m_outputStallTimer;
    uint32_t m_pending = 0;
    bool m_keepAliveNow = false;
    CConnectionBudget::CTicket m_budgetTicket;
    CFairShareCap::CPlace m_preLoginPlace;
    CIntervalTimer m_nameDeadline;
    // Of each component of the update being downloaded, the block after the last one sent.
    std::vector<uint16_t> m_nextUpdateBlock;
    // Lines the peer can provoke while it has no handler.
    CLogRate m_peerLines;
    // The frame errors a peer can send without end.
    CLogRate m_frameErrors;
    // Accepted from anyone (not a link this side opened): its lines are strangers' until it logs in.
    bool m_accepted = true;
    // Accepted from a peer this side configured (IConnectionServices::IsConfiguredPeer).
    bool m_fromConfiguredPeer = false;
    CStrangerDebugLines m_strangerLines;
    CRoutedDebugLines m_routedLines{*this};

    static std::atomic<int> s_running;
};
