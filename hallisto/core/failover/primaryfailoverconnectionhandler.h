#pragma once
// The primary's end of the failover link, owned by the primary's failover thread and reused for
// every connection: it identifies this server, checks the secondary's version and then sends its
// failover state every second.

#include "common/intervaltimer.h"
#include "hallisto/core/failover/failoverconnectionhandler.h"

#include <atomic>

class CPrimaryFailoverConnectionHandler : public CFailoverConnectionHandler {
public:
    static constexpr uint32_t kStatusIntervalMs = 1000;

    enum LinkStep : uint8_t {
        LINK_SEND_IDENTIFICATION = 0,
        LINK_WAIT_FOR_COMPATIBILITY = 1,
        LINK_UPDATE_PENDING = 2,
        LINK_RUNNING = 3,
        LINK_INCOMPATIBLE = 4,
    };

    void OnConnect() override;
    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    void OnPoll() override;
    /** The next status report while running, or the link's own turn; at once while the identification is due. */
    uint32_t NextTurnDueMs() const override;
    void OnDisconnect() override;

    LinkStep GetLinkStep() const { return m_linkStep.load(std::memory_order_acquire); }

private:
    void HandleCompatibilityRequest(const uint8_t* payload, uint32_t length);

    CIntervalTimer m_statusTimer;
    std::atomic<LinkStep> m_linkStep{LINK_SEND_IDENTIFICATION};
};
