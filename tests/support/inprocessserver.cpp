/*
 * Runs the server inside the test process, on a folder of its own and with a registry profile
 * backed by the object's store. The constructor installs the profile, Start wires the services and
 * starts the application, and the destructor takes this down in reverse. Profile and debug filter
 * are process-wide, so two of these objects cannot be used side by side. The free functions wait
 * for conditions and read the files and lines a test checks.
 */
#include "support/inprocessserver.h"

#include "common/debugfilter.h"
#include "hallisto/core/application.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/server/servicewiring.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <algorithm>
#include <filesystem>

InProcessServer::InProcessServer() : m_store(m_folder.Path()), m_profile(m_store)
{
    SetRegistryProfile(&m_profile);
}

InProcessServer::~InProcessServer()
{
    // The server is stopped while the profile is still installed, so that it can use its settings
    // until it has closed.
    if (m_started)
        Stop();
    SetRegistryProfile(nullptr);
    // The process's filter outlives the folder: forget its file and return to the default table.
    GetDebugFilter().SetFileName("", "");
    const uint32_t word = CDebugFilter::kDefaultWord;
    GetDebugFilter().SetFilters(1, &word, false);
}

void InProcessServer::Start()
{
    // Set before the start, so that the destructor also closes a server whose start was cut short
    // by an exception.
    m_started = true;
    WireServices();
    StartApplication(m_folder.Path() + "/");
}

void InProcessServer::Stop()
{
    CloseMainWindow();
    m_started = false;
}

bool InProcessServer::WaitUntilRunning(uint32_t timeoutMs)
{
    return WaitUntil([] { return GetApplication().AreServicesRunning(); }, timeoutMs);
}

std::string InProcessServer::SettingsKey() const
{
    // Takes the last part of the path: "/tmp/abc" gives "abc". Without a slash, rfind gives npos,
    // which plus 1 wraps to 0 and keeps the whole text.
    const std::string folderName = Folder().substr(Folder().rfind('/') + 1);
    return std::string(".Default\\Software\\") + kRegistryCompanyWord + "\\Hallisto\\" +
           RegistryProfileFromFolderName(folderName);
}

void InProcessServer::SetRegistryDword(const std::string& name, uint32_t value)
{
    m_store.SetDword(RegistryHive::Users, SettingsKey(), name, value);
}

void InProcessServer::SetRegistryString(const std::string& name, const std::string& value)
{
    m_store.SetString(RegistryHive::Users, SettingsKey(), name, value);
}

bool InProcessServer::GetRegistryDword(const std::string& name, uint32_t& value)
{
    return m_store.QueryDword(RegistryHive::Users, SettingsKey(), name, value);
}

std::vector<std::string> InProcessServer::PaneLines() const
{
    return m_pane.Lines();
}

// The condition is tested before the time, so it is tried once even with a timeout of 0. It runs
// on the calling thread, and the limit counts real time, whatever FastClock is installed.
bool WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs)
{
    // Quick events are seen within a millisecond; a longer wait looks less often, so that many
    // waiting tests side by side leave the processors to the servers they wait for.
    const uint64_t start = MonotonicMicroseconds(), end = start + uint64_t(timeoutMs) * 1000;
    while (!condition()) {
        const uint64_t now = MonotonicMicroseconds();
        if (now >= end)
            return false;
        SleepMs(now - start < 50000 ? 1 : 5);
    }
    return true;
}

std::string ReadUtf16File(const std::string& path)
{
    const std::string bytes = ReadWholeFile(path);
    // Skips a little-endian byte-order mark; without one, decoding starts at the first byte.
    size_t start = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
    // The division drops an odd last byte: 7 bytes with a mark give 2 units.
    std::u16string units((bytes.size() - start) / 2, u'\0');
    // The low byte comes first. The casts to uint8_t keep bytes from 0x80 up from being
    // sign-extended into the other half.
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(uint8_t(bytes[start + 2 * i]) | uint8_t(bytes[start + 2 * i + 1]) << 8);
    return Utf16ToUtf8(units);
}

std::vector<std::string> ListFiles(const std::string& folder)
{
    std::vector<std::string> files;
    // With an error code passed in, a missing folder gives an empty list instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    // The directory is read in no fixed order, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Returns the index of the first match or -1. Passing the last match plus 1 continues a search; a
// negative start counts as 0.
int FindLine(const std::vector<std::string>& lines, const std::string& fragment, int from)
{
    for (int i = std::max(from, 0); i < int(lines.size()); ++i)
        if (lines[i].find(fragment) != std::string::npos)
            return i;
    return -1;
}
