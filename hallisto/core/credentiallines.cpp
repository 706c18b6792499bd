#include "hallisto/core/credentiallines.h"

#include "common/administrationmessages.h"
#include "common/configurationrecords.h"
#include "common/wakehook.h"
#include "hallisto/core/mainwindow.h"
#include "platform/clock.h"
#include "platform/format.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr int kSlots = kClientCount + 1;
constexpr size_t kKinds = 5;

/**
 * The one place that turns a credential into the key its lines are bounded by: a client's index
 * (its label's credentials are stored under it), the master administrator's after them; -1 for none.
 */
int CredentialSlot(int credential)
{
    if (credential == kMasterAdministrator)
        return kClientCount;
    return credential >= 0 && credential < kClientCount ? credential : -1;
}

uint32_t Burst(CredentialLineKind kind)
{
    switch (kind) {
    case CredentialLineKind::Change: return kCredentialChangeLinesPerInterval;
    case CredentialLineKind::Assignment: return kCredentialAssignmentLinesPerInterval;
    case CredentialLineKind::Crosspoint: return kCredentialCrosspointLinesPerInterval;
    default: return kCredentialSessionLinesPerInterval;
    }
}

const char* CountedWhat(size_t kind)
{
    switch (static_cast<CredentialLineKind>(kind)) {
    case CredentialLineKind::Login: return "login lines";
    case CredentialLineKind::Logout: return "logout lines";
    case CredentialLineKind::Assignment: return "selector assignment lines";
    case CredentialLineKind::Crosspoint: return "talk and listen lines";
    default: return "configuration change lines";
    }
}

struct Rate {
    bool started = false;
    uint32_t windowStartMs = 0;
    uint32_t written = 0;
    uint32_t heldBack = 0;
    /** Names the credential in a count written on its own. */
    std::string who;
};

/** A count taken out to be written once the table's lock is let go. */
struct Count {
    std::string who;
    size_t kind;
    uint32_t heldBack;
};

class CCredentialLineTable {
public:
    /** The line as it is to be written (the count held back appended), or nothing when held back. */
    std::optional<std::string> Admit(int slot, CredentialLineKind kind, const std::string& who, const std::string& line)
    {
        const uint32_t now = TimeGetTime();
        std::unique_lock lock(m_lock);
        Rate& rate = m_rates[slot][size_t(kind)];
        if (rate.started && now - rate.windowStartMs < kCredentialLineIntervalMs) {
            if (rate.written >= Burst(kind)) {
                rate.who = who;
                if (rate.heldBack++ == 0)
                    CountBegins(rate, lock);
                return std::nullopt;
            }
        } else {
            rate.started = true;
            rate.windowStartMs = now;
            rate.written = 0;
        }
        ++rate.written;
        const uint32_t heldBack = TakeCount(rate);
        return heldBack == 0 ? line : FormatText("%s (%u such lines held back)", line, heldBack);
    }

    /** The count of the credential's change lines held back, which waits no longer. */
    uint32_t TakeChangeCount(int slot)
    {
        std::lock_guard lock(m_lock);
        return TakeCount(m_rates[slot][size_t(CredentialLineKind::Change)]);
    }

    /** The counts whose interval has closed (all with `all`), taken out; the ms until the next is due. */
    uint32_t TakeDue(bool all, std::vector<Count>& due)
    {
        const uint32_t now = TimeGetTime();
        std::lock_guard lock(m_lock);
        uint32_t next = UINT32_MAX;
        for (size_t slot = 0; slot < kSlots && m_waiting != 0; ++slot)
            for (size_t kind = 0; kind < kKinds; ++kind) {
                Rate& rate = m_rates[slot][kind];
                if (rate.heldBack == 0)
                    continue;
                const uint32_t elapsed = now - rate.windowStartMs;
                if (all || elapsed >= kCredentialLineIntervalMs) {
                    const std::string who = rate.who;
                    due.push_back({who, kind, TakeCount(rate)});
                } else {
                    next = std::min(next, kCredentialLineIntervalMs - elapsed);
                }
            }
        m_nextDueKnown = next != UINT32_MAX;
        m_nextDueMs = now + next;
        return next;
    }

