// The tally client's session with 100 phone lines: one level turn (every line's two sides read,
// the message built) and one description pass (every line described and queued), as the session's
// connection thread runs them.

#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/quorvaneconnectionhandler.h"
#include "hallisto/trunking/quorvanemessages.h"
#include "hallisto/trunking/quorvanephonelines.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr int kLines = 100;

/** A session as its connection thread has connected it; what it queues is dropped. */
class BenchSession : public CQuorvaneConnectionHandler {
public:
    BenchSession()
    {
        m_applicationVersion = CSoftwareVersion{4, 0, 1, 0, PLATFORM_WINDOWS_X64, RELEASE_TYPE_FINAL}.Pack();
        OnConnect();
    }
    ~BenchSession() override { OnDisconnect(); }
    void Drop()
    {
        while (GetOutputQueue()->HasMessages())
            GetOutputQueue()->PopFront();
    }
};

/** The mixer's levels as the session reads them: every side fresh. */
bool FreshLevels(int client, uint32_t, float& averageDb, float& peakDb)
{
    averageDb = -16.0f - float(client % 7);
    peakDb = -12.0f;
    return true;
}

struct Fixture {
    Fixture()
    {
        SetLogPaneSink([](std::string_view) {});
        SetConfigurationData(configuration.get());
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        // Lines on clients 0-99, each with its four-wire client at 100 + its index.
        for (int client = 0; client < 2 * kLines; ++client) {
            const int labelId = configuration->AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
            configuration->SetLabelDeviceType(labelId, client < kLines ? kSipTelephoneInterfaceType : 19);
            configuration->SetLabelSelectorName(labelId, 1, u"Line " + std::u16string(1, char16_t('A' + client % 26)));
            configuration->SetLabelDescription(labelId, u"+41 44 555 0" + std::u16string(1, char16_t('0' + client % 10)));
        }
        for (int client = 0; client < kLines; ++client)
            configuration->SetAssociatedFourWire(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client),
                                                 int16_t(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT,
                                                                                           kLines + client)));
        CreateClientPorts(*configuration);
        for (int client = 0; client < 2 * kLines; ++client)
            GetClientPort(client)->OnConnect();
    }
    ~Fixture()
    {
        DeleteClientPorts();
        SetConfigurationData(nullptr);
        SetLogPaneSink(nullptr);
    }

    std::unique_ptr<CConfigurationData> configuration = std::make_unique<CConfigurationData>();
};

void BM_LevelTurn(benchmark::State& state)
{
    Fixture fixture;
    for (auto _ : state) {
        std::vector<PhoneLineLevels> lines;
        CollectQuorvanePhoneLineLevels(*fixture.configuration, 100, kQuorvaneMaxEntries, lines, FreshLevels);
        std::vector<uint8_t> payload = BuildPhoneLineAudioSignalLevels(lines);
        benchmark::DoNotOptimize(payload.data());
    }
}
BENCHMARK(BM_LevelTurn);

void BM_DescriptionPass(benchmark::State& state)
{
    Fixture fixture;
    BenchSession session;
    for (auto _ : state) {
        session.SendPhoneLineDescriptions();
        state.PauseTiming();
        session.Drop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DescriptionPass);

} // namespace
