/*
 * Feeds small label files through ReadFileText into a fresh configuration and compares the records
 * that come out. The helpers build the text: Client and PartyLine make one section each, Concat
 * strings sections together, and File puts them between the file information and the end mark.
 * Many sections name labels that only a later section defines, so references must resolve whatever
 * the order of the sections. Within a section order does count: LABEL_INDEX picks the record that
 * the following keys fill, and LABEL_TYPE starts it afresh. Packed fields are taken out through
 * Copy before they are compared.
 */
#include "hallisto/config/configurationfilereader.h"

#include "readerfiles.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"
#include "testconfiguration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace {

using LinesList = std::vector<std::string>;

// Each line ends in CR LF, the last one too, so joined blocks can follow one another without
// running two lines together. An empty list gives an empty text.
std::string Join(const LinesList& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

/** A version-5 file: the file information, then the given sections. */
std::string File(const LinesList& sections)
{
    return Join({"[FILE_INFORMATION]", "FILE_VERSION = 5"}) + Join(sections) + Join({"[EOF]"});
}

/** A client section of this server; its key lines follow LABEL_TYPE, as the writer orders them. */
LinesList Client(int client, const char* deviceType, const LinesList& keys = {})
{
    // Label ids are derived from the index, 10000 + client, so the tests can name them as numbers:
    // client 1 is label 10001. No SYSTEM_TYPE or SYSTEM_INDEX is written, which makes the label
    // one of this server.
    LinesList lines = {"[_client." + std::to_string(client) + "_]", "LABEL_ID = " + std::to_string(10000 + client),
                       "LABEL_CATEGORY = KAMO_CLIENT", "LABEL_INDEX = " + std::to_string(client),
                       std::string("LABEL_TYPE = ") + deviceType};
    // The extra keys must come after LABEL_TYPE: that line sets the client up from the defaults,
    // and keys ahead of it would be lost.
    lines.insert(lines.end(), keys.begin(), keys.end());
    return lines;
}

// Party lines take the ids from 10100 on, so _pl.21_ is label 10121. They stay clear of the client
// ids while client indexes are below 100.
LinesList PartyLine(int index, const LinesList& keys = {})
{
    LinesList lines = {"[_pl." + std::to_string(index) + "_]", "LABEL_ID = " + std::to_string(10100 + index),
                       "LABEL_CATEGORY = KAMO_PARTY_LINE", "LABEL_INDEX = " + std::to_string(index)};
    lines.insert(lines.end(), keys.begin(), keys.end());
    return lines;
}

LinesList Concat(std::initializer_list<LinesList> parts)
{
    LinesList all;
    for (const LinesList& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Returns a copy of one entry, so nothing is written through the const_cast. Index -1 stands for
// the client defaults. The position is not checked against the list's count, so callers check the
// count first.
SelectorAssignment Entry(const CConfigurationData& config, int index, int position)
{
    return const_cast<CConfigurationData&>(config).GetSelectorAssignmentsBlock(index)->entries[position];
}

// A label that does not exist fails the test with its id, but the caller still gets a zeroed
// record to read, so the remaining checks run instead of dereferencing null.
const LabelInfo& Label(const CConfigurationData& config, int labelId)
{
    static LabelInfo none{};
    const LabelInfo* label = config.GetLabelInfo(labelId);
    EXPECT_NE(label, nullptr) << labelId;
    return label ? *label : none;
}

// One desk section carries many of the identity keys; the others show how ports and keys of other
// systems and party lines are stored. SELECTOR_NAME appears twice because the later line wins,
// even when it is empty. SELECTOR_ASSIGNMENT_RESTRICTION appears twice because its words are
// combined: 0x0A is the bits 0x02 and 0x08 together.
TEST(LabelSectionReaderTest, IdentityAndLabelKeys)
{
    auto config = MakeConfiguration();
    ReadFileText(*config, File(Concat({
        Client(0, "PLQ_DESKTOP_PANEL",
               {"DESCRIPTION = \"Desk, front row\"", "SELECTOR_NAME = \"Old\"", "SELECTOR_NAME = \"\"",
                "SELECTOR_NAME_LISTEN_ONLY = \"Desk (L)\"", "EXTERNAL_NAME_LONG = \"\uff24\uff45\uff53\uff4b\u3000\uff11\uff5e\"",
                "EXTERNAL_NAME_SHORT = \"DSK\"", "IMAGE = \"desk.png\"", "LATCH_DISABLE = ON",
                "SELECTOR_ASSIGNMENT_RESTRICTION = NO_LOCAL_ASSIGNMENT_BY_USER",
                "SELECTOR_ASSIGNMENT_RESTRICTION = NO_REMOTE_ASSIGNMENT_BY_USER", "SELECTOR_TEXT_BACKGROUND_COLOR = 0x00ff0000",
                "PARTY_LINE_OPERATION = ON", "ISO_DESTINATION = ON", "USE_DOMAIN_AUTHENTICATION = ON", "LABEL_DISABLED = ON",
                "PEMBERLY_PRIVILEGES = STANDARD_PRIVILEGES", "SELECTOR_ASSIGNMENTS_TEMPLATE = _client.1_",
                "AUDIO_SETTINGS_TEMPLATE = _nowhere_", "LOGIN_NAME = \"desk\"", "LOGIN_PASSWORD = \"p,w\"",
                "LAST_CONNECT_TIME = 2024-03-05 09:07"}),
        Client(1, "KYR_TELEPHONE_INTERFACE"),
        {"[_t.3.port.17_]", "LABEL_ID = 10250", "SYSTEM_TYPE = KELVO", "SYSTEM_INDEX = 3", "LABEL_CATEGORY = KELVO_PORT",
         "LABEL_INDEX = 17", "SELECTOR_NAME = \"Port 17\"", "SELECTOR_ASSIGNMENT_RESTRICTION = NO_LOCAL_ASSIGNMENT_BY_ADMINISTRATOR"},
        {"[_d.1.ch.4.key.12_]", "LABEL_ID = 10300", "SYSTEM_TYPE = DELEC", "SYSTEM_INDEX = 1", "LABEL_CATEGORY = DELEC_CHANNEL_4",
         "LABEL_INDEX = 12"},
        PartyLine(0, {"APPEND_DESCRIPTION_TO_MEMBER_SELECTOR_NAME = ON", "PLAY_SELECTOR_ACTIVATION_SOUND = ON"}),
    })));

    const LabelInfo& desk = Label(*config, 10000);
    EXPECT_EQ(desk.labelType, 10);
    EXPECT_EQ(desk.description.Get(), u"Desk, front row");
    EXPECT_EQ(desk.selectorName.Get(), u"");
    EXPECT_EQ(desk.selectorNameListenOnly.Get(), u"Desk (L)");
    // Full-width letters, the digit and the tilde become their ASCII forms, U+FF11 for one turning
    // into 1, while the ideographic space U+3000 is kept.
    EXPECT_EQ(desk.externalNameLong.Get(), u"Desk\u30001~");
    EXPECT_EQ(desk.externalNameShort.Get(), u"DSK");
    EXPECT_EQ(config->GetImageName(10000)->Get(), u"desk.png");
    EXPECT_EQ(desk.flags, LABEL_FLAG_LATCH_DISABLE | LABEL_FLAG_LABEL_DISABLED);
    EXPECT_EQ(desk.selectorAssignmentRestriction, 0x0A);
    EXPECT_EQ(Copy(desk.selectorTextForegroundColor), 0u);
    EXPECT_EQ(Copy(desk.selectorTextBackgroundColor), 0x00FF0000u);
    EXPECT_EQ(desk.optionFlags,
              LABEL_OPTION_PARTY_LINE_OPERATION | LABEL_OPTION_ISO_DESTINATION | LABEL_OPTION_USE_DOMAIN_AUTHENTICATION);
    EXPECT_EQ(desk.privileges & 0x0F, 2);
    // _client.1_ is defined further down the file and still resolves. A name no section has, like
    // _nowhere_, ends as -1, the same as the options template that has no line at all.
    EXPECT_EQ(Copy(desk.selectorAssignmentsTemplate), 10001);
    EXPECT_EQ(Copy(desk.audioSettingsTemplate), -1);
    EXPECT_EQ(Copy(desk.clientOptionsTemplate), -1);
    EXPECT_EQ(config->GetClientLoginName(0), u"desk");
    EXPECT_EQ(config->GetCredentials(0)->loginPassword.Get(), u"p,w");
    EXPECT_EQ(config->GetCredentialsCount(), 1);
    std::tm local{};
    // tm counts years from 1900 and months from 0, hence 124 and 2 for the year 2024 and month 03
    // in the text. The -1 in tm_isdst leaves daylight saving to mktime, because the file holds
    // local time and the expected value must follow the machine's time zone.
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 9;
    local.tm_min = 7;
    local.tm_isdst = -1;
    EXPECT_EQ(config->GetLastConnectTime(0), static_cast<int64_t>(std::mktime(&local)));

    const LabelInfo& port = Label(*config, 10250);
    EXPECT_EQ(port.systemType, SYSTEM_TYPE_KELVO);
    EXPECT_EQ(port.systemIndex, 3);
    EXPECT_EQ(Copy(port.labelIndex), 17);
    EXPECT_EQ(port.selectorName.Get(), u"Port 17");
    EXPECT_EQ(port.selectorAssignmentRestriction, 0x01);
    EXPECT_EQ(config->LabelIdFromAddress(SYSTEM_TYPE_DELEC, 1, 4, 12), 10300);

    const LabelInfo& partyLine = Label(*config, 10100);
    // No PARTY_LINE_OPERATION key stands in this section, yet its two ON keys leave exactly that
    // bit in optionFlags and 1 in privileges.
    EXPECT_EQ(partyLine.optionFlags, LABEL_OPTION_PARTY_LINE_OPERATION);
    EXPECT_EQ(partyLine.privileges, 1);
    EXPECT_EQ(config->GetLocalLabelCount(CATEGORY_CLIENT), 2);
    EXPECT_EQ(config->GetLocalLabelCount(CATEGORY_PARTY_LINE), 1);
}

TEST(LabelSectionReaderTest, ClientRecordKeys)
{
    auto config = MakeConfiguration();
    // The file has no SYSTEM_SETTINGS, so the port base is put in place beforehand. With 20000 the
    // accepted ports end at 22049: client 0 keeps that one and client 1's 22050 is dropped.
    config->GetSystemOptions().rtpAudioPortBase = 20000;
    ReadFileText(*config, File(Concat({
        Client(0, "PLQ_LINUX",
               {"AUDIO_CODEC = 7", "AUDIO_OUTPUT_LEVEL_GAIN_STEP = 254", "AUDIO_JITTER_BUFFER_SIZE_AUTOMATIC = ON",
                "AUDIO_ENCRYPTION_METHOD = AES_FIXED_256-BIT_KEY", "HIDE_DISABLED_SELECTORS = ON", "GEO_MAPPING_LATITUDE = 51.500000",
                "GEO_MAPPING_LONGITUDE = nan", "DIAL_PAD_BUTTON = ON", "CONNECTION_TIMEOUT_IN_MS = 5000",
                "VOICE_ACTIVITY_DETECTION_TIME_IN_MS = 300", "SIP_TRANSPORT_PROTOCOL = TCP", "IP_PORT_FOR_RTP_AUDIO = 22049"}),
        Client(1, "SIP_HARDPHONE",
               {"SIP_INBOUND_SESSION_ACTIVATION = ON_TALK_SELECTOR_ACTIVATION", "SIP_AUTOMATIC_DIAL_SEQUENCE = \"12,,34\"",
                "SIP_TARGET_USER_NAME = \"" + std::string(60, 'u') + "\"", "IP_ADDRESS_FOR_SIP_SERVER = 10.200.0.2",
                "IP_PORT_FOR_SIP_SERVER = 5062", "INTERNAL_SIP_CLIENT_USER_NAME_PREFIX = #", "DIGIT_TO_SEND_ON_INTERFACE_ACTIVATION = 5",
                "AUTO_ANSWER_ACCESS_CODE = 4711", "VOICE_ACTIVITY_DETECTION_TIME_IN_MS = 250", "HIDE_DISABLED_SELECTORS = ON",
                "RTP_KEEP_ALIVE_METHOD = SOMETHING", "IP_PORT_FOR_RTP_AUDIO = 22050", "ZEB_ALPHA_FUNCTION_TYPE = SPECIAL_LIST_FUNCTION_TYPE",
                "ZEB_ALPHA_FUNCTION_INDEX = 12"}),
        Client(2, "RTSP_VIDEO_SOURCE",
               {"RTSP_STREAMING_METHOD = RTSP_AND_RTP_OVER_HTTP", "IP_PORT_FOR_RTSP_AND_RTP_OVER_HTTP = 8081",
                "RTSP_URI = \"rtsp://cam/a,b\"", "ZEB_ALPHA_FUNCTION_TYPE = SPECIAL_LIST_FUNCTION"}),
    })));

    const AudioSettings& audio = *config->GetAudioSettingsBlock(0);
    EXPECT_EQ(audio.audioCodec, 7);
    // The byte is signed: 254 is read as 254 - 256 = -2.
    EXPECT_EQ(audio.outputLevelGainStep, -2);
    EXPECT_EQ(audio.flags, AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC);
    EXPECT_EQ(audio.encryptionMethod, 2);
    EXPECT_EQ(Copy(audio.rtpAudioPort), 22049);
    EXPECT_EQ(Copy(config->GetAudioSettingsBlock(1)->rtpAudioPort), 0);
    const PanelClientOptions& panel = config->GetClientOptionsBlock(0)->panel;
    EXPECT_EQ(panel.hideDisabledSelectors, 1);
    EXPECT_DOUBLE_EQ(Copy(panel.geoMappingLatitude), 51.5);
    EXPECT_TRUE(std::isnan(Copy(panel.geoMappingLongitude)));
    EXPECT_EQ(Copy(panel.buttonMask), 0x04);
    EXPECT_EQ(Copy(panel.connectionTimeout), 5000);
    EXPECT_EQ(Copy(panel.voiceActivityDetectionTime), 300);

    // Keys of another options layout leave a client's options alone.
    const SipClientOptions& sip = config->GetClientOptionsBlock(1)->sip;
    EXPECT_EQ(sip.inboundSession & 0x0F, 2);
    EXPECT_EQ(sip.automaticDialSequence.View(), "12,,34");
    EXPECT_EQ(sip.targetUserName.View(), std::string(60, 'u'));
    // The octets lie in memory in the written order. Read as a little-endian number, the first, 10
    // or 0x0A, is the lowest byte and the last, 2, the highest.
    EXPECT_EQ(Copy(sip.sipServerAddress), 0x0200C80Au);
    EXPECT_EQ(Copy(sip.sipServerPort), 5062);
    EXPECT_EQ(sip.userNamePrefix, '#');
    EXPECT_EQ(sip.digitOnInterfaceActivation, '5');
    EXPECT_EQ(sip.autoAnswerAccessCode.View(), "4711");
    // This key exists in both layouts: the 250 lands here and client 0's 300 in its panel options.
    EXPECT_EQ(Copy(sip.voiceActivityDetectionTime), 250);
    EXPECT_EQ(sip.rtpKeepAliveMethod, 1);
    EXPECT_EQ(sip.transportProtocol, 0);
    EXPECT_EQ(Label(*config, 10001).alphaFunctionType, 3);
    EXPECT_EQ(Copy(Label(*config, 10001).alphaFunctionIndex), 12);

    const VideoClientOptions& video = config->GetClientOptionsBlock(2)->video;
    EXPECT_EQ(video.rtspStreamingMethod, 2);
    EXPECT_EQ(Copy(video.rtspOverHttpPort), 8081);
    EXPECT_EQ(video.rtspUri.View(), "rtsp://cam/a,b");
    EXPECT_EQ(Label(*config, 10002).alphaFunctionType, 3);
}

// A port is kept from the base up to base + 2049, both ends included, and is stored as 0
// otherwise. For 20000 that is 20000 to 22049. For base 0, port 5000 lies above 2049 and is
// dropped too.
TEST(LabelSectionReaderTest, RtpAudioPortsStayInsideTheirRange)
{
    struct Case {
        int base;
        int port;
        uint16_t stored;
    };
    const Case cases[] = {{20000, 22049, 22049}, {20000, 22050, 0}, {20000, 19999, 0}, {20000, 20000, 20000}, {0, 5000, 0}};
    for (const Case& c : cases) {
        auto config = MakeConfiguration();
        ReadFileText(*config, File(Concat({{"[SYSTEM_SETTINGS]", "IP_PORT_FOR_RTP_AUDIO_BASE = " + std::to_string(c.base)},
                                           Client(0, "SIP_SOFTPHONE", {"IP_PORT_FOR_RTP_AUDIO = " + std::to_string(c.port)})})));
        EXPECT_EQ(Copy(config->GetAudioSettingsBlock(0)->rtpAudioPort), c.stored) << c.base << " " << c.port;
    }
}

// Selector lines become entries in file order, except split marks and unknown labels, which take
// no place: of eleven such lines eight are stored.
TEST(LabelSectionReaderTest, SelectorLines)
{
    // ALWAYS_ON_INVISBLE must keep this spelling, as the expected flag depends on it. The
    // lower-case hot_key and the word UNKNOWN_FLAG show that the case of the option name does not
    // matter and that an unknown word is passed over without losing the entry.
    LinesList keys = {
        "SELECTORS_PER_ROW = 6",
        "SELECTOR = _split.screen_",
        "SELECTOR = _client.1_, LATCH_DISABLE, IFB_DESTINATION, HOT_KEY=0x270",
        "SELECTOR_TALK = _pl.0_, ISO_DESTINATION, NO_SPEAKER_DIM, ALWAYS_ON_INVISBLE, RECEIVE_GAIN=-3",
        "SELECTOR_LISTEN = _client.1_, hot_key=0x441, ALWAYS_ON_VISIBLE, UNKNOWN_FLAG",
        "SELECTOR = _invalid.12345_, LATCH_DISABLE",
        "SELECTOR = _row.break_",
        "SELECTOR = _call.notification_, HOT_KEY=0x170",
        "SELECTOR = _spacer_",
        "SELECTOR = _client.1_, LATCH_DISABLE, IFB_DESTINATION, ISO_DESTINATION, HOT_KEY=0x070, NO_SPEAKER_DIM, ALWAYS_ON_VISIBLE",
        "SELECTOR = _split.screen_",
        "SELECTOR = _page.break_",
    };
    auto config = MakeConfiguration();
    ReadFileText(*config, File(Concat({Client(0, "PLQ_DESKTOP_PANEL", keys), Client(1, "PLQ_LINUX"), PartyLine(0)})));

    ASSERT_EQ(config->GetSelectorCount(0), 8);
    const SelectorAssignments& list = *config->GetSelectorAssignmentsBlock(0);
    EXPECT_EQ(Copy(list.selectorsPerRow), 6);
    // A split mark records how many entries came before it, and the last mark wins: the first
    // would give 0, the second comes after seven entries.
    EXPECT_EQ(Copy(list.splitScreenPosition), 7);
    struct Expected {
        int label;
        uint8_t mode, flags, hotKey, modifiers;
    };
    // SELECTOR gives mode 3, SELECTOR_TALK 1 and SELECTOR_LISTEN 2. With label -1 the mode tells
    // the special entries apart instead: 0 spacer, 1 row break, 2 page break, 4 call notification.
    // The hot key splits into a low byte and modifiers, so 0x270 becomes 0x70 and 0x02. The five
    // flag words of the seventh entry add up to 0x1F.
    const Expected expected[] = {
        {10001, 3, SELECTOR_FLAG_LATCH_DISABLE | SELECTOR_FLAG_IFB_DESTINATION, 0x70, 0x02},
        {10100, 1, SELECTOR_FLAG_ISO_DESTINATION | SELECTOR_FLAG_NO_SPEAKER_DIM | SELECTOR_FLAG_ALWAYS_ON_INVISIBLE, 0, 0},
        {10001, 2, SELECTOR_FLAG_ALWAYS_ON_VISIBLE, 0x41, 0x04},
        {-1, 1, 0, 0, 0},
        {-1, 4, 0, 0x70, 0x01},
        {-1, 0, 0, 0, 0},
        {10001, 3, 0x1F, 0x70, 0},
        {-1, 2, 0, 0, 0},
    };
    for (int i = 0; i < 8; ++i) {
        const SelectorAssignment entry = Entry(*config, 0, i);
        EXPECT_EQ(Copy(entry.label), expected[i].label) << i;
        EXPECT_EQ(entry.mode, expected[i].mode) << i;
        EXPECT_EQ(entry.flags, expected[i].flags) << i;
        EXPECT_EQ(entry.hotKey, expected[i].hotKey) << i;
        EXPECT_EQ(entry.hotKeyModifiers, expected[i].modifiers) << i;
        // RECEIVE_GAIN=-3 does not go into the entry; it is kept in the client's gain list under
        // the label, as checked below.
        EXPECT_EQ(entry.receiveGain, 0) << i;
    }
    const SelectorVolumeGains& gains = *config->GetSelectorVolumeGains(0);
    ASSERT_EQ(gains.count, 1);
    EXPECT_EQ(Copy(gains.gains[0].label), 10100);
    EXPECT_EQ(Copy(gains.gains[0].gain), -3);
}

TEST(LabelSectionReaderTest, SelectorListLimitsAndSplitAtTheStart)
{
    LinesList keys = {"SELECTOR = _split.screen_"};
    // One line more than the list holds. The surplus one names a party line while the rest are
    // spacers, so FindSelector would find it if it had been stored.
    for (int i = 0; i < kMaxSelectorAssignments + 1; ++i)
        keys.push_back(i == kMaxSelectorAssignments ? "SELECTOR = _pl.0_" : "SELECTOR = _spacer_");
    auto config = MakeConfiguration();
    // Set to 9 so that the 0 expected at the end must have been written by the read.
    config->GetSelectorAssignmentsBlock(0)->splitScreenPosition = 9;
    ReadFileText(*config, File(Concat({Client(0, "SIP_SOFTPHONE", keys), PartyLine(0)})));
    EXPECT_EQ(config->GetSelectorCount(0), kMaxSelectorAssignments);
    EXPECT_EQ(config->FindSelector(0, 10100, 3), -1);
    EXPECT_EQ(Copy(config->GetSelectorAssignmentsBlock(0)->splitScreenPosition), 0);
}

TEST(LabelSectionReaderTest, ClientDefaultsResolveLabelsOfLaterSections)
{
    auto config = MakeConfiguration();
    ReadFileText(*config, File(Concat({
        {"[KAMO_CLIENT_DEFAULTS]", "AUDIO_CODEC = 4", "SELECTOR_ACTIVATION = ON_OTHER_CLIENT_DISCONNECT, _client.1_",
         "SELECTORS_PER_ROW = 8", "SELECTOR = _client.1_, LATCH_DISABLE", "SELECTOR = _row.break_", "SELECTOR_LISTEN = _pl.0_",
         "SELECTOR = _nowhere_", "LOGIN_NAME = \"nobody\"", "DESCRIPTION = \"nothing\""},
        Client(0, "PLQ_DESKTOP_PANEL", {"SELECTOR_VOLUME_GAIN = _pl.0_, 2", "SELECTOR_VOLUME_GAIN = _client.1_, -1"}),
        Client(1, "SIP_TELEPHONE_ADAPTER"),
        Client(2, "PLQ_LINUX", {"SELECTORS_PER_ROW = 5"}),
        PartyLine(0),
    })));

    // Four selector lines give three entries: _nowhere_ is never defined and drops out, while the
    // row break keeps its place with label -1.
    ASSERT_EQ(config->GetSelectorCount(-1), 3);
    const SelectorAssignments& defaults = *config->GetSelectorAssignmentsBlock(-1);
    EXPECT_EQ(defaults.selectorActivation, 1);
    EXPECT_EQ(Copy(defaults.activationLabel), 10001);
    EXPECT_EQ(Copy(Entry(*config, -1, 0).label), 10001);
    EXPECT_EQ(Copy(Entry(*config, -1, 1).label), -1);
    EXPECT_EQ(Copy(Entry(*config, -1, 2).label), 10100);
    EXPECT_EQ(Copy(config->GetAudioSettingsBlock(0)->audioCodec), 4);
    EXPECT_EQ(config->GetCredentialsCount(), 0);

    // A panel without a list of its own gets the default list, and keeps its gains on it.
    EXPECT_EQ(config->GetSelectorCount(0), 3);
    EXPECT_EQ(Copy(config->GetSelectorAssignmentsBlock(0)->selectorsPerRow), 8);
    const SelectorVolumeGains& gains = *config->GetSelectorVolumeGains(0);
    // Both gains name labels that client 0 has only through the inherited list, so they must be
    // matched after that list has been copied to it.
    ASSERT_EQ(gains.count, 2);
    EXPECT_EQ(Copy(gains.gains[0].gain), 2);
    EXPECT_EQ(Copy(gains.gains[1].gain), -1);
    // Other clients start empty, and so does a panel whose own list is empty.
    EXPECT_EQ(config->GetSelectorCount(1), 0);
    EXPECT_EQ(config->GetSelectorCount(2), 0);
    // SELECTORS_PER_ROW alone counts as having a list, which is why client 2 gets no default
    // entries and keeps its 5.
    EXPECT_EQ(Copy(config->GetSelectorAssignmentsBlock(2)->selectorsPerRow), 5);
}

TEST(LabelSectionReaderTest, VolumeGainsNeedTheirSelector)
{
    LinesList keys = {"SELECTORS_PER_ROW = 10"};
    for (int i = 0; i < 22; ++i)
        keys.push_back("SELECTOR = _pl." + std::to_string(i) + "_");
    // Neither line has a matching selector on client 0: client 1 is not on its list and _nowhere_
    // is no label. They come first, so they would shift the pairs below if they took up places.
    keys.push_back("SELECTOR_VOLUME_GAIN = _client.1_, 4");
    keys.push_back("SELECTOR_VOLUME_GAIN = _nowhere_, 4");
    for (int i = 0; i < 22; ++i)
        keys.push_back("SELECTOR_VOLUME_GAIN = _pl." + std::to_string(i) + "_, " + std::to_string(i + 1));
    LinesList sections = Concat({Client(0, "PLQ_DESKTOP_PANEL", keys), Client(1, "PLQ_LINUX")});
    for (int i = 0; i < 22; ++i) {
        LinesList partyLine = PartyLine(i);
        sections.insert(sections.end(), partyLine.begin(), partyLine.end());
    }
    auto config = MakeConfiguration();
    ReadFileText(*config, File(sections));

    const SelectorVolumeGains& gains = *config->GetSelectorVolumeGains(0);
    // Twenty pairs fit. The gains of _pl.20_ and _pl.21_ find their selectors but no room, and the
    // first twenty keep their file order with gains 1 to 20.
    ASSERT_EQ(gains.count, 20);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Copy(gains.gains[i].label), 10100 + i);
        EXPECT_EQ(Copy(gains.gains[i].gain), i + 1);
    }
}

TEST(LabelSectionReaderTest, LabelTypeStartsTheClientFromTheTemplates)
{
    auto config = MakeConfiguration();
    ReadFileText(*config, File(Concat({
        {"[KAMO_CLIENT_DEFAULTS]", "AUDIO_CODEC = 5", "DIAL_PAD_BUTTON = ON", "GEO_MAPPING_BUTTON = ON",
         "SIP_AUTOMATIC_DIAL_SEQUENCE = \"99\"", "SIP_REGISTRATION_EXPIRATION_TIME_IN_SECONDS = 600"},
        // Keys before LABEL_TYPE are undone by it.
        {"[_client.0_]", "LABEL_ID = 10000", "LABEL_CATEGORY = KAMO_CLIENT", "LABEL_INDEX = 0", "AUDIO_CODEC = 9",
         "LABEL_TYPE = PLQ_DESKTOP_PANEL", "GEO_MAPPING_BUTTON = ON"},
        Client(1, "SIP_HARDPHONE"),
    })));
    EXPECT_EQ(Copy(config->GetAudioSettingsBlock(0)->audioCodec), 5);
    // The writer lists every button a client has: those of the template are not the client's.
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(-1)->panel.buttonMask), 0x24);
    // The 0x24 of the defaults is the dial pad bit 0x04 plus the geo mapping bit 0x20. The client
    // has only its own geo mapping line, so 0x20 remains.
    EXPECT_EQ(Copy(config->GetClientOptionsBlock(0)->panel.buttonMask), 0x20);
    const SipClientOptions& sip = config->GetClientOptionsBlock(1)->sip;
    EXPECT_EQ(Copy(sip.registrationExpirationTime), 600);
    // The expiration time is taken over from the defaults, but the dial sequence is not: the
    // client starts without the 99.
    EXPECT_EQ(sip.automaticDialSequence.View(), "");
    const LabelInfo& label = Label(*config, 10001);
    EXPECT_EQ(Copy(label.selectorAssignmentsTemplate), -1);
    EXPECT_EQ(Copy(label.associatedFourWire), -1);
    EXPECT_EQ(label.alphaFunctionType, 0xFF);
}

