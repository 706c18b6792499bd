// The keys of a client's audio settings, options and selector list. A client's section carries only
// what sets the client apart from its template; the client-defaults section carries the templates
// whole.

#include "hallisto/config/configurationdatafile.h"

#include "hallisto/config/configurationkeywords.h"

#include <algorithm>
#include <cstring>

namespace {

// Rows handed to OptionKey, which supplies the key text. The panel buttons take consecutive rows
// from 3 and the next named row is 10, so there is room for seven buttons (rows 3 to 9) before
// they would run into the sound options.
constexpr int kOptionRowAutoAnswerAccessCode = 0;
constexpr int kOptionRowDigitOnActivation = 1;
constexpr int kOptionRowDigitOnDeactivation = 2;
constexpr int kOptionRowFirstPanelButton = 3;
constexpr int kOptionRowPlaySelectorActivationMessages = 10;
constexpr int kOptionRowPlayClientConnectionSounds = 11;
constexpr int kOptionRowPlayBatteryStatusMessages = 12;

// The one streaming method for which WriteVideoSourceOptions also writes a port.
constexpr uint8_t kRtspAndRtpOverHttp = 2;
// The one activation mode whose value names a label after the mode word.
constexpr uint8_t kSelectorActivationOnOtherClientDisconnect = 1;
// Limits each suffix by itself, not the finished selector value.
constexpr size_t kMaxSuffixChars = 30;
// Limits the whole activation value, mode word and label section together.
constexpr size_t kMaxSelectorActivationChars = 255;

/** Layout entries of a selector list, by their mode. */
const char* LayoutEntryName(uint8_t mode)
{
    // Mode 3 and anything above 4 have no name. The null result makes WriteSelectorEntry leave the
    // entry out.
    switch (mode) {
    case 0: return "_spacer_";
    case 1: return "_row.break_";
    case 2: return "_page.break_";
    case 4: return "_call.notification_";
    default: return nullptr;
    }
}

bool Bit(uint8_t byte, uint8_t mask)
{
    return (byte & mask) != 0;
}

// The SIP session bytes pack two choices: activation in the low nibble, deactivation in the high
// one. 0x21 gives 1 here and 2 from HighNibble.
uint8_t LowNibble(uint8_t byte)
{
    return byte & 0x0F;
}

uint8_t HighNibble(uint8_t byte)
{
    return byte >> 4;
}

/** A selector value as it is built: the section name and its suffixes. */
using SelectorValue = fmt::basic_memory_buffer<char, 256>;

void AppendSuffix(SelectorValue& value, std::string_view suffix)
{
    // substr on a view copies nothing and accepts a suffix shorter than the limit. The longest
    // text passed in this file has 20 characters, so the cut takes effect only if a longer one is
    // added.
    suffix = suffix.substr(0, kMaxSuffixChars);
    value.append(suffix.data(), suffix.data() + suffix.size());
}

/** ", HOT_KEY=" and the entry's bytes 4 and 5: the key code and, in bits 8-10, the modifier bits. */
void AppendHotKeySuffix(SelectorValue& value, const SelectorAssignment& entry)
{
    // Key code 0x41 with modifier bits 0x03 becomes 0x341. Without modifiers the padding to three
    // digits gives 0x041.
    const unsigned hotKey = entry.hotKey | (unsigned(entry.hotKeyModifiers) << 8);
    AppendSuffix(value, FormatText(", HOT_KEY=0x%03x", hotKey));
}

/**
 * True when a control panel's list is what the reader gives a panel whose section has no list of
 * its own: the default list, header and entries in use.
 */
bool HoldsDefaultList(const SelectorAssignments& list, const SelectorAssignments& defaults)
{
    // The clamp keeps memcmp inside the entries array when the stored count is out of range.
    // Taking the count from one list is enough, because the comparison below is reached only when
    // both counts are equal.
    const int count = std::clamp<int>(list.entryCount, 0, kMaxSelectorAssignments);
    // Of the list flags only the latch bit is compared, so a difference in another bit does not
    // make the list count as changed. Entries are compared as raw bytes, and a difference in any
    // byte of a used entry is enough to have the list written.
    return list.entryCount == defaults.entryCount && list.selectorsPerRow == defaults.selectorsPerRow
           && list.splitScreenPosition == defaults.splitScreenPosition
           && Bit(list.flags, SELECTOR_LIST_FLAG_LATCH_DISABLE) == Bit(defaults.flags, SELECTOR_LIST_FLAG_LATCH_DISABLE)
           && std::memcmp(list.entries, defaults.entries, count * sizeof(SelectorAssignment)) == 0;
}

}  // namespace

