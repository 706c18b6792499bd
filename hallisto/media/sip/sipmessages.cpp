// Part of the thin wrapper over libre: the messages the registrar and proxy write and read.
#include "hallisto/media/sip/sipmessages.h"

#include "common/peeraddress.h"
#include "platform/format.h"

#include <re.h>

#include <algorithm>

namespace {

constexpr uint32_t kDefaultMaxForwards = 70;

/** A Via parameter that says where the request came from (received, rport): in any case, white space around its name. */
bool NamesSource(std::string_view parameter)
{
    // Without a '=' the find gives npos and the whole parameter is the name, so a bare "rport" is
    // recognised as well as " Received =x".
    std::string_view name = parameter.substr(0, parameter.find('='));
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
        name.remove_prefix(1);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.remove_suffix(1);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower == "received" || lower == "rport";
}

/** "number method" with a number of at most 2^31 - 1 (RFC 3261 §20.16), nothing else. */
bool IsValidCseq(const struct sip_msg* msg)
{
    const struct sip_hdr* header = sip_msg_hdr(msg, SIP_HDR_CSEQ);
    if (!header)
        return false;
    const std::string_view value(header->val.p, header->val.l);
    size_t at = 0;
    uint64_t number = 0;
    // The bound is tested before each digit, so the number is below 2^31 when multiplied and
    // cannot overflow 64 bits however many digits follow. 2147483647 passes; 2147483648 reaches
    // 2^31 with its last digit and is refused below.
    while (at < value.size() && value[at] >= '0' && value[at] <= '9' && number < (1u << 31))
        number = number * 10 + uint64_t(value[at++] - '0');
    // Refuses a value without digits, one too large, one that ends after the number, and one such
    // as "12INVITE" with no white space before the method.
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
    // A request without a Content-Length counts as whole: its body is whatever came after the
    // headers.
    if (!pl_isset(&msg->clen))
        return true;
    for (size_t i = 0; i < msg->clen.l; ++i)
        if (msg->clen.p[i] < '0' || msg->clen.p[i] > '9')
            return false;
    // Nine digits are at most 999999999, which fits pl_u32's 32 bits; the length is tested first
    // so that a longer number cannot wrap round to a small one. Bytes beyond the stated length do
    // not fail the check.
    return msg->clen.l <= 9 && pl_u32(&msg->clen) <= mbuf_get_left(msg->mb);
}

// Called by sip_msg_hdr_apply for each Contact; returning true ends the walk. A "*" lets it go on,
// so `star` can be set together with `updates`, while an unreadable contact stops it and leaves
// the earlier ones in `updates`. A reader of the result therefore has to look at `bad` and `star`
// before using the list.
bool CollectContact(const struct sip_hdr* hdr, const struct sip_msg*, void* arg)
{
    auto& contacts = *static_cast<SipRegisterContacts*>(arg);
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
    update.uri = PlText(address.auri);
    struct pl value;
    // The contact's own expires parameter wins over the request's default, and the cap applies to
    // both: 86400 becomes 7200, while 0 stays 0.
    update.expires = msg_param_decode(&address.params, "expires", &value) == 0 ? pl_u32(&value) : contacts.defaultExpires;
    update.expires = std::min(update.expires, SipRegisterContacts::kMaxExpires);
    if (msg_param_decode(&address.params, "reg-id", &value) == 0)
        update.registrationId = pl_u32(&value);
    contacts.updates.push_back(std::move(update));
    return false;
}

/** The message's body, after the headers `mb` holds: the empty line, then the body as it came. */
int AppendBody(struct mbuf* mb, const struct sip_msg* msg)
{
    int err = mbuf_write_str(mb, "\r\n");
    // Copies from the message's current position, which stands at the body once the headers are
    // decoded, and does not move it, so the same message can be built from again.
    err |= mbuf_write_mem(mb, mbuf_buf(msg->mb), mbuf_get_left(msg->mb));
    // Writing has moved the position to the end; a sender reads from the position, so it goes back
    // to the first header.
    mb->pos = 0;
    return err;
}

} // namespace

const char* MissingPart(const struct sip_msg* msg)
{
    // The tests run in this order and the first that fails names the part. The presence of the
    // CSeq is tested before its form, so a request without one is reported as "CSeq" and not as
    // "valid CSeq".
    return !pl_isset(&msg->via.sentby)  ? "Via"
           : !pl_isset(&msg->callid)    ? "Call-ID"
           : !pl_isset(&msg->to.auri)   ? "To"
           : !pl_isset(&msg->from.auri) ? "From"
           : !pl_isset(&msg->cseq.met)  ? "CSeq"
           : !IsValidCseq(msg)          ? "valid CSeq"
           : !HasWholeBody(msg)         ? "body of its Content-Length"
                                        : nullptr;
}

