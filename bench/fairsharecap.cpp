// Admission to a full fair-share cap: a newcomer takes the idlest place of the address holding
// most, among many addresses that hold one place each, then gives its place back and the holder
// takes it again.

#include "common/fairsharecap.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

static void BM_FullCapAdmission(benchmark::State& state)
{
    const int addresses = int(state.range(0));
    constexpr int kHogPlaces = 64;
    CFairShareCap cap(addresses + kHogPlaces, kHogPlaces);
    std::vector<CFairShareCap::CPlace> held;
    for (int i = 0; i < addresses; ++i)
        held.push_back(cap.Take("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                    std::to_string(i & 255),
                                [] {}));
    std::vector<CFairShareCap::CPlace> hog;
    for (int i = 0; i < kHogPlaces; ++i) {
        hog.push_back(cap.Take("192.168.0.1", [] {}));
        hog.back().Touch();
    }
    const std::string newcomer = "172.16.0.1";
    size_t next = 0;
    for (auto _ : state) {
        CFairShareCap::CPlace place = cap.Take(newcomer, [] {});
        benchmark::DoNotOptimize(bool(place));
        place.Release();
        // The hog's ended place comes back, and is active again.
        hog[next] = cap.Take("192.168.0.1", [] {});
        hog[next].Touch();
        next = (next + 1) % hog.size();
    }
    state.counters["evictions"] = double(cap.GetEvictions());
}
BENCHMARK(BM_FullCapAdmission)->Arg(16)->Arg(1024)->Arg(8192);
