// Part of the thin wrapper over libre: the registrar and proxy on its SIP transactions.
#include "hallisto/media/sipproxyserver.h"

#include "hallisto/media/sipdigest.h"
#include "hallisto/media/siplog.h"
#include "hallisto/media/sipregistrar.h"
#include "hallisto/media/sipuserstore.h"
#include "platform/clock.h"

#include <re.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kDefaultExpires = 3600;
constexpr uint32_t kMaxExpires = 7200;
constexpr uint32_t kDefaultMaxForwards = 70;
// Transactions live 32 s after their answer: at a thousand registrations a second, tens of
// thousands at once, which short hash chains keep cheap to match.
constexpr uint32_t kTransactionBuckets = 4096;

std::string Str(const struct pl& text)
{
    // A pl is a pointer and a length into the message, without a terminator. The copy makes it
    // usable after the message is gone; a field the message lacks becomes an empty string.
    return text.p ? std::string(text.p, text.l) : std::string();
}

std::string Lower(std::string text)
{
    // The unsigned char parameter matters: tolower on a negative char is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

uint64_t NowSeconds()
{
    // Monotonic, so a change of the wall clock neither expires nor prolongs nonces and
    // registrations. Compare these seconds only with values that came from this function.
    return MonotonicMs64() / 1000;
}

std::string AddressText(const struct sa& address)
{
    char text[64] = "";
    sa_ntop(&address, text, sizeof text);
    return text;
}

/** A request forwarded statefully: the server transaction towards the caller and the client one onwards. */
struct ForwardedRequest {
    // Passed to libre as the callback argument of both transactions, so it has to live until
    // neither can call back. It is freed in FinishForwarded, in Close, or in Forward when
    // forwarding fails.
    CSipProxyServer::Impl* server = nullptr;
    struct sip_msg* request = nullptr;   // referenced
    struct sip_strans* serverTransaction = nullptr;
    struct sip_request* clientRequest = nullptr;
};

} // namespace

// The settings are copied, but the user store, registrar and log are references and must outlive
// the proxy. pending and closing have no lock, so Close must not run at the same time as libre's
// callbacks.
struct CSipProxyServer::Impl {
    SipProxySettings settings;
    CSipUserStore& users;
    CSipRegistrar& registrar;
    CSipLog& log;
    CSipNonces nonces;
    struct sip* sip = nullptr;
    struct sip_lsnr* requestListener = nullptr;
    struct sip_lsnr* responseListener = nullptr;
    std::vector<ForwardedRequest*> pending;
    // Set while Close tears the stack down: a response callback arriving then returns at once,
    // which leaves the records in pending for Close alone to free.
    bool closing = false;

    Impl(const SipProxySettings& s, CSipUserStore& u, CSipRegistrar& r, CSipLog& l)
        : settings(s), users(u), registrar(r), log(l)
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

    bool HandleRequest(const struct sip_msg* msg);
    bool IsWellFormed(const struct sip_msg* msg);
    void HandleRegister(const struct sip_msg* msg);
    void HandleProxiedRequest(const struct sip_msg* msg);
    void Reply(const struct sip_msg* msg, uint16_t code, const char* reason);

    bool IsOwnHostPort(const struct pl& host, uint16_t port) const;
    bool IsFromServer(const struct sip_msg* msg) const;
    bool IsOwnRoute(const struct sip_hdr* route) const;
    bool Authenticate(const struct sip_msg* msg, enum sip_hdrid header, const std::string& realm, std::string& user,
                      bool& stale);
    void Challenge(const struct sip_msg* msg, bool proxy, const std::string& realm, bool stale);
    bool Forward(const struct sip_msg* msg, const std::string& requestUri, const std::string& nextHop,
                 bool skipOwnRoute, bool recordRoute);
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
    int err = sip_alloc(&impl.sip, nullptr, kTransactionBuckets, kTransactionBuckets, 256, "Hallisto SIP Proxy", nullptr, nullptr);
    // Each step runs only if those before it succeeded, so err keeps the first failure and the
    // steps after it are skipped.
    if (!err)
        err = sip_transp_add(impl.sip, SIP_TRANSP_UDP, &local);
    if (!err)
        err = sip_transp_add(impl.sip, SIP_TRANSP_TCP, &local);
    // The bool selects what a listener receives: true for requests, false for responses that match
    // no client transaction.
    if (!err)
        err = sip_listen(&impl.requestListener, impl.sip, true, Impl::OnRequest, &impl);
    if (!err)
        err = sip_listen(&impl.responseListener, impl.sip, false, Impl::OnStrayResponse, &impl);
    if (err) {
        impl.log.Write(CSipLog::LEVEL_ERR, "Unable to listen on %s:%d (UDP and TCP), error %d",
                       impl.settings.serverAddress, impl.settings.port, err);
        // Also cleans up a half-finished start: pointers not yet set are null, which mem_deref
        // accepts.
        Close();
        return false;
    }
    impl.log.Write(CSipLog::LEVEL_INFO, "Listening on %s:%d (UDP and TCP)", impl.settings.serverAddress,
                   impl.settings.port);
    return true;
}

