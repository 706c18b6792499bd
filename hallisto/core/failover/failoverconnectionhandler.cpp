/*
 * Keeps the two servers of a failover pair alike by carrying configuration, live talk and listen
 * states and picture and sound files over their link. Outgoing records start in OnIdle, which
 * under the exchange lock queues a whole configuration when one is owed and then the single
 * changes, all of it through Queue into the current message queue. Incoming messages enter at
 * OnMessage, which hands each to a Receive method that bounds it by its payload before storing it.
 * A record the full queue refuses on an ACTIVE server makes a new whole configuration owed, so a
 * lost change is made good later. Counters and the set of links are shared with other threads, and
 * ConnectLink and DisconnectLink must pair up to keep them right.
 */
#include "hallisto/core/failover/failoverconnectionhandler.h"

#include "common/debugfilter.h"
#include "common/debuglog.h"
#include "common/datafilechecksums.h"
#include "common/datafiles.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/credentialmakers.h"
#include "common/administrationmessages.h"
#include "hallisto/core/administration/administrationservices.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/failover/failovermessages.h"
#include "hallisto/core/failover/failoverthread.h"
#include "hallisto/core/mainwindow.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Links between ConnectLink and DisconnectLink. Each handler's m_counted keeps it from being added
// or taken off twice.
std::atomic<int> g_failoverConnections{0};
// Set through SetFailoverShutdown and read by each link at the end of its OnIdle turn, which then
// asks for the connection to close.
std::atomic<bool> g_failoverShutdown{false};
// This counter and the three after it run over all links since the start: a reconnect does not
// reset them.
std::atomic<uint64_t> g_wholeSends{0};
std::atomic<uint64_t> g_refusedRecords{0};
std::atomic<uint64_t> g_filesRead{0};
// A high-water mark, raised by NoteQueuedBytes and not lowered again when a queue drains.
std::atomic<uint32_t> g_mostQueuedBytes{0};
// The links up, for the wake-ups of other threads; under g_linksLock.
std::mutex g_linksLock;
// The set does not own the handlers. A handler must leave it in DisconnectLink before it goes
// away, or a wake-up would call into a dead object.
std::set<CFailoverConnectionHandler*> g_links;

// The wake callback ConnectLink registers with the configuration. It is registered with `this` as
// a CFailoverConnectionHandler pointer, so the cast back must name that same type.
void WakeLink(void* handler)
{
    static_cast<CFailoverConnectionHandler*>(handler)->WakeTurn();
}

// The receiver drops a longer credentials list whole, and the size of the link's queue is worked
// out from this bound too, so both servers and the asserts below depend on it.
constexpr size_t kCredentialsListMaxBytes = 146000;
constexpr size_t kSystemListMaxBytes = 9600;
constexpr size_t kLastConnectTimesMaxBytes = 8000;
// QueueClientOptions sends exactly this much of the default template, whatever length its block
// reports.
constexpr size_t kPanelClientOptionsBytes = 250;
// An upper bound: a client's options block shorter than this goes out at its own length.
constexpr size_t kSipClientOptionsBytes = 550;
// Used after a received credentials list and again after the credential makers that follow it in a
// whole configuration.
constexpr uint32_t kCredentialsSaveDelayMs = 10000;

// The largest whole configuration: every label, every client with every record at its largest.
constexpr size_t kClientSetBytes = (kClientSetBits + 7) / 8;
// Must grow with any record added to SendFullConfiguration. The clients' assignments and audio
// settings count one extra for the default template, client options two extra for the default and
// SIP templates, and each client has two client sets, one for talk and one for listen, besides its
// gains and its last connect time.
constexpr size_t kWholeConfigurationMaxBytes =
    sizeof(SystemOptions) + sizeof(UserInterfaceSettings) + kSystemListMaxBytes + kCredentialsListMaxBytes +
    sizeof(LoginCredentials) + kLabelCount * sizeof(LabelInfo) + kFixedGroupCount * kClientSetBytes +
    kCredentialMakersFileBytes + (kClientCount + 1) * (sizeof(SelectorAssignments) + sizeof(AudioSettings)) +
    2 * sizeof(ListenPairList) +
    (kClientCount + 2) * sizeof(ClientOptions) +
    kClientCount * (sizeof(SelectorVolumeGains) + 2 * kClientSetBytes + sizeof(int64_t)) + sizeof(DebugFilterWords::words);
// Six records ahead of the labels, one after them, the fixed groups, six for the templates, six for each client,
// two at the end.
constexpr size_t kWholeConfigurationMaxRecords = 6 + kLabelCount + 1 + kFixedGroupCount + 6 + 6 * kClientCount + 2;
// The receiver refuses lists above these limits, so a list with every record in use has to stay
// within them, or a full system could not be replicated.
static_assert(kCredentialsListMaxBytes >= kClientCount * sizeof(LoginCredentials) &&
              kSystemListMaxBytes >= kSystemInfoCount * sizeof(SystemInfo));
// Room for four of the largest sound files stays free beyond the configuration, since the peer
// asks for files while it is still taking the records.
static_assert(kWholeConfigurationMaxBytes + 4 * kFailoverSoundFileMaxBytes <= CFailoverConnectionHandler::kQueueBytes,
              "the largest whole configuration fits the link's queue, with file answers behind it");
// The queue is bounded by entries as well as bytes. Many small records could use up the entries
// first, so 2000 are kept for changes made while a whole configuration waits.
static_assert(kWholeConfigurationMaxRecords + 2000 <= CFailoverConnectionHandler::kQueueEntries,
              "the largest whole configuration fits the link's queue, with changes behind it");

// Raises the shared peak without a lock. When the exchange fails, `most` is reloaded with the
// value now stored: with a peak of 300 and 500 to note, a thread that stores 600 first makes the
// exchange fail, `most` becomes 600 and the loop ends with the higher peak kept.
void NoteQueuedBytes(uint32_t bytes)
{
    uint32_t most = g_mostQueuedBytes.load(std::memory_order_acquire);
    while (bytes > most && !g_mostQueuedBytes.compare_exchange_weak(most, bytes, std::memory_order_acq_rel)) {
    }
}

// This server's own state, not the peer's. Without a failover thread it counts as not active, so
// no configuration records are sent.
bool IsActive()
{
    const CFailoverThread* failover = GetFailoverThread();
    return failover && failover->GetLocalState() == FAILOVER_STATE_ACTIVE;
}

std::string LabelName(const CConfigurationData& configuration, int label)
{
    return Utf16ToUtf8(configuration.LabelDisplayName(label, 0, true));
}

/** A file name received from the peer, as UTF-8; empty unless it is a plain name inside its folder. */
std::string PlainFileName(const FixedText16<21>& field)
{
    // The peer may fill the field to its last character without an end, so a copy is terminated
    // before it is converted. The name is later joined to a folder, which is why anything but a
    // plain name comes back empty and callers treat empty as no file.
    FixedText16<21> name = field;
    name.Terminate();
    const std::string text = name.ToUtf8();
    return IsPlainFileName(text) ? text : std::string();
}

} // namespace

