// Part of the thin wrapper over libre: the registrar and proxy on its SIP transactions.
#include "hallisto/media/sip/sipproxyserver.h"

#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/libreudpreader.h"
#include "hallisto/media/sip/sipanswercache.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/sipforwardslots.h"
#include "hallisto/media/sip/siplog.h"
#include "hallisto/media/sip/sipownhost.h"
#include "hallisto/media/sip/sippayers.h"
#include "hallisto/media/sip/siptcpconnections.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "hallisto/media/sip/sipviamaddr.h"
#include "common/credentialkey.h"
#include "common/loginthrottle.h"
#include "common/peeraddress.h"
#include "platform/clock.h"
#include "platform/format.h"

#include <re.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kDefaultExpires = 3600;
constexpr uint32_t kMaxExpires = 7200;
constexpr uint32_t kDefaultMaxForwards = 70;
constexpr const char* kSoftware = "Hallisto SIP Proxy";
// The UDP socket's receive queue: room for thousands of requests that arrive while the thread is
// held up, instead of the system's default of about a hundred. The kernel caps it at
// net.core.rmem_max.
constexpr int kUdpReceiveBufferBytes = 4 << 20;
// Transactions live 32 s after their answer: at several thousand requests a second, a hundred
// thousand and more at once. Every request is matched against them (and against the merged-request
// table of the same size), so the chains must stay short: 64 Ki buckets, 1 MiB per table.
constexpr uint32_t kTransactionBuckets = 65536;
// A forwarded INVITE's 2xx is retransmitted for 64 x T1 after it was first sent; its copies are
// passed on that long. At most this many answered INVITEs are remembered, the oldest going first.
constexpr uint64_t kAnsweredInviteSeconds = 64;
constexpr size_t kMaxAnsweredInvites = 4096;
// The Record-Route parameters that carry the keyed hash of the dialog (its Call-ID, tags and the
// hosts of its two ends) and those two hosts.
constexpr const char* kDialogParameter = "hdlg";
constexpr const char* kEndsParameter = "hend";
constexpr char kEndsSeparator = '~';

std::string Str(const struct pl& text)
{
    return text.p ? std::string(text.p, text.l) : std::string();
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

uint64_t NowSeconds()
{
    return MonotonicMs64() / 1000;
}

std::string AddressText(const struct sa& address)
{
    char text[64] = "";
    sa_ntop(&address, text, sizeof text);
    return text;
}

std::string_view View(const struct pl& text)
{
    return text.p ? std::string_view(text.p, text.l) : std::string_view();
}

/** What a request's retransmissions share: its source, Call-ID, CSeq number and top Via branch. */
std::string RetransmissionKey(const struct sip_msg* msg)
{
    std::string key = AddressText(msg->src);
    key.append(":").append(std::to_string(sa_port(&msg->src))).append(" ").append(View(msg->callid));
    key.append(" ").append(std::to_string(msg->cseq.num)).append(" ").append(View(msg->via.branch));
    return key;
}

/**
 * A final answer to a request, built as the SIP stack builds its own: the request's Via headers
 * (the top one with the source's port when it asks for rport, and the source's address when it
 * differs), To with a tag of this request's own, From, Call-ID and CSeq, the Server header, then
 * `tail` (further headers, the empty line and any body). `rport`: whether the answer goes to the
 * source's port.
 */
std::string BuildAnswer(const struct sip_msg* msg, uint16_t code, std::string_view reason, std::string_view tail,
                        bool& rport)
{
    std::string text;
    text.reserve(512 + tail.size());
    text.append("SIP/2.0 ").append(std::to_string(code)).append(" ").append(reason).append("\r\n");
    rport = false;
    bool topVia = true;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        const std::string_view value = View(hdr->val);
        switch (hdr->id) {
        case SIP_HDR_VIA: {
            text.append(View(hdr->name)).append(": ");
            if (!topVia) {
                text.append(value).append("\r\n");
                break;
            }
            topVia = false;
            struct pl asked;
            if (msg_param_exists(&msg->via.params, "rport", &asked) == 0 && asked.p >= hdr->val.p &&
                asked.p + asked.l <= hdr->val.p + hdr->val.l) {
                const size_t at = size_t(asked.p - hdr->val.p);
                text.append(value.substr(0, at)).append(value.substr(at + asked.l));
                text.append(";rport=").append(std::to_string(sa_port(&msg->src)));
                rport = true;
            } else {
                text.append(value);
            }
            if (rport || !sa_cmp(&msg->src, &msg->via.addr, SA_ADDR))
                text.append(";received=").append(AddressText(msg->src));
            text.append("\r\n");
            break;
        }
        case SIP_HDR_TO:
            text.append(View(hdr->name)).append(": ").append(value);
            if (!pl_isset(&msg->to.tag))
                text.append(fmt::format(";tag={:016x}", msg->tag));
            text.append("\r\n");
            break;
        case SIP_HDR_FROM:
        case SIP_HDR_CALL_ID:
        case SIP_HDR_CSEQ:
            text.append(View(hdr->name)).append(": ").append(value).append("\r\n");
            break;
        default:
            break;
        }
    }
    text.append("Server: ").append(kSoftware).append("\r\n").append(tail);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

/**
 * A Via value with the source the request came from as its received and rport parameters, in
 * place of any the sender wrote: what a later hop of this proxy reads as the request's sender.
 */
std::string WithSource(std::string_view via, const struct sa& source)
{
    std::string text;
    text.reserve(via.size() + 48);
    for (size_t at = 0, part = 0; at <= via.size(); ++part) {
        size_t end = via.find(';', at);
        end = end == std::string_view::npos ? via.size() : end;
        const std::string_view parameter = via.substr(at, end - at);
        std::string_view name = parameter.substr(0, parameter.find('='));
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
            name.remove_prefix(1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.remove_suffix(1);
        if (part == 0 || !(EqualsIgnoringCase(name, "received") || EqualsIgnoringCase(name, "rport")))
            text.append(part == 0 ? "" : ";").append(parameter);
        at = end + 1;
    }
    return text.append(";received=").append(AddressText(source)).append(";rport=").append(std::to_string(sa_port(&source)));
}

/** The request's Via headers, the top one first. */
std::vector<const struct sip_hdr*> ViaHeaders(const struct sip_msg* msg)
{
    std::vector<const struct sip_hdr*> vias;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id == SIP_HDR_VIA)
            vias.push_back(hdr);
    }
    return vias;
}

/** Sees what the SIP stack received before anything reads it: no answer follows a Via's maddr. */
void OnTrace(bool sent, enum sip_transp transport, const struct sa* source, const struct sa* destination,
             const uint8_t* packet, size_t size, void*)
{
    if (sent) {
        CSipTcpConnections::Sent(transport == SIP_TRANSP_TCP, destination);
        return;
    }
    // The bytes are the received message's own buffer, which the parsed message points into.
    if (packet)
        DisableViaMaddr(reinterpret_cast<char*>(const_cast<uint8_t*>(packet)), size);
    CSipTcpConnections::Received(transport == SIP_TRANSP_TCP, source);
}

/** A forwarded INVITE that was answered 2xx: where the copies of that answer go. */
struct AnsweredInvite {
    std::string key;   // Call-ID and CSeq number
    struct sa destination;
    enum sip_transp transport = SIP_TRANSP_UDP;
    // Over TCP, the caller's connection the INVITE came over, while it lasts (its port is not the
    // Via's): told by its address and port, not referenced, as a reference keeps its receive buffer.
    struct sa source;
    // Who a connection opened for a copy counts for, as for the INVITE's own answers.
    std::string address;
    std::string credential;
    bool bySource = false;
    bool serverLines = false;
    uint64_t expiresAt = 0;
};

/**
 * Charges the connections the stack opens while `opener` lives to the requester (its SIP account,
 * keyed as the request's own connections are, or its address), or to the server's lines.
 */
void ChargeConnections(std::optional<CSipTcpConnections::Opener>& opener, bool serverLines, const std::string& address,
                       const std::string& account, bool bySource = false)
{
    if (serverLines)
        opener.emplace(CSipTcpConnections::Opener::ServerLines{});
    else
        opener.emplace(address, account.empty() ? std::string() : CCredentialKey::SipAccount(account), bySource);
}

std::string InviteKey(const struct sip_msg* msg)
{
    return Str(msg->callid) + " " + std::to_string(msg->cseq.num);
}

/** A request forwarded statefully: the server transaction towards the caller and the client one onwards. */
struct ForwardedRequest {
    CSipProxyServer::Impl* server = nullptr;
    struct sip_msg* request = nullptr;   // referenced
    struct sa callerVia;                 // the address its Via names (AimAnswers)
    struct sip_strans* serverTransaction = nullptr;
    struct sip_request* clientRequest = nullptr;
    // The requester its slot and its connections count for; no slot for the server's own lines.
    std::string address;
    std::string credential;
    CSipForwardSlots::Proof proof = CSipForwardSlots::Proof::Proven;   // what tells the credential
    size_t slots = 1;   // for what the request holds
    bool holdsSlot = false;
    // An INVITE is cancelled at its time unless a final answer came first (Impl::ringing): Timer C
    // from its last provisional answer, and never after ringingEnd.
    std::optional<std::multimap<uint64_t, ForwardedRequest*>::iterator> ringing;
    uint64_t ringingEnd = 0;
};

