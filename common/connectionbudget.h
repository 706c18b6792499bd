#pragma once
// The one budget of open connections that every service accepting them draws from (panels,
// consoles and tally sessions, HTTP, WebSocket): all of them together stay well under the
// process's descriptor limit, and no address takes more than the cap its service sets, so a
// peer that opens connections without end cannot take the descriptors the others need.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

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
        CTicket(CConnectionBudget* budget, std::string address) : m_pBudget(budget), m_address(std::move(address)) {}

        CConnectionBudget* m_pBudget = nullptr;
        std::string m_address;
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
     * A share for one more connection from the address (any text that names the peer's host),
     * unless the budget is spent or the address already holds perAddressCap connections.
     */
    CTicket Take(const std::string& address, int perAddressCap);
    int GetInUse() const;
    int GetInUse(const std::string& address) const;

private:
    void GiveBack(const std::string& address);

    mutable std::mutex m_lock;
    int m_total;
    int m_inUse = 0;
    std::unordered_map<std::string, int> m_byAddress;
};

/** The process-wide budget. */
CConnectionBudget& GetConnectionBudget();
/** An IPv4 address in network order as the budget's address text. */
std::string ConnectionBudgetAddress(uint32_t address);
