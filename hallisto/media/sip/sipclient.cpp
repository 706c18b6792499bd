/*
 * Runs a client's SIP line on a thread of its own: it registers, waits for or places a call,
 * carries the call's audio and DTMF between RTP and the client port, and starts over until it is
 * told to stop. Control descends from Thread through RunLine (registration), CallPhase (one call
 * after another) and RunMediaSession to RunMediaLoop, and an end or stop request unwinds the same
 * levels. Other threads reach a line through its port's slot under g_slotLock: they set a request
 * flag first and wake the line's loop second. Settings come from the configuration under its
 * exchange lock, mostly as copies, so that no lock is held while the stack works.
 */
#include "hallisto/media/sip/sipclient.h"

#include "common/audiocodectype.h"
#include "common/debuglog.h"
#include "common/fixedtext.h"
#include "common/lograte.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clients/clientport.h"
#include "common/rtpaudiopayload.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/serviceseams.h"
#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/siprtpsession.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <vector>
#include <mutex>

using SipDebug = ComponentDebugLog<0x10FC00>;

// Counts line objects from constructor to destructor, so it includes lines that already left their
// slot. The waits for all lines test it for zero under g_slotLock.
std::atomic<int> CSipClient::s_runningCount{0};
// One stop order for all running lines. StopAllSipClientThreads lowers it again before it returns,
// or a line started later would stop at once.
std::atomic<bool> CSipClient::s_stopAll{false};
// Counts the waits without a time limit that have returned, as WaitTurn adds them. The
// configuration gets its address together with the wake function.
std::atomic<uint64_t> CSipClient::s_idleWakes{0};

namespace {

// Compared with the upper four bits of a session option: 0x21 >> 4 is 2, which ends a
// talk-activated call once the panel stops talking.
constexpr int kOnTalkSelectorDeactivation = 2;
// How long the stop of all lines waits for them: a line's un-REGISTER to a far registrar that does
// not answer holds it for the user agent's whole shutdown wait, and the server's stop waits behind.
// A line slower than this ends on its own.
constexpr uint32_t kAllLinesEndWaitMs = 6000;
// The bound must be larger, not equal: after the user agent's full shutdown wait a line still has
// to close its loop and leave its slot.
static_assert(kAllLinesEndWaitMs > CSipUserAgent::kShutdownWaitMs, "a line that un-REGISTERs is waited for");
// Limits the whole target, with "sip:", user, '@' and host counted together.
constexpr size_t kTargetUriChars = 125;
constexpr size_t kDisplayNameChars = 49;

/** Guards the slots' line pointers against a line that ends while another thread signals it. */
std::mutex g_slotLock;
/** Signalled (under g_slotLock) as a line leaves its slot. */
std::condition_variable g_slotLeft;

// Trunks and plain client lines differ throughout: a trunk counts as connected for the length of a
// call and dials a target, a client line counts as connected while it is registered and calls its
// own address of record.
bool IsTrunk(int type)
{
    return type == kSipDirectIpTrunkType || type == kSipRegisteredTrunkType;
}

/** The display name of the client's label, "NO LABEL" without one. */
std::string LabelNameOf(int client)
{
    const CConfigurationData* configuration = GetConfigurationData();
    const int labelId = configuration ? configuration->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, client) : -1;
    // A label id of 0 or more implies that the configuration exists, so the pointer needs no
    // second test here.
    const std::u16string name = labelId >= 0 ? configuration->LabelDisplayName(labelId, 0, false) : u"";
    return name.empty() ? std::string("NO LABEL") : Utf16ToUtf8(name);
}

// Gives what follows the first '@', a port or parameters included: "a@b:5070" gives "b:5070".
// Without '@' the result is empty, which the constructor treats as no host.
std::string HostOf(const std::string& uri)
{
    const size_t at = uri.find('@');
    return at == std::string::npos ? std::string() : uri.substr(at + 1);
}

} // namespace

// Asks the client's line to stop, or just to end its present session, and returns without waiting.
// False means that there was no line to ask; a caller that needs the end goes on to
// AwaitSipClientEnd.
bool SignalSipClient(int client, bool stopLine)
{
    CClientPort* port = GetClientPort(client);
    if (!port)
        return false;
    // Held from the load to the wake: a line leaves its slot under this lock before it is
    // destroyed, so the pointer stays valid in between.
    std::lock_guard<std::mutex> lock(g_slotLock);
    CSipClient* line = port->m_pSipClient.load(std::memory_order_acquire);
    if (!line)
        return false;
    (stopLine ? line->m_bStopRequest : line->m_bEndSessionRequest).store(true, std::memory_order_release);
    // The request is stored before the wake. The other way round, the line could wake, find
    // nothing asked of it and go back to an endless wait.
    line->WakeLocked();
    return true;
}

// Waits for the line to leave its slot, without asking it to stop: that is SignalSipClient's part.
// True means that the slot was empty or was left in time. The thread may still run its last steps
// then, as the slot is given up before the object is destroyed.
bool AwaitSipClientEnd(int client, uint32_t boundMs)
{
    CClientPort* port = GetClientPort(client);
    if (!port)
        return true;
    std::unique_lock<std::mutex> lock(g_slotLock);
    CSipClient* const line = port->m_pSipClient.load(std::memory_order_acquire);
    if (!line)
        return true;
    // The slot changes only under the lock, and only the caller starts lines: no other line can
    // take this one's place, or its address, while the caller waits.
    if (g_slotLeft.wait_for(lock, std::chrono::milliseconds(boundMs),
                            [&] { return port->m_pSipClient.load(std::memory_order_acquire) != line; }))
        return true;
    // Written under the lock under which the line leaves its slot and reads this mark, so a line
    // that outlasts the wait is certain to see it and logs its late end.
    line->m_bEndsLate = true;
    return false;
}

// Makes the line look at its state again without asking anything of it. The constructor hands this
// to the client port as its wake; for a client without a line it does nothing.
void WakeSipClient(int client)
{
    CClientPort* port = GetClientPort(client);
    if (!port)
        return;
    std::lock_guard<std::mutex> lock(g_slotLock);
    if (CSipClient* line = port->m_pSipClient.load(std::memory_order_acquire))
        line->WakeLocked();
}

// The unused argument belongs to the callback form that the system options' wake takes. It takes
// g_slotLock for the whole pass, so a caller must not hold that lock already.
void WakeAllSipClients(void*)
{
    std::lock_guard<std::mutex> lock(g_slotLock);
    for (int client = 0; client < kClientCount; ++client)
        if (CClientPort* port = GetClientPort(client))
            if (CSipClient* line = port->m_pSipClient.load(std::memory_order_acquire))
                line->WakeLocked();
}

// The caller holds g_slotLock. Thread sets and clears m_pLoop under it, so a wake cannot reach a
// loop that is being closed. A line without a loop yet loses nothing: RunLine looks at the
// requests before its first wait.
void CSipClient::WakeLocked()
{
    if (m_pLoop)
        m_pLoop->Wake();
}

// Takes g_slotLock itself, unlike WakeLocked, so it must be called without it.
void CSipClient::WakeForStop()
{
    std::lock_guard<std::mutex> lock(g_slotLock);
    WakeLocked();
}

// Sets the line up, publishes it in its port's slot and starts the thread as the last step. The
// thread may end before Start returns, so no member may be touched after that call.
CSipClient::CSipClient(uint16_t clientIndex, const std::string& addressOfRecord, const std::string& contact)
    : m_usClientIndex(clientIndex)
{
    // Starting values: StartUserAgent puts the configured registration time in for a registered
    // trunk, and the configured session time in for every device type.
    m_UserAgent.m_usRegistrationExpiration = 60;
    m_UserAgent.m_usSessionExpiration = 0;
    const std::string version = ServerSoftwareVersion().Format();
    m_UserAgent.m_szUserAgent = version.empty() ? "Tolvanic HOX v" : ("Tolvanic HOX v" + version).substr(0, 100);
    if (!addressOfRecord.empty()) {
        // The 50 characters include "sip:", which leaves 46 for the address. The host is taken
        // from the uncut address and limited by itself, so a long user part does not shorten it.
        m_szAddressOfRecord = ("sip:" + addressOfRecord).substr(0, 50);
        m_szHostName = HostOf(addressOfRecord).substr(0, 50);
    }
    // A host given as a name does not parse and falls back to the local server address, as does a
    // missing one. The result is the address that RTP binds to and, for client lines, the proxy.
    if (m_szHostName.empty() || !ParseDottedAddress(m_szHostName, m_ulLineIpAddress))
        m_ulLineIpAddress = GetApplication().GetLocalServerAddress();
    if (!contact.empty()) {
        std::string host = HostOf(contact);
        // Cuts at the first character that is neither digit nor dot, so a trailing ":5070" is
        // dropped. When there is none, the position is npos and the whole host is kept.
        const size_t end = host.find_first_not_of("0123456789.");
        ParseDottedAddress(host.substr(0, end), m_ulContactIpAddress);
    }
    // Everything that the thread's end undoes is in place before the thread can end.
    m_pClientPort = GetClientPort(clientIndex);
    if (m_pClientPort) {
        // Under the lock: a line of the client that still ends either changed its internal user
        // before this one takes the slot, or leaves it to this one (WhileOwningSlot).
        std::lock_guard<std::mutex> lock(g_slotLock);
        // Replaces whatever line was there. An older line still ending finds out through OwnsSlot
        // and then leaves the port and its records alone.
        m_pClientPort->m_pSipClient.store(this, std::memory_order_release);
    }
    // Lets the user agent make a change on the client's behalf only while this line is the
    // client's current one; a line that has been replaced gets false and changes nothing.
    m_UserAgent.m_whileCurrentLine = [this](const std::function<void()>& change) { return WhileOwningSlot(change); };
    CClientPort::SetSipLineWake(&WakeSipClient);
    // The lines read the system options (the PBX hosts, the SIP port) as they start: a change wakes them all.
    CConfigurationData::AddSystemOptionsWake(&WakeAllSipClients, &s_idleWakes);
    // Counted before the thread starts, so a stop of all lines cannot find zero while one is
    // starting up.
    s_runningCount.fetch_add(1, std::memory_order_acq_rel);
    SetAutoDelete();
    Start();
}

