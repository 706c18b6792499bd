#pragma once
// What the command files need of the file system and the clock, as interfaces the tests replace,
// and the disk and wall-clock forms. Command files act with the administrator's session, so only
// regular files in a folder that no other user can write are read.

#include <cstdint>
#include <string>
#include <vector>

/** A local date and time to the second. */
struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

/** Seconds from 1970-01-01 00:00:00 of the same calendar (no zone, no leap seconds). */
int64_t CalendarSeconds(const LocalTime& time);
LocalTime CalendarTime(int64_t seconds);
/** A real date and time: month 1-12, the month's days, hours 0-23, minutes and seconds 0-59. */
bool IsValidLocalTime(const LocalTime& time);

struct CommandFileEntry {
    std::string name;
    int64_t writeTime = 0;
};

class ICommandFileSystem {
public:
    virtual ~ICommandFileSystem() = default;
    /** False when the folder is missing. */
    virtual bool Exists(const std::string& folder) = 0;
    /** True when the folder is the user's own and only the user can write it. */
    virtual bool IsPrivate(const std::string& folder) = 0;
    /** The regular files (no links, no folders) whose names end in ".txt". */
    virtual std::vector<CommandFileEntry> List(const std::string& folder) = 0;
    /** At most `maxBytes` of a regular file (links are not followed); false when it cannot be read. */
    virtual bool Read(const std::string& path, size_t maxBytes, std::string& bytes) = 0;
    virtual bool Remove(const std::string& path) = 0;
    virtual LocalTime Now() = 0;
};

class CDiskCommandFileSystem : public ICommandFileSystem {
public:
    bool Exists(const std::string& folder) override;
    bool IsPrivate(const std::string& folder) override;
    std::vector<CommandFileEntry> List(const std::string& folder) override;
    bool Read(const std::string& path, size_t maxBytes, std::string& bytes) override;
    bool Remove(const std::string& path) override;
    LocalTime Now() override;
};
