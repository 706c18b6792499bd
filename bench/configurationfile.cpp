// Building the image of "SystemConfiguration.txt" for a full label directory: 1000 control panels
// with 40 selectors each, and matrix ports up to 20,000 labels in all.

#include "hallisto/config/configurationdatafile.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

// Fills a configuration once, then times the rebuilding of its whole image from the same unchanged
// data. The using-declaration makes BuildImage callable from the benchmark.
class ImageBuilder : public CConfigurationDataFile {
public:
    using CConfigurationDataFile::BuildImage;
};

std::unique_ptr<ImageBuilder> MakeFullConfiguration()
{
    auto config = std::make_unique<ImageBuilder>();
    constexpr int kClients = 1000;
    constexpr int kSelectorsPerClient = 40;
    for (int client = 0; client < kClients; ++client) {
        const int labelId = config->AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
        config->SetLabelDeviceType(labelId, 10);
        config->SetLabelSelectorName(labelId, 3, u"SELECTOR");
    }
    // The clients' labels count towards kLabelCount, so the ports take only what is left. Quotient
    // and remainder by kMatrixObjectCount give the system index and the object.
    for (int port = 0; kClients + port < kLabelCount; ++port) {
        const int labelId = config->AllocateLabelId(SYSTEM_TYPE_KELVO, port / kMatrixObjectCount, 0, port % kMatrixObjectCount);
        config->SetLabelSelectorName(labelId, 1, u"SELECTOR");
    }
    auto list = std::make_unique<SelectorAssignments>();
    // Starting from the block for -1 gives the fields and entries not set below the contents of
    // that block.
    std::memcpy(list.get(), config->GetSelectorAssignmentsBlock(-1), sizeof *list);
    for (int client = 0; client < kClients; ++client) {
        for (int i = 0; i < kSelectorsPerClient; ++i) {
            SelectorAssignment& entry = list->entries[i];
            // Clears what the block or the previous client left in this entry, as one list serves
            // all clients.
            entry = SelectorAssignment{};
            // Client 2, selector 3 gets offset 14 + 39 = 53 from the first label. The modulo keeps
            // the label below kLastLabelId.
            entry.label = static_cast<int16_t>(kFirstLabelId + (client * 7 + i * 13) % (kLastLabelId - kFirstLabelId));
            entry.mode = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
            entry.flags = SELECTOR_FLAG_LATCH_DISABLE;
        }
        list->entryCount = kSelectorsPerClient;
        // The size passed covers just the entries in use, so it must agree with entryCount.
        config->StoreSelectorAssignments(client, list.get(), SelectorAssignmentsSize(kSelectorsPerClient), false);
    }
    return config;
}

void BM_BuildFullConfigurationImage(benchmark::State& state)
{
    auto config = MakeFullConfiguration();
    for (auto _ : state) {
        config->BuildImage();
        benchmark::DoNotOptimize(config->GetImageSize());
    }
    state.counters["image_bytes"] = static_cast<double>(config->GetImageSize());
    // The size read after the last build stands for each pass, since the data does not change
    // between them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(config->GetImageSize()));
}

}  // namespace

BENCHMARK(BM_BuildFullConfigurationImage)->Unit(benchmark::kMillisecond);
