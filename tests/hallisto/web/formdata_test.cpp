// The multipart/form-data reader of uploads and the download kinds of file paths.

#include "hallisto/web/redirectresource.h"
#include "hallisto/web/resourcesapiresource.h"

#include <gtest/gtest.h>

namespace {

TEST(FormDataTest, FindsTheFileOfAField)
{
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
    const std::pair<const char*, ApiResultCode> kinds[] = {
        {"/p.png", API_RESULT_OK_PNG},      {"/P.PNG", API_RESULT_OK_DOWNLOAD}, {"/a.gif", API_RESULT_OK_GIF},
        {"/a.jpg", API_RESULT_OK_JPEG},     {"/a.jpeg", API_RESULT_OK_JPEG},    {"/a.bmp", API_RESULT_OK_BMP},
        {"/7/1/2.png", API_RESULT_OK_PNG},  {"/a.tar.png", API_RESULT_OK_DOWNLOAD}, {"/update", API_RESULT_OK_DOWNLOAD},
        {"/.png", API_RESULT_OK_PNG},
    };
    for (const auto& [path, kind] : kinds)
        EXPECT_EQ(DownloadKind(path), kind) << path;
}

} // namespace
