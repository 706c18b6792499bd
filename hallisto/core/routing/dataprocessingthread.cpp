/*
 * Turns changes of clients, labels, groups and voice into routing for the mixer and messages for
 * the control panels. Thread sleeps until a change wakes it and then runs ProcessTurn, which
 * resolves routing under the data-processing control mutex and the configuration's exchange lock,
 * and sends configuration changes under the exchange lock alone. The voice arrays remember what
 * was last reported, so that only transitions are passed on. Work that cannot be done in a turn
 * keeps its flag or due time and brings the thread back. Locks are taken in the order control
 * mutex, exchange lock, audio-mix control mutex.
 */
#include "hallisto/core/routing/dataprocessingthread.h"

#include "common/debugfilter.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/routing/controlmutex.h"
#include "hallisto/core/audio/prerecordedaudiosource.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_DATA_PROCESSING>;

constexpr const char* kAlertFileName = "Announce.wav";
/** Fixed groups: bit 0 of a group label's option flags. */
constexpr uint8_t kShowSelectorNameOfTalkingGroupMember = 0x01;

/** Calls f(object index, label ID) for every label of this server of the category. */
template <typename F>
void ForEachLocalLabel(const CConfigurationData& configuration, int category, F f)
{
    // Indexes may have gaps: one without a label yields a negative ID and is skipped. A negative
    // highest index visits nothing.
    const int highest = configuration.GetHighestLocalObjectIndex(category);
    for (int index = 0; index <= highest; ++index) {
        const int labelId = configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, category, index);
        if (labelId >= 0)
            f(index, labelId);
    }
}

/** Calls f(client, port) for every client of this server whose object exists. */
template <typename F>
void ForEachLocalClient(const CConfigurationData& configuration, F f)
{
    ForEachLocalLabel(configuration, CATEGORY_CLIENT, [&](int client, int) {
        if (CClientPort* port = GetClientPort(client))
            f(client, *port);
    });
}

/** Calls f(client, port) for every online control panel. */
template <typename F>
void ForEachOnlinePanel(F f)
{
    // Walks a copy, so clients may go on or offline meanwhile; a port can therefore be gone by the
    // time its bit is reached. The walk starts at -1 because NextSet looks for the bit after the
    // one given.
    const CBitSet online = GetOnlineClients().Copy();
    for (int16_t client = -1; online.NextSet(client) >= 0;) {
        CClientPort* port = GetClientPort(client);
        if (port && IsControlPanelType(port->GetDeviceType()))
            f(static_cast<int>(client), *port);
    }
}

bool ShowsVoiceActivity(const CConfigurationData& configuration, int client)
{
    // The cast only reaches a getter that is not const; the options are read and not changed.
    const ClientOptions* options = const_cast<CConfigurationData&>(configuration).GetClientOptionsBlock(client);
    return options && (options->panel.displayFlags & PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION);
}

} // namespace

CDataProcessingThread::CDataProcessingThread() : CThread("Data Processing")
{
}

bool CDataProcessingThread::AcquireControlMutex()
{
    // The mutex lives outside this object, so other threads can shut out a turn without going
    // through the thread. The wait is 200 ms at most, and a false return means that nothing was
    // taken and nothing may be released.
    return GetDataProcessingControlMutex().Acquire();
}

void CDataProcessingThread::ReleaseControlMutex()
{
    GetDataProcessingControlMutex().Release();
}

// The object from GetDataProcessingThread lasts as long as the process, so a second run would
// otherwise compare against the voice states, alerts and send times of the first and miss
// transitions.
void CDataProcessingThread::ResetState()
{
    m_clientLabelVoice.fill(false);
    m_partyLineVoice.fill(false);
    m_fixedGroupVoice.fill(false);
    m_alertPlayed.fill(false);
    m_savedGroupNames.fill(std::nullopt);
    std::fill(m_labelSentMs.begin(), m_labelSentMs.end(), std::array<uint64_t, kLabelSendsPerInterval>{});
    std::fill(m_labelWaiting.begin(), m_labelWaiting.end(), false);
    m_nextLabelDueMs = 0;
}