void CSipProxyServer::Close()
{
    Impl& impl = *m_impl;
    // A null stack means never started or already closed, so Close may be called repeatedly, as by
    // a failed Start and then the destructor.
    if (!impl.sip)
        return;
    impl.closing = true;
    // mem_deref returns null, so each assignment drops the reference and clears the pointer in one
    // step.
    impl.requestListener = static_cast<struct sip_lsnr*>(mem_deref(impl.requestListener));
    impl.responseListener = static_cast<struct sip_lsnr*>(mem_deref(impl.responseListener));
    sip_close(impl.sip, true);
    impl.sip = static_cast<struct sip*>(mem_deref(impl.sip));
    // Only after the stack is closed and released: its transactions hold these records as callback
    // arguments, so freeing them earlier would leave dangling pointers.
    for (ForwardedRequest* forwarded : impl.pending) {
        mem_deref(forwarded->request);
        delete forwarded;
    }
    impl.pending.clear();
    impl.closing = false;
}

bool CSipProxyServer::Impl::IsWellFormed(const struct sip_msg* msg)
{
    // Takes the first absent header in this order; the name serves only the log line.
    const char* missing = !pl_isset(&msg->callid)      ? "Call-ID"
                          : !pl_isset(&msg->to.auri)   ? "To"
                          : !pl_isset(&msg->from.auri) ? "From"
                          : !pl_isset(&msg->cseq.met)  ? "CSeq"
                                                       : nullptr;
    // The CSeq method must repeat the request's own: a BYE with "CSeq: 2 INVITE" is refused. ACK
    // is exempt from this comparison, though not from the header checks above.
    if (!missing && pl_cmp(&msg->cseq.met, &msg->met) != 0 && pl_strcmp(&msg->met, "ACK") != 0)
        missing = "matching CSeq method";
    if (!missing)
        return true;
    log.Write(CSipLog::LEVEL_WARNING, "Bad request from %s: no %s", AddressText(msg->src), missing);
    // ACK never takes a response in SIP, and without a Via sent-by there is no address to build
    // one for. In both cases the request is just dropped.
    if (pl_strcmp(&msg->met, "ACK") != 0 && pl_isset(&msg->via.sentby))
        (void)sip_reply(sip, msg, 400, "Bad Request");
    return false;
}

// Returns true on every path, which tells libre the request is dealt with, even when it was
// malformed and dropped.
bool CSipProxyServer::Impl::HandleRequest(const struct sip_msg* msg)
{
    if (log.Passes(CSipLog::LEVEL_DEBUG)) {
        log.Write(CSipLog::LEVEL_DEBUG, "%s %s from %s (%s), Call-ID %s", Str(msg->met), Str(msg->ruri),
                  AddressText(msg->src), sip_transp_name(msg->tp), Str(msg->callid));
    }
    if (!IsWellFormed(msg))
        return true;
    if (!pl_strcmp(&msg->met, "REGISTER"))
        HandleRegister(msg);
    else if (!pl_strcmp(&msg->met, "CANCEL"))
        Reply(msg, 481, "Call/Transaction Does Not Exist"); // libre took every CANCEL it could match
    else
        HandleProxiedRequest(msg);
    return true;
}

void CSipProxyServer::Impl::Reply(const struct sip_msg* msg, uint16_t code, const char* reason)
{
    // Lets callers refuse any request without checking the method: for an ACK the refusal becomes
    // a silent drop.
    if (!pl_strcmp(&msg->met, "ACK"))
        return;
    (void)sip_treply(nullptr, sip, msg, code, reason);
}

