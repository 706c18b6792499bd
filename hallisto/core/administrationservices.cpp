#include "hallisto/core/administrationservices.h"

#include "common/debuglog.h"

#include <atomic>
#include <ctime>

namespace {

// The server's own services. Parts of the server that are not built yet answer as an idle server
// would: no clients, no statistics, no SIP registrations, no trunks; requests to them are printed.
class CServerAdministrationServices : public IAdministrationServices {
public:
    void WriteLogLine(std::string_view text) override { DebugPrint("%s", text); }
    void RequestRestart(uint16_t delayMs) override
    {
        DebugPrint("[-]: Server restart in %d ms requested (placeholder)", delayMs);
    }
    int64_t GetServerStartTime() override { return m_startTime; }
    std::string GetActivityLogFileName() override { return {}; }
    std::string GetGraphicsFolder() override { return "Graphics Files"; }
    std::string GetSoundFolder() override { return "Sound Files"; }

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
        return std::vector<uint8_t>(static_cast<size_t>(count) * 80);
    }

    uint8_t GetFailoverStatus() override { return 1; }
    void RequestForcedFailover() override { DebugPrint("[-]: Forced failover requested (placeholder)"); }
    void RestartFailbackTimer() override {}
    void DistributeDebugFilter() override {}

    void RequestSipRestart() override { DebugPrint("[-]: SIP server restart requested (placeholder)"); }
    void RemoveSipClient(int) override {}
    std::vector<uint8_t> CopySipRegistrations() override { return std::vector<uint8_t>(4); }
    TrunkingStatusValues GetTrunkingStatus() override { return {}; }

private:
    const int64_t m_startTime = static_cast<int64_t>(std::time(nullptr));
};

std::atomic<IAdministrationServices*> g_installed{nullptr};

} // namespace

IAdministrationServices& GetAdministrationServices()
{
    static CServerAdministrationServices server;
    IAdministrationServices* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : server;
}

void SetAdministrationServices(IAdministrationServices* services)
{
    g_installed.store(services, std::memory_order_release);
}