// The counters are loaded one after another, so under load they need not belong to the same
// instant.
FailoverLinkCounts GetFailoverLinkCounts()
{
    FailoverLinkCounts counts;
    counts.wholeSends = g_wholeSends.load(std::memory_order_acquire);
    counts.refusedRecords = g_refusedRecords.load(std::memory_order_acquire);
    counts.filesRead = g_filesRead.load(std::memory_order_acquire);
    counts.mostQueuedBytes = g_mostQueuedBytes.load(std::memory_order_acquire);
    return counts;
}

int GetFailoverConnectionCount()
{
    return g_failoverConnections.load(std::memory_order_acquire);
}

// The flag is stored before the links are woken, so a link that wakes finds it set and closes in
// that turn. Taking the shutdown back wakes nobody.
void SetFailoverShutdown(bool on)
{
    g_failoverShutdown.store(on, std::memory_order_release);
    if (on)
        WakeFailoverLinks();
}

void WakeFailoverLinks()
{
    // Held over the calls, so that DisconnectLink on another thread cannot take a handler out, and
    // let it be destroyed, between finding it and waking it. WakeTurn must therefore not take this
    // lock itself.
    std::lock_guard lock(g_linksLock);
    for (CFailoverConnectionHandler* link : g_links)
        link->WakeTurn();
}

bool IsFailoverShutdown()
{
    return g_failoverShutdown.load(std::memory_order_acquire);
}

CFailoverConnectionHandler::CFailoverConnectionHandler()
{
    // The same kQueueBytes that the asserts above and the check in ReceiveFileRequest reckon with.
    // A different limit here would make both of them wrong.
    m_linkQueue.SetByteLimit(kQueueBytes);
}

// Prepares the handler for a new peer: the queues are emptied and the link queue enabled before
// the change subscription starts, so that nothing from an earlier connection goes out and no
// change finds the queue closed.
void CFailoverConnectionHandler::ConnectLink()
{
    CConnectionHandler::OnConnect();
    // A second connect without a disconnect between them must not count the same link twice.
    if (!m_counted) {
        m_counted = true;
        g_failoverConnections.fetch_add(1, std::memory_order_acq_rel);
    }
    m_ownQueue.Clear();
    m_linkQueue.Clear();
    m_linkQueue.Enable();
    // A new link owes nothing by itself. The whole configuration is asked for by the failover
    // thread, whose request OnIdle picks up.
    m_wholeSendOwed = false;
    // NoteRefused compares against this pointer: only records refused by the link queue make a
    // whole configuration owed.
    m_pCurrentQueue = &m_linkQueue;
    if (CConfigurationData* configuration = GetConfigurationData()) {
        // From here changes are flagged for the failover slot, and the wake set next brings this
        // link to its turn to send them.
        configuration->ActivateChangeSubscriber(CHANGE_SLOT_FAILOVER);
        configuration->SetChangeSubscriberWake(CHANGE_SLOT_FAILOVER, &WakeLink, this);
    }
    // Entered last, when the queue is ready, so a wake-up from WakeFailoverLinks meets a link that
    // can work.
    std::lock_guard lock(g_linksLock);
    g_links.insert(this);
}

// Undoes ConnectLink in reverse order: first nobody can reach the handler any more, then its queue
// and its count go, and only after the base class has finished is the failover thread told.
void CFailoverConnectionHandler::DisconnectLink()
{
    {
        // The lock is let go at the end of this block, before the configuration and the failover
        // thread are called, so no other lock is taken while it is held.
        std::lock_guard lock(g_linksLock);
        g_links.erase(this);
    }
    // Changes made without a link are not replicated one by one: the full send covers them.
    if (CConfigurationData* configuration = GetConfigurationData()) {
        // Cleared before the slot is deactivated, because the configuration holds a bare pointer
        // to this handler and must not keep it after the link is gone.
        configuration->SetChangeSubscriberWake(CHANGE_SLOT_FAILOVER, nullptr, nullptr);
        configuration->DeactivateChangeSubscriber(CHANGE_SLOT_FAILOVER);
    }
    m_linkQueue.Clear();
    m_wholeSendOwed = false;
    // A disconnect without a connect before it leaves the count alone. The count is lowered ahead
    // of the wake below, so the failover thread finds it already right.
    if (m_counted) {
        m_counted = false;
        g_failoverConnections.fetch_sub(1, std::memory_order_acq_rel);
    }
    CConnectionHandler::OnDisconnect();
    // The failover thread acts on a lost link at once.
    WakeFailoverThread();
}

// The one way out for records. The parameter travels as 16 bits, so -1 leaves as 65535 and
// OnMessage at the peer turns it back into -1. Callers hand in buffers from their own stack, which
// is why the data has to be copied into the queue.
bool CFailoverConnectionHandler::Queue(uint16_t messageId, int parameter, const void* data, size_t length)
{
    const CMessageQueue::PushResult result =
        m_pCurrentQueue->TryPushCopy(messageId, static_cast<uint16_t>(parameter), data, static_cast<int32_t>(length));
    // The peak is noted after the push, so it includes the record just queued.
    if (result == CMessageQueue::PushResult::Queued) {
        NoteQueuedBytes(m_pCurrentQueue->GetQueuedBytes());
        return true;
    }
    // Only a full queue, by entries or by bytes, counts as a refusal. For any other failure the
    // caller just gets false, and no whole configuration becomes owed.
    if (result == CMessageQueue::PushResult::NoEntry || result == CMessageQueue::PushResult::NoRoom)
        NoteRefused();
    return false;
}

// A record lost to a full queue leaves the peer out of step, and its change flag is already
// cleared. An ACTIVE server therefore owes a whole configuration, which covers whatever was lost;
// a server in another state sends no configuration and only counts the refusal.
void CFailoverConnectionHandler::NoteRefused()
{
    g_refusedRecords.fetch_add(1, std::memory_order_acq_rel);
    if (m_pCurrentQueue == &m_linkQueue && IsActive())
        m_wholeSendOwed = true;
}

void CFailoverConnectionHandler::QueueStatus(uint16_t messageId)
{
    // Zeroed first: without a failover thread the state goes out as 0.
    FailoverStatus status{};
    if (const CFailoverThread* failover = GetFailoverThread())
        status.state = failover->GetLocalState();
    status.clientCount = GetConnectedClientCount();
    Queue(messageId, 0, &status, sizeof status);
}

