/*
 * Keeps the label table in three linked structures: the entries, a map from label ID to entry, and
 * address maps from system, category and object index to label ID. A look-up goes from ID through
 * the ID map to the entry; a number below the first label ID is first taken as a client index of
 * local system 0 and turned into an ID through the address maps. Creating, moving and removing a
 * label must keep all three in step, and an address held by another live label is refused. Walks
 * run over the address maps and resume from the last label's own address, so they depend on that
 * agreement.
 */
#include "common/labellist.h"

#include "common/changetypes.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

namespace {

// The walk counts system types up from 0 to this limit, so the type numbers have to stay
// consecutive.
constexpr int kSystemTypes = 3;
constexpr const char* kInvalidLabelType = "INVALID LABEL TYPE";

// One device type code with its two display names; the code is compared with a client label's
// labelType.
struct DeviceTypeRow {
    uint8_t code;
    const char* longName;
    const char* shortName;
};

// The codes have gaps (22 to 50, 54 to 100, 107 to 150), so a row is found by searching for its
// code and not by position. A new device type needs just a new row, in whatever place.
constexpr DeviceTypeRow kDeviceTypes[] = {
    {10, "Orvel Control Panel: Windows Desktop", "PLQ: Windows Desktop"},
    {11, "Orvel Control Panel: Windows Mobile", "PLQ: Windows Mobile"},
    {12, "Orvel Control Panel: PNL-A1", "PLQ: PNL-A1"},
    {13, "Orvel Control Panel: PNL-B1", "PLQ: PNL-B1"},
    {14, "Orvel Control Panel: PNL-C1", "PLQ: PNL-C1"},
    {15, "Orvel Control Panel: PNL-B2", "PLQ: PNL-B2"},
    {16, "Orvel Control Panel: Apple iOS", "PLQ: Apple iOS"},
    {17, "Orvel Control Panel: Google Android", "PLQ: Google Android"},
    {18, "Orvel Control Panel: Apple MAC", "PLQ: Apple MAC"},
    {19, "Orvel Control Panel: Linux", "PLQ: Linux"},
    {20, "Orvel Control Panel: PNL-B3", "PLQ: PNL-B3"},
    {21, "Orvel Control Panel: PNL-C3", "PLQ: PNL-C3"},
    {22, "Orvel Control Panel: PNL-D3", "PLQ: PNL-D3"},
    {50, "Orvel Device Interface: Four-Wire Interface", "KYR: Four-Wire Interface"},
    {51, "Orvel Device Interface: Telephone Interface", "KYR: Telephone Interface"},
    {52, "Orvel Device Interface: 2-Way Radio Interface", "KYR: 2-Way Radio Interface"},
    {53, "Orvel Device Interface: ZEB Trunk", "KYR: ZEB Trunk"},
    {54, "Orvel Device Interface: Delec Trunk", "KYR: Delec Trunk"},
    {100, "SIP Device: Analog Telephony Adapter (FXS)", "SIP: Telephone Adapter"},
    {101, "SIP Device: PSTN Telephone Interface (FXO)", "SIP: Telephone Interface"},
    {102, "SIP Device: Softphone", "SIP: Softphone"},
    {103, "SIP Device: Hardphone / Stand alone IP Phone", "SIP: Hardphone"},
    {104, "SIP Device: Intersystem/PBX Direct IP Trunk", "SIP: Direct IP Trunk"},
    {105, "SIP Device: Intersystem/PBX Registered Trunk", "SIP: Registered Trunk"},
    {106, "SIP Device: Four-Wire Interface", "SIP: Four-Wire Interface"},
    {107, "SIP Device: ZEB Trunk", "SIP: ZEB Trunk"},
    {150, "VIDEO: RTSP Streaming Video Source (Client/Server)", "VIDEO: RTSP Video Stream"},
    {151, "VIDEO: HTTP/RTMP Streaming Video Source (P2P)", "VIDEO: HTTP/RTMP Video Stream"},
};

// Indexed directly by category number, so the order is part of the meaning: category 2 is "ZEB
// IFB". The assertion below stops the build when a category is added without its name.
constexpr const char* kMatrixTypeNames[] = {
    "ZEB Port", "ZEB Party Line", "ZEB IFB", "ZEB Special List", "ZEB Relay",
    "ZEB ISO",  "ZEB UPL Resources", "ZEB IFB Special List", "ZEB IFB with Auto-Table",
};
static_assert(std::size(kMatrixTypeNames) == kMatrixCategoryCount);

// An unknown type yields 0, which makes the range checks built on this function reject every
// system index of that type.
int SystemCountOf(int systemType)
{
    switch (systemType) {
    case SYSTEM_TYPE_TOLVANIC: return kLocalSystemCount;
    case SYSTEM_TYPE_KELVO: return kMatrixSystemCount;
    case SYSTEM_TYPE_DELEC: return kDelecSystemCount;
    default: return 0;
    }
}

/** Categories that have address maps; categories 3 and 4 of servers of this kind have none. */
int MappedCategoryCountOf(int systemType)
{
    switch (systemType) {
    case SYSTEM_TYPE_TOLVANIC: return 3;
    case SYSTEM_TYPE_KELVO: return kMatrixCategoryCount;
    case SYSTEM_TYPE_DELEC: return kDelecCategoryCount;
    default: return 0;
    }
}

// Sets or clears the bits of the mask and leaves the others: 0x05 with mask 0x04 turned off
// becomes 0x01.
void AssignBit(uint8_t& byte, uint8_t mask, bool on)
{
    byte = on ? (byte | mask) : (byte & ~mask);
}

// The ID after the last one is the first one again, so the allocation cursor stays within the
// range that indexes the ID map.
int NextAfter(int labelId)
{
    return labelId + 1 > kLastLabelId ? kFirstLabelId : labelId + 1;
}

// Compares the four parts that select a slot in the address maps. The device type is not among
// them, so changing it never moves a label.
bool SameAddress(const LabelInfo& a, const LabelInfo& b)
{
    return a.systemType == b.systemType && a.systemIndex == b.systemIndex && a.labelCategory == b.labelCategory
           && a.labelIndex == b.labelIndex;
}

/** A name built from an address, cut to the length other systems take. */
std::u16string FormattedName(const std::string& text, size_t maxChars)
{
    // The cut counts bytes of UTF-8. The formats passed in here produce plain ASCII, so it cannot
    // fall inside a character.
    return Utf8ToUtf16(text.substr(0, maxChars));
}

}  // namespace

