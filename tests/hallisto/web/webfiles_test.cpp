// Pages, downloads, log windows and resource files of the hallisto program, driven with curl on
// one started server.

#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/uploadquota.h"
#include "platform/diskspace.h"
#include "platform/filesystem.h"
#include "support/inprocessserver.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace {

using namespace webfixture;
namespace fs = std::filesystem;

// Commands are built as text for curl, so an address with "?" or "&" has to stand in single quotes
// at the place where it is used.
const std::string S = kHttpUrl;
const std::string TLS = kHttpsUrl;

// The exit code is dropped and just the output returned. A transfer that hangs ends after 20
// seconds with little or no output, so a stuck server shows up as a failed expectation and not as
// a test that never ends.
std::string Curl(const std::string& arguments)
{
    return RunCommand("curl -s --max-time 20 " + arguments).output;
}

/** The status code and, after a blank, the body. */
std::string StatusAndBody(const std::string& arguments)
{
    // curl writes the -w text after the body, so callers compare the whole string, as in "zip
    // 200", or test its end for " 400".
    return Curl("-w ' %{http_code}' " + arguments);
}

// The body is thrown away and three digits remain. curl prints 000 when it got no HTTP answer, so
// a refused connection cannot pass for a status.
std::string Status(const std::string& arguments)
{
    return Curl("-o /dev/null -w '%{http_code}' " + arguments);
}

// Makes the missing parent folders first, so a test can lay out a file tree before the server has
// made any of it.
void Write(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    WriteWholeFile(path.string(), bytes);
}

// Finds the first "key":number in the JSON text and returns its digits as text, so "END":120 gives
// "120" for the key END. A missing key or a quoted value gives "". The key goes into the pattern
// unescaped and must hold no regex characters.
std::string Field(const std::string& body, const std::string& key)
{
    std::smatch match;
    return std::regex_search(body, match, std::regex("\"" + key + "\":(-?[0-9]+)")) ? match[1].str() : "";
}

/** A multipart body holding one file, as an upload sends it (boundary "b"). */
std::string UploadBody(const std::string& name, const std::string& content = "RIFF....WAVE")
{
    // The empty line ends the part's headers, and the CRLF before the closing boundary belongs to
    // the boundary, not to the content. With the default content the file is 12 bytes long.
    return "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"" + name + "\"\r\n\r\n" + content +
           "\r\n--b--\r\n";
}

// The boundary named in the header has to stay the "b" that UploadBody writes. A caller whose
// upload is held back on purpose passes a longer timeout than the default 10 seconds.
HttpAnswer Upload(WebClient& client, const std::string& token, const std::string& type, const std::string& name,
                  int timeoutMs = 10000)
{
    return client.Request("POST", "/api/v1/resources?type=" + type,
                          {{"Authorization", token}, {"Content-Type", "multipart/form-data; boundary=b"}},
                          UploadBody(name), timeoutMs);
}

/** PUT /api/v1/config/system with the JSON body. */
HttpAnswer PutSystemSettings(WebClient& client, const std::string& token, const std::string& body)
{
    return client.Request("PUT", "/api/v1/config/system", {{"Authorization", token}, {"Content-Type", "application/json"}},
                          body);
}

/** The web fixture's folder, with "Sound Files", served in this process; true once its HTTP server listens. */
bool StartInProcess(InProcessServer& server)
{
    // The folder is filled before the start, so the server finds its settings and files when it
    // first looks. The port is polled as well, because a test's first request comes straight after
    // this returns; if the server does not get to running, the port is not waited for.
    WriteWebFixtureFolder(server.Folder());
    fs::create_directories(server.File("Sound Files"));
    server.Start();
    return server.WaitUntilRunning() && WaitUntil([] { return IsTcpPortListening(kHttpPort); }, 60000);
}

// Cuts the log text out of a multipart answer: from behind the text part's header to the last CRLF
// and two dashes, which open the closing boundary. The search runs from the end, so the same
// characters inside the log do no harm. A missing part gives "?", which keeps it apart from a part
// that is there but empty.
std::string TextPart(const std::string& body)
{
    const std::string head = "Content-Type: text/plain;charset=utf-8\r\n\r\n";
    const size_t at = body.find(head);
    const size_t end = body.rfind("\r\n--");
    return at == std::string::npos || end == std::string::npos ? "?" : body.substr(at + head.size(), end - at - head.size());
}

