#include "common/loginthrottle.h"

#include "common/peeraddress.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <functional>

uint32_t CLoginThrottle::DelayAfter(uint32_t failures, uint32_t freeFailures)
{
    if (failures < freeFailures)
        return 0;
    const uint32_t doublings = std::min<uint32_t>(failures - freeFailures, 16);
    return std::min<uint64_t>(uint64_t(kFirstDelayMs) << doublings, kLongestDelayMs);
}

uint32_t CLoginThrottle::Admit(const std::string& address, std::string_view name)
{
    const uint64_t now = MonotonicMs64();
    const std::string addressKey = PeerAddressKey(address);
    std::lock_guard lock(m_lock);
    // The address's failures never delay a judgement: only the pair's own do.
    Entry* byPair = m_pairs.Find(PairKey(addressKey, NameKey(name)), now);
    if (!byPair)
        return 0;
    if (now < byPair->nextJudgeMs)
        return uint32_t(std::min<uint64_t>(byPair->nextJudgeMs - now, kLongestHoldMs));
    // A pair that has failed is judged one attempt at a time: its other connections wait for the
    // outcome, which gives the turn back.
    byPair->nextJudgeMs = now + DelayAfter(byPair->failures, byPair->freeFailures);
    return 0;
}

uint32_t CLoginThrottle::Failed(const std::string& address, std::string_view name)
{
    const uint64_t now = MonotonicMs64();
    const std::string addressKey = PeerAddressKey(address);
    const std::string nameKey = NameKey(name);
    std::lock_guard lock(m_lock);
    Entry& byAddress = m_addresses.FindOrAdd(addressKey, now);
    byAddress.freeFailures = kFreeAddressFailures;
    byAddress.lastFailureMs = now;
    CountFailure(byAddress);
    Entry& byName = m_names.FindOrAdd(nameKey, now);
    Entry& byPair = m_pairs.FindOrAdd(PairKey(addressKey, nameKey), now);
    if (byPair.failures == 0)
        byName.failures = std::min<uint32_t>(byName.failures + 1, 1000);
    byName.lastFailureMs = now;
    const uint32_t otherAddresses = byName.failures - 1;
    // At least one, so that the first wait after a failure is the shortest.
    byPair.freeFailures = kFreeFailures - std::min(kFreeFailures - 1, otherAddresses);
    byPair.lastFailureMs = now;
    CountFailure(byPair);
    const uint32_t delay = std::max(DelayAfter(byPair.failures, byPair.freeFailures),
                                    DelayAfter(byAddress.failures, byAddress.freeFailures));
    const uint32_t hold = HoldAnswer(byAddress, delay, now);
    // The pair's next attempt is judged once this answer has left.
    byPair.nextJudgeMs = now + hold;
    return hold;
}

void CLoginThrottle::Succeeded(const std::string& address, std::string_view name)
{
    const std::string addressKey = PeerAddressKey(address);
    const std::string nameKey = NameKey(name);
    std::lock_guard lock(m_lock);
    // The address's failures stay: a login holder guesses other names no faster than anyone.
    const std::string pairKey = PairKey(addressKey, nameKey);
    m_pairs.Erase(pairKey);
    WakeWaiters(pairKey);
}

void CLoginThrottle::Released(const std::string& address, std::string_view name)
{
    const uint64_t now = MonotonicMs64();
    const std::string addressKey = PeerAddressKey(address);
    std::lock_guard lock(m_lock);
    const std::string pairKey = PairKey(addressKey, NameKey(name));
    if (Entry* byPair = m_pairs.Find(pairKey, now)) {
        byPair->nextJudgeMs = std::min(byPair->nextJudgeMs, now);
        WakeWaiters(pairKey);
    }
}

uint64_t CLoginThrottle::AddWaiter(const std::string& address, std::string_view name, std::function<void()> wake)
{
    const std::string pairKey = PairKey(PeerAddressKey(address), NameKey(name));
    std::lock_guard lock(m_lock);
    const uint64_t id = m_nextWaiter++;
    m_waiters.emplace(pairKey, std::make_pair(id, std::move(wake)));
    m_waiterKeys.emplace(id, pairKey);
    return id;
}

