/*
 * Answers a page request with one file, or with a permanent redirect when it came over plain HTTP
 * while HTTPS is active. HandleGetRequest settles the redirect before it looks at any file, so a
 * redirected path need not exist. Otherwise it joins the path, adds the default page name where
 * needed and lets ResolveDocumentRootFile judge the result; an empty answer there means not found.
 */
#include "hallisto/web/nocacheresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/web/webpaths.h"
#include "hallisto/web/webserverthread.h"

#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

constexpr size_t kMaxLocation = 260;

// The exchange lock is held only while the port is copied; 0 is returned when there is no
// configuration.
uint16_t HttpsPort()
{
    CConfigurationData* data = GetConfigurationData();
    if (!data)
        return 0;
    std::lock_guard lock(data->GetExchangeLock());
    return data->GetSystemOptions().webServerHttpsPort;
}

} // namespace

std::string HttpsLocation(const ApiRequest& request, uint16_t httpsPort)
{
    const std::string_view host = request.GetHeader("Host");
    std::string location = "https://" + std::string(host.substr(0, host.find(':')));
    if (httpsPort != 443)
        location += ":" + std::to_string(httpsPort);
    location += request.path == "/" ? request.pathInfo : request.path + request.pathInfo;
    if (!request.queryString.empty())
        location += "?" + request.queryString;
    if (location.size() > kMaxLocation)
        location.resize(kMaxLocation);
    return location;
}

ApiResultCode CNoCacheResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    if (request.scheme == "http" && GetWebServerThread().IsHttpsActive()) {
        response.AddHeader("Location", HttpsLocation(request, HttpsPort()));
        response.SetStatus(301);
        return API_RESULT_RESPONSE_WRITTEN;
    }
    std::string path = request.path == "/" ? request.pathInfo : request.path + request.pathInfo;
    // An empty path ends up as "/index.html" through this step and the next.
    if (path.empty())
        path = "/";
    if (path.find('.') == std::string::npos)
        path += "index.html";
    // The document root's own rules: no climbing out, links followed only inside the root.
    const std::string file = ResolveDocumentRootFile(m_documentRoot, path);
    if (file.empty()) {
        Log::Detail("ERROR: Unable to open requested file for reading: %s", path);
        return API_RESULT_FILE_NOT_FOUND;
    }
    response.SendFile(file);
    response.AddHeader("Cache-control", "no-store, no-cache, must-revalidate, post-check=0, pre-check=0");
    return API_RESULT_OK_HTML;
}
