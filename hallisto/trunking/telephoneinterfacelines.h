#pragma once
// The process's SIP line tables of the telephone interface, shared by its main and backup links,
// the telephone-interface thread, the SIP lines and the REST API: each line's hook state, the
// state and name last reported to the master controller, and what the master controller said of
// its alphas. A state is written before the changed flag is raised, and the flag is cleared before
// the states are compared, so a state written during a comparison goes out on a later turn.

#include "hallisto/trunking/kelvotelephoneinterfacemessages.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct LabelInfo;
class CConfigurationData;

class TelephoneInterfaceLines {
public:
    static constexpr int kLines = 1000;
    /** Client indexes from this one up are never offered as lines. */
    static constexpr int kFirstUnofferedClient = 100;

    /** Every state on-hook, nothing reported, no alpha support, counters 0xFFFF. */
    void Clear();

    static bool IsLineIndex(int line) { return line >= 0 && line < kLines; }
    /** Stores the state, then raises the changed flag; the index must be a line index. */
    void SetState(int line, uint8_t state);
    /** Stores the state without raising the flag (the re-announcement reports it at once). */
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
