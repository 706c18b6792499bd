/*
 * Stands in for the disk with a map from file name to bytes and write time, so tests can set up a
 * folder, its safety and the clock by assigning fields. The folder part of a path is ignored, and
 * counters record each read and removal, including failed ones.
 */
#pragma once
// Command files in memory, on a clock the test sets.

#include "pemberly/shell/commandfilesystem.h"

#include <map>
#include <string>

class FakeCommandFileSystem : public ICommandFileSystem {
public:
    struct File {
        std::string bytes;
        int64_t writeTime = 1;
    };

    bool Exists(const std::string&) override { return exists; }
    bool IsPrivate(const std::string&) override { return isPrivate; }
    std::vector<CommandFileEntry> List(const std::string&) override
    {
        std::vector<CommandFileEntry> entries;
        // The map yields the files sorted by name, whatever order they were written in.
        for (const auto& [name, file] : files)
            entries.push_back({name, file.writeTime});
        return entries;
    }
    bool Read(const std::string& path, size_t maxBytes, std::string& bytes) override
    {
        ++reads;
        // Takes what follows the last slash; without a slash, rfind gives npos, and npos + 1 is 0,
        // the whole path.
        const auto it = files.find(path.substr(path.rfind('/') + 1));
        if (it == files.end())
            return false;
        // A longer file is cut without an error, so a caller can notice the excess only by asking
        // for more than it accepts.
        bytes = it->second.bytes.substr(0, maxBytes);
        return true;
    }
    bool Remove(const std::string& path) override
    {
        ++removals;
        if (removeFails)
            return false;
        return files.erase(path.substr(path.rfind('/') + 1)) == 1;
    }
    LocalTime Now() override { return now; }

    /** Writes a file as the test's 8-bit text; a new write time. */
    void Write(const std::string& name, const std::string& text) { files[name] = {text, ++clock}; }

    std::map<std::string, File> files;
    LocalTime now{2028, 2, 28, 23, 59, 30};
    bool exists = true;
    bool isPrivate = true;
    bool removeFails = false;
    int reads = 0;
    int removals = 0;
    int64_t clock = 1;
};
