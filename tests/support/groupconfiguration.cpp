/*
 * Builds the configuration for the group and remote-label editors in memory and writes it as
 * SystemConfiguration.txt in the given folder. Populate stores the labels through Store, then ties
 * clients to party lines and to the fixed group by client index. The label IDs and client indices
 * in the header describe the same objects and have to change together.
 */
#include "support/groupconfiguration.h"

#include "hallisto/config/configurationdatafile.h"
#include "support/configurationfixture.h"

#include <filesystem>
#include <memory>

namespace groupfixture {
namespace {

// Takes the label by value, so the names set here do not reach the caller's copy. The ID to store
// under comes from the label itself.
void Store(CConfigurationData& config, LabelInfo label, const char16_t* name)
{
    label.selectorName.Set(name);
    label.description.Set(std::u16string(name) + u" desk");
    config.StoreLabelInfo(label.labelId, &label, sizeof label);
}

void Populate(CConfigurationData& config)
{
    const struct {
        int labelId;
        uint8_t type;
        const char16_t* name;
    } clients[] = {{kDeskA, 10, u"Desk A"},     {kDeskB, 10, u"Desk B"},     {kWireOne, 50, u"Wire One"},
                   {kWireTwo, 50, u"Wire Two"}, {kWireThree, 50, u"Wire Three"}, {kPhone, 100, u"Phone"},
                   {kTrunk, 53, u"Trunk"}};
    // The client index is the distance from kDeskA: kWireTwo, 10003, becomes client 3, which is
    // kWireTwoClient. The client label IDs must therefore stay in step with the index constants.
    for (const auto& c : clients)
        Store(config, MakeFixtureLabel(c.labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, c.labelId - kDeskA, c.type), c.name);
    config.SetLabelSelectorName(kWireOne, 2, u"Wire One L");
    config.SetAllowMemberAssignmentToMultiplePartyLines(kWireOne, true);

    Store(config, MakeFixtureLabel(kPartyLineA, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 0), u"PL Alpha");
    config.SetSelectorTextColors(kPartyLineA, 0x0000C0, 0xC0FFFF);
    Store(config, MakeFixtureLabel(kPartyLineB, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 1), u"PL Beta");
    Store(config, MakeFixtureLabel(kFixedGroup, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, 0), u"FG One");
    int position = -1;
    config.InsertSelector(kWireOneClient, position, kPartyLineA, SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN);
    // Set again so that the second insert starts from the same -1 as the first.
    position = -1;
    config.InsertSelector(kPhoneClient, position, kPartyLineB, SELECTOR_MODE_LISTEN);
    // Members are given by client index, not label ID: 1 is Desk B, label 10001.
    config.SetFixedGroupMember(0, 1, true);
    config.SetFixedGroupMember(0, kWireTwoClient, true);

    config.SetSystemName(SYSTEM_TYPE_TOLVANIC, 1, u"Far Server");
    // The index 4 is written out because this label ID does not follow the local numbering:
    // kFarDesk - kDeskA would be 300.
    Store(config, MakeFixtureLabel(kFarDesk, SYSTEM_TYPE_TOLVANIC, 1, CATEGORY_CLIENT, 4, 10), u"Far Desk");
    config.SetSystemName(SYSTEM_TYPE_KELVO, 3, u"Studio A");
    LabelInfo port = MakeFixtureLabel(kMatrixPort, SYSTEM_TYPE_KELVO, 3, 0, 17);
    port.optionFlags = LABEL_OPTION_PARTY_LINE_OPERATION;
    // 0x0D is binary 1101, so bits 0, 2 and 3 are set: the restrictions the header lists for this
    // port.
    port.selectorAssignmentRestriction = 0x0D;
    port.externalNameLong.Set(u"STUDIO17");
    Store(config, port, u"Remote Port");
    LabelInfo other = MakeFixtureLabel(kOtherPort, SYSTEM_TYPE_KELVO, 3, 0, 18);
    other.flags = LABEL_FLAG_LATCH_DISABLE;
    Store(config, other, u"Other Port");
}

} // namespace

bool WriteGroupConfiguration(const std::string& folder)
{
    std::filesystem::create_directories(folder);
    auto file = std::make_unique<CConfigurationDataFile>();
    file->SetConfigurationFilePath(folder + "/SystemConfiguration.txt");
    Populate(*file);
    return file->Write() == 0;
}

} // namespace groupfixture