bool CSipProxyServer::Impl::IsOwnHostPort(const struct pl& host, uint16_t port) const
{
    // Port 0 means the URI names none, which stands for SIP's default 5060. With the proxy on
    // 5070, "sip:anna@domain" is therefore not its own, while "sip:anna@domain:5070" is.
    return users.IsDomain(Str(host)) && (port == 0 ? settings.port == 5060 : port == settings.port);
}

bool CSipProxyServer::Impl::IsFromServer(const struct sip_msg* msg) const
{
    struct sa own;
    // Compares the IPv4 address alone; the port is left out, so a request from any socket on the
    // server's address counts as the server's.
    return sa_set_str(&own, settings.serverAddress.c_str(), 0) == 0 && sa_in(&own) == sa_in(&msg->src);
}

bool CSipProxyServer::Impl::IsOwnRoute(const struct sip_hdr* route) const
{
    struct sip_addr address;
    if (sip_addr_decode(&address, &route->val) != 0)
        return false;
    return IsOwnHostPort(address.uri.host, address.uri.port);
}

// Looks through all credentials headers of the given kind, since a request may carry answers for
// several realms, and accepts the first that verifies. The realm must be passed in lower case,
// because the response's realm is lowered before the comparison. user is set only on success.
bool CSipProxyServer::Impl::Authenticate(const struct sip_msg* msg, enum sip_hdrid header, const std::string& realm,
                                         std::string& user, bool& stale)
{
    stale = false;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id != header)
            continue;
        struct httpauth_digest_resp response;
        if (httpauth_digest_response_decode(&response, &hdr->val) != 0 || Lower(Str(response.realm)) != realm)
            continue;
        const CSipNonces::Check check = nonces.Verify(Str(response.nonce), NowSeconds());
        SipUserEntry entry;
        // The nonce is judged before the store is asked, so credentials with an invalid nonce cost
        // no lookup.
        if (check == CSipNonces::Check::Invalid || !users.FindUser(Str(response.username), realm, entry))
            continue;
        if (httpauth_digest_response_auth(&response, &msg->met, entry.ha1.data()) != 0)
            continue;
        // Reached only with a correct digest, so stale means the right password with a nonce that
        // is too old. The caller then sends stale=true, and the device can retry with the new
        // nonce without asking its user for the password again.
        if (check == CSipNonces::Check::Stale) {
            stale = true;
            return false;
        }
        user = Str(response.username);
        return true;
    }
    return false;
}

void CSipProxyServer::Impl::Challenge(const struct sip_msg* msg, bool proxy, const std::string& realm, bool stale)
{
    // Each challenge gets a nonce of its own. A registrar asks with 401 and WWW-Authenticate, a
    // proxy with 407 and Proxy-Authenticate; status and header have to match, or the client
    // answers in the wrong header.
    const std::string nonce = nonces.Issue(NowSeconds());
    (void)sip_treplyf(nullptr, nullptr, sip, msg, false, proxy ? 407 : 401,
                      proxy ? "Proxy Authentication Required" : "Unauthorized",
                      "%s: Digest realm=\"%s\", nonce=\"%s\", qop=\"auth\", algorithm=MD5%s\r\n"
                      "Content-Length: 0\r\n\r\n",
                      proxy ? "Proxy-Authenticate" : "WWW-Authenticate", realm.c_str(), nonce.c_str(),
                      stale ? ", stale=true" : "");
}

namespace {

// Collects what the Contact headers of one REGISTER ask for, so that HandleRegister can judge them
// together before the registrar changes anything.
struct RegisterContacts {
    std::vector<SipContactUpdate> updates;
    bool star = false;
    bool bad = false;
    uint32_t defaultExpires = kDefaultExpires;
};

// Called for each Contact header; returning true ends the walk. A "*" lets it go on, so that a
// further contact beside it is noticed, while a bad contact ends it because the whole request is
// refused.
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
    // The contact's own expires parameter wins over the Expires header, which wins over 3600 s.
    update.expires = msg_param_decode(&address.params, "expires", &value) == 0 ? pl_u32(&value) : contacts.defaultExpires;
    // Caps the lifetime: expires=86400 becomes 7200. Zero stays zero and means unregister.
    update.expires = std::min(update.expires, kMaxExpires);
    if (msg_param_decode(&address.params, "reg-id", &value) == 0)
        update.registrationId = pl_u32(&value);
    contacts.updates.push_back(std::move(update));
    return false;
}

} // namespace

