// The configuration object: single-field accessors of the client records and their templates.

#include "hallisto/config/configurationdata.h"

#include <algorithm>

namespace {

// Changes only the bits in mask, so the other flags packed into the same byte survive. With byte
// 0x05 and mask 0x04, off gives 0x01, and on leaves 0x05.
void AssignBit(uint8_t& byte, uint8_t mask, bool on)
{
    byte = on ? (byte | mask) : (byte & ~mask);
}

// Replaces one half of a byte that holds two 4-bit values and keeps the other half. Writing 5 to
// the high half of 0x21 gives 0x51, and writing 5 to the low half gives 0x25.
void AssignNibble(uint8_t& byte, bool high, uint8_t value)
{
    // Without this mask a value above 15 would spill into the upper half on a low write. A value
    // of 0x13 is stored as 3.
    value &= 0x0F;
    byte = high ? static_cast<uint8_t>((byte & 0x0F) | (value << 4)) : static_cast<uint8_t>((byte & 0xF0) | value);
}

// Asks for the layout of the options record, not for one particular device type, so each type that
// maps to the video layout is covered.
bool IsVideoType(int deviceType)
{
    return ClientOptionsLayoutOf(deviceType) == ClientOptionsLayout::Video;
}

}  // namespace

// Selector-list header.

void CConfigurationData::SetSelectorsPerRow(int index, int16_t count)
{
    // A lookup that finds no record yields null, and the call then does nothing. The caller gets
    // no sign of it, here or in the other void setters built on a record lookup.
    if (SelectorAssignments* list = SelectorListRecord(index))
        list->selectorsPerRow = count;
}

// The activation mode and its label are stored together under one lookup, so a caller can't update
// one and leave the other stale.
void CConfigurationData::SetSelectorActivation(int index, uint8_t activation, int16_t activationLabel)
{
    if (SelectorAssignments* list = SelectorListRecord(index)) {
        list->selectorActivation = activation;
        list->activationLabel = activationLabel;
    }
}

void CConfigurationData::SetDefaultSelectorAssignmentsToLatchDisable(int index, bool on)
{
    if (SelectorAssignments* list = SelectorListRecord(index))
        AssignBit(list->flags, SELECTOR_LIST_FLAG_LATCH_DISABLE, on);
}

// Hands out the live record, not a copy, with the length of the part in use. When there is no
// record the result is null and length keeps its old value, so test the pointer before reading the
// length. Length itself may be null.
SelectorAssignments* CConfigurationData::GetSelectorAssignmentsBlock(int index, size_t* length)
{
    SelectorAssignments* list = SelectorListRecord(index);
    // The stored entry count is clamped for the size calculation only. A count of -3 is sized as 0
    // entries and one above kMaxSelectorAssignments as that maximum, while entryCount in the
    // record stays as it was.
    if (list && length)
        *length = SelectorAssignmentsSize(std::clamp<int>(list->entryCount, 0, kMaxSelectorAssignments));
    return list;
}

// Credentials.

LoginCredentials* CConfigurationData::GetCredentials(int index)
{
    // The template has its own record outside the client array, so it is tested before the range
    // check. Writing through the returned pointer skips the generation, maker and change marks
    // that ReplaceCredentials takes care of.
    if (index == kDefaultTemplateIndex)
        return &m_masterCredentials;
    return IsClientIndex(index) ? &m_credentials[index] : nullptr;
}

// An index outside the client range gives an empty string, which a caller can't tell from a client
// that has no login name.
std::u16string CConfigurationData::GetClientLoginName(int client) const
{
    return IsClientIndex(client) ? m_credentials[client].loginName.Get() : std::u16string();
}

// Edits a copy and passes it to ReplaceCredentials, which needs the old record intact to see
// whether anything changed. Setting the name straight in m_credentials would make both sides equal
// and suppress the change marks. The copy also carries the current password over.
void CConfigurationData::SetClientLoginName(int client, std::u16string_view name, int maker)
{
    if (!IsClientIndex(client))
        return;
    LoginCredentials received = m_credentials[client];
    received.loginName.Set(name);
    ReplaceCredentials(client, received, maker);
    // The count is a high-water mark, one past the highest client set so far. With a count of 3,
    // setting client 4 raises it to 5 and setting client 1 leaves it at 3. It is updated even when
    // the name was already the same.
    m_credentialsCount = std::max<int16_t>(m_credentialsCount, static_cast<int16_t>(client + 1));
}

