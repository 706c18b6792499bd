#pragma once
// The activity-log lines that one credential's sessions provoke at will, whatever the path or the
// connection they come by: its logins, its logouts, its consoles' configuration changes, its
// panel's selector assignments and talk and listen changes, its actions on panels, and the debug
// lines its consoles' and panels' messages and REST requests provoke. Each kind is held back beyond a few lines
// in each interval for the credential (a new connection or login brings no new allowance; its change
// lines also beyond a line a second over hours, so that a day of them fits in tens of MB), and the
// credentials of labels together within one allowance of each kind that they share beside their own: a
// credential that a label's administrator mints brings no more lines, while the system
// administrator keeps its own. A line held back is counted, and the count is written with the
// credential's next line of its kind, with its logout line, or on its own when the interval
// closes, whichever comes first: no change is gone without a trace. A line too long for the log is
// cut in its own text, never in a count it carries. A count names the credential by what its holder
// cannot change (its client index), its name beside it; the counts of labels' credentials due
// together share one line. The counts wait on no timer of their own: the application thread's wait
// ends when the first is due. A credential's login from an address it has not used lately is
// judged apart from its logins from addresses it has: however often other credentials (or it) log
// in and out, such a login's line, with the name and address it gives, is written.

#include "common/deferreddebuglines.h"
#include "common/lograte.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

/**
 * Change: a configuration change or a restart; Action: an action on panels (a sound played to them);
 * Assignment: a panel's selector assignments; Crosspoint: a port's talk and listen changes;
 * NewAddressLogin: a login from an address the credential has not used lately (the table tells it
 * from a Login by the address, see AdmitCredentialLoginLine); Refusal: a line about the credential's
 * refused, unknown or short request.
 */
enum class CredentialLineKind : uint8_t { Login, Logout, Change, Action, Assignment, Crosspoint, NewAddressLogin, Refusal };

/** Login lines, and logout lines, of one credential (a panel may log in and out at will). */
constexpr uint32_t kCredentialSessionLinesPerInterval = 3;
/**
 * Login lines of one credential from addresses it has not used lately, beside its other logins:
 * a credential's own logins and logouts, from where it logs in every day, never hide a login from elsewhere.
 */
constexpr uint32_t kCredentialNewAddressLoginLinesPerInterval = 3;
/**
 * Those of every label's credential together: a wave of panels after a start is written whole, and
 * a few credentials at their own rate (a hundred would be needed) cannot reach it.
 */
constexpr uint32_t kLabelCredentialsNewAddressLoginLinesPerInterval = 300;
/** Addresses a credential's logins are remembered from, the most recent first. */
constexpr size_t kCredentialAddressesKept = 4;
/** An address a credential has not logged in from for this long is new to it again. */
constexpr uint32_t kCredentialAddressForgetMs = 3600 * 1000;
/**
 * Activity-log lines of one credential's configuration changes: the whole record of a command
 * file's or an editor's burst, some 100 KB at most.
 */
constexpr uint32_t kCredentialChangeLinesPerInterval = 1000;
/**
 * Beyond its burst, one credential's change lines come back at this rate: whatever it changes all
 * day, its lines are at most kCredentialChangeLinesPerInterval + 24 * 3600 a day, some 25 MB (a
 * line is at most kLogLineChars and its time).
 */
constexpr uint32_t kCredentialChangeLinesPerHour = 3600;
/** Selector-assignment lines of one credential's panel, which sends its assignments as often as it likes. */
constexpr uint32_t kCredentialAssignmentLinesPerInterval = 3;
/**
 * Talk and listen lines of one credential's port (panel, browser panel, SIP line or trunk): a
 * login's restored crosspoints and an operator's keys, never a flood of keys.
 */
constexpr uint32_t kCredentialCrosspointLinesPerInterval = 100;
/** Activity-log lines of one credential's actions on panels (a line for each panel a sound is played to). */
constexpr uint32_t kCredentialActionLinesPerInterval = 100;
/** Selector-assignment lines of every label's credential together. */
constexpr uint32_t kLabelCredentialsAssignmentLinesPerInterval = 100;
/** Talk and listen lines of every label's credential together: a busy show's keys, its floods counted. */
constexpr uint32_t kLabelCredentialsCrosspointLinesPerInterval = 2000;
/**
 * Debug lines one label's credential's console, panel and REST sessions provoke, whatever the debug filter lets
 * through: a few KB in each interval, however often it logs in or asks.
 */
constexpr uint32_t kCredentialDebugLinesPerInterval = 30;
/**
 * The same of the system administrator, who alone opens the debug filter: its own console's and
 * requests' lines, a login's whole configuration among them, are what it opens the filter to see.
 */
