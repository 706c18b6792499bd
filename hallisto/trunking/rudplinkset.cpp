/*
 * Brings up one or two links to a peer in index order and takes them down in reverse, so the
 * published links fill the slots from 0 without a gap. Start publishes a link only once
 * Create_Link has succeeded, and every lookup goes through GetLink, which checks the index against
 * the published count. The role calls keep no state here: they work from what each link holds
 * about itself.
 */
#include "hallisto/trunking/rudplinkset.h"

#include "common/debuglog.h"
#include "hallisto/core/mainwindow.h"
#include "libraries/rudp/rudp_task.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

std::string AddressText(uint32_t address, uint16_t port)
{
    // The address is in network order, so its bytes in memory already stand in dotted order on any
    // host; the port is expected in host order.
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    return FormatText("%d.%d.%d.%d:%d", bytes[0], bytes[1], bytes[2], bytes[3], port);
}

} // namespace

void CRudpLinkSet::Publish(int index, CRudpLinkHandler* link)
{
    // Stays an empty lock, which releases nothing, when the set has no publish lock.
    std::unique_lock<std::mutex> lock;
    if (m_description.publishLock != nullptr)
        lock = std::unique_lock<std::mutex>(*m_description.publishLock);
    m_links[index].store(link, std::memory_order_release);
    // Stored after the link, so a reader that sees the larger count also finds the pointer.
    // Unpublishing link 1 leaves a count of 1, unpublishing link 0 a count of 0.
    m_count.store(link != nullptr ? index + 1 : index, std::memory_order_release);
}

int CRudpLinkSet::Start(const RudpLinkSettings& settings, uint16_t taskPort)
{
    const uint32_t debugId = m_description.debugId;
    if (!start_rudp_task(taskPort)) {
        DebugPrintError(GetDebugFilter(), debugId, "%s: error: failed to start the RUDP task\n", m_description.startName);
        return 1;
    }
    m_taskStarted = true;
    // The settings hold addresses in network order but ports in host order, so only the ports are
    // converted.
    const Net_Address addresses[kMaxLinks] = {{settings.mainAddress, htons(settings.mainPort)},
                                              {settings.backupAddress, htons(settings.backupPort)}};
    const int count = settings.backupAddress != 0 ? 2 : 1;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        CRudpLinkHandler* link = m_description.createLink(uint32_t(i));
        // A link that fails here was never published, so it is deleted on the spot. A main link
        // created before it stays up until Stop.
        if (!link->Create_Link(addresses[i], m_description.connectService, m_description.acceptService)) {
            DebugPrintError(GetDebugFilter(), debugId, "ERROR: failed to create link %d\n", i);
            delete link;
            result = 1;
            break;
        }
        Publish(i, link);
    }
    WriteLogLine("Server ready for %s connection ... Main IP Address: %s, Backup IP Address: %s", m_description.peerName,
                 AddressText(settings.mainAddress, settings.mainPort), AddressText(settings.backupAddress, settings.backupPort));
    return result;
}

void CRudpLinkSet::Stop()
{
    // Read once, because Publish lowers the count as the loop below goes. After a failed start or
    // a second call it is 0 and the loop does nothing.
    const int count = GetCount();
    if (count > 0) {
        report_link_statistics(0, RUDP_LINKS);
        report_task_statistics();
    }
    for (int i = count - 1; i >= 0; --i) {
        CRudpLinkHandler* link = m_links[i].load(std::memory_order_acquire);
        // Unpublished before it is destroyed, so that GetLink stops handing it out first.
        Publish(i, nullptr);
        if (link != nullptr && !link->Destroy_Link())
            DebugPrintError(GetDebugFilter(), m_description.debugId, "RUDP internal error: links [link_count]->Destroy_Link ()");
        delete link;
    }
    if (m_taskStarted) {
        stop_rudp_task();
        m_taskStarted = false;
    }
}

CRudpLinkHandler* CRudpLinkSet::GetLink(int index) const
{
    return index >= 0 && index < GetCount() ? m_links[index].load(std::memory_order_acquire) : nullptr;
}

CRudpLinkHandler* CRudpLinkSet::GetActiveLink() const
{
    CRudpLinkHandler* main = GetLink(0);
    CRudpLinkHandler* backup = GetLink(1);
    if (main != nullptr && main->GetRole() == kLinkRolePrimary)
        return main;
    if (backup != nullptr && backup->GetRole() == kLinkRolePrimary)
        return backup;
    return main;
}

bool CRudpLinkSet::IsConnected() const
{
    for (int i = 0; i < GetCount(); ++i)
        if (CRudpLinkHandler* link = GetLink(i); link != nullptr && link->GetExchangeState() != 0)
            return true;
    return false;
}

void CRudpLinkSet::SelectRoles() const
{
    CRudpLinkHandler* main = GetLink(0);
    CRudpLinkHandler* backup = GetLink(1);
    if (main == nullptr)
        return;
    // Without a backup the main link is told the same as when the peer has said nothing of the
    // other link.
    main->SelectRole(backup != nullptr ? backup->GetRemoteLinkState() : kRemoteLinkStateNone);
    if (backup != nullptr)
        backup->SelectRole(main->GetRemoteLinkState());
}