uint32_t CDataProcessingThread::MsUntilLabelDue() const
{
    // 0 means that no label waits. Otherwise the rest of the wait is returned: with a label due at
    // 5000, the result is 10 at 4990 and 0 at 5003. The test against now also keeps the unsigned
    // difference from wrapping.
    if (m_nextLabelDueMs == 0)
        return kNoDeadlineMs;
    const uint64_t now = MonotonicMs64();
    return now >= m_nextLabelDueMs ? 0 : uint32_t(m_nextLabelDueMs - now);
}

void CDataProcessingThread::Thread()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    // Old state is cleared before the subscriber is activated and the wakes are installed, so
    // nothing recorded for this run is wiped.
    ResetState();
    configuration->ActivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);
    // Everything a turn acts on wakes the thread when it changes: the clients' routing flags, the
    // online, voice and connected-system sets, the slot's configuration changes, the debug filter.
    auto wake = [](void* self) { static_cast<CDataProcessingThread*>(self)->Wake(); };
    configuration->SetChangeSubscriberWake(CHANGE_SLOT_DATA_PROCESSING, wake, this);
    SetRoutingWake(this);
    // The first turn looks at whatever was flagged before the start.
    Wake();
    // A change after a quiet spell is taken at once; while changes go on, turns keep 25 ms apart,
    // so a burst of them (a login's flags, a console's records) shares a turn. A label waiting for
    // its resend interval wakes the body when it is due.
    uint64_t lastTurnMs = 0;
    while (SleepUntilWoken(MsUntilLabelDue())) {
        // The distance is measured from start to start: after a turn begun at 1000, a wake at 1010
        // sleeps 15 ms and the next turn starts at 1025. A turn that itself took 25 ms or more is
        // followed without a pause. lastTurnMs is 0 until the first turn, which never waits.
        const uint64_t sinceLastMs = MonotonicMs64() - lastTurnMs;
        if (lastTurnMs != 0 && sinceLastMs < kTurnMs)
            SleepMs(uint32_t(kTurnMs - sinceLastMs));
        // Taken after the sleep, so that the next distance counts from the real start of this
        // turn.
        lastTurnMs = MonotonicMs64();
        ProcessTurn();
        m_turns.fetch_add(1, std::memory_order_release);
        // Sets the mixer's mutex kept from it are handed over a turn later.
        if (IsMixerSourcesChanged())
            Wake();
    }
    // Undoes the registrations in reverse: both wakes, which point at this object, are removed
    // before the slot is deactivated.
    SetRoutingWake(nullptr);
    configuration->SetChangeSubscriberWake(CHANGE_SLOT_DATA_PROCESSING, nullptr, nullptr);
    configuration->DeactivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);
}

void CDataProcessingThread::ProcessTurn()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    if (!AcquireControlMutex()) {
        // No change flag has been taken yet, so nothing is lost. The wake that led here is used
        // up, however, and without a new one the flags would lie until something else changed.
        Log::Error("Unable to acquire access to proceed with Data Processing Thread.");
        // The changes wait for the next turn.
        Wake();
        return;
    }
    // Consoles store whole records meanwhile: a turn reads none half-stored. The exchange lock is
    // taken after this thread's control mutex and before the mixer's.
    {
        // The inner scope gives the exchange lock back before the control mutex, the reverse of
        // the order of taking.
        std::lock_guard exchange(configuration->GetExchangeLock());
        ProcessRouting(*configuration);
    }
    ReleaseControlMutex();
    {
        // Sending needs steady records but not the routing state, so the control mutex is already
        // free for a client logout while messages are queued.
        std::lock_guard exchange(configuration->GetExchangeLock());
        SendConfigurationChanges(*configuration);
    }
    if (TakeDebugFilterChanged())
        PushDebugFilterToClients();
}

