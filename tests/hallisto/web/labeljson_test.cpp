// The label JSON reader on an in-memory configuration: every key into its field (read back
// through the JSON writer), the value forms, the selector and member lists, and the check that
// refuses a body before anything of it is stored.

#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/configurationkeywords.h"
#include "hallisto/web/jsonfields.h"
#include "hallisto/web/labeljson.h"
#include "hallisto/web/labelvaluelists.h"
#include "support/configurationfixture.h"
#include "support/tempdir.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace labeljsontest {

namespace {

using web::json::value;
using namespace fixture;

// Most tests here are round trips: Apply sends a body through the reader, and Get or Member reads
// the label back through the writer. List and Label look at the stored records directly, for what
// the written JSON does not show closely enough.
class LabelJsonTest : public ::testing::Test {
protected:
    // Besides the framework's call before each test, the table-driven tests call this themselves
    // at the start of every row. That replaces the configuration, so no row can pass on a value
    // left by an earlier one. The two temporary folders and the files in them stay.
    void SetUp() override
    {
        m_config = std::make_unique<CConfigurationDataFile>();
        PopulateConfiguration(*m_config);
        // The order matters: the sounds folder comes first, the avatars folder second. Ring tones
        // and answer sounds are looked up in the one, images in the other.
        m_folders = {m_sounds.Path(), m_avatars.Path()};
    }

    // Resolves the label id to its object index and category, which the reader needs beside the
    // id. The body must be well-formed JSON, as the parser throws on anything else;
    // API_RESULT_MALFORMED_JSON in these tests is therefore the reader's verdict on the content.
    // API_RESULT_UNDEFINED is the result of an accepted body.
    ApiResultCode Apply(int labelId, const std::string& body)
    {
        LabelAddress address{};
        EXPECT_TRUE(m_config->GetLabelAddress(labelId, address));
        return JsonToLabel(*m_config, labelId, address.objectIndex, address.category, value::parse(body), m_folders);
    }

    value Get(int labelId)
    {
        // The argument keeps members in the order they are written. The serialized texts that
        // tests compare therefore follow the writer's order and not the alphabet.
        value object = value::object(true);
        m_config->WriteLabelSection(labelId, object, true, false);
        return object;
    }

    std::string Member(int labelId, const char* key)
    {
        const value object = Get(labelId);
        return object.has_field(key) ? object.at(key).serialize() : "<none>";
    }

    // Takes a client index, while Label below takes a label id; a client's index is its id less
    // 10000, so 10003 is client 3. Both dereference without a check, so the argument must exist in
    // the fixture. Fetch the reference again after SetUp, which destroys the configuration it came
    // from.
    const SelectorAssignments& List(int client) { return *m_config->GetSelectorAssignmentsBlock(client); }
    const LabelInfo& Label(int labelId) { return *m_config->GetLabelInfo(labelId); }