// Follows the same copy-and-replace path as the login name. Setting a new name and then a new
// password is therefore two replacements, each with its own generation step.
void CConfigurationData::SetClientLoginPassword(int client, std::u16string_view password, int maker)
{
    if (!IsClientIndex(client))
        return;
    LoginCredentials received = m_credentials[client];
    received.loginPassword.Set(password);
    ReplaceCredentials(client, received, maker);
    m_credentialsCount = std::max<int16_t>(m_credentialsCount, static_cast<int16_t>(client + 1));
}

// The common path for credential changes: compare, store, then announce. An index with no record
// is ignored, and the default template index is accepted along with the clients.
void CConfigurationData::ReplaceCredentials(int index, const LoginCredentials& received, int maker)
{
    LoginCredentials* current = GetCredentials(index);
    if (!current)
        return;
    // This has to be worked out before the assignment below overwrites the old record. Only the
    // name and password count as a change, yet the whole record is copied in either case.
    const bool changed = current->loginName.Get() != received.loginName.Get() ||
                         current->loginPassword.Get() != received.loginPassword.Get();
    *current = received;
    if (!changed)
        return;
    // The counter moves after the record is stored, so a thread that reads the new generation with
    // acquire order also sees the writes that came before it.
    BumpCredentialsGeneration(index);
    m_credentialMakers.Record(index, maker);
    // Every path that changes a login name or password flags it here, so that no reader of the
    // credentials (a console, the standby, the SIP side) keeps the old ones for want of a flag.
    if (index == kDefaultTemplateIndex) {
        MarkConfigurationChanged(CHANGE_MASTER_CREDENTIALS, 0);
    } else {
        // A client change raises two marks: one that names the client, and a summary mark under
        // index 0 for readers that only need to know that some client changed. The master
        // credentials need just their own mark.
        MarkConfigurationChanged(CHANGE_CREDENTIALS, index);
        MarkConfigurationChanged(CHANGE_ANY_CREDENTIALS, 0);
    }
}

int CConfigurationData::TakeCredentialMakers(std::string_view text)
{
    // The lambda decides which clients are acceptable while the text is read, and the result of
    // ReadText is passed back unchanged.
    return m_credentialMakers.ReadText(text, [this](int client) {
        // Both tests must hold. A client whose address gives a negative label id is refused, and
        // so is a labelled client with an empty login name.
        return LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client) >= 0 &&
               !GetClientLoginName(client).empty();
    });
}

uint32_t CConfigurationData::GetCredentialsGeneration(int index) const
{
    // Zero is the answer for an index that has no counter. The default template does have one, so
    // it must be let through beside the clients.
    if (index != kDefaultTemplateIndex && !IsClientIndex(index))
        return 0;
    // The shift by one makes room for the template at index -1: it uses slot 0, client 0 uses slot
    // 1, and so on. The acquire load pairs with the increment in BumpCredentialsGeneration.
    return m_credentialsGenerations[index + 1].load(std::memory_order_acquire);
}

// The number readers get is 32 bits wide and can wrap, so compare a remembered generation for
// being different, not for being smaller. An index without a counter is ignored, which also keeps
// the array access in range.
void CConfigurationData::BumpCredentialsGeneration(int index)
{
    if (index == kDefaultTemplateIndex || IsClientIndex(index))
        m_credentialsGenerations[index + 1].fetch_add(1, std::memory_order_acq_rel);
}

// Audio settings.

AudioSettings* CConfigurationData::GetAudioSettingsBlock(int index, size_t* length)
{
    // This record has a fixed size, so its length doesn't depend on the contents as that of the
    // selector list does.
    AudioSettings* audio = AudioRecord(index);
    if (audio && length)
        *length = sizeof(AudioSettings);
    return audio;
}

// Expects a valid client, which the setters check before calling. A negative resendFlag means
// marks only, while zero counts as a real flag. With a real flag four things are raised: that
// flag, the general audio resend flag, the specific change and the general audio change.
void CConfigurationData::MarkClientAudioChanged(int client, int resendFlag, int changeType)
{
    if (resendFlag >= 0) {
        SetClientResendFlag(resendFlag, client);
        SetClientResendFlag(RESEND_AUDIO_SETTINGS, client);
    }
    MarkConfigurationChanged(changeType, client);
    MarkConfigurationChanged(CHANGE_AUDIO_SETTINGS, client);
}

