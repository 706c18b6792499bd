// The arrays of the label JSON object: a client's "SELECTORS", the "MEMBERS" of party lines and
// fixed groups, and the check of a whole object before any of it is stored.

#include "hallisto/web/labeljson.h"

#include "common/bitset.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationkeywords.h"

#include <cmath>
#include <cpprest/json.h>

#include <ctime>
#include <memory>

using web::json::value;

namespace {

// The device type whose hot keys take no modifier; ReadSelectorElement tests for it.
constexpr uint8_t kAppleIosDeviceType = 16;
// Talk and listen together, which is also the reading of a TYPE word that is missing or unknown.
constexpr uint8_t kSelectorKindBoth = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;

/** The client number of a member ID: a client label of this server, or a client number 0-999; -1 for none. */
int MemberClient(const CConfigurationData& c, const value& id)
{
    // A text or fractional ID names no client. CheckMemberIds lets such an ID pass, so the readers
    // of the lists meet it here and skip it.
    if (!id.is_integer())
        return -1;
    // Numbers below kClientCount are client numbers and are turned into the label at that index
    // first, so 7 means the label of client 7; larger numbers are taken as label IDs as they
    // stand.
    int labelId = id.as_integer();
    if (labelId >= 0 && labelId < kClientCount)
        labelId = c.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, labelId);
    // This also catches a client number without a label, for which the lookup above gives a
    // negative ID.
    if (labelId < kFirstLabelId || labelId > kLastLabelId)
        return -1;
    // An ID in range can still belong to a party line, a group or another server's client, so the
    // label itself has to show that it is a local client.
    const LabelInfo* label = c.GetLabelInfo(labelId);
    return label && IsLocalClientLabel(*label) && IsClientIndex(label->labelIndex) ? label->labelIndex : -1;
}

// The words are matched exactly, so "talk" in small letters counts as both kinds, like any other
// text.
uint8_t MemberMode(const std::string& type)
{
    if (type == "TALK")
        return SELECTOR_MODE_TALK;
    if (type == "LISTEN")
        return SELECTOR_MODE_LISTEN;
    return kSelectorKindBoth;
}

/** The MEMBERS elements' form: an "ID" each, a "TYPE" of text where present, at most 1000. */
ApiResultCode CheckMembersForm(const value& members)
{
    // A value that is no array is accepted here because JsonToMemberList and JsonToMemberSet
    // ignore it and store nothing.
    if (!members.is_array())
        return API_RESULT_UNDEFINED;
    // The length is judged before the walk, so an oversized list costs no look at its elements.
    if (members.size() > static_cast<size_t>(kMaxPartyLineMembers))
        return API_RESULT_MALFORMED_JSON;
    for (const value& element : members.as_array()) {
        // Both readers stop at an element without "ID". Refusing it here keeps a body from being
        // stored up to that point and cut off after it.
        if (!element.is_object() || !element.has_field("ID"))
            return API_RESULT_MALFORMED_JSON;
        if (element.has_field("TYPE") && !element.at("TYPE").is_string())
            return API_RESULT_MALFORMED_JSON;
    }
    return API_RESULT_UNDEFINED;
}

/** Each MEMBERS ID that is a number names a client of this server. */
ApiResultCode CheckMemberIds(const CConfigurationData& c, const value& members)
{
    // Only numbers are held to account: {"ID": "abc"} passes and is later skipped, while a number
    // that leads to no local client refuses the whole body.
    if (!members.is_array())
        return API_RESULT_UNDEFINED;
    for (const value& element : members.as_array())
        if (element.is_object() && element.has_field("ID") && element.at("ID").is_integer() &&
            MemberClient(c, element.at("ID")) < 0)
            return API_RESULT_MALFORMED_JSON;
    return API_RESULT_UNDEFINED;
}

/** An array of more than `limit` elements. */
bool LongerThan(const value* list, int limit)
{
    // An absent key and a value that is no array both count as short enough; their handling is
    // left to the code that applies the key.
    return list && list->is_array() && list->size() > static_cast<size_t>(limit);
}

bool IsGroupCategory(int category)
{
    return category == CATEGORY_PARTY_LINE || category == CATEGORY_FIXED_GROUP;
}