// One server and one set of files carry all the sections, so their order matters: the log section
// counts on the logins made before it, and the resource section's file counts build on the two
// sounds written here.
TEST(WebFilesTest, PagesDownloadsLogWindowsAndResourceFiles)
{
    WebTestServer server;
    const fs::path folder = server.Folder();
    const fs::path root = folder / "Web Resources/Root";
    Write(root / "index.html", "<p>top</p>");
    Write(root / "ControlPanel/index.html", "<p>panel</p>");
    Write(root / "css/x.html", "<p>css</p>");
    Write(folder / "secret.txt", "secret");
    // The link lies inside the served folder while its target lies outside, so a check of the
    // path's text alone would let it through.
    fs::create_symlink(folder / "secret.txt", root / "evil.html");
    Write(folder / "Web Resources/Avatars/p.png", "png");
    // Beside p.png this needs a file system that tells upper from lower case; otherwise the second
    // write would replace the first.
    Write(folder / "Web Resources/Avatars/P.PNG", "PNG");
    Write(folder / "Web Resources/downloads/b.zip", "zip");
    Write(folder / "Sound Files/Ringing.wav", "ring");
    Write(folder / "Sound Files/Beep.wav", "beep");
    ASSERT_TRUE(server.Start());
    // The pages below are fetched over HTTPS, so its readiness is awaited separately before the
    // first request.
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));
    WebClient client(kHttpPort);
    const LoginAnswer admin = PostLogin(client, "admin", "");
    ASSERT_EQ(admin.status, 200) << admin.body;
    const ApiSessionKeeper keeper(admin.token);
    // The trailing blank lets the next argument be appended directly.
    const std::string T = "-H 'Authorization: " + admin.token + "' ";

    // Pages: to HTTPS while it is offered, there without caching.
    std::string answer = Curl("-i '" + S + "/index.html?x=1'");
    EXPECT_NE(answer.find("HTTP/1.1 301"), std::string::npos) << answer;
    // The redirect keeps the path and the query, and changes the scheme and the port.
    EXPECT_NE(answer.find("Location: https://10.200.0.1:8443/index.html?x=1\r\n"), std::string::npos) << answer;
    answer = Curl("-i -H 'Host: host.test:8080' '" + S + "/index.html?x=1'");
    // The name comes from the request's Host header and its port is replaced: host.test:8080
    // becomes host.test:8443.
    EXPECT_NE(answer.find("Location: https://host.test:8443/index.html?x=1\r\n"), std::string::npos) << answer;
    // -k makes curl accept a certificate it cannot verify, and -i puts the answer's headers in
    // front of the body.
    answer = Curl("-ik " + TLS + "/index.html");
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Type: text/html"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Cache-control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n<p>top</p>")) << answer;
    // With the closing slash the folder's index.html is served; without it the same folder name
    // counts as a file that is not there.
    EXPECT_EQ(Curl("-k " + TLS + "/ControlPanel/"), "<p>panel</p>");
    EXPECT_EQ(StatusAndBody("-k " + TLS + "/ControlPanel"), R"({"MESSAGE":"The requested file cannot be found."} 400)");
    // An HTML file under css is served over plain HTTP, neither redirected nor marked against
    // caching.
    answer = Curl("-i " + S + "/css/x.html");
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Cache-control"), std::string::npos) << answer;
    // -I sends HEAD, which gets 401 here where GET on the same address gets the redirect.
    EXPECT_EQ(Status("-I " + S + "/index.html"), "401");

    // Nothing outside the folders, however the path is written.
    for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/downloads/a/../b.zip", "/evil.html",
                                    "/avatars/../../secret.txt"}) {
        // Without --path-as-is curl would fold the "/../" away itself and the server would not see
        // it. One of these paths, /downloads/a/../b.zip, would even lead to an existing file and
        // is refused all the same.
        answer = StatusAndBody("-k --path-as-is '" + TLS + path + "'");
        EXPECT_TRUE(answer.ends_with(" 400")) << path << ": " << answer;
        // The file's content is the word "secret", so the answer must hold neither the content nor
        // the file name.
        EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
    }

    // Downloads: kinds by the exact extension; of the certificates only what holds no key.
    answer = Curl("-i " + S + "/avatars/p.png");
    EXPECT_NE(answer.find("Content-Type: image/png"), std::string::npos) << answer;
    // The extension is compared with its case: .PNG is not taken as an image and goes out as a
    // forced download.
    EXPECT_NE(Curl("-i " + S + "/avatars/P.PNG").find("Content-Type: application/force-download"), std::string::npos);
    EXPECT_EQ(Curl(S + "/downloads/b.zip"), "zip");
    // Written while the server runs, so the body expected next shows that the file is read when it
    // is asked for.
    Write(folder / "SSL Certificates/ca.crt", "certificate");
    EXPECT_EQ(StatusAndBody(S + "/ssl/ca.crt"), "certificate 200");
    for (const char* name : {"server-private.pem", "ca.p12"})
        EXPECT_EQ(StatusAndBody(S + "/ssl/" + name), R"({"MESSAGE":"The requested file cannot be found."} 400)");

    // The activity-log window: the tail, then what a login adds.
    const std::string activity = S + "/api/v1/status/activitylog";
    answer = Curl("-i " + T + activity);
    EXPECT_NE(answer.find("Content-Type: multipart/mixed;boundary=***_Multipart-Boundary-Delimiter_***"), std::string::npos);
    // The body begins 4 characters on, behind the CRLF CRLF that ends the headers.
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body.starts_with("--***_Multipart-Boundary-Delimiter_***\r\nContent-Type: application/json;charset=utf-8"
                                 "\r\n\r\n[\n{\"REQUESTED_START_POSITION\":2,")) << body;
    EXPECT_TRUE(body.ends_with("--***_Multipart-Boundary-Delimiter_***--"));
    const std::vector<std::string> logs = ListFiles((folder / "Activity Logs").string());
    // The checks below follow logs[0] as it grows, which works just as long as there is a single
    // activity log.
    ASSERT_EQ(logs.size(), 1u);
    const std::string end = Field(body, "SEGMENT_END_POSITION");
    // Positions count bytes in the file, not characters, so the window's end can be compared with
    // the file's size.
    EXPECT_EQ(end, std::to_string(fs::file_size(logs[0])));
    EXPECT_TRUE(ReadUtf16File(logs[0]).ends_with(TextPart(body))) << TextPart(body);
    // This login is made for the line it adds to the log.
    ASSERT_EQ(PostLogin(client, "std", "pw").status, 200);
    // The line may reach the file after the login's answer. Polling before that would get nothing
    // new and make the checks below fail by chance.
    ASSERT_TRUE(WaitUntil([&] { return std::to_string(fs::file_size(logs[0])) != end; }));
    // The poll tells the server which range the client already holds, and the answer should carry
    // on from its end.
    const std::string polled = Curl(T + "'" + activity + "?retrieved_start_position=" +
                                    Field(body, "RETRIEVED_START_POSITION") + "&retrieved_end_position=" + end + "'");
    // Takes as many characters from the file's end as the poll returned. An empty answer would
    // pass this comparison too, so the expectations below also require the login's name in the
    // text and a segment that begins at the old end.
    const std::string added = ReadUtf16File(logs[0]).substr(ReadUtf16File(logs[0]).size() - TextPart(polled).size());
    EXPECT_EQ(TextPart(polled), added);
    EXPECT_NE(added.find("std"), std::string::npos) << added;
    EXPECT_EQ(Field(polled, "SEGMENT_START_POSITION"), end);
    EXPECT_EQ(StatusAndBody(T + activity + "?foo=1"),
              "One or more of the requested URL parameters is invalid for this API. 422");
    // Positions close to 2147483647, the largest signed 32-bit value, lie far behind the file's
    // end and must give an empty text rather than an error.
    answer = Curl(T + "'" + activity + "?retrieved_end_position=2147483000&requested_end_position=2147483647'");
    EXPECT_EQ(TextPart(answer), "");
    // %22 is the quotation mark and %20 the blank, so the value reads "12/31/99 00:00:00". It is
    // later than the log's lines, so the window is empty and begins at the file's end.
    answer = Curl(T + "'" + activity + "?start_time=%2212/31/99%2000:00:00%22'");
    EXPECT_EQ(TextPart(answer), "");
    EXPECT_EQ(Field(answer, "SEGMENT_START_POSITION"), std::to_string(fs::file_size(logs[0])));
    EXPECT_EQ(Status(activity), "401");
    // The debug log's four-digit years: a line's time stamp finds the line, its position reads it.
    const std::vector<std::string> debugLogs = ListFiles((folder / "Debug Logs").string());
    ASSERT_FALSE(debugLogs.empty());
    std::string debugText = ReadUtf16File(debugLogs.back());
    // Cuts the text at its last line break, so that the next search for a line break finds the
    // start of the last complete line.
    debugText.resize(debugText.rfind("\r\n"));
    // The stamp has 23 characters: 10 for the date, a blank, and 12 for the time with its
    // milliseconds. It is checked against the pattern before use, because a line without a stamp
    // would make the search below meaningless.
    const std::string stamp = debugText.substr(debugText.rfind("\r\n") + 2, 23);
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3})"))) << stamp;
    // The opening quote is part of the string and each use adds the closing one, which lets a
    // query be appended in between. The resource address further down is built the same way.
    const std::string debug = "'" + S + "/api/v1/status/debuglog";
    answer = Curl(T + debug + "?start_time=%22" + stamp.substr(0, 10) + "%20" + stamp.substr(11) + "%22'");
    const std::string found = Field(answer, "REQUESTED_START_POSITION");
    // Position 2 is where a request without a time starts, so getting it here would mean that the
    // stamp had not been searched for.
    ASSERT_NE(found, "2") << answer;
    // The log is UTF-16, two bytes to each of these characters, so the stamp's 23 characters fill
    // 46 bytes. Asking for the range from the found position to 46 bytes later must return exactly
    // the stamp.
    answer = Curl(T + debug + "?retrieved_end_position=" + found + "&requested_end_position=" +
                  std::to_string(std::stoll(found) + 46) + "'");
    EXPECT_EQ(TextPart(answer), stamp) << answer;

    // Resource files.
    const std::string sounds = "'" + S + "/api/v1/resources?type=SOUND_FILES";
    EXPECT_EQ(Status(sounds + "'"), "401");
    // Ringing.wav lies in the same folder but is not listed; it still counts among the folder's
    // entries further down.
    EXPECT_EQ(Curl(T + sounds + "'"), R"({"RESOURCES":[{"RESOURCE_NAME":"Beep.wav"}]})");
    // The type is matched with its case, so the lower-case spelling is refused.
    EXPECT_EQ(Status(T + "'" + S + "/api/v1/resources?type=sound_files'"), "400");
    TempDir upload;
    // The bytes form a pattern that shifts by one every 251 places: index 1 gives 7, and index 251
    // gives 1757 + 1, which is 222 in a byte. Zeros, line breaks and high values all occur, and a
    // block that is lost, doubled or swapped on the way breaks the comparison.
    std::string wave(100000, '\0');
    for (size_t i = 0; i < wave.size(); ++i)
        wave[i] = char(i * 7 + i / 251);
    WriteWholeFile(upload.File("t.wav"), wave);
    const std::string file = upload.File("t.wav");
    EXPECT_EQ(Status(T + "-F data=@" + file + " " + sounds + "'"), "204");
    EXPECT_EQ(ReadWholeFile((folder / "Sound Files/t.wav").string()), wave);
    EXPECT_NE(Curl(T + sounds + "'").find(R"({"RESOURCE_NAME":"t.wav"})"), std::string::npos);
    // The form field has to be called "data"; the same file sent as "file" is refused.
    EXPECT_EQ(StatusAndBody(T + "-F file=@" + file + " " + sounds + "'"),
              "The provided form-data content does not conform to the requirements for this API. 422");
    // A name outside the folder, or the name an upload's file takes while it is written (hidden from
    // the list and swept at the next start).
    for (const char* name : {"../x.wav", "a/b.wav", ".upload-x.wav"})
        EXPECT_EQ(Status(T + "-F 'data=@" + file + ";filename=" + name + "' " + sounds + "'"), "422") << name;
    // The status alone would not show whether something had been written before the refusal, so
    // the disk is looked at too.
    EXPECT_FALSE(fs::exists(folder / "x.wav"));
    EXPECT_FALSE(fs::exists(folder / "Sound Files/.upload-x.wav"));
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200);
    // A panel's login may read the list but not add to it: the same address gives 403 for the
    // upload and 200 for the list.
    EXPECT_EQ(Status("-H 'Authorization: " + panel.token + "' -F data=@" + file + " " + sounds + "'"), "403");
    EXPECT_EQ(Status("-H 'Authorization: " + panel.token + "' " + sounds + "'"), "200");
    // Stretches the file to 67,108,865 bytes, one more than 64 MiB, without building that content
    // in memory.
    fs::resize_file(file, 64 * 1024 * 1024 + 1);
    EXPECT_EQ(Status(T + "-F 'data=@" + file + ";filename=big.wav' " + sounds + "'"), "422");
    EXPECT_FALSE(fs::exists(folder / "Sound Files/big.wav"));
    // The folder is read directly and not through the API, whose list hides the temporary upload
    // files. Three entries, Beep.wav, Ringing.wav and t.wav, mean that the refused uploads left
    // nothing behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder / "Sound Files"))
        ++entries;
    EXPECT_EQ(entries, 3u);
    EXPECT_EQ(Status(T + "-X DELETE " + sounds + "&filename=t.wav'"), "204");
    EXPECT_FALSE(fs::exists(folder / "Sound Files/t.wav"));
    // A second delete of the same name is answered as a missing file, not as another success.
    EXPECT_EQ(StatusAndBody(T + "-X DELETE " + sounds + "&filename=t.wav'"),
              R"({"MESSAGE":"The requested file cannot be found."} 400)");
    // %2F is an encoded slash, so the first name decodes to a path out of the folder. Deleting
    // applies the same rule to names as uploading.
    for (const char* name : {"..%2FSystemConfiguration.txt", ".upload-x.wav"})
        EXPECT_EQ(Status(T + "-X DELETE " + sounds + "&filename=" + name + "'"), "422") << name;
}

