#pragma once
// One link to the trunk master (the main link, 0, or the backup link, 1): the start-up exchange
// that announces this server as a matrix, the choice of the link that carries traffic, and the
// dispatcher of the trunk master's messages, which runs on the link library's task thread.

#include "hallisto/trunking/rudplinkhandler.h"

#include <atomic>
#include <cstdint>

/** What the trunk master last said of a link: nothing yet (kRemoteLinkStateNone), its primary, anything else. */
constexpr uint32_t kRemoteLinkStatePrimary = 1;
constexpr uint32_t kRemoteLinkStateOther = 2;

/** The outcome of the role rule for one link. */
struct RoleDecision {
    uint32_t role;
    bool restartExchange; // exchange state := 1 (only for a link that is up)
    bool switched;
};
/**
 * The role rule: a link the trunk master calls primary becomes primary unless both are called so;
 * a link whose other link is called primary becomes secondary. A link that is down changes only
 * its role: its exchange restarts when it comes up.
 */
RoleDecision ApplyRoleRule(uint32_t ownRemoteState, uint32_t otherRemoteState, uint32_t role, bool up);

class CKelvoConnectionHandler : public CRudpLinkHandler {
public:
    static constexpr uint32_t kConnectService = 254;
    static constexpr uint32_t kAcceptService = 239;

    explicit CKelvoConnectionHandler(uint32_t linkNumber);

    /** The role rule for this link; takes the link library's lock (never hold the trunking lock). */
    void SelectRole(uint32_t otherRemoteState) override;

    /** The trunk master supports 255 matrices / accepts out-of-service trunks. */
    bool Supports255Matrices() const { return m_matrices255.load(std::memory_order_acquire); }
    bool AcceptsOutOfServiceTrunks() const { return m_outOfServiceTrunks.load(std::memory_order_acquire); }

    /** Queues a message and writes nothing else; the callers log their sending lines. */
    bool Send(uint8_t messageId, const std::vector<uint8_t>& payload) { return QueueMessage(messageId, payload); }

protected:
    void ProcessMessage(uint8_t messageId, const uint8_t* payload, size_t size) override;
    void ProcessExchangeState() override;
    void OnLinkUp() override;

private:
    void ProcessTalkingMatrices(const uint8_t* payload, size_t size);
    void ProcessTrunkMasterOptions(const uint8_t* payload, size_t size);
    void ProcessMatrixNames468(const uint8_t* payload, size_t size);
    void ProcessChallenge(const uint8_t* payload, size_t size);
    void ProcessEthernetLinkState(const uint8_t* payload, size_t size);
    void ProcessIntercomGroupsExtended(const uint8_t* payload, size_t size);
    void ProcessLoggedOnly(uint8_t messageId, const uint8_t* payload, size_t size);
    void SendStartUpMessages();

    char m_localMatrixName[4] = {' ', ' ', ' ', ' '};
    uint8_t m_talkingMatrices[32] = {};
    std::atomic<bool> m_matrices255{false};
    std::atomic<bool> m_outOfServiceTrunks{false};
};
