#pragma once
// The registry of both programs: keys holding typed DWORD and string values in two hives, the
// current user's and the machine-wide default user's. The file-backed store keeps each hive in
// one text file under a root folder, replaced whole on every change.

#include <cstdint>
#include <string>
#include <string_view>

enum class RegistryHive { CurrentUser, Users };

class IRegistryStore {
public:
    virtual ~IRegistryStore() = default;

    /** True when the key (or a key below it) exists: what opening it for reading needs. */
    virtual bool KeyExists(RegistryHive hive, std::string_view keyPath) = 0;
    /** Creates the key when missing; true when it exists afterwards and the hive can be written. */
    virtual bool CreateKey(RegistryHive hive, std::string_view keyPath) = 0;

    /** False when the key or the value is missing or the value is not a DWORD. */
    virtual bool QueryDword(RegistryHive hive, std::string_view keyPath, std::string_view name, uint32_t& value) = 0;
    /** False when the key or the value is missing or the value is not a string. */
    virtual bool QueryString(RegistryHive hive, std::string_view keyPath, std::string_view name, std::string& value) = 0;

    /** Sets a value, creating its key when missing; false when the hive cannot be written. */
    virtual bool SetDword(RegistryHive hive, std::string_view keyPath, std::string_view name, uint32_t value) = 0;
    virtual bool SetString(RegistryHive hive, std::string_view keyPath, std::string_view name, std::string_view value) = 0;
    /** Removes a value; true when it is gone afterwards. Stores that cannot delete keep it. */
    virtual bool DeleteValue(RegistryHive /*hive*/, std::string_view /*keyPath*/, std::string_view /*name*/) { return false; }
};

/**
 * The registry in files: "HKEY_CURRENT_USER.reg" and "HKEY_USERS.reg" in the root folder, sections
 * of key paths with quoted values. Key paths and value names compare without regard to ASCII case.
 * Every change re-reads its hive under a lock file, so that several processes sharing a root lose
 * none of each other's writes, and replaces the file atomically.
 */
class CFileRegistryStore : public IRegistryStore {
public:
    explicit CFileRegistryStore(std::string rootFolder);

    bool KeyExists(RegistryHive hive, std::string_view keyPath) override;
    bool CreateKey(RegistryHive hive, std::string_view keyPath) override;
    bool QueryDword(RegistryHive hive, std::string_view keyPath, std::string_view name, uint32_t& value) override;
    bool QueryString(RegistryHive hive, std::string_view keyPath, std::string_view name, std::string& value) override;
    bool SetDword(RegistryHive hive, std::string_view keyPath, std::string_view name, uint32_t value) override;
    bool SetString(RegistryHive hive, std::string_view keyPath, std::string_view name, std::string_view value) override;
    bool DeleteValue(RegistryHive hive, std::string_view keyPath, std::string_view name) override;

    /** The file that holds a hive. */
    std::string HiveFile(RegistryHive hive) const;

private:
    std::string m_root;
};