// Three limits are driven in turn on one server: files per login, log lines per refused body, and
// a configuration file that cannot be replaced for a while.
TEST(UploadQuotaTest, RestUploadsStopAtTheLoginsQuotaAndAChangeThatCannotBeSavedIsAnsweredWithAWarning)
{
    WebTestServer server;
    fs::create_directories(fs::path(server.Folder()) / "Sound Files");
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string standard = PostLogin(client, "std", "pw").token;
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(standard.empty());
    ASSERT_FALSE(admin.empty());
    ApiSessionKeeper keepStandard(standard), keepAdmin(admin);
    const auto upload = [&](const std::string& token, const std::string& name) {
        return Upload(client, token, "SOUND_FILES", name);
    };

    // The standard login's quota in files, counted on disk: a deleted file frees its place.
    for (uint32_t i = 0; i < kUploadFilesPerCredential; ++i)
        ASSERT_EQ(upload(standard, "s" + std::to_string(i) + ".wav").status, 204) << i;
    // The login's places are all taken, so one more file gets 507, HTTP's status for insufficient
    // storage.
    const HttpAnswer refused = upload(standard, "more.wav");
    EXPECT_EQ(refused.status, 507);
    EXPECT_NE(refused.body.find("upload quota"), std::string::npos) << refused.body;
    EXPECT_FALSE(fs::exists(fs::path(server.Folder()) / "Sound Files/more.wav"));
    // The quota belongs to the login, not to the folder: another login can still upload.
    EXPECT_EQ(upload(admin, "admin.wav").status, 204);
    // The administrator deletes the file, yet the place returns to the login that uploaded it.
    // With s0.wav gone, more.wav brings that login back to exactly its limit.
    EXPECT_EQ(client.Request("DELETE", "/api/v1/resources?type=SOUND_FILES&filename=s0.wav", {{"Authorization", admin}})
                  .status,
              204);
    EXPECT_EQ(upload(standard, "more.wav").status, 204);
    // A body that holds no file, sent at will, writes a line now and then.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(client.Request("POST", "/api/v1/resources?type=SOUND_FILES",
                                 {{"Authorization", standard}, {"Content-Type", "multipart/form-data; boundary=b"}}, "x")
                      .status,
                  422);
    const std::string unparsed = "Unable to parse file from provided content";
    // The line travels through the process's error output, so it is awaited before the text is
    // copied and counted.
    EXPECT_TRUE(server.Process().WaitForErrors(unparsed));
    const std::string errors = server.Process().Errors();
    int lines = 0;
    // Each search starts one character behind the last hit, so every occurrence is counted once.
    for (size_t at = errors.find(unparsed); at != std::string::npos; at = errors.find(unparsed, at + 1))
        ++lines;
    // The 50 refused bodies may leave two lines at most, so a client cannot fill the log by
    // repeating them.
    EXPECT_LE(lines, 2);

    // A change the file cannot take for now is answered as made, with a warning that it is not yet stored.
    const auto put = [&](const std::string& body) { return PutSystemSettings(client, admin, body); };
    EXPECT_FALSE(put(R"({"DIAL_PLAN_TIMEOUT":5})").HasHeader("Warning"));
    // A folder that bears the temporary file's name stands in the way of the save, so saving fails
    // without touching permissions or the disk.
    const std::string blocker = server.Folder() + "/SystemConfiguration.tmp";
    ASSERT_TRUE(fs::create_directory(blocker));
    // The change below is sent once a failed save has been reported, so that its answer is given
    // while the file is known to be blocked.
    ASSERT_TRUE(server.Process().WaitForOutput("***ERROR*** Configuration data file could not be saved"));
    const HttpAnswer warned = put(R"({"DIAL_PLAN_TIMEOUT":7})");
    // The change is in force at once, hence 204 and not an error; the header carries the news that
    // it is not on disk.
    EXPECT_EQ(warned.status, 204);
    EXPECT_NE(warned.Header("Warning").find("cannot be written at present"), std::string::npos);
    fs::remove(blocker);
    // No further change is sent after the blocker is gone, so the server must have tried the save
    // again by itself.
    EXPECT_TRUE(server.Process().WaitForOutput("Configuration data file saved: the changes kept"));
    EXPECT_TRUE(std::regex_search(ReadUtf16File(server.Folder() + "/SystemConfiguration.txt"),
                                  std::regex("DIAL_PLAN_TIMEOUT *= 7")));
    EXPECT_FALSE(put(R"({"DIAL_PLAN_TIMEOUT":9})").HasHeader("Warning"));
}