ApiResultCode CheckSelectors(const value& selectors)
{
    if (!selectors.is_array())
        return API_RESULT_UNDEFINED;
    // SPLIT_SCREEN elements are left out of the count since they mark a position and take no
    // entry: 1100 selectors with one marker between them still pass. Elements that
    // ReadSelectorElement would drop are counted.
    size_t entries = 0;
    for (const value& element : selectors.as_array()) {
        const bool split = element.is_object() && element.has_field("TYPE") && element.at("TYPE").is_string() &&
                           element.at("TYPE").as_string() == "SPLIT_SCREEN";
        if (!split)
            ++entries;
    }
    return entries > static_cast<size_t>(kMaxSelectorAssignments) ? API_RESULT_MALFORMED_JSON : API_RESULT_UNDEFINED;
}

/** One "SELECTORS" element into an entry; false drops it. `split` asks for the split-screen position here. */
bool ReadSelectorElement(const CConfigurationData& c, const value& element, SelectorAssignment& entry, bool& split)
{
    // Both outputs are reset first, so nothing of the previous element carries over when this one
    // returns early.
    split = false;
    entry = SelectorAssignment{};
    if (!element.is_object() || !element.has_field("TYPE") || !element.at("TYPE").is_string())
        return false;
    const std::string& type = element.at("TYPE").as_string();
    static constexpr std::pair<std::string_view, uint8_t> kLayouts[] = {
        {"SPACER", 0}, {"ROW_BREAK", 1}, {"PAGE_BREAK", 2}, {"CALL_NOTIFICATION", 4}};
    if (type == "SPLIT_SCREEN") {
        split = true;
        return true;
    }
    // Layout elements need no "ID": label -1 tells them from real selectors, and the mode field
    // then holds the layout kind instead of talk and listen bits.
    for (const auto& [name, kind] : kLayouts)
        if (type == name) {
            entry.label = -1;
            entry.mode = kind;
            return true;
        }
    // Any other TYPE text is read as a selector of both kinds and is not refused.
    entry.mode = type == "SELECTOR_TALK" ? SELECTOR_MODE_TALK : type == "SELECTOR_LISTEN" ? SELECTOR_MODE_LISTEN
                                                                                         : kSelectorKindBoth;
    if (!element.has_field("ID"))
        return false;
    // An "ID" that is no integer does not drop the selector; the label keeps the value a fresh
    // entry has.
    if (element.at("ID").is_integer())
        entry.label = static_cast<int16_t>(element.at("ID").as_integer());

    // Flags are switches; a member of another type sets its flag by being there.
    static constexpr std::pair<const char*, uint8_t> kFlags[] = {
        {"LATCH_DISABLE", SELECTOR_FLAG_LATCH_DISABLE},
        {"IFB_DESTINATION", SELECTOR_FLAG_IFB_DESTINATION},
        {"ISO_DESTINATION", SELECTOR_FLAG_ISO_DESTINATION},
        {"SPEAKER_DIM", SELECTOR_FLAG_NO_SPEAKER_DIM},
    };
    for (const auto& [member, mask] : kFlags)
        if (element.has_field(member)) {
            const value& flag = element.at(member);
            if (!flag.is_string() || ParseBooleanText(flag.as_string()))
                entry.flags |= mask;
        }

    // A HOT_KEY without the right shape drops the whole selector, whereas a key word that cannot
    // be read only leaves the selector without a hot key.
    if (element.has_field("HOT_KEY")) {
        const value& hotKey = element.at("HOT_KEY");
        if (!hotKey.is_object() || !hotKey.has_field("KEY") || !hotKey.has_field("MODIFIER"))
            return false;
        // The key word is looked up for the device type of the selector's target; 0 stands in when
        // the target is no local client.
        const LabelInfo* target = c.GetLabelInfo(entry.label);
        const uint8_t deviceType = target && IsLocalClientLabel(*target) ? target->labelType : 0;
        const value& key = hotKey.at("KEY");
        const int code = key.is_string() ? HotKeyCodeFromKeyword(key.as_string(), deviceType) : -1;
        // The modifier is read only once the key is valid, so an entry never gets modifiers from a
        // HOT_KEY whose key was not understood.
        if (code > 0) {
            entry.hotKey = static_cast<uint8_t>(code);
            const value& modifier = hotKey.at("MODIFIER");
            int bits = modifier.is_string() ? HotKeyModifiersFromName(modifier.as_string()) : -1;
            // For this device type only a modifier name that yields no bits is taken; -1 makes the
            // store below skip it.
            if (deviceType == kAppleIosDeviceType && bits != 0)
                bits = -1;
            // Only the low three bits are replaced and the upper five stay: 0xA8 with bits 5
            // becomes 0xAD.
            if (bits >= 0)
                entry.hotKeyModifiers = static_cast<uint8_t>((entry.hotKeyModifiers & ~0x07) | (bits & 0x07));
        }
    }
    // The gain takes the low four bits of the number, so 0 to 15 are kept as sent.
    if (element.has_field("AUDIO_RX_LEVEL_GAIN_STEP") && element.at("AUDIO_RX_LEVEL_GAIN_STEP").is_integer())
        entry.receiveGain = static_cast<uint8_t>(element.at("AUDIO_RX_LEVEL_GAIN_STEP").as_integer() & 0x0F);
    static constexpr std::pair<const char*, uint8_t> kAlwaysOn[] = {
        {"ALWAYS_ON_VISIBLE", SELECTOR_FLAG_ALWAYS_ON_VISIBLE},
        {"ALWAYS_ON_INVISIBLE", SELECTOR_FLAG_ALWAYS_ON_INVISIBLE},
    };
    // These two are stricter than the flags above: a member that is no text drops the selector
    // instead of setting its flag.
    for (const auto& [member, mask] : kAlwaysOn)
        if (element.has_field(member)) {
            if (!element.at(member).is_string())
                return false;
            if (ParseBooleanText(element.at(member).as_string()))
                entry.flags |= mask;
        }
    // A selector of both kinds without a label is treated as a split-screen marker, so the caller
    // records a position and stores no entry.
    if (entry.mode == kSelectorKindBoth && entry.label == -1)
        split = true;
    return true;
}

} // namespace