void CConfigurationData::SetAudioOutputLevelGainStep(int index, int8_t step)
{
    AudioSettings* audio = AudioRecord(index);
    // Storing the same step again ends here, so repeating a setting doesn't trigger another resend
    // to the client.
    if (!audio || audio->outputLevelGainStep == step)
        return;
    audio->outputLevelGainStep = step;
    // The template has no device behind it, so a template write is stored without raising a resend
    // flag or change mark.
    if (IsClientIndex(index))
        MarkClientAudioChanged(index, RESEND_RESOLVE_AUDIO, CHANGE_AUDIO_RESOLVE);
}

void CConfigurationData::SetAudioInputLevelGainStep(int index, int8_t step)
{
    AudioSettings* audio = AudioRecord(index);
    if (!audio || audio->inputLevelGainStep == step)
        return;
    audio->inputLevelGainStep = step;
    if (IsClientIndex(index))
        MarkClientAudioChanged(index, RESEND_RESOLVE_AUDIO, CHANGE_AUDIO_RESOLVE);
}

// The result says whether the client's step equals the template's, not whether the call succeeded.
// With a template step of 3, a client at 3 gives true and one at 5 gives false. False also comes
// back for the template itself, with its step in value, and for a bad index, with 0.
bool CConfigurationData::GetClientOutputGainStep(int client, int8_t& value) const
{
    if (client == kDefaultTemplateIndex) {
        value = m_audioSettingsTemplate.outputLevelGainStep;
        return false;
    }
    if (!IsClientIndex(client)) {
        value = 0;
        return false;
    }
    value = m_audioSettings[client].outputLevelGainStep;
    return value == m_audioSettingsTemplate.outputLevelGainStep;
}

void CConfigurationData::SetSpeakerDimReductionStep(int index, uint8_t step)
{
    // Stores the step with no comparison and raises no mark here, unlike the gain setters above.
    if (AudioSettings* audio = AudioRecord(index))
        audio->speakerDimReductionStep = step;
}

void CConfigurationData::SetAudioAgcEnable(int index, bool on)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->agcEnable = on;
}

void CConfigurationData::SetAudioAgcThreshold(int index, int16_t threshold)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->agcThreshold = threshold;
}

void CConfigurationData::SetSilenceSuppressionTime(int index, uint16_t ms)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->silenceSuppressionTime = ms;
}

// As with the gain step, true means equal to the template. For an index outside the client range
// codec is left untouched, so the caller must not read it after a false result unless it was
// initialised.
bool CConfigurationData::GetAudioCodec(int client, uint8_t& codec) const
{
    if (!IsClientIndex(client))
        return false;
    codec = m_audioSettings[client].audioCodec;
    return codec == m_audioSettingsTemplate.audioCodec;
}

void CConfigurationData::SetAudioCodec(int index, uint8_t codec)
{
    AudioSettings* audio = AudioRecord(index);
    if (!audio || audio->audioCodec == codec)
        return;
    audio->audioCodec = codec;
    // The -1 leaves out both resend flags. A codec change is announced only through the
    // reinitialize and audio settings marks.
    if (IsClientIndex(index))
        MarkClientAudioChanged(index, -1, CHANGE_AUDIO_REINITIALIZE);
}

void CConfigurationData::SetAudioEncodingComplexity(int index, uint8_t complexity)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->encodingComplexity = complexity;
}

void CConfigurationData::SetAudioEncodingQuality(int index, uint8_t quality)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->encodingQuality = quality;
}

void CConfigurationData::SetAudioVariableBitRate(int index, bool on)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->variableBitRate = on;
}

void CConfigurationData::SetAudioEchoCancellation(int index, bool on)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->echoCancellation = on;
}

void CConfigurationData::SetAudioEchoCancellationTailLength(int index, uint16_t ms)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->echoCancellationTailLength = ms;
}

void CConfigurationData::SetAudioFramesPerPacket(int index, uint8_t frames)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->framesPerPacket = frames;
}

void CConfigurationData::SetAudioEncodeSampleRate(int index, uint16_t rate)
{
    AudioSettings* audio = AudioRecord(index);
    if (!audio || audio->encodeSampleRate == rate)
        return;
    audio->encodeSampleRate = rate;
    // Unlike a codec change, a new sample rate also raises the resend flags for the client,
    // besides the same two change marks.
    if (IsClientIndex(index))
        MarkClientAudioChanged(index, RESEND_REINITIALIZE_AUDIO, CHANGE_AUDIO_REINITIALIZE);
}

