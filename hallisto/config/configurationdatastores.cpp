// The configuration object: whole-record stores of the client records, their templates, and the
// records that the label directory creates and resets with the labels.

#include "hallisto/config/configurationdata.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

/** A field of a record: `size` bytes at `offset`, of which only `mask` counts in a one-byte field. */
struct RecordField {
    size_t offset;
    size_t size;
    uint8_t mask;
};

// Widens a field of up to four bytes to one number, so that fields of any size can be compared
// alike. The value starts at 0 because a shorter field fills only part of it.
uint32_t FieldValue(const void* record, const RecordField& field)
{
    uint32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + field.offset, field.size);
    return field.size == 1 ? (value & field.mask) : value;
}

// In a one-byte field the bits outside the mask survive: writing 0 with mask 0x04 into 0x0D gives
// 0x09. The mask is not applied to wider fields.
void SetFieldValue(void* record, const RecordField& field, uint32_t value)
{
    auto* bytes = static_cast<uint8_t*>(record) + field.offset;
    if (field.size == 1)
        *bytes = static_cast<uint8_t>((*bytes & ~field.mask) | (value & field.mask));
    else
        std::memcpy(bytes, &value, field.size);
}

// What a change of an audio field asks of the client's session and of the subscribers.
enum class AudioChange { Reinitialize, Resolve, Plain };

struct AudioField {
    RecordField field;
    AudioChange change;
};

constexpr uint8_t kWholeByte = 0xFF;

// ApplyAudioSettingsFields walks this table, so a field missing here is not carried over to a
// client. The RTP port is left out because it has its own setter, and of the flags byte only the
// automatic jitter buffer bit is taken. The last column picks the resend flag and the change mark.
const AudioField kAudioFields[] = {
    {{offsetof(AudioSettings, audioCodec), 1, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, encodeSampleRate), 2, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, encodingQuality), 1, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, encodingComplexity), 1, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, framesPerPacket), 1, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, agcEnable), 1, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, variableBitRate), 1, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, jitterBufferSize), 2, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, flags), 1, AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, packetResequencerDepth), 1, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, encryptionMethod), 1, kWholeByte}, AudioChange::Reinitialize},
    {{offsetof(AudioSettings, inputLevelGainStep), 1, kWholeByte}, AudioChange::Resolve},
    {{offsetof(AudioSettings, outputLevelGainStep), 1, kWholeByte}, AudioChange::Resolve},
    {{offsetof(AudioSettings, silenceSuppressionTime), 2, kWholeByte}, AudioChange::Plain},
    {{offsetof(AudioSettings, agcThreshold), 2, kWholeByte}, AudioChange::Plain},
    {{offsetof(AudioSettings, speakerDimReductionStep), 1, kWholeByte}, AudioChange::Plain},
    {{offsetof(AudioSettings, echoCancellation), 1, kWholeByte}, AudioChange::Plain},
    {{offsetof(AudioSettings, echoCancellationTailLength), 2, kWholeByte}, AudioChange::Plain},
    {{offsetof(AudioSettings, captureBufferSize), 2, kWholeByte}, AudioChange::Plain},
};

// The panel option fields that a new panel template pushes to the clients that still hold the
// old template's value. The voice-activity time goes through its setter, which keeps its byte copy.
const RecordField kPanelTemplateFields[] = {
    {offsetof(PanelClientOptions, hideDisabledSelectors), 1, kWholeByte},
    {offsetof(PanelClientOptions, hideSelectorLegends), 1, kWholeByte},
    {offsetof(PanelClientOptions, displayFlags), 1, PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION},
    {offsetof(PanelClientOptions, displayFlags), 1, PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION_ON_LISTENS_ONLY},
    {offsetof(PanelClientOptions, reconnectFlags), 1, PANEL_RECONNECT_SPLIT_SELECTOR_CENTER_ZONE},
    {offsetof(PanelClientOptions, voiceActivityDetectionTime), 2, kWholeByte},
    {offsetof(PanelClientOptions, voiceActivityDetectionOffDelay), 2, kWholeByte},
    {offsetof(PanelClientOptions, connectionTimeout), 2, kWholeByte},
    {offsetof(PanelClientOptions, administratorPrivileges), 1, kWholeByte},
};

