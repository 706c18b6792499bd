#pragma once
// A reliable-UDP link that carries one-byte message IDs after the link header: the receive loop
// that hands each message to ProcessMessage, a 1000-entry transmit queue emptied one message per
// task turn, the link events, and a numbered exchange state that link-up sets to 1 and link-down
// to 0. Messages of the start-up exchange wait in a queue of their own that is sent first, so that
// traffic queued by other threads the moment the link came up never holds them back or crowds
// them out of a full queue. Each link has a role (the primary carries traffic) chosen by its own
// rule from what the peer last said of it and of the other link. The trunk-master and
// telephone-interface links derive from it. Every virtual operation runs on the link library's
// task thread under the library lock; the exchange state, role and remote link state may be read
// from any thread and are changed only under that lock.

#include "common/messagequeue.h"
#include "hallisto/trunking/peerlograte.h"
#include "libraries/rudp/rudp.h"

#include <atomic>
#include <cstdint>
#include <vector>

/** Roles of a link: the primary carries traffic. */
constexpr uint32_t kLinkRolePrimary = 1;
constexpr uint32_t kLinkRoleSecondary = 2;
/** What the peer last said of a link: nothing yet (also after link-down). */
constexpr uint32_t kRemoteLinkStateNone = 0;

class CRudpLinkHandler : public RUDP<3> {
public:
    static constexpr uint16_t kTransmitQueueEntries = 1000;

    /** debugId: the component's ID for the link events and errors. */
    CRudpLinkHandler(uint32_t linkNumber, uint32_t debugId, uint32_t role);
    ~CRudpLinkHandler() override;

    uint32_t GetLinkNumber() const { return m_linkNumber; }
    uint32_t GetExchangeState() const { return m_exchangeState.load(std::memory_order_acquire); }
    /** Under the library lock (the task thread, or a caller holding Executive_Lock). */
    void SetExchangeState(uint32_t state) { m_exchangeState.store(state, std::memory_order_release); }

    uint32_t GetRole() const { return m_role.load(std::memory_order_acquire); }
    uint32_t GetRemoteLinkState() const { return m_remoteLinkState.load(std::memory_order_acquire); }
    /** The role rule for this link, given what the peer last said of the other link; takes the library lock. */
    virtual void SelectRole(uint32_t otherRemoteState) = 0;

    /**
     * Queues a copy of a message for sending; false (nothing queued) while the link is down or when
     * 1000 messages wait (logged by the queue). Safe from any thread.
     */
    bool QueueMessage(uint8_t messageId, const std::vector<uint8_t>& payload);
    /** Messages waiting to be sent. */
    uint32_t QueuedMessages() const { return m_startUpQueue.GetCount() + m_transmitQueue.GetCount(); }
    /** The log lines this link's peer provokes, held back per kind. */
    CPeerLogRates& PeerLogRates() { return m_peerLogRates; }

protected:
    /** One received message: its ID and payload, on the task thread. */
    virtual void ProcessMessage(uint8_t messageId, const uint8_t* payload, size_t size) = 0;
    /** The start-up exchange for the current exchange state; called only while the link is up. */
    virtual void ProcessExchangeState() = 0;

    void OnLinkDown() override;
    void OnLinkUp() override;
    void OnReceive() override;
    bool OnReceiveTimeout() override;
    void OnTransmitReady() override;
    bool OnTransmitTimeout() override;
    void ProcessState() override;
    void ProcessStateless() override;

    void SetRole(uint32_t role) { m_role.store(role, std::memory_order_release); }
    void SetRemoteLinkState(uint32_t state) { m_remoteLinkState.store(state, std::memory_order_release); }

    /** While one lives on the task thread, what this link queues belongs to its start-up exchange. */
    class StartUpMessages {
    public:
        explicit StartUpMessages(const CRudpLinkHandler& link);
        ~StartUpMessages();
        StartUpMessages(const StartUpMessages&) = delete;
        StartUpMessages& operator=(const StartUpMessages&) = delete;

    private:
        const CRudpLinkHandler* m_previous;
    };

    uint32_t m_debugId;

private:
    void ReleaseHeldBuffer();
    void SendFront(CMessageQueue& queue);

    // Received messages are held at least this long before dispatch; always 0 ticks.
    uint32_t m_processingDelay = 0;
    RUDP_Buffer* m_rx_buffer = nullptr;
    Timeout m_processing_tout;
    const uint32_t m_linkNumber;
    CMessageQueue m_startUpQueue{kTransmitQueueEntries};
    CMessageQueue m_transmitQueue{kTransmitQueueEntries};
    std::atomic<uint32_t> m_exchangeState{0};
    std::atomic<uint32_t> m_role;
    std::atomic<uint32_t> m_remoteLinkState{kRemoteLinkStateNone};
    CPeerLogRates m_peerLogRates;
};