constexpr uint32_t kSystemAdministratorDebugLinesPerInterval = 1000;
/** Login lines, and logout lines, of every label's credential together (the system administrator's beside them). */
constexpr uint32_t kLabelCredentialsSessionLinesPerInterval = 30;
/** Change lines of every label's credential together: one credential's burst. */
constexpr uint32_t kLabelCredentialsChangeLinesPerInterval = 1000;
/** Action lines of every label's credential together. */
constexpr uint32_t kLabelCredentialsActionLinesPerInterval = 100;
/** Debug lines the console, panel and REST sessions of every label's credential provoke together. */
constexpr uint32_t kLabelCredentialsDebugLinesPerInterval = 1000;
/**
 * Lines about one credential's refused, unknown or short requests, from all its panels' and consoles'
 * connections together: a peer that logs in again brings no new allowance.
 */
constexpr uint32_t kCredentialRequestLinesPerInterval = 5;
/**
 * Those lines of every label's credential together, beside their own: a label's administrator that
 * makes more credentials, or panels that log in under many labels, get no more lines.
 */
constexpr uint32_t kLabelCredentialsRequestLinesPerInterval = 20;
/**
 * Warnings to one credential's consoles that a change they made is kept but not yet on disk (the
 * configuration cannot be saved): a rate of their own, so that no refusal of the credential's panels
 * hides them.
 */
constexpr uint32_t kCredentialUnsavedChangeLinesPerInterval = 5;
/**
 * Credentials a line of labels' counts names each with its count, as many as fit the log line whole;
 * the rest are counted together.
 */
constexpr size_t kNamedCountsPerLine = 32;
/** The interval of every rate above. */
constexpr uint32_t kCredentialLineIntervalMs = CLogRate::kDefaultIntervalMs;

/**
 * An activity-log line of the credential (a client index, or -1 for the master administrator) as
 * it is to be written, with the count held back before it; nothing when the credential's rate of
 * the kind holds it back. `who` names the credential in the line that counts what was held back,
 * should that be written on its own.
 */
std::optional<std::string> AdmitCredentialLine(int credential, CredentialLineKind kind, const std::string& who,
                                               const std::string& line);

/**
 * AdmitCredentialLine for a login line from the address (without its port; empty when none is
 * known): a login from an address the credential has not used lately goes within an allowance of
 * its own (kCredentialNewAddressLoginLinesPerInterval), apart from its other logins.
 */
std::optional<std::string> AdmitCredentialLoginLine(int credential, const std::string& address, const std::string& who,
                                                    const std::string& line);

/** AdmitCredentialLoginLine, and the line written to the activity log when admitted. */
void WriteCredentialLoginLine(int credential, const std::string& address, const std::string& who,
                              const std::string& line);

/**
 * A console's or REST session's last line (its logout, a logout line's rate permitting): it carries
 * the counts of the credential's change and action lines held back so far, which then wait no longer.
 */
std::optional<std::string> AdmitCredentialLogoutLine(int credential, const std::string& who, const std::string& line);

/**
 * Whether a line about the credential's refused, unknown or short request is written now: its own
 * rate and, for a label's credential, the allowance every label's credential shares. heldBack counts the lines not written before it, to be told in it. False for no credential.
 * A line held back is counted as CountCredentialRequestLine counts it.
 */
bool AllowCredentialRequestLine(int credential, uint32_t& heldBack);

/**
 * A line about the credential's refused request that is not written, as it repeats one written (a
 * burst of logins refused for the same reason): counted, and told with the credential's next such
 * line, or on a line of its own (naming it `who`) when the interval closes or the server stops.
 */
void CountCredentialRequestLine(int credential, const std::string& who);

/**
 * Whether the warning to the credential's console that its change is not yet on disk is written now,
 * by the credential's own rate of such warnings; heldBack as above. False for no credential.
 */
bool AllowCredentialUnsavedChangeLine(int credential, uint32_t& heldBack);

/** AdmitCredentialLine, and the line written to the activity log when admitted. */
void WriteCredentialLine(int credential, CredentialLineKind kind, const std::string& who, const std::string& line);

/**
 * Writes the counts whose interval has closed; the milliseconds until the next one is due,
 * UINT32_MAX while none waits.
 */
uint32_t WriteDueCredentialLineCounts();

/** Writes every count that still waits, due or not (the server stops). */
void WriteAllCredentialLineCounts();

/** Called when a count begins to wait before any other is due; it must not wait on anything. Null for none. */
void SetCredentialLineCountWake(void (*wake)());

/**
 * The sink that bounds the debug lines of the credential's console, panel and REST sessions, to install
 * with CScopedDebugLineSink while a session handles what its console or REST client sent; null for
 * no credential.
 * A line held back by a rate of its own already (a warning of a full queue, of a refusal) is
 * written with WriteDebugLineOutsideBudget, so that the budget never hides it.
 */
CDebugLineSink* CredentialDebugLines(int credential);

/** The thread's debug lines go within the credential's budget (CredentialDebugLines) while in scope; as they were for no credential. */
class CCredentialDebugLineScope {
public:
    explicit CCredentialDebugLineScope(int credential)
    {
        if (CDebugLineSink* sink = CredentialDebugLines(credential))
            m_scope.emplace(*sink);
    }

private:
    std::optional<CScopedDebugLineSink> m_scope;
};