// The count falls under g_slotLock, which a waiter holds while it tests the count. Otherwise the
// last line could go between that test and the sleep, and its notice would be missed.
CSipClient::~CSipClient()
{
    // The stop of all lines sleeps until the last one is gone.
    std::lock_guard<std::mutex> lock(g_slotLock);
    s_runningCount.fetch_sub(1, std::memory_order_acq_rel);
    g_slotLeft.notify_all();
}

// Waits without an upper bound until no line object is left, those that gave up their slots
// included. It asks no line to stop, so that must have been done before. The 6000 ms steps serve
// the warning alone.
void AwaitAllSipClientThreadsEnd()
{
    const auto none = [] { return CSipClient::s_runningCount.load(std::memory_order_acquire) == 0; };
    std::unique_lock<std::mutex> lock(g_slotLock);
    while (!g_slotLeft.wait_for(lock, std::chrono::milliseconds(kAllLinesEndWaitMs), none)) {
        const int running = CSipClient::s_runningCount.load(std::memory_order_acquire);
        // The lines need this lock to leave their slots and to be destroyed, so it is given back
        // while the warning is written.
        lock.unlock();
        static CLogRate rate;
        uint32_t heldBack = 0;
        if (rate.Allow(heldBack))
            SipDebug::Warning("[-]: ***WARNING*** %d SIP lines still run: the SIP side's stop waits for them (%u more held back)",
                              running, heldBack);
        lock.lock();
    }
}

// Orders all lines to stop and waits up to kAllLinesEndWaitMs for the last to be gone. When some
// remain, the order is moved from the shared flag to the lines themselves and they end without
// being waited for.
void StopAllSipClientThreads()
{
    const int count = CSipClient::s_runningCount.load(std::memory_order_acquire);
    CSipClient::s_stopAll.store(true, std::memory_order_release);
    // Comes after the flag, so that a woken line finds it set, and before the lock below, which
    // the wake takes itself.
    WakeAllSipClients(nullptr);
    DebugPrintInfo(GetDebugFilter(), 0x10FC00, "[-]: SIP Client Thread stop initiated for %d threads ...", count);
    std::unique_lock<std::mutex> lock(g_slotLock);
    if (g_slotLeft.wait_for(lock, std::chrono::milliseconds(kAllLinesEndWaitMs),
                            [] { return CSipClient::s_runningCount.load(std::memory_order_acquire) == 0; })) {
        // No line is left that needs the flag, and one started from now on must not see it.
        CSipClient::s_stopAll.store(false, std::memory_order_release);
        lock.unlock();
        DebugPrintInfo(GetDebugFilter(), 0x10FC00, "[-]: SIP Client Thread stop completed for all threads");
        return;
    }
    // The late lines keep their own stop request, so that lines started after this one run; each
    // logs its end. Those in their slots are named; one whose slot a newer line took was already
    // asked to stop, and was logged, by the stop of its own line.
    constexpr size_t kNamed = 8;
    std::vector<int> late;
    for (int client = 0; client < kClientCount; ++client) {
        CClientPort* port = GetClientPort(client);
        CSipClient* line = port ? port->m_pSipClient.load(std::memory_order_acquire) : nullptr;
        if (!line)
            continue;
        // Set before s_stopAll is lowered. The lines read both flags without the lock, so in the
        // other order a line could look in between, see neither and carry on.
        line->m_bStopRequest.store(true, std::memory_order_release);
        line->m_bEndsLate = true;
        late.push_back(client);
    }
    const int running = CSipClient::s_runningCount.load(std::memory_order_acquire);
    CSipClient::s_stopAll.store(false, std::memory_order_release);
    lock.unlock();
    // The names are looked up after the lock is given back, so the late lines can leave meanwhile.
    // With ten late lines the log shows eight names followed by ", ...".
    std::string names;
    for (size_t i = 0; i < late.size() && i < kNamed; ++i)
        names += (names.empty() ? "" : ", ") + LabelNameOf(late[i]);
    // A far registrar decides how long a line takes to end: held back, as a restart of the SIP side may repeat it.
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        SipDebug::Warning("[-]: ***WARNING*** %d SIP lines did not end within %u ms of their stop (%s%s): they end on their own (%u more held back)",
                          running, kAllLinesEndWaitMs, names.empty() ? "none in a slot" : LoggableText8(names),
                          late.size() > kNamed ? ", ..." : "", heldBack);
}

// Joins the line's own request, the thread's general stop and the stop of all lines. RunLine asks
// this before it waits again, and the call wait and the media loop ask it too.
bool CSipClient::ShouldStop() const
{
    return m_bStopRequest.load(std::memory_order_acquire) || IsStopRequested() || s_stopAll.load(std::memory_order_acquire);
}

// Looked up afresh at each call, since an editor may give the client another label while the line
// runs. -1 stands for no label and for no configuration.
int CSipClient::LabelId() const
{
    const CConfigurationData* configuration = GetConfigurationData();
    return configuration ? configuration->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, m_usClientIndex) : -1;
}

// A client without a label counts as enabled, so a missing label does not shut the line down.
bool CSipClient::IsLabelDisabled() const
{
    const CConfigurationData* configuration = GetConfigurationData();
    const int labelId = LabelId();
    return configuration && labelId >= 0 && configuration->IsLabelDisabled(labelId);
}

std::string CSipClient::LabelName() const
{
    return LabelNameOf(m_usClientIndex);
}

// Returns a converted copy made under the exchange lock. StartUserAgent calls this, and
// TargetHost, with that lock already held, so it has to remain a lock that its owner may take
// again.
std::string CSipClient::LoginName() const
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return {};
    std::lock_guard exchange(configuration->GetExchangeLock());
    return Utf16ToUtf8(configuration->GetClientLoginName(m_usClientIndex));
}

// Gives a copy, so the caller can use the options after the lock is released. This waits for the
// lock; the media loop's turns use RefreshSipOptions instead, which does not.
std::optional<SipClientOptions> CSipClient::SipOptions() const
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return std::nullopt;
    std::lock_guard exchange(configuration->GetExchangeLock());
    const ClientOptions* options = configuration->GetClientOptionsBlock(m_usClientIndex);
    return options ? std::optional<SipClientOptions>(options->sip) : std::nullopt;
}

// Updates the copy if the exchange lock is free at this moment, so an editor holding it cannot
// hold up the audio. False means that the copy is untouched and may be old. True also covers a
// client without a record, whose copy keeps its former values.
bool CSipClient::RefreshSipOptions(SipClientOptions& sip) const
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return false;
    const std::unique_lock exchange(configuration->GetExchangeLock(), std::try_to_lock);
    if (!exchange.owns_lock())
        return false;
    if (const ClientOptions* options = configuration->GetClientOptionsBlock(m_usClientIndex))
        sip = options->sip;
    return true;
}

// The lower four bits of the option say how calls come in, the upper four how they end: 0x21 gives
// 1 here, while RunMediaLoop reads the 2. A value above the last known one is treated as disabled
// and warned of once, as the call wait may ask many times.
int CSipClient::InboundActivation()
{
    const std::optional<SipClientOptions> sip = SipOptions();
    const int activation = sip ? sip->inboundSession & 0x0F : SIP_ACTIVATION_DISABLED;
    if (activation > SIP_ACTIVATION_ON_TALK_SELECTOR) {
        if (!m_bInboundActivationWarned)
            SipDebug::Warning("[%s]: ***WARNING*** Inbound session activation %d unknown: calls are refused", LabelName(),
                              activation);
        m_bInboundActivationWarned = true;
        return SIP_ACTIVATION_DISABLED;
    }
    return activation;
}

// Takes the lower four bits, as for inbound calls; without options it gives 0.
int CSipClient::OutboundActivation() const
{
    const std::optional<SipClientOptions> sip = SipOptions();
    return sip ? sip->outboundSession & 0x0F : 0;
}

// The label's own host comes first, and the system's PBX host fills in when it is empty. 0 selects
// the primary pair, another value the secondary pair. An empty result means that there is nothing
// to register with or to call.
std::string CSipClient::TargetHost(int targetHost) const
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return {};
    // Editors store the label's options and the system options under the exchange lock.
    std::lock_guard exchange(configuration->GetExchangeLock());
    const ClientOptions* options = configuration->GetClientOptionsBlock(m_usClientIndex);
    if (!options)
        return {};
    const SystemOptions& system = configuration->GetSystemOptions();
    std::string host = targetHost == 0 ? options->sip.targetPrimaryHost.chars : options->sip.targetSecondaryHost.chars;
    if (host.empty())
        host = targetHost == 0 ? system.pbxPrimaryHostName.chars : system.pbxSecondaryHostName.chars;
    return host;
}

// Alternates between the two hosts after a failure: 0 becomes 1, and the next failure leads back
// to 0. Without a secondary host it stays at 0, so the primary is tried again.
void CSipClient::SwitchTargetHost(int& targetHost) const
{
    if (targetHost == 1)
        targetHost = 0;
    else if (!TargetHost(1).empty())
        targetHost = 1;
}

// Sleeps in the loop until an event or a wake ends the turn, or maxMs is over. The caller must
// look at its conditions directly before this call, and again after it.
void CSipClient::WaitTurn(uint32_t maxMs)
{
    CLibreLoop::RunTurn(maxMs);
    if (maxMs == CLibreLoop::kForever)
        s_idleWakes.fetch_add(1, std::memory_order_relaxed);
}

// With an interval of 30000 ms and 12000 ms gone this gives 18000. An overdue timer gives 0, as
// the unsigned difference would otherwise wrap into a very long wait. Without a running retry
// there is no time limit.
uint32_t CSipClient::RegistrationWaitMs() const
{
    if (!m_RegistrationRetryTimer.IsActive())
        return CLibreLoop::kForever;
    const uint32_t elapsed = m_RegistrationRetryTimer.Elapsed();
    const uint32_t interval = m_RegistrationRetryTimer.GetInterval();
    return elapsed >= interval ? 0 : interval - elapsed;
}