// Tells the folder's shared limit apart from the limit per login: the two lower logins own no file
// here and are refused all the same.
TEST(UploadQuotaTest, TheLabelsUploadsLeaveEachFolderAPartThatOnlyTheSystemAdministratorFills)
{
    WebTestServer server;
    // What labels' administrators uploaded before: the folder is full to the part they share.
    const fs::path sounds = fs::path(server.Folder()) / "Sound Files";
    fs::create_directories(sounds);
    // Written before the start, and short of the folder's limit by exactly the number of files
    // kept for the system administrator.
    for (uint32_t i = 0; i < kUploadFilesPerFolder - kSystemAdministratorUploadFilesPerFolder; ++i)
        WriteWholeFile((sounds / ("old" + std::to_string(i) + ".wav")).string(), "RIFF");
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string standard = PostLogin(client, "std", "pw").token;
    const std::string diagnostic = PostLogin(client, "diag", "pw").token;
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(standard.empty() || diagnostic.empty() || admin.empty());
    ApiSessionKeeper keepStandard(standard), keepDiagnostic(diagnostic), keepAdmin(admin);
    const auto upload = [&](const std::string& token, const std::string& name) {
        return Upload(client, token, "SOUND_FILES", name).status;
    };

    EXPECT_EQ(upload(standard, "s.wav"), 507);
    EXPECT_EQ(upload(diagnostic, "d.wav"), 507);
    // The administrator can use the kept part to its last place, which brings the folder to
    // kUploadFilesPerFolder files.
    for (uint32_t i = 0; i < kSystemAdministratorUploadFilesPerFolder; ++i)
        ASSERT_EQ(upload(admin, "a" + std::to_string(i) + ".wav"), 204) << i;
}

