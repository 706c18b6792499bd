#pragma once
// The console's settings in the registry, under a named profile so that one machine keeps several
// server configurations side by side: server address and ports, login, options and the positions
// of the console's windows. The base key lives in the default user's hive when that can be
// written, else in the current user's; every later access uses the root that worked.

#include "platform/registrystore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr const char* kConsoleValueServerIpAddress = "ServerIPAddress";
constexpr const char* kConsoleValueClientIpAddress = "ClientIPAddress";
constexpr const char* kConsoleValueDataIpPort = "DataIpPort";
constexpr const char* kConsoleValueSecondaryServerIpAddress = "SecondaryServerIpAddress";
constexpr const char* kConsoleValueSecondaryServerIpPort = "SecondaryServerIpPort";
constexpr const char* kConsoleValueUseDomainAuthentication = "UseDomainAuthentication";
constexpr const char* kConsoleValueAutomaticLogin = "AutomaticLogin";
constexpr const char* kConsoleValueAlwaysOnTop = "AlwaysOnTop";
constexpr const char* kConsoleValueUserName = "UserName";
constexpr const char* kConsoleValuePassword = "Password";

constexpr size_t kConsoleAddressChars = 50;
constexpr size_t kConsoleSecondaryAddressChars = 19;
constexpr size_t kConsoleLoginTextChars = 20;
constexpr size_t kConsoleProfileNameChars = 59;
constexpr uint16_t kDefaultDataIpPort = 1000;

/** A window's stored edges; 0 where nothing is stored. */
struct WindowRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool operator==(const WindowRect&) const = default;
};

class CConsoleProfile {
public:
    explicit CConsoleProfile(IRegistryStore& store);

    /**
     * Opens the base key and chooses the profile: a non-empty name is stored as `Profile`, else
     * the stored one is used ("Default" without a caption name when none is stored).
     */
    void SelectConsoleRegistryProfile(std::string_view name);

    /** A string value of at most maxChars characters; nullopt when missing or longer. */
    std::optional<std::string> ReadString(std::string_view name, size_t maxChars = kConsoleAddressChars);
    std::optional<uint32_t> ReadDword(std::string_view name);
    bool WriteDword(std::string_view name, uint32_t value);
    bool WriteString(std::string_view name, std::string_view text);
    bool DeleteValue(std::string_view name);

    /** The data port; 1000 when missing, which is then also written. */
    uint16_t ReadDataIpPort();
    bool ReadUseDomainAuthentication();
    /** `UserName`: "admin" when missing, empty when stored empty. */
    std::string ReadUserName();

    /** Each missing edge reads 0. */
    WindowRect ReadWindowPosition(std::string_view window);
    /** Left and top always; right and bottom only when not 0. */
    void WriteWindowPosition(std::string_view window, const WindowRect& rect);

    /** "Orvel <caption> - <profile>", or without the profile part when there is no profile name. */
    std::string WindowTitle(std::string_view caption) const;

    /** The name shown in captions; empty when "Default" was taken for a missing `Profile`. */
    const std::string& GetCaptionName() const { return m_captionName; }
    const std::string& GetSettingsKey() const { return m_settingsKey; }
    RegistryHive GetRoot() const { return m_root; }

private:
    bool OpenSettingsKey();

    IRegistryStore& m_store;
    RegistryHive m_root = RegistryHive::Users;
    std::string m_settingsKey;
    std::string m_captionName;
    bool m_keyOpen = false;
};

/**
 * Where a window goes on restore: nullopt leaves it where it is (nothing stored); a stored
 * rectangle off every screen is centred on the primary screen, with the stored size (withSize) or
 * the current one.
 */
std::optional<WindowRect> PlaceRestoredWindow(const WindowRect& stored, int virtualWidth, int virtualHeight,
                                              int primaryWidth, int primaryHeight, int currentWidth,
                                              int currentHeight, bool withSize);