    std::unique_ptr<CConfigurationDataFile> m_config;
    TempDir m_sounds;
    TempDir m_avatars;
    LabelJsonFolders m_folders;
};

// Both texts are JSON, as they are compared with what Member returns. They differ where the reader
// or writer normalizes: "YES" comes back as "ON", 255 as "0x000000ff", a selector name is cut to
// 20 characters and a short external name to 8. A listen set grows instead of being replaced, so
// sending 10009 alone gives 10000 and 10009.
struct KeyCase {
    int label;
    const char* key;
    const char* json;      // the value sent
    const char* expected;  // what GET then writes; null: the value sent
};

// Each key with a value away from the fixture's, read back through the writer.
const KeyCase kKeyCases[] = {
    {kPanel, "LAST_CONNECT_TIME", R"("2025-06-07 08:09")", nullptr},
    {kPanel, "SELECTOR_NAME", R"("A name longer than twenty")", R"("A name longer than t")"},
    {kPanel, "SELECTOR_NAME_LISTEN_ONLY", R"("LO")", nullptr},
    {kPanel, "EXTERNAL_NAME_LONG", R"("Long")", nullptr},
    {kPanel, "EXTERNAL_NAME_SHORT", R"("123456789")", R"("12345678")"},
    {kPanel, "NO_LOCAL_ASSIGNMENT_BY_USER", R"("ON")", nullptr},
    {kPanel, "NO_REMOTE_ASSIGNMENT_BY_USER", R"("YES")", R"("ON")"},
    {kPanel, "DESCRIPTION", R"("New desk")", nullptr},
    {kPanel, "AUDIO_CODEC", R"("10")", nullptr},
    {kPanel, "AUDIO_ENCODE_SAMPLE_RATE_IN_HZ", "32000", nullptr},
    {kPanel, "HIDE_DISABLED_SELECTORS", R"("ON")", nullptr},
    {kPanel, "HIDE_SELECTOR_LEGENDS", R"("ON")", nullptr},
    {kPanel, "LATCH_DISABLE", R"("1")", R"("ON")"},
    {kPanel, "ALLOW_ANONYMOUS_LOGIN", R"("ON")", nullptr},
    {kPanel, "USE_DOMAIN_AUTHENTICATION", R"("ON")", nullptr},
    {kPanel, "SHOW_SELECTOR_WHEN_OFFLINE", R"("ON")", nullptr},
    {kPanel, "AUDIO_AGC_ENABLE", R"("ON")", nullptr},
    {kPanel, "AUDIO_ECHO_CANCELLATION", R"("ON")", nullptr},
    {kPanel, "AUDIO_ECHO_CANCELLATION_TAIL_LENGTH", "123", nullptr},
    {kPanel, "AUDIO_AGC_THRESHOLD", "-12", nullptr},
    {kPanel, "AUDIO_INPUT_LEVEL_GAIN_STEP", "3", nullptr},
    {kPanel, "AUDIO_OUTPUT_LEVEL_GAIN_STEP", "4", nullptr},
    {kPanel, "SILENCE_SUPPRESSION_TIME_IN_MS", "777", nullptr},
    {kPanel, "AUDIO_VARIABLE_BIT_RATE", R"("ON")", nullptr},
    {kPanel, "AUDIO_JITTER_BUFFER_SIZE_IN_MS", "88", nullptr},
    {kPanel, "AUDIO_JITTER_BUFFER_SIZE_AUTOMATIC", R"("ON")", nullptr},
    {kPanel, "AUDIO_CAPTURE_BUFFER_SIZE_IN_MS", "66", nullptr},
    {kPanel, "AUDIO_PACKET_RESEQUENCER_DEPTH", "9", nullptr},
    {kPanel, "AUDIO_FRAMES_PER_PACKET", "5", nullptr},
    {kPanel, "VOICE_ACTIVITY_DETECTION_TIME_IN_MS", "1234", nullptr},
    {kPanel, "VOICE_ACTIVITY_DETECTION_OFF_DELAY_TIME_IN_MS", "4321", nullptr},
    {kPanel, "CONNECTION_TIMEOUT_IN_MS", "15000", nullptr},
    {kPanel, "SHOW_VOICE_ACTIVITY_INDICATION", R"("ON")", nullptr},
    {kPanel, "SHOW_VOICE_ACTIVITY_INDICATION_ON_LISTENS_ONLY", R"("ON")", nullptr},
    {kPanel, "SPLIT_SELECTOR_CENTER_ZONE", R"("ON")", nullptr},
    {kPanel, "RING_TONE_DISABLE", R"("ON")", nullptr},
    {kPanel, "GEO_MAPPING_DISABLE", R"("ON")", nullptr},
    {kPanel, "GEO_MAPPING_LATITUDE", "47.5", nullptr},
    {kPanel, "GEO_MAPPING_LONGITUDE", "-8.25", nullptr},
    {kPanel, "AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION", R"("ON")", nullptr},
    {kPanel, "PLAY_SELECTOR_ACTIVATION_MESSAGES", R"("ON")", nullptr},
    {kPanel, "PLAY_CLIENT_CONNECTION_SOUNDS", R"("ON")", nullptr},
    {kPanel, "PLAY_BATTERY_STATUS_MESSAGES", R"("ON")", nullptr},
    {kPanel, "AUDIO_ENCRYPTION_METHOD", R"("AES_FIXED_256-BIT_KEY")", nullptr},
    {kPanel, "RESTART_IN_BACKGROUND", R"("ON")", nullptr},
    {kPanel, "ADMINISTRATOR_PRIVELEGES", R"("ON")", nullptr},
    {kPanel, "AUTO_ANSWER_RING_COUNT", "7", nullptr},
    {kPanel, "ALWAYS_RESTORE_TALKS_ON_RECONNECT", R"("ON")", nullptr},
    {kPanel, "ALWAYS_RESTORE_LISTENS_ON_RECONNECT", R"("ON")", nullptr},
    {kPanel, "RESTORE_TALK_TIME_AFTER_DISCONNECT", "31", nullptr},
    {kPanel, "RESTORE_LISTEN_TIME_AFTER_DISCONNECT", "32", nullptr},
    {kPanel, "ACTIVATE_TALK_SELECTOR_ON_CALL_NOTIFICATION", R"("ON")", nullptr},
    {kPanel, "ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION", R"("ON")", nullptr},
    {kPanel, "DEFAULT_SELECTOR_ASSIGNMENTS_TO_LATCH_DISABLE", R"("ON")", nullptr},
    {kPanel, "SELECTORS_PER_ROW", "6", nullptr},
    {kPanel, "AUDIO_ENCODING_COMPLEXITY", "4", nullptr},
    {kPanel, "AUDIO_ENCODING_QUALITY", "6", nullptr},
    {kPanel, "SPEAKER_DIM_REDUCTION_STEP", "2", nullptr},
    {kPanel, "OPERATE_AS_BELTPACK", R"("ON")", nullptr},
    {kPanel, "DISABLE_INTEGRATED_MICROPHONE_AND_SPEAKER", R"("ON")", nullptr},
    {kPanel, "IP_PORT_FOR_RTP_AUDIO", "22049", nullptr},
    {kPanel, "TEMPLATES", R"([{"TYPE":"AUDIO_SETTINGS","ID":10001}])", R"([{"TYPE":"AUDIO_SETTINGS","ID":10001}])"},
    {kPanel, "LABEL_DISABLED", R"("ON")", nullptr},
    {kPanel, "PEMBERLY_PRIVILEGES", R"("DIAGNOSTIC_PRIVILEGES")", nullptr},
    {kPanel, "SELECTOR_TEXT_BACKGROUND_COLOR", "255", R"("0x000000ff")"},
    {kPanel, "PARTY_LINE_ASSIGNMENT_BUTTON", R"("ON")", nullptr},
    {kPanel, "SELECTOR_VOLUME_ADJUSTMENT_BUTTONS", R"("ON")", nullptr},
    {kPanel, "DIAL_PAD_BUTTON", R"("ON")", nullptr},
    {kPanel, "SELECTOR_ASSIGNMENT_BUTTON", R"("ON")", nullptr},
    {kPanel, "REVEAL_HIDDEN_SELECTORS_BUTTON", R"("ON")", nullptr},
    {kPanel, "GEO_MAPPING_BUTTON", R"("ON")", nullptr},
    {kPanel, "SELECTOR_RELOCATION_BUTTON", R"("ON")", nullptr},
    {kPanel, "FORCED_LISTEN", R"([{"ID":10009}])", R"([{"ID":10000},{"ID":10009}])"},
    {kPanel, "BLOCKED_LISTEN", R"([{"ID":10009}])", R"([{"ID":10002},{"ID":10009}])"},
    {kPanel, "NEARBY_LISTEN", R"([{"ID":10009}])", R"([{"ID":10001},{"ID":10009}])"},
    {kSipPhone, "ZEB_ALPHA_FUNCTION_TYPE", R"("KELVO_ISOS")", nullptr},
    {kSipPhone, "ZEB_ALPHA_FUNCTION_INDEX", "9", nullptr},
    {kSipPhone, "ASSOCIATED_FOURWIRE", R"({"ID":10009})", "10009"},
    {kSipPhone, "AUTO_ANSWER_DELAY_TIME_IN_MS", "2500", nullptr},
    {kSipPhone, "SIP_INBOUND_SESSION_ACTIVATION", R"("ON_TALK_SELECTOR_ACTIVATION")", nullptr},
    {kSipPhone, "SIP_INBOUND_SESSION_DEACTIVATION", R"("ON_FORCED_DISCONNECT")", nullptr},
    {kSipPhone, "SIP_OUTBOUND_SESSION_ACTIVATION", R"("ON_REGISTRATION")", nullptr},
    {kSipPhone, "SIP_OUTBOUND_SESSION_DEACTIVATION", R"("ON_TALK_SELECTOR_DEACTIVATION")", nullptr},
    {kSipPhone, "SIP_AUTOMATIC_DIAL_SEQUENCE", R"("12345678901234567890123456789")", R"("1234567890123456789012345")"},
    {kSipPhone, "SIP_SEND_SDP_WITH_INVITE_REQUEST", R"("ON")", nullptr},
    {kSipPhone, "SIP_USE_SDP_FOR_RTP_DESTINATION", R"("ON")", nullptr},
    {kSipPhone, "SIP_USE_PHONE_NUMBER_AS_CALLER_ID", R"("ON")", nullptr},
    {kSipPhone, "VOICE_ACTIVITY_LOGGING", R"("ON")", nullptr},
    {kSipPhone, "SIP_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION", R"("ON")", nullptr},
    {kSipPhone, "SIP_TARGET_USER_NAME", R"("user")", nullptr},
    {kSipPhone, "SIP_TARGET_PRIMARY_HOST", R"("pbx1.example")", nullptr},
    {kSipPhone, "SIP_TARGET_SECONDARY_HOST", R"("pbx2.example")", nullptr},
    {kSipPhone, "IP_ADDRESS_FOR_SIP_SERVER", R"("10.1.2.3")", nullptr},
    {kSipPhone, "IP_PORT_FOR_SIP_SERVER", "5070", nullptr},
    {kSipPhone, "IP_ADDRESS_FOR_STUN_SERVER", R"("10.4.5.6")", nullptr},
    {kSipPhone, "IP_PORT_FOR_STUN_SERVER", "3479", nullptr},
    {kSipPhone, "USE_16KHZ_FOR_G722_TIMESTAMP", R"("ON")", nullptr},
    {kSipPhone, "INTERNAL_SIP_CLIENT_USER_NAME_PREFIX", R"("QX")", R"("Q")"},
    {kSipPhone, "SIP_REGISTRATION_EXPIRATION_TIME_IN_SECONDS", "600", nullptr},
    {kSipPhone, "SIP_SESSION_EXPIRATION_TIME_IN_SECONDS", "1800", nullptr},
    {kSipPhone, "RTP_TIMEOUT_IN_SECONDS", "45", nullptr},
    {kSipPhone, "RTP_KEEP_ALIVE_METHOD", R"("UNKNOWN_RTP_PAYLOAD_TYPE")", nullptr},
    {kSipPhone, "RTP_KEEP_ALIVE_PAYLOAD_TYPE", "99", nullptr},
    {kSipPhone, "SIP_TRANSPORT_PROTOCOL", R"("TCP")", nullptr},
    {kSipPhone, "AUTO_ANSWER_ACCESS_CODE", R"("4711")", nullptr},
    {kSipPhone, "DIGIT_TO_SEND_ON_INTERFACE_ACTIVATION", R"("#")", nullptr},
    {kSipPhone, "DIGIT_TO_SEND_ON_INTERFACE_DEACTIVATION", R"("*")", nullptr},
    {kSipPhone, "SELECTOR_ACTIVATION", R"("ON_DTMF_TONE_DETECTION")", nullptr},
    {kVideoSource, "RTSP_STREAMING_METHOD", R"("RTSP_AND_RTP_OVER_HTTP")", nullptr},
    {kVideoSource, "IP_PORT_FOR_RTSP_AND_RTP_OVER_HTTP", "8554", nullptr},
    {kVideoSource, "RTSP_URI", R"("rtsp://cam/1")", nullptr},
    {kPartyLine, "APPEND_DESCRIPTION_TO_MEMBER_SELECTOR_NAME", R"("OFF")", nullptr},
    {kPartyLine, "PLAY_SELECTOR_ACTIVATION_SOUND", R"("OFF")", nullptr},
    {kFixedGroup, "SHOW_SELECTOR_NAME_OF_TALKING_GROUP_MEMBER", R"("ON")", nullptr},
    {kPartyLine, "SELECTOR_TEXT_FOREGROUND_COLOR", R"("0x00ff0000")", nullptr},
};

TEST_F(LabelJsonTest, EveryKeyReachesItsField)
{
    // Collects the keys that have a test, to be held against the reader's own key table at the
    // end. A key added to the reader without a row here then fails by name.
    std::set<std::string> covered;
    for (const KeyCase& row : kKeyCases) {
        SetUp();
        SCOPED_TRACE(row.key);
        covered.insert(row.key);
        const std::string body = std::string("{\"") + row.key + "\":" + row.json + "}";
        // A refused row ends the whole test, since reading the key back would only report the same
        // failure again.
        ASSERT_EQ(Apply(row.label, body), API_RESULT_UNDEFINED);
        EXPECT_EQ(Member(row.label, row.key), row.expected ? row.expected : row.json);
    }
    // The keys read back another way below.
    for (const char* key : {"IMAGE", "NO_LOCAL_ASSIGNMENT_BY_ADMINISTRATOR", "NO_REMOTE_ASSIGNMENT_BY_ADMINISTRATOR",
                            "PARTY_LINE_OPERATION", "IFB_DESTINATION", "ISO_DESTINATION", "SELECTORS", "MEMBERS",
                            "SELECTOR_VOLUME_GAIN", "RING_TONE_FILE_NAME", "ANSWER_SOUND_FILE_NAME",
                            "ALLOW_MEMBER_ASSIGMENT_TO_MULTIPLE_PARTY_LINES"})
        covered.insert(key);
    // This loop finds reader keys without a test. It cannot notice a key that has gone from the
    // reader, which is why the count is checked as well: 115 rows and the 12 keys listed above
    // make 127.
    for (int n = 0; n < LabelJsonKeyCount(); ++n)
        EXPECT_TRUE(covered.count(LabelJsonKey(n))) << LabelJsonKey(n);
    EXPECT_EQ(LabelJsonKeyCount(), 127);
}

TEST_F(LabelJsonTest, ObjectsHoldAtMostTheMembersGetWrites)
{
    // Whatever GET writes of any kind of label is taken back whole.
    for (int labelId : {kPanel, kSipPhone, kFourWire, kVideoSource, kVideoUri, kPartyLine, kFixedGroup, kRemoteClient}) {
        SCOPED_TRACE(labelId);
        const value object = Get(labelId);
        // The limit has to be at least the largest object the writer produces. When GET gains a
        // key, this line shows whether the limit must grow too, as otherwise clients could not
        // send back what they were given.
        EXPECT_LE(object.size(), kMaxLabelJsonMembers);
        EXPECT_EQ(Apply(labelId, object.serialize()), API_RESULT_UNDEFINED);
    }
    // One member more is refused before any is read; of a repeated key the first counts.
    std::string body = "{";
    // Each filler ends in a comma, so the text is ready for one more member. With the fillers at
    // exactly the limit, SELECTOR_NAME is the one too many.
    for (size_t n = 0; n < kMaxLabelJsonMembers; ++n)
        body += "\"X" + std::to_string(n) + "\":0,";
    EXPECT_EQ(Apply(kPanel, body + R"("SELECTOR_NAME":"Over"})"), API_RESULT_MALFORMED_JSON);
    EXPECT_EQ(Apply(kPanel, R"({"SELECTOR_NAME":"First","SELECTOR_NAME":"Second"})"), API_RESULT_UNDEFINED);
    EXPECT_EQ(Member(kPanel, "SELECTOR_NAME"), R"("First")");
}

// The function works on the raw text, so it has to tell the object's own commas from others. In
// {"a":[1,2,3],"b":{"c":1,"d":2}} only a and b count, which passes a limit of 2 and exceeds 1. An
// array or an empty text has no members and exceeds not even 0.
TEST(LabelBodyTextTest, MembersAreCountedFromTheTextAtTheObjectsOwnLevel)
{
    // The case with x,y and an escaped quote has commas and a brace inside a string. Were the
    // escaped quote taken for the end of the string, the following brace and comma would be read
    // as structure and the count would go wrong.
    const struct {
        const char* text;
        size_t limit;
        bool more;
    } cases[] = {
        {"{}", 0, false},
        {R"( {"a":1})", 0, true},
        {R"({"a":1})", 1, false},
        {R"({"a":[1,2,3],"b":{"c":1,"d":2}})", 2, false},
        {R"({"a":[1,2,3],"b":{"c":1,"d":2}})", 1, true},
        {R"({"a":"x,y,\",}z,","b":1})", 2, false},
        {"[1,2,3]", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HasMoreMembersThan(c.text, c.limit), c.more) << c.text << " " << c.limit;
}

TEST_F(LabelJsonTest, ListsLongerThanWhatTheyNameAreRefused)
{
    // A gain per selector entry, a listen set per client: one element more is refused, whole.
    const struct {
        const char* key;
        const char* element;
        int most;
    } lists[] = {
        {"SELECTOR_VOLUME_GAIN", R"({"ID":10001,"VOLUME_GAIN":6})", kMaxSelectorAssignments},
        {"FORCED_LISTEN", R"({"ID":10001})", kClientCount},
        {"BLOCKED_LISTEN", R"({"ID":10001})", kClientCount},
        {"NEARBY_LISTEN", R"({"ID":10001})", kClientCount},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.key);
        // Grows to exactly the permitted number of elements. The loop starts at 1 because the
        // first element is already there; the refused body then adds one more. The same id is
        // repeated throughout, so it is the number of elements that counts and not the number of
        // different ids.
        std::string elements = list.element;
        for (int n = 1; n < list.most; ++n)
            elements += std::string(",") + list.element;
        const std::string before = Get(kPanel).serialize();
        // The valid SELECTOR_NAME stands ahead of the long list, so the comparison with the
        // earlier state shows that the name was not stored before the list was refused.
        EXPECT_EQ(Apply(kPanel, std::string("{\"SELECTOR_NAME\":\"Z\",\"") + list.key + "\":[" + elements + "," +
                                    list.element + "]}"),
                  API_RESULT_MALFORMED_JSON);
        EXPECT_EQ(Get(kPanel).serialize(), before);
        // The same list without the extra element must pass, which pins the limit from both sides.
        EXPECT_EQ(Apply(kPanel, std::string("{\"") + list.key + "\":[" + elements + "]}"), API_RESULT_UNDEFINED);
    }
}

TEST_F(LabelJsonTest, FlagsTheFixtureSetAreCleared)
{
    // The fixture's panel has these set; "OFF" and other texts clear them, a JSON true is skipped.
    ASSERT_EQ(Apply(kPanel, R"({"NO_LOCAL_ASSIGNMENT_BY_ADMINISTRATOR":"on","NO_REMOTE_ASSIGNMENT_BY_ADMINISTRATOR":"0",
        "IFB_DESTINATION":"TRUE","ISO_DESTINATION":true,"ALLOW_MEMBER_ASSIGMENT_TO_MULTIPLE_PARTY_LINES":"OFF"})"),
              API_RESULT_UNDEFINED);
    const LabelInfo& label = Label(kPanel);
    // Mask 0x05 takes in two bits, one for each of the administrator keys in the body; the
    // remaining bits are not looked at.
    EXPECT_EQ(label.selectorAssignmentRestriction & 0x05, 0);
    EXPECT_EQ(label.optionFlags & LABEL_OPTION_IFB_DESTINATION, 0);
    EXPECT_NE(label.optionFlags & LABEL_OPTION_ISO_DESTINATION, 0);
    EXPECT_EQ(label.optionFlags & LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES, 0);
}

// Both keys end in the same option bit. With ON from one and OFF from the other the bit must
// finish clear, so a caller sending both cannot expect them to be kept apart. The second body
// shows that the bit can also be cleared on a panel.
TEST_F(LabelJsonTest, LaterKeyOfASharedFieldWins)
{
    ASSERT_EQ(Apply(kPartyLine, R"({"PARTY_LINE_OPERATION":"ON","APPEND_DESCRIPTION_TO_MEMBER_SELECTOR_NAME":"OFF"})"),
              API_RESULT_UNDEFINED);
    EXPECT_EQ(Label(kPartyLine).optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION, 0);
    ASSERT_EQ(Apply(kPanel, R"({"PARTY_LINE_OPERATION":"OFF"})"), API_RESULT_UNDEFINED);
    EXPECT_EQ(Label(kPanel).optionFlags & LABEL_OPTION_PARTY_LINE_OPERATION, 0);
}

// Odd values are accepted and brought into range or dropped, not refused. Text is read as far as
// its digits go, so "  7x" gives 7 and "abc" gives 0, and a number may stand where the writer uses
// text: 16711680 is 0x00ff0000. Port 20000 is kept, and so is 22049 in the key table, but 19999
// and 22050 leave no member at all.
TEST_F(LabelJsonTest, ValueForms)
{
    struct Case {
        const char* body;
        const char* key;
        const char* expected;
    } cases[] = {
        {R"({"AUDIO_CODEC":"abc"})", "AUDIO_CODEC", R"("0")"},
        {R"({"AUDIO_CODEC":"  7x"})", "AUDIO_CODEC", R"("7")"},
        {R"({"AUDIO_CODEC":4})", "AUDIO_CODEC", R"("4")"},
        {R"({"SELECTOR_TEXT_FOREGROUND_COLOR":16711680})", "SELECTOR_TEXT_FOREGROUND_COLOR", R"("0x00ff0000")"},
        {R"({"SELECTOR_TEXT_FOREGROUND_COLOR":"blue"})", "SELECTOR_TEXT_FOREGROUND_COLOR", R"("0xffff0000")"},
        {R"({"IP_PORT_FOR_RTP_AUDIO":20000})", "IP_PORT_FOR_RTP_AUDIO", "20000"},
        {R"({"IP_PORT_FOR_RTP_AUDIO":22050})", "IP_PORT_FOR_RTP_AUDIO", "<none>"},
        {R"({"IP_PORT_FOR_RTP_AUDIO":19999})", "IP_PORT_FOR_RTP_AUDIO", "<none>"},
        {R"({"SELECTORS_PER_ROW":"9"})", "SELECTORS_PER_ROW", "6"},
        {R"({"AUDIO_ENCRYPTION_METHOD":"AES"})", "AUDIO_ENCRYPTION_METHOD", R"("AES_FIXED_128-BIT_KEY")"},
        {R"({"TEMPLATES":[{"TYPE":5},{"TYPE":"OPTIONS"}]})", "TEMPLATES", "<none>"},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.body);
        ASSERT_EQ(Apply(kPanel, c.body), API_RESULT_UNDEFINED);
        EXPECT_EQ(Member(kPanel, c.key), c.expected);
    }
}