// "2024-03-05 14:07:30" gives 2024, 3, 5, 14 and 7; the text after the fifth number is not looked
// at. The result is written only on success.
bool ParseLastConnectTime(std::string_view text, int64_t& seconds)
{
    int fields[5] = {};
    size_t at = 0;
    for (int n = 0; n < 5; ++n) {
        if (n > 0) {
            if (at >= text.size())
                return false;
            ++at;   // one separator of any kind
        }
        const size_t start = at;
        // At most nine digits are taken, which keeps the number below one billion and inside both
        // long and int.
        long number = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9)
            number = number * 10 + (text[at++] - '0');
        if (at == start)
            return false;
        fields[n] = static_cast<int>(number);
    }
    const auto [year, month, day, hour, minute] = fields;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59)
        return false;
    tm local{};
    // The C library counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    // A negative value lets mktime find out itself whether summer time applied on that date.
    local.tm_isdst = -1;
    const time_t time = mktime(&local);
    // Besides mktime's failure value this refuses moments before the epoch: one hour east of UTC,
    // 00:30 on 1 January 1970 would be -1800.
    if (time == static_cast<time_t>(-1) || time < 0)
        return false;
    seconds = static_cast<int64_t>(time);
    return true;
}

ApiResultCode CheckLabelJsonForm(int category, const CLabelJsonMembers& members)
{
    if (category == CATEGORY_CLIENT) {
        if (const value* time = members.Find("LAST_CONNECT_TIME")) {
            int64_t seconds = 0;
            // Only text is parsed, and the seconds are thrown away, since this pass just judges. A
            // value of another type passes.
            if (time->is_string() && !ParseLastConnectTime(time->as_string(), seconds))
                return API_RESULT_MALFORMED_JSON;
        }
        const value* fourWire = members.Find("ASSOCIATED_FOURWIRE");
        if (fourWire && !fourWire->is_object() && !fourWire->is_integer())
            return API_RESULT_MALFORMED_JSON;
        const value* selectors = members.Find("SELECTORS");
        if (selectors && CheckSelectors(*selectors) != API_RESULT_UNDEFINED)
            return API_RESULT_MALFORMED_JSON;
        if (LongerThan(members.Find("SELECTOR_VOLUME_GAIN"), kMaxSelectorAssignments))
            return API_RESULT_MALFORMED_JSON;
        // A listen set names clients: a longer list would only repeat them, each a store under the lock.
        for (const char* key : {"FORCED_LISTEN", "BLOCKED_LISTEN", "NEARBY_LISTEN"})
            if (LongerThan(members.Find(key), kClientCount))
                return API_RESULT_MALFORMED_JSON;
        // A position off the globe is refused, not stored: every later answer would carry it.
        for (const auto& [key, bound] : {std::pair{"GEO_MAPPING_LATITUDE", 90.0}, std::pair{"GEO_MAPPING_LONGITUDE", 180.0}})
            if (const value* degrees = members.Find(key);
                degrees && degrees->is_number() && !(std::fabs(degrees->as_double()) <= bound))
                return API_RESULT_MALFORMED_JSON;
    } else if (const value* list = members.Find("MEMBERS"); list && IsGroupCategory(category)) {
        // Other categories ignore MEMBERS, so its form is judged only for the two kinds of group.
        return CheckMembersForm(*list);
    }
    return API_RESULT_UNDEFINED;
}

