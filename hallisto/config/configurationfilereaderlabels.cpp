// The configuration file reader: label sections and the client defaults.

#include "common/datafiles.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationfilereader.h"
#include "hallisto/config/configurationfiletext.h"

#include <ctime>
#include <unordered_map>

// The state of one pass through one section, made afresh by ReadLabelSection. The address fields
// follow the identity keys as they are read and start as client of system 0, so a key that depends
// on the address sees only what stood above it in the section.
struct CConfigurationFileReader::LabelSection {
    int labelId = -1;              // -1 in the client defaults, and before creation mode makes the label
    bool defaults = false;         // the client defaults: records of index -1, the templates
    bool creationMode = false;
    std::u16string_view name;
    // Set at the first attempt to make the label, even a failing one, so a section makes at most
    // one label.
    bool created = false;
    // Set when LABEL_ID is above the valid range; ReadLabelSection then leaves the section at
    // once.
    bool abandoned = false;
    // Kept apart from objectIndex because the other address fields have usable defaults and the
    // index has none. Until it is set, the section counts as no client and no fixed group.
    bool indexKnown = false;
    int objectIndex = -1;
    // The label's address as the identity keys of this section give it.
    int systemType = SYSTEM_TYPE_TOLVANIC;
    int systemIndex = 0;
    int category = CATEGORY_CLIENT;
    // These two marks let LABEL_CATEGORY tell a type or index that the section gave from one that
    // KeepSectionAddress copied back from the label.
    bool sawSystemType = false;
    bool sawSystemIndex = false;
    // Entries stored so far, and so also the position of the next one in the selector list. Lines
    // that are dropped do not count.
    int selectorLines = 0;
    bool sawSelectorsPerRow = false;

    bool IsLocal() const { return IsLocalAddress(systemType, systemIndex); }
    // The category starts as client, so the test of indexKnown is what keeps a section without an
    // index from reaching the records of a client.
    bool IsLocalClient() const
    {
        return IsLabelId(labelId) && IsLocal() && category == CATEGORY_CLIENT && indexKnown && IsClientIndex(objectIndex);
    }
    /** Keys of client records reach the templates (defaults) or a client of this server. */
    bool AddressesClientRecords() const { return defaults || IsLocalClient(); }
    // The result selects a record only when AddressesClientRecords() holds. For other labels
    // objectIndex may be -1 or count objects of another category.
    int RecordIndex() const { return defaults ? kDefaultTemplateIndex : objectIndex; }
};

namespace {

using LabelSection = CConfigurationFileReader::LabelSection;

/** What a key handler sees: the section, the line's values and the configuration. */
struct KeyLine {
    // The members refer to objects of the running call, so a KeyLine must not outlive the reading
    // of its line. Handlers may change the section through it, as SELECTORS_PER_ROW does.
    CConfigurationFileReader& reader;
    CConfigurationData& config;
    LabelSection& section;
    const CValueList& values;

