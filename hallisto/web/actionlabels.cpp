#include "hallisto/web/actionlabels.h"

#include "hallisto/config/configurationdata.h"

#include <charconv>
#include <mutex>

bool ReadDecimal(std::string_view text, int& number)
{
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, number);
    return error == std::errc() && last == end && !text.empty() && text[0] != '-';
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

ApiResultCode ReadPathLabel(const CBaseApiResource& resource, const ApiRequest& request, uint16_t& labelId)
{
    if (request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    labelId = resource.ParseLabelId(request.pathInfo);
    if (labelId == 0xFFFF)
        return API_RESULT_LABEL_NOT_FOUND;
    return request.query.empty() ? API_RESULT_BAD_URL_PARAMETERS : API_RESULT_UNDEFINED;
}
