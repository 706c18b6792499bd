/*
 * Stores and returns a single JSON document, converting between UTF-8 on the wire and UTF-16LE on
 * disk. GET reads the file, decodes it, parses it and sends the parsed value serialized again; PUT
 * runs the same path in reverse, so text that does not parse is neither sent nor stored. Both hold
 * m_fileLock just around the file access, and conversion and parsing happen outside it.
 */
#include "hallisto/web/qgconfigapiresource.h"

#include "common/datafiles.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/web/jsonfields.h"
#include "platform/text.h"

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

constexpr const char* kDocumentName = "QG_Config.json";

// Falls back to the working directory when the program folder is not known.
std::string DocumentFolder()
{
    const std::string folder = GetProgramFolder();
    return folder.empty() ? "." : folder;
}

/** The file's bytes: the byte-order mark, then the text as UTF-16LE. */
std::string EncodeDocument(const std::string& utf8)
{
    // The low byte of each unit goes first whatever the byte order of the machine: "{}" becomes FF
    // FE 7B 00 7D 00, six bytes.
    const std::u16string text = Utf8ToUtf16(utf8);
    std::string bytes = "\xFF\xFE";
    bytes.reserve(2 + 2 * text.size());
    for (char16_t unit : text) {
        bytes += char(unit & 0xFF);
        bytes += char(unit >> 8);
    }
    return bytes;
}

/** The text after the first UTF-16 unit (the byte-order mark), as UTF-8. */
std::string DecodeDocument(const std::string& bytes)
{
    // Starts at byte 2 without looking at the mark and ignores an odd last byte. A file of fewer
    // than four bytes gives an empty text.
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
    return Utf16ToUtf8(text);
}

} // namespace

CQgConfigApiResource::CQgConfigApiResource() = default;

ApiResultCode CQgConfigApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    std::string bytes;
    bool read = false;
    {
        std::lock_guard lock(m_fileLock);
        read = ReadDataFile(kDocumentName, DocumentFolder(), kMaxQgDocumentBytes, bytes);
    }
    if (!read) {
        Log::Detail("ERROR: Unable to open configuration file for reading: %s", ProgramFolderPath(kDocumentName));
        return API_RESULT_UNDEFINED;
    }
    value document;
    if (!ParseJsonBody(DecodeDocument(bytes), document))
        return API_RESULT_MALFORMED_JSON;
    response.Write(document.serialize());
    return API_RESULT_OK_JSON;
}

ApiResultCode CQgConfigApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&, int16_t)
{
    value document;
    if (!ParseJsonBody(request.body, document))
        return API_RESULT_MALFORMED_JSON;
    const std::string bytes = EncodeDocument(document.serialize());
    // The limit applies to the encoded bytes, not to the body received: 600,000 ASCII characters
    // make 1,200,002 bytes and are refused, although the body itself is below 1 MiB. At most
    // 524,287 UTF-16 units fit beside the mark.
    if (bytes.size() > kMaxQgDocumentBytes) {
        Log::Detail("CQgConfigApiResource::HandlePutRequest: document of %d bytes refused", int(bytes.size()));
        return API_RESULT_MALFORMED_JSON;
    }
    std::lock_guard lock(m_fileLock);
    if (!WriteDataFile(kDocumentName, DocumentFolder(), bytes)) {
        Log::Detail("ERROR: Unable to open configuration file for reading: %s", ProgramFolderPath(kDocumentName));
        return 255;
    }
    return API_RESULT_NO_CONTENT;
}
