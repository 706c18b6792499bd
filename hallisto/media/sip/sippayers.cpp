// Part of the thin wrapper over libre: who pays for a forwarded request.
#include "hallisto/media/sip/sippayers.h"

#include "common/textutilities.h"
#include "hallisto/media/sip/libretext.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/siptcpconnections.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/clock.h"
#include "platform/format.h"

#include <re.h>

namespace {

std::string HexText(std::string_view text)
{
    std::string hex;
    for (const unsigned char c : text)
        hex += fmt::format("{:02x}", c);
    return hex;
}

/** The text of lower- or upper-case hex digits; false when it is none. */
bool FromHex(std::string_view hex, std::string& text)
{
    text.assign(hex.size() / 2, '\0');
    return hex.size() % 2 == 0 && ParseHexBytes(hex, reinterpret_cast<uint8_t*>(text.data()), text.size());
}

} // namespace

CSipPayers::CSipPayers(CSipUserStore& users, CSipRegistrar& registrar, const CSipNonces& nonces)
    : m_users(users), m_registrar(registrar), m_nonces(nonces)
{
}

std::string CSipPayers::SourceKey(const struct sip_msg* msg)
{
    return std::string(sip_transp_name(msg->tp)) + " " + SaText(msg->src) + ":" + std::to_string(sa_port(&msg->src));
}

bool CSipPayers::HasAccount(const std::string& user) const
{
    SipUserEntry entry;
    for (const std::string& domain : m_users.GetDomains())
        if (m_users.FindUser(user, domain, entry))
            return true;
    return false;
}

std::string CSipPayers::Mask(std::string_view payer, std::string_view callId) const
{
    std::string masked(payer), pad;
    for (size_t at = 0; at < masked.size(); ++at) {
        if (at % 16 == 0)
            (void)FromHex(m_nonces.Sign("payer " + std::to_string(at / 16) + " " + std::string(callId)), pad);
        masked[at] = char(masked[at] ^ pad[at % 16]);
    }
    return masked;
}

std::string CSipPayers::RouteParameter(const std::string& payer, std::string_view callId) const
{
    return payer.empty() ? std::string() : fmt::format(";{}={}", kRouteParameter, HexText(Mask(payer, callId)));
}

bool CSipPayers::OfRoute(const struct uri& route, std::string_view callId, std::string& payer) const
{
    struct pl hex;
    payer.clear();
    return msg_param_decode(&route.params, kRouteParameter, &hex) != 0 || OfRouteValue(PlView(hex), callId, payer);
}

bool CSipPayers::OfRouteValue(std::string_view hex, std::string_view callId, std::string& payer) const
{
    std::string masked;
    payer.clear();
    if (!FromHex(hex, masked) || masked.empty())
        return false;
    payer = Mask(masked, callId);
    return true;
}

std::string CSipPayers::PayerOf(const Origin& origin, const std::string& dialogPayer, Proof& proof) const
{
    // Neither a datagram's source (anyone's to forge) nor a dialog's route (its other end's to send on)
    // proves the account sends, not even together: the far end of the account's own call holds the
    // route and reads the device's source from the call's Via and Contact. Only a connection
    // registered or authenticated proves it; the device's own datagrams fit the unproven part or
    // are challenged. A request the proxy forwarded to itself came from the server, not from a
    // device's contact.
    std::string credential, addressOfRecord;
    if (origin.direct && m_registrar.FindCredentialAt(origin.source, MonotonicMs64() / 1000, credential, addressOfRecord) &&
        HasAccount(credential)) {
        proof = origin.overUdp ? Proof::Source : Proof::Proven;
        return credential;
    }
    // A connection the account's credentials were accepted on, by a REGISTER or another request:
    // a device that reconnected counts for its account as soon as it proved itself on the new one.
    if (origin.direct && !origin.connectionAccount.empty() && HasAccount(origin.connectionAccount)) {
        proof = Proof::Proven;
        return origin.connectionAccount;
    }
    proof = Proof::Route;   // or nothing at all: a stranger's
    return !dialogPayer.empty() && HasAccount(dialogPayer) ? dialogPayer : std::string();
}

std::string CSipPayers::PayerOf(const struct sip_msg* msg, const struct sa& sender, const std::string& dialogPayer,
                                Proof& proof) const
{
    Origin origin;
    origin.direct = sa_cmp(&sender, &msg->src, SA_ALL);
    origin.overUdp = msg->tp == SIP_TRANSP_UDP;
    origin.source = SourceKey(msg);
    if (origin.direct)
        origin.connectionAccount = CSipTcpConnections::AccountOf(msg->tp == SIP_TRANSP_TCP, &msg->src);
    return PayerOf(origin, dialogPayer, proof);
}

bool CSipPayers::ChargeOf(const struct sip_msg* msg, const struct sa& sender, const std::string& dialogPayer,
                          const Authenticate& authenticate, std::string& payer, Proof& proof, bool& stale,
                          uint32_t& waitMs) const
{
    stale = false;
    waitMs = 0;
    proof = Proof::Proven;
    if (authenticate && pl_strcmp(&msg->met, "ACK") != 0 && sip_msg_hdr(msg, SIP_HDR_PROXY_AUTHORIZATION) &&
        authenticate(payer, stale, waitMs))
        return true;
    if (waitMs != 0)
        return false;
    payer = PayerOf(msg, sender, dialogPayer, proof);
    return true;
}