// Such keys are passed over without an error: both bodies are accepted, and the label must then
// read back exactly as before. The empty SELECTORS array is a sharp case, as on a panel it would
// clear the list.
TEST_F(LabelJsonTest, KeysOutsideTheLabelsKindChangeNothing)
{
    const value panelBefore = Get(kPanel);
    const value lineBefore = Get(kPartyLine);
    // SIP and video options on a panel, client records on a party line, the party line's sound
    // switch (the privileges byte) on a client.
    ASSERT_EQ(Apply(kPanel, R"({"SIP_TARGET_USER_NAME":"x","RTSP_URI":"rtsp://x","PLAY_SELECTOR_ACTIVATION_SOUND":"ON",
        "MEMBERS":[{"ID":10002}]})"), API_RESULT_UNDEFINED);
    ASSERT_EQ(Apply(kPartyLine, R"({"AUDIO_CODEC":3,"HIDE_SELECTOR_LEGENDS":"ON","SELECTORS":[]})"), API_RESULT_UNDEFINED);
    EXPECT_EQ(Get(kPanel).serialize(), panelBefore.serialize());
    EXPECT_EQ(Get(kPartyLine).serialize(), lineBefore.serialize());
}

// The text is split into a kind and a label: "_client.9_" is stored as activation 1 with the label
// id of client 9, and the writer joins the two again. List(3) belongs to the four-wire, client 3.
TEST_F(LabelJsonTest, SelectorActivationOfAnotherClientRoundTrips)
{
    ASSERT_EQ(Apply(kFourWire, R"({"SELECTOR_ACTIVATION":"ON_OTHER_CLIENT_DISCONNECT, _client.9_"})"),
              API_RESULT_UNDEFINED);
    EXPECT_EQ(List(3).selectorActivation, 1);
    EXPECT_EQ(List(3).activationLabel, kHighestPanel);
    EXPECT_EQ(Member(kFourWire, "SELECTOR_ACTIVATION"), R"("ON_OTHER_CLIENT_DISCONNECT, _client.9_")");
    // A party line is no client, so this text cannot be used. As the body before it left 1 and a
    // label, the 0 and -1 below show that the old setting is reset and not merely kept.
    ASSERT_EQ(Apply(kFourWire, R"({"SELECTOR_ACTIVATION":"ON_OTHER_CLIENT_DISCONNECT, _pl.0_"})"), API_RESULT_UNDEFINED);
    EXPECT_EQ(List(3).selectorActivation, 0);
    EXPECT_EQ(List(3).activationLabel, -1);
}

