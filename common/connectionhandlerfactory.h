#pragma once
// The handler factory: from the application ID a peer announces, chooses the session's handler,
// the connection's buffer size, whether sessions of that kind are admitted now, and whether the
// server sends the peer keep-alives. The subsystems that own the handlers register them.

#include "common/sessionadmission.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

class CConnectionHandler;
class CConnectionThread;

enum class HandlerKind { Client, Console, FailoverPeer, TallyClient };

/** Which listener accepted a connection. */
enum class ListenerRole { ClientPort, FailoverPort };

struct ApplicationHandler {
    uint32_t applicationId;
    HandlerKind kind;
    uint32_t bufferSize; // bytes of the connection's receive and send buffers
};

/** The factory table's row for an application ID; null for 0 and every ID not in the table. */
const ApplicationHandler* FindApplicationHandler(uint32_t applicationId);

/** Whether the server sends keep-alives to that peer (not to the tally client nor to two old clients). */
bool WantsKeepAlives(uint32_t applicationId, uint32_t packedVersion);

class CConnectionHandlerFactory {
public:
    /** Makes a new handler; null when none can be allocated. */
    using HandlerCreator = std::function<CConnectionHandler*()>;

    explicit CConnectionHandlerFactory(CSessionAdmission& admission = GetSessionAdmission());

    /** How handlers of that kind are made; replaces an earlier creator. */
    void RegisterHandler(HandlerKind kind, HandlerCreator creator);
    /**
     * The server whose failover link the failover listener admits (address in network order); 0
     * pins none, and any server program on the failover port is admitted. Failover peers are
     * refused everywhere else: on the client port and, when pinned, from any other address.
     */
    void SetFailoverPartner(uint32_t address) { m_failoverPartner.store(address, std::memory_order_release); }
    /** The address is the pinned partner's (none is while unpinned). */
    bool IsFailoverPartner(uint32_t address) const
    {
        const uint32_t partner = m_failoverPartner.load(std::memory_order_acquire);
        return partner != 0 && address == partner;
    }

    /**
     * On the connection thread, for a connection without a handler whose application ID is not 0:
     * refuses (closes) the connection, attaches a new handler, or leaves an unknown application
     * without one; then starts the keep-alives the peer gets.
     */
    void CreateHandler(CConnectionThread& connection, ListenerRole role);

private:
    bool IsAdmitted(const ApplicationHandler& application, const CConnectionThread& connection,
                    ListenerRole role) const;
    HandlerCreator GetCreator(HandlerKind kind) const;

    CSessionAdmission& m_admission;
    /** Addresses whose failover links were refused: each is logged once. */
    std::mutex m_refusedPeersLock;
    std::set<uint32_t> m_refusedPeers;
    std::atomic<uint32_t> m_failoverPartner{0};
    mutable std::mutex m_creatorsLock;
    std::array<HandlerCreator, 4> m_creators;
};
