#pragma once
// Digest authentication of the registrar and proxy: the stored HA1 of a user and the server's own
// nonces. A nonce carries its issue time and a keyed hash, so nobody forges one; the nonces in use
// are followed, so that a captured answer is taken neither again nor from another address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
     * Nonces followed at once (the address each was issued to and the highest count taken). When
     * all are followed, a new one ends the oldest of the address that holds most; a nonce no longer
     * followed is stale, and its client is simply challenged again.
     */
    static constexpr size_t kMaxFollowed = 32768;

    /** A fresh secret from the kernel's random source. One thread uses an object. */
    CSipNonces();

    /** A new nonce issued at `nowSeconds` (monotonic seconds) to the peer at `address` (its IP address). */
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
     * went to another address, Stale when it is no longer followed. Only a digest on a nonce of its
     * own address counts as a failed login: nobody charges an address it never received a challenge at.
     */
    Check IssuedTo(std::string_view nonce, std::string_view address) const;
    /** A keyed hash of the text under this object's secret, as 32 hexadecimal digits. */
    std::string Sign(std::string_view text) const;
    size_t FollowedCount() const { return m_followed.size(); }

private:
    struct Followed {
        std::string address;
        uint32_t highestCount = 0;
    };
    /** The followed nonce when it was issued to the address; otherwise null, and `check` says why. */
    Followed* FindIssued(std::string_view nonce, std::string_view address, Check& check);
    /** Ends the oldest followed nonce of the address that holds most. */
    void ForgetOneOfLargestHolder();
    void CountHolding(const std::string& address, size_t before, size_t after);

    std::array<uint8_t, 16> m_secret{};
    uint64_t m_issued = 0;   // nonces issued, from a random start
    std::unordered_map<uint64_t, Followed> m_followed;              // by the nonce's number
    std::unordered_map<std::string, std::deque<uint64_t>> m_byAddress;   // numbers, oldest first
    std::set<std::pair<size_t, std::string>> m_holdings;           // (followed, address): who holds most
};
