/*
 * Holds the mirror of the server's configuration and fills it from raw records. The Store methods
 * check size and index before copying bytes into fixed arrays, and return false with the mirror
 * unchanged when a check here fails. Negative template indexes select the default records, other
 * indexes the clients' own. The system list has a second form, m_systemMap, which turns a type and
 * index into a list position and must be rebuilt whenever the list changes. Labels live in the
 * base class, reached here through its address lookup.
 */
#include "pemberly/shell/consoleconfiguration.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The position in the table is the function type code, so entries must keep their order: code 4
// gives "Relay".
constexpr const char* kAlphaFunctionTypeNames[] = {"Port",  "Partyline", "IFB",           "Special List",
                                                   "Relay", "ISO",       "URL Resources", "IFB Special List"};

// A record longer than the structure is refused whole. A shorter one overwrites only the leading
// bytes, and the rest keeps its former values, so a sender that knows fewer trailing fields does
// not clear them.
template <typename Record>
bool CopyRecord(Record& record, const void* data, size_t size)
{
    if (size > sizeof record)
        return false;
    std::memcpy(&record, data, size);
    return true;
}

} // namespace

ConsoleConfiguration::ConsoleConfiguration()
{
    ResetConsoleConfiguration();
}

void ConsoleConfiguration::ResetConsoleConfiguration()
{
    ResetLabelList();
    std::memset(m_systems, 0, sizeof m_systems);
    // 0xFF lies outside the mapped types and indexes, so an unused entry cannot be taken for
    // system 0 of type 0, which zeroed memory would suggest.
    for (SystemInfo& system : m_systems)
        system.systemType = system.systemIndex = 0xFF;
    std::fill(&m_systemMap[0][0], &m_systemMap[0][0] + kConsoleSystemTypes * kConsoleSystemIndexes, int16_t(-1));
    m_systemCount = 0;

    std::memset(&m_masterAdministrator, 0, sizeof m_masterAdministrator);
    m_masterAdministrator.clientIndex = kDefaultTemplateIndex;
    m_masterAdministrator.loginName.Set(u"admin");
    std::memset(m_credentials, 0, sizeof m_credentials);
    // Each zeroed record gets its own index, or all of them would claim to be client 0.
    for (int client = 0; client < kClientCount; ++client)
        m_credentials[client].clientIndex = int16_t(client);
    m_credentialsCount = 0;

    std::memset(&m_editedSelectorAssignments, 0, sizeof m_editedSelectorAssignments);
    std::memset(&m_defaultSelectorAssignments, 0, sizeof m_defaultSelectorAssignments);
    m_defaultSelectorAssignments.activationLabel = -1;
    m_defaultSelectorAssignments.selectorsPerRow = 10;

    // Start values for what a server might not send; every login overwrites them.
    std::memset(&m_systemOptions, 0, sizeof m_systemOptions);
    m_systemOptions.primaryServerAudioPort = 1000;
    m_systemOptions.audioMixSampleRate = 32000;
    m_systemOptions.primaryServerDataPort = 1000;
    m_systemOptions.secondaryServerDataPort = 1000;
    m_systemOptions.secondaryServerAudioPort = 1000;
    m_systemOptions.primaryServerSipPort = 5060;
    std::memset(&m_userInterfaceSettings, 0, sizeof m_userInterfaceSettings);
    std::memset(m_audioSettings, 0, sizeof m_audioSettings);
    std::memset(m_clientOptions, 0, sizeof m_clientOptions);
    std::memset(&m_defaultAudioSettings, 0, sizeof m_defaultAudioSettings);
    std::memset(&m_sipDefaultClientOptions, 0, sizeof m_sipDefaultClientOptions);
    std::memset(&m_panelDefaultClientOptions, 0, sizeof m_panelDefaultClientOptions);
}