// The steps build on each other: clients are resolved first, the voice of labels is then derived
// from who talks to whom, its changes are sent in the same turn, and the mixer gets the resolved
// sources last.
void CDataProcessingThread::ProcessRouting(CConfigurationData& configuration)
{
    // The changed marks are taken before the sets are read. A change in between is then at worst
    // sent twice; the other way round it could be lost.
    const bool onlineChanged = GetOnlineClients().TakeChanged();
    const bool systemsChanged = GetConnectedSystems().TakeChanged();
    ResolveClients(configuration, onlineChanged, systemsChanged);
    // One copy serves the three updates below, so labels, party lines and groups are judged by the
    // same moment.
    const CBitSet voice = GetClientVoiceActivity().Copy();
    UpdateClientLabelVoiceActivity(configuration, voice);
    UpdatePartyLines(configuration, voice);
    UpdateFixedGroups(configuration, voice);
    SendVoiceActivityChanges(configuration);
    HandSourcesToMixer(configuration);
}

void CDataProcessingThread::ResolveClients(CConfigurationData& configuration, bool onlineChanged, bool systemsChanged)
{
    // The bytes are fetched once for all panels, and only when they will be sent.
    const std::vector<uint8_t> online = onlineChanged ? GetOnlineClients().GetBytes() : std::vector<uint8_t>();
    const std::vector<uint8_t> systems = systemsChanged ? GetConnectedSystems().GetBytes() : std::vector<uint8_t>();
    ForEachLocalClient(configuration, [&](int client, CClientPort& port) {
        // Returning before the test below leaves the volume flag of a client that is not logged in
        // set, so its gains are loaded on the first turn after its login.
        if (!port.IsLoggedIn())
            return;
        if (configuration.TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SELECTOR_VOLUME_GAINS, client))
            port.LoadSelectorVolumeGains();
        port.ResolveTalk();
        port.ResolveListen();
        port.ResolveSources();
        if (!IsControlPanelType(port.GetDeviceType()))
            return;
        if (onlineChanged) {
            // Clients below major version 4 are sent only the first kOldOnlineLabelsBytes of the
            // set, so the set must never be shorter than that.
            const size_t length = port.GetClientVersion().m_major < 4 ? kOldOnlineLabelsBytes : online.size();
            port.GetQueue().PushCopy(ONLINE_LABELS_STATE, 0, online.data(), static_cast<int32_t>(length));
        }
        if (systemsChanged)
            port.GetQueue().PushCopy(CONNECTED_SYSTEMS_STATE, 0, systems.data(), static_cast<int32_t>(systems.size()));
    });
}

// Voice activity of labels that stand for several clients.

void CDataProcessingThread::UpdateClientLabelVoiceActivity(const CConfigurationData& configuration, const CBitSet& voice)
{
    // Indexed by destination: clients come first, and party lines follow from
    // kFirstPartyLineDestination.
    const std::vector<CBitSet>& talkersOf = GetTalkersOf();
    ForEachLocalLabel(configuration, CATEGORY_CLIENT, [&](int client, int labelId) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        if (!label || !(label->optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION))
            return;
        // Such a client label is lit when at least one client that talks to it has voice, not when
        // the client itself speaks. With talkers 2 and 5 and voice on 5 and 9, the intersection is
        // 5 and the label is active.
        const bool active = talkersOf[client].And(voice).IsAnySet();
        if (active != m_clientLabelVoice[client]) {
            SetLabelVoiceActivity(labelId, active);
            m_clientLabelVoice[client] = active;
        }
    });
}

