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

std::string CSipNonces::Issue(uint64_t nowSeconds, std::string_view address)
{
    // The issue time, then a number of its own for each nonce; the keyed hash makes it unforgeable.
    const uint64_t number = ++m_issued;
    std::string nonce;
    nonce.reserve(64);
    AppendHex64(nonce, nowSeconds);
    AppendHex64(nonce, number);
    nonce += Sign(nonce);
    while (m_followed.size() >= kMaxFollowed && !m_holdings.empty())
        ForgetOneOfLargestHolder();
    m_followed[number] = Followed{std::string(address), 0};
    std::deque<uint64_t>& numbers = m_byAddress[std::string(address)];
    numbers.push_back(number);
    CountHolding(std::string(address), numbers.size() - 1, numbers.size());
    return nonce;
}

void CSipNonces::CountHolding(const std::string& address, size_t before, size_t after)
{
    if (before)
        m_holdings.erase({before, address});
    if (after)
        m_holdings.insert({after, address});
}

void CSipNonces::ForgetOneOfLargestHolder()
{
    const std::string address = m_holdings.rbegin()->second;
    const auto holder = m_byAddress.find(address);
    std::deque<uint64_t>& numbers = holder->second;
    m_followed.erase(numbers.front());
    numbers.pop_front();
    CountHolding(address, numbers.size() + 1, numbers.size());
    if (numbers.empty())
        m_byAddress.erase(holder);
}

namespace {

/** Lower-case hexadecimal digits as a number; false when one is not such a digit. */
bool ParseHex64(std::string_view text, uint64_t& value)
{
    value = 0;
    for (char c : text) {
        const int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        value = value * 16 + uint64_t(digit);
    }
    return true;
}

} // namespace

CSipNonces::Followed* CSipNonces::FindIssued(std::string_view nonce, std::string_view address, Check& check)
{
    uint64_t number = 0;
    if (nonce.size() < 32 || !ParseHex64(nonce.substr(16, 16), number)) {
        check = Check::Invalid;
        return nullptr;
    }
    const auto followed = m_followed.find(number);
    check = followed == m_followed.end()             ? Check::Stale
            : followed->second.address != address ? Check::Invalid
                                                   : Check::Valid;
    return check == Check::Valid ? &followed->second : nullptr;
}

CSipNonces::Check CSipNonces::IssuedTo(std::string_view nonce, std::string_view address) const
{
    Check check = Check::Invalid;
    const_cast<CSipNonces*>(this)->FindIssued(nonce, address, check);
    return check;
}

CSipNonces::Check CSipNonces::Take(std::string_view nonce, uint32_t nc, std::string_view address)
{
    Check check = Check::Invalid;
    Followed* followed = FindIssued(nonce, address, check);
    if (!followed)
        return check;
    if (nc <= followed->highestCount)
        return Check::Stale;
    followed->highestCount = nc;
    return Check::Valid;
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
    if (!ParseHex64(issued.substr(0, 16), issuedAt))
        return Check::Invalid;
    if (issuedAt > nowSeconds || nowSeconds - issuedAt > kLifetimeSeconds)
        return Check::Stale;
    return Check::Valid;
}
