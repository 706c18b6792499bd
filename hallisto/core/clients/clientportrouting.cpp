// Crosspoints of one client and their resolution into destinations, sources and gains: the
// routing part of CClientPort. Crosspoints are set by the threads that serve the client; the
// resolution steps run on data processing under its control mutex, and only a logout, which
// holds the same mutex, publishes routing changes besides them.

#include "hallisto/core/clients/clientport.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/serviceseams.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <mutex>

namespace {

/** A device's talk keys are released this long after its voice activity has stopped. */
constexpr uint32_t kVoiceActivityHoldMs = 500;

// The numbers are matched against selectorActivation in the client's selector assignments, so they
// must not be renumbered. A value outside 0-3 falls to the default branch of
// UpdateAutomaticCrosspoints and changes nothing.
enum SelectorActivationMode : uint8_t {
    ACTIVATION_ALWAYS = 0,
    ACTIVATION_WHILE_TRIGGER_OFFLINE = 1,
    ACTIVATION_BY_VOICE_ACTIVITY = 2,
    ACTIVATION_BY_LOGIC_INPUTS = 3,
};

std::string Utf8(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

/** Devices that are asked to activate when someone talks to them. */
bool IsActivatedDevice(uint8_t deviceType)
{
    return IsSipDeviceType(deviceType) || deviceType == kTwoWayRadioInterfaceType;
}

/** Calls f(entry) for every label of the set that is a label of this server. */
template <typename F>
void ForEachLocalLabel(const CConfigurationData* configuration, const CBitSet& labels, F f)
{
    // NextSet moves bit on to the next set bit and returns a negative value at the end, so the
    // walk starts at -1. The configuration is tested in the condition, which makes a null one an
    // empty walk.
    for (int16_t bit = -1; configuration && labels.NextSet(bit) >= 0;) {
        const LabelInfo* label = configuration->GetLabelInfo(kFirstLabelId + bit);
        if (label && IsLocalAddress(label->systemType, label->systemIndex))
            f(*label);
    }
}

/** Calls f(member) for every member of a fixed group other than the client itself. */
template <typename F>
void ForEachOtherGroupMember(const CConfigurationData& configuration, int group, int client, F f)
{
    const CBitSet* members = configuration.GetFixedGroupMembership(group);
    // A group without a membership set is treated as empty. The client is left out so that a talk
    // or listen to its own group does not route its audio back to it.
    for (int16_t member = -1; members && members->NextSet(member) >= 0;)
        if (member != client)
            f(static_cast<int>(member));
}

/** Destination number of a party line of this server; -1 outside 0-199. */
int PartyLineDestination(int partyLine)
{
    return partyLine >= 0 && partyLine < kLocalPartyLineCount ? kFirstPartyLineDestination + partyLine : -1;
}

} // namespace

// Crosspoints.

void CClientPort::SetCrosspoint(int type, int labelId)
{
    // The type packs direction and state: 0 is talk on, 1 talk off, 2 listen on and 3 listen off.
    // Hence type < 2 means talk and an even type means on, in both methods called below.
    if (type < 0 || type > 3)
        return;
    const CConfigurationData* configuration = GetConfigurationData();
    const int id = configuration ? configuration->NormalizeLabelId(labelId) : labelId;
    // An ID in the label range that has no label still goes on to the remote branch with a null
    // label, so it can be recorded there and, above all, switched off again. An ID outside the
    // range is dropped.
    const LabelInfo* label = configuration && IsLabelId(id) ? configuration->GetLabelInfo(id) : nullptr;
    if (label && IsLocalAddress(label->systemType, label->systemIndex))
        SetLocalCrosspoint(type, id);
    else if (IsLabelId(id))
        SetRemoteCrosspoint(type, id, label);
}

// Records a crosspoint to a label of this server and leaves the routing to ResolveTalk or
// ResolveListen. Nothing is routed here, so a serving thread can call it without the control
// mutex.
void CClientPort::SetLocalCrosspoint(int type, int labelId)
{
    const bool talk = type < 2;
    const bool on = type % 2 == 0;
    CSharedBitSet& labels = talk ? m_talkLabels : m_listenLabels;
    // Assign tells whether the bit changed. A repeated on or off ends here and causes neither a
    // new resolution nor another log line.
    if (!labels.Assign(LabelSetBit(labelId), on))
        return;
    // The label bit is written before the mark. In the other order a resolution could take the
    // mark, copy the old labels and leave the new crosspoint unrouted until some later change.
    MarkForRouting(talk ? m_talkChanged : m_listenChanged);
    PublishCrosspoint(talk, on, labelId);
}

// Hands the crosspoint to the trunk link that serves the label's system, if there is one, and
// keeps it in the remote sets. These labels never become local destinations, since the resolution
// steps walk only the local label sets.
void CClientPort::SetRemoteCrosspoint(int type, int labelId, const LabelInfo* label)
{
    if (label && label->systemType == SYSTEM_TYPE_KELVO) {
        GetTrunkSeam().setKelvoRemoteCrosspoint(m_clientIndex, type, labelId);
    } else if (label && label->systemType == SYSTEM_TYPE_DELEC && GetTrunkSeam().hasDelecConnection(m_clientIndex)) {
        GetTrunkSeam().setDelecCrosspoint(m_clientIndex, type, labelId);
    }
    const bool talk = type < 2;
    const bool on = type % 2 == 0;
    CSharedBitSet& labels = talk ? m_remoteTalkLabels : m_remoteListenLabels;
    // Remote talks only tell whether the client talks at all, which decides its audio input.
    const bool wasEmpty = labels.IsEmpty();
    labels.Assign(LabelSetBit(labelId), on);
    // Only the step between no remote talks and some matters to the audio input. With two talks
    // set one after the other the first marks and the second does not; on release, the first
    // leaves the set filled and only the last marks.
    if (talk && (on ? wasEmpty : labels.IsEmpty()))
        MarkTalkChanged();
    PublishCrosspoint(talk, on, labelId);
}

// Updates the label sets that are visible outside the port, then writes a log line. The sets come
// first, so a log line that is held back never holds back the state itself.
void CClientPort::PublishCrosspoint(bool talk, bool on, int labelId)
{
    CActiveLabelSets& published = talk ? GetActiveTalkLabels() : GetActiveListenLabels();
    // While routing is released, a panel's hold flag keeps the labels its next login restores.
    if (on || !published.IsHeld(m_clientIndex))
        published.Assign(m_clientIndex, LabelSetBit(labelId), on);
    // The limiter is asked only while a SIP client is attached. A refusal ends the method without
    // a line; the next allowed call is given the number of skipped lines in heldBack, which is
    // written at the end.
    uint32_t heldBack = 0;
    if (m_pSipClient.load(std::memory_order_acquire) && !m_sipCrosspointLog.Allow(heldBack))
        return;
    // The callers hold the exchange lock, but for the trunk links' handlers, which hold locks taken
    // after it and never wait for it: they name the other label by its ID while another thread
    // holds it, and the client itself by the name its session began with.
    std::string name = "NO LABEL";
    if (CConfigurationData* configuration = GetConfigurationData()) {
        // Waiting here could deadlock, because the trunk handlers already hold locks that are
        // taken after the exchange lock. When the try fails the configuration is not read for the
        // name and the numeric ID is logged.
        const std::unique_lock exchange(configuration->GetExchangeLock(), std::try_to_lock);
        name = exchange.owns_lock() ? Utf8(configuration->LabelDisplayName(labelId, talk ? 0 : kListenOnlyDisplayName, true))
                                    : FormatText("Label ID %d", labelId);
    }
    // Keys come as fast as a panel sends them: beyond a burst the port's credential's lines are
    // counted, whatever connection they come by, and the count is written.
    const std::string audioName = GetAudioName();
    WriteCredentialLine(m_clientIndex, CredentialLineKind::Crosspoint, audioName,
                        talk ? FormatText(on ? "[%s]: Talk activated for %s" : "[%s]: Talk deactivated for %s", audioName, name)
                             : FormatText(on ? "[%s]: Listen activated for %s" : "[%s]: Listen deactivated for %s",
                                          audioName, name));
    if (heldBack)
        WriteLogLine("[%s]: %u more talk and listen changes not logged", GetAudioName(), heldBack);
}

// Switches off the local crosspoints chosen by the mask: 1 for talks, 2 for listens, 3 for both.
// The remote sets are left as they are. Each label goes through SetLocalCrosspoint, so it is also
// marked for routing, published and logged.
void CClientPort::ReleaseCrosspoints(int mask)
{
    // The released labels' names are read for their log lines.
    const std::unique_lock exchange = LockExchange();
    if (mask & 1) {
        // The walk runs over a copy because each call below clears a bit in the live set.
        const CBitSet talks = m_talkLabels.Copy();
        for (int16_t bit = -1; talks.NextSet(bit) >= 0;)
            SetLocalCrosspoint(1, kFirstLabelId + bit);
    }
    if (mask & 2) {
        const CBitSet listens = m_listenLabels.Copy();
        for (int16_t bit = -1; listens.NextSet(bit) >= 0;)
            SetLocalCrosspoint(3, kFirstLabelId + bit);
    }
}

// Resolution.

bool CClientPort::IsTrunkPort() const
{
    const uint8_t type = GetDeviceType();
    // Talk resolution uses this test to keep trunk ports from sending call notifications and
    // activation requests, while their audio is routed like that of other ports.
    return type == kKyrTrunkType || type == kTrunkPortType || type == kSipTrunkType;
}

// Rebuilds from the talk labels whom this client reaches, then tells other ports only what differs
// from the last resolution. It must finish its four target sets before the update steps, which
// read both the new sets and the differences.
void CClientPort::ResolveTalk()
{
    // The mark is taken before the labels are copied. A crosspoint set during the resolution marks
    // the client again and is picked up by the next call, at worst resolving the same state twice.
    if (!m_talkChanged.exchange(0, std::memory_order_acq_rel))
        return;
    const CConfigurationData* configuration = GetConfigurationData();
    for (auto [current, previous] : {std::pair{&m_talkDestinations, &m_previousTalkDestinations},
                                     std::pair{&m_directTalkTargets, &m_previousDirectTalkTargets},
                                     std::pair{&m_callNotificationTargets, &m_previousCallNotificationTargets},
                                     std::pair{&m_activationTargets, &m_previousActivationTargets}}) {
        // The old set is kept for the comparison below, and the current one is emptied because the
        // label walk only adds bits. Without clearing, a released talk would stay routed.
        previous->CopyFrom(*current);
        current->SetAll(false);
    }

    const uint8_t type = GetDeviceType();
    // Devices other than panels always send audio; trunk ports hear what they send.
    bool talking = !IsControlPanelType(type);
    bool hearsItself = type == kKyrTrunkType || type == kSipTrunkType;
    ForEachLocalLabel(configuration, m_talkLabels.Copy(), [&](const LabelInfo& label) {
        const int index = label.labelIndex;
        if (label.labelCategory == CATEGORY_CLIENT && IsClientIndex(index)) {
            // A client label with this option is a party line whose destination number is the
            // client's own index. Ordinary party lines start at kFirstPartyLineDestination, so
            // both kinds share the tables of talkers and listeners.
            if (label.optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION)
                AddPartyLineTalk(index);
            else
                AddTalkTarget(index);
            talking = true;
            // A talk to the client's own label is what lets a port other than the two trunk types
            // hear itself. ResolveSources removes its own voice otherwise, unless a forced listen
            // asks for it.
            hearsItself = hearsItself || index == m_clientIndex;
        } else if (label.labelCategory == CATEGORY_PARTY_LINE && PartyLineDestination(index) >= 0) {
            AddPartyLineTalk(PartyLineDestination(index));
            talking = true;
        } else if (label.labelCategory == CATEGORY_FIXED_GROUP) {
            ForEachOtherGroupMember(*configuration, index, m_clientIndex, [this](int member) { AddTalkTarget(member); });
            talking = true;
        }
    });

    // After the XOR the previous sets hold just the changed bits. If the old targets were 3 and 5
    // and the new ones are 5 and 7, bits 3 and 7 remain; testing them in the current set shows 3
    // as removed and 7 as added.
    m_previousTalkDestinations.XorWith(m_talkDestinations);
    m_previousDirectTalkTargets.XorWith(m_directTalkTargets);
    m_previousCallNotificationTargets.XorWith(m_callNotificationTargets);
    m_previousActivationTargets.XorWith(m_activationTargets);
    UpdateTalkDestinations();
    UpdateIncomingTalkers();
    if (!IsTrunkPort()) {
        UpdateCallNotifications();
        UpdateActivationRequests();
    }
    m_hearsItself.store(hearsItself ? 1 : 0, std::memory_order_release);
    // Remote talks need the microphone as well, although they add no local target. This is why
    // SetRemoteCrosspoint marks a talk change when its set becomes filled or empty.
    m_audioInputActive.store(!m_remoteTalkLabels.IsEmpty() || talking ? 1 : 0, std::memory_order_release);
}

// Adds one client as a direct target and, by its device type, as a receiver of a call notification
// or an activation request. A client of another or unknown type gets the audio alone.
void CClientPort::AddTalkTarget(int client)
{
    m_directTalkTargets.Set(static_cast<uint16_t>(client));
    const CConfigurationData* configuration = GetConfigurationData();
    uint8_t type = 0;
    // The direct target is already set at this point, so a trunk port or a missing device type
    // stops only the signalling and not the audio.
    if (IsTrunkPort() || !configuration || !configuration->GetLabelDeviceType(client, type))
        return;
    if (IsControlPanelType(type))
        m_callNotificationTargets.Set(static_cast<uint16_t>(client));
    else if (IsActivatedDevice(type))
        m_activationTargets.Set(static_cast<uint16_t>(client));
}

// Adds a party line as a talk destination and asks the activated devices that listen to it to
// switch on. The line itself stays the destination; its listeners find this talker when they
// resolve their listens.
void CClientPort::AddPartyLineTalk(int destination)
{
    m_talkDestinations.Set(static_cast<uint16_t>(destination));
    const uint8_t type = GetDeviceType();
    // Talks from these SIP telephone and trunk types reach the party line as audio but activate
    // none of its listeners. Their direct talks in AddTalkTarget have no such limit.
    if (IsTrunkPort() || type == kSipTelephoneInterfaceType || type == kSipDirectIpTrunkType || type == kSipRegisteredTrunkType)
        return;
    const CConfigurationData* configuration = GetConfigurationData();
    const CBitSet& listeners = GetListenersOf()[destination];
    for (int16_t client = -1; configuration && listeners.NextSet(client) >= 0;) {
        const CClientPort* port = GetClientPort(client);
        uint8_t listenerType = 0;
        // Only listeners that are logged in and of an activated type count, as they stand at this
        // resolution. Setting a bit twice is harmless, so a device reached directly and through a
        // party line still gets one request.
        if (port && port->IsLoggedIn() && configuration->GetLabelDeviceType(client, listenerType) && IsActivatedDevice(listenerType))
            m_activationTargets.Set(static_cast<uint16_t>(client));
    }
}

// Turns the listen labels into source clients and a gain for each of them. Party lines are
// expanded into their present talkers, so this also has to run when someone starts or stops
// talking on a line; UpdateTalkDestinations marks the listeners for that.
void CClientPort::ResolveListen()
{
    if (!m_listenChanged.exchange(0, std::memory_order_acq_rel))
        return;
    const CConfigurationData* configuration = GetConfigurationData();
    m_previousListenSourceClients.CopyFrom(m_listenSourceClients);
    m_listenSourceClients.SetAll(false);
    m_previousListenOrigins.CopyFrom(m_listenOrigins);
    m_listenOrigins.SetAll(false);
    // Gains are only ever raised during the walk. Starting from kNoGain lets a volume that has
    // been turned down, or a source that has gone, take effect instead of keeping the old, higher
    // step.
    m_listenGains.fill(kNoGain);

    const auto listenTo = [this](int client) {
        m_listenSourceClients.Set(static_cast<uint16_t>(client));
        RaiseListenGain(client, SourceGainStep(client));
    };
    ForEachLocalLabel(configuration, m_listenLabels.Copy(), [&](const LabelInfo& label) {
        const int index = label.labelIndex;
        if (label.labelCategory == CATEGORY_CLIENT && IsClientIndex(index)) {
            if (label.optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION)
                AddPartyLineListen(index);
            else
                listenTo(index);
        } else if (label.labelCategory == CATEGORY_PARTY_LINE && PartyLineDestination(index) >= 0) {
            AddPartyLineListen(PartyLineDestination(index));
        } else if (label.labelCategory == CATEGORY_FIXED_GROUP) {
            // Group members are heard as single clients, each at its own volume step. The group
            // gives no common step, unlike a party line.
            ForEachOtherGroupMember(*configuration, index, m_clientIndex, listenTo);
        }
    });

    m_previousListenSourceClients.XorWith(m_listenSourceClients);
    m_previousListenOrigins.XorWith(m_listenOrigins);
    UpdateListenSources();
    // A change in the set of clients needs new mixer sources. Gains of party line talkers mark the
    // sources themselves in AddPartyLineListen, because a gain can change while the set stays the
    // same.
    if (m_previousListenSourceClients.IsAnySet())
        MarkSourcesDirty();
}

void CClientPort::AddPartyLineListen(int origin)
{
    // The line is recorded even when nobody talks on it. This puts the client among the line's
    // listeners, and that entry is how a later talker finds it and marks it for a new resolution.
    m_listenOrigins.Set(static_cast<uint16_t>(origin));
    // Everyone on a party line is heard at the party line's own volume.
    const int8_t step = SourceGainStep(origin);
    const CBitSet& talkers = GetTalkersOf()[origin];
    for (int16_t talker = -1; talkers.NextSet(talker) >= 0;) {
        // A client that both talks and listens on a line must not get its own voice back through
        // it. Hearing itself is decided in ResolveSources alone.
        if (talker == m_clientIndex)
            continue;
        m_listenSourceClients.Set(static_cast<uint16_t>(talker));
        if (RaiseListenGain(talker, step))
            MarkSourcesDirty();
    }
}

// Keeps the loudest of the ways a source is heard and tells whether the gain rose. With step 1
// from a direct listen and -2 from a party line the result is 1, whichever comes first.
bool CClientPort::RaiseListenGain(int source, int8_t step)
{
    if (step <= m_listenGains[source])
        return false;
    m_listenGains[source] = step;
    return true;
}

// Reads the client's input and output steps. The output step is the sum of the system's and the
// client's, so 1 and -2 give -1; selector volumes are not in it, as they apply to single sources.
void CClientPort::LoadGainSteps()
{
    CConfigurationData* configuration = GetConfigurationData();
    int8_t systemStep = 0;
    int8_t clientStep = 0;
    if (configuration) {
        configuration->GetSystemOutputGainStep(systemStep);
        configuration->GetClientOutputGainStep(m_clientIndex, clientStep);
        const AudioSettings* settings = configuration->GetAudioSettingsBlock(m_clientIndex);
        // A client without an audio settings block gets input step 0. With no configuration at all
        // the line is not reached and the last input step stays, while the output step becomes 0.
        m_inputGainStep.store(settings ? settings->inputLevelGainStep : 0, std::memory_order_relaxed);
    }
    m_outputGainStep.store(systemStep + clientStep, std::memory_order_relaxed);
    NoteMixerStateChange();
}

// Merges listens, incoming talkers, forced listens and trunked party line sources into the set of
// clients this one hears. It works on the results of ResolveListen and of other clients'
// ResolveTalk, so it belongs after both to use their latest state.
void CClientPort::ResolveSources()
{
    if (!m_sourcesDirty.exchange(0, std::memory_order_acq_rel))
        return;
    CConfigurationData* configuration = GetConfigurationData();
    const LabelInfo* own = configuration ? configuration->GetLabelInfo(m_clientIndex) : nullptr;
    const CBitSet* forced = configuration ? configuration->GetForcedListens(m_clientIndex) : nullptr;
    const CBitSet* blocked = configuration ? configuration->GetBlockedListens(m_clientIndex) : nullptr;

    m_previousSources.CopyFrom(m_sources);
    // One snapshot serves the source set and the gains below. Reading the shared set twice could
    // add a source and then miss the gain that belongs to it.
    const CBitSet trunked = m_trunkedPartyLineSources.Copy();
    // Someone talking to an IFB destination is all it hears.
    if (own && (own->optionFlags & LABEL_OPTION_IFB_DESTINATION) && m_incomingTalkers.IsAnySet()) {
        m_sources.CopyFrom(m_incomingTalkers);
    } else {
        // The sources are a union, so a client that is heard in several ways is mixed once. The
        // ways differ only in gain, which is settled further down.
        m_sources.CopyFrom(m_listenSourceClients);
        m_sources.OrWith(m_incomingTalkers);
        if (forced)
            m_sources.OrWith(*forced);
        m_sources.OrWith(trunked);
    }
    // Blocking comes after all additions and therefore wins over forced listens, incoming talkers
    // and the IFB case alike.
    for (int16_t source = -1; blocked && blocked->NextSet(source) >= 0;)
        m_sources.Clear(static_cast<uint16_t>(source));

    LoadGainSteps();
    for (int source = 0; source < kClientCount; ++source) {
        int8_t gain = m_listenGains[source];
        // A direct talker or trunked source is heard at least at its own volume step, even where
        // no listen was set. If a party line gave it -2 and its own step is 0, it is heard at 0.
        if (m_incomingTalkers.Test(static_cast<uint16_t>(source)) || trunked.Test(static_cast<uint16_t>(source)))
            gain = std::max(gain, SourceGainStep(source));
        m_talkerGains[source].store(gain, std::memory_order_relaxed);
    }
    NoteMixerStateChange();

    // The client's own bit can come in through any of the merged sets, so it is removed last,
    // after the unions. Only a port that hears itself or has a forced listen to itself keeps it.
    if (!HearsItself() && !(forced && forced->Test(m_clientIndex)))
        m_sources.Clear(m_clientIndex);
    m_previousSources.XorWith(m_sources);
    if (m_previousSources.IsAnySet()) {
        // The flag is raised after the set is complete and before the mixer is told, so that
        // HandSourcesToMixer finds it set. A change in gains alone does not come here; the mixer
        // state change noted above covers it.
        m_sourcesChanged.store(1, std::memory_order_release);
        RaiseMixerSourcesChanged();
    }
}

// Copies the resolved sources for the mixer and returns whether there was anything new. The
// separate copy keeps the mixer from reading m_sources while ResolveSources fills and trims it, so
// this call must not overlap a resolution.
bool CClientPort::HandSourcesToMixer()
{
    if (!m_sourcesChanged.exchange(0, std::memory_order_acq_rel))
        return false;
    m_mixerSources.CopyFrom(m_sources);
    NoteMixerStateChange();
    return true;
}

// Publishing a resolution: each step acts on the bits that changed.

void CClientPort::UpdateTalkDestinations()
{
    std::vector<CBitSet>& talkersOf = GetTalkersOf();
    std::vector<CBitSet>& listenersOf = GetListenersOf();
    for (int16_t d = -1; m_previousTalkDestinations.NextSet(d) >= 0;) {
        // The changed bit is looked up in the current set: set there means the client has started
        // talking to the line, clear means it has stopped. The table is updated before the
        // listeners are marked, so they resolve against the new talkers.
        talkersOf[d].Assign(m_clientIndex, m_talkDestinations.Test(d));
        for (int16_t listener = -1; listenersOf[d].NextSet(listener) >= 0;) {
            CClientPort* port = GetClientPort(listener);
            // Listeners that are not logged in are not marked. The others rebuild their whole
            // listen state, since a party line's talkers are expanded on the listener's side.
            if (port && port->IsLoggedIn())
                port->MarkListenChanged();
        }
    }
}

void CClientPort::UpdateListenSources()
{
    std::vector<CBitSet>& listenersOf = GetListenersOf();
    // Only the changed lines are touched. Talkers read this table to find whom to mark and which
    // devices to activate, so a listener missing from it would not notice new talkers.
    for (int16_t d = -1; m_previousListenOrigins.NextSet(d) >= 0;)
        listenersOf[d].Assign(m_clientIndex, m_listenOrigins.Test(d));
}

void CClientPort::UpdateIncomingTalkers()
{
    for (int16_t a = -1; m_previousDirectTalkTargets.NextSet(a) >= 0;) {
        if (CClientPort* port = GetClientPort(a)) {
            // The talk is entered at the receiver, which needs no listen crosspoint to hear it.
            // Marking its sources makes its next ResolveSources add or drop this talker.
            port->m_incomingTalkers.Assign(m_clientIndex, m_directTalkTargets.Test(a));
            port->MarkSourcesDirty();
        }
    }
}

void CClientPort::UpdateCallNotifications()
{
    const int labelId = GetLabelId();
    // Receivers whose state did not change are skipped, so a panel gets one notification when the
    // talk begins and one when it ends, not one for each resolution.
    for (int16_t a = -1; m_previousCallNotificationTargets.NextSet(a) >= 0;)
        if (CClientPort* port = GetClientPort(a))
            port->SendCallNotification(labelId, m_callNotificationTargets.Test(a));
}

void CClientPort::UpdateActivationRequests()
{
    const int labelId = GetLabelId();
    // The requests follow the same rule as call notifications: set in the current targets means
    // on, otherwise off. The receiving port counts its requestors, so each on needs its matching
    // off.
    for (int16_t c = -1; m_previousActivationTargets.NextSet(c) >= 0;)
        if (CClientPort* port = GetClientPort(c))
            port->SetInterfaceActivationRequest(labelId, m_activationTargets.Test(c));
}

// Gains.

void CClientPort::LoadSelectorVolumeGains()
{
    // All steps return to 0 first, because the list names only sources with a volume of their own.
    // An entry that has been removed would otherwise keep its old step.
    for (auto& step : m_sourceGainSteps)
        step.store(0, std::memory_order_relaxed);
    CConfigurationData* configuration = GetConfigurationData();
    const SelectorVolumeGains* gains = configuration ? configuration->GetSelectorVolumeGains(m_clientIndex) : nullptr;
    // The stored count is limited to the size of the array before it is used as a loop bound.
    const int count = gains ? std::clamp<int>(gains->count, 0, kMaxSelectorVolumeGains) : 0;
    for (int i = 0; i < count; ++i) {
        const SelectorVolumeGain gain = gains->gains[i];
        LabelAddress address{};
        if (!configuration->GetLabelAddress(gain.label, address) || !IsLocalAddress(address.systemType, address.systemIndex))
            continue;
        // Clients and party lines share one index space, the same one SourceGainStep is asked with
        // during resolution. A label that is neither leaves -1 and is skipped.
        int source = -1;
        if (address.category == CATEGORY_CLIENT && IsClientIndex(address.objectIndex))
            source = address.objectIndex;
        else if (address.category == CATEGORY_PARTY_LINE)
            source = PartyLineDestination(address.objectIndex);
        if (source >= 0)
            m_sourceGainSteps[source].store(static_cast<int8_t>(gain.gain), std::memory_order_relaxed);
    }
    // Both marks are needed. ResolveListen has stored the old steps in the listen gains, and
    // ResolveSources reads the steps directly for incoming talkers and trunked sources.
    MarkSourcesDirty();
    MarkListenChanged();
}

void CClientPort::ChangeSelectorVolume(int labelId, int delta)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    // Data processing and consoles read and write the gains under the exchange lock.
    std::lock_guard exchange(configuration->GetExchangeLock());
    const SelectorVolumeGains* gains = configuration->GetSelectorVolumeGains(m_clientIndex);
    if (!gains)
        return;
    // Label -1 resets all selector volumes of the client. The gains are reloaded only if there was
    // something to clear, which spares a needless resolution.
    if (labelId == -1) {
        if (gains->count > 0) {
            configuration->ClearSelectorVolumeGains(m_clientIndex);
            LoadSelectorVolumeGains();
        }
        return;
    }
    int current = 0;
    for (int i = 0; i < std::clamp<int>(gains->count, 0, kMaxSelectorVolumeGains); ++i)
        if (gains->gains[i].label == labelId)
            current = gains->gains[i].gain;
    int8_t systemStep = 0;
    int8_t clientStep = 0;
    configuration->GetSystemOutputGainStep(systemStep);
    configuration->GetClientOutputGainStep(m_clientIndex, clientStep);
    // The client's whole output stays within the steps it can take, however large the delta: a
    // larger one would clip the source at full scale.
    const int total = systemStep + clientStep + current;
    // The total is kept within -3 to 3. With system 1, client 1 and selector 0 the total is 2; a
    // delta of 5 is cut to 1 and the selector becomes 1. The test beforehand matters when the
    // total is already outside: at 4, a raise would give 3 - 4 = -1 and make the source quieter.
    if ((delta < 0 && total >= -2) || (delta > 0 && total < 3)) {
        const int applied = std::clamp(total + delta, -3, 3) - total;
        configuration->SetSelectorVolumeGain(m_clientIndex, labelId, current + applied);
        LoadSelectorVolumeGains();
    }
}