CLabelList::CLabelList()
{
    ResetLabelList();
}

// Empties the entries, the ID map and the address maps together; clearing one alone would leave
// IDs pointing at entries that are gone. Pointers obtained earlier from GetLabelInfo still point
// into the table afterwards, but at free entries.
void CLabelList::ResetLabelList()
{
    std::memset(m_labels, 0, sizeof m_labels);
    // Zeroed memory is not yet a free entry: the look-ups and the search for space recognise one
    // by this marker alone.
    for (auto& label : m_labels)
        label.labelId = kFreeLabelId;
    m_localClientCount = m_localPartyLineCount = m_localFixedGroupCount = 0;
    m_nextLabelId = kFirstLabelId;
    // Raised and not set back to 0, so a value remembered from before the reset does not match
    // afterwards.
    ++m_addressChanges;
    // -1 means no entry or no label in the maps; 0 could not serve, because it is a valid entry
    // index.
    std::fill(std::begin(m_labelIdMap), std::end(m_labelIdMap), int16_t(-1));
    m_disabledByConnection.reset();
    for (auto& system : m_localSystems) {
        system.used = 0;
        std::fill(std::begin(system.clients), std::end(system.clients), int16_t(-1));
        std::fill(std::begin(system.partyLines), std::end(system.partyLines), int16_t(-1));
        std::fill(std::begin(system.fixedGroups), std::end(system.fixedGroups), int16_t(-1));
        system.highestClient = system.highestPartyLine = system.highestFixedGroup = 0;
    }
    for (auto& system : m_matrixSystems) {
        system.used = 0;
        for (auto& category : system.categories) {
            category.highest = 0;
            std::fill(std::begin(category.labels), std::end(category.labels), int16_t(-1));
        }
    }
    for (auto& system : m_delecSystems) {
        system.used = 0;
        for (auto& category : system.categories) {
            category.highest = 0;
            std::fill(std::begin(category.labels), std::end(category.labels), int16_t(-1));
        }
    }
}

// Address maps.

CLabelList::MapRef CLabelList::AddressMap(int systemType, int systemIndex, int category)
{
    MapRef map;
    if (systemIndex < 0 || systemIndex >= SystemCountOf(systemType) || category < 0 || category >= MappedCategoryCountOf(systemType))
        return map;
    if (systemType == SYSTEM_TYPE_TOLVANIC) {
        LocalSystemMap& system = m_localSystems[systemIndex];
        // The last branch needs no test of its own, because the range check above admits just
        // categories 0 to 2 for this system type.
        if (category == CATEGORY_CLIENT)
            map = {system.clients, &system.highestClient, &system.used, kLocalClientCount};
        else if (category == CATEGORY_PARTY_LINE)
            map = {system.partyLines, &system.highestPartyLine, &system.used, kLocalPartyLineCount};
        else
            map = {system.fixedGroups, &system.highestFixedGroup, &system.used, kLocalFixedGroupCount};
    } else if (systemType == SYSTEM_TYPE_KELVO) {
        MatrixSystemMap& system = m_matrixSystems[systemIndex];
        map = {system.categories[category].labels, &system.categories[category].highest, &system.used, kMatrixObjectCount};
    } else {
        DelecSystemMap& system = m_delecSystems[systemIndex];
        map = {system.categories[category].labels, &system.categories[category].highest, &system.used, kDelecObjectCount};
    }
    return map;
}

// Returns null for an address without a slot, as opposed to a slot holding -1, which means the
// address exists but is unoccupied. The pointer leads into the map itself, so writing through it
// changes the map without touching the used flag, the highest index or the change counter.
int16_t* CLabelList::AddressSlot(int systemType, int systemIndex, int category, int objectIndex)
{
    MapRef map = AddressMap(systemType, systemIndex, category);
    if (!map.labels || objectIndex < 0 || objectIndex >= map.size)
        return nullptr;
    return &map.labels[objectIndex];
}

const int16_t* CLabelList::AddressSlot(int systemType, int systemIndex, int category, int objectIndex) const
{
    // The const form shares the lookup of the other one; the cast adds no write, since that lookup
    // just computes a pointer.
    return const_cast<CLabelList*>(this)->AddressSlot(systemType, systemIndex, category, objectIndex);
}

int CLabelList::LabelIdFromAddress(int systemType, int systemIndex, int category, int objectIndex) const
{
    const int16_t* slot = AddressSlot(systemType, systemIndex, category, objectIndex);
    return slot ? *slot : -1;
}

// Enters a label in the map and widens the range the walk will search. An address without a map is
// silently ignored: a label of category 3 on a type 0 system can exist in the table, yet no
// address look-up or walk finds it. Callers must have ruled out another holder first, because an
// occupied slot is overwritten.
void CLabelList::StoreLabelAddress(int systemType, int systemIndex, int category, int objectIndex, int labelId)
{
    MapRef map = AddressMap(systemType, systemIndex, category);
    if (!map.labels || objectIndex < 0 || objectIndex >= map.size)
        return;
    map.labels[objectIndex] = static_cast<int16_t>(labelId);
    ++m_addressChanges;
    *map.used = 1;
    // The highest index only grows until the list is reset. After objects 3 and 9 are stored and 9
    // is removed it stays 9, so it is an upper bound for searching and not proof that object 9
    // exists.
    if (*map.highest < objectIndex)
        *map.highest = static_cast<int16_t>(objectIndex);
}

