/*
 * Exercises a cap that shares a fixed number of places among addresses and decides who yields when
 * it is full. A place starts anonymous; settling it under a label protects it from newcomers, up
 * to a bound for each label and group. A take gets a free place, ends an anonymous one through its
 * evictor, or comes back empty. Many tests keep the places in a vector and let the evictor record
 * its index there, so the order of the takes decides both which place is oldest and which number
 * is expected.
 */
#include "common/fairsharecap.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

/** Places taken with an evictor that records which holder was ended. */
struct Holders {
    std::vector<CFairShareCap::CPlace> places;
    std::vector<int> ended;

    bool Take(CFairShareCap& cap, const std::string& address)
    {
        // A refused take leaves an empty place in the vector too, so an index counts attempts, not
        // admissions. The evictor keeps this pointer and may run inside a later Take, so the
        // object must not move while its places are held.
        const int index = int(places.size());
        places.push_back(cap.Take(address, [this, index] { ended.push_back(index); }));
        return bool(places.back());
    }
};


struct HeldPlace {
    const char* address;
    bool settled = false;
    bool endable = true; // has an evictor
};

struct NewcomerCase {
    const char* name;
    int total;
    int perAddressCap;
    // The most places that may be anonymous at once; what is left of the total is open to settled
    // places only.
    int unsettledTotal;
    std::vector<HeldPlace> holders; // taken in this order: the first is the oldest
    const char* newcomer;
    bool admitted;
    int ended; // the holder ended for the newcomer, or -1
};

} // namespace

