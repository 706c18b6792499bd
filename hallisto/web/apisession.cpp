#include "hallisto/web/apisession.h"

#include "common/administrationmessages.h"
#include "common/bitset.h"
#include "common/connectionbudget.h"
#include "common/credentialkey.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/serviceseams.h"
#include "hallisto/web/httpserver.h"
#include "hallisto/web/videostreamingclients.h"
#include "hallisto/web/webserverthread.h"
#include "hallisto/core/clients/webrtcpeerthreads.h"
#include "platform/clock.h"
#include "platform/randombytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// Creating: claimed, fields being written. Closing: out of every lookup, its last holder frees it.
// Freeing: the one thread that frees it runs.
enum EntryState : uint8_t { kFree = 0, kLive = 1, kClosing = 2, kCreating = 3, kFreeing = 4 };

constexpr size_t kDisplayNameChars = 50;
constexpr size_t kTokenGroupDigits = 15;

struct Entry {
    std::atomic<uint8_t> state{kFree};
    // On a line of its own: every request raises and lowers it, while the fields below are read.
    alignas(64) std::atomic<uint16_t> busy{0};
    alignas(64) std::atomic<int64_t> expiry{0};
    // Written only while the entry is claimed (closing), read only by holders of a live entry.
    std::array<char, kSessionTokenChars> token{};
    std::string displayName;
    /** What the session's per-credential bounds count under (CCredentialKey): never its renamable name. */
    std::string credential;
    /** Who pays for the credential in the pools all labels' credentials share (CredentialPayerOf). */
    std::string payer;
    std::atomic<uint8_t> level{0};
    std::atomic<bool> isClient{false};
    std::atomic<int16_t> client{-1};
    std::atomic<uint16_t> timeout{0};
    /** Order of creation, for ending the oldest session of one identity; with the index it names the session. */
    std::atomic<uint64_t> created{0};
    /** The credentials count (CConfigurationData::GetCredentialsGeneration) the session began under. */
    std::atomic<uint32_t> credentials{0};
    /** A client's label when the session began: its deletion or a move ends the session. */
    std::atomic<int> labelId{-1};
    std::array<std::atomic<void*>, kChangeBufferSlots> buffers{};
    // One poll at a time on each slot's buffer; taken only while the buffer is held.
    std::array<std::mutex, kChangeBufferSlots> slotLocks;
};

std::array<Entry, kApiSessionCount> g_sessions;
// Held while a login ends its credential's surplus sessions and claims its entry, so that logins
// at once see each other's claims: no credential ends up with more than its sessions, and no
// label's the system administrator's part. Nothing else is taken under it.
std::mutex g_claimLock;
std::atomic<int16_t> g_liveCount{0};
/** Entries the labels' credentials hold (claimed, live or closing): the rest are the system administrator's. */
std::atomic<int> g_labelEntries{0};
std::atomic<uint64_t> g_createdCount{0};

int64_t NowSeconds()
{
    return int64_t(std::time(nullptr));
}

void RefreshExpiry(Entry& entry)
{
    // Written only when it moves (once a second at most): the requests of one session on several
    // I/O threads then share the entry's line for reading.
    const int64_t expiry = NowSeconds() + (entry.timeout.load(std::memory_order_relaxed) + 500) / 1000;
    if (entry.expiry.load(std::memory_order_relaxed) != expiry)
        entry.expiry.store(expiry);
}

bool IsValidIndex(int16_t index)
{
    return index >= 0 && index < kApiSessionCount;
}

/** Byte for byte in constant time over the token's length. */
bool TokenEquals(const std::array<char, kSessionTokenChars>& stored, std::string_view given)
{
    unsigned char difference = given.size() == kSessionTokenChars ? 0 : 1;
    for (size_t i = 0; i < kSessionTokenChars; ++i)
        difference |= uint8_t(stored[i] ^ (i < given.size() ? given[i] : 0));
    return difference == 0;
}

void FreeEntry(Entry& entry);

/** What the session's connections settle under in the connection budget (its holder keeps it as it is). */
std::string ConnectionsKey(const Entry& entry)
{
    return CCredentialKey::WebSession(entry.created.load(), entry.client.load() < 0);
}

/** Lowers the busy count; the last holder of a closing entry frees it. */
void DropHold(Entry& entry)
{
    if (entry.busy.fetch_sub(1) != 1)
        return;
    uint8_t expected = kClosing;
    if (entry.state.compare_exchange_strong(expected, kFreeing))
        FreeEntry(entry);
}