// Gathers the start parameters by device type and starts the user agent. NoHost means that a retry
// is pointless until a setting changes; Failed means that a later retry may succeed. RunLine waits
// differently for the two.
CSipClient::StartResult CSipClient::StartUserAgent(int targetHost)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return StartResult::NoHost;
    // The settings are read as editors leave them, under the exchange lock; the stack starts without it.
    std::unique_lock exchange(configuration->GetExchangeLock());
    ClientOptions* options = configuration->GetClientOptionsBlock(m_usClientIndex);
    if (!options)
        return StartResult::NoHost;
    const SipClientOptions& sip = options->sip;
    const SystemOptions& system = configuration->GetSystemOptions();
    CSipUserAgent::StartParameters p;
    p.localAddress = m_ulLineIpAddress;
    const std::string name = LabelName();
    const std::string login = LoginName();
    // A registered trunk logs in at a far registrar. Ports left at 0 take the standard ones, 5060
    // for SIP and 3478 for STUN, and an outbound proxy is used if an address is configured for it.
    if (m_ucDeviceType == kSipRegisteredTrunkType) {
        m_UserAgent.m_usRegistrationExpiration = sip.registrationExpirationTime;
        p.host = TargetHost(targetHost);
        p.proxyAddress = sip.sipServerAddress;
        p.sipPort = sip.sipServerPort ? sip.sipServerPort : 5060;
        p.stunAddress = sip.stunServerAddress;
        p.stunPort = sip.stunServerPort ? sip.stunServerPort : 3478;
        p.useOutboundProxy = p.proxyAddress != 0;
        p.callsFromRegistrarOnly = true;
        if (p.host.empty())
            return StartResult::NoHost;
        // Addresses hold their first number in the lowest byte, hence the shifts of 0, 8, 16 and
        // 24 in the log lines.
        const uint32_t a = p.proxyAddress;
        if (a)
            WriteLogLine("[%s]: SIP Registered Trunk registering with SIP Registrar ... SIP User Name: %s, SIP Host Name: %s, Proxy IP Address: %d.%d.%d.%d",
                         name, login, p.host, a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF, a >> 24);
        else
            WriteLogLine("[%s]: SIP Registered Trunk registering with SIP Registrar ... SIP User Name: %s, SIP Host Name: %s",
                         name, login, p.host);
        if (m_pClientPort)
            m_pClientPort->SetClientAddress(a);
    } else if (m_ucDeviceType == kSipDirectIpTrunkType) {
        // A direct trunk does not go to a far registrar: it uses this server's own address as
        // proxy and the server's SIP domain as host.
        p.host = configuration->GetSipDomainName(true);
        p.proxyAddress = GetApplication().GetLocalServerAddress();
        p.sipPort = system.primaryServerSipPort;
        p.stunAddress = sip.stunServerAddress;
        p.stunPort = sip.stunServerPort ? sip.stunServerPort : 3478;
        p.useOutboundProxy = true;
    } else {
        // A client line starts at the address that its address of record named, or at the local
        // server when that gave none, with the user name prefix from its options.
        p.host = m_szHostName;
        p.proxyAddress = m_ulLineIpAddress;
        p.sipPort = system.primaryServerSipPort;
        p.prefix = char(sip.userNamePrefix);
        p.useOutboundProxy = true;
        if (m_pClientPort)
            m_pClientPort->SetClientAddress(m_ulContactIpAddress);
    }
    m_UserAgent.m_usSessionExpiration = sip.sessionExpirationTime;
    p.transport = sip.transportProtocol;
    // A login of "line7|auth7" gives SIP user "line7" and authentication user "auth7". Without a
    // bar both are the whole login.
    const size_t bar = login.find('|');
    p.sipUser = login.substr(0, bar);
    p.authUser = bar == std::string::npos ? login : login.substr(bar + 1);
    if (const LoginCredentials* credentials = configuration->GetCredentials(m_usClientIndex))
        p.password = Utf16ToUtf8(credentials->loginPassword.Get()).substr(0, 49);
    // From here on only the copies in p are used. The references into the records must not be,
    // since an editor can take the lock now.
    exchange.unlock();
    return m_UserAgent.Start(p) ? StartResult::Started : StartResult::Failed;
}

// Opens the loop, runs the line and takes everything down again in a fixed order: the port's state
// and records, the user agent, the loop, and last the slot. The end is the same for a stop and for
// an exception.
void CSipClient::Thread()
{
    // Lives on this thread's stack. Other threads see it through m_pLoop, which therefore has to
    // be null again before the loop closes.
    CLibreLoop loop;
    CConfigurationData* configuration = GetConfigurationData();
    const bool opened = loop.Open();
    if (!opened)
        SipDebug::Error("[%s]: ***ERROR*** SIP line loop could not open", LabelName());
    else {
        std::lock_guard<std::mutex> lock(g_slotLock);
        m_pLoop = &loop;
    }
    if (configuration) {
        // Editors change the label and its records under the exchange lock.
        std::lock_guard exchange(configuration->GetExchangeLock());
        // Read once, and the whole run depends on it. A client without a label, or a label without
        // a device type, gets 0 and is handled as a client line.
        const int labelId = LabelId();
        if (labelId < 0 || !configuration->GetLabelDeviceType(labelId, m_ucDeviceType))
            m_ucDeviceType = 0;
        configuration->ApplyClientTemplates(m_usClientIndex);
    }
    if (m_pClientPort)
        m_pClientPort->Reset();
    // RunLine updates this by reference, so that after an exception it still tells whether the
    // stack was running.
    bool started = false;
    const bool client = !IsTrunk(m_ucDeviceType);
    // The last catch of the line: what raised ends this line alone, which then shuts down as on a stop.
    bool failed = true;
    try {
        if (opened && m_pClientPort && configuration)
            RunLine(started);
        failed = false;
    } catch (const std::exception& error) {
        LogLineFailure(error.what());
    } catch (...) {
        LogLineFailure("unknown exception");
    }
    // A line that ended late may find its slot taken by a newer line of the client: the port and its
    // records are that line's now.
    const bool ownSlot = OwnsSlot();
    if (failed && ownSlot)
        m_pClientPort->GoOffline();
    // Trunks are left out, as RunMediaSession records their connects and disconnects per call.
    if (client && configuration && ownSlot) {
        GetClientStatistics().RecordClientDisconnect(m_usClientIndex);
        configuration->SetLastConnectTime(m_usClientIndex, std::time(nullptr));
    }
    // Here, not in the destructor: the stack's end erases the line's internal user only while the line holds its slot.
    if (started || m_UserAgent.IsStarted())
        m_UserAgent.Shutdown();
    if (opened) {
        {
            // Under the lock, so a thread that is just waking the line finishes with the loop
            // before it closes, and later ones find null.
            std::lock_guard<std::mutex> lock(g_slotLock);
            m_pLoop = nullptr;
        }
        loop.Close();
    }
    SipDebug::Info("[%s]: Client Shutdown Complete", LabelName());
    bool late = false;
    if (m_pClientPort) {
        std::lock_guard<std::mutex> lock(g_slotLock);
        CSipClient* self = this;
        // Empties the slot only if it still holds this line; a newer line's pointer stays. The
        // call needs a variable of its own, as it writes the value it found there when the
        // comparison fails.
        m_pClientPort->m_pSipClient.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
        g_slotLeft.notify_all();
        // Copied while the lock is held; the warning itself is written after it is released.
        late = m_bEndsLate;
    }
    if (late) {
        // As its stop was, held back: a far registrar decides how long a line takes to end.
        static CLogRate rate;
        uint32_t heldBack = 0;
        if (rate.Allow(heldBack))
            SipDebug::Warning("[%s]: ***WARNING*** SIP line ended after its stop was no longer waited for (%u more held back)",
                              LabelName(), heldBack);
    }
}

// The answer can be out of date as soon as the lock is released. Where a newer line must not slip
// in between, WhileOwningSlot is the one to use.
bool CSipClient::OwnsSlot() const
{
    std::lock_guard<std::mutex> lock(g_slotLock);
    return m_pClientPort && m_pClientPort->m_pSipClient.load(std::memory_order_acquire) == this;
}

// Runs the change under g_slotLock, so no newer line can take the slot during it. The change must
// not call anything that takes this lock again, such as WakeSipClient. False means that it was not
// run.
bool CSipClient::WhileOwningSlot(const std::function<void()>& change) const
{
    // The user store's and the connection budget's locks are taken under this one, never the other way.
    std::lock_guard<std::mutex> lock(g_slotLock);
    if (!m_pClientPort || m_pClientPort->m_pSipClient.load(std::memory_order_acquire) != this)
        return false;
    change();
    return true;
}

