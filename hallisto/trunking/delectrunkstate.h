#pragma once
// What the Delec trunking thread, its panel threads and the client sessions share: the local
// interface address, the per-system first-connection tokens and connection counts, the running
// panels, the stop-all flag and the table of each client's panel. It lives for the whole run, so
// a client session never reaches state that has gone.

#include "hallisto/trunking/delecmapping.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

class CDelecConnectionHandler;
class CThread;

class CDelecTrunkState {
public:
    CDelecTrunkState();

    void SetLocalInterfaceAddress(uint32_t address) { m_localAddress.store(address, std::memory_order_release); }
    /** Network order. */
    uint32_t GetLocalInterfaceAddress() const { return m_localAddress.load(std::memory_order_acquire); }

    // First-connection tokens: the channel of the panel that may open a system's first connection.

    void ReleaseAllTokens();
    /** Takes the system's token for the channel when it is free; true when the channel holds it. */
    bool HoldToken(int system, int channel);
    /** Frees the token when the channel holds it. */
    void ReleaseToken(int system, int channel);

    // Connections.

    int GetSystemConnections(int system) const;
    int GetOpenConnections() const { return m_openConnections.load(std::memory_order_acquire); }
    /** Counts a started connection; the system's connected bit is set with its first one. */
    void ConnectionStarted(int system);
    /** Counts an ended connection; the bit is cleared with the system's last one. */
    void ConnectionEnded(int system);
    /** The thread woken at every started or ended connection; null for none. */
    void SetConnectionWatcher(CThread* watcher);

    // Panel threads.

    /** Counted before a panel's thread starts, so a stop-all never misses a panel about to run. */
    void PanelStarting() { m_runningPanels.fetch_add(1, std::memory_order_acq_rel); }
    void PanelEnded() { m_runningPanels.fetch_sub(1, std::memory_order_acq_rel); }
    int GetRunningPanels() const { return m_runningPanels.load(std::memory_order_acquire); }
    void SetStopAll(bool on) { m_stopAll.store(on, std::memory_order_release); }
    bool IsStopAll() const { return m_stopAll.load(std::memory_order_acquire); }

    /** Enters a client's panel in the table, replacing an earlier one. */
    void RegisterPanel(int client, CDelecConnectionHandler* panel);
    /** Removes the panel's entry, unless another panel has taken its place since. */
    void UnregisterPanel(int client, CDelecConnectionHandler* panel);
    bool HasPanel(int client) const;
    /** Runs the action on the client's panel under the table lock, so the panel cannot end meanwhile; false without one. */
    bool WithPanel(int client, const std::function<void(CDelecConnectionHandler&)>& action);

private:
    mutable std::mutex m_lock;   // the table, and the counts with the connected bits they drive
    std::array<CDelecConnectionHandler*, kDelecMappedClients> m_panels{};
    std::array<std::atomic<int32_t>, kDelecSystems> m_tokens;
    std::array<std::atomic<int32_t>, kDelecSystems> m_systemConnections{};
    std::atomic<int32_t> m_openConnections{0};
    std::atomic<int32_t> m_runningPanels{0};
    std::atomic<bool> m_stopAll{false};
    std::atomic<uint32_t> m_localAddress{0};
    CThread* m_pConnectionWatcher = nullptr; // under m_lock
};

/** The process's Delec trunk state. */
CDelecTrunkState& GetDelecTrunkState();
