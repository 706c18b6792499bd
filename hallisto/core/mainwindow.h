#pragma once
// The server's program entry and its operator-facing output. The server runs in the foreground:
// its log pane is standard output, closing the window is a termination signal and the restart
// command is a hang-up signal. WriteLogLine, the one way every part of the server reports an
// operator-visible event, writes the pane, the activity-log file and the debug log.

#include "common/lograte.h"
#include "platform/format.h"
#include "platform/hresult.h"

#include <cstddef>
#include <string>
#include <string_view>

constexpr const char* kWindowTitle = "Orvel Hallisto";
constexpr const char* kProductName = "Orvel";
constexpr const char* kCompanyName = "ZEB";
constexpr size_t kProductNameChars = 10;
/** Longer events are cut to this many characters. */
constexpr size_t kLogLineChars = 250;

/** One event, without date, already formatted: cut to 250 characters, then written everywhere. */
void WriteLogText(std::string_view text);

/** Formats one event printf-style and writes it as WriteLogText does. */
template <typename... Args>
void WriteLogLine(const char* format, const Args&... args)
{
    fmt::basic_memory_buffer<char, 512> buffer;
    FormatInto(buffer, format, args...);
    WriteLogText(std::string_view(buffer.data(), buffer.size()));
}

/**
 * WriteLogLine for a line a peer may provoke at will: written when the rate allows it, with the
 * count of lines the rate held back since the last one written.
 */
template <typename... Args>
void WriteLogLineHeldBack(CLogRate& rate, const char* format, const Args&... args)
{
    uint32_t heldBack = 0;
    if (!rate.Allow(heldBack))
        return;
    std::string line = FormatText(format, args...);
    if (heldBack)
        line += FormatText(" (%u such lines held back)", heldBack);
    WriteLogText(line);
}

using LogPaneSink = void (*)(std::string_view line);
/** Installs where pane lines go in place of standard output; null restores standard output. */
void SetLogPaneSink(LogPaneSink sink);

/** Opens a new activity-log file in the folder ("Activity_Log_<time>.txt", UTF-16LE with BOM). */
HRESULT OpenActivityLogFile(const std::string& directory);
void CloseActivityLogFile();
std::string GetActivityLogFileName();
/** While off, events still reach the pane and the debug log but not the activity-log file. */
void SetFileLogging(bool on);
bool IsFileLogging();

/** The server's data folder, with its final '/'; empty means the current directory. */
std::string GetProgramFolder();
/** The path of a name in the program folder. */
std::string ProgramFolderPath(std::string_view name);

/**
 * The registry profile a program folder's name selects: the rest of the name after "Orvel" and one
 * separator; "Default" for "Orvel" and "Orvel Hallisto"; the whole name when it does not begin with
 * "Orvel".
 */
std::string RegistryProfileFromFolderName(std::string_view folderName);

/**
 * Starts the server on a program folder: selects the registry profile from the folder's name, seeds
 * the random generator, raises the timer resolution and starts the application thread. An empty
 * folder keeps the program folder and profile of the previous start.
 */
void StartApplication(const std::string& programFolder);

/** The window-close path: stops the application thread, which waits until it has ended. */
void CloseMainWindow();

/** The restart command: stops the application thread, waits 1000 ms and starts it again. */
void RestartApplicationCommand();

/** The About box as text: title, product and version, notice, legal notice, support. */
std::string FormatAboutText();