// Takes one step per pass according to the line's state: label disabled, stack not started,
// registered, or waiting for the registrar. After a step that changes the state it goes round
// again instead of waiting.
void CSipClient::RunLine(bool& started)
{
    int targetHost = 0;
    CSipHandler& handler = m_UserAgent.GetHandler();
    // Every wait below comes straight after the look at what it waits for; whatever runs the loop
    // in between (a start, a shutdown, a call) goes round to that look first, so no wake it took is lost.
    while (!ShouldStop()) {
        // A disabled line first gives up its registration and then sleeps without a limit;
        // enabling the label has to wake it.
        if (IsLabelDisabled()) {
            if (started) {
                m_UserAgent.Shutdown();
                started = false;
                continue;
            }
            WaitTurn(CLibreLoop::kForever);
            continue;
        }
        if (!started) {
            // The last start failed and its retry is not due yet, so just the rest of the interval
            // is waited. A wake in between comes back here and waits for what then remains.
            if (m_RegistrationRetryTimer.IsActive() && !m_RegistrationRetryTimer.IsExpired()) {
                WaitTurn(RegistrationWaitMs());
                continue;
            }
            // Further down a running timer means that a failed registration has already been dealt
            // with. Left on, it would hide the first failure of this new start.
            m_RegistrationRetryTimer.Stop();
            const StartResult result = StartUserAgent(targetHost);
            if (result == StartResult::NoHost) {
                // Nothing to register with until a setting changes, which wakes the line.
                WaitTurn(CLibreLoop::kForever);
                continue;
            }
            if (result == StartResult::Failed)
                m_RegistrationRetryTimer.Start(kRegistrationRetryMs);
            started = result == StartResult::Started;
            continue;
        }
        if (handler.m_bRegistered) {
            // Returns when the registration or the label is lost, or on a stop; the next pass
            // finds out which.
            CallPhase(targetHost);
            continue;
        }
        // The registration failed earlier. When the interval is over the stack is shut down, so
        // that the next pass starts it anew, with the other host if targetHost has changed.
        if (m_RegistrationRetryTimer.IsActive()) {
            if (m_RegistrationRetryTimer.IsExpired()) {
                m_RegistrationRetryTimer.Stop();
                m_UserAgent.Shutdown();
                started = false;
                continue;
            }
        } else if (handler.m_bRegistrationFailed) {
            // Logged once per failure: the timer started here keeps later passes out of this
            // branch.
            WriteLogLine("[%s]: SIP Registration failed ... Response code: %d, Reason: %s", LabelName(),
                         handler.m_ulRegistrationFailureCode, handler.m_szRegistrationFailureReason);
            m_RegistrationRetryTimer.Start(kRegistrationRetryMs);
            // Direct trunks are not switched here but after a failed call, in OnCallFailed.
            if (m_ucDeviceType == kSipRegisteredTrunkType)
                SwitchTargetHost(targetHost);
        }
        // Until the registrar answers (its answer ends the turn), or the retry is due.
        WaitTurn(RegistrationWaitMs());
    }
}

// The rate limit is shared by all lines, so many lines failing together give few log entries, with
// the number held back.
void CSipClient::LogLineFailure(const char* what)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        SipDebug::Error("[%s]: ***ERROR*** SIP line ended by a failure: %s (%u more held back)", LabelName(),
                        LoggableText8(what), heldBack);
}

// Holds the port online for as long as the line stays registered and runs sessions one after
// another. It needs a port and a configuration, which Thread checks before it calls RunLine.
void CSipClient::CallPhase(int& targetHost)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (m_ucDeviceType == kSipRegisteredTrunkType)
        WriteLogLine("[%s]: SIP Registered Trunk ready for session activation ... Address of Record: %s@%s", LabelName(),
                     LoginName(), TargetHost(targetHost));
    m_pClientPort->SetClientAddress(m_ulContactIpAddress);
    m_pClientPort->GoOnline();
    if (!IsTrunk(m_ucDeviceType)) {
        GetClientStatistics().RecordClientConnect(m_usClientIndex, m_ulContactIpAddress, 0);
        configuration->SetLastConnectTime(m_usClientIndex, std::time(nullptr));
    }
    // The counters cover the whole registered period, so they go on from one call to the next.
    m_ulPacketsSent = m_ulPacketsReceived = m_ulPacketsLost = m_ulPacketsLostByFarEnd = 0;
    m_ulBytesSent = m_ulBytesReceived = 0;
    CSipHandler& handler = m_UserAgent.GetHandler();
    // The stop of all lines is not tested here but at the end of the pass, once the session has
    // been cleaned up.
    while (!m_bStopRequest.load(std::memory_order_acquire) && !IsStopRequested()) {
        const SipSessionKind kind = EstablishSession(targetHost);
        if (kind != SIP_SESSION_NONE)
            RunMediaSession(kind);
        // A panel may still be talking to the line. Unless it is released, the next call wait
        // would find its request and could place a new call on a line activated by talking.
        if (m_pClientPort->IsInterfaceActivationRequested())
            m_pClientPort->SendReleaseRemoteTalk();
        // The request was meant for the session just over. Left set, it would end the next call
        // wait at once.
        m_bEndSessionRequest.store(false, std::memory_order_release);
        m_UserAgent.EndSession();
        // Its routing is released as at a device's disconnect, beside neither data processing's nor the mixer's cycle.
        m_pClientPort->OnDeviceDisconnected();
        if (IsLabelDisabled() || handler.m_bRegistrationFailed || !handler.m_bRegistered ||
            s_stopAll.load(std::memory_order_acquire))
            break;
    }
    m_pClientPort->GoOffline();
}

// Loads the line's codec, sample rate and RTP port into the SDP negotiation before a call can
// arrive. It runs ahead of each call wait, so a changed setting applies from the next session on.
void CSipClient::PrepareSessionWait()
{
    CConfigurationData* configuration = GetConfigurationData();
    CSdpNegotiation& sdp = m_UserAgent.GetHandler().m_Sdp;
    // The records and the port assigned from the base are read and stored as editors do, under the exchange lock.
    std::lock_guard exchange(configuration->GetExchangeLock());
    AudioSettings* audio = configuration->GetAudioSettingsBlock(m_usClientIndex);
    const ClientOptions* options = configuration->GetClientOptionsBlock(m_usClientIndex);
    if (!audio || !options)
        return;
    sdp.m_ucLineCodecType = audio->audioCodec;
    // SDP gives G.722 a clock rate of 8000 although it samples at 16 kHz, so the stored sample
    // rate is not used for it.
    sdp.m_usLineSampleRate = audio->audioCodec == AUDIO_CODEC_G722 ? 8000 : audio->encodeSampleRate;
    m_UserAgent.m_bSendSdpWithInvite = (options->sip.sipFlags & SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST) != 0;
    uint16_t port = audio->rtpAudioPort;
    const uint16_t base = configuration->GetRtpAudioPortBase();
    // A line without a port gets one from the base and stores it, so it keeps that port. Steps of
    // 2 leave the odd number beside it for RTCP. Without a base the port stays 0.
    if (port == 0 && base != 0) {
        port = configuration->GetLastRtpAudioPort();
        if (port != 0) {
            port = uint16_t(port + 2);
        } else {
            // No port has been handed out yet, so the highest stored one counts: 20010 gives
            // 20012, and if none is stored the base itself is used. The result is saved below,
            // which spares later lines this search.
            for (int other = 0; other < 1000; ++other)
                if (const AudioSettings* record = configuration->GetAudioSettingsBlock(other))
                    port = std::max(port, record->rtpAudioPort);
            port = port ? uint16_t(port + 2) : base;
        }
        configuration->SetLastRtpAudioPort(port);
        configuration->SetRtpAudioPort(m_usClientIndex, port);
    }
    sdp.m_usConfiguredRtpPort = port;
}

// A client line calls its own address of record. A trunk calls its configured target user or,
// without one, the digits waiting at the port. False tells the call wait that no call was placed.
bool CSipClient::PlaceCall(int targetHost)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!IsTrunk(m_ucDeviceType))
        return m_UserAgent.Invite(m_szAddressOfRecord, std::string());
    const std::optional<SipClientOptions> sip = SipOptions();
    const std::string host = TargetHost(targetHost);
    if (!sip || host.empty())
        return false;
    // A configured target goes first, and the digits at the port are left there: RunMediaSession
    // sends them as DTMF once the call is connected.
    const std::string user = sip->targetUserName.chars;
    if (!user.empty()) {
        const std::string target = FormatText("sip:%s@%s", user, host).substr(0, kTargetUriChars);
        m_UserAgent.Invite(target, std::string());
        WriteLogLine("[%s]: SIP Invite Session initiated ... SIP Target URI: %s", LabelName(), target);
        return true;
    }
    // Taking the sequence removes it from the port. Only digits and '+' are dialled, so "12-34#"
    // becomes "1234"; a sequence with none of them is used up without a call.
    std::string digits;
    for (const char c : m_pClientPort->TakePendingDialSequence())
        if ((c >= '0' && c <= '9') || c == '+')
            digits += c;
    if (digits.empty())
        return false;
    WriteLogLine("[%s]: Dialing %s", LoginName(), digits);
    const std::string target = FormatText("sip:%s@%s", digits, host).substr(0, kTargetUriChars);
    std::string display;
    {
        // The label is looked up and its text copied under one lock, so an editor cannot change
        // the label in between.
        std::lock_guard exchange(configuration->GetExchangeLock());
        const int labelId = LabelId();
        display = labelId >= 0 ? Utf16ToUtf8(configuration->LabelDescription(labelId)) : std::string();
    }
    TruncateUtf8(display, kDisplayNameChars);
    m_UserAgent.Invite(target, display);
    SipDebug::Detail("[%s]: Sending Invite Request ... SIP Target URI: %s", LabelName(), target);
    return true;
}

/** The call wait's view of its line: the line's settings, stack, slot and four-wire client. */
class CSipClient::CallWaitLine : public ISipCallWaitLine {
public:
    // Keeps references to the line and to RunLine's host index, so a host switched during the wait
    // also holds for the calls after it.
    CallWaitLine(CSipClient& line, int& targetHost) : m_line(line), m_targetHost(targetHost) {}

