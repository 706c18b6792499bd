/*
 * Runs one tally session from connect to disconnect. OnConnect takes a slot in a process-wide
 * pool, starts three timers and reports the session to the admission object; m_counted records
 * that this succeeded and gates OnIdle, NextTurnDueMs and most of OnDisconnect. From then on
 * OnIdle makes at most one send per turn, and NextTurnDueMs says how long the next turn can wait.
 * Each send builds a whole payload and hands it to m_pCurrentQueue. Sends that read labels hold
 * the configuration's exchange lock while they use them.
 */
#include "hallisto/trunking/quorvaneconnectionhandler.h"

#include "common/connectionhandlerfactory.h"
#include "common/credentialkey.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/peeraddress.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/quorvanemessages.h"
#include "hallisto/trunking/peerlograte.h"
#include "hallisto/trunking/quorvanephonelines.h"
#include "hallisto/trunking/tallylabelchanges.h"
#include "hallisto/trunking/tallylevelreadings.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_TALLY_CLIENT>;

/** The per-line lines carry the phone line index as their identifier. */
template <typename... Args>
void LineDetail(int line, const char* format, const Args&... args)
{
    DebugPrintDetail(GetDebugFilter(), ClientDebugId(DEBUG_ID_TALLY_CLIENT, line), format, args...);
}

/**
 * The tally sessions of the process, in all and per peer address, a pool of their own: when all
 * are taken, a newcomer ends the oldest session of the address holding most (its own at its
 * address's cap, or when one of its own was ended within CFairShareCap::kRecentEndMs). Never
 * destroyed, as the connection budget.
 */
CFairShareCap& GetTallySlots()
{
    // The function-local static is set up once even when two connections arrive together, and
    // since the pool is never deleted, a slot released during process exit still finds it.
    static CFairShareCap& slots =
        *new CFairShareCap(CQuorvaneConnectionHandler::kMaxSessions, CQuorvaneConnectionHandler::kMaxSessionsPerAddress,
                           CFairShareCap::kNoUnsettledLimit, CFairShareCap::EndAmongEquals::Youngest);
    return slots;
}

// Shared by all sessions: each refused connection has a handler of its own, so a limit kept in the
// handler would hold nothing back.
CLogRate g_refusedLogRate;
CAddressLogRates g_refusedByAddress;
// Sessions need no login: a peer that connects and leaves at will writes at most one login line
// (and its logout) an interval to the activity log.
CLogRate g_loginLogRate(CQuorvaneConnectionHandler::kLoginLinesIntervalMs);

} // namespace

CQuorvaneConnectionHandler::CQuorvaneConnectionHandler(CSessionAdmission& admission)
    : CQuorvaneConnectionHandler(admission, GetTallyLabelChanges())
{
}

// Both arguments are kept as references and must outlive the handler.
CQuorvaneConnectionHandler::CQuorvaneConnectionHandler(CSessionAdmission& admission, CTallyLabelChanges& changes)
    : m_admission(admission), m_changes(changes)
{
}

