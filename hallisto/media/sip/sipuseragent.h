#pragma once
// The SIP stack of one SIP line: it registers the line's address of record (digest, outbound
// proxy as route), places and answers the line's one call at a time and ends it, and un-registers
// at shutdown. It runs only on the line's thread, inside Process; the stack itself stays in the
// .cpp file.

#include "common/lograte.h"
#include "hallisto/media/sip/siphandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CSipUserAgent {
public:
    static constexpr uint32_t kProcessMs = 5;
    static constexpr uint32_t kShutdownWaitMs = 5000;
    /** The prefix character, 50 characters of user name, the terminator. */
    static constexpr size_t kInternalUserNameChars = 52;

    struct StartParameters {
        uint32_t localAddress = 0;   // first dotted number in the lowest-order byte
        uint32_t proxyAddress = 0;
        uint16_t sipPort = 5060;
        uint32_t stunAddress = 0;
        uint16_t stunPort = 3478;
        std::string host;
        std::string sipUser;
        std::string authUser;        // empty: the SIP user
        std::string password;
        char prefix = 0;             // internal user-name prefix of a SIP client, else 0
        bool useOutboundProxy = false;
        bool callsFromRegistrarOnly = false;   // INVITEs and requests outside a call from the registrar or proxy only
        uint8_t transport = 0;       // 0 UDP, anything else TCP
    };

    CSipUserAgent();
    ~CSipUserAgent();
    CSipUserAgent(const CSipUserAgent&) = delete;
    CSipUserAgent& operator=(const CSipUserAgent&) = delete;

    /** Builds the stack on this thread and sends the first REGISTER; false when the stack could not start. */
    bool Start(const StartParameters& parameters);
    /**
     * One turn of the line's loop: serves the stack's sockets and timers until one of them changes
     * the handler's state, the line's loop is woken (CLibreLoop::Wake) or maxMs passes.
     */
    void Process(uint32_t maxMs = kProcessMs);
    /** Starts an outgoing INVITE; the display name (may be empty) goes into P-Asserted-Identity and Remote-Party-ID. */
    bool Invite(const std::string& targetUri, const std::string& displayName);
    /** Answers the incoming call that waits, with the negotiated codec. */
    bool AnswerIncomingCall();
    /** Ends the call or call attempt, whatever its state. */
    void EndSession();
    /** Un-registers (within the bounded wait) and frees the stack. */
    void Shutdown();
    bool IsStarted() const { return m_impl != nullptr; }

    CSipHandler& GetHandler() { return m_handler; }

    // Filled by the line before Start and before each call wait.
    bool m_bSendSdpWithInvite = false;
    uint16_t m_usRegistrationExpiration = 60;
    uint16_t m_usSessionExpiration = 0;
    std::string m_szUserAgent;
    /**
     * Set by the line before Start: runs a change of the line's internal user (its addition at
     * Start, its erasure at Shutdown) only while the line is still its client's current line, and
     * tells whether it ran. A device's lines share one internal user name: a line that ends after a
     * newer line of its client started leaves that line's user alone. Unset: every change runs.
     */
    std::function<bool(const std::function<void()>&)> m_whileCurrentLine;

    // Set by Start.
    std::string m_szInternalUserName;
    std::string m_szLineName;
    uint8_t m_ucTransport = 0;
    std::string m_szAssertedIdentity;
    std::string m_szRemotePartyId;

    struct Impl;

private:
    /** The change, through m_whileCurrentLine when set. */
    void WhileCurrentLine(const std::function<void()>& change);

    CSipHandler m_handler;
    std::unique_ptr<Impl> m_impl;
    // A registered device's new contact ends the line's session as often as it likes: its notes of
    // that are held back, the line's own so that no other line's are.
    CLogRate m_endedRate;
};

/** A display name as a quoted-string's content: control characters dropped, '"' and '\' escaped. */
std::string EscapeDisplayName(std::string_view name);
