#pragma once
// The label directory: the 20,000 label entries, the map from label ID to entry and the maps from
// a label's address (system type, system index, category, object index) to its label ID, the
// allocation of label IDs, the walk over all labels and the names of labels and their types.
// A base of the configuration object, which implements its notifications and keeps the records
// of the clients, party lines and fixed groups that labels stand for.
//
// Wherever a label is expected, a value 0-9999 is taken as a client index of this server, that is
// the label of that client.

#include "common/configurationrecords.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int kLocalSystemCount = 32;
constexpr int kMatrixSystemCount = 255;
constexpr int kMatrixCategoryCount = 9;
constexpr int kMatrixObjectCount = 1024;
constexpr int kDelecSystemCount = 6;
constexpr int kDelecCategoryCount = 64;
constexpr int kDelecObjectCount = 200;
constexpr int kLocalClientCount = kClientCount;
constexpr int kLocalPartyLineCount = 200;
constexpr int kLocalFixedGroupCount = kFixedGroupCount;

/** LABEL_CATEGORY of labels of servers of this kind (system type 0). */
enum LocalLabelCategory : uint8_t {
    CATEGORY_CLIENT = 0,
    CATEGORY_PARTY_LINE = 1,
    CATEGORY_FIXED_GROUP = 2,
    CATEGORY_ROUTE = 3,
    CATEGORY_RELAY = 4,
};

/** Category, and object index -1, of an entry that is reserved but has no address yet. */
constexpr uint8_t kNoCategory = 0xFF;
constexpr uint8_t kNoAlphaFunctionType = 0xFF;

/** Where a label lives, and its device type. */
struct LabelAddress {
    uint8_t systemType;
    uint8_t systemIndex;
    uint8_t category;
    int16_t objectIndex;
    uint8_t deviceType;
};

/** LabelDisplayName: the kind that asks for the listen-only name. */
constexpr int kListenOnlyDisplayName = 2;

class CLabelList {
public:
    CLabelList();
    virtual ~CLabelList() = default;
    CLabelList(const CLabelList&) = delete;
    CLabelList& operator=(const CLabelList&) = delete;

    /** Arms the deferred save of the configuration file. */
    virtual void ScheduleSave(uint32_t delayMs) = 0;
    /** Flags one label as changed for every active change subscriber and arms the save. */
    virtual void MarkLabelChanged(int labelId) = 0;

    // Directory.

    /** Frees every entry and clears every map and count; the next label ID becomes 10000. */
    void ResetLabelList();
    /**
     * A new label ID with a cleared entry holding the address, recorded in the address map
     * (category 0xFF: no address yet). -1 when every ID or every entry is in use, or when another
     * label already holds the address.
     */
    int AllocateLabelId(int systemType, int systemIndex, int category, int objectIndex);
    /** Claims a given label ID with an entry without address (the file reader's first pass). */
    bool ReserveLabelId(int labelId);
    /** Entry index of a label, -1 when unknown. */
    int LabelIndexFromId(int labelId) const;
    /** Label ID stored at an address, -1 when none or out of range. */
    int LabelIdFromAddress(int systemType, int systemIndex, int category, int objectIndex) const;
    /** The label ID of a label or client index; -1 when no label answers. */
    int NormalizeLabelId(int label) const;
    /** True for a label of this server (system type 0, system index 0). */
    bool IsLocalLabel(int labelId) const;
    /** Records a label ID (-1 removes it) in the map of an address and marks the map in use. */
    void StoreLabelAddress(int systemType, int systemIndex, int category, int objectIndex, int labelId);
    /**
     * The next label in address-map order, also left in labelId; -1 at the end. Start with
     * labelId -1 at (systemType, systemIndex, category); a labelId continues after that label.
     * walkAll false stays in one map; true goes on through every category, system and system type.
     */
    int NextLabelId(int& labelId, int systemType, int systemIndex, int category, bool walkAll) const;
    /** Counts every change of the address maps: a label added, moved or removed, or the list reset. */
    uint64_t AddressChanges() const { return m_addressChanges; }
    /** Highest object index stored in this server's client (0), party-line (1) or fixed-group (2) map. */
    int GetHighestLocalObjectIndex(int category) const;
    /** Number of this server's clients (0), party lines (1) or fixed groups (2). */
    int GetLocalLabelCount(int category) const;
    /** Counts one more label of this server of a category 0-2 (a label made by allocation or by the file reader). */
    void IncrementLocalLabelCount(int category);

    // Create, replace and delete.

    /**
     * Creates or replaces a label from a LabelInfo record of at most 300 bytes; label ID -1
     * empties the directory. A changed address moves the label in the address maps. Refused
     * (false, nothing changes): a longer record, a label ID outside 10000-29999, a full table, or
     * an address that another label holds.
     */
    bool StoreLabelInfo(int labelId, const void* record, size_t length);
    /**
     * The entry StoreLabelInfo would leave under a label ID (10000-29999): the stored entry, or a
     * cleared one for a new label, with the record laid over its first bytes (at most 300).
     */
    LabelInfo LabelAsStored(int labelId, const void* record, size_t length) const;
    /** Deletes a label and every selector that refers to it; arms the save. */
    void RemoveLabel(int labelId);

