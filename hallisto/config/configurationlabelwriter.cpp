/*
 * Writes the section of one label, either as configuration text or as JSON; JsonObject() tells the
 * two forms apart. WriteLabelSection first copies the label and its related records into a
 * LabelSummaryRecords, then writes the header, the summary keys and, for labels of this server on
 * request, the larger records of the object. The summary keys come from that copy, while the
 * larger records are fetched by object index as they are written. Most keys are left out when
 * their value is unset, so a missing key carries meaning. The text form names other labels by
 * section name, the JSON form by ID.
 */
#include "hallisto/config/configurationdatafile.h"

#include "hallisto/config/configurationkeywords.h"

#include <algorithm>
#include <ctime>

namespace {

/** Flags of label byte 280 that a client section writes as "ON", in the file's order. */
struct LabelOptionKey {
    // Tested against the label's optionFlags; the key is written when the bit is set.
    uint8_t mask;
    const char* key;
};

// Array order is output order, so a reordering changes the layout of written sections. These names
// hold for client labels only; other categories give the first bit another meaning.
constexpr LabelOptionKey kClientOptionFlagKeys[] = {
    {LABEL_OPTION_PARTY_LINE_OPERATION, "PARTY_LINE_OPERATION"},
    {LABEL_OPTION_IFB_DESTINATION, "IFB_DESTINATION"},
    {LABEL_OPTION_ISO_DESTINATION, "ISO_DESTINATION"},
    {LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN, "ALLOW_ANONYMOUS_LOGIN"},
    {LABEL_OPTION_USE_DOMAIN_AUTHENTICATION, "USE_DOMAIN_AUTHENTICATION"},
    {LABEL_OPTION_SHOW_SELECTOR_WHEN_OFFLINE, "SHOW_SELECTOR_WHEN_OFFLINE"},
};

/** Restriction bits 2 and 3 concern assignment from other systems: only labels of this server keep them. */
constexpr int kLocalOnlyRestrictionBit = 2;
// One bit for each word of kAssignmentRestrictionWords; a further restriction needs both a word
// and a higher count.
constexpr int kRestrictionBitCount = 4;
// Separates the level from the upper four bits: privileges of 0x12 give level 2,
// "STANDARD_PRIVILEGES".
constexpr uint8_t kPrivilegeLevelMask = 0x0F;

}  // namespace

void CConfigurationDataFile::WriteLabelSection(int labelId, bool withRecords, bool omitCredentials)
{
    // The default template is not looked up as a label, so it is handled before the copy;
    // withRecords and omitCredentials have no effect on it.
    if (labelId == kDefaultTemplateIndex) {
        WriteClientDefaultsSection();
        return;
    }
    LabelSummaryRecords records;
    // Copying comes before the header so that an unknown label leaves no trace in the output, not
    // even an empty section.
    if (!CopyLabelSummary(labelId, records))
        return;
    const LabelInfo& label = records.label;
    WriteSectionHeader(LabelSectionName(label.labelId));
    WriteLabelSummaryKeys(records, omitCredentials);
    // The records belong to this server's objects: a label of another server of this kind with the
    // same object index must not carry them.
    if (withRecords && label.systemType == SYSTEM_TYPE_TOLVANIC && label.systemIndex == 0)
        WriteLabelRecords(label);
    EndSection();
}

// Returns false only when the label does not exist. Missing images, credentials or options are
// normal and still give true.
bool CConfigurationDataFile::CopyLabelSummary(int labelId, LabelSummaryRecords& records)
{
    const LabelInfo* found = GetLabelInfo(labelId);
    if (!found)
        return false;
    // Copied by value, so the summary is written from this snapshot and not through the pointer
    // that GetLabelInfo returned.
    records.label = *found;
    const LabelInfo& label = records.label;
    const FixedText16<51>* image = GetImageName(label.labelId);
    records.imageName = image ? image->Get() : std::u16string();
    records.disabledSetting = IsLabelDisabledSetting(label.labelId);
    // Last-connect time, credentials and options are this server's records of the client index.
    const int client = label.labelIndex;
    // Other labels end here successfully with only the common fields filled. Going on would use
    // the index of a foreign or non-client label as a local client index and pick up another
    // object's records.
    if (label.systemType != SYSTEM_TYPE_TOLVANIC || label.labelCategory != CATEGORY_CLIENT ||
        !IsLocalAddress(label.systemType, label.systemIndex))
        return true;
    records.lastConnectTime = GetLastConnectTime(client);
    // The flag tells a client without a credentials record from one whose record has empty names.
    if (const LoginCredentials* credentials = GetCredentials(client)) {
        records.hasCredentials = true;
        records.credentials = *credentials;
    }
    // The URI is fetched only for the one label type whose section writes it.
    if (label.labelType == kVideoStreamingUriType)
        if (const ClientOptions* options = ClientOptionsRecord(client))
            records.rtspUri = std::string(options->video.rtspUri.View());
    return true;
}