    // A session's end request ends the wait as well as a stop does; CallPhase clears it afterwards
    // and, if still registered, waits anew.
    bool ShouldEndWait() override
    {
        return m_line.ShouldStop() || m_line.m_bEndSessionRequest.load(std::memory_order_acquire);
    }
    bool IsLabelDisabled() override { return m_line.IsLabelDisabled(); }
    int InboundActivation() override { return m_line.InboundActivation(); }
    int OutboundActivation() override { return m_line.OutboundActivation(); }
    uint16_t AutoAnswerDelayMs() override
    {
        const std::optional<SipClientOptions> sip = m_line.SipOptions();
        return sip ? sip->autoAnswerDelayTime : 0;
    }
    bool ShowsCallerId() override
    {
        return m_line.m_ucDeviceType == kSipTelephoneInterfaceType || IsTrunk(m_line.m_ucDeviceType);
    }
    // Without anything under way the thread sleeps until it is woken. With a call ringing or being
    // placed it takes turns of at most kProcessMs, so that the wait can follow its timers.
    void Process() override { m_line.WaitTurn(IsIdle() ? CLibreLoop::kForever : CSipUserAgent::kProcessMs); }
    // The wait is built with a reference to this object, so it can only be made known afterwards.
    // Until then IsIdle says no, which gives short turns rather than an endless sleep.
    void SetWait(const CSipCallWait* wait) { m_wait = wait; }
    void AnswerIncomingCall() override { m_line.m_UserAgent.AnswerIncomingCall(); }
    bool PlaceCall() override { return m_line.PlaceCall(m_targetHost); }
    void OnCallFailed() override
    {
        const CSipHandler& handler = m_line.m_UserAgent.GetHandler();
        WriteLogLine("[%s]: SIP Invite Session failed ... Response code: %d, Reason: %s", m_line.LabelName(),
                     handler.m_ulInviteFailureCode, handler.m_szInviteFailureReason);
        // A registered trunk keeps the host it is registered with and changes it when registration
        // fails, in RunLine.
        if (m_line.m_ucDeviceType == kSipDirectIpTrunkType)
            m_line.SwitchTargetHost(m_targetHost);
    }
    void RequestEndSession() override { m_line.m_bEndSessionRequest.store(true, std::memory_order_release); }
    void Ring(bool on) override
    {
        m_line.m_pClientPort->BroadcastLineState(0, on ? 1 : 0);
        m_line.m_pClientPort->PlayRingTone(on);
    }
    void SetCallerId(const std::string& name, const std::string& user) override { m_line.m_pClientPort->SetCallerId(name, user); }
    void ClearCallerId() override { m_line.m_pClientPort->ClearCallerId(); }
    bool IsInterfaceActivationRequested() override { return m_line.m_pClientPort->IsInterfaceActivationRequested(); }
    bool TakeDisconnectRequest() override { return m_line.m_pClientPort->TakeDisconnectRequest(); }
    void ReportLineState(uint8_t state) override { m_line.ReportLineState(state); }
    void StopFourWireRingback() override
    {
        // A trunk may have no four-wire client, in which case there is no tone to stop.
        if (CClientPort* fourWire = GetTrunkSeam().fourWirePort(m_line.m_usClientIndex))
            fourWire->PlayRingbackTone(false);
    }
    void PlayFourWireReorder() override
    {
        if (CClientPort* fourWire = GetTrunkSeam().fourWirePort(m_line.m_usClientIndex))
            fourWire->PlayReorderTone();
    }

private:
    /**
     * Nothing rings, calls or is about to be called: only the stack, the application's requests,
     * a changed setting and a stop (each of which wakes the loop) can change that.
     */
    bool IsIdle() const
    {
        const CSipHandler& handler = m_line.m_UserAgent.GetHandler();
        if (!m_wait || m_wait->IsRinging() || m_wait->IsCalling() || handler.m_bIncomingCallPending || handler.m_bConnected)
            return false;
        // A line that calls on registration is never idle, as it has a call to place by itself.
        // One that calls on talk is idle until a panel asks for it.
        const int outbound = m_line.OutboundActivation();
        return outbound != SIP_ACTIVATION_ON_REGISTRATION &&
               !(outbound == SIP_ACTIVATION_ON_TALK_SELECTOR && m_line.m_pClientPort->IsInterfaceActivationRequested());
    }

    CSipClient& m_line;
    int& m_targetHost;
    const CSipCallWait* m_wait = nullptr;
};

// The SDP is prepared first, because a call may be answered inside Run. SIP_SESSION_NONE means
// that the wait ended without a session.
SipSessionKind CSipClient::EstablishSession(int& targetHost)
{
    PrepareSessionWait();
    CallWaitLine line(*this, targetHost);
    CSipCallWait wait(line, m_UserAgent.GetHandler());
    line.SetWait(&wait);
    return wait.Run();
}

void CSipClient::ReportLineState(uint8_t state) const
{
    GetTrunkSeam().reportLineState(m_usClientIndex, state);
}

// Allows one warning per kWarningIntervalMs for the kind that lastMs belongs to. The unsigned
// difference survives the clock's wrap: from 0xFFFFFF00 to 0x100 is 512 ms.
bool CSipClient::ShouldWarn(uint32_t& lastMs, uint32_t now) const
{
    if (lastMs != 0 && now - lastMs < kWarningIntervalMs)
        return false;
    // 0 means not warned yet, so a clock that reads exactly 0 is stored as 1.
    lastMs = now ? now : 1;
    return true;
}

// Carries one connected call from codec and RTP set-up to its clean-up. A failed set-up passes
// through the same clean-up at the bottom, so it must cope with a call that never had audio.
void CSipClient::RunMediaSession(SipSessionKind kind)
{
    CConfigurationData* configuration = GetConfigurationData();
    CSipHandler& handler = m_UserAgent.GetHandler();
    CClientPort& port = *m_pClientPort;
    const std::string name = LabelName();
    const CSdpNegotiation& sdp = handler.m_Sdp;
    const std::optional<SipClientOptions> sip = SipOptions();
    const uint8_t flags = sip ? sip->sipFlags : 0;
    const bool trunk = IsTrunk(m_ucDeviceType);

    if ((m_ucDeviceType == kSipTelephoneInterfaceType || trunk) && !handler.m_strCallerName.empty())
        port.SetCallerId(handler.m_strCallerName, handler.m_strCallerUser);
    // Kept for the whole call, so an edit meanwhile does not change the code that the caller is
    // entering.
    m_szAccessCode = sip ? std::string(sip->autoAnswerAccessCode.View()) : std::string();
    m_AccessCodeTimer.Stop();
    m_AccessCodeDigits.Clear();
    m_EventReceiver = CTelephoneEventReceiver();
    // On a line that called out, digits waiting at the port go before the configured automatic
    // sequence. They are put back at the port, where RunMediaLoop collects them.
    if (kind == SIP_SESSION_OUTBOUND_ON_REGISTRATION || kind == SIP_SESSION_OUTBOUND_ON_TALK) {
        const std::string automatic = sip ? std::string(sip->automaticDialSequence.View()) : std::string();
        std::string pending = port.TakePendingDialSequence();
        if (pending.empty())
            pending = automatic.substr(0, kDtmfQueueCharacters);
        if (!pending.empty())
            port.SetPendingDialSequence(pending);
    } else if (kind == SIP_SESSION_INBOUND_ON_CALL && !m_szAccessCode.empty()) {
        // While this timer runs the caller's audio is not decoded and received digits go to the
        // access code. RunMediaLoop ends the call if it expires.
        m_AccessCodeTimer.Start(kAccessCodeWindowMs);
    }
    port.OnConnect();
    if (trunk) {
        // A direct trunk learns its far end's address from the call's SDP; a registered one keeps
        // the address that is already set at the port.
        const uint32_t address = m_ucDeviceType == kSipDirectIpTrunkType ? sdp.m_ulRemoteAddress : port.GetClientAddress();
        if (m_ucDeviceType == kSipDirectIpTrunkType)
            port.SetClientAddress(address);
        GetClientStatistics().RecordClientConnect(m_usClientIndex, address, 0);
        configuration->SetLastConnectTime(m_usClientIndex, std::time(nullptr));
    }
    const int frameMs = port.CreateCodec(sdp.m_ucCodecType, sdp.m_usClockRate);
    // G.722's RTP clock runs at 8 kHz although it samples at 16 kHz, unless the peer wants otherwise.
    m_usTimestampUnit = uint16_t(sdp.m_usClockRate / 1000);
    if (sdp.m_ucCodecType == AUDIO_CODEC_G722 && !(flags & SIP_FLAG_USE_16KHZ_FOR_G722_TIMESTAMP))
        m_usTimestampUnit = 8;

    // Declared outside the RTP session's scope, because that session's receive callback refers to
    // it until the session is gone.
    MediaState media;
    media.kind = kind;
    media.frameMs = frameMs;
    {
        CSipRtpSession rtp;
        std::string error;
        // Without a codec no socket is opened, and the log then says "no codec" in place of a
        // socket error.
        const bool opened = frameMs > 0 && port.GetCodec() &&
                            rtp.Open(m_ulLineIpAddress, sdp.m_usLocalRtpPort,
                                     [&](const SipRtpPacket& packet) { ReceivePacket(packet, rtp, media); }, error);
        if (!opened) {
            WriteLogLine("[%s]: SIP Client Session Deactivation due to RTP Error ... Source Port %d, Error: '%s'", name,
                         sdp.m_usLocalRtpPort, frameMs > 0 ? error : std::string("no codec"));
        } else {
            const uint32_t a = sdp.m_ulRemoteAddress;
            // With this option audio can go out at once to the address in the SDP. Otherwise
            // nothing is sent until ReceivePacket learns the destination from the first packet.
            if ((flags & SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION) && a != 0) {
                rtp.SetDestination(a, sdp.m_usRemoteRtpPort);
                WriteLogLine("[%s]: SIP Client Session Activation ...  Selected Codec: %s @ %d KHz, RTP Source Port: %d, RTP Destination IP Address: %d.%d.%d.%d:%d",
                             name, sdp.m_szCodecName, sdp.m_usClockRate / 1000, sdp.m_usLocalRtpPort, a & 0xFF,
                             (a >> 8) & 0xFF, (a >> 16) & 0xFF, a >> 24, sdp.m_usRemoteRtpPort);
            } else {
                WriteLogLine("[%s]: SIP Client Session Activation ...  Selected Codec: %s @ %d KHz, RTP Source Port: %d, RTP Destination IP Address: <TDB from first RTP packet>",
                             name, sdp.m_szCodecName, sdp.m_usClockRate / 1000, sdp.m_usLocalRtpPort);
            }
            RunMediaLoop(rtp, media);
        }
        port.GetSoundPlayers().StopTone(CClientSoundPlayers::PLAYER_ANSWER);
        // Leaving the scope sends the RTCP BYE and frees the port for the next call.
    }

    // Every end, a failed start included.
    if (!m_szAccessCode.empty()) {
        // A timer still running means that the code was never completed, so no connect tone was
        // started. On an inbound call a stopped timer means that it was accepted, and its tone is
        // turned off.
        if (m_AccessCodeTimer.IsActive())
            m_AccessCodeTimer.Stop();
        else if (kind == SIP_SESSION_INBOUND_ON_CALL)
            port.PlayConnectTone(false);
    }
    // A call may end in the middle of speech. Left set, the mark would keep the line shown as
    // speaking and its automatic crosspoints in place.
    if (GetClientVoiceActivity().Test(m_usClientIndex)) {
        SetClientVoiceActivity(m_usClientIndex, false);
        port.UpdateAutomaticCrosspoints();
    }
    // Digits not yet sent and the label chosen by DTMF do not carry over to the next call.
    m_DtmfSender = CDtmfSender();
    m_sSelectedLabelId = -1;
    if (trunk) {
        GetClientStatistics().RecordClientDisconnect(m_usClientIndex);
        configuration->SetLastConnectTime(m_usClientIndex, std::time(nullptr));
    }
    ReportLineState(SIP_LINE_ON_HOOK);
    WriteLogLine("[%s]: SIP Client Session Deactivation", name);
}

