/*
 * Implements the lock-guarded sets and holds the process-wide instances as function-local statics.
 * A writer changes bits under the set's own lock and marks the change; a set built to wake routing
 * then calls WakeRouting with that lock still held. The lock order is therefore set lock first,
 * routing wake lock second. Readers get single bits or copies, so they hold no set lock while
 * acting on the result. The talker and listener vectors are handed out by reference without a lock
 * of their own.
 */
#include "hallisto/core/clients/clientsets.h"

#include "common/configurationrecords.h"
#include "common/thread.h"

#include <algorithm>
#include <cstring>

bool CSharedBitSet::Test(uint16_t bit) const
{
    std::lock_guard lock(m_lock);
    return m_bits.Test(bit);
}

bool CSharedBitSet::Assign(uint16_t bit, bool on)
{
    std::lock_guard lock(m_lock);
    // An out-of-range bit and a bit that already has the wanted value both return false, so
    // repeated assignments neither raise the flag nor wake routing.
    if (bit >= m_bits.GetBitCount() || m_bits.Test(bit) == on)
        return false;
    m_bits.Assign(bit, on);
    MarkChanged();
    return true;
}

void CSharedBitSet::Toggle(uint16_t bit)
{
    std::lock_guard lock(m_lock);
    if (bit >= m_bits.GetBitCount())
        return;
    m_bits.Assign(bit, !m_bits.Test(bit));
    MarkChanged();
}

// Copying and clearing happen under one lock, so a bit set by another thread lands either in this
// result or in the next one. The changed flag is left alone, because the taker already has the
// bits.
CBitSet CSharedBitSet::Take()
{
    std::lock_guard lock(m_lock);
    CBitSet taken = m_bits;
    m_bits.SetAll(false);
    return taken;
}

void CSharedBitSet::ClearAll()
{
    std::lock_guard lock(m_lock);
    // Clearing an empty set is not a change, so it causes no wake.
    if (m_bits.IsEmpty())
        return;
    m_bits.SetAll(false);
    MarkChanged();
}

bool CSharedBitSet::IsEmpty() const
{
    std::lock_guard lock(m_lock);
    return m_bits.IsEmpty();
}

std::vector<uint8_t> CSharedBitSet::GetBytes() const
{
    std::lock_guard lock(m_lock);
    const uint8_t* bytes = m_bits.GetBytes();
    return std::vector<uint8_t>(bytes, bytes + m_bits.GetByteCount());
}

CBitSet CSharedBitSet::Copy() const
{
    std::lock_guard lock(m_lock);
    return m_bits;
}

CActiveLabelSets::CActiveLabelSets() : m_entries(kClientSetBits, CBitSet(kLabelSetBits))
{
}

bool CActiveLabelSets::Test(int client, uint16_t labelBit) const
{
    std::lock_guard lock(m_lock);
    return IsClientIndex(client) && m_entries[client].Test(labelBit);
}

// Unlike CSharedBitSet::Assign, this marks the client changed even when the label already had the
// requested value.
void CActiveLabelSets::Assign(int client, uint16_t labelBit, bool on)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    m_entries[client].Assign(labelBit, on);
    m_changed.Set(static_cast<uint16_t>(client));
}

bool CActiveLabelSets::IsEmpty(int client) const
{
    std::lock_guard lock(m_lock);
    // An index outside the table reads as empty, and the check comes first so that m_entries is
    // not indexed with it.
    return !IsClientIndex(client) || m_entries[client].IsEmpty();
}

void CActiveLabelSets::Empty(int client)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    m_entries[client].SetAll(false);
    m_changed.Set(static_cast<uint16_t>(client));
}

void CActiveLabelSets::Replace(int client, const CBitSet& set)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    CBitSet& entry = m_entries[client];
    // The smaller byte count bounds the copy, so neither buffer is overrun. If the given set were
    // shorter, the tail of the entry would keep its old bits, which is why both should have the
    // same size.
    std::memcpy(entry.GetBytes(), set.GetBytes(), std::min(entry.GetByteCount(), set.GetByteCount()));
    m_changed.Set(static_cast<uint16_t>(client));
}

CBitSet CActiveLabelSets::Copy(int client) const
{
    std::lock_guard lock(m_lock);
    return IsClientIndex(client) ? m_entries[client] : CBitSet(kLabelSetBits);
}

