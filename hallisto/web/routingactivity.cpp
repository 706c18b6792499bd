/*
 * Resolves the labels named in a URL path one after another through the caller's check and writer,
 * and builds the JSON object that lists a label's talks and listens. A bad label is skipped, so
 * one success makes the whole list succeed.
 */
#include "hallisto/web/routingactivity.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/web/actionlabels.h"

using web::json::value;

ApiResultCode ForEachListedLabel(const CConfigurationData& configuration, const std::string& pathInfo,
                                 const std::function<ApiResultCode(const LabelInfo&)>& accept,
                                 const std::function<void(const LabelInfo&)>& write)
{
    ApiResultCode failure = API_RESULT_UNDEFINED;
    bool succeeded = false;
    for (const std::optional<int32_t>& item : ScanPathNumberList(pathInfo)) {
        const LabelInfo* label = item && IsLabelId(*item) ? configuration.GetLabelInfo(*item) : nullptr;
        if (!label) {
            failure = API_RESULT_LABEL_NOT_FOUND;
            continue;
        }
        if (const ApiResultCode refused = accept(*label); refused != API_RESULT_UNDEFINED) {
            failure = refused;
            continue;
        }
        write(*label);
        succeeded = true;
    }
    // If the first of two labels is unknown and the second is written, this gives
    // API_RESULT_UNDEFINED; the stored failure counts only when nothing was written.
    return succeeded ? API_RESULT_UNDEFINED : failure;
}

value ActivityObject(int labelId, const CBitSet& talks, const CBitSet& listens, const std::function<int(int bit)>& idOf)
{
    value object = value::object(true);
    object["ID"] = value::number(labelId);
    const auto list = [&](const char* key, const CBitSet& set) {
        if (set.IsEmpty())
            return;
        value entries = value::array();
        size_t count = 0;
        // Starting at -1 lets bit 0 be found; NextSet moves `bit` on itself.
        for (int16_t bit = -1; set.NextSet(bit) >= 0;) {
            value entry = value::object(true);
            entry["ID"] = value::number(idOf(bit));
            entries[count++] = std::move(entry);
        }
        object[key] = std::move(entries);
    };
    list("ACTIVE_TALKS", talks);
    list("ACTIVE_LISTENS", listens);
    return object;
}