TEST(LabelSectionReaderTest, RecordKeysOnlyReachClientsOfThisServer)
{
    const LinesList recordKeys = {"AUDIO_CODEC = 9", "LOGIN_NAME = \"intruder\"", "SELECTOR = _pl.0_", "FORCED_LISTEN = _client.1_",
                                  "HIDE_SELECTOR_LEGENDS = ON", "MEMBER = _client.1_"};
    auto config = MakeConfiguration();
    // Takes the raw bytes of the whole record, so that a change to any field, and not just the
    // codec, shows up in the comparison.
    const std::string before = std::string(reinterpret_cast<const char*>(config->GetAudioSettingsBlock(3)), sizeof(AudioSettings));
    // The remote client and the party line both have index 3. If the reader went by the index
    // alone, their keys would land in client record 3, or fixed group 3, of this server.
    ReadFileText(*config, File(Concat({
        {"[_v.2.client.3_]", "LABEL_ID = 10200", "SYSTEM_TYPE = TOLVANIC", "SYSTEM_INDEX = 2", "LABEL_CATEGORY = KAMO_CLIENT",
         "LABEL_INDEX = 3", "LABEL_TYPE = PLQ_LINUX"},
        recordKeys,
        {"[_pl.3_]", "LABEL_ID = 10103", "LABEL_CATEGORY = KAMO_PARTY_LINE", "LABEL_INDEX = 3"},
        recordKeys,
        // Record keys before the object index is known have no record to go to.
        {"[_client.4_]", "LABEL_ID = 10004", "AUDIO_CODEC = 9", "LABEL_CATEGORY = KAMO_CLIENT", "LABEL_INDEX = 4"},
        Client(1, "PLQ_LINUX"),
        PartyLine(0),
    })));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config->GetAudioSettingsBlock(3)), sizeof(AudioSettings)), before);
    EXPECT_EQ(config->GetClientLoginName(3), u"");
    EXPECT_EQ(config->GetSelectorCount(3), 0);
    EXPECT_TRUE(config->GetForcedListens(3)->IsEmpty());
    // AUDIO_CODEC came before LABEL_INDEX and was dropped. The section has no LABEL_TYPE line, so
    // the 0 is not the work of a reset by type.
    EXPECT_EQ(Copy(config->GetAudioSettingsBlock(4)->audioCodec), 0);
    EXPECT_TRUE(config->GetFixedGroupMembership(3)->IsEmpty());
    EXPECT_EQ(config->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 2, CATEGORY_CLIENT, 3), 10200);
    EXPECT_EQ(config->GetLocalLabelCount(CATEGORY_CLIENT), 2);
}