/** Raises the busy count of a live entry; false (nothing held) when it is not live. */
bool TryHold(Entry& entry)
{
    if (entry.state.load(std::memory_order_relaxed) != kLive)
        return false;
    entry.busy.fetch_add(1);
    if (entry.state.load() == kLive)
        return true;
    DropHold(entry);
    return false;
}

void FreeChangeBuffers(Entry& entry)
{
    for (int slot = 0; slot < kChangeBufferSlots; ++slot) {
        void* buffer = entry.buffers[slot].exchange(nullptr);
        if (!buffer)
            continue;
        if (slot == CHANGE_BUFFER_CLIENT_CONNECTION_STATE || slot == CHANGE_BUFFER_CALL_NOTIFICATION) {
            CBitSet* owned = nullptr;
            std::memcpy(&owned, static_cast<char*>(buffer) + kChangeBufferBitSetOffset, sizeof owned);
            delete owned;
        }
        std::free(buffer);
    }
}

/** Run once, by the last holder of a closing entry. */
void FreeEntry(Entry& entry)
{
    FreeChangeBuffers(entry);
    if (entry.client.load() >= 0)
        g_labelEntries.fetch_sub(1);
    entry.token.fill(0);
    entry.state.store(kFree);
}

int ClientLabelId(CConfigurationData& configuration, int16_t client)
{
    return configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
}

/**
 * Whether the rights a session began with still hold: the same credentials count and, for a
 * client, the same label, enabled, with the privileges that gave an administrator session its level.
 */
bool RightsHold(const Entry& entry)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return true;
    const int16_t client = entry.client.load();
    // Under the lock of the writers, so that a writer's own session renews its count (KeepSessionRights) first.
    std::lock_guard lock(configuration->GetExchangeLock());
    if (configuration->GetCredentialsGeneration(client) != entry.credentials.load())
        return false;
    if (client < 0)
        return true;
    const int labelId = ClientLabelId(*configuration, client);
    const LabelInfo* label = configuration->GetLabelInfo(labelId);
    if (!label || labelId != entry.labelId.load() || configuration->IsLabelDisabled(labelId))
        return false;
    if (entry.isClient.load())
        return true;
    const uint8_t privileges = label->privileges & 0x0F;
    return privileges != NO_PRIVILEGES && (privileges == MASTER_PRIVILEGES ? 0 : 1) == entry.level.load();
}

} // namespace

void EndClientLogin(int16_t client)
{
    WebrtcPeerThreads().DeleteWebrtcPeerThread(client);
    CClientPort* port = GetClientPort(client);
    if (!port)
        return;
    port->Logout();
    port->GetPendingCallNotifications().ClearAll();
    port->SetBrowserClient(false);
}

ApiSessionHold& ApiSessionHold::operator=(ApiSessionHold&& other) noexcept
{
    if (this != &other) {
        Release();
        m_index = other.m_index;
        other.m_index = kNoApiSession;
    }
    return *this;
}

void ApiSessionHold::Release()
{
    if (IsValidIndex(m_index)) {
        // A request that ran long counts as activity up to its end.
        RefreshExpiry(g_sessions[m_index]);
        DropHold(g_sessions[m_index]);
    }
    m_index = kNoApiSession;
}

void ClearApiSessions()
{
    for (Entry& entry : g_sessions) {
        if (entry.state.load() != kFree)
            GetConnectionBudget().Revoke(ConnectionsKey(entry));
        FreeChangeBuffers(entry);
        entry.token.fill(0);
        entry.busy.store(0);
        entry.state.store(kFree);
    }
    g_liveCount.store(0);
    g_labelEntries.store(0);
}

std::string GenerateSessionToken()
{
    constexpr int kGroups = 3;
    std::array<uint8_t, (kGroups * kTokenGroupDigits + 1) / 2> random{};
    if (!FillRandomBytes(random.data(), random.size()))
        return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(kSessionTokenChars);
    for (size_t digit = 0; digit < kGroups * kTokenGroupDigits; ++digit) {
        if (digit > 0 && digit % kTokenGroupDigits == 0)
            token += '.';
        const uint8_t byte = random[digit / 2];
        token += kDigits[digit % 2 ? byte & 0x0F : byte >> 4];
    }
    random.fill(0);
    return token;
}