// Returns the ID of a different live label at this address, or -1 when the address is free, has no
// map or belongs to the label itself. The label's own ID is excluded so that storing it again at
// its present address is allowed.
int CLabelList::AddressHolder(const LabelInfo& label) const
{
    const int16_t* slot = AddressSlot(label.systemType, label.systemIndex, label.labelCategory, label.labelIndex);
    // An entry whose label no longer exists does not count as a holder, so a leftover cannot block
    // the address. An empty slot takes the same route, because -1 finds no label.
    if (!slot || *slot == label.labelId || !GetLabelInfo(*slot))
        return -1;
    return *slot;
}

void CLabelList::ClearLabelAddress(const LabelInfo& label)
{
    int16_t* slot = AddressSlot(label.systemType, label.systemIndex, label.labelCategory, label.labelIndex);
    // The slot is released only while it still names this label. Without the comparison, a label
    // whose address was never entered could erase the entry of another one.
    if (slot && *slot == label.labelId) {
        *slot = -1;
        ++m_addressChanges;
    }
}

// Look-ups.

int CLabelList::LabelIndexFromId(int labelId) const
{
    if (labelId < 0 || labelId > kLastLabelId)
        return -1;
    if (labelId < kFirstLabelId) {
        labelId = LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, labelId);
        if (!IsLabelId(labelId))
            return -1;
    }
    return m_labelIdMap[labelId - kFirstLabelId];
}

// Gives the real label ID for either kind of number, or -1. Code that indexes the ID map itself,
// such as RemoveLabel, needs this first, since a client index minus kFirstLabelId would be
// negative.
int CLabelList::NormalizeLabelId(int label) const
{
    if (IsLabelId(label))
        return label;
    if (label < 0 || label >= kFirstLabelId)
        return -1;
    int labelId = LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, label);
    return IsLabelId(labelId) ? labelId : -1;
}

// Returns null for an unknown ID and also for an entry marked free. The pointer refers to the
// table itself, so it does not follow the label: after a removal the same entry may be given to
// another ID.
const LabelInfo* CLabelList::GetLabelInfo(int labelId) const
{
    int index = LabelIndexFromId(labelId);
    if (index < 0 || index >= kLabelCount || m_labels[index].labelId == kFreeLabelId)
        return nullptr;
    return &m_labels[index];
}

LabelInfo* CLabelList::FindLabel(int labelId)
{
    // The cast is sound because the entries are ordinary members of this non-const object.
    return const_cast<LabelInfo*>(GetLabelInfo(labelId));
}

bool CLabelList::IsLocalLabel(int labelId) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    return label && IsLocalAddress(label->systemType, label->systemIndex);
}

// Answers with an upper bound for a loop over object indexes, not with a count. It is 0 both when
// just object 0 was stored and when nothing was, so the caller still has to look each index up.
int CLabelList::GetHighestLocalObjectIndex(int category) const
{
    const LocalSystemMap& local = m_localSystems[0];
    switch (category) {
    case CATEGORY_CLIENT: return local.highestClient;
    case CATEGORY_PARTY_LINE: return local.highestPartyLine;
    case CATEGORY_FIXED_GROUP: return local.highestFixedGroup;
    default: return 0;
    }
}

int CLabelList::GetLocalLabelCount(int category) const
{
    switch (category) {
    case CATEGORY_CLIENT: return m_localClientCount;
    case CATEGORY_PARTY_LINE: return m_localPartyLineCount;
    case CATEGORY_FIXED_GROUP: return m_localFixedGroupCount;
    default: return 0;
    }
}

// Counts a label that AllocateLabelId or ReserveLabelId created, as neither of them touches the
// local counts. The temporary label stands for system 0 of the local type, since CountLocalLabel
// judges by address.
void CLabelList::IncrementLocalLabelCount(int category)
{
    LabelInfo label{};
    label.systemType = SYSTEM_TYPE_TOLVANIC;
    label.labelCategory = static_cast<uint8_t>(category);
    CountLocalLabel(label, 1);
}

// Keeps the three local counts in one place, so that adding and removing use the same test for
// what is local. Remote labels and other categories change nothing. The result stops at 0:
// removing a label that was never counted leaves 0 and not -1.
void CLabelList::CountLocalLabel(const LabelInfo& label, int delta)
{
    if (!IsLocalAddress(label.systemType, label.systemIndex))
        return;
    int16_t* count = nullptr;
    switch (label.labelCategory) {
    case CATEGORY_CLIENT: count = &m_localClientCount; break;
    case CATEGORY_PARTY_LINE: count = &m_localPartyLineCount; break;
    case CATEGORY_FIXED_GROUP: count = &m_localFixedGroupCount; break;
    default: return;
    }
    *count = static_cast<int16_t>(std::max(0, *count + delta));
}

// The walk visits system type 0 (systems 0-31: clients, party lines, fixed groups), then type 1
// (systems 0-254, categories 0-8), then type 2 (systems 0-5, categories 0-63), skipping systems
// that hold no label.

int CLabelList::NextLabelId(int& labelId, int systemType, int systemIndex, int category, bool walkAll) const
{
    int objectIndex = 0;
    if (labelId != -1) {
        const LabelInfo* label = GetLabelInfo(labelId);
        if (!label) {
            DebugPrint("No index map exists for Label ID %d", labelId);
            labelId = -1;
            return -1;
        }
        systemType = label->systemType;
        systemIndex = label->systemIndex;
        category = label->labelCategory;
        // After a label at object 4 the search resumes at object 5 of the same category.
        objectIndex = label->labelIndex + 1;
    }
    labelId = NextLabelIdFrom(systemType, systemIndex, category, objectIndex, walkAll);
    return labelId;
}