// The slot comes first, so that a refused connection returns before it has timers, a place in the
// session count or a subscription, and leaves none of these to undo.
void CQuorvaneConnectionHandler::OnConnect()
{
    CConnectionHandler::OnConnect();
    m_peerLogRates.SetAddress(m_remoteAddress);
    // The callback captures this and only requests the close; the session then ends through its
    // own OnDisconnect, which releases the slot.
    m_slot = GetTallySlots().Take(PeerAddressKey(m_remoteAddress), [this] { RequestClose(); });
    if (!m_slot) {
        uint32_t heldBack = 0;
        uint32_t heldBackForAddress = 0;
        // The address is asked first, so a refusal held back for its address does not use up the
        // shared allowance. The line reports both counts together: 3 held back for the address and
        // 5 overall print as 8.
        if (g_refusedByAddress.Allow(m_remoteAddress, heldBackForAddress) && g_refusedLogRate.Allow(heldBack))
            Log::Warning("[TIF Tally] Connection from %s refused: %d tally sessions in all, at most %d from one address "
                         "... %u more refused since the last such line",
                         m_remoteName, kMaxSessions, kMaxSessionsPerAddress, heldBack + heldBackForAddress);
        // m_counted is still false here, so OnIdle sends nothing while the close is pending.
        RequestClose();
        return;
    }
    m_stateTimer.Start(kStatePeriodMs);
    m_levelTimer.Start(uint32_t(m_levelPeriod));
    m_descriptionTimer.Start(kDescriptionPeriodMs);

    m_admission.SessionStarted(SessionKind::Tally, this);
    m_counted = true;
    // Read after SessionStarted, so that this session is meant to be in the count: a lone one is
    // "TIF Tally", a further one has its remote name appended. The name stays as chosen here when
    // other sessions come or go.
    const int sessions = m_admission.GetSessionCount(SessionKind::Tally);
    m_sessionName = sessions == 1 ? "TIF Tally" : "TIF Tally @ " + m_remoteName;

    CSoftwareVersion version;
    version.Decode(m_applicationVersion);
    uint32_t heldBack = 0;
    // Remembered for OnDisconnect, so that a logout line appears only for a session whose login
    // line was written. Of five logins within ten seconds one is written, and the next one written
    // reports 4 not logged.
    m_loginLogged = g_loginLogRate.Allow(heldBack);
    if (m_loginLogged) {
        WriteLogLine("[TIF Tally]: Quorvane Client login ... Version: %s,  IP Address: %s", version.Format(), m_remoteName);
        if (heldBack != 0)
            WriteLogLine("[TIF Tally]: ... %u further tally sessions not logged", heldBack);
    }

    CConfigurationData* configuration = GetConfigurationData();
    // A peer that fails the version test, 4.0.0 for example, leaves both flags false and gets
    // levels and states only. Subscribing comes before the first full send, so a label that
    // changes between the two is reported later instead of being missed.
    if (IsQuorvaneDescriptionPeer(m_applicationVersion) && configuration != nullptr) {
        m_changes.Subscribe(*configuration, this);
        m_descriptionPeer = true;
        m_sendAllDescriptions = true;
    }
}

// Nothing a peer sends alters the session: the listed IDs are dropped silently, others cause at
// most a log line, and the payload is not read.
void CQuorvaneConnectionHandler::OnMessage(uint16_t messageId, uint16_t, const uint8_t*, uint32_t length)
{
    switch (messageId) {
    case 0: case 1: case 3: case 5: case 7: case 8000:
        return;
    default:
        // LogPeerLine calls the logger with two different argument lists, the line and the
        // held-back count, hence the generic lambda. The format is the rate's key, so all unknown
        // IDs share one rate and a peer gains no extra lines by varying the number.
        LogPeerLine(m_peerLogRates, [](const char* f, const auto&... a) { Log::Error(f, a...); },
                    "[%s] Message ID %d not recognized (Size of message: %d bytes)", m_sessionName, messageId, length);
    }
}

void CQuorvaneConnectionHandler::OnIdle()
{
    if (!m_counted)
        return;
    // Asked on each turn, so a refusal that comes while the session is running closes it too.
    if (m_admission.IsRefused(SessionKind::Tally))
        RequestClose();
    // The full set gets a turn of its own ahead of the timed messages; later changes go out
    // through SendChangedDescriptions.
    if (m_sendAllDescriptions) {
        SendPhoneLineDescriptions();
        m_sendAllDescriptions = false;
        return;
    }
    // When several timers have expired, levels go before states and states before descriptions. A
    // timer passed over is not restarted, so it stays expired and is served on a later turn.
    if (m_levelTimer.IsExpired()) {
        SendPhoneLineLevels();
        m_levelTimer.Restart();
    } else if (m_stateTimer.IsExpired()) {
        SendConnectionStates();
        m_stateTimer.Restart();
    } else if (m_descriptionTimer.IsExpired()) {
        SendChangedDescriptions();
        m_descriptionTimer.Restart();
    }
}

