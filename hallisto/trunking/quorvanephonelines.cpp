/*
 * Selects the labels that count as phone lines and gathers their texts and levels for the tally
 * messages. FirstQuorvanePhoneLines makes the cut to the limit for levels and descriptions alike,
 * so both cover the same lines. It returns pointers to the configuration's labels, so callers must
 * keep the exchange lock while they use them.
 */
#include "hallisto/trunking/quorvanephonelines.h"

#include "hallisto/core/clients/clientport.h"

namespace {

/** The client index of the line's four-wire client, -1 when it is no client of this server. */
int FourWireClient(const CConfigurationData& configuration, const LabelInfo& line)
{
    // The association is a label ID while ports go by client index, hence the lookup. A result of
    // -1 makes ReadSide report no level.
    const LabelInfo* fourWire = configuration.GetLabelInfo(line.associatedFourWire);
    return fourWire != nullptr && IsLocalClientLabel(*fourWire) ? fourWire->labelIndex : -1;
}

/** Reads one side while its client is connected; false (and -100 dB) otherwise. */
bool ReadSide(int client, uint32_t periodMs, ClientLevelReader reader, float& averageDb, float& peakDb)
{
    // Set first, so that each early return leaves -100 dB behind.
    averageDb = peakDb = kQuorvaneNoLevelDb;
    if (client < 0 || !IsQuorvaneClientConnected(client))
        return false;
    // Read into locals, so values from a failed read do not reach the caller.
    float average = 0, peak = 0;
    if (!reader(client, periodMs, average, peak))
        return false;
    averageDb = average;
    peakDb = peak;
    return true;
}

} // namespace

bool IsQuorvanePhoneLine(const LabelInfo& label)
{
    // The index is later cast to uint16_t, where -1 would turn into client 65535; such labels are
    // kept out here.
    return IsLocalClientLabel(label) && IsSipDeviceType(label.labelType) && label.associatedFourWire != -1 &&
           label.labelIndex >= 0;
}

std::u16string QuorvanePhoneLineName(const CConfigurationData& configuration, const LabelInfo& label)
{
    if (label.alphaFunctionType != 0xFF && uint16_t(label.alphaFunctionIndex) != 0xFFFF && !label.externalNameLong.IsEmpty())
        return label.externalNameLong.Get();
    return configuration.LabelDisplayName(label.labelId, 0, true);
}

PhoneLineDescription DescribeQuorvanePhoneLine(const CConfigurationData& configuration, const LabelInfo& label)
{
    return {uint16_t(label.labelIndex), QuorvanePhoneLineName(configuration, label), label.description.Get()};
}

bool IsQuorvaneClientConnected(int client)
{
    const CClientPort* port = GetClientPort(client);
    return port != nullptr && port->IsConnected();
}

std::vector<const LabelInfo*> FirstQuorvanePhoneLines(const CConfigurationData& configuration, size_t limit, size_t& total)
{
    std::vector<const LabelInfo*> lines;
    total = 0;
    ForEachQuorvanePhoneLine(configuration, [&](const LabelInfo& label) {
        // Counting goes on past the limit: 130 lines with a limit of 100 give 100 pointers and a
        // total of 130.
        if (++total <= limit)
            lines.push_back(&label);
    });
    return lines;
}

size_t CollectQuorvanePhoneLineLevels(const CConfigurationData& configuration, uint32_t periodMs, size_t limit,
                                      std::vector<PhoneLineLevels>& lines, ClientLevelReader reader)
{
    size_t total = 0;
    for (const LabelInfo* label : FirstQuorvanePhoneLines(configuration, limit, total)) {
        // A disabled line still takes one of the places within the limit.
        if (label->flags & LABEL_FLAG_LABEL_DISABLED)
            continue;
        PhoneLineLevels levels;
        levels.phoneLine = uint16_t(label->labelIndex);
        // Both sides are read before the test below; joining the calls with || would skip the
        // four-wire side whenever the line side succeeded.
        const bool line = ReadSide(label->labelIndex, periodMs, reader, levels.lineAverageDb, levels.linePeakDb);
        const bool fourWire = ReadSide(FourWireClient(configuration, *label), periodMs, reader, levels.fourWireAverageDb,
                                       levels.fourWirePeakDb);
        if (line || fourWire)
            lines.push_back(levels);
    }
    return total;
}
