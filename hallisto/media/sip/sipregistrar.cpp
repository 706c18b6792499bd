/*
 * Keeps SIP contacts in memory by address of record and answers where a user can be reached and
 * which account registered from a given source. A registration edits a copy of the record's
 * contacts, which replaces the stored one only after the order and limit checks pass; revocation
 * and expiry share one removal helper. The records, the index by source, the contact total and the
 * server-line generation describe the same state, so they change together under m_lock. The change
 * wake has its own lock and is called only once m_lock is released. Callers pass in the current
 * time; no clock is read here.
 */
#include "hallisto/media/sip/sipregistrar.h"

#include <algorithm>

namespace {

bool HasServerLine(const std::vector<SipContactBinding>& contacts)
{
    return std::any_of(contacts.begin(), contacts.end(), [](const SipContactBinding& c) { return c.serverLine; });
}

} // namespace

std::string_view UserOfAddressOfRecord(std::string_view addressOfRecord)
{
    const size_t at = addressOfRecord.find('@');
    return at == std::string_view::npos ? addressOfRecord : addressOfRecord.substr(0, at);
}

CSipRegistrar::Result CSipRegistrar::Register(std::string_view addressOfRecord, std::string_view callId, uint32_t cseq,
                                              bool removeAll, const std::vector<SipContactUpdate>& updates,
                                              uint64_t nowSeconds)
{
    bool changed = false;
    const Result result = Apply(addressOfRecord, callId, cseq, removeAll, updates, nowSeconds, changed);
    // Apply has released m_lock by now, so the wake may read the registrar. It must not register,
    // revoke or call SetChangeWake on this thread: m_wakeLock is held and is not recursive.
    if (changed) {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        if (m_wake)
            m_wake(m_wakeContext);
    }
    return result;
}

// Taking the lock that is held around each wake call makes this wait for a running one, so after a
// null is set the old context can be destroyed.
void CSipRegistrar::SetChangeWake(ChangeWake wake, void* context)
{
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_wake = wake;
    m_wakeContext = wake ? context : nullptr;
}

CSipRegistrar::Result CSipRegistrar::Apply(std::string_view addressOfRecord, std::string_view callId, uint32_t cseq,
                                           bool removeAll, const std::vector<SipContactUpdate>& updates,
                                           uint64_t nowSeconds, bool& changed)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto existing = m_records.find(std::string(addressOfRecord));
    // All edits go to this copy. A refusal further down simply returns, and the stored record is
    // still as it was.
    std::vector<SipContactBinding> contacts = existing == m_records.end() ? std::vector<SipContactBinding>{} : existing->second;
    const size_t before = contacts.size();
    // Tested against every stored contact, expired ones included, before any edit. With CSeq 5
    // stored for this Call-ID, 5 and 4 are refused and 6 passes; another Call-ID is not compared.
    for (const SipContactBinding& contact : contacts)
        if (contact.callId == callId && cseq <= contact.cseq)
            return Result::OutOfOrder;
    // A refresh that moves a contact's expiry later changes nothing its reader waits for.
    bool moved = removeAll && !contacts.empty();
    if (removeAll)
        contacts.clear();
    for (const SipContactUpdate& update : updates) {
        auto it = std::find_if(contacts.begin(), contacts.end(),
                               [&](const SipContactBinding& c) { return c.uri == update.uri; });
        if (update.expires == 0) {
            if (it != contacts.end()) {
                contacts.erase(it);
                moved = true;
            }
            continue;
        }
        if (it == contacts.end()) {
            it = contacts.insert(contacts.end(), SipContactBinding{});
            moved = true;
        } else if (nowSeconds + update.expires < it->expiresAt) {
            // Only an earlier expiry counts. With 1000 stored and the time at 500, an expiry of
            // 300 gives 800 and is a move, while 600 gives 1100 and is not.
            moved = true;
        }
        it->uri = update.uri;
        it->callId = callId;
        it->cseq = cseq;
        it->registrationId = update.registrationId;
        it->serverLine = update.serverLine;
        it->credential = update.credential;
        it->source = update.source;
        it->expiresAt = nowSeconds + update.expires;
        // One counter serves all addresses, so contacts of different records can be compared by
        // age. A refused request still uses up numbers, which leaves gaps but keeps the order.
        it->sequence = ++m_sequence;
    }
    // Checked after all updates, so a full address can swap one contact for another in a single
    // request.
    if (contacts.size() > kMaxContactsPerAddress)
        return Result::TooManyContacts;
    // The total already includes this record's old contacts, so the subtraction cannot wrap. With
    // 9999 in all, a record growing from 1 to 3 would make 10001 and is refused. Requests that do
    // not grow the record pass even when the registrar is full.
    if (contacts.size() > before && m_contactCount - before + contacts.size() > kMaxContacts)
        return Result::Full;
    // Both the new and the old contacts are examined, since removing the last server line shows
    // only in the old ones. A plain refresh of such a line raises the generation too.
    if (HasServerLine(contacts) || (existing != m_records.end() && HasServerLine(existing->second)))
        ++m_serverLineGeneration;
    m_contactCount = m_contactCount - before + contacts.size();
    const std::string key(addressOfRecord);
    // Added before removed: a refresh from the same source leaves its index entry in place.
    IndexSources(key, contacts, true);
    // Must run before the record is overwritten or erased below, because the old contacts name the
    // index entries to release.
    if (existing != m_records.end())
        IndexSources(key, existing->second, false);
    if (existing == m_records.end()) {
        // An address without contacts gets no record, so removing from an unknown address stores
        // nothing.
        if (!contacts.empty())
            m_records.emplace(key, std::move(contacts));
    } else if (contacts.empty()) {
        m_records.erase(existing);
    } else {
        existing->second = std::move(contacts);
    }
    changed = moved;
    return Result::Ok;
}