// Automatic crosspoints of devices.

void CClientPort::UpdateAutomaticCrosspoints()
{
    CConfigurationData* configuration = GetConfigurationData();
    // Panels set their crosspoints by keys, so this leaves them alone. For other devices it
    // compares the wanted state with the active flags and acts only on a difference, which allows
    // it to be called as often as the session wakes.
    if (IsControlPanelType(GetDeviceType()) || !configuration)
        return;
    const SelectorAssignments* list = configuration->GetSelectorAssignmentsBlock(m_clientIndex);
    if (!list)
        return;
    // The mode is kept in an atomic so that the voice activity and online notices can choose whom
    // to wake without reading the configuration.
    m_automaticMode.store(list->selectorActivation, std::memory_order_release);
    switch (list->selectorActivation) {
    case ACTIVATION_ALWAYS:
        if (!m_automaticTalkActive.load(std::memory_order_acquire)) {
            m_automaticTalkActive.store(1, std::memory_order_release);
            m_automaticListenActive.store(1, std::memory_order_release);
            ActivateSelectors(Activation::Both);
        }
        break;
    // A label that gives no client index counts as a trigger that is offline, so the selectors are
    // then switched on and stay on.
    case ACTIVATION_WHILE_TRIGGER_OFFLINE: UpdateTriggerClientMode(configuration->ClientIndexOfLabel(list->activationLabel)); break;
    case ACTIVATION_BY_VOICE_ACTIVITY: UpdateVoiceActivityMode(); break;
    case ACTIVATION_BY_LOGIC_INPUTS: UpdateLogicInputMode(); break;
    default: break;
    }
}