TEST(LabelSectionReaderTest, FixedGroupsAndListenSets)
{
    auto config = MakeConfiguration();
    ReadFileText(*config, File(Concat({
        {"[_group.1_]", "LABEL_ID = 10150", "LABEL_CATEGORY = KAMO_FIXED_GROUP", "LABEL_INDEX = 1",
         "SHOW_SELECTOR_NAME_OF_TALKING_GROUP_MEMBER = ON", "MEMBER = _client.0_", "MEMBER = _client.9_", "MEMBER = _group.1_",
         "MEMBER = _nowhere_"},
        {"[_v.2.group.1_]", "LABEL_ID = 10202", "SYSTEM_TYPE = TOLVANIC", "SYSTEM_INDEX = 2", "LABEL_CATEGORY = KAMO_FIXED_GROUP",
         "LABEL_INDEX = 1", "MEMBER = _client.5_"},
        Client(0, "PLQ_LINUX", {"FORCED_LISTEN = _client.9_", "BLOCKED_LISTEN = _client.0_", "NEARBY_LISTEN = _group.1_"}),
        Client(9, "PLQ_LINUX"),
        Client(5, "PLQ_LINUX"),
    })));
    // Only clients of this server become members: _group.1_ is no client, _nowhere_ is no label,
    // and client 5 was named by the remote group of the same index.
    const CBitSet& members = *config->GetFixedGroupMembership(1);
    int16_t position = -1;
    // NextSet moves position on by itself, so starting from -1 the calls walk the set upwards and
    // return -1 after the last bit.
    EXPECT_EQ(members.NextSet(position), 0);
    EXPECT_EQ(members.NextSet(position), 9);
    EXPECT_EQ(members.NextSet(position), -1);
    // A fixed group of another server keeps its own address and changes no group of this one.
    EXPECT_EQ(config->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, 1), 10150);
    EXPECT_EQ(config->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 2, CATEGORY_FIXED_GROUP, 1), 10202);
    EXPECT_EQ(Label(*config, 10150).optionFlags, LABEL_OPTION_PARTY_LINE_OPERATION);
    EXPECT_TRUE(config->GetForcedListens(0)->Test(9));
    EXPECT_TRUE(config->GetBlockedListens(0)->Test(0));
    EXPECT_TRUE(config->GetNearbyListens(0)->IsEmpty());
    EXPECT_EQ(config->GetLocalLabelCount(CATEGORY_FIXED_GROUP), 1);
}

