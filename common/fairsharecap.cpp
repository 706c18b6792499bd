/*
 * Shares a limited number of places among peers by address and makes room, when full, by ending an
 * anonymous place. Take chooses a victim or checks for room, links a new Entry and hands out a
 * CPlace; handle and cap share the Entry, whose cap pointer is null once the place no longer
 * counts. The counters, the per-address sets and the ranking are derived from entry fields under
 * m_lock, so a change of credential, payer or evictor is followed by uncounting the entry and
 * counting it anew. Evictors run after m_lock is released, under the entry's own evictorLock.
 */
#include "common/fairsharecap.h"

#include "common/peeraddress.h"

#include <algorithm>
#include <vector>

// The old place must be released first: overwriting the pointer would only drop one reference, and
// the cap's m_held would keep the entry counted.
CFairShareCap::CPlace& CFairShareCap::CPlace::operator=(CPlace&& other) noexcept
{
    if (this != &other) {
        Release();
        m_pEntry = std::move(other.m_pEntry);
    }
    return *this;
}

// Disarms the evictor, then gives the count back, then drops the entry. An evictor must not
// release its own place: RunEvictor holds evictorLock while calling it, and this would lock it
// again.
void CFairShareCap::CPlace::Release()
{
    if (!m_pEntry)
        return;
    {
        // Waits for an evictor running now: once released, the holder may go.
        std::lock_guard lock(m_pEntry->evictorLock);
        m_pEntry->evictor = nullptr;
        // Keeps a later CountLocked from listing the entry as endable again, for instance when
        // Unlink unsettles it.
        m_pEntry->hasEvictor.store(false, std::memory_order_relaxed);
    }
    if (CFairShareCap* cap = m_pEntry->cap.load(std::memory_order_acquire))
        cap->Remove(m_pEntry);
    m_pEntry.reset();
}

bool CFairShareCap::CPlace::Settle(const std::string& credential, int bound, const std::string& payer)
{
    // The pointer is read before the lock to find which lock to take, and compared again under it,
    // because a newcomer may have taken the place in between.
    CFairShareCap* cap = m_pEntry ? m_pEntry->cap.load(std::memory_order_acquire) : nullptr;
    // An empty credential is the mark of an anonymous entry, so it cannot be settled with.
    if (!cap || credential.empty())
        return false;
    std::lock_guard lock(cap->m_lock);
    return m_pEntry->cap.load(std::memory_order_relaxed) == cap && cap->SettleLocked(m_pEntry, credential, bound, payer);
}

void CFairShareCap::CPlace::Unsettle()
{
    CFairShareCap* cap = m_pEntry ? m_pEntry->cap.load(std::memory_order_acquire) : nullptr;
    if (!cap)
        return;
    std::lock_guard lock(cap->m_lock);
    if (m_pEntry->cap.load(std::memory_order_relaxed) == cap)
        cap->UnsettleLocked(m_pEntry);
}

bool CFairShareCap::CPlace::IsSettled() const
{
    return m_pEntry && m_pEntry->settled.load(std::memory_order_acquire);
}

void CFairShareCap::CPlace::SetEvictor(Evictor evictor)
{
    if (!m_pEntry)
        return;
    {
        std::lock_guard lock(m_pEntry->evictorLock);
        // Once the place was taken, the new evictor is discarded uncalled; the one already stored
        // is left for RunEvictor.
        if (m_pEntry->evicted.load(std::memory_order_acquire))
            return;
        m_pEntry->hasEvictor.store(bool(evictor), std::memory_order_relaxed);
        m_pEntry->evictor = std::move(evictor);
    }
    CFairShareCap* cap = m_pEntry->cap.load(std::memory_order_acquire);
    if (!cap)
        return;
    std::lock_guard lock(cap->m_lock);
    if (m_pEntry->cap.load(std::memory_order_relaxed) != cap)
        return;
    // Counting anew refreshes endable from hasEvictor, which moves an anonymous entry into or out
    // of the ranking. A settled entry comes out as it was.
    cap->UncountLocked(m_pEntry);
    cap->CountLocked(m_pEntry);
}

bool CFairShareCap::CPlace::WasEvicted() const
{
    return m_pEntry && m_pEntry->evicted.load(std::memory_order_acquire);
}

// Unlike an eviction by Take, this neither raises the eviction count nor remembers an end against
// the address.
bool CFairShareCap::CPlace::EndUnlessSettled()
{
    CFairShareCap* cap = m_pEntry ? m_pEntry->cap.load(std::memory_order_acquire) : nullptr;
    return cap && cap->EndUnsettled(m_pEntry);
}