void CSipProxyServer::Impl::HandleRegister(const struct sip_msg* msg)
{
    // Lowered because it serves as the digest realm and as part of the address of record;
    // differently cased spellings of a domain thus share one set of bindings. The user part keeps
    // its case.
    const std::string domain = Lower(Str(msg->to.uri.host));
    if (!users.IsDomain(Str(msg->uri.host)) || !users.IsDomain(domain)) {
        log.Write(CSipLog::LEVEL_WARNING, "REGISTER for foreign domain %s from %s refused", Str(msg->uri.host),
                  AddressText(msg->src));
        Reply(msg, 403, "Domain Not Served");
        return;
    }
    const std::string user = Str(msg->to.uri.user);
    if (user.empty()) {
        Reply(msg, 400, "Bad Request");
        return;
    }
    // disableAuth skips the password check and, with it, the check of which addresses a credential
    // may register.
    if (!settings.disableAuth) {
        std::string authenticated;
        bool stale = false;
        if (!Authenticate(msg, SIP_HDR_AUTHORIZATION, domain, authenticated, stale)) {
            // A first REGISTER normally comes without credentials and a stale nonce is routine, so
            // only credentials that failed are worth a warning.
            if (sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION) && !stale)
                log.Write(CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s failed authentication", user, domain,
                          AddressText(msg->src));
            Challenge(msg, false, domain, stale);
            return;
        }
        // A credential registers only the addresses of record of its own label.
        if (!users.MayRegister(authenticated, domain, user)) {
            log.Write(CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s refused: credential of %s", user, domain,
                      AddressText(msg->src), authenticated);
            Reply(msg, 403, "Forbidden");
            return;
        }
    }
    RegisterContacts contacts;
    // Must precede the walk over the contacts, which use this value where they carry no expires of
    // their own.
    if (pl_isset(&msg->expires))
        contacts.defaultExpires = std::min(pl_u32(&msg->expires), kMaxExpires);
    sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, CollectContact, &contacts);
    // "*" removes every binding and is valid only alone and with "Expires: 0". Without an Expires
    // header the default of 3600 stands, so "*" is refused then too. A request with no Contact
    // passes, with an empty update list.
    if (contacts.bad || (contacts.star && (contacts.defaultExpires != 0 || !contacts.updates.empty()))) {
        log.Write(CSipLog::LEVEL_WARNING, "REGISTER of %s@%s from %s with an invalid Contact", user, domain,
                  AddressText(msg->src));
        Reply(msg, 400, "Invalid Contact");
        return;
    }
    const std::string addressOfRecord = user + "@" + domain;
    // Read once, so the registrar and the remaining lifetimes in the answer work from the same
    // second.
    const uint64_t now = NowSeconds();
    if (registrar.Register(addressOfRecord, Str(msg->callid), msg->cseq.num, contacts.star, contacts.updates, now) !=
        CSipRegistrar::Result::Ok) {
        Reply(msg, 500, "Out Of Order");
        return;
    }
    for (const SipContactUpdate& update : contacts.updates)
        log.Write(CSipLog::LEVEL_INFO, "%s %s: %s (expires %u)", update.expires ? "Registered" : "Unregistered",
                  addressOfRecord, update.uri, update.expires);
    if (contacts.star)
        log.Write(CSipLog::LEVEL_INFO, "Unregistered every contact of %s", addressOfRecord);

    // The 200 lists all live bindings of the address, not only those just sent. The check against
    // now also keeps the unsigned subtraction from wrapping: expiresAt 5000 at now 4400 gives
    // expires=600.
    std::string bindings;
    for (const SipContactBinding& binding : registrar.GetContacts(addressOfRecord))
        if (binding.expiresAt > now)
            bindings += "Contact: <" + binding.uri + ">;expires=" + std::to_string(binding.expiresAt - now) + "\r\n";
    (void)sip_treplyf(nullptr, nullptr, sip, msg, false, 200, "OK", "%sContent-Length: 0\r\n\r\n", bindings.c_str());
}

