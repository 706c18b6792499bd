// The multipart/form-data reader of uploads, the download kinds of file paths and the HTTPS
// locations of pages asked for over HTTP.

#include "hallisto/web/nocacheresource.h"
#include "hallisto/web/redirectresource.h"
#include "hallisto/web/resourcesapiresource.h"

#include <gtest/gtest.h>

namespace {

// The body puts a preamble and a plain field ahead of the file part, so the lookup has to go by
// field name, not by position. Header names and the media type come in differing case, the
// boundary both bare and quoted.
TEST(FormDataTest, FindsTheFileOfAField)
{
    // The length is given because the text holds a NUL: 4+2+13+1+1 = 21 bytes, and the 22nd is the
    // literal's own terminator. The line break and dashes resemble a delimiter but lack the
    // boundary, so they must stay content.
    const std::string content("RIFF\r\n--not-the-end\0\xff", 22);
    const std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
                             "--XyZ\r\ncontent-disposition: form-data; name=\"data\"; filename=\"t.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n" + content + "\r\n--XyZ--\r\n";
    FormDataFile file;
    ASSERT_TRUE(FindFormDataFile("multipart/form-data; boundary=XyZ", body, "data", file));
    EXPECT_EQ(file.fileName, "t.wav");
    EXPECT_EQ(file.content, content);
    ASSERT_TRUE(FindFormDataFile("Multipart/Form-Data; boundary=\"XyZ\"", body, "data", file));
    EXPECT_EQ(file.content, content);

    struct Refused {
        const char* contentType;
        std::string body;
        const char* field;
    };
    // The cut-short body loses the 11 bytes after the content and 19 of the content's 22, so only
    // "RIF" is left and no delimiter ends it.
    const Refused refused[] = {
        {"multipart/form-data; boundary=XyZ", body, "file"},                       // no such field
        {"multipart/form-data; boundary=XyZ", body, "note"},                       // a field without a file
        {"multipart/mixed; boundary=XyZ", body, "data"},                           // not a form
        {"multipart/form-data", body, "data"},                                     // no boundary
        {"multipart/form-data; boundary=XyZ", body.substr(0, body.size() - 30), "data"},  // cut short
        {"multipart/form-data; boundary=Other", body, "data"},
    };
    for (const Refused& r : refused)
        EXPECT_FALSE(FindFormDataFile(r.contentType, r.body, r.field, file)) << r.contentType << " " << r.field;
}

TEST(FormDataTest, DownloadKindsAreCaseSensitive)
{
    // A second dot, as in /a.tar.png, makes a plain download, while a name that is nothing but
    // .png still counts as a PNG.
    const std::pair<const char*, ApiResultCode> kinds[] = {
        {"/p.png", API_RESULT_OK_PNG},      {"/P.PNG", API_RESULT_OK_DOWNLOAD}, {"/a.gif", API_RESULT_OK_GIF},
        {"/a.jpg", API_RESULT_OK_JPEG},     {"/a.jpeg", API_RESULT_OK_JPEG},    {"/a.bmp", API_RESULT_OK_BMP},
        {"/7/1/2.png", API_RESULT_OK_PNG},  {"/a.tar.png", API_RESULT_OK_DOWNLOAD}, {"/update", API_RESULT_OK_DOWNLOAD},
        {"/.png", API_RESULT_OK_PNG},
    };
    for (const auto& [path, kind] : kinds)
        EXPECT_EQ(DownloadKind(path), kind) << path;
}

TEST(FormDataTest, HttpsLocationOfAPage)
{
    struct Case {
        const char* host;
        const char* path;
        const char* pathInfo;
        const char* query;
        uint16_t port;
        const char* location;
    };
    // The port in the host header gives way to the one passed in, and 443 is left out as the HTTPS
    // default. Path "/" with path info "/missing/page" must not give a double slash, and the query
    // stays encoded.
    const Case cases[] = {
        {"host.test:8080", "/index.html", "", "x=1", 8443, "https://host.test:8443/index.html?x=1"},
        {"host.test:8080", "/index.html", "", "x=1", 443, "https://host.test/index.html?x=1"},
        {"host.test", "/ControlPanel/", "", "", 443, "https://host.test/ControlPanel/"},
        {"10.200.0.1:8080", "/", "/missing/page", "a=%20b&c", 8443, "https://10.200.0.1:8443/missing/page?a=%20b&c"},
    };
    for (const Case& c : cases) {
        ApiRequest request;
        request.headers = {{"host", c.host}};
        request.path = c.path;
        request.pathInfo = c.pathInfo;
        request.queryString = c.query;
        EXPECT_EQ(HttpsLocation(request, c.port), c.location);
    }
    // Unclipped, this location would take 8+1+1+400+5 = 415 characters; the result is expected to
    // stop at 260.
    ApiRequest longRequest;
    longRequest.headers = {{"Host", "h"}};
    longRequest.path = "/" + std::string(400, 'a') + ".html";
    EXPECT_EQ(HttpsLocation(longRequest, 443).size(), 260u);
}

} // namespace