void CDataProcessingThread::UpdatePartyLines(const CConfigurationData& configuration, const CBitSet& voice)
{
    const std::vector<CBitSet>& talkersOf = GetTalkersOf();
    ForEachLocalLabel(configuration, CATEGORY_PARTY_LINE, [&](int partyLine, int labelId) {
        // The index is offset because clients and party lines share one table of destinations.
        const CBitSet& talkers = talkersOf[kFirstPartyLineDestination + partyLine];
        const bool active = talkers.And(voice).IsAnySet();
        if (active != m_partyLineVoice[partyLine]) {
            SetLabelVoiceActivity(labelId, active);
            m_partyLineVoice[partyLine] = active;
        }
        // The alert plays once per talk episode: when the first talker starts.
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        if (!label || label->privileges == 0)
            return;
        // This looks at open talk paths, not at voice. If client 2 opens talk, the alert plays;
        // client 5 joining changes nothing; once both have closed, the mark is cleared and the
        // next talker sets off a new alert.
        if (m_alertPlayed[partyLine] && talkers.IsEmpty())
            m_alertPlayed[partyLine] = false;
        else if (!m_alertPlayed[partyLine] && talkers.IsAnySet())
            PlayPartyLineAlert(partyLine);
    });
}

void CDataProcessingThread::PlayPartyLineAlert(int partyLine)
{
    // Marked before the attempt, so a missing wave file or a busy mixer costs this episode its
    // alert instead of a retry on every turn.
    m_alertPlayed[partyLine] = true;
    auto* source = new (std::nothrow) CPreRecordedAudioSource();
    if (!source)
        return;
    if (!source->LoadWaveFile(kAlertFileName, m_soundFolder)) {
        delete source;
        return;
    }
    // Listeners are complete before the mixer can see the source; a listed source without
    // listeners would be removed as finished.
    const CBitSet& listeners = GetListenersOf()[kFirstPartyLineDestination + partyLine];
    for (int16_t client = -1; listeners.NextSet(client) >= 0;) {
        source->AddListener(static_cast<uint16_t>(client));
        Log::Error("Sending Alert tone to PL");
    }
    // Without the mutex the list must not be touched, and the source still belongs to this
    // function, which deletes it. With it, AddSource takes over the source and deletes it itself
    // if the list is full, so its result needs no handling.
    CControlMutexLock lock(GetAudioMixControlMutex());
    if (lock.IsHeld())
        GetMixerSourceList().AddSource(source, true);
    else
        delete source;
}

void CDataProcessingThread::UpdateFixedGroups(CConfigurationData& configuration, const CBitSet& voice)
{
    ForEachLocalLabel(configuration, CATEGORY_FIXED_GROUP, [&](int group, int labelId) {
        const CBitSet* members = configuration.GetFixedGroupMembership(group);
        if (!members)
            return;
        const CBitSet active = members->And(voice);
        const bool present = active.IsAnySet();
        // Only the change between silence and voice of the whole group counts. If member 3 speaks
        // and member 5 joins, nothing happens here and the name of 3 stays, even when 3 falls
        // silent before 5.
        if (present == m_fixedGroupVoice[group])
            return;
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        // Called at both ends of an episode: with members to show a name, with an empty set to
        // restore the group's own.
        if (label && (label->optionFlags & kShowSelectorNameOfTalkingGroupMember))
            ShowTalkingGroupMember(configuration, group, *label, active);
        SetLabelVoiceActivity(labelId, present);
        m_fixedGroupVoice[group] = present;
    });
}

void CDataProcessingThread::ShowTalkingGroupMember(CConfigurationData& configuration, int group, const LabelInfo& groupLabel,
                                                   const CBitSet& activeMembers)
{
    const int labelId = groupLabel.labelId;
    std::optional<std::u16string>& saved = m_savedGroupNames[group];
    // The end of the episode: the saved name goes back, and the reset lets the next episode save
    // whatever name the group has by then.
    if (activeMembers.IsEmpty()) {
        if (saved)
            configuration.SetLabelSelectorName(labelId, 1, *saved);
        saved.reset();
        return;
    }
    // Members that start in the same turn are shown in index order: the highest stays.
    for (int16_t member = -1; activeMembers.NextSet(member) >= 0;) {
        // Saved only before the first overwrite. When members 2 and 7 start together, the second
        // pass finds a saved name and does not replace the group's name with that of member 2.
        if (!saved)
            saved = groupLabel.selectorName.Get();
        const std::u16string name = configuration.LabelDisplayName(member, 0, true);
        configuration.SetLabelSelectorName(labelId, 1, std::u16string_view(name).substr(0, kLoginNameChars));
    }
}