TEST_F(LabelJsonTest, FileNamesMustBePlainNamesOfTheirFolders)
{
    WriteWholeFile(m_avatars.File("face.png"), "png");
    WriteWholeFile(m_sounds.File("ring.wav"), "RIFF");
    WriteWholeFile(m_sounds.File("a-sound-name-over-20.wav"), "RIFF");
    // This file really exists, one level above the sounds folder. The name that points to it below
    // must then be turned down for its path and not because nothing is found there.
    WriteWholeFile(m_sounds.Path() + "/../outside.wav", "RIFF");
    ASSERT_EQ(Apply(kPanel, R"({"IMAGE":"/Avatars/face.png"})"), API_RESULT_UNDEFINED);
    EXPECT_EQ(Member(kPanel, "IMAGE"), R"("face.png")");
    // A name that is not accepted leaves the stored one in place and the body still succeeds. The
    // doubled backslash is a JSON escape, so the reader sees one. The accepted "/Avatars/face.png"
    // above shows that a leading path is not in itself a reason to turn a name down.
    for (const char* body : {R"({"IMAGE":"missing.png"})", R"({"IMAGE":"..\\face.png"})", R"({"IMAGE":"x/.."})"}) {
        ASSERT_EQ(Apply(kPanel, body), API_RESULT_UNDEFINED);
        EXPECT_EQ(Member(kPanel, "IMAGE"), R"("face.png")") << body;
    }
    ASSERT_EQ(Apply(kSipPhone, R"({"RING_TONE_FILE_NAME":"ring.wav","ANSWER_SOUND_FILE_NAME":"ring.wav"})"),
              API_RESULT_UNDEFINED);
    EXPECT_EQ(m_config->GetClientOptionsBlock(2)->sip.ringToneFileName.Get(), u"ring.wav");
    EXPECT_EQ(m_config->GetClientOptionsBlock(2)->sip.answerSoundFileName.Get(), u"ring.wav");
    // Three different reasons: a path out of the folder, a name that exists but has 24 characters,
    // and a file that is not there. In each case ring.wav from the accepted body must survive.
    for (const char* body : {R"({"RING_TONE_FILE_NAME":"../outside.wav"})",
                             R"({"RING_TONE_FILE_NAME":"a-sound-name-over-20.wav"})",
                             R"({"RING_TONE_FILE_NAME":"none.wav"})"}) {
        ASSERT_EQ(Apply(kSipPhone, body), API_RESULT_UNDEFINED);
        EXPECT_EQ(m_config->GetClientOptionsBlock(2)->sip.ringToneFileName.Get(), u"ring.wav") << body;
    }
}