// Writes the audio keys of one client, or of the template when the index is kDefaultTemplateIndex.
// Most keys follow one pattern: compare the record with m_audioSettingsTemplate and write the key
// only if they differ. With a template sample rate of 16000, a client at 16000 gets no line and a
// client at 8000 does. An index without a record writes nothing.
void CConfigurationDataFile::WriteAudioSettings(int index)
{
    const AudioSettings* found = AudioRecord(index);
    if (!found)
        return;
    const AudioSettings a = *found;
    const AudioSettings& t = m_audioSettingsTemplate;
    const bool all = index == kDefaultTemplateIndex;
    // The JSON form carries every compared key.
    const bool every = all || JsonObject();

    // The JSON form carries the codec number as text, so codec 3 becomes the string 3. The text
    // form carries it as a plain number and leaves it out when it equals the template's.
    if (JsonObject())
        WriteStringValue("AUDIO_CODEC", std::string_view(FormatText("%d", a.audioCodec)));
    else if (every || a.audioCodec != t.audioCodec)
        WriteIntValue("AUDIO_CODEC", a.audioCodec);
    if (every || a.encodeSampleRate != t.encodeSampleRate)
        WriteUnsignedShortValue("AUDIO_ENCODE_SAMPLE_RATE_IN_HZ", a.encodeSampleRate);
    if (every || a.encodingComplexity != t.encodingComplexity)
        WriteShortValue("AUDIO_ENCODING_COMPLEXITY", a.encodingComplexity);
    if (every || a.encodingQuality != t.encodingQuality)
        WriteShortValue("AUDIO_ENCODING_QUALITY", a.encodingQuality);
    if (every || a.silenceSuppressionTime != t.silenceSuppressionTime)
        WriteUnsignedShortValue("SILENCE_SUPPRESSION_TIME_IN_MS", a.silenceSuppressionTime);
    if (every || a.framesPerPacket != t.framesPerPacket)
        WriteIntValue("AUDIO_FRAMES_PER_PACKET", a.framesPerPacket);
    if (every || a.agcEnable != t.agcEnable)
        WriteOnOffValue("AUDIO_AGC_ENABLE", a.agcEnable != 0);
    if (every || a.agcThreshold != t.agcThreshold)
        WriteShortValue("AUDIO_AGC_THRESHOLD", a.agcThreshold);
    // The cast hands the step on as an unsigned byte: -3 goes out as 253.
    if (every || a.inputLevelGainStep != t.inputLevelGainStep)
        WriteShortValue("AUDIO_INPUT_LEVEL_GAIN_STEP", static_cast<uint8_t>(a.inputLevelGainStep));
    // Starts at 0 so that a defined value is written even if the call below leaves it alone.
    int8_t outputGainStep = 0;
    // The call must stay on the left of the || because it also fills outputGainStep. With the
    // operands swapped, a full write would skip the call and put out 0. For a client in the text
    // form, a true result means that no line is written.
    if (!GetClientOutputGainStep(index, outputGainStep) || every)
        WriteShortValue("AUDIO_OUTPUT_LEVEL_GAIN_STEP", static_cast<uint8_t>(outputGainStep));
    if (every || a.variableBitRate != t.variableBitRate)
        WriteOnOffValue("AUDIO_VARIABLE_BIT_RATE", a.variableBitRate != 0);
    if (every || a.jitterBufferSize != t.jitterBufferSize)
        WriteUnsignedShortValue("AUDIO_JITTER_BUFFER_SIZE_IN_MS", a.jitterBufferSize);
    // Only this bit of the flags is compared, so a difference in another bit does not bring the
    // key into the file.
    const bool automaticJitter = Bit(a.flags, AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC);
    if (every || automaticJitter != Bit(t.flags, AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC))
        WriteOnOffValue("AUDIO_JITTER_BUFFER_SIZE_AUTOMATIC", automaticJitter);
    if (every || a.captureBufferSize != t.captureBufferSize)
        WriteUnsignedShortValue("AUDIO_CAPTURE_BUFFER_SIZE_IN_MS", a.captureBufferSize);
    if (every || a.packetResequencerDepth != t.packetResequencerDepth)
        WriteIntValue("AUDIO_PACKET_RESEQUENCER_DEPTH", a.packetResequencerDepth);
    if (every || a.echoCancellation != t.echoCancellation)
        WriteOnOffValue("AUDIO_ECHO_CANCELLATION", a.echoCancellation != 0);
    if (every || a.echoCancellationTailLength != t.echoCancellationTailLength)
        WriteUnsignedShortValue("AUDIO_ECHO_CANCELLATION_TAIL_LENGTH", a.echoCancellationTailLength);
    if (every || a.speakerDimReductionStep != t.speakerDimReductionStep)
        WriteShortValue("SPEAKER_DIM_REDUCTION_STEP", a.speakerDimReductionStep);
    // The method is compared as a number and written as a word from the list.
    if (every || a.encryptionMethod != t.encryptionMethod)
        WriteWordValue("AUDIO_ENCRYPTION_METHOD", kEncryptionMethodWords, a.encryptionMethod);
    // This port belongs to a single client, so it is neither compared with the template nor
    // written for it. Port 0 is left out in the JSON form too, unlike the compared keys above.
    if (!all && a.rtpAudioPort != 0)
        WriteUnsignedShortValue("IP_PORT_FOR_RTP_AUDIO", a.rtpAudioPort);
}