// Checks what the peer says of itself before the failover thread hears of it, since that thread
// acts on the state.
void CFailoverConnectionHandler::TakeRemoteStatus(const uint8_t* payload, uint32_t length)
{
    FailoverStatus status{};
    // A short report leaves its missing fields zero, a longer one is cut to the fields known here,
    // and a report without payload reads as all zero.
    if (payload)
        std::memcpy(&status, payload, std::min<size_t>(length, sizeof status));
    // UNKNOWN is this server's own word for a peer it has lost: no peer reports it.
    if (status.state != FAILOVER_STATE_UNCONFIGURED && status.state != FAILOVER_STATE_STANDBY &&
        status.state != FAILOVER_STATE_ACTIVE) {
        // The peer can repeat a bad report at will, so the warning is rate-limited and tells how
        // many lines were held back before it.
        if (uint32_t heldBack = 0; AllowPeerLine(heldBack))
            DebugPrint("[Failover]: ***WARNING*** Status report ignored ... State %d is no failover state (%u such lines "
                       "held back)",
                       status.state, heldBack);
        return;
    }
    if (CFailoverThread* failover = GetFailoverThread())
        failover->SetRemoteState(static_cast<FailoverState>(status.state), status.clientCount);
}

// Receiving.

void CFailoverConnectionHandler::OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload,
                                           uint32_t length)
{
    // Without a configuration a message is dropped here, which is why the Receive methods below
    // use GetConfigurationData without a check of their own.
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    // An empty message may come with a null payload. The stand-by byte gives the handlers a valid
    // pointer for their copies of zero bytes and their string views.
    static const uint8_t kNoPayload[1] = {};
    if (!payload)
        payload = kNoPayload;
    // Restores the sign that Queue's 16-bit parameter loses: 65535 becomes -1, which stands for
    // the restart of the label list or for the connect times of every client.
    const int signedParameter = static_cast<int16_t>(parameter);
    // Files are read and written outside the exchange lock, which panels and the mixer need: the
    // settings take it themselves and let it go before their pictures are summed.
    switch (messageId) {
    case CONFIGURATION_DATA_USER_INTERFACE_SETTINGS: ReceiveUserInterfaceSettings(payload, length); return;
    case FAILOVER_GRAPHICS_FILE_REQUEST:
    case FAILOVER_SOUND_FILE_REQUEST: ReceiveFileRequest(messageId, payload, length); return;
    case FAILOVER_GRAPHICS_FILE_RESPONSE:
    case FAILOVER_SOUND_FILE_RESPONSE: ReceiveFile(messageId, payload, length); return;
    default: break;
    }
    // The rest are stored under the exchange lock for their whole length, so other holders of the
    // lock do not see a record half taken.
    std::lock_guard lock(configuration->GetExchangeLock());
    switch (messageId) {
    case CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST: ReceiveCredentialsList(signedParameter, payload, length); return;
    case CONFIGURATION_DATA_SYSTEM_LIST: ReceiveSystemList(signedParameter, payload, length); return;
    case CONFIGURATION_DATA_CLIENT_STATISTICS: ReceiveClientStatistics(signedParameter, payload, length); return;
    case TALK_LABEL_STATE:
    case LISTEN_LABEL_STATE: ReceiveActiveLabels(messageId, signedParameter, payload, length); return;
    case FAILOVER_BLOCKED_LISTEN_UPDATE:
    case FAILOVER_FORCED_LISTEN_UPDATE: ReceiveListenList(messageId, payload, length); return;
    case FAILOVER_CREDENTIAL_MAKERS: ReceiveCredentialMakers(payload, length); return;
    case ADMIN_DEBUG_FILTER_UPDATE: ReceiveDebugFilter(signedParameter, payload, length); return;
    case CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS:
    case CONFIGURATION_DATA_FIXED_GROUP_STATE:
    case CONFIGURATION_DATA_CLIENT_OPTIONS:
    case CONFIGURATION_DATA_SYSTEM_OPTIONS:
    case CONFIGURATION_DATA_AUDIO_SETTINGS:
    case CONFIGURATION_DATA_CLIENT_CREDENTIALS:
    case CONFIGURATION_DATA_LABEL_LIST_UPDATE:
    case CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS:
        ReceiveConfigurationRecord(messageId, signedParameter, payload, length);
        return;
    // An unknown message is logged and skipped, and the link stays up.
    default:
        DebugPrint("[Failover] Message ID %d not recognized (Size of message: %d bytes)", messageId, length);
        return;
    }
}

void CFailoverConnectionHandler::ReceiveConfigurationRecord(uint16_t messageId, int parameter, const uint8_t* payload,
                                                            uint32_t length)
{
    // OnMessage passes only the message ids it lists, and the last of them is handled by the
    // default case below. An id added there without a case here would be stored as volume gains.
    CConfigurationData& configuration = *GetConfigurationData();
    switch (messageId) {
    case CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS:
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS for %d (iSize: %d)", parameter, length);
        // A client's assignments are reset before the received ones are stored, so that a record
        // carrying fewer of them does not leave older ones behind. The default template is stored
        // as it comes.
        if (parameter != kDefaultTemplateIndex)
            configuration.ResetSelectorAssignments(parameter, false);
        configuration.StoreSelectorAssignments(parameter, payload, length, false);
        break;
    case CONFIGURATION_DATA_FIXED_GROUP_STATE:
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_FIXED_GROUP_STATE for %d (iSize: %d)", parameter, length);
        configuration.StoreFixedGroupMembership(parameter, payload, length);
        break;
    case CONFIGURATION_DATA_CLIENT_OPTIONS:
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_CLIENT_OPTIONS for %d  (iSize: %d)", parameter, length);
        configuration.StoreClientOptions(parameter, payload, length, false);
        // Only after the store: RequestSoundFile reads the file names out of the options just
        // received.
        if (configuration.IsSipDeviceLabel(parameter)) {
            RequestSoundFile(parameter, true);
            RequestSoundFile(parameter, false);
        }
        break;
    case CONFIGURATION_DATA_SYSTEM_OPTIONS:
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_SYSTEM_OPTIONS (iSize: %d)", length);
        configuration.StoreSystemOptions(payload, length);
        break;
    case CONFIGURATION_DATA_AUDIO_SETTINGS:
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_AUDIO_SETTINGS for %d (iSize: %d)", parameter, length);
        // The template is laid under the client's settings first and the received bytes go over
        // it, so what a shorter record does not carry comes from the template. This relies on the
        // sender putting the template ahead of the clients.
        if (parameter != kDefaultTemplateIndex) {
            size_t templateLength = 0;
            if (const AudioSettings* defaults = configuration.GetAudioSettingsBlock(kDefaultTemplateIndex, &templateLength)) {
                // Copied so that the store does not read from the configuration's own block while
                // it writes to that configuration.
                const AudioSettings copy = *defaults;
                configuration.StoreAudioSettings(parameter, &copy, templateLength, false);
            }
        }
        configuration.StoreAudioSettings(parameter, payload, length, false);
        break;
    case CONFIGURATION_DATA_CLIENT_CREDENTIALS:
        DebugPrint("[Failover] Processing CONFIGURATION_DATA_CLIENT_CREDENTIALS for %d (iSize: %d)", parameter, length);
        configuration.StoreClientCredentials(parameter, payload, length);
        break;
    case CONFIGURATION_DATA_LABEL_LIST_UPDATE:
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_LABEL_DESCRIPTION_UPDATE for %d (iSize: %d)", parameter, length);
        // In a whole configuration the first of these has parameter -1 and no bytes, and restarts
        // the list; the labels then follow one by one under their ids.
        configuration.StoreLabelInfo(parameter, payload, length);
        break;
    default:
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS for %d (iSize: %d)", parameter, length);
        // Shorter records are normal, as QueueSelectorVolumeGains sends only the entries in use.
        // One larger than the full structure is dropped.
        if (length <= sizeof(SelectorVolumeGains))
            configuration.StoreSelectorVolumeGains(parameter, payload, length);
        break;
    }
}

