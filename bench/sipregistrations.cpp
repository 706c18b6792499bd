// The SIP connection thread's poll at 1000 registrations: collect the registrar's contacts,
// build and sort the table, and merge it with the previous poll's (one contact changed). The
// poll runs once a second; the figure is its share of that second.

#include "hallisto/media/sipregistrar.h"
#include "hallisto/media/sipregistrationtable.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

constexpr int kRegistrations = 1000;
constexpr uint64_t kNow = 1000;

void Fill(CSipRegistrar& registrar, int generation)
{
    for (int i = 0; i < kRegistrations; ++i) {
        const std::string user = "user-" + std::to_string(i);
        const int port = 5060 + (i == 0 ? generation : 0);
        registrar.Register(user + "@10.200.0.1", "call-" + std::to_string(i) + "-" + std::to_string(generation),
                           1, true, {}, kNow);
        registrar.Register(user + "@10.200.0.1", "call-" + std::to_string(i) + "-" + std::to_string(generation), 2,
                           false, {{"sip:" + user + "@10.200.1." + std::to_string(i % 250) + ":" + std::to_string(port), 3600, 0}},
                           kNow);
    }
}

void ReadTable(CSipRegistrar& registrar, SipRegistrationTable& table)
{
    int count = 0;
    for (const SipRegistrationView& view : registrar.Collect(kNow, 5)) {
        if (count == kMaxSipRegistrations)
            break;
        const size_t at = view.addressOfRecord.find('@');
        table.records[count++] = MakeSipRegistrationRecord(view.addressOfRecord.substr(0, at), view.addressOfRecord,
                                                           view.binding.uri, view.binding.registrationId,
                                                           int32_t(view.binding.expiresAt - kNow));
    }
    table.count = int16_t(count);
    SortSipRegistrations(table);
}

void BM_PollAt1000Registrations(benchmark::State& state)
{
    CSipRegistrar registrar;
    auto previous = std::make_unique<SipRegistrationTable>();
    auto current = std::make_unique<SipRegistrationTable>();
    auto changes = std::make_unique<SipRegistrationTable>();
    Fill(registrar, 0);
    ReadTable(registrar, *previous);
    Fill(registrar, 1); // the first user's contact moved
    for (auto _ : state) {
        ReadTable(registrar, *current);
        MergeSipRegistrations(*previous, *current, *changes);
        benchmark::DoNotOptimize(changes->count);
    }
    state.counters["changes"] = changes->count;
}
BENCHMARK(BM_PollAt1000Registrations)->Unit(benchmark::kMicrosecond);

} // namespace
