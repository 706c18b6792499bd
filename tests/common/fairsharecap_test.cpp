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

} // namespace

TEST(FairShareCapTest, AFullCapAdmitsAnAddressBelowItsShareByEndingThePlaceOfTheAddressHoldingMost)
{
    CFairShareCap cap(8, 8);
    Holders holders;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(holders.Take(cap, "10.0.0.1")); // places 0-5
    ASSERT_TRUE(holders.Take(cap, "10.0.0.2"));     // 6
    ASSERT_TRUE(holders.Take(cap, "10.0.0.2"));     // 7
    holders.places[0].SetSettled(true); // logged in: ended only after the others
    holders.places[2].Touch();
    holders.places[1].Touch();

    ASSERT_TRUE(holders.Take(cap, "10.0.0.3")) << "a newcomer below its share of 8 / 3";
    ASSERT_EQ(holders.ended.size(), 1u);
    EXPECT_EQ(holders.ended[0], 3) << "the hog's oldest idle place that did not log in";
    EXPECT_TRUE(holders.places[3].WasEvicted());
    EXPECT_EQ(cap.GetInUse(), 8);
    EXPECT_EQ(cap.GetInUse("10.0.0.1"), 5);

    ASSERT_TRUE(holders.Take(cap, "10.0.0.3"));
    EXPECT_EQ(holders.ended.back(), 4);
    EXPECT_FALSE(holders.Take(cap, "10.0.0.3")) << "2 of 8 among 3 addresses is the share";
    EXPECT_FALSE(holders.Take(cap, "10.0.0.1")) << "the hog itself is refused";
    EXPECT_EQ(cap.GetEvictions(), 2u);

    holders.places[3].Release(); // an ended holder gives back nothing more
    EXPECT_EQ(cap.GetInUse(), 8);
    holders.places[5].Release();
    EXPECT_EQ(cap.GetInUse(), 7);
    EXPECT_TRUE(holders.Take(cap, "10.0.0.1")) << "room again";
}

TEST(FairShareCapTest, PerAddressCapPlacesWithoutEvictorAndEqualHoldersAreNeverEnded)
{
    CFairShareCap cap(4, 3);
    std::vector<CFairShareCap::CPlace> kept;
    for (int i = 0; i < 3; ++i)
        kept.push_back(cap.Take("10.0.0.1")); // no evictor: only counted
    EXPECT_FALSE(cap.Take("10.0.0.1")) << "the address's own cap";
    kept.push_back(cap.Take("10.0.0.2"));
    EXPECT_FALSE(cap.Take("10.0.0.3")) << "nothing of the hog can be ended";
    EXPECT_EQ(cap.GetEvictions(), 0u);

    CFairShareCap even(4, 4);
    Holders holders;
    for (const char* address : {"a", "a", "b", "b"})
        ASSERT_TRUE(holders.Take(even, address));
    EXPECT_TRUE(holders.Take(even, "c")) << "share 4 / 3 = 1 and c holds none";
    EXPECT_TRUE(holders.Take(even, "d")) << "b still holds two";
    EXPECT_FALSE(holders.Take(even, "e")) << "every address holds one: none gives a place up";
    EXPECT_EQ(holders.ended.size(), 2u);
}

TEST(FairShareCapTest, TheVictimFollowsLaterTouchesSettlingsEvictorsAndCounts)
{
    CFairShareCap cap(9, 9);
    Holders holders;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(holders.Take(cap, "a")); // 0-4
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(holders.Take(cap, "b")); // 5-8
    // a's order now: 1 2 3 4 0, then a settled 1 last of all; 2 kept (no evictor) until it gets one again.
    holders.places[0].Touch();
    holders.places[1].SetSettled(true);
    holders.places[2].SetEvictor({});
    ASSERT_TRUE(holders.Take(cap, "c"));
    EXPECT_EQ(holders.ended.back(), 3);
    holders.places[4].Touch();
    ASSERT_TRUE(holders.Take(cap, "c")) << "a and b hold 4 each: either gives one";
    ASSERT_EQ(holders.ended.size(), 2u);
    const bool fromB = holders.ended.back() == 5;
    EXPECT_TRUE(fromB || holders.ended.back() == 0) << holders.ended.back();

    // Releases make b the one holding most; room is taken without ending anyone, then from b.
    holders.places[4].Release();
    holders.places[0].Release();
    if (!fromB)
        holders.places[1].Release();
    ASSERT_EQ(cap.GetInUse("a"), fromB ? 2 : 1);
    ASSERT_TRUE(holders.Take(cap, "d"));
    ASSERT_TRUE(holders.Take(cap, "d"));
    ASSERT_EQ(holders.ended.size(), 2u);
    ASSERT_TRUE(holders.Take(cap, "e"));
    EXPECT_EQ(holders.ended.back(), fromB ? 6 : 5);

    // A settled place goes back to the front when it unsettles; a kept one is ended once it has an evictor.
    CFairShareCap small(3, 3);
    Holders more;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(more.Take(small, "a"));
    more.places[0].SetSettled(true);
    more.places[1].SetSettled(true);
    more.places[2].SetEvictor({});
    more.places[1].SetSettled(false);
    ASSERT_TRUE(more.Take(small, "b"));
    EXPECT_EQ(more.ended.back(), 1);
    more.places[2].SetEvictor([&more] { more.ended.push_back(2); });
    more.places[2].Touch();
    ASSERT_FALSE(more.Take(small, "b")) << "b holds its share of 3 / 2";
    ASSERT_TRUE(more.Take(small, "c"));
    EXPECT_EQ(more.ended.back(), 2) << "unsettled before the settled 0, though touched since";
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