// Nearly every body starts with a valid SELECTOR_NAME followed by something unacceptable. A reader
// that stored members as it met them would leave the name X behind, so the checks have to be
// complete before the first write.
TEST_F(LabelJsonTest, RefusedBodyStoresNothing)
{
    const value panelBefore = Get(kPanel);
    const value lineBefore = Get(kPartyLine);
    const value groupBefore = Get(kFixedGroup);
    std::string manySelectors = R"({"SELECTOR_NAME":"X","SELECTORS":[)";
    // 1101 elements are more than the list takes, as are the 1001 members below. The comma goes
    // before every element but the first, which keeps the array well-formed.
    for (int i = 0; i < 1101; ++i)
        manySelectors += std::string(i ? "," : "") + R"({"TYPE":"SPACER"})";
    manySelectors += "]}";
    std::string manyMembers = R"({"SELECTOR_NAME":"X","MEMBERS":[)";
    for (int i = 0; i < 1001; ++i)
        manyMembers += std::string(i ? "," : "") + R"({"ID":10002})";
    manyMembers += "]}";
    // The faults include month 13, a date without its time, a four-wire given as text instead of
    // an object, a member without an ID, a numeric TYPE, ids that cannot be party-line members,
    // and a bare number among the members.
    const std::pair<int, std::string> refused[] = {
        {kPanel, R"({"SELECTOR_NAME":"X","LAST_CONNECT_TIME":"2025-13-01 00:00"})"},
        {kPanel, R"({"SELECTOR_NAME":"X","LAST_CONNECT_TIME":"2025-01-01"})"},
        {kPanel, R"({"SELECTOR_NAME":"X","ASSOCIATED_FOURWIRE":"10003"})"},
        {kPanel, manySelectors},
        {kPanel, R"(["SELECTOR_NAME"])"},
        {kPartyLine, R"({"SELECTOR_NAME":"X","MEMBERS":[{"ID":10002,"TYPE":"TALK"},{"TYPE":"LISTEN"}]})"},
        {kPartyLine, R"({"SELECTOR_NAME":"X","MEMBERS":[{"ID":10002,"TYPE":2}]})"},
        {kPartyLine, R"({"SELECTOR_NAME":"X","MEMBERS":[{"ID":10101}]})"},
        {kPartyLine, R"({"SELECTOR_NAME":"X","MEMBERS":[{"ID":10200}]})"},
        {kPartyLine, manyMembers},
        {kFixedGroup, R"({"SELECTOR_NAME":"X","MEMBERS":[{"ID":10002},7]})"},
    };
    for (const auto& [label, body] : refused)
        EXPECT_EQ(Apply(label, body), API_RESULT_MALFORMED_JSON) << body.substr(0, 120);
    // One comparison after all the bodies is enough, since a change made by any of them would
    // still show here.
    EXPECT_EQ(Get(kPanel).serialize(), panelBefore.serialize());
    EXPECT_EQ(Get(kPartyLine).serialize(), lineBefore.serialize());
    EXPECT_EQ(Get(kFixedGroup).serialize(), groupBefore.serialize());
}

