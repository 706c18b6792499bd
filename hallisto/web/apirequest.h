#pragma once
// One HTTP request as the web server hands it to a resource: the method exactly as sent, the path
// split at the registered path of the resource, the query's values in order (a name may repeat),
// the headers, the body and who sent it. The HTTP engine fills it; resources never see the engine.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ApiRequest {
    using NameValues = std::vector<std::pair<std::string, std::string>>;

    /** The method text as sent, case kept ("get" is not "GET"). */
    std::string method;
    /** The registered path that the request reached, e.g. "/api/v1/status/system". */
    std::string path;
    /** What follows the registered path, "" or "/..." (percent-decoded). */
    std::string pathInfo;
    /** "http" or "https". */
    std::string scheme;
    /** The peer's IPv4 address as dotted text. */
    std::string clientAddress;
    /** Header names as sent; looked up without regard to case. */
    NameValues headers;
    /** The query as sent, undecoded, without the '?'. */
    std::string queryString;
    /** Query parameters, decoded, in the order sent. */
    NameValues query;
    std::string body;
    /** For a resource that takes its body as a file: the file holding it (the engine removes it). */
    std::string bodyFile;
    /**
     * Set by the engine: a login that created the session (its index) settles the connection under
     * it before anything of the login is answered, so that no newcomer ends the connection after
     * the acceptance; false when a newcomer took the connection's place before (it is ending).
     */
    std::function<bool(int16_t session)> settleLogin;

    /** The first header of that name (any case); empty when missing. */
    std::string_view GetHeader(std::string_view name) const;
    /** Every value of a query parameter, in order. */
    std::vector<std::string> GetParameterValues(std::string_view name) const;
    /** The first value of a query parameter; null when missing. */
    const std::string* GetParameter(std::string_view name) const;
};
