/*
 * Parses numbers from request URLs and decides which local client a label stands for and whether a
 * session may act on it. ReadDecimal is strict and takes the whole text, while ScanDecimal takes a
 * leading number and ignores the rest.
 */
#include "hallisto/web/actionlabels.h"

#include "hallisto/config/configurationdata.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

bool ReadDecimal(std::string_view text, int& number)
{
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, number);
    // "12a" fails because parsing stops before the end, and a number too large for int fails by
    // its error; the minus test is needed because from_chars accepts that sign.
    return error == std::errc() && last == end && !text.empty() && text[0] != '-';
}

std::optional<int32_t> ScanDecimal(std::string_view text)
{
    // strtoll needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    const char* begin = copy.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    char* end = nullptr;
    const long long number = std::strtoll(begin, &end, 10);
    if (end == begin)
        return std::nullopt;
    // 4294967297 becomes 1; text beyond 64 bits is first clamped by strtoll, so a huge positive
    // number becomes -1.
    return int32_t(uint32_t(static_cast<unsigned long long>(number)));
}

std::vector<std::optional<int32_t>> ScanPathNumberList(std::string_view pathInfo)
{
    std::vector<std::optional<int32_t>> items;
    size_t start = 0;
    while (start < pathInfo.size()) {
        // "/5,x,7" gives 5, empty, 7; a trailing comma adds one empty item.
        items.push_back(ScanDecimal(pathInfo.substr(start + 1)));
        const size_t next = pathInfo.find(',', start + 1);
        if (next == std::string_view::npos)
            break;
        start = next;
    }
    return items;
}

int LocalClientOfLabel(int labelId)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return -1;
    std::lock_guard lock(configuration->GetExchangeLock());
    const LabelInfo* label = configuration->GetLabelInfo(labelId);
    if (!label || !IsLocalClientLabel(*label) || !IsClientIndex(label->labelIndex))
        return -1;
    return label->labelIndex;
}

bool SessionMayActOn(int16_t session, int client)
{
    return !IsClientSession(session) || client == GetSessionClientIndex(session);
}

ApiResultCode ReadPathLabel(const CBaseApiResource& resource, const ApiRequest& request, uint16_t& labelId)
{
    if (request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    labelId = resource.ParseLabelId(request.pathInfo);
    if (labelId == 0xFFFF)
        return API_RESULT_LABEL_NOT_FOUND;
    // API_RESULT_UNDEFINED means the caller may go on with labelId.
    return request.query.empty() ? API_RESULT_BAD_URL_PARAMETERS : API_RESULT_UNDEFINED;
}
