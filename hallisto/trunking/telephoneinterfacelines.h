#pragma once
// The process's SIP line tables of the telephone interface, shared by its main and backup links,
// the telephone-interface thread, the SIP lines and the REST API: each line's hook state, the
// state and name last reported to the master controller, and what the master controller said of
// its alphas. Every change of a hook state is kept, in order, until the link reports it: a state
// that lasted less than a reporting turn (a call answered and hung up at once, or while the
// reporting thread waited for the configuration) still reaches the master controller.

#include "hallisto/trunking/kelvotelephoneinterfacemessages.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct LabelInfo;
class CConfigurationData;

class TelephoneInterfaceLines {
public:
    static constexpr int kLines = 1000;
    /** Client indexes from this one up are never offered as lines. */
    static constexpr int kFirstUnofferedClient = 100;

    /** Hook changes held for the report at the most; beyond, the report falls back to the states as they are. */
    static constexpr size_t kMaxPendingChanges = 1024;

    struct Change {
        uint16_t line;
        uint8_t state;
    };

    /** Every state on-hook, nothing reported or pending, no alpha support, counters 0xFFFF. */
    void Clear();

    static bool IsLineIndex(int line) { return line >= 0 && line < kLines; }
    /** Stores the state and keeps the change for the report, then raises the changed flag; the index must be a line index. */
    void SetState(int line, uint8_t state);
    /**
     * The changes since the last call, oldest first. After an overflow the changes kept are
     * followed by every line's state as it is, read in the same moment.
     */
    std::vector<Change> TakeChanges();
    /**
     * Runs announce (which stores and reports every line's state) with no change made meanwhile,
     * and drops the changes pending: the announcement reports the states they led to.
     */
    template <typename F>
    void Reannounce(F announce)
    {
        std::lock_guard<std::mutex> lock(m_changesLock);
        m_changes.clear();
        m_changesOverflowed = false;
        announce();
    }
    /** Stores the state without keeping a change (the re-announcement reports it at once). */
    void StoreState(int line, uint8_t state) { m_states[line].store(state, std::memory_order_release); }
    uint8_t GetState(int line) const { return m_states[line].load(std::memory_order_acquire); }
    uint8_t GetReportedState(int line) const { return m_reportedStates[line].load(std::memory_order_acquire); }
    void SetReportedState(int line, uint8_t state) { m_reportedStates[line].store(state, std::memory_order_release); }
    /** Clears the changed flag and tells whether it was set. */
    bool TakeChanged() { return m_changed.exchange(0, std::memory_order_acq_rel) != 0; }

    std::u16string GetReportedName(int line) const;
    void SetReportedName(int line, const std::u16string& name);

    std::atomic<bool> alphaSupport{false};
    std::atomic<bool> unicodeAlphaSupport{false};
    std::array<std::atomic<uint16_t>, kCountedAlphaFunctionTypes> alphaChangeCounters{};

private:
    std::array<std::atomic<uint8_t>, kLines> m_states{};
    std::array<std::atomic<uint8_t>, kLines> m_reportedStates{};
    std::atomic<uint8_t> m_changed{0};
    std::mutex m_changesLock; // a change is stored and kept in one step
    std::vector<Change> m_changes;
    bool m_changesOverflowed = false;
    mutable std::mutex m_namesLock;
    std::array<std::u16string, kLines> m_reportedNames;
};

TelephoneInterfaceLines& GetTelephoneInterfaceLines();

/**
 * A label offered to the master controller: a client of this server, not disabled, a SIP device,
 * with a four-wire client, and a client index below 100.
 */
bool IsTelephoneInterfaceLine(const LabelInfo& label);
/** The label of a client index that passes the line test; null otherwise. */
const LabelInfo* FindTelephoneInterfaceLine(const CConfigurationData& configuration, int line);
/** The line's DESCRIPTION, or its LOGIN_NAME when that is empty. */
std::u16string TelephoneInterfaceLineName(const CConfigurationData& configuration, const LabelInfo& label);