void CFailoverConnectionHandler::ReceiveCredentialsList(int count, const uint8_t* payload, uint32_t length)
{
    DebugPrint("[Failover]: Processing CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST (iSize: %d) ... # of Entries: %d", length,
               count);
    // Dropped whole, not cut: the credentials stored before stay as they are.
    if (length > kCredentialsListMaxBytes)
        return;
    // Only whole records that the payload holds are taken, however many the count announces.
    const int records = std::min<int>(std::max(count, 0), static_cast<int>(length / sizeof(LoginCredentials)));
    // With a count of 50 over a payload of ten and a half records, 10 are stored and the half is
    // left out. A negative count stores none.
    GetConfigurationData()->StoreCredentialsList(records, payload);
    // The save is put off so that the labels, single credentials and makers that follow can share
    // one write.
    GetConfigurationData()->ScheduleSave(kCredentialsSaveDelayMs);
}

void CFailoverConnectionHandler::ReceiveCredentialMakers(const uint8_t* payload, uint32_t length)
{
    // Taken after the labels and credentials it names; whatever it leaves out pays for itself.
    if (length > kCredentialMakersFileBytes) {
        DebugPrint("[Failover]: Processing FAILOVER_CREDENTIAL_MAKERS (iSize: %d) ... refused: more than %d bytes", length,
                   int(kCredentialMakersFileBytes));
        return;
    }
    // The text has no terminator of its own, so the view is bounded by the message length.
    const int taken = GetConfigurationData()->TakeCredentialMakers(
        std::string_view(reinterpret_cast<const char*>(payload), length));
    DebugPrint("[Failover]: Processing FAILOVER_CREDENTIAL_MAKERS (iSize: %d) ... %d made credentials", length, taken);
    GetConfigurationData()->ScheduleSave(kCredentialsSaveDelayMs);
}

void CFailoverConnectionHandler::ReceiveSystemList(int count, const uint8_t* payload, uint32_t length)
{
    DebugPrint("[Failover]: Processing CONFIGURATION_DATA_SYSTEM_LIST (iSize: %d) ... # of Systems", length);
    CConfigurationData& configuration = *GetConfigurationData();
    if (length <= kSystemListMaxBytes) {
        // Bounded as the credentials are: by the announced count, never below zero, and by the
        // whole records the payload holds.
        const int records = std::min<int>(std::max(count, 0), static_cast<int>(length / sizeof(SystemInfo)));
        configuration.StoreSystemList(records, payload);
    }
    // Should this mark reach the link's own slot as well, it causes no echo to the peer:
    // SendChanges clears it and sends nothing unless this server is ACTIVE.
    configuration.MarkConfigurationChanged(CHANGE_SYSTEM_LIST, 0);
    configuration.ScheduleSave(kSystemNameSaveDelayMs);
}

void CFailoverConnectionHandler::ReceiveUserInterfaceSettings(const uint8_t* payload, uint32_t length)
{
    DebugPrint("[Failover]: Processing CONFIGURATION_DATA_USER_INTERFACE_SETTINGS (iSize: %d)", length);
    CConfigurationData& configuration = *GetConfigurationData();
    // File names and checksums are copied out under the lock, since the settings may change once
    // it is released.
    std::vector<std::pair<FixedText16<21>, uint16_t>> pictures;
    {
        std::lock_guard lock(configuration.GetExchangeLock());
        configuration.StoreUserInterfaceSettings(payload, length);
        const UserInterfaceSettings& settings = configuration.GetUserInterfaceSettings();
        // Each picture goes with the checksum the peer's settings state for it, which
        // RequestPictureFile compares with the file here.
        pictures = {{settings.logoFileName, settings.logoChecksum},
                    {settings.selectorWindowBackgroundFileName, settings.selectorWindowBackgroundChecksum},
                    {settings.selectorBackgroundFileName, settings.selectorBackgroundChecksum}};
    }
    // Pictures may be large: no lock that panels or the mixer need is held while they are summed.
    for (const auto& [field, stored] : pictures)
        RequestPictureFile(field, stored);
}

void CFailoverConnectionHandler::ReceiveClientStatistics(int client, const uint8_t* payload, uint32_t length)
{
    CConfigurationData& configuration = *GetConfigurationData();
    // As a parameter, -1 means one message with the times of every client, as the whole
    // configuration sends it. Otherwise the message holds the time of the one client named.
    if (client == -1) {
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_CLIENT_STATISTICS (Size: %d) for ALL", length);
        if (length > kLastConnectTimesMaxBytes)
            return;
    } else {
        DebugPrint("[Failover]: Processing CONFIGURATION_DATA_CLIENT_STATISTICS (Size: %d) for %s", length,
                   LabelName(configuration, client));
    }
    // The configuration is saved only when the store reports that it took something.
    if (configuration.StoreLastConnectTimes(client, payload, length))
        configuration.ScheduleSave(kLastConnectTimeSaveDelayMs);
}

void CFailoverConnectionHandler::ReceiveActiveLabels(uint16_t messageId, int client, const uint8_t* payload,
                                                     uint32_t length)
{
    const bool talk = messageId == TALK_LABEL_STATE;
    DebugPrint(talk ? "[Failover]: Processing TALK_LABEL_STATE for {%s}" : "[Failover]: Processing LISTEN_LABEL_STATE for {%s}",
               LabelName(*GetConfigurationData(), client));
    // The index comes from the peer and is checked before it selects a set.
    if (!IsClientIndex(client))
        return;
    CActiveLabelSets& sets = talk ? GetActiveTalkLabels() : GetActiveListenLabels();
    // A short payload sets the labels it carries and clears the rest: nothing is read past its end.
    CBitSet received = sets.Copy(client);
    // The copy is taken for its size only, and its bits are cleared before the payload goes in.
    // For a set of 25 bytes, a payload of 4 fills the first 4 and leaves 21 zero, while one of 40
    // is cut to 25.
    const size_t bytes = std::min<size_t>(length, received.GetByteCount());
    std::memset(received.GetBytes(), 0, received.GetByteCount());
    std::memcpy(received.GetBytes(), payload, bytes);
    // The finished set goes in with a single call, so the labels do not pass through a cleared
    // state on the way.
    sets.Replace(client, received);
}

