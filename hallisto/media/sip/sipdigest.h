#pragma once
// Digest authentication of the registrar and proxy: the stored HA1 of a user and the server's own
// nonces. A nonce carries its issue time and a keyed hash, so it is checked without keeping it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

/** MD5(user:realm:password) as 16 bytes: what the user store keeps instead of the password. */
std::array<uint8_t, 16> SipDigestHa1(std::string_view user, std::string_view realm, std::string_view password);

/** MD5 of a text, as 32 lower-case hexadecimal digits. */
std::string Md5Hex(std::string_view text);

class CSipNonces {
public:
    enum class Check { Valid, Stale, Invalid };
    /** Nonces older than this are stale: the client retries with a fresh one without a new password. */
    static constexpr uint64_t kLifetimeSeconds = 300;

    /** A fresh secret from the kernel's random source. One thread uses an object. */
    CSipNonces();

    /** A new nonce issued at `nowSeconds` (monotonic seconds). */
    std::string Issue(uint64_t nowSeconds);
    Check Verify(std::string_view nonce, uint64_t nowSeconds) const;
    /** A keyed hash of the text under this object's secret, as 32 hexadecimal digits. */
    std::string Sign(std::string_view text) const;

private:
    std::array<uint8_t, 16> m_secret{};
    uint64_t m_issued = 0;   // nonces issued, from a random start
};