void CConfigurationData::SetAudioJitterBufferSize(int index, uint16_t ms)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->jitterBufferSize = ms;
}

void CConfigurationData::SetAudioJitterBufferAutomatic(int index, bool on)
{
    // The automatic flag and the size in milliseconds are stored apart. Setting a size doesn't
    // switch automatic sizing off, and changing the flag doesn't alter the size.
    if (AudioSettings* audio = AudioRecord(index))
        AssignBit(audio->flags, AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC, on);
}

void CConfigurationData::SetAudioCaptureBufferSize(int index, uint16_t ms)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->captureBufferSize = ms;
}

void CConfigurationData::SetAudioEncryptionMethod(int index, uint8_t method)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->encryptionMethod = method;
}

void CConfigurationData::SetAudioPacketResequencerDepth(int index, uint8_t depth)
{
    if (AudioSettings* audio = AudioRecord(index))
        audio->packetResequencerDepth = depth;
}

// Applies to clients only, so the template index is dropped. The port isn't compared with the old
// one: setting the same port again still raises the marks and asks for a save.
void CConfigurationData::SetRtpAudioPort(int client, uint16_t port)
{
    if (!IsClientIndex(client))
        return;
    m_audioSettings[client].rtpAudioPort = port;
    MarkConfigurationChanged(CHANGE_AUDIO_SETTINGS, client);
    MarkConfigurationChanged(CHANGE_ANY_AUDIO_SETTINGS, 0);
    // This setter schedules the save itself, after a delay, which the other audio setters here
    // leave out.
    ScheduleSave(kConfigurationSaveDelayMs);
}

// Client options: panel layout.

void CConfigurationData::AssignPanelBit(int index, uint8_t PanelClientOptions::*field, uint8_t mask, bool on)
{
    // The member pointer picks which flag byte of the panel record to change, so one helper serves
    // the display, sound, reconnect and behaviour flags. Byte and mask must belong together, as
    // the compiler can't check that.
    if (PanelClientOptions* panel = PanelRecord(index))
        AssignBit(panel->*field, mask, on);
}

void CConfigurationData::AssignSipBit(int index, uint8_t SipClientOptions::*field, uint8_t mask, bool on)
{
    // The SIP counterpart of AssignPanelBit. An index for which SipRecord gives null changes
    // nothing.
    if (SipClientOptions* sip = SipRecord(index))
        AssignBit(sip->*field, mask, on);
}

ClientOptions* CConfigurationData::GetClientOptionsBlock(int index, size_t* length)
{
    ClientOptions* options = nullptr;
    // The panel size is the starting point, and it also stands for video clients, because only the
    // SIP branches below replace it.
    size_t size = kPanelClientOptionsSize;
    // Here the SIP template has an index of its own, because one call can return only one block.
    // The default index gives the panel template, whereas some setters below use it for the SIP
    // template.
    if (index == kSipTemplateIndex) {
        options = &m_sipOptionsTemplate;
        size = kSipClientOptionsSize;
    } else if (index == kDefaultTemplateIndex) {
        options = &m_panelOptionsTemplate;
    } else if (IsClientIndex(index)) {
        options = &m_clientOptions[index];
        // All clients share one record type, so the device type decides how many bytes count. The
        // length can therefore change when a client's device type does.
        if (::IsSipDeviceType(ClientDeviceType(index)))
            size = kSipClientOptionsSize;
    }
    if (options && length)
        *length = size;
    return options;
}

void CConfigurationData::SetShowVoiceActivityIndication(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::displayFlags, PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION, on);
}

void CConfigurationData::SetShowVoiceActivityIndicationOnListensOnly(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::displayFlags, PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION_ON_LISTENS_ONLY, on);
}

void CConfigurationData::SetRingToneDisable(int index, bool on)
{
    // The sense is inverted: passing true sets the bit and turns the ring tone off.
    AssignPanelBit(index, &PanelClientOptions::displayFlags, PANEL_DISPLAY_RING_TONE_DISABLE, on);
}

void CConfigurationData::SetAutomaticPageSwitchOnCallNotification(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::displayFlags, PANEL_DISPLAY_AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION, on);
}