void CLoginThrottle::RemoveWaiter(uint64_t id)
{
    std::lock_guard lock(m_lock);
    const auto key = m_waiterKeys.find(id);
    if (key == m_waiterKeys.end())
        return;
    auto [first, last] = m_waiters.equal_range(key->second);
    for (; first != last; ++first)
        if (first->second.first == id) {
            m_waiters.erase(first);
            break;
        }
    m_waiterKeys.erase(key);
}

size_t CLoginThrottle::WaiterCount() const
{
    std::lock_guard lock(m_lock);
    return m_waiters.size();
}

void CLoginThrottle::WakeWaiters(const std::string& pairKey)
{
    auto [first, last] = m_waiters.equal_range(pairKey);
    for (; first != last; ++first)
        first->second.second();
}

std::string CLoginThrottle::TokenName(std::string_view token)
{
    // A control character opens it, so that no login name is a token's; the hash bounds its size.
    char text[24];
    std::snprintf(text, sizeof text, "\x01%016zx", std::hash<std::string_view>{}(token));
    return text;
}

size_t CLoginThrottle::AddressCount() const
{
    std::lock_guard lock(m_lock);
    return m_addresses.Size();
}

size_t CLoginThrottle::PairCount() const
{
    std::lock_guard lock(m_lock);
    return m_pairs.Size();
}

size_t CLoginThrottle::NameCount() const
{
    std::lock_guard lock(m_lock);
    return m_names.Size();
}

std::string CLoginThrottle::NameKey(std::string_view name)
{
    // Letter case does not make another name: a guesser gains nothing by changing it.
    std::string key(name.substr(0, kNameKeyBytes));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return key;
}

std::string CLoginThrottle::PairKey(const std::string& addressKey, const std::string& nameKey)
{
    // No address key holds a NUL, so no two pairs share a key.
    std::string key = addressKey;
    key.push_back('\0');
    return key.append(nameKey);
}

void CLoginThrottle::CountFailure(Entry& entry)
{
    entry.failures = std::min<uint32_t>(entry.failures + 1, 1000);
}

uint32_t CLoginThrottle::HoldAnswer(Entry& address, uint32_t delayMs, uint64_t nowMs)
{
    if (delayMs == 0)
        return 0;
    // The place that frees first; a later answer starts its delay when that one has left, so the
    // answers of one address leave staggered, never all at once.
    uint64_t& place = *std::min_element(address.heldUntilMs.begin(), address.heldUntilMs.end());
    const uint64_t leaves = std::min(std::max(place, nowMs) + delayMs, nowMs + kLongestHoldMs);
    place = leaves;
    return uint32_t(leaves - nowMs);
}

CLoginThrottle::Entry* CLoginThrottle::Table::Find(const std::string& key, uint64_t nowMs)
{
    auto found = m_index.find(key);
    if (found == m_index.end())
        return nullptr;
    auto entry = found->second;
    if (nowMs - entry->lastFailureMs >= kForgetAfterMs) {
        m_entries.erase(entry);
        m_index.erase(found);
        return nullptr;
    }
    m_entries.splice(m_entries.begin(), m_entries, entry);
    return &*entry;
}

CLoginThrottle::Entry& CLoginThrottle::Table::FindOrAdd(const std::string& key, uint64_t nowMs)
{
    if (Entry* entry = Find(key, nowMs))
        return *entry;
    if (m_index.size() >= m_capacity) {
        m_index.erase(m_entries.back().key);
        m_entries.pop_back();
    }
    m_entries.push_front(Entry{key});
    m_index.emplace(key, m_entries.begin());
    return m_entries.front();
}

void CLoginThrottle::Table::Erase(const std::string& key)
{
    auto found = m_index.find(key);
    if (found == m_index.end())
        return;
    m_entries.erase(found->second);
    m_index.erase(found);
}

CLoginThrottle& GetLoginThrottle()
{
    static CLoginThrottle throttle;
    return throttle;
}
