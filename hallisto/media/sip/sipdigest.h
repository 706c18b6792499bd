#pragma once
// Digest authentication of the registrar and proxy: the stored HA1 of a user and the server's own
// nonces. A nonce carries its issue time, the address it went to and a keyed hash, so nobody forges
// one and a challenge holds nothing; the nonces whose digests were accepted are followed, so that a
// captured answer is taken neither again nor from another address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

/** MD5(user:realm:password) as 16 bytes: what the user store keeps instead of the password. */
std::array<uint8_t, 16> SipDigestHa1(std::string_view user, std::string_view realm, std::string_view password);

/** MD5 of a text, as 32 lower-case hexadecimal digits. */
std::string Md5Hex(std::string_view text);

class CSipNonces {
public:
    enum class Check { Valid, Stale, Invalid };
    /** Nonces older than this are stale: the client retries with a fresh one without a new password. */
    static constexpr uint64_t kLifetimeSeconds = 300;
    /**
     * Nonces whose digests were accepted, followed at once (the highest count taken). When all are
     * followed, the one issued first is forgotten, and with it every nonce issued no later that
     * was never taken: such a nonce is stale, and its client is simply challenged again.
     */
    static constexpr size_t kMaxTaken = 32768;

    /** A fresh secret from the kernel's random source. One thread uses an object. */
    CSipNonces();

    /**
     * A new nonce issued at `nowSeconds` (monotonic seconds) to the peer at `address` (its IP
     * address). It carries its issue time, a number of its own and a keyed hash of the address, all
     * signed: issuing holds nothing.
     */
    std::string Issue(uint64_t nowSeconds, std::string_view address);
    /** Its signature and age only. */
    Check Verify(std::string_view nonce, uint64_t nowSeconds) const;
    /**
     * Takes the count `nc` of a nonce whose digest verified, from the peer at `address`: Valid once
     * for each count above the highest taken, and only from the address it was issued to (Invalid
     * from another); Stale for a count already taken or a nonce no longer followed.
     */
    Check Take(std::string_view nonce, uint32_t nc, std::string_view address);
    /**
     * Whether the nonce was issued to `address`, taking nothing: Valid when it was, Invalid when it
     * went to another address or is no nonce of this object. Only a digest on a nonce of its own
     * address counts as a failed login: nobody charges an address it never received a challenge at.
     */
    Check IssuedTo(std::string_view nonce, std::string_view address) const;
    /** A keyed hash of the text under this object's secret, as 32 hexadecimal digits. */
    std::string Sign(std::string_view text) const;
    size_t TakenCount() const { return m_taken.size(); }

private:
    /** The nonce's issue time and number when it is signed by this object. */
    bool Parse(std::string_view nonce, uint64_t& issuedAt, uint64_t& number) const;
    /** The part of a nonce that names the address it was issued to. */
    std::string AddressTag(std::string_view address) const;

    std::array<uint8_t, 16> m_secret{};
    // The nonce Parse judged last, with its result, and the address AddressTag hashed last: the
    // checks of one request (signature, age, address, count) hash each once.
    mutable std::string m_parsedNonce;
    mutable bool m_parsedSigned = false;
    mutable uint64_t m_parsedIssuedAt = 0;
    mutable uint64_t m_parsedNumber = 0;
    mutable std::string m_taggedAddress;
    mutable std::string m_addressTag;
    uint64_t m_issued = 0;   // nonces issued, from a random start
    std::map<std::pair<uint64_t, uint64_t>, uint32_t> m_taken;   // (issue time, number): highest count taken
    uint64_t m_forgottenUpTo = 0;   // nonces issued no later and not followed were forgotten
    bool m_forgotten = false;
};