// Chooses the option keys by device type, because the layout of a client's option record depends
// on it. The template has no single type and gets both the panel and the SIP keys; the detection
// time keys are written by both of those writers.
void CConfigurationDataFile::WriteClientOptions(int index)
{
    if (index == kDefaultTemplateIndex) {
        WritePanelOptions(index);
        WriteSipOptions(index);
        return;
    }
    const int deviceType = ClientDeviceType(index);
    if (deviceType == kVideoStreamingUriType)
        return;   // its RTSP_URI stands with the client keys
    // Types that are neither an RTSP source nor SIP fall through to the panel keys, so a new
    // device type ends up there unless it gets a branch of its own.
    if (deviceType == kRtspVideoSourceType)
        WriteVideoSourceOptions(index);
    else if (IsSipDeviceType(deviceType))
        WriteSipOptions(index);
    else
        WritePanelOptions(index);
}

// Writes the panel keys through small lambdas that share one rule: write when everything is wanted
// or when the value differs from the panel template. Flags and byte switches are passed as
// pointers to members, so that the same field is read from the client and from the template.
void CConfigurationDataFile::WritePanelOptions(int index)
{
    const PanelClientOptions* found = PanelRecord(index);
    if (!found)
        return;
    const PanelClientOptions& p = *found;
    const PanelClientOptions& t = m_panelOptionsTemplate.panel;
    const bool all = index == kDefaultTemplateIndex;
    // The JSON form carries every compared key but the three sound flags.
    const bool every = all || JsonObject();
    // Compares a single bit, not the whole byte. With client flags 0x05 and template flags 0x04,
    // mask 0x01 differs and is written as on, while mask 0x04 is equal and left out unless always
    // is set.
    auto writeComparedFlag = [&](bool always, const char* key, uint8_t PanelClientOptions::*field, uint8_t mask) {
        const bool on = Bit(p.*field, mask);
        if (always || on != Bit(t.*field, mask))
            WriteOnOffValue(key, on);
    };
    auto writeFlag = [&](const char* key, uint8_t PanelClientOptions::*field, uint8_t mask) {
        writeComparedFlag(every, key, field, mask);
    };
    // Passes all instead of every, so in the JSON form too a client's sound flag appears only
    // where it differs from the template.
    auto writeSoundFlag = [&](int optionRow, uint8_t mask) {
        writeComparedFlag(all, OptionKey(optionRow), &PanelClientOptions::soundFlags, mask);
    };
    // Compares the stored bytes, not their meaning as on or off: 1 against 2 counts as a
    // difference and is written as on.
    auto writeByteFlag = [&](const char* key, uint8_t PanelClientOptions::*field) {
        if (every || p.*field != t.*field)
            WriteOnOffValue(key, p.*field != 0);
    };
    auto writeNumber = [&](const char* key, uint16_t value, uint16_t templateValue) {
        if (every || value != templateValue)
            WriteUnsignedShortValue(key, value);
    };
    auto writeCoordinate = [&](const char* key, double value, double templateValue) {
        // Unequal, or not a number on either side.
        if (every || !(value == templateValue))
            WriteDoubleValue(key, value);
    };

    writeByteFlag("HIDE_DISABLED_SELECTORS", &PanelClientOptions::hideDisabledSelectors);
    writeByteFlag("HIDE_SELECTOR_LEGENDS", &PanelClientOptions::hideSelectorLegends);
    writeFlag("SHOW_VOICE_ACTIVITY_INDICATION", &PanelClientOptions::displayFlags,
              PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION);
    writeFlag("SHOW_VOICE_ACTIVITY_INDICATION_ON_LISTENS_ONLY", &PanelClientOptions::displayFlags,
              PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION_ON_LISTENS_ONLY);
    writeFlag("SPLIT_SELECTOR_CENTER_ZONE", &PanelClientOptions::reconnectFlags, PANEL_RECONNECT_SPLIT_SELECTOR_CENTER_ZONE);
    writeFlag("RING_TONE_DISABLE", &PanelClientOptions::displayFlags, PANEL_DISPLAY_RING_TONE_DISABLE);
    writeFlag("GEO_MAPPING_DISABLE", &PanelClientOptions::geoMappingFlags, GEO_MAPPING_FLAG_DISABLE);
    writeCoordinate("GEO_MAPPING_LATITUDE", p.geoMappingLatitude, t.geoMappingLatitude);
    writeCoordinate("GEO_MAPPING_LONGITUDE", p.geoMappingLongitude, t.geoMappingLongitude);
    // A shown button is always written. A hidden one is written only where the template shows it:
    // the reader starts a client from the template, so leaving it out would show it again.
    const uint16_t buttons = p.buttonMask;
    const uint16_t templateButtons = t.buttonMask;
    // With client buttons 0x05 and template buttons 0x06, the text form writes button 0 as on,
    // button 1 as off because the template shows it, and button 2 as on although the template
    // agrees. Button 3, hidden in both, gets no line. For the template itself the text form lists
    // just the shown buttons; the JSON form lists shown and hidden ones alike.
    for (int button = 0; button < kPanelButtonCount; ++button) {
        const bool shown = buttons & (1u << button);
        if (shown || JsonObject() || (!all && (templateButtons & (1u << button))))
            WriteOnOffValue(OptionKey(kOptionRowFirstPanelButton + button), shown);
    }
    writeFlag("AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION", &PanelClientOptions::displayFlags,
              PANEL_DISPLAY_AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION);
    // The order of these calls is the order of the keys in the output. The row chooses the key and
    // the mask chooses the bit, so the two must be changed together.
    writeSoundFlag(kOptionRowPlaySelectorActivationMessages, PANEL_SOUND_PLAY_SELECTOR_ACTIVATION_MESSAGES);
    writeSoundFlag(kOptionRowPlayClientConnectionSounds, PANEL_SOUND_PLAY_CLIENT_CONNECTION_SOUNDS);
    writeSoundFlag(kOptionRowPlayBatteryStatusMessages, PANEL_SOUND_PLAY_BATTERY_STATUS_MESSAGES);
    writeFlag("RESTART_IN_BACKGROUND", &PanelClientOptions::behaviourFlags, PANEL_BEHAVIOUR_RESTART_IN_BACKGROUND);
    writeFlag("OPERATE_AS_BELTPACK", &PanelClientOptions::behaviourFlags, PANEL_BEHAVIOUR_OPERATE_AS_BELTPACK);
    writeFlag("DISABLE_INTEGRATED_MICROPHONE_AND_SPEAKER", &PanelClientOptions::behaviourFlags,
              PANEL_BEHAVIOUR_DISABLE_INTEGRATED_MICROPHONE_AND_SPEAKER);
    writeNumber("VOICE_ACTIVITY_DETECTION_TIME_IN_MS", p.voiceActivityDetectionTime, t.voiceActivityDetectionTime);
    writeNumber("VOICE_ACTIVITY_DETECTION_OFF_DELAY_TIME_IN_MS", p.voiceActivityDetectionOffDelay,
                t.voiceActivityDetectionOffDelay);
    writeNumber("CONNECTION_TIMEOUT_IN_MS", p.connectionTimeout, t.connectionTimeout);
    writeFlag("ALWAYS_RESTORE_TALKS_ON_RECONNECT", &PanelClientOptions::reconnectFlags, PANEL_RECONNECT_ALWAYS_RESTORE_TALKS);
    writeFlag("ALWAYS_RESTORE_LISTENS_ON_RECONNECT", &PanelClientOptions::reconnectFlags,
              PANEL_RECONNECT_ALWAYS_RESTORE_LISTENS);
    writeNumber("RESTORE_TALK_TIME_AFTER_DISCONNECT", p.restoreTalkTimeAfterDisconnect, t.restoreTalkTimeAfterDisconnect);
    writeNumber("RESTORE_LISTEN_TIME_AFTER_DISCONNECT", p.restoreListenTimeAfterDisconnect,
                t.restoreListenTimeAfterDisconnect);
    writeFlag("ACTIVATE_TALK_SELECTOR_ON_CALL_NOTIFICATION", &PanelClientOptions::reconnectFlags,
              PANEL_RECONNECT_ACTIVATE_TALK_SELECTOR_ON_CALL_NOTIFICATION);
    writeFlag("ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION", &PanelClientOptions::reconnectFlags,
              PANEL_RECONNECT_ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION);
    writeByteFlag("ADMINISTRATOR_PRIVELEGES", &PanelClientOptions::administratorPrivileges);
    if (every || p.autoAnswerRingCount != t.autoAnswerRingCount)
        WriteIntValue("AUTO_ANSWER_RING_COUNT", p.autoAnswerRingCount);
}