void CFailoverConnectionHandler::ReceiveListenList(uint16_t messageId, const uint8_t* payload, uint32_t length)
{
    // The message holds the complete list, not a difference: the present listens are taken off
    // first, then the received pairs are set, so a pair the peer no longer has disappears here
    // too.
    const bool blocked = messageId == FAILOVER_BLOCKED_LISTEN_UPDATE;
    ListenPairList list{};
    std::memcpy(&list, payload, std::min<size_t>(length, sizeof list));
    // Only the pairs that the payload holds, at most 200.
    const int available = length >= sizeof list.count ? static_cast<int>((length - sizeof list.count) / sizeof(ListenPair)) : 0;
    // A list that announces 200 pairs but carries only 3 yields 3, and a negative count yields
    // none, which leaves this server without listens of the kind.
    const int count = std::clamp<int>(list.count, 0, std::min(available, kMaxListenPairs));
    DebugPrint(blocked ? "[Failover]: Processing FAILOVER_BLOCKED_LISTEN_UPDATE (iSize: %d) .... # of Entries: %d"
                       : "[Failover]: Processing FAILOVER_FORCED_LISTEN_UPDATE (iSize: %d) .... # of Entries: %d",
               length, count);
    CConfigurationData& configuration = *GetConfigurationData();
    const int highest = configuration.GetHighestLocalObjectIndex(CATEGORY_CLIENT);
    for (int client = 0; client <= highest && client < kClientCount; ++client) {
        const CBitSet* set = blocked ? configuration.GetBlockedListens(client) : configuration.GetForcedListens(client);
        if (!set || set->IsEmpty())
            continue;
        // The sources are collected before any is removed, because removing one changes the set
        // that NextSet is walking.
        std::vector<int16_t> sources;
        int16_t source = -1;
        while (set->NextSet(source) >= 0)
            sources.push_back(source);
        for (int16_t heard : sources)
            blocked ? configuration.SetBlockedListen(client, heard, false) : configuration.SetForcedListen(client, heard, false);
    }
    for (int i = 0; i < count; ++i) {
        const ListenPair pair = list.pairs[i];
        blocked ? configuration.SetBlockedListen(pair.client, pair.source, true)
                : configuration.SetForcedListen(pair.client, pair.source, true);
    }
    configuration.ScheduleSave(kConfigurationSaveDelayMs);
}

void CFailoverConnectionHandler::ReceiveDebugFilter(int count, const uint8_t* payload, uint32_t length)
{
    DebugPrint("[Failover]: Processing ADMIN_DEBUG_FILTER_UPDATE ... # of filters: %d", count);
    // The smallest of three bounds: with a count of 10 and a payload of 12 bytes, 3 words are
    // taken. A negative count gives an empty filter.
    const int words = std::min<int>({std::max(count, 0), static_cast<int>(length / sizeof(uint32_t)), CDebugFilter::kMaxEntries});
    std::vector<uint32_t> filter(words);
    // Copied byte by byte, since the payload need not be aligned for 32-bit words.
    std::memcpy(filter.data(), payload, words * sizeof(uint32_t));
    GetDebugFilter().SetFilters(words, filter.data(), true);
    // The debug filter is the last record of a whole configuration, so when it arrives the records
    // queued ahead of it have been handled and this server can stand by. A filter that SendChanges
    // sends on its own has the same effect.
    if (CFailoverThread* failover = GetFailoverThread())
        failover->SetLocalState(FAILOVER_STATE_STANDBY);
}

void CFailoverConnectionHandler::ReceiveFileRequest(uint16_t messageId, const uint8_t* payload, uint32_t length)
{
    const bool graphics = messageId == FAILOVER_GRAPHICS_FILE_REQUEST;
    FailoverFileName request{};
    // A short request leaves the rest of the name zero, and a longer one is cut to the structure.
    std::memcpy(&request, payload, std::min<size_t>(length, sizeof request));
    const std::string name = PlainFileName(request.name);
    DebugPrint(graphics ? "[Failover] FAILOVER_GRAPHICS_FILE_REQUEST ... Filename: %s"
                        : "[Failover] FAILOVER_SOUND_FILE_REQUEST ... Filename: %s",
               name);
    // The largest file of the kind is reckoned with, as the real size is not known before reading:
    // a small file is refused too while the largest would not fit.
    const size_t maxBytes = graphics ? kFailoverGraphicsFileMaxBytes : kFailoverSoundFileMaxBytes;
    // An answer the queue could not take is refused before the file is read: a peer that asks
    // without reading costs no reads and copies of files.
    if (m_pCurrentQueue->GetCount() >= m_pCurrentQueue->GetCapacity() ||
        m_pCurrentQueue->GetQueuedBytes() + sizeof(FailoverFileHead) + maxBytes > kQueueBytes) {
        // On an ACTIVE server this also makes a whole configuration owed. Its interface settings
        // and client options lead the peer to ask again for files it still lacks, so the refused
        // request is not lost for good.
        NoteRefused();
        return;
    }
    IAdministrationServices& services = GetAdministrationServices();
    const std::string folder = graphics ? services.GetGraphicsFolder() : services.GetSoundFolder();
    std::string bytes;
    // Counts attempts, so a name that is not plain or a file that cannot be read is included;
    // requests refused for lack of room are not.
    g_filesRead.fetch_add(1, std::memory_order_acq_rel);
    if (name.empty() || !ReadDataFile(name, folder, maxBytes, bytes)) {
        DebugPrint("[Failover] ***ERROR*** Unable to open requested file ... File Name: %s\\%s", folder, name);
        // The answer goes out all the same, with a byte count of 0, which ReceiveFile at the other
        // end drops without touching a file.
        bytes.clear();
    }
    std::vector<uint8_t> response(sizeof(FailoverFileHead) + bytes.size());
    FailoverFileHead head{};
    // The requester's own name goes back with the answer, because the receiver keeps no list of
    // what it asked for and files the bytes under the name in the head.
    head.name = request.name;
    head.name.Terminate();
    head.byteCount = static_cast<uint32_t>(bytes.size());
    std::memcpy(response.data(), &head, sizeof head);
    std::memcpy(response.data() + sizeof head, bytes.data(), bytes.size());
    Queue(graphics ? FAILOVER_GRAPHICS_FILE_RESPONSE : FAILOVER_SOUND_FILE_RESPONSE, 0, response.data(), response.size());
}