/** The address a requester's holdings count for: the request's sender, or its source when that cannot be told. */
std::string RequesterKey(const struct sip_msg* msg, const struct sa& sender)
{
    return PeerAddressKey(sa_isset(&sender, SA_ADDR) ? &sender.u.sa : &msg->src.u.sa);
}

} // namespace

struct CSipProxyServer::Impl {
    SipProxySettings settings;
    CSipUserStore& users;
    CSipRegistrar& registrar;
    CSipLog& log;
    CSipNonces nonces;
    CSipPayers payers{users, registrar, nonces};
    struct sip* sip = nullptr;
    // Reads the stack's UDP socket a batch at a time.
    CLibreUdpReader udpReader;
    CSipTcpConnections tcpConnections;
    // Where hops lead: into the server's host, or to a device.
    CSipOwnHost ownHost;
    struct sip_lsnr* requestListener = nullptr;
    struct sip_lsnr* responseListener = nullptr;
    std::vector<ForwardedRequest*> pending;
    std::deque<AnsweredInvite> answeredInvites;
    // The 200s of REGISTERs over UDP, sent without a transaction, for their retransmissions.
    CSipAnswerCache registeredAnswers;
    CSipForwardSlots forwardSlots;
    // The forwarded INVITEs without a final answer by the time (monotonic ms) each is cancelled at,
    // under one timer for the soonest: a timer each would make every other timer of the stack
    // walk past thousands of them.
    std::multimap<uint64_t, ForwardedRequest*> ringing;
    struct tmr ringingTimer {};
    bool closing = false;
    bool udpBufferWidened = false;
    CLogRate badRequestLog;
    CLogRate refusalLog;

    Impl(const SipProxySettings& s, CSipUserStore& u, CSipRegistrar& r, CSipLog& l)
        : settings(s), users(u), registrar(r), log(l), ownHost(u, r, s.port)
    {
    }

    // Requests and responses from libre.
    static bool OnRequest(const struct sip_msg* msg, void* arg) { return static_cast<Impl*>(arg)->HandleRequest(msg); }
    static bool OnStrayResponse(const struct sip_msg* msg, void* arg)
    {
        return static_cast<Impl*>(arg)->ForwardStrayResponse(msg);
    }
    static void OnForwardedResponse(int err, const struct sip_msg* msg, void* arg);
    static void OnCancel(void* arg);
    static void OnRingingTimer(void* arg);
    /**
     * Sends the CANCEL of a forwarded INVITE where the INVITE went; a connection opened for it
     * counts for the INVITE's sender, whether the caller or the proxy's own timer cancels.
     */
    static void CancelOnwards(const ForwardedRequest& forwarded);
    /** The ringing timer runs for the soonest of `ringing`, or not at all without one. */
    void ArmRingingTimer();
    /** A forwarded INVITE is sent, or answered provisionally: its Timer C starts again. */
    void Ring(ForwardedRequest& forwarded);

    bool HandleRequest(const struct sip_msg* msg);
    /**
     * Every answer to the request goes to the address and port it came from, as if it asked for
     * rport, whatever port its Via names: the stack answers at the Via's port otherwise.
     */
    static void AnswerAtSource(const struct sip_msg* msg);
    /** Once a start: widens the receive queue of the stack's UDP socket, as it opens or on its first datagram. */
    void WidenUdpBuffer(struct udp_sock* socket);
    bool IsWellFormed(const struct sip_msg* msg);
    void HandleRegister(const struct sip_msg* msg);
    /** Sends a final answer without a transaction; false when it could not be sent. */
    bool SendAnswer(const struct sip_msg* msg, std::string_view answer, bool rport);
    void HandleProxiedRequest(const struct sip_msg* msg);
    void Reply(const struct sip_msg* msg, uint16_t code, const char* reason);

    bool IsOwnHostPort(const struct pl& host, uint16_t port) const;
    /**
     * Who sent the request: its source, or for a request this proxy forwarded to itself (its own
     * address, its own Via on top), the source it wrote into the Via below when forwarding.
     * Unspecified when that cannot be told.
     */
    struct sa SenderOf(const struct sip_msg* msg) const;
    /** One of the server's own lines: the server's address, but not the proxy's own socket. */
    bool IsFromServer(const struct sa& sender) const;
    bool IsOwnRoute(const struct sip_hdr* route) const;
    /**
     * The signature of a dialog: its Call-ID, its two tags in either order (a tag not yet known is
     * empty) and the hosts of its two ends, as the `hend` parameter carries them.
     */
    std::string DialogTag(const struct pl& callId, const struct pl& tag, const struct pl& otherTag,
                          const std::string& ends, const std::string& payer) const;
    /**
     * True when the route is ours with the signature of the request's dialog, and the request goes
     * from one end of that dialog to the other (its sender and the host `destination` really leads
     * to). `payer`: the account that set the dialog up, empty for none.
     */
    bool IsRecordRouted(const struct sip_hdr* route, const struct sip_msg* msg, const struct sa& sender,
                        const struct uri& destination, std::string& payer) const;
    /** A Record-Route value of a dialog-forming response: ours with the callee's tag added. */
    std::string CompleteRecordRoute(const struct sip_hdr* header, const struct sip_msg* response) const;
    bool IsRegisteredContact(const struct sa& sender, const SipUserEntry& owner) const;
    /**
     * The account the request counts for (CSipPayers::ChargeOf), its credentials judged in the
     * proxy's realm. False when they wait for the login throttle: the request was deferred.
     */
    bool Charge(const struct sip_msg* msg, const struct sa& sender, const std::string& dialogPayer,
                std::string& payer, CSipForwardSlots::Proof& proof, bool& stale);
    /** The realm the proxy challenges a request in: its From's domain when served, or the server's address. */
    std::string ProxyRealm(const struct sip_msg* msg) const;
    static bool IsTrunkFarEnd(const struct sa& sender, const SipUserEntry& owner);
    /**
     * Whether the request may reach the line of `owner`'s device; `proof`: what admitted it, its
     * credential or only its source. Answered (challenged, refused or deferred) when it may not.
     */
    bool MayReachLine(const struct sip_msg* msg, const struct sa& sender, const std::string& domain,
                      const std::string& owner, const SipUserEntry& entry, CSipForwardSlots::Proof& proof);
    void RememberAnsweredInvite(const ForwardedRequest& forwarded);
    /**
     * The user whose credential the request carries. After repeated failures from its address or
     * for its name a credential is judged only once the login throttle's delay has passed:
     * `waitMs` then says how long, and the request is to be deferred (Defer), not challenged.
     * `judgedBy`, when given, receives the hash of the credential that judged it.
     */
    bool Authenticate(const struct sip_msg* msg, const struct sa& sender, enum sip_hdrid header, const std::string& realm,
                      std::string& user, bool& stale, uint32_t& waitMs, std::array<uint8_t, 16>* judgedBy = nullptr);
    /** A credential not judged yet: over UDP the sender's retransmission comes back later; otherwise 503. */
    void Defer(const struct sip_msg* msg, uint32_t waitMs);
    /**
     * A challenge with a nonce for the request's sender (never for the server, when the request
     * looped); 403 when the sender cannot be told.
     */
    void Challenge(const struct sip_msg* msg, const struct sa& sender, bool proxy, const std::string& realm, bool stale);
    /**
     * Sends the request on to `nextHop`; into the server itself (its SIP port or one of its lines'
     * sockets) only with `mayReachServer`: a loop or a line reached around its owner's check otherwise.
     * A request without proof (`credential` empty or `proof` not Proven) that would find a slot with it is
     * challenged instead (`stale`: its credentials were right on a nonce no longer good).
     */
    bool Forward(const struct sip_msg* msg, const std::string& requestUri, const std::string& nextHop,
                 bool skipOwnRoute, bool recordRoute, bool mayReachServer, const std::string& credential = {},
                 CSipForwardSlots::Proof proof = CSipForwardSlots::Proof::Proven, bool stale = false);
    /** A 503 with Retry-After, without a transaction: the request would hold more than its share. */
    void RefuseBeyondBound(const struct sip_msg* msg, const char* bound, uint32_t retryAfterSeconds);
    /**
     * Whether the forwarded request leads only where its URIs' hosts say: no maddr of the Request-URI,
     * the next hop or a Route that goes on with it names another host.
     */
    static bool HopsAreTheirOwn(const struct sip_msg* msg, const std::string& requestUri, const struct uri& nextHop,
                                bool skipOwnRoute);
    void FinishForwarded(ForwardedRequest* forwarded);
    bool ForwardStrayResponse(const struct sip_msg* msg);
    struct mbuf* BuildResponse(const struct sip_msg* msg);
};

CSipProxyServer::CSipProxyServer(const SipProxySettings& settings, CSipUserStore& users, CSipRegistrar& registrar,
                                 CSipLog& log)
    : m_impl(std::make_unique<Impl>(settings, users, registrar, log))
{
}

CSipProxyServer::~CSipProxyServer()
{
    Close();
}

