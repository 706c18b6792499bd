// Part of the thin wrapper over libre: the registrar and proxy on its SIP transactions.
#include "hallisto/media/sip/sipproxyserver.h"

#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/libreudpreader.h"
#include "hallisto/media/sip/sipanswercache.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/sipforwardedrequests.h"
#include "hallisto/media/sip/sipforwardslots.h"
#include "hallisto/media/sip/siplog.h"
#include "hallisto/media/sip/sipmessages.h"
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
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// The UDP socket's receive queue: room for thousands of requests that arrive while the thread is
// held up, instead of the system's default of about a hundred. The kernel caps it at
// net.core.rmem_max.
constexpr int kUdpReceiveBufferBytes = 4 << 20;
// Transactions live 32 s after their answer: at several thousand requests a second, a hundred
// thousand and more at once. Every request is matched against them (and against the merged-request
// table of the same size), so the chains must stay short: 64 Ki buckets, 1 MiB per table.
constexpr uint32_t kTransactionBuckets = 65536;
// The Record-Route parameters that carry the keyed hash of the dialog (its Call-ID, tags and the
// hosts of its two ends) and those two hosts.
constexpr const char* kDialogParameter = "hdlg";
constexpr const char* kEndsParameter = "hend";
constexpr char kEndsSeparator = '~';

uint64_t NowSeconds()
{
    return MonotonicMs64() / 1000;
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
    // The 200s of REGISTERs over UDP, sent without a transaction, for their retransmissions.
    CSipAnswerCache registeredAnswers;
    CSipForwardSlots forwardSlots;
    bool udpBufferWidened = false;
    CLogRate badRequestLog;
    CLogRate refusalLog;
    // The requests forwarded statefully, to their end; after the slots and the log rate it uses.
    CSipForwardedRequests forwarded;

    Impl(const SipProxySettings& s, CSipUserStore& u, CSipRegistrar& r, CSipLog& l)
        : settings(s), users(u), registrar(r), log(l), ownHost(u, r, s.port, s.servicePorts),
          forwarded(forwardSlots, l, refusalLog, s.timerCMs, s.longestRingingMs,
                    [this](const struct sip_hdr* header, const struct sip_msg* response) {
                        return CompleteRecordRoute(header, response);
                    })
    {
    }

    // Requests and responses from libre.
    static bool OnRequest(const struct sip_msg* msg, void* arg) { return static_cast<Impl*>(arg)->HandleRequest(msg); }
    static bool OnStrayResponse(const struct sip_msg* msg, void* arg)
    {
        static_cast<Impl*>(arg)->forwarded.PassStrayResponse(msg);
        return true;
    }

    // Each request: read, then handled as a REGISTER or passed on.
    bool HandleRequest(const struct sip_msg* msg);
    bool IsWellFormed(const struct sip_msg* msg);
    /** Once a start: widens the receive queue of the stack's UDP socket, as it opens or on its first datagram. */
    void WidenUdpBuffer(struct udp_sock* socket);
    void HandleRegister(const struct sip_msg* msg);
    void HandleProxiedRequest(const struct sip_msg* msg);

    // The answers the proxy gives itself, without a transaction.
    void Reply(const struct sip_msg* msg, uint16_t code, const char* reason);
    /** Sends a final answer without a transaction; false when it could not be sent. */
    bool SendAnswer(const struct sip_msg* msg, std::string_view answer, bool rport);
    /**
     * A challenge with a nonce for the request's sender (never for the server, when the request
     * looped); 403 when the sender cannot be told.
     */
    void Challenge(const struct sip_msg* msg, const struct sa& sender, bool proxy, const std::string& realm, bool stale);
    /** A credential not judged yet: over UDP the sender's retransmission comes back later; otherwise 503. */
    void Defer(const struct sip_msg* msg, uint32_t waitMs);

    // Credentials, and who may reach a line of the server.
    /**
     * The user whose credential the request carries. After repeated failures from its address or
     * for its name a credential is judged only once the login throttle's delay has passed:
     * `waitMs` then says how long, and the request is to be deferred (Defer), not challenged.
     * `judgedBy`, when given, receives the hash of the credential that judged it.
     */
    bool Authenticate(const struct sip_msg* msg, const struct sa& sender, enum sip_hdrid header, const std::string& realm,
                      std::string& user, bool& stale, uint32_t& waitMs, std::array<uint8_t, 16>* judgedBy = nullptr);
    /**
     * Whether the request may reach the line of `owner`'s device; `proof`: what admitted it, its
     * credential or only its source. Answered (challenged, refused or deferred) when it may not.
     */
    bool MayReachLine(const struct sip_msg* msg, const struct sa& sender, const std::string& domain,
                      const std::string& owner, const SipUserEntry& entry, CSipForwardSlots::Proof& proof);
    bool IsRegisteredContact(const struct sa& sender, const SipUserEntry& owner) const;
    static bool IsTrunkFarEnd(const struct sa& sender, const SipUserEntry& owner);

    // Who sent a request, and the routes of the dialogs this proxy record-routes.
    /**
     * Who sent the request: its source, or for a request this proxy forwarded to itself (its own
     * address, its own Via on top), the source it wrote into the Via below when forwarding.
     * Unspecified when that cannot be told.
     */
    struct sa SenderOf(const struct sip_msg* msg) const;
    /** One of the server's own lines: the server's address, but not the proxy's own socket. */
    bool IsFromServer(const struct sa& sender) const;
    bool IsOwnHostPort(const struct pl& host, uint16_t port) const;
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

    // Who pays, and the way onwards.
    /**
     * The account the request counts for (CSipPayers::ChargeOf), its credentials judged in the
     * proxy's realm. False when they wait for the login throttle: the request was deferred.
     */
    bool Charge(const struct sip_msg* msg, const struct sa& sender, const std::string& dialogPayer,
                std::string& payer, CSipForwardSlots::Proof& proof, bool& stale);
    /** The realm the proxy challenges a request in: its From's domain when served, or the server's address. */
    std::string ProxyRealm(const struct sip_msg* msg) const;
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
    int err = sip_alloc(&impl.sip, nullptr, kTransactionBuckets, kTransactionBuckets, 256, kSipSoftware, nullptr, nullptr);
    if (!err) {
        sip_set_trace_handler(impl.sip, Guarded<OnTrace>);
        impl.forwarded.Start(impl.sip);
    }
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
    if (impl.sip || sip_alloc(&impl.sip, nullptr, 16, 16, 16, kSipSoftware, nullptr, nullptr) != 0)
        return false;
    impl.forwarded.Start(impl.sip);
    return true;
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
            impl.forwarded.PassStrayResponse(msg);
    }
    mem_deref(msg);
    mem_deref(mb);
}