void CConfigurationDataFile::WriteLabelSummaryKeys(const LabelSummaryRecords& records, bool omitCredentials)
{
    const LabelInfo& label = records.label;
    WriteIntValue(JsonObject() ? "ID" : "LABEL_ID", label.labelId);
    WriteLabelIdentity(records);
    // Labels of other system types have identity keys only. The category numbers below are those
    // of this system type, so the switch must not see a foreign label.
    if (label.systemType != SYSTEM_TYPE_TOLVANIC)
        return;
    switch (label.labelCategory) {
    case CATEGORY_CLIENT:
        WriteClientCredentials(records, omitCredentials);
        break;
    case CATEGORY_PARTY_LINE:
        // The same option bit has a meaning per category: PARTY_LINE_OPERATION for a client, this
        // key for a party line, and the talking member's name for a fixed group. Both party-line
        // keys are passed on whether on or off, unlike the fixed-group key, which appears only
        // when on.
        WriteOnOffValue("APPEND_DESCRIPTION_TO_MEMBER_SELECTOR_NAME", label.optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION);
        // For a party line the privileges field serves as a plain switch: any non-zero value means
        // on.
        WriteOnOffValue("PLAY_SELECTOR_ACTIVATION_SOUND", label.privileges != 0);
        break;
    case CATEGORY_FIXED_GROUP:
        if (label.optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION)
            WriteOnOffValue("SHOW_SELECTOR_NAME_OF_TALKING_GROUP_MEMBER", true);
        break;
    default:
        break;
    }
}

// Uses labelIndex directly as the index of a local object, so the caller must first make sure that
// the label belongs to this server.
void CConfigurationDataFile::WriteLabelRecords(const LabelInfo& label)
{
    const int object = label.labelIndex;
    switch (label.labelCategory) {
    case CATEGORY_CLIENT:
        WriteAudioSettings(object);
        WriteClientOptions(object);
        WriteSelectorAssignments(object);
        WriteSelectorVolumeGains(object);
        WriteListenSets(object);
        break;
    case CATEGORY_PARTY_LINE:
        // Only JSON lists the members inside the party line's section; the text form writes no
        // records for it here.
        if (JsonObject())
            WritePartyLineMembers(label);
        break;
    case CATEGORY_FIXED_GROUP:
        WriteFixedGroupMembers(label);
        break;
    default:
        break;
    }
}

// Uses the client record writers with the template index in place of a client index. There is no
// label behind it, so no ID, identity, volume gains or listen sets are written.
void CConfigurationDataFile::WriteClientDefaultsSection()
{
    WriteSectionHeader("KAMO_CLIENT_DEFAULTS");
    WriteAudioSettings(kDefaultTemplateIndex);
    WriteClientOptions(kDefaultTemplateIndex);
    WriteSelectorAssignments(kDefaultTemplateIndex);
    EndSection();
}

