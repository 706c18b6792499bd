#pragma once
// The editors' server with a primary address of its own and two stored pictures, for the system
// and user-interface settings windows; helpers that run a settings presenter against it.

#include "editorfixture.h"

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>

namespace settingsfixture {

constexpr const char* kStoredLogo = "brand.png";
constexpr const char* kStoredBackground = "back.png";

inline bool WriteBytes(const std::string& path, size_t size, char fill)
{
    std::ofstream out(path, std::ios::binary);
    const std::string bytes(size, fill);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/** The editors' configuration with the server on 10.200.0.1 and a logo and a window background stored. */
inline bool WriteSettingsConfiguration(const std::string& folder)
{
    if (!editorfixture::WriteEditorConfiguration(folder))
        return false;
    auto file = editorfixture::ReadConfiguration(folder);
    if (!file)
        return false;
    SystemOptions options = file->GetSystemOptions();
    options.primaryServerAddress = inet_addr(kServerAddress);
    file->StoreSystemOptions(&options, sizeof options);
    UserInterfaceSettings settings = file->GetUserInterfaceSettings();
    settings.logoFileName.Set(kStoredLogo);
    settings.selectorWindowBackgroundFileName.Set(kStoredBackground);
    const std::string graphics = folder + "/Graphics Files";
    std::filesystem::create_directories(graphics);
    if (!WriteBytes(graphics + "/" + kStoredLogo, 300, 'L') || !WriteBytes(graphics + "/" + kStoredBackground, 200, 'B'))
        return false;
    file->ApplyUserInterfaceSettings(&settings, sizeof settings, graphics);
    return file->Write() == 0;
}

} // namespace settingsfixture
