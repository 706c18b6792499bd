#pragma once
// The login sessions of the REST API: a fixed table of 200 entries, each with a random token that
// the browser sends back as the whole "Authorization" header, an access level, a display name,
// for a browser control panel the client it drives, an inactivity timeout and up to four change
// buffers in which the status polls remember what they last told that session.
//
// Entries go free -> creating -> live -> closing -> free by compare-exchange of their state. A
// request that is admitted holds the entry's busy count until its handler has returned
// (ApiSessionHold); a removal (CheckTokens) takes the entry out of every lookup and ends what the
// session bound at once, and whoever lets go of the entry last frees its change buffers: no one
// waits for another's request, and no handler or poll sees its session's buffers freed under it.
// Tokens are compared in constant time and never logged.

#include "hallisto/core/credentiallines.h"
#include "hallisto/web/apirequest.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr int kApiSessionCount = 200;
/** Sessions of one credential (CCredentialKey: its label and role) at once; a further login ends the oldest. */
constexpr int kSessionsPerCredential = 8;
/** Entries of the table kept for the system administrator's sessions: no label's credential takes them. */
constexpr int kSystemAdministratorSessions = 8;
/** Three groups of 15 hexadecimal digits joined by '.'. */
constexpr size_t kSessionTokenChars = 47;
/** Session index of a request that needs no session. */
constexpr int16_t kNoApiSession = -1;

/** Change-buffer slots of a session and the sizes their polls ask for. */
enum ApiChangeBufferSlot : int {
    CHANGE_BUFFER_CLIENT_STATISTICS = 0,      // 1,008,016 bytes of poll history
    CHANGE_BUFFER_CLIENT_CONNECTION_STATE = 1, // 16 bytes: u32 change token, owned CBitSet* (1000 bits)
    CHANGE_BUFFER_CLIENT_POSITIONING = 2,     // u32 change token, started flag, the positions last sent
    CHANGE_BUFFER_CALL_NOTIFICATION = 3,      // 16 bytes: u32 change token, owned CBitSet* (20,000 bits)
    kChangeBufferSlots = 4,
};
/** Slots 1 and 3 keep the pointer to the bit set they own at this offset; it is deleted with the buffer. */
constexpr size_t kChangeBufferBitSetOffset = 8;

/** Empties the table: every entry free, no buffers (before every start of the web server). */
void ClearApiSessions();

/**
 * Claims the first free entry for a new session with a fresh token (also given to the caller, who
 * answers it to the browser) and an expiry `timeoutMs` ahead; its index, or -1 when no entry could
 * be had (or no token could be made). The oldest sessions of the same identity end first, so that
 * at most kSessionsPerCredential remain, however many of its logins come at once; when the labels'
 * part of the table is full, a label's login ends the oldest session of the payer holding most
 * (its credential holding most), while that holds more than the login's payer would, else one of
 * its own credential's, and is refused when there is none: a session lives as long as it is used.
 * One login ends at most one session.
 * `credentialsGeneration`: the count of the client's (-1: the master's) credentials that the login
 * checked, read with them; without it, the count now.
 */
int16_t CreateApiSession(std::string_view displayName, bool isClient, int16_t client, uint8_t accessLevel,
                         uint16_t timeoutMs, std::string& token,
                         std::optional<uint32_t> credentialsGeneration = std::nullopt);

/** A new token: 45 hexadecimal digits from the kernel's random source in three groups; empty on failure. */
std::string GenerateSessionToken();

/**
 * Keeps a session's busy count raised for as long as it lives: a request from its admission to the
 * end of its handler, a poll around its work on a change buffer. Empty (index -1) when nothing is held.
 */
class ApiSessionHold {
public:
    ApiSessionHold() = default;
    explicit ApiSessionHold(int16_t index) : m_index(index) {}
    ~ApiSessionHold() { Release(); }
    ApiSessionHold(ApiSessionHold&& other) noexcept : m_index(other.m_index) { other.m_index = kNoApiSession; }
    ApiSessionHold& operator=(ApiSessionHold&& other) noexcept;
    ApiSessionHold(const ApiSessionHold&) = delete;
    ApiSessionHold& operator=(const ApiSessionHold&) = delete;

    int16_t Index() const { return m_index; }
    void Release();

private:
    int16_t m_index = kNoApiSession;
};

/**
 * A live session with exactly this token, its busy count raised (the hold lowers it); refreshes the
 * expiry. -1 when none. A session whose rights no longer hold (its credentials changed, its label
 * disabled, gone or moved, or its privileges changed) is not found, and the sweep is woken to end it.
 */
int16_t FindApiSession(std::string_view token, ApiSessionHold& hold);

/**
 * For a change about to be stored, under the exchange lock that the store takes (or just before a
 * restart or failover): true while the session's rights hold as FindApiSession judges them, so that
 * a request admitted before a change of its rights stores nothing after it; otherwise the sweep is
 * woken to end the session. A request without a session (-1) passes.
 */
