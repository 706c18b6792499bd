// Feeds arbitrary messages to a trunk-master link's dispatcher, as its task thread would after
// the link header: names, alphas and their CRCs, trunk definitions, allocations, crosspoints and
// tallies, each under the trunking lock as on the link. A crash or a sanitizer report is a finding.

#include "fuzzmessages.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/trunkallocation.h"

#include <cstdint>

namespace {

/** The link with its dispatcher reachable; never registered with a link task. */
class FuzzLink : public CKelvoConnectionHandler {
public:
    FuzzLink() : CKelvoConnectionHandler(0) {}
    using CKelvoConnectionHandler::ProcessMessage;
};

FuzzLink& Link()
{
    static CConfigurationData* configuration = [] {
        auto* c = new CConfigurationData();
        SetConfigurationData(c);
        return c;
    }();
    (void)configuration;
    static FuzzLink link;
    return link;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzLink& link = Link();
    ForEachFuzzMessage(data, size, [&](uint8_t id, const uint8_t* payload, size_t length) { link.ProcessMessage(id, payload, length); });
    return 0;
}
