// Part of the thin wrapper over libre: the proxy's forwarded requests and their transactions.
#include "hallisto/media/sip/sipforwardedrequests.h"

#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/sipmessages.h"
#include "hallisto/media/sip/siplog.h"
#include "hallisto/media/sip/siptcpconnections.h"
#include "common/credentialkey.h"
#include "platform/clock.h"

#include <re.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace {

using Requester = CSipForwardedRequests::Requester;

/**
 * Charges the connections the stack opens while `opener` lives to the requester (its SIP account,
 * keyed as the request's own connections are, or its address), or to the server's lines.
 */
void ChargeConnections(std::optional<CSipTcpConnections::Opener>& opener, const Requester& requester)
{
    if (!requester.holdsSlots)
        opener.emplace(CSipTcpConnections::Opener::ServerLines{});
    else
        opener.emplace(requester.address,
                       requester.credential.empty() ? std::string() : CCredentialKey::SipAccount(requester.credential),
                       requester.proof != CSipForwardSlots::Proof::Proven);
}

/**
 * Aims the stack's answers to a held request (`via`: the address its Via names): one that came over
 * a connection is answered over it while it lasts, which the stack finds by the sender's address
 * and port, and once it closed at the Via's sent-by (RFC 3261 18.2.2).
 */
void AimAnswers(struct sip_msg* held, const struct sa& via)
{
    if (held->tp == SIP_TRANSP_UDP)
        return;
    held->via.addr = via;
    if (CSipTcpConnections::IsOpen(&held->src))
        AnswerAtSource(held);
}

} // namespace

struct CSipForwardedRequests::Impl {
    /** A forwarded INVITE that was answered 2xx: where the copies of that answer go. */
    struct AnsweredInvite {
        std::string key;   // InviteKey
        struct sa destination;
        enum sip_transp transport = SIP_TRANSP_UDP;
        // Over TCP, the caller's connection the INVITE came over, while it lasts (its port is not the
        // Via's): told by its address and port, not referenced, as a reference keeps its receive buffer.
        struct sa source;
        // Who a connection opened for a copy counts for, as for the INVITE's own answers.
        Requester requester;
        uint64_t expiresAt = 0;
    };

    /** A request forwarded statefully: the server transaction towards the caller and the client one onwards. */
    struct Forwarded {
        Impl* table = nullptr;
        struct sip_msg* request = nullptr;   // held
        struct sa callerVia;                 // the address its Via names (AimAnswers)
        struct sip_strans* serverTransaction = nullptr;
        struct sip_request* clientRequest = nullptr;
        Requester requester;
        // An INVITE is cancelled at its time unless a final answer came first (ringing): Timer C
        // from its last provisional answer, and never after ringingEnd.
        std::optional<std::multimap<uint64_t, Forwarded*>::iterator> ringing;
        uint64_t ringingEnd = 0;
    };

    CSipForwardSlots& slots;
    CSipLog& log;
    CLogRate& logRate;
    const uint64_t timerCMs;
    const uint64_t longestRingingMs;
    const RecordRouteRewriter rewriter;
    struct sip* sip = nullptr;
    bool stopped = false;
    std::vector<Forwarded*> pending;
    std::deque<AnsweredInvite> answeredInvites;
    // The forwarded INVITEs without a final answer by the time (monotonic ms) each is cancelled at.
    std::multimap<uint64_t, Forwarded*> ringing;
    struct tmr ringingTimer {};

    Impl(CSipForwardSlots& s, CSipLog& l, CLogRate& rate, uint64_t c, uint64_t longest, RecordRouteRewriter r)
        : slots(s), log(l), logRate(rate), timerCMs(c), longestRingingMs(longest), rewriter(std::move(r))
    {
    }

