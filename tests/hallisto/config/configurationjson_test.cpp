// The JSON form of the configuration sections that the REST API returns: its members against the
// lines of "SystemConfiguration.txt", and where the two forms differ.

#include "hallisto/config/configurationdatafile.h"
#include "support/configurationfixture.h"
#include "support/scopedutc.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using web::json::value;

// Renders one in-memory configuration twice, as the text image and as JSON, so that many
// expectations come from the text itself and not from a second list of values. The derived class
// builds the image and hands it out as lines, as a section or as one string. KeyLines splits
// section lines into keys and values, and FileForm turns a JSON member back into the file's
// spelling for the comparison. Literal JSON strings cover what the two forms do not share, such as
// arrays in place of repeated lines. The last test runs both renderings on one object from two
// threads.
class ProbeFile : public CConfigurationDataFile {
public:
    std::vector<std::string> Lines()
    {
        // The image is built anew on each call, so an edit made to the configuration between two
        // calls shows in the lines.
        BuildImage();
        return ImageLines(GetImage(), GetImageSize());
    }
    std::string Image()
    {
        BuildImage();
        // The size is passed along so that the string takes the whole image and does not stop at a
        // zero byte.
        return std::string(reinterpret_cast<const char*>(GetImage()), GetImageSize());
    }
    std::vector<std::string> Section(std::string_view header) { return SectionLines(Lines(), header); }
};

// Each caller gets an object of its own, so a test may edit its lists without disturbing another.
std::unique_ptr<ProbeFile> MakePopulatedFile()
{
    auto file = std::make_unique<ProbeFile>();
    PopulateConfiguration(*file);
    return file;
}

struct KeyLineParts {
    std::string key;
    std::string value;   // without the quotes of a quoted value
};

