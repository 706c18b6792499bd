#include "common/fairsharecap.h"

#include "common/peeraddress.h"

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

CFairShareCap::CFairShareCap(int total, int perAddressCap, int unsettledTotal)
    : m_perAddressCap(perAddressCap), m_total(total), m_unsettledTotal(unsettledTotal)
{
}

CFairShareCap::~CFairShareCap()
{
    // Places that outlive the cap (a test's) give nothing back.
    std::lock_guard lock(m_lock);
    for (const auto& entry : m_held)
        entry->cap.store(nullptr, std::memory_order_release);
}

uint64_t CFairShareCap::NextStamp()
{
    static std::atomic<uint64_t> stamps{0};
    return stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

void CFairShareCap::RunEvictor(Entry& entry)
{
    std::lock_guard lock(entry.evictorLock);
    if (entry.evictor)
        entry.evictor();
    entry.evictor = nullptr;
}

CFairShareCap::CPlace CFairShareCap::Take(const std::string& peerAddress, Evictor evictor)
{
    auto entry = std::make_shared<Entry>();
    entry->cap.store(this, std::memory_order_relaxed);
    entry->address = PeerAddressKey(peerAddress);
    const std::string& address = entry->address;
    entry->hasEvictor.store(bool(evictor), std::memory_order_relaxed);
    entry->evictor = std::move(evictor);
    std::shared_ptr<Entry> victim;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_byAddress.find(address);
        if (found != m_byAddress.end() && found->second >= m_perAddressCap)
            return {};
        // A newcomer has not settled: it needs a free place and room among the unsettled.
        if (m_inUse >= m_total || m_unsettled >= std::min(m_unsettledTotal, m_total)) {
            if (m_endable.empty())
                return {};
            victim = *m_endable.begin();
            Unlink(victim);
            victim->evicted.store(true, std::memory_order_release);
        }
        entry->stamp = NextStamp();
        Link(entry);
    }
    if (victim) {
        m_evictions.fetch_add(1, std::memory_order_relaxed);
        RunEvictor(*victim);
    }
    return CPlace(std::move(entry));
}

void CFairShareCap::CountLocked(const std::shared_ptr<Entry>& entry)
{
    entry->countedSettled = entry->settled.load(std::memory_order_relaxed);
    entry->endable = !entry->countedSettled && entry->hasEvictor.load(std::memory_order_relaxed);
    if (!entry->countedSettled)
        ++m_unsettled;
    if (entry->endable)
        m_endable.insert(entry);
}

void CFairShareCap::UncountLocked(const std::shared_ptr<Entry>& entry)
{
    if (!entry->countedSettled)
        --m_unsettled;
    if (entry->endable)
        m_endable.erase(entry);
    entry->countedSettled = false;
    entry->endable = false;
}

void CFairShareCap::Link(const std::shared_ptr<Entry>& entry)
{
    ++m_byAddress[entry->address];
    m_held.insert(entry);
    CountLocked(entry);
    ++m_inUse;
}

void CFairShareCap::Unlink(const std::shared_ptr<Entry>& entry)
{
    entry->cap.store(nullptr, std::memory_order_release);
    if (m_held.erase(entry) == 0)
        return;
    UncountLocked(entry);
    if (const auto found = m_byAddress.find(entry->address); found != m_byAddress.end() && --found->second == 0)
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

void CFairShareCap::Rerank(const std::shared_ptr<Entry>& entry)
{
    std::lock_guard lock(m_lock);
    if (entry->cap.load(std::memory_order_relaxed) != this)
        return;
    UncountLocked(entry);
    CountLocked(entry);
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

void CFairShareCap::SetTotal(int total, int unsettledTotal)
{
    std::lock_guard lock(m_lock);
    m_total = total;
    m_unsettledTotal = unsettledTotal;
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

int CFairShareCap::GetInUse(const std::string& peerAddress) const
{
    const std::string address = PeerAddressKey(peerAddress);
    std::lock_guard lock(m_lock);
    const auto found = m_byAddress.find(address);
    return found == m_byAddress.end() ? 0 : found->second;
}

int CFairShareCap::GetUnsettled() const
{
    std::lock_guard lock(m_lock);
    return m_unsettled;
}
