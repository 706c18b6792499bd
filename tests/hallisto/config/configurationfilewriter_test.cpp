// The content of "SystemConfiguration.txt": the whole file against golden files, its line and
// section layout, and the conditions under which the sections write their keys.

#include "hallisto/config/configurationdatafile.h"
#include "support/configurationfixture.h"
#include "support/scopedutc.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

/** The writer with its image builder and line writer at hand. */
class ProbeFile : public CConfigurationDataFile {
public:
    using CConfigurationDataFile::WriteLine;

    // The image is built anew on each call, so the lines show the configuration as it stands at
    // that moment. GetImage and GetImageSize are read only after BuildImage; a test that looks at
    // the raw bytes must likewise build or write something first.
    std::vector<std::string> Lines()
    {
        BuildImage();
        return ImageLines(GetImage(), GetImageSize());
    }
    std::vector<std::string> Section(std::string_view header) { return SectionLines(Lines(), header); }
};

std::unique_ptr<ProbeFile> MakeFile()
{
    return std::make_unique<ProbeFile>();
}

std::unique_ptr<ProbeFile> MakePopulatedFile()
{
    auto file = MakeFile();
    PopulateConfiguration(*file);
    return file;
}

// Compares whole lines, padding included, so a line with the right key and value but the wrong
// column does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/** Lines of a section that begin with the key followed by its padding or "=". */
std::vector<std::string> KeyLines(const std::vector<std::string>& lines, std::string_view key)
{
    std::vector<std::string> found;
    // The character after the key must be a space or "=", otherwise a search for SELECTOR would
    // also find SELECTORS_PER_ROW. The size check comes before that character is read, so a line
    // holding nothing but the key is passed over.
    for (const std::string& line : lines)
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            (line[key.size()] == ' ' || line[key.size()] == '='))
            found.push_back(line);
    return found;
}

/**
 * Compares the written file with a golden file under tests/hallisto/config/golden; with
 * HALLISTO_UPDATE_GOLDEN set the golden file is written instead.
 */
void ExpectFileMatchesGolden(const std::string& path, const std::string& goldenName)
{
    const std::string goldenPath = TestDataPath("hallisto/config/golden/" + goldenName);
    const std::string written = ReadWholeFile(path);
    // The mere presence of the variable counts, whatever its value. The golden file is read back
    // afterwards, so an update run still goes through the checks below.
    if (std::getenv("HALLISTO_UPDATE_GOLDEN"))
        WriteWholeFile(goldenPath, written);
    const std::string golden = ReadWholeFile(goldenPath);
    // Without this, an empty golden file would match an empty written file. The assertion leaves
    // only this helper; the calling test goes on with its next case.
    ASSERT_FALSE(golden.empty()) << goldenPath;
    if (written == golden)
        return;
    // The bytes are already known to differ here; splitting into lines only serves to name the
    // place.
    const auto writtenLines = ImageLines(reinterpret_cast<const uint8_t*>(written.data()), written.size());
    const auto goldenLines = ImageLines(reinterpret_cast<const uint8_t*>(golden.data()), golden.size());
    for (size_t i = 0; i < std::max(writtenLines.size(), goldenLines.size()); ++i) {
        // When one file is shorter, "<end>" stands in for its missing lines, so the first surplus
        // line of the other is reported as the difference. Only that first difference is reported,
        // since one inserted line would shift those after it.
        const std::string a = i < writtenLines.size() ? writtenLines[i] : "<end>";
        const std::string b = i < goldenLines.size() ? goldenLines[i] : "<end>";
        if (a != b) {
            ADD_FAILURE() << goldenName << " differs at line " << i + 1 << ":\n  written: " << a << "\n  golden:  " << b;
            return;
        }
    }
    ADD_FAILURE() << goldenName << " differs in its bytes (byte-order mark or line ends)";
}

TEST(ConfigurationFileWriterTest, WrittenFilesMatchTheGoldenFiles)
{
    // Held until the test ends, so both files are written under it and the golden text does not
    // depend on the time zone of the machine.
    ScopedUtc utc;
    const std::pair<bool, const char*> cases[] = {{false, "default.txt"}, {true, "populated.txt"}};
    for (const auto& [populated, golden] : cases) {
        // Both cases write the same file name, so each gets a directory of its own and cannot pick
        // up the other's output.
        TempDir dir;
        auto file = populated ? MakePopulatedFile() : MakeFile();
        file->SetConfigurationFilePath(dir.File(kConfigurationFileName));
        ASSERT_EQ(file->Write(), 0) << golden;
        ExpectFileMatchesGolden(dir.File(kConfigurationFileName), golden);
    }
}