bool CSipProxyServer::Start()
{
    Impl& impl = *m_impl;
    struct sa local;
    if (sa_set_str(&local, impl.settings.serverAddress.c_str(), impl.settings.port) != 0) {
        impl.log.Write(CSipLog::LEVEL_ERR, "Invalid server address %s", impl.settings.serverAddress);
        return false;
    }
    int err = sip_alloc(&impl.sip, nullptr, kTransactionBuckets, kTransactionBuckets, 256, kSoftware, nullptr, nullptr);
    if (!err)
        sip_set_trace_handler(impl.sip, Guarded<OnTrace>);
    if (!err) {
        CLibreUdpReader::Capture capture;
        err = sip_transp_add(impl.sip, SIP_TRANSP_UDP, &local);
        impl.udpBufferWidened = false;
        if (!err && capture.Socket())
            impl.WidenUdpBuffer(capture.Socket());
        if (!err && !impl.udpReader.Attach(capture)) {
            // Read by libre itself, a datagram a wake, unless the loop refused the socket.
            impl.log.Write(CSipLog::LEVEL_WARNING, "The UDP socket is read one datagram at a time");
            err = capture.Socket() ? EIO : 0;
        }
    }
    if (!err)
        err = sip_transp_add(impl.sip, SIP_TRANSP_TCP, &local);
    if (!err)
        err = sip_listen(&impl.requestListener, impl.sip, true, Guarded<Impl::OnRequest>, &impl);
    if (!err)
        err = sip_listen(&impl.responseListener, impl.sip, false, Guarded<Impl::OnStrayResponse>, &impl);
    if (!err && !impl.ownHost.Start())
        impl.log.Write(CSipLog::LEVEL_WARNING, "The host's addresses are read again at each REGISTER: changes of them cannot be followed");
    if (!err && !impl.tcpConnections.Start(impl.sip))
        impl.log.Write(CSipLog::LEVEL_ERR, "TCP connections on %s:%d are not counted in the connection budget",
                       impl.settings.serverAddress, impl.settings.port);
    if (err) {
        impl.log.Write(CSipLog::LEVEL_ERR, "Unable to listen on %s:%d (UDP and TCP), error %d",
                       impl.settings.serverAddress, impl.settings.port, err);
        Close();
        return false;
    }
    impl.log.Write(CSipLog::LEVEL_INFO, "Listening on %s:%d (UDP and TCP)", impl.settings.serverAddress,
                   impl.settings.port);
    return true;
}

bool CSipProxyServer::StartWithoutTransports()
{
    Impl& impl = *m_impl;
    return !impl.sip && sip_alloc(&impl.sip, nullptr, 16, 16, 16, kSoftware, nullptr, nullptr) == 0;
}

void CSipProxyServer::HandleDatagram(const uint8_t* data, size_t size, const std::string& source)
{
    Impl& impl = *m_impl;
    struct mbuf* mb = mbuf_alloc(size + 1);
    if (!impl.sip || !mb || mbuf_write_mem(mb, data, size) != 0) {
        mem_deref(mb);
        return;
    }
    mb->pos = 0;
    DisableViaMaddr(reinterpret_cast<char*>(mb->buf), size);
    struct sip_msg* msg = nullptr;
    if (sip_msg_decode(&msg, mb) == 0) {
        (void)sa_decode(&msg->src, source.c_str(), source.size());
        (void)sa_set_str(&msg->dst, impl.settings.serverAddress.c_str(), impl.settings.port);
        msg->tp = SIP_TRANSP_UDP;
        if (msg->req)
            impl.HandleRequest(msg);
        else
            impl.ForwardStrayResponse(msg);
    }
    mem_deref(msg);
    mem_deref(mb);
}

void CSipProxyServer::Close()
{
    Impl& impl = *m_impl;
    if (!impl.sip)
        return;
    impl.closing = true;
    impl.answeredInvites.clear();
    impl.requestListener = static_cast<struct sip_lsnr*>(mem_deref(impl.requestListener));
    impl.responseListener = static_cast<struct sip_lsnr*>(mem_deref(impl.responseListener));
    sip_close(impl.sip, true);
    impl.sip = static_cast<struct sip*>(mem_deref(impl.sip));
    impl.tcpConnections.Stop();
    impl.ownHost.Stop();
    tmr_cancel(&impl.ringingTimer);
    impl.ringing.clear();
    for (ForwardedRequest* forwarded : impl.pending) {
        mem_deref(forwarded->request);
        delete forwarded;
    }
    impl.pending.clear();
    // Nothing holds the socket now but the reader: it goes with it.
    impl.udpReader.Detach();
    impl.forwardSlots.Clear();
    impl.closing = false;
}

namespace {

/** "number method" with a number of at most 2^31 - 1 (RFC 3261 §20.16), nothing else. */
bool IsValidCseq(const struct sip_msg* msg)
{
    const struct sip_hdr* header = sip_msg_hdr(msg, SIP_HDR_CSEQ);
    if (!header)
        return false;
    const std::string_view value(header->val.p, header->val.l);
    size_t at = 0;
    uint64_t number = 0;
    while (at < value.size() && value[at] >= '0' && value[at] <= '9' && number < (1u << 31))
        number = number * 10 + uint64_t(value[at++] - '0');
    if (at == 0 || number >= (1u << 31) || at == value.size() || (value[at] != ' ' && value[at] != '\t'))
        return false;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t'))
        ++at;
    // An ACK's CSeq method is not compared, as before.
    return at < value.size() &&
           (pl_strcmp(&msg->met, "ACK") == 0 || value.substr(at) == std::string_view(msg->met.p, msg->met.l));
}

/** A Content-Length that is a number and no more than the body received (RFC 3261 §18.3). */
bool HasWholeBody(const struct sip_msg* msg)
{
    if (!pl_isset(&msg->clen))
        return true;
    for (size_t i = 0; i < msg->clen.l; ++i)
        if (msg->clen.p[i] < '0' || msg->clen.p[i] > '9')
            return false;
    return msg->clen.l <= 9 && pl_u32(&msg->clen) <= mbuf_get_left(msg->mb);
}

} // namespace

bool CSipProxyServer::Impl::IsWellFormed(const struct sip_msg* msg)
{
    // A request that does not parse is answered 400 or dropped before anything else looks at it.
    const char* missing = !pl_isset(&msg->via.sentby)  ? "Via"
                          : !pl_isset(&msg->callid)    ? "Call-ID"
                          : !pl_isset(&msg->to.auri)   ? "To"
                          : !pl_isset(&msg->from.auri) ? "From"
                          : !pl_isset(&msg->cseq.met)  ? "CSeq"
                          : !IsValidCseq(msg)          ? "valid CSeq"
                          : !HasWholeBody(msg)         ? "body of its Content-Length"
                                                       : nullptr;
    if (!missing)
        return true;
    log.WriteLimited(badRequestLog, CSipLog::LEVEL_WARNING, "Bad request from %s: no %s", AddressText(msg->src),
                     missing);
    if (pl_strcmp(&msg->met, "ACK") != 0 && pl_isset(&msg->via.sentby))
        (void)sip_reply(sip, msg, 400, "Bad Request");
    return false;
}

bool CSipProxyServer::Impl::HandleRequest(const struct sip_msg* msg)
{
    if (log.Passes(CSipLog::LEVEL_DEBUG)) {
        log.Write(CSipLog::LEVEL_DEBUG, "%s %s from %s (%s), Call-ID %s", Str(msg->met), Str(msg->ruri),
                  AddressText(msg->src), sip_transp_name(msg->tp), Str(msg->callid));
    }
    if (!udpBufferWidened && msg->tp == SIP_TRANSP_UDP && msg->sock)
        WidenUdpBuffer(static_cast<struct udp_sock*>(msg->sock));
    if (msg->tp == SIP_TRANSP_UDP)
        AnswerAtSource(msg);
    if (!IsWellFormed(msg))
        return true;
    // The connections the stack opens for the request count for its sender, unless a line of the
    // server sent it.
    const struct sa sender = SenderOf(msg);
    std::optional<CSipTcpConnections::Opener> opener;
    ChargeConnections(opener, IsFromServer(sender), RequesterKey(msg, sender), {});
    if (!pl_strcmp(&msg->met, "REGISTER"))
        HandleRegister(msg);
    else if (!pl_strcmp(&msg->met, "CANCEL"))
        Reply(msg, 481, "Call/Transaction Does Not Exist"); // libre took every CANCEL it could match
    else
        HandleProxiedRequest(msg);
    return true;
}

void CSipProxyServer::Impl::WidenUdpBuffer(struct udp_sock* socket)
{
    // The SIP stack creates its socket itself: seen as it opens it, or else in its first message.
    udpBufferWidened = true;
    const int size = kUdpReceiveBufferBytes;
    if (udp_setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        log.Write(CSipLog::LEVEL_WARNING, "Unable to widen the UDP receive queue");
        return;
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    const int fd = udp_sock_fd(socket, AF_INET);
    if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0)
        log.Write(CSipLog::LEVEL_INFO, "UDP receive queue: %d bytes", granted);
}

void CSipProxyServer::Impl::Reply(const struct sip_msg* msg, uint16_t code, const char* reason)
{
    if (!pl_strcmp(&msg->met, "ACK"))
        return;
    // Without a transaction: it would keep the request and its receive buffer for 32 s. A
    // retransmission is simply answered again, and an ACK to the answer is dropped.
    (void)sip_reply(sip, msg, code, reason);
}

bool CSipProxyServer::Impl::IsOwnHostPort(const struct pl& host, uint16_t port) const
{
    return users.IsDomain(Str(host)) && (port == 0 ? settings.port == 5060 : port == settings.port);
}