uint32_t CQuorvaneConnectionHandler::NextTurnDueMs() const
{
    // Without a counted session OnIdle returns at once, so no turn is asked for.
    if (!m_counted)
        return kNoTurnDue;
    if (m_sendAllDescriptions)
        return 0;
    // With 40 ms left for levels, 700 for states and 150 for descriptions, the result is 40.
    return std::min({m_levelTimer.Remaining(), m_stateTimer.Remaining(), m_descriptionTimer.Remaining()});
}

std::string CQuorvaneConnectionHandler::GetSettlingCredential(int& bound) const
{
    // Written whether or not a credential is returned; it is the same 16 that sizes the pool in
    // GetTallySlots.
    bound = kMaxSessions;
    // A slot taken away for a newcomer holds no place of the pool while its session closes.
    return m_slot && !m_slot.WasEvicted() ? CCredentialKey::Pool("tally") : std::string();
}

// Also serves a refused connection, for which only the slot and the base class are left to handle.
// Clearing the flags keeps a second call from unsubscribing or ending the session twice.
void CQuorvaneConnectionHandler::OnDisconnect()
{
    if (m_counted) {
        if (m_loginLogged)
            WriteLogLine("[%s]: Quorvane Client logout", m_sessionName);
        if (m_descriptionPeer) {
            if (CConfigurationData* configuration = GetConfigurationData())
                m_changes.Unsubscribe(*configuration, this);
            m_descriptionPeer = false;
        }
        m_admission.SessionEnded(SessionKind::Tally, this);
        m_counted = false;
    }
    m_slot.Release();
    CConnectionHandler::OnDisconnect();
}

void CQuorvaneConnectionHandler::SendPhoneLineLevels()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return;
    // Logins change the labels meanwhile.
    std::unique_lock<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    std::vector<PhoneLineLevels> lines;
    // The reader gets the same period as the timer, so a reading spans one send interval. The
    // total counts phone lines that gave no levels too: with 130 phone lines and 7 giving fresh
    // values, total is 130 and the list has 7 entries.
    const size_t total = CollectQuorvanePhoneLineLevels(*configuration, uint32_t(m_levelPeriod), kQuorvaneMaxEntries, lines,
                                                        ReadTallyClientLevel);
    // The list holds numbers, not label pointers, so logging and building can go on without the
    // lock.
    exchange.unlock();
    WarnTooManyLines(total);
    for (const PhoneLineLevels& line : lines)
        LineDetail(line.phoneLine,
                   "Audio Signal Level ... Phone Line Index: %d, Tx Avg: %f, Tx Peak: %f, Rx Avg: %f, Rx Peak: %f",
                   line.phoneLine, line.fourWireAverageDb, line.fourWirePeakDb, line.lineAverageDb, line.linePeakDb);
    if (lines.empty())
        return;
    const std::vector<uint8_t> payload = BuildPhoneLineAudioSignalLevels(lines);
    m_pCurrentQueue->PushCopy(QV_PHONE_LINE_AUDIO_SIGNAL_LEVELS, 0, payload.data(), int32_t(payload.size()));
    Log::Info("Sending QV_PHONE_LINE_AUDIO_SIGNAL_LEVELS (Size: %d) # of audio levels: %d", payload.size(), lines.size());
}

// Sent even when no client is connected, and by plain client index, whether or not a client is a
// phone line. No configuration is needed.
void CQuorvaneConnectionHandler::SendConnectionStates()
{
    std::array<bool, kQuorvaneStateClients> connected{};
    int active = 0;
    for (size_t client = 0; client < kQuorvaneStateClients; ++client) {
        connected[client] = IsQuorvaneClientConnected(int(client));
        active += connected[client];
    }
    const std::vector<uint8_t> payload = BuildPhoneLineConnectionStates(connected);
    // The parameter carries the number of clients, 100; the level and description messages pass 0
    // and put their count in the payload.
    m_pCurrentQueue->PushCopy(QV_PHONE_LINE_CONNECTION_STATES, uint16_t(kQuorvaneStateClients), payload.data(),
                              int32_t(payload.size()));
    Log::Info("Sending QV_PHONE_LINE_CONNECTION_STATES (Size: %d) Active clients: %d", payload.size(), active);
}

