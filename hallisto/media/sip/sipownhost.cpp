// Part of the thin wrapper over libre: where the proxy's hops lead, into the server's host or to a device.
#include "hallisto/media/sip/sipownhost.h"

#include "common/textutilities.h"
#include "hallisto/media/sip/libretext.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/clock.h"
#include "platform/format.h"

#include <re.h>

#include <algorithm>
#include <array>
#include <netinet/in.h>

namespace {

/** A URI parameter's name or value as the next hop may read it: %XX escapes decoded, lower case, trimmed. */
std::string Decoded(std::string_view text)
{
    std::string decoded;
    for (size_t at = 0; at < text.size(); ++at) {
        const int high = at + 2 < text.size() ? HexDigitValue(text[at + 1]) : -1;
        const int low = at + 2 < text.size() ? HexDigitValue(text[at + 2]) : -1;
        if (text[at] == '%' && high >= 0 && low >= 0) {
            decoded += char(high * 16 + low);
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!decoded.empty() && space(decoded.back()))
        decoded.pop_back();
    const size_t first = size_t(std::find_if_not(decoded.begin(), decoded.end(), space) - decoded.begin());
    return LowerCase(decoded.substr(first));
}

std::string WithoutBrackets(std::string host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

/** A literal address, an IPv4 address mapped into IPv6 read as the IPv4 one, as the stack sends to it. */
bool ReadAddress(std::string_view text, struct sa& address, uint16_t port = 0)
{
    struct pl host;
    const std::string bare = WithoutBrackets(std::string(text));
    pl_set_str(&host, bare.c_str());
    if (sa_set(&address, &host, port) != 0)
        return false;
    if (sa_af(&address) == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&address.u.in6.sin6_addr)) {
        uint32_t ipv4 = 0;
        std::copy_n(address.u.in6.sin6_addr.s6_addr + 12, 4, reinterpret_cast<uint8_t*>(&ipv4));
        sa_set_in(&address, ntohl(ipv4), port);
    }
    return true;
}

/** The address part of a registration's source ("udp 127.0.0.1:5072"). */
std::string_view RegisteredFrom(std::string_view source)
{
    const size_t space = source.find(' '), colon = source.rfind(':');
    if (space == std::string_view::npos || colon == std::string_view::npos || colon < space)
        return {};
    return source.substr(space + 1, colon - space - 1);
}

} // namespace

CSipOwnHost::CSipOwnHost(const CSipUserStore& users, const CSipRegistrar& registrar, uint16_t sipPort,
                         std::vector<uint16_t> servicePorts)
    : m_users(users), m_registrar(registrar), m_sipPort(sipPort), m_servicePorts(std::move(servicePorts))
{
}

bool CSipOwnHost::Start()
{
    return m_addresses.Start();
}

void CSipOwnHost::Stop()
{
    m_addresses.Stop();
    m_devices.clear();
}

void CSipOwnHost::Refresh()
{
    m_addresses.Refresh();
}

bool CSipOwnHost::IsSelfHost(const struct pl& host) const
{
    struct sa address;
    if (m_users.IsDomain(PlText(host)) || sa_set(&address, &host, 0) != 0)
        return m_users.IsDomain(PlText(host));
    // The stack reads an IPv4 address mapped into IPv6 as the IPv4 address. Any of 127.0.0.0/8 is
    // this machine, not only the address the stack calls loopback, and so is 0.0.0.0/8.
    if (sa_af(&address) == AF_INET && ((sa_in(&address) >> 24) == 127 || (sa_in(&address) >> 24) == 0))
        return true;
    if (sa_is_loopback(&address) || sa_is_any(&address))
        return true;
    // A group address reaches its members, this machine among them: a datagram to a multicast group
    // loops back to the sender's own host.
    if ((sa_af(&address) == AF_INET && ((sa_in(&address) >> 28) == 0xE || sa_in(&address) == INADDR_BROADCAST)) ||
        (sa_af(&address) == AF_INET6 && IN6_IS_ADDR_MULTICAST(&address.u.in6.sin6_addr)))
        return true;
    // A served address however it is written.
    for (const std::string& domain : m_users.GetDomains()) {
        struct sa served;
        if (sa_set_str(&served, domain.c_str(), 0) == 0 && sa_cmp(&served, &address, SA_ADDR))
            return true;
    }
    return false;
}

bool CSipOwnHost::IsOnHost(const struct pl& host) const
{
    struct sa address;
    if (IsSelfHost(host) || sa_set(&address, &host, 0) != 0 || m_addresses.Contains(address))
        return true;
    // IPv4-compatible, NAT64 and 6to4 forms reach the IPv4 address they carry, wherever it is
    // translated (the mapped form the stack reads as IPv4 already).
    if (sa_af(&address) != AF_INET6)
        return false;
    const uint8_t* bytes = address.u.in6.sin6_addr.s6_addr;
    const auto carries = [this](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        const std::string text = FormatText("%u.%u.%u.%u", a, b, c, d);
        struct pl ipv4;
        pl_set_str(&ipv4, text.c_str());
        return IsOnHost(ipv4);
    };
    static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
    static constexpr uint8_t kLocalNat64[6] = {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
    if (std::all_of(bytes, bytes + 12, [](uint8_t b) { return b == 0; }) || std::equal(bytes, bytes + 12, kNat64))
        return carries(bytes[12], bytes[13], bytes[14], bytes[15]);
    if (bytes[0] == 0x20 && bytes[1] == 0x02)
        return carries(bytes[2], bytes[3], bytes[4], bytes[5]);
    if (!std::equal(bytes, bytes + 6, kLocalNat64))
        return false;
    // The local-use prefix may be a /48, /56, /64 or /96, the address around the reserved octet
    // (byte 8). Each layout's reading is judged, whatever the reserved octet and the bytes after the
    // address hold (a translator may ignore them); a reading in 0.0.0.0/8, which is no translated
    // destination, only when every reading is one.
    static constexpr std::array<int, 4> kLayouts[] = {{6, 7, 9, 10}, {7, 9, 10, 11}, {9, 10, 11, 12}};
    bool judged = false;
    for (const std::array<int, 4>& at : kLayouts)
        if (bytes[at[0]] != 0) {
            if (carries(bytes[at[0]], bytes[at[1]], bytes[at[2]], bytes[at[3]]))
                return true;
            judged = true;
        }
    if (bytes[12] != 0 || !judged)
        return carries(bytes[12], bytes[13], bytes[14], bytes[15]);
    return false;
}

bool CSipOwnHost::PointsAtServer(const struct uri& uri) const
{
    struct pl host = uri.host;
    (void)msg_param_decode(&uri.params, "maddr", &host);
    const uint16_t port = uri.port ? uri.port : 5060;
    const bool selfHost = IsSelfHost(host);
    if (selfHost && port == m_sipPort)
        return true;
    const uint64_t generation = m_registrar.ServerLineGeneration();
    if (generation != m_lineSocketsGeneration) {
        m_lineSockets.clear();
        for (const std::string& text : m_registrar.ServerLineContacts(MonotonicMs64() / 1000)) {
            struct pl lineText;
            struct uri line;
            pl_set_str(&lineText, text.c_str());
            if (uri_decode(&line, &lineText) == 0)
                m_lineSockets.emplace(line.port ? line.port : 5060, LowerCase(PlText(line.host)));
        }
        m_lineSocketsGeneration = generation;
    }
    const std::string hostText = LowerCase(PlText(host));
    const auto [first, last] = m_lineSockets.equal_range(port);
    return std::any_of(first, last, [&](const std::pair<const uint16_t, std::string>& socket) {
        return selfHost || socket.second == hostText;
    });
}

bool CSipOwnHost::LeadsIntoServer(std::string_view uri, bool mayReachServer) const
{
    const std::string text(uri);
    struct pl uriText;
    struct uri decoded;
    pl_set_str(&uriText, text.c_str());
    return uri_decode(&decoded, &uriText) != 0 || LeadsIntoServer(decoded, mayReachServer);
}

bool CSipOwnHost::LeadsIntoServer(const struct uri& uri, bool mayReachServer) const
{
    return IntoHost(uri, mayReachServer) && !IsRegisteredDevice(uri);
}

bool CSipOwnHost::NamesServer(std::string_view contact, std::string_view source) const
{
    const std::string text(contact);
    struct pl contactText;
    struct uri uri;
    pl_set_str(&contactText, text.c_str());
    if (uri_decode(&uri, &contactText) != 0 || m_users.IsLineUser(PlText(uri.user)))
        return true;
    return IntoHost(uri, false) && !IsDeviceThere(uri, source);
}

void CSipOwnHost::DeviceRegistered(const std::string& addressOfRecord, const std::vector<SipContactUpdate>& contacts)
{
    // Kept no longer than the registrar holds them: a full table drops what it no longer holds.
    if (m_devices.size() >= CSipRegistrar::kMaxContacts)
        for (auto it = m_devices.begin(); it != m_devices.end();)
            it = StillHeld(*it) ? std::next(it) : m_devices.erase(it);
    for (const SipContactUpdate& contact : contacts) {
        struct pl text;
        struct uri uri;
        pl_set_str(&text, contact.uri.c_str());
        if (contact.expires == 0 || uri_decode(&uri, &text) != 0 || !IntoHost(uri, false))
            continue;
        if (const std::string key = DeviceKey(uri); !key.empty() && m_devices.size() < CSipRegistrar::kMaxContacts)
            m_devices[key].insert(addressOfRecord);
    }
}

bool CSipOwnHost::HopHost(const struct uri& uri, std::string& host)
{
    host = WithoutBrackets(LowerCase(PlText(uri.host)));
    const std::string_view parameters(uri.params.p ? uri.params.p : "", uri.params.p ? uri.params.l : 0);
    for (size_t at = 0; at < parameters.size();) {
        size_t end = parameters.find(';', at);
        end = end == std::string_view::npos ? parameters.size() : end;
        const std::string_view parameter = parameters.substr(at, end - at);
        at = end + 1;
        const size_t equals = parameter.find('=');
        if (Decoded(parameter.substr(0, equals)) != "maddr")
            continue;
        if (equals == std::string_view::npos || WithoutBrackets(Decoded(parameter.substr(equals + 1))) != host)
            return false;
    }
    return true;
}

std::string CSipOwnHost::DeviceKey(const struct uri& uri)
{
    struct sa address;
    struct pl transport;
    if (!ReadAddress(PlText(uri.host), address, uri.port ? uri.port : 5060))
        return {};
    const std::string sent = msg_param_decode(&uri.params, "transport", &transport) == 0 ? LowerCase(PlText(transport)) : "udp";
    return sent + " " + SaText(address) + " " + std::to_string(sa_port(&address));
}

bool CSipOwnHost::IsHostSource(std::string_view text) const
{
    struct sa address;
    if (!ReadAddress(text, address))
        return false;
    if (sa_af(&address) == AF_INET6)
        return sa_is_loopback(&address);
    // Every address of 127.0.0.0/8 is a loopback one, but for the network's and its broadcast.
    const uint32_t ipv4 = sa_in(&address);
    if ((ipv4 >> 24) == 127)
        return (ipv4 & 0xFFFFFF) != 0 && (ipv4 & 0xFFFFFF) != 0xFFFFFF;
    return m_addresses.IsInterfaceAddress(address);
}

bool CSipOwnHost::IntoHost(const struct uri& uri, bool mayReachServer) const
{
    std::string host;
    if (!HopHost(uri, host))
        return true;
    if (PointsAtServer(uri))
        return !mayReachServer;
    struct pl hostText;
    pl_set_str(&hostText, host.c_str());
    return IsOnHost(hostText);
}

bool CSipOwnHost::IsDeviceThere(const struct uri& uri, std::string_view source) const
{
    std::string host;
    struct sa named, sender;
    // Whichever of the host's addresses the server's other services listen on, a device is at none of their ports.
    const uint16_t port = uri.port ? uri.port : 5060;
    return HopHost(uri, host) && !PointsAtServer(uri) &&
           std::find(m_servicePorts.begin(), m_servicePorts.end(), port) == m_servicePorts.end() &&
           !m_users.IsLineUser(PlText(uri.user)) && IsHostSource(source) && ReadAddress(host, named) &&
           ReadAddress(source, sender) && sa_cmp(&named, &sender, SA_ADDR);
}

bool CSipOwnHost::IsRegisteredDevice(const struct uri& uri) const
{
    const std::string key = DeviceKey(uri);
    const auto found = key.empty() ? m_devices.end() : m_devices.find(key);
    if (found == m_devices.end())
        return false;
    if (StillHeld(*found))
        return true;
    m_devices.erase(found);
    return false;
}

bool CSipOwnHost::StillHeld(std::pair<const std::string, std::set<std::string>>& device) const
{
    // A live contact the registrar holds from the device's own address, which still proves a sender
    // on this host, at no port of the server's.
    const uint64_t now = MonotonicMs64() / 1000;
    std::set<std::string>& records = device.second;
    for (auto record = records.begin(); record != records.end();) {
        bool held = false;
        for (const SipContactBinding& binding : m_registrar.GetContacts(*record)) {
            struct pl text;
            struct uri contact;
            pl_set_str(&text, binding.uri.c_str());
            held = held || (binding.expiresAt > now && !binding.serverLine && uri_decode(&contact, &text) == 0 &&
                            DeviceKey(contact) == device.first && IsDeviceThere(contact, RegisteredFrom(binding.source)));
        }
        if (held)
            return true;
        record = records.erase(record);
    }
    return false;
}
