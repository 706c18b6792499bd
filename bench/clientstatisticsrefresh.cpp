// One refresh of the client statistics monitor with 1000 on-line clients: a reply whose counters
// moved since the last one becomes rows, texts, alarm levels and the sorted order.

#include "common/administrationmessages.h"
#include "common/labellist.h"
#include "pemberly/shell/clientstatisticsdlg.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "platform/registrystore.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

namespace {

// Makes binary replies by hand and times how the statistics dialog takes them in. One reply is fed
// before the timing starts, so each timed Refresh has an earlier sample to compare with. The 64
// replies after it are built in advance and used in rotation, which keeps their construction out
// of the measured time.
class NoPrompts : public IConsolePrompts {
public:
    bool AskYesNo(const std::string&, const std::string&) override { return false; }
    void Inform(const std::string&, const std::string&, PromptIcon) override {}
};

// A 12-byte head holds the client count at 0 and the time at 4, then one 80-byte record follows
// per client. Fields are copied with memcpy because offsets such as 4 are not aligned for a 64-bit
// value. Bytes not written stay zero.
std::vector<uint8_t> Reply(uint32_t sample)
{
    std::vector<uint8_t> reply(12 + 80 * size_t(kClientCount), 0);
    const uint32_t count = kClientCount;
    const int64_t now = 1'900'000'000 + sample;
    std::memcpy(reply.data(), &count, 4);
    std::memcpy(reply.data() + 4, &now, 8);
    for (int client = 0; client < kClientCount; ++client) {
        uint8_t* record = reply.data() + 12 + 80 * size_t(client);
        record[0] = 1;
        const int64_t since = 1'899'990'000 - client;
        std::memcpy(record + 4, &since, 8);
        // Sample 2 gives 100, 2, 100, 2, 8000, 8000, the same for each client.
        const uint32_t counters[] = {50 * sample, sample % 7, 50 * sample, sample % 5, 4000 * sample, 4000 * sample};
        std::memcpy(record + 24, counters, sizeof counters);
        // The client number is added in the top byte and the sum wraps at 32 bits, so client 256
        // has the same value as client 0.
        const uint32_t address = 0x0100000A + (uint32_t(client) << 24);
        std::memcpy(record + 56, &address, 4);
    }
    return reply;
}

void BM_StatisticsRefresh1000Clients(benchmark::State& state)
{
    const std::string folder = std::filesystem::temp_directory_path() / "bench_clientstatisticsrefresh";
    CFileRegistryStore store(folder);
    CConsoleProfile profile(store);
    auto mirror = std::make_unique<ConsoleConfiguration>();
    for (int client = 0; client < kClientCount; ++client) {
        LabelInfo label{};
        label.labelId = uint16_t(10000 + client);
        label.labelIndex = int16_t(client);
        // Cycles through the types 10, 55 and 100.
        label.labelType = uint8_t(10 + client % 3 * 45);
        // Only 26 names exist, so clients 0 and 26 are both "Client A" and a sort by name meets
        // many equal keys.
        label.selectorName.Set(u"Client " + std::u16string(1, char16_t(u'A' + client % 26)));
        mirror->StoreReceivedLabelInfo(label.labelId, &label, sizeof label);
    }
    CServerConnection connection(profile, *mirror);
    NoPrompts prompts;
    CClientStatisticsDlg statistics(connection, prompts, false);
    uint32_t sample = 1;
    statistics.Refresh(Reply(sample), *mirror);
    std::vector<std::vector<uint8_t>> replies;
    for (int i = 0; i < 64; ++i)
        replies.push_back(Reply(++sample));
    size_t next = 0;
    for (auto _ : state) {
        statistics.Refresh(replies[next++ % replies.size()], *mirror);
        benchmark::DoNotOptimize(statistics.Rows().data());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StatisticsRefresh1000Clients)->Unit(benchmark::kMillisecond);

} // namespace