// Lets ApplyClientOptionsDefaults recognise the one field that must not be written directly.
constexpr size_t kVoiceActivityTimeOffset = offsetof(PanelClientOptions, voiceActivityDetectionTime);

}  // namespace

// Templates.

int16_t CConfigurationData::TemplateReference(const LabelInfo& label, TemplateKind kind)
{
    switch (kind) {
    case TemplateKind::SelectorAssignments: return label.selectorAssignmentsTemplate;
    case TemplateKind::AudioSettings: return label.audioSettingsTemplate;
    case TemplateKind::ClientOptions: return label.clientOptionsTemplate;
    }
    // The same value as a label without a template of this kind.
    return -1;
}

// Turns a template label into the index whose records are to be copied: the default template or a
// local client. On false, source is not set and must not be used.
bool CConfigurationData::TemplateSourceIndex(int templateLabel, int& source) const
{
    const LabelInfo* label = GetLabelInfo(templateLabel);
    if (!label)
        return false;
    // The default template is recognised by its index alone, before the test for local clients.
    if (label->labelIndex == kDefaultTemplateIndex) {
        source = kDefaultTemplateIndex;
        return true;
    }
    if (!IsLocalClientLabel(*label) || !IsClientIndex(label->labelIndex))
        return false;
    source = label->labelIndex;
    return true;
}

// Copies one kind of record from a template to a client and returns whether it did. It sets no
// resend flags and no change marks; OnLocalClientLabelReplaced adds them after a successful copy.
bool CConfigurationData::CopyTemplateRecord(TemplateKind kind, int source, int client)
{
    if (source == client || !IsClientIndex(client))
        return false;
    switch (kind) {
    case TemplateKind::SelectorAssignments: {
        const SelectorAssignments* list = SelectorListRecord(source);
        if (!list)
            return false;
        // The count is clamped because it sizes the copy. Entries of the client beyond the
        // template's count are left in place, outside the new count.
        std::memcpy(&m_selectorAssignments[client], list,
                    SelectorAssignmentsSize(std::clamp<int>(list->entryCount, 0, kMaxSelectorAssignments)));
        return true;
    }
    case TemplateKind::AudioSettings: {
        const AudioSettings* audio = AudioRecord(source);
        if (!audio)
            return false;
        m_audioSettings[client] = *audio;
        return true;
    }
    case TemplateKind::ClientOptions: {
        // For client options the default template is the panel one; the SIP template is not
        // reached this way.
        const ClientOptions* options = source == kDefaultTemplateIndex ? &m_panelOptionsTemplate : ClientOptionsRecord(source);
        if (!options)
            return false;
        m_clientOptions[client] = *options;
        return true;
    }
    }
    return false;
}

void CConfigurationData::ForEachTemplateFollower(int client, TemplateKind kind, const std::function<void(int)>& f)
{
    const LabelInfo* own = GetLabelInfo(client);
    // A client serves as a template only if its own reference names its own label. If label 120
    // refers to 120, the other local clients that refer to 120 are its followers; if 120 refers
    // elsewhere, nobody is visited, even if labels still refer to it.
    if (!IsClientIndex(client) || !own || TemplateReference(*own, kind) != own->labelId)
        return;
    const int templateLabel = own->labelId;
    ForEachLocalClient([&](int other, int otherLabel) {
        const LabelInfo* label = GetLabelInfo(otherLabel);
        if (other != client && label && TemplateReference(*label, kind) == templateLabel)
            f(other);
    });
}

