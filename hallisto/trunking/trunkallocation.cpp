#include "hallisto/trunking/trunkallocation.h"

#include "common/debuglog.h"
#include "common/debugids.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"

#include <atomic>

namespace {

/** Trunk allocation is not built: messages are logged and requests go nowhere. */
class CUnbuiltTrunkAllocation : public ITrunkAllocation {
public:
    void ProcessMessage(CKelvoConnectionHandler& link, uint8_t messageId, const uint8_t*, size_t size) override
    {
        DebugPrintInfo(GetDebugFilter(), DebugIdRudp(63),
                       "[Link #%u]: Message 0x%02x (Size: %d) not processed: trunk allocation is not built",
                       link.GetLinkNumber(), messageId, int(size));
    }
    void SetRemoteCrosspoint(int client, int type, int labelId) override
    {
        DebugPrint("[Kelvo Trunking]: Trunk crosspoint type %d from client %d to label %d not sent: trunk allocation is not built",
                   type, client, labelId);
    }
    void SendDialRequest(int client, int labelId, const char* sequence) override
    {
        DebugPrint("[Kelvo Trunking]: Dial request from client %d to label %d (%s) not sent: trunk allocation is not built",
                   client, labelId, sequence ? sequence : "disconnect");
    }
    void OnConnectionLost() override {}
    void ReleaseAll() override {}
    void ConnectedTurn() override {}
    uint8_t TrunksInUse() const override { return 0; }
    uint8_t TrunksDefined() const override { return 0; }
};

std::atomic<ITrunkAllocation*> g_installed{nullptr};

} // namespace

ITrunkAllocation& GetTrunkAllocation()
{
    static CUnbuiltTrunkAllocation unbuilt;
    ITrunkAllocation* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : unbuilt;
}

void SetTrunkAllocation(ITrunkAllocation* allocation)
{
    g_installed.store(allocation, std::memory_order_release);
}