TEST(UploadQuotaTest, EachUploadFolderIsMadeByTheFirstUploadIntoAFreshDataFolder)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(admin.empty());
    // The avatars' folder the server makes at start; these two only once used.
    const std::pair<const char*, const char*> folders[] = {{"SOUND_FILES", "Sound Files"},
                                                           {"GRAPHICS_FILES", "Graphics Files"}};
    for (const auto& [type, folder] : folders) {
        // The folder must be missing beforehand; otherwise the upload would not show that it makes
        // one. The same .png name serves both types, so sounds are not refused for their
        // extension.
        ASSERT_FALSE(fs::exists(fs::path(server.Folder()) / folder)) << folder;
        EXPECT_EQ(Upload(client, admin, type, "first.png").status, 204) << type;
        EXPECT_TRUE(fs::exists(fs::path(server.Folder()) / folder / "first.png")) << folder;
    }
}

// The new label gets the old one's index, so a quota kept by index alone would count the old files
// against the newcomer and refuse its first upload.
TEST(UploadQuotaTest, ALabelThatTakesADeletedLabelsIndexInheritsNoneOfItsUploads)
{
    WebTestServer server;
    fs::create_directories(fs::path(server.Folder()) / "Sound Files");
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string admin = PostLogin(client, "admin", "").token;
    const std::string standard = PostLogin(client, "std", "pw").token;
    ASSERT_FALSE(admin.empty() || standard.empty());
    ApiSessionKeeper keepAdmin(admin), keepStandard(standard);
    for (uint32_t i = 0; i < kUploadFilesPerCredential; ++i)
        ASSERT_EQ(Upload(client, standard, "SOUND_FILES", "s" + std::to_string(i) + ".wav").status, 204) << i;
    // Proves that the quota is really used up before the label is deleted.
    ASSERT_EQ(Upload(client, standard, "SOUND_FILES", "more.wav").status, 507);

    // std's label goes, its files stay; a new label takes its index 1.
    const std::vector<std::pair<std::string, std::string>> json = {{"Authorization", admin},
                                                                   {"Content-Type", "application/json"}};
    ASSERT_EQ(client.Request("DELETE", "/api/v1/config/clients/" + std::to_string(kStdLabel), json).status, 204);
    const HttpAnswer created = client.Request(
        "POST", "/api/v1/config/clients", json,
        R"({"LABEL_CATEGORY":"KAMO_CLIENT","LABEL_TYPE":"PLQ_LINUX","SELECTOR_NAME":"New","LOGIN_NAME":"new",)"
        R"("LOGIN_PASSWORD":"pw","PEMBERLY_PRIVILEGES":"STANDARD_PRIVILEGES"})");
    ASSERT_EQ(created.status, 200) << created.body;
    // Without the reused index the upload below would succeed for any new label and prove nothing.
    ASSERT_NE(created.body.find("\"LABEL_INDEX\":1"), std::string::npos) << created.body;
    const std::string newcomer = PostLogin(client, "new", "pw").token;
    ASSERT_FALSE(newcomer.empty());
    EXPECT_EQ(Upload(client, newcomer, "SOUND_FILES", "new.wav").status, 204);
    // The deleted label's files are all still there, plus the newcomer's one. The refused more.wav
    // is not among them.
    EXPECT_EQ(ListFiles((fs::path(server.Folder()) / "Sound Files").string()).size(), kUploadFilesPerCredential + 1);
}