// Fills the records of a client from its templates, each kind on its own, so that selectors may
// come from one template and audio from another. A kind whose template cannot be resolved keeps
// its present record. No flags or marks are raised here.
void CConfigurationData::ApplyClientTemplates(int client, int fallbackTemplateLabel)
{
    const LabelInfo* label = IsClientIndex(client) ? GetLabelInfo(client) : nullptr;
    if (!label)
        return;
    const LabelInfo own = *label;
    for (TemplateKind kind : {TemplateKind::SelectorAssignments, TemplateKind::AudioSettings, TemplateKind::ClientOptions}) {
        // The label's own reference wins; the fallback is looked at only when that is -1.
        int templateLabel = TemplateReference(own, kind);
        // Only a label ID stands in: callers pass 0 or -1 for none, which must not read as client 0.
        if (templateLabel == -1 && IsLabelId(fallbackTemplateLabel))
            templateLabel = fallbackTemplateLabel;
        int source;
        if (TemplateSourceIndex(templateLabel, source))
            CopyTemplateRecord(kind, source, client);
    }
}

// Records of labels that are created, reset or removed.

void CConfigurationData::OnLabelCreated(const LabelInfo& label)
{
    if (!IsLocalAddress(label.systemType, label.systemIndex))
        return;
    const int objectIndex = label.labelIndex;
    if (label.labelCategory == CATEGORY_FIXED_GROUP && objectIndex >= 0 && objectIndex < kFixedGroupCount) {
        // A new group starts empty, whatever members an earlier group of the same index had.
        m_fixedGroupMembers[objectIndex].SetAll(false);
    } else if (label.labelCategory == CATEGORY_CLIENT && IsClientIndex(objectIndex)) {
        // Control panels start with a copy of the default selector list, other devices with an
        // empty one.
        ResetSelectorAssignments(objectIndex, IsControlPanelType(label.labelType));
        m_audioSettings[objectIndex] = m_audioSettingsTemplate;
        ResetClientOptionsForDeviceType(objectIndex, label.labelType);
    }
}

// Puts a client's records back to the defaults of its new device type. The index must already be
// checked, as the audio table is accessed without a test.
void CConfigurationData::ResetClientRecordsForDeviceClass(int client, int deviceType)
{
    ResetSelectorAssignments(client, IsControlPanelType(deviceType));
    ClearSelectorVolumeGains(client);
    m_audioSettings[client] = m_audioSettingsTemplate;
    ResetClientOptionsForDeviceType(client, deviceType);
    // Raised for all four records without comparing old and new values, since some of the resets
    // above write without marking anything.
    for (int flag : {RESEND_SELECTOR_ASSIGNMENTS, RESEND_SELECTOR_VOLUME_GAINS, RESEND_CLIENT_OPTIONS, RESEND_AUDIO_SETTINGS})
        SetClientResendFlag(flag, client);
    for (int type : {CHANGE_SELECTOR_ASSIGNMENTS, CHANGE_SELECTOR_VOLUME_GAINS, CHANGE_CLIENT_OPTIONS, CHANGE_AUDIO_SETTINGS})
        MarkConfigurationChanged(type, client);
    for (int type : {CHANGE_ANY_SELECTOR_ASSIGNMENTS, CHANGE_ANY_SELECTOR_VOLUME_GAINS, CHANGE_ANY_CLIENT_OPTIONS, CHANGE_ANY_AUDIO_SETTINGS})
        MarkConfigurationChanged(type, 0);
}

// Compares the stored label of a client with the one replacing it. A change into a device class
// resets the records first and newly named templates are copied afterwards; in the other order the
// reset would wipe out what the templates brought.
void CConfigurationData::OnLocalClientLabelReplaced(const LabelInfo& stored, const LabelInfo& received)
{
    const int client = received.labelIndex;
    if (!IsClientIndex(client))
        return;
    // Only entering a class counts: a SIP device that becomes a control panel is reset, but one
    // that changes to another SIP type keeps its records.
    const int oldType = stored.labelType;
    const int newType = received.labelType;
    if ((IsControlPanelType(newType) && !IsControlPanelType(oldType)) || (IsSipDeviceType(newType) && !IsSipDeviceType(oldType))
        || (newType == kRtspVideoSourceType && oldType != kRtspVideoSourceType))
        ResetClientRecordsForDeviceClass(client, newType);

    struct NewTemplate {
        TemplateKind kind;
        int resendFlag;
        int changeType;
    };
    const NewTemplate templates[] = {
        {TemplateKind::SelectorAssignments, RESEND_SELECTOR_ASSIGNMENTS, CHANGE_SELECTOR_ASSIGNMENTS},
        {TemplateKind::ClientOptions, RESEND_CLIENT_OPTIONS, CHANGE_CLIENT_OPTIONS},
        {TemplateKind::AudioSettings, RESEND_AUDIO_SETTINGS, CHANGE_AUDIO_SETTINGS},
    };
    for (const NewTemplate& t : templates) {
        int templateLabel = TemplateReference(received, t.kind);
        int source;
        // Copies only from a template that is newly named. An unchanged reference is skipped so
        // that replacing a label for another reason does not overwrite the client's own edits, and
        // a label that names itself is the template and has nothing to copy.
        if (templateLabel == -1 || templateLabel == received.labelId
            || templateLabel == TemplateReference(stored, t.kind) || !TemplateSourceIndex(templateLabel, source))
            continue;
        if (CopyTemplateRecord(t.kind, source, client)) {
            SetClientResendFlag(t.resendFlag, client);
            MarkConfigurationChanged(t.changeType, client);
        }
    }
}