void CClientPort::UpdateTriggerClientMode(int triggerClient)
{
    const bool triggerOnline = IsClientIndex(triggerClient) && GetOnlineClients().Test(static_cast<uint16_t>(triggerClient));
    // The flag remembers what was done last. Crosspoints are set or released once at each change
    // of the trigger, not on every check in between.
    if (m_automaticTalkActive.load(std::memory_order_acquire)) {
        if (triggerOnline) {
            m_automaticTalkActive.store(0, std::memory_order_release);
            m_automaticListenActive.store(0, std::memory_order_release);
            ReleaseCrosspoints(3);
        }
    } else if (!triggerOnline) {
        m_automaticTalkActive.store(1, std::memory_order_release);
        m_automaticListenActive.store(1, std::memory_order_release);
        ActivateSelectors(Activation::Both);
    }
}

void CClientPort::UpdateVoiceActivityMode()
{
    const bool voice = GetClientVoiceActivity().Test(m_clientIndex);
    if (m_automaticTalkActive.load(std::memory_order_acquire)) {
        // The hold time runs from the first silent check; speech in between does not restart it.
        if (!voice) {
            // With silence first seen at 0 ms the talks are released by the first silent check
            // after 500 ms. Speech at 200 ms leaves the timer running, so silence at 600 ms
            // releases them at once.
            if (!m_voiceActivityHoldTimer.IsActive()) {
                m_voiceActivityHoldTimer.Start(kVoiceActivityHoldMs);
            } else if (m_voiceActivityHoldTimer.IsExpired()) {
                m_automaticTalkActive.store(0, std::memory_order_release);
                m_voiceActivityHoldTimer.Stop();
                ReleaseCrosspoints(1);
            }
        }
    } else if (voice) {
        m_automaticTalkActive.store(1, std::memory_order_release);
        ActivateSelectors(Activation::Talks);
        // Stopping the timer gives the next silence a full hold time.
        m_voiceActivityHoldTimer.Stop();
    }
    // Listens do not depend on the voice. They are set at the first check in this mode and this
    // method does not release them.
    if (!m_automaticListenActive.load(std::memory_order_acquire)) {
        m_automaticListenActive.store(1, std::memory_order_release);
        ActivateSelectors(Activation::Listens);
    }
}