CFairShareCap::CFairShareCap(int total, int perAddressCap, int unsettledTotal, EndAmongEquals amongEquals,
                             Churners churners)
    : m_perAddressCap(perAddressCap), m_amongEquals(amongEquals), m_churners(churners), m_total(total),
      m_unsettledTotal(unsettledTotal)
{
}

CFairShareCap::~CFairShareCap()
{
    // Places that outlive the cap (a test's) give nothing back.
    std::lock_guard lock(m_lock);
    for (const auto& entry : m_held)
        entry->cap.store(nullptr, std::memory_order_release);
}

// The counter is shared by all caps and starts at 1. Relaxed order is enough because only
// distinct, rising numbers are needed.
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
    // Cleared so that it runs at most once and what it captured is let go.
    entry.evictor = nullptr;
}

// The number holds no slash, so the first one ends the group and two different pairs never share a
// key: group 2 and address "a" give "2/a".
std::string CFairShareCap::GroupKey(int group, const std::string& address)
{
    return std::to_string(group) + '/' + address;
}

// With a victim, the exchange is one for one: it was anonymous, so both the places in use and the
// strangers drop by one before the newcomer is linked. On refusal the newcomer's evictor is
// destroyed without being called.
CFairShareCap::CPlace CFairShareCap::Take(const std::string& peerAddress, Evictor evictor, int group,
                                          int perGroupAddressCap)
{
    auto entry = std::make_shared<Entry>();
    entry->cap.store(this, std::memory_order_relaxed);
    entry->address = PeerAddressKey(peerAddress);
    entry->group = group;
    entry->hasEvictor.store(bool(evictor), std::memory_order_relaxed);
    entry->evictor = std::move(evictor);
    EntryPtr victim;
    {
        std::lock_guard lock(m_lock);
        victim = ChooseVictim(entry->address, group, perGroupAddressCap);
        if (victim) {
            NoteEnded(victim->address);
            Unlink(victim);
            victim->evicted.store(true, std::memory_order_release);
        } else {
            // No victim means either that there is room or that nothing may be ended, so the
            // limits are tested again to tell the two apart.
            const auto found = m_addresses.find(entry->address);
            const bool addressFull = found != m_addresses.end() && found->second.held >= m_perAddressCap;
            const auto groupFound = m_byGroupAddress.find(GroupKey(group, entry->address));
            const bool groupFull = group != kNoGroup && groupFound != m_byGroupAddress.end() &&
                                   groupFound->second >= perGroupAddressCap;
            // A newcomer is anonymous: it needs a free place and room among the anonymous.
            if (addressFull || groupFull || m_inUse >= m_total || m_strangers >= std::min(m_unsettledTotal, m_total))
                return {};
        }
        // Stamped under the lock, so stamps follow the order of linking, and before Link, because
        // the endable set is sorted by stamp.
        entry->stamp = NextStamp();
        Link(entry);
    }
    // Run outside m_lock, so an evictor that calls back into the cap does not lock it twice.
    if (victim) {
        m_evictions.fetch_add(1, std::memory_order_relaxed);
        RunEvictor(*victim);
    }
    return CPlace(std::move(entry));
}

CFairShareCap::EntryPtr CFairShareCap::ChooseVictim(const std::string& address, int group, int perGroupAddressCap)
{
    // At its own cap, the address makes room only among its own places; at its group's cap, only
    // among its own of that group, which frees a place under both caps.
    if (group != kNoGroup) {
        const auto groupFound = m_byGroupAddress.find(GroupKey(group, address));
        if (groupFound != m_byGroupAddress.end() && groupFound->second >= perGroupAddressCap)
            return OldestOf(address, group);
    }
    const auto found = m_addresses.find(address);
    if (found != m_addresses.end() && found->second.held >= m_perAddressCap)
        return OldestOf(address, kNoGroup);
    // Free places alone are not enough. With a total of 100 and an unsettled total of 60, 60
    // strangers and 30 settled places leave 10 free, yet a newcomer still has to end an anonymous
    // place.
    if (m_inUse < m_total && m_strangers < std::min(m_unsettledTotal, m_total))
        return nullptr;
    // This call also forgets expired ends and ranks their addresses anew, so it has to come before
    // m_ranking is read. If the address has nothing endable, the newcomer is refused.
    if (EndedRecently(address))
        return OldestOf(address, kNoGroup);
    if (m_ranking.empty())
        return nullptr;
    // The greatest key is ended first: if A has 3 endable places and B has 1, with equal ends, A
    // loses one. It loses its oldest, even with EndAmongEquals::Youngest, which only decides
    // between addresses.
    const auto& [ends, count, youth, most] = *m_ranking.rbegin();
    return count == 0 ? nullptr : OldestOf(most, kNoGroup);
}

