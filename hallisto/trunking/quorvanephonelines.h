#pragma once
// The phone lines a tally client is told about: SIP devices of this server with a four-wire
// client, at any client index, visited in client-index order; their names and numbers, and the
// levels of both sides of each line as the mixer records them.

#include "hallisto/trunking/quorvanemessages.h"

#include <cstdint>
#include <string>
#include <vector>

struct LabelInfo;
class CConfigurationData;

/** A client label of this server of a SIP device type (100-149) with an ASSOCIATED_FOURWIRE. */
bool IsQuorvanePhoneLine(const LabelInfo& label);

/**
 * EXTERNAL_NAME_LONG when the label names a master-controller function (alpha type not 0xFF and
 * index not 0xFFFF) and that name is not empty; otherwise the label's display name.
 */
std::u16string QuorvanePhoneLineName(const CConfigurationData& configuration, const LabelInfo& label);

/** The line's entry of the descriptions message: its name and its DESCRIPTION as the number. */
PhoneLineDescription DescribeQuorvanePhoneLine(const CConfigurationData& configuration, const LabelInfo& label);

/** f(label) for every phone line, in client-index order. */
template <typename F>
void ForEachQuorvanePhoneLine(const CConfigurationData& configuration, F f);

/** Reads a client's levels over the period (false: armed only, or no fresh value). */
using ClientLevelReader = bool (*)(int client, uint32_t periodMs, float& averageDb, float& peakDb);
/** Whether a client is connected (for a SIP line: its call is up). */
bool IsQuorvaneClientConnected(int client);

/**
 * The phone lines a tally client is told about: the first `limit` in client-index order. `total`
 * receives how many phone lines there are.
 */
std::vector<const LabelInfo*> FirstQuorvanePhoneLines(const CConfigurationData& configuration, size_t limit, size_t& total);

/**
 * One level turn over the first `limit` phone lines: for each whose label is not disabled, the
 * levels of its client and of its four-wire client, each read while that client is connected; a
 * line enters the list when either side gave a fresh value. Returns the number of phone lines.
 */
size_t CollectQuorvanePhoneLineLevels(const CConfigurationData& configuration, uint32_t periodMs, size_t limit,
                                      std::vector<PhoneLineLevels>& lines, ClientLevelReader reader);

#include "hallisto/config/configurationdata.h"

template <typename F>
void ForEachQuorvanePhoneLine(const CConfigurationData& configuration, F f)
{
    for (int labelId = -1; configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0;)
        if (const LabelInfo* label = configuration.GetLabelInfo(labelId); label != nullptr && IsQuorvanePhoneLine(*label))
            f(*label);
}