void CSipProxyServer::Impl::AnswerAtSource(const struct sip_msg* msg)
{
    struct sa& via = const_cast<struct sip_msg*>(msg)->via.addr;
    if (sa_isset(&via, SA_ADDR))
        sa_set_port(&via, sa_port(&msg->src));
    else
        via = msg->src;
}

bool CSipProxyServer::Impl::IsFromServer(const struct sa& sender) const
{
    struct sa own;
    return sa_set_str(&own, settings.serverAddress.c_str(), settings.port) == 0 && sa_af(&sender) == AF_INET &&
           sa_cmp(&own, &sender, SA_ADDR) && sa_port(&sender) != settings.port;
}

struct sa CSipProxyServer::Impl::SenderOf(const struct sip_msg* msg) const
{
    struct sa own;
    struct sa sender = msg->src;
    if (sa_set_str(&own, settings.serverAddress.c_str(), settings.port) != 0 || !sa_cmp(&sender, &own, SA_ADDR))
        return sender;
    const std::vector<const struct sip_hdr*> vias = ViaHeaders(msg);
    // Each pass through this proxy put its own Via on top and the previous hop's source into the Via below.
    for (size_t i = 0; i + 1 < vias.size() && sa_cmp(&sender, &own, SA_ADDR); ++i) {
        struct sip_via via, below;
        struct pl received, port;
        if (sip_via_decode(&via, &vias[i]->val) != 0 || !sa_cmp(&via.addr, &own, SA_ALL))
            break;
        if (sip_via_decode(&below, &vias[i + 1]->val) != 0 ||
            msg_param_decode(&below.params, "received", &received) != 0 ||
            msg_param_decode(&below.params, "rport", &port) != 0 || sa_set(&sender, &received, uint16_t(pl_u32(&port))) != 0) {
            sa_init(&sender, AF_UNSPEC);
            break;
        }
    }
    return sender;
}

bool CSipProxyServer::Impl::IsOwnRoute(const struct sip_hdr* route) const
{
    struct sip_addr address;
    if (sip_addr_decode(&address, &route->val) != 0)
        return false;
    return IsOwnHostPort(address.uri.host, address.uri.port);
}

std::string CSipProxyServer::Impl::DialogTag(const struct pl& callId, const struct pl& tag, const struct pl& otherTag,
                                            const std::string& ends, const std::string& payer) const
{
    std::string first = Str(tag), second = Str(otherTag);
    if (second < first)
        std::swap(first, second);
    // Lengths first: no choice of tags makes the text of another dialog.
    std::string text = "dialog " + std::to_string(first.size()) + ":" + first + " " + std::to_string(second.size()) +
                       ":" + second + " " + std::to_string(ends.size()) + ":" + ends + " ";
    if (!payer.empty())
        text += "payer " + std::to_string(payer.size()) + ":" + payer + " ";
    return nonces.Sign(text + Str(callId));
}

bool CSipProxyServer::Impl::IsRecordRouted(const struct sip_hdr* route, const struct sip_msg* msg,
                                           const struct sa& sender, const struct uri& destinationUri, std::string& payer) const
{
    struct sip_addr address;
    struct pl tag, endsText;
    std::string destination, named;
    payer.clear();
    if (!CSipOwnHost::HopHost(destinationUri, destination) || sip_addr_decode(&address, &route->val) != 0 ||
        msg_param_decode(&address.uri.params, kDialogParameter, &tag) != 0 ||
        msg_param_decode(&address.uri.params, kEndsParameter, &endsText) != 0 || !payers.OfRoute(address.uri, View(msg->callid), named))
        return false;
    // A dialog's requests go between its two ends only: whoever holds its route relays nowhere else.
    const std::string ends = Str(endsText);
    const size_t separator = ends.find(kEndsSeparator);
    if (separator == std::string::npos)
        return false;
    const std::string one = ends.substr(0, separator), other = ends.substr(separator + 1);
    const std::string source = AddressText(sender);
    if (!((source == one && destination == other) || (source == other && destination == one)))
        return false;
    // The caller took the Record-Route of the answer, which names both tags; the callee took that
    // of the request, signed before its own tag existed: its requests name the caller's as To tag.
    const struct pl none = PL_INIT;
    const std::string signature = Str(tag);
    if (signature != DialogTag(msg->callid, msg->from.tag, msg->to.tag, ends, named) &&
        signature != DialogTag(msg->callid, msg->to.tag, none, ends, named))
        return false;
    payer = named;
    return true;
}

std::string CSipProxyServer::Impl::CompleteRecordRoute(const struct sip_hdr* header, const struct sip_msg* response) const
{
    std::string value = Str(header->val);
    struct sip_addr address;
    struct pl tag, endsText;
    std::string payer;
    const struct pl none = PL_INIT;
    if (!pl_isset(&response->to.tag) || response->scode < 101 || response->scode >= 300 ||
        sip_addr_decode(&address, &header->val) != 0 || !IsOwnHostPort(address.uri.host, address.uri.port) ||
        msg_param_decode(&address.uri.params, kDialogParameter, &tag) != 0 ||
        msg_param_decode(&address.uri.params, kEndsParameter, &endsText) != 0 ||
        !payers.OfRoute(address.uri, View(response->callid), payer))
        return value;
    const std::string ends = Str(endsText);
    if (Str(tag) != DialogTag(response->callid, response->from.tag, none, ends, payer))
        return value;
    const size_t at = size_t(tag.p - header->val.p);
    return value.replace(at, tag.l, DialogTag(response->callid, response->from.tag, response->to.tag, ends, payer));
}

bool CSipProxyServer::Impl::IsRegisteredContact(const struct sa& sender, const SipUserEntry& owner) const
{
    const std::vector<std::string> domains = users.GetDomains();
    const uint64_t now = NowSeconds();
    for (const std::string& addressUser : owner.addressUsers) {
        for (const std::string& domain : domains) {
            for (const SipContactBinding& binding : registrar.GetContacts(addressUser + "@" + domain)) {
                struct pl text;
                struct uri uri;
                struct sa contact;
                pl_set_str(&text, binding.uri.c_str());
                if (binding.expiresAt > now && uri_decode(&uri, &text) == 0 &&
                    sa_set(&contact, &uri.host, uri.port ? uri.port : 5060) == 0 && sa_cmp(&contact, &sender, SA_ALL))
                    return true;
            }
        }
    }
    return false;
}

bool CSipProxyServer::Impl::IsTrunkFarEnd(const struct sa& sender, const SipUserEntry& owner)
{
    return sa_af(&sender) == AF_INET && std::find(owner.remoteAddresses.begin(), owner.remoteAddresses.end(),
                                                  sender.u.in.sin_addr.s_addr) != owner.remoteAddresses.end();
}

bool CSipProxyServer::Impl::Charge(const struct sip_msg* msg, const struct sa& sender, const std::string& dialogPayer,
                                   std::string& payer, CSipForwardSlots::Proof& proof, bool& stale)
{
    CSipPayers::Authenticate authenticate;
    if (!settings.disableAuth)
        authenticate = [&](std::string& user, bool& staleNonce, uint32_t& waitMs) {
            return Authenticate(msg, sender, SIP_HDR_PROXY_AUTHORIZATION, ProxyRealm(msg), user, staleNonce, waitMs);
        };
    uint32_t waitMs = 0;
    if (payers.ChargeOf(msg, sender, dialogPayer, authenticate, payer, proof, stale, waitMs))
        return true;
    Defer(msg, waitMs);
    return false;
}

std::string CSipProxyServer::Impl::ProxyRealm(const struct sip_msg* msg) const
{
    const std::string realm = Lower(Str(msg->from.uri.host));
    return users.IsDomain(realm) ? realm : Lower(settings.serverAddress);
}

bool CSipProxyServer::Impl::MayReachLine(const struct sip_msg* msg, const struct sa& sender, const std::string& domain,
                                         const std::string& owner, const SipUserEntry& entry, CSipForwardSlots::Proof& proof)
{
    proof = CSipForwardSlots::Proof::Proven;
    if (IsFromServer(sender))
        return true;
    // The device by its credential, judged first: what carries it is proven wherever it comes from.
    const bool ack = !pl_strcmp(&msg->met, "ACK");
    std::string authenticated;
    bool stale = false;
    uint32_t waitMs = 0;
    if (!ack && !settings.disableAuth &&
        Authenticate(msg, sender, SIP_HDR_PROXY_AUTHORIZATION, domain, authenticated, stale, waitMs) &&
        authenticated == owner)
        return true;
    // The device from the address and port of a contact it registered; for a direct IP trunk, its
    // far end from the address the trunk calls out to. A datagram's source is anyone's to forge:
    // what only it admits is charged by its source, never within the part kept for proven requests.
    if (IsRegisteredContact(sender, entry) || IsTrunkFarEnd(sender, entry)) {
        if (msg->tp == SIP_TRANSP_UDP || !sa_cmp(&sender, &msg->src, SA_ALL))
            proof = CSipForwardSlots::Proof::Source;
        return true;
    }
    if (waitMs != 0) {
        Defer(msg, waitMs);
        return false;
    }
    log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to the server's line %s from %s %s", Str(msg->met),
                     Str(msg->uri.user), AddressText(msg->src),
                     authenticated.empty() && !settings.disableAuth ? "challenged" : "refused");
    if (ack)
        return false;
    if (authenticated.empty() && !settings.disableAuth)
        Challenge(msg, sender, true, domain, stale);
    else
        Reply(msg, 403, "Forbidden");
    return false;
}