TEST(ConfigurationFileWriterTest, EverySectionHasOneBlankLineAfterItsHeaderAndTwoAtItsEnd)
{
    ScopedUtc utc;
    auto file = MakePopulatedFile();
    const auto lines = file->Lines();
    // front() and back() need a line to refer to, so the size is asserted first.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "[FILE_INFORMATION]");
    EXPECT_EQ(lines.back(), "[EOF]");
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), kMaxConfigurationLineChars);
        if (lines[i].empty() || lines[i][0] != '[' || lines[i] == "[EOF]")
            continue;
        // "[EOF]" was skipped above because, as the last line, it has no two lines after it. For
        // the other headers this keeps i + 2 inside the vector; line i + 1 blank and line i + 2
        // not blank then means exactly one blank line.
        ASSERT_LT(i + 2, lines.size());
        EXPECT_TRUE(lines[i + 1].empty()) << lines[i];
        EXPECT_FALSE(lines[i + 2].empty()) << lines[i];
        if (i > 0) {
            ASSERT_GE(i, 3u);
            EXPECT_TRUE(lines[i - 1].empty() && lines[i - 2].empty()) << lines[i];
            EXPECT_FALSE(lines[i - 3].empty()) << lines[i];
        }
    }
    // The image ends with "[EOF]" and CR LF, nothing after.
    const std::string tail(reinterpret_cast<const char*>(file->GetImage()) + file->GetImageSize() - 14, 14);
    // Five characters plus CR and LF are seven UTF-16 units, low byte first, hence 14 bytes. The
    // length is passed explicitly because the text contains zero bytes and would otherwise end
    // after "[".
    EXPECT_EQ(tail, std::string("[\0E\0O\0F\0]\0\r\0\n\0", 14));
}

TEST(ConfigurationFileWriterTest, KeysArePaddedToFiftyColumnsAndLongLinesAreCut)
{
    auto file = MakeFile();
    file->GetSystemOptions().audioMixSampleRate = 48000;
    const auto settings = file->Section("[SYSTEM_SETTINGS]");
    // The key has 27 characters, so 23 spaces bring it to 50 and the "=" follows directly.
    EXPECT_TRUE(Contains(settings, "AUDIO_MIX_SAMPLE_RATE_IN_HZ" + std::string(23, ' ') + "= 48000"));

    // A second file on which BuildImage has not run, so its image holds nothing but the line
    // written next.
    auto probe = MakeFile();
    probe->WriteLine("%s", std::string(600, 'x'));
    // Of the 600 characters 511 remain; CR and LF are added after the cut, and each unit takes two
    // bytes, giving 1026.
    EXPECT_EQ(probe->GetImageSize(), 2 * (511 + 2));
    const auto lines = ImageLines(probe->GetImage(), probe->GetImageSize());
    EXPECT_TRUE(lines.empty());   // no byte-order mark: only the line
}

