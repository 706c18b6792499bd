#include "hallisto/core/credentiallines.h"

#include "common/administrationmessages.h"
#include "common/configurationrecords.h"
#include "common/wakehook.h"
#include "hallisto/core/mainwindow.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr int kSlots = kClientCount + 1;
constexpr size_t kKinds = 8;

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
    case CredentialLineKind::Action: return kCredentialActionLinesPerInterval;
    case CredentialLineKind::Assignment: return kCredentialAssignmentLinesPerInterval;
    case CredentialLineKind::Crosspoint: return kCredentialCrosspointLinesPerInterval;
    case CredentialLineKind::NewAddressLogin: return kCredentialNewAddressLoginLinesPerInterval;
    case CredentialLineKind::Refusal: return kCredentialRequestLinesPerInterval;
    default: return kCredentialSessionLinesPerInterval;
    }
}

uint32_t SharedBurst(CredentialLineKind kind)
{
    switch (kind) {
    case CredentialLineKind::Change: return kLabelCredentialsChangeLinesPerInterval;
    case CredentialLineKind::Action: return kLabelCredentialsActionLinesPerInterval;
    case CredentialLineKind::Assignment: return kLabelCredentialsAssignmentLinesPerInterval;
    case CredentialLineKind::Crosspoint: return kLabelCredentialsCrosspointLinesPerInterval;
    case CredentialLineKind::NewAddressLogin: return kLabelCredentialsNewAddressLoginLinesPerInterval;
    case CredentialLineKind::Refusal: return kLabelCredentialsRequestLinesPerInterval;
    default: return kLabelCredentialsSessionLinesPerInterval;
    }
}

const char* CountedWhat(size_t kind)
{
    switch (static_cast<CredentialLineKind>(kind)) {
    case CredentialLineKind::Login: return "login lines";
    case CredentialLineKind::Logout: return "logout lines";
    case CredentialLineKind::Action: return "action lines";
    case CredentialLineKind::Assignment: return "selector assignment lines";
    case CredentialLineKind::Crosspoint: return "talk and listen lines";
    case CredentialLineKind::NewAddressLogin: return "login lines from new addresses";
    case CredentialLineKind::Refusal: return "refused request lines";
    default: return "configuration change lines";
    }
}

/**
 * The credential of a slot as its count lines name it: by what its holder cannot change (its client
 * index, or the system administrator), with the name it last went by beside it.
 */
std::string CountedCredential(size_t slot, const std::string& name)
{
    const std::string id = slot == size_t(kClientCount) ? std::string("system administrator")
                                                         : FormatText("client %d", int(slot));
    return name.empty() ? id : FormatText("%s (%s)", id, name);
}

/** Whether the text fits an activity-log line whole (WriteLogText cuts what does not). */
bool FitsLogLine(const std::string& text)
{
    return Utf8PrefixBytes(text, kLogLineChars) == text.size();
}

/**
 * The line with the counts it carries appended; should both not fit a log line, the line's own text
 * is cut, never a count.
 */
std::string WithCounts(std::string line, const std::string& counts)
{
    // The counts are plain ASCII: their characters are their bytes.
    if (!FitsLogLine(line + counts))
        TruncateUtf8(line, kLogLineChars - std::min(kLogLineChars, counts.size()));
    return line + counts;
}

/** Lines written in one interval. */
struct Window {
    bool started = false;
    uint32_t startMs = 0;
    uint32_t written = 0;

    /** A new interval begins once the last has closed. */
    void Roll(uint32_t now)
    {
        if (started && now - startMs < kCredentialLineIntervalMs)
            return;
        started = true;
        startMs = now;
        written = 0;
    }
};

/**
 * Lines that come back one each msPerLine up to a whole burst: what a credential writes over hours,
 * beyond what its intervals' bursts would let through.
 */
struct Bucket {
    bool started = false;
    uint32_t lines = 0;
    uint32_t filledMs = 0;

    /** True, a line taken, while the bucket holds one. */
    bool Take(uint32_t now, uint32_t burst, uint32_t msPerLine)
    {
        if (!started) {
            started = true;
            lines = burst;
            filledMs = now;
        }
        const uint64_t gained = (now - filledMs) / msPerLine;
        lines = uint32_t(std::min<uint64_t>(burst, lines + gained));
        filledMs = lines == burst ? now : filledMs + uint32_t(gained * msPerLine);
        if (lines == 0)
            return false;
        --lines;
        return true;
    }
};