    void SetWake(void (*wake)()) { m_wake.Set(wake); }

private:
    uint32_t TakeCount(Rate& rate)
    {
        const uint32_t heldBack = rate.heldBack;
        if (heldBack != 0)
            --m_waiting;
        rate.heldBack = 0;
        rate.who.clear();
        return heldBack;
    }

    /** A count begins to wait: the writer of the counts is woken when it is due before any it knows of. */
    void CountBegins(const Rate& rate, std::unique_lock<std::mutex>& lock)
    {
        ++m_waiting;
        const uint32_t due = rate.windowStartMs + kCredentialLineIntervalMs;
        if (m_nextDueKnown && int32_t(due - m_nextDueMs) >= 0)
            return;
        m_nextDueKnown = true;
        m_nextDueMs = due;
        lock.unlock();
        m_wake();
    }

    std::mutex m_lock;
    std::array<std::array<Rate, kKinds>, kSlots> m_rates{};
    /** Rates whose count waits. */
    size_t m_waiting = 0;
    /** When the writer of the counts looks next, as it last said. */
    bool m_nextDueKnown = false;
    uint32_t m_nextDueMs = 0;
    CWakeHook<> m_wake;
};

CCredentialLineTable& Table()
{
    // Never destroyed: sessions may still end while the process exits.
    static CCredentialLineTable& table = *new CCredentialLineTable;
    return table;
}

void WriteCounts(const std::vector<Count>& counts)
{
    for (const Count& count : counts)
        WriteLogText(FormatText("[%s]: %u %s held back", count.who, count.heldBack, CountedWhat(count.kind)));
}

/** Bounds the debug lines of one credential's console sessions; the count goes out with the next line let through. */
class CCredentialDebugLines final : public CDebugLineSink {
public:
    void TakeLine(std::string_view line) override
    {
        uint32_t heldBack = 0;
        if (!m_rate.Allow(heldBack))
            return;
        WriteDebugLineOutsideBudget([&] {
            if (heldBack != 0)
                DebugPrint("(%u debug lines of a console held back before the next)", heldBack);
            OutputDebugText(line);
        });
    }

private:
    CLogRate m_rate{kCredentialLineIntervalMs, kCredentialDebugLinesPerInterval};
};

} // namespace

std::optional<std::string> AdmitCredentialLine(int credential, CredentialLineKind kind, const std::string& who,
                                               const std::string& line)
{
    const int slot = CredentialSlot(credential);
    return slot < 0 ? line : Table().Admit(slot, kind, who, line);
}

std::optional<std::string> AdmitCredentialLogoutLine(int credential, const std::string& who, const std::string& line)
{
    const int slot = CredentialSlot(credential);
    if (slot < 0)
        return line;
    std::optional<std::string> admitted = Table().Admit(slot, CredentialLineKind::Logout, who, line);
    if (admitted)
        if (const uint32_t changes = Table().TakeChangeCount(slot); changes != 0)
            *admitted += FormatText(" (%u configuration change lines held back)", changes);
    return admitted;
}

void WriteCredentialLine(int credential, CredentialLineKind kind, const std::string& who, const std::string& line)
{
    if (const std::optional<std::string> admitted = AdmitCredentialLine(credential, kind, who, line))
        WriteLogText(*admitted);
}

uint32_t WriteDueCredentialLineCounts()
{
    std::vector<Count> due;
    const uint32_t next = Table().TakeDue(false, due);
    WriteCounts(due);
    return next;
}

void WriteAllCredentialLineCounts()
{
    std::vector<Count> due;
    Table().TakeDue(true, due);
    WriteCounts(due);
}

void SetCredentialLineCountWake(void (*wake)())
{
    Table().SetWake(wake);
}

CDebugLineSink* CredentialDebugLines(int credential)
{
    // Never destroyed, as the table.
    static std::array<CCredentialDebugLines, kSlots>& sinks = *new std::array<CCredentialDebugLines, kSlots>;
    const int slot = CredentialSlot(credential);
    return slot < 0 ? nullptr : &sinks[size_t(slot)];
}