// Searches one category from the given object on and, with walkAll, goes on through the later
// categories, systems and types. The check of the start values is what allows map.used to be read
// without a null test, because the steps below keep the three numbers within range until the type
// limit ends the loop.
int CLabelList::NextLabelIdFrom(int systemType, int systemIndex, int category, int objectIndex, bool walkAll) const
{
    if (systemIndex < 0 || systemIndex >= SystemCountOf(systemType) || category < 0 || category >= MappedCategoryCountOf(systemType))
        return -1;

    auto* self = const_cast<CLabelList*>(this);
    while (systemType < kSystemTypes) {
        MapRef map = self->AddressMap(systemType, systemIndex, category);
        if (*map.used) {
            for (int i = std::max(objectIndex, 0); i <= *map.highest && i < map.size; ++i) {
                // Only a label that sits where its entry says: the walk goes on from that entry's
                // address, so any other would send it back or past labels.
                const LabelInfo* found = map.labels[i] > 0 ? GetLabelInfo(map.labels[i]) : nullptr;
                if (found && found->systemType == systemType && found->systemIndex == systemIndex
                    && found->labelCategory == category && found->labelIndex == i)
                    return map.labels[i];
            }
        }
        // Without walkAll the walk covers a single category and ends there, even if the next one
        // has labels.
        if (!walkAll)
            return -1;
        // Just the first category starts in the middle; the following ones are searched from
        // object 0.
        objectIndex = 0;
        // An unused system is passed over as a whole.
        if (!*map.used || ++category >= MappedCategoryCountOf(systemType)) {
            // The steps carry like an odometer. Past category 2 of type 0, system 0, it goes to
            // category 0 of system 1; past the last system it goes to system 0 of the next type.
            // In an unused system the category is not advanced at all, so its remaining categories
            // are skipped in one step.
            category = 0;
            if (++systemIndex >= SystemCountOf(systemType)) {
                systemIndex = 0;
                ++systemType;
            }
        }
    }
    return -1;
}

// Allocation.

int CLabelList::FirstFreeEntry() const
{
    for (int entry = 0; entry < kLabelCount; ++entry)
        if (m_labels[entry].labelId == kFreeLabelId)
            return entry;
    // A peer that sends labels without end reaches this once per label.
    static CLogRate rate;
    // The line is printed only when the rate limiter allows it, and then states how many were held
    // back in between.
    if (uint32_t heldBack = 0; rate.Allow(heldBack))
        DebugPrint("***ERROR***: An unused LabelInfo entry was not found. Table capacity has been reached! "
                   "(%u such lines held back)", heldBack);
    return -1;
}

// Picks a free ID and a free entry for a new label and returns the ID, or -1 when the address is
// taken, a number does not fit its field or no space is left. The label is neither counted as
// local nor marked as changed here; that remains with the caller.
int CLabelList::AllocateLabelId(int systemType, int systemIndex, int category, int objectIndex)
{
    // The fields are narrower than the parameters. Without this check, system index 256 would be
    // stored as 0 and claim the address of another system.
    if (systemType < 0 || systemType > 0xFF || systemIndex < 0 || systemIndex > 0xFF || category < 0 || category > 0xFF
        || objectIndex < INT16_MIN || objectIndex > INT16_MAX)
        return -1;
    LabelInfo address{};
    address.systemType = static_cast<uint8_t>(systemType);
    address.systemIndex = static_cast<uint8_t>(systemIndex);
    address.labelCategory = static_cast<uint8_t>(category);
    address.labelIndex = static_cast<int16_t>(objectIndex);
    address.labelId = kFreeLabelId;
    // Two labels at one address would share one section name, and one of them would be lost.
    if (category != kNoCategory) {
        int holder = AddressHolder(address);
        if (holder >= 0) {
            DebugPrint("Label address %d.%d.%d.%d already allocated to Label ID %d", systemType, systemIndex, category,
                       objectIndex, holder);
            return -1;
        }
    }

    // The cursor moves on after each ID instead of starting over, so the ID of a removed label is
    // not handed out again at once. The old position is kept for the case where no entry can be
    // found.
    const int16_t startLabelId = m_nextLabelId;
    int labelId = -1;
    int wraps = 0;
    while (labelId < 0) {
        int n = m_nextLabelId;
        m_nextLabelId = static_cast<int16_t>(NextAfter(n));
        // The second wrap ends the search. Starting one ID before the last, the loop tests that ID
        // and the last one (first wrap), then the first ID up to the starting one, and stops on
        // reaching the last again. That one was already tested at the first wrap, so none is
        // missed.
        if (n + 1 > kLastLabelId && ++wraps == 2)
            break;   // every ID has been tried
        int entry = m_labelIdMap[n - kFirstLabelId];
        if (entry < 0 || m_labels[entry].labelId == kFreeLabelId)
            labelId = n;
    }
    if (labelId < 0)
        return -1;

    int entry = m_labelIdMap[labelId - kFirstLabelId];
    if (entry < 0)
        entry = FirstFreeEntry();
    if (entry < 0) {
        // With a full table the cursor goes back, so that failed attempts do not use up IDs.
        m_nextLabelId = startLabelId;
        return -1;
    }
    LabelInfo& label = m_labels[entry];
    // Copies the prepared address over the whole entry, which also zeroes the names and settings a
    // former label may have left. The ID has to be written afterwards, because the copy carries
    // the free marker.
    label = address;
    label.labelId = static_cast<uint16_t>(labelId);
    m_labelIdMap[labelId - kFirstLabelId] = static_cast<int16_t>(entry);
    if (category == kNoCategory)
        return labelId;   // the file reader records the address once it knows it
    if (category == CATEGORY_CLIENT) {
        // These fields use -1 for none. The zero left by the copy would not do, since 0 is itself
        // a usable number: the look-ups resolve it to local client 0.
        label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
        label.associatedFourWire = -1;
        label.alphaFunctionIndex = -1;
        label.alphaFunctionType = kNoAlphaFunctionType;
    }
    StoreLabelAddress(systemType, systemIndex, category, objectIndex, labelId);
    return labelId;
}