bool ConsoleConfiguration::StoreReceivedLabelInfo(int labelId, const void* entry, size_t size)
{
    // The server's directory never holds two labels at one address: a label the mirror still
    // holds at the received one has gone or moved on the server, and its own deletion or update
    // follows in the same push. The server's newer entry takes the address now.
    if (IsLabelId(labelId) && entry && size >= offsetof(LabelInfo, reserved8) && size <= sizeof(LabelInfo)) {
        LabelInfo received{};
        std::memcpy(&received, entry, size);
        const int holder = LabelIdFromAddress(received.systemType, received.systemIndex, received.labelCategory,
                                              received.labelIndex);
        // A holder equal to labelId is an ordinary update in place and must not be removed first.
        if (IsLabelId(holder) && holder != labelId && GetLabelInfo(holder))
            RemoveLabel(holder);
    }
    return StoreLabelInfo(labelId, entry, size);
}

void ConsoleConfiguration::RemoveReceivedLabel(int labelId)
{
    // Below the first label ID the directory reads a client index, which the server never sends.
    if (IsLabelId(labelId))
        RemoveLabel(labelId);
}

bool ConsoleConfiguration::StoreSystemList(int count, const void* entries, size_t size)
{
    if (size > sizeof m_systems)
        return false;
    std::memcpy(m_systems, entries, size);
    // The count is limited to whole entries carried: a count of 10 with bytes for 3 systems gives
    // 3. Entries beyond it may still hold older data and are not mapped.
    m_systemCount = int16_t(std::clamp<int>(count, 0, int(size / sizeof(SystemInfo))));
    // Cleared before refilling, because positions from the former list may now belong to other
    // systems. If two entries share a type and index, the later one wins.
    std::fill(&m_systemMap[0][0], &m_systemMap[0][0] + kConsoleSystemTypes * kConsoleSystemIndexes, int16_t(-1));
    for (int i = 0; i < m_systemCount; ++i) {
        const SystemInfo& system = m_systems[i];
        if (system.systemType < kConsoleSystemTypes && system.systemIndex < kConsoleSystemIndexes)
            m_systemMap[system.systemType][system.systemIndex] = int16_t(i);
    }
    return true;
}

bool ConsoleConfiguration::StoreCredentials(int index, const void* record, size_t size)
{
    if (index == kDefaultTemplateIndex)
        return CopyRecord(m_masterAdministrator, record, size);
    if (!IsClientIndex(index) || !CopyRecord(m_credentials[index], record, size))
        return false;
    // The count covers the highest index stored, not the number of records received: storing index
    // 7 with a count of 5 raises it to 8, and records 5 and 6 count with whatever they hold. It
    // does not shrink here.
    if (index >= m_credentialsCount)
        m_credentialsCount = uint16_t(index + 1);
    return true;
}

bool ConsoleConfiguration::StoreCredentialsList(int count, const void* records, size_t size)
{
    if (size > sizeof m_credentials)
        return false;
    std::memcpy(m_credentials, records, size);
    // Unlike a single record, a list can lower the count. Records past the carried bytes keep
    // their old contents.
    m_credentialsCount = uint16_t(std::clamp<int>(count, 0, int(size / sizeof(LoginCredentials))));
    return true;
}

bool ConsoleConfiguration::StoreClientOptions(int index, const void* record, size_t size)
{
    if (index == kDefaultTemplateIndex)
        return CopyRecord(m_panelDefaultClientOptions, record, size);
    if (index == kSipTemplateIndex)
        return CopyRecord(m_sipDefaultClientOptions, record, size);
    // The index test must come first, since it guards the array access in the same expression.
    return IsClientIndex(index) && CopyRecord(m_clientOptions[index], record, size);
}

bool ConsoleConfiguration::StoreAudioSettings(int index, const void* record, size_t size)
{
    if (index == kDefaultTemplateIndex)
        return CopyRecord(m_defaultAudioSettings, record, size);
    return IsClientIndex(index) && CopyRecord(m_audioSettings[index], record, size);
}

