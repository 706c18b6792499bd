/*
 * Derives the panels to start from the configuration in two steps: label links become one entry
 * per client, then the configured systems' channels are dealt out to the entries that have a
 * trunk. The results are plain copies, so the configuration is needed only while the first two
 * functions run.
 */
#include "hallisto/trunking/delecmapping.h"

#include "hallisto/config/configurationdata.h"

DelecClientMapping BuildDelecClientMapping(const CConfigurationData& configuration)
{
    DelecClientMapping mapping;
    for (int client = 0; client < kDelecMappedClients; ++client) {
        const LabelInfo* label = configuration.GetLabelInfo(client);
        if (!label || label->associatedFourWire == -1)
            continue;
        // A four-wire client of another kind (the audio of a telephone line, say) is no Delec trunk.
        const LabelInfo* trunkLabel = configuration.GetLabelInfo(label->associatedFourWire);
        const int trunk = configuration.ClientIndexOfLabel(label->associatedFourWire);
        const bool isDelecTrunk = trunkLabel != nullptr && trunkLabel->labelType == kTrunkPortType && trunk >= 0;
        // A trunk of -1 keeps the entry invalid, so the client gets no panel and uses up no
        // channel.
        mapping[client] = {int16_t(isDelecTrunk ? trunk : -1), int16_t(client)};
    }
    return mapping;
}

DelecSystems ReadDelecSystems(const CConfigurationData& configuration)
{
    const SystemOptions& options = configuration.GetSystemOptions();
    DelecSystems systems;
    for (int s = 0; s < kDelecSystems; ++s)
        systems[s] = {options.delecAddress[s], options.delecDataPort[s]};
    return systems;
}

std::vector<DelecPanelPlan> PlanDelecPanels(const DelecSystems& systems, const DelecClientMapping& mapping)
{
    std::vector<DelecPanelPlan> plans;
    // Runs on across systems: with 70 valid entries and systems 0 and 2 configured, system 0
    // serves the first 64 and system 2 the other 6 on its channels 0 to 5.
    size_t entry = 0;
    for (int s = 0; s < kDelecSystems; ++s) {
        if (!systems[s].IsConfigured())
            continue;
        for (int c = 0; c < kDelecChannels; ++c) {
            while (entry < mapping.size() && !mapping[entry].IsValid())
                ++entry;
            if (entry == mapping.size())
                return plans;
            const DelecClientMapEntry& e = mapping[entry++];
            plans.push_back({s, c, e.client, e.trunkClient, systems[s].address, uint16_t(systems[s].basePort + c)});
        }
    }
    return plans;
}