bool CSipProxyServer::Impl::Authenticate(const struct sip_msg* msg, const struct sa& sender, enum sip_hdrid header,
                                         const std::string& realm, std::string& user, bool& stale, uint32_t& waitMs,
                                         std::array<uint8_t, 16>* judgedBy)
{
    stale = false;
    waitMs = 0;
    // A request that looped through the proxy is judged as its first sender's, never as the server's.
    if (!sa_isset(&sender, SA_ADDR))
        return false;
    const std::string address = AddressText(sender);
    const std::string throttleKey = PeerAddressKey(&sender.u.sa);
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id != header)
            continue;
        struct httpauth_digest_resp response;
        if (httpauth_digest_response_decode(&response, &hdr->val) != 0 || Lower(Str(response.realm)) != realm)
            continue;
        const CSipNonces::Check check = nonces.Verify(Str(response.nonce), NowSeconds());
        if (check == CSipNonces::Check::Invalid)
            continue;
        // Only a nonce challenged to this very address is judged: whoever forges the address never
        // saw that challenge, so neither the address nor a name is charged with its guesses.
        if (nonces.IssuedTo(Str(response.nonce), address) != CSipNonces::Check::Valid) {
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s from %s answers a nonce issued to another address",
                             Str(msg->met), AddressText(msg->src));
            continue;
        }
        // A guess at a password: slowed down per address and per name, as on every login path.
        const std::string name = Str(response.username);
        CLoginThrottle& throttle = GetLoginThrottle();
        waitMs = throttle.Admit(throttleKey, name);
        if (waitMs != 0)
            return false;
        SipUserEntry entry;
        if (!users.FindUser(name, realm, entry) ||
            httpauth_digest_response_auth(&response, &msg->met, entry.ha1.data()) != 0) {
            // A failure slows only itself: its answer is held back (over UDP dropped, the
            // retransmission judged once the pair's turn comes; over TCP 503 with Retry-After).
            waitMs = throttle.Failed(throttleKey, name);
            if (waitMs != 0)
                return false;
            continue;
        }
        // A right password on a nonce that can no longer be used judges nothing: the pair's turn goes back.
        if (check == CSipNonces::Check::Stale) {
            throttle.Released(throttleKey, name);
            stale = true;
            return false;
        }
        // Each count of a nonce once, and only from the address it was issued to: a captured answer
        // is worth nothing again or elsewhere.
        const uint32_t count = pl_isset(&response.nc) ? pl_x32(&response.nc) : 1;
        if (nonces.Take(Str(response.nonce), count, address) != CSipNonces::Check::Valid) {
            throttle.Released(throttleKey, name);
            stale = true;
            return false;
        }
        throttle.Succeeded(throttleKey, name);
        user = name;
        if (judgedBy)
            *judgedBy = entry.ha1;
        CSipTcpConnections::Opener::SetCredential(CCredentialKey::SipAccount(name));
        // A REGISTER holds its connection for its registration, once the registrar took it.
        if (header != SIP_HDR_AUTHORIZATION)
            CSipTcpConnections::Authenticated(msg->tp == SIP_TRANSP_TCP, &msg->src, name);
        return true;
    }
    return false;
}

void CSipProxyServer::Impl::Defer(const struct sip_msg* msg, uint32_t waitMs)
{
    log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s from %s deferred after failed credentials", Str(msg->met),
                     AddressText(msg->src));
    if (msg->tp == SIP_TRANSP_UDP || !pl_strcmp(&msg->met, "ACK"))
        return;
    (void)sip_replyf(sip, msg, 503, "Service Unavailable", "Retry-After: %u\r\nContent-Length: 0\r\n\r\n",
                     (waitMs + 999) / 1000);
}

void CSipProxyServer::Impl::Challenge(const struct sip_msg* msg, const struct sa& sender, bool proxy,
                                      const std::string& realm, bool stale)
{
    if (!pl_strcmp(&msg->met, "ACK"))
        return;
    if (!sa_isset(&sender, SA_ADDR)) {
        Reply(msg, 403, "Forbidden");
        return;
    }
    const std::string nonce = nonces.Issue(NowSeconds(), AddressText(sender));
    const std::string tail = fmt::format("{}: Digest realm=\"{}\", nonce=\"{}\", qop=\"auth\", algorithm=MD5{}\r\n"
                                         "Content-Length: 0\r\n\r\n",
                                         proxy ? "Proxy-Authenticate" : "WWW-Authenticate", realm, nonce,
                                         stale ? ", stale=true" : "");
    // Without a transaction, as every answer the proxy gives itself: the nonce carries its own
    // state, a retransmission is simply challenged again, and the ACK of a challenged INVITE is
    // dropped. A transaction would keep the request for 32 s.
    bool rport = false;
    const std::string answer = BuildAnswer(msg, proxy ? 407 : 401, proxy ? "Proxy Authentication Required" : "Unauthorized",
                                           tail, rport);
    SendAnswer(msg, answer, rport);
}

namespace {

struct RegisterContacts {
    std::vector<SipContactUpdate> updates;
    bool star = false;
    bool bad = false;
    uint32_t defaultExpires = kDefaultExpires;
};

bool CollectContact(const struct sip_hdr* hdr, const struct sip_msg*, void* arg)
{
    auto& contacts = *static_cast<RegisterContacts*>(arg);
    if (!pl_strcmp(&hdr->val, "*")) {
        contacts.star = true;
        return false;
    }
    struct sip_addr address;
    if (sip_addr_decode(&address, &hdr->val) != 0 || pl_strcasecmp(&address.uri.scheme, "sip") != 0) {
        contacts.bad = true;
        return true;
    }
    SipContactUpdate update;
    update.uri = Str(address.auri);
    struct pl value;
    update.expires = msg_param_decode(&address.params, "expires", &value) == 0 ? pl_u32(&value) : contacts.defaultExpires;
    update.expires = std::min(update.expires, kMaxExpires);
    if (msg_param_decode(&address.params, "reg-id", &value) == 0)
        update.registrationId = pl_u32(&value);
    contacts.updates.push_back(std::move(update));
    return false;
}

} // namespace

bool CSipProxyServer::Impl::SendAnswer(const struct sip_msg* msg, std::string_view answer, bool rport)
{
    struct sa destination;
    sip_reply_addr(&destination, msg, rport);
    // Over UDP on the socket the request came in on, past the stack's send: that would ask the
    // kernel for the socket's own address for every answer, for a trace that reads only TCP's.
    // With the other answers to the requests read with it, in one call, when it came in a batch.
    if (msg->tp == SIP_TRANSP_UDP && msg->sock &&
        udpReader.SendWithBatch(static_cast<const struct udp_sock*>(msg->sock), destination, answer.data(), answer.size()))
        return true;
    struct mbuf* mb = mbuf_alloc(answer.size());
    if (!mb)
        return false;
    int err = mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    mb->pos = 0;
    if (!err && msg->tp == SIP_TRANSP_UDP && msg->sock)
        err = udp_send(static_cast<struct udp_sock*>(msg->sock), &destination, mb);
    else if (!err)
        err = sip_send(sip, msg->sock, msg->tp, &destination, mb);
    mem_deref(mb);
    return err == 0;
}

