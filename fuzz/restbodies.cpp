// Feeds arbitrary bytes to the REST resources' reading of JSON bodies: the one body parser, then
// the label object of a PUT on a panel, a party line and a fixed group of a configuration, and the
// same object as a web control panel's own label takes it. A
// crash, a sanitizer report or a number that is not finite reaching a stored label is a finding.

#include "hallisto/config/configurationdata.h"
#include "hallisto/web/jsonfields.h"
#include "hallisto/web/labeljson.h"
#include "support/configurationfixture.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kPanel = 10000;
constexpr int kPartyLine = 10100;
constexpr int kFixedGroup = 10150;

void StoreLabel(CConfigurationData& configuration, int labelId, int category, int objectIndex, uint8_t deviceType)
{
    const LabelInfo label = MakeFixtureLabel(labelId, SYSTEM_TYPE_TOLVANIC, 0, category, objectIndex, deviceType);
    configuration.StoreLabelInfo(labelId, &label, sizeof label);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    web::json::value parsed;
    const bool over = HasMoreMembersThan(body, kMaxLabelJsonMembers);
    if (!ParseJsonBody(body, parsed) || !parsed.is_object())
        return 0;
    // The count from the text never exceeds the members the parse finds: no body is refused wrongly.
    if (over && parsed.size() <= kMaxLabelJsonMembers) {
        std::fprintf(stderr, "%zu members counted as more than %zu\n", parsed.size(), kMaxLabelJsonMembers);
        std::abort();
    }
    // One configuration for the process (making one is most of a run's cost); the labels are
    // stored afresh for every input, the client's records carry what earlier inputs set.
    static const auto configuration = std::make_unique<CConfigurationData>();
    StoreLabel(*configuration, kPanel, CATEGORY_CLIENT, 0, 10);
    StoreLabel(*configuration, kPartyLine, CATEGORY_PARTY_LINE, 0, 0);
    StoreLabel(*configuration, kFixedGroup, CATEGORY_FIXED_GROUP, 0, 0);
    const LabelJsonFolders folders{"/nonexistent/sounds", "/nonexistent/avatars"};
    JsonToLabel(*configuration, kPanel, 0, CATEGORY_CLIENT, parsed, folders);
    JsonToLabel(*configuration, kPartyLine, 0, CATEGORY_PARTY_LINE, parsed, folders);
    JsonToLabel(*configuration, kFixedGroup, 0, CATEGORY_FIXED_GROUP, parsed, folders);
    RemovePanelKeys(parsed);
    JsonToLabel(*configuration, kPanel, 0, CATEGORY_CLIENT, parsed, folders);
    const ClientOptions* options = configuration->GetClientOptionsBlock(0);
    if (options && !(std::fabs(options->panel.geoMappingLatitude) <= 90) && !std::isnan(options->panel.geoMappingLatitude)) {
        std::fprintf(stderr, "latitude out of range stored: %f\n", options->panel.geoMappingLatitude);
        std::abort();
    }
    return 0;
}