    /** The entry of a label in use, null when unknown. */
    const LabelInfo* GetLabelInfo(int labelId) const;

    // Names.

    /** which: bit 0 SELECTOR_NAME, bit 1 SELECTOR_NAME_LISTEN_ONLY (at most 20 characters each). */
    void SetLabelSelectorName(int labelId, int which, std::u16string_view text);
    void SetLabelExternalNameLong(int labelId, std::u16string_view text);
    void SetLabelExternalNameShort(int labelId, std::u16string_view text);
    /** DESCRIPTION, "<Invalid>" for an unknown label. */
    std::u16string LabelDescription(int labelId) const;
    /** At most 50 characters; marks nothing. */
    void SetLabelDescription(int labelId, std::u16string_view text);

    // Identity.

    bool GetLabelAddress(int labelId, LabelAddress& address) const;
    /** Object index of a label; false and index -1 when unknown. */
    bool GetLabelObjectIndex(int labelId, int& objectIndex) const;
    bool IsLabelOfCategory(int labelId, int category) const;
    /** The LABEL_TYPE byte; false when the label is unknown. */
    bool GetLabelDeviceType(int labelId, uint8_t& deviceType) const;
    void SetLabelDeviceType(int labelId, uint8_t deviceType);
    /**
     * Moves a label to another address, in its entry and in the address maps alike. Refused (false,
     * logged, nothing changes) when another label holds the address.
     */
    bool SetLabelAddress(int labelId, uint8_t systemType, uint8_t systemIndex, uint8_t category, int16_t objectIndex);
    // One part of the address changed, as SetLabelAddress.
    bool SetLabelSystemType(int labelId, uint8_t systemType);
    bool SetLabelSystemIndex(int labelId, uint8_t systemIndex);
    bool SetLabelCategory(int labelId, uint8_t category);
    bool SetLabelObjectIndex(int labelId, int16_t objectIndex);

    void SetLabelAlphaFunctionType(int labelId, uint8_t type);
    void SetLabelAlphaFunctionIndex(int labelId, int16_t index);

    /** Bit n (0-3) of SELECTOR_ASSIGNMENT_RESTRICTION. */
    bool IsLabelAssignmentRestricted(int labelId, int n) const;
    /** Marks the label changed only when the bit changes. */
    void SetLabelAssignmentRestriction(int labelId, int n, bool on);
    bool IsLabelDisabled(int labelId) const;
    /** Marks the label changed only when the flag changes; the setting the file keeps. */
    void SetLabelDisabled(int labelId, bool on);
    /**
     * The flag mirrors a connection (a Delec panel's): sessions see it, but the file keeps the
     * setting as it was given. Marks the label changed only when the flag changes.
     */
    void SetLabelDisabledByConnection(int labelId, bool on);
    /** LABEL_DISABLED as the file keeps it: without what only mirrors a connection. */
    bool IsLabelDisabledSetting(int labelId) const;
    /** The selector text colours; false, outs untouched, for an unknown label. */
    bool GetSelectorTextColors(int labelId, uint32_t& foreground, uint32_t& background) const;
    void SetSelectorTextColors(int labelId, uint32_t foreground, uint32_t background);

    // Flags and references that mark nothing: the caller marks the label.
    void SetPartyLineOperation(int labelId, bool on);
    bool GetAllowAnonymousLogin(int labelId, bool& on) const;
    void SetAllowAnonymousLogin(int labelId, bool on);
    void SetShowSelectorWhenOffline(int labelId, bool on);
    void SetIfbDestination(int labelId, bool on);
    void SetIsoDestination(int labelId, bool on);
    void SetAllowMemberAssignmentToMultiplePartyLines(int labelId, bool on);
    void SetUseDomainAuthentication(int labelId, bool on);
    void SetLatchDisable(int labelId, bool on);
    /** Low 4 bits of PEMBERLY_PRIVILEGES; the high bits stay. */
    void SetAdministrationPrivilegeLevel(int labelId, uint8_t level);
    /** The whole privileges byte, as party lines use it. */
    void SetPlaySelectorActivationSound(int labelId, uint8_t value);
    bool GetSelectorAssignmentsTemplate(int labelId, int16_t& templateLabel) const;
    void SetSelectorAssignmentsTemplate(int labelId, int16_t templateLabel);
    bool GetAudioSettingsTemplate(int labelId, int16_t& templateLabel) const;
    void SetAudioSettingsTemplate(int labelId, int16_t templateLabel);
    bool GetClientOptionsTemplate(int labelId, int16_t& templateLabel) const;
    void SetClientOptionsTemplate(int labelId, int16_t templateLabel);
    void SetAssociatedFourWire(int labelId, int16_t fourWireLabel);

    // Names for display and for other systems, built per call (callers run on many threads).

