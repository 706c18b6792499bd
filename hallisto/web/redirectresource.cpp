/*
 * Sends files from folders chosen by the registered path of the request. HandleGetRequest checks
 * the shape of the path info, applies the list of permitted names for certificates, and only then
 * resolves the file inside the folder that DownloadFolder gives. DownloadKind finally turns the
 * name, not the file's content, into the result code that stands for the content type.
 */
#include "hallisto/web/redirectresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/web/webpaths.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

/** Certificate files without a private key; the keys and the authority's store stay on the server. */
constexpr std::string_view kPublicCertificateFiles[] = {
    "ca.crt", "server-ca-crt.pem", "server-crt.pem", "server-ss-crt.pem", "server-csr.pem",
};

/** The folder of "Web Resources" that a registered path serves. */
std::string DownloadFolder(const std::string& registered)
{
    if (registered == "/ssl")
        return ProgramFolderPath("SSL Certificates");
    if (registered == "/Updates" || registered == "/updates")
        return ProgramFolderPath("Web Resources/Updates");
    if (registered == "/avatars")
        return ProgramFolderPath("Web Resources/Avatars");
    // The registered path brings its own leading slash, so "/x" would serve "Web Resources/x".
    return ProgramFolderPath("Web Resources" + registered);
}

} // namespace

ApiResultCode DownloadKind(const std::string& pathInfo)
{
    static const std::pair<std::string_view, ApiResultCode> kKinds[] = {
        {"gif", API_RESULT_OK_GIF}, {"png", API_RESULT_OK_PNG},   {"jpeg", API_RESULT_OK_JPEG},
        {"jpg", API_RESULT_OK_JPEG}, {"bmp", API_RESULT_OK_BMP},
    };
    // The search begins behind the leading slash. "/a.png" yields "png", but "/a.b.png" yields
    // "b.png", which matches no entry and is sent as a plain download, as "/a.PNG" is.
    const size_t dot = pathInfo.find('.', 1);
    if (dot == std::string::npos)
        return API_RESULT_OK_DOWNLOAD;
    const std::string_view extension = std::string_view(pathInfo).substr(dot + 1);
    for (const auto& [text, code] : kKinds) {
        if (extension == text)
            return code;
    }
    return API_RESULT_OK_DOWNLOAD;
}

ApiResultCode CRedirectResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    const std::string& info = request.pathInfo;
    // An empty path info or a lone "/" names no file. Two dots in a row are refused anywhere, so a
    // name such as "a..b" is refused too. The length check also permits the substr(1) calls below.
    if (info.size() < 2 || info.find("..", 1) != std::string::npos)
        return API_RESULT_BAD_URL;
    // The whole text after the slash must equal a listed name, so a file in a subfolder is not
    // found either. The answer is the same as for a missing file and does not tell whether the
    // name exists.
    if (request.path == "/ssl" &&
        std::find(std::begin(kPublicCertificateFiles), std::end(kPublicCertificateFiles),
                  std::string_view(info).substr(1)) == std::end(kPublicCertificateFiles))
        return API_RESULT_FILE_NOT_FOUND;
    const std::string file = ResolveDocumentRootFile(DownloadFolder(request.path), info);
    if (file.empty()) {
        Log::Detail("ERROR: Unable to open requested file for reading: %s", info.substr(1));
        return API_RESULT_FILE_NOT_FOUND;
    }
    response.SendFile(file);
    return DownloadKind(info);
}
