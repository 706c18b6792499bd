// The console's remote-label list: 19,000 labels of other systems (matrix ports of 19 matrices)
// built and sorted, by system name (the list's first order) and by name.

#include "pemberly/editors/remoteconfigurationdlg.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/consoleprofile.h"
#include "pemberly/shell/serverconnection.h"
#include "platform/format.h"
#include "platform/registrystore.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

namespace {

constexpr int kRemoteLabels = 19000;

class NoRemoteEditors : public IRemoteEditors {
public:
    bool EditRemoteLabel(int) override { return false; }
};

std::unique_ptr<ConsoleConfiguration> RemoteMirror()
{
    auto mirror = std::make_unique<ConsoleConfiguration>();
    // The product stays within int (7919 * 18999 is about 150 million), and 7919 and 20011 share
    // no factor, so every label gets a name of its own: n = 1, 2, 3 give Port 07919, 15838, 03746.
    for (int n = 0; n < kRemoteLabels; ++n) {
        LabelInfo label{};
        // The ID is cut to 16 bits, so kFirstLabelId + kRemoteLabels must not pass 65536, or
        // labels would share IDs.
        label.labelId = uint16_t(kFirstLabelId + n);
        label.systemType = SYSTEM_TYPE_KELVO;
        // The quotient picks the matrix and the remainder the index in it: n = 18999 becomes index
        // 999 of system 18, so no two labels share an address.
        label.systemIndex = uint8_t(n / 1000);
        label.labelCategory = uint8_t(n % 3);
        label.labelIndex = int16_t(n % 1000);
        // Names in an order unlike the IDs', so that sorting has work to do.
        label.selectorName.Set(Utf8ToUtf16(FormatText("Port %05d", (n * 7919) % 20011)));
        label.description.Set(Utf8ToUtf16(FormatText("Desk %d", n)));
        mirror->StoreReceivedLabelInfo(label.labelId, &label, sizeof label);
    }
    return mirror;
}

void BM_RemoteLabelList(benchmark::State& state)
{
    const auto folder = std::filesystem::temp_directory_path() / "bench_remotelabels";
    std::filesystem::create_directories(folder);
    CFileRegistryStore store(folder.string());
    CConsoleProfile profile(store);
    profile.SelectConsoleRegistryProfile("");
    // The labels are built once, outside the timed loop; only the dialog's own work is measured.
    auto mirror = RemoteMirror();
    CServerConnection connection(profile, *mirror);
    NoRemoteEditors editors;
    for (auto _ : state) {
        CRemoteConfigurationDlg list(connection, editors);
        list.OnInit();
        // The list opens in system name order, so that case needs no click. The other case pays
        // for the opening order and then for the sort by name.
        if (state.range(0) != REMOTE_COLUMN_SYSTEM_NAME)
            list.OnHeaderClick(int(state.range(0)));
        benchmark::DoNotOptimize(list.State().rows.data());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RemoteLabelList)->Arg(REMOTE_COLUMN_SYSTEM_NAME)->Arg(REMOTE_COLUMN_NAME)->Unit(benchmark::kMillisecond);

} // namespace