bool ApiSessionMayStore(int16_t index);

/** ValidateAuthorization: true and the index for a live level-0 session with this token; no hold kept. */
bool ValidateAuthorization(std::string_view token, int16_t& sessionIndex);

/**
 * Ends the sessions whose rights no longer hold (as FindApiSession judges them) at once, and
 * expired sessions; every session with `all`. True when an expired one was left because a request
 * of it still runs (a later sweep ends it).
 */
bool SweepApiSessions(bool all);
/** Milliseconds until the earliest expiry of the live sessions (0 once passed); UINT32_MAX when none is live. */
uint32_t MsUntilApiSessionExpiry();
/** True when a live session drives or logged in as the client. */
bool HasClientApiSession(int16_t client);
/** Ends every browser control panel session of the client now (its label is going away). */
void EndClientApiSessions(int16_t client);

/**
 * Writes the activity-log line of a configuration change the session made, held back beyond the
 * change rate of its credential (the client it drives or logged in as, or the system
 * administrator), which its consoles and other sessions share. A line held back is counted: the
 * count goes with the credential's next change line, with the session's logout line, or on its own
 * when the interval closes. Without a session the line is written as it is.
 */
void WriteSessionChangeLine(int16_t index, const std::string& line);
/** As WriteSessionChangeLine, for a line of the kind (an action on panels, a restart). */
void WriteSessionLine(int16_t index, CredentialLineKind kind, const std::string& line);
/**
 * The sink that bounds the debug lines the session's requests provoke: its credential's (the client
 * it drives or logged in as, or the system administrator), which that credential's consoles share.
 * Null without a session.
 */
CDebugLineSink* GetSessionDebugLines(int16_t index);

/**
 * Undoes what a browser control panel's session binds of its client: the peer thread deleted, the
 * client logged out (its session and connected-client claims given back) and no longer a browser.
 */
void EndClientLogin(int16_t client);

/**
 * Ends one session, the one place where a session ends: out of every lookup, a browser panel's
 * peer thread and client login ended, or the administrator's logout line. Never waits: requests
 * that still hold it go on, and the last of them frees its buffers. A session already ending or
 * free is left alone with a warning.
 */
void CheckTokens(int16_t index);

/**
 * A session that changed its own credentials keeps its rights under their new count, while the
 * other sessions begun under the old one end. Called by the holder of the session, under the
 * configuration's exchange lock taken for the change.
 */
void KeepSessionRights(int16_t index);

/**
 * The session's change buffer of a slot, allocated zeroed at its first use; raises the busy count,
 * which the caller lowers with ReleaseSessionChangeBuffer once its answer is written. Null for an
 * index or slot out of range or a session that is not live.
 */
void* GetSessionChangeBuffer(int16_t index, int slot, size_t bytes);
void ReleaseSessionChangeBuffer(int16_t index);

/**
 * One poll's use of a session's change buffer: the buffer held as GetSessionChangeBuffer holds it
 * and, for as long as this lives, locked against the session's other polls of the same slot.
 */
class ApiChangeBufferAccess {
public:
    ApiChangeBufferAccess(int16_t index, int slot, size_t bytes);
    ~ApiChangeBufferAccess();
    ApiChangeBufferAccess(const ApiChangeBufferAccess&) = delete;
    ApiChangeBufferAccess& operator=(const ApiChangeBufferAccess&) = delete;

    /** Null when the session is not live (or the slot is out of range). */
    void* Get() const { return m_buffer; }
    /** True when the buffer is null because the session was ended, even under a request that holds it. */
    bool SessionEnded() const;

private:
    int16_t m_index;
    int m_slot;
    void* m_buffer;
};

/** "n/a" for -1; the name of a live session (callers hold the session). */
std::string GetSessionDisplayName(int16_t index);
/**
 * The credential the session's per-credential bounds count under (CCredentialKey: the label's ID
 * and whether it logged in as a panel or an administrator, or the system administrator); empty
 * for no session. Callers hold the session.
 */
std::string GetSessionCredential(int16_t index);
/**
 * Who pays for the session's credential in the pools all labels' credentials share
 * (CConfigurationData::CredentialPayer, as at its login); empty for no session. Callers hold the session.
 */
std::string GetSessionPayer(int16_t index);
bool IsClientSession(int16_t index);
/** The client a session drives or logged in as; -1 for the system administrator or no session. */
int16_t GetSessionClientIndex(int16_t index);
uint8_t GetSessionAccessLevel(int16_t index);
/** The session's creation count (callers hold the session): with its index it names this one session. */
uint64_t GetSessionCreation(int16_t index);
/** True while the session of that index and creation count is live (not yet ending). */
bool IsApiSessionLive(int16_t index, uint64_t creation);
/** Sessions live now. */
int GetApiSessionLiveCount();
