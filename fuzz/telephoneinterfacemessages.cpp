// Feeds arbitrary messages to a telephone-interface link's dispatcher after its primary start-up
// (two lines offered, one of them on a four-wire client): status, dial and drop requests,
// capabilities, alpha counters and alphas. A crash or a sanitizer report is a finding.

#include "fuzzmessages.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"

#include <cstdint>
#include <mutex>

namespace {

/** The link with its dispatcher and start-up reachable; never registered with a link task. */
class FuzzLink : public CKelvoTelephoneInterfaceConnectionHandler {
public:
    FuzzLink() : CKelvoTelephoneInterfaceConnectionHandler(0) {}
    using CKelvoTelephoneInterfaceConnectionHandler::ProcessExchangeState;
    using CKelvoTelephoneInterfaceConnectionHandler::ProcessMessage;
};

int AddClient(CConfigurationData& configuration, int client, uint8_t deviceType)
{
    const int labelId = configuration.AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
    configuration.SetLabelDeviceType(labelId, deviceType);
    return labelId;
}

FuzzLink& Link()
{
    static CConfigurationData* configuration = [] {
        auto* c = new CConfigurationData();
        const int panel = AddClient(*c, 10, 19);
        for (int line : {3, 4}) {
            const int labelId = AddClient(*c, line, kSipTelephoneInterfaceType);
            c->SetAssociatedFourWire(labelId, int16_t(panel));
            c->SetLabelAlphaFunctionType(labelId, uint8_t(line - 3));
            c->SetLabelAlphaFunctionIndex(labelId, 7);
        }
        c->AddDialPlan("123");
        SetConfigurationData(c);
        return c;
    }();
    static FuzzLink* link = [] {
        auto* l = new FuzzLink();
        std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
        l->SetExchangeState(2);
        l->ProcessExchangeState();
        return l;
    }();
    return *link;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLink& link = Link();
    ForEachFuzzMessage(data, size, [&](uint8_t id, const uint8_t* payload, size_t length) { link.ProcessMessage(id, payload, length); });
    return 0;
}