void CConfigurationData::SetGeoMappingDisable(int index, bool on)
{
    PanelClientOptions* panel = PanelRecord(index);
    if (!panel)
        return;
    AssignBit(panel->geoMappingFlags, GEO_MAPPING_FLAG_DISABLE, on);
    // The disable state is kept twice for control panels, in the geo mapping flags and in the
    // display flags, and both must agree. For the template and for other device types only the geo
    // mapping flag is written.
    if (IsClientIndex(index) && IsControlPanelType(ClientDeviceType(index)))
        AssignBit(panel->displayFlags, PANEL_DISPLAY_GEO_MAPPING_DISABLE, on);
}

void CConfigurationData::SetGeoMappingLatitude(int index, double latitude)
{
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->geoMappingLatitude = latitude;
}

void CConfigurationData::SetGeoMappingLongitude(int index, double longitude)
{
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->geoMappingLongitude = longitude;
}

void CConfigurationData::SetHideSelectorLegends(int index, bool on)
{
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->hideSelectorLegends = on;
}

void CConfigurationData::SetHideDisabledSelectors(int index, bool on)
{
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->hideDisabledSelectors = on;
}

void CConfigurationData::SetPlaySelectorActivationMessages(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::soundFlags, PANEL_SOUND_PLAY_SELECTOR_ACTIVATION_MESSAGES, on);
}

bool CConfigurationData::IsPlaySelectorActivationMessages(int index) const
{
    const PanelClientOptions* panel = PanelRecord(index);
    // False means either that the bit is clear or that the index has no panel record.
    return panel && (panel->soundFlags & PANEL_SOUND_PLAY_SELECTOR_ACTIVATION_MESSAGES);
}

void CConfigurationData::SetPlayClientConnectionSounds(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::soundFlags, PANEL_SOUND_PLAY_CLIENT_CONNECTION_SOUNDS, on);
}

void CConfigurationData::SetPlayBatteryStatusMessages(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::soundFlags, PANEL_SOUND_PLAY_BATTERY_STATUS_MESSAGES, on);
}

bool CConfigurationData::IsPlayBatteryStatusMessages(int index) const
{
    const PanelClientOptions* panel = PanelRecord(index);
    return panel && (panel->soundFlags & PANEL_SOUND_PLAY_BATTERY_STATUS_MESSAGES);
}

// The video layout has no voice-activity fields: its bytes there belong to the RTSP port and URI,
// so the voice-activity accessors leave video clients alone.

void CConfigurationData::SetVoiceActivityDetectionTime(int index, uint16_t ms)
{
    // Panel records keep the time twice, as 16 bits and as a byte. The byte is capped, not cut:
    // 300 ms is stored as 300 and 255, where a plain cast would give 44. Both must be written
    // together.
    auto setPanel = [ms](PanelClientOptions& panel) {
        panel.voiceActivityDetectionTime = ms;
        panel.voiceActivityDetectionTimeByte = static_cast<uint8_t>(std::min<uint16_t>(ms, 255));
    };
    // One default applies to both layouts, so the SIP and the panel template are updated together.
    // Missing one would make clients of that layout compare against an old default in
    // GetVoiceActivityDetectionTime.
    if (index == kDefaultTemplateIndex) {
        m_sipOptionsTemplate.sip.voiceActivityDetectionTime = ms;
        setPanel(m_panelOptionsTemplate.panel);
        return;
    }
    if (!IsClientIndex(index))
        return;
    int type = ClientDeviceType(index);
    if (::IsSipDeviceType(type))
        m_clientOptions[index].sip.voiceActivityDetectionTime = ms;
    else if (!IsVideoType(type))
        setPanel(m_clientOptions[index].panel);
}

// Compares with the template of the client's own layout and returns true when they match. A video
// client gives 0 and false, while an index outside the client range gives false and leaves ms
// unchanged.
bool CConfigurationData::GetVoiceActivityDetectionTime(int client, uint16_t& ms) const
{
    if (!IsClientIndex(client))
        return false;
    int type = ClientDeviceType(client);
    if (::IsSipDeviceType(type)) {
        ms = m_clientOptions[client].sip.voiceActivityDetectionTime;
        return ms == m_sipOptionsTemplate.sip.voiceActivityDetectionTime;
    }
    if (IsVideoType(type)) {
        ms = 0;
        return false;
    }
    ms = m_clientOptions[client].panel.voiceActivityDetectionTime;
    return ms == m_panelOptionsTemplate.panel.voiceActivityDetectionTime;
}