    static void OnResponse(int err, const struct sip_msg* msg, void* arg);
    static void OnCancel(void* arg);
    static void OnRingingTimer(void* arg);
    /**
     * Sends the CANCEL of a forwarded INVITE where the INVITE went; a connection opened for it
     * counts for the INVITE's sender, whether the caller or the proxy's own timer cancels.
     */
    static void CancelOnwards(const Forwarded& forwarded);
    /** The ringing timer runs for the soonest of `ringing`, or not at all without one. */
    void ArmRingingTimer();
    /** A forwarded INVITE is sent, or answered provisionally: its Timer C starts again. */
    void Ring(Forwarded& forwarded);
    void Remember(const Forwarded& forwarded);
    void Finish(Forwarded* forwarded);
    /** The forwarded request and its held copy go. */
    static void Drop(Forwarded* forwarded);
};

CSipForwardedRequests::CSipForwardedRequests(CSipForwardSlots& slots, CSipLog& log, CLogRate& logRate, uint64_t timerCMs,
                                             uint64_t longestRingingMs, RecordRouteRewriter rewriter)
    : m_impl(std::make_unique<Impl>(slots, log, logRate, timerCMs, longestRingingMs, std::move(rewriter)))
{
}

CSipForwardedRequests::~CSipForwardedRequests()
{
    Clear();
}

void CSipForwardedRequests::Start(struct sip* sip)
{
    m_impl->sip = sip;
}

void CSipForwardedRequests::Stop()
{
    m_impl->stopped = true;
    m_impl->answeredInvites.clear();
}

void CSipForwardedRequests::Clear()
{
    Impl& impl = *m_impl;
    tmr_cancel(&impl.ringingTimer);
    impl.ringing.clear();
    for (Impl::Forwarded* forwarded : impl.pending)
        Impl::Drop(forwarded);
    impl.pending.clear();
    impl.answeredInvites.clear();
    impl.sip = nullptr;
    impl.stopped = false;
}

int CSipForwardedRequests::Forward(struct sip_msg* held, const Requester& requester, const std::string& requestUri,
                                   const struct uri& route, struct mbuf* text)
{
    Impl& impl = *m_impl;
    auto* forwarded = new Impl::Forwarded;
    forwarded->table = &impl;
    forwarded->request = held;
    forwarded->callerVia = held->via.addr;
    AimAnswers(held, forwarded->callerVia);
    forwarded->requester = requester;
    const std::string method = PlText(held->met);
    int err = sip_strans_alloc(&forwarded->serverTransaction, impl.sip, held, Guarded<Impl::OnCancel>, forwarded);
    if (!err && method == "INVITE")
        (void)sip_treply(&forwarded->serverTransaction, impl.sip, held, 100, "Trying");
    if (!err)
        err = sip_request(&forwarded->clientRequest, impl.sip, true, method.c_str(), -1, requestUri.c_str(), -1, &route,
                          text, 0, nullptr, Guarded<Impl::OnResponse>, forwarded);
    if (err) {
        // Nothing was sent onwards and no transaction goes on: the answer keeps no state, and the
        // request's slots are free at once.
        forwarded->serverTransaction = static_cast<struct sip_strans*>(mem_deref(forwarded->serverTransaction));
        if (requester.holdsSlots)
            impl.slots.Released(requester.address, requester.credential, requester.proof, requester.slots);
        Impl::Drop(forwarded);
        return err;
    }
    impl.pending.push_back(forwarded);
    if (method == "INVITE") {
        uint64_t longest = impl.longestRingingMs;
        if (pl_isset(&held->expires))
            longest = std::min<uint64_t>(longest, uint64_t(pl_u32(&held->expires)) * 1000);
        forwarded->ringingEnd = MonotonicMs64() + longest;
        impl.Ring(*forwarded);
    }
    return 0;
}

