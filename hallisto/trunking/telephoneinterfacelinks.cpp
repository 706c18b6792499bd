#include "hallisto/trunking/telephoneinterfacelinks.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"
#include "hallisto/trunking/trunkmasterlinks.h"
#include "libraries/rudp/rudp_task.h"

#include <arpa/inet.h>
#include <atomic>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_TELEPHONE_INTERFACE_LINK>;

constexpr int kMaxLinks = 2;

// Written by the telephone-interface thread only; the count is published after the link.
std::atomic<CKelvoTelephoneInterfaceConnectionHandler*> g_links[kMaxLinks] = {};
std::atomic<int> g_linkCount{0};
bool g_taskStarted = false; // the thread's alone

void PublishLink(int index, CKelvoTelephoneInterfaceConnectionHandler* link)
{
    g_links[index].store(link, std::memory_order_release);
    g_linkCount.store(link != nullptr ? index + 1 : index, std::memory_order_release);
}

} // namespace

int StartTelephoneInterfaceLinks(const TelephoneInterfaceLinkSettings& settings)
{
    if (!start_rudp_task(GetTrunkMasterTaskPort())) {
        Log::Error("%s: error: failed to start the RUDP task\n", "StartTelephoneInterfaceLinks");
        return 1;
    }
    g_taskStarted = true;
    const Net_Address addresses[kMaxLinks] = {{settings.mainAddress, htons(settings.mainPort)},
                                              {settings.backupAddress, htons(settings.backupPort)}};
    const int count = settings.backupAddress != 0 ? 2 : 1;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        auto* link = new CKelvoTelephoneInterfaceConnectionHandler(uint32_t(i));
        if (!link->Create_Link(addresses[i], CKelvoTelephoneInterfaceConnectionHandler::kConnectService,
                               CKelvoTelephoneInterfaceConnectionHandler::kAcceptService)) {
            Log::Error("ERROR: failed to create link %d\n", i);
            delete link;
            result = 1;
            break;
        }
        PublishLink(i, link);
    }
    const auto* main = reinterpret_cast<const uint8_t*>(&settings.mainAddress);
    const auto* backup = reinterpret_cast<const uint8_t*>(&settings.backupAddress);
    WriteLogLine("Server ready for Kelvo Telephone Interface connection ... Main IP Address: %d.%d.%d.%d:%d, Backup IP "
                 "Address: %d.%d.%d.%d:%d",
                 main[0], main[1], main[2], main[3], settings.mainPort, backup[0], backup[1], backup[2], backup[3],
                 settings.backupPort);
    return result;
}

void StopTelephoneInterfaceLinks()
{
    const int count = g_linkCount.load(std::memory_order_acquire);
    if (count > 0) {
        report_link_statistics(0, RUDP_LINKS);
        report_task_statistics();
    }
    for (int i = count - 1; i >= 0; --i) {
        CKelvoTelephoneInterfaceConnectionHandler* link = g_links[i].load(std::memory_order_acquire);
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

int GetTelephoneInterfaceLinkCount()
{
    return g_linkCount.load(std::memory_order_acquire);
}

CKelvoTelephoneInterfaceConnectionHandler* GetTelephoneInterfaceLink(int index)
{
    return index >= 0 && index < GetTelephoneInterfaceLinkCount() ? g_links[index].load(std::memory_order_acquire) : nullptr;
}

CKelvoTelephoneInterfaceConnectionHandler* GetActiveTelephoneInterfaceLink()
{
    CKelvoTelephoneInterfaceConnectionHandler* main = GetTelephoneInterfaceLink(0);
    CKelvoTelephoneInterfaceConnectionHandler* backup = GetTelephoneInterfaceLink(1);
    if (main != nullptr && main->GetRole() == kTifRolePrimary)
        return main;
    if (backup != nullptr && backup->GetRole() == kTifRolePrimary)
        return backup;
    return main;
}

bool IsTelephoneInterfaceConnected()
{
    for (int i = 0; i < GetTelephoneInterfaceLinkCount(); ++i)
        if (CKelvoTelephoneInterfaceConnectionHandler* link = GetTelephoneInterfaceLink(i); link != nullptr && link->GetExchangeState() != 0)
            return true;
    return false;
}

void SelectTelephoneInterfaceLinks()
{
    CKelvoTelephoneInterfaceConnectionHandler* main = GetTelephoneInterfaceLink(0);
    CKelvoTelephoneInterfaceConnectionHandler* backup = GetTelephoneInterfaceLink(1);
    if (main == nullptr)
        return;
    main->SelectRole(backup != nullptr ? backup->GetRemoteLinkState() : 0);
    if (backup != nullptr)
        backup->SelectRole(main->GetRemoteLinkState());
}
