// The console's two big lists: the client list of 1000 clients built and sorted (by port, and by
// name), and the selector editor's candidate list of 20,000 labels built and sorted.

#include "pemberly/editors/clientconfigurationdlg.h"
#include "pemberly/editors/clientconfigurationselectorassignmentsdlg.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/consoleprofile.h"
#include "pemberly/shell/serverconnection.h"
#include "platform/format.h"
#include "platform/registrystore.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

namespace {

// Times two list builders on data made once per benchmark, outside the timed loop. Mirror fills a
// ConsoleConfiguration by handing it whole label and credential records. BM_ClientList reaches
// that data through a connection and constructs the dialog anew in each iteration, so no pass
// starts from rows already sorted. The stub prompts and editors only satisfy the dialog's
// constructor and refuse whatever they are asked. BM_CandidateList needs no dialog and calls the
// builder directly on the mirror.
class NoPrompts : public IConsolePrompts {
public:
    bool AskYesNo(const std::string&, const std::string&) override { return false; }
    void Inform(const std::string&, const std::string&, PromptIcon) override {}
};

// Each call returns false or Cancel, and EditClient leaves its reference argument as it was.
class NoEditors : public IClientEditors {
public:
    bool EditClient(int&, int) override { return false; }
    TemplateQueryResult QueryTemplate() override { return TemplateQueryResult::Cancel; }
    bool EditOptions(int, int) override { return false; }
    bool EditAudioSettings(int) override { return false; }
    bool EditSelectorAssignments(int, int) override { return false; }
};

// The number in the name is the ID times 7919, modulo the prime 20011: IDs 10000, 10001 and 10002
// give 6473, 14392 and 2300. Names stay distinct as long as the IDs span fewer than 20011
// consecutive values.
void AddLabel(ConsoleConfiguration& mirror, int labelId, int systemType, int systemIndex, int category, int object,
              uint8_t type)
{
    LabelInfo label{};
    label.labelId = uint16_t(labelId);
    label.systemType = uint8_t(systemType);
    label.systemIndex = uint8_t(systemIndex);
    label.labelCategory = uint8_t(category);
    label.labelIndex = int16_t(object);
    label.labelType = type;
    label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
    label.alphaFunctionIndex = -1;
    label.alphaFunctionType = 0xFF;
    // Names in an order unlike the IDs', so that sorting has work to do.
    label.selectorName.Set(Utf8ToUtf16(FormatText("Name %05d", (labelId * 7919) % 20011)));
    // Object numbers start again at 0 for each kind of label, so a client and a party line can
    // both be "Desk 5".
    label.description.Set(Utf8ToUtf16(FormatText("Desk %d", object)));
    mirror.StoreReceivedLabelInfo(labelId, &label, sizeof label);
}

/** 1000 clients of mixed types, then party lines, fixed groups and matrix ports up to `labels`. */
std::unique_ptr<ConsoleConfiguration> Mirror(int labels)
{
    auto mirror = std::make_unique<ConsoleConfiguration>();
    const uint8_t types[] = {10, 16, 50, 100, 101, 150};
    int labelId = kFirstLabelId;
    // This loop and the later ones also stop at the label total. Mirror(kClientCount) is used up
    // by the clients and gets no party line, group or port.
    for (int client = 0; client < kClientCount && labelId - kFirstLabelId < labels; ++client) {
        AddLabel(*mirror, labelId++, 0, 0, 0, client, types[client % 6]);
        LoginCredentials credentials{};
        credentials.clientIndex = int16_t(client);
        // 31 has no common factor with 1000, so 1000 clients get 1000 different login names out of
        // order: client 32 is user992, client 33 is user23.
        credentials.loginName.Set(Utf8ToUtf16(FormatText("user%d", (client * 31) % 1000)));
        mirror->StoreCredentials(client, &credentials, sizeof credentials);
    }
    for (int partyLine = 0; partyLine < 200 && labelId - kFirstLabelId < labels; ++partyLine)
        AddLabel(*mirror, labelId++, 0, 0, 1, partyLine, 0);
    for (int group = 0; group < 100 && labelId - kFirstLabelId < labels; ++group)
        AddLabel(*mirror, labelId++, 0, 0, 2, group, 0);
    // The label total is the only end of this loop. Port 1500 becomes system index 1, object 476.
    for (int port = 0; labelId - kFirstLabelId < labels; ++port)
        AddLabel(*mirror, labelId++, 1, port / 1024, 0, port % 1024, 0);
    return mirror;
}

void BM_ClientList(benchmark::State& state)
{
    const auto folder = std::filesystem::temp_directory_path() / "bench_clientlists";
    std::filesystem::create_directories(folder);
    CFileRegistryStore store(folder.string());
    CConsoleProfile profile(store);
    profile.SelectConsoleRegistryProfile("");
    auto mirror = Mirror(kClientCount);
    CServerConnection connection(profile, *mirror);
    NoPrompts prompts;
    NoEditors editors;
    for (auto _ : state) {
        CClientConfigurationDlg list(connection, prompts, editors);
        list.OnInit();
        // The port run times the order OnInit leaves; the name run adds the sort made by a header
        // click.
        if (state.range(0) != CLIENT_COLUMN_PORT)
            list.OnHeaderClick(int(state.range(0)));
        benchmark::DoNotOptimize(list.State().rows.data());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ClientList)->Arg(CLIENT_COLUMN_PORT)->Arg(CLIENT_COLUMN_NAME)->Unit(benchmark::kMillisecond);

void BM_CandidateList(benchmark::State& state)
{
    auto mirror = Mirror(kLabelCount);
    for (auto _ : state) {
        // Zeroed for each pass, so no build starts from the widths of the one before.
        std::array<int, kCandidateColumnCount> widths{};
        auto rows = BuildCandidateList(*mirror, {-1, true}, int(state.range(0)), 1, widths);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_CandidateList)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
