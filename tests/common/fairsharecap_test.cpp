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
    int unsettledTotal;
    std::vector<HeldPlace> holders; // taken in this order: the first is the oldest
    const char* newcomer;
    bool admitted;
    int ended; // the holder ended for the newcomer, or -1
};

} // namespace

TEST(FairShareCapTest, ANewcomerEndsOnlyTheOldestUnsettledPlaceFromAnyAddress)
{
    constexpr int kUnlimited = CFairShareCap::kNoUnsettledLimit;
    const NewcomerCase cases[] = {
        {"room left", 3, 3, kUnlimited, {{"10.0.0.1"}, {"10.0.0.1"}}, "10.0.0.2", true, -1},
        {"the oldest unsettled, though its address holds least", 4, 4, kUnlimited,
         {{"10.0.0.9"}, {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}}, "10.0.0.2", true, 0},
        {"settled places are passed over", 3, 3, kUnlimited,
         {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.2"}}, "10.0.0.3", true, 2},
        {"places without an evictor are passed over", 3, 3, kUnlimited,
         {{"10.0.0.1", false, false}, {"10.0.0.2"}, {"10.0.0.3"}}, "10.0.0.4", true, 1},
        {"every place settled: refused", 2, 2, kUnlimited, {{"10.0.0.1", true}, {"10.0.0.2", true}}, "10.0.0.3", false, -1},
        {"every address holds one (no share of 0)", 4, 1, kUnlimited,
         {{"10.0.0.1"}, {"10.0.0.2"}, {"10.0.0.3"}, {"10.0.0.4"}}, "10.0.0.5", true, 0},
        {"the address's own cap comes first", 4, 2, kUnlimited,
         {{"10.0.0.2"}, {"10.0.0.1"}, {"10.0.0.1"}}, "10.0.0.1", false, -1},
        {"the cap counts settled places too", 4, 2, kUnlimited,
         {{"10.0.0.1", true}, {"10.0.0.1", true}}, "10.0.0.1", false, -1},
        {"a newcomer may end a place of its own address", 2, 2, kUnlimited, {{"10.0.0.2"}, {"10.0.0.1"}}, "10.0.0.2", true, 0},
        {"unsettled places are held to their part of the total", 4, 4, 2,
         {{"10.0.0.1", true}, {"10.0.0.2"}, {"10.0.0.3"}}, "10.0.0.4", true, 1},
        {"the reserve is for settled places only", 4, 4, 2,
         {{"10.0.0.2", false, false}, {"10.0.0.3", false, false}}, "10.0.0.4", false, -1},
        {"one IPv6 /64 is one address", 8, 2, kUnlimited,
         {{"2001:db8:1:2::1"}, {"2001:db8:1:2:ffff::7"}}, "[2001:db8:1:2::99]", false, -1},
        {"another /64 is another address", 8, 2, kUnlimited,
         {{"2001:db8:1:2::1"}, {"2001:db8:1:2::2"}}, "2001:db8:1:3::1", true, -1},
        {"IPv4 mapped into IPv6 is the IPv4 address", 8, 2, kUnlimited,
         {{"10.0.0.1"}, {"::ffff:10.0.0.1"}}, "10.0.0.1", false, -1},
    };
    for (const NewcomerCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFairShareCap cap(c.total, c.perAddressCap, c.unsettledTotal);
        Holders holders;
        for (const HeldPlace& held : c.holders) {
            ASSERT_TRUE(holders.Take(cap, held.address));
            holders.places.back().SetSettled(held.settled);
            if (!held.endable)
                holders.places.back().SetEvictor({});
        }
        const int inUse = cap.GetInUse();
        EXPECT_EQ(holders.Take(cap, c.newcomer), c.admitted);
        EXPECT_EQ(holders.ended, c.ended < 0 ? std::vector<int>{} : std::vector<int>{c.ended});
        if (c.ended >= 0) {
            EXPECT_TRUE(holders.places[size_t(c.ended)].WasEvicted());
        }
        EXPECT_EQ(cap.GetInUse(), inUse + (c.admitted && c.ended < 0 ? 1 : 0));
        EXPECT_EQ(cap.GetEvictions(), c.ended < 0 ? 0u : 1u);
    }
}

TEST(FairShareCapTest, SettlingReleasingAndEvictorsMoveWhatANewcomerMayEnd)
{
    CFairShareCap cap(3, 3, 2);
    Holders holders;
    ASSERT_TRUE(holders.Take(cap, "a")); // 0
    holders.places[0].SetSettled(true);
    ASSERT_TRUE(holders.Take(cap, "b")); // 1
    holders.places[1].SetEvictor({});
    ASSERT_TRUE(holders.Take(cap, "c")); // 2
    EXPECT_EQ(cap.GetUnsettled(), 2);

    ASSERT_TRUE(holders.Take(cap, "d")) << "2 ends, the only one that can be"; // 3
    EXPECT_EQ(holders.ended, std::vector<int>{2});
    holders.places[3].SetSettled(true);
    EXPECT_FALSE(holders.Take(cap, "e")) << "the rest are settled or kept"; // 4
    EXPECT_EQ(holders.ended.size(), 1u);

    // A settled place that unsettles can be ended again, in the order it was taken.
    holders.places[0].SetSettled(false);
    holders.places[1].SetEvictor([&holders] { holders.ended.push_back(1); });
    ASSERT_TRUE(holders.Take(cap, "f")); // 5
    EXPECT_EQ(holders.ended.back(), 0);
    ASSERT_TRUE(holders.Take(cap, "g")); // 6
    EXPECT_EQ(holders.ended.back(), 1);

    holders.places[2].Release(); // an ended holder gives back nothing more
    EXPECT_EQ(cap.GetInUse(), 3);
    holders.places[6].Release();
    EXPECT_EQ(cap.GetInUse(), 2);
    EXPECT_EQ(cap.GetUnsettled(), 1);
    EXPECT_TRUE(holders.Take(cap, "h")) << "room again, without ending anyone";
    EXPECT_EQ(holders.ended.size(), 3u);
}

TEST(FairShareCapTest, APlaceThatDidNotSettleCanBeEndedAndASettledOneCannot)
{
    CFairShareCap cap(2, 2);
    Holders holders;
    ASSERT_TRUE(holders.Take(cap, "a"));
    ASSERT_TRUE(holders.Take(cap, "a"));
    holders.places[1].SetSettled(true);
    EXPECT_TRUE(holders.places[0].EndUnlessSettled());
    EXPECT_EQ(holders.ended, std::vector<int>{0});
    EXPECT_TRUE(holders.places[0].WasEvicted());
    EXPECT_FALSE(holders.places[0].EndUnlessSettled()) << "once only";
    EXPECT_FALSE(holders.places[1].EndUnlessSettled());
    EXPECT_EQ(cap.GetInUse("a"), 1);
    EXPECT_EQ(cap.GetEvictions(), 0u) << "no newcomer took it";
    EXPECT_TRUE(holders.Take(cap, "a"));
}

TEST(FairShareCapTest, ReleasesAndEvictionsOnOtherThreadsKeepTheCountExact)
{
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
                if (round % 2)
                    held.clear();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(cap.GetInUse(), 0);
}
