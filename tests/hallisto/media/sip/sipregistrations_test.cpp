// The registration tables and what the SIP connection thread makes of them: the merge of two
// polls, the registrar's expiry and removal delay on a fake clock, the user store over the served
// domains, digest nonces and the proxy's arguments.

#include "common/debugfilter.h"
#include "common/debugids.h"
#include "hallisto/media/sip/repro.h"
#include "hallisto/media/sip/sipanswercache.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/format.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One registration in short form; Table derives the address of record from the user. The texts are
// borrowed pointers, so they must outlive the call that builds the table. The default expiry is
// nonzero because a change list uses zero to mark a registration that went.
struct Row {
    const char* user;
    const char* contact;
    int32_t expiry = 60;
    uint32_t registrationId = 0;
};

// Keeps the rows in the order given and does not sort them, so a test can hand over unsorted
// tables. The table lives on the heap because of its size: at 356 bytes a record, a full one of
// 1000 takes about 356 KB. The caller keeps the rows within kMaxSipRegistrations.
std::unique_ptr<SipRegistrationTable> Table(const std::vector<Row>& rows)
{
    auto table = std::make_unique<SipRegistrationTable>();
    table->count = int16_t(rows.size());
    table->reserved = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        table->records[i] = MakeSipRegistrationRecord(rows[i].user, std::string(rows[i].user) + "@10.200.0.1",
                                                      rows[i].contact, rows[i].registrationId, rows[i].expiry);
    return table;
}

/** "+user contact" for an added record, "-user contact" for a gone one. */
std::vector<std::string> Changes(const std::vector<Row>& before, const std::vector<Row>& after)
{
    // Both tables are sorted before the merge, which compares them in step and would report false
    // changes if their orders differed.
    auto previous = Table(before), current = Table(after);
    SortSipRegistrations(*previous);
    SortSipRegistrations(*current);
    auto changes = std::make_unique<SipRegistrationTable>();
    MergeSipRegistrations(*previous, *current, *changes);
    std::vector<std::string> text;
    for (int i = 0; i < changes->count; ++i) {
        const SipRegistrationRecord& r = changes->records[i];
        // The merge sets the expiry of a removed record to 0, whatever it was before: the rows
        // here go in with 60 and come out as "-".
        text.push_back(std::string(r.secondsToExpiry ? "+" : "-") + r.user + " " + r.contact);
    }
    return text;
}