namespace {

/** Takes a live entry out of every lookup, held for the end that follows; false when it was not live. */
bool TakeOut(Entry& entry)
{
    entry.busy.fetch_add(1);
    uint8_t expected = kLive;
    if (!entry.state.compare_exchange_strong(expected, kClosing)) {
        DropHold(entry);
        return false;
    }
    g_liveCount.fetch_sub(1);
    return true;
}

/** Ends what the session bound once TakeOut has taken it, then lets go of it. */
void EndTakenOut(int16_t index)
{
    Entry& entry = g_sessions[index];
    Log::Info("CBaseApiResource::CheckTokens() Removing Authentication ... ID: %d, Display Name: %s", int(index),
              entry.displayName);
    // Its connections are anonymous again at once, busy or not: newcomers may end them.
    GetConnectionBudget().Revoke(ConnectionsKey(entry));
    // Its bodies and uploads still arriving end now, and what they hold goes back.
    EndWebSessionBodies(entry.created.load());
    // What the session bound outside the web server (its browser's WebSocket) goes with it.
    GetMediaSeam().endSession(index, entry.created.load());
    const int16_t client = entry.client.load();
    if (IsClientIndex(client))
        GetVideoStreamingClients().Assign(uint16_t(client), false);
    if (entry.isClient.load() && client >= 0)
        EndClientLogin(client);
    else if (const auto line = AdmitCredentialLogoutLine(client, entry.displayName,
                                                         FormatText("[%s]: Administrator logout", entry.displayName)))
        // It carries the count of the credential's changes held back, if any; they are not left to wait.
        WriteLogText(*line);
    DropHold(entry);
}

/** The live sessions of one credential, the oldest first (creation count and index). */
std::vector<std::pair<uint64_t, int16_t>> LiveSessionsOf(const std::string& credential)
{
    std::vector<std::pair<uint64_t, int16_t>> live;
    for (int16_t index = 0; index < kApiSessionCount; ++index) {
        Entry& entry = g_sessions[index];
        if (!TryHold(entry))
            continue;
        if (entry.credential == credential)
            live.emplace_back(entry.created.load(), index);
        DropHold(entry);
    }
    std::sort(live.begin(), live.end());
    return live;
}

/**
 * Takes the oldest sessions of one credential out until fewer than kSessionsPerCredential are left,
 * under the claim lock; the caller ends them once it has let go of the lock. One credential that
 * logs in without end, renaming its label between logins or not, cannot fill the table.
 */
std::vector<int16_t> TakeOutSurplusSessions(const std::string& credential)
{
    const std::vector<std::pair<uint64_t, int16_t>> live = LiveSessionsOf(credential);
    std::vector<int16_t> taken;
    // One that ended meanwhile is gone as well.
    for (size_t i = 0; i + kSessionsPerCredential <= live.size(); ++i)
        if (TakeOut(g_sessions[live[i].second]))
            taken.push_back(live[i].second);
    return taken;
}

/**
 * The labels' part of the table is full: takes out, under the claim lock, the oldest session of the
 * credential holding most of the payer holding most live sessions, while that payer holds more than
 * the newcomer's would with it (among those holding as many, the one whose oldest is oldest);
 * failing that, within the newcomer's payer, the oldest of the credential holding most while it
 * holds more than the newcomer's credential would with it, or the newcomer's own credential's
 * oldest, as a login again. The caller ends it once it has let go of the lock. However many
 * credentials a label's administrator makes, they take from other payers only what they hold
 * beyond them, and from each other what one holds beyond another.
 */
std::optional<int16_t> TakeOutForNewcomer(const std::string& credential, const std::string& payer)
{
    struct Holding {
        int live = 0;
        std::pair<uint64_t, int16_t> oldest{UINT64_MAX, kNoApiSession};

        void Add(const Entry& entry, int16_t index)
        {
            ++live;
            oldest = std::min(oldest, std::pair(entry.created.load(), index));
        }
        bool HoldsMoreThan(const Holding& other) const
        {
            return live > other.live || (live == other.live && oldest < other.oldest);
        }
    };
    std::map<std::string, Holding> payers;
    std::map<std::pair<std::string, std::string>, Holding> credentials;
    for (int16_t index = 0; index < kApiSessionCount; ++index) {
        Entry& entry = g_sessions[index];
        if (!TryHold(entry))
            continue;
        if (entry.client.load() >= 0) {
            payers[entry.payer].Add(entry, index);
            credentials[{entry.payer, entry.credential}].Add(entry, index);
        }
        DropHold(entry);
    }
    const int newcomerWould = payers[payer].live + 1;
    const std::string* most = nullptr;
    for (const auto& [key, holding] : payers)
        if (key != payer && holding.live > newcomerWould && (!most || holding.HoldsMoreThan(payers[*most])))
            most = &key;
    const auto own = credentials.find({payer, credential});
    const int credentialWould = (own == credentials.end() ? 0 : own->second.live) + 1;
    const Holding* victim = nullptr;
    for (const auto& [key, holding] : credentials)
        if (most ? key.first == *most
                 : key.first == payer && (key.second == credential || holding.live > credentialWould))
            if (!victim || holding.HoldsMoreThan(*victim))
                victim = &holding;
    if (!victim || !TakeOut(g_sessions[victim->oldest.second]))
        return std::nullopt;
    return victim->oldest.second;
}

/** Claims a free entry for the session and makes it live; -1 when the table, or the labels' part of it, is full. */
int16_t ClaimEntry(std::string_view displayName, const std::string& credential, const std::string& payer,
                   bool isClient, int16_t client,
                   uint8_t accessLevel, uint16_t timeoutMs, const std::string& token, uint32_t credentialsGeneration,
                   int labelId)
{
    // The labels' credentials share the table but the system administrator's part: however many
    // credentials a label's administrator mints, the system administrator logs in.
    if (client >= 0 && g_labelEntries.fetch_add(1) >= kApiSessionCount - kSystemAdministratorSessions) {
        g_labelEntries.fetch_sub(1);
        return kNoApiSession;
    }
    for (int16_t index = 0; index < kApiSessionCount; ++index) {
        Entry& entry = g_sessions[index];
        uint8_t expected = kFree;
        // Claimed: no lookup admits it while its fields are written.
        if (!entry.state.compare_exchange_strong(expected, kCreating))
            continue;
        std::memcpy(entry.token.data(), token.data(), kSessionTokenChars);
        entry.displayName = std::string(displayName.substr(0, kDisplayNameChars));
        entry.credential = credential;
        entry.payer = payer;
        entry.isClient.store(isClient);
        entry.client.store(client);
        entry.level.store(accessLevel);
        entry.timeout.store(timeoutMs);
        entry.created.store(g_createdCount.fetch_add(1));
        entry.credentials.store(credentialsGeneration);
        entry.labelId.store(labelId);
        RefreshExpiry(entry);
        g_liveCount.fetch_add(1);
        entry.state.store(kLive);
        return index;
    }
    if (client >= 0)
        g_labelEntries.fetch_sub(1);
    return kNoApiSession;
}

} // namespace