// Moves the call to the media address of a new negotiation. The old sender is put on the ignore
// list before it is dropped, so that its late packets are not taken for the first of the new
// stream.
bool CSipClient::FollowMediaChange(CSipRtpSession& rtp, MediaState& media)
{
    const CSdpNegotiation& sdp = m_UserAgent.GetHandler().m_Sdp;
    const std::string name = LabelName();
    if (rtp.HasDestination()) {
        const uint32_t a = rtp.GetDestinationAddress();
        const uint16_t port = rtp.GetDestinationPort();
        SipDebug::Detail("[%s]: Deleted Destination ... RTP Destination IP Address: %s:%d ", name, FormatDottedAddress(a), port);
        rtp.Ignore(a, port);
        SipDebug::Detail("[%s]: Added to Ignore List... RTP Destination IP Address: %s:%d ", name, FormatDottedAddress(a), port);
        rtp.ClearDestination();
    }
    const std::optional<SipClientOptions> sip = SipOptions();
    const uint32_t a = sdp.m_ulRemoteAddress;
    if (sip && (sip->sipFlags & SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION) && a != 0) {
        rtp.SetDestination(a, sdp.m_usRemoteRtpPort);
        WriteLogLine("[%s]: SIP Client Session Re-activation ...  Selected Codec: %s @ %d KHz, RTP Source Port: %d, RTP Destination IP Address: %d.%d.%d.%d:%d",
                     name, sdp.m_szCodecName, sdp.m_usClockRate / 1000, sdp.m_usLocalRtpPort, a & 0xFF, (a >> 8) & 0xFF,
                     (a >> 16) & 0xFF, a >> 24, sdp.m_usRemoteRtpPort);
    }
    // The next packet may set the destination again. The sequence count starts afresh too, as the
    // jump to a new stream's numbers would otherwise look like lost packets.
    media.firstPacketPending = true;
    media.sequenceKnown = false;
    return true;
}

// Handles one packet from the RTP session: it settles who the far end is, counts losses, and then
// sorts by payload type. The marks it leaves in media are read later in the same turn by
// RunMediaLoop.
void CSipClient::ReceivePacket(const SipRtpPacket& packet, CSipRtpSession& rtp, MediaState& media)
{
    media.packetsThisTurn = true;
    const uint32_t now = TimeGetTime();
    // Address and port must both match, so another stream from the same host counts as foreign.
    const bool fromDestination =
        packet.sourceAddress == rtp.GetDestinationAddress() && packet.sourcePort == rtp.GetDestinationPort();
    if (media.firstPacketPending) {
        // The destination latches once: on the SDP's address or on the first sender, whichever speaks first.
        const std::string name = LabelName();
        if (!rtp.HasDestination()) {
            WriteLogLine("[%s]: Setting RTP Destination from first RTP Packet ... RTP Destination IP Address: %s:%d", name,
                         FormatDottedAddress(packet.sourceAddress), packet.sourcePort);
        } else if (!fromDestination) {
            SipDebug::Detail("[%s]: Deleting SDP configured RTP Destination ... IP Address: %s:%d", name,
                             FormatDottedAddress(rtp.GetDestinationAddress()), rtp.GetDestinationPort());
            SipDebug::Detail("[%s]: Using first received RTP packet to set RTP Destination ... IP Address: %s:%d", name,
                             FormatDottedAddress(packet.sourceAddress), packet.sourcePort);
        }
        // From here on this sender is the one that is heard and the one that audio is sent to,
        // until FollowMediaChange opens the choice again.
        rtp.SetDestination(packet.sourceAddress, packet.sourcePort);
        media.firstPacketPending = false;
    } else if (!fromDestination) {
        // Anyone else is neither heard nor followed.
        ++media.foreignDropped;
        if (ShouldWarn(media.lastForeignLogMs, now)) {
            SipDebug::Warning("[%s]: ***WARNING*** RTP packets from %s:%d dropped: the call's far end is %s:%d (%u dropped)",
                              LabelName(), FormatDottedAddress(packet.sourceAddress), packet.sourcePort,
                              FormatDottedAddress(rtp.GetDestinationAddress()), rtp.GetDestinationPort(), media.foreignDropped);
            // The count starts over with each warning, so the number logged covers the time since
            // the one before.
            media.foreignDropped = 0;
        }
        return;
    }
    ++m_ulPacketsReceived;
    // The 16-bit difference copes with the wrap: from 65535 to 2 the step is 3, so packets 0 and 1
    // are lost. From 10 back to 9 it is 65535, which counts as backward and leaves lastSequence
    // alone.
    const uint16_t step = uint16_t(packet.sequence - media.lastSequence);
    if (!media.sequenceKnown) {
        media.lastSequence = packet.sequence;
        media.sequenceKnown = true;
    } else if (step != 0 && step < 0x8000) {
        // Forward steps only: a late or repeated packet is no loss.
        m_ulPacketsLost += step - 1u;
        media.lastSequence = packet.sequence;
    }
    const CSdpNegotiation& sdp = m_UserAgent.GetHandler().m_Sdp;
    // A negative type means that no telephone events were negotiated.
    if (packet.payloadType == sdp.m_nTelephoneEventPayloadType && sdp.m_nTelephoneEventPayloadType >= 0) {
        HandleTelephoneEvent(packet.payload, packet.length);
    } else if (packet.payloadType == sdp.m_nPayloadType) {
        media.audioThisTurn = true;
        // While the access code is awaited the audio counts as arrived but is neither decoded nor
        // added to the byte count.
        if (!m_AccessCodeTimer.IsActive() && packet.length > 0) {
            m_ulBytesReceived += uint32_t(packet.length);
            DecodePayload(packet, media);
        }
    } else if (packet.payloadType == media.keepAlivePayloadType) {
    } else if (packet.payloadType == 13) {
        // Payload type 13 is comfort noise, whose first byte holds the level. It is logged and not
        // played, while the far end's keep-alives are passed over in silence above.
        SipDebug::Detail("[%s]: Received Comfort Noise Payload ... Noise Level: -%ddBov", LabelName(),
                         packet.length ? packet.payload[0] : 0);
    } else {
        ++media.unknownDropped;
        if (ShouldWarn(media.lastUnknownLogMs, now)) {
            SipDebug::Warning("[%s]: ERROR: Unexpected payload type: %d (Packet Length: %d) (%u dropped)", LabelName(),
                              packet.payloadType, int(packet.length), media.unknownDropped);
            media.unknownDropped = 0;
        }
    }
}

// Splits the payload into codec frames and decodes them into the port. A payload that does not
// divide evenly is dropped whole, since its frame borders cannot be relied on.
void CSipClient::DecodePayload(const SipRtpPacket& packet, MediaState& media)
{
    const CSdpNegotiation& sdp = m_UserAgent.GetHandler().m_Sdp;
    std::vector<RtpAudioFrame> frames;
    if (!SplitRtpAudioPayload(sdp.m_ucCodecType, sdp.m_usClockRate, media.frameMs, packet.payload, packet.length, frames,
                              media.frameStorage)) {
        if (ShouldWarn(media.lastFrameLogMs, TimeGetTime()))
            SipDebug::Warning("[%s]: ***WARNING*** RTP payload of %d bytes is no whole number of %s frames: dropped",
                              LabelName(), int(packet.length), sdp.m_szCodecName);
        return;
    }
    // One frame with voice is enough to mark the whole turn.
    for (const RtpAudioFrame& frame : frames)
        if (m_pClientPort->DecodeAudio(frame.data, frame.length))
            media.voiceThisTurn = true;
    // Counts packets, not frames: a packet of three frames adds one.
    m_pClientPort->AddAudioPacketsReceived(1);
}

// Turns received telephone events into digits and acts on them. While the access code is awaited
// the digits go there; after that, 1 to 9 select an entry of the client's selector list and 0
// drops the selection.
void CSipClient::HandleTelephoneEvent(const uint8_t* payload, size_t length)
{
    // The first four bytes hold the event, the end bit above a six-bit volume, and a duration with
    // its high byte first: 0x03 0x20 is 800.
    if (length >= 4 && payload[0] > 16)
        SipDebug::Detail("Received Telephone-Event: %d ... End: %d, Volume: %d, Duration: %d", payload[0], payload[1] >> 7,
                         payload[1] & 0x3F, (payload[2] << 8) | payload[3]);
    uint8_t event = 0;
    if (!m_EventReceiver.Take(payload, length, event))
        return;
    SipDebug::Detail("Detected DTMF Event: %d", event);
    CClientPort& port = *m_pClientPort;
    if (m_AccessCodeTimer.IsActive()) {
        if (m_AccessCodeDigits.Add(event, m_szAccessCode)) {
            // The far end is heard from now on.
            m_AccessCodeTimer.Stop();
            port.PlayConnectTone(true);
        } else {
            // A digit that does not complete the code starts the wait anew with the retry time, so
            // the caller has that long for the next one.
            m_AccessCodeTimer.Start(kAccessCodeRetryMs);
        }
        return;
    }
    // Star, pound and the events above them have no meaning once the call is open.
    if (event > 9)
        return;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    // Consoles change the selector list and the labels meanwhile; the crosspoints' log lines name the labels.
    std::lock_guard exchange(configuration->GetExchangeLock());
    // Stays -1 for digit 0, so the code below releases the current selection and sets no new one.
    int label = -1;
    uint8_t kind = 0;
    if (event > 0) {
        // Digit n is the n-th entry of the selector list; digits past it, and layout entries, do nothing.
        const SelectorAssignments* list = configuration->GetSelectorAssignmentsBlock(m_usClientIndex);
        const int count = configuration->GetSelectorCount(m_usClientIndex);
        // The list counts from 0 and the digits from 1. This return comes before the release
        // below, so a digit without a usable entry leaves the current selection as it is.
        if (!list || event > count || list->entries[event - 1].label < 0)
            return;
        label = list->entries[event - 1].label;
        kind = list->entries[event - 1].mode & (SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN);
    }
    // The old selection is released by the talk and listen bits kept when it was made, as its list
    // entry may have changed since. Here 0 and 2 set a talk and a listen crosspoint, and 1 and 3
    // clear them.
    if (m_sSelectedLabelId >= 0) {
        if (m_ucSelectedLabelKind & SELECTOR_MODE_TALK)
            port.SetCrosspoint(1, m_sSelectedLabelId);
        if (m_ucSelectedLabelKind & SELECTOR_MODE_LISTEN)
            port.SetCrosspoint(3, m_sSelectedLabelId);
        m_sSelectedLabelId = -1;
        m_ucSelectedLabelKind = 0;
    }
    if (label < 0)
        return;
    m_sSelectedLabelId = label;
    m_ucSelectedLabelKind = kind;
    if (kind & SELECTOR_MODE_TALK)
        port.SetCrosspoint(0, label);
    if (kind & SELECTOR_MODE_LISTEN)
        port.SetCrosspoint(2, label);
}