// Claims one particular ID, where AllocateLabelId chooses one, and fails if it is in use or the
// table is full. The label gets no address, so it can be found by ID but not by a walk until
// SetLabelAddress gives it one.
bool CLabelList::ReserveLabelId(int labelId)
{
    if (!IsLabelId(labelId))
        return false;
    int entry = m_labelIdMap[labelId - kFirstLabelId];
    if (entry >= 0 && m_labels[entry].labelId != kFreeLabelId) {
        DebugPrint("Label ID %d already allocated to Label List Index %d", labelId, entry);
        return false;
    }
    if (entry < 0)
        entry = FirstFreeEntry();
    if (entry < 0)
        return false;
    LabelInfo& label = m_labels[entry];
    std::memset(&label, 0, sizeof label);
    label.labelId = static_cast<uint16_t>(labelId);
    label.systemType = label.systemIndex = label.labelCategory = kNoCategory;
    label.labelIndex = -1;
    m_labelIdMap[labelId - kFirstLabelId] = static_cast<int16_t>(entry);
    // Moves the cursor past the reserved ID to spare the allocator a futile stretch. Correctness
    // does not depend on it, because the allocator skips IDs in use anyway.
    if (m_nextLabelId < labelId)
        m_nextLabelId = static_cast<int16_t>(NextAfter(labelId));
    return true;
}

// Create, replace and delete.

bool CLabelList::StoreLabelInfo(int labelId, const void* record, size_t length)
{
    if (labelId == -1) {
        ResetLabelList();
        return true;
    }
    // Only real label IDs are accepted, not client indexes, since the ID is used below to index
    // the ID map. A longer record is refused and not cut.
    if (!record || length > sizeof(LabelInfo) || !IsLabelId(labelId))
        return false;
    LabelInfo* stored = FindLabel(labelId);
    // A new label must bring its address.
    if (!stored && length < offsetof(LabelInfo, reserved8))
        return false;

    // The merge works on a copy, so the stored label still has its old address and values for the
    // comparisons below, and a refusal leaves the entry as it was.
    LabelInfo received = LabelAsStored(labelId, record, length);
    // A record given whole is the setting.
    m_disabledByConnection.reset(size_t(labelId - kFirstLabelId));

    int holder = AddressHolder(received);
    if (holder >= 0) {
        static CLogRate rate;
        if (uint32_t heldBack = 0; rate.Allow(heldBack))
            DebugPrint("Label ID %d refused: its address %d.%d.%d.%d belongs to Label ID %d (%u such lines held back)",
                       labelId, received.systemType, received.systemIndex, received.labelCategory,
                       int(received.labelIndex), holder, heldBack);
        return false;
    }

    if (!stored) {
        int entry = FirstFreeEntry();
        if (entry < 0)
            return false;
        stored = &m_labels[entry];
        *stored = received;
        CountLocalLabel(received, 1);
        // The ID map must point at the filled entry before the following steps, because look-ups
        // by this ID return null until then.
        m_labelIdMap[labelId - kFirstLabelId] = static_cast<int16_t>(entry);
        if (labelId >= m_nextLabelId)
            m_nextLabelId = static_cast<int16_t>(NextAfter(labelId));
        StoreLabelAddress(received.systemType, received.systemIndex, received.labelCategory, received.labelIndex, labelId);
        OnLabelCreated(*stored);
    } else {
        // Runs before the entry is overwritten, as the call needs the old and the new label side
        // by side.
        if (IsLocalClientLabel(received))
            OnLocalClientLabelReplaced(*stored, received);
        // The maps follow the label, so that no two labels end up with one address.
        if (!SameAddress(*stored, received)) {
            // The old slot and the old count can be released only while the entry still has its
            // old address. A label moving from the local system to a remote one lowers its local
            // count by one, and the second count call then does nothing.
            ClearLabelAddress(*stored);
            CountLocalLabel(*stored, -1);
            CountLocalLabel(received, 1);
            StoreLabelAddress(received.systemType, received.systemIndex, received.labelCategory, received.labelIndex, labelId);
        }
        *stored = received;
    }
    MarkLabelChanged(labelId);
    return true;
}

// Shows what the label would be after storing the record, without changing the table. The first
// length bytes come from the record and the rest from the stored label, or zeros for a new one: a
// 100-byte record replaces bytes 0 to 99. A null record gives the stored values.
LabelInfo CLabelList::LabelAsStored(int labelId, const void* record, size_t length) const
{
    LabelInfo merged;
    // The ID is tested first because GetLabelInfo would take a smaller number for a client index
    // and supply another label's contents.
    if (const LabelInfo* stored = IsLabelId(labelId) ? GetLabelInfo(labelId) : nullptr)
        merged = *stored;
    else
        std::memset(&merged, 0, sizeof merged);
    if (record)
        std::memcpy(&merged, record, std::min(length, sizeof merged));
    // The entry belongs to the ID it is stored under, whatever the record says.
    merged.labelId = static_cast<uint16_t>(labelId);
    SanitizeTexts(merged);
    return merged;
}

// Accepts a label ID or a local client index. The order matters: the selectors go while the label
// can still be looked up, and the count and the address map are corrected from the entry before it
// is wiped. Afterwards both the ID and the entry are available for new labels. The save is
// scheduled even when the ID had no entry.
void CLabelList::RemoveLabel(int label)
{
    int labelId = NormalizeLabelId(label);
    if (labelId < 0)
        return;
    RemoveSelectorsOfLabel(labelId);
    int entry = m_labelIdMap[labelId - kFirstLabelId];
    if (entry >= 0 && m_labels[entry].labelId == labelId) {
        LabelInfo& removed = m_labels[entry];
        CountLocalLabel(removed, -1);
        if (IsLocalAddress(removed.systemType, removed.systemIndex))
            DebugPrint("# of Clients: %d, # of PLs: %d, # of Fixed Groups: %d", m_localClientCount, m_localPartyLineCount,
                       m_localFixedGroupCount);
        // Needs the address and the ID still in the entry; after the wipe below it would look at a
        // different slot and leave this one pointing to a removed label.
        ClearLabelAddress(removed);
        std::memset(&removed, 0, sizeof removed);
        removed.labelId = kFreeLabelId;
        m_disabledByConnection.reset(size_t(labelId - kFirstLabelId));
        m_labelIdMap[labelId - kFirstLabelId] = -1;
        // Whoever removes it, the change subscribers find the label gone and tell their peers.
        MarkLabelChanged(labelId);
    }
    ScheduleSave(kConfigurationSaveDelayMs);
}