void CFailoverConnectionHandler::ReceiveFile(uint16_t messageId, const uint8_t* payload, uint32_t length)
{
    const bool graphics = messageId == FAILOVER_GRAPHICS_FILE_RESPONSE;
    // Zeroed before the copy, so a message too short for a whole head cannot bring in stray
    // values. The length check below compares with the head first, as the unsigned subtraction
    // after it would otherwise wrap round to a huge number.
    FailoverFileHead head{};
    std::memcpy(&head, payload, std::min<size_t>(length, sizeof head));
    const std::string name = PlainFileName(head.name);
    DebugPrint(graphics ? "[Failover]: Processing FAILOVER_GRAPHICS_FILE_RESPONSE ... File Name: %s, File Size: %d"
                        : "[Failover]: Processing FAILOVER_SOUND_FILE_RESPONSE ... File Name: %s, File Size: %d",
               name, head.byteCount);
    // A file whose name would leave its folder, or that carries fewer bytes than it announces, is dropped.
    if (head.byteCount == 0 || name.empty() || length < sizeof head || length - sizeof head < head.byteCount)
        return;
    IAdministrationServices& services = GetAdministrationServices();
    // Exactly the announced bytes are written: if 120 follow a head that says 100, the last 20 are
    // ignored.
    WriteDataFile(name, graphics ? services.GetGraphicsFolder() : services.GetSoundFolder(),
                  std::string_view(reinterpret_cast<const char*>(payload + sizeof head), head.byteCount));
}

// Asks for a picture when the file here cannot be summed, as when it is missing, or when its
// checksum differs from the one in the received settings.
void CFailoverConnectionHandler::RequestPictureFile(const FixedText16<21>& field, uint16_t stored)
{
    const std::string name = PlainFileName(field);
    if (name.empty())
        return;
    uint16_t sum = 0;
    if (GetDataFileChecksums().Compute(name, GetAdministrationServices().GetGraphicsFolder(), sum) ==
            ChecksumResult::Summed &&
        sum == stored)
        return;
    FailoverFileName request{};
    request.name = field;
    // Terminated here as the settings may carry a field filled to its end.
    request.name.Terminate();
    Queue(FAILOVER_GRAPHICS_FILE_REQUEST, 0, &request, sizeof request);
}

// Asks the peer for a SIP device's ring tone or answer sound, as named by the options stored for
// it.
void CFailoverConnectionHandler::RequestSoundFile(int client, bool ringTone)
{
    size_t length = 0;
    const ClientOptions* options = GetConfigurationData()->GetClientOptionsBlock(client, &length);
    // A block too short for the SIP form has no sound file names to read.
    if (!options || length < sizeof(SipClientOptions))
        return;
    SipClientOptions sip;
    // The block is typed as the general client options, so its bytes are copied into the SIP form
    // instead of being read through a pointer of another type.
    std::memcpy(&sip, options, sizeof sip);
    const FixedText16<21>& field = ringTone ? sip.ringToneFileName : sip.answerSoundFileName;
    const std::string name = PlainFileName(field);
    if (name.empty())
        return;
    std::string bytes;
    // A file that can be read here is not asked for. Unlike pictures, sound files come with no
    // checksum, so a differing file of the same name is kept.
    if (ReadDataFile(name, GetAdministrationServices().GetSoundFolder(), 1, bytes))
        return;
    FailoverFileName request{};
    request.name = field;
    request.name.Terminate();
    Queue(FAILOVER_SOUND_FILE_REQUEST, 0, &request, sizeof request);
}

// Sending: each flag is cleared before its record is read, so a change made meanwhile is sent again.

void CFailoverConnectionHandler::OnIdle()
{
    // One turn of the link: collects what is owed, sends it, then sends the single changes and
    // last looks at the shutdown.
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration) {
        m_wholeSendOwed = false;
        return;
    }
    // Held over the whole turn, so that the records of one whole configuration belong together and
    // no received change is stored among them.
    std::lock_guard lock(configuration->GetExchangeLock());
    // However often it is asked for meanwhile, one whole configuration waits on the link at a time:
    // the next goes once the peer has taken the last, and carries the configuration of that moment.
    CFailoverThread* failover = GetFailoverThread();
    // Taking the request clears it. What remains is m_wholeSendOwed, so several requests made
    // before the send end in one configuration.
    if (failover && failover->TakeFullConfigurationRequest())
        m_wholeSendOwed = true;
    // A debt is dropped once this server is no longer ACTIVE, since what it holds must not
    // overwrite the peer's configuration.
    if (m_wholeSendOwed && !IsActive())
        m_wholeSendOwed = false;
    if (IsWholeSendDue())
        SendOwedConfiguration();
    // A whole configuration clears no change flags, so records flagged before it are sent once
    // more behind it. That repeats data but loses none.
    SendChanges(*configuration);
    // Looked at last, so changes already flagged are queued before the close is requested.
    if (IsFailoverShutdown())
        RequestClose();
}

void CFailoverConnectionHandler::SendChanges(CConfigurationData& configuration)
{
    const int slot = CHANGE_SLOT_FAILOVER;
    // Changes made on a STANDBY server are not sent: the ACTIVE one holds the configuration.
    const bool active = IsActive();
    // The flag is tested and cleared before `active` is looked at, here and in the lines below. A
    // server that is not ACTIVE thus discards its flags, and does not send a backlog of old
    // changes when it takes over.
    if (configuration.TestAndClearChange(slot, CHANGE_SYSTEM_OPTIONS, 0) && active)
        Queue(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, &configuration.GetSystemOptions(), sizeof(SystemOptions));
    if (configuration.TestAndClearChange(slot, CHANGE_MASTER_CREDENTIALS, 0) && active)
        Queue(CONFIGURATION_DATA_CLIENT_CREDENTIALS, kMasterAdministrator, configuration.GetCredentials(kMasterAdministrator),
              sizeof(LoginCredentials));
    if (configuration.TestAndClearChange(slot, CHANGE_USER_INTERFACE_SETTINGS, 0) && active)
        Queue(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, &configuration.GetUserInterfaceSettings(),
              sizeof(UserInterfaceSettings));
    // Who pays for made credentials changes only with credentials, and is sent after them and the labels.
    const bool credentialsChanged = configuration.TestAndClearChange(slot, CHANGE_ANY_CREDENTIALS, 0);
    // The summary flag spares the walk over every client when no credential changed. It is cleared
    // ahead of the single flags, so a change marked meanwhile raises it again for the next turn.
    if (credentialsChanged)
        for (int client = 0; client < kClientCount; ++client)
            if (configuration.TestAndClearChange(slot, CHANGE_CREDENTIALS, client) && active)
                Queue(CONFIGURATION_DATA_CLIENT_CREDENTIALS, client, configuration.GetCredentials(client),
                      sizeof(LoginCredentials));
    if (configuration.TestAndClearChange(slot, CHANGE_ANY_LABEL, 0)) {
        // The walk starts before the first id and ends at a negative result. Label flags count
        // from zero, so the label with id kFirstLabelId + 5 has flag 5.
        int labelId = -1;
        while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, true) >= 0)
            if (configuration.TestAndClearChange(slot, CHANGE_LABEL, labelId - kFirstLabelId) && active)
                QueueLabel(labelId);
    }
    if (configuration.TestAndClearChange(slot, CHANGE_ANY_FIXED_GROUP, 0)) {
        const int highest = configuration.GetHighestLocalObjectIndex(CATEGORY_FIXED_GROUP);
        for (int group = 0; group <= highest; ++group)
            if (configuration.TestAndClearChange(slot, CHANGE_FIXED_GROUP, group) && active)
                if (const CBitSet* members = configuration.GetFixedGroupMembership(group))
                    Queue(CONFIGURATION_DATA_FIXED_GROUP_STATE, group, members->GetBytes(), members->GetByteCount());
    }
    // Every time, changed or not: the standby makes credentials from the peer their own payer until
    // the text that follows them says otherwise.
    if (credentialsChanged && active)
        QueueCredentialMakers();
    SendChangedClientRecords(configuration);
    SendChangedLiveStates(configuration);
    if (configuration.TestAndClearChange(slot, CHANGE_SYSTEM_LIST, 0) && active)
        QueueSystemList();
    // As with the flags, the request is used up even when this server is not ACTIVE and sends
    // nothing.
    CFailoverThread* failover = GetFailoverThread();
    if (failover && failover->TakeDebugFilterRequest() && active)
        QueueDebugFilter();
}

