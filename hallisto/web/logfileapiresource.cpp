/*
 * Answers a request for part of a UTF-16 log file with a multipart reply: the byte positions as
 * JSON, then the segment's text as UTF-8. ServeLogFile opens the file and ReadLogWindow does the
 * rest: it checks the parameters, turns times into positions through SearchTime, picks a segment
 * of at most one window and reads it. The caller holds the paging state, sending back the
 * requested range and the range already retrieved, so each reply extends that range forwards or
 * backwards. Text positions start at 2, past the file's first two bytes.
 */
#include "hallisto/web/logfileapiresource.h"

#include "common/activitylogfile.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "platform/hresult.h"
#include "platform/text.h"

#include <cpprest/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <tuple>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

/** Characters of a line that the time search keeps; a longer line is compared by its start. */
constexpr size_t kLineBufferChars = 250;
// A full stamp such as "03/05/2024 10:15:30.250" has 23 characters and fits.
constexpr size_t kMaxTimeText = 24;

/** Year, month, day, hour, minute, second, millisecond, in comparison order. */
using LogTime = std::tuple<int, int, int, int, int, int, int>;

// Fields that sscanf does not reach stay 0, so "03/05/2024" means midnight of that day. A line
// without a stamp normally yields all zeros and sorts before any real time, so the search passes
// over it.
LogTime ParseLogTime(const char* text)
{
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    std::sscanf(text, "%2d/%2d/%4d %2d:%2d:%2d.%3d", &month, &day, &year, &hour, &minute, &second, &millisecond);
    return {year, month, day, hour, minute, second, millisecond};
}

// The text is echoed in the reply and is also what gets parsed, so the caller sees the time that
// was really searched for.
struct TimeParameter {
    std::string shown;  // date word, a blank, time word (at most 24 characters)
    LogTime time;
};

/** A quoted time value: the text after the first character up to the next '"'; empty text is none. */
std::optional<TimeParameter> ReadTimeParameter(const std::string* value)
{
    if (!value || value->size() < 2)
        return std::nullopt;
    // Without a closing quote find gives npos and min falls back to the size, so the rest of the
    // value is taken. For "03/05/2024" in quotes the closing quote is at index 11 and ten
    // characters are copied.
    std::string text = value->substr(1, std::min(value->find('"', 1), value->size()) - 1);
    if (text.size() > kMaxTimeText)
        text.resize(kMaxTimeText);
    if (text.empty())
        return std::nullopt;
    const size_t blank = text.find(' ');
    std::string date = text.substr(0, blank);
    std::string time = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    // Anything after the second word is dropped: "03/05/2024 10:15:00 x" keeps only the date and
    // 10:15:00.
    time = time.substr(0, time.find(' '));
    TimeParameter parameter;
    parameter.shown = (date + " " + time).substr(0, kMaxTimeText);
    parameter.time = ParseLogTime(parameter.shown.c_str());
    return parameter;
}

