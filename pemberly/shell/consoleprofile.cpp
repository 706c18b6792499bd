/*
 * Resolves which registry key holds the console's settings, then reads, writes and deletes values
 * below it. Selecting a profile fixes the root, the settings key and the caption name, and marks
 * the key as not yet open. Each value access then goes through OpenSettingsKey, which creates the
 * key on first use and selects a profile itself if none was selected before. The readers for the
 * port, the user name and the window edges add their defaults on top of the generic ones.
 * PlaceRestoredWindow stands apart as pure arithmetic on a rectangle read earlier.
 */
#include "pemberly/shell/consoleprofile.h"

#include "common/debuglog.h"
#include "common/registryprofile.h"
#include "platform/format.h"
#include "platform/text.h"

namespace {

constexpr const char* kProductWord = "Orvel";

// The prefix of maxChars characters covers fewer bytes than the text only when characters are left
// over, so the limit counts characters and not UTF-8 bytes.
bool IsLongerThan(std::string_view text, size_t maxChars)
{
    return Utf8PrefixBytes(text, maxChars) < text.size();
}

} // namespace

CConsoleProfile::CConsoleProfile(IRegistryStore& store) : m_store(store) {}

void CConsoleProfile::SelectConsoleRegistryProfile(std::string_view name)
{
    const std::string product = FormatText("Software\\%s\\Pemberly", kRegistryCompanyWord);
    std::string base = ".Default\\" + product;
    m_root = RegistryHive::Users;
    // The root and base must be settled first, because the profile name and the settings are both
    // stored below them.
    if (!m_store.CreateKey(m_root, base)) {
        m_root = RegistryHive::CurrentUser;
        base = product;
        m_store.CreateKey(m_root, base);
    }
    std::string profile(name);
    TruncateUtf8(profile, kConsoleProfileNameChars);
    if (!profile.empty()) {
        m_store.SetString(m_root, base, kRegistryValueProfile, profile);
        m_captionName = profile;
    } else {
        std::string stored;
        if (m_store.QueryString(m_root, base, kRegistryValueProfile, stored) && !IsLongerThan(stored, 49)) {
            profile = stored;
            m_captionName = stored;
        } else {
            profile = kRegistryDefaultProfile;
            m_captionName.clear();
        }
    }
    m_settingsKey = base + "\\" + profile;
    // Without this reset, OpenSettingsKey would return early after a change of profile and would
    // not create the new key.
    m_keyOpen = false;
}

bool CConsoleProfile::OpenSettingsKey()
{
    if (m_keyOpen)
        return true;
    if (m_settingsKey.empty())
        SelectConsoleRegistryProfile({});
    // Reads come through here too, so even a read creates a missing key. After a failure the flag
    // stays false and the next access tries again.
    m_keyOpen = m_store.CreateKey(m_root, m_settingsKey);
    if (!m_keyOpen)
        DebugPrint("ERROR: Failed to opened registry key %s\n", m_settingsKey);
    return m_keyOpen;
}

std::optional<std::string> CConsoleProfile::ReadString(std::string_view name, size_t maxChars)
{
    std::string text;
    // Text that is too long is refused whole and not cut, so a caller never gets part of an
    // address.
    if (!OpenSettingsKey() || !m_store.QueryString(m_root, m_settingsKey, name, text) || IsLongerThan(text, maxChars))
        return std::nullopt;
    return text;
}

std::optional<uint32_t> CConsoleProfile::ReadDword(std::string_view name)
{
    uint32_t value = 0;
    if (!OpenSettingsKey() || !m_store.QueryDword(m_root, m_settingsKey, name, value))
        return std::nullopt;
    return value;
}

bool CConsoleProfile::WriteDword(std::string_view name, uint32_t value)
{
    return OpenSettingsKey() && m_store.SetDword(m_root, m_settingsKey, name, value);
}

bool CConsoleProfile::WriteString(std::string_view name, std::string_view text)
{
    return OpenSettingsKey() && m_store.SetString(m_root, m_settingsKey, name, text);
}

bool CConsoleProfile::DeleteValue(std::string_view name)
{
    return OpenSettingsKey() && m_store.DeleteValue(m_root, m_settingsKey, name);
}

uint16_t CConsoleProfile::ReadDataIpPort()
{
    if (const auto port = ReadDword(kConsoleValueDataIpPort))
        return uint16_t(*port);
    WriteDword(kConsoleValueDataIpPort, kDefaultDataIpPort);
    return kDefaultDataIpPort;
}

bool CConsoleProfile::ReadUseDomainAuthentication()
{
    const auto value = ReadDword(kConsoleValueUseDomainAuthentication);
    return value && *value != 0;
}

std::string CConsoleProfile::ReadUserName()
{
    return ReadString(kConsoleValueUserName, kConsoleLoginTextChars).value_or("admin");
}

WindowRect CConsoleProfile::ReadWindowPosition(std::string_view window)
{
    const auto edge = [&](const char* which) {
        // The edges are signed but stored as unsigned words, and the cast restores the sign: -8 is
        // written as 4294967288 and reads back as -8.
        return int32_t(ReadDword(FormatText("%s%s", std::string(window), which)).value_or(0));
    };
    return {edge("WindowPositionLeft"), edge("WindowPositionTop"), edge("WindowPositionRight"), edge("WindowPositionBottom")};
}

void CConsoleProfile::WriteWindowPosition(std::string_view window, const WindowRect& rect)
{
    const std::string name(window);
    WriteDword(name + "WindowPositionLeft", uint32_t(rect.left));
    WriteDword(name + "WindowPositionTop", uint32_t(rect.top));
    // A right or bottom edge of 0 is not written, so a value stored earlier stays in place.
    if (rect.right != 0)
        WriteDword(name + "WindowPositionRight", uint32_t(rect.right));
    if (rect.bottom != 0)
        WriteDword(name + "WindowPositionBottom", uint32_t(rect.bottom));
}

std::string CConsoleProfile::WindowTitle(std::string_view caption) const
{
    std::string text(caption);
    // Only the caption is cut; the product word and the profile name come on top of its 79
    // characters.
    TruncateUtf8(text, 79);
    if (m_captionName.empty())
        return FormatText("%s %s", kProductWord, text);
    return FormatText("%s %s - %s", kProductWord, text, m_captionName);
}

std::optional<WindowRect> PlaceRestoredWindow(const WindowRect& stored, int virtualWidth, int virtualHeight,
                                              int primaryWidth, int primaryHeight, int currentWidth,
                                              int currentHeight, bool withSize)
{
    // Missing edges read as 0, so a corner at exactly 0,0 counts as nothing stored, while 0,5 is
    // still a position.
    if (stored.left == 0 && stored.top == 0)
        return std::nullopt;
    const int width = withSize ? stored.Width() : currentWidth;
    const int height = withSize ? stored.Height() : currentHeight;
    if (stored.left < virtualWidth && stored.top < virtualHeight)
        return WindowRect{stored.left, stored.top, stored.left + width, stored.top + height};
    // A 400 by 300 window on a 1920 by 1080 primary screen gets left 960 - 200 = 760 and top 540 -
    // 150 = 390.
    const int left = primaryWidth / 2 - width / 2;
    const int top = primaryHeight / 2 - height / 2;
    return WindowRect{left, top, left + width, top + height};
}
