#pragma once
// The one budget of open connections that every service accepting them draws from (panels,
// consoles and tally sessions, HTTP, WebSocket, RTSP, SIP over TCP): all of them together stay
// well under the process's descriptor limit, and no address (a PeerAddressKey) holds more of one
// service's connections than that service's cap, so a peer that opens connections without end
// cannot take the descriptors the others need. A full budget is no lockout, and no stranger can
// turn it against a logged-in user (CFairShareCap): connections that have not logged in may hold
// all but a reserve kept for those that have, and a newcomer ends the oldest of them that has not
// logged in, from any address; logged-in connections are never ended for it.

#include "common/fairsharecap.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

/** The services whose connections are counted per address apart. */
enum class ConnectionKind { ClientData, Web, WebSocket, Rtsp, Sip };

class CConnectionBudget {
public:
    /** The largest total whatever the descriptor limit: each connection holds buffers, many a thread. */
    static constexpr int kMaxTotal = 8192;
    static constexpr int kMinTotal = 64;
    /** The share of the budget that connections not logged in cannot take. */
    static constexpr int kLoggedInReservePercent = 25;

    /** One connection's share of the budget, given back when the ticket goes; empty when refused. */
    class CTicket {
    public:
        CTicket() = default;
        CTicket(CTicket&& other) noexcept { *this = std::move(other); }
        CTicket& operator=(CTicket&& other) noexcept;
        CTicket(const CTicket&) = delete;
        CTicket& operator=(const CTicket&) = delete;
        ~CTicket() { Release(); }

        explicit operator bool() const { return m_pBudget != nullptr; }
        void Release();
        /** The connection's session logged in: it is never ended for a newcomer. */
        void SetSettled(bool settled) { m_place.SetSettled(settled); }
        /** How the connection is ended should its share be given to a newcomer (see CFairShareCap). */
        void SetEvictor(CFairShareCap::Evictor evictor) { m_place.SetEvictor(std::move(evictor)); }

    private:
        friend class CConnectionBudget;
        CTicket(CConnectionBudget* budget, std::string key, CFairShareCap::CPlace place)
            : m_pBudget(budget), m_key(std::move(key)), m_place(std::move(place))
        {
        }

        CConnectionBudget* m_pBudget = nullptr;
        std::string m_key;
        CFairShareCap::CPlace m_place;
    };

    explicit CConnectionBudget(int total = kMaxTotal) : m_places(total, INT32_MAX, UnsettledTotal(total)) {}

    /**
     * Descriptors a connection may hold: its socket and, served by the connection pool or a thread
     * of its own, its wake signal.
     */
    static constexpr int kDescriptorsPerConnection = 2;

    /**
     * The total for a process that may open openFileLimit descriptors: a quarter and 1024 more are
     * kept for files, SIP and RTP sockets, pipes and the libraries' own; each connection of the
     * rest counts kDescriptorsPerConnection.
     */
    static int TotalForDescriptorLimit(uint64_t openFileLimit);
    void SetTotal(int total);
    int GetTotal() const;

    /**
     * A share for one more connection of the kind from the peer's address, unless the address
     * already holds perAddressCap connections of that kind, or the budget (or its part for
     * connections not logged in) is spent and none of those can be ended. The evictor ends the
     * connection should its share go to a newcomer; without one it keeps its share to its end.
     */
    CTicket Take(ConnectionKind kind, const std::string& address, int perAddressCap, CFairShareCap::Evictor evictor = {});
    int GetInUse() const;
    int GetInUse(ConnectionKind kind, const std::string& address) const;
    /** Connections that have not logged in. */
    int GetNotLoggedIn() const { return m_places.GetUnsettled(); }

private:
    static int UnsettledTotal(int total) { return total - total * kLoggedInReservePercent / 100; }
    static std::string Key(ConnectionKind kind, const std::string& address);
    void GiveBack(const std::string& key);

    mutable std::mutex m_lock;
    CFairShareCap m_places;
    std::unordered_map<std::string, int> m_byKindAndAddress;
};

/** The process-wide budget. */
CConnectionBudget& GetConnectionBudget();
