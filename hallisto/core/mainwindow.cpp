/*
 * Carries each operator-visible event to the debug log, to the pane and, while file logging is on,
 * to the activity-log file, and starts, stops and restarts the application thread. Events may come
 * from several threads at once, so the sink pointer and the file switch are atomics, while the
 * program folder, standard output and the log file have a mutex each. No function here holds two
 * of these mutexes at a time. A start must set the program folder and the registry profile before
 * the application thread runs, because that thread works with both.
 */
#include "hallisto/core/mainwindow.h"

#include "common/activitylogfile.h"
#include "common/debuglog.h"
#include "common/registryprofile.h"
#include "common/softwareversion.h"
#include "common/timerresolution.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clients/clientport.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

// Texts of the About box.
constexpr const char* kAboutTitle = "About %s Hallisto";
constexpr const char* kNoticeLine = "Developed and supported by %s.";
constexpr const char* kLegalNotice =
    "This program is protected by copyright law. Unauthorized reproduction or distribution of it, "
    "or of any part of it, is prohibited.";
constexpr const char* kWebsite = "https://www.zeb.example";
constexpr const char* kSupportAddress = "support@zeb.example";

// Null stands for standard output. A sink is called on whichever thread writes the event and with
// no lock held here, so it must cope with parallel calls.
std::atomic<LogPaneSink> g_paneSink{nullptr};
std::atomic<bool> g_fileLogging{false};

// The file is opened and closed by the application thread while every thread writes events.
std::mutex g_activityLogMutex;
CActivityLogFile g_activityLog;

std::mutex g_programFolderMutex;
std::string g_programFolder;

std::mutex g_paneMutex;

void WriteToStandardOutput(std::string_view line)
{
    // Keeps a line and its newline together when two threads write at once.
    std::lock_guard<std::mutex> lock(g_paneMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

/** "MM/DD/YY hh:mm:ss - " in local time. */
std::string DateTimePrefix()
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm counts months from 0 and years from 1900: March 2031 arrives as tm_mon 2 and tm_year 131
    // and is printed as 03 and 31.
    return FormatText("%02d/%02d/%02d %02d:%02d:%02d - ", local.tm_mon + 1, local.tm_mday, local.tm_year % 100,
                      local.tm_hour, local.tm_min, local.tm_sec);
}

void SetProgramFolder(std::string folder)
{
    // ProgramFolderPath joins folder and name without a separator, so the slash is added here. An
    // empty folder stays empty and gives paths relative to the current directory.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    std::lock_guard<std::mutex> lock(g_programFolderMutex);
    g_programFolder = std::move(folder);
}

/** The last component of a folder path, without separators. */
std::string FolderName(std::string folder)
{
    // Trailing slashes go first, or "/srv/Orvel Test/" would yield an empty name instead of "Orvel
    // Test"; "/" alone does yield an empty one.
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

} // namespace

void WriteLogText(std::string_view event)
{
    // The cut comes before the date is put in front, so the limit counts the event alone and not
    // the 20 characters of the prefix.
    event = event.substr(0, Utf8PrefixBytes(event, kLogLineChars));
    // An event may quote what a peer sent: a control character never starts a line of its own.
    std::string clean(event);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and stay as they are, also where
    // char is signed and they compare as negative.
    std::replace_if(clean.begin(), clean.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }, '?');
    const std::string_view text = clean;
    OutputDebugText(text);

    // Standard output never waits for another thread, so the pane keeps every line up to the
    // shutdown line, also while the window is closing.
    const std::string prefix = DateTimePrefix();
    std::string line = prefix;
    line.append(text);
    // The pointer is loaded once, so a sink removed by another thread cannot turn null between the
    // test and the call.
    if (LogPaneSink sink = g_paneSink.load(std::memory_order_acquire))
        sink(line);
    else
        WriteToStandardOutput(line);

    if (g_fileLogging.load(std::memory_order_acquire)) {
        // The text is converted before the lock is taken, so other threads wait only for the
        // write. The length is in bytes: an event of 10 ASCII characters makes 20 + 10 + 2 units,
        // 64 bytes.
        std::u16string units = Utf8ToUtf16(prefix);
        units += Utf8ToUtf16(text);
        units += u"\r\n";
        std::lock_guard<std::mutex> lock(g_activityLogMutex);
        g_activityLog.Write(units.data(), units.size() * sizeof(char16_t));
    }
}

void SetLogPaneSink(LogPaneSink sink)
{
    g_paneSink.store(sink, std::memory_order_release);
}

HRESULT OpenActivityLogFile(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(g_activityLogMutex);
    return g_activityLog.Create(directory, "Activity_Log");
}

void CloseActivityLogFile()
{
    std::lock_guard<std::mutex> lock(g_activityLogMutex);
    g_activityLog.Close();
}

std::string GetActivityLogFileName()
{
    std::lock_guard<std::mutex> lock(g_activityLogMutex);
    return g_activityLog.GetFileName();
}

void SetFileLogging(bool on)
{
    g_fileLogging.store(on, std::memory_order_release);
}

bool IsFileLogging()
{
    return g_fileLogging.load(std::memory_order_acquire);
}

std::string GetProgramFolder()
{
    std::lock_guard<std::mutex> lock(g_programFolderMutex);
    return g_programFolder;
}

std::string ProgramFolderPath(std::string_view name)
{
    return GetProgramFolder() + std::string(name);
}

std::string RegistryProfileFromFolderName(std::string_view folderName)
{
    const std::string_view product = kProductName;
    if (folderName.substr(0, product.size()) != product)
        return std::string(folderName);
    if (folderName == product || folderName == kWindowTitle)
        return kRegistryDefaultProfile;
    // Skips the product name and one character after it, whatever that is: "Orvel Test" gives
    // "Test". The equal name has already returned, so at least one character follows and the start
    // stays in range.
    return std::string(folderName.substr(product.size() + 1));
}

void StartApplication(const std::string& programFolder)
{
    ClearClientPortTable();
    // The restart command starts again without a folder: the folder and profile in force stay,
    // so that the server keeps reading and writing the same files.
    if (!programFolder.empty()) {
        SetProgramFolder(programFolder);
        const std::string folderName = FolderName(programFolder);
        // A folder such as "/" has no name to select by, so the profile in force stays.
        if (!folderName.empty())
            GetRegistryProfile().SelectRegistryProfile(RegistryProfileFromFolderName(folderName));
    }
    std::srand(TimeGetTime());
    SetTimerResolution(1);
    GetApplication().Start();
}

void CloseMainWindow()
{
    GetApplication().Stop();
    SetTimerResolution(0);
}

void RestartApplicationCommand()
{
    GetApplication().Stop();
    SetTimerResolution(0);
    SleepMs(1000);
    StartApplication({});
}

std::string FormatAboutText()
{
    const CSoftwareVersion& version = ServerSoftwareVersion();
    std::string text = FormatText(kAboutTitle, kProductName) + "\n";
    text += FormatText("%s Hallisto %s", kProductName, version.Format()) + "\n";
    text += FormatText(kNoticeLine, kCompanyName) + "\n";
    text += std::string(kLegalNotice) + "\n";
    text += std::string("Support\n  Website: ") + kWebsite + "\n  E-mail:  " + kSupportAddress + "\n";
    return text;
}
