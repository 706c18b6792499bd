/*
 * Binds one process-wide CRudpLinkSet to the trunk-master handler type and forwards the start,
 * stop, lookup and role calls to it. The task port is kept outside the set and read at each start,
 * so a port set later counts from the next start.
 */
#include "hallisto/trunking/trunkmasterlinks.h"

#include "common/debugids.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/trunkinglock.h"

#include <atomic>

namespace {

std::atomic<uint16_t> g_taskPort{27415};

CRudpLinkHandler* CreateLink(uint32_t linkNumber)
{
    // The casts in the two link getters are unchecked and rely on this function creating nothing
    // but CKelvoConnectionHandler objects.
    return new CKelvoConnectionHandler(linkNumber);
}

// Started and stopped by the trunking thread, which publishes the links under the trunking lock;
// others reach them under that lock.
CRudpLinkSet& Links()
{
    static CRudpLinkSet links({"Kelvo Trunk Master", "StartTrunkMasterLinks", DebugIdRudp(63),
                               CKelvoConnectionHandler::kConnectService, CKelvoConnectionHandler::kAcceptService, CreateLink,
                               &GetTrunkingLock()});
    return links;
}

} // namespace

void SetTrunkMasterTaskPort(uint16_t port)
{
    g_taskPort.store(port, std::memory_order_release);
}

uint16_t GetTrunkMasterTaskPort()
{
    return g_taskPort.load(std::memory_order_acquire);
}

int StartTrunkMasterLinks(const TrunkMasterLinkSettings& settings)
{
    return Links().Start(settings, GetTrunkMasterTaskPort());
}

void StopTrunkMasterLinks()
{
    Links().Stop();
}

int GetTrunkMasterLinkCount()
{
    return Links().GetCount();
}

CKelvoConnectionHandler* GetTrunkMasterLink(int index)
{
    // A null from the set stays null through the cast, so callers must test the result.
    return static_cast<CKelvoConnectionHandler*>(Links().GetLink(index));
}

CKelvoConnectionHandler* GetActiveTrunkMasterLink()
{
    return static_cast<CKelvoConnectionHandler*>(Links().GetActiveLink());
}

bool IsTrunkMasterConnected()
{
    return Links().IsConnected();
}

void SelectTrunkMasterLinks()
{
    Links().SelectRoles();
}
