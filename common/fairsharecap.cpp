#include "common/fairsharecap.h"

#include <algorithm>

CFairShareCap::CPlace& CFairShareCap::CPlace::operator=(CPlace&& other) noexcept
{
    if (this != &other) {
        Release();
        m_pEntry = std::move(other.m_pEntry);
    }
    return *this;
}

void CFairShareCap::CPlace::Release()
{
    if (!m_pEntry)
        return;
    {
        // Waits for an evictor running now: once released, the holder may go.
        std::lock_guard lock(m_pEntry->evictorLock);
        m_pEntry->evictor = nullptr;
        m_pEntry->hasEvictor.store(false, std::memory_order_relaxed);
    }
    if (CFairShareCap* cap = m_pEntry->cap.load(std::memory_order_acquire))
        cap->Remove(m_pEntry);
    m_pEntry.reset();
}

void CFairShareCap::CPlace::Touch()
{
    if (m_pEntry)
        m_pEntry->lastActive.store(NextStamp(), std::memory_order_relaxed);
}

void CFairShareCap::CPlace::SetSettled(bool settled)
{
    if (m_pEntry)
        m_pEntry->settled.store(settled, std::memory_order_relaxed);
}

void CFairShareCap::CPlace::SetEvictor(Evictor evictor)
{
    if (!m_pEntry)
        return;
    std::lock_guard lock(m_pEntry->evictorLock);
    if (m_pEntry->evicted.load(std::memory_order_acquire))
        return;
    m_pEntry->hasEvictor.store(bool(evictor), std::memory_order_relaxed);
    m_pEntry->evictor = std::move(evictor);
}

bool CFairShareCap::CPlace::WasEvicted() const
{
    return m_pEntry && m_pEntry->evicted.load(std::memory_order_acquire);
}

CFairShareCap::CFairShareCap(int total, int perAddressCap) : m_perAddressCap(perAddressCap), m_total(total) {}

CFairShareCap::~CFairShareCap()
{
    // Places that outlive the cap (a test's) give nothing back.
    std::lock_guard lock(m_lock);
    for (auto& [address, entries] : m_byAddress)
        for (auto& entry : entries)
            entry->cap.store(nullptr, std::memory_order_release);
}

uint64_t CFairShareCap::NextStamp()
{
    static std::atomic<uint64_t> stamps{0};
    return stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

CFairShareCap::CPlace CFairShareCap::Take(const std::string& address, Evictor evictor)
{
    auto entry = std::make_shared<Entry>();
    entry->cap.store(this, std::memory_order_relaxed);
    entry->address = address;
    entry->hasEvictor.store(bool(evictor), std::memory_order_relaxed);
    entry->lastActive.store(NextStamp(), std::memory_order_relaxed);
    entry->evictor = std::move(evictor);
    std::shared_ptr<Entry> victim;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_byAddress.find(address);
        const int held = found == m_byAddress.end() ? 0 : int(found->second.size());
        if (held >= m_perAddressCap)
            return {};
        if (m_inUse >= m_total) {
            victim = ChooseVictimLocked(address, held);
            if (!victim)
                return {};
            Unlink(victim);
            victim->evicted.store(true, std::memory_order_release);
        }
        m_byAddress[address].push_back(entry);
        ++m_inUse;
    }
    if (victim) {
        m_evictions.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(victim->evictorLock);
        if (victim->evictor)
            victim->evictor();
        victim->evictor = nullptr;
    }
    return CPlace(std::move(entry));
}

std::shared_ptr<CFairShareCap::Entry> CFairShareCap::ChooseVictimLocked(const std::string& address, int newcomerHeld)
{
    const size_t addresses = m_byAddress.size() + (newcomerHeld == 0 ? 1 : 0);
    const int share = int(m_total / std::max<size_t>(addresses, 1));
    if (newcomerHeld >= share)
        return nullptr;
    const EntryList* most = nullptr;
    for (const auto& [holder, entries] : m_byAddress)
        if (holder != address && (!most || entries.size() > most->size()))
            most = &entries;
    if (!most || int(most->size()) <= newcomerHeld + 1)
        return nullptr;
    std::shared_ptr<Entry> victim;
    for (const auto& entry : *most) {
        // Places without an evictor cannot be ended from here.
        if (!entry->hasEvictor.load(std::memory_order_relaxed))
            continue;
        if (!victim)
            victim = entry;
        const bool settled = entry->settled.load(std::memory_order_relaxed);
        const bool victimSettled = victim->settled.load(std::memory_order_relaxed);
        if (settled != victimSettled) {
            if (!settled)
                victim = entry;
        } else if (entry->lastActive.load(std::memory_order_relaxed) <
                   victim->lastActive.load(std::memory_order_relaxed)) {
            victim = entry;
        }
    }
    return victim;
}

void CFairShareCap::Unlink(const std::shared_ptr<Entry>& entry)
{
    entry->cap.store(nullptr, std::memory_order_release);
    auto found = m_byAddress.find(entry->address);
    if (found == m_byAddress.end())
        return;
    auto& entries = found->second;
    const auto position = std::find(entries.begin(), entries.end(), entry);
    if (position == entries.end())
        return;
    entries.erase(position);
    if (entries.empty())
        m_byAddress.erase(found);
    --m_inUse;
}

void CFairShareCap::Remove(const std::shared_ptr<Entry>& entry)
{
    std::lock_guard lock(m_lock);
    // Taken away meanwhile: its count went with it.
    if (entry->cap.load(std::memory_order_relaxed) != this)
        return;
    Unlink(entry);
}

void CFairShareCap::SetTotal(int total)
{
    std::lock_guard lock(m_lock);
    m_total = total;
}

int CFairShareCap::GetTotal() const
{
    std::lock_guard lock(m_lock);
    return m_total;
}

int CFairShareCap::GetInUse() const
{
    std::lock_guard lock(m_lock);
    return m_inUse;
}

int CFairShareCap::GetInUse(const std::string& address) const
{
    std::lock_guard lock(m_lock);
    const auto found = m_byAddress.find(address);
    return found == m_byAddress.end() ? 0 : int(found->second.size());
}
