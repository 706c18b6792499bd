// The JSON form of the configuration sections that the REST API returns: the section writers of
// the file run with a JSON object of this thread and set its members; the parts whose JSON shape
// differs from the file's lines (arrays, label IDs in place of section names) are built here.

#include "hallisto/config/configurationdatafile.h"

#include "hallisto/config/configurationkeywords.h"

#include <cpprest/json.h>

#include <algorithm>

using web::json::value;

namespace {

/** The object that this thread's section writers fill, and the configuration they write. */
struct JsonTarget {
    const CConfigurationDataFile* file = nullptr;
    value* object = nullptr;
};

// One target per thread: a thread that fills a JSON object doesn't divert a section writer that
// runs on another thread at the same time.
thread_local JsonTarget t_jsonTarget;

/** Diverts this thread's section writers of one configuration into an object while it lives. */
class ScopedJsonTarget {
public:
    // The object must outlive this scope, since only its address is kept. An object that already
    // has members keeps them, and the writers add to it or overwrite members of the same name.
    ScopedJsonTarget(const CConfigurationDataFile* file, value& object) : m_previous(t_jsonTarget)
    {
        // The REST handlers hand in an empty value; members keep the order of the file's keys.
        if (!object.is_object())
            object = value::object(true);
        t_jsonTarget = {file, &object};
    }
    // Puts back what was set before rather than clearing it, so scopes can nest, and an exception
    // from a section writer still ends the diversion.
    ~ScopedJsonTarget() { t_jsonTarget = m_previous; }
    // A copy would restore the old target a second time, possibly after another scope had set its
    // own.
    ScopedJsonTarget(const ScopedJsonTarget&) = delete;
    ScopedJsonTarget& operator=(const ScopedJsonTarget&) = delete;

private:
    JsonTarget m_previous;
};

/** An element at the end of an array member; a member that is not an array yet becomes one. */
value& AppendElement(value& object, const char* member, value element)
{
    value& array = object[member];
    // Indexing an object by a name it lacks creates a null member, and indexing that null by
    // number makes it an array. Writing at the current size therefore adds exactly one element,
    // the first at index 0.
    const size_t next = array.is_array() ? array.size() : 0;
    array[next] = std::move(element);
    // The reference holds until the next append to the same array, which may move the elements.
    // Callers finish one element before they add another.
    return array[next];
}

value& AppendObject(value& object, const char* member)
{
    return AppendElement(object, member, value::object(true));
}

/** An element {"ID": label ID}. */
void AppendLabelId(value& object, const char* member, int labelId)
{
    AppendObject(object, member)["ID"] = value::number(labelId);
}

// Names an entry that has no label. Null for a mode without a name, such as 3; WriteJsonSelectors
// then writes a JSON null in its place.
const char* LayoutEntryType(uint8_t mode)
{
    switch (mode) {
    case 0: return "SPACER";
    case 1: return "ROW_BREAK";
    case 2: return "PAGE_BREAK";
    case 4: return "CALL_NOTIFICATION";
    default: return nullptr;
    }
}

const char* SelectorEntryType(uint8_t mode)
{
    switch (mode) {
    case SELECTOR_MODE_TALK: return "SELECTOR_TALK";
    case SELECTOR_MODE_LISTEN: return "SELECTOR_LISTEN";
    // Talk and listen together, as well as neither, come out as the plain type; only a single
    // direction is named.
    default: return "SELECTOR";
    }
}

const char* PartyLineMemberType(uint8_t mode)
{
    switch (mode) {
    case SELECTOR_MODE_TALK: return "TALK";
    case SELECTOR_MODE_LISTEN: return "LISTEN";
    case SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN: return "TALK_LISTEN";
    // No direction, or an unknown mode: the caller leaves the type out.
    default: return nullptr;
    }
}

/** The receive gain of a selector entry: the low 4 bits of its byte 6 as a signed number. */
int ReceiveGainStep(uint8_t byte)
{
    // Two's complement in 4 bits, from -8 to 7: 0x07 gives 7, 0x08 gives -8 and 0x0F gives 15 - 16
    // = -1. The upper 4 bits are ignored.
    const int step = byte & 0x0F;
    return step >= 8 ? step - 16 : step;
}

}  // namespace