    int Label() const { return section.labelId; }
    int Index() const { return section.RecordIndex(); }
    std::u16string_view Value(size_t i = 0) const { return values[i]; }
    int32_t Integer(size_t i = 0) const { return ParseInteger(values[i]); }
    bool Flag() const { return ParseFlag(values[0]); }
    std::u16string_view Quoted() const { return QuotedText(values[0]); }
    std::string Narrow() const { return ToNarrow(QuotedText(values[0])); }
    // The result is -1 for a name that no section carries. Most handlers pass that on as "no
    // reference", so a stale name clears the setting instead of keeping an earlier one.
    int Reference(size_t i = 0) const { return reader.LabelReference(values[i]); }
    /** The position of the value in a word list; -1 when it is none. */
    int Word(const KeywordList& words) const { return WordValue(words, values[0]); }
    // Only the low byte of the first character is kept, which matches how the writer turns a byte
    // into a character. An empty value gives 0.
    uint8_t FirstCharacter() const { return values[0].empty() ? 0 : static_cast<uint8_t>(values[0][0]); }
};

/** Which object a key changes, and so when it may be read. */
enum class Scope {
    Label,          // the section's label (nothing in the client defaults)
    ClientRecords,  // a client of this server, or the templates
    PanelOptions,   // the panel layout of a client, or the panel template
    SipOptions,     // the SIP layout of a client, or the SIP template
    ClientOptions,  // any options layout but video, or both templates
    VideoOptions,   // the video layout of a client
    AnyClient,      // a client of this server only
    FixedGroup,     // a fixed group of this server
};

using KeyHandler = void (*)(const KeyLine&);

// One row ties a key to the object it changes and to the code that stores it. The handler runs
// only after InScope has accepted the scope, so it can use Label() or Index() without testing them
// again.
struct KeyRow {
    std::string_view key;
    Scope scope;
    KeyHandler handler;
};

/** Older spellings of label keys read into the current key. */
struct OlderKey {
    std::string_view older;
    std::string_view current;
};

// Replaced before any table is searched, so the key tables need rows for the current spellings
// only. SIP_TARGET_URI is missing here because its one value fills two settings and needs a
// handler of its own.
const OlderKey kOlderLabelKeys[] = {
    {"AUDIO_SAMPLE_FREQUENCY_IN_KHZ", "AUDIO_ENCODE_SAMPLE_RATE_IN_HZ"},
    {"AUDIO_INPUT_LEVEL", "AUDIO_INPUT_LEVEL_GAIN_STEP"},
    {"AUDIO_OUTPUT_LEVEL", "AUDIO_OUTPUT_LEVEL_GAIN_STEP"},
    {"SILENCE_SUPPRESSION_IN_SECONDS", "SILENCE_SUPPRESSION_TIME_IN_MS"},
    {"AUDIO_JITTER_BUFFER_MIN_SIZE_IN_MS", "AUDIO_JITTER_BUFFER_SIZE_IN_MS"},
    {"AUDIO_PACKET_RESEQUENCER_MAX_DEPTH", "AUDIO_PACKET_RESEQUENCER_DEPTH"},
    {"AUDIO_PACKET_MAX_PER_TRANSMISSION", "AUDIO_FRAMES_PER_PACKET"},
    {"VOICE_ACTIVITY_INDICATION", "SHOW_VOICE_ACTIVITY_INDICATION"},
    {"SIP_USER_NAME", "SIP_TARGET_USER_NAME"},
    {"SIP_HOST", "SIP_TARGET_PRIMARY_HOST"},
    {"SIP_ASSOCIATED_FOURWIRE_NAME", "ASSOCIATED_FOURWIRE"},
    {"SIP_ASSOCIATED_4WIRE_NAME", "ASSOCIATED_FOURWIRE"},
};

// The result is either a view of a literal in the table or the argument itself. In the second case
// it lives only as long as the caller's key text.
std::string_view CurrentLabelKey(std::string_view key)
{
    for (const OlderKey& row : kOlderLabelKeys)
        if (row.older == key)
            return row.current;
    return key;
}

/** Fullwidth forms U+FF00-U+FF5E become the ASCII characters U+0020-U+007E. */
std::u16string HalfwidthText(std::u16string_view text)
{
    std::u16string result(text);
    // U+FF21, the fullwidth A, has the low byte 0x21; adding 0x20 gives 0x41, the ASCII A.
    // Characters outside the range stay as they are.
    for (char16_t& c : result)
        if (c >= 0xFF00 && c <= 0xFF5E)
            c = static_cast<char16_t>((c & 0xFF) + 0x20);
    return result;
}

// The setter takes both colors while a line gives one. The stored pair is therefore fetched first
// and written back with one half replaced, so the two keys may come in either order.
void SetSelectorTextColor(const KeyLine& line, bool foreground)
{
    uint32_t foregroundColor;
    uint32_t backgroundColor;
    // Without a stored pair the other color would be undefined, so the line is ignored.
    if (!line.config.GetSelectorTextColors(line.Label(), foregroundColor, backgroundColor))
        return;
    (foreground ? foregroundColor : backgroundColor) = ParseHex(line.Value());
    line.config.SetSelectorTextColors(line.Label(), foregroundColor, backgroundColor);
}

void ReadLastConnectTime(const KeyLine& line)
{
    // Five numbers apart by any one character, as "%Y-%m-%d %H:%M" writes them.
    std::u16string_view text = line.Value();
    int parts[5];
    // Each round takes one number and the single character behind it. From "2024-03-05 14:07" the
    // first round reads 2024 and drops the "-", leaving "03-05 14:07". If the "-" stayed, the next
    // round would take it as a sign and read -3.
    for (int& part : parts) {
        size_t start = 0;
        while (start < text.size() && IsFileWhitespace(text[start]))
            ++start;
        size_t end = start;
        if (end < text.size() && (text[end] == u'-' || text[end] == u'+'))
            ++end;
        while (end < text.size() && text[end] >= u'0' && text[end] <= u'9')
            ++end;
        // Nothing that looks like a number was found, as when the text ends early. The whole time
        // is refused, and the stored one stays as it was.
        if (end == start)
            return;
        part = ParseInteger(text.substr(start, end - start));
        // The last number has no separator behind it, so the length is bounded by what is left of
        // the text.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    const auto [year, month, day, hour, minute] = parts;
    // The day is checked against 31 for every month. mktime carries a surplus day over into the
    // next month, so February 30 becomes a day in early March.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return;
    std::tm local{};
    // std::tm counts years from 1900 and months from 0: 2024-03 is stored as 124 and 2.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    // A negative value lets mktime find out itself whether daylight saving time applied at that
    // local time.
    local.tm_isdst = -1;
    // mktime takes the fields as local time and returns -1 for a time it cannot represent; the
    // test below drops that result as well.
    const std::time_t time = std::mktime(&local);
    // 0 would read as "now" to the statistics.
    if (time > 0)
        line.config.SetLastConnectTime(line.Index(), static_cast<int64_t>(time));
}

// The setter is passed in because ring tone and answer sound differ in nothing else. The name is
// stored before the file is looked for, so a missing file costs a log line but not the setting.
void ReadSoundFileName(const KeyLine& line, void (CConfigurationData::*set)(int, std::u16string_view))
{
    std::u16string_view name = line.Quoted();
    (line.config.*set)(line.Index(), name);
    // Only looked for: every SIP line may name a large file, and the start reads none of them whole.
    if (!IsReadableDataFile(ToNarrow(name), line.reader.Folders().soundFolder))
        DebugPrint("ERROR: Unable to locate sound resource file : %s", ToNarrow(name));
}

/** SIP_TARGET_URI of older files: user@host. */
void ReadSipTargetUri(const KeyLine& line)
{
    std::u16string_view uri = line.Quoted();
    const size_t at = uri.find(u'@');
    // Without an "@" find gives npos and substr takes the whole text: the value becomes the user
    // name and the host is stored empty. With "desk@pbx" the user is "desk" and the host "pbx".
    std::u16string_view user = uri.substr(0, at);
    std::u16string_view host;
    if (at != std::u16string_view::npos)
        host = FirstToken(uri.substr(at + 1));
    line.config.SetSipTargetUserName(line.Index(), ToNarrow(user));
    // Host 0 is the one that SIP_TARGET_PRIMARY_HOST sets too, so whichever of the two lines comes
    // later in a section wins.
    line.config.SetSipTargetHost(line.Index(), 0, ToNarrow(host));
}

void ReadRtpAudioPort(const KeyLine& line)
{
    // Only a port inside the SIP lines' range above the base is kept.
    const uint16_t port = static_cast<uint16_t>(line.Integer());
    const uint16_t base = line.config.GetRtpAudioPortBase();
    // With a base of 20000 the ports 20000 to 22049 are kept, and 22050 is stored as 0. The sum is
    // computed as int, so a base near 65535 does not wrap round. A base of 0 accepts no port, and
    // the base must be set before this key is read.
    const bool inRange = base != 0 && port >= base && port < base + 2050;
    line.config.SetRtpAudioPort(line.Index(), inRange ? port : 0);
}

// Keys of the label itself and of the client records that do not depend on the options layout.
// Numbers are narrowed to the width of their setting by the casts.
// AUDIO_TIME_SLICE_PER_PACKET_IN_MS fills the same setting as AUDIO_FRAMES_PER_PACKET after a
// division by 20: 60 ms become 3 frames, and a remainder is dropped.
const KeyRow kLabelKeys[] = {
    {"DESCRIPTION", Scope::Label, [](const KeyLine& l) { l.config.SetLabelDescription(l.Label(), l.Quoted()); }},
    {"SELECTOR_NAME", Scope::Label, [](const KeyLine& l) { l.config.SetLabelSelectorName(l.Label(), 1, l.Quoted()); }},
    {"SELECTOR_NAME_LISTEN_ONLY", Scope::Label, [](const KeyLine& l) { l.config.SetLabelSelectorName(l.Label(), 2, l.Quoted()); }},
    {"EXTERNAL_NAME_LONG", Scope::Label,
     [](const KeyLine& l) { l.config.SetLabelExternalNameLong(l.Label(), HalfwidthText(l.Quoted())); }},
    {"EXTERNAL_NAME_SHORT", Scope::Label, [](const KeyLine& l) { l.config.SetLabelExternalNameShort(l.Label(), l.Quoted()); }},
    {"IMAGE", Scope::Label,
     [](const KeyLine& l) {
         // The pointer is null when the label has no image name to set; the line is then ignored.
         if (FixedText16<51>* image = l.config.GetImageName(l.Label()))
             image->Set(l.Quoted());
     }},
    {"LATCH_DISABLE", Scope::Label, [](const KeyLine& l) { l.config.SetLatchDisable(l.Label(), l.Flag()); }},
    {"SELECTOR_ASSIGNMENT_RESTRICTION", Scope::Label,
     [](const KeyLine& l) {
         // An unknown word gives -1 and leaves the setting alone. The other word settings with a
         // test for ">= 0" in these tables work the same way. Without it the cast to a byte would
         // store 255.
         if (int n = l.Word(kAssignmentRestrictionWords); n >= 0)
             l.config.SetLabelAssignmentRestriction(l.Label(), n, true);
     }},
    {"SELECTOR_TEXT_FOREGROUND_COLOR", Scope::Label, [](const KeyLine& l) { SetSelectorTextColor(l, true); }},
    {"SELECTOR_TEXT_BACKGROUND_COLOR", Scope::Label, [](const KeyLine& l) { SetSelectorTextColor(l, false); }},
    // Bit 0 of the option flags means party-line operation to a client, the appended description
    // to a party line and the talking member's name to a fixed group.
    {"PARTY_LINE_OPERATION", Scope::Label, [](const KeyLine& l) { l.config.SetPartyLineOperation(l.Label(), l.Flag()); }},
    {"APPEND_DESCRIPTION_TO_MEMBER_SELECTOR_NAME", Scope::Label,
     [](const KeyLine& l) { l.config.SetPartyLineOperation(l.Label(), l.Flag()); }},
    {"SHOW_SELECTOR_NAME_OF_TALKING_GROUP_MEMBER", Scope::Label,
     [](const KeyLine& l) { l.config.SetPartyLineOperation(l.Label(), l.Flag()); }},
    {"PLAY_SELECTOR_ACTIVATION_SOUND", Scope::Label,
     [](const KeyLine& l) { l.config.SetPlaySelectorActivationSound(l.Label(), l.Flag() ? 1 : 0); }},
    {"IFB_DESTINATION", Scope::Label, [](const KeyLine& l) { l.config.SetIfbDestination(l.Label(), l.Flag()); }},
    {"ISO_DESTINATION", Scope::Label, [](const KeyLine& l) { l.config.SetIsoDestination(l.Label(), l.Flag()); }},
    {"ALLOW_ANONYMOUS_LOGIN", Scope::Label, [](const KeyLine& l) { l.config.SetAllowAnonymousLogin(l.Label(), l.Flag()); }},
    {"USE_DOMAIN_AUTHENTICATION", Scope::Label, [](const KeyLine& l) { l.config.SetUseDomainAuthentication(l.Label(), l.Flag()); }},
    {"SHOW_SELECTOR_WHEN_OFFLINE", Scope::Label, [](const KeyLine& l) { l.config.SetShowSelectorWhenOffline(l.Label(), l.Flag()); }},
    {"LABEL_DISABLED", Scope::Label, [](const KeyLine& l) { l.config.SetLabelDisabled(l.Label(), l.Flag()); }},
    {"ALLOW_MEMBER_ASSIGMENT_TO_MULTIPLE_PARTY_LINES", Scope::Label,
     [](const KeyLine& l) { l.config.SetAllowMemberAssignmentToMultiplePartyLines(l.Label(), l.Flag()); }},
    {"PEMBERLY_PRIVILEGES", Scope::Label,
     [](const KeyLine& l) {
         if (int level = l.Word(kPrivilegeWords); level >= 0)
             l.config.SetAdministrationPrivilegeLevel(l.Label(), static_cast<uint8_t>(level));
     }},
    {"ASSOCIATED_FOURWIRE", Scope::Label,
     [](const KeyLine& l) { l.config.SetAssociatedFourWire(l.Label(), static_cast<int16_t>(l.Reference())); }},
    {"INTERFACE_TYPE", Scope::Label,
     [](const KeyLine& l) {
         constexpr std::pair<std::u16string_view, uint8_t> kInterfaceTypes[] = {{u"TELEPHONE", 51}, {u"RADIO", 52}, {u"FOURWIRE", 50}};
         // The numbers are device types, set directly on the label. A word outside these three
         // leaves the device type unchanged.
         for (const auto& [word, deviceType] : kInterfaceTypes)
             if (l.Value() == word)
                 l.config.SetLabelDeviceType(l.Label(), deviceType);
     }},

    {"LOGIN_NAME", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetClientLoginName(l.Index(), l.Quoted()); }},
    {"LOGIN_PASSWORD", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetClientLoginPassword(l.Index(), l.Quoted()); }},
    {"LAST_CONNECT_TIME", Scope::ClientRecords, ReadLastConnectTime},
    {"FORCED_LISTEN", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetForcedListen(l.Index(), l.Reference(), true); }},
    {"BLOCKED_LISTEN", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetBlockedListen(l.Index(), l.Reference(), true); }},
    {"NEARBY_LISTEN", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetNearbyListen(l.Index(), l.Reference(), true); }},
    {"MEMBER", Scope::FixedGroup, [](const KeyLine& l) { l.config.SetFixedGroupMember(l.Index(), l.Reference(), true); }},
    {"IP_PORT_FOR_RTP_AUDIO", Scope::ClientRecords, ReadRtpAudioPort},

    {"AUDIO_CODEC", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetAudioCodec(l.Index(), static_cast<uint8_t>(l.Integer())); }},
    {"AUDIO_ENCODE_SAMPLE_RATE_IN_HZ", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioEncodeSampleRate(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"AUDIO_ENCODING_COMPLEXITY", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioEncodingComplexity(l.Index(), static_cast<uint8_t>(l.Integer())); }},
    {"AUDIO_ENCODING_QUALITY", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioEncodingQuality(l.Index(), static_cast<uint8_t>(l.Integer())); }},
    {"SILENCE_SUPPRESSION_TIME_IN_MS", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetSilenceSuppressionTime(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"AUDIO_FRAMES_PER_PACKET", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioFramesPerPacket(l.Index(), static_cast<uint8_t>(l.Integer())); }},
    {"AUDIO_TIME_SLICE_PER_PACKET_IN_MS", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioFramesPerPacket(l.Index(), static_cast<uint8_t>(l.Integer() / 20)); }},
    {"AUDIO_AGC_ENABLE", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetAudioAgcEnable(l.Index(), l.Flag()); }},
    {"AUDIO_AGC_THRESHOLD", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioAgcThreshold(l.Index(), static_cast<int16_t>(l.Integer())); }},
    {"AUDIO_INPUT_LEVEL_GAIN_STEP", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioInputLevelGainStep(l.Index(), static_cast<int8_t>(l.Integer())); }},
    {"AUDIO_OUTPUT_LEVEL_GAIN_STEP", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioOutputLevelGainStep(l.Index(), static_cast<int8_t>(l.Integer())); }},
    {"AUDIO_VARIABLE_BIT_RATE", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetAudioVariableBitRate(l.Index(), l.Flag()); }},
    {"AUDIO_JITTER_BUFFER_SIZE_IN_MS", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioJitterBufferSize(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"AUDIO_JITTER_BUFFER_SIZE_AUTOMATIC", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioJitterBufferAutomatic(l.Index(), l.Flag()); }},
    {"AUDIO_CAPTURE_BUFFER_SIZE_IN_MS", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioCaptureBufferSize(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"AUDIO_PACKET_RESEQUENCER_DEPTH", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioPacketResequencerDepth(l.Index(), static_cast<uint8_t>(l.Integer())); }},
    {"AUDIO_ECHO_CANCELLATION", Scope::ClientRecords, [](const KeyLine& l) { l.config.SetAudioEchoCancellation(l.Index(), l.Flag()); }},
    {"AUDIO_ECHO_CANCELLATION_TAIL_LENGTH", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetAudioEchoCancellationTailLength(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"SPEAKER_DIM_REDUCTION_STEP", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetSpeakerDimReductionStep(l.Index(), static_cast<uint8_t>(l.Integer())); }},
    {"AUDIO_ENCRYPTION_METHOD", Scope::ClientRecords,
     [](const KeyLine& l) {
         if (int method = l.Word(kEncryptionMethodWords); method >= 0)
             l.config.SetAudioEncryptionMethod(l.Index(), static_cast<uint8_t>(method));
     }},

    {"SELECTOR_ACTIVATION", Scope::ClientRecords,
     [](const KeyLine& l) {
         // Unlike the other word settings, an unknown word is stored here as mode 0 and so
         // replaces an earlier mode.
         int mode = l.Word(kSelectorActivationWords);
         if (mode < 0)
             mode = 0;
         // Only mode 1 carries a label, as the second value on the line. The other modes store -1,
         // so that no label of an earlier setting remains.
         int label = mode == 1 ? l.Reference(1) : -1;
         l.config.SetSelectorActivation(l.Index(), static_cast<uint8_t>(mode), static_cast<int16_t>(label));
     }},
    {"SELECTOR_ACTIVATION_ON_CLIENT_DISCONNECT", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetSelectorActivation(l.Index(), 1, static_cast<int16_t>(l.Reference())); }},
    {"SELECTORS_PER_ROW", Scope::ClientRecords,
     [](const KeyLine& l) {
         l.config.SetSelectorsPerRow(l.Index(), static_cast<int16_t>(l.Integer()));
         // The writer gives a panel this key only with a list of its own, even an empty one.
         l.section.sawSelectorsPerRow = true;
     }},
    {"DEFAULT_SELECTOR_ASSIGNMENTS_TO_LATCH_DISABLE", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetDefaultSelectorAssignmentsToLatchDisable(l.Index(), l.Flag()); }},
};

