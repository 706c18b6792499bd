#pragma once
// The text of the messages the registrar and proxy write themselves, and what they read of a
// received one before acting on it: answers built as the SIP stack builds its own, requests and
// responses as they are passed on, the parts a request must have, the contacts of a REGISTER.
// Part of the thin wrapper over libre; no state.

#include "hallisto/media/sip/libretext.h"
#include "hallisto/media/sip/sipregistrar.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct mbuf;
struct pl;
struct sa;
struct sip_hdr;
struct sip_msg;

/** What the proxy calls itself in the answers it writes. */
inline constexpr const char* kSipSoftware = "Hallisto SIP Proxy";

/**
 * The first part the request lacks or has malformed ("Via", "Call-ID", "To", "From", "CSeq", "valid
 * CSeq", "body of its Content-Length"); null when it has them all.
 */
const char* MissingPart(const struct sip_msg* msg);

/** What a request's retransmissions share: its source, Call-ID, CSeq number and top Via branch. */
std::string RetransmissionKey(const struct sip_msg* msg);
/** What an INVITE and the answers to it share: its Call-ID and CSeq number. */
std::string InviteKey(const struct sip_msg* msg);
/** The address a requester's holdings count for: the request's sender, or its source when that cannot be told. */
std::string RequesterKey(const struct sip_msg* msg, const struct sa& sender);
/** The request's Via headers, the top one first. */
std::vector<const struct sip_hdr*> ViaHeaders(const struct sip_msg* msg);

/**
 * Every answer to the request goes to the address and port it came from, as if it asked for
 * rport, whatever port its Via names: the stack answers at the Via's port otherwise.
 */
void AnswerAtSource(const struct sip_msg* msg);

/**
 * A final answer to a request, built as the SIP stack builds its own: the request's Via headers
 * (the top one with the source's port when it asks for rport, and the source's address when it
 * differs), To with a tag of this request's own, From, Call-ID and CSeq, the Server header, then
 * `tail` (further headers, the empty line and any body). `rport`: whether the answer goes to the
 * source's port.
 */
std::string BuildAnswer(const struct sip_msg* msg, uint16_t code, std::string_view reason, std::string_view tail,
                        bool& rport);

/**
 * A Via value with the source the request came from (`address`, `port`) as its received and rport
 * parameters, in place of any the sender wrote: what a later hop of this proxy reads as the
 * request's sender.
 */
std::string WithSource(std::string_view via, std::string_view address, uint16_t port);

/**
 * The request as it is passed on: `recordRoute` (a Record-Route value, none when empty) first,
 * Max-Forwards one less, the top Via with its source (WithSource), the first Route left out with
 * `skipOwnRoute`, every other header and the body as they came. Null when it cannot be built.
 */
struct mbuf* BuildForwardedRequest(const struct sip_msg* msg, const std::string& recordRoute, bool skipOwnRoute);

/**
 * A response as it is passed back: without the proxy's own Via on top, each Record-Route as
 * `recordRoute` rewrites its value. Null when it cannot be built.
 */
struct mbuf* BuildForwardedResponse(const struct sip_msg* msg,
                                    const std::function<std::string(const struct sip_hdr*)>& recordRoute);

/**
 * The contacts a REGISTER asks for, expiries bounded: `star` for "Contact: *", `bad` for one
 * unreadable or not a sip URI, `defaultExpires` its Expires header's (for a contact that names none).
 */
struct SipRegisterContacts {
    /** The expiry of a contact when neither it nor the request names one. */
    static constexpr uint32_t kDefaultExpires = 3600;
    /** The longest registration: a longer expiry is shortened to it. */
    static constexpr uint32_t kMaxExpires = 7200;

    std::vector<SipContactUpdate> updates;
    bool star = false;
    bool bad = false;
    uint32_t defaultExpires = kDefaultExpires;
};

SipRegisterContacts ReadContacts(const struct sip_msg* msg);