void CConfigurationDataFile::WriteSystemSettings(value& object, bool omitCredentials)
{
    ScopedJsonTarget target(this, object);
    // Picks the overload without an object, which finds its target through JsonObject(). The scope
    // above must still be alive while it runs, which is why it is a named local and not a
    // temporary.
    WriteSystemSettings(omitCredentials);
}

void CConfigurationDataFile::WriteUserInterfaceSettings(value& object)
{
    ScopedJsonTarget target(this, object);
    WriteUserInterfaceSettings();
}

void CConfigurationDataFile::WriteLabelSection(int labelId, value& object, bool withRecords, bool omitCredentials)
{
    ScopedJsonTarget target(this, object);
    // For the default template nothing is written, but the scope has already turned an empty value
    // into an object, so the caller gets {} and not null.
    if (labelId != kDefaultTemplateIndex)
        WriteLabelSection(labelId, withRecords, omitCredentials);
}

void CConfigurationDataFile::WriteLabelSummary(const LabelSummaryRecords& records, value& object, bool omitCredentials)
{
    ScopedJsonTarget target(this, object);
    // Writes from the records handed in and takes no label ID, unlike WriteLabelSection.
    WriteLabelSummaryKeys(records, omitCredentials);
}

value* CConfigurationDataFile::JsonObject() const
{
    // Null unless a scope for this very configuration is open on this thread; a second
    // configuration used inside the scope isn't diverted. The JSON setters and the WriteJson
    // methods use the result unchecked, so they may run only while such a scope is open.
    return t_jsonTarget.file == this ? t_jsonTarget.object : nullptr;
}

void CConfigurationDataFile::SetJsonText(const char* key, std::string_view utf8) const
{
    (*JsonObject())[key] = value::string(std::string(utf8));
}

// The two number overloads keep whole numbers from being written as floating-point ones. Pass an
// int64_t or a double exactly: a plain int converts equally well to both, and the call would not
// compile.
void CConfigurationDataFile::SetJsonNumber(const char* key, int64_t number) const
{
    (*JsonObject())[key] = value::number(number);
}

void CConfigurationDataFile::SetJsonNumber(const char* key, double number) const
{
    (*JsonObject())[key] = value::number(number);
}

// The picture name for a label, or null when there is none for its kind. Labels of another system
// type always get one, as every category besides 1 and 3 falls back to "PLQ.png".
const char* CConfigurationDataFile::DefaultImageName(const LabelInfo& label) const
{
    // Matrix and Delec labels by their category; labels of servers of this kind by their kind.
    if (label.systemType != SYSTEM_TYPE_TOLVANIC) {
        if (label.labelCategory == 1)
            return "PL.png";
        return label.labelCategory == 3 ? "FG.png" : "PLQ.png";
    }
    switch (label.labelCategory) {
    case CATEGORY_PARTY_LINE: return "PL.png";
    case CATEGORY_FIXED_GROUP: return "FG.png";
    case CATEGORY_CLIENT: break;
    default: return nullptr;
    }
    // Only client labels get this far; their picture depends on the device type, and the first
    // test that matches decides.
    const int deviceType = label.labelType;
    if (IsControlPanelType(deviceType))
        return "PLQ.png";
    if (IsDeviceInterfaceType(deviceType))
        return "KYR.png";
    if (IsSipDeviceType(deviceType))
        return "SIP.png";
    if (deviceType == kRtspVideoSourceType || deviceType == kVideoStreamingUriType)
        return "VIDEO.png";
    return nullptr;
}

void CConfigurationDataFile::WriteJsonDialPlans()
{
    const SystemOptions& s = m_systemOptions;
    const int32_t storedCount = s.dialPlanCount;   // packed: copied before clamp takes it by reference
    const int count = std::clamp<int>(storedCount, 0, kMaxDialPlans);
    // Without dial plans the member is left out altogether, unlike SELECTORS and MEMBERS, which
    // are then present as null.
    if (count == 0)
        return;
    value& object = *JsonObject();
    // Drops an array left from an earlier call, since the appends below would otherwise add to its
    // end.
    object["DIAL_PLANS"] = value::null();
    for (int n = 0; n < count; ++n)
        AppendObject(object, "DIAL_PLANS")["DIAL_PLAN"] = value::string(std::string(s.dialPlans[n].View()));
}