void CDataProcessingThread::SendVoiceActivityChanges(const CConfigurationData& configuration)
{
    // Take empties the set, and the state is read only now: a label that went on and off since the
    // last turn is sent once, as 0. Bit 0 stands for label kFirstLabelId.
    const CBitSet changed = GetLabelVoiceActivityChanges().Take();
    for (int16_t bit = -1; changed.NextSet(bit) >= 0;) {
        const LabelVoiceActivityMessage message{static_cast<uint16_t>(kFirstLabelId + bit),
                                                static_cast<uint8_t>(GetLabelVoiceActivity().Test(bit) ? 1 : 0), 0};
        ForEachOnlinePanel([&](int client, CClientPort& port) {
            if (ShowsVoiceActivity(configuration, client))
                port.GetQueue().PushCopy(LABEL_VOICE_ACTIVITY, 0, &message, sizeof message);
        });
    }
}

void CDataProcessingThread::HandSourcesToMixer(const CConfigurationData& configuration)
{
    // Tested before locking, so a turn that changed no sources does not hold up the mixer.
    if (!IsMixerSourcesChanged())
        return;
    CControlMutexLock lock(GetAudioMixControlMutex());
    if (!lock.IsHeld()) {
        Log::Error("Data Processing Thread unable to acquire access to proceed with Audio Mix Thread.");
        // The changed mark stays set, and Thread wakes itself on seeing it.
        return;
    }
    ForEachLocalClient(configuration, [](int, CClientPort& port) {
        if (port.IsLoggedIn())
            port.HandSourcesToMixer();
    });
    // Cleared last and still under the mixer's mutex, after each logged-in client has handed over
    // its sources.
    ClearMixerSourcesChanged();
}

// Change-subscriber slot 0.

void CDataProcessingThread::SendConfigurationChanges(CConfigurationData& configuration)
{
    const bool labelDue = m_nextLabelDueMs != 0 && MonotonicMs64() >= m_nextLabelDueMs;
    // The flag is tested first so that it is also cleared when a label is due; the other order
    // would leave it set and scan all labels again next turn.
    if (configuration.TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_ANY_LABEL, 0) || labelDue)
        SendChangedLabels(configuration);
    if (configuration.TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_ANY_FIXED_GROUP, 0))
        ResolveChangedFixedGroups(configuration);
    if (configuration.TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_SYSTEM_LIST, 0))
        SendSystemList(configuration);
}

// Limits each label to kLabelSendsPerInterval sends per kLabelResendIntervalMs. A label over the
// limit stays marked in m_labelWaiting, and further changes merge into that one mark; the record
// is read at sending, so the panels get its latest content.
void CDataProcessingThread::SendChangedLabels(const CConfigurationData& configuration)
{
    auto& changes = const_cast<CConfigurationData&>(configuration);
    const uint64_t now = MonotonicMs64();
    uint64_t nextDue = 0;
    for (int bit = 0; bit < kLabelCount; ++bit) {
        if (changes.TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_LABEL, bit))
            m_labelWaiting[bit] = true;
        if (!m_labelWaiting[bit])
            continue;
        // Send times, oldest first, with 0 for a place not yet used. If two sends per 1000 ms were
        // allowed, sends at 5000 and 5200 would hold a change at 5300 until 6000, when the times
        // become 5200 and 6000.
        auto& sent = m_labelSentMs[bit];
        if (sent.front() != 0 && now < sent.front() + kLabelResendIntervalMs) {
            const uint64_t due = sent.front() + kLabelResendIntervalMs;
            // Keeps the earliest due time of all waiting labels, since one wake must serve them
            // all.
            nextDue = nextDue == 0 ? due : std::min(nextDue, due);
            continue;
        }
        m_labelWaiting[bit] = false;
        std::shift_left(sent.begin(), sent.end(), 1);
        sent.back() = now;
        // A deleted label has no record left to send.
        const LabelInfo* label = configuration.GetLabelInfo(kFirstLabelId + bit);
        if (!label)
            continue;
        ForEachOnlinePanel([&](int, CClientPort& port) {
            // A panel is sent the update only when the label's bit is set in its own sent set.
            if (port.GetLabelsSent().Test(static_cast<uint16_t>(bit)))
                port.GetQueue().PushCopy(CONFIGURATION_DATA_LABEL_LIST_UPDATE, label->labelId, label, sizeof *label);
        });
    }
    // Stays 0 when no label waits, which MsUntilLabelDue reads as no deadline.
    m_nextLabelDueMs = nextDue;
}

