// Part of the thin wrapper over libre: its MD5.
#include "hallisto/media/sip/sipdigest.h"

#include "platform/randombytes.h"

#include <re.h>

#include <cstring>

std::array<uint8_t, 16> SipDigestHa1(std::string_view user, std::string_view realm, std::string_view password)
{
    std::string text;
    text.reserve(user.size() + realm.size() + password.size() + 2);
    text.append(user).append(":").append(realm).append(":").append(password);
    std::array<uint8_t, 16> ha1{};
    md5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), ha1.data());
    // The plain text held the password: do not leave it in freed memory.
    std::memset(text.data(), 0, text.size());
    return ha1;
}

namespace {

void AppendHex(std::string& text, const uint8_t* bytes, size_t count)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
}

void AppendHex64(std::string& text, uint64_t value)
{
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i, value >>= 8)
        bytes[i] = uint8_t(value);
    AppendHex(text, bytes, sizeof bytes);
}

} // namespace

std::string Md5Hex(std::string_view text)
{
    uint8_t digest[MD5_SIZE];
    md5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    std::string hex;
    hex.reserve(2 * MD5_SIZE);
    AppendHex(hex, digest, sizeof digest);
    return hex;
}

CSipNonces::CSipNonces()
{
    FillRandomBytes(m_secret.data(), m_secret.size());
    FillRandomBytes(&m_issued, sizeof m_issued);
}

std::string CSipNonces::Sign(std::string_view issued) const
{
    std::string keyed(reinterpret_cast<const char*>(m_secret.data()), m_secret.size());
    keyed.append(issued);
    return Md5Hex(keyed);
}

std::string CSipNonces::Issue(uint64_t nowSeconds)
{
    // The issue time, then a number of its own for each nonce; the keyed hash makes it unforgeable.
    std::string nonce;
    nonce.reserve(64);
    AppendHex64(nonce, nowSeconds);
    AppendHex64(nonce, ++m_issued);
    nonce += Sign(nonce);
    return nonce;
}

CSipNonces::Check CSipNonces::Verify(std::string_view nonce, uint64_t nowSeconds) const
{
    constexpr size_t kIssuedChars = 32;
    if (nonce.size() != kIssuedChars + 32)
        return Check::Invalid;
    const std::string_view issued = nonce.substr(0, kIssuedChars);
    if (Sign(issued) != nonce.substr(kIssuedChars))
        return Check::Invalid;
    uint64_t issuedAt = 0;
    for (char c : issued.substr(0, 16)) {
        const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0)
            return Check::Invalid;
        issuedAt = issuedAt * 16 + uint64_t(digit);
    }
    if (issuedAt > nowSeconds || nowSeconds - issuedAt > kLifetimeSeconds)
        return Check::Stale;
    return Check::Valid;
}
