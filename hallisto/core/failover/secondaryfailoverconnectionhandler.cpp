/*
 * Answers the primary's handshake and status reports. It keeps no step of its own: each reply is
 * triggered by the message that arrives, from identification through compatibility verdict to
 * status. Link up and link down are passed to the failover thread through ReportFailoverLink,
 * while remote states go through TakeRemoteStatus.
 */
#include "hallisto/core/failover/secondaryfailoverconnectionhandler.h"

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/debuglog.h"
#include "common/softwareversion.h"
#include "hallisto/core/failover/failovermessages.h"
#include "hallisto/core/failover/failoverthread.h"
#include "hallisto/core/mainwindow.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

/** Primaries older than this cannot serve a secondary of this version. */
constexpr uint16_t kOldestPrimaryMajor = 3, kOldestPrimaryMinor = 0, kOldestPrimarySub = 0, kOldestPrimaryBuild = 368;

} // namespace

void CSecondaryFailoverConnectionHandler::OnConnect()
{
    ConnectLink();
    WriteLogLine("[Failover]: Connection established with Primary Server @ IP Address: %s", m_remoteName);
    // Must be paired with the report in OnDisconnect, because the failover thread counts links
    // rather than keeping a flag.
    ReportFailoverLink(true);
}

void CSecondaryFailoverConnectionHandler::OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload,
                                                    uint32_t length)
{
    switch (messageId) {
    case APPLICATION_ID: {
        DebugPrint("[Failover]: Received APPLICATION_ID");
        // The primary's identification is answered with this server's own identity, which the
        // primary uses to judge the version.
        const ApplicationIdentity identity{APP_ID_HALLISTO, ServerSoftwareVersion().Pack()};
        Queue(APPLICATION_COMPATIBILITY_REQUEST, 0, &identity, sizeof identity);
        return;
    }
    case APPLICATION_COMPATIBILITY_RESPONSE:
        HandleCompatibilityResponse(payload, length);
        return;
    case FAILOVER_STATUS:
        // Answered with the state held when the report came; the failover thread that the report
        // wakes may change it at once, and the primary hears of that with its next report.
        QueueStatus(FAILOVER_STATUS_RESPONSE);
        TakeRemoteStatus(payload, length);
        return;
    default:
        CFailoverConnectionHandler::OnMessage(messageId, parameter, payload, length);
        return;
    }
}

// Closes the link on a bad verdict and otherwise does nothing, leaving it open for the primary's
// status reports.
void CSecondaryFailoverConnectionHandler::HandleCompatibilityResponse(const uint8_t* payload, uint32_t length)
{
    // With no payload both flags stay 0, which the check below treats as a refusal.
    ApplicationCompatibilityResponse response{};
    if (payload)
        std::memcpy(&response, payload, std::min<size_t>(length, sizeof response));
    DebugPrint("[Failover]: Received APPLICATION_COMPATIBILITY_RESPONSE (Compatible: %d, Update Available: %d)",
               response.compatible, response.updateAvailable);
    CSoftwareVersion version;
    version.Decode(response.serverVersion);
    const bool tooOld = version.IsOlderThan(kOldestPrimaryMajor, kOldestPrimaryMinor, kOldestPrimarySub, kOldestPrimaryBuild);
    if (tooOld || (response.updateAvailable != 1 && response.compatible == 0)) {
        WriteLogLine("[Failover]: Primary Server is not compatible ... Version %s", version.Format());
        RequestClose();
    }
}

void CSecondaryFailoverConnectionHandler::OnDisconnect()
{
    ReportFailoverLink(false);
    WriteLogLine("[Failover]: Connection lost with Primary Server");
    DisconnectLink();
}

void RegisterFailoverConnectionHandler(CConnectionHandlerFactory& factory)
{
    // The nothrow form hands the factory a null pointer when memory runs out, instead of throwing
    // through it.
    factory.RegisterHandler(HandlerKind::FailoverPeer,
                            []() -> CConnectionHandler* { return new (std::nothrow) CSecondaryFailoverConnectionHandler(); });
}
