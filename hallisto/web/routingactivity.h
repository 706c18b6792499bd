#pragma once
// What the activity resources share: the label lists of their URLs checked against the label
// directory, and the activity objects {"ID", "ACTIVE_TALKS", "ACTIVE_LISTENS"} they write.

#include "common/bitset.h"
#include "hallisto/web/baseapiresource.h"

#include <cpprest/json.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class CConfigurationData;
struct LabelInfo;

/**
 * Each label of a "/a,b,c" path list in the order given: `write` for a label of this server that
 * `accept` takes (else its failure code), 25 for an unreadable or unknown label. The last failure
 * when none succeeded, else -1. The caller holds the configuration's exchange lock.
 */
ApiResultCode ForEachListedLabel(const CConfigurationData& configuration, const std::string& pathInfo,
                                 const std::function<ApiResultCode(const LabelInfo&)>& accept,
                                 const std::function<void(const LabelInfo&)>& write);

/** {"ID", "ACTIVE_TALKS", "ACTIVE_LISTENS"}: each list only when some bit is set, `idOf` giving an entry's ID. */
web::json::value ActivityObject(int labelId, const CBitSet& talks, const CBitSet& listens, const std::function<int(int bit)>& idOf);