// Decides in a fixed order: hop limit, a further Route, a user of this proxy, then a foreign host.
// Each stage answers or forwards and returns, so the later ones can rely on the earlier ones not
// applying.
void CSipProxyServer::Impl::HandleProxiedRequest(const struct sip_msg* msg)
{
    const bool ack = !pl_strcmp(&msg->met, "ACK");
    // A request without Max-Forwards passes; Forward gives it one.
    if (pl_isset(&msg->maxfwd) && pl_u32(&msg->maxfwd) == 0) {
        Reply(msg, 483, "Too Many Hops");
        return;
    }
    // Loose routing: our own Route goes; a next Route decides the next hop.
    const struct sip_hdr* firstRoute = sip_msg_hdr(msg, SIP_HDR_ROUTE);
    const bool ownRoute = firstRoute && IsOwnRoute(firstRoute);
    const struct sip_hdr* nextRoute = nullptr;
    bool seenOwn = false;
    // Headers are walked in message order. If the topmost Route is ours it is passed over once,
    // and the next Route found is the hop; a second Route of our own would count as that hop.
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
    // The To tag is set by the called side's answer, so a request that carries one belongs to a
    // dialog already under way.
    const bool inDialog = pl_isset(&msg->to.tag);
    const bool fromServer = IsFromServer(msg);
    const std::string requestUri = Str(msg->ruri);
    if (nextRoute) {
        struct sip_addr address;
        if (sip_addr_decode(&address, &nextRoute->val) != 0) {
            Reply(msg, 400, "Bad Route");
            return;
        }
        // A hop named by Route is followed only inside a dialog that was routed through this
        // proxy, or for a request from the server's own address.
        if (!(ownRoute && inDialog) && !fromServer) {
            Reply(msg, 403, "Forbidden");
            return;
        }
        // The Request-URI stays as it came, since Route changes only where the request is sent
        // next.
        Forward(msg, requestUri, Str(address.auri), ownRoute, false);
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
        // Registrations are kept by the user of their address of record, which differs from the
        // digest user of a LOGIN_NAME "user|authentication user".
        SipContactBinding contact;
        // Searches by user name across all served domains, so a call to one served domain can
        // reach a device registered under another.
        if (!registrar.FindNewestLiveContact(user, users.GetDomains(), NowSeconds(), contact)) {
            // A name in the user store without a live contact is known but offline and gets 480;
            // any other name gets 404.
            bool known = false;
            for (const auto& key : users.GetKeys())
                known = known || key.first == user;
            Reply(msg, known ? 480 : 404, known ? "Temporarily Unavailable" : "Not Found");
            return;
        }
        // The registered contact becomes both Request-URI and next hop. Record-Route goes only
        // into requests outside a dialog: it makes the later requests of the dialog come back with
        // our Route on top, which the ownRoute and inDialog checks depend on.
        Forward(msg, contact.uri, contact.uri, ownRoute, !inDialog && !ack);
        return;
    }

    // A foreign host: the server's own lines, a dialog this proxy routes, or an authenticated user.
    if (!fromServer && !(ownRoute && inDialog)) {
        // An ACK can't be challenged, as it takes no response, so it is dropped here.
        if (ack)
            return;
        // The realm is the caller's own domain when it is served here, otherwise the server
        // address. It must match the one in the Challenge below, or the credentials sent in reply
        // would not be found.
        std::string realm = Lower(Str(msg->from.uri.host));
        if (!users.IsDomain(realm))
            realm = Lower(settings.serverAddress);
        std::string user;
        bool stale = false;
        // With authentication disabled nobody can be identified, so foreign hosts are refused
        // outright rather than challenged.
        if (settings.disableAuth || !Authenticate(msg, SIP_HDR_PROXY_AUTHORIZATION, realm, user, stale)) {
            if (settings.disableAuth) {
                Reply(msg, 403, "Forbidden");
                return;
            }
            log.Write(CSipLog::LEVEL_INFO, "%s to foreign host %s from %s challenged", Str(msg->met),
                      Str(msg->uri.host), AddressText(msg->src));
            Challenge(msg, true, realm, stale);
            return;
        }
    }
    Forward(msg, requestUri, requestUri, ownRoute, !inDialog && !ack);
}