    /** SELECTOR_NAME, else EXTERNAL_NAME_LONG, else EXTERNAL_NAME_SHORT; kind 2 the listen-only name. */
    std::u16string LabelDisplayName(int labelId, int kind, bool fallback) const;
    /** The name for other systems, at most 20 characters; with fallback, a name built from the address. */
    std::u16string LabelLongName(int labelId, bool fallback) const;
    /** The short name for other systems, at most 8 characters. */
    std::u16string LabelShortName(int labelId, bool fallback) const;
    /** The type text of a label: a device type, "Party Line", "ZEB Port", "Delec Channel 3", ... */
    static std::string LabelTypeName(int systemType, int category, int deviceType);
    /** The long or short name of a device type; "INVALID LABEL TYPE" for an unknown code. */
    static const char* DeviceTypeName(int deviceType, bool longName);

protected:
    // What the configuration object adds to the directory's own work.

    /** A label was created by StoreLabelInfo. */
    virtual void OnLabelCreated(const LabelInfo& /*label*/) {}
    /** A stored client label of this server is about to be replaced by `received`. */
    virtual void OnLocalClientLabelReplaced(const LabelInfo& /*stored*/, const LabelInfo& /*received*/) {}
    /** Deletes every selector that names a label that is being removed. */
    virtual void RemoveSelectorsOfLabel(int /*labelId*/) {}

    LabelInfo* FindLabel(int labelId);

    /** Calls f(client index, label ID) for every client of this server in object-index order. */
    template <typename F>
    void ForEachLocalClient(F f) const
    {
        const LocalSystemMap& local = m_localSystems[0];
        for (int client = 0; client <= local.highestClient; ++client)
            if (local.clients[client] >= kFirstLabelId)
                f(client, static_cast<int>(local.clients[client]));
    }

    struct LocalSystemMap {
        uint8_t used;
        int16_t clients[kLocalClientCount];
        int16_t highestClient;
        int16_t partyLines[kLocalPartyLineCount];
        int16_t highestPartyLine;
        int16_t fixedGroups[kLocalFixedGroupCount];
        int16_t highestFixedGroup;
    };
    struct MatrixCategoryMap {
        int16_t highest;
        int16_t labels[kMatrixObjectCount];
    };
    struct MatrixSystemMap {
        uint8_t used;
        MatrixCategoryMap categories[kMatrixCategoryCount];
    };
    struct DelecCategoryMap {
        int16_t highest;
        int16_t labels[kDelecObjectCount];
    };
    struct DelecSystemMap {
        uint8_t used;
        DelecCategoryMap categories[kDelecCategoryCount];
    };

    /** One address map: its elements, highest index and used flag. */
    struct MapRef {
        int16_t* labels = nullptr;
        int16_t* highest = nullptr;
        uint8_t* used = nullptr;
        int size = 0;
    };

    /** The map of (system type, system index, category); labels null when it has none. */
    MapRef AddressMap(int systemType, int systemIndex, int category);
    /** The map element of an address, null when the address has no map. */
    int16_t* AddressSlot(int systemType, int systemIndex, int category, int objectIndex);
    const int16_t* AddressSlot(int systemType, int systemIndex, int category, int objectIndex) const;
    /** The label ID that holds the label's address, other than the label itself; -1 when none. */
    int AddressHolder(const LabelInfo& label) const;
    /** Removes a label from the map of its address, when the map holds it there. */
    void ClearLabelAddress(const LabelInfo& label);
    /**
     * The walk of NextLabelId: the first label in address-map order at (systemType, systemIndex,
     * category, objectIndex) or after it; -1 at the end.
     */
    int NextLabelIdFrom(int systemType, int systemIndex, int category, int objectIndex, bool walkAll) const;
    /** Index of the first free entry, -1 (logged) when the table is full. */
    int FirstFreeEntry() const;
    /** After a label ID is taken, the search for a free one goes on behind it. */
    void AdvanceNextLabelId(int takenLabelId);
    /** Sets or clears the disabled flag (read by other threads) and marks the label changed. */
    void StoreDisabledFlag(LabelInfo& label, bool on);
    /** Adds delta to the count of the label's local category, when it has one. */
    void CountLocalLabel(const LabelInfo& label, int delta);

    LabelInfo m_labels[kLabelCount];
    int16_t m_localClientCount;
    int16_t m_localPartyLineCount;
    int16_t m_localFixedGroupCount;
    int16_t m_nextLabelId;
    int16_t m_labelIdMap[kLabelCount];
    uint64_t m_addressChanges = 0;
    // By label ID - 10000: the disabled flag differs from the setting because of a connection.
    std::bitset<kLabelCount> m_disabledByConnection;
    LocalSystemMap m_localSystems[kLocalSystemCount];
    MatrixSystemMap m_matrixSystems[kMatrixSystemCount];
    DelecSystemMap m_delecSystems[kDelecSystemCount];
};

/** True for an address of this server's client, party-line or fixed-group labels. */
constexpr bool IsLocalAddress(int systemType, int systemIndex)
{
    return systemType == SYSTEM_TYPE_TOLVANIC && systemIndex == 0;
}

/** True when a label entry is a client of this server. */
inline bool IsLocalClientLabel(const LabelInfo& label)
{
    return IsLocalAddress(label.systemType, label.systemIndex) && label.labelCategory == CATEGORY_CLIENT;
}