// Adds one digit to what the line sends; a character without a DTMF code is ignored.
void CSipClient::QueueDtmfDigit(char digit)
{
    const int code = DtmfEventCode(digit);
    if (code < 0)
        return;
    // A dial sequence still under way goes on at its own pace; the digit follows it.
    const bool running = m_DtmfSender.IsSending();
    m_DtmfSender.Append(uint8_t(code));
    if (!running)
        m_DtmfTimer.Start(kDtmfDigitDelayMs);
}

namespace {

/** Telephone events onto a line's RTP session, on the timestamp of the event's start. */
class CRtpEventOutput : public CTelephoneEventOutput {
public:
    CRtpEventOutput(CSipRtpSession& rtp, uint8_t payloadType, uint32_t& packetsSent)
        : m_rtp(rtp), m_payloadType(payloadType), m_packetsSent(packetsSent)
    {
    }
    // Sends one four-byte event payload and counts it among the line's packets if it went out.
    void SendEvent(const uint8_t* payload, bool marker) override
    {
        SipDebug::Detail("Sending Telephone-Event: %d ... End: %d, Volume: %d, Duration: %d", payload[0], payload[1] >> 7,
                         payload[1] & 0x3F, (payload[2] << 8) | payload[3]);
        // The timestamp step is 0 because the packets of one event share its starting time. The
        // sender moves the timestamp on through IncrementTimestamp.
        if (m_rtp.Send(payload, 4, m_payloadType, marker, 0))
            ++m_packetsSent;
    }
    void IncrementTimestamp(uint32_t units) override { m_rtp.IncrementTimestamp(units); }

private:
    CSipRtpSession& m_rtp;
    uint8_t m_payloadType;
    uint32_t& m_packetsSent;
};

} // namespace

// Sends the next step of the running sequence and sets the timer to when the one after it is due.
// After the last step the timer is not started again, and RunMediaLoop then looks for a new
// sequence.
void CSipClient::SendTelephoneEvent(CSipRtpSession& rtp, uint8_t payloadType)
{
    CRtpEventOutput output(rtp, payloadType, m_ulPacketsSent);
    const uint32_t delay = m_DtmfSender.Step(output, m_usTimestampUnit);
    if (m_DtmfSender.IsSending())
        m_DtmfTimer.Start(std::max<uint32_t>(delay, 1));
}

// Works in two stages: first the turn's audio decides media.voice, then the on and off delays
// decide when the reported bit follows. With an on delay of 200 ms, speech is reported on the
// first turn after 200 ms without a break.
void CSipClient::UpdateVoiceActivity(MediaState& media, uint32_t now, const SipClientOptions& sip)
{
    const uint8_t flags = sip.sipFlags;
    if (media.audioThisTurn) {
        media.lastAudioMs = now;
        // With this option arriving packets alone count as voice; otherwise the decoder's verdict
        // on their content does.
        media.voice = (flags & SIP_FLAG_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION) ? true : media.voiceThisTurn;
    } else if (media.voice && now - media.lastAudioMs > kVoiceHoldMs) {
        // Turns between two packets have no audio, so voice is held for kVoiceHoldMs before
        // missing packets count as silence.
        media.voice = false;
    }
    const uint16_t onDelay = sip.voiceActivityDetectionTime;
    const uint16_t offDelay = sip.voiceActivityDetectionOffDelay;
    const bool reported = GetClientVoiceActivity().Test(m_usClientIndex);
    if (media.voice && !reported) {
        media.voiceOffDelay.Stop();
        // A delay of 0 means the line never reports voice.
        if (onDelay == 0) {
        } else if (!media.voiceOnDelay.IsActive()) {
            media.voiceOnDelay.Start(onDelay);
        } else if (media.voiceOnDelay.IsExpired()) {
            media.voiceOnDelay.Stop();
            SetClientVoiceActivity(m_usClientIndex, true);
            if (flags & SIP_FLAG_VOICE_ACTIVITY_LOGGING)
                WriteLogLine("[%s]: Voice Activity Detected", LabelName());
        }
    } else if (!media.voice && reported) {
        media.voiceOnDelay.Stop();
        // Without an off delay the report ends on the same turn; otherwise the silence has to last
        // the whole delay.
        if (offDelay == 0) {
            SetClientVoiceActivity(m_usClientIndex, false);
        } else if (!media.voiceOffDelay.IsActive()) {
            media.voiceOffDelay.Start(offDelay);
        } else if (media.voiceOffDelay.IsExpired()) {
            media.voiceOffDelay.Stop();
            SetClientVoiceActivity(m_usClientIndex, false);
        }
    } else if (media.voice) {
        // Speech came back during the off delay, so the next pause has to last the full delay
        // again.
        media.voiceOffDelay.Stop();
    } else {
        // Speech shorter than the on delay is forgotten and does not add up with the next burst.
        media.voiceOnDelay.Stop();
    }
}

// Passes running totals on, not differences. RunMediaLoop calls it about once a second and once
// more at the end, so the last part of a second is not missing.
void CSipClient::UpdateStatistics()
{
    CClientStatistics::SipLineCounters counters;
    counters.packetsSent = m_ulPacketsSent;
    counters.packetsLostByFarEnd = m_ulPacketsLostByFarEnd;
    counters.packetsReceived = m_ulPacketsReceived;
    counters.packetsLost = m_ulPacketsLost;
    counters.bytesSent = m_ulBytesSent;
    counters.bytesReceived = m_ulBytesReceived;
    GetClientStatistics().SetSipLineCounters(m_usClientIndex, counters);
}