// Names.

void CLabelList::SetLabelSelectorName(int labelId, int which, std::u16string_view text)
{
    LabelInfo* label = FindLabel(labelId);
    if (!label)
        return;
    if (which & 1)
        label->selectorName.Set(text);
    if (which & 2)
        label->selectorNameListenOnly.Set(text);
    // Reports the ID from the entry and not the argument, which may be a client index. The other
    // setters that report a change do the same.
    MarkLabelChanged(label->labelId);
}

void CLabelList::SetLabelExternalNameLong(int labelId, std::u16string_view text)
{
    if (LabelInfo* label = FindLabel(labelId)) {
        label->externalNameLong.Set(text);
        MarkLabelChanged(label->labelId);
    }
}

void CLabelList::SetLabelExternalNameShort(int labelId, std::u16string_view text)
{
    if (LabelInfo* label = FindLabel(labelId)) {
        label->externalNameShort.Set(text);
        MarkLabelChanged(label->labelId);
    }
}

std::u16string CLabelList::LabelDescription(int labelId) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    return label ? label->description.Get() : u"<Invalid>";
}

// Stores the text without marking the label as changed, as do the option and template setters
// further down. A caller whose change has to reach the subscribers must mark it separately.
void CLabelList::SetLabelDescription(int labelId, std::u16string_view text)
{
    if (LabelInfo* label = FindLabel(labelId))
        label->description.Set(text);
}

// Identity.

bool CLabelList::GetLabelAddress(int labelId, LabelAddress& address) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return false;
    address = {label->systemType, label->systemIndex, label->labelCategory, label->labelIndex, label->labelType};
    return true;
}

// Unlike the other getters, this one also writes the output on failure. A reserved label without
// an address has index -1 too, so only the return value tells whether the label exists.
bool CLabelList::GetLabelObjectIndex(int labelId, int& objectIndex) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    objectIndex = label ? label->labelIndex : -1;
    return label != nullptr;
}

bool CLabelList::IsLabelOfCategory(int labelId, int category) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    return label && label->labelCategory == category;
}

bool CLabelList::GetLabelDeviceType(int labelId, uint8_t& deviceType) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return false;
    deviceType = label->labelType;
    return true;
}

void CLabelList::SetLabelDeviceType(int labelId, uint8_t deviceType)
{
    if (LabelInfo* label = FindLabel(labelId)) {
        label->labelType = deviceType;
        MarkLabelChanged(label->labelId);
    }
}

// Moves a label to another address and its map entry with it, or refuses and changes nothing when
// another label holds the target. The local counts stay as they are; StoreLabelInfo is the path
// that adjusts them on a move.
bool CLabelList::SetLabelAddress(int labelId, uint8_t systemType, uint8_t systemIndex, uint8_t category, int16_t objectIndex)
{
    LabelInfo* label = FindLabel(labelId);
    if (!label)
        return false;
    LabelInfo moved = *label;
    moved.systemType = systemType;
    moved.systemIndex = systemIndex;
    moved.labelCategory = category;
    moved.labelIndex = objectIndex;
    // The address maps and the entries agree at all times: the walks over the maps rely on it.
    if (const int holder = AddressHolder(moved); holder >= 0) {
        DebugPrint("***ERROR*** Label ID %d keeps its address: label ID %d holds (%d, %d, %d, %d)", labelId, holder,
                   systemType, systemIndex, category, objectIndex);
        return false;
    }
    // Must come before the fields are assigned, since it finds the old slot through the address
    // still in the label. In the other order the old slot would go on naming this label.
    ClearLabelAddress(*label);
    label->systemType = systemType;
    label->systemIndex = systemIndex;
    label->labelCategory = category;
    label->labelIndex = objectIndex;
    StoreLabelAddress(systemType, systemIndex, category, objectIndex, labelId);
    return true;
}

// This and the next three setters change one part of the address and keep the rest, each as a
// complete move. Going from category 0, object 5 to category 1, object 7 in two calls passes
// through category 1, object 5, and is refused if a label is there. SetLabelAddress does it in one
// step.
bool CLabelList::SetLabelSystemType(int labelId, uint8_t systemType)
{
    const LabelInfo* label = FindLabel(labelId);
    return label && SetLabelAddress(labelId, systemType, label->systemIndex, label->labelCategory, label->labelIndex);
}

bool CLabelList::SetLabelSystemIndex(int labelId, uint8_t systemIndex)
{
    const LabelInfo* label = FindLabel(labelId);
    return label && SetLabelAddress(labelId, label->systemType, systemIndex, label->labelCategory, label->labelIndex);
}

bool CLabelList::SetLabelCategory(int labelId, uint8_t category)
{
    const LabelInfo* label = FindLabel(labelId);
    return label && SetLabelAddress(labelId, label->systemType, label->systemIndex, category, label->labelIndex);
}

bool CLabelList::SetLabelObjectIndex(int labelId, int16_t objectIndex)
{
    const LabelInfo* label = FindLabel(labelId);
    return label && SetLabelAddress(labelId, label->systemType, label->systemIndex, label->labelCategory, objectIndex);
}

void CLabelList::SetLabelAlphaFunctionType(int labelId, uint8_t type)
{
    if (LabelInfo* label = FindLabel(labelId)) {
        label->alphaFunctionType = type;
        MarkLabelChanged(label->labelId);
    }
}

void CLabelList::SetLabelAlphaFunctionIndex(int labelId, int16_t index)
{
    if (LabelInfo* label = FindLabel(labelId)) {
        label->alphaFunctionIndex = index;
        MarkLabelChanged(label->labelId);
    }
}

bool CLabelList::IsLabelAssignmentRestricted(int labelId, int n) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    // Each n from 0 to 3 has its own bit, so n = 2 tests the mask 4. Other values are answered
    // with false and never shifted.
    return label && n >= 0 && n < 4 && (label->selectorAssignmentRestriction & (1u << n));
}