void CActiveLabelSets::MarkChanged(int client)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    m_changed.Set(static_cast<uint16_t>(client));
}

// Marks are copied and cleared in one locked step; a change made afterwards is reported by the
// next call. The entries themselves are not included and have to be fetched with Copy.
CBitSet CActiveLabelSets::TakeChangedClients()
{
    std::lock_guard lock(m_lock);
    CBitSet changed = m_changed;
    m_changed.SetAll(false);
    return changed;
}

// Hold flags are atomics read without m_lock. The acquire load pairs with the release store in
// SetHeld, so a thread that sees the flag also sees what was written before it was set.
bool CActiveLabelSets::IsHeld(int client) const
{
    return IsClientIndex(client) && m_held[client].load(std::memory_order_acquire) != 0;
}

void CActiveLabelSets::SetHeld(int client, bool held)
{
    if (IsClientIndex(client))
        m_held[client].store(held ? 1 : 0, std::memory_order_release);
}

CSharedBitSet& GetOnlineClients()
{
    static CSharedBitSet set(kClientSetBits, true);
    return set;
}

CSharedBitSet& GetClientVoiceActivity()
{
    static CSharedBitSet set(kClientSetBits, true);
    return set;
}

CSharedBitSet& GetLabelVoiceActivity()
{
    static CSharedBitSet set(kLabelSetBits);
    return set;
}

CSharedBitSet& GetLabelVoiceActivityChanges()
{
    static CSharedBitSet set(kLabelSetBits, true);
    return set;
}

CSharedBitSet& GetConnectedSystems()
{
    static CSharedBitSet set(kConnectedSystemBits, true);
    return set;
}

CSharedBitSet& GetOutOfServiceTrunks()
{
    static CSharedBitSet set(kTrunkPortBits);
    return set;
}

CSharedBitSet& GetOutOfServiceTrunkChanges()
{
    static CSharedBitSet set(kTrunkPortBits);
    return set;
}

CActiveLabelSets& GetActiveTalkLabels()
{
    static CActiveLabelSets sets;
    return sets;
}

CActiveLabelSets& GetActiveListenLabels()
{
    static CActiveLabelSets sets;
    return sets;
}

std::vector<CBitSet>& GetTalkersOf()
{
    static std::vector<CBitSet> sets(kDestinationCount, CBitSet(kClientSetBits));
    return sets;
}

std::vector<CBitSet>& GetListenersOf()
{
    static std::vector<CBitSet> sets(kDestinationCount, CBitSet(kClientSetBits));
    return sets;
}

namespace {

std::mutex g_routingWakeLock;
CThread* g_routingWake = nullptr; // under g_routingWakeLock

} // namespace

void SetRoutingWake(CThread* thread)
{
    std::lock_guard lock(g_routingWakeLock);
    g_routingWake = thread;
}

void WakeRouting()
{
    std::lock_guard lock(g_routingWakeLock);
    // Wake runs with the lock held, which is what makes SetRoutingWake(nullptr) wait for it.
    // Without that, the thread object could be gone by the time it is woken.
    if (g_routingWake)
        g_routingWake->Wake();
}

namespace {

std::atomic<int32_t> g_connectedClients{0};
std::atomic<bool> g_mixerSourcesChanged{false};

} // namespace

void RaiseMixerSourcesChanged()
{
    // The flag is stored before the wake, so the woken thread finds it set.
    g_mixerSourcesChanged.store(true, std::memory_order_release);
    WakeRouting();
}

bool IsMixerSourcesChanged()
{
    return g_mixerSourcesChanged.load(std::memory_order_acquire);
}

// This wipes every raise made so far, so the flag has to be cleared before the source sets are
// read. Cleared afterwards, it would drop a change raised in between.
void ClearMixerSourcesChanged()
{
    g_mixerSourcesChanged.store(false, std::memory_order_release);
}

void IncrementConnectedClientCount()
{
    g_connectedClients.fetch_add(1, std::memory_order_acq_rel);
}

void DecrementConnectedClientCount()
{
    g_connectedClients.fetch_sub(1, std::memory_order_acq_rel);
}

uint16_t GetConnectedClientCount()
{
    return static_cast<uint16_t>(g_connectedClients.load(std::memory_order_acquire));
}