void CConfigurationDataFile::WriteJsonTemplates(const LabelInfo& label)
{
    const std::pair<const char*, int16_t> references[] = {
        {"SELECTOR_ASSIGNMENTS", label.selectorAssignmentsTemplate},
        {"AUDIO_SETTINGS", label.audioSettingsTemplate},
        {"OPTIONS", label.clientOptionsTemplate},
    };
    value& object = *JsonObject();
    for (const auto& [type, reference] : references) {
        // -1 stands for no template of this type. With all three at -1 no TEMPLATES member is
        // created; a client options reference of 7 alone gives one element with the type OPTIONS
        // and the ID 7.
        if (reference == -1)
            continue;
        value& element = AppendObject(object, "TEMPLATES");
        element["TYPE"] = value::string(type);
        element["ID"] = value::number(reference);
    }
}

// Writes the entries in list order, each as one array element, with the split marker as an extra
// element among them. Members that are off or zero are left out, so a reader must take a missing
// member as its default.
void CConfigurationDataFile::WriteJsonSelectors(const SelectorAssignments& list)
{
    value& object = *JsonObject();
    object["SELECTORS"] = value::null();
    // The stored count is held to the size of the entry array, so a damaged count can't lead the
    // loop past its end.
    const int count = std::clamp<int>(list.entryCount, 0, kMaxSelectorAssignments);
    const int splitScreenPosition = list.splitScreenPosition;
    for (int position = 0; position < count; ++position) {
        // The marker goes in front of the entry at that position, and 0 means no split. With a
        // split at 4, entries 0 to 3 keep their array index, the marker takes index 4 and entry 4
        // moves to index 5.
        if (splitScreenPosition != 0 && splitScreenPosition == position)
            AppendObject(object, "SELECTORS")["TYPE"] = value::string("SPLIT_SCREEN");
        const SelectorAssignment entry = list.entries[position];
        if (entry.label == -1) {
            // The hot key of a call notification has no JSON form.
            const char* type = LayoutEntryType(entry.mode);
            if (type)
                AppendObject(object, "SELECTORS")["TYPE"] = value::string(type);
            else
                AppendElement(object, "SELECTORS", value::null());
            continue;
        }
        value& element = AppendObject(object, "SELECTORS");
        element["TYPE"] = value::string(SelectorEntryType(entry.mode));
        element["ID"] = value::number(entry.label);
        element["ALIAS"] = value::string(LabelSectionName(entry.label));
        const std::pair<uint8_t, const char*> flagMembers[] = {
            {SELECTOR_FLAG_LATCH_DISABLE, "LATCH_DISABLE"},
            {SELECTOR_FLAG_IFB_DESTINATION, "IFB_DESTINATION"},
            {SELECTOR_FLAG_ISO_DESTINATION, "ISO_DESTINATION"},
        };
        for (const auto& [mask, member] : flagMembers)
            if (entry.flags & mask)
                element[member] = value::string("ON");
        if (entry.hotKey != 0) {
            // A client label's device type picks its hot-key table (Apple iOS panels have their own).
            const LabelInfo* target = GetLabelInfo(entry.label);
            // 0 stands for a label that is missing or isn't a local client, where no device type
            // applies.
            const uint8_t deviceType = target && IsLocalClientLabel(*target) ? target->labelType : 0;
            // A key code without a name in the chosen table leaves out the whole HOT_KEY object,
            // its modifier included.
            if (const char* key = HotKeyKeyword(entry.hotKey, deviceType)) {
                value hotKey = value::object(true);
                hotKey["KEY"] = value::string(key);
                hotKey["MODIFIER"] = value::string(HotKeyModifierName(entry.hotKeyModifiers));
                element["HOT_KEY"] = std::move(hotKey);
            }
        }
        if (const int step = ReceiveGainStep(entry.receiveGain); step != 0)
            element["AUDIO_RX_LEVEL_GAIN_STEP"] = value::number(step);
        if (entry.flags & SELECTOR_FLAG_NO_SPEAKER_DIM)
            element["SPEAKER_DIM"] = value::string("ON");
        // The two members exclude each other; if both flags are set, visible wins.
        if (entry.flags & SELECTOR_FLAG_ALWAYS_ON_VISIBLE)
            element["ALWAYS_ON_VISIBLE"] = value::string("ON");
        else if (entry.flags & SELECTOR_FLAG_ALWAYS_ON_INVISIBLE)
            element["ALWAYS_ON_INVISIBLE"] = value::string("ON");
    }
}