CFairShareCap::EntryPtr CFairShareCap::OldestOf(const std::string& address, int group) const
{
    const auto found = m_addresses.find(address);
    if (found == m_addresses.end())
        return nullptr;
    // The set is sorted by stamp, so the first match is the oldest.
    for (const EntryPtr& entry : found->second.endable)
        if (group == kNoGroup || entry->group == group)
            return entry;
    return nullptr;
}

bool CFairShareCap::EndedRecently(const std::string& address)
{
    const auto now = Clock::now();
    const auto window = std::chrono::milliseconds(m_churners == Churners::EndedFirst ? kChurnWindowMs : kRecentEndMs);
    // The list is in order of time, so the loop can stop at the first end still inside the window.
    while (!m_recentEndOrder.empty() && now - m_recentEndOrder.front().first >= window)
        ForgetOldestEnd();
    const auto found = m_recentEnds.find(address);
    // Tested separately because the window may be longer: with EndedFirst, an end 5 seconds ago
    // still counts in the ranking but no longer restricts the address here.
    return found != m_recentEnds.end() && now - found->second.last < std::chrono::milliseconds(kRecentEndMs);
}

void CFairShareCap::NoteEnded(const std::string& address)
{
    Recount(address, true);
    // The limit counts addresses while each pass forgets one end, so it may take several passes
    // until an address drops out.
    while (m_recentEnds.size() > kRecentEndsKept)
        ForgetOldestEnd();
}

void CFairShareCap::ForgetOldestEnd()
{
    // The oldest end remembered is also the oldest of its address.
    const std::string address = m_recentEndOrder.front().second;
    // The address was copied because Recount erases the list node holding it and goes on using the
    // name.
    Recount(address, false);
}

void CFairShareCap::Recount(const std::string& address, bool ended)
{
    // The old key is removed before the ends change: KeyOf computes it from their number, and
    // afterwards the erase would miss it.
    const auto held = m_addresses.find(address);
    if (held != m_addresses.end())
        Unrank(address, held->second);
    RecentEnds& recent = m_recentEnds[address];
    // Also makes room for a new end: at 8 remembered, the ninth pushes out the first.
    if (!recent.ends.empty() && (!ended || recent.ends.size() >= kEndsKeptPerAddress)) {
        m_recentEndOrder.erase(recent.ends.front());
        recent.ends.erase(recent.ends.begin());
    }
    if (ended) {
        recent.last = Clock::now();
        recent.ends.push_back(m_recentEndOrder.emplace(m_recentEndOrder.end(), recent.last, address));
    }
    // The lookup above creates a record when there was none; an empty one must not stay, as it
    // would count towards kRecentEndsKept.
    if (recent.ends.empty())
        m_recentEnds.erase(address);
    if (held != m_addresses.end())
        Rank(address, held->second);
}

// Needs at least one endable place. Keys compare from left to right, so an address with 1 end and
// 1 place outranks one with no ends and 5 places. For Oldest the stamp is subtracted, so stamp 5
// gives a greater key than stamp 9.
CFairShareCap::RankKey CFairShareCap::KeyOf(const std::string& address, const AddressState& state) const
{
    const uint64_t order = m_amongEquals == EndAmongEquals::Oldest ? UINT64_MAX - (*state.endable.begin())->stamp
                                                                   : (*state.endable.rbegin())->stamp;
    int ends = 0;
    if (m_churners == Churners::EndedFirst)
        if (const auto found = m_recentEnds.find(address); found != m_recentEnds.end())
            ends = int(found->second.ends.size());
    return RankKey(ends, state.endable.size(), order, address);
}

// Call this before changing the endable set or the remembered ends, and Rank after; otherwise a
// stale key stays in m_ranking.
void CFairShareCap::Unrank(const std::string& address, const AddressState& state)
{
    if (!state.endable.empty())
        m_ranking.erase(KeyOf(address, state));
}

void CFairShareCap::Rank(const std::string& address, const AddressState& state)
{
    if (!state.endable.empty())
        m_ranking.insert(KeyOf(address, state));
}