void CSipProxyServer::Impl::HandleRegister(const struct sip_msg* msg)
{
    // A retransmission of a REGISTER that was answered 200 gets that answer again, and changes nothing.
    // (With authentication on, only a REGISTER with credentials can have been answered 200.)
    std::string retransmissionKey;
    if (msg->tp == SIP_TRANSP_UDP && (settings.disableAuth || sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION))) {
        retransmissionKey = RetransmissionKey(msg);
        if (const std::string* answer = registeredAnswers.Find(retransmissionKey, MonotonicMs64())) {
            struct pl asked;
            SendAnswer(msg, *answer, msg_param_exists(&msg->via.params, "rport", &asked) == 0);
            return;
        }
    }
    const std::string domain = Lower(Str(msg->to.uri.host));
    if (!users.IsDomain(Str(msg->uri.host)) || !users.IsDomain(domain)) {
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER for foreign domain %s from %s refused",
                         Str(msg->uri.host), AddressText(msg->src));
        Reply(msg, 403, "Domain Not Served");
        return;
    }
    const std::string user = Str(msg->to.uri.user);
    if (user.empty()) {
        Reply(msg, 400, "Bad Request");
        return;
    }
    // The server's own lines register only from the server, whatever credential is offered.
    std::string lineOwner;
    SipUserEntry lineOwnerEntry;
    const bool lineAddress = users.FindLineOwner(user, domain, lineOwner, lineOwnerEntry);
    const struct sa sender = SenderOf(msg);
    if (lineAddress && !IsFromServer(sender)) {
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of the server's line %s@%s from %s refused",
                         user, domain, AddressText(msg->src));
        Reply(msg, 403, "Forbidden");
        return;
    }
    std::string authenticated;
    std::array<uint8_t, 16> judgedBy{};
    if (!settings.disableAuth) {
        bool stale = false;
        uint32_t waitMs = 0;
        if (!Authenticate(msg, sender, SIP_HDR_AUTHORIZATION, domain, authenticated, stale, waitMs, &judgedBy)) {
            if (waitMs != 0) {
                Defer(msg, waitMs);
                return;
            }
            if (sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION) && !stale)
                log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s failed authentication",
                                 user, domain, AddressText(msg->src));
            Challenge(msg, sender, false, domain, stale);
            return;
        }
        // A credential registers only the addresses of record of its own label.
        if (!users.MayRegister(authenticated, domain, user)) {
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s refused: credential of %s",
                             user, domain, AddressText(msg->src), authenticated);
            Reply(msg, 403, "Forbidden");
            return;
        }
    }
    RegisterContacts contacts;
    if (pl_isset(&msg->expires))
        contacts.defaultExpires = std::min(pl_u32(&msg->expires), kMaxExpires);
    sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, CollectContact, &contacts);
    if (contacts.bad || (contacts.star && (contacts.defaultExpires != 0 || !contacts.updates.empty()))) {
        log.WriteLimited(badRequestLog, CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s with an invalid Contact",
                         user, domain, AddressText(msg->src));
        Reply(msg, 400, "Invalid Contact");
        return;
    }
    // A device's contacts name devices: never the server itself, one of its lines' sockets, a line's
    // user or any address of the server's host but the device's own, from which it registers.
    ownHost.Refresh();
    const std::string source = sa_cmp(&sender, &msg->src, SA_ALL) ? AddressText(msg->src) : std::string();
    for (SipContactUpdate& update : contacts.updates) {
        update.serverLine = lineAddress;
        update.credential = authenticated;
        update.source = CSipPayers::SourceKey(msg);
        if (!lineAddress && update.expires != 0 && ownHost.NamesServer(update.uri, source)) {
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s refused: its contact %s names the server",
                             user, domain, AddressText(msg->src), update.uri);
            Reply(msg, 403, "Contact Names The Server");
            return;
        }
    }
    const std::string addressOfRecord = user + "@" + domain;
    const uint64_t now = NowSeconds();
    switch (registrar.Register(addressOfRecord, Str(msg->callid), msg->cseq.num, contacts.star, contacts.updates, now)) {
    case CSipRegistrar::Result::Ok:
        break;
    case CSipRegistrar::Result::OutOfOrder:
        Reply(msg, 500, "Out Of Order");
        return;
    case CSipRegistrar::Result::TooManyContacts:
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s from %s refused: more than %u contacts",
                         addressOfRecord, AddressText(msg->src), unsigned(CSipRegistrar::kMaxContactsPerAddress));
        Reply(msg, 403, "Too Many Contacts");
        return;
    case CSipRegistrar::Result::Full:
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s from %s refused: the registrar is full",
                         addressOfRecord, AddressText(msg->src));
        Reply(msg, 503, "Service Unavailable");
        return;
    }
    // The credential may have changed since it judged the request, its revocation coming before the
    // registrar took the contacts: looked at again now, either the revocation took them or the change
    // shows, and they go.
    if (SipUserEntry now; !settings.disableAuth && (!users.FindUser(authenticated, domain, now) || now.ha1 != judgedBy)) {
        registrar.RevokeRegistration(addressOfRecord, authenticated, Str(msg->callid));
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s from %s refused: its credential changed as it came",
                         addressOfRecord, AddressText(msg->src));
        Challenge(msg, sender, false, domain, false);
        return;
    }
    if (!lineAddress)
        ownHost.DeviceRegistered(addressOfRecord, contacts.updates);
    for (const SipContactUpdate& update : contacts.updates)
        log.Write(CSipLog::LEVEL_INFO, "%s %s: %s (expires %u)", update.expires ? "Registered" : "Unregistered",
                  addressOfRecord, update.uri, update.expires);
    if (contacts.star)
        log.Write(CSipLog::LEVEL_INFO, "Unregistered every contact of %s", addressOfRecord);

    std::string bindings;
    uint64_t lastsSeconds = 0;
    for (const SipContactBinding& binding : registrar.GetContacts(addressOfRecord))
        if (binding.expiresAt > now) {
            bindings += "Contact: <" + binding.uri + ">;expires=" + std::to_string(binding.expiresAt - now) + "\r\n";
            lastsSeconds = std::max(lastsSeconds, binding.expiresAt - now);
        }
    CSipTcpConnections::Registered(msg->tp == SIP_TRANSP_TCP, &msg->src, authenticated, uint32_t(lastsSeconds));
    // Without a transaction: a transaction would keep the request and its answer for 32 s; over UDP
    // the answer is kept for the request's retransmissions instead.
    bindings += "Content-Length: 0\r\n\r\n";
    bool rport = false;
    std::string answer = BuildAnswer(msg, 200, "OK", bindings, rport);
    // Kept even when the send failed: the registration took place, and a retransmission gets its 200.
    SendAnswer(msg, answer, rport);
    if (!retransmissionKey.empty())
        registeredAnswers.Store(std::move(retransmissionKey), std::move(answer), MonotonicMs64());
}

void CSipProxyServer::Impl::HandleProxiedRequest(const struct sip_msg* msg)
{
    const bool ack = !pl_strcmp(&msg->met, "ACK");
    if (pl_isset(&msg->maxfwd) && pl_u32(&msg->maxfwd) == 0) {
        Reply(msg, 483, "Too Many Hops");
        return;
    }
    // Loose routing: our own Route goes; a next Route decides the next hop.
    const struct sip_hdr* firstRoute = sip_msg_hdr(msg, SIP_HDR_ROUTE);
    const bool ownRoute = firstRoute && IsOwnRoute(firstRoute);
    const struct sip_hdr* nextRoute = nullptr;
    bool seenOwn = false;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id != SIP_HDR_ROUTE)
            continue;
        if (ownRoute && !seenOwn) {
            seenOwn = true;
            continue;
        }
        nextRoute = hdr;
        break;
    }
    const bool inDialog = pl_isset(&msg->to.tag);
    // Inside a dialog only when this proxy record-routed it: its Route carries the dialog's tag.
    const struct sa sender = SenderOf(msg);
    const bool fromServer = IsFromServer(sender);
    const std::string requestUri = Str(msg->ruri);
    if (nextRoute) {
        struct sip_addr address;
        if (sip_addr_decode(&address, &nextRoute->val) != 0) {
            Reply(msg, 400, "Bad Route");
            return;
        }
        std::string dialogPayer;
        const bool routedDialog = ownRoute && inDialog && IsRecordRouted(firstRoute, msg, sender, address.uri, dialogPayer);
        if (!routedDialog && !fromServer) {
            Reply(msg, 403, "Forbidden");
            return;
        }
        std::string payer;
        CSipForwardSlots::Proof proof{};
        bool stale = false;
        if (Charge(msg, sender, dialogPayer, payer, proof, stale))
            Forward(msg, requestUri, Str(address.auri), ownRoute, false, true, payer, proof, stale);
        return;
    }

    if (IsOwnHostPort(msg->uri.host, msg->uri.port)) {
        const std::string user = Str(msg->uri.user);
        if (user.empty()) {
            // Addressed to the proxy itself.
            if (!pl_strcmp(&msg->met, "OPTIONS"))
                Reply(msg, 200, "OK");
            else
                Reply(msg, 404, "Not Found");
            return;
        }
        // The server's own line for a device is called by that device only.
        const std::string domain = Lower(Str(msg->uri.host));
        std::string lineOwner;
        SipUserEntry lineOwnerEntry;
        CSipForwardSlots::Proof proof{};
        if (users.FindLineOwner(user, domain, lineOwner, lineOwnerEntry) &&
            !MayReachLine(msg, sender, domain, lineOwner, lineOwnerEntry, proof))
            return;
        // Registrations are kept by the user of their address of record, which differs from the
        // digest user of a LOGIN_NAME "user|authentication user".
        SipContactBinding contact;
        if (!registrar.FindNewestLiveContact(user, users.GetDomains(), NowSeconds(), contact)) {
            bool known = false;
            for (const auto& key : users.GetKeys())
                known = known || key.first == user;
            Reply(msg, known ? 480 : 404, known ? "Temporarily Unavailable" : "Not Found");
            return;
        }
        // Only the contact of a server's line leads into the server; a device's never does.
        std::string payer = lineOwner;
        bool stale = false;
        if (payer.empty() && !Charge(msg, sender, {}, payer, proof, stale))
            return;
        Forward(msg, contact.uri, contact.uri, ownRoute, !inDialog && !ack, contact.serverLine, payer, proof, stale);
        return;
    }

    // A foreign host: the server's own lines, a dialog this proxy routes, or an authenticated user.
    std::string dialogPayer;
    const bool routedDialog = ownRoute && inDialog && IsRecordRouted(firstRoute, msg, sender, msg->uri, dialogPayer);
    std::string user;
    if (!fromServer && !routedDialog) {
        if (ack)
            return;
        // Another port of a served host is a line's own socket: reached only through its address of record.
        if (ownHost.IsSelfHost(msg->uri.host)) {
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused", Str(msg->met),
                             Str(msg->ruri), AddressText(msg->src));
            Reply(msg, 403, "Forbidden");
            return;
        }
        const std::string realm = ProxyRealm(msg);
        bool stale = false;
        uint32_t waitMs = 0;
        if (settings.disableAuth || !Authenticate(msg, sender, SIP_HDR_PROXY_AUTHORIZATION, realm, user, stale, waitMs)) {
            if (waitMs != 0) {
                Defer(msg, waitMs);
                return;
            }
            if (settings.disableAuth) {
                Reply(msg, 403, "Forbidden");
                return;
            }
            log.WriteLimited(refusalLog, CSipLog::LEVEL_INFO, "%s to foreign host %s from %s challenged", Str(msg->met),
                             Str(msg->uri.host), AddressText(msg->src));
            Challenge(msg, sender, true, realm, stale);
            return;
        }
    }
    std::string payer = user;
    CSipForwardSlots::Proof proof{};
    bool stale = false;
    if (payer.empty() && !Charge(msg, sender, dialogPayer, payer, proof, stale))
        return;
    Forward(msg, requestUri, requestUri, ownRoute, !inDialog && !ack, fromServer || routedDialog, payer, proof, stale);
}

