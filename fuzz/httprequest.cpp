// Feeds arbitrary bytes to the web server's reading of a request as a peer's connection sends
// them: the HTTP parser on the request line, headers and body (with the engine's limits), the
// decoding of the request target, the request road of a resource (admission by the
// "Authorization" header, dispatch, result codes) and the multipart reader of uploads. A crash or
// a sanitizer report is a finding.

#include "hallisto/web/apisession.h"
#include "hallisto/web/baseapiresource.h"
#include "hallisto/web/receivedstringbody.h"
#include "hallisto/web/resourcesapiresource.h"
#include "hallisto/web/webpaths.h"

// Asio under C++20 needs <utility> first.
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

/** GET without a session, other methods at level 0; answers the path info and the body's size. */
class EchoResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod method) const override
    {
        return method == API_METHOD_GET ? kAccessLevelNone : 0;
    }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t) override
    {
        response.Write(request.pathInfo + std::to_string(request.body.size()));
        return ParseLabelId(request.pathInfo) == 0xFFFF ? API_RESULT_LABEL_NOT_FOUND : API_RESULT_OK_TEXT;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool cleared = (ClearApiSessions(), true);
    (void)cleared;
    http::request_parser<ReceivedStringBody> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kDefaultMaxBodyBytes);
    parser.eager(true);
    beast::error_code error;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && !parser.is_done()) {
        const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
        if (error || used == 0)
            break;
        rest.remove_prefix(used);
    }
    if (!parser.is_header_done())
        return 0;
    const auto& message = parser.get();
    ApiRequest request;
    std::string path;
    if (!ParseRequestTarget(std::string_view(message.target().data(), message.target().size()), path, request.query))
        return 0;
    request.method = std::string(message.method_string());
    request.path = "/echo";
    request.pathInfo = path;
    request.clientAddress = "10.0.0.1";
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (parser.is_done())
        request.body = message.body();

    static EchoResource resource;
    ApiResponse response;
    resource.HandleRequest(request, response);

    FormDataFile file;
    FindFormDataFile(request.GetHeader("Content-Type"), request.body, "data", file);
    return 0;
}