/** The key lines of a section: its header and blank lines left out. */
std::vector<KeyLineParts> KeyLines(const std::vector<std::string>& section)
{
    std::vector<KeyLineParts> keys;
    for (const std::string& line : section) {
        // The first "= " splits the line, so a value that contains "= " itself stays in one piece.
        // A line like DIAL_PLAN   = "9*" gives the key DIAL_PLAN and the value 9*.
        const size_t equals = line.find("= ");
        if (line.empty() || line[0] == '[' || equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        // Cuts the padding between key and equals sign. For a key of blanks only, npos + 1 wraps
        // to 0 and the key becomes empty.
        key.erase(key.find_last_not_of(' ') + 1);
        std::string text = line.substr(equals + 2);
        // The length check keeps a value of one single quote from being taken for both an opening
        // and a closing one.
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
            text = text.substr(1, text.size() - 2);
        keys.push_back({key, text});
    }
    return keys;
}

// Names come in the object's own order. cpprest sorts members by name unless an object is told to
// keep the order of insertion, so the order checks below hold only for objects that keep it.
std::vector<std::string> MemberNames(const value& object)
{
    std::vector<std::string> names;
    for (const auto& [name, member] : object.as_object())
        names.push_back(name);
    return names;
}

/** A member's value as the file writes it: strings as they are, numbers as the file formats them. */
std::string FileForm(const value& member)
{
    if (member.is_string())
        return member.as_string();
    // A whole number must be caught before the "%f" branch: 4000 has to give "4000", while 51.5
    // gives "51.500000".
    if (member.is_integer())
        return std::to_string(member.as_number().to_int64());
    if (member.is_double())
        return FormatText("%f", member.as_double());
    // Arrays, objects, booleans and null come out as their JSON text, which then shows in the
    // failure message.
    return member.serialize();
}

/**
 * A settings section in JSON holds the file's keys in the file's order with the file's values;
 * the DIAL_PLAN lines stand as the array "DIAL_PLANS".
 */
void ExpectSettingsMatchTheFile(const value& json, const std::vector<std::string>& section)
{
    std::vector<std::string> fileKeys;
    std::vector<std::string> dialPlans;
    const std::vector<KeyLineParts> lines = KeyLines(section);
    for (const KeyLineParts& line : lines) {
        if (line.key == "DIAL_PLAN") {
            // The array's name is noted at the first DIAL_PLAN line only. Lines A, DIAL_PLAN,
            // DIAL_PLAN, B thus give the expected members A, DIAL_PLANS, B.
            if (dialPlans.empty())
                fileKeys.push_back("DIAL_PLANS");
            dialPlans.push_back(line.value);
            continue;
        }
        fileKeys.push_back(line.key);
        // The assertion leaves this helper when a key is missing, before at() would throw for it;
        // the calling test goes on.
        ASSERT_TRUE(json.has_field(line.key)) << line.key;
        EXPECT_EQ(FileForm(json.at(line.key)), line.value) << line.key;
    }
    // Catches what the loop cannot: a JSON member without a line in the file, and members in
    // another order.
    EXPECT_EQ(MemberNames(json), fileKeys);
    if (dialPlans.empty())
        return;
    const value& array = json.at("DIAL_PLANS");
    ASSERT_TRUE(array.is_array());
    // Equal sizes are required before the loop, which indexes the array by the number of lines.
    // Each element is an object of its own, such as {"DIAL_PLAN":"9*"}.
    ASSERT_EQ(array.size(), dialPlans.size());
    for (size_t n = 0; n < dialPlans.size(); ++n)
        EXPECT_EQ(array.at(n).serialize(), value::object({{"DIAL_PLAN", value::string(dialPlans[n])}}).serialize());
}

value LabelJson(ProbeFile& file, int labelId, bool withRecords = true, bool omitCredentials = false)
{
    // Starts as JSON null and is filled by the writer. An index that is no label is still expected
    // to come back as "{}", so the writer has to make it an object in any case.
    value json;
    file.WriteLabelSection(labelId, json, withRecords, omitCredentials);
    return json;
}

/** Keys of the file's section in their order, each once, leaving out those the JSON form names otherwise. */
std::vector<std::string> FileKeysKeptInJson(const std::vector<std::string>& section)
{
    // SELECTOR and MEMBER lines become array elements and LABEL_ID becomes ID, so a search for
    // these names among the members would fail. A file key that JSON spells differently has to be
    // listed here, or the order check of the panel test breaks.
    static const std::set<std::string> renamed = {
        "LABEL_ID",          "SELECTOR_ASSIGNMENT_RESTRICTION", "SELECTOR",
        "SELECTOR_TALK",     "SELECTOR_LISTEN",                 "SELECTOR_ASSIGNMENTS_TEMPLATE",
        "AUDIO_SETTINGS_TEMPLATE", "CLIENT_OPTIONS_TEMPLATE",   "MEMBER",
    };
    std::vector<std::string> keys;
    // A linear search in the result drops repeated keys and keeps the order of first appearance,
    // which a set would lose.
    for (const KeyLineParts& line : KeyLines(section))
        if (!renamed.count(line.key) && std::find(keys.begin(), keys.end(), line.key) == keys.end())
            keys.push_back(line.key);
    return keys;
}

/** The JSON members that the file also has, in the JSON's order. */
std::vector<std::string> MembersAlsoInFile(const value& json, const std::vector<std::string>& fileKeys)
{
    std::vector<std::string> names;
    for (const std::string& name : MemberNames(json))
        if (std::find(fileKeys.begin(), fileKeys.end(), name) != fileKeys.end())
            names.push_back(name);
    return names;
}

std::string Serialized(const value& json, const char* member)
{
    // "<absent>" is not valid JSON, so a missing member cannot be mistaken for null or for a text,
    // and it shows as a plain mismatch instead of an exception from at().
    return json.has_field(member) ? json.at(member).serialize() : "<absent>";
}

TEST(ConfigurationJsonTest, SettingsSectionsHoldTheFilesKeysAndValues)
{
    ScopedUtc utc;
    for (const bool populated : {false, true}) {
        SCOPED_TRACE(populated ? "populated" : "default");
        auto file = populated ? MakePopulatedFile() : std::make_unique<ProbeFile>();
        value system;
        // The credentials must be kept here: the file has lines for them, and leaving them out
        // would fail the comparison of names.
        file->WriteSystemSettings(system, false);
        ExpectSettingsMatchTheFile(system, file->Section("[SYSTEM_SETTINGS]"));
        value userInterface;
        file->WriteUserInterfaceSettings(userInterface);
        ExpectSettingsMatchTheFile(userInterface, file->Section("[USER_INTERFACE_SETTINGS]"));
    }

    // Numbers stay numbers, and texts with their own form stay texts.
    auto file = MakePopulatedFile();
    value system;
    file->WriteSystemSettings(system, false);
    // FileForm gives 4000 for the number 4000 and for the text "4000" alike, so the loop above
    // cannot tell them apart. The serialized form can, by its quotes.
    EXPECT_EQ(system.at("DIAL_PLAN_TIMEOUT").serialize(), "4000");
    EXPECT_EQ(system.at("IP_PORT_FOR_PRIMARY_SERVER_DATA").serialize(), "1000");
    EXPECT_EQ(system.at("IP_ADDRESS_FOR_PRIMARY_SERVER").serialize(), "\"10.200.0.1\"");
    EXPECT_EQ(system.at("VOICE_ACTIVITY_INDICATION_TEXT_COLOR").serialize(), "\"0xffffff00\"");
    // The parts of the time are joined without zero padding: 2 and 5 give "2:5", not "02:05".
    EXPECT_EQ(system.at("FAILOVER_AUTOMATIC_FAILBACK_TIME").serialize(), "\"2:5\"");
    EXPECT_EQ(system.at("SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD").serialize(), "\"s3cret\"");
}

TEST(ConfigurationJsonTest, OmittingCredentialsLeavesOutTheLoginsOfAdministratorAndClients)
{
    auto file = MakePopulatedFile();
    value system;
    file->WriteSystemSettings(system, true);
    EXPECT_FALSE(system.has_field("SYSTEM_ADMINISTRATOR_LOGIN_NAME"));
    EXPECT_FALSE(system.has_field("SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD"));
    // The first member is an ordinary setting, so no empty placeholder is left where the logins
    // were dropped.
    EXPECT_EQ(MemberNames(system).front(), "AUDIO_MIX_SAMPLE_RATE_IN_HZ");

    const value panel = LabelJson(*file, fixture::kPanel, true, true);
    EXPECT_FALSE(panel.has_field("LOGIN_NAME"));
    EXPECT_FALSE(panel.has_field("LOGIN_PASSWORD"));
    // A member that is no credential stays, which shows that the switch does not drop the client's
    // other data.
    EXPECT_TRUE(panel.has_field("LAST_CONNECT_TIME"));
    // The same panel does have a password, so its absence above comes from the switch and not from
    // an empty record.
    const value withCredentials = LabelJson(*file, fixture::kPanel);
    EXPECT_EQ(Serialized(withCredentials, "LOGIN_PASSWORD"), "\"d1r\"");
}

TEST(ConfigurationJsonTest, PanelWithRecordsOfItsOwn)
{
    ScopedUtc utc;
    auto file = MakePopulatedFile();
    const value json = LabelJson(*file, fixture::kPanel);

    // The file's keys in the file's order; the JSON form adds those equal to the templates.
    const std::vector<std::string> fileKeys = FileKeysKeptInJson(file->Section("[_client.0_]"));
    // One comparison checks two things: each kept file key is present in the JSON, and their order
    // is the same. Members that only the JSON has are filtered out first.
    EXPECT_EQ(MembersAlsoInFile(json, fileKeys), fileKeys);
    EXPECT_EQ(MemberNames(json).front(), "ID");
    EXPECT_EQ(json.at("ID").serialize(), "10000");
    EXPECT_FALSE(json.has_field("LABEL_ID"));
    // The file's one restriction key becomes a member for each restriction that is set; one that
    // is not set is absent, not "OFF".
    EXPECT_EQ(Serialized(json, "NO_LOCAL_ASSIGNMENT_BY_ADMINISTRATOR"), "\"ON\"");
    EXPECT_EQ(Serialized(json, "NO_REMOTE_ASSIGNMENT_BY_ADMINISTRATOR"), "\"ON\"");
    EXPECT_FALSE(json.has_field("NO_LOCAL_ASSIGNMENT_BY_USER"));
    EXPECT_EQ(Serialized(json, "IMAGE"), "\"panel.png\"");
    // The codec is a text although it looks like a number, whereas the gain step below is a
    // number.
    EXPECT_EQ(Serialized(json, "AUDIO_CODEC"), "\"5\"");
    EXPECT_EQ(Serialized(json, "AUDIO_INPUT_LEVEL_GAIN_STEP"), "255");
    EXPECT_EQ(Serialized(json, "GEO_MAPPING_LATITUDE"), "51.5");

    // Elements follow the order of the selector list. Selectors carry ID and alias, and flags
    // appear only when set; layout elements such as ROW_BREAK have nothing but their TYPE. The
    // first element shows a hot key with its modifier as a nested object.
    EXPECT_EQ(Serialized(json, "SELECTORS"),
              R"([{"TYPE":"SELECTOR","ID":10100,"ALIAS":"_pl.0_","LATCH_DISABLE":"ON","IFB_DESTINATION":"ON",)"
              R"("HOT_KEY":{"KEY":"KEY_F1","MODIFIER":"CTRL"}},)"
              R"({"TYPE":"SELECTOR_TALK","ID":10001,"ALIAS":"_client.1_","SPEAKER_DIM":"ON","ALWAYS_ON_VISIBLE":"ON"},)"
              R"({"TYPE":"CALL_NOTIFICATION"},{"TYPE":"SPLIT_SCREEN"},)"
              R"({"TYPE":"SELECTOR_LISTEN","ID":10250,"ALIAS":"_t.3.port.17_","ISO_DESTINATION":"ON",)"
              R"("AUDIO_RX_LEVEL_GAIN_STEP":-2,"ALWAYS_ON_INVISIBLE":"ON"},)"
              R"({"TYPE":"ROW_BREAK"},{"TYPE":"CALL_NOTIFICATION"},)"
              R"({"TYPE":"SELECTOR","ID":10300,"ALIAS":"_d.1.ch.4.key.12_"},)"
              R"({"TYPE":"SPACER"},{"TYPE":"PAGE_BREAK"},)"
              R"({"TYPE":"SELECTOR","ID":10252,"ALIAS":"_t.3.ifbat.5_"}])");
    // Gains are keyed by label ID, not by position in the selector list, and may be negative.
    EXPECT_EQ(Serialized(json, "SELECTOR_VOLUME_GAIN"),
              R"([{"ID":10100,"VOLUME_GAIN":12},{"ID":10001,"VOLUME_GAIN":-18},{"ID":10250,"VOLUME_GAIN":6}])");
    EXPECT_EQ(Serialized(json, "FORCED_LISTEN"), R"([{"ID":10000},{"ID":10009}])");
    EXPECT_EQ(Serialized(json, "BLOCKED_LISTEN"), R"([{"ID":10002}])");
    EXPECT_EQ(Serialized(json, "NEARBY_LISTEN"), R"([{"ID":10001}])");

    // A hot key the table lacks has no member; a layout mode without a name is a null element.
    SelectorAssignments* list = file->GetSelectorAssignmentsBlock(0);
    list->entries[0].hotKey = 0x07;
    // Entry 2 is the first CALL_NOTIFICATION above. A null in its place keeps the later elements
    // at the positions they have in the list.
    list->entries[2].mode = 3;
    const value edited = LabelJson(*file, fixture::kPanel);
    const value& selectors = edited.at("SELECTORS");
    EXPECT_FALSE(selectors.at(0).has_field("HOT_KEY"));
    EXPECT_TRUE(selectors.at(2).is_null());
}

TEST(ConfigurationJsonTest, ClientEqualToTheTemplatesGivesEveryAudioAndOptionKeyButTheSoundFlags)
{
    auto file = MakePopulatedFile();
    const value json = LabelJson(*file, fixture::kPlainPanel);
    // The defaults section names every audio and panel key, up to the first SIP key.
    std::vector<std::string> templateKeys;
    // KeyLineParts holds copies of the strings, so the loop does not depend on the temporary
    // section it was made from.
    for (const KeyLineParts& line : KeyLines(file->Section("[KAMO_CLIENT_DEFAULTS]"))) {
        if (line.key == "SIP_INBOUND_SESSION_ACTIVATION")
            break;
        templateKeys.push_back(line.key);
    }
    // Without this check, a missing section or a SIP key in first place would leave the loop below
    // with nothing to test, and it would pass.
    ASSERT_FALSE(templateKeys.empty());
    for (const std::string& key : templateKeys) {
        // rfind with position 0 tests the prefix only and does not search the rest of the key.
        if (key.rfind("PLAY_", 0) == 0)
            EXPECT_FALSE(json.has_field(key)) << key;
        else
            EXPECT_TRUE(json.has_field(key)) << key;
    }
    // All seven panel buttons, shown or not.
    for (const char* button : {"PARTY_LINE_ASSIGNMENT_BUTTON", "SELECTOR_VOLUME_ADJUSTMENT_BUTTONS", "DIAL_PAD_BUTTON",
                               "SELECTOR_ASSIGNMENT_BUTTON", "REVEAL_HIDDEN_SELECTORS_BUTTON", "GEO_MAPPING_BUTTON",
                               "SELECTOR_RELOCATION_BUTTON"})
        EXPECT_TRUE(json.has_field(button)) << button;
    EXPECT_EQ(Serialized(json, "PARTY_LINE_ASSIGNMENT_BUTTON"), "\"ON\"");
    EXPECT_EQ(Serialized(json, "DIAL_PAD_BUTTON"), "\"OFF\"");
    // The default selector list gives no selector keys.
    for (const char* key : {"SELECTORS", "SELECTORS_PER_ROW", "DEFAULT_SELECTOR_ASSIGNMENTS_TO_LATCH_DISABLE"})
        EXPECT_FALSE(json.has_field(key)) << key;
    EXPECT_EQ(Serialized(json, "IMAGE"), "\"PLQ.png\"");

    // An empty list that differs from the default list is null.
    file->GetSelectorAssignmentsBlock(1)->entryCount = 0;
    EXPECT_EQ(Serialized(LabelJson(*file, fixture::kPlainPanel), "SELECTORS"), "null");
}

TEST(ConfigurationJsonTest, DevicesReferToLabelsByTheirIds)
{
    auto file = MakePopulatedFile();
    const value phone = LabelJson(*file, fixture::kSipPhone);
    // The reference is a number, the label's ID, while the activation text below names its client
    // by alias.
    EXPECT_EQ(Serialized(phone, "ASSOCIATED_FOURWIRE"), "10003");
    EXPECT_EQ(Serialized(phone, "ZEB_ALPHA_FUNCTION_TYPE"), "\"KELVO_IFB\"");
    EXPECT_EQ(Serialized(phone, "ZEB_ALPHA_FUNCTION_INDEX"), "4");
    EXPECT_EQ(Serialized(phone, "IMAGE"), "\"SIP.png\"");
    EXPECT_EQ(Serialized(phone, "SELECTOR_ACTIVATION"), "\"ON_OTHER_CLIENT_DISCONNECT, _client.0_\"");
    EXPECT_EQ(Serialized(phone, "SELECTORS"),
              R"([{"TYPE":"SELECTOR","ID":10000,"ALIAS":"_client.0_"},)"
              R"({"TYPE":"SELECTOR_TALK","ID":10101,"ALIAS":"_pl.1_"}])");
    EXPECT_FALSE(phone.has_field("TEMPLATES"));
    // The SIP keys equal to the SIP template are there too.
    EXPECT_EQ(Serialized(phone, "SIP_SESSION_EXPIRATION_TIME_IN_SECONDS"), "0");
    EXPECT_EQ(Serialized(phone, "DIGIT_TO_SEND_ON_INTERFACE_ACTIVATION"), "\"5\"");

    const value fourWire = LabelJson(*file, fixture::kFourWire);
    // The file's three template keys become one array whose TYPE tells them apart, with
    // CLIENT_OPTIONS_TEMPLATE shortened to OPTIONS.
    EXPECT_EQ(Serialized(fourWire, "TEMPLATES"),
              R"([{"TYPE":"SELECTOR_ASSIGNMENTS","ID":10001},{"TYPE":"AUDIO_SETTINGS","ID":10001},)"
              R"({"TYPE":"OPTIONS","ID":10001}])");
    EXPECT_EQ(Serialized(fourWire, "IMAGE"), "\"KYR.png\"");
    // Activation by voice equals the default in nothing, yet is carried either way.
    EXPECT_EQ(Serialized(fourWire, "SELECTOR_ACTIVATION"), "\"ON_VOICE_ACTIVITY_DETECTION\"");
    EXPECT_EQ(Serialized(LabelJson(*file, fixture::kVideoSource), "IMAGE"), "\"VIDEO.png\"");
}

TEST(ConfigurationJsonTest, PartyLinesAndGroupsListTheirMembersByLabelId)
{
    auto file = MakePopulatedFile();
    const value partyLine = LabelJson(*file, fixture::kPlainPartyLine);
    EXPECT_EQ(MemberNames(partyLine).front(), "ID");
    EXPECT_EQ(Serialized(partyLine, "MEMBERS"), R"([{"ID":10002,"TYPE":"TALK"}])");
    EXPECT_EQ(Serialized(partyLine, "IMAGE"), "\"PL.png\"");

    // Control panels are no members, whatever their lists hold.
    int position = -1;
    // Membership of a party line is derived from the clients' selector lists, so these insertions
    // alone change it. Client 3 appears as 10003 with both modes joined to TALK_LISTEN, while
    // client 9, a control panel, is left out.
    file->InsertSelector(3, position, fixture::kPartyLine, SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN);
    position = -1;
    file->InsertSelector(9, position, fixture::kPartyLine, SELECTOR_MODE_TALK);
    EXPECT_EQ(Serialized(LabelJson(*file, fixture::kPartyLine), "MEMBERS"), R"([{"ID":10003,"TYPE":"TALK_LISTEN"}])");

    const value group = LabelJson(*file, fixture::kFixedGroup);
    EXPECT_EQ(Serialized(group, "MEMBERS"), R"([{"ID":10000},{"ID":10002},{"ID":10009}])");
    EXPECT_EQ(Serialized(group, "IMAGE"), "\"FG.png\"");
    // Without records the member is left out altogether, unlike the empty group below, whose
    // MEMBERS is null.
    EXPECT_FALSE(LabelJson(*file, fixture::kFixedGroup, false).has_field("MEMBERS"));
    const uint8_t none[125] = {};
    file->StoreFixedGroupMembership(1, none, sizeof none);
    EXPECT_EQ(Serialized(LabelJson(*file, fixture::kEmptyFixedGroup), "MEMBERS"), "null");

    // Labels of other systems: no records, default pictures by their kind.
    const value remoteGroup = LabelJson(*file, fixture::kRemoteFixedGroup);
    EXPECT_FALSE(remoteGroup.has_field("MEMBERS"));
    EXPECT_EQ(Serialized(remoteGroup, "IMAGE"), "\"FG.png\"");
    EXPECT_EQ(Serialized(LabelJson(*file, fixture::kMatrixPartyLine), "IMAGE"), "\"PL.png\"");
    EXPECT_EQ(Serialized(LabelJson(*file, fixture::kMatrixPort), "IMAGE"), "\"PLQ.png\"");
    // An index that belongs to no label gives an object without members.
    EXPECT_EQ(LabelJson(*file, kDefaultTemplateIndex).serialize(), "{}");
}

TEST(ConfigurationJsonTest, JsonCallsOnOneThreadLeaveTheFileOfAnotherWhole)
{
    ScopedUtc utc;
    auto file = MakePopulatedFile();
    // The reference image is taken before the second thread starts, so nothing can disturb it.
    const std::string expected = file->Image();
    std::atomic<bool> done{false};
    // JSON is written for as long as images are being built, so that the two renderings overlap.
    // The JSON values are local to each pass, which leaves the file object and the flag as what
    // the threads share.
    std::thread rest([&] {
        while (!done.load()) {
            value json;
            file->WriteLabelSection(fixture::kPanel, json, true, false);
            value system;
            file->WriteSystemSettings(system, false);
        }
    });
    // Whole images are compared byte for byte, so a line that strays in from a JSON call, or one
    // that is lost, shows up.
    for (int n = 0; n < 20; ++n)
        ASSERT_EQ(file->Image(), expected) << "image " << n;
    done.store(true);
    rest.join();
}

}  // namespace