bool ConsoleConfiguration::StoreSelectorAssignments(int index, const void* record, size_t size)
{
    // Any index but the default goes to the one edited list, whichever client it names; the list
    // of the client edited before is overwritten.
    return CopyRecord(index == kDefaultTemplateIndex ? m_defaultSelectorAssignments : m_editedSelectorAssignments,
                      record, size);
}

bool ConsoleConfiguration::StoreSystemOptions(const void* record, size_t size)
{
    return CopyRecord(m_systemOptions, record, size);
}

bool ConsoleConfiguration::StoreUserInterfaceSettings(const void* record, size_t size)
{
    return CopyRecord(m_userInterfaceSettings, record, size);
}

const LoginCredentials* ConsoleConfiguration::GetCredentials(int client) const
{
    // The pointer leads into the mirror, so a later store or reset changes the record behind it.
    // Clients at or beyond m_credentialsCount also get a record, not null.
    return IsClientIndex(client) ? &m_credentials[client] : nullptr;
}

const ClientOptions* ConsoleConfiguration::GetClientOptions(int index) const
{
    if (index == kDefaultTemplateIndex)
        return &m_panelDefaultClientOptions;
    if (index == kSipTemplateIndex)
        return &m_sipDefaultClientOptions;
    return IsClientIndex(index) ? &m_clientOptions[index] : nullptr;
}

const AudioSettings* ConsoleConfiguration::GetAudioSettings(int index) const
{
    if (index == kDefaultTemplateIndex)
        return &m_defaultAudioSettings;
    return IsClientIndex(index) ? &m_audioSettings[index] : nullptr;
}

int ConsoleConfiguration::SystemListIndex(int systemType, int systemIndex) const
{
    if (systemType < 0 || systemType >= kConsoleSystemTypes || systemIndex < 0 || systemIndex >= kConsoleSystemIndexes)
        return -1;
    // An address within range but without a system also gives -1, the map's fill value.
    return m_systemMap[systemType][systemIndex];
}

std::u16string ConsoleConfiguration::SystemName(int systemType, int systemIndex) const
{
    const int index = SystemListIndex(systemType, systemIndex);
    return index < 0 || index >= kSystemInfoCount ? std::u16string() : m_systems[index].systemName.Get();
}

int ConsoleConfiguration::AddLocalLabel(int category)
{
    // A category without local labels gets the limit 0, so the search ends at once and
    // kFreeLabelId is returned.
    const int limit = category == CATEGORY_CLIENT        ? kLocalClientCount
                      : category == CATEGORY_PARTY_LINE  ? kLocalPartyLineCount
                      : category == CATEGORY_FIXED_GROUP ? kLocalFixedGroupCount
                                                         : 0;
    int object = 0;
    // Takes the lowest free object index, so gaps are reused: with 0, 1 and 3 taken, the new label
    // gets 2.
    while (object < limit && LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, category, object) != -1)
        ++object;
    if (object >= limit)
        return kFreeLabelId;
    const int labelId = AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, category, object);
    // The category can have room while no label ID is left; the local count is raised only after
    // both have been obtained.
    if (labelId == -1)
        return kFreeLabelId;
    IncrementLocalLabelCount(category);
    return labelId;
}

std::string ConsoleConfiguration::LabelTypeNameById(int labelId, bool longName) const
{
    LabelAddress address{};
    if (!GetLabelAddress(labelId, address))
        return "INVALID LABEL TYPE";
    // Clients of this server are named after their device type, and only for them does longName
    // matter.
    if (address.systemType == SYSTEM_TYPE_TOLVANIC && address.category == CATEGORY_CLIENT)
        return DeviceTypeName(address.deviceType, longName);
    return LabelTypeName(address.systemType, address.category, address.deviceType);
}

const char* ConsoleConfiguration::AlphaFunctionTypeName(int code)
{
    // The code is checked against the table's own length, so a name added at its end is covered
    // without a change here.
    if (code < 0 || code >= int(std::size(kAlphaFunctionTypeNames)))
        return "INVALID FUNCTION TYPE";
    return kAlphaFunctionTypeNames[code];
}
