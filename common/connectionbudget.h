#pragma once
// The one budget of open connections that every service accepting them draws from (panels,
// consoles and tally sessions, HTTP, WebSocket, RTSP, SIP over TCP): all of them together stay
// well under the process's descriptor limit, and no address (a PeerAddressKey) holds more of one
// service's connections than that service's cap, so a peer that opens connections without end
// cannot take the descriptors the others need. A full budget is no lockout, and no stranger can
// turn it against a logged-in user (CFairShareCap): a connection is anonymous until a live
// session of a credential settles it (within that credential's bound for its kind), and a pool of
// peers without login settles its members under the pool's name; anonymous connections hold all
// but a reserve kept for the settled, settled ones all but a reserve kept for newcomers (further
// connections of a session stay anonymous; the system administrator's settle within that reserve
// but a smaller floor; one payer's credentials together settle at most half of what the other
// payers leave of the labels' part, or a web panel's few if more), and a newcomer ends the oldest
// anonymous connection of the address holding most. Settled connections are never ended for it; a session's end revokes
// its credential's places at once.

#include "common/fairsharecap.h"

#include <cstdint>
#include <string>

/** The services whose connections are counted per address apart. */
enum class ConnectionKind { ClientData, Web, WebSocket, Rtsp, Sip };

class CConnectionBudget {
public:
    /** The largest total whatever the descriptor limit: each connection holds buffers, many a thread. */
    static constexpr int kMaxTotal = 8192;
    static constexpr int kMinTotal = 64;
    /** The share of the budget that connections not logged in cannot take. */
    static constexpr int kLoggedInReservePercent = 25;
    /**
     * The share of the budget that connections settled by labels' credentials' sessions cannot
     * take: a newcomer (the system administrator's login among them) always finds an anonymous one
     * to end, and the system administrator's connections settle in it.
     */
    static constexpr int kNewcomerReservePercent = 25;
    /**
     * The share that no settled connection takes, the system administrator's neither: a newcomer
     * still finds an anonymous connection to end.
     */
    static constexpr int kNewcomerFloorPercent = 12;
    /**
     * The share of the labels' settled part, less what other payers hold, that one payer's
     * credentials settle together: however many credentials one label's administrator makes, at
     * least as much as they hold is left to other payers' sessions.
     */
    static constexpr int kPayerSettledPercent = 50;
    /**
     * What one payer settles whatever the others hold, while the labels' part has room: a web
     * panel's four HTTP connections and four WebSockets.
     */
    static constexpr int kPayerSettledFloor = 8;

    // Credentials are named by CCredentialKey only: a label's ID and role, the system
    // administrator, a web session, a SIP account, or a pool of peers without login.

    /** One connection's share of the budget, given back when the ticket goes; empty when refused. */
    class CTicket {
    public:
        CTicket() = default;
        CTicket(CTicket&& other) noexcept = default;
        CTicket& operator=(CTicket&& other) noexcept = default;
        CTicket(const CTicket&) = delete;
        CTicket& operator=(const CTicket&) = delete;

        explicit operator bool() const { return bool(m_place); }
        void Release() { m_place.Release(); }
        /**
         * A live session of the credential (or a pool's name for peers without login) holds the
         * connection: it is never ended for a newcomer, unless the credential already holds bound
         * connections of this kind, or its payer (CConfigurationData::CredentialPayer; the
         * credential itself when empty) its share of the settled part (the connection stays
         * anonymous then). True when settled.
         */
        bool Settle(const std::string& credential, int bound, const std::string& payer = {})
        {
            return m_place.Settle(credential, bound, payer);
        }
        /** The session that held the connection ended: it is anonymous again. */
        void Unsettle() { m_place.Unsettle(); }
        bool IsSettled() const { return m_place.IsSettled(); }
        /** True once the connection's share was given to a newcomer (the connection is being ended). */
        bool WasEvicted() const { return m_place.WasEvicted(); }
        /** How the connection is ended should its share be given to a newcomer (see CFairShareCap). */
        void SetEvictor(CFairShareCap::Evictor evictor) { m_place.SetEvictor(std::move(evictor)); }

    private:
        friend class CConnectionBudget;
        explicit CTicket(CFairShareCap::CPlace place) : m_place(std::move(place)) {}

        CFairShareCap::CPlace m_place;
    };

    explicit CConnectionBudget(int total = kMaxTotal) : m_places(total, INT32_MAX, UnsettledTotal(total))
    {
        SetTotal(total);
    }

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
     * already holds perAddressCap connections of that kind and none of them is anonymous, or the
     * budget (or its part for anonymous connections) is spent and none of those can be ended
     * (see CFairShareCap). The evictor ends the connection should its share go to a newcomer;
     * without one it keeps its share to its end.
     */
    CTicket Take(ConnectionKind kind, const std::string& address, int perAddressCap, CFairShareCap::Evictor evictor = {});
    int GetInUse() const;
    int GetInUse(ConnectionKind kind, const std::string& address) const;
    /** Connections that have not logged in. */
    int GetNotLoggedIn() const { return m_places.GetUnsettled(); }
    /** Connections the credential holds settled. */
    int GetSettled(const std::string& credential) const { return m_places.GetSettled(credential); }
    /** Connections the payer's credentials hold settled. */
    int GetPayerSettled(const std::string& payer) const { return m_places.GetPayerSettled(payer); }
    /** The credential's session ended or its rights went: its connections are anonymous again, at once. */
    void Revoke(const std::string& credential) { m_places.Revoke(credential); }

private:
    static int UnsettledTotal(int total) { return total - total * kLoggedInReservePercent / 100; }
    static int SettledTotal(int total) { return total - total * kNewcomerReservePercent / 100; }
    static int AllSettledTotal(int total) { return total - total * kNewcomerFloorPercent / 100; }

    CFairShareCap m_places;
};

/** The process-wide budget. */
CConnectionBudget& GetConnectionBudget();