// Takes out each entry that names the label, in the lists of the local clients and in the default
// list, so that no later copy of the default brings it back.
void CConfigurationData::RemoveSelectorsOfLabel(int labelId)
{
    auto namesLabel = [labelId](const SelectorAssignment& entry) { return entry.label == labelId; };
    ForEachLocalClient([&](int client, int) { DeleteSelectorsWhere(client, namesLabel); });
    DeleteSelectorsWhere(kDefaultTemplateIndex, namesLabel);
}

// Audio settings.

bool CConfigurationData::ApplyAudioSettingsFields(int client, const AudioSettings& record, bool onlyWhereDefault)
{
    // Takes over the audio fields that differ and raises what each of them needs. With
    // onlyWhereDefault, a field is replaced only where the client still holds the template's
    // value, so the template must not have been overwritten yet.
    if (!IsClientIndex(client))
        return false;
    AudioSettings& audio = m_audioSettings[client];
    bool changed = false;
    for (const AudioField& f : kAudioFields) {
        uint32_t value = FieldValue(&audio, f.field);
        uint32_t wanted = FieldValue(&record, f.field);
        // If the template goes from 20 to 40, a client at 20 moves to 40, while one set to 30
        // keeps its own value.
        if (value == wanted || (onlyWhereDefault && value != FieldValue(&m_audioSettingsTemplate, f.field)))
            continue;
        SetFieldValue(&audio, f.field, wanted);
        changed = true;
        // Each changed field raises its own flags, so one record can ask for both a
        // reinitialisation and a resolve.
        switch (f.change) {
        case AudioChange::Reinitialize: MarkClientAudioChanged(client, RESEND_REINITIALIZE_AUDIO, CHANGE_AUDIO_REINITIALIZE); break;
        case AudioChange::Resolve: MarkClientAudioChanged(client, RESEND_RESOLVE_AUDIO, CHANGE_AUDIO_RESOLVE); break;
        case AudioChange::Plain:
            SetClientResendFlag(RESEND_AUDIO_SETTINGS, client);
            MarkConfigurationChanged(CHANGE_AUDIO_SETTINGS, client);
            break;
        }
    }
    // The port is a client's own matter and does not follow the default template. It is taken only
    // from a record stored for the client or for the client it follows.
    if (!onlyWhereDefault && audio.rtpAudioPort != record.rtpAudioPort) {
        SetRtpAudioPort(client, record.rtpAudioPort);
        SetClientResendFlag(RESEND_AUDIO_SETTINGS, client);
        changed = true;
    }
    return changed;
}

