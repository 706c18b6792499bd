/*
 * Builds fixed-size registration records and works out what changed between two lists of them.
 * Both merges rest on one walk that advances through two lists in step, so each list must already
 * be sorted by user, then contact; the merges do not sort or check. The table merge walks twice,
 * first to count and then to write within the limit, while the vector merge needs one pass.
 */
#include "hallisto/core/administration/sipregistrationtable.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps at most N - 1 bytes, so a 61-byte field takes 60, and zeroes the whole remainder, which
// ends the text and leaves no stale bytes in a record that is sent as it lies in memory.
template <size_t N>
void CopyCut(char (&field)[N], std::string_view text)
{
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, N - length);
}

int CompareBytes(const char* a, const char* b)
{
    const int c = std::strcmp(a, b); // strcmp compares as unsigned char
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

/** Walks two ordered lists together; step(kind, i, k) with kind -1 removed, 0 equal, 1 added. */
template <class Step>
void WalkSipRegistrations(const SipRegistrationRecord* previous, size_t oldCount, const SipRegistrationRecord* current,
                          size_t newCount, Step step)
{
    size_t i = 0, k = 0;
    while (i < oldCount || k < newCount) {
        // An exhausted list never gets indexed: the other side's entries then all count as added
        // or removed. With A, C before and B, C now, the orders are -1 for A, 1 for B and 0 for C.
        const int order = i >= oldCount ? 1 : k >= newCount ? -1 : CompareSipRegistrations(previous[i], current[k]);
        step(order, i, k);
        i += order <= 0 ? 1 : 0;
        k += order >= 0 ? 1 : 0;
    }
}

} // namespace

SipRegistrationRecord MakeSipRegistrationRecord(std::string_view user, std::string_view addressOfRecord,
                                                std::string_view contact, uint32_t registrationId,
                                                int32_t secondsToExpiry)
{
    SipRegistrationRecord record{};
    CopyCut(record.user, user);
    CopyCut(record.addressOfRecord, addressOfRecord);
    CopyCut(record.contact, contact);
    record.instanceId = 0;
    record.registrationId = registrationId;
    record.secondsToExpiry = secondsToExpiry < 0 ? 0 : secondsToExpiry;
    return record;
}

int CompareSipRegistrations(const SipRegistrationRecord& a, const SipRegistrationRecord& b)
{
    const int byUser = CompareBytes(a.user, b.user);
    return byUser != 0 ? byUser : CompareBytes(a.contact, b.contact);
}

bool SipRegistrationLess(const SipRegistrationRecord& a, const SipRegistrationRecord& b)
{
    return CompareSipRegistrations(a, b) < 0;
}

void SortSipRegistrations(SipRegistrationTable& table)
{
    // The count is a plain int16_t, so it is held to 0..1000 before it bounds the array.
    const int count = std::clamp<int>(table.count, 0, kMaxSipRegistrations);
    std::stable_sort(table.records, table.records + count, SipRegistrationLess);
}

void MergeSipRegistrations(const SipRegistrationTable& previous, const SipRegistrationTable& current,
                           SipRegistrationTable& changes, SipRegistrationTable* next)
{
    const int oldCount = std::clamp<int>(previous.count, 0, kMaxSipRegistrations);
    const int newCount = std::clamp<int>(current.count, 0, kMaxSipRegistrations);
    auto walk = [&](auto step) { WalkSipRegistrations(previous.records, oldCount, current.records, newCount, step); };
    // Removals and additions come interleaved, so both are counted first to reserve room for every
    // removal.
    int removals = 0, additions = 0;
    walk([&](int order, int, int) {
        removals += order < 0 ? 1 : 0;
        additions += order > 0 ? 1 : 0;
    });
    // Every removal fits (the old table holds no more); additions beyond the list wait for the next poll.
    const int addable = std::min(additions, kMaxSipRegistrations - removals);
    // With 990 removals and 30 additions, 10 additions are listed; the other 20 stay out of `next`
    // and so show up as additions again at the next merge.
    int count = 0, added = 0, kept = 0;
    walk([&](int order, int i, int k) {
        if (order < 0) {
            changes.records[count] = previous.records[i];
            changes.records[count++].secondsToExpiry = 0;
        } else if (order > 0 && added < addable) {
            ++added;
            changes.records[count++] = current.records[k];
            if (next)
                next->records[kept++] = current.records[k];
        } else if (order == 0 && next) {
            // An unchanged registration is not listed, but `next` takes the current copy with its
            // newer expiry.
            next->records[kept++] = current.records[k];
        }
    });
    changes.count = int16_t(count);
    changes.reserved = 0;
    if (next) {
        next->count = int16_t(kept);
        next->reserved = 0;
    }
}

void MergeSipRegistrations(const std::vector<SipRegistrationRecord>& previous,
                           const std::vector<SipRegistrationRecord>& current, std::vector<SipRegistrationRecord>& changes)
{
    // `changes` must be neither input, since this empties it before the walk.
    changes.clear();
    WalkSipRegistrations(previous.data(), previous.size(), current.data(), current.size(), [&](int order, size_t i, size_t k) {
        if (order < 0) {
            changes.push_back(previous[i]);
            changes.back().secondsToExpiry = 0;
        } else if (order > 0) {
            changes.push_back(current[k]);
        }
    });
}
