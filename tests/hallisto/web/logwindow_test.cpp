// The log window over UTF-16LE log files: which segment a query gets, the answer's bytes and the
// time searches over both log line formats.

#include "hallisto/web/logfileapiresource.h"
#include "platform/text.h"
#include "support/tempdir.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

namespace {

// Builds the log file's bytes: the mark FF FE, then every UTF-16 unit with its low byte first.
// Character i of ASCII text therefore starts at byte 2 + 2 * i, which is the arithmetic behind the
// expected positions below.
std::string Utf16File(const std::string& text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t c : Utf8ToUtf16(text)) {
        bytes.push_back(char(c & 0xFF));
        bytes.push_back(char(c >> 8));
    }
    return bytes;
}

// One answer taken apart. When the body lacks either of the two parts, positions and text keep
// their defaults and only code and body tell what happened.
struct Window {
    ApiResultCode code = -1;
    std::string body;
    web::json::value positions;
    std::string text;
};

Window Read(const std::string& path, const ApiRequest::NameValues& query)
{
    ApiRequest request;
    request.query = query;
    ApiResponse response;
    const int fd = ::open(path.c_str(), O_RDONLY);
    Window window;
    window.code = CLogFileApiResource::ReadLogWindow(request, response, fd);
    ::close(fd);
    window.body = response.Body();
    // The marker takes in the opening bracket of the array, so that what is parsed below is the
    // single object inside it and Field can look up its members directly.
    const std::string json = "Content-Type: application/json;charset=utf-8\r\n\r\n[\n";
    const std::string text = "Content-Type: text/plain;charset=utf-8\r\n\r\n";
    const size_t jsonAt = window.body.find(json);
    const size_t textAt = window.body.find(text);
    if (jsonAt == std::string::npos || textAt == std::string::npos)
        return window;
    const size_t jsonEnd = window.body.find("]\n\r\n", jsonAt);
    window.positions = web::json::value::parse(window.body.substr(jsonAt + json.size(), jsonEnd - jsonAt - json.size()));
    // Searched from the back because log text may itself contain a line break followed by dashes;
    // the last match is the closing delimiter. The log's own final line break stays in the text.
    const size_t textEnd = window.body.rfind("\r\n--");
    window.text = window.body.substr(textAt + text.size(), textEnd - textAt - text.size());
    return window;
}

// Gives -1 for a position the answer leaves out. The 64-bit conversion matters, as some cases
// expect values close to the int64_t maximum.
int64_t Field(const web::json::value& positions, const char* key)
{
    return positions.has_field(key) ? positions.at(key).as_number().to_int64() : -1;
}

