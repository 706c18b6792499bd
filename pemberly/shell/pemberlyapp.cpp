/*
 * Turns the start's arguments into ConsoleOptions, writes them into the selected profile, and
 * finds or creates the user's folders. Parsing only fills m_options and touches no profile, so it
 * has to run before ApplyToProfile, which reads the options, reports the refused ones and sets the
 * flags behind IsAddressGiven and IsLoginGiven. Until then both flags are false, whatever the
 * command line held.
 */
#include "pemberly/shell/pemberlyapp.h"

#include "common/debuglog.h"
#include "common/domainloginkey.h"
#include "common/fixedtext.h"
#include "pemberly/shell/configurationdlg.h"
#include "platform/format.h"
#include "platform/text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>

namespace {

/** A command-line text as a message may show it. */
std::string Loggable(std::string text)
{
    TruncateUtf8(text, 60);
    return LoggableText8(std::move(text));
}

bool Is(const std::string& argument, const char* option)
{
    // The whole text must match, so "/Debug" does not also catch "/DebugLog".
    return strcasecmp(argument.c_str(), option) == 0;
}

std::string Cut(std::string text, size_t maxChars)
{
    TruncateUtf8(text, maxChars);
    return text;
}

std::string XdgFolder(const char* variable, const char* fallback)
{
    const char* base = std::getenv(variable);
    // A variable that is set but empty counts as unset. With neither it nor HOME, the folder is
    // relative to the working directory.
    if (base && *base)
        return std::string(base) + "/pemberly";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/" + fallback + "/pemberly";
}

} // namespace

void CPemberlyApp::ParseCommandLine(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    ParseArguments(arguments);
    // The copy made above keeps the password for m_options while argv is zeroed. Options are
    // matched against that copy too, so blanking one argument cannot hide a later
    // "/login_password" from this loop.
    for (int i = 1; i + 1 < argc; ++i)
        if (Is(arguments[size_t(i)], "/login_password"))
            std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
}

void CPemberlyApp::ParseArguments(const std::vector<std::string>& arguments)
{
    m_options = {};
    m_programPath = arguments.empty() ? std::string() : arguments[0];
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // The two flags are tested before this matters, so they also work as the last argument. A
        // value is taken as it stands, even when it looks like an option: "/Profile /Debug"
        // selects a profile named "/Debug" and leaves debug off.
        const bool hasValue = i + 1 < arguments.size();
        if (Is(option, "/Debug")) {
            m_options.debug = true;
        } else if (Is(option, "/DebugLog")) {
            m_options.debugLog = true;
        } else if (!hasValue) {
            continue;
        } else if (Is(option, "/Profile")) {
            m_options.profile = Cut(arguments[++i], kConsoleProfileNameChars);
        } else if (Is(option, "/ip_address")) {
            // The settings window's rules: a text that starts with a digit is dotted IPv4, else a host name.
            const std::string& text = arguments[++i];
            // The cast is needed because std::isdigit is undefined for negative char values. An
            // empty text passes as a host name and is stored as an empty address.
            if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && !IsDottedIpv4(text))
                m_options.refused.push_back(FormatText("Invalid IP Address: %s", Loggable(text)));
            else
                m_options.ipAddress = Cut(text, kConsoleAddressChars);
        } else if (Is(option, "/ip_port")) {
            const std::string& text = arguments[++i];
            if (const auto port = ParseDataPort(text))
                m_options.ipPort = *port;
            else
                m_options.refused.push_back(FormatText("Invalid IP Port: %s", Loggable(text)));
        } else if (Is(option, "/login_name")) {
            m_options.loginName = Cut(arguments[++i], kConsoleLoginTextChars);
        } else if (Is(option, "/login_password")) {
            m_options.loginPassword = Cut(arguments[++i], kConsoleLoginTextChars);
        } else if (Is(option, "/Registry")) {
            m_options.registryFolder = arguments[++i];
        } else if (Is(option, "/Folder")) {
            m_options.dataFolder = arguments[++i];
        }
    }
    // Done after the loop, so the order of name and password does not matter; a password without a
    // name is dropped.
    if (!m_options.loginName)
        m_options.loginPassword.clear();
}

void CPemberlyApp::ApplyToProfile(CConsoleProfile& profile)
{
    for (const std::string& refusal : m_options.refused) {
        std::fprintf(stderr, "pemberly: %s (the profile keeps its value)\n", refusal.c_str());
        DebugPrint("%s: the profile keeps its value", refusal);
    }
    // Must come before the writes below, which go to the selected profile.
    profile.SelectConsoleRegistryProfile(m_options.profile);
    if (m_options.loginName) {
        profile.WriteString(kConsoleValueUserName, *m_options.loginName);
        // A missing value counts as off. Deleting the stored password then keeps an earlier user's
        // password from staying beside the new name; the given one remains in m_options for
        // GivenPassword().
        if (profile.ReadDword(kConsoleValueAutomaticLogin).value_or(0) != 0)
            profile.WriteString(kConsoleValuePassword, m_options.loginPassword);
        else
            profile.DeleteValue(kConsoleValuePassword);
        m_loginGiven = true;
    }
    if (m_options.ipAddress) {
        profile.WriteString(kConsoleValueServerIpAddress, *m_options.ipAddress);
        m_addressGiven = true;
    }
    if (m_options.ipPort != 0) {
        profile.WriteDword(kConsoleValueDataIpPort, m_options.ipPort);
        m_addressGiven = true;
    }
    // Domain login enciphers under the table the server uses: the same setting, the same default.
    if (const auto table = profile.ReadString(kRegistryValueDomainLoginKeyTable, 32);
        table && !SetDomainLoginKeyTableText(*table))
        DebugPrint("ERROR: The registry value %s is not 32 hexadecimal digits; the built-in table stays",
                   kRegistryValueDomainLoginKeyTable);
}

std::string DefaultConsoleDataFolder()
{
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

std::string DefaultConsoleRegistryFolder()
{
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

bool MakePrivateFolder(const std::string& folder)
{
    // Each missing folder is made private; one that exists stays as its owner set it.
    std::string path;
    // Walks the path one prefix at a time: "/a/b" gives "" (skipped), "/a", then "/a/b". An empty
    // folder name creates nothing and fails at the stat below.
    for (size_t start = 0; start <= folder.size();) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos)
            end = folder.size();
        path = folder.substr(0, end);
        start = end + 1;
        if (path.empty() || path == ".")
            continue;
        if (::mkdir(path.c_str(), 0700) == 0) {
            ::chmod(path.c_str(), 0700);   // whatever the umask took away
        } else if (errno != EEXIST) {
            DebugPrint("ERROR: folder %s could not be created (error %d)", path, errno);
            return false;
        }
    }
    // EEXIST is also reported for a plain file, so the final path is checked to be a directory;
    // stat follows a symbolic link to one.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // Tests the group and other bits: 0750 leaves 0050 and warns, 0700 leaves nothing. The result
    // is true either way.
    if (info.st_mode & 0077)
        DebugPrint("WARNING: folder %s is open to other users (mode %03o); it is left as it is", folder,
                   unsigned(info.st_mode & 0777));
    return true;
}