int16_t CreateApiSession(std::string_view displayName, bool isClient, int16_t client, uint8_t accessLevel,
                         uint16_t timeoutMs, std::string& token, std::optional<uint32_t> credentialsGeneration)
{
    CConfigurationData* configuration = GetConfigurationData();
    int labelId = -1;
    if (configuration && client >= 0) {
        std::lock_guard lock(configuration->GetExchangeLock());
        labelId = ClientLabelId(*configuration, client);
    }
    if (!credentialsGeneration && configuration)
        credentialsGeneration = configuration->GetCredentialsGeneration(client);
    const std::string credential =
        client < 0 ? CCredentialKey::SystemAdministrator()
                   : CCredentialKey::Label(client, isClient ? CCredentialKey::LabelRole::Panel
                                                             : CCredentialKey::LabelRole::Administrator);
    const std::string payer = CredentialPayerOf(client);
    token = GenerateSessionToken();
    if (token.size() != kSessionTokenChars)
        return kNoApiSession;
    // The bound and the claim are one step. A login ends at most one session (its credential's
    // surplus, or another's): what it bound is undone outside the lock, which frees its entry for
    // one more claim, unless a request still holds it or another login takes it first.
    const auto claim = [&] {
        return ClaimEntry(displayName, credential, payer, isClient, client, accessLevel, timeoutMs, token,
                          credentialsGeneration.value_or(0), labelId);
    };
    std::vector<int16_t> ended;
    int16_t index = kNoApiSession;
    {
        std::lock_guard lock(g_claimLock);
        ended = TakeOutSurplusSessions(credential);
        if (ended.empty() && client >= 0 && g_labelEntries.load() >= kApiSessionCount - kSystemAdministratorSessions)
            if (const auto taken = TakeOutForNewcomer(credential, payer))
                ended.push_back(*taken);
        index = claim();
    }
    if (!ended.empty()) {
        {
            // The sessions taken out are the credential's own or of a label holding more, and their
            // lines go within the login's credential: a login has no session yet whose handler bounds them.
            std::optional<CScopedDebugLineSink> debugLines;
            if (CDebugLineSink* sink = CredentialDebugLines(client))
                debugLines.emplace(*sink);
            for (int16_t taken : ended)
                EndTakenOut(taken);
        }
        std::lock_guard lock(g_claimLock);
        // Logins of the credential meanwhile may have claimed its sessions again: this one ends no
        // further session, it is refused.
        if (index < 0 && LiveSessionsOf(credential).size() < size_t(kSessionsPerCredential))
            index = claim();
    }
    if (index < 0) {
        token.clear();
        return kNoApiSession;
    }
    // The web server thread sweeps only while a session is live.
    GetWebServerThread().Wake();
    return index;
}

