/*
 * Builds a small configuration in memory, writes it as SystemConfiguration.txt in a folder, and
 * reads such a file back as an object or as plain text. WriteEditorConfiguration and
 * ReadConfiguration build the same path, so a folder filled by one can be loaded by the other.
 * FileText does not load a configuration object but decodes the bytes on disk, so it shows what
 * was really written.
 */
#include "support/editorconfiguration.h"

#include "support/configurationfixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace editorfixture {
namespace {

// The label is stored under its label ID, but the login name and password go by client index, so
// both must name the same client: 10002 goes with 2. The description is derived from the name, as
// "Phone" gives "Phone desk".
void AddClient(CConfigurationData& config, int labelId, int client, uint8_t type, const char16_t* name,
                      const char16_t* login, const char16_t* password, uint8_t privileges = 0)
{
    LabelInfo label = MakeFixtureLabel(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, type);
    label.selectorName.Set(name);
    label.description.Set(std::u16string(name) + u" desk");
    label.privileges = privileges;
    config.StoreLabelInfo(labelId, &label, sizeof label);
    config.SetClientLoginName(client, login);
    config.SetClientLoginPassword(client, password);
}

void Populate(CConfigurationData& config)
{
    AddClient(config, kPanel, 0, 10, u"Panel A", u"panela", u"pa1");
    AddClient(config, kPnlB3, 1, 20, u"PNL B3", u"pnlb3", u"b3");
    AddClient(config, kPhone, 2, 100, u"Phone", u"phone", u"ph");
    AddClient(config, kFourWire, 3, 50, u"Four Wire", u"fourwire", u"fw");
    config.SetLabelSelectorName(kFourWire, 2, u"FW Listen");
    AddClient(config, kDiagnostic, 4, 10, u"Diag", u"diag", u"dg", 3);
    AddClient(config, kOperator, 5, 10, u"Operator", u"operator", u"op", 2);
    LabelInfo partyLine = MakeFixtureLabel(kPartyLine, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 0);
    partyLine.selectorName.Set(u"PL One");
    config.StoreLabelInfo(kPartyLine, &partyLine, sizeof partyLine);
    config.SetSystemName(SYSTEM_TYPE_KELVO, 3, u"Studio A");
    // System 3 is the one named just above, which places port 17 under "Studio A".
    LabelInfo port = MakeFixtureLabel(kMatrixPort, SYSTEM_TYPE_KELVO, 3, 0, 17);
    port.selectorName.Set(u"Remote Port");
    config.StoreLabelInfo(kMatrixPort, &port, sizeof port);

    // Client 0 has records of its own and follows the PNL-B3's selector list: a duplicate carries both.
    config.SetSelectorAssignmentsTemplate(kPanel, int16_t(kPnlB3));
    config.SetConnectionTimeout(0, 3700);
    config.SetAudioCodec(0, 2);
    SelectorAssignments list{};
    // Starts from the client's present block, so that header fields not set below keep their
    // values.
    std::memcpy(&list, config.GetSelectorAssignmentsBlock(0), sizeof list);
    list.entryCount = 2;
    list.entries[0] = {int16_t(kPartyLine), 3, 0, 0x79, 0x06, 0, {}};
    list.entries[1] = {int16_t(kPhone), 1, 0, 0, 0, 0, {}};
    // The size passed is that for two entries and has to agree with entryCount; change both when
    // an entry is added.
    config.StoreSelectorAssignments(0, &list, SelectorAssignmentsSize(2), false);
}

} // namespace

bool WriteEditorConfiguration(const std::string& folder)
{
    // Creates missing parent folders too, and leaves an existing folder as it is.
    std::filesystem::create_directories(folder);
    auto file = std::make_unique<CConfigurationDataFile>();
    file->SetConfigurationFilePath(folder + "/SystemConfiguration.txt");
    Populate(*file);
    return file->Write() == 0;
}

std::unique_ptr<CConfigurationDataFile> ReadConfiguration(const std::string& folder)
{
    auto file = std::make_unique<CConfigurationDataFile>();
    file->SetConfigurationFilePath(folder + "/SystemConfiguration.txt");
    if (file->Read() != 0)
        return nullptr;
    return file;
}

std::string FileText(const std::string& path)
{
    // Binary mode hands the bytes to ImageLines unchanged, byte-order mark included. A file that
    // cannot be opened leaves the image empty, so the result is an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string image = bytes.str();
    std::string text;
    for (const std::string& line : ImageLines(reinterpret_cast<const uint8_t*>(image.data()), image.size()))
        text += line + "\n";
    return text;
}

} // namespace editorfixture
