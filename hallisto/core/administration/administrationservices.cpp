/*
 * Carries the administration sessions' requests to the application object, the client ports, the
 * client statistics, the failover thread and the SIP and trunk seams. The forwarding object keeps
 * no state: client ports and the failover thread are looked up again at each call, and an absent
 * one gives a neutral answer or drops the request. Callers reach the object through
 * GetAdministrationServices, which prefers one installed by SetAdministrationServices; the atomic
 * pointer between these two functions is what threads share here.
 */
#include "hallisto/core/administration/administrationservices.h"

#include "common/debuglog.h"
#include "common/administrationmessages.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/failover/failoverthread.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/serviceseams.h"

#include <atomic>

namespace {

/** Failover status without a failover thread: no secondary configured. */
constexpr uint8_t kFailoverStatusUnconfigured = 1;

// The server's own services. Parts of the server that are not built yet answer as an idle server
// would: no trunks; requests to them are printed.
class CServerAdministrationServices : public IAdministrationServices {
public:
    void WriteLogLine(std::string_view text) override { WriteLogText(text); }
    void RequestRestart(uint16_t delayMs) override { GetApplication().RequestRestart(delayMs); }
    bool RequestRestartAndAwaitVerdict(uint16_t delayMs) override
    {
        return GetApplication().RequestRestartAndAwaitVerdict(delayMs);
    }
    // The leading `::` selects the global function of the same name; without it the call would
    // find this method and recurse without end.
    int64_t GetServerStartTime() override { return ::GetServerStartTime(); }
    std::string GetActivityLogFileName() override { return ::GetActivityLogFileName(); }
    std::string GetGraphicsFolder() override { return GetApplication().GetGraphicsFolder(); }
    std::string GetSoundFolder() override { return GetApplication().GetSoundFolder(); }

    bool IsClientLoggedIn(int client) override
    {
        const CClientPort* port = GetClientPort(client);
        return port && port->IsLoggedIn();
    }
    bool HasAudioRings(int client) override
    {
        // A missing port answers true, unlike in the other queries: there is nothing to create
        // rings on, and CreateAudioRings would do nothing for such a client.
        const CClientPort* port = GetClientPort(client);
        return !port || port->AreAudioRingsCreated();
    }
    void CreateAudioRings(int client) override
    {
        // The port installs its rings between two mixer cycles.
        if (CClientPort* port = GetClientPort(client))
            port->CreateAudioRings();
    }
    void DestroyAudioRingsAfterLogout(int client) override
    {
        if (CClientPort* port = GetClientPort(client))
            port->DestroyAudioRingsAfterLogout();
    }
    void RequestListenRefresh(int client) override
    {
        if (CClientPort* port = GetClientPort(client))
            port->MarkListenChanged();
    }
    std::vector<int> GetOnlineClients() override
    {
        // The walk runs over a copy, so logins and logouts during the loop cannot change the set
        // under it.
        const CBitSet online = ::GetOnlineClients().Copy();
        std::vector<int> clients;
        // The loop has no step of its own: NextSet moves `client` to the next set bit. Starting at
        // -1 lets client 0 be found; bits 0 and 3 give {0, 3}.
        for (int16_t client = -1; online.NextSet(client) >= 0;)
            clients.push_back(client);
        return clients;
    }
    uint32_t GetClientSoftwareVersion(int client) override
    {
        const CClientPort* port = GetClientPort(client);
        return port ? port->GetPackedVersion() : 0;
    }
    bool SendToClient(int client, uint16_t messageId, uint16_t parameter, const void* data, int32_t length) override
    {
        CClientPort* port = GetClientPort(client);
        // False means either that the client has no port or that PushCopy reported false; the
        // caller cannot tell which.
        return port && port->GetQueue().PushCopy(messageId, parameter, data, length);
    }
    uint16_t GetConnectedClientCount() override { return ::GetConnectedClientCount(); }
    void CountClientsWithAudio(uint16_t& receiving, uint16_t& sending) override
    {
        // Both counters belong to the caller and are only incremented below, so they must be
        // cleared first.
        receiving = sending = 0;
        // Inside the class this name is the method above, which gives a vector of indexes, not the
        // global bit set.
        for (int client : GetOnlineClients()) {
            const CClientPort* port = GetClientPort(client);
            // The indexes come from a copy, so a listed client may have no port by now; it is
            // skipped.
            if (!port)
                continue;
            // The two directions are judged apart: one client may add to both counts, to one or to
            // neither. A client without rings has null pointers here.
            if (port->GetReceiveRing() && !port->GetReceiveRing()->IsWaitingForPrefill())
                ++receiving;
            if (port->GetSendRing() && !port->GetSendRing()->IsWaitingForPrefill())
                ++sending;
        }
    }

    void ResetClientStatistics(int client) override { GetClientStatistics().ResetClientStatistics(client); }
    std::vector<uint8_t> CopyClientStatistics(int count) override
    {
        std::vector<uint8_t> block = GetClientStatistics().CopyBlock(static_cast<uint32_t>(count));
        // Fixes the reply's length whatever CopyBlock returned: a longer block is cut, a shorter
        // one is filled up with zero bytes. With 80-byte records, a count of 3 gives the head plus
        // 240 bytes.
        block.resize(offsetof(ClientStatisticsBlock, records) + static_cast<size_t>(count) * sizeof(ClientStatisticsRecord));
        return block;
    }

    uint8_t GetFailoverStatus() override
    {
        const CFailoverThread* failover = GetFailoverThread();
        return failover ? failover->GetFailoverStatus() : kFailoverStatusUnconfigured;
    }
    void RequestForcedFailover() override
    {
        if (CFailoverThread* failover = GetFailoverThread())
            failover->RequestForce();
    }
    void RestartFailbackTimer() override
    {
        if (CFailoverThread* failover = GetFailoverThread())
            failover->RestartFailbackTimer();
    }
    void DistributeDebugFilter() override
    {
        // Marked before and apart from the failover test, so the change is announced even when
        // there is no peer to send to.
        MarkDebugFilterChanged();
        CFailoverThread* failover = GetFailoverThread();
        if (failover && failover->GetLocalState() == FAILOVER_STATE_ACTIVE &&
            failover->GetRemoteState() == FAILOVER_STATE_STANDBY)
            failover->RequestDebugFilterSend();
    }

    void RequestSipRestart() override { GetSipSeam().requestRestart(); }
    void RemoveSipClient(int client) override { GetSipSeam().removeClient(client); }
    std::vector<uint8_t> CopySipRegistrations() override { return GetSipSeam().copyRegistrations(); }
    TrunkingStatusValues GetTrunkingStatus() override
    {
        // Starts from the structure's defaults (both status values 1, the numbers 0), which remain
        // in any field the seam does not fill.
        TrunkingStatusValues values;
        GetTrunkSeam().fillTrunkingStatus(values);
        return values;
    }
};

// Not owned. Null means that the server's own services are in force.
std::atomic<IAdministrationServices*> g_installed{nullptr};

} // namespace

IAdministrationServices& GetAdministrationServices()
{
    static CServerAdministrationServices server;
    // The acquire load pairs with the release store in SetAdministrationServices: a thread that
    // sees the pointer also sees the object as it was set up before installation.
    IAdministrationServices* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : server;
}

// The installed object must outlive its use. A reference fetched earlier from
// GetAdministrationServices still leads to the previous object after a change.
void SetAdministrationServices(IAdministrationServices* services)
{
    g_installed.store(services, std::memory_order_release);
}