TEST(ConfigurationFileWriterTest, LabelSectionNamesFollowTheLabelsAddress)
{
    auto file = MakePopulatedFile();
    struct Case {
        int labelId;
        const char* name;
    };
    // Labels of another local system carry its number in front, as in "_v.2.client.5_", while this
    // server's have none. An id that leads to no usable label, negative ones included, still gets
    // a name that shows the id.
    const Case cases[] = {
        {fixture::kPanel, "_client.0_"},
        {0, "_client.0_"},   // a client index of this server
        {5, "_client.5_"},
        {fixture::kPlainPartyLine, "_pl.1_"},
        {fixture::kEmptyFixedGroup, "_group.1_"},
        {fixture::kRemoteClient, "_v.2.client.5_"},
        {fixture::kRemotePartyLine, "_v.2.pl.0_"},
        {fixture::kRemoteFixedGroup, "_v.2.group.1_"},
        {fixture::kMatrixPort, "_t.3.port.17_"},
        {fixture::kMatrixIfbWithAuto, "_t.3.ifbat.5_"},
        {fixture::kDelecKey, "_d.1.ch.4.key.12_"},
        {29999, "_invalid.29999_"},
        {7, "_invalid.7_"},   // a client index without label
        {-1, "_invalid.-1_"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file->LabelSectionName(c.labelId), c.name) << c.labelId;

    LabelInfo route = MakeFixtureLabel(12000, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_ROUTE, 3);
    // The store must be asserted: an id without a label also gives "_invalid.", so a failed store
    // would let the next check pass without testing the route category at all.
    ASSERT_TRUE(file->StoreLabelInfo(12000, &route, sizeof route));
    EXPECT_EQ(file->LabelSectionName(12000), "_invalid.12000_");
}

/** A change to a configuration and what one section then holds. */
struct SectionCase {
    const char* name;
    // Runs on a fresh file before the section is built, so what it sets is what the writer sees.
    std::function<void(CConfigurationData&)> change;
    const char* section;
    std::vector<std::string> present;   // whole lines
    std::vector<std::string> absent;    // keys
};

void ExpectSectionCases(const std::vector<SectionCase>& cases, bool populated)
{
    for (const SectionCase& c : cases) {
        // A new file per case keeps one case's changes out of the next.
        auto file = populated ? MakePopulatedFile() : MakeFile();
        c.change(*file);
        const auto section = file->Section(c.section);
        // A section that is not found would satisfy the whole list of absent keys, so it has to
        // exist before they are checked.
        ASSERT_FALSE(section.empty()) << c.name;
        for (const std::string& line : c.present)
            EXPECT_TRUE(Contains(section, line)) << c.name << ": " << line;
        for (const std::string& key : c.absent)
            EXPECT_TRUE(KeyLines(section, key).empty()) << c.name << ": " << key;
    }
}

TEST(ConfigurationFileWriterTest, SystemSettingsWriteTheirConditionalKeys)
{
    const uint32_t primary = 0x0100C80A;   // 10.200.0.1
    const char* settings = "[SYSTEM_SETTINGS]";
    const std::vector<SectionCase> cases = {
        {"secondary server 0 hides its keys, also with ports set",
         [](CConfigurationData& c) {
             // The port and NAT address are set while the secondary server's own address stays at
             // 0; that address alone decides whether the group of keys is written.
             c.GetSystemOptions().secondaryServerDataPort = 1234;
             c.GetSystemOptions().secondaryServerNatAddress = 0x01020304;
         },
         settings, {},
         {"IP_ADDRESS_FOR_SECONDARY_SERVER", "IP_ADDRESS_OF_NAT_FOR_SECONDARY_SERVER", "IP_PORT_FOR_SECONDARY_SERVER_DATA",
          "IP_PORT_FOR_SECONDARY_SERVER_AUDIO", "IP_PORT_FOR_FAILOVER_DATA"}},
        {"interface addresses fall back to the primary server",
         [=](CConfigurationData& c) { c.SetPrimaryServerIpAddress(primary); },
         settings,
         {KeyLine("IP_ADDRESS_OF_INTERFACE_FOR_FAILOVER", "10.200.0.1"),
          KeyLine("IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TRUNK_MASTER", "10.200.0.1"),
          KeyLine("IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TIF_MASTER", "10.200.0.1")},
         {}},
        {"interface addresses without a primary server are left out",
         [](CConfigurationData&) {},
         settings, {},
         {"IP_ADDRESS_OF_INTERFACE_FOR_FAILOVER", "IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TRUNK_MASTER",
          "IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TIF_MASTER", "DIAL_PLAN", "DIAL_PLAN_TIMEOUT", "IP_ADDRESS_FOR_DELEC_ORATIS_1"}},
        {"empty administrator name and password are a quoted space",
         [](CConfigurationData& c) { c.GetCredentials(-1)->loginName.Clear(); },
         settings,
         {KeyLine("SYSTEM_ADMINISTRATOR_LOGIN_NAME", "\" \""), KeyLine("SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD", "\" \"")},
         {}},
        {"failback type without a word is written as its number",
         [](CConfigurationData& c) { c.SetFailoverAutomaticFailbackType(7); },
         settings,
         {KeyLine("FAILOVER_AUTOMATIC_FAILBACK_TYPE", "7")},
         {}},
    };
    // These cases start from the default configuration. The fallback case and the one after it
    // differ only in whether a primary server address is set.
    ExpectSectionCases(cases, false);
}

TEST(ConfigurationFileWriterTest, SectionsOfOtherServersCarryNoRecordsOfThisServer)
{
    ScopedUtc utc;
    auto file = MakePopulatedFile();
    // This server's client 5 and fixed group 1 have records; the labels with the same object
    // indexes on local system 2 must not show them.
    file->SetClientLoginPassword(5, u"secret5");
    file->SetLastConnectTime(5, fixture::kPanelLastConnectTime);
    file->SetAudioCodec(5, 9);
    // The second argument is the label listened to: id 0 is client 0, which the local section
    // below shows as "_client.0_".
    file->SetForcedListen(5, 0, true);
    file->SetSelectorVolumeGain(5, fixture::kPartyLine, 1);
    const auto lines = file->Lines();
    const auto remote = SectionLines(lines, "[_v.2.client.5_]");
    // The absence checks that follow would pass on an empty result, so the section must be there.
    ASSERT_FALSE(remote.empty());
    for (const char* key : {"LOGIN_NAME", "LOGIN_PASSWORD", "LAST_CONNECT_TIME", "AUDIO_CODEC", "RTSP_URI",
                            "FORCED_LISTEN", "SELECTOR_VOLUME_GAIN", "SELECTOR", "SELECTORS_PER_ROW"})
        EXPECT_TRUE(KeyLines(remote, key).empty()) << key;
    EXPECT_TRUE(Contains(remote, KeyLine("PARTY_LINE_OPERATION", "ON")));   // the label's own flag stays
    // Restrictions on assignment from other systems (bits 2 and 3) are this server's labels' only.
    EXPECT_EQ(KeyLines(remote, "SELECTOR_ASSIGNMENT_RESTRICTION"),
              std::vector<std::string>{KeyLine("SELECTOR_ASSIGNMENT_RESTRICTION", "NO_LOCAL_ASSIGNMENT_BY_ADMINISTRATOR")});
    EXPECT_TRUE(KeyLines(SectionLines(lines, "[_v.2.group.1_]"), "MEMBER").empty());

    // The counterpart for client 5 of this server: its records do appear, so their absence above
    // comes from the label's system and not from setters without effect.
    const auto local = SectionLines(lines, "[_client.5_]");
    EXPECT_TRUE(Contains(local, KeyLine("LOGIN_PASSWORD", "\"secret5\"")));
    EXPECT_TRUE(Contains(local, KeyLine("AUDIO_CODEC", "9")));
    EXPECT_TRUE(Contains(local, KeyLine("FORCED_LISTEN", "_client.0_")));
}

TEST(ConfigurationFileWriterTest, ClientSectionsWriteWhatSetsTheClientApart)
{
    const std::vector<SectionCase> cases = {
        {"a client without last-connect time has no line", [](CConfigurationData&) {}, "[_client.1_]", {},
         {"LAST_CONNECT_TIME", "SELECTOR", "AUDIO_CODEC", "HIDE_DISABLED_SELECTORS", "SELECTORS_PER_ROW"}},
        {"latitude that is not a number is written even where the template's is not either",
         [](CConfigurationData& c) {
             // Index -1 addresses the template that clients are compared with. NaN is unequal even
             // to NaN, so the client's latitude counts as different and is written although both
             // are NaN; the untouched longitude is not.
             c.SetGeoMappingLatitude(-1, std::nan(""));
             c.SetGeoMappingLatitude(1, std::nan(""));
         },
         "[_client.1_]", {KeyLine("GEO_MAPPING_LATITUDE", "nan")}, {"GEO_MAPPING_LONGITUDE"}},
        {"a SIP server address of 0 hides the port",
         [](CConfigurationData& c) {
             // The port is set to 5070, yet address 0 suppresses it along with the address line.
             c.SetSipServerIpAddress(2, 0);
             c.SetSipServerPort(2, 5070);
         },
         "[_client.2_]", {}, {"IP_ADDRESS_FOR_SIP_SERVER", "IP_PORT_FOR_SIP_SERVER"}},
        {"an empty dial sequence is written where the template has one",
         [](CConfigurationData& c) {
             // The template holds "0" and the client an empty sequence. Leaving the line out would
             // lose that difference, so the empty text is written as a pair of quotes.
             c.SetSipAutomaticDialSequence(-1, "0");
             c.SetSipAutomaticDialSequence(2, "");
         },
         "[_client.2_]", {KeyLine("SIP_AUTOMATIC_DIAL_SEQUENCE", "\"\"")}, {}},
        {"a button hidden against the template is written OFF", [](CConfigurationData&) {}, "[_client.9_]",
         {KeyLine("PARTY_LINE_ASSIGNMENT_BUTTON", "OFF")}, {"SELECTOR_VOLUME_ADJUSTMENT_BUTTONS"}},
        {"a stored word without a name is written as its number",
         [](CConfigurationData& c) { c.SetAudioEncryptionMethod(1, 5); }, "[_client.1_]",
         {KeyLine("AUDIO_ENCRYPTION_METHOD", "5")}, {}},
    };
    // These cases start from the populated configuration, so a section holds what the fixture
    // stored plus the change of its case.
    ExpectSectionCases(cases, true);
}

}  // namespace