int16_t FindApiSession(std::string_view token, ApiSessionHold& hold)
{
    hold.Release();
    if (token.empty())
        return kNoApiSession;
    for (int16_t index = 0; index < kApiSessionCount; ++index) {
        Entry& entry = g_sessions[index];
        if (!TryHold(entry))
            continue;
        if (!TokenEquals(entry.token, token)) {
            DropHold(entry);
            continue;
        }
        // Judged at every request. A session whose rights changed is refused, and the web server
        // thread's sweep ends it at once: an end may wait for a peer thread, which no I/O thread does.
        if (!RightsHold(entry)) {
            DropHold(entry);
            GetWebServerThread().Wake();
            return kNoApiSession;
        }
        RefreshExpiry(entry);
        hold = ApiSessionHold(index);
        return index;
    }
    return kNoApiSession;
}

bool ApiSessionMayStore(int16_t index)
{
    if (!IsValidIndex(index))
        return true;
    Entry& entry = g_sessions[index];
    if (entry.state.load() == kLive && RightsHold(entry))
        return true;
    GetWebServerThread().Wake();
    return false;
}

bool ValidateAuthorization(std::string_view token, int16_t& sessionIndex)
{
    sessionIndex = kNoApiSession;
    ApiSessionHold hold;
    const int16_t index = FindApiSession(token, hold);
    if (index < 0) {
        // The token itself stays out of the log.
        Log::Error("Failed to Validate Authorization ID: (%d characters)", int(token.size()));
        return false;
    }
    if (g_sessions[index].level.load() != 0)
        return false;
    sessionIndex = index;
    return true;
}

bool SweepApiSessions(bool all)
{
    bool leftBusy = false;
    const int64_t now = NowSeconds();
    for (int16_t index = 0; index < kApiSessionCount; ++index) {
        Entry& entry = g_sessions[index];
        if (entry.state.load() != kLive)
            continue;
        if (all) {
            CheckTokens(index);
            continue;
        }
        if (!TryHold(entry))
            continue;
        // Rights that changed end the session at once, busy or not; its requests still running
        // finish, and none of it is admitted again.
        if (!RightsHold(entry))
            CheckTokens(index);
        else if (entry.expiry.load() < now && entry.busy.load() == 1)
            CheckTokens(index);
        else if (entry.expiry.load() < now)
            // A request still running keeps an expiring session (its end refreshes the expiry).
            leftBusy = true;
        DropHold(entry);
    }
    return leftBusy;
}

uint32_t MsUntilApiSessionExpiry()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowMs = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    int64_t earliest = INT64_MAX;
    for (const Entry& entry : g_sessions) {
        if (entry.state.load() != kLive)
            continue;
        // The sweep ends a session once the seconds have passed its expiry second.
        const int64_t endsMs = (entry.expiry.load() + 1) * 1000;
        earliest = std::min(earliest, endsMs);
    }
    if (earliest == INT64_MAX)
        return UINT32_MAX;
    return uint32_t(std::clamp<int64_t>(earliest - nowMs, 0, INT32_MAX));
}

bool HasClientApiSession(int16_t client)
{
    for (const Entry& entry : g_sessions)
        if (entry.state.load() == kLive && entry.client.load() == client)
            return true;
    return false;
}