void CSipProxyServer::Impl::RefuseBeyondBound(const struct sip_msg* msg, const char* bound, uint32_t retryAfterSeconds)
{
    log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused: %s", Str(msg->met), Str(msg->ruri),
                     AddressText(msg->src), bound);
    if (pl_strcmp(&msg->met, "ACK") != 0)
        (void)sip_replyf(sip, msg, 503, "Service Unavailable", "Retry-After: %u\r\nContent-Length: 0\r\n\r\n",
                         retryAfterSeconds);
}

namespace {

/**
 * The request as a forwarded one holds it: a request that came over a connection is handed in the
 * connection's receive buffer (8-16 KiB, from earlier reads too), which its transactions would keep,
 * so it is copied into a buffer of its own size; and it holds no reference to the connection, which
 * would keep the connection's receive buffer (up to 64 KiB of an unfinished message) as long, after
 * the connection closed too: its answers find the connection by its address (AimAnswers). A
 * datagram's buffer is its own size already. Null when the copy cannot be made.
 */
struct sip_msg* HeldRequest(const struct sip_msg* msg)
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
        CSipProxyServer::Impl::AnswerAtSource(held);
}

} // namespace

bool CSipProxyServer::Impl::Forward(const struct sip_msg* msg, const std::string& requestUri,
                                    const std::string& nextHop, bool skipOwnRoute, bool recordRoute, bool mayReachServer,
                                    const std::string& credential, CSipForwardSlots::Proof proof, bool stale)
{
    struct uri route;
    struct pl hopText;
    pl_set_str(&hopText, nextHop.c_str());
    if (uri_decode(&route, &hopText) != 0) {
        Reply(msg, 400, "Bad Request-URI");
        return false;
    }
    if (!HopsAreTheirOwn(msg, requestUri, route, skipOwnRoute)) {
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused: a maddr leads elsewhere",
                         Str(msg->met), Str(msg->ruri), AddressText(msg->src));
        Reply(msg, 403, "Forbidden");
        return false;
    }
    if (ownHost.LeadsIntoServer(route, mayReachServer)) {
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused: %s is the server itself",
                         Str(msg->met), Str(msg->ruri), AddressText(msg->src), nextHop);
        Reply(msg, 403, "Forbidden");
        return false;
    }
    // A connection the stack opens for the request counts for the credential it is charged to, as
    // its transaction does: a registered device's requests without a digest count for its account
    // wherever it sends from, not for its address among strangers'; only within the part of those
    // unproven when only its source or its dialog's route tells it (a dialog's far end sends on
    // the route, proving nothing of the account that pays).
    if (!credential.empty())
        CSipTcpConnections::Opener::SetCredential(CSipTcpConnections::CredentialOf(credential),
                                                  proof != CSipForwardSlots::Proof::Proven);
    struct mbuf* mb = mbuf_alloc(1024 + msg->mb->end);
    if (!mb)
        return false;
    int err = 0;
    if (recordRoute) {
        const std::string ends = AddressText(msg->src) + kEndsSeparator + Lower(Str(route.host));
        const std::string payer = payers.RouteParameter(credential, View(msg->callid));
        err |= mbuf_printf(mb, "Record-Route: <%s;lr;%s=%s;%s=%s%s>\r\n", settings.recordRouteUri.c_str(), kDialogParameter,
                           DialogTag(msg->callid, msg->from.tag, PL_INIT, ends, credential).c_str(), kEndsParameter,
                           ends.c_str(), payer.c_str());
    }
    const uint32_t maxForwards = pl_isset(&msg->maxfwd) ? pl_u32(&msg->maxfwd) : kDefaultMaxForwards + 1;
    err |= mbuf_printf(mb, "Max-Forwards: %u\r\n", maxForwards - 1);
    bool routeSkipped = !skipOwnRoute;
    bool topVia = true;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id == SIP_HDR_MAX_FORWARDS)
            continue;
        if (hdr->id == SIP_HDR_VIA && topVia) {
            topVia = false;
            err |= mbuf_printf(mb, "%r: %s\r\n", &hdr->name, WithSource(View(hdr->val), msg->src).c_str());
            continue;
        }
        if (hdr->id == SIP_HDR_ROUTE && !routeSkipped) {
            routeSkipped = true;
            continue;
        }
        err |= mbuf_printf(mb, "%r: %r\r\n", &hdr->name, &hdr->val);
    }
    err |= mbuf_write_str(mb, "\r\n");
    err |= mbuf_write_mem(mb, mbuf_buf(msg->mb), mbuf_get_left(msg->mb));
    mb->pos = 0;
    if (err) {
        mem_deref(mb);
        Reply(msg, 500, "Server Internal Error");
        return false;
    }

    const std::string method = Str(msg->met);
    if (method == "ACK") {
        err = sip_request(nullptr, sip, false, method.c_str(), -1, requestUri.c_str(), -1, &route, mb, 0, nullptr,
                          nullptr, nullptr);
        mem_deref(mb);
        return err == 0;
    }

    // Each forwarded request holds a slot of its requester's until its transactions end; the
    // server's own lines' requests are bounded by the lines.
    const struct sa sender = SenderOf(msg);
    const bool own = IsFromServer(sender);
    const std::string requester = RequesterKey(msg, sender);
    // Counted as held: the buffer the forwarded request keeps, the message as it came and no more.
    struct sip_msg* held = HeldRequest(msg);
    if (!held) {
        mem_deref(mb);
        (void)sip_treply(nullptr, sip, msg, 500, "Server Internal Error");
        return false;
    }
    const size_t slots = CSipForwardSlots::SlotsFor(held->mb->size);
    if (!own) {
        const CSipForwardSlots::Refusal refusal = forwardSlots.Take(requester, credential, MonotonicMs64(), proof, slots);
        if (refusal != CSipForwardSlots::Refusal::None) {
            mem_deref(mb);
            mem_deref(held);
            const char* bound = refusal == CSipForwardSlots::Refusal::Credential ? "its credential holds its share of transactions"
                                : refusal == CSipForwardSlots::Refusal::Unproven ? "its credential holds its share of unproven transactions"
                                : refusal == CSipForwardSlots::Refusal::Address  ? "its address holds its share of transactions"
                                                                                 : "the proxy's transactions are all in use";
            // What only a forgeable source or a dialog's route charges, or nothing does, proves itself
            // with a digest: the challenge goes to the real sender, and holds nothing.
            if (!settings.disableAuth && (credential.empty() || proof != CSipForwardSlots::Proof::Proven) &&
                forwardSlots.ProofMayHelp(refusal)) {
                log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s challenged: %s", method,
                                 Str(msg->ruri), AddressText(msg->src), bound);
                Challenge(msg, sender, true, ProxyRealm(msg), stale);
                return false;
            }
            RefuseBeyondBound(msg, bound, CSipForwardSlots::kRetryAfterSeconds);
            return false;
        }
    }
    auto* forwarded = new ForwardedRequest;
    forwarded->server = this;
    forwarded->request = held;
    forwarded->callerVia = held->via.addr;
    AimAnswers(held, forwarded->callerVia);
    forwarded->address = requester;
    forwarded->credential = credential;
    forwarded->proof = proof;
    forwarded->slots = slots;
    forwarded->holdsSlot = !own;
    err = sip_strans_alloc(&forwarded->serverTransaction, sip, held, Guarded<OnCancel>, forwarded);
    if (!err && method == "INVITE")
        (void)sip_treply(&forwarded->serverTransaction, sip, held, 100, "Trying");
    if (!err)
        err = sip_request(&forwarded->clientRequest, sip, true, method.c_str(), -1, requestUri.c_str(), -1, &route,
                          mb, 0, nullptr, Guarded<OnForwardedResponse>, forwarded);
    mem_deref(mb);
    if (err) {
        bool proofMayHelp = false;
        const bool refused = CSipTcpConnections::Opener::TakeRefusal(&proofMayHelp);
        // A request its source alone charges proves itself with a digest, as for its slot: the
        // challenge goes to the real sender, whose digest then opens the connection.
        const bool challenge = proofMayHelp && !settings.disableAuth;
        if (challenge)
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s challenged: its credential's connections "
                             "for requests told by their source are open", method, nextHop, AddressText(msg->src));
        else if (refused)
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused: its requester holds its share of connections",
                             method, nextHop, AddressText(msg->src));
        else
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s could not be forwarded, error %d", method,
                             nextHop, err);
        // Nothing was sent onwards and no transaction goes on: the answer keeps no state, and the
        // request's slots are free at once.
        forwarded->serverTransaction = static_cast<struct sip_strans*>(mem_deref(forwarded->serverTransaction));
        if (challenge)
            Challenge(msg, sender, true, ProxyRealm(msg), stale);
        else
            (void)sip_replyf(sip, msg, 503, "Service Unavailable", "Retry-After: %u\r\nContent-Length: 0\r\n\r\n",
                             refused ? CSipTcpConnections::kOpenedIdleMs / 1000 : CSipForwardSlots::kRetryAfterSeconds);
        if (forwarded->holdsSlot)
            forwardSlots.Released(forwarded->address, forwarded->credential, forwarded->proof, forwarded->slots);
        mem_deref(forwarded->request);
        delete forwarded;
        return false;
    }
    pending.push_back(forwarded);
    if (method == "INVITE") {
        uint64_t longest = settings.longestRingingMs;
        if (pl_isset(&msg->expires))
            longest = std::min<uint64_t>(longest, uint64_t(pl_u32(&msg->expires)) * 1000);
        forwarded->ringingEnd = MonotonicMs64() + longest;
        Ring(*forwarded);
    }
    log.Write(CSipLog::LEVEL_INFO, "%s %s forwarded to %s", method, Str(msg->callid), nextHop);
    return true;
}

