/*
 * Converts between calendar dates and a count of seconds, and gives the command files their disk
 * and clock access. CalendarSeconds and CalendarTime are inverses for valid dates and know no time
 * zone, so times can be compared as plain integers. The disk class checks ownership and file type
 * itself, both when listing and again when reading, since a file may be replaced between the two
 * calls.
 */
#include "pemberly/shell/commandfilesystem.h"

#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end of the year. 1970-01-01
    // becomes month 10 of 1969: era 4, year 369 of the era, day 306 of the year, and the sum less
    // 719468 is day 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

} // namespace

int64_t CalendarSeconds(const LocalTime& t)
{
    return DaysFromCivil(t.year, unsigned(t.month), unsigned(t.day)) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

LocalTime CalendarTime(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrowed day: -1 becomes day -1
    // with 86399 seconds, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = int64_t(yoe) + era * 400 + (m <= 2);
    return {int(y), int(m), int(d), int(rest / 3600), int(rest / 60 % 60), int(rest % 60)};
}

bool IsValidLocalTime(const LocalTime& t)
{
    // The month is tested before the day because DaysInMonth uses it as a table index; month 13
    // would read past the table.
    return t.year >= 1601 && t.year <= 30827 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
           t.second >= 0 && t.second <= 59;
}

bool CDiskCommandFileSystem::Exists(const std::string& folder)
{
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CDiskCommandFileSystem::IsPrivate(const std::string& folder)
{
    struct stat info {};
    // Unlike Exists, lstat does not follow a link, so a link to a folder exists but does not count
    // as private.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<CommandFileEntry> CDiskCommandFileSystem::List(const std::string& folder)
{
    std::vector<CommandFileEntry> entries;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return entries;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        // Nanoseconds let two writes within one second differ where the file system records them.
        entries.push_back({name, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec});
    }
    ::closedir(directory);
    return entries;
}

bool CDiskCommandFileSystem::Read(const std::string& path, size_t maxBytes, std::string& bytes)
{
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the fstat below then
    // refuses anything but a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    bytes.assign(maxBytes, '\0');
    size_t total = 0;
    // One read may return less than was asked for, so it repeats until the limit, the end of the
    // file or an error.
    while (ok && total < maxBytes) {
        const ssize_t got = ::read(fd, bytes.data() + total, maxBytes - total);
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        total += size_t(got);
    }
    ::close(fd);
    bytes.resize(total);
    return ok;
}

bool CDiskCommandFileSystem::Remove(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

LocalTime CDiskCommandFileSystem::Now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}
