// One turn of a telephone-interface link's ProcessState in normal communication with 100 offered
// lines, as the link library's task thread runs it beside the trunk-master links: the dialling
// time-outs of every line and the label pass, without and with a renamed line.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr int kLines = 100;

/** The link's turn made callable; it stays unregistered, so nothing is sent. */
class BenchLink : public CKelvoTelephoneInterfaceConnectionHandler {
public:
    /** The first turn initialises, as the primary link's does. */
    BenchLink() : CKelvoTelephoneInterfaceConnectionHandler(0)
    {
        SetExchangeState(2);
        Turn();
    }
    /** ProcessState, with the part that runs only while the link is up. */
    void Turn()
    {
        ProcessState();
        std::lock_guard<std::recursive_mutex> lock(GetConfigurationData()->GetExchangeLock());
        ProcessExchangeState();
    }
};

struct Fixture {
    Fixture()
    {
        SetConfigurationData(configuration.get());
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        for (int client = 0; client < kLines + 1; ++client) {
            const int labelId = configuration->AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
            configuration->SetLabelDeviceType(labelId, client < kLines ? kSipTelephoneInterfaceType : 19);
            configuration->SetLabelDescription(labelId, u"Line " + std::u16string(1, char16_t('A' + client % 26)));
        }
        const int fourWire = configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kLines);
        for (int client = 0; client < kLines; ++client)
            configuration->SetAssociatedFourWire(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client),
                                                 int16_t(fourWire));
        configuration->ActivateChangeSubscriber(CHANGE_SLOT_TELEPHONE_INTERFACE);
    }
    ~Fixture() { SetConfigurationData(nullptr); }

    std::unique_ptr<CConfigurationData> configuration = std::make_unique<CConfigurationData>();
};

void BM_TurnWithoutChanges(benchmark::State& state)
{
    Fixture fixture;
    BenchLink link;
    for (auto _ : state)
        link.Turn();
}
BENCHMARK(BM_TurnWithoutChanges);

void BM_TurnWithARenamedLine(benchmark::State& state)
{
    Fixture fixture;
    BenchLink link;
    CConfigurationData& configuration = *fixture.configuration;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard<std::recursive_mutex> lock(configuration.GetExchangeLock());
            const int labelId = configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, n % kLines);
            configuration.SetLabelDescription(labelId, u"Renamed " + std::u16string(1, char16_t('a' + n % 26)));
            configuration.MarkLabelChanged(labelId);
        }
        ++n;
        state.ResumeTiming();
        link.Turn();
    }
}
BENCHMARK(BM_TurnWithARenamedLine);

} // namespace