void CLabelList::SetLabelAssignmentRestriction(int labelId, int n, bool on)
{
    LabelInfo* label = FindLabel(labelId);
    // A value that is already set ends here, so that repeating a setting causes no change notice.
    if (!label || n < 0 || n >= 4 || IsLabelAssignmentRestricted(labelId, n) == on)
        return;
    AssignBit(label->selectorAssignmentRestriction, static_cast<uint8_t>(1u << n), on);
    MarkLabelChanged(label->labelId);
}

// The disabled flag is set by other threads (the Delec panels) while client sessions poll it.
bool CLabelList::IsLabelDisabled(int labelId) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return false;
    // The atomic access keeps this poll well defined while StoreDisabledFlag changes the same byte
    // in another thread. The cast only serves to build the reference, as nothing is written here.
    std::atomic_ref<uint8_t> flags(const_cast<uint8_t&>(label->flags));
    return (flags.load(std::memory_order_acquire) & LABEL_FLAG_LABEL_DISABLED) != 0;
}

// Stores the user's setting. Resetting the connection bit makes the flag itself the setting again,
// even when the flag already has the wanted value and nothing else has to change.
void CLabelList::SetLabelDisabled(int labelId, bool on)
{
    LabelInfo* label = FindLabel(labelId);
    if (!label)
        return;
    // Uses the ID from the entry, because with a client index as the argument the subtraction
    // would give a position outside the bit set.
    m_disabledByConnection.reset(size_t(label->labelId - kFirstLabelId));
    if (IsLabelDisabled(labelId) != on)
        StoreDisabledFlag(*label, on);
}

// Changes the effective flag while keeping the setting recoverable. The bit records that the two
// differ, so each real change of the flag flips it. With the setting off, a connection that
// disables gives flag 1, bit 1, and enabling again gives 0 and 0. With the setting on, enabling
// gives flag 0, bit 1.
void CLabelList::SetLabelDisabledByConnection(int labelId, bool on)
{
    LabelInfo* label = FindLabel(labelId);
    // Leaving on an unchanged flag is essential: a flip without a change of the flag would turn
    // the recorded setting into its opposite.
    if (!label || IsLabelDisabled(labelId) == on)
        return;
    m_disabledByConnection.flip(size_t(label->labelId - kFirstLabelId));
    StoreDisabledFlag(*label, on);
}

// Changes the one bit in a single atomic step, so that simultaneous calls for other bits made in
// the same way are not lost. The release side pairs with the acquire load in IsLabelDisabled.
void CLabelList::StoreDisabledFlag(LabelInfo& label, bool on)
{
    std::atomic_ref<uint8_t> flags(label.flags);
    if (on)
        flags.fetch_or(LABEL_FLAG_LABEL_DISABLED, std::memory_order_acq_rel);
    else
        flags.fetch_and(uint8_t(~LABEL_FLAG_LABEL_DISABLED), std::memory_order_acq_rel);
    MarkLabelChanged(label.labelId);
}

// Recovers the setting as flag differs from bit: flag 1 with bit 1 means the setting is off and a
// connection disabled the label, while flag 0 with bit 1 means the setting is on.
bool CLabelList::IsLabelDisabledSetting(int labelId) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    return label && IsLabelDisabled(labelId) != m_disabledByConnection.test(size_t(label->labelId - kFirstLabelId));
}

bool CLabelList::GetSelectorTextColors(int labelId, uint32_t& foreground, uint32_t& background) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return false;
    foreground = label->selectorTextForegroundColor;
    background = label->selectorTextBackgroundColor;
    return true;
}

void CLabelList::SetSelectorTextColors(int labelId, uint32_t foreground, uint32_t background)
{
    if (LabelInfo* label = FindLabel(labelId)) {
        label->selectorTextForegroundColor = foreground;
        label->selectorTextBackgroundColor = background;
        MarkLabelChanged(label->labelId);
    }
}

void CLabelList::SetPartyLineOperation(int labelId, bool on)
{
    if (LabelInfo* label = FindLabel(labelId))
        AssignBit(label->optionFlags, LABEL_OPTION_PARTY_LINE_OPERATION, on);
}

bool CLabelList::GetAllowAnonymousLogin(int labelId, bool& on) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return false;
    on = (label->optionFlags & LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN) != 0;
    return true;
}

void CLabelList::SetAllowAnonymousLogin(int labelId, bool on)
{
    if (LabelInfo* label = FindLabel(labelId))
        AssignBit(label->optionFlags, LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN, on);
}

void CLabelList::SetShowSelectorWhenOffline(int labelId, bool on)
{
    if (LabelInfo* label = FindLabel(labelId))
        AssignBit(label->optionFlags, LABEL_OPTION_SHOW_SELECTOR_WHEN_OFFLINE, on);
}

void CLabelList::SetIfbDestination(int labelId, bool on)
{
    if (LabelInfo* label = FindLabel(labelId))
        AssignBit(label->optionFlags, LABEL_OPTION_IFB_DESTINATION, on);
}

void CLabelList::SetIsoDestination(int labelId, bool on)
{
    if (LabelInfo* label = FindLabel(labelId))
        AssignBit(label->optionFlags, LABEL_OPTION_ISO_DESTINATION, on);
}

void CLabelList::SetAllowMemberAssignmentToMultiplePartyLines(int labelId, bool on)
{
    if (LabelInfo* label = FindLabel(labelId))
        AssignBit(label->optionFlags, LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES, on);
}

void CLabelList::SetUseDomainAuthentication(int labelId, bool on)
{
    if (LabelInfo* label = FindLabel(labelId))
        AssignBit(label->optionFlags, LABEL_OPTION_USE_DOMAIN_AUTHENTICATION, on);
}

void CLabelList::SetLatchDisable(int labelId, bool on)
{
    if (LabelInfo* label = FindLabel(labelId))
        AssignBit(label->flags, LABEL_FLAG_LATCH_DISABLE, on);
}