// Writes two kinds of SIP keys. Session behaviour, flags and timers are compared with the SIP
// template and written for the template as well. Names, servers, sound files, the access code and
// the digits belong to one client: they are never written for the template, and when unset they
// are left out even in the JSON form. The dial sequence is a case of its own, since both the
// client and the template can hold one.
void CConfigurationDataFile::WriteSipOptions(int index)
{
    const SipClientOptions* found = SipRecord(index);
    if (!found)
        return;
    const SipClientOptions& s = *found;
    const SipClientOptions& t = m_sipOptionsTemplate.sip;
    const bool all = index == kDefaultTemplateIndex;
    const bool client = !all;
    const bool every = all || JsonObject();
    auto writeFlag = [&](const char* key, uint8_t mask) {
        const bool on = Bit(s.sipFlags, mask);
        if (every || on != Bit(t.sipFlags, mask))
            WriteOnOffValue(key, on);
    };
    auto writeNumber = [&](const char* key, uint16_t value, uint16_t templateValue) {
        if (every || value != templateValue)
            WriteUnsignedShortValue(key, value);
    };
    auto writeWord = [&](const char* key, const KeywordList& words, uint8_t value, uint8_t templateValue) {
        if (every || value != templateValue)
            WriteWordValue(key, words, value);
    };
    // There is no comparison with the template here: a client's text is written whenever it is not
    // empty.
    auto writeClientText = [&](const char* key, std::string_view text) {
        if (client && !text.empty())
            WriteNarrowStringValue(key, text, true);
    };
    // The address decides for both keys. Without one the port is left out as well, even if a port
    // is stored; with one, a port of 0 is replaced by the default, so the pair is complete.
    auto writeServer = [&](const char* addressKey, uint32_t address, const char* portKey, uint16_t port,
                           uint16_t defaultPort) {
        if (client && address != 0) {
            WriteAddressValue(addressKey, address);
            WriteUnsignedShortValue(portKey, port != 0 ? port : defaultPort);
        }
    };
    auto writeSoundFile = [&](const char* key, const FixedText16<21>& name) {
        if (client && !name.IsEmpty())
            WriteStringValue(key, name.Get(), true);
    };
    // A zero byte means that no digit is set.
    auto writeDigit = [&](int optionRow, uint8_t digit) {
        if (client && digit != 0)
            WriteCharValue(OptionKey(optionRow), digit);
    };

    // Each half of a session byte is compared by itself. With client 0x21 and template 0x11 the
    // activation halves are both 1 and give no line, while the deactivation halves, 2 against 1,
    // do.
    writeWord("SIP_INBOUND_SESSION_ACTIVATION", kSipInboundActivationWords, LowNibble(s.inboundSession),
              LowNibble(t.inboundSession));
    writeWord("SIP_INBOUND_SESSION_DEACTIVATION", kSipDeactivationWords, HighNibble(s.inboundSession),
              HighNibble(t.inboundSession));
    writeWord("SIP_OUTBOUND_SESSION_ACTIVATION", kSipOutboundActivationWords, LowNibble(s.outboundSession),
              LowNibble(t.outboundSession));
    writeWord("SIP_OUTBOUND_SESSION_DEACTIVATION", kSipDeactivationWords, HighNibble(s.outboundSession),
              HighNibble(t.outboundSession));
    // An empty sequence is written ("") where the template has one, which the reader would keep otherwise.
    if (!s.automaticDialSequence.IsEmpty() || (!all && !t.automaticDialSequence.IsEmpty()))
        WriteNarrowStringValue("SIP_AUTOMATIC_DIAL_SEQUENCE", s.automaticDialSequence.View(), true);
    writeFlag("SIP_SEND_SDP_WITH_INVITE_REQUEST", SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST);
    writeFlag("SIP_USE_SDP_FOR_RTP_DESTINATION", SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION);
    writeFlag("SIP_USE_PHONE_NUMBER_AS_CALLER_ID", SIP_FLAG_USE_PHONE_NUMBER_AS_CALLER_ID);
    writeFlag("SIP_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION", SIP_FLAG_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION);
    writeFlag("VOICE_ACTIVITY_LOGGING", SIP_FLAG_VOICE_ACTIVITY_LOGGING);
    // The defaults section carries the panel template's detection times, which the reader gives both templates.
    const PanelClientOptions& panelTemplate = m_panelOptionsTemplate.panel;
    // For the template the value comes from the panel template and is written without regard to
    // the comparison, since every is true then. For a client the comparison is with the SIP
    // template's own time.
    writeNumber("VOICE_ACTIVITY_DETECTION_TIME_IN_MS",
                all ? panelTemplate.voiceActivityDetectionTime : s.voiceActivityDetectionTime,
                t.voiceActivityDetectionTime);
    writeNumber("VOICE_ACTIVITY_DETECTION_OFF_DELAY_TIME_IN_MS",
                all ? panelTemplate.voiceActivityDetectionOffDelay : s.voiceActivityDetectionOffDelay,
                t.voiceActivityDetectionOffDelay);
    writeNumber("AUTO_ANSWER_DELAY_TIME_IN_MS", s.autoAnswerDelayTime, t.autoAnswerDelayTime);
    writeClientText("SIP_TARGET_USER_NAME", s.targetUserName.View());
    writeClientText("SIP_TARGET_PRIMARY_HOST", s.targetPrimaryHost.View());
    writeClientText("SIP_TARGET_SECONDARY_HOST", s.targetSecondaryHost.View());
    // 5060 and 3478 are the standard ports of SIP and STUN. They are written in place of a stored
    // 0, so the file shows the port explicitly.
    writeServer("IP_ADDRESS_FOR_SIP_SERVER", s.sipServerAddress, "IP_PORT_FOR_SIP_SERVER", s.sipServerPort, 5060);
    writeServer("IP_ADDRESS_FOR_STUN_SERVER", s.stunServerAddress, "IP_PORT_FOR_STUN_SERVER", s.stunServerPort, 3478);
    writeSoundFile("RING_TONE_FILE_NAME", s.ringToneFileName);
    writeSoundFile("ANSWER_SOUND_FILE_NAME", s.answerSoundFileName);
    writeFlag("USE_16KHZ_FOR_G722_TIMESTAMP", SIP_FLAG_USE_16KHZ_FOR_G722_TIMESTAMP);
    if (every || s.userNamePrefix != t.userNamePrefix)
        WriteCharValue("INTERNAL_SIP_CLIENT_USER_NAME_PREFIX", s.userNamePrefix);
    writeNumber("SIP_REGISTRATION_EXPIRATION_TIME_IN_SECONDS", s.registrationExpirationTime, t.registrationExpirationTime);
    writeNumber("SIP_SESSION_EXPIRATION_TIME_IN_SECONDS", s.sessionExpirationTime, t.sessionExpirationTime);
    writeNumber("RTP_TIMEOUT_IN_SECONDS", s.rtpTimeout, t.rtpTimeout);
    writeWord("RTP_KEEP_ALIVE_METHOD", kRtpKeepAliveMethodWords, s.rtpKeepAliveMethod, t.rtpKeepAliveMethod);
    if (every || s.rtpKeepAlivePayloadType != t.rtpKeepAlivePayloadType)
        WriteIntValue("RTP_KEEP_ALIVE_PAYLOAD_TYPE", s.rtpKeepAlivePayloadType);
    writeWord("SIP_TRANSPORT_PROTOCOL", kSipTransportProtocolWords, s.transportProtocol, t.transportProtocol);
    // Client only and never compared. The key text comes from the option rows, as it does for the
    // two digits below.
    if (client && !s.autoAnswerAccessCode.IsEmpty())
        WriteNarrowStringValue(OptionKey(kOptionRowAutoAnswerAccessCode), s.autoAnswerAccessCode.View());
    writeDigit(kOptionRowDigitOnActivation, s.digitOnInterfaceActivation);
    writeDigit(kOptionRowDigitOnDeactivation, s.digitOnInterfaceDeactivation);
}