void CConfigurationData::SetConnectionTimeout(int index, uint16_t ms)
{
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->connectionTimeout = ms;
}

void CConfigurationData::SetVoiceActivityDetectionOffDelay(int index, uint16_t ms)
{
    // Uses the same split by layout as the detection time, but the panel record has no byte copy
    // of the delay to keep in step.
    if (index == kDefaultTemplateIndex) {
        m_sipOptionsTemplate.sip.voiceActivityDetectionOffDelay = ms;
        m_panelOptionsTemplate.panel.voiceActivityDetectionOffDelay = ms;
        return;
    }
    if (!IsClientIndex(index))
        return;
    int type = ClientDeviceType(index);
    if (::IsSipDeviceType(type))
        m_clientOptions[index].sip.voiceActivityDetectionOffDelay = ms;
    else if (!IsVideoType(type))
        m_clientOptions[index].panel.voiceActivityDetectionOffDelay = ms;
}

void CConfigurationData::SetSplitSelectorCenterZone(int index, bool on)
{
    // This bit lives in the reconnect byte, not among the display flags, so look for it there when
    // reading the record.
    AssignPanelBit(index, &PanelClientOptions::reconnectFlags, PANEL_RECONNECT_SPLIT_SELECTOR_CENTER_ZONE, on);
}

void CConfigurationData::SetRestartInBackground(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::behaviourFlags, PANEL_BEHAVIOUR_RESTART_IN_BACKGROUND, on);
}

void CConfigurationData::SetDisableIntegratedMicrophoneAndSpeaker(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::behaviourFlags, PANEL_BEHAVIOUR_DISABLE_INTEGRATED_MICROPHONE_AND_SPEAKER, on);
}

void CConfigurationData::SetOperateAsBeltpack(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::behaviourFlags, PANEL_BEHAVIOUR_OPERATE_AS_BELTPACK, on);
}

void CConfigurationData::SetAlwaysRestoreTalksOnReconnect(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::reconnectFlags, PANEL_RECONNECT_ALWAYS_RESTORE_TALKS, on);
}

void CConfigurationData::SetAlwaysRestoreListensOnReconnect(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::reconnectFlags, PANEL_RECONNECT_ALWAYS_RESTORE_LISTENS, on);
}

void CConfigurationData::SetActivateTalkSelectorOnCallNotification(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::reconnectFlags, PANEL_RECONNECT_ACTIVATE_TALK_SELECTOR_ON_CALL_NOTIFICATION, on);
}

void CConfigurationData::SetAssignTalkSelectorOnCallNotification(int index, bool on)
{
    AssignPanelBit(index, &PanelClientOptions::reconnectFlags, PANEL_RECONNECT_ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION, on);
}

void CConfigurationData::SetRestoreTalkTimeAfterDisconnect(int index, uint16_t seconds)
{
    // The time is separate from the always-restore bit in the reconnect flags, and setting one
    // leaves the other as it is. The same goes for the listen time.
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->restoreTalkTimeAfterDisconnect = seconds;
}

void CConfigurationData::SetRestoreListenTimeAfterDisconnect(int index, uint16_t seconds)
{
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->restoreListenTimeAfterDisconnect = seconds;
}

void CConfigurationData::SetClientButtonEnabled(int index, int button, bool on)
{
    PanelClientOptions* panel = PanelRecord(index);
    // The range check comes before the shift, so a negative or too large button number never
    // reaches it.
    if (!panel || button < 0 || button >= kPanelButtonCount)
        return;
    uint16_t mask = panel->buttonMask;
    uint16_t bit = static_cast<uint16_t>(1u << button);
    // Each button owns one bit. With mask 0x0001, enabling button 3 gives 0x0009, and disabling
    // button 0 after that gives 0x0008.
    panel->buttonMask = on ? (mask | bit) : (mask & ~bit);
    // Button 0 is also represented by a display flag, so both places change together. The other
    // buttons exist only in the mask.
    if (button == 0)
        AssignBit(panel->displayFlags, PANEL_DISPLAY_PARTY_LINE_ASSIGNMENT_BUTTON, on);
}

void CConfigurationData::SetAdministratorPrivileges(int index, bool on)
{
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->administratorPrivileges = on;
}