void CSipForwardedRequests::PassStrayResponse(const struct sip_msg* msg)
{
    // Retransmitted 2xx of an INVITE this proxy forwarded outlive the client transaction: they go
    // statelessly where the first went.
    Impl& impl = *m_impl;
    if (msg->scode < 200 || msg->scode >= 300 || pl_strcmp(&msg->cseq.met, "INVITE") != 0)
        return;
    const std::string key = InviteKey(msg);
    const uint64_t now = MonotonicMs64() / 1000;
    const auto answered = std::find_if(impl.answeredInvites.begin(), impl.answeredInvites.end(),
                                       [&](const Impl::AnsweredInvite& a) { return a.key == key && a.expiresAt > now; });
    if (answered == impl.answeredInvites.end())
        return;
    // Over the caller's own connection while it lasts; one the stack opens otherwise counts for the caller.
    std::optional<CSipTcpConnections::Opener> opener;
    ChargeConnections(opener, answered->requester);
    const bool overConnection = answered->transport != SIP_TRANSP_UDP && CSipTcpConnections::IsOpen(&answered->source);
    if (struct mbuf* mb = BuildForwardedResponse(msg, [&](const struct sip_hdr* hdr) { return impl.rewriter(hdr, msg); })) {
        (void)sip_send(impl.sip, nullptr, answered->transport, overConnection ? &answered->source : &answered->destination, mb);
        mem_deref(mb);
    }
}

struct sip_msg* CSipForwardedRequests::HeldRequest(const struct sip_msg* msg)
{
    const struct mbuf* received = msg->mb;
    const auto* start = reinterpret_cast<const uint8_t*>(msg->met.p);
    if (msg->tp == SIP_TRANSP_UDP)
        return static_cast<struct sip_msg*>(mem_ref(const_cast<struct sip_msg*>(msg)));
    if (!received || !start || start < received->buf || start > received->buf + received->end)
        return nullptr;
    // Its headers, up to the body the stack decoded them to, and the body its length gives.
    size_t size = size_t(received->buf + received->end - start);
    if (const uint8_t* body = received->buf + received->pos; body >= start && pl_isset(&msg->clen))
        size = std::min(size, size_t(body - start) + pl_u32(&msg->clen));
    struct mbuf* mb = mbuf_alloc(size);
    struct sip_msg* copy = nullptr;
    if (mb && mbuf_write_mem(mb, start, size) == 0) {
        mb->pos = 0;
        if (sip_msg_decode(&copy, mb) != 0)
            copy = nullptr;
    }
    mem_deref(mb);
    if (!copy)
        return nullptr;
    copy->src = msg->src;
    copy->dst = msg->dst;
    copy->tp = msg->tp;
    copy->tag = msg->tag;
    return copy;
}

void CSipForwardedRequests::Impl::OnResponse(int err, const struct sip_msg* msg, void* arg)
{
    auto* forwarded = static_cast<Forwarded*>(arg);
    Impl& impl = *forwarded->table;
    if (impl.stopped)
        return;
    // A connection the stack opens to pass the answer back, or for its ACK, counts for the request's sender.
    std::optional<CSipTcpConnections::Opener> opener;
    ChargeConnections(opener, forwarded->requester);
    const bool final = err || !msg || msg->scode >= 200;
    AimAnswers(forwarded->request, forwarded->callerVia);
    if (err || !msg) {
        if (forwarded->serverTransaction)
            (void)sip_treply(&forwarded->serverTransaction, impl.sip, forwarded->request, err == ETIMEDOUT ? 408 : 503,
                             err == ETIMEDOUT ? "Request Timeout" : "Service Unavailable");
    } else if (msg->scode > 100 && forwarded->serverTransaction) {
        if (msg->scode < 200 && forwarded->ringing)
            impl.Ring(*forwarded);
        if (msg->scode < 300 && !pl_strcmp(&forwarded->request->met, "INVITE"))
            impl.Remember(*forwarded);
        if (struct mbuf* mb = BuildForwardedResponse(msg, [&](const struct sip_hdr* hdr) { return impl.rewriter(hdr, msg); })) {
            struct sa destination;
            sip_reply_addr(&destination, forwarded->request, true);
            (void)sip_strans_reply(&forwarded->serverTransaction, impl.sip, forwarded->request, &destination,
                                   msg->scode, mb);
            mem_deref(mb);
        }
    }
    if (final)
        impl.Finish(forwarded);
}

void CSipForwardedRequests::Impl::OnCancel(void* arg)
{
    auto* forwarded = static_cast<Forwarded*>(arg);
    forwarded->table->log.Write(CSipLog::LEVEL_INFO, "CANCEL of %s", PlText(forwarded->request->callid));
    CancelOnwards(*forwarded);
}