std::string RetransmissionKey(const struct sip_msg* msg)
{
    // The method is not part of the key: a CANCEL carries the Call-ID, CSeq number and top Via
    // branch of its INVITE, so from the same source it gets the same key.
    std::string key = SaText(msg->src);
    key.append(":").append(std::to_string(sa_port(&msg->src))).append(" ").append(PlView(msg->callid));
    key.append(" ").append(std::to_string(msg->cseq.num)).append(" ").append(PlView(msg->via.branch));
    return key;
}

std::string InviteKey(const struct sip_msg* msg)
{
    // Source and branch are left out because an answer comes from the other side of the call,
    // where they do not match the INVITE's.
    return PlText(msg->callid) + " " + std::to_string(msg->cseq.num);
}

std::string RequesterKey(const struct sip_msg* msg, const struct sa& sender)
{
    return PeerAddressKey(sa_isset(&sender, SA_ADDR) ? &sender.u.sa : &msg->src.u.sa);
}

std::vector<const struct sip_hdr*> ViaHeaders(const struct sip_msg* msg)
{
    // The pointers lead into the message's own header list and are valid only as long as the
    // message is.
    std::vector<const struct sip_hdr*> vias;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id == SIP_HDR_VIA)
            vias.push_back(hdr);
    }
    return vias;
}

void AnswerAtSource(const struct sip_msg* msg)
{
    struct sa& via = const_cast<struct sip_msg*>(msg)->via.addr;
    // Where the Via names a literal address only the port is replaced: BuildAnswer compares that
    // address with the source to decide whether to add received. A Via with a host name has no
    // address set and takes the whole source. The change is made in the message itself, so it has
    // to come before the answer is sent.
    if (sa_isset(&via, SA_ADDR))
        sa_set_port(&via, sa_port(&msg->src));
    else
        via = msg->src;
}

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
        const std::string_view value = PlView(hdr->val);
        switch (hdr->id) {
        case SIP_HDR_VIA: {
            text.append(PlView(hdr->name)).append(": ");
            if (!topVia) {
                text.append(value).append("\r\n");
                break;
            }
            topVia = false;
            struct pl asked;
            // `asked` points into the message's text. It is checked to lie within this header's
            // value before the offset is taken, since a position outside it would make the cuts
            // below meaningless.
            if (msg_param_exists(&msg->via.params, "rport", &asked) == 0 && asked.p >= hdr->val.p &&
                asked.p + asked.l <= hdr->val.p + hdr->val.l) {
                const size_t at = size_t(asked.p - hdr->val.p);
                // The bare rport is cut out and a filled one goes to the end: with source port
                // 5072, "x;rport;branch=b" becomes "x;branch=b;rport=5072", followed by received.
                text.append(value.substr(0, at)).append(value.substr(at + asked.l));
                text.append(";rport=").append(std::to_string(sa_port(&msg->src)));
                rport = true;
            } else {
                text.append(value);
            }
            if (rport || !sa_cmp(&msg->src, &msg->via.addr, SA_ADDR))
                text.append(";received=").append(SaText(msg->src));
            text.append("\r\n");
            break;
        }
        case SIP_HDR_TO:
            text.append(PlView(hdr->name)).append(": ").append(value);
            // A To that has a tag belongs to an existing dialog and keeps it. Otherwise the
            // message's own tag is used, so repeated answers built from one message carry the same
            // tag.
            if (!pl_isset(&msg->to.tag))
                text.append(fmt::format(";tag={:016x}", msg->tag));
            text.append("\r\n");
            break;
        case SIP_HDR_FROM:
        case SIP_HDR_CALL_ID:
        case SIP_HDR_CSEQ:
            text.append(PlView(hdr->name)).append(": ").append(value).append("\r\n");
            break;
        default:
            break;
        }
    }
    text.append("Server: ").append(kSipSoftware).append("\r\n").append(tail);
    return text;
}