void EndClientApiSessions(int16_t client)
{
    for (int16_t index = 0; index < kApiSessionCount; ++index) {
        Entry& entry = g_sessions[index];
        if (entry.state.load() == kLive && entry.isClient.load() && entry.client.load() == client)
            CheckTokens(index);
    }
}

void CheckTokens(int16_t index)
{
    if (!IsValidIndex(index))
        return;
    // Held across the end, so that the fields stay while it runs; whoever lets go last frees it.
    if (!TakeOut(g_sessions[index])) {
        Log::Warning("Re-entrant request to remove authentication ignored ... ID: %d", int(index));
        return;
    }
    EndTakenOut(index);
}

void KeepSessionRights(int16_t index)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!IsValidIndex(index) || !configuration)
        return;
    Entry& entry = g_sessions[index];
    entry.credentials.store(configuration->GetCredentialsGeneration(entry.client.load()));
}

void* GetSessionChangeBuffer(int16_t index, int slot, size_t bytes)
{
    if (!IsValidIndex(index) || slot < 0 || slot >= kChangeBufferSlots)
        return nullptr;
    Entry& entry = g_sessions[index];
    if (!TryHold(entry))
        return nullptr;
    void* buffer = entry.buffers[slot].load();
    if (!buffer) {
        void* fresh = std::calloc(1, bytes);
        if (!fresh || !entry.buffers[slot].compare_exchange_strong(buffer, fresh))
            std::free(fresh);
        else
            buffer = fresh;
    }
    if (!buffer)
        DropHold(entry);
    return buffer;
}

void ReleaseSessionChangeBuffer(int16_t index)
{
    if (IsValidIndex(index))
        DropHold(g_sessions[index]);
}

ApiChangeBufferAccess::ApiChangeBufferAccess(int16_t index, int slot, size_t bytes)
    : m_index(index), m_slot(slot), m_buffer(GetSessionChangeBuffer(index, slot, bytes))
{
    if (m_buffer)
        g_sessions[m_index].slotLocks[m_slot].lock();
}

ApiChangeBufferAccess::~ApiChangeBufferAccess()
{
    if (!m_buffer)
        return;
    g_sessions[m_index].slotLocks[m_slot].unlock();
    ReleaseSessionChangeBuffer(m_index);
}

bool ApiChangeBufferAccess::SessionEnded() const
{
    return !m_buffer && IsValidIndex(m_index) && g_sessions[m_index].state.load() != kLive;
}

std::string GetSessionDisplayName(int16_t index)
{
    if (!IsValidIndex(index))
        return "n/a";
    return g_sessions[index].displayName;
}

void WriteSessionLine(int16_t index, CredentialLineKind kind, const std::string& line)
{
    if (!IsValidIndex(index)) {
        WriteLogText(line);
        return;
    }
    const Entry& entry = g_sessions[index];
    WriteCredentialLine(entry.client.load(), kind, entry.displayName, line);
}

void WriteSessionChangeLine(int16_t index, const std::string& line)
{
    WriteSessionLine(index, CredentialLineKind::Change, line);
}

CDebugLineSink* GetSessionDebugLines(int16_t index)
{
    return IsValidIndex(index) ? CredentialDebugLines(g_sessions[index].client.load()) : nullptr;
}

std::string GetSessionCredential(int16_t index)
{
    return IsValidIndex(index) ? g_sessions[index].credential : std::string();
}

std::string GetSessionPayer(int16_t index)
{
    return IsValidIndex(index) ? g_sessions[index].payer : std::string();
}

bool IsClientSession(int16_t index)
{
    return IsValidIndex(index) && g_sessions[index].isClient.load();
}

int16_t GetSessionClientIndex(int16_t index)
{
    return IsValidIndex(index) ? g_sessions[index].client.load() : int16_t(-1);
}

uint8_t GetSessionAccessLevel(int16_t index)
{
    return IsValidIndex(index) ? g_sessions[index].level.load() : uint8_t(0xFF);
}

uint64_t GetSessionCreation(int16_t index)
{
    return IsValidIndex(index) ? g_sessions[index].created.load() : 0;
}

bool IsApiSessionLive(int16_t index, uint64_t creation)
{
    return IsValidIndex(index) && g_sessions[index].state.load() == kLive && g_sessions[index].created.load() == creation;
}

int GetApiSessionLiveCount()
{
    return g_liveCount.load();
}