/** Room on every disk; the upload quota's look at the sound folder's disk waits until the test lets it go on. */
class GatedSoundFolderDisk : public IDiskSpaceSource {
public:
    // The source is installed for the whole process, so an object of this class affects the
    // in-process server from its construction to its destruction.
    GatedSoundFolderDisk() { SetDiskSpaceSource(this); }
    ~GatedSoundFolderDisk() override
    {
        // A thread still held at the gate is let go before the source is taken out, so a test that
        // ends early does not leave the server waiting.
        Open();
        SetDiskSpaceSource(nullptr);
    }
    int GetFreeBytes(const std::string& path, uint64_t& bytes) override
    {
        // 100 GiB, so the answer does not stand in the way of an upload.
        bytes = 100ull << 30;
        // Queries for other paths are answered at once; just the sound folder's disk is held.
        if (path.ends_with("/Sound Files")) {
            std::unique_lock lock(m_lock);
            m_reached = true;
            m_changed.notify_all();
            // Waiting releases the lock, so the test can enter WaitUntilReached and Open
            // meanwhile. If the gate is already open the call returns at once, and after 60
            // seconds it goes on regardless, so a failed test cannot hold the server for good.
            m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_open; });
        }
        return 0;
    }
    bool WaitUntilReached()
    {
        std::unique_lock lock(m_lock);
        // The flag is tested under the lock, so an upload that arrived before this call is noticed
        // too. False means that none came within 60 seconds.
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_reached; });
    }
    void Open()
    {
        std::lock_guard lock(m_lock);
        // The flag is not reset, so the gate stays open for all later queries.
        m_open = true;
        m_changed.notify_all();
    }

private:
    // Guards both flags, which are shared by the test's thread and the server's.
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

// The upload has arrived whole and been admitted; its store is held just before it writes while the
// system administrator disables the uploader's label and is answered.
TEST(UploadQuotaTest, AnUploadWhoseLabelIsDisabledBeforeItIsStoredStoresNothing)
{
    InProcessServer server;
    // Declared after the server and so destroyed before it: the gate opens before the server's
    // destructor runs.
    GatedSoundFolderDisk disk;
    ASSERT_TRUE(StartInProcess(server));
    WebClient client(kHttpPort);
    const std::string admin = PostLogin(client, "admin", "").token;
    const std::string standard = PostLogin(client, "std", "pw").token;
    ASSERT_FALSE(admin.empty() || standard.empty());
    ApiSessionKeeper keepAdmin(admin);

    HttpAnswer uploaded;
    std::thread uploader([&] {
        // The upload's answer stays out while the gate is shut, so the thread needs a connection
        // of its own; the test's client has to send the disabling request meanwhile.
        WebClient own(kHttpPort);
        // 120 seconds outlast the gate's own 60, so the client does not give up first.
        uploaded = Upload(own, standard, "SOUND_FILES", "late.wav", 120000);
    });
    // Kept in a variable and asserted after the join. An assertion that left the test here would
    // destroy a running std::thread, which ends the whole program.
    const bool reached = disk.WaitUntilReached();
    const HttpAnswer disabled =
        client.Request("PUT", "/api/v1/config/clients/" + std::to_string(kStdLabel),
                       {{"Authorization", admin}, {"Content-Type", "application/json"}}, R"({"LABEL_DISABLED":"ON"})");
    // Opened after the disabling has been answered and before the join; the other way round the
    // join would sit out the gate's 60 seconds.
    disk.Open();
    uploader.join();
    ASSERT_TRUE(reached);
    ASSERT_EQ(disabled.status, 204) << disabled.body;
    // The login was valid when the upload was admitted, so 401 shows that it is checked again
    // before storing. The answer may be read here because the thread has been joined.
    EXPECT_EQ(uploaded.status, 401) << uploaded.body;
    EXPECT_TRUE(ListFiles(server.File("Sound Files")).empty());
    server.Stop();
}