void CConfigurationDataFile::WriteLabelIdentity(const LabelSummaryRecords& records)
{
    const LabelInfo& label = records.label;
    auto writeQuotedIfSet = [&](const char* key, std::u16string_view text) {
        if (!text.empty())
            WriteStringValue(key, text, true);
    };
    const bool local = IsLocalAddress(label.systemType, label.systemIndex);
    // A section without SYSTEM_TYPE and SYSTEM_INDEX therefore describes a label of this server.
    if (!local) {
        WriteWordValue("SYSTEM_TYPE", kSystemTypeWords, label.systemType);
        WriteShortValue("SYSTEM_INDEX", label.systemIndex);
    }
    WriteStringValue("LABEL_CATEGORY", std::string_view(LabelCategoryKeyword(label.systemType, label.labelCategory)));
    WriteShortValue("LABEL_INDEX", label.labelIndex);
    if (label.systemType == SYSTEM_TYPE_TOLVANIC && label.labelCategory == CATEGORY_CLIENT)
        WriteStringValue("LABEL_TYPE", std::string_view(LabelTypeKeyword(label.labelType)));
    writeQuotedIfSet("DESCRIPTION", label.description.Get());
    writeQuotedIfSet("SELECTOR_NAME", label.selectorName.Get());
    writeQuotedIfSet("SELECTOR_NAME_LISTEN_ONLY", label.selectorNameListenOnly.Get());
    writeQuotedIfSet("EXTERNAL_NAME_LONG", label.externalNameLong.Get());
    writeQuotedIfSet("EXTERNAL_NAME_SHORT", label.externalNameShort.Get());
    if (label.flags & LABEL_FLAG_LATCH_DISABLE)
        WriteOnOffValue("LATCH_DISABLE", true);
    // Bits 0 and 1 are written for every label, bits 2 and 3 for local ones only. A restriction of
    // 5 (bits 0 and 2) gives two entries for a local label and one for a remote label.
    const int restrictionBits = local ? kRestrictionBitCount : kLocalOnlyRestrictionBit;
    for (int bit = 0; bit < restrictionBits; ++bit)
        if (label.selectorAssignmentRestriction & (1 << bit)) {
            const char* word = kAssignmentRestrictionWords.Word(bit);
            // JSON turns each word into a key of its own, because one object should not repeat a
            // key; the text form repeats SELECTOR_ASSIGNMENT_RESTRICTION once per set bit.
            if (JsonObject() && word)
                WriteOnOffValue(word, true);
            else
                WriteWordValue("SELECTOR_ASSIGNMENT_RESTRICTION", kAssignmentRestrictionWords, bit);
        }
    // The colours go out as a pair if either is non-zero, so a zero in one of them is still
    // recorded. Only when both are zero are the keys left out.
    if (label.selectorTextForegroundColor != 0 || label.selectorTextBackgroundColor != 0) {
        WriteHexValue("SELECTOR_TEXT_FOREGROUND_COLOR", label.selectorTextForegroundColor);
        WriteHexValue("SELECTOR_TEXT_BACKGROUND_COLOR", label.selectorTextBackgroundColor);
    }
    // An assigned image takes precedence. The fallback applies to JSON alone and may be null, in
    // which case no IMAGE key is written.
    if (!records.imageName.empty())
        WriteStringValue("IMAGE", records.imageName, true);
    else if (const char* defaultName = JsonObject() ? DefaultImageName(label) : nullptr)
        WriteStringValue("IMAGE", std::string_view(defaultName));
}

void CConfigurationDataFile::WriteClientCredentials(const LabelSummaryRecords& records, bool omitCredentials)
{
    const LabelInfo& label = records.label;
    const bool local = IsLocalAddress(label.systemType, label.systemIndex);
    if (local) {
        WriteLastConnectTime(records.lastConnectTime);
        const LoginCredentials* credentials = records.hasCredentials ? &records.credentials : nullptr;
        // omitCredentials holds back just the login name and password; the last-connect time above
        // is still written.
        if (!omitCredentials && credentials) {
            if (!credentials->loginName.IsEmpty())
                WriteStringValue("LOGIN_NAME", credentials->loginName.Get(), true);
            if (!credentials->loginPassword.IsEmpty())
                WriteStringValue("LOGIN_PASSWORD", credentials->loginPassword.Get(), true);
        }
    }
    for (const LabelOptionKey& flag : kClientOptionFlagKeys)
        if (label.optionFlags & flag.mask)
            WriteOnOffValue(flag.key, true);
    if (JsonObject()) {
        // JSON refers to labels by their IDs.
        WriteJsonTemplates(label);
        if (label.associatedFourWire != -1)
            WriteIntValue("ASSOCIATED_FOURWIRE", label.associatedFourWire);
    } else {
        // In these fields -1 means no reference. Zero is a valid label, so the test below must not
        // be a test for non-zero.
        const std::pair<const char*, int16_t> references[] = {
            {"SELECTOR_ASSIGNMENTS_TEMPLATE", label.selectorAssignmentsTemplate},
            {"AUDIO_SETTINGS_TEMPLATE", label.audioSettingsTemplate},
            {"CLIENT_OPTIONS_TEMPLATE", label.clientOptionsTemplate},
            {"ASSOCIATED_FOURWIRE", label.associatedFourWire},
        };
        for (const auto& [key, reference] : references)
            if (reference != -1)
                WriteStringValue(key, LabelSectionName(reference));
    }
    // Type and index are useful only together and only with an associated four-wire, so one
    // missing part suppresses both keys.
    if (IsSipDeviceType(label.labelType) && label.associatedFourWire != -1 &&
        label.alphaFunctionType != kNoAlphaFunctionType && label.alphaFunctionIndex != -1) {
        // The forms use different vocabularies for one number: function type 2 is "KELVO_IFB" in
        // JSON and "IFB_FUNCTION_TYPE" in text.
        if (JsonObject())
            WriteStringValue("ZEB_ALPHA_FUNCTION_TYPE",
                             std::string_view(LabelCategoryKeyword(SYSTEM_TYPE_KELVO, label.alphaFunctionType)));
        else
            WriteWordValue("ZEB_ALPHA_FUNCTION_TYPE", kAlphaFunctionTypeWords, label.alphaFunctionType);
        WriteShortValue("ZEB_ALPHA_FUNCTION_INDEX", label.alphaFunctionIndex);
    }
    if (records.disabledSetting)
        WriteOnOffValue("LABEL_DISABLED", true);
    if (label.optionFlags & LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES)
        WriteOnOffValue("ALLOW_MEMBER_ASSIGMENT_TO_MULTIPLE_PARTY_LINES", true);
    const int privilegeLevel = label.privileges & kPrivilegeLevelMask;
    // Level 0 has a word, "NO_PRIVILEGES", but is expressed by leaving the key out.
    if (privilegeLevel != 0)
        WriteWordValue("PEMBERLY_PRIVILEGES", kPrivilegeWords, privilegeLevel);
    if (local && label.labelType == kVideoStreamingUriType && !records.rtspUri.empty())
        WriteNarrowStringValue("RTSP_URI", records.rtspUri, true);
}

