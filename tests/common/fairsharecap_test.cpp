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