std::string WithSource(std::string_view via, std::string_view address, uint16_t port)
{
    std::string text;
    text.reserve(via.size() + 48);
    // Splits at each ';'. Part 0, the protocol and sent-by, is kept unexamined. For port 5072,
    // "x;rport;branch=b" gives "x", drops "rport", adds ";branch=b" and ends with ";received=",
    // the address and ";rport=5072".
    for (size_t at = 0, part = 0; at <= via.size(); ++part) {
        size_t end = via.find(';', at);
        // npos has to become the length: npos + 1 is 0, and the loop would start over without end.
        end = end == std::string_view::npos ? via.size() : end;
        const std::string_view parameter = via.substr(at, end - at);
        if (part == 0 || !NamesSource(parameter))
            text.append(part == 0 ? "" : ";").append(parameter);
        at = end + 1;
    }
    return text.append(";received=").append(address).append(";rport=").append(std::to_string(port));
}

struct mbuf* BuildForwardedRequest(const struct sip_msg* msg, const std::string& recordRoute, bool skipOwnRoute)
{
    // The buffer holds headers and body only, without a request line or a Via of the proxy's own.
    // The caller owns the returned reference and must release it with mem_deref.
    struct mbuf* mb = mbuf_alloc(1024 + msg->mb->end);
    if (!mb)
        return nullptr;
    int err = 0;
    if (!recordRoute.empty())
        err |= mbuf_printf(mb, "Record-Route: %s\r\n", recordRoute.c_str());
    // The default is raised by one because the line below takes one off: a request without the
    // header leaves with 70, one with 70 leaves with 69.
    const uint32_t maxForwards = pl_isset(&msg->maxfwd) ? pl_u32(&msg->maxfwd) : kDefaultMaxForwards + 1;
    err |= mbuf_printf(mb, "Max-Forwards: %u\r\n", maxForwards - 1);
    // Starting as already skipped makes the Route test below pass every Route through when none is
    // to be left out.
    bool routeSkipped = !skipOwnRoute;
    bool topVia = true;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id == SIP_HDR_MAX_FORWARDS)
            continue;
        if (hdr->id == SIP_HDR_VIA && topVia) {
            topVia = false;
            err |= mbuf_printf(mb, "%r: %s\r\n", &hdr->name,
                               WithSource(PlView(hdr->val), SaText(msg->src), sa_port(&msg->src)).c_str());
            continue;
        }
        if (hdr->id == SIP_HDR_ROUTE && !routeSkipped) {
            routeSkipped = true;
            continue;
        }
        err |= mbuf_printf(mb, "%r: %r\r\n", &hdr->name, &hdr->val);
    }
    err |= AppendBody(mb, msg);
    // The errors are ORed together, so only zero or not zero has a meaning here. mem_deref returns
    // null, which frees the half-built buffer and gives the failure result in one step.
    return err ? static_cast<struct mbuf*>(mem_deref(mb)) : mb;
}

struct mbuf* BuildForwardedResponse(const struct sip_msg* msg,
                                    const std::function<std::string(const struct sip_hdr*)>& recordRoute)
{
    struct mbuf* mb = mbuf_alloc(1024 + msg->mb->end);
    if (!mb)
        return nullptr;
    // Unlike a forwarded request, the response gets its first line here, with the status code and
    // reason it arrived with.
    int err = mbuf_printf(mb, "SIP/2.0 %u %r\r\n", msg->scode, &msg->reason);
    bool topViaSkipped = false;
    for (struct le* le = list_head(&msg->hdrl); le; le = le->next) {
        const auto* hdr = static_cast<const struct sip_hdr*>(le->data);
        if (hdr->id == SIP_HDR_VIA && !topViaSkipped) {
            topViaSkipped = true;
            continue;
        }
        if (hdr->id == SIP_HDR_RECORD_ROUTE) {
            // The callback runs once per Record-Route, in message order, and its text replaces the
            // value while the header's name stays as received.
            err |= mbuf_printf(mb, "%r: %s\r\n", &hdr->name, recordRoute(hdr).c_str());
            continue;
        }
        err |= mbuf_printf(mb, "%r: %r\r\n", &hdr->name, &hdr->val);
    }
    err |= AppendBody(mb, msg);
    return err ? static_cast<struct mbuf*>(mem_deref(mb)) : mb;
}

SipRegisterContacts ReadContacts(const struct sip_msg* msg)
{
    SipRegisterContacts contacts;
    // Has to be set before the walk below, since CollectContact reads it for each contact without
    // an expires parameter. An Expires of 600 gives such a contact 600; no header leaves 3600.
    if (pl_isset(&msg->expires))
        contacts.defaultExpires = std::min(pl_u32(&msg->expires), SipRegisterContacts::kMaxExpires);
    sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, CollectContact, &contacts);
    return contacts;
}
