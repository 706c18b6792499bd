/*
 * Runs the primary's side of the link as a state machine held in m_linkStep. OnConnect resets it,
 * the next OnPoll sends the identification, and the secondary's compatibility request then decides
 * between LINK_RUNNING, LINK_UPDATE_PENDING and LINK_INCOMPATIBLE. While running, OnPoll sends the
 * status by m_statusTimer, and NextTurnDueMs reports when it has to be called again.
 */
#include "hallisto/core/failover/primaryfailoverconnectionhandler.h"

#include "common/applicationcompatibility.h"
#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/debuglog.h"
#include "common/softwareversion.h"
#include "hallisto/core/failover/failovermessages.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/serverconnections.h"

#include <algorithm>
#include <cstring>

void CPrimaryFailoverConnectionHandler::OnConnect()
{
    ConnectLink();
    WriteLogLine("[Failover]: Connection established with Secondary Server @ IP Address: %s", m_remoteName);
    // The handler is reused, so a timer left running by the previous link could hold back the
    // first status by up to 1000 ms.
    m_statusTimer.Stop();
    m_linkStep.store(LINK_SEND_IDENTIFICATION, std::memory_order_release);
}

void CPrimaryFailoverConnectionHandler::OnPoll()
{
    switch (GetLinkStep()) {
    case LINK_SEND_IDENTIFICATION: {
        const ApplicationIdentity identity{APP_ID_HALLISTO, ServerSoftwareVersion().Pack()};
        Queue(APPLICATION_ID, 0, &identity, sizeof identity);
        // Leaving the step at once makes the identification go out once per connection; further
        // polls do nothing until a message moves the step.
        m_linkStep.store(LINK_WAIT_FOR_COMPATIBILITY, std::memory_order_release);
        break;
    }
    case LINK_RUNNING:
        // An inactive timer counts as expired: the first status goes out at once.
        if (m_statusTimer.IsExpired()) {
            QueueStatus(FAILOVER_STATUS);
            m_statusTimer.Start(kStatusIntervalMs);
        }
        break;
    default:
        break;
    }
}

uint32_t CPrimaryFailoverConnectionHandler::NextTurnDueMs() const
{
    const uint32_t link = CFailoverConnectionHandler::NextTurnDueMs();
    switch (GetLinkStep()) {
    case LINK_SEND_IDENTIFICATION:
        return 0;
    case LINK_RUNNING:
        // With 300 ms left on the status timer and 800 ms on the link's own turn, the result is
        // 300.
        return std::min(link, m_statusTimer.Remaining());
    default:
        return link;
    }
}

void CPrimaryFailoverConnectionHandler::OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload,
                                                  uint32_t length)
{
    switch (messageId) {
    case APPLICATION_COMPATIBILITY_REQUEST:
        HandleCompatibilityRequest(payload, length);
        return;
    case APPLICATION_INFO_REQUEST: {
        ApplicationInfoRequest request{};
        if (payload)
            std::memcpy(&request, payload, std::min<size_t>(length, sizeof request));
        DebugPrint("[-]: Received APPLICATION_INFO_REQUEST (App ID: 0x%08x)", request.applicationId);
        // Taken from whatever step the link is in, so one held at LINK_UPDATE_PENDING starts its
        // status reports here.
        m_linkStep.store(LINK_RUNNING, std::memory_order_release);
        return;
    }
    case FAILOVER_STATUS_RESPONSE:
    case FAILOVER_STATUS:
        TakeRemoteStatus(payload, length);
        return;
    default:
        CFailoverConnectionHandler::OnMessage(messageId, parameter, payload, length);
        return;
    }
}

void CPrimaryFailoverConnectionHandler::HandleCompatibilityRequest(const uint8_t* payload, uint32_t length)
{
    // Zeroed first, since a short payload fills only its leading bytes and a missing one none.
    ApplicationIdentity identity{};
    if (payload)
        std::memcpy(&identity, payload, std::min<size_t>(length, sizeof identity));
    // The connection has answered it already; the link goes on only with a usable secondary.
    if (GetApplicationUpdateCatalogue().IsUpdateAvailable(identity.applicationId, identity.version)) {
        m_linkStep.store(LINK_UPDATE_PENDING, std::memory_order_release);
        return;
    }
    // Reached only when no update is on offer: an available update takes precedence, whatever this
    // check would say.
    if (IsApplicationVersionCompatible(identity.applicationId, identity.version)) {
        m_linkStep.store(LINK_RUNNING, std::memory_order_release);
        return;
    }
    CSoftwareVersion version;
    version.Decode(identity.version);
    WriteLogLine("[Failover]: Secondary Server is not compatible ... Version %s", version.Format());
    RequestClose();
    // In this step OnPoll queues nothing more while the requested close is carried out.
    m_linkStep.store(LINK_INCOMPATIBLE, std::memory_order_release);
}

void CPrimaryFailoverConnectionHandler::OnDisconnect()
{
    WriteLogLine("[Failover]: Connection lost with Secondary Server");
    DisconnectLink();
}