/** A decimal position; -1 when absent, nullopt when it is not a number. */
std::optional<int64_t> ReadPosition(const std::string* value)
{
    // A caller that sends -1 explicitly is treated as if the parameter were absent.
    if (!value)
        return -1;
    if (value->empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(value->c_str(), &end, 10);
    // Trailing characters and numbers beyond 64 bits are refused, so "12a" fails. Other negative
    // numbers pass and are brought into range when the segment is chosen.
    if (*end != '\0' || errno == ERANGE)
        return std::nullopt;
    return number;
}

// Loops because pread may return fewer bytes than asked. Reaching the end of the file is a success
// with got below count, so callers must use got, not count.
bool ReadAt(int fd, int64_t position, char* buffer, size_t count, size_t& got)
{
    got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, buffer + got, count - got, off_t(position + int64_t(got)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    return true;
}

/**
 * The position of the first line stamped at or after `target`: its first character (start mode) or
 * the character after its line feed (end mode); the file's size when no line is. False when the
 * file cannot be read.
 */
bool SearchTime(int fd, const LogTime& target, bool endMode, int64_t size, int64_t& result)
{
    std::array<char, kLogWindowBytes> chunk{};
    std::string line;  // the line's first characters, narrowed (time stamps are ASCII)
    int64_t lineStart = 2;
    int64_t position = 2;
    // Only the start of the collected line matters, as the stamp is parsed from its first
    // character.
    auto matches = [&] { return ParseLogTime(line.c_str()) >= target; };
    while (position + 1 < size) {
        size_t got = 0;
        if (!ReadAt(fd, position, chunk.data(), chunk.size(), got)) {
            Log::Error("[-]: Activity/Debug Log API Failed to read from log file ... Error Code: 0x%0x",
                       uint32_t(HResultFromErrno()));
            return false;
        }
        // An odd last byte is half a character. It is left for the next read, and if nothing else
        // was read the search ends instead of looping on it.
        got &= ~size_t(1);
        if (got == 0)
            break;
        for (size_t i = 0; i < got; i += 2) {
            // Characters are stored low byte first; the casts to uint8_t stop bytes from 0x80 up
            // from being sign-extended into the other half.
            const char16_t c = char16_t(uint8_t(chunk[i]) | (uint8_t(chunk[i + 1]) << 8));
            const int64_t at = position + int64_t(i);
            if (c == u'\n') {
                if (matches()) {
                    // With a line from 44 whose line feed is at 100, start mode gives 44 and end
                    // mode 102, so the segment up to the stop time includes that whole line.
                    result = endMode ? at + 2 : lineStart;
                    return true;
                }
                line.clear();
                lineStart = at + 2;
            } else if (line.size() < kLineBufferChars) {
                line.push_back(c < 0x80 ? char(c) : '?');
            }
        }
        position += int64_t(got);
    }
    // The last line may have no line feed yet; it is tested here, and in end mode the result is
    // where reading stopped.
    if (!line.empty() && matches()) {
        result = endMode ? position : lineStart;
        return true;
    }
    result = size;
    return true;
}

} // namespace

// Four positions steer the choice: rs and re bound what the caller wants, ts and te what it
// already has. The descriptor stays owned by the caller on every return.
ApiResultCode CLogFileApiResource::ReadLogWindow(const ApiRequest& request, ApiResponse& response, int fd)
{
    static constexpr const char* kNames[] = {"start_time",
                                             "stop_time",
                                             "requested_start_position",
                                             "requested_end_position",
                                             "retrieved_start_position",
                                             "retrieved_end_position"};
    std::set<std::string> distinct;
    for (const auto& [name, value] : request.query)
        distinct.insert(name);
    size_t known = 0;
    for (const char* name : kNames)
        known += request.GetParameter(name) ? 1 : 0;
    const std::optional<int64_t> givenRs = ReadPosition(request.GetParameter("requested_start_position"));
    const std::optional<int64_t> givenRe = ReadPosition(request.GetParameter("requested_end_position"));
    const std::optional<int64_t> givenTs = ReadPosition(request.GetParameter("retrieved_start_position"));
    const std::optional<int64_t> givenTe = ReadPosition(request.GetParameter("retrieved_end_position"));
    // Each distinct name must be one of the six known ones. With "start_time" and "foo" there are
    // two distinct names but one known, so the request is refused; a repeated name counts once.
    if (known != distinct.size() || !givenRs || !givenRe || !givenTs || !givenTe) {
        // Any session may send such parameters at will: a line now and then, with the count held back.
        static CLogRate rate;
        if (uint32_t heldBack = 0; rate.Allow(heldBack))
            Log::Error("[-]: Activity/Debug Log API error processing logfile request parameters (%u such lines held back)",
                       heldBack);
        return API_RESULT_BAD_URL_PARAMETERS;
    }
    int64_t rs = *givenRs, re = *givenRe, ts = *givenTs, te = *givenTe;

    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        Log::Error("[-]: Activity/Debug Log API error accessing Log file length");
        return API_RESULT_RESOURCE_ACCESS_ERROR;
    }
    // The minimum of 2 keeps the clamp's lower bound from exceeding its upper one, and an empty
    // file gives an empty segment at 2.
    const int64_t size = std::max<int64_t>(status.st_size, 2);

    const std::optional<TimeParameter> startTime = ReadTimeParameter(request.GetParameter("start_time"));
    const std::optional<TimeParameter> stopTime = ReadTimeParameter(request.GetParameter("stop_time"));
    // A time wins over a position sent for the same end, because the search overwrites rs or re.
    if ((startTime && !SearchTime(fd, startTime->time, false, size, rs)) ||
        (stopTime && !SearchTime(fd, stopTime->time, true, size, re))) {
        Log::Error("[-]: Activity/Debug Log API error accessing the logfile, either positioning or reading");
        return API_RESULT_RESOURCE_ACCESS_ERROR;
    }

    // Whatever the caller sent, the segment stays inside the text and on character boundaries.
    auto clamp = [size](int64_t position) { return std::clamp<int64_t>(position, 2, size) & ~int64_t(1); };
    // Positions come from the caller and may lie near the 64-bit limits, so the sum saturates
    // instead of overflowing.
    auto shifted = [](int64_t position, int64_t by) {
        int64_t result = 0;
        return __builtin_add_overflow(position, by, &result) ? (by < 0 ? INT64_MIN : INT64_MAX) : result;
    };
    // Must be taken before re receives its default, as the reply names a requested end only when
    // the caller set one.
    const bool reportEnd = re != -1;
    int64_t start = 0, end = 0;
    if (request.query.empty()) {
        // A request without parameters gets the newest window; ts is set to its start so that
        // later requests can page back from there.
        rs = 2;
        re = te = end = size;
        ts = start = size > kLogWindowBytes ? size - kLogWindowBytes : 2;
    } else {
        if (rs == -1)
            rs = 2;
        if (re == -1)
            re = size;
        // This must precede the default for te: a caller that sends only te then has an empty
        // retrieved range at te. If both are absent, ts stays -1 and the reply is an empty segment
        // at re, which te then marks for the next request.
        if (ts == -1)
            ts = te;
        if (te == -1)
            te = size;
        // New text after te is served before older text. With te 1000 and re 1600, and a window
        // and file large enough, the segment is 1000 to 1600 and te moves to 1600.
        if (re > te) {
            start = te;
            end = re < shifted(te, kLogWindowBytes) ? re : std::min(shifted(te, kLogWindowBytes), size);
            start = clamp(start);
            end = std::max(clamp(end), start);
            te = end;
        } else if (rs < ts) {
            // Paging back, the segment ends where the retrieved range begins and reaches down at
            // most one window, but not below rs or 2.
            end = ts;
            start = rs > shifted(ts, -kLogWindowBytes) ? rs : std::max<int64_t>(shifted(ts, -kLogWindowBytes), 2);
            end = clamp(end);
            start = std::min(clamp(start), end);
            ts = start;
        } else {
            // Nothing remains to fetch in either direction, so the segment is empty.
            start = end = clamp(re);
            te = start;
        }
    }
    // The buffer below is sized for one window, so the segment must not be longer, whatever
    // rounding did to its ends.
    end = std::min(end, start + kLogWindowBytes);

    std::array<char, kLogWindowBytes + 2> buffer{};
    size_t got = 0;
    if (!ReadAt(fd, start, buffer.data(), size_t(end - start), got)) {
        Log::Error("[-]: Activity/Debug Log API Failed to read from log file ... Error Code: 0x%0x",
                   uint32_t(HResultFromErrno()));
        return API_RESULT_RESOURCE_ACCESS_ERROR;
    }
    std::u16string text;
    for (size_t i = 0; i + 1 < got; i += 2) {
        const char16_t c = char16_t(uint8_t(buffer[i]) | (uint8_t(buffer[i + 1]) << 8));
        // A zero character ends the text, while the reported segment positions stay as chosen.
        if (c == 0)
            break;
        text.push_back(c);
    }

    // Keeps the members in the order in which they are added.
    web::json::value positions = web::json::value::object(true);
    if (startTime)
        positions["START_TIME"] = web::json::value::string(startTime->shown);
    if (stopTime)
        positions["STOP_TIME"] = web::json::value::string(stopTime->shown);
    positions["REQUESTED_START_POSITION"] = web::json::value::number(rs);
    if (reportEnd || stopTime)
        positions["REQUESTED_END_POSITION"] = web::json::value::number(re);
    positions["RETRIEVED_START_POSITION"] = web::json::value::number(ts);
    positions["RETRIEVED_END_POSITION"] = web::json::value::number(te);
    positions["SEGMENT_START_POSITION"] = web::json::value::number(start);
    positions["SEGMENT_END_POSITION"] = web::json::value::number(end);

    const std::string boundary = std::string("--") + kMultipartBoundary;
    // Each part opens with the boundary line, and an empty line separates its headers from its
    // content. The brackets make the JSON part an array holding the one positions object.
    response.Write(boundary + "\r\nContent-Type: application/json;charset=utf-8\r\n\r\n[\n");
    response.Write(positions.serialize());
    response.Write("]\n\r\n" + boundary + "\r\nContent-Type: text/plain;charset=utf-8\r\n\r\n");
    // The UTF-8 length can differ from the segment's byte count, so callers have to page by the
    // positions, not by the text's length.
    response.Write(Utf16ToUtf8(text));
    response.Write("\r\n" + boundary + "--");
    return API_RESULT_OK_MULTIPART;
}

ApiResultCode CLogFileApiResource::ServeLogFile(const std::string& path, const ApiRequest& request,
                                                ApiResponse& response)
{
    int fd = -1;
    // An empty path or a failed open returns before anything is written to the response, and there
    // is no descriptor to close.
    if (path.empty() || OpenActivityLogForReading(path, fd) != 0)
        return API_RESULT_UNDEFINED;
    // The result is held so that the descriptor is closed once, whichever way ReadLogWindow
    // returns.
    const ApiResultCode code = ReadLogWindow(request, response, fd);
    ::close(fd);
    return code;
}
