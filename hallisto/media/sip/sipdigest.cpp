// Part of the thin wrapper over libre: its MD5.
#include "hallisto/media/sip/sipdigest.h"

#include "platform/randombytes.h"

#include <re.h>

#include <algorithm>
#include <cstring>

// Computes the MD5 values of digest authentication, and issues and checks nonces that prove their
// own origin. Issue writes the time, a number and an address tag and signs them; Parse recomputes
// that signature, and Verify, IssuedTo and Take all start from it. Verify alone looks at the age
// and Take alone records counts, so a caller that needs both must call both. The const checks also
// write the mutable caches, so they cannot run concurrently on one object either.
std::array<uint8_t, 16> SipDigestHa1(std::string_view user, std::string_view realm, std::string_view password)
{
    std::string text;
    // The exact length, with 2 for the colons, keeps the appends from reallocating and freeing a
    // buffer that holds part of the password.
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

// Most significant byte first and always 16 digits, so fields sit at fixed offsets: 300 becomes
// 000000000000012c.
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
    // The secret is raw bytes and may contain zeros, hence the explicit length.
    std::string keyed(reinterpret_cast<const char*>(m_secret.data()), m_secret.size());
    keyed.append(issued);
    return Md5Hex(keyed);
}

namespace {

constexpr size_t kHexChars = 16;        // a 64-bit number
constexpr size_t kSignedChars = 3 * kHexChars;   // issue time, number, address tag
constexpr size_t kNonceChars = kSignedChars + 32;

/** Lower-case hexadecimal digits as a number; false when one is not such a digit. */
bool ParseHex64(std::string_view text, uint64_t& value)
{
    value = 0;
    for (char c : text) {
        const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        // Cannot overflow for the 16-digit fields Parse passes.
        value = value * 16 + uint64_t(digit);
    }
    return true;
}

} // namespace

std::string CSipNonces::AddressTag(std::string_view address) const
{
    // An empty tag means nothing was hashed yet, so even an empty first address is computed.
    if (m_addressTag.empty() || address != m_taggedAddress) {
        m_taggedAddress.assign(address);
        // The prefix keeps this input distinct from the hexadecimal text Issue signs.
        m_addressTag = Sign(std::string("nonce to ").append(address)).substr(0, kHexChars);
    }
    return m_addressTag;
}

std::string CSipNonces::Issue(uint64_t nowSeconds, std::string_view address)
{
    std::string nonce;
    nonce.reserve(kNonceChars);
    AppendHex64(nonce, nowSeconds);
    // The number tells apart nonces issued within the same second.
    AppendHex64(nonce, ++m_issued);
    nonce += AddressTag(address);
    nonce += Sign(nonce);
    return nonce;
}

// The outputs mean something only when this returns true: after a bad signature they still hold an
// earlier nonce's values.
bool CSipNonces::Parse(std::string_view nonce, uint64_t& issuedAt, uint64_t& number) const
{
    if (nonce.size() != kNonceChars)
        return false;
    if (nonce != m_parsedNonce) {
        m_parsedNonce.assign(nonce);
        m_parsedSigned = Sign(nonce.substr(0, kSignedChars)) == nonce.substr(kSignedChars) &&
                         ParseHex64(nonce.substr(0, kHexChars), m_parsedIssuedAt) &&
                         ParseHex64(nonce.substr(kHexChars, kHexChars), m_parsedNumber);
    }
    issuedAt = m_parsedIssuedAt;
    number = m_parsedNumber;
    return m_parsedSigned;
}

CSipNonces::Check CSipNonces::IssuedTo(std::string_view nonce, std::string_view address) const
{
    uint64_t issuedAt = 0, number = 0;
    // Parse must come first: it guarantees the 80 characters that substr relies on.
    if (!Parse(nonce, issuedAt, number) || nonce.substr(2 * kHexChars, kHexChars) != AddressTag(address))
        return Check::Invalid;
    return Check::Valid;
}

CSipNonces::Check CSipNonces::Take(std::string_view nonce, uint32_t nc, std::string_view address)
{
    if (IssuedTo(nonce, address) != Check::Valid)
        return Check::Invalid;
    uint64_t issuedAt = 0, number = 0;
    Parse(nonce, issuedAt, number);
    const auto key = std::make_pair(issuedAt, number);
    const auto taken = m_taken.find(key);
    if (taken != m_taken.end()) {
        // After count 5, a 5 or a late 3 is stale, while 6 is taken even if 4 never came.
        if (nc <= taken->second)
            return Check::Stale;
        taken->second = nc;
        return Check::Valid;
    }
    // Not followed: never taken, or forgotten, which cannot be told apart once it was issued no later
    // than a nonce that was forgotten.
    if (m_forgotten && issuedAt <= m_forgottenUpTo)
        return Check::Stale;
    // The map is ordered by issue time, so begin() is the oldest. An entry issued at 100 goes when
    // a nonce issued at 401 arrives, but stays for one issued at 400.
    while (!m_taken.empty() && (m_taken.size() >= kMaxTaken || m_taken.begin()->first.first + kLifetimeSeconds < issuedAt)) {
        m_forgottenUpTo = std::max(m_forgottenUpTo, m_taken.begin()->first.first);
        m_forgotten = true;
        m_taken.erase(m_taken.begin());
    }
    // Checked again because the loop may have raised the limit: if the full map drops an entry
    // issued at 500, a new nonce issued at 450 is stale.
    if (m_forgotten && issuedAt <= m_forgottenUpTo)
        return Check::Stale;
    m_taken.emplace(key, nc);
    return Check::Valid;
}

CSipNonces::Check CSipNonces::Verify(std::string_view nonce, uint64_t nowSeconds) const
{
    uint64_t issuedAt = 0, number = 0;
    if (!Parse(nonce, issuedAt, number))
        return Check::Invalid;
    // The first test keeps the unsigned subtraction from wrapping. An age of 300 seconds still
    // passes, 301 does not.
    if (issuedAt > nowSeconds || nowSeconds - issuedAt > kLifetimeSeconds)
        return Check::Stale;
    return Check::Valid;
}