size_t CSipRegistrar::RevokeCredential(std::string_view credential)
{
    // An empty credential marks contacts registered without an account; matching on it would drop
    // all of those.
    if (credential.empty())
        return 0;
    size_t revoked = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto record = m_records.begin(); record != m_records.end();) {
            revoked += DropContacts(*record, [&](const SipContactBinding& c) { return c.credential == credential; });
            record = record->second.empty() ? m_records.erase(record) : std::next(record);
        }
    }
    if (revoked != 0) {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        if (m_wake)
            m_wake(m_wakeContext);
    }
    return revoked;
}

size_t CSipRegistrar::RevokeRegistration(std::string_view addressOfRecord, std::string_view credential,
                                         std::string_view callId)
{
    size_t revoked = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto record = m_records.find(std::string(addressOfRecord));
        if (record == m_records.end())
            return 0;
        revoked = DropContacts(*record, [&](const SipContactBinding& c) { return c.credential == credential && c.callId == callId; });
        if (record->second.empty())
            m_records.erase(record);
    }
    if (revoked != 0) {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        if (m_wake)
            m_wake(m_wakeContext);
    }
    return revoked;
}

std::vector<SipContactBinding> CSipRegistrar::GetContacts(std::string_view addressOfRecord) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_records.find(std::string(addressOfRecord));
    return it == m_records.end() ? std::vector<SipContactBinding>{} : it->second;
}

// Does not call the wake for what it drops. A contact expiring at 100 with a delay of 30 is still
// listed at 129 and dropped at 130.
std::vector<SipRegistrationView> CSipRegistrar::Collect(uint64_t nowSeconds, uint32_t delaySeconds)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<SipRegistrationView> views;
    for (auto record = m_records.begin(); record != m_records.end();) {
        DropContacts(*record, [&](const SipContactBinding& c) { return c.expiresAt + delaySeconds <= nowSeconds; });
        for (const SipContactBinding& contact : record->second)
            views.push_back({std::string(UserOfAddressOfRecord(record->first)), record->first, contact});
        record = record->second.empty() ? m_records.erase(record) : std::next(record);
    }
    return views;
}

bool CSipRegistrar::FindNewestLiveContact(std::string_view user, const std::vector<std::string>& domains,
                                          uint64_t nowSeconds, SipContactBinding& binding) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    bool found = false;
    for (const std::string& domain : domains) {
        const auto it = m_records.find(std::string(user) + "@" + domain);
        if (it == m_records.end())
            continue;
        for (const SipContactBinding& contact : it->second) {
            // The caller's binding is compared only once it holds a contact found here, so its
            // initial content does not matter. It stays untouched when nothing is found.
            if (contact.expiresAt > nowSeconds && (!found || contact.sequence > binding.sequence)) {
                binding = contact;
                found = true;
            }
        }
    }
    return found;
}