TEST(LogWindowTest, SegmentRules)
{
    struct Case {
        // File size in bytes, including the two bytes of the mark.
        int64_t size;
        ApiRequest::NameValues query;
        // Expected positions in the answer: requested, retrieved and segment, each as start and
        // end. All are byte offsets into the file, with ends exclusive.
        int64_t rs, re, ts, te, start, end;  // re -1: not reported
    };
    // A full segment here is 10000 bytes, as in 15000 to 25000 for the tail. Odd offsets go down
    // to the even one: a retrieved end of 11 gives 10 to 10010. With -5 the end is 9994, which is
    // -6 plus 10000, while the start is held at 2, behind the mark.
    const Case cases[] = {
        // The tail.
        {25000, {}, 2, -1, 15000, 25000, 15000, 25000},
        {6000, {}, 2, -1, 2, 6000, 2, 6000},
        // Polling after 300 more bytes.
        {25300, {{"retrieved_start_position", "15000"}, {"retrieved_end_position", "25000"}, {"requested_end_position", "99999"}},
         2, 99999, 15000, 25300, 25000, 25300},
        {25300, {{"retrieved_start_position", "15000"}, {"retrieved_end_position", "25000"}}, 2, -1, 15000, 25300, 25000, 25300},
        // Scrolling back.
        {25000, {{"retrieved_start_position", "15000"}, {"retrieved_end_position", "25000"}, {"requested_start_position", "2"}},
         2, -1, 5000, 25000, 5000, 15000},
        {25000, {{"retrieved_start_position", "8000"}, {"retrieved_end_position", "25000"}, {"requested_start_position", "2"}},
         2, -1, 2, 25000, 2, 8000},
        // Nothing missing.
        {25000, {{"requested_start_position", "5000"}, {"requested_end_position", "9000"}, {"retrieved_start_position", "2"},
                 {"retrieved_end_position", "10000"}},
         5000, 9000, 2, 9000, 9000, 9000},
        // Positions past the file or near the 32-bit edge read nothing and overflow nothing.
        {25000, {{"retrieved_end_position", "2147483000"}, {"requested_end_position", "2147483647"}},
         2, 2147483647, 2147483000, 25000, 25000, 25000},
        {25000, {{"retrieved_end_position", "9223372036854775000"}, {"requested_end_position", "9223372036854775807"}},
         2, 9223372036854775807, 9223372036854775000, 25000, 25000, 25000},
        // Odd and negative positions stay on characters inside the file.
        {25000, {{"requested_start_position", "3"}, {"retrieved_start_position", "9"}, {"retrieved_end_position", "11"}},
         3, -1, 9, 10010, 10, 10010},
        {25000, {{"retrieved_end_position", "-5"}}, 2, -1, -5, 9994, 2, 9994},
        {25000, {{"retrieved_start_position", "-7"}, {"requested_start_position", "-100"}}, -100, -1, 2, 25000, 2, 2},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The index comes from the address of c, so the loop variable has to stay a reference into
        // cases.
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", case " << (&c - cases));
        std::string text;
        // A size of 25000 gives 12499 characters. The repeating alphabet makes a segment read from
        // a slightly wrong offset differ from the expected text.
        for (int64_t i = 0; i < (c.size - 2) / 2; ++i)
            text.push_back(char('a' + i % 26));
        WriteWholeFile(dir.File("log.txt"), Utf16File(text));
        const Window window = Read(dir.File("log.txt"), c.query);
        // Stops the test here on any other code, as the checks below need both parts of the
        // answer.
        ASSERT_EQ(window.code, API_RESULT_OK_MULTIPART);
        EXPECT_EQ(Field(window.positions, "REQUESTED_START_POSITION"), c.rs);
        EXPECT_EQ(Field(window.positions, "REQUESTED_END_POSITION"), c.re);
        EXPECT_EQ(Field(window.positions, "RETRIEVED_START_POSITION"), c.ts);
        EXPECT_EQ(Field(window.positions, "RETRIEVED_END_POSITION"), c.te);
        EXPECT_EQ(Field(window.positions, "SEGMENT_START_POSITION"), c.start);
        EXPECT_EQ(Field(window.positions, "SEGMENT_END_POSITION"), c.end);
        // Turns byte offsets back into character indexes: 15000 to 25000 becomes 5000 characters
        // from index 7499. An empty segment at 25000 asks for index 12499, the string's length,
        // which substr still accepts.
        EXPECT_EQ(window.text, text.substr(size_t(c.start - 2) / 2, size_t(c.end - c.start) / 2));
    }
}

TEST(LogWindowTest, AnswerBytesAndRefusedParameters)
{
    TempDir dir;
    // The line is 27 UTF-16 units, so the file ends at 2 + 54 = 56. In the UTF-8 answer the same
    // line takes 29 bytes, since ü and ß need two each; positions count file bytes, not answer
    // bytes.
    WriteWholeFile(dir.File("log.txt"), Utf16File("12/13/26 18:10:01 - Grüße\r\n"));
    const Window window = Read(dir.File("log.txt"), {});
    EXPECT_EQ(window.body,
              "--***_Multipart-Boundary-Delimiter_***\r\nContent-Type: application/json;charset=utf-8\r\n\r\n[\n"
              "{\"REQUESTED_START_POSITION\":2,\"RETRIEVED_START_POSITION\":2,\"RETRIEVED_END_POSITION\":56,"
              "\"SEGMENT_START_POSITION\":2,\"SEGMENT_END_POSITION\":56}]\n\r\n--***_Multipart-Boundary-Delimiter_***\r\n"
              "Content-Type: text/plain;charset=utf-8\r\n\r\n12/13/26 18:10:01 - Grüße\r\n\r\n"
              "--***_Multipart-Boundary-Delimiter_***--");
    // An unknown name, a name in the wrong case, a value that is no number and an empty value. In
    // the second query one bad name is enough to refuse the valid parameter beside it.
    for (const ApiRequest::NameValues& query : std::vector<ApiRequest::NameValues>{
             {{"foo", "1"}}, {{"requested_start_position", "2"}, {"Retrieved_end_position", "4"}},
             {{"requested_start_position", "x"}}, {{"retrieved_end_position", ""}}}) {
        const Window refused = Read(dir.File("log.txt"), query);
        EXPECT_EQ(refused.code, API_RESULT_BAD_URL_PARAMETERS) << query.front().first;
        EXPECT_TRUE(refused.body.empty());
    }
}