void CDataProcessingThread::ResolveChangedFixedGroups(const CConfigurationData& configuration)
{
    auto& changes = const_cast<CConfigurationData&>(configuration);
    const int highest = configuration.GetHighestLocalObjectIndex(CATEGORY_FIXED_GROUP);
    for (int group = 0; group <= highest; ++group) {
        if (!changes.TestAndClearChange(CHANGE_SLOT_DATA_PROCESSING, CHANGE_FIXED_GROUP, group))
            continue;
        // Any client may talk or listen to the group, so all connected ones are marked. Routing
        // has already run in this turn, so the new membership takes effect in a following one.
        ForEachLocalClient(configuration, [](int, CClientPort& port) {
            if (port.IsConnected()) {
                port.MarkTalkChanged();
                port.MarkListenChanged();
            }
        });
    }
}

void CDataProcessingThread::SendSystemList(const CConfigurationData& configuration)
{
    const int count = configuration.GetSystemCount();
    // The size is in bytes while the message's own parameter carries the number of records; the
    // whole list is sent, not just the changed systems.
    const int32_t length = static_cast<int32_t>(count * sizeof(SystemInfo));
    ForEachOnlinePanel([&](int, CClientPort& port) {
        port.GetQueue().PushCopy(CONFIGURATION_DATA_SYSTEM_LIST, static_cast<uint16_t>(count), configuration.GetSystemRecords(), length);
    });
}

void CDataProcessingThread::PushDebugFilterToClients()
{
    const DebugFilterWords filters = GetDebugFilter().GetFilters();
    // The filter count is in 32-bit words and the length in bytes: 3 filters make 12.
    const int32_t length = static_cast<int32_t>(filters.count * sizeof(uint32_t));
    const CBitSet online = GetOnlineClients().Copy();
    for (int16_t client = -1; online.NextSet(client) >= 0;) {
        CClientPort* port = GetClientPort(client);
        if (!port)
            continue;
        const CSoftwareVersion version = port->GetClientVersion();
        const bool reads = IsControlPanelType(port->GetDeviceType()) ? version.IsAtLeast(PLATFORM_WINDOWS_X86, 3, 0, 0, 79)
                                                                     : version.IsAtLeast(PLATFORM_WINDOWS_X86, 3, 0, 0, 45);
        if (!reads)
            continue;
        port->GetQueue().PushCopy(CLIENT_DEBUG_FILTER, static_cast<uint16_t>(filters.count), filters.words.data(), length);
        DebugPrintInfo(GetDebugFilter(), MakeDebugId(0, 9, 63, static_cast<uint32_t>(client)),
                       "[%s]: Queuing CLIENT_DEBUG_LOG_FILTER (iSize: %d) ... # of Filters: %d", Utf16ToUtf8(port->GetLabelName()),
                       length, filters.count);
    }
}

CDataProcessingThread& GetDataProcessingThread()
{
    // Created on the first call, which the language makes safe against two threads calling at
    // once.
    static CDataProcessingThread thread;
    return thread;
}
