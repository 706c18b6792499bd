/*
 * Gives administration code one way to reach the server. GetAdministrationServices returns the
 * implementation installed through SetAdministrationServices, or a built-in one when none is
 * installed. The built-in one forwards logging, restart, start time and folder requests to the
 * application code, takes the failover status from the failover thread and gives fixed answers
 * elsewhere.
 */
#include "hallisto/core/administrationservices.h"

#include "common/debuglog.h"
#include "hallisto/core/administrationmessages.h"
#include "hallisto/core/application.h"
#include "hallisto/core/failoverthread.h"
#include "hallisto/core/mainwindow.h"

#include <atomic>

namespace {

/** Failover status without a failover thread: no secondary configured. */
constexpr uint8_t kFailoverStatusUnconfigured = 1;

// The server's own services. Parts of the server that are not built yet answer as an idle server
// would: no clients, no statistics, no SIP registrations, no trunks; requests to them are printed.
class CServerAdministrationServices : public IAdministrationServices {
public:
    void WriteLogLine(std::string_view text) override { WriteLogText(text); }
    // Only stores the request and wakes the application thread, which may still refuse it while
    // configuration changes cannot be saved; the caller is not told.
    void RequestRestart(uint16_t delayMs) override { GetApplication().RequestRestart(delayMs); }
    // The leading :: picks the global function; without it the method would call itself without
    // end.
    int64_t GetServerStartTime() override { return ::GetServerStartTime(); }
    std::string GetActivityLogFileName() override { return ::GetActivityLogFileName(); }
    std::string GetGraphicsFolder() override { return GetApplication().GetGraphicsFolder(); }
    std::string GetSoundFolder() override { return GetApplication().GetSoundFolder(); }

    bool IsClientLoggedIn(int) override { return false; }
    bool HasAudioRings(int) override { return true; }
    void CreateAudioRings(int) override {}
    void DestroyAudioRingsAfterLogout(int) override {}
    void RequestListenRefresh(int) override {}
    std::vector<int> GetOnlineClients() override { return {}; }
    uint32_t GetClientSoftwareVersion(int) override { return 0; }
    bool SendToClient(int, uint16_t, uint16_t, const void*, int32_t) override { return false; }
    uint16_t GetConnectedClientCount() override { return 0; }
    void CountClientsWithAudio(uint16_t& receiving, uint16_t& sending) override { receiving = sending = 0; }

    void ResetClientStatistics(int) override {}
    std::vector<uint8_t> CopyClientStatistics(int count) override
    {
        // The bytes are value-initialized, so 3 clients give 3 zeroed records. The count must not
        // be negative: the cast would make it a huge size.
        return std::vector<uint8_t>(static_cast<size_t>(count) * kClientStatisticsRecordBytes);
    }

    uint8_t GetFailoverStatus() override
    {
        // Looked up on each call, as a restart deletes the thread and creates it anew.
        const CFailoverThread* failover = GetFailoverThread();
        return failover ? failover->GetFailoverStatus() : kFailoverStatusUnconfigured;
    }
    void RequestForcedFailover() override
    {
        DebugPrint("[-]: Forced failover not requested (placeholder: the failover link is not built yet)");
    }
    void RestartFailbackTimer() override {}
    // The failover link, which would also send the filter to a STANDBY peer, is not built yet.
    void DistributeDebugFilter() override { MarkDebugFilterChanged(); }

    void RequestSipRestart() override
    {
        DebugPrint("[-]: SIP server restart not requested (placeholder: SIP telephony is not built yet)");
    }
    void RemoveSipClient(int) override {}
    // Four zero bytes; braces instead of parentheses would give one byte of value 4.
    std::vector<uint8_t> CopySipRegistrations() override { return std::vector<uint8_t>(4); }
    TrunkingStatusValues GetTrunkingStatus() override { return {}; }
};

// Not owned; null selects the built-in services.
std::atomic<IAdministrationServices*> g_installed{nullptr};

} // namespace

IAdministrationServices& GetAdministrationServices()
{
    static CServerAdministrationServices server;
    // Pairs with the release store, so a thread that sees the pointer also sees the object set up
    // before it was installed.
    IAdministrationServices* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : server;
}

// Null brings back the built-in services. References handed out earlier still point to the
// previous object, which must outlive their use.
void SetAdministrationServices(IAdministrationServices* services)
{
    g_installed.store(services, std::memory_order_release);
}