void CClientPort::UpdateLogicInputMode()
{
    const bool anyInput = m_logicInputs[0].load(std::memory_order_acquire) != 0 || m_logicInputs[1].load(std::memory_order_acquire) != 0;
    // Talks and listens have separate flags and are brought into line one by one. If another mode
    // left only the listens active, an input that is on sets just the talks.
    for (const bool talk : {true, false}) {
        std::atomic<uint8_t>& active = talk ? m_automaticTalkActive : m_automaticListenActive;
        if (active.load(std::memory_order_acquire) && !anyInput) {
            active.store(0, std::memory_order_release);
            ReleaseCrosspoints(talk ? 1 : 2);
        } else if (!active.load(std::memory_order_acquire) && anyInput) {
            active.store(1, std::memory_order_release);
            ActivateSelectors(talk ? Activation::Talks : Activation::Listens);
        }
    }
}

void CClientPort::SetLogicInputs(uint8_t input1, uint8_t input2)
{
    m_logicInputs[0].store(input1, std::memory_order_release);
    m_logicInputs[1].store(input2, std::memory_order_release);
    // The inputs are stored before the wake, so the session that runs the next check sees the new
    // values.
    WakeSession();
}

uint32_t CClientPort::NextAutomaticCheckMs() const
{
    // A hold that has run out while the client still speaks waits for its silence, which wakes the session.
    if (!m_automaticTalkActive.load(std::memory_order_acquire) || !m_voiceActivityHoldTimer.IsActive() ||
        m_voiceActivityHoldTimer.IsExpired())
        return UINT32_MAX;
    // The session has to come back when the hold ends, because the talks are released only by a
    // check. If the hold began 180 ms ago this gives 320; UINT32_MAX above means that no timed
    // check is needed.
    return m_voiceActivityHoldTimer.Remaining();
}