/** The ms in which one line comes back to a credential's bucket of the kind; 0 for kinds without one. */
uint32_t MsPerSustainedLine(CredentialLineKind kind)
{
    return kind == CredentialLineKind::Change ? 3600 * 1000 / kCredentialChangeLinesPerHour : 0;
}

/** The addresses a credential's logins came from lately, the most recent first. */
class CKnownAddresses {
public:
    /** Whether the credential has not logged in from the address lately; it is remembered as its latest. */
    bool IsNew(const std::string& address, uint32_t now)
    {
        auto found = std::find_if(m_addresses.begin(), m_addresses.end(),
                                  [&](const Known& known) { return known.used && known.address == address; });
        const bool fresh = found != m_addresses.end() && now - found->lastMs < kCredentialAddressForgetMs;
        if (found == m_addresses.end())
            found = m_addresses.end() - 1;
        std::rotate(m_addresses.begin(), found, found + 1);
        m_addresses.front() = {true, address, now};
        return !fresh;
    }

private:
    struct Known {
        bool used = false;
        std::string address;
        uint32_t lastMs = 0;
    };
    std::array<Known, kCredentialAddressesKept> m_addresses{};
};

struct Rate {
    Window window;
    /** Used by the kinds that have a sustained rate (MsPerSustainedLine). */
    Bucket sustained;
    uint32_t heldBack = 0;
    /** When the count held back is written on a line of its own. */
    uint32_t dueMs = 0;
    /** The name the credential last went by, beside its ID in a count written on its own. */
    std::string who;
};

/** A count taken out to be written once the table's lock is let go. */
struct Count {
    /** The credential as CountedCredential names it. */
    std::string credential;
    size_t kind;
    uint32_t heldBack;
    /** A label's credential, whose counts due together share one line. */
    bool label;
};

class CCredentialLineTable {
public:
    /**
     * The line as it is to be written (the count held back appended), or nothing when held back:
     * by the credential's own rate, or, for a label's credential, by the allowance every label's
     * credential shares (a credential minted more brings no more lines).
     */
    std::optional<std::string> Admit(int slot, CredentialLineKind kind, const std::string& who, const std::string& line)
    {
        uint32_t heldBack = 0;
        if (!Pass(slot, kind, who, heldBack))
            return std::nullopt;
        return heldBack == 0 ? line : WithCounts(line, FormatText(" (%u such lines held back)", heldBack));
    }

    /**
     * Whether a line of the kind is written now (Admit's rates); heldBack is then the count of the
     * lines held back before it, which waits no longer. One held back is counted.
     */
    bool Pass(int slot, CredentialLineKind kind, const std::string& who, uint32_t& heldBack)
    {
        const uint32_t now = TimeGetTime();
        std::unique_lock lock(m_lock);
        Rate& rate = m_rates[slot][size_t(kind)];
        Window* shared = Roll(slot, kind, now);
        const uint32_t msPerLine = MsPerSustainedLine(kind);
        if (rate.window.written >= Burst(kind) || (shared && shared->written >= SharedBurst(kind)) ||
            (msPerLine != 0 && !rate.sustained.Take(now, Burst(kind), msPerLine))) {
            CountHeldBack(rate, shared, who, lock);
            return false;
        }
        ++rate.window.written;
        if (shared)
            ++shared->written;
        heldBack = TakeCount(rate);
        return true;
    }

    /** A line of the kind that is not written: counted, as one its rates hold back. */
    void CountLine(int slot, CredentialLineKind kind, const std::string& who)
    {
        std::unique_lock lock(m_lock);
        Rate& rate = m_rates[slot][size_t(kind)];
        CountHeldBack(rate, Roll(slot, kind, TimeGetTime()), who, lock);
    }

    /** Whether the credential has not logged in from the address lately (CKnownAddresses::IsNew). */
    bool IsNewAddress(int slot, const std::string& address)
    {
        std::lock_guard lock(m_lock);
        return m_addresses[size_t(slot)].IsNew(address, TimeGetTime());
    }

    /** The count of the credential's lines of the kind held back, which waits no longer. */
    uint32_t TakeCountOf(int slot, CredentialLineKind kind)
    {
        std::lock_guard lock(m_lock);
        return TakeCount(m_rates[slot][size_t(kind)]);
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
                const int32_t left = int32_t(rate.dueMs - now);
                if (all || left <= 0) {
                    const std::string credential = CountedCredential(slot, rate.who);
                    due.push_back({credential, kind, TakeCount(rate), slot != size_t(kClientCount)});
                } else {
                    next = std::min(next, uint32_t(left));
                }
            }
        m_nextDueKnown = next != UINT32_MAX;
        m_nextDueMs = now + next;
        return next;
    }

    void SetWake(void (*wake)()) { m_wake.Set(wake); }