/** The running server's configuration, whose saves go through the file system it is given. */
CConfigurationDataFile* RunningConfiguration()
{
    // Null when the running configuration is of another type, or when there is none; callers have
    // to check.
    return dynamic_cast<CConfigurationDataFile*>(GetConfigurationData());
}

/**
 * A disk without a free byte, for the running server: its free space reads 0 and every file its
 * configuration's save makes fails. Installed as the saves read it, under the exchange lock.
 */
class FullDisk : public IDiskSpaceSource, public CPosixFileSystem {
public:
    FullDisk()
    {
        // Both hooks are needed: one for code that asks for free space, the other for the save,
        // which meets the error when it makes its file.
        SetDiskSpaceSource(this);
        SetSaveFileSystem(this);
    }
    ~FullDisk() override
    {
        // Undone in reverse order. The configuration must stop using this object before it is
        // gone.
        SetSaveFileSystem(nullptr);
        SetDiskSpaceSource(nullptr);
    }
    int GetFreeBytes(const std::string&, uint64_t& bytes) override
    {
        bytes = 0;
        return 0;
    }
    // The error is handed back as the result, with the number a full disk gives.
    int CreateNewFile(const std::string&, unsigned, int&) override { return ENOSPC; }

private:
    static void SetSaveFileSystem(IFileSystem* files)
    {
        if (CConfigurationDataFile* configuration = RunningConfiguration()) {
            // Under this lock no save is under way, so none can see the file system change
            // halfway. Without a configuration nothing is installed, which is why the test asserts
            // that there is one.
            std::lock_guard lock(configuration->GetExchangeLock());
            configuration->SetFileSystem(files);
        }
    }
};

TEST(FullDiskTest, TheFirstChangeIsWarnedAndARestartIsRefusedInItsAnswerUntilTheFileCanBeWritten)
{
    InProcessServer server;
    ASSERT_TRUE(StartInProcess(server));
    // Otherwise FullDisk would leave the saves alone without a word and the test would fail
    // further on for no clear reason.
    ASSERT_NE(RunningConfiguration(), nullptr);
    WebClient client(kHttpPort);
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(admin.empty());
    ApiSessionKeeper keepAdmin(admin);
    const auto put = [&](const std::string& body) { return PutSystemSettings(client, admin, body); };
    const auto restart = [&] {
        return client.Request("POST", "/api/v1/action/systemrestart", {{"Authorization", admin}}, {}, 60000);
    };

    {
        // The inner block sets the time the disk stays full: at its end both hooks are removed,
        // and the second restart finds a disk it can write to.
        FullDisk full;
        // The first change after the disk filled: its own save is still to come.
        const HttpAnswer first = put(R"({"DIAL_PLAN_TIMEOUT":7})");
        EXPECT_EQ(first.status, 204);
        EXPECT_NE(first.Header("Warning").find("cannot be written at present"), std::string::npos);
        // FindLine gives a negative number when no line matches. The restart is asked for once a
        // save has really failed.
        ASSERT_TRUE(WaitUntil([&] { return FindLine(server.PaneLines(), "could not be saved") >= 0; }, 60000));
        const HttpAnswer refused = restart();
        // A restart now would lose the change that exists in memory alone, so it is refused in the
        // answer itself, and the program's pane names the refusal too.
        EXPECT_EQ(refused.status, 503);
        EXPECT_NE(refused.body.find("Restart refused"), std::string::npos) << refused.body;
        EXPECT_GE(FindLine(server.PaneLines(), "Restart refused"), 0);
    }
    const HttpAnswer restarting = restart();
    EXPECT_EQ(restarting.status, 200);
    EXPECT_NE(restarting.body.find("Restarting"), std::string::npos) << restarting.body;
    // The value changed while the disk was full is in the file once the restart is accepted, so
    // nothing was lost on the way.
    EXPECT_TRUE(std::regex_search(ReadUtf16File(server.File("SystemConfiguration.txt")),
                                  std::regex("DIAL_PLAN_TIMEOUT *= 7")));
    server.Stop();
}

/**
 * A disk whose free space is the reserve, the system administrator's part and 1 MiB, less what the
 * uploads arriving into the data folder hold so far.
 */
class ArrivingUploadsDisk : public IDiskSpaceSource {
public:
    explicit ArrivingUploadsDisk(const std::string& dataFolder) : m_arriving(dataFolder + "/" + kArrivingUploadsFolder)
    {
        SetDiskSpaceSource(this);
    }
    ~ArrivingUploadsDisk() override { SetDiskSpaceSource(nullptr); }
    int GetFreeBytes(const std::string&, uint64_t& bytes) override
    {
        // The last term is 1 MiB. With 2 MiB arrived, the reading falls to 1 MiB below the reserve
        // and the administrator's part together, which is what the test below needs to get its
        // upload cut off.
        bytes = kUploadDiskReserveBytes + kSystemAdministratorUploadBytesPerFolder + (1u << 20);
        for (const std::string& file : Arriving()) {
            std::error_code error;
            // Taking the smaller of the two keeps the unsigned value from wrapping below zero to a
            // huge free space.
            bytes -= std::min<uint64_t>(bytes, fs::file_size(file, error));
        }
        return 0;
    }
    std::vector<std::string> Arriving() const { return ListFiles(m_arriving); }

private:
    std::string m_arriving;
};