void CFailoverConnectionHandler::SendChangedClientRecords(CConfigurationData& configuration)
{
    const int slot = CHANGE_SLOT_FAILOVER;
    const bool active = IsActive();
    // Each row pairs a summary flag with the flag of the single record and the method that queues
    // it, so a further kind of record kept per client needs only a row.
    const struct {
        int anyType, type;
        void (CFailoverConnectionHandler::*queue)(int);
    } kinds[] = {
        {CHANGE_ANY_CLIENT_OPTIONS, CHANGE_CLIENT_OPTIONS, &CFailoverConnectionHandler::QueueClientOptions},
        {CHANGE_ANY_AUDIO_SETTINGS, CHANGE_AUDIO_SETTINGS, &CFailoverConnectionHandler::QueueAudioSettings},
        {CHANGE_ANY_SELECTOR_ASSIGNMENTS, CHANGE_SELECTOR_ASSIGNMENTS, &CFailoverConnectionHandler::QueueSelectorAssignments},
    };
    for (const auto& kind : kinds) {
        if (!configuration.TestAndClearChange(slot, kind.anyType, 0))
            continue;
        // Starting at the default template's index sends a changed template ahead of the clients,
        // whose audio settings the receiver builds upon it.
        for (int index = kDefaultTemplateIndex; index < kClientCount; ++index)
            if (configuration.TestAndClearChange(slot, kind.type, index) && active)
                (this->*kind.queue)(index);
    }
    // Gains have no template record, so this walk starts at client 0 and ends at the highest one
    // in use.
    if (configuration.TestAndClearChange(slot, CHANGE_ANY_SELECTOR_VOLUME_GAINS, 0)) {
        const int highest = configuration.GetHighestLocalObjectIndex(CATEGORY_CLIENT);
        for (int client = 0; client <= highest && client < kClientCount; ++client)
            if (configuration.TestAndClearChange(slot, CHANGE_SELECTOR_VOLUME_GAINS, client) && active)
                QueueSelectorVolumeGains(client);
    }
}

void CFailoverConnectionHandler::SendChangedLiveStates(CConfigurationData& configuration)
{
    const int slot = CHANGE_SLOT_FAILOVER;
    const bool active = IsActive();
    if (configuration.TestAndClearChange(slot, CHANGE_BLOCKED_LISTENS, 0) && active)
        QueueListenList(FAILOVER_BLOCKED_LISTEN_UPDATE);
    if (configuration.TestAndClearChange(slot, CHANGE_FORCED_LISTENS, 0) && active)
        QueueListenList(FAILOVER_FORCED_LISTEN_UPDATE);
    // Unlike the flags, these changes are not even taken while this server is not ACTIVE, so they
    // are left in the sets.
    if (active) {
        for (uint16_t messageId : {TALK_LABEL_STATE, LISTEN_LABEL_STATE}) {
            CActiveLabelSets& sets = messageId == TALK_LABEL_STATE ? GetActiveTalkLabels() : GetActiveListenLabels();
            // Takes the changed clients of the kind together. Those that are not control panels
            // are passed over below and not sent, as in the whole configuration.
            const CBitSet changed = sets.TakeChangedClients();
            int16_t client = -1;
            while (changed.NextSet(client) >= 0)
                if (configuration.IsControlPanelLabel(client))
                    QueueActiveLabels(messageId, client);
        }
    }
    if (configuration.TestAndClearChange(slot, CHANGE_ANY_LAST_CONNECT_TIME, 0)) {
        const int highest = configuration.GetHighestLocalObjectIndex(CATEGORY_CLIENT);
        for (int client = 0; client <= highest && client < kClientCount; ++client)
            if (configuration.TestAndClearChange(slot, CHANGE_LAST_CONNECT_TIME, client) && active) {
                const int64_t time = configuration.GetLastConnectTime(client);
                // One client's time under its own index; the receiver knows it from the block of
                // all times by the parameter, which is -1 for that one.
                Queue(CONFIGURATION_DATA_CLIENT_STATISTICS, client, &time, sizeof time);
            }
    }
}

void CFailoverConnectionHandler::SendOwedConfiguration()
{
    // Cleared before the send, not after: a record the queue refuses during it sets the flag again
    // through NoteRefused, and another whole configuration follows.
    m_wholeSendOwed = false;
    CFailoverThread* failover = GetFailoverThread();
    // The records are queued from within WhileActive. If it reports that they were not sent,
    // nothing is counted, and the debt stays cleared.
    if (!failover || !failover->WhileActive([this] { SendFullConfiguration(); }))
        return;
    g_wholeSends.fetch_add(1, std::memory_order_acq_rel);
    if (!failover->IsPrimaryRole())
        WriteLogLine("[Failover]: Sending Configuration to Primary Server");
}