void CConfigurationData::SetAutoAnswerRingCount(int index, uint8_t count)
{
    if (PanelClientOptions* panel = PanelRecord(index))
        panel->autoAnswerRingCount = count;
}

// Client options: SIP layout (index -1: the SIP template).

bool CConfigurationData::GetAutoAnswerDelayTime(int client, uint16_t& ms) const
{
    // Cleared first, so every refused call, for a bad index or a device that isn't SIP, hands back
    // 0 with false. A SIP client returns true when its delay equals the template's.
    ms = 0;
    if (!IsClientIndex(client) || !::IsSipDeviceType(ClientDeviceType(client)))
        return false;
    ms = m_clientOptions[client].sip.autoAnswerDelayTime;
    return ms == m_sipOptionsTemplate.sip.autoAnswerDelayTime;
}

void CConfigurationData::SetAutoAnswerDelayTime(int index, uint16_t ms)
{
    // The default index goes straight to the SIP template. For clients the type check matters
    // because the layouts share their bytes, and a SIP delay written to a panel record would
    // overwrite other fields.
    if (index == kDefaultTemplateIndex)
        m_sipOptionsTemplate.sip.autoAnswerDelayTime = ms;
    else if (IsClientIndex(index) && ::IsSipDeviceType(ClientDeviceType(index)))
        m_clientOptions[index].sip.autoAnswerDelayTime = ms;
}

// Activation takes the low half of the byte and deactivation the high half, so either can be set
// without disturbing the other. Activation 1 with deactivation 2 is stored as 0x21.
void CConfigurationData::SetSipInboundSessionActivation(int index, uint8_t mode)
{
    if (SipClientOptions* sip = SipRecord(index))
        AssignNibble(sip->inboundSession, false, mode);
}

void CConfigurationData::SetSipInboundSessionDeactivation(int index, uint8_t mode)
{
    if (SipClientOptions* sip = SipRecord(index))
        AssignNibble(sip->inboundSession, true, mode);
}

void CConfigurationData::SetSipOutboundSessionActivation(int index, uint8_t mode)
{
    if (SipClientOptions* sip = SipRecord(index))
        AssignNibble(sip->outboundSession, false, mode);
}

void CConfigurationData::SetSipOutboundSessionDeactivation(int index, uint8_t mode)
{
    if (SipClientOptions* sip = SipRecord(index))
        AssignNibble(sip->outboundSession, true, mode);
}

bool CConfigurationData::IsSipOutboundActivationOnTalkSelector(int index) const
{
    const SipClientOptions* sip = SipRecord(index);
    // Masks off the deactivation mode before comparing, so 0x32 still counts as activation mode 2.
    // An index without a SIP record gives false.
    return sip && (sip->outboundSession & 0x0F) == 2;
}

bool CConfigurationData::IsSipInboundActivationOnCallReceived(int index) const
{
    const SipClientOptions* sip = SipRecord(index);
    return sip && (sip->inboundSession & 0x0F) == 1;
}

bool CConfigurationData::IsSipInboundActivationDisabled(int index) const
{
    const SipClientOptions* sip = SipRecord(index);
    // A missing SIP record gives false too, so false here doesn't prove that inbound activation is
    // enabled.
    return sip && (sip->inboundSession & 0x0F) == 0;
}

void CConfigurationData::SetSipAutomaticDialSequence(int index, std::string_view digits)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->automaticDialSequence.Set(digits);
}

void CConfigurationData::SetSipSendSdpWithInviteRequest(int index, bool on)
{
    AssignSipBit(index, &SipClientOptions::sipFlags, SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST, on);
}

void CConfigurationData::SetSipUseSdpForRtpDestination(int index, bool on)
{
    AssignSipBit(index, &SipClientOptions::sipFlags, SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION, on);
}

void CConfigurationData::SetSipUsePhoneNumberAsCallerId(int index, bool on)
{
    AssignSipBit(index, &SipClientOptions::sipFlags, SIP_FLAG_USE_PHONE_NUMBER_AS_CALLER_ID, on);
}

void CConfigurationData::SetSipUseRtpPacketsForVoiceActivityDetection(int index, bool on)
{
    AssignSipBit(index, &SipClientOptions::sipFlags, SIP_FLAG_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION, on);
}

