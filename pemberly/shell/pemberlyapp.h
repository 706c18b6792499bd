#pragma once
// The console program's start: its command line, the profile it selects and the values the options
// store there, and the process-wide flags the login and settings windows read. The window loop
// itself (login window, main window, back to login) runs in pemberly/main.cpp.

#include "pemberly/shell/consoleprofile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** The options of one start; an option with a value takes the next argument. */
struct ConsoleOptions {
    std::string profile;                     // "/Profile", at most 59 characters
    bool debug = false;                      // "/Debug": windows show technical details
    bool debugLog = false;                   // "/DebugLog": debug lines also go to "Debug_Log..."
    std::optional<std::string> ipAddress;    // "/ip_address", at most 50 characters
    uint16_t ipPort = 0;                     // "/ip_port" (decimal or 0x, 1-65535), 0 when not given or refused
    std::optional<std::string> loginName;    // "/login_name", at most 20 characters
    std::string loginPassword;               // "/login_password", at most 20 characters
    std::string registryFolder;              // "/Registry": where the profile files live
    std::string dataFolder;                  // "/Folder": "Command Files", "Debug_Log..."
    std::vector<std::string> refused;        // what the command line gave that the settings' rules refuse
};

class CPemberlyApp {
public:
    /**
     * Reads the arguments (the program path first) without regard to the options' case; other
     * arguments are skipped, a value option standing last is ignored, values are cut to their
     * limits. The value of "/login_password" is blanked in argv, so the process's argument list no
     * longer shows it.
     */
    void ParseCommandLine(int argc, char** argv);
    /** The same for arguments that need no blanking (tests). */
    void ParseArguments(const std::vector<std::string>& arguments);

    /**
     * Selects the profile and stores what the options give: `UserName` for "/login_name" (the
     * password is kept in memory and stored only while automatic login is on), `ServerIPAddress`
     * and `DataIpPort` for the address options. Installs the profile's `DomainLoginKeyTable`.
     */
    void ApplyToProfile(CConsoleProfile& profile);

    const ConsoleOptions& Options() const { return m_options; }
    /** "/ip_address" or "/ip_port" gave a value: the settings window keeps them read-only. */
    bool IsAddressGiven() const { return m_addressGiven; }
    /** "/login_name" gave a name: the login window keeps name and password read-only. */
    bool IsLoginGiven() const { return m_loginGiven; }
    /** The password given with "/login_name"; the login uses it in place of the stored one. */
    const std::string& GivenPassword() const { return m_options.loginPassword; }
    const std::string& ProgramPath() const { return m_programPath; }

private:
    ConsoleOptions m_options;
    std::string m_programPath;
    bool m_addressGiven = false;
    bool m_loginGiven = false;
};

/** The console's data folder: $XDG_DATA_HOME/pemberly, else ~/.local/share/pemberly. */
std::string DefaultConsoleDataFolder();
/** The console's profile folder: $XDG_CONFIG_HOME/pemberly, else ~/.config/pemberly. */
std::string DefaultConsoleRegistryFolder();
/**
 * Creates the folder and its missing parents private to the user (0700); a folder that exists is
 * left as it is, with a warning in the debug log when other users may use it.
 */
bool MakePrivateFolder(const std::string& folder);
