// The configuration file reader: the sections of versions 1 to 4. Before version 5 the list
// sections named the clients, party lines and fixed groups and gave them their object indexes;
// the label sections only carried their contents.

#include "common/debuglog.h"
#include "hallisto/config/configurationfilereader.h"
#include "hallisto/config/configurationfiletext.h"

namespace {

/** A line of "[ClientList]": name "login" "password" "selector name" "listen-only name" type. */
struct ClientListLine {
    std::u16string_view name;
    std::u16string_view fields[4];
    std::u16string_view deviceType;
};

/**
 * The quoted text that follows `from`: at least one character that is not a double quote, the
 * opening quote, at least one character, the closing quote. False when the line breaks off.
 */
bool NextQuotedField(std::u16string_view text, size_t& from, std::u16string_view& field)
{
    const size_t open = text.find(u'"', from);
    if (open == std::u16string_view::npos || open == from)
        return false;
    const size_t close = text.find(u'"', open + 1);
    if (close == open + 1)
        return false;
    field = text.substr(open + 1, close == std::u16string_view::npos ? std::u16string_view::npos : close - open - 1);
    from = close == std::u16string_view::npos ? text.size() : close + 1;
    return close != std::u16string_view::npos;
}

ClientListLine SplitClientListLine(std::u16string_view line)
{
    ClientListLine parts;
    std::u16string_view rest;
    parts.name = FirstToken(line, &rest);
    size_t position = 0;
    for (std::u16string_view& field : parts.fields)
        if (!NextQuotedField(rest, position, field))
            return parts;
    // One character after the last quote, then the device-type word.
    if (position < rest.size())
        parts.deviceType = FirstToken(rest.substr(position + 1));
    return parts;
}

/** Older files wrote a single space for an empty login name, password or listen-only name. */
std::u16string_view UnlessSpace(std::u16string_view text)
{
    return text == u" " ? std::u16string_view() : text;
}

int LocalObjectCapacity(int category)
{
    switch (category) {
    case CATEGORY_CLIENT: return kLocalClientCount;
    case CATEGORY_PARTY_LINE: return kLocalPartyLineCount;
    case CATEGORY_FIXED_GROUP: return kLocalFixedGroupCount;
    default: return 0;
    }
}

/**
 * The identity a list section gives a label of this server; the caller names it. False, and the
 * label unchanged, when another label holds that address (a name listed twice).
 */
bool MakeLocalLabel(CConfigurationData& config, int labelId, int category, int objectIndex)
{
    if (!config.SetLabelAddress(labelId, SYSTEM_TYPE_TOLVANIC, 0, static_cast<uint8_t>(category), static_cast<int16_t>(objectIndex)))
        return false;
    config.SetLabelDeviceType(labelId, 0);
    config.SetLabelDescription(labelId, u"");
    config.SetPartyLineOperation(labelId, false);
    for (int n = 0; n < 4; ++n)
        config.SetLabelAssignmentRestriction(labelId, n, false);
    return true;
}

}  // namespace

void CConfigurationFileReader::ReadSystemSection()
{
    // Each line goes to both readers; each takes the keys it knows.
    const Position header = CurrentPosition();
    ReadSystemSettings();
    MoveTo(header);
    ReadLabelSection(-1, false, {});
}

void CConfigurationFileReader::ReadListSections()
{
    m_listedLabels.clear();
    for (Position position : m_listSections) {
        MoveTo(position);
        const std::u16string_view token = FirstToken(m_line);
        if (token == u"[ClientList]")
            ReadClientList();
        else if (token == u"[PartyLines]")
            ReadLabelList(CATEGORY_PARTY_LINE);
        else if (token == u"[Groups]")
            ReadLabelList(CATEGORY_FIXED_GROUP);
    }
    m_listSections.clear();
}

bool CConfigurationFileReader::ListLabelOnce(int labelId)
{
    if (!m_listedLabels.insert(labelId).second) {
        DebugPrint("***ERROR*** Label ID %d is listed twice ... the first entry stands", labelId);
        return false;
    }
    return true;
}

void CConfigurationFileReader::ReadClientList()
{
    CConfigurationData& config = m_configuration;
    while (ReadNextLine() && !IsHeaderLine()) {
        const ClientListLine line = SplitClientListLine(m_line);
        if (line.name.empty())
            continue;
        const int labelId = FindLabelAlias(line.name);
        if (!IsLabelId(labelId) || !config.GetLabelInfo(labelId))
            continue;
        const int client = config.GetLocalLabelCount(CATEGORY_CLIENT);
        if (client >= LocalObjectCapacity(CATEGORY_CLIENT)) {
            DebugPrint("***ERROR*** Client list holds more than %d clients ... Label: %s", kLocalClientCount, ToNarrow(line.name));
            continue;
        }
        if (!ListLabelOnce(labelId) || !MakeLocalLabel(config, labelId, CATEGORY_CLIENT, client))
            continue;
        config.SetLabelSelectorName(labelId, 1, line.fields[2]);
        config.SetLabelSelectorName(labelId, 2, UnlessSpace(line.fields[3]));
        ResetClientReferences(labelId);
        if (uint8_t deviceType = LabelTypeFromKeyword(line.deviceType); deviceType != kUnknownKeywordCode)
            config.SetLabelDeviceType(labelId, deviceType);
        config.SetClientLoginName(client, UnlessSpace(line.fields[0]));
        config.SetClientLoginPassword(client, UnlessSpace(line.fields[1]));
        config.IncrementLocalLabelCount(CATEGORY_CLIENT);
    }
}

void CConfigurationFileReader::ReadLabelList(int category)
{
    CConfigurationData& config = m_configuration;
    int counted = 0;
    while (ReadNextLine() && !IsHeaderLine()) {
        // name, then at least one character other than a double quote, then "selector name".
        std::u16string_view rest;
        const std::u16string_view name = FirstToken(m_line, &rest);
        size_t position = 0;
        while (position < rest.size() && IsFileWhitespace(rest[position]))
            ++position;
        std::u16string_view selectorName;
        NextQuotedField(rest, position, selectorName);
        if (name.empty() || selectorName.empty())
            continue;
        // An alias below 10000 names a client of this server by index.
        const int labelId = config.NormalizeLabelId(FindLabelAlias(name));
        if (!config.GetLabelInfo(labelId))
            continue;
        if (counted >= LocalObjectCapacity(category)) {
            DebugPrint("***ERROR*** List holds more than %d labels of category %d ... Label: %s", LocalObjectCapacity(category),
                       category, ToNarrow(name));
            continue;
        }
        if (!ListLabelOnce(labelId) || !MakeLocalLabel(config, labelId, category, counted))
            continue;
        config.SetLabelSelectorName(labelId, 1, selectorName);
        config.SetLabelSelectorName(labelId, 2, u"");
        config.IncrementLocalLabelCount(category);
        ++counted;
    }
}

void CConfigurationFileReader::ResetLegacyClientRecords()
{
    // The client defaults of an older file stand for every client; each client's own section,
    // read in pass 2, then sets it apart.
    CConfigurationData& config = m_configuration;
    for (int client = 0; client < kClientCount; ++client) {
        const int labelId = config.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
        uint8_t deviceType;
        if (!config.GetLabelDeviceType(labelId, deviceType))
            continue;
        config.ResetSelectorAssignments(client, false);
        *config.GetAudioSettingsBlock(client) = *config.GetAudioSettingsBlock(kDefaultTemplateIndex);
        config.ResetClientOptionsForDeviceType(client, deviceType);
    }
}