TEST(UploadQuotaTest, ALabelsUploadStillArrivingIsCutBeforeItTakesTheSystemAdministratorsPartOfTheDisk)
{
    InProcessServer server;
    // Needs the server's folder, so it comes after the server, and it is in place before the
    // server starts.
    ArrivingUploadsDisk disk(server.Folder());
    ASSERT_TRUE(StartInProcess(server));
    WebClient client(kHttpPort);
    const std::string standard = PostLogin(client, "std", "pw").token;
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(standard.empty() || admin.empty());
    ApiSessionKeeper keepStandard(standard), keepAdmin(admin);

    // A level-1 upload announcing 3 MiB sends 2 MiB and no more, as a slow uplink would for an hour:
    // what it holds on the disk is judged as it arrives, not only once it is whole.
    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"slow.wav\"\r\n\r\n";
    // Written by hand because the announced length must be greater than what is sent. The server
    // therefore keeps waiting for the rest and cannot treat the upload as whole.
    const std::string request = "POST /api/v1/resources?type=SOUND_FILES HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                standard + "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                std::to_string(head.size() + (3u << 20) + 8) + "\r\n\r\n" + head;
    RawTcpClient slow;
    ASSERT_TRUE(slow.Connect(kHttpPort, ServerTestAddress()));
    std::vector<uint8_t> bytes(request.begin(), request.end());
    // Adds 2 MiB of content behind the headers, twice the 1 MiB that the disk offers beyond the
    // kept parts.
    bytes.resize(bytes.size() + (2u << 20), 'R');
    ASSERT_TRUE(slow.Send(bytes));
    // 12 bytes are exactly "HTTP/1.1 507". They have to come while a third of the announced
    // content is still owed.
    const std::vector<uint8_t> answer = slow.Receive(12, 60000);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "HTTP/1.1 507");
    // The partial file is removed as well, which gives its space back to the administrator's
    // upload below.
    EXPECT_TRUE(WaitUntil([&] { return disk.Arriving().empty(); }, 30000));
    EXPECT_FALSE(fs::exists(server.File("Sound Files/slow.wav")));

    // The system administrator's upload finds its part.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"admin.wav\"\r\n\r\n" +
                             std::string(100000, 'A') + "\r\n--b--\r\n";
    EXPECT_EQ(client.Request("POST", "/api/v1/resources?type=SOUND_FILES",
                             {{"Authorization", admin}, {"Content-Type", "multipart/form-data; boundary=b"}}, body)
                  .status,
              204);
    slow.Close();
    server.Stop();
}

TEST(UploadQuotaTest, WhatUploadsLeftBehindAKilledServerIsGoneAfterItsNextStart)
{
    WebTestServer server;
    const fs::path folder = server.Folder();
    // A stored sound, beside the temporary file of one that a killed run was storing.
    Write(folder / "Sound Files" / "kept.wav", "RIFF....WAVE");
    // Its name has the prefix of the files that uploads are written to, which the next start is to
    // sweep; kept.wav shows that the sweep spares finished files.
    Write(folder / "Sound Files" / ".upload-Ab12Cd", "RIFF");
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(admin.empty());

    // An upload announcing 1,000,000 bytes sends 200,000 and stalls: they lie in the server's own folder.
    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"slow.wav\"\r\n\r\n";
    const std::string request = "POST /api/v1/resources?type=SOUND_FILES HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                admin + "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                std::to_string(head.size() + 1000000 + 8) + "\r\n\r\n" + head;
    RawTcpClient slow;
    ASSERT_TRUE(slow.Connect(kHttpPort, ServerTestAddress()));
    std::vector<uint8_t> bytes(request.begin(), request.end());
    // A fifth of the announced content, after which the connection stays open and silent.
    bytes.resize(bytes.size() + 200000, 'R');
    ASSERT_TRUE(slow.Send(bytes));
    const std::string arriving = (folder / kArrivingUploadsFolder).string();
    // The kill must wait until something lies on the disk; sooner, the folder could be empty
    // anyway and the check after the restart would prove nothing.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> files = ListFiles(arriving);
        std::error_code error;
        return files.size() == 1 && fs::file_size(files[0], error) > 0;
    }, 30000));

    // SIGKILL cannot be caught, so the server has no chance to tidy up and whatever is gone later
    // was removed by the next start.
    server.Process().Signal(SIGKILL);
    // The old process has to be gone before another one takes over the same folder and port.
    server.Process().WaitForExit();
    ServerProcess next;
    ASSERT_TRUE(next.Start({"--folder", folder.string()}));
    // The leftovers are looked for after the new server reports that it is ready, so its sweep has
    // to be done by then.
    ASSERT_TRUE(next.WaitForOutput("Server ready for HTTP connections"));
    EXPECT_TRUE(ListFiles(arriving).empty());
    EXPECT_FALSE(fs::exists(folder / "Sound Files" / ".upload-Ab12Cd"));
    EXPECT_TRUE(fs::exists(folder / "Sound Files" / "kept.wav"));
}

} // namespace