private:
    /** The credential's interval of the kind, and the one its labels share (returned; null for the system administrator's), rolled on. */
    Window* Roll(int slot, CredentialLineKind kind, uint32_t now)
    {
        m_rates[slot][size_t(kind)].window.Roll(now);
        Window* shared = slot == kClientCount ? nullptr : &m_shared[size_t(kind)];
        if (shared)
            shared->Roll(now);
        return shared;
    }

    /** The count of a line held back grows; its first waits to be written when its interval closes. */
    void CountHeldBack(Rate& rate, const Window* shared, const std::string& who, std::unique_lock<std::mutex>& lock)
    {
        if (!who.empty())
            rate.who = who;
        if (rate.heldBack++ == 0)
            CountBegins(rate, (shared ? shared->startMs : rate.window.startMs) + kCredentialLineIntervalMs, lock);
    }

    uint32_t TakeCount(Rate& rate)
    {
        const uint32_t heldBack = rate.heldBack;
        if (heldBack != 0)
            --m_waiting;
        rate.heldBack = 0;
        rate.who.clear();
        return heldBack;
    }

    /**
     * A count begins to wait, due at `dueMs`: the writer of the counts is woken when it is due
     * before any it knows of. The counts of labels' credentials held back in one shared interval
     * are due together, so that they share a line.
     */
    void CountBegins(Rate& rate, uint32_t dueMs, std::unique_lock<std::mutex>& lock)
    {
        ++m_waiting;
        rate.dueMs = dueMs;
        if (m_nextDueKnown && int32_t(dueMs - m_nextDueMs) >= 0)
            return;
        m_nextDueKnown = true;
        m_nextDueMs = dueMs;
        lock.unlock();
        m_wake();
    }

    std::mutex m_lock;
    std::array<std::array<Rate, kKinds>, kSlots> m_rates{};
    /** The allowance of each kind that every label's credential shares. */
    std::array<Window, kKinds> m_shared{};
    std::array<CKnownAddresses, kSlots> m_addresses{};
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

/**
 * The labels' credentials' counts of one kind on one line: its total, then as many credentials named
 * with their counts as a log line holds whole (kNamedCountsPerLine at most), the rest summed.
 */
std::string LabelCountsLine(const std::vector<const Count*>& counts, size_t kind)
{
    uint32_t total = 0;
    for (const Count* count : counts)
        total += count->heldBack;
    for (size_t named = std::min(counts.size(), kNamedCountsPerLine);; --named) {
        std::string line = FormatText("%u %s held back: ", total, CountedWhat(kind));
        uint32_t unnamedLines = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
            if (i < named)
                line += FormatText("%s[%s]: %u", i == 0 ? "" : ", ", counts[i]->credential, counts[i]->heldBack);
            else
                unnamedLines += counts[i]->heldBack;
        }
        if (named < counts.size())
            line += FormatText("%s%u of %u more credentials", named == 0 ? "" : ", ", unnamedLines,
                               unsigned(counts.size() - named));
        if (named == 0 || FitsLogLine(line))
            return line;
    }
}

/**
 * The system administrator's counts each on a line; the labels' credentials' counts of one kind
 * together on one line (LabelCountsLine), so that however many credentials there are, their counts
 * take a line of each kind in each interval.
 */
void WriteCounts(const std::vector<Count>& counts)
{
    for (size_t kind = 0; kind < kKinds; ++kind) {
        std::vector<const Count*> labels;
        for (const Count& count : counts) {
            if (count.kind != kind)
                continue;
            if (count.label)
                labels.push_back(&count);
            else
                WriteLogText(FormatText("[%s]: %u %s held back", count.credential, count.heldBack, CountedWhat(kind)));
        }
        if (labels.size() == 1)
            WriteLogText(FormatText("[%s]: %u %s held back", labels[0]->credential, labels[0]->heldBack,
                                    CountedWhat(kind)));
        else if (labels.size() > 1)
            WriteLogText(LabelCountsLine(labels, kind));
    }
}

/**
 * Bounds the debug lines of one credential's console, panel and REST sessions, and for a label's credential also
 * by the allowance every label's credential shares; the count goes out with the next line let through.
 */
class CCredentialDebugLines final : public CDebugLineSink {
public:
    explicit CCredentialDebugLines(uint32_t burst = kCredentialDebugLinesPerInterval)
        : m_rate(kCredentialLineIntervalMs, burst)
    {
    }

    void SetShared(CLogRate* shared) { m_shared = shared; }