TEST(SipRegistrationTableTest, MergeFindsWhatWasAddedAndWhatWentInByteOrder)
{
    const Row a{"alice", "sip:alice@10.200.0.2:5070"};
    const Row a2{"alice", "sip:alice@10.200.0.2:5072"};
    const Row b{"bob", "sip:bob@10.200.0.2:5080"};
    // Users that sort apart by user and by address of record: '-', '.', '*' and digits lie below '@'.
    const Row bDash{"bob-1", "sip:bob-1@10.200.0.2:5081"};
    const Row bDot{"bob.x", "sip:bob.x@10.200.0.2:5082"};
    const Row bStar{"*bob", "sip:*bob@10.200.0.1:5090"};
    const Row b9{"bob9", "sip:bob9@10.200.0.2:5083"};
    // The orders differ for a user that continues another's name. By user, "bob" comes before
    // "bob-1"; by address of record, "bob-1@" comes before "bob@", as '-' is below '@'. Tables
    // sorted one way and merged the other way would show bob as both removed and added.
    const struct {
        std::vector<Row> before, after;
        std::vector<std::string> changes;
    } cases[] = {
        {{a, b}, {a, b}, {}},
        {{}, {a}, {"+alice sip:alice@10.200.0.2:5070"}},
        {{a, b}, {b}, {"-alice sip:alice@10.200.0.2:5070"}},
        {{a}, {a2}, {"-alice sip:alice@10.200.0.2:5070", "+alice sip:alice@10.200.0.2:5072"}},
        {{a}, {a, a2}, {"+alice sip:alice@10.200.0.2:5072"}},
        // Expiry and registration ID are not compared.
        {{{"alice", "sip:alice@10.200.0.2:5070", 60, 1}}, {{"alice", "sip:alice@10.200.0.2:5070", 3, 2}}, {}},
        // Tables handed over in address-of-record order merge without false changes once sorted.
        {{bDash, bDot, bStar, b9, b}, {b, b9, bStar, bDot, bDash}, {}},
        {{bDash, b}, {b}, {"-bob-1 sip:bob-1@10.200.0.2:5081"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Changes(c.before, c.after), c.changes);
}

TEST(SipRegistrationTableTest, ChangesBeyondOneListWaitForTheNextPollAndNoneIsLost)
{
    // 600 registrations go and 900 others come: every removal is listed, 400 additions fit, the
    // other 500 come with the next poll.
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i)
        names.push_back(FormatText("u%04d", i));
    // Filled only after names is complete: the rows point into its strings, and a growing vector
    // could move them.
    std::vector<Row> before, after;
    for (int i = 0; i < 600; ++i)
        before.push_back({names[size_t(i)].c_str(), "sip:x@10.200.0.2:5070"});
    for (int i = 600; i < 1500; ++i)
        after.push_back({names[size_t(i)].c_str(), "sip:x@10.200.0.2:5070"});
    // No sort is needed here, because the zero-padded numbers already put the users in byte order,
    // u0599 before u0600.
    auto previous = Table(before), current = Table(after);
    auto changes = std::make_unique<SipRegistrationTable>();
    auto next = std::make_unique<SipRegistrationTable>();
    // The fourth table receives what the reader knows once it has applied this change list, not
    // the full current state. That is why it has to be the "before" table of the next merge.
    MergeSipRegistrations(*previous, *current, *changes, next.get());
    ASSERT_EQ(changes->count, kMaxSipRegistrations);
    int removed = 0;
    for (int i = 0; i < changes->count; ++i)
        removed += changes->records[i].secondsToExpiry == 0 ? 1 : 0;
    EXPECT_EQ(removed, 600);
    // 600 known, less 600 removed, plus the 400 additions that fitted in the list of 1000.
    EXPECT_EQ(next->count, 400);
    // The next poll sees the same registrations: the rest are added, nothing else changes.
    MergeSipRegistrations(*next, *current, *changes, previous.get());
    // Merging the 400 known against the 900 current leaves 500 additions. The table called
    // previous is free by now and takes the new known state, so its name no longer fits its role
    // until the third merge.
    EXPECT_EQ(changes->count, 500);
    for (int i = 0; i < changes->count; ++i)
        EXPECT_NE(changes->records[i].secondsToExpiry, 0);
    EXPECT_EQ(previous->count, 900);
    // Now the known state equals the current one at 900 records, so a further poll reports
    // nothing.
    MergeSipRegistrations(*previous, *current, *changes, next.get());
    EXPECT_EQ(changes->count, 0);
}

TEST(SipRegistrationTableTest, RecordLayoutAndTextsCutToFit)
{
    const std::string longContact(300, 'c');
    // Each text is read back below as a C string, so the cut has to leave room for the terminator.
    const SipRegistrationRecord r = MakeSipRegistrationRecord(std::string(100, 'u'), "a@b", longContact, 7, -5);
    EXPECT_EQ(std::string(r.user).size(), 60u);
    EXPECT_EQ(std::string(r.contact).size(), 160u);
    // A negative expiry is raised to 0, so an overdue contact reads as expired and not as a
    // negative time left.
    EXPECT_EQ(r.secondsToExpiry, 0);
    EXPECT_EQ(r.registrationId, 7u);
    EXPECT_EQ(r.instanceId, 0u);
    // Four bytes of header, then 2 records of 356 bytes each.
    EXPECT_EQ(SipRegistrationTableBytes(2), 4u + 712u);
}

TEST(SipRegistrarTest, ContactsAddRefreshRemoveAndKeepOrder)
{
    CSipRegistrar registrar;
    // The arguments after the address of record are the Call-ID, the CSeq, the flag for "*", the
    // contacts and the present time in seconds. A contact is given as URI, lifetime in seconds and
    // registration ID; a lifetime of 0 removes it.
    EXPECT_EQ(registrar.Register("alice@d", "c1", 1, false, {{"sip:a@1", 60, 1}, {"sip:a@2", 60, 0}}, 100),
              CSipRegistrar::Result::Ok);
    // A stale CSeq of the same call changes nothing; a newer one refreshes and removes.
    EXPECT_EQ(registrar.Register("alice@d", "c1", 1, false, {{"sip:a@1", 0, 0}}, 100), CSipRegistrar::Result::OutOfOrder);
    EXPECT_EQ(registrar.GetContacts("alice@d").size(), 2u);
    EXPECT_EQ(registrar.Register("alice@d", "c1", 2, false, {{"sip:a@1", 0, 0}}, 100), CSipRegistrar::Result::Ok);
    ASSERT_EQ(registrar.GetContacts("alice@d").size(), 1u);
    // "*" with expiry 0 drops every contact of the address of record.
    EXPECT_EQ(registrar.Register("alice@d", "c2", 1, true, {}, 100), CSipRegistrar::Result::Ok);
    EXPECT_TRUE(registrar.GetContacts("alice@d").empty());
}

TEST(SipRegistrarTest, ItsReaderIsWokenWhenAContactComesGoesOrIsToExpireSooner)
{
    CSipRegistrar registrar;
    int wakes = 0;
    // The registrar calls back through a plain function pointer and a context pointer, so the
    // lambda may capture nothing and gets the counter's address instead.
    registrar.SetChangeWake([](void* count) { ++*static_cast<int*>(count); }, &wakes);
    struct Case {
        const char* what;
        uint32_t cseq;
        bool removeAll;
        std::vector<SipContactUpdate> updates;
        uint64_t now;
        bool wakes;
    };
    // The rows run in order on one registrar, and each builds on the contacts and CSeq the earlier
    // ones left. The contact first expires at 160. Refreshing it to 190 needs no wake, as a reader
    // that looks at 160 merely finds it still there. Refreshing it to 140 does, or the reader
    // would sleep past the expiry.
    const Case cases[] = {
        {"a new contact", 1, false, {{"sip:a@1", 60, 0}}, 100, true},
        {"a refresh that moves the expiry later", 2, false, {{"sip:a@1", 60, 0}}, 130, false},
        {"a refresh to an earlier expiry", 3, false, {{"sip:a@1", 10, 0}}, 130, true},
        {"a contact that changed", 4, false, {{"sip:a@1", 0, 0}, {"sip:a@2", 60, 0}}, 130, true},
        {"the removal of a contact it does not hold", 5, false, {{"sip:a@1", 0, 0}}, 130, false},
        {"a request out of order", 3, false, {{"sip:a@3", 60, 0}}, 130, false},
        {"a refusal", 6, false, std::vector<SipContactUpdate>(11, {"sip:a@4", 60, 0}), 130, false},
        {"every contact removed", 7, true, {}, 130, true},
        {"every contact removed of none", 8, true, {}, 130, false},
    };
    for (const Case& c : cases) {
        std::vector<SipContactUpdate> updates = c.updates;
        // Runs only for the row of eleven updates and makes their URIs differ; otherwise they
        // would name a single contact and not exceed the limit of ten.
        for (size_t i = 0; c.updates.size() > 10 && i < updates.size(); ++i)
            updates[i].uri += std::to_string(i);
        wakes = 0;
        registrar.Register("alice@d", "c1", c.cseq, c.removeAll, updates, c.now);
        // A request wakes the reader at most once, even the row that removes one contact and adds
        // another.
        EXPECT_EQ(wakes, c.wakes ? 1 : 0) << c.what;
    }
    // With the wake taken away, a new contact must no longer reach the counter.
    registrar.SetChangeWake(nullptr, nullptr);
    registrar.Register("alice@d", "c1", 9, false, {{"sip:a@5", 60, 0}}, 130);
    EXPECT_EQ(wakes, 0);
}

TEST(SipRegistrarTest, AnAddressHoldsAtMostTenContactsAndARefusalChangesNothing)
{
    CSipRegistrar registrar;
    std::vector<SipContactUpdate> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back({FormatText("sip:a@10.200.0.2:%d", 6000 + i), 60, 0});
    EXPECT_EQ(registrar.Register("alice@d", "c1", 1, false, ten, 100), CSipRegistrar::Result::Ok);
    // An eleventh contact is refused as a whole, and the ten held before stay.
    EXPECT_EQ(registrar.Register("alice@d", "c1", 2, false, {{"sip:a@10.200.0.2:7000", 60, 0}}, 100),
              CSipRegistrar::Result::TooManyContacts);
    EXPECT_EQ(registrar.GetContacts("alice@d").size(), 10u);
    // Refreshing, or replacing one contact by another, stays within the limit.
    EXPECT_EQ(registrar.Register("alice@d", "c1", 3, false, {{"sip:a@10.200.0.2:6000", 60, 0}}, 100), CSipRegistrar::Result::Ok);
    // The limit applies to what the request leaves behind: ten, less the one removed, plus the one
    // added, is ten again. Counting the addition before the removal would refuse a phone that
    // merely changes its address.
    EXPECT_EQ(registrar.Register("alice@d", "c1", 4, false, {{"sip:a@10.200.0.2:6001", 0, 0}, {"sip:a@10.200.0.2:7000", 60, 0}}, 100),
              CSipRegistrar::Result::Ok);
    EXPECT_EQ(registrar.GetContacts("alice@d").size(), 10u);
    // Another address is not affected.
    EXPECT_EQ(registrar.Register("bob@d", "c2", 1, false, {{"sip:b@10.200.0.2:5080", 60, 0}}, 100), CSipRegistrar::Result::Ok);
}

TEST(SipRegistrarTest, RoutingTakesTheNewestLiveContactOfAnyServedDomain)
{
    CSipRegistrar registrar;
    // This contact lives until 110 and the next one until 161. At 105 both are live, and the one
    // registered later wins although it belongs to another domain. At 200 both have expired.
    registrar.Register("bob@10.200.0.1", "c1", 1, false, {{"sip:bob@old", 10, 0}}, 100);
    registrar.Register("bob@intercom.test", "c2", 1, false, {{"sip:bob@new", 60, 0}}, 101);
    SipContactBinding contact;
    const std::vector<std::string> domains{"10.200.0.1", "intercom.test"};
    ASSERT_TRUE(registrar.FindNewestLiveContact("bob", domains, 105, contact));
    EXPECT_EQ(contact.uri, "sip:bob@new");
    // Expired contacts are never routed to.
    EXPECT_FALSE(registrar.FindNewestLiveContact("bob", domains, 200, contact));
    EXPECT_FALSE(registrar.FindNewestLiveContact("carol", domains, 105, contact));
}

TEST(SipRegistrarTest, ASourceOfManyAddressesTellsItsCredentialUntilItsLastContactGoes)
{
    // A gateway registers many addresses of record from one source, u0 with two contacts; the
    // source tells a credential while any of them holds a live contact from there, and none after.
    CSipRegistrar registrar;
    const std::string source = "UDP 10.200.0.2:5060";
    // The credential is the user's name, so a found credential can be matched to its address of
    // record. The port goes into the contact's URI only; the source stays the same for all of
    // them.
    const auto contact = [&](const std::string& user, int port, uint32_t expires) {
        return SipContactUpdate{FormatText("sip:%s@10.200.0.2:%d", user, port), expires, 0, false, user, source};
    };
    for (const std::string user : {"u0", "u1", "u2"}) {
        EXPECT_EQ(registrar.Register(user + "@d", "c", 1, false, {contact(user, 5060, 60)}, 100), CSipRegistrar::Result::Ok);
        // A refresh from the same source keeps it indexed.
        EXPECT_EQ(registrar.Register(user + "@d", "c", 2, false, {contact(user, 5060, 60)}, 100), CSipRegistrar::Result::Ok);
    }
    // u0 now has two contacts from the one source, so removing the first must not drop the source
    // for u0.
    registrar.Register("u0@d", "c", 3, false, {contact("u0", 5070, 60)}, 100);
    std::string credential, addressOfRecord;
    // A source matches with its port; the same host on 5061 is a different sender.
    EXPECT_FALSE(registrar.FindCredentialAt("UDP 10.200.0.2:5061", 105, credential, addressOfRecord));
    // u0 is split over two removals with u2 between them, so the last entry left for the source is
    // the second contact of an address that already lost one.
    const std::vector<std::pair<std::string, int>> removals{{"u1", 5060}, {"u0", 5060}, {"u2", 5060}, {"u0", 5070}};
    for (const auto& [user, port] : removals) {
        ASSERT_TRUE(registrar.FindCredentialAt(source, 105, credential, addressOfRecord)) << user << ":" << port;
        // Which of the remaining users is told is left open; only the credential and the address
        // of record have to belong together.
        EXPECT_EQ(addressOfRecord, credential + "@d");
        // The CSeq grows with the port, which keeps u0's two removals in order: 5064, then 5074,
        // both above the 3 used before. A lower number in the same call would be refused.
        EXPECT_EQ(registrar.Register(user + "@d", "c", 4 + uint32_t(port), false, {contact(user, port, 0)}, 105),
                  CSipRegistrar::Result::Ok);
    }
    EXPECT_FALSE(registrar.FindCredentialAt(source, 105, credential, addressOfRecord));
    // A contact registered from there without credentials tells none; an expired one neither.
    registrar.Register("u0@d", "c9", 1, false, {{"sip:u0@10.200.0.2", 60, 0, false, "", source}}, 110);
    registrar.Register("u1@d", "c9", 1, false, {contact("u1", 5060, 60)}, 110);
    // Both new contacts live until 170. At 169 the one without a credential is passed over and u1
    // is told; at 171 neither counts.
    ASSERT_TRUE(registrar.FindCredentialAt(source, 169, credential, addressOfRecord));
    EXPECT_EQ(credential, "u1");
    EXPECT_FALSE(registrar.FindCredentialAt(source, 171, credential, addressOfRecord));
    // Asking again about second 169, when u1's contact was still live, shows that the contact
    // itself has been dropped and not merely judged expired.
    registrar.Collect(300, 10);
    EXPECT_FALSE(registrar.FindCredentialAt(source, 169, credential, addressOfRecord));
}

TEST(SipAnswerCacheTest, AnswersAreKeptForTheirAgeAndTheOldestGoBeyondTheBounds)
{
    CSipAnswerCache cache;
    cache.Store("a", "200 for a", 1000);
    cache.Store("b", "200 for b", 2000);
    // The age limit is exclusive: an answer is found one millisecond before it reaches kKeepMs and
    // no longer at exactly kKeepMs.
    ASSERT_NE(cache.Find("a", 1000 + CSipAnswerCache::kKeepMs - 1), nullptr);
    EXPECT_EQ(*cache.Find("a", 1000), "200 for a");
    EXPECT_EQ(cache.Find("a", 1000 + CSipAnswerCache::kKeepMs), nullptr) << "expired";
    EXPECT_EQ(cache.Find("c", 1000), nullptr);
    // A key stored again answers with its newer answer, also once its older entry went.
    cache.Store("b", "second 200 for b", 3000);
    cache.Store("c", "200 for c", 1000 + CSipAnswerCache::kKeepMs);   // drops the expired a
    cache.Store("d", "200 for d", 2000 + CSipAnswerCache::kKeepMs);   // drops the first b
    // What remains is the second b, c and d. Storing b again added a second entry, and dropping
    // the first one must not take the key away from the newer answer.
    EXPECT_EQ(cache.Size(), 3u);
    ASSERT_NE(cache.Find("b", 2000 + CSipAnswerCache::kKeepMs), nullptr);
    EXPECT_EQ(*cache.Find("b", 2000 + CSipAnswerCache::kKeepMs), "second 200 for b");

    // The entry bound and the byte bound.
    CSipAnswerCache full;
    // Stores one answer more than the bound, so just the oldest, "0", has to go.
    for (size_t i = 0; i <= CSipAnswerCache::kMaxAnswers; ++i)
        full.Store(std::to_string(i), "200", 0);
    EXPECT_EQ(full.Size(), CSipAnswerCache::kMaxAnswers);
    EXPECT_EQ(full.Find("0", 0), nullptr);
    EXPECT_NE(full.Find("1", 0), nullptr);
    // Two answers of half the byte bound do not both stay: storing the second pushes out the
    // first, along with the older small ones.
    const std::string large(CSipAnswerCache::kMaxBytes / 2, 'x');
    full.Store("large", large, 0);
    full.Store("larger", large, 0);
    EXPECT_EQ(full.Find("large", 0), nullptr);
    EXPECT_NE(full.Find("larger", 0), nullptr);
    // An answer too large for the cache is not stored, and it must not empty the cache in a vain
    // attempt to make room.
    full.Store("too large", std::string(CSipAnswerCache::kMaxBytes, 'x'), 0);
    EXPECT_EQ(full.Find("too large", 0), nullptr);
    EXPECT_NE(full.Find("larger", 0), nullptr);
}

TEST(SipDigestTest, Ha1AndNonces)
{
    // The worked example of the HTTP digest standard.
    const auto ha1 = SipDigestHa1("Mufasa", "testrealm@host.com", "Circle Of Life");
    std::string hex;
    for (uint8_t b : ha1)
        hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, "939e7578ed9e3c518a452acee763bce9");

    // Two objects stand for two servers: a nonce verifies only with the object that issued it,
    // since each has its own secret.
    CSipNonces nonces, other;
    const std::string nonce = nonces.Issue(1000, "10.200.0.2");
    std::string forged = nonce;
    // Swaps one digit for another that is certain to differ, so the length and the form of the
    // nonce stay intact and only its content is wrong.
    forged[60] = forged[60] == '0' ? '1' : '0';
    // The last second of the lifetime still counts, and one second later the nonce is Stale. Stale
    // differs from Invalid: the server did issue it, so a client may answer a fresh challenge
    // without asking for the password again.
    EXPECT_EQ(nonces.Verify(nonce, 1000 + CSipNonces::kLifetimeSeconds), CSipNonces::Check::Valid);
    EXPECT_EQ(nonces.Verify(nonce, 1001 + CSipNonces::kLifetimeSeconds), CSipNonces::Check::Stale);
    EXPECT_EQ(nonces.Verify(forged, 1000), CSipNonces::Check::Invalid);
    EXPECT_EQ(other.Verify(nonce, 1000), CSipNonces::Check::Invalid);
    EXPECT_EQ(nonces.Verify("short", 1000), CSipNonces::Check::Invalid);
}

