/*
 * Linear scans over name/value pairs, where header names match in any ASCII case but query names
 * only exactly.
 */
#include "hallisto/web/apirequest.h"
#include "hallisto/web/apiresponse.h"
#include "hallisto/web/webpaths.h"


namespace {

template <typename Pairs>
std::string_view FindHeader(const Pairs& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (EqualsIgnoringAsciiCase(key, name))
            return value;
    // A header sent with an empty value looks the same as a missing one.
    return {};
}

} // namespace

std::string_view ApiRequest::GetHeader(std::string_view name) const
{
    return FindHeader(headers, name);
}

std::vector<std::string> ApiRequest::GetParameterValues(std::string_view name) const
{
    // Copies, so they outlive the request: a=1&b=2&a=3 gives {"1", "3"} for "a".
    std::vector<std::string> values;
    for (const auto& [key, value] : query)
        if (key == name)
            values.push_back(value);
    return values;
}

const std::string* ApiRequest::GetParameter(std::string_view name) const
{
    // The pointer aims into query and dangles once that changes.
    for (const auto& [key, value] : query)
        if (key == name)
            return &value;
    return nullptr;
}

std::string_view ApiResponse::GetHeader(std::string_view name) const
{
    // A type set through SetContentType is not found here.
    return FindHeader(m_headers, name);
}