void CFairShareCap::CountLocked(const EntryPtr& entry)
{
    // Stored rather than recomputed, so that UncountLocked undoes exactly what was counted even
    // though hasEvictor may have changed since.
    entry->endable = entry->credential.empty() && entry->hasEvictor.load(std::memory_order_relaxed);
    if (entry->credential.empty())
        ++m_unsettled;
    if (IsStrangers(*entry))
        ++m_strangers;
    if (CCredentialKey::IsSystemAdministrator(entry->credential))
        ++m_systemAdministrator;
    if (!entry->payer.empty())
        ++m_payerSettled[entry->payer];
    if (entry->endable) {
        AddressState& state = m_addresses[entry->address];
        Unrank(entry->address, state);
        state.endable.insert(entry);
        Rank(entry->address, state);
    }
}

// Must run while credential and payer still hold the values they were counted with.
void CFairShareCap::UncountLocked(const EntryPtr& entry)
{
    if (entry->credential.empty())
        --m_unsettled;
    if (IsStrangers(*entry))
        --m_strangers;
    if (CCredentialKey::IsSystemAdministrator(entry->credential))
        --m_systemAdministrator;
    if (!entry->payer.empty()) {
        const auto found = m_payerSettled.find(entry->payer);
        if (found != m_payerSettled.end() && --found->second <= 0)
            m_payerSettled.erase(found);
    }
    if (entry->endable) {
        AddressState& state = m_addresses[entry->address];
        Unrank(entry->address, state);
        state.endable.erase(entry);
        Rank(entry->address, state);
    }
    entry->endable = false;
}

bool CFairShareCap::PayerHasRoomLocked(const std::string& payer) const
{
    const auto found = m_payerSettled.find(payer);
    const int64_t held = found == m_payerSettled.end() ? 0 : found->second;
    const int64_t others = m_inUse - m_strangers - m_systemAdministrator - held;
    // Computed in 64 bits, since the unlimited total multiplied by the percentage would overflow
    // an int.
    const int64_t left = std::max<int64_t>(0, int64_t(m_settledTotal) - others);
    return held < std::max<int64_t>(m_payerFloor, (left * m_payerPercent + 99) / 100);
}

bool CFairShareCap::SettleLocked(const EntryPtr& entry, const std::string& credential, int bound,
                                 const std::string& payer)
{
    if (entry->credential == credential)
        return true;
    // The settled part is shared between payers: a payer holding its share of what the others
    // leave settles no more, however many credentials it has, so a later payer finds room.
    std::string charged;
    if (!CCredentialKey::IsPool(credential) && !CCredentialKey::IsSystemAdministrator(credential))
        charged = payer.empty() ? credential : payer;
    // An entry moving between credentials of the same payer takes no further share, so it needs no
    // room.
    if (!charged.empty() && entry->payer != charged && !PayerHasRoomLocked(charged))
        return false;
    // Credentials' places leave the strangers theirs: a newcomer always finds one it may end. The
    // labels' fill no more than their part, so the system administrator's still settle beside it.
    if (!CCredentialKey::IsPool(credential) && IsStrangers(*entry)) {
        // Pools count as strangers and are not in this number. With limits of 80 for labels and 90
        // for all, 85 settled of which 5 are the system administrator's refuse a label but still
        // admit the administrator.
        const int settled = m_inUse - m_strangers;
        if (settled >= m_allSettledTotal ||
            (!CCredentialKey::IsSystemAdministrator(credential) && settled - m_systemAdministrator >= m_settledTotal))
            return false;
    }
    auto& groups = m_settled[credential];
    auto& settled = groups[entry->group];
    if (int(settled.size()) >= bound) {
        // The lookups above may have created empty containers; they are removed again when a bound
        // of zero or less refuses the place.
        if (settled.empty())
            groups.erase(entry->group);
        if (groups.empty())
            m_settled.erase(credential);
        return false;
    }
    // Whatever the entry was before, it is counted as anonymous after this, and is uncounted once
    // as such. The reference to the new set stays valid, because only containers of the old,
    // different credential can be erased here.
    UnsettleLocked(entry);
    UncountLocked(entry);
    entry->credential = credential;
    entry->payer = std::move(charged);
    entry->settled.store(true, std::memory_order_release);
    settled.insert(entry);
    CountLocked(entry);
    return true;
}

// No limit is checked, so the anonymous places may exceed their part; Take then admits newcomers
// only in exchange for a place.
void CFairShareCap::UnsettleLocked(const EntryPtr& entry)
{
    if (entry->credential.empty())
        return;
    UncountLocked(entry);
    if (const auto found = m_settled.find(entry->credential); found != m_settled.end()) {
        if (const auto inGroup = found->second.find(entry->group); inGroup != found->second.end()) {
            inGroup->second.erase(entry);
            if (inGroup->second.empty())
                found->second.erase(inGroup);
        }
        if (found->second.empty())
            m_settled.erase(found);
    }
    entry->credential.clear();
    entry->payer.clear();
    entry->settled.store(false, std::memory_order_release);
    CountLocked(entry);
}