void CConfigurationData::SetUse16KhzForG722Timestamp(int index, bool on)
{
    AssignSipBit(index, &SipClientOptions::sipFlags, SIP_FLAG_USE_16KHZ_FOR_G722_TIMESTAMP, on);
}

void CConfigurationData::SetVoiceActivityLogging(int index, bool on)
{
    AssignSipBit(index, &SipClientOptions::sipFlags, SIP_FLAG_VOICE_ACTIVITY_LOGGING, on);
}

void CConfigurationData::SetInternalSipClientUserNamePrefix(int index, uint8_t prefix)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->userNamePrefix = prefix;
}

void CConfigurationData::SetSipRegistrationExpirationTime(int index, uint16_t seconds)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->registrationExpirationTime = seconds;
}

void CConfigurationData::SetSipSessionExpirationTime(int index, uint16_t seconds)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->sessionExpirationTime = seconds;
}

void CConfigurationData::SetRtpTimeout(int index, uint16_t seconds)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->rtpTimeout = seconds;
}

void CConfigurationData::SetRtpKeepAliveMethod(int index, uint8_t method)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->rtpKeepAliveMethod = method;
}

void CConfigurationData::SetRtpKeepAlivePayloadType(int index, uint8_t payloadType)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->rtpKeepAlivePayloadType = payloadType;
}

void CConfigurationData::SetSipTransportProtocol(int index, uint8_t protocol)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->transportProtocol = protocol;
}

void CConfigurationData::SetRingToneFileName(int index, std::u16string_view name)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->ringToneFileName.Set(name);
}

void CConfigurationData::SetAnswerSoundFileName(int index, std::u16string_view name)
{
    if (SipClientOptions* sip = SipRecord(index))
        sip->answerSoundFileName.Set(name);
}

// SIP and video options of one device.

void CConfigurationData::SetSipTargetUserName(int client, std::string_view name)
{
    // The device type isn't tested here. Call this and the similar setters below only for a client
    // whose record uses these fields, since other layouts give the same bytes another meaning.
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->sip.targetUserName.Set(name);
}

void CConfigurationData::SetSipTargetHost(int client, int which, std::string_view host)
{
    ClientOptions* options = ClientOptionsRecord(client);
    if (!options)
        return;
    // 0 selects the primary host and 1 the secondary. Other values change nothing.
    if (which == 0)
        options->sip.targetPrimaryHost.Set(host);
    else if (which == 1)
        options->sip.targetSecondaryHost.Set(host);
}

void CConfigurationData::SetSipServerIpAddress(int client, uint32_t address)
{
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->sip.sipServerAddress = address;
}

void CConfigurationData::SetSipServerPort(int client, uint16_t port)
{
    // The same bytes hold the RTSP-over-HTTP port of an RTSP video source.
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->sip.sipServerPort = port;
}

void CConfigurationData::SetStunServerIpAddress(int client, uint32_t address)
{
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->sip.stunServerAddress = address;
}

void CConfigurationData::SetStunServerPort(int client, uint16_t port)
{
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->sip.stunServerPort = port;
}

void CConfigurationData::SetAutoAnswerAccessCode(int client, std::string_view code)
{
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->sip.autoAnswerAccessCode.Set(code);
}

void CConfigurationData::SetDigitToSendOnInterfaceActivation(int client, uint8_t digit)
{
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->sip.digitOnInterfaceActivation = digit;
}

void CConfigurationData::SetDigitToSendOnInterfaceDeactivation(int client, uint8_t digit)
{
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->sip.digitOnInterfaceDeactivation = digit;
}

void CConfigurationData::SetRtspStreamingMethod(int client, uint8_t method)
{
    int type = ClientDeviceType(client);
    // A negative type ends the call before the client number is used as an array index, so this is
    // the range check as well.
    if (type < 0)
        return;
    // Compares with one exact type instead of using IsVideoType. Every other type with a valid
    // number has the method written to the panel view of the record.
    if (type == kRtspVideoSourceType)
        m_clientOptions[client].video.rtspStreamingMethod = method;
    else
        m_clientOptions[client].panel.rtspStreamingMethod = method;
}

void CConfigurationData::SetRtspUri(int client, std::string_view uri)
{
    // Writes through the video view. In a panel record the voice-activity fields lie where the URI
    // goes, so the client should be a video source.
    if (ClientOptions* options = ClientOptionsRecord(client))
        options->video.rtspUri.Set(uri);
}