// Writes the stream settings of an RTSP video source. Nothing is compared with a template, so the
// streaming method is written each time, whatever its value. WriteClientOptions handles the
// template index before it gets here.
void CConfigurationDataFile::WriteVideoSourceOptions(int client)
{
    const ClientOptions* options = ClientOptionsRecord(client);
    if (!options)
        return;
    const VideoClientOptions& video = options->video;
    WriteWordValue("RTSP_STREAMING_METHOD", kRtspStreamingMethodWords, video.rtspStreamingMethod);
    // The port is written for this method alone; with another method a stored port does not reach
    // the file. A stored 0 is written as 8080.
    if (video.rtspStreamingMethod == kRtspAndRtpOverHttp) {
        const uint16_t port = video.rtspOverHttpPort;
        WriteUnsignedShortValue("IP_PORT_FOR_RTSP_AND_RTP_OVER_HTTP", port != 0 ? port : 8080);
    }
    if (!video.rtspUri.IsEmpty())
        WriteNarrowStringValue("RTSP_URI", video.rtspUri.View(), true);
}

// Writes the activation rule, then the list-wide settings, then the entries. The activation rule
// has to come before the test for the default list, because that test ends the method early.
void CConfigurationDataFile::WriteSelectorAssignments(int index)
{
    const SelectorAssignments* list = SelectorListRecord(index);
    if (!list)
        return;
    const SelectorAssignments& defaults = m_defaultSelectorAssignments;
    const bool all = index == kDefaultTemplateIndex;
    // The template is no client, so its type is not looked up; -1 takes the place of a device type
    // in the checks that follow.
    const int deviceType = all ? -1 : ClientDeviceType(index);
    const bool controlPanel = IsControlPanelType(deviceType);

    const bool activatedByEvents = IsDeviceInterfaceType(deviceType) || IsSipDeviceType(deviceType);
    // For a client, activation is written only for device interfaces and SIP types. The JSON form
    // includes it for them even when the mode equals the default.
    if (all || (activatedByEvents && (JsonObject() || list->selectorActivation != defaults.selectorActivation)))
        WriteSelectorActivation(*list);
    // Only a panel reads the default list back for a section without selectors; every other
    // client, and a panel whose list differs in any way, is given its own list, even an empty one.
    if (controlPanel && HoldsDefaultList(*list, defaults))
        return;
    // Clients that are neither a panel nor the template get no list-wide keys and go straight on
    // to their entries.
    if (all) {
        WriteShortValue("SELECTORS_PER_ROW", list->selectorsPerRow);
        WriteOnOffValue("DEFAULT_SELECTOR_ASSIGNMENTS_TO_LATCH_DISABLE", Bit(list->flags, SELECTOR_LIST_FLAG_LATCH_DISABLE));
    } else if (controlPanel) {
        WriteShortValue("SELECTORS_PER_ROW", list->selectorsPerRow);
        if (Bit(list->flags, SELECTOR_LIST_FLAG_LATCH_DISABLE))
            WriteOnOffValue("DEFAULT_SELECTOR_ASSIGNMENTS_TO_LATCH_DISABLE", true);
    }
    // The JSON form takes the whole list in one call. The loop below, with its marker line, serves
    // the text form alone.
    if (JsonObject()) {
        WriteJsonSelectors(*list);
        return;
    }
    // A negative count is treated as an empty list and a count above the maximum as a full one, so
    // the loop stays inside the array.
    const int count = std::clamp<int>(list->entryCount, 0, kMaxSelectorAssignments);
    // 0 means no split, so a marker cannot stand before the first entry. With three entries, a
    // split at 2 puts the marker between the second and the third, a split at 3 puts it after the
    // last, and a split at 5 gives none.
    const int splitScreenPosition = list->splitScreenPosition;
    // A split after the last entry is a marker line of its own too: position `count` writes it.
    for (int position = 0; position <= count; ++position) {
        // The marker must be written before the entry at the same position; in the other order the
        // split would move down by one entry.
        if (splitScreenPosition != 0 && splitScreenPosition == position)
            WriteStringValue("SELECTOR", std::string_view("_split.screen_"));
        if (position < count)
            WriteSelectorEntry(list->entries[position]);
    }
}