// Rebuilds the request with the proxy's header changes and sends it to nextHop. An ACK goes out
// without a transaction; other methods get a ForwardedRequest that ties the caller's transaction
// to the onward one.
bool CSipProxyServer::Impl::Forward(const struct sip_msg* msg, const std::string& requestUri,
                                    const std::string& nextHop, bool skipOwnRoute, bool recordRoute)
{
    struct uri route;
    struct pl hopText;
    // route only points into nextHop's characters, so that string must stay unchanged until
    // sip_request has returned.
    pl_set_str(&hopText, nextHop.c_str());
    if (uri_decode(&route, &hopText) != 0) {
        Reply(msg, 400, "Bad Request-URI");
        return false;
    }
    struct mbuf* mb = mbuf_alloc(1024 + msg->mb->end);
    if (!mb)
        return false;
    int err = 0;
    // Written ahead of the copied headers, so it stands above the Record-Route entries of earlier
    // hops, as the order of the route set requires.
    if (recordRoute)
        err |= mbuf_printf(mb, "Record-Route: <%s;lr>\r\n", settings.recordRouteUri.c_str());
    // 10 becomes 9; a missing header starts at 71 and goes out as 70. HandleProxiedRequest has
    // already refused 0, which would wrap around in the subtraction below.
    const uint32_t maxForwards = pl_isset(&msg->maxfwd) ? pl_u32(&msg->maxfwd) : kDefaultMaxForwards + 1;
    err |= mbuf_printf(mb, "Max-Forwards: %u\r\n", maxForwards - 1);
    // Starts as true when there is nothing to skip. Otherwise just the first Route is left out and
    // those after it are kept.
    bool routeSkipped = !skipOwnRoute;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id == SIP_HDR_MAX_FORWARDS)
            continue;
        if (hdr->id == SIP_HDR_ROUTE && !routeSkipped) {
            routeSkipped = true;
            continue;
        }
        // Copies the header unchanged, the Vias of earlier hops included. libre puts the proxy's
        // own Via on top when it sends, and BuildResponse takes that one off again.
        err |= mbuf_printf(mb, "%r: %r\r\n", &hdr->name, &hdr->val);
    }
    err |= mbuf_write_str(mb, "\r\n");
    err |= mbuf_write_mem(mb, mbuf_buf(msg->mb), mbuf_get_left(msg->mb));
    // Rewinds the buffer, because sending reads from the current position, which is at the end
    // after writing.
    mb->pos = 0;
    if (err) {
        mem_deref(mb);
        Reply(msg, 500, "Server Internal Error");
        return false;
    }

    const std::string method = Str(msg->met);
    // No response follows an ACK, so there is nothing to wait for: no transaction, no callback and
    // no record in pending.
    if (method == "ACK") {
        err = sip_request(nullptr, sip, false, method.c_str(), -1, requestUri.c_str(), -1, &route, mb, 0, nullptr,
                          nullptr, nullptr);
        mem_deref(mb);
        return err == 0;
    }

    auto* forwarded = new ForwardedRequest;
    forwarded->server = this;
    // libre's message would otherwise be gone after this callback, while the record needs it later
    // to address and build the answers.
    forwarded->request = static_cast<struct sip_msg*>(mem_ref(const_cast<struct sip_msg*>(msg)));
    // Opened before the onward request, so a response or a CANCEL finds the caller's side in
    // place.
    err = sip_strans_alloc(&forwarded->serverTransaction, sip, msg, OnCancel, forwarded);
    // Sent at once to stop the caller from retransmitting its INVITE while the called device is
    // still being reached.
    if (!err && method == "INVITE")
        (void)sip_treply(&forwarded->serverTransaction, sip, msg, 100, "Trying");
    if (!err)
        err = sip_request(&forwarded->clientRequest, sip, true, method.c_str(), -1, requestUri.c_str(), -1, &route,
                          mb, 0, nullptr, OnForwardedResponse, forwarded);
    // Drops only our own reference; it is due whether or not the request went out.
    mem_deref(mb);
    if (err) {
        log.Write(CSipLog::LEVEL_WARNING, "%s to %s could not be forwarded, error %d", method, nextHop, err);
        // The record never reached pending on this path, so the caller is answered and the record
        // freed right here.
        if (forwarded->serverTransaction)
            (void)sip_treply(&forwarded->serverTransaction, sip, msg, 503, "Service Unavailable");
        forwarded->serverTransaction = nullptr;
        mem_deref(forwarded->request);
        delete forwarded;
        return false;
    }
    pending.push_back(forwarded);
    log.Write(CSipLog::LEVEL_INFO, "%s %s forwarded to %s", method, Str(msg->callid), nextHop);
    return true;
}