ApiResultCode CheckLabelJsonReferences(const CConfigurationData& configuration, int category,
                                       const CLabelJsonMembers& members)
{
    const value* list = members.Find("MEMBERS");
    return list && IsGroupCategory(category) ? CheckMemberIds(configuration, *list) : API_RESULT_UNDEFINED;
}

// Entries are written straight into the client's block and the new count is set last. Elements
// that cannot be read are skipped without leaving a gap.
ApiResultCode JsonToSelectors(CConfigurationData& configuration, int client, const value& selectors)
{
    if (!selectors.is_array())
        return API_RESULT_UNDEFINED;
    SelectorAssignments* list = configuration.GetSelectorAssignmentsBlock(client);
    if (!list)
        return API_RESULT_UNDEFINED;
    int stored = 0;
    for (const value& element : selectors.as_array()) {
        SelectorAssignment entry;
        bool split = false;
        if (!ReadSelectorElement(configuration, element, entry, split))
            continue;
        if (split) {
            // The position is the number of entries stored so far: a marker after three selectors
            // gives 3. When several markers are sent, the last one counts.
            list->splitScreenPosition = static_cast<int16_t>(stored);
            continue;
        }
        // This keeps the write below inside the block even for a list that did not pass
        // CheckLabelJsonForm.
        if (stored == kMaxSelectorAssignments)
            break;
        list->entries[stored++] = entry;
    }
    configuration.SetSelectorCount(client, stored);
    return API_RESULT_UNDEFINED;
}

ApiResultCode JsonToMemberList(CConfigurationData& configuration, int partyLineLabel, const value& members)
{
    if (!members.is_array())
        return API_RESULT_UNDEFINED;
    // The list is built aside and stored in one piece, so it replaces the former members; an empty
    // array leaves the party line with none.
    auto record = std::make_unique<PartyLineMembers>();
    record->partyLineLabel = static_cast<int16_t>(partyLineLabel);
    int count = 0;
    CBitSet taken(kClientCount);
    for (const value& element : members.as_array()) {
        // A malformed element ends the list, but the members read before it are still stored. An
        // ID that names no client is only skipped.
        if (!element.is_object() || !element.has_field("ID"))
            break;
        uint8_t mode = kSelectorKindBoth;
        if (element.has_field("TYPE")) {
            if (!element.at("TYPE").is_string())
                break;
            mode = MemberMode(element.at("TYPE").as_string());
        }
        // The first element of a client wins: client 5 sent as TALK and then as LISTEN is stored
        // as TALK.
        const int client = MemberClient(configuration, element.at("ID"));
        // One member per client; the record holds no more.
        if (client < 0 || taken.Test(static_cast<uint16_t>(client)) || count == kMaxPartyLineMembers)
            continue;
        taken.Set(static_cast<uint16_t>(client));
        record->members[count++] = {static_cast<int16_t>(client), mode};
    }
    record->count = static_cast<int16_t>(count);
    configuration.SetPartyLineMembers(partyLineLabel, *record);
    return API_RESULT_UNDEFINED;
}

ApiResultCode JsonToMemberSet(CConfigurationData& configuration, int fixedGroupLabel, const value& list)
{
    if (!list.is_array())
        return API_RESULT_UNDEFINED;
    // Membership is kept by the group's object index, which is not its label ID, so a label
    // without an index stores nothing.
    int group = -1;
    if (!configuration.GetLabelObjectIndex(fixedGroupLabel, group))
        return API_RESULT_UNDEFINED;
    // One bit per client makes repeated IDs harmless and drops the order; TYPE is not read for
    // fixed groups. The set replaces the former one whole.
    CBitSet members(kClientCount);
    for (const value& element : list.as_array()) {
        if (!element.is_object() || !element.has_field("ID"))
            break;
        const int client = MemberClient(configuration, element.at("ID"));
        if (client >= 0)
            members.Set(static_cast<uint16_t>(client));
    }
    configuration.StoreFixedGroupMembership(group, members.GetBytes(), members.GetByteCount());
    return API_RESULT_UNDEFINED;
}
