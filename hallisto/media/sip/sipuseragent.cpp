// Part of the thin wrapper over libre: a SIP line's stack (sip, sipreg, sipsess) on the line's loop.
#include "hallisto/media/sip/sipuseragent.h"

#include "hallisto/media/sip/libreloop.h"

#include "common/debuglog.h"
#include "common/lograte.h"
#include "hallisto/media/sip/repro.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/randombytes.h"

#include <re.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using SipDebug = ComponentDebugLog<0x10FC00>;

namespace {

// Indexed by m_ucTransport, which Start limits to 0 or 1.
constexpr const char* kTransportNames[] = {"UDP", "TCP"};
// With kStunWaitMs this bounds the time Start spends on STUN: 3 requests of 2000 ms each, about 6
// s when no answer comes.
constexpr int kStunRequests = 3;
constexpr uint32_t kStunWaitMs = 2000;
constexpr const char* kSdpType = "application/sdp";

// A pl points into the message buffer and has no terminating zero, so the text is copied by its
// length.
std::string Text(const struct pl& pl)
{
    return pl.p ? std::string(pl.p, pl.l) : std::string();
}

// Copies what lies between the buffer's position and its end, which is the body once libre has
// decoded the headers. A missing message or buffer gives an empty text, which NewCall takes as an
// INVITE without an offer.
std::string Body(const struct sip_msg* msg)
{
    if (!msg || !msg->mb)
        return {};
    return std::string(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
}

std::string TrimRight(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The caller owns the returned buffer. Writing moves the position to the end, so it is set back to
// 0; otherwise a reader would find nothing left. Null when memory runs out.
struct mbuf* SdpBuffer(const std::string& sdp)
{
    struct mbuf* mb = mbuf_alloc(sdp.size() + 1);
    if (mb) {
        mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size());
        mb->pos = 0;
    }
    return mb;
}

/** One STUN binding request from a socket of the local address; the mapped address when it came within the wait. */
class CStunProbe {
public:
    ~CStunProbe()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Addresses are in network order, the port in host order. The socket is opened by the first
    // call and kept for the repeated requests. Each request draws a new transaction id, so from
    // then on an answer to an earlier request no longer matches in Receive.
    bool Send(uint32_t local, uint32_t server, uint16_t port)
    {
        if (m_fd < 0) {
            m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = local;
            if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return false;
        }
        // STUN binding request with no attributes: the type, a length of 0 and the fixed cookie
        // 0x2112A442, followed by the 12 random bytes of the transaction id.
        uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
        FillRandomBytes(request + 8, 12);
        std::memcpy(m_transaction, request + 8, 12);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = server;
        to.sin_port = htons(port);
        return ::sendto(m_fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof request;
    }
    /** True with the mapped address (network order) and port once a matching answer came. */
    bool Receive(uint32_t& address, uint16_t& port)
    {
        uint8_t answer[512];
        for (;;) {
            const ssize_t n = ::recv(m_fd, answer, sizeof answer, 0);
            // Covers both -1, as the socket does not block and nothing may be waiting, and a
            // datagram too short for the 20-byte STUN header.
            if (n < 20)
                return false;
            // Anything but a binding success answer to the latest request is dropped, and the next
            // waiting datagram is read.
            if (answer[0] != 0x01 || answer[1] != 0x01 || std::memcmp(answer + 8, m_transaction, 12) != 0)
                continue;
            for (size_t at = 20; at + 4 <= size_t(n);) {
                const uint16_t type = uint16_t(answer[at] << 8 | answer[at + 1]);
                const uint16_t length = uint16_t(answer[at + 2] << 8 | answer[at + 3]);
                // Checked before the value is touched: an attribute that claims more bytes than
                // arrived would lead the reads below past the received data.
                if (at + 4 + length > size_t(n))
                    break;
                const uint8_t* value = answer + at + 4;
                // XOR-MAPPED-ADDRESS (0x0020) or the older MAPPED-ADDRESS (0x0001), for IPv4: a
                // reserved byte, the family, two bytes of port and four of address, hence at least
                // 8 bytes.
                if ((type == 0x0020 || type == 0x0001) && length >= 8 && value[1] == 0x01) {
                    port = uint16_t(value[2] << 8 | value[3]);
                    std::memcpy(&address, value + 4, 4);
                    if (type == 0x0020) {
                        // The port is masked with the upper half of the cookie: 5060 (0x13C4)
                        // arrives as 0x32D6, and 0x32D6 ^ 0x2112 gives 0x13C4 again. The port is
                        // in host order by now, while the address still is in network order, so
                        // its mask goes through htonl.
                        port ^= 0x2112;
                        address ^= htonl(0x2112A442);
                    }
                    return true;
                }
                // Values are padded to a multiple of four, which the length field does not
                // include: a value of 5 bytes takes 8, so the next attribute starts 12 bytes
                // further on.
                at += 4 + ((length + 3u) & ~3u);
            }
        }
    }

private:
    int m_fd = -1;
    uint8_t m_transaction[12] = {};
};

} // namespace

// What one started line holds of libre, from Start to Shutdown. Its address is the argument of the
// callbacks below, so it must outlive the SIP stack, the session and the timer. The flags that the
// line's owner sees are in the handler instead, which outlasts a restart of the stack.
struct CSipUserAgent::Impl {
    // Set before anything is handed to libre, since Handler and Name, used throughout the
    // callbacks, go through it.
    CSipUserAgent* owner = nullptr;
    struct sip* sip = nullptr;
    // Null before the REGISTER is made and again after a failed registration; Shutdown tells by it
    // whether there is a registration to withdraw.
    struct sipreg* reg = nullptr;
    struct sipsess_sock* sock = nullptr;
    struct sip_lsnr* lsnr = nullptr;
    // Non-null while the line has a call in either direction. NewCall and Invite both refuse
    // another call by this pointer, so each end of a call must reset it.
    struct sipsess* sess = nullptr;
    struct tmr sessionTimer{};
    // Set by SipExited once the stack has finished closing; Shutdown waits for it.
    bool exited = false;
    // Tells a call we placed from one we received: AnswerIncomingCall refuses the former, and
    // SessionClosed records a failed INVITE for that kind alone.
    bool outgoing = false;
    // Taken from the Supported header of the latest INVITE that passed NewCall's first checks.
    bool peerSupportsTimer = false;
    // Monotonic time of the last proof that the far end still holds the call: its connection, a
    // re-INVITE from it, or its answer to our refresh.
    uint64_t lastRefreshMs = 0;
    enum sip_transp transport = SIP_TRANSP_UDP;
    std::string addressOfRecord;
    std::string digestUser;
    std::string password;
    // The contact given to libre: the bare SIP user, or a whole URI with the mapped address once
    // STUN has answered.
    std::string cuser;
    // Empty without an outbound proxy, which is how Invite knows to send no route.
    std::string route;
    std::string instance;
    std::string localAddressText;
    // A line of the built-in proxy takes calls only from it: from its port over UDP, its address over TCP.
    bool callsThroughProxyOnly = false;
    struct sa proxy{};
    // A registered trunk takes requests outside a call only from its registrar's and outbound proxy's addresses.
    bool callsFromRegistrarOnly = false;
    std::vector<struct sa> registrarAddresses;
    // The socket the stack bound, as the line socket table names it; empty until then.
    std::string boundSocket;

    CSipHandler& Handler() { return owner->m_handler; }
    const std::string& Name() const { return owner->m_szLineName; }
    /** Session-Expires of requests and answers while a session timer is configured. */
    std::string SessionTimerHeaders(bool request) const
    {
        // An answer names the timer only when the caller said it supports it, because Require
        // demands that the peer understand the extension. The caller is the refresher in both
        // cases: "uac" in our own requests, and "uas" in our answers.
        const uint16_t seconds = owner->m_usSessionExpiration;
        if (seconds == 0)
            return {};
        if (request)
            return FormatText("Supported: timer\r\nSession-Expires: %d;refresher=uac\r\n", seconds);
        return peerSupportsTimer ? FormatText("Require: timer\r\nSession-Expires: %d;refresher=uas\r\n", seconds)
                                 : std::string();
    }
    void ForgetSession()
    {
        tmr_cancel(&sessionTimer);
        // mem_deref accepts null and returns null, so this both releases the session and marks the
        // line free, and may be called when there is no call. The timer is cancelled first because
        // RefreshSession works on the session.
        sess = (struct sipsess*)mem_deref(sess);
        outgoing = false;
    }
    void StartSessionTimer();
    /** Whether a request outside a call comes from where this line takes one. */
    bool MayTake(const struct sip_msg* msg) const
    {
        // Over TCP the peer's source port is one picked for that connection, not its listening
        // port, so only the address can be compared there.
        if (callsThroughProxyOnly)
            return sa_cmp(&proxy, &msg->src, msg->tp == SIP_TRANSP_UDP ? SA_ALL : SA_ADDR);
        // Ports are not compared. With an empty list nothing matches, so every request outside a
        // call is turned away.
        if (callsFromRegistrarOnly)
            return std::any_of(registrarAddresses.begin(), registrarAddresses.end(),
                               [&](const struct sa& address) { return sa_cmp(&address, &msg->src, SA_ADDR); });
        return true;
    }
};

namespace {

using Impl = CSipUserAgent::Impl;

void SipExited(void* arg)
{
    CLibreLoop::EndTurn();
    static_cast<Impl*>(arg)->exited = true;
}

// Hands libre the name and password for a digest challenge, for REGISTER and INVITE alike. Both
// are copies that libre frees, so the strings in Impl stay the line's own. Either failing
// allocation makes the result non-zero.
int Authenticate(char** user, char** password, const char*, void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    int err = str_dup(user, impl->digestUser.c_str());
    err |= str_dup(password, impl->password.c_str());
    return err;
}

void RegistrationResponse(int err, const struct sip_msg* msg, void* arg)
{
    CLibreLoop::EndTurn();
    auto* impl = static_cast<Impl*>(arg);
    CSipHandler& handler = impl->Handler();
    // Also runs for the answers to later refreshes of the registration, so success is logged only
    // when the line was not registered before.
    if (!err && msg && msg->scode < 300) {
        if (!handler.m_bRegistered)
            SipDebug::Detail("%s : ClientRegistration-onSuccess - ", impl->Name());
        handler.m_bRegistered = true;
        return;
    }
    SipDebug::Detail("%s : ClientRegistration-onFailure - ", impl->Name());
    handler.m_bRegistered = false;
    handler.m_bRegistrationFailed = true;
    // Code 0 stands for a failure without a SIP answer, such as a timeout or a transport error;
    // Start records the same when the REGISTER cannot be sent.
    handler.m_ulRegistrationFailureCode = (!err && msg) ? msg->scode : 0;
    handler.m_szRegistrationFailureReason = (!err && msg) ? Text(msg->reason).substr(0, 50) : "Internal Error";
    // The line retries on its own cycle; libre's own retry stays out of it.
    impl->reg = (struct sipreg*)mem_deref(impl->reg);
}

/** Remote offer of a re-INVITE, or the offer in the 200 of an INVITE sent without one. */
int SessionOffer(struct mbuf** description, const struct sip_msg* msg, void* arg)
{
    CLibreLoop::EndTurn();
    auto* impl = static_cast<Impl*>(arg);
    CSipHandler& handler = impl->Handler();
    CSdpNegotiation& sdp = handler.m_Sdp;
    // An offer that arrives after the call is up is a re-INVITE; before that it can only be the
    // one in the 200 to our INVITE without SDP.
    const bool reinvite = handler.m_bConnected;
    SipDebug::Detail("%s : InviteSession-onOffer(SDP) ... Type: %s", impl->Name(), reinvite ? "Re-Invite" : "Invite");
    // Kept before ParseSdp overwrites them, so that a moved media address or port can be told from
    // a mere refresh.
    const uint32_t address = sdp.m_ulRemoteAddress;
    const uint16_t port = sdp.m_usRemoteRtpPort;
    const std::string body = Body(msg);
    if (reinvite) {
        // Held across the parse, so that the re-INVITE is answered with the description already
        // agreed. RefreshSession sends the same text later.
        const std::string local = sdp.m_LocalSdp;
        if (sdp.ParseSdp(body, 0) > 0 && (sdp.m_ulRemoteAddress != address || sdp.m_usRemoteRtpPort != port))
            handler.m_bMediaChanged = true;
        sdp.m_LocalSdp = local;
        // A re-INVITE from the far end counts as a refresh even when its media is unchanged or
        // cannot be parsed.
        impl->lastRefreshMs = MonotonicMs64();
        *description = SdpBuffer(local);
        return *description ? 0 : ENOMEM;
    }
    const int count = sdp.ParseSdp(body, 0);
    // No usable codec in the offer. The failure flag matters besides the error returned: should
    // the session still come up, SessionEstablished sees it and ends the call.
    if (count <= 0 || sdp.m_nPayloadType == CSdpNegotiation::kNone) {
        handler.m_bInviteFailed = true;
        handler.m_ulInviteFailureCode = 488;
        handler.m_szInviteFailureReason = "Not Acceptable Here";
        return EPROTO;
    }
    *description = SdpBuffer(sdp.BuildSdp(sdp.m_nPayloadType, sdp.m_nTelephoneEventPayloadType));
    return *description ? 0 : ENOMEM;
}

/** The remote answer: in the 200 of an INVITE with an offer, in an ACK, or of a refresh. */
int SessionAnswer(const struct sip_msg* msg, void* arg)
{
    CLibreLoop::EndTurn();
    auto* impl = static_cast<Impl*>(arg);
    CSipHandler& handler = impl->Handler();
    CSdpNegotiation& sdp = handler.m_Sdp;
    SipDebug::Detail("%s : InviteSession-onAnswer(SDP) ... Type: %s", impl->Name(),
                     handler.m_bConnected ? "Re-Invite" : "Invite");
    const uint32_t address = sdp.m_ulRemoteAddress;
    const uint16_t port = sdp.m_usRemoteRtpPort;
    const std::string local = sdp.m_LocalSdp;
    const int count = sdp.ParseSdp(Body(msg), 1);
    // Parsing the answer must not replace our own description, which later refreshes and re-INVITE
    // answers repeat.
    sdp.m_LocalSdp = local;
    // Once the call is up, an answer belongs to a refresh sent by RefreshSession. It proves the
    // far end is there, so the call goes on even if its SDP cannot be used; the checks below are
    // for the first answer.
    if (handler.m_bConnected) {
        impl->lastRefreshMs = MonotonicMs64();
        if (count > 0 && (sdp.m_ulRemoteAddress != address || sdp.m_usRemoteRtpPort != port))
            handler.m_bMediaChanged = true;
        return 0;
    }
    if (count <= 0 || sdp.m_nPayloadType == CSdpNegotiation::kNone) {
        handler.m_bInviteFailed = true;
        handler.m_ulInviteFailureCode = 488;
        handler.m_szInviteFailureReason = "Not Acceptable Here";
        return EPROTO;
    }
    return 0;
}

void SessionProgress(const struct sip_msg* msg, void* arg)
{
    CLibreLoop::EndTurn();
    auto* impl = static_cast<Impl*>(arg);
    SipDebug::Detail("%s : ClientInviteSession-onProvisional  - %d", impl->Name(), msg ? msg->scode : 0);
}

void SessionEstablished(const struct sip_msg*, void* arg)
{
    CLibreLoop::EndTurn();
    auto* impl = static_cast<Impl*>(arg);
    CSipHandler& handler = impl->Handler();
    SipDebug::Detail("%s : InviteSession-onConnected  - ", impl->Name());
    if (handler.m_bInviteFailed) {
        // The call was given up while it was being set up: it ends at once.
        impl->ForgetSession();
        handler.m_bTerminated = true;
        return;
    }
    // From here on SessionOffer and SessionAnswer treat further SDP as a change to a running call.
    // The refresh time must be set before the timer starts, or the first run of RefreshSession
    // would measure from an earlier call.
    handler.m_bConnected = true;
    handler.m_bIncomingCallPending = 0;
    impl->lastRefreshMs = MonotonicMs64();
    impl->StartSessionTimer();
}

// Acknowledged without reading the body, so digits sent by INFO have no effect here.
void SessionInfo(struct sip* sip, const struct sip_msg* msg, void* arg)
{
    SipDebug::Detail("%s : InviteSession-onInfo - ", static_cast<Impl*>(arg)->Name());
    sip_reply(sip, msg, 200, "OK");
}

// Transfers are not followed: the far end gets a decline and the call stays as it is.
void SessionRefer(struct sip* sip, const struct sip_msg* msg, void* arg)
{
    SipDebug::Detail("%s : InviteSession-onRefer - ", static_cast<Impl*>(arg)->Name());
    sip_reply(sip, msg, 603, "Decline");
}

/** libre reports a received BYE, a CANCEL and a failed INVITE here alike; the call state tells them apart. */
void SessionClosed(int err, const struct sip_msg* msg, void* arg)
{
    CLibreLoop::EndTurn();
    auto* impl = static_cast<Impl*>(arg);
    CSipHandler& handler = impl->Handler();
    SipDebug::Detail("%s : InviteSession-onTerminated  - %s", impl->Name(), err ? std::strerror(err) : "");
    // Tested before ForgetSession clears the outgoing mark. An incoming call that ends while
    // ringing, or a call that was up, is a normal end and leaves no failure code.
    if (impl->outgoing && !handler.m_bConnected) {
        // The message may be a request such as BYE, which has no status. Code 0 then means that
        // the call ended without a final answer.
        const uint16_t code = (msg && !msg->req) ? msg->scode : 0;
        handler.m_ulInviteFailureCode = code;
        handler.m_szInviteFailureReason = code ? Text(msg->reason).substr(0, 50) : "Internal Error";
        // 487 is the answer to an INVITE that was cancelled, so it is not reported as a failed
        // call.
        if (code != 487)
            handler.m_bInviteFailed = true;
        SipDebug::Detail("%s : ClientInviteSession-onFailure  - Code: %d, Reason: %s", impl->Name(), code,
                         handler.m_szInviteFailureReason);
    }
    impl->ForgetSession();
    // Tells the line's owner that the call is over, and keeps EndSession from warning about a call
    // that is already gone.
    handler.m_bTerminated = true;
    handler.m_bConnected = false;
    handler.m_bClientSession = false;
    handler.m_bIncomingCallPending = 0;
    handler.m_strCallerName.clear();
    handler.m_strCallerUser.clear();
}

// Runs at half the session expiration, as set by StartSessionTimer and again at its own end. Both
// callers and called lines send the refresh.
void RefreshSession(void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    CSipHandler& handler = impl->Handler();
    if (!impl->sess || !handler.m_bConnected)
        return;
    const uint64_t expiration = uint64_t(impl->owner->m_usSessionExpiration) * 1000;
    // With an expiration of 1800 s the timer fires every 900 s. If the refresh sent at 900 s is
    // answered, the age at 1800 s is about 900 s and the call goes on; if nothing came back, it is
    // 1800 s and the call is dropped here.
    if (MonotonicMs64() - impl->lastRefreshMs >= expiration) {
        SipDebug::Warning("[%s]: ***WARNING*** Session expired without a refresh", impl->Name());
        impl->ForgetSession();
        handler.m_bTerminated = true;
        handler.m_bConnected = false;
        return;
    }
    // The same SDP again: a refresh changes nothing of the media.
    if (struct mbuf* mb = SdpBuffer(handler.m_Sdp.m_LocalSdp)) {
        sipsess_modify(impl->sess, mb);
        mem_deref(mb);
    }
    // Started again even when the refresh could not be built or sent, so the next run either tries
    // again or finds the session expired.
    tmr_start(&impl->sessionTimer, expiration / 2, Guarded<RefreshSession>, impl);
}

// Answers in a transaction of its own without creating a session, so a call already held in
// impl->sess is not touched.
void RejectNewCall(Impl* impl, const struct sip_msg* msg, uint16_t code, const char* reason)
{
    SipDebug::Detail("%s : Sending %d response.", impl->Name(), code);
    sip_treply(nullptr, impl->sip, msg, code, reason);
}

/** A new incoming INVITE. */
void NewCall(const struct sip_msg* msg, void* arg)
{
    CLibreLoop::EndTurn();
    auto* impl = static_cast<Impl*>(arg);
    CSipHandler& handler = impl->Handler();
    CSdpNegotiation& sdp = handler.m_Sdp;
    SipDebug::Detail("%s : ServerInviteSession-onNewSession - ", impl->Name());
    // The origin is tested before the busy state, so a caller the line does not take gets 403
    // whether or not a call is up.
    if (!impl->MayTake(msg)) {
        RejectNewCall(impl, msg, 403, "Forbidden");
        return;
    }
    // One call at a time: a second one, ringing or up, neither takes the first one's state nor ends it.
    if (impl->sess) {
        RejectNewCall(impl, msg, 486, "Busy Here");
        return;
    }
    impl->peerSupportsTimer = sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "timer");
    const std::string body = Body(msg);
    std::string offer;
    uint16_t code = 180;
    const char* reason = "Ringing";
    // The payload type 101 offered here is for telephone events, as in the offers made by Invite.
    if (body.empty()) {
        // Without an offer the call is taken at once with ours; the answer comes in the ACK.
        offer = sdp.BuildSdp(CSdpNegotiation::kNone, 101);
        code = 200;
        reason = "OK";
    } else {
        const int count = sdp.ParseSdp(body, 0);
        if (count == CSdpNegotiation::kMalformed)
            return RejectNewCall(impl, msg, 488, "Not Acceptable Here");
        // Checked after the parse, which leaves the payload type at kNone when the offer has no
        // codec this line can use. The answer modes come last, so an unusable offer gets its own
        // code even on a line that refuses calls.
        if (sdp.m_nPayloadType == CSdpNegotiation::kNone)
            return RejectNewCall(impl, msg, 415, "Unsupported Media Type");
        if (handler.m_eInboundAnswerMode == INBOUND_UNAVAILABLE)
            return RejectNewCall(impl, msg, 480, "Temporarily Unavailable");
        if (handler.m_eInboundAnswerMode == INBOUND_REFUSED)
            return RejectNewCall(impl, msg, 403, "Forbidden");
    }
    // A ringing call has no description yet: its SDP goes out with the 200 in AnswerIncomingCall.
    // The session timer headers wait for that 200 too.
    struct mbuf* description = offer.empty() ? nullptr : SdpBuffer(offer);
    const std::string headers = code == 200 ? impl->SessionTimerHeaders(false) : std::string();
    const int err = sipsess_accept(&impl->sess, impl->sock, msg, code, reason, impl->cuser.c_str(), kSdpType,
                                   description, Guarded<Authenticate>, impl, false, Guarded<SessionOffer>,
                                   Guarded<SessionAnswer>, Guarded<SessionEstablished>, Guarded<SessionInfo>,
                                   Guarded<SessionRefer>, Guarded<SessionClosed>, impl, "%s",
                                   headers.c_str());
    mem_deref(description);
    if (err) {
        SipDebug::Error("%s : ERROR: Unable to accept the call (%d)", impl->Name(), err);
        impl->sess = nullptr;
        sip_treply(nullptr, impl->sip, msg, 500, "Server Internal Error");
        return;
    }
    // The call's state is written only once the session exists, so a refused INVITE leaves the
    // caller's name and the termination flag alone. AnswerIncomingCall below relies on both the
    // session and the cleared outgoing mark.
    impl->outgoing = false;
    handler.m_bTerminated = false;
    handler.m_strCallerName = TrimRight(Text(msg->from.dname));
    handler.m_strCallerUser = TrimRight(Text(msg->from.uri.user));
    if (code == 180) {
        // Pending is set for lines that ring, where the owner decides whether to answer. In answer
        // mode the 200 follows at once, and the call counts as connected when SessionEstablished
        // runs.
        handler.m_bIncomingCallPending = handler.m_eInboundAnswerMode == INBOUND_RING ? 1 : 0;
        if (handler.m_eInboundAnswerMode == INBOUND_ANSWER)
            impl->owner->AnswerIncomingCall();
    }
}

/** Requests outside a call: OPTIONS, INFO and MESSAGE are taken, REFER declined, each logged. */
bool OutOfDialogRequest(const struct sip_msg* msg, void* arg)
{
    auto* impl = static_cast<Impl*>(arg);
    // Taken and left unanswered: a stranger learns nothing of the line.
    if (!impl->MayTake(msg))
        return true;
    if (!pl_strcmp(&msg->met, "OPTIONS")) {
        // The text given to sip_treplyf ends the message, so it has to bring its own
        // Content-Length and the blank line after the headers.
        sip_treplyf(nullptr, nullptr, impl->sip, msg, false, 200, "OK",
                    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO, MESSAGE\r\nAccept: application/sdp\r\n"
                    "Content-Length: 0\r\n\r\n");
        return true;
    }
    if (!pl_strcmp(&msg->met, "INFO") || !pl_strcmp(&msg->met, "MESSAGE")) {
        SipDebug::Detail("%s : Request %s taken", impl->Name(), Text(msg->met));
        sip_treply(nullptr, impl->sip, msg, 200, "OK");
        return true;
    }
    if (!pl_strcmp(&msg->met, "REFER")) {
        SipDebug::Detail("%s : Request REFER declined", impl->Name());
        sip_treply(nullptr, impl->sip, msg, 603, "Decline");
        return true;
    }
    // Not taken: libre goes on with any method not handled above.
    return false;
}

} // namespace

void CSipUserAgent::Impl::StartSessionTimer()
{
    // Seconds times 500 is half the expiration in milliseconds: 1800 s gives 900000 ms. That
    // leaves time for one refresh and its answer before the session expires. An expiration of 0
    // means no timer at all.
    if (owner->m_usSessionExpiration != 0)
        tmr_start(&sessionTimer, uint64_t(owner->m_usSessionExpiration) * 500, Guarded<RefreshSession>, this);
}

// Makes a name fit for a quoted string in a SIP header. Control characters are dropped, since a
// line break would end the header early, and quotes and backslashes get a backslash: Ann "A"
// becomes Ann \"A\".
std::string EscapeDisplayName(std::string_view name)
{
    std::string escaped;
    for (const char c : name) {
        // The cast matters where char is signed: bytes of UTF-8 letters would be negative there,
        // compare below 0x20 and be lost.
        if (uint8_t(c) < 0x20 || c == 0x7F)
            continue;
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

CSipUserAgent::CSipUserAgent() = default;

CSipUserAgent::~CSipUserAgent()
{
    if (m_impl)
        Shutdown();
}

void CSipUserAgent::WhileCurrentLine(const std::function<void()>& change)
{
    if (m_whileCurrentLine)
        m_whileCurrentLine(change);
    else
        change();
}

bool CSipUserAgent::Start(const StartParameters& p)
{
    // A restart first withdraws the old registration, closes the old stack and removes its
    // internal user, so the two never overlap.
    if (m_impl)
        Shutdown();
    m_handler.Clear();
    m_impl = std::make_unique<Impl>();
    Impl& impl = *m_impl;
    impl.owner = this;
    tmr_init(&impl.sessionTimer);

    const std::string proxyText = FormatDottedAddress(p.proxyAddress);
    impl.localAddressText = FormatDottedAddress(p.localAddress);
    // Without a separate authentication name the SIP user serves for the digest as well.
    const std::string authUser = p.authUser.empty() ? p.sipUser : p.authUser;
    const std::string prefix = p.prefix ? std::string(1, p.prefix) : std::string();
    // The default port is left out: user 201 gives "sip:201@host" on 5060 and "sip:201@host:5070"
    // on 5070. Invite relies on the leading "sip:", which it cuts off.
    impl.addressOfRecord = p.sipPort == 5060 ? FormatText("sip:%s%s@%s", prefix, p.sipUser, p.host)
                                             : FormatText("sip:%s%s@%s:%d", prefix, p.sipUser, p.host, p.sipPort);
    // One name for the user store and the digest: the prefix and up to 50 characters.
    impl.digestUser = prefix + authUser.substr(0, 50);
    impl.password = p.password;
    m_szLineName = prefix + p.sipUser;
    m_handler.m_Name = m_szLineName;
    m_handler.m_Sdp.m_Name = m_szLineName;
    m_szInternalUserName.clear();
    // A line with a prefix registers at the built-in proxy, so its user has to be in the store
    // before the REGISTER below is challenged. The name is remembered because Shutdown removes the
    // user by it.
    if (p.prefix) {
        m_szInternalUserName = impl.digestUser;
        CSipUserStore* store = nullptr;
        GetDataStorePtr(&store);
        if (store)
            WhileCurrentLine([&] { GetRepro().AddSipUser(m_szInternalUserName, p.password, "Internal", store, {m_szLineName}); });
    }
    SipDebug::Detail("[%s]: IP Address for SIP Client: %s", m_szLineName, impl.localAddressText);

    // Anything but 0 is TCP: a value past the names must not pick a transport that does not exist.
    m_ucTransport = p.transport == 0 ? 0 : 1;
    impl.transport = m_ucTransport ? SIP_TRANSP_TCP : SIP_TRANSP_UDP;
    struct sa local;
    // Port 0 lets the system choose a free one; sip_transp_laddr reads it back below for the
    // socket table and the contact.
    sa_set_str(&local, impl.localAddressText.c_str(), 0);
    int err = sip_alloc(&impl.sip, nullptr, 32, 32, 32, m_szUserAgent.c_str(), Guarded<SipExited>, &impl);
    if (!err)
        err = sip_transp_add(impl.sip, impl.transport, &local);
    if (!err)
        err = sipsess_listen(&impl.sock, impl.sip, 32, Guarded<NewCall>, &impl);
    if (!err)
        err = sip_listen(&impl.lsnr, impl.sip, true, Guarded<OutOfDialogRequest>, &impl);
    struct sa bound;
    if (!err)
        err = sip_transp_laddr(impl.sip, &bound, impl.transport, nullptr);
    // The first failure skips the steps after it. Shutdown copes with a stack built only in part,
    // because whatever was not reached is still null.
    if (err) {
        SipDebug::Error("[%s]: ERROR: SIP stack could not start (%d)", m_szLineName, err);
        Shutdown();
        return false;
    }
    // Left empty until the stack is bound, so Shutdown removes only an entry that was really made.
    impl.boundSocket = FormatText("sip:%s:%d", impl.localAddressText, sa_port(&bound));
    GetLineSocketTable().LineSocketBound(impl.boundSocket);
    impl.cuser = p.sipUser;
    impl.callsFromRegistrarOnly = p.callsFromRegistrarOnly;
    struct sa registrarAddress;
    // sa_set_str takes numeric addresses only: a host given by name adds nothing to the list, and
    // the line then goes by the proxy's address alone.
    if (p.proxyAddress != 0 && sa_set_str(&registrarAddress, proxyText.c_str(), 0) == 0)
        impl.registrarAddresses.push_back(registrarAddress);
    if (sa_set_str(&registrarAddress, p.host.c_str(), 0) == 0)
        impl.registrarAddresses.push_back(registrarAddress);
    // An outbound proxy at the line's own address is the built-in one. The last condition also
    // fills impl.proxy, with the port that MayTake compares over UDP, and a failure there leaves
    // the restriction off.
    impl.callsThroughProxyOnly = p.useOutboundProxy && p.proxyAddress == p.localAddress &&
                                 sa_set_str(&impl.proxy, proxyText.c_str(), p.sipPort) == 0;
    std::string localSdpAddress = impl.localAddressText;

    if (p.stunAddress != 0 && impl.transport == SIP_TRANSP_UDP) {
        CStunProbe probe;
        bool answered = false;
        for (int request = 0; request < kStunRequests && !answered; ++request) {
            probe.Send(p.localAddress, p.stunAddress, p.stunPort);
            const uint64_t until = MonotonicMs64() + kStunWaitMs;
            uint32_t mapped = 0;
            uint16_t mappedPort = 0;
            while (!answered && MonotonicMs64() < until) {
                // The stack keeps running while the answer is awaited, and these turns also pace
                // the loop, since Receive returns at once when nothing has come.
                Process();
                if (probe.Receive(mapped, mappedPort)) {
                    answered = true;
                    // The probe's own port is not the SIP socket's: the mapped address goes with the SIP port.
                    localSdpAddress = FormatDottedAddress(mapped);
                    impl.cuser = FormatText("sip:%s@%s:%d", p.sipUser, localSdpAddress, sa_port(&bound));
                }
            }
        }
        // A contact made for the built-in proxy stands without the mapped address.
        if (!answered && p.localAddress != p.proxyAddress)
            SipDebug::Warning("[%s]: ***WARNING***: No response from STUN Server!!!!!", m_szLineName);
    }
    // The address that later offers and answers name for media: the mapped one after a STUN
    // answer, otherwise the local one.
    m_handler.m_Sdp.m_LocalAddress = localSdpAddress;
    if (p.localAddress == p.proxyAddress)
        SipDebug::Detail("[%s]: Contact URI: sip:%s@%s:%d;transport=%s", m_szLineName, p.sipUser,
                         impl.localAddressText, sa_port(&bound), kTransportNames[m_ucTransport]);

    const char* routes[1] = {nullptr};
    uint32_t routeCount = 0;
    int regId = 0;
    std::string params;
    if (p.useOutboundProxy) {
        // Kept in Impl because Invite sends its calls over the same route. The lr parameter marks
        // a loose route, so the request keeps its own target.
        impl.route = FormatText("sip:%s:%d;lr%s", proxyText, p.sipPort, m_ucTransport ? ";transport=tcp" : "");
        routes[0] = impl.route.c_str();
        routeCount = 1;
        // A registration id together with the instance below identifies this flow to the proxy;
        // without an outbound proxy both are left out. The instance is a random UUID drawn at each
        // Start.
        regId = 1;
        uint8_t uuid[16];
        FillRandomBytes(uuid, sizeof uuid);
        impl.instance = FormatText("+sip.instance=\"<urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x>\"",
                                   uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8],
                                   uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
        params = impl.instance;
    }
    const std::string registrar = p.sipPort == 5060 ? FormatText("sip:%s", p.host) : FormatText("sip:%s:%d", p.host, p.sipPort);
    // The stack was given a single transport, so a TCP line must name it in the URI; without the
    // parameter a SIP URI means UDP.
    const std::string registrarUri = registrar + (m_ucTransport ? ";transport=tcp" : "");
    err = sipreg_register(&impl.reg, impl.sip, registrarUri.c_str(), impl.addressOfRecord.c_str(), nullptr,
                          impl.addressOfRecord.c_str(), m_usRegistrationExpiration, impl.cuser.c_str(),
                          routeCount ? routes : nullptr, routeCount, regId, Guarded<Authenticate>, &impl, false,
                          RegistrationResponse, &impl, params.empty() ? nullptr : params.c_str(), nullptr);
    // The stack itself is up, so Start still succeeds; the failure is recorded as
    // RegistrationResponse would, and the owner sees it the same way.
    if (err) {
        SipDebug::Error("[%s]: ERROR: REGISTER could not be sent (%d)", m_szLineName, err);
        m_handler.m_bRegistrationFailed = true;
        m_handler.m_ulRegistrationFailureCode = 0;
        m_handler.m_szRegistrationFailureReason = "Internal Error";
    }
    return true;
}

void CSipUserAgent::Process(uint32_t maxMs)
{
    // Without a stack there is nothing to wait on, so the sleep keeps a caller that loops on
    // Process from spinning.
    if (!m_impl) {
        SleepMs(kProcessMs);
        return;
    }
    CLibreLoop::RunTurn(maxMs);
}

bool CSipUserAgent::Invite(const std::string& targetUri, const std::string& displayName)
{
    // One call at a time, ringing or up, in either direction. The handler is left as it was, so a
    // refusal here is not mistaken for a failed call.
    if (!m_impl || m_impl->sess)
        return false;
    Impl& impl = *m_impl;
    const std::string target = FormatText("%s;transport=%s", targetUri, m_ucTransport ? "tcp" : "udp");
    std::string headers = impl.SessionTimerHeaders(true);
    m_szAssertedIdentity.clear();
    m_szRemotePartyId.clear();
    // The identity headers are sent only with a display name. Both carry the line's own address
    // with the "sip:" cut off, so "sip:201@host" appears as <sip:201@host> behind the name.
    if (!displayName.empty()) {
        const std::string name = EscapeDisplayName(displayName);
        const std::string self = impl.addressOfRecord.substr(4);
        m_szAssertedIdentity = FormatText("\"%s\" <sip:%s>", name, self);
        m_szRemotePartyId = FormatText("\"%s\" <sip:%s>;party=calling;screen=yes;privacy=off", name, self);
        headers += FormatText("P-Asserted-Identity: %s\r\nRemote-Party-ID: %s\r\n", m_szAssertedIdentity, m_szRemotePartyId);
    }
    // Without an offer in the INVITE, the far end sends its own in the 200 and SessionOffer
    // answers it.
    struct mbuf* offer = m_bSendSdpWithInvite ? SdpBuffer(m_handler.m_Sdp.BuildSdp(CSdpNegotiation::kNone, 101)) : nullptr;
    const char* routes[1] = {impl.route.c_str()};
    // Cleared before the call is placed: a failure flag left from an earlier call would make
    // SessionEstablished hang up the new one.
    m_handler.m_bInviteFailed = false;
    m_handler.m_bTerminated = false;
    const int err = sipsess_connect(&impl.sess, impl.sock, target.c_str(), nullptr, impl.addressOfRecord.c_str(),
                                    impl.cuser.c_str(), impl.route.empty() ? nullptr : routes, impl.route.empty() ? 0 : 1,
                                    kSdpType, offer, Guarded<Authenticate>, &impl, false, Guarded<SessionOffer>,
                                    Guarded<SessionAnswer>, Guarded<SessionProgress>, Guarded<SessionEstablished>,
                                    Guarded<SessionInfo>, Guarded<SessionRefer>, Guarded<SessionClosed>,
                                    &impl, "%s", headers.c_str());
    mem_deref(offer);
    if (err) {
        impl.sess = nullptr;
        m_handler.m_bInviteFailed = true;
        m_handler.m_ulInviteFailureCode = 0;
        m_handler.m_szInviteFailureReason = "Internal Error";
        return false;
    }
    impl.outgoing = true;
    m_handler.m_bClientSession = true;
    SipDebug::Detail("%s : ClientInviteSession-onNewSession - ", m_szLineName);
    return true;
}

bool CSipUserAgent::AnswerIncomingCall()
{
    // Refuses when there is no call or when it is one we placed, which is for the far end to
    // answer.
    if (!m_impl || !m_impl->sess || m_impl->outgoing)
        return false;
    CSdpNegotiation& sdp = m_handler.m_Sdp;
    // Answers with the codec and telephone-event type that parsing the caller's offer in NewCall
    // selected.
    struct mbuf* answer = SdpBuffer(sdp.BuildSdp(sdp.m_nPayloadType, sdp.m_nTelephoneEventPayloadType));
    const std::string headers = m_impl->SessionTimerHeaders(false);
    const int err = sipsess_answer(m_impl->sess, 200, "OK", answer, "%s", headers.c_str());
    mem_deref(answer);
    // Cleared even when the answer could not be sent, so the call is no longer shown as waiting;
    // the result tells the caller of the failure.
    m_handler.m_bIncomingCallPending = 0;
    return err == 0;
}

void CSipUserAgent::EndSession()
{
    if (m_handler.m_bInviteFailed)
        SipDebug::Error("[%s]: Invite Session Failed", m_szLineName);
    m_handler.m_bInviteFailed = false;
    if (!m_impl || !m_impl->sess) {
        // No session is left to end. After SessionClosed or an expired session the termination
        // flag is set and this is expected; otherwise it is worth a warning, limited in rate
        // because an owner may call this repeatedly.
        uint32_t heldBack = 0;
        if (!m_handler.m_bTerminated && m_endedRate.Allow(heldBack))
            SipDebug::Warning("[%s]: Session did not end normally likely due to no active Server/Client session (%u more held back)",
                              m_szLineName, heldBack);
    } else {
        // libre cancels a call being set up, answers 486 to one ringing here and sends BYE on one that is up.
        SipDebug::Detail("[%s]: Ended active %s Invite Session", m_szLineName, m_impl->outgoing ? "Client" : "Server");
        m_impl->ForgetSession();
    }
    // Resets the termination flag as well, so the line starts its next call without traces of this
    // one.
    m_handler.m_bTerminated = false;
    m_handler.m_bConnected = false;
    m_handler.m_bClientSession = false;
    m_handler.m_bIncomingCallPending = 0;
    m_handler.m_bMediaChanged = false;
    m_handler.m_strCallerName.clear();
    m_handler.m_strCallerUser.clear();
}

// Takes the line down in the order the parts depend on each other: the call, the registration, the
// listeners, then the stack, and last the Impl that the callbacks point to. Does nothing when the
// line is not started, so it may be called twice.
void CSipUserAgent::Shutdown()
{
    if (!m_impl)
        return;
    Impl& impl = *m_impl;
    impl.ForgetSession();
    if (impl.reg) {
        // Freeing the registration sends the un-REGISTER; the stack finishes it before it exits.
        impl.reg = (struct sipreg*)mem_deref(impl.reg);
        SipDebug::Detail("[%s]: Client Registration Stopped", m_szLineName);
    } else {
        SipDebug::Warning("[%s]: Registration did not end succesfully", m_szLineName);
    }
    m_handler.m_bRegistered = false;
    m_handler.m_bRegistrationFailed = false;
    impl.sock = (struct sipsess_sock*)mem_deref(impl.sock);
    impl.lsnr = (struct sip_lsnr*)mem_deref(impl.lsnr);
    if (impl.sip) {
        // Closing without force lets open requests finish, above all the BYE and the un-REGISTER
        // just sent; SipExited reports the end.
        sip_close(impl.sip, false);
        // Bounded in real time: on a busy machine a turn takes longer than it asks for.
        const auto start = std::chrono::steady_clock::now();
        int64_t noteAt = 250;
        for (int64_t waited = 0; !impl.exited && waited < int64_t(kShutdownWaitMs);
             waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()) {
            if (waited >= noteAt) {
                // Counted from the actual time, not from the last mark: if a turn jumps from 240
                // to 900 ms, one warning is due and the next comes at 1150 ms, rather than one for
                // every 250 ms passed.
                noteAt = waited + 250;
                // A far end that leaves the line's last requests unanswered decides how often: held back.
                static CLogRate rate;
                uint32_t heldBack = 0;
                if (rate.Allow(heldBack))
                    SipDebug::Warning("[%s] ***WARNING*** Waiting for onDumCanBeDeleted() to be called ... Elapsed Time: %dms (%u more held back)",
                                      m_szLineName, int(waited), heldBack);
            }
            Process();
        }
        // Reached when the stack has exited or the wait ran out; in the latter case the stack is
        // released with requests still open.
        impl.sip = (struct sip*)mem_deref(impl.sip);
    }
    if (!impl.boundSocket.empty())
        GetLineSocketTable().LineSocketClosed(impl.boundSocket);
    if (!m_szInternalUserName.empty()) {
        // Removed only after the wait above, because the proxy may challenge the un-REGISTER and
        // needs the user's password to accept it.
        WhileCurrentLine([this] { GetRepro().EraseSipUser(m_szInternalUserName); });
        m_szInternalUserName.clear();
    }
    m_impl.reset();
}