// The expected form of one list entry. Modifiers and gain are compared after masking, so they hold
// only the low three and the low four bits.
struct StoredEntry {
    int16_t label;
    uint8_t mode;
    uint8_t flags;
    uint8_t hotKey;
    uint8_t modifiers;
    uint8_t gain;
};

struct SelectorCase {
    const char* selectors;
    std::vector<StoredEntry> entries;
    int split;  // -1: as it was
};

// SELECTORS replaces the list, and elements that cannot be used are skipped without refusing the
// body. SELECTOR_TALK is stored as mode 1 and SELECTOR as 3. SPLIT_SCREEN takes no entry but
// records how many come before it: after one talk selector the position is 1, and the next
// selector becomes entry 1.
TEST_F(LabelJsonTest, SelectorElements)
{
    // In the flags case six keys are sent and five bits expected, 0x01+0x04+0x08+0x10+0x20 = 0x3D,
    // with 0x02 clear. In the last case ten elements leave six entries. A numeric
    // ALWAYS_ON_VISIBLE drops the selector that carries it, but not the call notification.
    const SelectorCase cases[] = {
        {"[]", {}, -1},
        {R"([{"TYPE":"SELECTOR_TALK","ID":10003},{"TYPE":"SPLIT_SCREEN"},{"TYPE":"SELECTOR","ID":10004}])",
         {{10003, 1, 0, 0, 0, 0}, {10004, 3, 0, 0, 0, 0}}, 1},
        {R"([{"TYPE":"SELECTOR","ID":-1},{"TYPE":"SELECTOR_LISTEN","ID":-1},{"TYPE":"PAGE_BREAK","ID":5}])",
         {{-1, 2, 0, 0, 0, 0}, {-1, 2, 0, 0, 0, 0}}, 0},
        {R"([{"TYPE":"SELECTOR","ID":10003,"LATCH_DISABLE":"ON","IFB_DESTINATION":"OFF","ISO_DESTINATION":true,
             "SPEAKER_DIM":"ON","ALWAYS_ON_VISIBLE":"ON","ALWAYS_ON_INVISIBLE":"YES"}])",
         {{10003, 3, 0x01 | 0x04 | 0x08 | 0x10 | 0x20, 0, 0, 0}}, -1},
        {R"([{"TYPE":"SELECTOR","ID":10003,"HOT_KEY":{"KEY":"KEY_F1","MODIFIER":"ALT"}},
             {"TYPE":"SELECTOR","ID":10003,"HOT_KEY":{"KEY":"KEY_F1","MODIFIER":"MODIFIER_ALT"}},
             {"TYPE":"SELECTOR","ID":10003,"HOT_KEY":{"KEY":"KEY_F1"}},
             {"TYPE":"SELECTOR","ID":10003,"HOT_KEY":{"KEY":"KEY_NOPE","MODIFIER":"ALT"}},
             {"TYPE":"SELECTOR","ID":10003,"AUDIO_RX_LEVEL_GAIN_STEP":-3},
             {"TYPE":"SELECTOR"},{"ID":10003},{"TYPE":"SELECTOR","ID":10003,"ALWAYS_ON_VISIBLE":1},
             {"TYPE":"SELECTOR","ID":"x"},{"TYPE":"CALL_NOTIFICATION","ALWAYS_ON_VISIBLE":1}])",
         {{10003, 3, 0, 112, 1, 0}, {10003, 3, 0, 112, 0, 0}, {10003, 3, 0, 0, 0, 0}, {10003, 3, 0, 0, 0, 0x0D},
          {0, 3, 0, 0, 0, 0}, {-1, 4, 0, 0, 0, 0}}, -1},
    };
    for (const SelectorCase& c : cases) {
        SetUp();
        SCOPED_TRACE(c.selectors);
        // Read after SetUp, so that it is the fresh fixture's position; a list without a split
        // must leave it alone.
        const int splitBefore = List(0).splitScreenPosition;
        ASSERT_EQ(Apply(kPanel, std::string(R"({"SELECTORS":)") + c.selectors + "}"), API_RESULT_UNDEFINED);
        const SelectorAssignments& list = List(0);
        // Has to stop the row when the count differs, as the loop below indexes the stored entries
        // by the expected number.
        ASSERT_EQ(list.entryCount, static_cast<int16_t>(c.entries.size()));
        EXPECT_EQ(list.splitScreenPosition, c.split < 0 ? splitBefore : c.split);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const SelectorAssignment& e = list.entries[i];
            const StoredEntry& want = c.entries[i];
            EXPECT_EQ(e.label, want.label) << i;
            EXPECT_EQ(e.mode, want.mode) << i;
            EXPECT_EQ(e.flags, want.flags) << i;
            EXPECT_EQ(e.hotKey, want.hotKey) << i;
            // "ALT" is expected as modifier 1, but "MODIFIER_ALT" as 0 with its key 112 still
            // stored: an unknown modifier does not cost the entry its key.
            EXPECT_EQ(e.hotKeyModifiers & 7, want.modifiers) << i;
            // The gain step sits in the low four bits in two's complement, so -3 is 16-3 = 13, or
            // 0x0D.
            EXPECT_EQ(e.receiveGain & 0x0F, want.gain) << i;
        }
    }
}

