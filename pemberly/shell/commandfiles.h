#pragma once
// The folder of timed command files: scanned every second into a list in processing-time order;
// while logged in, the files whose time has come run in list order, one command in flight, and
// are deleted once done. A file that cannot be deleted stays listed as completed and never runs
// again. The folder must be the user's own and writable by nobody else; otherwise no file runs.

#include "pemberly/shell/commandfile.h"
#include "pemberly/shell/commandfilesystem.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

struct CommandFileRow {
    std::string name, description, time, status;
};

class CCommandFiles {
public:
    CCommandFiles(std::string folder, ICommandFileSystem& fileSystem);

    /** The scan: new files are read and placed by their time; a changed file is read again and moves to its new place. */
    void CheckFileUpdates(const ConsoleConfiguration& mirror);
    /** Runs the files that are due; true while a file waits for a reply. */
    bool CheckFileProcessing(CServerConnection& connection);

    /** Whether the list changed since the last call. */
    bool TakeChanged() { return std::exchange(m_changed, false); }
    std::vector<CommandFileRow> Rows() const;
    const std::string& Folder() const { return m_folder; }

private:
    void Insert(std::unique_ptr<CCommandFile> file);

    std::string m_folder;
    ICommandFileSystem& m_fileSystem;
    std::list<std::unique_ptr<CCommandFile>> m_files;
    bool m_changed = false;
    bool m_unsafeLogged = false;
};

/** The console's one list of command files, in "Command Files" of its data folder; it lives as long as the program. */
CCommandFiles& ConsoleCommandFiles(const std::string& dataFolder);