void CFailoverConnectionHandler::SendFullConfiguration()
{
    // The order matters to the receiver: credentials and labels before the makers that name them,
    // templates before the clients built on them, and the debug filter at the very end. The
    // queue's entry and byte bounds above follow this list and must change with it.
    CConfigurationData& configuration = *GetConfigurationData();
    Queue(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, &configuration.GetSystemOptions(), sizeof(SystemOptions));
    Queue(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, &configuration.GetUserInterfaceSettings(),
          sizeof(UserInterfaceSettings));
    QueueSystemList();
    Queue(CONFIGURATION_DATA_CLIENT_CREDENTIALS, kMasterAdministrator, configuration.GetCredentials(kMasterAdministrator),
          sizeof(LoginCredentials));
    // A negative count would turn into a huge length in the multiplication below.
    const int credentials = std::max(0, configuration.GetCredentialsCount());
    Queue(CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST, credentials, configuration.GetCredentials(0),
          credentials * sizeof(LoginCredentials));
    // The label list starts over at the peer.
    Queue(CONFIGURATION_DATA_LABEL_LIST_UPDATE, -1, nullptr, 0);
    int labelId = -1;
    while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, true) >= 0)
        QueueLabel(labelId);
    // After the labels and credentials, because the text refers to both.
    QueueCredentialMakers();
    labelId = -1;
    while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, false) >= 0) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        // A label without a record gives no members, so its index is not read below.
        const CBitSet* members = label ? configuration.GetFixedGroupMembership(label->labelIndex) : nullptr;
        if (members)
            Queue(CONFIGURATION_DATA_FIXED_GROUP_STATE, label->labelIndex, members->GetBytes(), members->GetByteCount());
    }
    // The templates go before any client, as ReceiveConfigurationRecord lays the stored audio
    // template under each client's settings.
    QueueSelectorAssignments(kDefaultTemplateIndex);
    QueueAudioSettings(kDefaultTemplateIndex);
    QueueListenList(FAILOVER_BLOCKED_LISTEN_UPDATE);
    QueueListenList(FAILOVER_FORCED_LISTEN_UPDATE);
    QueueClientOptions(kDefaultTemplateIndex);
    QueueClientOptions(kSipTemplateIndex);
    labelId = -1;
    while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        // Labels without a client index have no records of this kind, and the index is about to
        // select them.
        if (!label || !IsClientIndex(label->labelIndex))
            continue;
        const int client = label->labelIndex;
        QueueSelectorAssignments(client);
        QueueSelectorVolumeGains(client);
        QueueAudioSettings(client);
        QueueClientOptions(client);
        // Talk and listen states are kept in step for control panels only, as in
        // SendChangedLiveStates.
        if (configuration.IsControlPanelLabel(client)) {
            QueueActiveLabels(TALK_LABEL_STATE, client);
            QueueActiveLabels(LISTEN_LABEL_STATE, client);
        }
    }
    // A copy of its own, which lives until Queue has taken the bytes.
    const std::vector<int64_t> times = configuration.CopyLastConnectTimes();
    Queue(CONFIGURATION_DATA_CLIENT_STATISTICS, -1, times.data(), times.size() * sizeof(int64_t));
    // Has to stay last: its arrival moves the peer to STANDBY, which must not happen before the
    // rest is stored.
    QueueDebugFilter();
}

void CFailoverConnectionHandler::QueueLabel(int labelId)
{
    if (const LabelInfo* label = GetConfigurationData()->GetLabelInfo(labelId))
        Queue(CONFIGURATION_DATA_LABEL_LIST_UPDATE, labelId, label, sizeof(LabelInfo));
}

void CFailoverConnectionHandler::QueueCredentialMakers()
{
    // Sent even when it is empty, as the receiver needs the current text after each change of
    // credentials.
    const std::string text = GetConfigurationData()->GetCredentialMakers().ToText();
    Queue(FAILOVER_CREDENTIAL_MAKERS, 0, text.data(), text.size());
}

void CFailoverConnectionHandler::QueueClientOptions(int index)
{
    // The default template is cut to 250 bytes; other blocks go at their own length up to 550, so
    // one of 300 is sent whole and one of 700 is cut to 550.
    size_t length = 0;
    // The panel template goes out in its panel form; SIP devices and the SIP template whole.
    if (const ClientOptions* record = GetConfigurationData()->GetClientOptionsBlock(index, &length))
        Queue(CONFIGURATION_DATA_CLIENT_OPTIONS, index, record,
              index == kDefaultTemplateIndex ? kPanelClientOptionsBytes : std::min(length, kSipClientOptionsBytes));
}

void CFailoverConnectionHandler::QueueAudioSettings(int index)
{
    size_t length = 0;
    if (const AudioSettings* record = GetConfigurationData()->GetAudioSettingsBlock(index, &length))
        Queue(CONFIGURATION_DATA_AUDIO_SETTINGS, index, record, length);
}

void CFailoverConnectionHandler::QueueSelectorAssignments(int index)
{
    size_t length = 0;
    if (const SelectorAssignments* record = GetConfigurationData()->GetSelectorAssignmentsBlock(index, &length))
        Queue(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, index, record, length);
}

void CFailoverConnectionHandler::QueueSelectorVolumeGains(int client)
{
    const SelectorVolumeGains* gains = GetConfigurationData()->GetSelectorVolumeGains(client);
    if (!gains)
        return;
    // The entry count leads the record and is read by a copy of its bytes. It is clamped before it
    // sets the length, so a bad count cannot send memory beyond the record.
    int16_t count;
    std::memcpy(&count, gains, sizeof count);
    count = std::clamp<int16_t>(count, 0, kMaxSelectorVolumeGains);
    // Only the entries in use travel: with a count of 3, two bytes of count and three gains.
    Queue(CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS, client, gains, sizeof count + count * sizeof(SelectorVolumeGain));
}

void CFailoverConnectionHandler::QueueListenList(uint16_t messageId)
{
    ListenPairList list{};
    // Goes in as the size of the buffer and is sent as the builder leaves it, so a short list need
    // not travel at full size.
    size_t length = sizeof list;
    if (messageId == FAILOVER_BLOCKED_LISTEN_UPDATE)
        GetConfigurationData()->BuildBlockedListenList(list, length);
    else
        GetConfigurationData()->BuildForcedListenList(list, length);
    Queue(messageId, 0, &list, length);
}

void CFailoverConnectionHandler::QueueActiveLabels(uint16_t messageId, int client)
{
    // Copied out of the shared sets first, so the bytes queued come from one state even if the
    // labels change meanwhile.
    const CBitSet set = (messageId == TALK_LABEL_STATE ? GetActiveTalkLabels() : GetActiveListenLabels()).Copy(client);
    Queue(messageId, client, set.GetBytes(), set.GetByteCount());
}

void CFailoverConnectionHandler::QueueSystemList()
{
    const CConfigurationData& configuration = *GetConfigurationData();
    // The count travels as the parameter as well as setting the length; the receiver takes the
    // smaller of the two.
    const int count = configuration.GetSystemCount();
    Queue(CONFIGURATION_DATA_SYSTEM_LIST, count, configuration.GetSystemRecords(), count * sizeof(SystemInfo));
}

void CFailoverConnectionHandler::QueueDebugFilter()
{
    // Works on a copy, so the count and the words sent belong to the same filter.
    const DebugFilterWords filter = GetDebugFilter().GetFilters();
    Queue(ADMIN_DEBUG_FILTER_UPDATE, filter.count, filter.words.data(), filter.count * sizeof(uint32_t));
}