void CFairShareCap::Revoke(const std::string& credential)
{
    std::lock_guard lock(m_lock);
    const auto found = m_settled.find(credential);
    if (found == m_settled.end())
        return;
    // Copied first, because UnsettleLocked erases from these sets and finally removes the
    // credential's whole record.
    std::vector<EntryPtr> entries;
    for (const auto& [group, settled] : found->second)
        entries.insert(entries.end(), settled.begin(), settled.end());
    for (const EntryPtr& entry : entries)
        UnsettleLocked(entry);
}

void CFairShareCap::Link(const EntryPtr& entry)
{
    ++m_addresses[entry->address].held;
    if (entry->group != kNoGroup)
        ++m_byGroupAddress[GroupKey(entry->group, entry->address)];
    m_held.insert(entry);
    CountLocked(entry);
    ++m_inUse;
}

void CFairShareCap::Unlink(const EntryPtr& entry)
{
    entry->cap.store(nullptr, std::memory_order_release);
    if (m_held.erase(entry) == 0)
        return;
    // Unsettling takes the entry out of m_settled but counts it as anonymous, so the uncount after
    // it is still needed.
    UnsettleLocked(entry);
    UncountLocked(entry);
    if (entry->group != kNoGroup) {
        const auto found = m_byGroupAddress.find(GroupKey(entry->group, entry->address));
        if (found != m_byGroupAddress.end() && --found->second == 0)
            m_byGroupAddress.erase(found);
    }
    if (const auto found = m_addresses.find(entry->address); found != m_addresses.end())
        if (--found->second.held == 0 && found->second.endable.empty())
            m_addresses.erase(found);
    --m_inUse;
}

void CFairShareCap::Remove(const EntryPtr& entry)
{
    std::lock_guard lock(m_lock);
    // Taken away meanwhile: its count went with it.
    if (entry->cap.load(std::memory_order_relaxed) != this)
        return;
    Unlink(entry);
}

bool CFairShareCap::EndUnsettled(const EntryPtr& entry)
{
    {
        std::lock_guard lock(m_lock);
        // Checked under the same lock that Settle takes, so a place either settles or is ended,
        // not both.
        if (entry->cap.load(std::memory_order_relaxed) != this || !entry->credential.empty())
            return false;
        Unlink(entry);
        entry->evicted.store(true, std::memory_order_release);
    }
    RunEvictor(*entry);
    return true;
}

// Lowering a limit ends nobody: places above it stay until released, and newcomers meanwhile get
// in only by exchange.
void CFairShareCap::SetTotal(int total, int unsettledTotal, int settledTotal, int allSettledTotal, int payerPercent,
                             int payerFloor)
{
    std::lock_guard lock(m_lock);
    m_total = total;
    m_unsettledTotal = unsettledTotal;
    m_settledTotal = settledTotal;
    m_allSettledTotal = allSettledTotal;
    m_payerPercent = payerPercent;
    m_payerFloor = payerFloor;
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
    // Reduced to the same key as in Take; the raw address might not match.
    const std::string address = PeerAddressKey(peerAddress);
    std::lock_guard lock(m_lock);
    const auto found = m_addresses.find(address);
    return found == m_addresses.end() ? 0 : found->second.held;
}

int CFairShareCap::GetInUse(int group, const std::string& peerAddress) const
{
    const std::string key = GroupKey(group, PeerAddressKey(peerAddress));
    std::lock_guard lock(m_lock);
    const auto found = m_byGroupAddress.find(key);
    return found == m_byGroupAddress.end() ? 0 : found->second;
}

// Pools' places are not included, although they share the strangers' part.
int CFairShareCap::GetUnsettled() const
{
    std::lock_guard lock(m_lock);
    return m_unsettled;
}

// The bound given to Settle holds for each group, so a bound of 2 can give 4 here across two
// groups.
int CFairShareCap::GetSettled(const std::string& credential) const
{
    std::lock_guard lock(m_lock);
    const auto found = m_settled.find(credential);
    if (found == m_settled.end())
        return 0;
    int count = 0;
    for (const auto& [group, settled] : found->second)
        count += int(settled.size());
    return count;
}

// Places settled without a payer are found under the credential's own name.
int CFairShareCap::GetPayerSettled(const std::string& payer) const
{
    std::lock_guard lock(m_lock);
    const auto found = m_payerSettled.find(payer);
    return found == m_payerSettled.end() ? 0 : found->second;
}