void CClientPort::NoteVoiceActivityChanged()
{
    if (m_automaticMode.load(std::memory_order_acquire) == ACTIVATION_BY_VOICE_ACTIVITY)
        WakeSession();
}

void CClientPort::NoteOnlineClientsChanged()
{
    // A port does not know here whose trigger went on or off, so all ports in this mode are woken
    // and each compares its own trigger client.
    for (int client = 0; client < kClientCount; ++client) {
        CClientPort* port = GetClientPort(client);
        if (port && port->m_automaticMode.load(std::memory_order_acquire) == ACTIVATION_WHILE_TRIGGER_OFFLINE)
            port->WakeSession();
    }
}

// Sets the crosspoints of the client's selector list, for talks, listens or both. The exchange
// lock is held throughout, so the list cannot change under the walk and the label names can be
// read for the log.
void CClientPort::ActivateSelectors(Activation what)
{
    const std::unique_lock exchange = LockExchange();
    CConfigurationData* configuration = GetConfigurationData();
    const LabelInfo* own = configuration ? configuration->GetLabelInfo(m_clientIndex) : nullptr;
    const SelectorAssignments* list = configuration ? configuration->GetSelectorAssignmentsBlock(m_clientIndex) : nullptr;
    if (!own || !list)
        return;
    const bool talks = what != Activation::Listens;
    const bool listens = what != Activation::Talks;
    // A device that works as a party line is on its own party line.
    if (own->optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION) {
        if (talks)
            SetCrosspoint(0, own->labelId);
        if (listens)
            SetCrosspoint(2, own->labelId);
    }
    const int count = std::clamp<int>(list->entryCount, 0, kMaxSelectorAssignments);
    for (int i = 0; i < count; ++i) {
        const SelectorAssignment entry = list->entries[i];
        // A negative label marks a selector position without an assignment.
        if (entry.label < 0)
            continue;
        // The two mode bits are tested separately, so an entry with both gets a talk and a listen
        // when both are asked for, and one of them when only that direction is activated.
        if (talks && (entry.mode & SELECTOR_MODE_TALK))
            SetCrosspoint(0, entry.label);
        if (listens && (entry.mode & SELECTOR_MODE_LISTEN))
            SetCrosspoint(2, entry.label);
    }
}

// Applies a changed selector list to directions that are active now. Releasing first removes
// crosspoints whose selectors are gone; the active flags stay set, so the automatic modes do not
// see this as a change.
void CClientPort::ReapplyAutomaticCrosspoints()
{
    if (m_automaticTalkActive.load(std::memory_order_acquire)) {
        ReleaseCrosspoints(1);
        ActivateSelectors(Activation::Talks);
    }
    if (m_automaticListenActive.load(std::memory_order_acquire)) {
        ReleaseCrosspoints(2);
        ActivateSelectors(Activation::Listens);
    }
}
