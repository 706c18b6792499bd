#pragma once
// The console's copy of the server's configuration: the label directory (the shared CLabelList,
// here without change tracking or saving), the connected systems, the login credentials, the
// per-client options and audio settings with their defaults, the selector assignments being
// edited, the system options and the user-interface settings. Only the user-interface thread
// reads and writes it: the session applies what the connection thread decoded (see
// CServerConnection), and the editors change it before sending a record.

#include "common/configurationrecords.h"
#include "common/labellist.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kConsoleSystemTypes = 3;
constexpr int kConsoleSystemIndexes = 255;

class ConsoleConfiguration : public CLabelList {
public:
    ConsoleConfiguration();

    /** The mirror's start values; every login begins from them. */
    void ResetConsoleConfiguration();

    // What the server sends; a record longer than its size is ignored (false).

    /** CONFIGURATION_DATA_LABEL_DESCRIPTION_UPDATE: label ID -1 clears the directory. */
    bool StoreReceivedLabelInfo(int labelId, const void* entry, size_t size);
    /** ADMIN_LABEL_INFO_DELETE from the server: the label is gone; anything but a label ID is ignored. */
    void RemoveReceivedLabel(int labelId);
    /** CONFIGURATION_DATA_SYSTEM_LIST: count clamped to the entries carried; entries of type above 2 are not mapped. */
    bool StoreSystemList(int count, const void* entries, size_t size);
    /** CONFIGURATION_DATA_CLIENT_CREDENTIALS: index -1 (master administrator) or 0-999. */
    bool StoreCredentials(int index, const void* record, size_t size);
    /** CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST: count clamped to the records carried. */
    bool StoreCredentialsList(int count, const void* records, size_t size);
    /** -1 panel default, -2 SIP default, else the client's. */
    bool StoreClientOptions(int index, const void* record, size_t size);
    /** -1 the default, else the client's. */
    bool StoreAudioSettings(int index, const void* record, size_t size);
    /** -1 the default list, else the edited client's list. */
    bool StoreSelectorAssignments(int index, const void* record, size_t size);
    bool StoreSystemOptions(const void* record, size_t size);
    bool StoreUserInterfaceSettings(const void* record, size_t size);

    const SystemOptions& GetSystemOptions() const { return m_systemOptions; }
    const UserInterfaceSettings& GetUserInterfaceSettings() const { return m_userInterfaceSettings; }
    const LoginCredentials& GetMasterAdministrator() const { return m_masterAdministrator; }
    int GetCredentialsCount() const { return m_credentialsCount; }
    /** Null outside 0-999. */
    const LoginCredentials* GetCredentials(int client) const;
    const ClientOptions* GetClientOptions(int index) const;
    const AudioSettings* GetAudioSettings(int index) const;
    const SelectorAssignments& GetEditedSelectorAssignments() const { return m_editedSelectorAssignments; }
    const SelectorAssignments& GetDefaultSelectorAssignments() const { return m_defaultSelectorAssignments; }
    int GetSystemCount() const { return m_systemCount; }
    const SystemInfo& GetSystem(int index) const { return m_systems[index]; }
    /** Index into the system list of (system type, system index); -1 none. */
    int SystemListIndex(int systemType, int systemIndex) const;
    /** SYSTEM_NAME of (system type, system index); empty when the list has no such system. */
    std::u16string SystemName(int systemType, int systemIndex) const;

    /**
     * A new label of this server in the first free object index of its category (clients 0-999,
     * party lines 0-199, fixed groups 0-99), counted; kFreeLabelId when the category or the table is full.
     */
    int AddLocalLabel(int category);

    /** CLabelList's names under the console's wording: "Party Line", "Delec Channel %d", ... */
    std::string LabelTypeNameById(int labelId, bool longName) const;
    /** The short name of a ZEB alpha function type; "INVALID FUNCTION TYPE" for an unknown code. */
    static const char* AlphaFunctionTypeName(int code);

    // The mirror keeps no change flags and schedules no save: editors send what they change.
    void ScheduleSave(uint32_t) override {}
    void MarkLabelChanged(int) override {}

private:
    int16_t m_systemMap[kConsoleSystemTypes][kConsoleSystemIndexes];
    SystemInfo m_systems[kSystemInfoCount];
    int16_t m_systemCount = 0;
    LoginCredentials m_masterAdministrator;
    uint16_t m_credentialsCount = 0;
    LoginCredentials m_credentials[kClientCount];
    SelectorAssignments m_editedSelectorAssignments;
    SystemOptions m_systemOptions;
    UserInterfaceSettings m_userInterfaceSettings;
    AudioSettings m_audioSettings[kClientCount];
    ClientOptions m_clientOptions[kClientCount];
    AudioSettings m_defaultAudioSettings;
    ClientOptions m_sipDefaultClientOptions;
    ClientOptions m_panelDefaultClientOptions;
    SelectorAssignments m_defaultSelectorAssignments;
};