bool CSipProxyServer::Impl::HopsAreTheirOwn(const struct sip_msg* msg, const std::string& requestUri,
                                            const struct uri& nextHop, bool skipOwnRoute)
{
    std::string host;
    struct pl text;
    struct uri target;
    pl_set_str(&text, requestUri.c_str());
    if (!CSipOwnHost::HopHost(nextHop, host) || uri_decode(&target, &text) != 0 || !CSipOwnHost::HopHost(target, host))
        return false;
    bool routeSkipped = !skipOwnRoute;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id != SIP_HDR_ROUTE)
            continue;
        if (!routeSkipped) {
            routeSkipped = true;
            continue;
        }
        struct sip_addr address;
        if (sip_addr_decode(&address, &hdr->val) != 0 || !CSipOwnHost::HopHost(address.uri, host))
            return false;
    }
    return true;
}

struct mbuf* CSipProxyServer::Impl::BuildResponse(const struct sip_msg* msg)
{
    struct mbuf* mb = mbuf_alloc(1024 + msg->mb->end);
    if (!mb)
        return nullptr;
    int err = mbuf_printf(mb, "SIP/2.0 %u %r\r\n", msg->scode, &msg->reason);
    bool topViaSkipped = false;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id == SIP_HDR_VIA && !topViaSkipped) {
            topViaSkipped = true;
            continue;
        }
        if (hdr->id == SIP_HDR_RECORD_ROUTE) {
            err |= mbuf_printf(mb, "%r: %s\r\n", &hdr->name, CompleteRecordRoute(hdr, msg).c_str());
            continue;
        }
        err |= mbuf_printf(mb, "%r: %r\r\n", &hdr->name, &hdr->val);
    }
    err |= mbuf_write_str(mb, "\r\n");
    err |= mbuf_write_mem(mb, mbuf_buf(msg->mb), mbuf_get_left(msg->mb));
    mb->pos = 0;
    if (err)
        mb = static_cast<struct mbuf*>(mem_deref(mb));
    return mb;
}

void CSipProxyServer::Impl::OnForwardedResponse(int err, const struct sip_msg* msg, void* arg)
{
    auto* forwarded = static_cast<ForwardedRequest*>(arg);
    Impl& impl = *forwarded->server;
    if (impl.closing)
        return;
    // A connection the stack opens to pass the answer back, or for its ACK, counts for the request's sender.
    std::optional<CSipTcpConnections::Opener> opener;
    ChargeConnections(opener, !forwarded->holdsSlot, forwarded->address, forwarded->credential,
                      forwarded->proof != CSipForwardSlots::Proof::Proven);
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
            impl.RememberAnsweredInvite(*forwarded);
        if (struct mbuf* mb = impl.BuildResponse(msg)) {
            struct sa destination;
            sip_reply_addr(&destination, forwarded->request, true);
            (void)sip_strans_reply(&forwarded->serverTransaction, impl.sip, forwarded->request, &destination,
                                   msg->scode, mb);
            mem_deref(mb);
        }
    }
    if (final)
        impl.FinishForwarded(forwarded);
}

void CSipProxyServer::Impl::OnCancel(void* arg)
{
    auto* forwarded = static_cast<ForwardedRequest*>(arg);
    forwarded->server->log.Write(CSipLog::LEVEL_INFO, "CANCEL of %s", Str(forwarded->request->callid));
    CancelOnwards(*forwarded);
}

void CSipProxyServer::Impl::CancelOnwards(const ForwardedRequest& forwarded)
{
    std::optional<CSipTcpConnections::Opener> opener;
    ChargeConnections(opener, !forwarded.holdsSlot, forwarded.address, forwarded.credential,
                      forwarded.proof != CSipForwardSlots::Proof::Proven);
    if (forwarded.clientRequest)
        sip_request_cancel(forwarded.clientRequest);
}

void CSipProxyServer::Impl::OnRingingTimer(void* arg)
{
    // The callee answers the CANCEL 487, which goes to the caller; one that answers nothing ends
    // the transaction 64 x T1 later, and the caller is answered 408.
    Impl& impl = *static_cast<Impl*>(arg);
    const uint64_t now = MonotonicMs64();
    while (!impl.ringing.empty() && impl.ringing.begin()->first <= now) {
        ForwardedRequest* forwarded = impl.ringing.begin()->second;
        impl.ringing.erase(impl.ringing.begin());
        forwarded->ringing.reset();
        impl.log.WriteLimited(impl.refusalLog, CSipLog::LEVEL_INFO, "INVITE %s unanswered at the end of its time: cancelled",
                              Str(forwarded->request->callid));
        CancelOnwards(*forwarded);
    }
    impl.ArmRingingTimer();
}

void CSipProxyServer::Impl::ArmRingingTimer()
{
    if (ringing.empty()) {
        tmr_cancel(&ringingTimer);
        return;
    }
    const uint64_t now = MonotonicMs64(), at = ringing.begin()->first;
    tmr_start(&ringingTimer, at > now ? at - now : 0, Guarded<OnRingingTimer>, this);
}

void CSipProxyServer::Impl::Ring(ForwardedRequest& forwarded)
{
    // A later time leaves the timer set for the earlier one: it then finds nothing due and runs on.
    if (forwarded.ringing)
        ringing.erase(*forwarded.ringing);
    forwarded.ringing = ringing.emplace(std::min(MonotonicMs64() + settings.timerCMs, forwarded.ringingEnd), &forwarded);
    if (*forwarded.ringing == ringing.begin())
        ArmRingingTimer();
}

void CSipProxyServer::Impl::FinishForwarded(ForwardedRequest* forwarded)
{
    // The timer may stay set for this one's time: it then finds nothing due and runs on for the next.
    if (forwarded->ringing)
        ringing.erase(*forwarded->ringing);
    pending.erase(std::remove(pending.begin(), pending.end(), forwarded), pending.end());
    if (forwarded->holdsSlot)
        forwardSlots.Answered(forwarded->address, forwarded->credential, MonotonicMs64(), forwarded->proof,
                              forwarded->slots);
    // A server transaction still open (no final answer went out) answers for itself.
    AimAnswers(forwarded->request, forwarded->callerVia);
    if (forwarded->serverTransaction)
        (void)sip_treply(&forwarded->serverTransaction, sip, forwarded->request, 500, "Server Internal Error");
    mem_deref(forwarded->request);
    delete forwarded;
}

void CSipProxyServer::Impl::RememberAnsweredInvite(const ForwardedRequest& forwarded)
{
    const uint64_t now = NowSeconds();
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
    answered.address = forwarded.address;
    answered.credential = forwarded.credential;
    answered.bySource = forwarded.proof != CSipForwardSlots::Proof::Proven;
    answered.serverLines = !forwarded.holdsSlot;
    answered.expiresAt = now + kAnsweredInviteSeconds;
    answeredInvites.push_back(std::move(answered));
}

bool CSipProxyServer::Impl::ForwardStrayResponse(const struct sip_msg* msg)
{
    // Retransmitted 2xx of an INVITE this proxy forwarded outlive the client transaction: they go
    // statelessly where the first went. Any other response that no transaction takes is dropped.
    if (msg->scode < 200 || msg->scode >= 300 || pl_strcmp(&msg->cseq.met, "INVITE") != 0)
        return true;
    const std::string key = InviteKey(msg);
    const uint64_t now = NowSeconds();
    const auto answered = std::find_if(answeredInvites.begin(), answeredInvites.end(), [&](const AnsweredInvite& a) {
        return a.key == key && a.expiresAt > now;
    });
    if (answered == answeredInvites.end())
        return true;
    // Over the caller's own connection while it lasts; one the stack opens otherwise counts for the caller.
    std::optional<CSipTcpConnections::Opener> opener;
    ChargeConnections(opener, answered->serverLines, answered->address, answered->credential, answered->bySource);
    const bool overConnection = answered->transport != SIP_TRANSP_UDP && CSipTcpConnections::IsOpen(&answered->source);
    if (struct mbuf* mb = BuildResponse(msg)) {
        (void)sip_send(sip, nullptr, answered->transport, overConnection ? &answered->source : &answered->destination, mb);
        mem_deref(mb);
    }
    return true;
}
