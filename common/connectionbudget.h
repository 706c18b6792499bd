#pragma once
// The one budget of open connections that every service accepting them draws from (panels,
// consoles and tally sessions, HTTP, WebSocket): all of them together stay well under the
// process's descriptor limit, and no address holds more of one service's connections than that
// service's cap, so a peer that opens connections without end cannot take the descriptors the
// others need, and panels behind one router leave its browsers room.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

/** The services whose connections are counted per address apart. */
enum class ConnectionKind { ClientData, Web, WebSocket };

class CConnectionBudget {
public:
    /** The largest total whatever the descriptor limit: each connection holds buffers, many a thread. */
    static constexpr int kMaxTotal = 8192;
    static constexpr int kMinTotal = 64;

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

    private:
        friend class CConnectionBudget;
        CTicket(CConnectionBudget* budget, std::string key) : m_pBudget(budget), m_key(std::move(key)) {}

        CConnectionBudget* m_pBudget = nullptr;
        std::string m_key;
    };

    explicit CConnectionBudget(int total = kMaxTotal) : m_total(total) {}

    /**
     * The total for a process that may open openFileLimit descriptors: a quarter and 1024 more are
     * kept for files, SIP and RTP sockets, pipes and the libraries' own.
     */
    static int TotalForDescriptorLimit(uint64_t openFileLimit);
    void SetTotal(int total);
    int GetTotal() const;

    /**
     * A share for one more connection of the kind from the address (any text that names the
     * peer's host), unless the budget is spent or the address already holds perAddressCap
     * connections of that kind.
     */
    CTicket Take(ConnectionKind kind, const std::string& address, int perAddressCap);
    int GetInUse() const;
    int GetInUse(ConnectionKind kind, const std::string& address) const;

private:
    static std::string Key(ConnectionKind kind, const std::string& address);
    void GiveBack(const std::string& key);

    mutable std::mutex m_lock;
    int m_total;
    int m_inUse = 0;
    std::unordered_map<std::string, int> m_byKindAndAddress;
};

/** The process-wide budget. */
CConnectionBudget& GetConnectionBudget();
/** An IPv4 address in network order as the budget's address text. */
std::string ConnectionBudgetAddress(uint32_t address);