void CSipForwardedRequests::Impl::CancelOnwards(const Forwarded& forwarded)
{
    std::optional<CSipTcpConnections::Opener> opener;
    ChargeConnections(opener, forwarded.requester);
    if (forwarded.clientRequest)
        sip_request_cancel(forwarded.clientRequest);
}

void CSipForwardedRequests::Impl::OnRingingTimer(void* arg)
{
    // The callee answers the CANCEL 487, which goes to the caller; one that answers nothing ends
    // the transaction 64 x T1 later, and the caller is answered 408.
    Impl& impl = *static_cast<Impl*>(arg);
    const uint64_t now = MonotonicMs64();
    while (!impl.ringing.empty() && impl.ringing.begin()->first <= now) {
        Forwarded* forwarded = impl.ringing.begin()->second;
        impl.ringing.erase(impl.ringing.begin());
        forwarded->ringing.reset();
        impl.log.WriteLimited(impl.logRate, CSipLog::LEVEL_INFO, "INVITE %s unanswered at the end of its time: cancelled",
                              PlText(forwarded->request->callid));
        CancelOnwards(*forwarded);
    }
    impl.ArmRingingTimer();
}

void CSipForwardedRequests::Impl::ArmRingingTimer()
{
    if (ringing.empty()) {
        tmr_cancel(&ringingTimer);
        return;
    }
    const uint64_t now = MonotonicMs64(), at = ringing.begin()->first;
    tmr_start(&ringingTimer, at > now ? at - now : 0, Guarded<OnRingingTimer>, this);
}

void CSipForwardedRequests::Impl::Ring(Forwarded& forwarded)
{
    // A later time leaves the timer set for the earlier one: it then finds nothing due and runs on.
    if (forwarded.ringing)
        ringing.erase(*forwarded.ringing);
    forwarded.ringing = ringing.emplace(std::min(MonotonicMs64() + timerCMs, forwarded.ringingEnd), &forwarded);
    if (*forwarded.ringing == ringing.begin())
        ArmRingingTimer();
}

void CSipForwardedRequests::Impl::Finish(Forwarded* forwarded)
{
    // The timer may stay set for this one's time: it then finds nothing due and runs on for the next.
    if (forwarded->ringing)
        ringing.erase(*forwarded->ringing);
    pending.erase(std::remove(pending.begin(), pending.end(), forwarded), pending.end());
    const Requester& requester = forwarded->requester;
    if (requester.holdsSlots)
        slots.Answered(requester.address, requester.credential, MonotonicMs64(), requester.proof, requester.slots);
    // A server transaction still open (no final answer went out) answers for itself.
    AimAnswers(forwarded->request, forwarded->callerVia);
    if (forwarded->serverTransaction)
        (void)sip_treply(&forwarded->serverTransaction, sip, forwarded->request, 500, "Server Internal Error");
    Drop(forwarded);
}

void CSipForwardedRequests::Impl::Drop(Forwarded* forwarded)
{
    mem_deref(forwarded->request);
    delete forwarded;
}

void CSipForwardedRequests::Impl::Remember(const Forwarded& forwarded)
{
    const uint64_t now = MonotonicMs64() / 1000;
    while (!answeredInvites.empty() &&
           (answeredInvites.size() >= kMaxAnsweredInvites || answeredInvites.front().expiresAt <= now))
        answeredInvites.pop_front();
    AnsweredInvite answered;
    answered.key = InviteKey(forwarded.request);
    struct sip_msg* request = forwarded.request;
    answered.source = request->src;
    answered.transport = request->tp;
    // Where copies go once the caller's connection is gone: its Via's sent-by.
    request->via.addr = forwarded.callerVia;
    sip_reply_addr(&answered.destination, request, true);
    AimAnswers(request, forwarded.callerVia);
    answered.requester = forwarded.requester;
    answered.expiresAt = now + kAnsweredInviteSeconds;
    answeredInvites.push_back(std::move(answered));
}