// Drives the connected call until a stop, a hang-up, a timeout or a lost registration. A turn lets
// the stack and incoming packets run first, then sends the frames that are due, and handles panel
// and configuration requests last. It needs an open RTP session and a codec, both checked by
// RunMediaSession.
void CSipClient::RunMediaLoop(CSipRtpSession& rtp, MediaState& media)
{
    CConfigurationData* configuration = GetConfigurationData();
    CSipHandler& handler = m_UserAgent.GetHandler();
    CClientPort& port = *m_pClientPort;
    const CSdpNegotiation& sdp = handler.m_Sdp;
    const SipSessionKind kind = media.kind;
    const int frameMs = media.frameMs;
    CAudioCodecHolder* codec = port.GetCodec();
    // Counts the bytes of one frame as 16-bit samples, so half of it is the number of samples
    // passed to the encoder.
    const int frameBytes = codec->GetCodec()->GetDeviceFrameBytes();
    CRingBuffer* sendRing = port.GetSendRing();
    CRingBuffer* receiveRing = port.GetReceiveRing();
    if (sendRing)
        sendRing->SetLevelThreshold(frameBytes);
    // The receive ring's elements are milliseconds of the mix.
    uint16_t prefillMs = uint16_t(frameMs);
    {
        // A fixed jitter buffer size replaces the prefill of one frame, unless the size is set to
        // automatic.
        std::lock_guard exchange(configuration->GetExchangeLock());
        const AudioSettings* audio = configuration->GetAudioSettingsBlock(m_usClientIndex);
        if (audio && !(audio->flags & AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC))
            prefillMs = audio->jitterBufferSize;
    }
    // With frames of 20 ms and a jitter buffer of 60 ms, 60 ms are gathered before playing and the
    // high-water mark lies at 80 ms.
    if (receiveRing) {
        receiveRing->SetPrefillElements(prefillMs);
        receiveRing->SetHighWaterElements(uint16_t(frameMs + prefillMs));
    }
    std::vector<int16_t> pcm(size_t(std::max(frameBytes / 2, 1)));
    std::vector<uint8_t> encoded(4096);
    // A frame of 20 ms at 8 units per millisecond advances the timestamp by 160.
    const uint32_t timestampStep = uint32_t(frameMs) * m_usTimestampUnit;
    uint32_t nextSendMs = TimeGetTime();
    // Starts as silent, so the first frame sent carries the RTP marker that shows the start of
    // speech.
    bool silent = true;
    const std::optional<SipClientOptions> startOptions = SipOptions();
    const std::string answerSound = startOptions ? Utf16ToUtf8(startOptions->answerSoundFileName.Get()) : std::string();
    CIntervalTimer answerSoundTimer;
    if (!answerSound.empty() && kind == SIP_SESSION_INBOUND_ON_CALL)
        answerSoundTimer.Start(kAnswerSoundDelayMs);
    const bool keepAlive = startOptions && startOptions->rtpKeepAliveMethod == 1;
    // Set even when this line sends no keep-alives, as ReceivePacket uses it to pass over those of
    // the far end.
    media.keepAlivePayloadType = startOptions ? startOptions->rtpKeepAlivePayloadType : 121;
    const uint8_t eventPayloadType = uint8_t(sdp.m_nTelephoneEventPayloadType >= 0 ? sdp.m_nTelephoneEventPayloadType : 101);
    // On the media clock, as the frames' timestamps are: a line that a busy machine woke late
    // catches up on its frames first, so its keep-alives keep their pace in the far end's time.
    uint32_t keepAliveDueMs = nextSendMs + kFirstKeepAliveMs;
    const uint16_t rtpTimeoutSeconds = startOptions ? startOptions->rtpTimeout : 0;
    CIntervalTimer rtpTimeout(uint32_t(rtpTimeoutSeconds) * 1000);
    CIntervalTimer statisticsTimer(1000);
    CIntervalTimer bufferLevelTimer(100);
    const std::string name = LabelName();
    // The turns follow the editors' changes in a copy of their own; without a record, a zeroed one asks for nothing.
    SipClientOptions options = startOptions.value_or(SipClientOptions{});

    // The stack changes the handler's two flags as the call or the registration ends, which brings
    // the loop to its end on the next look.
    while (!ShouldStop() && !m_bEndSessionRequest.load(std::memory_order_acquire) && handler.m_bRegistered &&
           handler.m_bConnected) {
        // Cleared before the stack runs, since ReceivePacket sets them as packets come in and the
        // steps below read them as this turn's.
        media.packetsThisTurn = media.audioThisTurn = media.voiceThisTurn = false;
        // Whether a panel talks to the line, seen before the options are read: an edit made before
        // the panel's key is then in the copy.
        const bool activationRequested = port.IsInterfaceActivationRequested();
        const bool optionsCurrent = RefreshSipOptions(options);
        m_UserAgent.Process();
        const uint32_t now = TimeGetTime();
        if (handler.m_bMediaChanged) {
            // Cleared before the change is followed, so a further one is seen on a later turn.
            handler.m_bMediaChanged = false;
            if (!FollowMediaChange(rtp, media))
                break;
        }
        if (statisticsTimer.IsExpired()) {
            statisticsTimer.Restart();
            UpdateStatistics();
            if (receiveRing)
                GetClientStatistics().SetSipLineRingStatistics(m_usClientIndex, uint16_t(receiveRing->GetUnderflowCount()), 0,
                                                               prefillMs);
        }
        if (answerSoundTimer.IsActive() && answerSoundTimer.IsExpired()) {
            answerSoundTimer.Stop();
            port.GetSoundPlayers().PlayOnce(CClientSoundPlayers::PLAYER_ANSWER, answerSound);
        }
        // As long as the access code is awaited the caller gets no automatic crosspoints.
        if (!m_AccessCodeTimer.IsActive())
            port.UpdateAutomaticCrosspoints();

        // Life of the far end: any packet this turn, or a datagram that was no RTP.
        const bool invalid = rtp.TakeInvalidDatagram();
        if (invalid && ShouldWarn(media.lastInvalidLogMs, now))
            SipDebug::Warning("[%s]: ***WARNING*** Invalid RTP packet format", name);
        if (media.packetsThisTurn || invalid) {
            rtpTimeout.Restart();
        } else if (rtpTimeout.IsActive() && rtpTimeout.IsExpired()) {
            SipDebug::Warning("[%s]: SIP session terminated due to no RTP packets ... RTP Timeout: %d", name, rtpTimeoutSeconds);
            m_bEndSessionRequest.store(true, std::memory_order_release);
            break;
        }
        UpdateVoiceActivity(media, now, options);

        // DTMF out: a dial sequence waiting for the line, then its steps.
        if (!m_DtmfSender.IsSending()) {
            // Collected only when nothing is being sent, so two sequences do not mix; a later one
            // waits at the port until this one is done.
            const std::string digits = port.TakePendingDialSequence();
            if (!digits.empty()) {
                m_DtmfSender.Start(MakeDtmfQueue(digits));
                m_DtmfTimer.Start(kDtmfStartDelayMs);
            }
        } else if (m_DtmfTimer.IsExpired()) {
            SendTelephoneEvent(rtp, eventPayloadType);
        }

        // Catches up on every frame that is due: 45 ms late with frames of 20 ms, those for 0, 20
        // and 40 go out and the next is due at 60. The signed difference keeps this right when the
        // clock wraps.
        while (int32_t(TimeGetTime() - nextSendMs) >= 0) {
            const uint32_t frameAtMs = nextSendMs;
            nextSendMs += uint32_t(frameMs);
            const bool dtmf = m_DtmfSender.IsSending();
            // Less than a full frame counts as silence, and what is there stays in the ring for
            // the next frame.
            if (!sendRing || sendRing->GetUsedBytes() < frameBytes) {
                if (!silent) {
                    SipDebug::Detail("[%s] : No audio to transmit", name);
                    // The keep-alive interval runs from the frame at which the silence began.
                    keepAliveDueMs = frameAtMs + kKeepAliveMs;
                }
                silent = true;
                if (dtmf)
                    continue;
                // An empty packet of a payload type nobody decodes keeps NAT bindings and the far end's timer alive.
                if (keepAlive && rtp.HasDestination() && int32_t(frameAtMs - keepAliveDueMs) >= 0) {
                    if (!rtp.Send(nullptr, 0, media.keepAlivePayloadType, false, timestampStep))
                        SipDebug::Error("[%s]: '%s' sending NOOP packet", name, std::string("send failed"));
                    keepAliveDueMs = frameAtMs + kKeepAliveMs;
                } else {
                    // Time goes on during silence, so the timestamp does too; otherwise the far
                    // end would place the next speech too early.
                    rtp.IncrementTimestamp(timestampStep);
                }
                continue;
            }
            int32_t read = frameBytes;
            // Read and Encode report back through their last arguments: the bytes read, and the
            // encoded length in place of the buffer's size. Both are checked below before anything
            // is sent.
            sendRing->Read(pcm.data(), read);
            int length = int(encoded.size());
            codec->Encode(pcm.data(), frameBytes / 2, encoded.data(), length);
            if (read < frameBytes || length <= 0) {
                if (!dtmf)
                    rtp.IncrementTimestamp(timestampStep);
                continue;
            }
            // Kept before the flag is cleared, as the first packet after a silence needs the
            // marker.
            const bool marker = silent;
            if (silent)
                SipDebug::Detail("[%s] : Resuming transmission after silence", name);
            silent = false;
            m_ulBytesSent += uint32_t(length);
            // While DTMF goes out the frame is counted, not sent, and its steps move the timestamp.
            if (dtmf)
                continue;
            if (rtp.HasDestination()) {
                if (rtp.Send(encoded.data(), size_t(length), uint8_t(sdp.m_nPayloadType), marker, timestampStep))
                    ++m_ulPacketsSent;
                else
                    SipDebug::Error("[%s]: Send Packet Error", name);
            } else {
                // Without a known destination the frame is dropped, but the timestamp advances as
                // if it had been sent.
                rtp.IncrementTimestamp(timestampStep);
            }
        }

        // Digits to the far end when a panel starts and stops talking to the line, as the options
        // say them: a turn whose copy may be older than the last change (another held the lock)
        // leaves the change to the next, or the digit of an edit made just before would be lost.
        if (optionsCurrent) {
            if (activationRequested) {
                if (!media.activationDigitSent) {
                    // Set even if no digit is configured, so that the end of talking is noticed
                    // later. It limits the digit to one per press, however many turns the key is
                    // held.
                    media.activationDigitSent = true;
                    if (options.digitOnInterfaceActivation != 0)
                        QueueDtmfDigit(char(options.digitOnInterfaceActivation));
                }
            } else {
                if (media.activationDigitSent) {
                    media.activationDigitSent = false;
                    if (options.digitOnInterfaceDeactivation != 0)
                        QueueDtmfDigit(char(options.digitOnInterfaceDeactivation));
                }
                // The upper four bits say how a session ends. A call that a panel's talking began
                // is ended here once no panel talks to the line, if the option says so.
                const int outboundEnd = options.outboundSession >> 4;
                const int inboundEnd = options.inboundSession >> 4;
                if ((kind == SIP_SESSION_OUTBOUND_ON_TALK && outboundEnd == kOnTalkSelectorDeactivation) ||
                    (kind == SIP_SESSION_INBOUND_ON_TALK && inboundEnd == kOnTalkSelectorDeactivation))
                    break;
            }
        }
        if (port.TakeDisconnectRequest())
            break;
        if (IsLabelDisabled())
            break;
        // Testing also clears the request, so a configuration change is acted on once.
        if (configuration->TestAndClearClientResendFlag(RESEND_RESOLVE_AUDIO, m_usClientIndex)) {
            SipDebug::Error("[%s]: Set to Resolve Audio", name);
            port.MarkSourcesDirty();
        }
        if (configuration->TestAndClearClientResendFlag(RESEND_SELECTOR_VOLUME_GAINS, m_usClientIndex)) {
            port.LoadSelectorVolumeGains();
            port.ReapplyAutomaticCrosspoints();
        }
        if (bufferLevelTimer.IsExpired()) {
            bufferLevelTimer.Restart();
            const auto fillMs = [](const CRingBuffer* ring) {
                // The statistic is a single byte: a fill of 300 is shown as 255, and a missing
                // ring as 0.
                return ring ? uint8_t(std::min<int32_t>(ring->GetUsedElements(), 255)) : uint8_t(0);
            };
            GetClientStatistics().SetReceiveBufferFill(m_usClientIndex, fillMs(receiveRing));
            GetClientStatistics().SetSendBufferFill(m_usClientIndex, fillMs(sendRing));
        }
        // ReceivePacket stops this timer, by way of HandleTelephoneEvent, as soon as the code is
        // complete, so its expiry means that the caller did not give it in time.
        if (m_AccessCodeTimer.IsActive() && m_AccessCodeTimer.IsExpired()) {
            WriteLogLine("[%s]: SIP Client Session ended: no access code", name);
            break;
        }
    }
    UpdateStatistics();
}