TEST(LogWindowTest, TimeSearchesOverBothLineFormats)
{
    TempDir dir;
    // The dates leave gaps to search in, the second line is 844 bytes long in the file, and the
    // last two lines share one second.
    const std::string activity = "09/30/26 23:59:59 - first\r\n"
                                 "10/02/26 08:00:00 - " + std::string(400, 'L') + "\r\n"
                                 "12/13/26 18:10:01 - third\r\n"
                                 "12/13/26 18:10:01 - fourth\r\n";
    WriteWholeFile(dir.File("activity.txt"), Utf16File(activity));
    const int64_t size = 2 + 2 * int64_t(activity.size());
    // Byte position of the first match. The first line has 27 characters, so at("10/02") is 2 + 54
    // = 56. This holds only while the text stays ASCII.
    auto at = [&](const std::string& line) { return 2 + 2 * int64_t(activity.find(line)); };

    // No line carries this time, so the search has to settle on the next later one. The quotes
    // belong to the parameter's value and are gone from the START_TIME reported back.
    Window w = Read(dir.File("activity.txt"), {{"start_time", "\"10/01/26 00:00:00\""}});
    EXPECT_EQ(Field(w.positions, "REQUESTED_START_POSITION"), at("10/02"));
    EXPECT_EQ(w.positions.at("START_TIME").as_string(), "10/01/26 00:00:00");
    w = Read(dir.File("activity.txt"), {{"start_time", "\"01/01/20 00:00:00\""}});
    // A time before the first line gives 2, the first character, and not 0, where the mark is.
    EXPECT_EQ(Field(w.positions, "REQUESTED_START_POSITION"), 2);
    // After the last line: an empty segment at the end of the file.
    w = Read(dir.File("activity.txt"), {{"start_time", "\"12/14/26 00:00:00\""}});
    EXPECT_EQ(Field(w.positions, "REQUESTED_START_POSITION"), size);
    EXPECT_EQ(Field(w.positions, "SEGMENT_START_POSITION"), size);
    EXPECT_EQ(Field(w.positions, "SEGMENT_END_POSITION"), size);
    EXPECT_EQ(w.text, "");
    // A stop time ends after the first line of its second.
    w = Read(dir.File("activity.txt"), {{"start_time", "\"10/02/26 08:00:00\""}, {"stop_time", "\"12/13/26 18:10:01\""}});
    EXPECT_EQ(Field(w.positions, "REQUESTED_START_POSITION"), at("10/02"));
    EXPECT_EQ(Field(w.positions, "REQUESTED_END_POSITION"), at("12/13/26 18:10:01 - fourth"));
    EXPECT_EQ(w.positions.at("STOP_TIME").as_string(), "12/13/26 18:10:01");
    // What the searches found is read by position.
    w = Read(dir.File("activity.txt"), {{"retrieved_end_position", std::to_string(at("10/02"))},
                                        {"requested_end_position", std::to_string(at("12/13/26 18:10:01 - fourth"))}});
    // The match for " - fourth" lies 17 characters, one timestamp, into its line; taking them off
    // gives the line's start. The expected text is thus the second and third lines whole.
    EXPECT_EQ(w.text, activity.substr(activity.find("10/02"), activity.find(" - fourth") - 17 - activity.find("10/02")));

    // The other line format, with a four-digit year and milliseconds. Both lines fall in the same
    // second, so a search that ignored the milliseconds would stop at the early line, position 2,
    // instead of 68.
    const std::string debug = "12/13/2026 18:10:01.250 - early\r\n"
                              "12/13/2026 18:10:01.750 - late\r\n";
    WriteWholeFile(dir.File("debug.txt"), Utf16File(debug));
    w = Read(dir.File("debug.txt"), {{"start_time", "\"12/13/2026 18:10:01.500\""}});
    EXPECT_EQ(Field(w.positions, "REQUESTED_START_POSITION"), 2 + 2 * int64_t(debug.find("12/13/2026 18:10:01.750")));
}

} // namespace
