#pragma once
// Who pays for a request the proxy forwards (its CSipForwardSlots slots, the connections the stack
// opens for it), and what proves it: the SIP account whose credentials it carries, the device
// registered at its source or holding its connection, or the account that set up its dialog, which
// the proxy's Record-Route names masked. Accounts are looked up as each request comes: an account
// erased since pays for nothing. One thread: the proxy's loop.

#include "hallisto/media/sip/sipforwardslots.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct sa;
struct sip_msg;
struct uri;
class CSipNonces;
class CSipRegistrar;
class CSipUserStore;

class CSipPayers {
public:
    using Proof = CSipForwardSlots::Proof;

    /** The Record-Route parameter that names the account that set a dialog up, masked (Mask) and in hex. */
    static constexpr const char* kRouteParameter = "hpay";

    /** Where a request came from, as the proxy tells it apart. */
    struct Origin {
        bool direct = true;              // its sender is its source (it did not loop through the proxy)
        bool overUdp = true;             // its transport: a datagram's source anyone may forge
        std::string source;              // SourceKey: where a contact registered from it is found
        std::string connectionAccount;   // over TCP, the account whose credentials were accepted on its connection
    };

    /**
     * Judges the request's digest credentials: true with the user they were accepted for; `stale`
     * when they were right on a nonce no longer good, `waitMs` when they wait for the login throttle.
     */
    using Authenticate = std::function<bool(std::string& user, bool& stale, uint32_t& waitMs)>;

    CSipPayers(CSipUserStore& users, CSipRegistrar& registrar, const CSipNonces& nonces);

    /** Where a request came from, as a contact registered from there is found: transport, address and port (over TCP, its connection). */
    static std::string SourceKey(const struct sip_msg* msg);

    /** Whether a SIP account of that name is configured now, in any served domain. */
    bool HasAccount(const std::string& user) const;

    /**
     * The payer's name masked under the secret for the dialog's Call-ID, or a masked name
     * unmasked: neither end of the dialog reads the account's name from its route.
     */
    std::string Mask(std::string_view payer, std::string_view callId) const;
    /** What a Record-Route of a dialog the payer sets up carries for it (";hpay=..."); empty for no payer. */
    std::string RouteParameter(const std::string& payer, std::string_view callId) const;
    /**
     * The payer a route of ours names, unmasked (empty without the parameter); false when the
     * parameter names none readable.
     */
    bool OfRoute(const struct uri& route, std::string_view callId, std::string& payer) const;
    /** As OfRoute, from the parameter's value (hex); false when it is no name. */
    bool OfRouteValue(std::string_view hex, std::string_view callId, std::string& payer) const;

    /**
     * The SIP account a request counts for when it carries no accepted credentials: that of the
     * device whose contact registered from its source, or whose credentials were accepted on its
     * connection, or else that of the dialog (`dialogPayer`) which a credentialed request set up.
     * Empty when none stands behind it. `proof`: what tells the account (Proof).
     */
    std::string PayerOf(const Origin& origin, const std::string& dialogPayer, Proof& proof) const;
    std::string PayerOf(const struct sip_msg* msg, const struct sa& sender, const std::string& dialogPayer, Proof& proof) const;

    /**
     * The account the request counts for: the one whose credentials it carries, once `authenticate`
     * (empty: authentication is off) accepted them, or else PayerOf's. False when the credentials
     * wait `waitMs` for the login throttle: the request is to be deferred.
     */
    bool ChargeOf(const struct sip_msg* msg, const struct sa& sender, const std::string& dialogPayer,
                  const Authenticate& authenticate, std::string& payer, Proof& proof, bool& stale, uint32_t& waitMs) const;

private:
    CSipUserStore& m_users;
    CSipRegistrar& m_registrar;
    const CSipNonces& m_nonces;
};