// Turns the activation mode into its word and, for one mode, adds the section name of the
// activation label. A mode without a word writes no key at all.
void CConfigurationDataFile::WriteSelectorActivation(const SelectorAssignments& list)
{
    const uint8_t mode = list.selectorActivation;
    const char* word = kSelectorActivationWords.Word(mode);
    if (!word)
        return;
    if (mode != kSelectorActivationOnOtherClientDisconnect) {
        WriteStringValue("SELECTOR_ACTIVATION", std::string_view(word));
        return;
    }
    // The value is the mode word, a comma and a space, then the section name, so the label is the
    // part that is shortened when the limit below applies.
    std::string value = FormatText("%s, %s", word, LabelSectionName(list.activationLabel));
    value.resize(std::min(value.size(), kMaxSelectorActivationChars));
    WriteStringValue("SELECTOR_ACTIVATION", std::string_view(value));
}

// Builds one line of the selector list: the section name of a label or the name of a layout entry,
// followed by suffixes in a fixed order. The talk or listen mode goes into the key, not into the
// value.
void CConfigurationDataFile::WriteSelectorEntry(const SelectorAssignment& entry)
{
    SelectorValue value;
    // Label -1 marks a layout entry, and mode is then read differently: it names the kind of
    // layout entry instead of talk or listen. This branch must therefore return before the key is
    // chosen by mode.
    if (entry.label == -1) {
        const char* name = LayoutEntryName(entry.mode);
        // An entry with an unknown layout mode leaves no line, so the entries after it move up by
        // one in the file.
        if (!name)
            return;
        AppendSuffix(value, name);
        // Among the layout entries only the call notification entry carries a hot key. The key
        // code decides: modifier bits with a key code of 0 add nothing.
        if (entry.mode == 4 && entry.hotKey != 0)
            AppendHotKeySuffix(value, entry);
        WriteStringValue("SELECTOR", std::string_view(value.data(), value.size()));
        return;
    }
    // The section name is appended directly and not through AppendSuffix, so the suffix limit does
    // not shorten it.
    const std::string name = LabelSectionName(entry.label);
    value.append(name.data(), name.data() + name.size());
    const uint8_t flags = entry.flags;
    // Latch disable with key code 0x41 and no modifiers gives the name followed by ",
    // LATCH_DISABLE, HOT_KEY=0x041".
    if (Bit(flags, SELECTOR_FLAG_LATCH_DISABLE))
        AppendSuffix(value, ", LATCH_DISABLE");
    if (Bit(flags, SELECTOR_FLAG_IFB_DESTINATION))
        AppendSuffix(value, ", IFB_DESTINATION");
    if (Bit(flags, SELECTOR_FLAG_ISO_DESTINATION))
        AppendSuffix(value, ", ISO_DESTINATION");
    if (entry.hotKey != 0)
        AppendHotKeySuffix(value, entry);
    if (Bit(flags, SELECTOR_FLAG_NO_SPEAKER_DIM))
        AppendSuffix(value, ", NO_SPEAKER_DIM");
    // At most one of the two is written. If both flags are set, the visible one wins.
    if (Bit(flags, SELECTOR_FLAG_ALWAYS_ON_VISIBLE))
        AppendSuffix(value, ", ALWAYS_ON_VISIBLE");
    else if (Bit(flags, SELECTOR_FLAG_ALWAYS_ON_INVISIBLE))
        AppendSuffix(value, ", ALWAYS_ON_INVISBLE");   // the file's own spelling
    // A mode that is neither talk nor listen falls back to the plain SELECTOR key.
    const char* key = entry.mode == SELECTOR_MODE_TALK     ? "SELECTOR_TALK"
                      : entry.mode == SELECTOR_MODE_LISTEN ? "SELECTOR_LISTEN"
                                                           : "SELECTOR";
    WriteStringValue(key, std::string_view(value.data(), value.size()));
}