void CConfigurationDataFile::WriteJsonSelectorVolumeGains(const SelectorVolumeGains& gains)
{
    value& object = *JsonObject();
    const int count = std::clamp<int>(gains.count, 0, kMaxSelectorVolumeGains);
    for (int i = 0; i < count; ++i) {
        const SelectorVolumeGain gain = gains.gains[i];
        value& element = AppendObject(object, "SELECTOR_VOLUME_GAIN");
        element["ID"] = value::number(gain.label);
        // The stored gain counts in steps of 6: 3 is written as 18 and -2 as -12. Code that takes
        // these numbers back must divide by 6.
        element["VOLUME_GAIN"] = value::number(static_cast<int16_t>(gain.gain * 6));
    }
}

void CConfigurationDataFile::WriteJsonListenSets(int client)
{
    // The sets and the member names below are matched by position, so a new kind needs an entry in
    // both arrays and a higher loop limit.
    const CBitSet* sets[] = {GetForcedListens(client), GetBlockedListens(client), GetNearbyListens(client)};
    const char* members[] = {"FORCED_LISTEN", "BLOCKED_LISTEN", "NEARBY_LISTEN"};
    const int highestClient = GetHighestLocalObjectIndex(CATEGORY_CLIENT);
    value& object = *JsonObject();
    for (int kind = 0; kind < 3; ++kind) {
        if (!sets[kind])
            continue;
        int16_t source = -1;
        // NextSet moves the index on to the next set bit and returns a negative number after the
        // last, so the search starts at -1 to include client 0. The call has to come first, as the
        // second test looks at the index it has just found. Bits above the highest client are not
        // written.
        while (sets[kind]->NextSet(source) >= 0 && source <= highestClient)
            AppendLabelId(object, members[kind], LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, source));
    }
}

void CConfigurationDataFile::WriteJsonFixedGroupMembers(const LabelInfo& label)
{
    value& object = *JsonObject();
    // Set before the membership is looked up, so a group without a set, or with an empty one,
    // still shows MEMBERS as null.
    object["MEMBERS"] = value::null();
    const CBitSet* members = GetFixedGroupMembership(label.labelIndex);
    if (!members)
        return;
    int16_t client = -1;
    while (members->NextSet(client) >= 0)
        AppendLabelId(object, "MEMBERS", LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client));
}

// A party line's members are not read from a list of its own: they are the clients whose selectors
// point at its label. The method therefore walks all local client labels and searches the
// selectors of each, apart from control panels, which are passed over.
void CConfigurationDataFile::WritePartyLineMembers(const LabelInfo& label)
{
    value& object = *JsonObject();
    object["MEMBERS"] = value::null();
    int clientLabelId = -1;
    while (NextLabelId(clientLabelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0) {
        const LabelInfo* client = GetLabelInfo(clientLabelId);
        if (!client || IsControlPanelType(client->labelType))
            continue;
        // Starts anew for each client, ahead of its first selector. The search is made once per
        // client, so a client with several selectors for this party line is listed once, with the
        // mode of the one found.
        int position = -1;
        uint8_t mode = 0;
        if (FindNextSelector(client->labelIndex, position, label.labelId, mode) < 0)
            continue;
        value& element = AppendObject(object, "MEMBERS");
        element["ID"] = value::number(clientLabelId);
        if (const char* type = PartyLineMemberType(mode))
            element["TYPE"] = value::string(type);
    }
}