// The index only narrows the search to addresses that had a contact from this source. It knows
// nothing of expiry, so each contact is checked again, and the first match in address order wins.
bool CSipRegistrar::FindCredentialAt(std::string_view source, uint64_t nowSeconds, std::string& credential,
                                    std::string& addressOfRecord) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto indexed = m_bySource.find(std::string(source));
    if (indexed == m_bySource.end())
        return false;
    for (const auto& entry : indexed->second) {
        const auto record = m_records.find(entry.first);
        if (record == m_records.end())
            continue;
        for (const SipContactBinding& contact : record->second)
            if (contact.expiresAt > nowSeconds && !contact.credential.empty() && contact.source == source) {
                credential = contact.credential;
                addressOfRecord = record->first;
                return true;
            }
    }
    return false;
}

// Keeps the remaining contacts in their order and updates index, total and generation along with
// the removal. Erasing an emptied record is left to the caller, who may be iterating over the map.
template <class Gone>
size_t CSipRegistrar::DropContacts(std::pair<const std::string, std::vector<SipContactBinding>>& record, Gone gone)
{
    // Partitioned, not removed: the dropped contacts are still whole when their index entries go.
    auto& contacts = record.second;
    const auto first = std::stable_partition(contacts.begin(), contacts.end(), [&](const SipContactBinding& c) { return !gone(c); });
    if (std::any_of(first, contacts.end(), [](const SipContactBinding& c) { return c.serverLine; }))
        ++m_serverLineGeneration;
    IndexSources(record.first, std::span<const SipContactBinding>(first, contacts.end()), false);
    // Counted before the erase, which invalidates the iterator.
    const size_t dropped = size_t(contacts.end() - first);
    contacts.erase(first, contacts.end());
    m_contactCount -= dropped;
    return dropped;
}

// Keeps a count per source and address. Two contacts of one address from the same source count 2;
// refreshing both raises it to 4 and then back to 2.
void CSipRegistrar::IndexSources(const std::string& addressOfRecord, std::span<const SipContactBinding> contacts,
                                 bool add)
{
    for (const SipContactBinding& contact : contacts) {
        // The same test applies to adding and removing, so a contact that was never counted is
        // never subtracted.
        if (contact.credential.empty() || contact.source.empty())
            continue;
        if (add) {
            ++m_bySource[contact.source][addressOfRecord];
            continue;
        }
        const auto source = m_bySource.find(contact.source);
        if (source == m_bySource.end())
            continue;
        const auto found = source->second.find(addressOfRecord);
        if (found != source->second.end() && --found->second == 0)
            source->second.erase(found);
        // Drops a source with its last address, so the index does not grow with sources no longer
        // in use.
        if (source->second.empty())
            m_bySource.erase(source);
    }
}

// Sockets are appended without an expiry test. A URI both registered and bound appears twice.
std::vector<std::string> CSipRegistrar::ServerLineContacts(uint64_t nowSeconds) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> uris;
    for (const auto& record : m_records)
        for (const SipContactBinding& contact : record.second)
            if (contact.serverLine && contact.expiresAt > nowSeconds)
                uris.push_back(contact.uri);
    uris.insert(uris.end(), m_lineSockets.begin(), m_lineSockets.end());
    return uris;
}

void CSipRegistrar::LineSocketBound(const std::string& uri)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A multiset, so a URI bound twice stays listed until it has been closed twice.
    m_lineSockets.insert(uri);
    ++m_serverLineGeneration;
}

void CSipRegistrar::LineSocketClosed(const std::string& uri)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_lineSockets.find(uri);
    if (it == m_lineSockets.end())
        return;
    // Erasing by iterator removes one entry; erasing by value would remove every binding of the
    // URI.
    m_lineSockets.erase(it);
    ++m_serverLineGeneration;
}

uint64_t CSipRegistrar::ServerLineGeneration() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_serverLineGeneration;
}

// Leaves the line sockets, which follow their own bind and close calls, and the sequence counter,
// so later contacts still get higher numbers. The wake is not called.
void CSipRegistrar::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_serverLineGeneration;
    m_records.clear();
    m_bySource.clear();
    m_contactCount = 0;
}
