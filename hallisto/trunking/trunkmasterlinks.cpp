#include "hallisto/trunking/trunkmasterlinks.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/trunkinglock.h"
#include "libraries/rudp/rudp_task.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

using Log = ComponentDebugLog<DebugIdRudp(63)>;

constexpr int kMaxLinks = 2;

// Written by the trunking thread under the trunking lock; read by it freely and by others under the lock.
CKelvoConnectionHandler* g_links[kMaxLinks] = {};
std::atomic<int> g_linkCount{0};
bool g_taskStarted = false; // the trunking thread's alone
std::atomic<uint16_t> g_taskPort{27415};

void PublishLink(int index, CKelvoConnectionHandler* link)
{
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    g_links[index] = link;
    g_linkCount.store(link != nullptr ? index + 1 : index, std::memory_order_release);
}

std::string AddressText(uint32_t address, uint16_t port)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    return FormatText("%d.%d.%d.%d:%d", bytes[0], bytes[1], bytes[2], bytes[3], port);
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
    if (!start_rudp_task(GetTrunkMasterTaskPort())) {
        Log::Error("%s: error: failed to start the RUDP task\n", "StartTrunkMasterLinks");
        return 1;
    }
    g_taskStarted = true;
    const Net_Address addresses[kMaxLinks] = {{settings.mainAddress, htons(settings.mainPort)},
                                              {settings.backupAddress, htons(settings.backupPort)}};
    const int count = settings.backupAddress != 0 ? 2 : 1;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        auto* link = new CKelvoConnectionHandler(uint32_t(i));
        if (!link->Create_Link(addresses[i], CKelvoConnectionHandler::kConnectService, CKelvoConnectionHandler::kAcceptService)) {
            Log::Error("ERROR: failed to create link %d\n", i);
            delete link;
            result = 1;
            break;
        }
        PublishLink(i, link);
    }
    WriteLogLine("Server ready for Kelvo Trunk Master connection ... Main IP Address: %s, Backup IP Address: %s",
                 AddressText(settings.mainAddress, settings.mainPort), AddressText(settings.backupAddress, settings.backupPort));
    return result;
}

void StopTrunkMasterLinks()
{
    const int count = g_linkCount.load(std::memory_order_acquire);
    if (count > 0) {
        report_link_statistics(0, RUDP_LINKS);
        report_task_statistics();
    }
    for (int i = count - 1; i >= 0; --i) {
        CKelvoConnectionHandler* link = g_links[i];
        PublishLink(i, nullptr);
        if (link != nullptr && !link->Destroy_Link())
            Log::Error("RUDP internal error: links [link_count]->Destroy_Link ()");
        delete link;
    }
    if (g_taskStarted) {
        stop_rudp_task();
        g_taskStarted = false;
    }
}

int GetTrunkMasterLinkCount()
{
    return g_linkCount.load(std::memory_order_acquire);
}

CKelvoConnectionHandler* GetTrunkMasterLink(int index)
{
    return index >= 0 && index < GetTrunkMasterLinkCount() ? g_links[index] : nullptr;
}

CKelvoConnectionHandler* GetActiveTrunkMasterLink()
{
    CKelvoConnectionHandler* main = GetTrunkMasterLink(0);
    CKelvoConnectionHandler* backup = GetTrunkMasterLink(1);
    if (main != nullptr && main->GetRole() == kLinkRolePrimary)
        return main;
    if (backup != nullptr && backup->GetRole() == kLinkRolePrimary)
        return backup;
    return main;
}

bool IsTrunkMasterConnected()
{
    for (int i = 0; i < GetTrunkMasterLinkCount(); ++i)
        if (g_links[i] != nullptr && g_links[i]->GetExchangeState() != 0)
            return true;
    return false;
}

void SelectTrunkMasterLinks()
{
    CKelvoConnectionHandler* main = GetTrunkMasterLink(0);
    CKelvoConnectionHandler* backup = GetTrunkMasterLink(1);
    if (main == nullptr)
        return;
    main->SelectRole(backup != nullptr ? backup->GetRemoteLinkState() : kRemoteLinkStateNone);
    if (backup != nullptr)
        backup->SelectRole(main->GetRemoteLinkState());
}