    void TakeLine(std::string_view line) override
    {
        uint32_t heldBack = 0, heldBackShared = 0;
        if (!m_rate.Allow(heldBack))
            return;
        // A line the shared allowance holds back is counted there; the count its own rate gave
        // with it goes with a later label's line.
        if (m_shared && !m_shared->Allow(heldBackShared)) {
            m_shared->Carry(heldBack);
            return;
        }
        WriteDebugLineOutsideBudget([&] {
            if (heldBack + heldBackShared != 0)
                DebugPrint("(%u debug lines of a credential's sessions held back before the next)", heldBack + heldBackShared);
            OutputDebugText(line);
        });
    }

private:
    CLogRate m_rate;
    CLogRate* m_shared = nullptr;
};

} // namespace

std::optional<std::string> AdmitCredentialLine(int credential, CredentialLineKind kind, const std::string& who,
                                               const std::string& line)
{
    const int slot = CredentialSlot(credential);
    return slot < 0 ? line : Table().Admit(slot, kind, who, line);
}

std::optional<std::string> AdmitCredentialLoginLine(int credential, const std::string& address, const std::string& who,
                                                    const std::string& line)
{
    const int slot = CredentialSlot(credential);
    if (slot < 0)
        return line;
    const bool fresh = !address.empty() && Table().IsNewAddress(slot, address);
    return Table().Admit(slot, fresh ? CredentialLineKind::NewAddressLogin : CredentialLineKind::Login, who, line);
}

void WriteCredentialLoginLine(int credential, const std::string& address, const std::string& who, const std::string& line)
{
    if (const std::optional<std::string> admitted = AdmitCredentialLoginLine(credential, address, who, line))
        WriteLogText(*admitted);
}

std::optional<std::string> AdmitCredentialLogoutLine(int credential, const std::string& who, const std::string& line)
{
    const int slot = CredentialSlot(credential);
    if (slot < 0)
        return line;
    std::optional<std::string> admitted = Table().Admit(slot, CredentialLineKind::Logout, who, line);
    if (!admitted)
        return admitted;
    std::string counts;
    for (const CredentialLineKind kind : {CredentialLineKind::Change, CredentialLineKind::Action,
                                          CredentialLineKind::Assignment, CredentialLineKind::Crosspoint})
        if (const uint32_t count = Table().TakeCountOf(slot, kind); count != 0)
            counts += FormatText(" (%u %s held back)", count, CountedWhat(size_t(kind)));
    return WithCounts(*admitted, counts);
}

/** One rate of a kind of line for each credential. */
class CCredentialRates {
public:
    explicit CCredentialRates(uint32_t burst)
    {
        for (int slot = 0; slot < kSlots; ++slot)
            m_rates.emplace_back(kCredentialLineIntervalMs, burst);
    }
    /** The credential's rate; null for no credential. */
    CLogRate* Of(int credential)
    {
        const int slot = CredentialSlot(credential);
        return slot < 0 ? nullptr : &m_rates[size_t(slot)];
    }

private:
    std::deque<CLogRate> m_rates;
};

bool AllowCredentialRequestLine(int credential, uint32_t& heldBack)
{
    const int slot = CredentialSlot(credential);
    return slot >= 0 && Table().Pass(slot, CredentialLineKind::Refusal, {}, heldBack);
}

void CountCredentialRequestLine(int credential, const std::string& who)
{
    if (const int slot = CredentialSlot(credential); slot >= 0)
        Table().CountLine(slot, CredentialLineKind::Refusal, who);
}

bool AllowCredentialUnsavedChangeLine(int credential, uint32_t& heldBack)
{
    // Never destroyed, as the table.
    static CCredentialRates& rates = *new CCredentialRates(kCredentialUnsavedChangeLinesPerInterval);
    CLogRate* const rate = rates.Of(credential);
    return rate && rate->Allow(heldBack);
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
    static std::array<CCredentialDebugLines, kClientCount>& labels = []() -> std::array<CCredentialDebugLines, kClientCount>& {
        auto& made = *new std::array<CCredentialDebugLines, kClientCount>;
        auto& shared = *new CLogRate(kCredentialLineIntervalMs, kLabelCredentialsDebugLinesPerInterval);
        for (CCredentialDebugLines& sink : made)
            sink.SetShared(&shared);
        return made;
    }();
    static CCredentialDebugLines& administrator = *new CCredentialDebugLines(kSystemAdministratorDebugLinesPerInterval);
    const int slot = CredentialSlot(credential);
    if (slot < 0)
        return nullptr;
    return slot == kClientCount ? &administrator : &labels[size_t(slot)];
}