TEST_F(LabelJsonTest, AppleIosSelectorsKnowOnlyPlayPause)
{
    // Client 1 becomes an Apple iOS panel.
    m_config->SetLabelDeviceType(kPlainPanel, 16);
    ASSERT_EQ(Apply(kPanel, R"({"SELECTORS":[
        {"TYPE":"SELECTOR","ID":10001,"HOT_KEY":{"KEY":"KEY_MEDIA_PLAY_PAUSE","MODIFIER":"ALT"}},
        {"TYPE":"SELECTOR","ID":10001,"HOT_KEY":{"KEY":"KEY_MEDIA_PLAY_PAUSE","MODIFIER":"none"}},
        {"TYPE":"SELECTOR","ID":10001,"HOT_KEY":{"KEY":"KEY_F1","MODIFIER":"none"}}]})"),
              API_RESULT_UNDEFINED);
    const SelectorAssignments& list = List(0);
    ASSERT_EQ(list.entryCount, 3);
    EXPECT_EQ(list.entries[0].hotKey, 179);
    EXPECT_EQ(list.entries[1].hotKey, 179);
    EXPECT_EQ(list.entries[2].hotKey, 0);
}

TEST_F(LabelJsonTest, SelectorVolumeGainsNeedTheSelectorOnTheList)
{
    // Reads a gain back through the writer, as a client would see it. The -999 stands for a label
    // without a gain element and lies far from the gains used here, so a missing one fails the
    // comparison clearly.
    auto gainOf = [this](int label) {
        const value object = Get(kPanel);
        for (const value& gain : object.at("SELECTOR_VOLUME_GAIN").as_array())
            if (gain.at("ID").as_integer() == label)
                return gain.at("VOLUME_GAIN").as_integer();
        return -999;
    };
    // The fixture's gains are taken first because the checks are that these two do not move,
    // whatever their values are.
    const int lineBefore = gainOf(10100);
    const int fourWireBefore = gainOf(10003);
    // 10100 is not on the new list; the element without a gain ends the array.
    ASSERT_EQ(Apply(kPanel, R"({"SELECTORS":[{"TYPE":"SELECTOR","ID":10003},{"TYPE":"SELECTOR","ID":10009}],
        "SELECTOR_VOLUME_GAIN":[{"ID":10009,"VOLUME_GAIN":-13},{"ID":10100,"VOLUME_GAIN":30},{"ID":10003},
                                {"ID":10003,"VOLUME_GAIN":30}]})"),
              API_RESULT_UNDEFINED);
    // 10009 joins the list in the same body, so gains must be applied against the new selectors
    // and not the old ones. The gain is not kept exactly as sent: -13 comes back as -12.
    EXPECT_EQ(gainOf(10009), -12);
    EXPECT_EQ(gainOf(10100), lineBefore);
    EXPECT_EQ(gainOf(10003), fourWireBefore);
}

// An ID may be a full label id or a bare index: 3 is taken as 10003 and 9 as 10009. A member
// without a TYPE becomes TALK_LISTEN, and one whose ID is the text "x" is left out without
// refusing the body. The second body names only 10003, so 10002 must be gone afterwards.
TEST_F(LabelJsonTest, MembersReplaceTheWholeList)
{
    // Party-line members are the clients that are not control panels: 2 (SIP phone) and 3 (four-wire).
    ASSERT_EQ(Apply(kPartyLine, R"({"MEMBERS":[{"ID":10002,"TYPE":"TALK"},{"ID":3},{"ID":"x"}]})"),
              API_RESULT_UNDEFINED);
    EXPECT_EQ(Member(kPartyLine, "MEMBERS"), R"([{"ID":10002,"TYPE":"TALK"},{"ID":10003,"TYPE":"TALK_LISTEN"}])");
    ASSERT_EQ(Apply(kPartyLine, R"({"MEMBERS":[{"ID":10003,"TYPE":"LISTEN"}]})"), API_RESULT_UNDEFINED);
    EXPECT_EQ(Member(kPartyLine, "MEMBERS"), R"([{"ID":10003,"TYPE":"LISTEN"}])");
    ASSERT_EQ(Apply(kFixedGroup, R"({"MEMBERS":[{"ID":10001},{"ID":9},{"ID":"x"}]})"), API_RESULT_UNDEFINED);
    EXPECT_EQ(Member(kFixedGroup, "MEMBERS"), R"([{"ID":10001},{"ID":10009}])");
    ASSERT_EQ(Apply(kFixedGroup, R"({"MEMBERS":[]})"), API_RESULT_UNDEFINED);
    EXPECT_EQ(Member(kFixedGroup, "MEMBERS"), "null");
}

