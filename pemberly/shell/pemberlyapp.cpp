#include "pemberly/shell/pemberlyapp.h"

#include "common/debuglog.h"
#include "common/domainloginkey.h"
#include "platform/text.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>

namespace {

bool Is(const std::string& argument, const char* option)
{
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
            m_options.ipAddress = Cut(arguments[++i], kConsoleAddressChars);
        } else if (Is(option, "/ip_port")) {
            m_options.ipPort = uint16_t(std::strtoul(arguments[++i].c_str(), nullptr, 10));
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
    if (!m_options.loginName)
        m_options.loginPassword.clear();
}

void CPemberlyApp::ApplyToProfile(CConsoleProfile& profile)
{
    profile.SelectConsoleRegistryProfile(m_options.profile);
    if (m_options.loginName) {
        profile.WriteString(kConsoleValueUserName, *m_options.loginName);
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
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return ::chmod(folder.c_str(), 0700) == 0;
}