bool CConfigurationData::StoreAudioSettings(int index, const void* record, size_t length, bool propagate)
{
    AudioSettings* current = AudioRecord(index);
    if (!current || !record || length > sizeof(AudioSettings))
        return false;
    // Starting from the stored record lets a shorter one change only its leading bytes; the rest
    // keeps the present values and so compares as equal.
    AudioSettings received = *current;
    std::memcpy(&received, record, length);
    bool changed = false;
    if (index == kDefaultTemplateIndex) {
        // Clients are updated while the template still holds the old values, which decide the
        // fields that follow.
        if (propagate)
            ForEachLocalClient([&](int client, int) { changed |= ApplyAudioSettingsFields(client, received, true); });
        if (std::memcmp(&m_audioSettingsTemplate, &received, sizeof received) != 0) {
            m_audioSettingsTemplate = received;
            MarkConfigurationChanged(CHANGE_AUDIO_SETTINGS, kDefaultTemplateIndex);
            changed = true;
        }
    } else {
        changed = ApplyAudioSettingsFields(index, received, false);
        // Followers take the fields whether or not they hold a default value, unlike clients
        // reached by propagation.
        ForEachTemplateFollower(index, TemplateKind::AudioSettings,
                                [&](int follower) { changed |= ApplyAudioSettingsFields(follower, received, false); });
    }
    // A record sent back as it is stored is neither saved nor resent.
    if (changed) {
        MarkConfigurationChanged(CHANGE_ANY_AUDIO_SETTINGS, 0);
        ScheduleSave(kConfigurationSaveDelayMs);
    }
    return true;
}

// Client options.

void CConfigurationData::ResetClientOptionsForDeviceType(int client, int deviceType)
{
    if (!IsClientIndex(client))
        return;
    // The same bytes mean different things per device type, so each type starts from its own
    // template; a video source has none and starts with zeros.
    if (IsSipDeviceType(deviceType))
        m_clientOptions[client] = m_sipOptionsTemplate;
    else if (deviceType == kRtspVideoSourceType)
        std::memset(&m_clientOptions[client], 0, sizeof(ClientOptions));
    else
        m_clientOptions[client] = m_panelOptionsTemplate;
}

// Brings a new panel template to one client, field by field, where the client still has the old
// value. It reads the old template from m_panelOptionsTemplate, so StoreClientOptions calls it
// before replacing that.
bool CConfigurationData::ApplyClientOptionsDefaults(int client, const ClientOptions& newTemplate)
{
    if (!IsClientIndex(client))
        return false;
    ClientOptions& options = m_clientOptions[client];
    bool changed = false;
    for (const RecordField& field : kPanelTemplateFields) {
        uint32_t value = FieldValue(&options, field);
        uint32_t wanted = FieldValue(&newTemplate, field);
        // Flag bits are judged one at a time: a client that changed one display bit still follows
        // the template in the other.
        if (value != FieldValue(&m_panelOptionsTemplate, field) || value == wanted)
            continue;
        if (field.offset == kVoiceActivityTimeOffset)
            SetVoiceActivityDetectionTime(client, static_cast<uint16_t>(wanted));
        else
            SetFieldValue(&options, field, wanted);
        SetClientResendFlag(RESEND_CLIENT_OPTIONS, client);
        MarkConfigurationChanged(CHANGE_CLIENT_OPTIONS, client);
        changed = true;
    }
    return changed;
}