void CSipProxyServer::Close()
{
    Impl& impl = *m_impl;
    if (!impl.sip)
        return;
    impl.forwarded.Stop();
    impl.requestListener = static_cast<struct sip_lsnr*>(mem_deref(impl.requestListener));
    impl.responseListener = static_cast<struct sip_lsnr*>(mem_deref(impl.responseListener));
    sip_close(impl.sip, true);
    impl.sip = static_cast<struct sip*>(mem_deref(impl.sip));
    impl.tcpConnections.Stop();
    impl.ownHost.Stop();
    impl.forwarded.Clear();
    // Nothing holds the socket now but the reader: it goes with it.
    impl.udpReader.Detach();
    impl.forwardSlots.Clear();
}

bool CSipProxyServer::Impl::HandleRequest(const struct sip_msg* msg)
{
    if (log.Passes(CSipLog::LEVEL_DEBUG)) {
        log.Write(CSipLog::LEVEL_DEBUG, "%s %s from %s (%s), Call-ID %s", PlText(msg->met), PlText(msg->ruri),
                  SaText(msg->src), sip_transp_name(msg->tp), PlText(msg->callid));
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
    if (IsFromServer(sender))
        opener.emplace(CSipTcpConnections::Opener::ServerLines{});
    else
        opener.emplace(RequesterKey(msg, sender), std::string(), false);
    if (!pl_strcmp(&msg->met, "REGISTER"))
        HandleRegister(msg);
    else if (!pl_strcmp(&msg->met, "CANCEL"))
        Reply(msg, 481, "Call/Transaction Does Not Exist"); // libre took every CANCEL it could match
    else
        HandleProxiedRequest(msg);
    return true;
}

bool CSipProxyServer::Impl::IsWellFormed(const struct sip_msg* msg)
{
    // A request that does not parse is answered 400 or dropped before anything else looks at it.
    const char* missing = MissingPart(msg);
    if (!missing)
        return true;
    log.WriteLimited(badRequestLog, CSipLog::LEVEL_WARNING, "Bad request from %s: no %s", SaText(msg->src),
                     missing);
    if (pl_strcmp(&msg->met, "ACK") != 0 && pl_isset(&msg->via.sentby))
        (void)sip_reply(sip, msg, 400, "Bad Request");
    return false;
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
    const std::string domain = LowerCase(PlText(msg->to.uri.host));
    if (!users.IsDomain(PlText(msg->uri.host)) || !users.IsDomain(domain)) {
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER for foreign domain %s from %s refused",
                         PlText(msg->uri.host), SaText(msg->src));
        Reply(msg, 403, "Domain Not Served");
        return;
    }
    const std::string user = PlText(msg->to.uri.user);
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
                         user, domain, SaText(msg->src));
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
                                 user, domain, SaText(msg->src));
            Challenge(msg, sender, false, domain, stale);
            return;
        }
        // A credential registers only the addresses of record of its own label.
        if (!users.MayRegister(authenticated, domain, user)) {
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s refused: credential of %s",
                             user, domain, SaText(msg->src), authenticated);
            Reply(msg, 403, "Forbidden");
            return;
        }
    }
    SipRegisterContacts contacts = ReadContacts(msg);
    if (contacts.bad || (contacts.star && (contacts.defaultExpires != 0 || !contacts.updates.empty()))) {
        log.WriteLimited(badRequestLog, CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s with an invalid Contact",
                         user, domain, SaText(msg->src));
        Reply(msg, 400, "Invalid Contact");
        return;
    }
    // A device's contacts name devices: never the server itself, one of its lines' sockets, a line's
    // user or any address of the server's host but the device's own, from which it registers.
    ownHost.Refresh();
    const std::string source = sa_cmp(&sender, &msg->src, SA_ALL) ? SaText(msg->src) : std::string();
    for (SipContactUpdate& update : contacts.updates) {
        update.serverLine = lineAddress;
        update.credential = authenticated;
        update.source = CSipPayers::SourceKey(msg);
        if (!lineAddress && update.expires != 0 && ownHost.NamesServer(update.uri, source)) {
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s refused: its contact %s names the server",
                             user, domain, SaText(msg->src), update.uri);
            Reply(msg, 403, "Contact Names The Server");
            return;
        }
    }
    const std::string addressOfRecord = user + "@" + domain;
    const uint64_t now = NowSeconds();
    switch (registrar.Register(addressOfRecord, PlText(msg->callid), msg->cseq.num, contacts.star, contacts.updates, now)) {
    case CSipRegistrar::Result::Ok:
        break;
    case CSipRegistrar::Result::OutOfOrder:
        Reply(msg, 500, "Out Of Order");
        return;
    case CSipRegistrar::Result::TooManyContacts:
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s from %s refused: more than %u contacts",
                         addressOfRecord, SaText(msg->src), unsigned(CSipRegistrar::kMaxContactsPerAddress));
        Reply(msg, 403, "Too Many Contacts");
        return;
    case CSipRegistrar::Result::Full:
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s from %s refused: the registrar is full",
                         addressOfRecord, SaText(msg->src));
        Reply(msg, 503, "Service Unavailable");
        return;
    }
    // The credential may have changed since it judged the request, its revocation coming before the
    // registrar took the contacts: looked at again now, either the revocation took them or the change
    // shows, and they go.
    if (SipUserEntry now; !settings.disableAuth && (!users.FindUser(authenticated, domain, now) || now.ha1 != judgedBy)) {
        registrar.RevokeRegistration(addressOfRecord, authenticated, PlText(msg->callid));
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "REGISTER of %s from %s refused: its credential changed as it came",
                         addressOfRecord, SaText(msg->src));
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
    SipUserEntry registered;
    const std::string payer =
        !authenticated.empty() && users.FindUser(authenticated, domain, registered) ? registered.payer : std::string();
    CSipTcpConnections::Registered(msg->tp == SIP_TRANSP_TCP, &msg->src, authenticated, payer, uint32_t(lastsSeconds));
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
    const std::string requestUri = PlText(msg->ruri);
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
            Forward(msg, requestUri, PlText(address.auri), ownRoute, false, true, payer, proof, stale);
        return;
    }

    if (IsOwnHostPort(msg->uri.host, msg->uri.port)) {
        const std::string user = PlText(msg->uri.user);
        if (user.empty()) {
            // Addressed to the proxy itself.
            if (!pl_strcmp(&msg->met, "OPTIONS"))
                Reply(msg, 200, "OK");
            else
                Reply(msg, 404, "Not Found");
            return;
        }
        // The server's own line for a device is called by that device only.
        const std::string domain = LowerCase(PlText(msg->uri.host));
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
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused", PlText(msg->met),
                             PlText(msg->ruri), SaText(msg->src));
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
            log.WriteLimited(refusalLog, CSipLog::LEVEL_INFO, "%s to foreign host %s from %s challenged", PlText(msg->met),
                             PlText(msg->uri.host), SaText(msg->src));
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