TEST_F(LabelJsonTest, ChangesAreFlaggedAndTemplatesFeedTheirClients)
{
    // Changes are followed through a slot, and the later checks read and clear its flags in one
    // call. It has to be acquired before the body is applied for the change to be found in it.
    const int slot = m_config->AcquireConsoleChangeSlot();
    ASSERT_GE(slot, 0);
    m_config->SetAutosave(true);
    // Takes away any save still pending from the setup, so that the pending save checked later
    // comes from the applied body.
    m_config->TakePendingSave();
    // Client 1 is the options template of client 3.
    m_config->SetClientOptionsTemplate(kPlainPanel, kPlainPanel);
    // One key from the client's options and one from the label itself, as the two are flagged
    // separately: the options by client index, the label by its id less 10000.
    ASSERT_EQ(Apply(kPlainPanel, R"({"HIDE_SELECTOR_LEGENDS":"ON","SELECTOR_NAME":"NEW"})"), API_RESULT_UNDEFINED);
    EXPECT_TRUE(m_config->TestAndClearChange(slot, CHANGE_CLIENT_OPTIONS, 1));
    EXPECT_TRUE(m_config->TestAndClearChange(slot, CHANGE_CLIENT_OPTIONS, 3));
    // The option must also have reached client 3, which was not named in the request; its change
    // flag alone would not prove that.
    EXPECT_EQ(m_config->GetClientOptionsBlock(3)->panel.hideSelectorLegends, 1);
    EXPECT_TRUE(m_config->TestAndClearChange(slot, CHANGE_LABEL, kPlainPanel - 10000));
    EXPECT_TRUE(m_config->IsSavePending());

    // Nothing changed: nothing flagged.
    ASSERT_EQ(Apply(kPlainPanel, R"({"HIDE_SELECTOR_LEGENDS":"ON"})"), API_RESULT_UNDEFINED);
    // These rely on the checks above having cleared the same flags. Were they only read there, the
    // old changes would show again here.
    EXPECT_FALSE(m_config->TestAndClearChange(slot, CHANGE_CLIENT_OPTIONS, 1));
    EXPECT_FALSE(m_config->TestAndClearChange(slot, CHANGE_CLIENT_OPTIONS, 3));
    EXPECT_FALSE(m_config->TestAndClearChange(slot, CHANGE_LABEL, kPlainPanel - 10000));
}

TEST_F(LabelJsonTest, LabelTypeAndValueLists)
{
    value lists = value::object(true);
    WriteGeneralValueLists(lists, {"KAMO_CLIENT_LABEL_TYPE_VERBOSE", "TOLVANIC_LABEL_CATEGORY", "NO_SUCH_LIST"});
    // Three names were asked for; the unknown one adds no member and raises no error.
    EXPECT_EQ(lists.size(), 2u);
    // The list asked for with _VERBOSE is written under the name without it. The suffix only picks
    // the longer texts, so the two forms cannot stand side by side in one object.
    EXPECT_EQ(lists.at("KAMO_CLIENT_LABEL_TYPE").size(), 19u);
    EXPECT_EQ(lists.at("KAMO_CLIENT_LABEL_TYPE").at("PLQ_DESKTOP_PANEL").as_string(),
              "Orvel Control Panel: Windows Desktop");
    EXPECT_EQ(lists.at("TOLVANIC_LABEL_CATEGORY").serialize(),
              R"({"KAMO_CLIENT":"KAMO Client","KAMO_PARTY_LINE":"KAMO Party Line","KAMO_FIXED_GROUP":"KAMO Fixed Group"})");
    value brief = value::object(true);
    WriteLabelTypeList(brief, false);
    EXPECT_EQ(brief.at("KAMO_CLIENT_LABEL_TYPE").at("PLQ_DESKTOP_PANEL").as_string(), "PLQ: Windows Desktop");

    // Joins the keys of an object into one text with a comma after each, so a single comparison
    // covers both which keys there are and their order. The codec keys are text, hence 10 comes
    // before 2.
    auto keys = [](const value& object) {
        std::string text;
        for (const auto& [key, member] : object.as_object())
            text += key + ",";
        return text;
    };
    value codecs = value::object(true);
    WriteLabelValueLists(*m_config, kSipPhone, codecs, {"AUDIO_CODEC"});
    EXPECT_EQ(keys(codecs.at("AUDIO_CODEC")), "1,10,2,3,4,5,6,8,");
    // The device type narrows the lists offered for a label. An Apple iOS panel gets one hot key
    // and one modifier, against 111 hot keys for kPanel below.
    m_config->SetLabelDeviceType(kPlainPanel, 16);
    m_config->SetAudioCodec(1, 4);
    value ios = value::object(true);
    // A name with bars reaches into nested members, here KEY within HOT_KEY within SELECTORS. The
    // result carries the whole name as one flat key and is not nested.
    WriteLabelValueLists(*m_config, kPlainPanel, ios,
                         {"AUDIO_CODEC", "SELECTORS|HOT_KEY|KEY", "SELECTORS|HOT_KEY|MODIFIER"});
    EXPECT_EQ(keys(ios.at("AUDIO_CODEC")), "0,1,4,9,");
    EXPECT_EQ(ios.at("SELECTORS|HOT_KEY|KEY").serialize(), R"({"KEY_MEDIA_PLAY_PAUSE":"Play/Pause Media"})");
    EXPECT_EQ(ios.at("SELECTORS|HOT_KEY|MODIFIER").serialize(), R"({"MODIFIER_NONE":"none"})");
    value full = value::object(true);
    WriteLabelValueLists(*m_config, kPanel, full, {"SELECTORS|HOT_KEY|KEY"});
    EXPECT_EQ(full.at("SELECTORS|HOT_KEY|KEY").size(), 111u);
}

} // namespace

} // namespace labeljsontest
