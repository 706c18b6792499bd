// Admission to a full cap: a newcomer ends the oldest place not settled, among many addresses
// that hold one place each and a hog's settled places, then gives its place back and the ended
// holder takes one again.

#include "common/fairsharecap.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

static std::string Address(size_t i)
{
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

static void BM_FullCapAdmission(benchmark::State& state)
{
    const int addresses = int(state.range(0));
    constexpr int kHogPlaces = 64;
    CFairShareCap cap(addresses + kHogPlaces, kHogPlaces);
    std::vector<CFairShareCap::CPlace> held;
    for (int i = 0; i < addresses; ++i)
        held.push_back(cap.Take(Address(size_t(i)), [] {}));
    std::vector<CFairShareCap::CPlace> hog;
    for (int i = 0; i < kHogPlaces; ++i) {
        hog.push_back(cap.Take("192.168.0.1", [] {}));
        hog.back().Settle("label:" + std::to_string(i), 1);
    }
    const std::string newcomer = "172.16.0.1";
    size_t next = 0;
    for (auto _ : state) {
        CFairShareCap::CPlace place = cap.Take(newcomer, [] {});
        benchmark::DoNotOptimize(bool(place));
        place.Release();
        // The ended holder (the oldest, taken in this order) comes back, the newest of all.
        held[next] = cap.Take(Address(next), [] {});
        next = (next + 1) % held.size();
    }
    state.counters["evictions"] = double(cap.GetEvictions());
}
BENCHMARK(BM_FullCapAdmission)->Arg(16)->Arg(1024)->Arg(8192);