void CSipProxyServer::Impl::Reply(const struct sip_msg* msg, uint16_t code, const char* reason)
{
    if (!pl_strcmp(&msg->met, "ACK"))
        return;
    // Without a transaction: it would keep the request and its receive buffer for 32 s. A
    // retransmission is simply answered again, and an ACK to the answer is dropped.
    (void)sip_reply(sip, msg, code, reason);
}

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

void CSipProxyServer::Impl::Challenge(const struct sip_msg* msg, const struct sa& sender, bool proxy,
                                      const std::string& realm, bool stale)
{
    if (!pl_strcmp(&msg->met, "ACK"))
        return;
    if (!sa_isset(&sender, SA_ADDR)) {
        Reply(msg, 403, "Forbidden");
        return;
    }
    const std::string nonce = nonces.Issue(NowSeconds(), SaText(sender));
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

void CSipProxyServer::Impl::Defer(const struct sip_msg* msg, uint32_t waitMs)
{
    log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s from %s deferred after failed credentials", PlText(msg->met),
                     SaText(msg->src));
    if (msg->tp == SIP_TRANSP_UDP || !pl_strcmp(&msg->met, "ACK"))
        return;
    (void)sip_replyf(sip, msg, 503, "Service Unavailable", "Retry-After: %u\r\nContent-Length: 0\r\n\r\n",
                     (waitMs + 999) / 1000);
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
    const std::string address = SaText(sender);
    const std::string throttleKey = PeerAddressKey(&sender.u.sa);
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id != header)
            continue;
        struct httpauth_digest_resp response;
        if (httpauth_digest_response_decode(&response, &hdr->val) != 0 || LowerCase(PlText(response.realm)) != realm)
            continue;
        const CSipNonces::Check check = nonces.Verify(PlText(response.nonce), NowSeconds());
        if (check == CSipNonces::Check::Invalid)
            continue;
        // Only a nonce challenged to this very address is judged: whoever forges the address never
        // saw that challenge, so neither the address nor a name is charged with its guesses.
        if (nonces.IssuedTo(PlText(response.nonce), address) != CSipNonces::Check::Valid) {
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s from %s answers a nonce issued to another address",
                             PlText(msg->met), SaText(msg->src));
            continue;
        }
        // A guess at a password: slowed down per address and per name, as on every login path.
        const std::string name = PlText(response.username);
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
        if (nonces.Take(PlText(response.nonce), count, address) != CSipNonces::Check::Valid) {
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
            CSipTcpConnections::Authenticated(msg->tp == SIP_TRANSP_TCP, &msg->src, name, entry.payer);
        return true;
    }
    return false;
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
    log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to the server's line %s from %s %s", PlText(msg->met),
                     PlText(msg->uri.user), SaText(msg->src),
                     authenticated.empty() && !settings.disableAuth ? "challenged" : "refused");
    if (ack)
        return false;
    if (authenticated.empty() && !settings.disableAuth)
        Challenge(msg, sender, true, domain, stale);
    else
        Reply(msg, 403, "Forbidden");
    return false;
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

