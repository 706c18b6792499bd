#include "common/strangerdebuglines.h"

#include "common/debuglog.h"
#include "common/lograte.h"

namespace {

// Never destroyed: connections may still be served while the process ends.
CAddressLogRates& AddressRates()
{
    static CAddressLogRates& rates = *new CAddressLogRates(
        kStrangerDebugLineIntervalMs, CAddressLogRates::kDefaultMaxAddresses, kStrangerDebugLinesPerAddress);
    return rates;
}

CLogRate& SharedRate()
{
    static CLogRate& rate = *new CLogRate(kStrangerDebugLineIntervalMs, kStrangersDebugLinesPerInterval);
    return rate;
}

} // namespace

void ForgetStrangerDebugLines()
{
    AddressRates().Forget();
    SharedRate().Forget();
}

void CStrangerDebugLines::TakeLine(std::string_view line)
{
    uint32_t heldBack = 0, heldBackShared = 0;
    if (!AddressRates().Allow(m_address, heldBack))
        return;
    // A line the shared rate holds back is counted there, with the count its address's rate gave.
    if (!SharedRate().Allow(heldBackShared)) {
        SharedRate().Carry(heldBack);
        return;
    }
    WriteDebugLineOutsideBudget([&] {
        if (heldBack + heldBackShared != 0)
            DebugPrint("(%u debug lines of connections not logged in held back before the next)",
                       heldBack + heldBackShared);
        OutputDebugText(line);
    });
}
