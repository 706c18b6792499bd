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
    if (!m_pEntry || m_pEntry->settled.exchange(settled, std::memory_order_relaxed) == settled)
        return;
    if (CFairShareCap* cap = m_pEntry->cap.load(std::memory_order_acquire))
        cap->Rerank(m_pEntry);
}

void CFairShareCap::CPlace::SetEvictor(Evictor evictor)
{
    if (!m_pEntry)
        return;
    {
        std::lock_guard lock(m_pEntry->evictorLock);
        if (m_pEntry->evicted.load(std::memory_order_acquire))
            return;
        m_pEntry->hasEvictor.store(bool(evictor), std::memory_order_relaxed);
        m_pEntry->evictor = std::move(evictor);
    }
    if (CFairShareCap* cap = m_pEntry->cap.load(std::memory_order_acquire))
        cap->Rerank(m_pEntry);
}

bool CFairShareCap::CPlace::WasEvicted() const
{
    return m_pEntry && m_pEntry->evicted.load(std::memory_order_acquire);
}

bool CFairShareCap::CPlace::EndUnlessSettled()
{
    CFairShareCap* cap = m_pEntry ? m_pEntry->cap.load(std::memory_order_acquire) : nullptr;
    return cap && cap->EndUnsettled(m_pEntry);
}

CFairShareCap::CFairShareCap(int total, int perAddressCap) : m_perAddressCap(perAddressCap), m_total(total) {}

CFairShareCap::~CFairShareCap()
{
    // Places that outlive the cap (a test's) give nothing back.
    std::lock_guard lock(m_lock);
    for (auto& [address, holder] : m_byAddress)
        for (const auto& entry : holder)
            entry->cap.store(nullptr, std::memory_order_release);
}

uint64_t CFairShareCap::NextStamp()
{
    static std::atomic<uint64_t> stamps{0};
    return stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

CFairShareCap::Rank CFairShareCap::RankOf(const Entry& entry)
{
    // Places without an evictor cannot be ended from here.
    if (!entry.hasEvictor.load(std::memory_order_relaxed))
        return KEPT;
    return entry.settled.load(std::memory_order_relaxed) ? SETTLED : UNSETTLED;
}

void CFairShareCap::RunEvictor(Entry& entry)
{
    std::lock_guard lock(entry.evictorLock);
    if (entry.evictor)
        entry.evictor();
    entry.evictor = nullptr;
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
        Link(entry);
    }
    if (victim) {
        m_evictions.fetch_add(1, std::memory_order_relaxed);
        RunEvictor(*victim);
    }
    return CPlace(std::move(entry));
}

std::shared_ptr<CFairShareCap::Entry> CFairShareCap::ChooseVictimLocked(const std::string& address, int newcomerHeld)
{
    const size_t addresses = m_byAddress.size() + (newcomerHeld == 0 ? 1 : 0);
    const int share = int(m_total / std::max<size_t>(addresses, 1));
    if (newcomerHeld >= share)
        return nullptr;
    // The address holding most, the newcomer's own aside: the last by count, or the one before it.
    auto most = m_byCount.rbegin();
    if (most != m_byCount.rend() && *most->second == address)
        ++most;
    if (most == m_byCount.rend() || int(most->first) <= newcomerHeld + 1)
        return nullptr;
    return FirstToEndLocked(m_byAddress.find(*most->second)->second);
}

std::shared_ptr<CFairShareCap::Entry> CFairShareCap::FirstToEndLocked(Holder& holder)
{
    // Each pass moves a place touched since it was ordered to its stamp now, which only grows, so
    // every touch costs at most one move here.
    while (!holder.empty()) {
        std::shared_ptr<Entry> first = *holder.begin();
        if (first->rank == KEPT)
            return nullptr;
        const uint64_t stamp = first->lastActive.load(std::memory_order_relaxed);
        if (stamp == first->orderedStamp)
            return first;
        holder.erase(holder.begin());
        first->orderedStamp = stamp;
        holder.insert(std::move(first));
    }
    return nullptr;
}

void CFairShareCap::Link(const std::shared_ptr<Entry>& entry)
{
    auto [found, added] = m_byAddress.try_emplace(entry->address);
    Holder& holder = found->second;
    if (!added)
        m_byCount.erase({holder.size(), &found->first});
    entry->rank = RankOf(*entry);
    entry->orderedStamp = entry->lastActive.load(std::memory_order_relaxed);
    holder.insert(entry);
    m_byCount.insert({holder.size(), &found->first});
    ++m_inUse;
}

void CFairShareCap::Unlink(const std::shared_ptr<Entry>& entry)
{
    entry->cap.store(nullptr, std::memory_order_release);
    auto found = m_byAddress.find(entry->address);
    if (found == m_byAddress.end())
        return;
    Holder& holder = found->second;
    const size_t count = holder.size();
    if (holder.erase(entry) == 0)
        return;
    m_byCount.erase({count, &found->first});
    if (holder.empty())
        m_byAddress.erase(found);
    else
        m_byCount.insert({holder.size(), &found->first});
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

void CFairShareCap::Rerank(const std::shared_ptr<Entry>& entry)
{
    std::lock_guard lock(m_lock);
    if (entry->cap.load(std::memory_order_relaxed) != this)
        return;
    Holder& holder = m_byAddress.find(entry->address)->second;
    holder.erase(entry);
    entry->rank = RankOf(*entry);
    holder.insert(entry);
}

bool CFairShareCap::EndUnsettled(const std::shared_ptr<Entry>& entry)
{
    {
        std::lock_guard lock(m_lock);
        if (entry->cap.load(std::memory_order_relaxed) != this || entry->settled.load(std::memory_order_relaxed))
            return false;
        Unlink(entry);
        entry->evicted.store(true, std::memory_order_release);
    }
    RunEvictor(*entry);
    return true;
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
