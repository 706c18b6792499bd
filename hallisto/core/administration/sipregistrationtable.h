#pragma once
// The registrar's registrations as the rest of the server sees them: a count and up to 1000
// fixed records. The administration server sends a table as it lies in memory, so the layout is
// also a wire format. The SIP connection thread compares two tables to learn what changed.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

constexpr int kMaxSipRegistrations = 1000;

#pragma pack(push, 1)
struct SipRegistrationRecord {
    char user[61];                 // user part of the address of record
    char addressOfRecord[122];     // user@host
    char contact[161];             // the registered contact URI
    uint32_t instanceId;           // always 0
    uint32_t registrationId;       // reg-id of the contact, 0 without one
    int32_t secondsToExpiry;       // 0 once expired; in a change list 0 also marks a gone registration
};

struct SipRegistrationTable {
    int16_t count;
    uint16_t reserved;
    SipRegistrationRecord records[kMaxSipRegistrations];
};
#pragma pack(pop)

static_assert(sizeof(SipRegistrationRecord) == 356);
static_assert(offsetof(SipRegistrationRecord, addressOfRecord) == 61 && offsetof(SipRegistrationRecord, contact) == 183);
static_assert(offsetof(SipRegistrationRecord, instanceId) == 344 && offsetof(SipRegistrationRecord, registrationId) == 348 &&
              offsetof(SipRegistrationRecord, secondsToExpiry) == 352);
static_assert(offsetof(SipRegistrationTable, records) == 4);

/** Bytes of a table's count, reserved word and `count` records. */
constexpr size_t SipRegistrationTableBytes(int count)
{
    return 4 + sizeof(SipRegistrationRecord) * size_t(count < 0 ? 0 : count);
}

/** A record with the texts cut to fit, each NUL-terminated. */
SipRegistrationRecord MakeSipRegistrationRecord(std::string_view user, std::string_view addressOfRecord,
                                                std::string_view contact, uint32_t registrationId,
                                                int32_t secondsToExpiry);

/** Byte-wise order of user, then contact: the order both tables of a merge must share. */
bool SipRegistrationLess(const SipRegistrationRecord& a, const SipRegistrationRecord& b);
/** -1, 0 or 1 comparing user, then contact, byte-wise. */
int CompareSipRegistrations(const SipRegistrationRecord& a, const SipRegistrationRecord& b);
/** Puts the records of a table in that order. */
void SortSipRegistrations(SipRegistrationTable& table);

/**
 * The changes from `previous` to `current` (both in that order): a record only in `current` is
 * added as it stands; one only in `previous` is gone and enters with 0 seconds to expiry. Expiry
 * and registration ID are not compared. When more changed than a table holds, every removal is
 * listed and the additions that do not fit are left for later: `next` (not `previous`) receives
 * the table to merge with at the next poll, `current` without those additions.
 */
void MergeSipRegistrations(const SipRegistrationTable& previous, const SipRegistrationTable& current,
                           SipRegistrationTable& changes, SipRegistrationTable* next = nullptr);

/**
 * The same merge without a table's limit, over every registration: `changes` receives each record
 * only in `current` as it stands and each only in `previous` with 0 seconds to expiry.
 */
void MergeSipRegistrations(const std::vector<SipRegistrationRecord>& previous,
                           const std::vector<SipRegistrationRecord>& current, std::vector<SipRegistrationRecord>& changes);