bool CSipProxyServer::Impl::IsFromServer(const struct sa& sender) const
{
    struct sa own;
    return sa_set_str(&own, settings.serverAddress.c_str(), settings.port) == 0 && sa_af(&sender) == AF_INET &&
           sa_cmp(&own, &sender, SA_ADDR) && sa_port(&sender) != settings.port;
}

bool CSipProxyServer::Impl::IsOwnHostPort(const struct pl& host, uint16_t port) const
{
    return users.IsDomain(PlText(host)) && (port == 0 ? settings.port == 5060 : port == settings.port);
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
    std::string first = PlText(tag), second = PlText(otherTag);
    if (second < first)
        std::swap(first, second);
    // Lengths first: no choice of tags makes the text of another dialog.
    std::string text = "dialog " + std::to_string(first.size()) + ":" + first + " " + std::to_string(second.size()) +
                       ":" + second + " " + std::to_string(ends.size()) + ":" + ends + " ";
    if (!payer.empty())
        text += "payer " + std::to_string(payer.size()) + ":" + payer + " ";
    return nonces.Sign(text + PlText(callId));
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
        msg_param_decode(&address.uri.params, kEndsParameter, &endsText) != 0 || !payers.OfRoute(address.uri, PlView(msg->callid), named))
        return false;
    // A dialog's requests go between its two ends only: whoever holds its route relays nowhere else.
    const std::string ends = PlText(endsText);
    const size_t separator = ends.find(kEndsSeparator);
    if (separator == std::string::npos)
        return false;
    const std::string one = ends.substr(0, separator), other = ends.substr(separator + 1);
    const std::string source = SaText(sender);
    if (!((source == one && destination == other) || (source == other && destination == one)))
        return false;
    // The caller took the Record-Route of the answer, which names both tags; the callee took that
    // of the request, signed before its own tag existed: its requests name the caller's as To tag.
    const struct pl none = PL_INIT;
    const std::string signature = PlText(tag);
    if (signature != DialogTag(msg->callid, msg->from.tag, msg->to.tag, ends, named) &&
        signature != DialogTag(msg->callid, msg->to.tag, none, ends, named))
        return false;
    payer = named;
    return true;
}