TEST(LabelSectionReaderTest, OlderKeysAndWords)
{
    auto config = MakeConfiguration();
    ReadFileText(*config, File(Concat({
        Client(0, "CONTROL_PANEL", {"AUDIO_TIME_SLICE_PER_PACKET_IN_MS = 40", "AUDIO_OUTPUT_LEVEL = 3", "AUDIO_INPUT_LEVEL = -2",
                                    "SILENCE_SUPPRESSION_IN_SECONDS = 2", "VOICE_ACTIVITY_INDICATION = OFF"}),
        Client(1, "EXTERNAL_BRIDGE", {"SIP_TARGET_URI = \"@pbx.example.org trailing\"", "SIP_ASSOCIATED_4WIRE_NAME = _client.2_",
                                      "AUDIO_TIME_SLICE_PER_PACKET_IN_MS = 30"}),
        Client(2, "FOUR-WIRE_INTERFACE", {"INTERFACE_TYPE = RADIO", "SIP_TARGET_URI = \"alice@host\""}),
        Client(3, "SIP_SOFTPHONE", {"SIP_TARGET_URI = \"bob\"", "SELECTOR_ACTIVATION_ON_CLIENT_DISCONNECT = _client.2_"}),
    })));
    const AudioSettings& audio = *config->GetAudioSettingsBlock(0);
    // The older key gives the packet time: 40 ms makes 2 frames, and client 1's 30 ms makes 1, not
    // rounded up.
    EXPECT_EQ(audio.framesPerPacket, 2);
    EXPECT_EQ(audio.outputLevelGainStep, 3);
    EXPECT_EQ(audio.inputLevelGainStep, -2);
    EXPECT_EQ(Copy(audio.silenceSuppressionTime), 2);
    EXPECT_EQ(config->GetClientOptionsBlock(0)->panel.displayFlags & PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION, 0);
    EXPECT_EQ(Label(*config, 10000).labelType, 10);

    EXPECT_EQ(Label(*config, 10001).labelType, 100);
    // The URI is split at the @. Nothing stands before it, so the user name is empty, and the host
    // ends at the blank.
    EXPECT_EQ(config->GetClientOptionsBlock(1)->sip.targetUserName.View(), "");
    EXPECT_EQ(config->GetClientOptionsBlock(1)->sip.targetPrimaryHost.View(), "pbx.example.org");
    EXPECT_EQ(Copy(Label(*config, 10001).associatedFourWire), 10002);
    EXPECT_EQ(config->GetAudioSettingsBlock(1)->framesPerPacket, 1);
    // A device interface has no SIP options; the interface word gives its type.
    EXPECT_EQ(Label(*config, 10002).labelType, 52);
    // Without an @ the whole text is the user name and the host stays empty.
    EXPECT_EQ(config->GetClientOptionsBlock(3)->sip.targetUserName.View(), "bob");
    EXPECT_EQ(config->GetClientOptionsBlock(3)->sip.targetPrimaryHost.View(), "");
    // The single older key sets both parts, the activation mode 1 and the label.
    EXPECT_EQ(config->GetSelectorAssignmentsBlock(3)->selectorActivation, 1);
    EXPECT_EQ(Copy(config->GetSelectorAssignmentsBlock(3)->activationLabel), 10002);
}

TEST(LabelSectionReaderTest, SoundFilesAreLookedUp)
{
    DebugCapture capture;
    TempDir sounds;
    WriteWholeFile(sounds.File("ring.wav"), "RIFF");
    auto config = MakeConfiguration();
    ReadFileText(*config,
                 File(Client(0, "SIP_SOFTPHONE", {"RING_TONE_FILE_NAME = \"ring.wav\"", "ANSWER_SOUND_FILE_NAME = \"answer.wav\""})),
                 {{}, sounds.Path()});
    const SipClientOptions& sip = config->GetClientOptionsBlock(0)->sip;
    EXPECT_EQ(sip.ringToneFileName.Get(), u"ring.wav");
    // The name is kept though the file is missing; the miss is only reported.
    EXPECT_EQ(sip.answerSoundFileName.Get(), u"answer.wav");
    EXPECT_EQ(capture.Count("ERROR: Unable to locate sound resource file : answer.wav"), 1u);
    // Counting the message without a file name shows that ring.wav caused none.
    EXPECT_EQ(capture.Count("Unable to locate sound resource file"), 1u);
}

}  // namespace
