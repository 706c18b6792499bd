#pragma once
// Holds back log lines that peers provoke, address by address (a failed login, a refused token):
// each address gets a few lines in each interval, and all addresses together a shared number, so
// that neither one address nor many fill the log. Lines held back are counted for their address
// and told with its next line written. At most kAddressesKept addresses are followed at once;
// beyond them the others share one allowance.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class CAddressLogRate {
public:
    static constexpr uint32_t kIntervalMs = 10000;
    static constexpr uint32_t kLinesPerAddress = 3;
    static constexpr uint32_t kSharedLines = 20;
    static constexpr size_t kAddressesKept = 1024;

    /**
     * True when a line about the address (counted by its PeerAddressKey) is to be written now;
     * heldBack is then the number of its lines not written since its last one that was.
     */
    bool Allow(const std::string& address, uint32_t& heldBack);

private:
    struct Window {
        uint64_t startMs = 0;
        uint32_t written = 0;
        uint32_t heldBack = 0;
        bool started = false;
    };

    /** Starts a new window when the last one has passed. */
    static void Refresh(Window& window, uint64_t nowMs);
    Window& WindowOf(const std::string& address, uint64_t nowMs);

    std::mutex m_lock;
    std::unordered_map<std::string, Window> m_byAddress;
    Window m_others;
    Window m_shared;
};

/** The held-back lines of the server's login rejections, every login path's. */
CAddressLogRate& GetLoginRejectionLogRate();

/**
 * True when a login rejection about the address is to be written; heldBackLine is then the line
 * to write after it ("N failed logins from ADDRESS not shown"), or empty.
 */
bool AllowLoginRejectionLine(const std::string& address, std::string& heldBackLine);