// Settings whose place in the client's record depends on its options layout, hence the narrower
// scopes. The scope keeps a key of one layout from being written into a client that uses another.
// IP_PORT_FOR_RTSP_AND_RTP_OVER_HTTP shares its setter with IP_PORT_FOR_SIP_SERVER; their scopes
// keep them apart.
const KeyRow kClientOptionKeys[] = {
    {"HIDE_DISABLED_SELECTORS", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetHideDisabledSelectors(l.Index(), l.Flag()); }},
    {"HIDE_SELECTOR_LEGENDS", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetHideSelectorLegends(l.Index(), l.Flag()); }},
    {"SHOW_VOICE_ACTIVITY_INDICATION", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetShowVoiceActivityIndication(l.Index(), l.Flag()); }},
    {"SHOW_VOICE_ACTIVITY_INDICATION_ON_LISTENS_ONLY", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetShowVoiceActivityIndicationOnListensOnly(l.Index(), l.Flag()); }},
    {"SPLIT_SELECTOR_CENTER_ZONE", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetSplitSelectorCenterZone(l.Index(), l.Flag()); }},
    {"RING_TONE_DISABLE", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetRingToneDisable(l.Index(), l.Flag()); }},
    {"GEO_MAPPING_DISABLE", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetGeoMappingDisable(l.Index(), l.Flag()); }},
    {"GEO_MAPPING_LATITUDE", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetGeoMappingLatitude(l.Index(), ParseReal(l.Value())); }},
    {"GEO_MAPPING_LONGITUDE", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetGeoMappingLongitude(l.Index(), ParseReal(l.Value())); }},
    {"PARTY_LINE_ASSIGNMENT_BUTTON", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetClientButtonEnabled(l.Index(), 0, l.Flag()); }},
    {"SELECTOR_VOLUME_ADJUSTMENT_BUTTONS", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetClientButtonEnabled(l.Index(), 1, l.Flag()); }},
    {"DIAL_PAD_BUTTON", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetClientButtonEnabled(l.Index(), 2, l.Flag()); }},
    {"SELECTOR_ASSIGNMENT_BUTTON", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetClientButtonEnabled(l.Index(), 3, l.Flag()); }},
    {"REVEAL_HIDDEN_SELECTORS_BUTTON", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetClientButtonEnabled(l.Index(), 4, l.Flag()); }},
    {"GEO_MAPPING_BUTTON", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetClientButtonEnabled(l.Index(), 5, l.Flag()); }},
    {"SELECTOR_RELOCATION_BUTTON", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetClientButtonEnabled(l.Index(), 6, l.Flag()); }},
    {"AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetAutomaticPageSwitchOnCallNotification(l.Index(), l.Flag()); }},
    {"PLAY_SELECTOR_ACTIVATION_MESSAGES", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetPlaySelectorActivationMessages(l.Index(), l.Flag()); }},
    {"PLAY_CLIENT_CONNECTION_SOUNDS", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetPlayClientConnectionSounds(l.Index(), l.Flag()); }},
    {"PLAY_BATTERY_STATUS_MESSAGES", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetPlayBatteryStatusMessages(l.Index(), l.Flag()); }},
    {"RESTART_IN_BACKGROUND", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetRestartInBackground(l.Index(), l.Flag()); }},
    {"OPERATE_AS_BELTPACK", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetOperateAsBeltpack(l.Index(), l.Flag()); }},
    {"DISABLE_INTEGRATED_MICROPHONE_AND_SPEAKER", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetDisableIntegratedMicrophoneAndSpeaker(l.Index(), l.Flag()); }},
    {"CONNECTION_TIMEOUT_IN_MS", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetConnectionTimeout(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"ALWAYS_RESTORE_TALKS_ON_RECONNECT", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetAlwaysRestoreTalksOnReconnect(l.Index(), l.Flag()); }},
    {"ALWAYS_RESTORE_LISTENS_ON_RECONNECT", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetAlwaysRestoreListensOnReconnect(l.Index(), l.Flag()); }},
    {"RESTORE_TALK_TIME_AFTER_DISCONNECT", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetRestoreTalkTimeAfterDisconnect(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"RESTORE_LISTEN_TIME_AFTER_DISCONNECT", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetRestoreListenTimeAfterDisconnect(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"ACTIVATE_TALK_SELECTOR_ON_CALL_NOTIFICATION", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetActivateTalkSelectorOnCallNotification(l.Index(), l.Flag()); }},
    {"ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetAssignTalkSelectorOnCallNotification(l.Index(), l.Flag()); }},
    {"ADMINISTRATOR_PRIVELEGES", Scope::PanelOptions, [](const KeyLine& l) { l.config.SetAdministratorPrivileges(l.Index(), l.Flag()); }},
    {"AUTO_ANSWER_RING_COUNT", Scope::PanelOptions,
     [](const KeyLine& l) { l.config.SetAutoAnswerRingCount(l.Index(), static_cast<uint8_t>(l.Integer())); }},

    {"VOICE_ACTIVITY_DETECTION_TIME_IN_MS", Scope::ClientOptions,
     [](const KeyLine& l) { l.config.SetVoiceActivityDetectionTime(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"VOICE_ACTIVITY_DETECTION_OFF_DELAY_TIME_IN_MS", Scope::ClientOptions,
     [](const KeyLine& l) { l.config.SetVoiceActivityDetectionOffDelay(l.Index(), static_cast<uint16_t>(l.Integer())); }},

    {"SIP_INBOUND_SESSION_ACTIVATION", Scope::SipOptions,
     [](const KeyLine& l) {
         if (int mode = l.Word(kSipInboundActivationWords); mode >= 0)
             l.config.SetSipInboundSessionActivation(l.Index(), static_cast<uint8_t>(mode));
     }},
    {"SIP_INBOUND_SESSION_DEACTIVATION", Scope::SipOptions,
     [](const KeyLine& l) {
         if (int mode = l.Word(kSipDeactivationWords); mode >= 0)
             l.config.SetSipInboundSessionDeactivation(l.Index(), static_cast<uint8_t>(mode));
     }},
    {"SIP_OUTBOUND_SESSION_ACTIVATION", Scope::SipOptions,
     [](const KeyLine& l) {
         if (int mode = l.Word(kSipOutboundActivationWords); mode >= 0)
             l.config.SetSipOutboundSessionActivation(l.Index(), static_cast<uint8_t>(mode));
     }},
    {"SIP_OUTBOUND_SESSION_DEACTIVATION", Scope::SipOptions,
     [](const KeyLine& l) {
         if (int mode = l.Word(kSipDeactivationWords); mode >= 0)
             l.config.SetSipOutboundSessionDeactivation(l.Index(), static_cast<uint8_t>(mode));
     }},
    {"SIP_AUTOMATIC_DIAL_SEQUENCE", Scope::SipOptions, [](const KeyLine& l) { l.config.SetSipAutomaticDialSequence(l.Index(), l.Narrow()); }},
    {"SIP_SEND_SDP_WITH_INVITE_REQUEST", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetSipSendSdpWithInviteRequest(l.Index(), l.Flag()); }},
    {"SIP_USE_SDP_FOR_RTP_DESTINATION", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetSipUseSdpForRtpDestination(l.Index(), l.Flag()); }},
    {"SIP_USE_PHONE_NUMBER_AS_CALLER_ID", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetSipUsePhoneNumberAsCallerId(l.Index(), l.Flag()); }},
    {"SIP_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetSipUseRtpPacketsForVoiceActivityDetection(l.Index(), l.Flag()); }},
    {"VOICE_ACTIVITY_LOGGING", Scope::SipOptions, [](const KeyLine& l) { l.config.SetVoiceActivityLogging(l.Index(), l.Flag()); }},
    {"USE_16KHZ_FOR_G722_TIMESTAMP", Scope::SipOptions, [](const KeyLine& l) { l.config.SetUse16KhzForG722Timestamp(l.Index(), l.Flag()); }},
    {"AUTO_ANSWER_DELAY_TIME_IN_MS", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetAutoAnswerDelayTime(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"SIP_TARGET_USER_NAME", Scope::SipOptions, [](const KeyLine& l) { l.config.SetSipTargetUserName(l.Index(), l.Narrow()); }},
    {"SIP_TARGET_PRIMARY_HOST", Scope::SipOptions, [](const KeyLine& l) { l.config.SetSipTargetHost(l.Index(), 0, l.Narrow()); }},
    {"SIP_TARGET_SECONDARY_HOST", Scope::SipOptions, [](const KeyLine& l) { l.config.SetSipTargetHost(l.Index(), 1, l.Narrow()); }},
    {"SIP_TARGET_URI", Scope::SipOptions, ReadSipTargetUri},
    {"IP_ADDRESS_FOR_SIP_SERVER", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetSipServerIpAddress(l.Index(), ParseAddress(l.Value())); }},
    {"IP_PORT_FOR_SIP_SERVER", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetSipServerPort(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"IP_ADDRESS_FOR_STUN_SERVER", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetStunServerIpAddress(l.Index(), ParseAddress(l.Value())); }},
    {"IP_PORT_FOR_STUN_SERVER", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetStunServerPort(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"RING_TONE_FILE_NAME", Scope::SipOptions, [](const KeyLine& l) { ReadSoundFileName(l, &CConfigurationData::SetRingToneFileName); }},
    {"ANSWER_SOUND_FILE_NAME", Scope::SipOptions,
     [](const KeyLine& l) { ReadSoundFileName(l, &CConfigurationData::SetAnswerSoundFileName); }},
    {"INTERNAL_SIP_CLIENT_USER_NAME_PREFIX", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetInternalSipClientUserNamePrefix(l.Index(), l.FirstCharacter()); }},
    {"SIP_REGISTRATION_EXPIRATION_TIME_IN_SECONDS", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetSipRegistrationExpirationTime(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"SIP_SESSION_EXPIRATION_TIME_IN_SECONDS", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetSipSessionExpirationTime(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"RTP_TIMEOUT_IN_SECONDS", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetRtpTimeout(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"RTP_KEEP_ALIVE_METHOD", Scope::SipOptions,
     [](const KeyLine& l) {
         if (int method = l.Word(kRtpKeepAliveMethodWords); method >= 0)
             l.config.SetRtpKeepAliveMethod(l.Index(), static_cast<uint8_t>(method));
     }},
    {"RTP_KEEP_ALIVE_PAYLOAD_TYPE", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetRtpKeepAlivePayloadType(l.Index(), static_cast<uint8_t>(l.Integer())); }},
    {"SIP_TRANSPORT_PROTOCOL", Scope::SipOptions,
     [](const KeyLine& l) {
         if (int protocol = l.Word(kSipTransportProtocolWords); protocol >= 0)
             l.config.SetSipTransportProtocol(l.Index(), static_cast<uint8_t>(protocol));
     }},
    {"AUTO_ANSWER_ACCESS_CODE", Scope::SipOptions, [](const KeyLine& l) { l.config.SetAutoAnswerAccessCode(l.Index(), ToNarrow(l.Value())); }},
    {"DIGIT_TO_SEND_ON_INTERFACE_ACTIVATION", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetDigitToSendOnInterfaceActivation(l.Index(), l.FirstCharacter()); }},
    {"DIGIT_TO_SEND_ON_INTERFACE_DEACTIVATION", Scope::SipOptions,
     [](const KeyLine& l) { l.config.SetDigitToSendOnInterfaceDeactivation(l.Index(), l.FirstCharacter()); }},

    {"RTSP_STREAMING_METHOD", Scope::AnyClient,
     [](const KeyLine& l) {
         if (int method = l.Word(kRtspStreamingMethodWords); method >= 0)
             l.config.SetRtspStreamingMethod(l.Index(), static_cast<uint8_t>(method));
     }},
    {"IP_PORT_FOR_RTSP_AND_RTP_OVER_HTTP", Scope::VideoOptions,
     [](const KeyLine& l) { l.config.SetSipServerPort(l.Index(), static_cast<uint16_t>(l.Integer())); }},
    {"RTSP_URI", Scope::VideoOptions, [](const KeyLine& l) { l.config.SetRtspUri(l.Index(), l.Narrow()); }},
};

// These rows have the scope of the label, not of a local client, because the references are stored
// with the label and are also given for clients of other systems.
const KeyRow kTemplateKeys[] = {
    {"SELECTOR_ASSIGNMENTS_TEMPLATE", Scope::Label,
     [](const KeyLine& l) { l.config.SetSelectorAssignmentsTemplate(l.Label(), static_cast<int16_t>(l.Reference())); }},
    {"AUDIO_SETTINGS_TEMPLATE", Scope::Label,
     [](const KeyLine& l) { l.config.SetAudioSettingsTemplate(l.Label(), static_cast<int16_t>(l.Reference())); }},
    {"CLIENT_OPTIONS_TEMPLATE", Scope::Label,
     [](const KeyLine& l) { l.config.SetClientOptionsTemplate(l.Label(), static_cast<int16_t>(l.Reference())); }},
};

// The alpha function belongs to the label of the client with the section's object index.
const KeyRow kAlphaFunctionKeys[] = {
    {"ZEB_ALPHA_FUNCTION_TYPE", Scope::ClientRecords,
     [](const KeyLine& l) {
         // SPECIAL_LIST_FUNCTION is accepted as a further spelling for type 3, besides the words
         // of the list. An unknown word becomes type 0.
         int type = l.Value() == u"SPECIAL_LIST_FUNCTION" ? 3 : l.Word(kAlphaFunctionTypeWords);
         l.config.SetLabelAlphaFunctionType(l.Index(), static_cast<uint8_t>(type < 0 ? 0 : type));
     }},
    {"ZEB_ALPHA_FUNCTION_INDEX", Scope::ClientRecords,
     [](const KeyLine& l) { l.config.SetLabelAlphaFunctionIndex(l.Index(), static_cast<int16_t>(l.Integer())); }},
};

using KeyTable = std::unordered_map<std::string_view, const KeyRow*>;

// The table holds views of the key literals and pointers to the rows, so the rows must have static
// lifetime. If a key appeared twice, emplace would keep the first row.
template <size_t N>
KeyTable MakeKeyTable(const KeyRow (&rows)[N])
{
    KeyTable table;
    for (const KeyRow& row : rows)
        table.emplace(row.key, &row);
    return table;
}


ClientOptionsLayout LayoutOf(const CConfigurationData& config, const LabelSection& section)
{
    // Stays 0 when the label has no device type to give, and the layout is then the one for device
    // type 0.
    uint8_t deviceType = 0;
    config.GetLabelDeviceType(section.labelId, deviceType);
    return ClientOptionsLayoutOf(deviceType);
}

// The panel, SIP and general option scopes admit the client defaults without asking for a layout,
// because the defaults have no label and fill the templates of both kinds. Video options have no
// template, so they need a real client. For a client the device type must be known before its
// option keys are judged.
bool InScope(const CConfigurationData& config, const LabelSection& section, Scope scope)
{
    switch (scope) {
    case Scope::Label: return !section.defaults;
    case Scope::ClientRecords: return section.AddressesClientRecords();
    case Scope::PanelOptions:
        return section.defaults || (section.IsLocalClient() && LayoutOf(config, section) == ClientOptionsLayout::Panel);
    case Scope::SipOptions:
        return section.defaults || (section.IsLocalClient() && LayoutOf(config, section) == ClientOptionsLayout::Sip);
    case Scope::ClientOptions:
        return section.defaults || (section.IsLocalClient() && LayoutOf(config, section) != ClientOptionsLayout::Video);
    case Scope::VideoOptions: return section.IsLocalClient() && LayoutOf(config, section) == ClientOptionsLayout::Video;
    case Scope::AnyClient: return section.IsLocalClient();
    // The index is checked against the number of fixed groups here, since the handler uses it
    // without a test of its own.
    case Scope::FixedGroup:
        return IsLabelId(section.labelId) && section.IsLocal() && section.category == CATEGORY_FIXED_GROUP
               && section.indexKnown && section.objectIndex >= 0 && section.objectIndex < kFixedGroupCount;
    }
    return false;
}

/** Reads the line when the table has its key and the key may be read in this section; false for a key not in the table. */
bool OfferKey(const KeyTable& table, const KeyLine& line, std::string_view key)
{
    auto found = table.find(key);
    if (found == table.end())
        return false;
    if (InScope(line.config, line.section, found->second->scope))
        found->second->handler(line);
    // A key refused by its scope still counts as found, so the caller does not offer it to the
    // tables that follow.
    return true;
}

/** The kind of a layout entry's word; -1 for any other value. */
int LayoutEntryKind(std::u16string_view value)
{
    // These words are compared exactly, with upper and lower case distinct. The numbers are stored
    // as the mode of an entry without a label, so they must stay the ones that users of the list
    // expect.
    if (value == u"_spacer_")
        return 0;
    if (value == u"_row.break_")
        return 1;
    if (value == u"_page.break_")
        return 2;
    if (value == u"_call.notification_")
        return 4;
    return -1;
}

struct SelectorFlagWord {
    std::u16string_view word;
    uint8_t bit;
};

// The words must match the spelling in the files letter for letter, so a change here would make
// the reader ignore flags in existing files. Several words on one line add up, each setting its
// own bit.
constexpr SelectorFlagWord kSelectorFlagWords[] = {
    {u"LATCH_DISABLE", SELECTOR_FLAG_LATCH_DISABLE},
    {u"IFB_DESTINATION", SELECTOR_FLAG_IFB_DESTINATION},
    {u"ISO_DESTINATION", SELECTOR_FLAG_ISO_DESTINATION},
    {u"NO_SPEAKER_DIM", SELECTOR_FLAG_NO_SPEAKER_DIM},
    {u"ALWAYS_ON_VISIBLE", SELECTOR_FLAG_ALWAYS_ON_VISIBLE},
    {u"ALWAYS_ON_INVISBLE", SELECTOR_FLAG_ALWAYS_ON_INVISIBLE},
};

// Unlike the flag words, the two prefixes are matched without regard to case. What follows the "="
// is the value: hexadecimal for the hot key, decimal for the gain.
constexpr std::string_view kHotKeyPrefix = "HOT_KEY=";
constexpr std::string_view kReceiveGainPrefix = "RECEIVE_GAIN=";

}  // namespace

// Runs in three modes. In creation mode only the identity keys count and the label gets its ID and
// alias; with a label ID the contents are read into that label; with -1 outside creation mode the
// lines fill the templates. The split is needed because values name other sections, which may
// stand further down and have no label yet during pass 1.
void CConfigurationFileReader::ReadLabelSection(int labelId, bool creationMode, std::u16string_view name)
{
    // Nothing of the section before carries over, except the pending gains, which belong to the
    // reader and are cleared separately below.
    LabelSection section;
    section.labelId = labelId;
    section.creationMode = creationMode;
    section.defaults = !creationMode && labelId == -1;
    section.name = name;
    if (section.defaults) {
        section.indexKnown = true;
    } else if (!creationMode && m_fileVersion < kCurrentFileVersion) {
        // Older files give the object index and category in their list sections.
        if (const LabelInfo* label = m_configuration.GetLabelInfo(labelId)) {
            // Taking the index from the label lets client keys be accepted even though the section
            // itself has no LABEL_INDEX line.
            section.objectIndex = label->labelIndex;
            section.indexKnown = true;
            section.category = label->labelCategory;
        }
    }
    // Gains left by a section that did not apply them must not reach the next client.
    m_pendingVolumeGains.clear();

    CKeyText keyName;
    std::u16string_view rest;
    while (ReadNextKeyLine(keyName, rest)) {
        // The view may point into keyName, which the next turn of the loop overwrites, so it must
        // not be kept beyond this turn.
        const std::string_view key = CurrentLabelKey(keyName.View());
        const CValueList values(rest);
        // Identity keys come first in both passes, because the scope of the keys that follow
        // depends on the address they set. In the client defaults they are not identity keys at
        // all: a LABEL_ID line there finds no row in the tables and has no effect.
        if (!section.defaults && ReadIdentityKey(section, key, values)) {
            // The current line is still inside the section. ReadSection passes over the remaining
            // lines up to the next header, and since no alias was recorded, pass 2 skips the
            // section as well.
            if (section.abandoned)
                return;
            continue;
        }
        if (creationMode)
            continue;
        // The tables are tried in turn until one knows the key. A key that none of them knows is
        // ignored without a message, so files with additional keys still load.
        if (!ReadLabelKey(section, key, values) && !ReadClientOptionKeys(section, key, values)
            && !ReadTemplateKeys(section, key, values))
            ReadAlphaFunctionKeys(section, key, values);
    }
    if (!creationMode)
        EndLabelSection(section);
}

// Applies the keys that say which object the label stands for. Each address key updates the
// section first, then tries to move the label, and KeepSectionAddress settles the difference if
// the move was refused. The order of lines matters: LABEL_ID has an effect only before SYSTEM_TYPE
// and LABEL_CATEGORY, because each of those creates the label if none exists yet.
bool CConfigurationFileReader::ReadIdentityKey(LabelSection& section, std::string_view key, const CValueList& values)
{
    CConfigurationData& config = m_configuration;
    if (key == "LABEL_ID") {
        CreateLabel(section, key, values);
    } else if (key == "SYSTEM_TYPE") {
        // An unknown word keeps the type the section had, but the key still counts as seen.
        if (int type = WordValue(kSystemTypeWords, values[0]); type >= 0)
            section.systemType = type;
        section.sawSystemType = true;
        CreateLabel(section, key, values);
        KeepSectionAddress(section, config.SetLabelSystemType(section.labelId, static_cast<uint8_t>(section.systemType)));
    } else if (key == "SYSTEM_INDEX") {
        section.systemIndex = static_cast<uint8_t>(ParseInteger(values[0]));
        section.sawSystemIndex = true;
        KeepSectionAddress(section, config.SetLabelSystemIndex(section.labelId, static_cast<uint8_t>(section.systemIndex)));
    } else if (key == "LABEL_CATEGORY") {
        section.category = LabelCategoryFromKeyword(values[0]);
        CreateLabel(section, key, values);
        // A refused move may have copied the label's own address into the section, and a new label
        // starts with 0xFF for type and index. A type or index that the section never named is
        // therefore put back to this server's before the category is applied.
        if (!section.sawSystemType)
            section.systemType = SYSTEM_TYPE_TOLVANIC;
        if (!section.sawSystemIndex)
            section.systemIndex = 0;
        // The category moves the label with the index it has now; the section's own index follows
        // with LABEL_INDEX. Without a label there is nothing to move, and the section just keeps
        // its values.
        if (const LabelInfo* label = config.GetLabelInfo(section.labelId))
            KeepSectionAddress(section, config.SetLabelAddress(section.labelId, static_cast<uint8_t>(section.systemType),
                                                               static_cast<uint8_t>(section.systemIndex),
                                                               static_cast<uint8_t>(section.category), label->labelIndex));
    } else if (key == "LABEL_INDEX") {
        section.objectIndex = static_cast<int16_t>(ParseInteger(values[0]));
        section.indexKnown = true;
        // The index goes with the address that the section's keys gave so far.
        if (IsLabelId(section.labelId) && config.GetLabelInfo(section.labelId))
            KeepSectionAddress(section, config.SetLabelAddress(section.labelId, static_cast<uint8_t>(section.systemType),
                                                               static_cast<uint8_t>(section.systemIndex),
                                                               static_cast<uint8_t>(section.category),
                                                               static_cast<int16_t>(section.objectIndex)));
    } else if (key == "LABEL_TYPE") {
        // LABEL_TYPE also clears what a client holds, so it must come before the keys that fill
        // the client: settings read above it in the section would be overwritten. For the records
        // to be reset, the object index must be known by now too.
        config.SetLabelDeviceType(section.labelId, LabelTypeFromKeyword(values[0]));
        // The writer gives the references of every client of a server of this kind, local or not.
        if (section.systemType == SYSTEM_TYPE_TOLVANIC && section.category == CATEGORY_CLIENT)
            ResetClientReferences(section.labelId);
        // Only clients of this server have records here. For a client of another system the
        // references cleared above are all there is to reset.
        if (section.IsLocalClient())
            ResetClientRecords(section);
    } else {
        return false;
    }
    return true;
}

// Keeps the section's view of the address equal to that of the label. Otherwise a section whose
// move was refused, for instance because its address is not available, would write its settings
// into the record of an object that the label does not stand for.
void CConfigurationFileReader::KeepSectionAddress(LabelSection& section, bool moved)
{
    // A refused move leaves the label where it was; the rest of the section reads it there.
    const LabelInfo* label = m_configuration.GetLabelInfo(section.labelId);
    // With no label there is no address to return to, so the values read so far stay for the label
    // that a later key may create.
    if (moved || !label)
        return;
    section.systemType = label->systemType;
    section.systemIndex = label->systemIndex;
    section.category = label->labelCategory;
    section.objectIndex = label->labelIndex;
}

// Makes the label for a section in creation mode and records the section's name as its alias,
// which is what pass 2 and all references look up. Outside creation mode it does nothing, so
// ReadIdentityKey can call it in both passes.
bool CConfigurationFileReader::CreateLabel(LabelSection& section, std::string_view key, const CValueList& values)
{
    if (!section.creationMode || section.created)
        return false;
    // Set before anything can fail, so a later identity key does not try again after an error.
    section.created = true;
    if (key == "LABEL_ID") {
        const int labelId = ParseInteger(values[0]);
        // An ID above the range gives up the whole section instead of receiving a new ID, unlike
        // one below the range.
        if (labelId > kLastLabelId) {
            DebugPrint("***ERROR*** Label ID outside valid range ...  i_siLabelId: %d", labelId);
            section.abandoned = true;
            return false;
        }
        // IDs below 10000 name clients by index and have no entry of their own: such a section
        // gets a new ID, as one without LABEL_ID does.
        if (labelId >= kFirstLabelId) {
            // Reserving the ID keeps it with this section, so that references written with this
            // name lead to the same number as before.
            m_configuration.ReserveLabelId(labelId);
            section.labelId = labelId;
            AddLabelAlias(labelId, section.name);
            return true;
        }
    }
    // The new label has no address yet: 0xFF for type and index, no category and object index -1.
    // The identity keys that follow give it one.
    section.labelId = m_configuration.AllocateLabelId(0xFF, 0xFF, kNoCategory, -1);
    // No ID was free. No alias is recorded, so pass 2 finds no label for this section and passes
    // over it.
    if (section.labelId < 0)
        return false;
    AddLabelAlias(section.labelId, section.name);
    return true;
}

// Gives every reference a defined "none", so that a reference missing from the section does not
// keep a value from before.
void CConfigurationFileReader::ResetClientReferences(int labelId)
{
    CConfigurationData& config = m_configuration;
    config.SetSelectorAssignmentsTemplate(labelId, -1);
    config.SetAudioSettingsTemplate(labelId, -1);
    config.SetClientOptionsTemplate(labelId, -1);
    config.SetAssociatedFourWire(labelId, -1);
    config.SetLabelAlphaFunctionType(labelId, kNoAlphaFunctionType);
    config.SetLabelAlphaFunctionIndex(labelId, -1);
}

// Puts a client into its starting state, from which the section's lines then change single
// settings. Call it only when IsLocalClient() holds, as the audio blocks are used without a null
// test. The client defaults were read in pass 1 already, so in pass 2 the template holds their
// audio settings wherever that section stands in the file.
void CConfigurationFileReader::ResetClientRecords(const LabelSection& section)
{
    CConfigurationData& config = m_configuration;
    const int client = section.objectIndex;
    uint8_t deviceType = 0;
    config.GetLabelDeviceType(section.labelId, deviceType);

    // With false the client does not take over the default list. Whether it gets that list is
    // decided in EndLabelSection, when all selector lines have been seen.
    config.ResetSelectorAssignments(client, false);
    *config.GetAudioSettingsBlock(client) = *config.GetAudioSettingsBlock(kDefaultTemplateIndex);
    // The device type selects the options layout, so it has to be set on the label before this
    // call, as LABEL_TYPE does.
    config.ResetClientOptionsForDeviceType(client, deviceType);

    // The writer lists a client's panel buttons, dial sequence and stream address whenever they are
    // set, so the client starts without them rather than with what the template's bytes hold.
    switch (ClientOptionsLayoutOf(deviceType)) {
    case ClientOptionsLayout::Panel:
        for (int button = 0; button < kPanelButtonCount; ++button)
            config.SetClientButtonEnabled(client, button, false);
        break;
    case ClientOptionsLayout::Sip: config.SetSipAutomaticDialSequence(client, ""); break;
    case ClientOptionsLayout::Video: config.SetRtspUri(client, ""); break;
    }
}

bool CConfigurationFileReader::ReadLabelKey(LabelSection& section, std::string_view key, const CValueList& values)
{
    // A plain SELECTOR line stands for talk and listen together, so both mode bits are set.
    if (key == "SELECTOR" || key == "SELECTOR_TALK" || key == "SELECTOR_LISTEN") {
        const uint8_t mode = key == "SELECTOR_TALK" ? SELECTOR_MODE_TALK
                             : key == "SELECTOR_LISTEN" ? SELECTOR_MODE_LISTEN
                                                        : SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
        ReadSelectorLine(section, mode, values);
        return true;
    }
    if (key == "SELECTOR_VOLUME_GAIN") {
        // Applied at the end of the section, against the list the client then has.
        const int label = LabelReference(values[0]);
        // Gains beyond the size of a selector list, and those for names without a label, are
        // dropped here. The line still counts as read, so no table is asked for the key.
        if (section.AddressesClientRecords() && label >= 0 && m_pendingVolumeGains.size() < kMaxSelectorAssignments)
            m_pendingVolumeGains.push_back({static_cast<int16_t>(label), static_cast<int16_t>(ParseInteger(values[1]))});
        return true;
    }
    // Built at the first call and kept for all sections and readers, since the rows never change.
    static const KeyTable table = MakeKeyTable(kLabelKeys);
    return OfferKey(table, {*this, m_configuration, section, values}, key);
}

bool CConfigurationFileReader::ReadClientOptionKeys(LabelSection& section, std::string_view key, const CValueList& values)
{
    static const KeyTable table = MakeKeyTable(kClientOptionKeys);
    return OfferKey(table, {*this, m_configuration, section, values}, key);
}

bool CConfigurationFileReader::ReadTemplateKeys(LabelSection& section, std::string_view key, const CValueList& values)
{
    static const KeyTable table = MakeKeyTable(kTemplateKeys);
    return OfferKey(table, {*this, m_configuration, section, values}, key);
}

bool CConfigurationFileReader::ReadAlphaFunctionKeys(LabelSection& section, std::string_view key, const CValueList& values)
{
    static const KeyTable table = MakeKeyTable(kAlphaFunctionKeys);
    return OfferKey(table, {*this, m_configuration, section, values}, key);
}

// Turns one line into the next entry of the selector list. The list's count is not touched here;
// EndLabelSection sets it from selectorLines once the section is complete, so entries left from an
// earlier, longer list fall outside the count.
void CConfigurationFileReader::ReadSelectorLine(LabelSection& section, uint8_t mode, const CValueList& values)
{
    // The limit keeps the index into the entries within the array; further lines are ignored. A
    // split line after a full list is ignored with them.
    if (!section.AddressesClientRecords() || section.selectorLines >= kMaxSelectorAssignments)
        return;
    SelectorAssignments* list = m_configuration.GetSelectorAssignmentsBlock(section.RecordIndex());
    if (!list)
        return;
    const std::u16string_view first = values[0];
    if (first == u"_split.screen_") {
        // The split takes no place in the list. It records how many entries stand before it: after
        // 12 selectors the position is 12, and the next selector still becomes entry 12.
        list->splitScreenPosition = static_cast<int16_t>(section.selectorLines);
        return;
    }
    SelectorAssignment entry{};
    if (int kind = LayoutEntryKind(first); kind >= 0) {
        // The label -1 marks an entry that only shapes the layout, and its mode field then holds
        // the kind instead of talk and listen bits. A page break is stored as label -1 with mode
        // 2.
        entry.label = -1;
        entry.mode = static_cast<uint8_t>(kind);
    } else {
        // A name of no label (such as "_invalid.%d_") would read as a layout entry: it is dropped.
        const int label = LabelReference(first);
        if (label < 0)
            return;
        entry.label = static_cast<int16_t>(label);
        entry.mode = mode;
    }
    // The first value was the name; the rest are options in any order, and words that are not
    // known are passed over.
    for (size_t i = 1; i < values.Count(); ++i) {
        const std::u16string_view value = values[i];
        for (const SelectorFlagWord& flag : kSelectorFlagWords)
            if (value == flag.word)
                entry.flags |= flag.bit;
        if (StartsWithAsciiNoCase(value, kHotKeyPrefix)) {
            // The low byte is the key and the three bits above it are the modifiers: 0x341 gives
            // key 0x41 and modifiers 3. The remaining modifier bits of the entry are kept, and
            // higher bits of the number are dropped.
            const uint32_t hotKey = ParseHex(value.substr(kHotKeyPrefix.size()));
            entry.hotKey = static_cast<uint8_t>(hotKey);
            entry.hotKeyModifiers = static_cast<uint8_t>((entry.hotKeyModifiers & ~0x07) | ((hotKey >> 8) & 0x07));
        } else if (StartsWithAsciiNoCase(value, kReceiveGainPrefix) && entry.label >= 0) {
            // The gain is stored by label with the client or the templates, not in the entry, so
            // layout entries cannot have one.
            m_configuration.SetSelectorVolumeGain(section.RecordIndex(), entry.label,
                                                  static_cast<int16_t>(ParseInteger(value.substr(kReceiveGainPrefix.size()))));
        }
    }
    // Only here does the count advance, so a line dropped above leaves no hole in the list.
    list->entries[section.selectorLines++] = entry;
}

// Completes what can be decided only after the last line: the length of the selector list, the
// pending gains and the count of local labels. ReadLabelSection calls it outside creation mode
// only, so in a current file a label is counted when its contents are read and not when it is
// created.
void CConfigurationFileReader::EndLabelSection(LabelSection& section)
{
    CConfigurationData& config = m_configuration;
    if (section.defaults) {
        // The defaults are read in both passes. In pass 1 selectors that name labels further down
        // are dropped; the second reading starts again at entry 0 and sets the full count.
        config.SetSelectorCount(kDefaultTemplateIndex, section.selectorLines);
        return;
    }
    const LabelInfo* label = config.GetLabelInfo(section.labelId);
    if (!label || !section.IsLocal())
        return;
    if (section.IsLocalClient()) {
        const int client = section.objectIndex;
        // A panel without a list of its own has the default list; an empty list of its own is
        // told by SELECTORS_PER_ROW, which the writer gives only to a list of its own.
        if (section.selectorLines == 0 && !section.sawSelectorsPerRow && config.IsControlPanelLabel(section.labelId))
            config.ResetSelectorAssignments(client, true);
        else
            config.SetSelectorCount(client, section.selectorLines);
        // Must follow the list's reset or count, because the gains are looked up in that list.
        ApplyPendingVolumeGains(client);
    }
    // Counted by what the label became: a section without LABEL_CATEGORY makes no local label.
    if (m_fileVersion >= kCurrentFileVersion && IsLocalAddress(label->systemType, label->systemIndex))
        config.IncrementLocalLabelCount(label->labelCategory);
}

// Stores a gain only for a label that the client's list contains. The reader's pending list is
// empty afterwards.
void CConfigurationFileReader::ApplyPendingVolumeGains(int client)
{
    int applied = 0;
    for (const SelectorVolumeGain& pending : m_pendingVolumeGains) {
        // Both start values are set anew for each gain, so every search begins at the head of the
        // list and is not narrowed by what the previous one left in them.
        int position = -1;
        uint8_t anyMode = 0;
        // The limit counts gains that were stored. Those skipped because their label is not in the
        // list do not use up a place.
        if (applied == kMaxSelectorVolumeGains)
            break;
        if (m_configuration.FindNextSelector(client, position, pending.label, anyMode) < 0)
            continue;
        m_configuration.SetSelectorVolumeGain(client, pending.label, pending.gain);
        ++applied;
    }
    m_pendingVolumeGains.clear();
}
