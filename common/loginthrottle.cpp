#include "common/loginthrottle.h"

#include "common/peeraddress.h"
#include "platform/clock.h"

#include <algorithm>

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
    const std::string nameKey = NameKey(name);
    std::lock_guard lock(m_lock);
    Entry* byAddress = m_addresses.Find(addressKey, now);
    Entry* byPair = m_pairs.Find(PairKey(addressKey, nameKey), now);
    const uint64_t due = std::max(byAddress ? byAddress->nextJudgeMs : 0, byPair ? byPair->nextJudgeMs : 0);
    if (now < due)
        return uint32_t(std::min<uint64_t>(due - now, kLongestDelayMs));
    // The address's other connections wait for this attempt's outcome, which sets the next turn.
    TakeTurn(byAddress, now);
    TakeTurn(byPair, now);
    return 0;
}

void CLoginThrottle::Failed(const std::string& address, std::string_view name)
{
    const uint64_t now = MonotonicMs64();
    const std::string addressKey = PeerAddressKey(address);
    const std::string nameKey = NameKey(name);
    std::lock_guard lock(m_lock);
    Entry& byAddress = m_addresses.FindOrAdd(addressKey, now);
    byAddress.freeFailures = kFreeAddressFailures;
    CountFailure(byAddress, now);
    Entry& byPair = m_pairs.FindOrAdd(PairKey(addressKey, nameKey), now);
    Entry& byName = m_names.FindOrAdd(nameKey, now);
    if (byPair.failures == 0)
        byName.failures = std::min<uint32_t>(byName.failures + 1, 1000);
    byName.lastFailureMs = now;
    const uint32_t otherAddresses = byName.failures - 1;
    // At least one, so that the first wait after a failure is the shortest.
    byPair.freeFailures = kFreeFailures - std::min(kFreeFailures - 1, otherAddresses);
    CountFailure(byPair, now);
}

void CLoginThrottle::Succeeded(const std::string& address, std::string_view name)
{
    const uint64_t now = MonotonicMs64();
    const std::string addressKey = PeerAddressKey(address);
    const std::string nameKey = NameKey(name);
    std::lock_guard lock(m_lock);
    m_pairs.Erase(PairKey(addressKey, nameKey));
    // The failures stay: a login holder guesses other names no faster than anyone.
    if (Entry* byAddress = m_addresses.Find(addressKey, now))
        byAddress->nextJudgeMs = std::min(byAddress->nextJudgeMs, now);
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

void CLoginThrottle::CountFailure(Entry& entry, uint64_t nowMs)
{
    entry.failures = std::min<uint32_t>(entry.failures + 1, 1000);
    entry.lastFailureMs = nowMs;
    entry.nextJudgeMs = nowMs + DelayAfter(entry.failures, entry.freeFailures);
}

void CLoginThrottle::TakeTurn(Entry* entry, uint64_t nowMs)
{
    if (entry)
        entry->nextJudgeMs = nowMs + DelayAfter(entry->failures, entry->freeFailures);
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