TEST(SipDigestTest, ANonceCountIsTakenOnceFromItsOwnAddress)
{
    CSipNonces nonces;
    const std::string nonce = nonces.Issue(1000, "10.200.0.2");
    // Asking takes nothing.
    EXPECT_EQ(nonces.IssuedTo(nonce, "10.200.0.3"), CSipNonces::Check::Invalid);
    // IssuedTo only checks the address, so it can be called before the credentials are verified
    // without using up a count.
    EXPECT_EQ(nonces.IssuedTo(nonce, "10.200.0.2"), CSipNonces::Check::Valid);
    // A refused Take records nothing either, so someone else's attempt cannot use up the count
    // that the rightful address takes next.
    EXPECT_EQ(nonces.Take(nonce, 1, "10.200.0.3"), CSipNonces::Check::Invalid);
    EXPECT_EQ(nonces.TakenCount(), 0u);
    EXPECT_EQ(nonces.Take(nonce, 1, "10.200.0.2"), CSipNonces::Check::Valid);
    EXPECT_EQ(nonces.Take(nonce, 1, "10.200.0.2"), CSipNonces::Check::Stale);
    // Counts may skip but must rise. After 3 is taken, the late 2 is Stale though it was not used
    // before, because only counts above the highest one taken are accepted.
    EXPECT_EQ(nonces.Take(nonce, 3, "10.200.0.2"), CSipNonces::Check::Valid);
    EXPECT_EQ(nonces.Take(nonce, 2, "10.200.0.2"), CSipNonces::Check::Stale);
    // The address is judged before the count: 3 is used up already, yet from another address the
    // answer is Invalid and not Stale.
    EXPECT_EQ(nonces.Take(nonce, 3, "10.200.0.3"), CSipNonces::Check::Invalid);
    // Another address's text signed into the nonce in its place is no nonce of the server.
    std::string moved = nonce;
    // These 16 characters are the part that carries the address. Changing them breaks the
    // signature, so the nonce is refused whatever address asks.
    moved.replace(32, 16, std::string(16, '0'));
    EXPECT_EQ(nonces.IssuedTo(moved, "10.200.0.2"), CSipNonces::Check::Invalid);
}