void CQuorvaneConnectionHandler::SendPhoneLineDescriptions()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return;
    size_t total = 0;
    std::vector<PhoneLineDescription> lines;
    // Held to the end of the function, because the loop works on pointers to the configuration's
    // own labels.
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    for (const LabelInfo* label : FirstQuorvanePhoneLines(*configuration, kQuorvaneMaxEntries, total))
        lines.push_back(DescribeQuorvanePhoneLine(*configuration, *label));
    WarnTooManyLines(total);
    QueueDescriptions(lines);
}

void CQuorvaneConnectionHandler::SendChangedDescriptions()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!m_descriptionPeer || configuration == nullptr)
        return;
    // Taken before the texts are read: a label that changes in between goes out with its new text
    // and is reported again next time.
    const std::vector<int> changed = m_changes.TakeChangedClientLabels(*configuration, this);
    if (changed.empty())
        return;
    // Only the lines the peer was told about; the changed labels come in client-index order.
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    size_t total = 0;
    std::vector<PhoneLineDescription> lines;
    // Matching is by label ID, not client index. If labels 12 and 40 changed and only 40 is among
    // the first 100 phone lines, one description goes out.
    for (const LabelInfo* label : FirstQuorvanePhoneLines(*configuration, kQuorvaneMaxEntries, total))
        if (std::find(changed.begin(), changed.end(), int(label->labelId)) != changed.end())
            lines.push_back(DescribeQuorvanePhoneLine(*configuration, *label));
    WarnTooManyLines(total);
    QueueDescriptions(lines);
}

void CQuorvaneConnectionHandler::QueueDescriptions(const std::vector<PhoneLineDescription>& lines)
{
    for (const PhoneLineDescription& line : lines)
        LineDetail(line.phoneLine, "Phone Line ... ID: %d, Name: %s, Number: %s", line.phoneLine, Utf16ToUtf8(line.name),
                   Utf16ToUtf8(line.number));
    // SendChangedDescriptions gets here with an empty list when none of the changed labels is a
    // listed phone line.
    if (lines.empty())
        return;
    const std::vector<uint8_t> payload = BuildPhoneLineDescriptions(lines);
    m_pCurrentQueue->PushCopy(QV_PHONE_LINE_DESCRIPTIONS, 0, payload.data(), int32_t(payload.size()));
    Log::Info("Sending QV_PHONE_LINE_DESCRIPTIONS (Size: %d) # of descriptions: %d", payload.size(), lines.size());
}

// Callers pass the number of all phone lines, not of those sent: 100 stays quiet, 101 warns. The
// flag keeps the level turn from repeating the line ten times a second.
void CQuorvaneConnectionHandler::WarnTooManyLines(size_t lines)
{
    if (lines <= kQuorvaneMaxEntries || m_warnedTooManyLines)
        return;
    m_warnedTooManyLines = true;
    Log::Warning("[%s] ***WARNING*** %d phone lines: the tally messages carry the first %d in client-index order", m_sessionName,
                 lines, kQuorvaneMaxEntries);
}

void RegisterQuorvaneConnectionHandler(CConnectionHandlerFactory& factory, CSessionAdmission& admission)
{
    // The lambda keeps a reference to admission, which must live as long as the factory can create
    // handlers. When memory for the handler runs out it returns null instead of throwing.
    factory.RegisterHandler(HandlerKind::TallyClient, [&admission]() -> CConnectionHandler* {
        return new (std::nothrow) CQuorvaneConnectionHandler(admission);
    });
}