// Stores an options record under the panel template, the SIP template or a client. Only the panel
// template is propagated by field; a client's record goes whole to the clients that use it as
// their template.
bool CConfigurationData::StoreClientOptions(int index, const void* record, size_t length, bool propagate)
{
    ClientOptions* current = GetClientOptionsBlock(index);
    if (!current || !record || length > sizeof(ClientOptions))
        return false;
    // Begins with the stored record, so bytes missing from a shorter one keep their present
    // values.
    ClientOptions received = *current;
    std::memcpy(&received, record, length);
    const int deviceType = IsClientIndex(index) ? ClientDeviceType(index) : -1;
    // The texts are sanitised before any comparison, so a record that differs from the stored one
    // only in what this step alters is not taken for a change.
    SanitizeTexts(received, index == kSipTemplateIndex ? ClientOptionsLayout::Sip : ClientOptionsLayoutOf(deviceType));

    const auto differs = [&](const ClientOptions& stored) { return std::memcmp(&stored, &received, sizeof received) != 0; };
    bool changed = false;
    if (index == kDefaultTemplateIndex) {
        // Only the panel layout holds these fields: in the video layout the same bytes are the URI.
        if (propagate)
            ForEachLocalClient([&](int client, int labelId) {
                uint8_t type;
                // Clients with another layout are passed over even if the bytes at these offsets
                // happen to equal the old template.
                if (GetLabelDeviceType(labelId, type) && ClientOptionsLayoutOf(type) == ClientOptionsLayout::Panel)
                    changed |= ApplyClientOptionsDefaults(client, received);
            });
        // The template is replaced only after the clients have been compared with its old value.
        if (differs(m_panelOptionsTemplate)) {
            m_panelOptionsTemplate = received;
            MarkConfigurationChanged(CHANGE_CLIENT_OPTIONS, kDefaultTemplateIndex);
            changed = true;
        }
    } else if (index == kSipTemplateIndex) {
        // The comparison must come before the assignment, which would make both sides equal. A new
        // SIP template does not touch existing clients; it is used when a client's options are
        // next reset to the SIP type.
        changed = differs(m_sipOptionsTemplate);
        m_sipOptionsTemplate = received;
    } else {
        // Used for the client itself and for each follower, so a follower that already holds the
        // record is not resent anything, while one that has drifted is updated even if the client
        // itself is unchanged.
        const auto take = [&](int client) {
            if (!differs(m_clientOptions[client]))
                return;
            m_clientOptions[client] = received;
            SetClientResendFlag(RESEND_CLIENT_OPTIONS, client);
            MarkConfigurationChanged(CHANGE_CLIENT_OPTIONS, client);
            changed = true;
        };
        take(index);
        ForEachTemplateFollower(index, TemplateKind::ClientOptions, take);
    }
    // A record sent back as it is stored is neither saved nor resent.
    if (changed) {
        MarkConfigurationChanged(CHANGE_ANY_CLIENT_OPTIONS, 0);
        ScheduleSave(kConfigurationSaveDelayMs);
    }
    return true;
}

// Credentials.

void CConfigurationData::StoreCredentialsList(int count, const void* records)
{
    // Bounds both the loop and the credentials table. The caller must supply at least that many
    // whole records, as no length is passed here.
    count = std::clamp(count, 0, kClientCount);
    const auto* bytes = static_cast<const uint8_t*>(records);
    for (int client = 0; client < count; ++client) {
        LoginCredentials received;
        // Copied out because the byte buffer may not be aligned for the record type.
        std::memcpy(&received, bytes + client * sizeof(LoginCredentials), sizeof received);
        // The place in the list decides the client: the third record becomes that of client 2,
        // whatever index it carries.
        received.clientIndex = static_cast<int16_t>(client);
        SanitizeTexts(received);
        ReplaceCredentials(client, received);
    }
    // The count becomes that of the received list, even if it was higher before, unlike in
    // StoreClientCredentials, which only raises it.
    m_credentialsCount = static_cast<int16_t>(count);
}

bool CConfigurationData::StoreClientCredentials(int index, const void* record, size_t length, int maker)
{
    LoginCredentials* current = GetCredentials(index);
    if (!current || !record || length > sizeof(LoginCredentials))
        return false;
    // Works on a copy, so the stored credentials stay as they are for the comparison and until
    // ReplaceCredentials is called.
    LoginCredentials received = *current;
    std::memcpy(&received, record, length);
    // The record's own index decides nothing: the credentials stay those of the index they are stored under.
    received.clientIndex = static_cast<int16_t>(index);
    SanitizeTexts(received);
    // The count must cover the highest index stored: storing under 7 with a count of 5 makes it 8,
    // while a count of 20 stays. The default template is not part of the counted range.
    if (index != kDefaultTemplateIndex)
        m_credentialsCount = std::max<int16_t>(m_credentialsCount, static_cast<int16_t>(index + 1));
    // Credentials sent back as they are (a console may send them at will) are not resent to the client.
    if (std::memcmp(&received, current, sizeof received) == 0)
        return true;
    // The default template is not a client, so it has nothing to resend to.
    if (index != kDefaultTemplateIndex)
        SetClientResendFlag(RESEND_CREDENTIALS, index);
    ReplaceCredentials(index, received, maker);
    ScheduleSave(kConfigurationSaveDelayMs);
    return true;
}
