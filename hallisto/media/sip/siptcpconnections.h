#pragma once
// The SIP server's TCP connections, which libre accepts and closes on its own: each takes a share
// of the connection budget as it is accepted (refused when its address holds its share), is held
// by a SIP account ("sip:<user>", at most kSettledConnectionsPerAccount of them) once it has
// carried a request whose credentials were accepted, is ended when it stays idle, and gives its
// share back when libre closes it. A connection held by a REGISTER is held while the account's
// registration lasts; one held by another request, to its end. Either goes back among the
// anonymous at once when the account's rights go (the user store revokes "sip:<user>"). libre 1.1.0 tells nobody of
// the connections it accepts, so the listening socket's accept and the connections' close are
// caught on their way to the C library; everything else passes through untouched. The connections
// the stack opens itself while the proxy handles a request or an answer are caught at their
// connect: counted for that requester, refused beyond its bounds, and closed when idle. On the
// stack's own thread a connect that no Opener charges is refused, so no path opens one unbounded.

#include "common/credentialkey.h"

#include <cstdint>
#include <memory>
#include <string>

struct sip;

class CSipTcpConnections {
public:
    /** Connections one address may hold; the server's own lines (from its own address) are not counted. */
    static constexpr int kConnectionsPerAddress = 128;
    /**
     * Bytes of a message a connection has begun that the stack keeps until it ends (libre 1.1.0's
     * own bound, TCP_BUFSIZE_MAX, which this figure states, not sets): a connection that sends
     * more without ending the message is closed by the stack. Some 64 KB resident per connection
     * holding that much (bench/sipreceivememory.sh).
     */
    static constexpr int kUnfinishedMessageBytes = 65536;
    /** A connection that has not sent a whole SIP message by then is closed. */
    static constexpr uint32_t kFirstMessageMs = 10000;
    /**
     * A connection quiet this long after its last whole SIP message is closed: the longest
     * registration (7200 s) and a minute, so a phone that keeps its registration over the
     * connection (REGISTER within its expiry, CRLF keep-alives between or none) keeps it. The
     * stack's own idle timer of a connection (900 s in libre 1.1.0) runs this long too.
     */
    static constexpr uint32_t kIdleMs = 7'260'000;
    /**
     * Connections the system holds ready to accept: libre listens with a queue of 5, which a few
     * hosts connecting at once overflow, and each connection dropped from it waits a second or more
     * before it tries again.
     */
    static constexpr int kAcceptBacklog = 1024;
    /** Descriptors above this are not tracked: a connection numbered beyond it is refused. */
    static constexpr int kMaxDescriptor = 65536;
    /**
     * Connections one SIP account holds that no newcomer may end (a phone and a few reconnections);
     * its further connections are anonymous however many addresses it uses.
     */
    static constexpr int kSettledConnectionsPerAccount = 4;

    /**
     * Connections the proxy opens itself (to the hosts of requests it forwards over TCP, or back to
     * a sender for an answer) for one credential's requests; the server's own lines are not counted.
     */
    static constexpr int kOpenedPerCredential = 16;
    /**
     * Of a credential's, those its requests may hold that only their UDP source charges to it (the
     * address and port its device registered from, which anyone may forge) or their dialog's route
     * (which the dialog's far end sends on): a forger of the device's source, or the far end of a
     * call it made, leaves the rest to its proven requests (its accepted credentials, its own
     * connection).
     */
    static constexpr int kOpenedBySourcePerCredential = 8;
    /**
     * … for the requests of one address that no proof stands behind (strangers', and those only
     * their UDP source charges to a credential): a stranger at a phone's address leaves its proven
     * requests all of their credential's.
     */
    static constexpr int kOpenedPerAddress = 64;
    /** … in all. */
    static constexpr int kOpenedTotal = 512;
    /**
     * Part of them that requests no proof stands behind may hold (answers to strangers whose own
     * connection is gone, requests only their UDP source charges to a credential), so that
     * strangers and forgers of many phones' sources never take those that proven requests need.
     */
    static constexpr int kOpenedWithoutCredentialPercent = 75;
    /** A connection the proxy opened is closed once no message went either way over it for this long. */
    static constexpr uint32_t kOpenedIdleMs = 180000;

    /**
     * On the loop's thread, while it lives: a connection the stack opens is counted for this
     * requester (a PeerAddressKey and a credential, empty for none; `bySource` when only the
     * request's UDP source or its dialog's route tells the credential), and refused beyond its bounds.
     */
    class Opener {
    public:
        /** For the server's own lines, which their configuration bounds: their connections are not counted. */
        struct ServerLines {};

        Opener(std::string address, std::string credential = {}, bool bySource = false);
        explicit Opener(ServerLines);
        ~Opener();
        Opener(const Opener&) = delete;
        Opener& operator=(const Opener&) = delete;
        /** The requester of the innermost live Opener of this thread: its credential was accepted, or told by its source. */
        static void SetCredential(const std::string& credential, bool bySource = false);
        /**
         * Whether a connection was refused since the last call, for the innermost live Opener;
         * `proofMayHelp` (if given) tells whether only bounds of the requests no proof stands behind refused it.
         */
        static bool TakeRefusal(bool* proofMayHelp = nullptr);

        std::string address;
        std::string credential;
        bool bySource = false;
        bool serverLines = false;
        bool refused = false;
        bool proofMayHelp = false;   // refused only as told by its source: its proof would open it

    private:
        Opener* m_outer = nullptr;
    };

    CSipTcpConnections();
    ~CSipTcpConnections();
    CSipTcpConnections(const CSipTcpConnections&) = delete;
    CSipTcpConnections& operator=(const CSipTcpConnections&) = delete;

    /**
     * On the loop's thread, once the stack's TCP transport listens: takes over admitting its
     * connections. False when the listening socket cannot be found or another stack holds it.
     */
    bool Start(struct sip* stack);
    /** On the loop's thread, after the stack closed: gives back what is still held. */
    void Stop();
    /** From the stack's trace handler, for each whole message received: its connection was active. */
    static void Received(bool overTcp, const struct sa* source);
    /** From the stack's trace handler, for each message sent: a connection the proxy opened was active. */
    static void Sent(bool overTcp, const struct sa* destination);
    /**
     * On the loop's thread, for a request other than REGISTER whose credentials of the user were
     * accepted: the account holds its connection until the connection ends or the account's rights go.
     * The account's payer (SipUserEntry::payer) pays for it among the settled connections.
     */
    static void Authenticated(bool overTcp, const struct sa* source, const std::string& user, const std::string& payer);
    /**
     * On the loop's thread, for a REGISTER of the user that the registrar took: the account holds
     * its connection for the seconds its registration lasts (0: it ended), unless another request
     * of the account holds it already.
     */
    static void Registered(bool overTcp, const struct sa* source, const std::string& user, const std::string& payer,
                           uint32_t seconds);
    /**
     * On the loop's thread: the SIP account holding the connection the source's messages come over
     * (Authenticated, or Registered while its registration lasts); empty for none. A connection
     * cannot be forged, so its later requests count for that account as proven.
     */
    static std::string AccountOf(bool overTcp, const struct sa* source);
    /**
     * On the loop's thread: whether a connection to or from the peer (address and port) is open,
     * as the stack finds one to send over; true when connections are not tracked.
     */
    static bool IsOpen(const struct sa* peer);
    /** The credential that names the account in the connection budget. */
    static std::string CredentialOf(const std::string& user) { return CCredentialKey::SipAccount(user); }

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