void CLabelList::SetAdministrationPrivilegeLevel(int labelId, uint8_t level)
{
    // Replaces the low four bits and keeps the high four: 0x35 with level 2 becomes 0x32. Higher
    // bits of the level are dropped.
    if (LabelInfo* label = FindLabel(labelId))
        label->privileges = static_cast<uint8_t>((label->privileges & 0xF0) | (level & 0x0F));
}

void CLabelList::SetPlaySelectorActivationSound(int labelId, uint8_t value)
{
    if (LabelInfo* label = FindLabel(labelId))
        label->privileges = value;
}

// For an existing label the output may still be -1, meaning that no template is assigned; for an
// unknown label it is left untouched. The two getters for the other templates work the same way.
bool CLabelList::GetSelectorAssignmentsTemplate(int labelId, int16_t& templateLabel) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (label)
        templateLabel = label->selectorAssignmentsTemplate;
    return label != nullptr;
}

void CLabelList::SetSelectorAssignmentsTemplate(int labelId, int16_t templateLabel)
{
    if (LabelInfo* label = FindLabel(labelId))
        label->selectorAssignmentsTemplate = templateLabel;
}

bool CLabelList::GetAudioSettingsTemplate(int labelId, int16_t& templateLabel) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (label)
        templateLabel = label->audioSettingsTemplate;
    return label != nullptr;
}

void CLabelList::SetAudioSettingsTemplate(int labelId, int16_t templateLabel)
{
    if (LabelInfo* label = FindLabel(labelId))
        label->audioSettingsTemplate = templateLabel;
}

bool CLabelList::GetClientOptionsTemplate(int labelId, int16_t& templateLabel) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (label)
        templateLabel = label->clientOptionsTemplate;
    return label != nullptr;
}

void CLabelList::SetClientOptionsTemplate(int labelId, int16_t templateLabel)
{
    if (LabelInfo* label = FindLabel(labelId))
        label->clientOptionsTemplate = templateLabel;
}

void CLabelList::SetAssociatedFourWire(int labelId, int16_t fourWireLabel)
{
    if (LabelInfo* label = FindLabel(labelId))
        label->associatedFourWire = fourWireLabel;
}

// Names for display and for other systems.

std::u16string CLabelList::LabelDisplayName(int labelId, int kind, bool fallback) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return u"NO LABEL";
    if (kind == kListenOnlyDisplayName && !(fallback && label->selectorNameListenOnly.IsEmpty()))
        return label->selectorNameListenOnly.Get();
    if (!label->selectorName.IsEmpty())
        return label->selectorName.Get();
    if (!label->externalNameLong.IsEmpty())
        return label->externalNameLong.Get();
    return label->externalNameShort.Get();
}

// Without fallback this is the plain external name, empty or not. With it the result is at most 8
// characters unless it comes from an external name: a selector name is taken only if it fits
// whole, and otherwise a name is built from the address.
std::u16string CLabelList::LabelLongName(int labelId, bool fallback) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return u"NO LABEL";
    if (!fallback || !label->externalNameLong.IsEmpty())
        return label->externalNameLong.Get();
    if (!label->externalNameShort.IsEmpty())
        return label->externalNameShort.Get();
    if (label->selectorName.Length() < 9)
        return label->selectorName.Get();
    // Indexes count from 0 and the names from 1: system 0, object 4 of category 0 gives
    // "M01:N005", which is exactly 8 characters.
    int system = label->systemIndex + 1;
    int object = label->labelIndex + 1;
    switch (label->labelCategory) {
    case 0: return FormattedName(FormatText("M%02d:N%03d", system, object), 8);
    case 1: return FormattedName(FormatText("M%02d:PL%02d", system, object), 8);
    case 2: return FormattedName(FormatText("M%02d:GP%02d", system, object), 8);
    default: return {};   // no name is known for other categories
    }
}

// Follows the same steps as the long name with a limit of 4 characters, so the built name has no
// room for the system: object 4 becomes "N005" or "PL05".
std::u16string CLabelList::LabelShortName(int labelId, bool fallback) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return u"NO LABEL";
    if (!fallback || !label->externalNameShort.IsEmpty())
        return label->externalNameShort.Get();
    if (label->selectorName.Length() < 5)
        return label->selectorName.Get();
    if (label->systemType != SYSTEM_TYPE_TOLVANIC)
        return {};   // remote labels have no short form of their address
    int object = label->labelIndex + 1;
    switch (label->labelCategory) {
    case 0: return FormattedName(FormatText("N%03d", object), 4);
    case 1: return FormattedName(FormatText("PL%02d", object), 4);
    case 2: return FormattedName(FormatText("GP%02d", object), 4);
    default: return {};
    }
}

// The device type matters only for local clients; the other names depend on system type and
// category. Channels are numbered from 1, so category 0 gives "Delec Channel 1". Combinations that
// match nothing get the invalid text and not an empty string.
std::string CLabelList::LabelTypeName(int systemType, int category, int deviceType)
{
    switch (systemType) {
    case SYSTEM_TYPE_TOLVANIC:
        if (category == CATEGORY_CLIENT)
            return DeviceTypeName(deviceType, false);
        if (category == CATEGORY_PARTY_LINE)
            return "Party Line";
        if (category == CATEGORY_FIXED_GROUP)
            return "Fixed Group";
        break;
    case SYSTEM_TYPE_KELVO:
        if (category >= 0 && category < kMatrixCategoryCount)
            return kMatrixTypeNames[category];
        break;
    case SYSTEM_TYPE_DELEC:
        if (category >= 0 && category < kDelecCategoryCount)
            return FormatText("Delec Channel %d", category + 1);
        break;
    default: break;
    }
    return kInvalidLabelType;
}

// The result points to constant text, so callers may keep it and must not free it. An unknown code
// yields the invalid text, never null.
const char* CLabelList::DeviceTypeName(int deviceType, bool longName)
{
    for (const DeviceTypeRow& row : kDeviceTypes)
        if (row.code == deviceType)
            return longName ? row.longName : row.shortName;
    return kInvalidLabelType;
}