std::string CSipProxyServer::Impl::CompleteRecordRoute(const struct sip_hdr* header, const struct sip_msg* response) const
{
    std::string value = PlText(header->val);
    struct sip_addr address;
    struct pl tag, endsText;
    std::string payer;
    const struct pl none = PL_INIT;
    if (!pl_isset(&response->to.tag) || response->scode < 101 || response->scode >= 300 ||
        sip_addr_decode(&address, &header->val) != 0 || !IsOwnHostPort(address.uri.host, address.uri.port) ||
        msg_param_decode(&address.uri.params, kDialogParameter, &tag) != 0 ||
        msg_param_decode(&address.uri.params, kEndsParameter, &endsText) != 0 ||
        !payers.OfRoute(address.uri, PlView(response->callid), payer))
        return value;
    const std::string ends = PlText(endsText);
    if (PlText(tag) != DialogTag(response->callid, response->from.tag, none, ends, payer))
        return value;
    const size_t at = size_t(tag.p - header->val.p);
    return value.replace(at, tag.l, DialogTag(response->callid, response->from.tag, response->to.tag, ends, payer));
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
    const std::string realm = LowerCase(PlText(msg->from.uri.host));
    return users.IsDomain(realm) ? realm : LowerCase(settings.serverAddress);
}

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
                         PlText(msg->met), PlText(msg->ruri), SaText(msg->src));
        Reply(msg, 403, "Forbidden");
        return false;
    }
    if (ownHost.LeadsIntoServer(route, mayReachServer)) {
        log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused: %s is the server itself",
                         PlText(msg->met), PlText(msg->ruri), SaText(msg->src), nextHop);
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
    std::string recordRouteValue;
    if (recordRoute) {
        const std::string ends = SaText(msg->src) + kEndsSeparator + LowerCase(PlText(route.host));
        recordRouteValue = fmt::format("<{};lr;{}={};{}={}{}>", settings.recordRouteUri, kDialogParameter,
                                       DialogTag(msg->callid, msg->from.tag, PL_INIT, ends, credential), kEndsParameter,
                                       ends, payers.RouteParameter(credential, PlView(msg->callid)));
    }
    struct mbuf* mb = BuildForwardedRequest(msg, recordRouteValue, skipOwnRoute);
    if (!mb) {
        Reply(msg, 500, "Server Internal Error");
        return false;
    }

    const std::string method = PlText(msg->met);
    if (method == "ACK") {
        const int err = sip_request(nullptr, sip, false, method.c_str(), -1, requestUri.c_str(), -1, &route, mb, 0,
                                    nullptr, nullptr, nullptr);
        mem_deref(mb);
        return err == 0;
    }

    // Each forwarded request holds a slot of its requester's until its transactions end; the
    // server's own lines' requests are bounded by the lines.
    const struct sa sender = SenderOf(msg);
    CSipForwardedRequests::Requester requester{RequesterKey(msg, sender), credential, proof, 1, !IsFromServer(sender)};
    // Counted as held: the buffer the forwarded request keeps, the message as it came and no more.
    struct sip_msg* held = CSipForwardedRequests::HeldRequest(msg);
    if (!held) {
        mem_deref(mb);
        (void)sip_treply(nullptr, sip, msg, 500, "Server Internal Error");
        return false;
    }
    requester.slots = CSipForwardSlots::SlotsFor(held->mb->size);
    if (requester.holdsSlots) {
        const CSipForwardSlots::Refusal refusal =
            forwardSlots.Take(requester.address, credential, MonotonicMs64(), proof, requester.slots);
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
                                 PlText(msg->ruri), SaText(msg->src), bound);
                Challenge(msg, sender, true, ProxyRealm(msg), stale);
                return false;
            }
            RefuseBeyondBound(msg, bound, CSipForwardSlots::kRetryAfterSeconds);
            return false;
        }
    }
    const int err = forwarded.Forward(held, requester, requestUri, route, mb);
    mem_deref(mb);
    if (err) {
        bool proofMayHelp = false;
        const bool refused = CSipTcpConnections::Opener::TakeRefusal(&proofMayHelp);
        // A request its source alone charges proves itself with a digest, as for its slot: the
        // challenge goes to the real sender, whose digest then opens the connection.
        const bool challenge = proofMayHelp && !settings.disableAuth;
        if (challenge)
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s challenged: its credential's connections "
                             "for requests told by their source are open", method, nextHop, SaText(msg->src));
        else if (refused)
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused: its requester holds its share of connections",
                             method, nextHop, SaText(msg->src));
        else
            log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s could not be forwarded, error %d", method,
                             nextHop, err);
        // The answer keeps no state, as nothing went onwards.
        if (challenge)
            Challenge(msg, sender, true, ProxyRealm(msg), stale);
        else
            (void)sip_replyf(sip, msg, 503, "Service Unavailable", "Retry-After: %u\r\nContent-Length: 0\r\n\r\n",
                             refused ? CSipTcpConnections::kOpenedIdleMs / 1000 : CSipForwardSlots::kRetryAfterSeconds);
        return false;
    }
    log.Write(CSipLog::LEVEL_INFO, "%s %s forwarded to %s", method, PlText(msg->callid), nextHop);
    return true;
}

void CSipProxyServer::Impl::RefuseBeyondBound(const struct sip_msg* msg, const char* bound, uint32_t retryAfterSeconds)
{
    log.WriteLimited(refusalLog, CSipLog::LEVEL_WARNING, "%s to %s from %s refused: %s", PlText(msg->met), PlText(msg->ruri),
                     SaText(msg->src), bound);
    if (pl_strcmp(&msg->met, "ACK") != 0)
        (void)sip_replyf(sip, msg, 503, "Service Unavailable", "Retry-After: %u\r\nContent-Length: 0\r\n\r\n",
                         retryAfterSeconds);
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
