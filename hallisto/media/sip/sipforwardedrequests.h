#pragma once
// The requests the proxy forwards statefully, from when they go onwards to their end: each holds a
// server transaction towards the caller, a client one onwards, its own copy of the request
// (HeldRequest) and its requester's forwarding slots, and passes each answer back. An INVITE is
// cancelled onwards at its time unless a final answer came first (Timer C from its last provisional
// answer, and never after its longest ringing), under one timer for the soonest: a timer each would
// make every other timer of the stack walk past thousands of them. The INVITEs answered 2xx are
// remembered a while, as that answer's retransmissions outlive the client transaction and are passed
// on statelessly. Part of the thin wrapper over libre, on the proxy's loop.

#include "hallisto/media/sip/sipforwardslots.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CLogRate;
class CSipLog;
struct mbuf;
struct sip;
struct sip_hdr;
struct sip_msg;
struct uri;

class CSipForwardedRequests {
public:
    /** A forwarded INVITE's 2xx is retransmitted for 64 x T1 after it was first sent: its copies are passed on that long. */
    static constexpr uint64_t kAnsweredInviteSeconds = 64;
    /** Answered INVITEs remembered at most, the oldest going first. */
    static constexpr size_t kMaxAnsweredInvites = 4096;

    /** Who a forwarded request counts for: its slots, and the connections the stack opens for it. */
    struct Requester {
        std::string address;      // the address its holdings count for (RequesterKey)
        std::string credential;   // the account it is charged to; empty for none
        CSipForwardSlots::Proof proof = CSipForwardSlots::Proof::Proven;   // what tells the credential
        size_t slots = 1;         // for what the request holds
        bool holdsSlots = false;  // false for the server's own lines, which the lines bound
    };
    /** A Record-Route value of a response as it is passed back to the caller. */
    using RecordRouteRewriter = std::function<std::string(const struct sip_hdr* header, const struct sip_msg* response)>;

    CSipForwardedRequests(CSipForwardSlots& slots, CSipLog& log, CLogRate& logRate, uint64_t timerCMs,
                          uint64_t longestRingingMs, RecordRouteRewriter rewriter);
    ~CSipForwardedRequests();
    CSipForwardedRequests(const CSipForwardedRequests&) = delete;
    CSipForwardedRequests& operator=(const CSipForwardedRequests&) = delete;

    /** The stack the transactions run on, once it is started. */
    void Start(struct sip* sip);
    /** Before the stack closes: no transaction's end is heard from then on, and the answered INVITEs are forgotten. */
    void Stop();
    /** Once the stack closed: every request is forgotten (the caller clears the slots). */
    void Clear();

    /**
     * Forwards `held` (HeldRequest; taken over whatever comes) to `requestUri` by `route`, `text`
     * its headers and body, its requester's slots taken: a server transaction answers the caller
     * (100 Trying first for an INVITE, which then rings at most the longest ringing or its Expires),
     * a client one sends onwards. The stack's error when it could not be sent: then nothing went
     * onwards, no transaction goes on and the slots are free again; the caller answers.
     */
    int Forward(struct sip_msg* held, const Requester& requester, const std::string& requestUri, const struct uri& route,
                struct mbuf* text);

    /** A 2xx of a remembered INVITE that no transaction takes goes where its first copy went; any other is dropped. */
    void PassStrayResponse(const struct sip_msg* response);

    /**
     * The request as a forwarded one holds it: a request that came over a connection is handed in
     * the connection's receive buffer (8-16 KiB, from earlier reads too), which its transactions
     * would keep, so it is copied into a buffer of its own size; and it holds no reference to the
     * connection, which would keep the connection's receive buffer (up to 64 KiB of an unfinished
     * message) as long, after the connection closed too: its answers find the connection by its
     * address while it lasts. A datagram's buffer is its own size already. Null when the copy
     * cannot be made.
     */
    static struct sip_msg* HeldRequest(const struct sip_msg* msg);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