TEST(SipDigestTest, ChallengesToAFloodOfForgedAddressesEndNoNonce)
{
    CSipNonces nonces;
    const std::string phone = nonces.Issue(1000, "10.200.0.2");
    // Forged sources that sort below the phone's and outnumber the followed nonces: challenging
    // them holds nothing, so the phone's nonce stays good.
    for (int i = 0; i < 40000; ++i)
        nonces.Issue(1000, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    // Issuing keeps no record; a nonce carries its own time, address and signature. Only an
    // accepted Take makes the server remember one.
    EXPECT_EQ(nonces.TakenCount(), 0u);
    EXPECT_EQ(nonces.Verify(phone, 1001), CSipNonces::Check::Valid);
    EXPECT_EQ(nonces.IssuedTo(phone, "10.200.0.2"), CSipNonces::Check::Valid);
    EXPECT_EQ(nonces.Take(phone, 1, "10.200.0.2"), CSipNonces::Check::Valid);
}

TEST(SipDigestTest, AcceptedNoncesBeyondTheBoundForgetTheFirstIssuedAsStale)
{
    CSipNonces nonces;
    // Issued a second before the first nonce that is taken, and left unused, to show below what
    // happens to nonces older than a forgotten one.
    const std::string untaken = nonces.Issue(1000, "10.200.0.2");
    const std::string first = nonces.Issue(1001, "10.200.0.9");
    ASSERT_EQ(nonces.Take(first, 1, "10.200.0.9"), CSipNonces::Check::Valid);
    // Starts at 1 because first already fills one place. These nonces share one second and one
    // address, so they must still differ from each other, or count 1 would be Stale the second
    // time.
    for (size_t i = 1; i < CSipNonces::kMaxTaken; ++i)
        ASSERT_EQ(nonces.Take(nonces.Issue(1002, "10.200.0.9"), 1, "10.200.0.9"), CSipNonces::Check::Valid);
    EXPECT_EQ(nonces.TakenCount(), CSipNonces::kMaxTaken);
    const std::string later = nonces.Issue(1003, "10.200.0.2");
    // One more than the bound: the nonce with the earliest issue time, first from 1001, makes
    // room, and the count stays at the bound.
    EXPECT_EQ(nonces.Take(later, 1, "10.200.0.2"), CSipNonces::Check::Valid);
    EXPECT_EQ(nonces.TakenCount(), CSipNonces::kMaxTaken);
    // The first issued was forgotten: neither it nor an older nonce never taken can be replayed.
    EXPECT_EQ(nonces.Take(first, 2, "10.200.0.9"), CSipNonces::Check::Stale);
    // Forgetting a nonce also gives up those issued before it: 1000 lies before 1001, so this one
    // is Stale although it is still within its lifetime. The server can no longer tell an unused
    // old nonce from a forgotten one, and accepting it could let a used count through again.
    EXPECT_EQ(nonces.Take(untaken, 1, "10.200.0.2"), CSipNonces::Check::Stale);
    EXPECT_EQ(nonces.Take(later, 2, "10.200.0.2"), CSipNonces::Check::Valid);
    // Nonces past their age are forgotten first.
    const std::string young = nonces.Issue(1003 + CSipNonces::kLifetimeSeconds + 1, "10.200.0.2");
    // Take has no time argument, so the issue time of this nonce is what moves time on. The nonces
    // remembered so far date from 1003 at the latest and are now one second past their lifetime,
    // which leaves young alone.
    EXPECT_EQ(nonces.Take(young, 1, "10.200.0.2"), CSipNonces::Check::Valid);
    EXPECT_EQ(nonces.TakenCount(), 1u);
}

/** The proxy of this process, started on 10.200.0.1 in a temporary folder and stopped at the end. */
class RunningRepro : public ::testing::Test {
protected:
    // Sets each setting anew, since the proxy object is shared by the process and keeps the values
    // of the previous test. The settings have to be in place before the database is opened and the
    // proxy started. The registrar appears some time after Start returns, so the loop waits for
    // it, for up to 3000 steps of a millisecond.
    void Start(const std::string& nat, const std::string& domain, uint8_t delay)
    {
        CRepro& repro = GetRepro();
        repro.m_szDatabasePath = m_dir.Path() + "/";
        repro.m_szServerIpAddress = "10.200.0.1";
        repro.m_szNatIpAddress = nat;
        repro.m_szSipDomainName = domain;
        repro.m_usSipPort = 5060;
        repro.m_bDomainAuthentication = true;
        repro.m_ucRegistrationExpirationDelay = delay;
        ASSERT_EQ(repro.OpenSipDatabase(), 0);
        ASSERT_TRUE(repro.Start());
        for (int i = 0; i < 3000 && !Database(); ++i)
            SleepMs(1);
        ASSERT_NE(Database(), nullptr);
    }
    // Some tests call this themselves and the framework calls it again afterwards, so stopping a
    // proxy that is already stopped has to do no harm.
    void TearDown() override
    {
        StopRepro();
        GetRepro().Stop();
    }
    // Null while no proxy runs, which Start uses to see when it is up. Tests ask again after each
    // start and do not keep the pointer across a stop.
    static CSipRegistrar* Database()
    {
        CSipRegistrar* database = nullptr;
        GetInMemoryRegistrationDatabasePtr(&database);
        return database;
    }
    static CSipUserStore* Store()
    {
        CSipUserStore* store = nullptr;
        GetDataStorePtr(&store);
        return store;
    }
    // Makes one poll of the registrar and returns the seconds left for each row of the resulting
    // table, in table order. An expired contact still held for the removal delay shows as 0.
    static std::vector<int32_t> Expiries()
    {
        CRepro& repro = GetRepro();
        repro.ReadSipRegistrations();
        std::vector<int32_t> expiries;
        for (int i = 0; i < repro.GetCurrentTable().count; ++i)
            expiries.push_back(repro.GetCurrentTable().records[i].secondsToExpiry);
        return expiries;
    }

    TempDir m_dir;
};

TEST_F(RunningRepro, ExpiredContactsStayForTheDelayThenGo)
{
    // Set up before the proxy starts, so that the registration and the polls below go by the same
    // fake time.
    FakeClock clock(1000000);
    for (const uint8_t delay : {uint8_t(5), uint8_t(0)}) {
        Start("", "", delay);
        const uint64_t now = MonotonicMs64() / 1000;
        // Lives for 10 seconds from now. With a delay of 5 it is listed with 0 seconds at 10 and
        // at 14, and is gone at 15; with a delay of 0 it is gone at 10.
        Database()->Register("alice@10.200.0.1", "c", 1, false, {{"sip:alice@10.200.0.2:5070", 10, 3}}, now);
        EXPECT_EQ(Expiries(), std::vector<int32_t>{10});
        EXPECT_EQ(GetRepro().GetCurrentTable().records[0].registrationId, 3u);
        clock.Advance(10000);
        if (delay) {
            EXPECT_EQ(Expiries(), std::vector<int32_t>{0});
            clock.Advance(4000);
            EXPECT_EQ(Expiries(), std::vector<int32_t>{0});
            clock.Advance(1000);
        }
        EXPECT_TRUE(Expiries().empty()) << "delay " << int(delay);
        // Stops the proxy inside the loop so that the second delay starts with an empty registrar.
        TearDown();
    }
}

TEST_F(RunningRepro, BeyondATableEveryAddressKeepsItsNewestContact)
{
    Start("", "", 5);
    const uint64_t now = MonotonicMs64() / 1000;
    // bob registers first; then 120 addresses register 10 contacts each: 1201 contacts in all.
    Database()->Register("bob@10.200.0.1", "b", 1, false, {{"sip:bob@10.200.0.2:5080", 60, 0}}, now);
    // The users a000 to a119 all sort before bob. A table filled simply in order would be full
    // after 100 addresses of 10 contacts and lose the last 20 and bob.
    for (int user = 0; user < 120; ++user) {
        std::vector<SipContactUpdate> contacts;
        for (int i = 0; i < 10; ++i)
            contacts.push_back({FormatText("sip:a%03d@10.200.0.2:%d", user, 6000 + i), 60, 0});
        ASSERT_EQ(Database()->Register(FormatText("a%03d@10.200.0.1", user), "c", 1, false, contacts, now),
                  CSipRegistrar::Result::Ok);
    }
    CRepro& repro = GetRepro();
    repro.ReadSipRegistrations();
    const SipRegistrationTable& table = repro.GetCurrentTable();
    // The table holds 1000 of the 1201 contacts. One row for each of the 121 addresses comes
    // first, and the remaining 879 rows are left for further contacts.
    ASSERT_EQ(table.count, kMaxSipRegistrations);
    std::set<std::string> addresses;
    for (int i = 0; i < table.count; ++i)
        addresses.insert(table.records[i].addressOfRecord);
    EXPECT_EQ(addresses.size(), 121u) << "every address keeps a row";
    EXPECT_EQ(addresses.count("bob@10.200.0.1"), 1u);
    // What the SIP connection thread follows holds every contact, in the table's order.
    const std::vector<SipRegistrationRecord>& all = repro.GetAllRegistrations();
    EXPECT_EQ(all.size(), 1201u);
    // The merge of two polls relies on this order, so the full list has to keep it as well.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), SipRegistrationLess));
}

TEST(SipUserStoreTest, LineOwnersFollowAddReplaceAndErase)
{
    CSipUserStore store;
    std::string owner;
    SipUserEntry entry;
    store.AddUser("carol", "10.200.0.1", "pw", "Carol", {}, {"*x"});
    // Added after carol, yet bob owns "*x" below: the user's name decides between two claims, not
    // the order in which they were added.
    store.AddUser("bob", "10.200.0.1", "pw", "Bob", {}, {"*bob", "*x"});
    store.AddUser("bob", "Intercom.Test", "pw", "Bob", {}, {"*bob"});
    ASSERT_TRUE(store.FindLineOwner("*bob", "10.200.0.1", owner, entry));
    EXPECT_EQ(owner, "bob");
    EXPECT_EQ(entry.fullName, "Bob");
    EXPECT_TRUE(store.FindLineOwner("*bob", "INTERCOM.test", owner, entry)) << "hosts compare without case";
    EXPECT_FALSE(store.FindLineOwner("*carol", "10.200.0.1", owner, entry));
    EXPECT_FALSE(store.FindLineOwner("bob", "10.200.0.1", owner, entry)) << "a device's own user is no line";
    // Two devices naming one line: the first user in order owns it, and the other once it goes.
    ASSERT_TRUE(store.FindLineOwner("*x", "10.200.0.1", owner, entry));
    EXPECT_EQ(owner, "bob");
    // The same user and domain again replaces the entry together with its lines; it does not add
    // to them. Here "*x" is dropped and falls to carol.
    store.AddUser("bob", "10.200.0.1", "pw", "Bob", {}, {"*bob"});
    ASSERT_TRUE(store.FindLineOwner("*x", "10.200.0.1", owner, entry)) << "a replaced entry drops its old lines";
    EXPECT_EQ(owner, "carol");
    // Two entries go, one for each domain that bob was added under.
    EXPECT_EQ(store.EraseUser("bob").size(), 2u);
    EXPECT_FALSE(store.FindLineOwner("*bob", "10.200.0.1", owner, entry));
    EXPECT_FALSE(store.FindLineOwner("*bob", "intercom.test", owner, entry));
    store.Clear();
    EXPECT_FALSE(store.FindLineOwner("*x", "10.200.0.1", owner, entry));
}

TEST_F(RunningRepro, UsersExistOncePerServedDomain)
{
    Start("192.0.2.7", "intercom.test", 5);
    // A stale database backup is gone; the proxy keeps no files of its own.
    CSipUserStore* store = Store();
    ASSERT_NE(store, nullptr);
    CRepro& repro = GetRepro();
    // One call makes an entry for each served domain: the server address, the NAT address and the
    // SIP domain name.
    repro.AddSipUser("alice", "secret", "Alice", store);
    repro.AddSipUser("bob", "other", "Bob", store);
    std::vector<std::string> domains;
    for (const auto& key : store->GetKeys())
        if (key.first == "alice")
            domains.push_back(key.second);
    EXPECT_EQ(domains, (std::vector<std::string>{"10.200.0.1", "192.0.2.7", "intercom.test"}));
    SipUserEntry entry;
    ASSERT_TRUE(store->FindUser("alice", "intercom.test", entry));
    EXPECT_EQ(entry.realm, "intercom.test");
    // The realm is part of the hash, so one hash cannot serve several domains; each entry has its
    // own.
    EXPECT_EQ(entry.ha1, SipDigestHa1("alice", "intercom.test", "secret"));

    repro.UpdateSipUser("alice", "changed", "Alice B", store);
    // Looks at a different domain than before, to show that the update reaches more than one
    // entry.
    ASSERT_TRUE(store->FindUser("alice", "192.0.2.7", entry));
    EXPECT_EQ(entry.ha1, SipDigestHa1("alice", "192.0.2.7", "changed"));
    EXPECT_EQ(entry.fullName, "Alice B");

    EXPECT_TRUE(repro.EraseSipUser("alice"));
    // Erasing alice takes her three entries, and bob's three remain.
    EXPECT_EQ(store->GetKeys().size(), 3u);
    EXPECT_FALSE(store->FindUser("alice", "10.200.0.1", entry));
    // Ends the run that the store belongs to, so store must not be used after this.
    TearDown();
    EXPECT_FALSE(repro.EraseSipUser("bob")) << "no store while the proxy does not run";
}

TEST_F(RunningRepro, StaleDatabaseBackupsAreDeletedAtOpen)
{
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk before the proxy starts.
    std::ofstream(m_dir.File("__db.001")) << "x";
    std::ofstream(m_dir.File("keep.txt")) << "x";
    Start("", "", 5);
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("__db.001")));
    EXPECT_TRUE(std::filesystem::exists(m_dir.File("keep.txt")));
    // Starting also creates this folder, which the log file name in the proxy's arguments points
    // into.
    EXPECT_TRUE(std::filesystem::exists(m_dir.File("SIP Logs")));
}

