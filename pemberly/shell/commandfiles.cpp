/*
 * Keeps a list of command files in step with a folder, sorted by processing time, and runs those
 * that are due. CheckFileUpdates reads the folder and places new or rewritten files through
 * Insert; CheckFileProcessing walks the same list from the front and gives due files the
 * connection. Both set m_changed, which TakeChanged reports and clears, so a caller can tell when
 * Rows may differ. The sort order is what lets processing stop at the first file whose time lies
 * ahead.
 */
#include "pemberly/shell/commandfiles.h"

#include "common/debuglog.h"
#include "platform/files.h"
#include "platform/format.h"

#include <algorithm>

CCommandFiles::CCommandFiles(std::string folder, ICommandFileSystem& fileSystem)
    : m_folder(std::move(folder)), m_fileSystem(fileSystem)
{
}

void CCommandFiles::CheckFileUpdates(const ConsoleConfiguration& mirror)
{
    if (!m_fileSystem.Exists(m_folder))
        return;
    if (!m_fileSystem.IsPrivate(m_folder)) {
        if (!m_unsafeLogged)
            DebugPrint("Command Files folder is writable by other users: command files are not run");
        m_unsafeLogged = true;
        return;
    }
    const LocalTime now = m_fileSystem.Now();
    const std::vector<CommandFileEntry> entries = m_fileSystem.List(m_folder);
    // A file gone from the folder leaves the list unless it is running; its name is free again.
    for (auto it = m_files.begin(); it != m_files.end();) {
        const CCommandFile& file = **it;
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const CommandFileEntry& entry) { return entry.name == file.Name(); });
        // A running file keeps its object even when its disk file is gone, because Execute has to
        // be called on it again to go on.
        const bool running = file.IsStarted() && file.IsValid() && !file.IsCompleted();
        if (listed || running) {
            ++it;
            continue;
        }
        DebugPrint("[Command Files]: '%s' left the folder", file.Name());
        it = m_files.erase(it);
        m_changed = true;
    }
    for (const CommandFileEntry& entry : entries) {
        const auto known = std::find_if(m_files.begin(), m_files.end(),
                                        [&](const auto& file) { return file->Name() == entry.name; });
        // A changed write time leads to a new read only before the file has started. Parsing again
        // in mid-run would replace the commands being executed, and a completed file would lose
        // the mark that stops it from running twice.
        if (known != m_files.end() &&
            ((*known)->WriteTime() == entry.writeTime || (*known)->IsStarted() || (*known)->IsCompleted()))
            continue;
        std::string bytes;
        // One byte more than is taken shows a file that is too long.
        if (!m_fileSystem.Read(JoinPath(m_folder, entry.name), CCommandFile::kMaxFileBytes + 1, bytes)) {
            DebugPrint("CCommandFile::CreateFile: ERROR: Unable to open command file for reading: %s", entry.name);
            return; // the next scan tries again
        }
        std::unique_ptr<CCommandFile> file;
        if (known != m_files.end()) {
            // Read again, the file moves to the place of its new time.
            file = std::move(*known);
            m_files.erase(known);
            file->SetWriteTime(entry.writeTime);
        } else {
            file = std::make_unique<CCommandFile>(entry.name, entry.writeTime);
        }
        file->ParseCommandFile(bytes, now, mirror);
        Insert(std::move(file));
        m_changed = true;
    }
}

void CCommandFiles::Insert(std::unique_ptr<CCommandFile> file)
{
    const int64_t time = file->ProcessingSeconds();
    // Looks for the first strictly later time, so files with equal times keep the order in which
    // they were added: a new 200 among 100, 200, 300 goes between 200 and 300.
    const auto later = std::find_if(m_files.begin(), m_files.end(),
                                    [&](const auto& other) { return other->ProcessingSeconds() > time; });
    DebugPrint(later == m_files.end() ? "Add '%s'" : "Insert '%s'", file->Name());
    m_files.insert(later, std::move(file));
}

bool CCommandFiles::CheckFileProcessing(CServerConnection& connection)
{
    if (connection.GetState() != CONNECTION_LOGGED_IN)
        return false;
    const int64_t now = CalendarSeconds(m_fileSystem.Now());
    for (auto it = m_files.begin(); it != m_files.end();) {
        CCommandFile& file = **it;
        if (!file.IsValid() || file.IsCompleted()) {
            ++it;
            continue;
        }
        // The list is sorted, so nothing behind this file can be due either.
        if (file.ProcessingSeconds() > now)
            return false;
        if (!file.IsStarted())
            m_changed = true;
        bool finished = false;
        // While this file waits for a reply, the files behind it must not send, even if they are
        // due.
        if (file.Execute(connection, finished))
            return true;
        if (!finished) {
            m_changed = true; // turned invalid
            ++it;
            continue;
        }
        m_changed = true;
        DebugPrint("[Command Files]: '%s' completed", file.Name());
        if (!m_fileSystem.Remove(JoinPath(m_folder, file.Name()))) {
            DebugPrint("[Command Files]: '%s' could not be deleted", file.Name());
            // The mark keeps the file from running again: the loop above skips it, and the scan
            // does not read it again.
            file.SetCompleted();
            ++it;
            continue;
        }
        it = m_files.erase(it);
    }
    return false;
}

std::vector<CommandFileRow> CCommandFiles::Rows() const
{
    std::vector<CommandFileRow> rows;
    for (const auto& file : m_files) {
        const LocalTime& t = file->ProcessingTime();
        // INT64_MAX stands for a file without a usable time; it sorts last and shows an empty
        // time.
        rows.push_back({file->Name(), file->Description(),
                        file->ProcessingSeconds() == INT64_MAX
                            ? std::string()
                            : FormatText("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second),
                        file->StatusText()});
    }
    return rows;
}

CCommandFiles& ConsoleCommandFiles(const std::string& dataFolder)
{
    static CDiskCommandFileSystem disk;
    // Built on the first call, so a different dataFolder passed later has no effect. The disk
    // object comes first because the list keeps a reference to it.
    static CCommandFiles files(JoinPath(dataFolder, "Command Files"), disk);
    return files;
}
