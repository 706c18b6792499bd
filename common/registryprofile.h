#pragma once
// The server's machine-bound settings in the registry: the selected profile and, under its key,
// the failover role and state, the secondary's own address and its failover port. Values are read
// from the current user's hive first and written to the default user's hive first.

#include "platform/registrystore.h"

#include <cstdint>
#include <string>
#include <string_view>

constexpr const char* kRegistryCompanyWord = "ZEB";
constexpr const char* kRegistryDefaultProfile = "Default";
constexpr size_t kRegistryProfileChars = 50;

constexpr const char* kRegistryValueProfile = "Profile";
constexpr const char* kRegistryValueFailoverLocalServerState = "FailoverLocalServerState";
constexpr const char* kRegistryValueIpAddressForLocalServer = "IpAddressForLocalServer";
constexpr const char* kRegistryValueIpPortForFailover = "IpPortForFailover";

/** The stored failover role of a primary (also what a missing value means). */
constexpr uint8_t kFailoverRolePrimary = 255;
constexpr uint16_t kDefaultIpPortForFailover = 1001;
constexpr size_t kIpAddressTextChars = 50;

class CRegistryProfile {
public:
    explicit CRegistryProfile(IRegistryStore& store);

    /**
     * Chooses the profile: a non-empty request that differs from the stored `Profile` becomes the
     * profile and is stored; otherwise the stored one (or "Default") is used. Builds both settings keys.
     */
    void SelectRegistryProfile(std::string_view requested);
    /** Opens the settings keys once per process; true when one of them is open. */
    bool OpenRegistrySettingsKeys();

    /** From the current user's settings key when it holds the DWORD, else from the default user's. */
    bool ReadRegistryDword(std::string_view name, uint32_t& value);
    /** The same order for a string value of at most `maxChars` characters; a longer one counts as missing. */
    bool ReadRegistryString(std::string_view name, std::string& value, size_t maxChars = kIpAddressTextChars);

    /** Writes the state unless the stored value equals it; true when written. */
    bool WriteFailoverLocalServerState(uint32_t state);
    /** Writes the address text unless the stored text equals it; true when written. */
    bool WriteIpAddressForLocalServer(std::string_view text);

    /** The low byte of `FailoverLocalServerState`; 255 (primary) when missing. */
    uint8_t ReadFailoverRole();
    /** The low 16 bits of `IpPortForFailover`; 1001 when missing. */
    uint16_t ReadIpPortForFailover();

    /** The selected profile; empty for "Default". */
    const std::string& GetProfileName() const { return m_profileName; }
    const std::string& GetUsersSettingsKey() const { return m_usersSettingsKey; }
    const std::string& GetCurrentUserSettingsKey() const { return m_currentUserSettingsKey; }

private:
    /** Runs `set` (hive, key path) on the default user's key, then on the current user's when that fails. */
    template <typename Set>
    bool WriteUsersFirst(const Set& set);

    IRegistryStore& m_store;
    std::string m_profileName;
    std::string m_usersSettingsKey;
    std::string m_currentUserSettingsKey;
    bool m_keysOpened = false;
    bool m_usersKeyOpen = false;
    bool m_usersKeyCreated = false;
    bool m_currentUserKeyOpen = false;
};

/** The process's registry profile; by default over a store in the current directory. */
CRegistryProfile& GetRegistryProfile();

/** Installs a profile for the process (the programs' own store root, or a test's); null restores the default. */
void SetRegistryProfile(CRegistryProfile* profile);