TEST(ReproArgumentsTest, VectorFollowsTheSettingsAndTheDebugFilter)
{
    TempDir dir;
    CRepro repro;
    repro.m_szDatabasePath = dir.Path() + "/";
    repro.m_szServerIpAddress = "10.200.0.1";
    repro.m_usSipPort = 5062;
    repro.m_bDomainAuthentication = true;
    std::tm when{};
    // Years count from 1900 and months from 0, so this is 4 March 2026, 05:06. The -1 lets mktime
    // work out daylight saving time, and the expected log name then holds in any time zone.
    when.tm_year = 126, when.tm_mon = 2, when.tm_mday = 4, when.tm_hour = 5, when.tm_min = 6, when.tm_isdst = -1;
    const std::time_t start = std::mktime(&when);

    // Builds a filter word from the top bit, the level in the two bits below it and the proxy's
    // ID, and returns the log level argument at index 11. A negative level passes a count of 0, so
    // no filter is set and the level falls back to ERR.
    auto levelFor = [&](int level) {
        CDebugFilter filter;
        const uint32_t word = 0x80000000u | (uint32_t(level) << 29) | DEBUG_ID_SIP_PROXY;
        filter.SetFilters(level < 0 ? 0 : 1, &word, false);
        return repro.BuildArguments(filter, start)[11];
    };
    EXPECT_EQ(levelFor(DEBUG_LEVEL_WARNING), "--LogLevel=WARNING");
    EXPECT_EQ(levelFor(DEBUG_LEVEL_DETAIL), "--LogLevel=DEBUG");
    EXPECT_EQ(levelFor(DEBUG_LEVEL_INFO), "--LogLevel=INFO");
    EXPECT_EQ(levelFor(-1), "--LogLevel=ERR");

    CDebugFilter filter;
    std::vector<std::string> arguments = repro.BuildArguments(filter, start);
    // The log level is copied from the result, since it was checked above. Comparing the whole
    // vector also fixes the number and order of the arguments, which the indexes used in this test
    // depend on.
    const std::vector<std::string> expected{
        repro.m_szDatabasePath, "--DatabasePath=" + repro.m_szDatabasePath, "--UDPPort=5062", "--TCPPort=5062",
        "--EnableIPv6=false", "--TLSPort=0", "--WSPort=0", "--WSSPort=0", "--DTLSPort=0", "--HttpPort=0",
        "--LoggingType=file", arguments[11],
        "--LogFilename=" + dir.Path() + "/SIP Logs/SIP_Log_2026-03-04_05-06.txt",
        // An empty domain routes through the server address.
        "--RecordRouteUri=sip:10.200.0.1:5062", "--DisableAuth=false", "--AllowBadReg=true"};
    EXPECT_EQ(arguments, expected);

    repro.m_szSipDomainName = "intercom.test";
    repro.m_bDomainAuthentication = false;
    arguments = repro.BuildArguments(filter, start);
    // With a domain name set, the route names the domain and no longer the server address; the
    // port stays.
    EXPECT_EQ(arguments[13], "--RecordRouteUri=sip:intercom.test:5062");
    EXPECT_EQ(arguments[14], "--DisableAuth=true");
}

} // namespace