void CConfigurationDataFile::WriteLastConnectTime(int64_t connected)
{
    const time_t time = static_cast<time_t>(connected);
    tm local{};
    // Zero stands for no recorded connection. localtime_r fills the caller's own tm, so no static
    // buffer is shared between threads, and it returns null for a time it cannot convert.
    if (time == 0 || !localtime_r(&time, &local))
        return;
    char text[128];
    // strftime returns 0 when the text does not fit, and the buffer's content is then undefined,
    // so it is used only after a positive result. The time is local to the server and exact to the
    // minute.
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) > 0)
        WriteStringValue("LAST_CONNECT_TIME", std::string_view(text));
}

void CConfigurationDataFile::WriteSelectorVolumeGains(int client)
{
    const SelectorVolumeGains* gains = GetSelectorVolumeGains(client);
    if (!gains)
        return;
    if (JsonObject()) {
        WriteJsonSelectorVolumeGains(*gains);
        return;
    }
    // Bounds the loop by the maximum number of entries even if the stored count is negative or too
    // large; a count of -1 writes nothing.
    const int count = std::clamp<int>(gains->count, 0, kMaxSelectorVolumeGains);
    for (int i = 0; i < count; ++i) {
        const SelectorVolumeGain gain = gains->gains[i];
        WriteLine("%-50s= %s, %d", "SELECTOR_VOLUME_GAIN", LabelSectionName(gain.label), gain.gain);
    }
}

void CConfigurationDataFile::WriteListenSets(int client)
{
    if (JsonObject()) {
        WriteJsonListenSets(client);
        return;
    }
    // Sets and keys are parallel arrays and must keep the same order. A client may lack any of the
    // sets, which is why each pointer is tested before use.
    const CBitSet* sets[] = {GetForcedListens(client), GetBlockedListens(client), GetNearbyListens(client)};
    const char* keys[] = {"FORCED_LISTEN", "BLOCKED_LISTEN", "NEARBY_LISTEN"};
    const int highestClient = GetHighestLocalObjectIndex(CATEGORY_CLIENT);
    for (int kind = 0; kind < 3; ++kind) {
        if (!sets[kind])
            continue;
        // NextSet moves source on to the next set bit and returns a negative value at the end.
        // Starting at -1 lets the search include bit 0.
        int16_t source = -1;
        // Bits above the highest existing client are not written: with bits 0, 3 and 9 set and a
        // highest index of 5, only clients 0 and 3 appear. The bit position is handed to
        // LabelSectionName as the label ID.
        while (sets[kind]->NextSet(source) >= 0 && source <= highestClient)
            WriteStringValue(keys[kind], LabelSectionName(source));
    }
}

void CConfigurationDataFile::WriteFixedGroupMembers(const LabelInfo& label)
{
    if (JsonObject()) {
        WriteJsonFixedGroupMembers(label);
        return;
    }
    const CBitSet* members = GetFixedGroupMembership(label.labelIndex);
    if (!members)
        return;
    // Starts before bit 0 as in WriteListenSets, but runs until the set is exhausted, with one
    // MEMBER entry for each set bit in ascending order.
    int16_t client = -1;
    while (members->NextSet(client) >= 0)
        WriteStringValue("MEMBER", LabelSectionName(client));
}