// Turns a received response into the one for the previous hop: same status line, headers and body
// without the topmost Via, which is the proxy's own. The caller owns the returned buffer and must
// release it; null means it could not be built.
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
        err |= mbuf_printf(mb, "%r: %r\r\n", &hdr->name, &hdr->val);
    }
    err |= mbuf_write_str(mb, "\r\n");
    err |= mbuf_write_mem(mb, mbuf_buf(msg->mb), mbuf_get_left(msg->mb));
    mb->pos = 0;
    if (err)
        mb = static_cast<struct mbuf*>(mem_deref(mb));
    return mb;
}

// Relays one response, or the failure of the onward request, to the caller. It may run several
// times per request, with provisional answers first; an error or a status from 200 up is final and
// frees the record, so nothing may touch it afterwards.
void CSipProxyServer::Impl::OnForwardedResponse(int err, const struct sip_msg* msg, void* arg)
{
    auto* forwarded = static_cast<ForwardedRequest*>(arg);
    Impl& impl = *forwarded->server;
    if (impl.closing)
        return;
    const bool final = err || !msg || msg->scode >= 200;
    if (err || !msg) {
        if (forwarded->serverTransaction)
            (void)sip_treply(&forwarded->serverTransaction, impl.sip, forwarded->request, err == ETIMEDOUT ? 408 : 503,
                             err == ETIMEDOUT ? "Request Timeout" : "Service Unavailable");
    } else if (msg->scode > 100 && forwarded->serverTransaction) {
        // 100 is left out because it concerns a single hop; Forward sends its own for an INVITE.
        // 180 or 183 are passed on and leave the record open.
        if (struct mbuf* mb = impl.BuildResponse(msg)) {
            struct sa destination;
            // The true asks for the port the request really came from instead of the one in its
            // Via, which a caller behind NAT needs.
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
    // Nothing is answered or freed here: the cancelled request still ends with a final response
    // through OnForwardedResponse, which needs the record.
    if (forwarded->clientRequest)
        sip_request_cancel(forwarded->clientRequest);
}

void CSipProxyServer::Impl::FinishForwarded(ForwardedRequest* forwarded)
{
    // Taken out of pending before it is freed, or Close would free it a second time.
    pending.erase(std::remove(pending.begin(), pending.end(), forwarded), pending.end());
    // A server transaction still open (no final answer went out) answers for itself.
    if (forwarded->serverTransaction)
        (void)sip_treply(&forwarded->serverTransaction, sip, forwarded->request, 500, "Server Internal Error");
    mem_deref(forwarded->request);
    delete forwarded;
}

bool CSipProxyServer::Impl::ForwardStrayResponse(const struct sip_msg* msg)
{
    // Retransmitted 2xx of INVITE outlive the client transaction: pass them on statelessly.
    struct sa local;
    // The topmost Via must be the local address this proxy uses towards the sender; otherwise the
    // response isn't one of ours, and false leaves it unhandled.
    if (sip_transp_laddr(sip, &local, msg->tp, &msg->src) != 0 || !sa_cmp(&local, &msg->via.addr, SA_ALL))
        return false;
    const struct sip_via* next = nullptr;
    // Declared outside the loop because next points to it after the loop has ended.
    struct sip_via via;
    bool skippedTop = false;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id != SIP_HDR_VIA)
            continue;
        if (!skippedTop) {
            skippedTop = true;
            continue;
        }
        // Only the second Via counts, as it names the previous hop. If it can't be decoded or
        // there is none, the response is consumed without being sent on.
        if (sip_via_decode(&via, &hdr->val) == 0)
            next = &via;
        break;
    }
    if (!next)
        return true;
    // Starts from the Via's own address and corrects it by what was seen on receipt: received
    // replaces the host but keeps the port, then rport replaces the port. A sent-by port of 5060
    // with rport=40000 goes to 40000; an rport without a value changes nothing.
    struct sa destination = next->addr;
    struct pl value;
    if (msg_param_decode(&next->params, "received", &value) == 0)
        (void)sa_set(&destination, &value, sa_port(&destination));
    if (msg_param_decode(&next->params, "rport", &value) == 0 && pl_u32(&value))
        sa_set_port(&destination, uint16_t(pl_u32(&value)));
    if (struct mbuf* mb = BuildResponse(msg)) {
        (void)sip_send(sip, nullptr, next->tp, &destination, mb);
        mem_deref(mb);
    }
    return true;
}