TEST(FairShareCapTest, ANewcomerEndsTheOldestAnonymousPlaceOfTheAddressHoldingMost)
{
    constexpr int kUnlimited = CFairShareCap::kNoUnsettledLimit;
    const NewcomerCase cases[] = {
        {"room left", 3, 3, kUnlimited, {{"10.0.0.1"}, {"10.0.0.1"}}, "10.0.0.2", true, -1},
        {"the address holding most, not the oldest place", 4, 4, kUnlimited,
         {{"10.0.0.9"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}}, "10.0.0.2", true, 1},
        {"among addresses holding as many, the one holding the oldest place", 4, 1, kUnlimited,
         {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}, {"10.0.0.4"}}, "10.0.0.5", true, 0},
        {"settled places are passed over", 3, 3, kUnlimited,
         {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.2"}}, "10.0.0.3", true, 2},
        {"places without an evictor are passed over", 3, 3, kUnlimited,
         {{"10.0.0.1", false, false}, {"10.0.0.2"}, {"10.0.0.3"}}, "10.0.0.4", true, 1},
        {"every place settled: refused", 2, 2, kUnlimited, {{"10.0.0.1", true}, {"10.0.0.2", true}}, "10.0.0.3", false, -1},
        {"at its own cap an address ends its own oldest", 4, 2, kUnlimited,
         {{"10.0.0.2"}, {"10.0.0.1"}, {"10.0.0.1"}}, "10.0.0.1", true, 1},
        {"at its own cap with nothing of its own to end: refused", 4, 2, kUnlimited,
         {{"10.0.0.2"}, {"10.0.0.1", true}, {"10.0.0.1", true}}, "10.0.0.1", false, -1},
        {"the address holding most may be the newcomer's", 3, 3, kUnlimited,
         {{"10.0.0.2"}, {"10.0.0.2"}, {"10.0.0.1"}}, "10.0.0.2", true, 0},
        {"anonymous places are held to their part of the total", 4, 4, 2,
         {{"10.0.0.1", true}, {"10.0.0.2"}, {"10.0.0.3"}}, "10.0.0.4", true, 1},
        {"the reserve is for settled places only", 4, 4, 2,
         {{"10.0.0.2", false, false}, {"10.0.0.3", false, false}}, "10.0.0.4", false, -1},
        {"one IPv6 /64 is one address", 8, 2, kUnlimited,
         {{"2001:db8:1:2::1"}, {"2001:db8:1:2:ffff::7"}}, "[2001:db8:1:2::99]", true, 0},
        {"another /64 is another address", 8, 2, kUnlimited,
         {{"2001:db8:1:2::1"}, {"2001:db8:1:2::2"}}, "2001:db8:1:3::1", true, -1},
        {"IPv4 mapped into IPv6 is the IPv4 address", 8, 2, kUnlimited,
         {{"10.0.0.1"}, {"::ffff:10.0.0.1"}}, "10.0.0.1", true, 0},
    };
    for (const NewcomerCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFairShareCap cap(c.total, c.perAddressCap, c.unsettledTotal);
        Holders holders;
        for (const HeldPlace& held : c.holders) {
            // The holders must all fit without ending one another, or the indices expected below
            // would be wrong.
            ASSERT_TRUE(holders.Take(cap, held.address));
            if (held.settled) {
                // The label is new for each place, so its bound of 1 can't refuse the settling.
                ASSERT_TRUE(holders.places.back().Settle("label:" + std::to_string(holders.places.size()), 1));
            }
            // Without an evictor the place stays anonymous and counts as such, but nobody can be
            // told to leave it, so it can't be ended.
            if (!held.endable)
                holders.places.back().SetEvictor({});
        }
        const int inUse = cap.GetInUse();
        EXPECT_EQ(holders.Take(cap, c.newcomer), c.admitted);
        EXPECT_EQ(holders.ended, c.ended < 0 ? std::vector<int>{} : std::vector<int>{c.ended});
        if (c.ended >= 0) {
            EXPECT_TRUE(holders.places[size_t(c.ended)].WasEvicted());
        }
        // Ending a holder passes its place on to the newcomer and leaves the count as it was; only
        // an admission into free room raises it.
        EXPECT_EQ(cap.GetInUse(), inUse + (c.admitted && c.ended < 0 ? 1 : 0));
        EXPECT_EQ(cap.GetEvictions(), c.ended < 0 ? 0u : 1u);
    }
}

TEST(FairShareCapTest, ACredentialSettlesItsBoundOfEachGroupAndItsRevocationFreesThemAtOnce)
{
    // Four of the eight places may be anonymous. The steps below depend on the running count of
    // anonymous places, not only on the total.
    CFairShareCap cap(8, 8, 4);
    Holders holders;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(holders.Take(cap, "10.0.0." + std::to_string(i + 1)));
    // Taken by hand because Holders::Take passes no group. The 3 is the position this place gets
    // in the vector and must match it.
    holders.places.push_back(cap.Take("10.0.0.9", [&holders] { holders.ended.push_back(3); }, 1));
    EXPECT_TRUE(holders.places[0].Settle("web:1", 2));
    EXPECT_TRUE(holders.places[1].Settle("web:1", 2));
    EXPECT_TRUE(holders.places[1].Settle("web:1", 2)) << "once is enough";
    EXPECT_FALSE(holders.places[2].Settle("web:1", 2)) << "beyond the bound: anonymous";
    EXPECT_TRUE(holders.places[3].Settle("web:1", 2)) << "another group counts apart";
    EXPECT_FALSE(holders.places[2].IsSettled());
    // The count of a label runs over its groups: two places of the default group and one of group
    // 1.
    EXPECT_EQ(cap.GetSettled("web:1"), 3);
    EXPECT_EQ(cap.GetUnsettled(), 1);

    // Newcomers end only the one place the credential could not settle.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(holders.Take(cap, "10.0.1." + std::to_string(i)));
    // One anonymous place was left, so three newcomers bring the number to the limit of 4. The
    // fourth has to end one; each address holds a single anonymous place, and index 2 is the
    // oldest.
    EXPECT_EQ(holders.ended, std::vector<int>{2});

    cap.Revoke("web:1");
    EXPECT_EQ(cap.GetSettled("web:1"), 0);
    EXPECT_FALSE(holders.places[0].IsSettled());
    EXPECT_TRUE(holders.places[2].Settle("web:1", 2) == false) << "an ended place settles nothing";
    // Revoking makes places 0, 1 and 3 anonymous at once, 7 in all against a limit of 4. Being
    // over the limit ends nothing by itself: each newcomer ends one place and takes it over, so 7
    // stay in use.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(holders.Take(cap, "10.0.2." + std::to_string(i)));
    EXPECT_EQ(cap.GetInUse(), 7);
    EXPECT_EQ(holders.ended.size(), 1u + 3u) << "the revoked places are anonymous again";
    for (const int ended : {0, 1, 3})
        EXPECT_TRUE(holders.places[size_t(ended)].WasEvicted()) << ended;

    // A place that unsettles goes back among the anonymous; one released frees the credential's count.
    ASSERT_TRUE(holders.places[8].Settle("sip:7", 1));
    // The bound of 1 is used up by place 8 until that place is released.
    EXPECT_FALSE(holders.places[9].Settle("sip:7", 1));
    holders.places[8].Release();
    EXPECT_TRUE(holders.places[9].Settle("sip:7", 1));
    holders.places[9].Unsettle();
    EXPECT_EQ(cap.GetSettled("sip:7"), 0);
}

TEST(FairShareCapTest, AnAddressAtItsOwnCapAndItsGroupsEndsItsOwnOldestOfThatGroup)
{
    // Three places an address, two of a group: the address's oldest is of another group, and
    // ending it would leave the newcomer's group over its cap.
    CFairShareCap cap(8, 3);
    std::vector<CFairShareCap::CPlace> places;
    std::vector<int> ended;
    // The last two arguments are the place's group and the most places one address may hold in
    // that group.
    const auto take = [&](int group) {
        const int index = int(places.size());
        places.push_back(cap.Take("10.0.0.1", [&ended, index] { ended.push_back(index); }, group, 2));
        return bool(places.back());
    };
    ASSERT_TRUE(take(2));
    ASSERT_TRUE(take(1));
    ASSERT_TRUE(take(1));
    // The address is at its cap of 3 and group 1 at its cap of 2. Ending index 0, of group 2,
    // would satisfy the first cap only, so index 1 goes.
    EXPECT_TRUE(take(1));
    EXPECT_EQ(ended, std::vector<int>{1}) << "the oldest of its group, not of the address";
    EXPECT_EQ(cap.GetInUse(1, "10.0.0.1"), 2);
    EXPECT_EQ(cap.GetInUse("10.0.0.1"), 3);
    ASSERT_TRUE(places[2].Settle("label:1", 2));
    ASSERT_TRUE(places[3].Settle("label:2", 2));
    // Index 0 is still anonymous and could be ended, but that would not make room in group 1.
    EXPECT_FALSE(take(1)) << "its group holds only settled places";
    EXPECT_EQ(cap.GetInUse("10.0.0.1"), 3);
}

TEST(FairShareCapTest, PeersThatReconnectWhenEndedChurnOnlyOneAnotherAndNeverEndAPlaceHeldAlone)
{
    // Sixteen places, four an address: four addresses fill it, each reconnecting whenever a
    // place of it ends; the peer that holds one place alone keeps it throughout.
    CFairShareCap cap(16, 4);
    std::vector<CFairShareCap::CPlace> places;
    std::vector<std::string> owner;
    std::vector<std::string> reconnect;
    // The evictor only queues the address, so no take runs inside another one. It can read
    // owner[index] although the owner is added after the take, because a place is ended by a later
    // take at the earliest.
    const auto take = [&](const std::string& address) {
        const size_t index = places.size();
        places.push_back(cap.Take(address, [&reconnect, &owner, index] { reconnect.push_back(owner[index]); }));
        owner.push_back(address);
        return bool(places.back());
    };
    for (int a = 0; a < 4; ++a)
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(take("10.0.0." + std::to_string(a + 1)));
    // All 16 places are taken by addresses holding four each, so this one ends a place of theirs
    // and starts the chain of reconnects.
    ASSERT_TRUE(take("10.9.9.9"));
    const size_t alone = places.size() - 1;
    // In a full cap each admitted reconnect ends a place of another address, which queues that
    // address in turn. The chain would not run dry, so the number of rounds bounds it.
    for (int round = 0; round < 200 && !reconnect.empty(); ++round) {
        const std::string address = reconnect.front();
        reconnect.erase(reconnect.begin());
        if (!take(address))
            reconnect.push_back(address); // refused: it tries again
    }
    EXPECT_FALSE(places[alone].WasEvicted());
    EXPECT_EQ(cap.GetInUse("10.9.9.9"), 1);
}

TEST(FairShareCapTest, APlaceThatDidNotSettleCanBeEndedAndASettledOneCannot)
{
    // The address here is no IP address at all; such text is counted as an address of its own.
    CFairShareCap cap(2, 2);
    Holders holders;
    ASSERT_TRUE(holders.Take(cap, "a"));
    ASSERT_TRUE(holders.Take(cap, "a"));
    ASSERT_TRUE(holders.places[1].Settle("console", 5));
    // Ending a place this way calls its evictor and frees the place at once, which the count for
    // the address shows below.
    EXPECT_TRUE(holders.places[0].EndUnlessSettled());
    EXPECT_EQ(holders.ended, std::vector<int>{0});
    EXPECT_TRUE(holders.places[0].WasEvicted());
    EXPECT_FALSE(holders.places[0].EndUnlessSettled()) << "once only";
    EXPECT_FALSE(holders.places[1].EndUnlessSettled());
    EXPECT_EQ(cap.GetInUse("a"), 1);
    // The eviction counter covers only places ended to admit a newcomer.
    EXPECT_EQ(cap.GetEvictions(), 0u) << "no newcomer took it";
    EXPECT_TRUE(holders.Take(cap, "a"));
}

TEST(FairShareCapTest, ReleasesAndEvictionsOnOtherThreadsKeepTheCountExact)
{
    // Four threads wanting 20 places each ask for up to 80 of 64, so places can be ended by one
    // thread while another is releasing them.
    CFairShareCap cap(64, 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cap, t] {
            const std::string address = "10.0.0." + std::to_string(t);
            for (int round = 0; round < 500; ++round) {
                std::vector<CFairShareCap::CPlace> held;
                for (int i = 0; i < 20; ++i)
                    if (auto place = cap.Take(address, [] {}))
                        held.push_back(std::move(place));
                // Odd rounds release the places here, even ones when the vector goes out of scope.
                // A place that was already ended must not be subtracted a second time then, or the
                // final count would miss zero.
                if (round % 2)
                    held.clear();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(cap.GetInUse(), 0);
}

TEST(FairShareCapTest, PoolsHoldTheirPlacesWithinThePartForStrangers)
{
    // Up to 6 of the 8 places are for strangers, and the pool's places count among those although
    // they are settled.
    CFairShareCap cap(8, 8, 6);
    Holders holders;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(holders.Take(cap, "10.0.0." + std::to_string(i + 1)));
        ASSERT_TRUE(holders.places.back().Settle("pool:tally", 16));
    }
    // Two places are free, but the strangers' part is full and holds nothing that may be ended.
    EXPECT_FALSE(holders.Take(cap, "10.0.1.1")) << "the rest is kept for the live sessions of credentials";
    EXPECT_TRUE(holders.ended.empty()) << "a pool's places are never ended for another";
    holders.places[0].Release();
    ASSERT_TRUE(holders.Take(cap, "10.0.1.2"));
    // Settling under this label takes the place out of the strangers' part, which drops from 6 to
    // 5 and has room for the next take.
    ASSERT_TRUE(holders.places.back().Settle("label:1", 2));
    EXPECT_TRUE(holders.Take(cap, "10.0.1.3")) << "a credential's place left the strangers' part";
    EXPECT_EQ(cap.GetInUse(), 7);
}

TEST(FairShareCapTest, APoolEndsTheYoungestOfEqualsSoThatAPeerThatStaysOutlastsRotatingStrangers)
{
    for (const auto amongEquals : {CFairShareCap::EndAmongEquals::Oldest, CFairShareCap::EndAmongEquals::Youngest}) {
        CFairShareCap cap(4, 4, CFairShareCap::kNoUnsettledLimit, amongEquals);
        Holders holders;
        ASSERT_TRUE(holders.Take(cap, "10.9.9.9"));
        // Three strangers fill the cap and the other 20 must each end a place. Each address holds
        // one, so only the rule among equals decides: by Oldest the fourth stranger ends index 0,
        // by Youngest the strangers replace one another.
        for (int i = 0; i < 23; ++i)
            ASSERT_TRUE(holders.Take(cap, "10.0.0." + std::to_string(i + 1)));
        EXPECT_EQ(holders.places[0].WasEvicted(), amongEquals == CFairShareCap::EndAmongEquals::Oldest);
    }
}

TEST(FairShareCapTest, WhereChurnersAreEndedFirstTheAddressWithMostPlacesEndedLatelyGoesFirst)
{
    // Six places, two an address: C holds two and had none ended; B had one of its own ended
    // at its cap, A two. Each holds two places again when the newcomers E, F and G arrive.
    const struct {
        CFairShareCap::Churners churners;
        std::vector<int> ended;
    } cases[] = {
        {CFairShareCap::Churners::AsOthers, {4, 2, 3, 0, 5, 7}},
        // A's places, the younger first as A had more ended, then B's, and C's oldest place is kept.
        {CFairShareCap::Churners::EndedFirst, {4, 2, 3, 7, 8, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.churners == CFairShareCap::Churners::EndedFirst ? "churners first" : "as others");
        CFairShareCap cap(6, 2, CFairShareCap::kNoUnsettledLimit, CFairShareCap::EndAmongEquals::Oldest, c.churners);
        Holders holders;
        // Indices 0 and 1 are C's, 2 and 3 A's, 4 and 5 B's. The next three takes are over their
        // own address's cap and end 4, 2 and 3, which leaves C with 0 and 1, B with 5 and 6, A
        // with 7 and 8. With churners first, A's index 8 goes before B's 5 although A then holds
        // just one place: the ends count for more than the places held.
        for (const char* address : {"10.0.0.3", "10.0.0.3", "10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2",
                                    "10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.1.5", "10.0.1.6", "10.0.1.7"})
            ASSERT_TRUE(holders.Take(cap, address)) << address;
        EXPECT_EQ(holders.ended, c.ended);
        EXPECT_EQ(cap.GetInUse(), 6);
    }
}

TEST(FairShareCapTest, AnAddressEndingItsOwnPlacesOverAndOverLeavesOtherChurnersRemembered)
{
    // Three places, one an address. The viewer holds the oldest; the churner's place was ended at
    // its cap. Then another address ends its own place at its cap as often as ends are remembered,
    // and leaves: the churner is still the one ended for the next newcomer.
    CFairShareCap cap(3, 1, CFairShareCap::kNoUnsettledLimit, CFairShareCap::EndAmongEquals::Oldest,
                      CFairShareCap::Churners::EndedFirst);
    Holders holders;
    ASSERT_TRUE(holders.Take(cap, "10.0.0.1")); // the viewer
    ASSERT_TRUE(holders.Take(cap, "10.0.0.2"));
    ASSERT_TRUE(holders.Take(cap, "10.0.0.2"));
    // The first pass takes the free third place; the following kRecentEndsKept passes each end the
    // address's own place. If each of these ends used up a slot of the memory, the churner's
    // single end would be pushed out.
    for (size_t i = 0; i <= CFairShareCap::kRecentEndsKept; ++i)
        ASSERT_TRUE(holders.Take(cap, "10.0.0.3"));
    holders.places.back().Release();
    ASSERT_TRUE(holders.Take(cap, "10.0.0.4"));
    // The cap is full again with one place an address. Were the churner forgotten, the viewer's
    // place would be the one to go, as the oldest.
    ASSERT_TRUE(holders.Take(cap, "10.0.0.5"));
    EXPECT_FALSE(holders.places[0].WasEvicted());
    EXPECT_TRUE(holders.places[2].WasEvicted());
}
