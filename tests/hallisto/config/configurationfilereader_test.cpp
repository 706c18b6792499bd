/*
 * Feeds configuration texts to the reader and checks what arrives in the configuration object,
 * without the conversion and archiving done by the file object. Most tests make a fresh
 * configuration, pass it lines through a helper and look at the fields; others hold a reader to
 * ask for its section names, its version or its messages. Reading goes in two passes: sections
 * first get their label IDs, then their keys are read, so a key may name a section that comes
 * later. Checksums of pictures are not part of reading and need a refresh afterwards.
 */
#include "hallisto/config/configurationfilereader.h"

#include "common/datafilechecksums.h"
#include "readerfiles.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"
#include "platform/format.h"
#include "testconfiguration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The common text that tests change by searching for "= 5", "Ops", "AUDIO_CODEC" or "[EOF]". The
// search takes the first match, so a new line must not bring one of these in earlier.
const std::string kSmallFile = Lines({
    "[FILE_INFORMATION]",
    "",
    "FILE_VERSION                                      = 5",
    "",
    "",
    "[SYSTEM_SETTINGS]",
    "",
    "AUDIO_MIX_SAMPLE_RATE_IN_HZ                       = 48000",
    "IP_ADDRESS_FOR_PRIMARY_SERVER                     = 10.200.0.1",
    "",
    "",
    "[KAMO_CLIENT_DEFAULTS]",
    "",
    "AUDIO_CODEC                                       = 3",
    "",
    "",
    "[_client.0_]",
    "",
    "LABEL_ID                                          = 10000",
    "LABEL_CATEGORY                                    = KAMO_CLIENT",
    "LABEL_INDEX                                       = 0",
    "LABEL_TYPE                                        = PLQ_DESKTOP_PANEL",
    "SELECTOR_NAME                                     = \"Studio, left\"",
    "",
    "",
    "[_pl.0_]",
    "",
    "LABEL_ID                                          = 10100",
    "LABEL_CATEGORY                                    = KAMO_PARTY_LINE",
    "LABEL_INDEX                                       = 0",
    "SELECTOR_NAME                                     = \"Ops\"",
    "",
    "",
    "[EOF]",
});

/** The records this file fills, for comparing two readings. */
std::string Snapshot(const CConfigurationData& config)
{
    // Structures are added as raw bytes, so two snapshots are equal only if every byte of the
    // records agrees, fields no test names included.
    std::string bytes;
    auto add = [&bytes](const void* data, size_t size) { bytes.append(static_cast<const char*>(data), size); };
    add(&config.GetSystemOptions(), sizeof(SystemOptions));
    add(&config.GetUserInterfaceSettings(), sizeof(UserInterfaceSettings));
    // Only labels that exist are added, so a label too many or too few changes the length and with
    // it the comparison.
    for (int labelId = kFirstLabelId; labelId <= kLastLabelId; ++labelId)
        if (const LabelInfo* label = config.GetLabelInfo(labelId))
            add(label, sizeof(LabelInfo));
    // The cast is there to call the getter on a const configuration; the blocks are only copied
    // from.
    auto& writable = const_cast<CConfigurationData&>(config);
    add(writable.GetAudioSettingsBlock(-1), sizeof(AudioSettings));
    // Snapshots are also taken of configurations without clients, so the block of client 0 has to
    // be there before any label uses it.
    add(writable.GetAudioSettingsBlock(0), sizeof(AudioSettings));
    return bytes;
}

std::u16string SelectorName(const CConfigurationData& config, int labelId)
{
    const LabelInfo* label = config.GetLabelInfo(labelId);
    return label ? label->selectorName.Get() : u"<none>";
}

TEST(ConfigurationFileReaderTest, ReadsUtf16AndEightBitTextAlike)
{
    auto fromUtf16 = MakeConfiguration();
    // The helper returns the file version, so 5 here means that the version key was found and
    // understood.
    EXPECT_EQ(ReadFileBytes(*fromUtf16, Utf16File(kSmallFile)), 5);
    EXPECT_EQ(Copy(fromUtf16->GetSystemOptions().audioMixSampleRate), 48000);
    EXPECT_STREQ(fromUtf16->GetPrimaryServerIpAddressText(), "10.200.0.1");
    EXPECT_EQ(Copy(fromUtf16->GetAudioSettingsBlock(-1)->audioCodec), 3);
    EXPECT_EQ(SelectorName(*fromUtf16, 10000), u"Studio, left");
    EXPECT_EQ(SelectorName(*fromUtf16, 10100), u"Ops");
    EXPECT_EQ(fromUtf16->GetLocalLabelCount(CATEGORY_CLIENT), 1);
    EXPECT_EQ(fromUtf16->GetLocalLabelCount(CATEGORY_PARTY_LINE), 1);
    EXPECT_EQ(fromUtf16->LabelIdFromAddress(0, 0, CATEGORY_PARTY_LINE, 0), 10100);

    auto fromBytes = MakeConfiguration();
    EXPECT_EQ(ReadFileBytes(*fromBytes, kSmallFile), 5);
    // The same text without a byte-order mark, one byte for each character, has to fill the
    // records with the same bytes.
    EXPECT_EQ(Snapshot(*fromBytes), Snapshot(*fromUtf16));

    // Bytes above 0x7F of an 8-bit file are the Latin-1 characters.
    auto latin1 = MakeConfiguration();
    std::string text = kSmallFile;
    // A lone E9 is not valid UTF-8, which is what makes this a Latin-1 text. The same word with
    // the bytes C3 A9 is read as UTF-8 in the tests of the file object.
    text.replace(text.find("Ops"), 3, "Caf\xE9");
    ReadFileBytes(*latin1, text);
    EXPECT_EQ(SelectorName(*latin1, 10100), u"Caf\u00e9");
}

TEST(ConfigurationFileReaderTest, EndsOfTextReadAlike)
{
    auto reference = MakeConfiguration();
    ReadFileText(*reference, kSmallFile);

    // Without "[EOF]"; with lines after it that are never read; with comments anywhere.
    std::string withoutEof = kSmallFile.substr(0, kSmallFile.find("[EOF]"));
    // If the lines after "[EOF]" were read, the rate would become 8000 instead of 48000 and the
    // snapshots would differ.
    std::string afterEof = kSmallFile + Lines({"[SYSTEM_SETTINGS]", "AUDIO_MIX_SAMPLE_RATE_IN_HZ = 8000"});
    std::string commented = Lines({"; written by hand"}) + kSmallFile;
    // Both comments would do harm if taken as lines: the first sets another codec, and the second
    // would move the real AUDIO_CODEC line into the wrong section.
    commented.insert(commented.find("AUDIO_CODEC"), Lines({";AUDIO_CODEC = 9", "; [SYSTEM_SETTINGS]"}));
    commented += Lines({"; the end"});
    // Lines ended by LF alone, as most editors on this system write them.
    std::string lfOnly = kSmallFile;
    // Erases only the CR of each pair. The search starts over each time and ends when no pair is
    // left.
    for (size_t at; (at = lfOnly.find("\r\n")) != std::string::npos;)
        lfOnly.erase(at, 1);
    for (const std::string& text : {withoutEof, afterEof, commented, lfOnly}) {
        auto config = MakeConfiguration();
        EXPECT_EQ(ReadFileText(*config, text), 5);
        EXPECT_EQ(Snapshot(*config), Snapshot(*reference)) << text;
    }
}

TEST(ConfigurationFileReaderTest, TextsThatReadNothing)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the last case substr(2) cuts off the two bytes of the mark, so the zero byte in each
    // character is left in a text that is no longer known as UTF-16.
    const Case cases[] = {
        {"empty", ""},
        {"only a byte-order mark", std::string("\xFF\xFE", 2)},
        {"UTF-16 without a byte-order mark", Utf16File(kSmallFile).substr(2)},
    };
    const std::string defaults = Snapshot(*MakeConfiguration());
    for (const Case& c : cases) {
        DebugCapture capture;
        auto config = MakeConfiguration();
        // Version 0 stands for no version found. It is not an error, and nothing is reported
        // below.
        EXPECT_EQ(ReadFileBytes(*config, c.bytes), 0) << c.what;
        EXPECT_EQ(Snapshot(*config), defaults) << c.what;
        EXPECT_EQ(capture.Count("ERROR"), 0u) << c.what;
    }
}

TEST(ConfigurationFileReaderTest, NewerVersionStopsAfterTheFileInformation)
{
    auto config = MakeConfiguration();
    std::string text = kSmallFile;
    // The first "= 5" in the text is the one of FILE_VERSION; the replacement has the same length.
    text.replace(text.find("= 5"), 3, "= 6");
    EXPECT_EQ(ReadFileText(*config, text), 6);
    // The version is returned, but the settings and labels after it are left at their defaults, so
    // a newer layout is not read by the rules of version 5.
    EXPECT_EQ(Snapshot(*config), Snapshot(*MakeConfiguration()));
}

TEST(ConfigurationFileReaderTest, FileThatCannotBeOpenedChangesNothing)
{
    DebugCapture capture;
    TempDir folder;
    auto config = MakeConfiguration();
    // The empty second argument leaves out the folders for pictures and sounds, which this text
    // does not name.
    CConfigurationFileReader reader(*config, {});
    const std::string path = folder.File("SystemConfiguration.txt");
    EXPECT_EQ(reader.Read(path), HRESULT(0x80070002));
    EXPECT_EQ(capture.Count("ERROR: Unable to open configuration file for reading: " + path), 1u);
    EXPECT_EQ(Snapshot(*config), Snapshot(*MakeConfiguration()));

    WriteWholeFile(path, Utf16File(kSmallFile));
    // The same reader is used again after its failure, so a failed open must leave no state behind
    // that disturbs the next read.
    EXPECT_EQ(reader.Read(path), 0);
    EXPECT_EQ(reader.GetFileVersion(), 5);
    EXPECT_EQ(SelectorName(*config, 10000), u"Studio, left");
}

TEST(ConfigurationFileReaderTest, SectionNamesMapToTheLabelsTheyCreate)
{
    DebugCapture capture;
    auto config = MakeConfiguration();
    CConfigurationFileReader reader(*config, {});
    // Each section tries one way of getting or not getting a label: a repeated name, IDs out of
    // range at both ends, a missing ID, a foreign system and no identity at all. The forced
    // listens refer to a later section, a refused one and one that does not exist.
    reader.ReadBytes(Utf16File(Lines({
        "[FILE_INFORMATION]",
        "FILE_VERSION = 5",
        "[_client.0_]",
        "LABEL_ID = 10000",
        "LABEL_CATEGORY = KAMO_CLIENT",
        "LABEL_INDEX = 0",
        "LABEL_TYPE = SIP_HARDPHONE",
        "FORCED_LISTEN = _client.1_",
        "FORCED_LISTEN = _far.away_",
        "FORCED_LISTEN = _nowhere_",
        "SELECTOR_NAME = \"first\"",
        "[_client.0_]",
        "LABEL_ID = 10050",
        "SELECTOR_NAME = \"second\"",
        "[_far.away_]",
        "LABEL_ID = 30000",
        "LABEL_CATEGORY = KAMO_CLIENT",
        "LABEL_INDEX = 7",
        "[_far.further_]",
        "LABEL_ID = 70000",
        "[_client.1_]",
        "LABEL_CATEGORY = KAMO_CLIENT",
        "LABEL_INDEX = 1",
        "LABEL_TYPE = PLQ_LINUX",
        "[_t.3.port.17_]",
        "LABEL_ID = 10250",
        "SYSTEM_TYPE = KELVO",
        "SYSTEM_INDEX = 3",
        "LABEL_CATEGORY = KELVO_PORT",
        "LABEL_INDEX = 17",
        "[_no.identity_]",
        "SELECTOR_NAME = \"nobody\"",
        "[_low.id_]",
        "LABEL_ID = 5",
        "LABEL_CATEGORY = KAMO_PARTY_LINE",
        "LABEL_INDEX = 9",
        "[EOF]",
    })));

    // The second section of a name is never read; its label ID stays free.
    EXPECT_EQ(reader.FindLabelAlias(u"_client.0_"), 10000);
    EXPECT_EQ(SelectorName(*config, 10000), u"first");
    // Had the repeated section been read, its ID 10050 would have made a label here.
    EXPECT_EQ(config->GetLabelInfo(10050), nullptr);
    // IDs of 30000 and above make no label and no name.
    EXPECT_EQ(capture.Count("***ERROR*** Label ID outside valid range ...  i_siLabelId: 30000"), 1u);
    // Reported as 70000, so the range is checked on the full number, before it could be cut to 16
    // bits, where it would be 4464.
    EXPECT_EQ(capture.Count("i_siLabelId: 70000"), 1u);
    EXPECT_EQ(reader.FindLabelAlias(u"_far.away_"), -1);
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 0, 7), -1);
    // A section without LABEL_ID gets the next free ID.
    EXPECT_EQ(reader.FindLabelAlias(u"_client.1_"), 10001);
    // 10001 follows 10000, the highest ID claimed up to there. Neither the 10050 of the repeated
    // section nor the refused 30000 and 70000 count.
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, 0, 1), 10001);
    EXPECT_EQ(config->LabelIdFromAddress(SYSTEM_TYPE_KELVO, 3, 0, 17), 10250);
    // Without identity keys a section makes nothing.
    EXPECT_EQ(reader.FindLabelAlias(u"_no.identity_"), -1);
    // An ID below 10000 would name a client by index: the section gets the next free ID instead,
    // which follows the highest ID claimed so far.
    EXPECT_EQ(reader.FindLabelAlias(u"_low.id_"), 10251);
    EXPECT_EQ(config->LabelIdFromAddress(0, 0, CATEGORY_PARTY_LINE, 9), 10251);
    // The four are _client.0_, _client.1_, _t.3.port.17_ and _low.id_.
    EXPECT_EQ(reader.GetLabelAliasCount(), 4);
    // Names are references in pass 2, whether their section comes before or after.
    const CBitSet* forced = config->GetForcedListens(0);
    ASSERT_NE(forced, nullptr);
    // The search starts after this position, so -1 includes bit 0. NextSet moves it along, which
    // is why the second call goes on from the first hit.
    int16_t position = -1;
    // Bit 1 is the index of _client.1_. The other two names lead to no label and leave no bit, as
    // the next call shows by finding nothing.
    EXPECT_EQ(forced->NextSet(position), 1);
    EXPECT_EQ(forced->NextSet(position), -1);
    EXPECT_EQ(config->GetLocalLabelCount(CATEGORY_CLIENT), 2);
}

TEST(ConfigurationFileReaderTest, FullLabelTableAndAliasTable)
{
    DebugCapture capture;
    std::string text = Lines({"[FILE_INFORMATION]", "FILE_VERSION = 5"});
    // The loop runs to kLabelCount inclusive, which makes one section more than there are labels.
    // None has a LABEL_ID, so IDs are given out in turn from 10000 until the table is full.
    for (int n = 0; n <= kLabelCount; ++n)
        text += Lines({"[_t.1.port." + std::to_string(n) + "_]", "SYSTEM_TYPE = KELVO", "SYSTEM_INDEX = 1", "LABEL_CATEGORY = KELVO_PORT",
                       "LABEL_INDEX = " + std::to_string(n % kMatrixObjectCount)});
    // A second section claiming a taken ID still gets a name, which no longer fits.
    text += Lines({"[_claims.10000_]", "LABEL_ID = 10000"});
    auto config = MakeConfiguration();
    CConfigurationFileReader reader(*config, {});
    reader.ReadBytes(Utf16File(text));

    EXPECT_EQ(reader.GetLabelAliasCount(), kLabelCount);
    EXPECT_NE(config->GetLabelInfo(kLastLabelId), nullptr);
    // Section 20000 is the 20001st, as counting starts at 0; no ID is left for it.
    EXPECT_EQ(reader.FindLabelAlias(u"_t.1.port.20000_"), -1);
    // 10000 went to the first section, which sits at list index 0.
    EXPECT_EQ(capture.Count("Label ID 10000 already allocated to Label List Index 0"), 1u);
    // Reported once, although two names are missing from the table.
    EXPECT_EQ(capture.Count("***ERROR*** Number of Label Aliases exceeds maximum supported ...  m_iNumLabelAliases: 20000"), 1u);
    EXPECT_EQ(reader.FindLabelAlias(u"_claims.10000_"), -1);
    // Also expected once, with the full count, and not again for each label in the last tenth of
    // the table.
    EXPECT_EQ(capture.Count("***WARNING*** The number of Label IDs are within 10% of maximum the supported ... Count: 20000, "), 1u);
}

TEST(ConfigurationFileReaderTest, OnlyTheWritersLoneSpaceIsAnEmptyMasterCredential)
{
    // An empty password would let anyone log in as the master; an empty name would lock it out.
    const struct {
        // The same text is written for the name and the password. A single space is read as empty,
        // while " chief" keeps its leading space and two spaces stay two, so nothing is trimmed.
        const char* written;
        std::u16string read;
    } cases[] = {{"\" \"", u""}, {"\" chief\"", u" chief"}, {"\"  \"", u"  "}, {"\"\"", u""}};
    for (const auto& c : cases) {
        auto config = MakeConfiguration();
        ReadFileText(*config, Lines({"[SYSTEM_SETTINGS]", std::string("SYSTEM_ADMINISTRATOR_LOGIN_NAME = ") + c.written,
                                     std::string("SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD = ") + c.written}));
        const LoginCredentials& master = *config->GetCredentials(-1);
        EXPECT_EQ(master.loginName.Get(), c.read) << c.written;
        EXPECT_EQ(master.loginPassword.Get(), c.read) << c.written;
    }
}

TEST(ConfigurationFileReaderTest, SystemSettings)
{
    // 60 characters, to show that a long host name arrives uncut.
    const std::string pbx(60, 'p');
    auto config = MakeConfiguration();
    ReadFileText(*config, Lines({
        "[SYSTEM_SETTINGS]",
        "SYSTEM_ADMINISTRATOR_LOGIN_NAME                   = \"chief\"",
        "SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD               = \" \"",
        "IP_ADDRESS_FOR_PRIMARY_SERVER                     = 10.200.0.1",
        "IP_ADDRESS_OF_INTERFACE_FOR_FAILOVER              = 10.200.0.1",
        "IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TRUNK_MASTER    = 10.200.0.2",
        "IP_PORT_FOR_PRIMARY_SERVER_DATA                   = 70001",
        "IP_ADDRESS_FOR_DELEC_ORATIS_1                     = 10.1.1.1",
        "IP_PORT_FOR_DELEC_ORATIS_DATA_2                   = 0",
        "IP_ADDRESS_FOR_DELEC_ORATIS_7                     = 10.7.7.7",
        "IP_PORT_FOR_GEO_MAPPING_SERVER                    = 0",
        "PBX_PRIMARY_HOST_NAME                             = \"" + pbx + "\"",
        "PBX_SECONDARY_HOST_NAME                           = \"pbx, second\"",
        "PBX_SECONDARY_HOST_NAME                           = \"\"",
        "ICE_SERVER_HOST_NAME                              = \"stun.example.org:3478\"",
        "SIP_DOMAIN_NAME                                   = sip.example.org",
        "DIAL_PLAN                                         = \"9*\"",
        "DIAL_PLAN                                         = \"123\"",
        "DIAL_PLAN_TIMEOUT                                 = -5",
        "VOICE_ACTIVITY_INDICATION_TEXT_COLOR              = 0x12345678",
        "AUDIO_OUTPUT_LEVEL_GAIN_STEP                      = 254",
        "SIP_DOMAIN_AUTHENTICATION                         = on",
        "IGNORE_8_CHARACTER_UNICODE_ALPHAS                 = YES",
        "ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF             = 1",
        "BATTERY_LEVEL_MESSAGE_15_PERCENT                  = ON",
        "FAILOVER_AUTOMATIC_FAILBACK_TYPE                  = Relative",
        "FAILOVER_AUTOMATIC_FAILBACK_TIME                  = 2:5",
        "CLIENT_CONNECT_SOUND_RESOURCE_ID                  = 7",
        "UNKNOWN_KEY                                       = 1",
        "IP_PORT_FOR_SIP                                   = 5070",
    }));
    const SystemOptions& o = config->GetSystemOptions();
    const LoginCredentials& administrator = *config->GetCredentials(-1);
    EXPECT_EQ(administrator.loginName.Get(), u"chief");
    EXPECT_EQ(administrator.loginPassword.Get(), u"");
    EXPECT_EQ(Copy(o.failoverInterfaceAddress), 0u);
    EXPECT_EQ(Copy(o.trunkMasterInterfaceAddress), 0x0200C80Au);
    // A port too large for 16 bits is cut and not refused: 70001 - 65536 = 4465.
    EXPECT_EQ(Copy(o.primaryServerDataPort), 70001 & 0xFFFF);
    EXPECT_EQ(Copy(o.delecAddress[0]), 0x0101010Au);
    // Keys count from 1 and the array from 0. Port 1 is not in the text and port 2 is written as
    // 0; both end up as 6551.
    EXPECT_EQ(Copy(o.delecDataPort[0]), 6551);
    EXPECT_EQ(Copy(o.delecDataPort[1]), 6551);
    // Covers the keys 2 to 6, so the address written under number 7 has not landed in any of them.
    for (int n = 1; n < 6; ++n)
        EXPECT_EQ(Copy(o.delecAddress[n]), 0u);
    // Written as 0, which is read as the default port.
    EXPECT_EQ(Copy(o.geoMappingServerPort), 8090);
    // Texts are read up to their field's capacity, commas and all.
    EXPECT_EQ(o.pbxPrimaryHostName.View(), pbx);
    // The key stands twice; the later, empty text replaces "pbx, second".
    EXPECT_EQ(o.pbxSecondaryHostName.View(), "");
    EXPECT_EQ(o.iceServerHostName.View(), "stun.example.org:3478");
    EXPECT_EQ(o.sipDomainName.View(), "sip.example.org");
    // Unlike other repeated keys, each DIAL_PLAN line adds an entry. Entry 0 is the "123" of the
    // second line, so the order is not that of the file.
    EXPECT_EQ(config->GetDialPlanCount(), 2);
    EXPECT_EQ(config->GetDialPlan(0), "123");
    EXPECT_EQ(Copy(o.dialPlanTimeout), -5);
    EXPECT_EQ(Copy(o.voiceActivityIndicationTextColor), 0x12345678u);
    // The step is a signed byte: 254 - 256 = -2.
    EXPECT_EQ(Copy(o.audioOutputLevelGainStep), -2);
    // The word is written in lower case, "on", and does not count as on. YES, 1 and ON do, as the
    // flags and the battery message below show.
    EXPECT_FALSE(config->GetSipDomainAuthentication());
    EXPECT_EQ(o.systemFlags & (SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS | SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF),
              SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS | SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF);
    // ON for 15 percent sets a bit of its own, and the other battery messages stay off.
    EXPECT_EQ(Copy(o.batteryLevelMessages), 0x04);
    EXPECT_EQ(Copy(o.failoverAutomaticFailbackType), 1);
    // "2:5" is split at the colon, and neither part needs a leading zero.
    EXPECT_EQ(Copy(o.failoverAutomaticFailbackHour), 2);
    EXPECT_EQ(Copy(o.failoverAutomaticFailbackMinute), 5);
    EXPECT_EQ(Copy(o.clientConnectSound), 7);
    // This key comes after UNKNOWN_KEY, so a key that is not known is passed over and does not end
    // the section.
    EXPECT_EQ(Copy(o.primaryServerSipPort), 5070);
}

TEST(ConfigurationFileReaderTest, WebServerPortsTakeDefaultsOnlyInPairs)
{
    struct Case {
        const char* http;
        const char* https;
        uint16_t expectedHttp;
        uint16_t expectedHttps;
    };
    const Case cases[] = {
        {"0", "0", 80, 443},
        {"8080", "0", 8080, 4443},
        {"8080", "8443", 8080, 8443},
        {"0", "8443", 0, 8443},
    };
    for (const Case& c : cases) {
        auto config = MakeConfiguration();
        // 4443 is neither the default 443 nor a value in the text, so it shows when the read has
        // left the HTTPS port alone.
        config->SetWebServerHttpsPort(4443);
        ReadFileText(*config, Lines({"[SYSTEM_SETTINGS]", std::string("IP_PORT_FOR_WEB_SERVER_HTTP = ") + c.http,
                                     std::string("IP_PORT_FOR_WEB_SERVER_HTTPS = ") + c.https, "IP_PORT_FOR_WEB_SERVER_WS = 0",
                                     "IP_PORT_FOR_WEB_SERVER_WSS = 0"}));
        const SystemOptions& o = config->GetSystemOptions();
        // A 0 becomes the default only if both ports are 0. With 8080 and 0 the HTTPS port keeps
        // its 4443; with 0 and 8443 the HTTP port really becomes 0.
        EXPECT_EQ(Copy(o.webServerHttpPort), c.expectedHttp) << c.http << " " << c.https;
        EXPECT_EQ(Copy(o.webServerHttpsPort), c.expectedHttps) << c.http << " " << c.https;
        // These two are written as 0 together in each case and so take their defaults, 81 and 444.
        EXPECT_EQ(Copy(o.webServerWsPort), 81);
        EXPECT_EQ(Copy(o.webServerWssPort), 444);
    }
}

TEST(ConfigurationFileReaderTest, FailbackWordsAreCaseSensitive)
{
    auto config = MakeConfiguration();
    // Set to 2 first, so that the 0 below shows an unmatched word resetting the type and not just
    // leaving it as it was.
    config->SetFailoverAutomaticFailbackType(2);
    ReadFileText(*config, Lines({"[SYSTEM_SETTINGS]", "FAILOVER_AUTOMATIC_FAILBACK_TYPE = FIXED", "FAILOVER_AUTOMATIC_FAILBACK_TIME = 7"}));
    EXPECT_EQ(Copy(config->GetSystemOptions().failoverAutomaticFailbackType), 0);
    EXPECT_EQ(Copy(config->GetSystemOptions().failoverAutomaticFailbackHour), 7);
    // "7" has no colon: it is taken as the hour, and the minute is 0.
    EXPECT_EQ(Copy(config->GetSystemOptions().failoverAutomaticFailbackMinute), 0);
}

TEST(ConfigurationFileReaderTest, UserInterfaceColoursAreMadeOpaque)
{
    struct Case {
        int which;
        const char* key;
        uint32_t read;
        uint32_t stored;
    };
    // Borders get the alpha byte FF even for 0. The selector window keeps a plain 0, but
    // 0x00000001 becomes 0xFF000001. An alpha that is not 0 stays, as in 0x80FFFFFF. The colours
    // for disabled text are stored as written, even 0x00AAAAAA.
    const Case cases[] = {
        {0, "UI_TOP_BORDER_BACKGROUND_COLOR", 0x00000000, 0xFF000000},
        {1, "UI_BOTTOM_BORDER_BACKGROUND_COLOR", 0x00123456, 0xFF123456},
        {2, "UI_SELECTOR_WINDOW_BACKGROUND_COLOR", 0x00000000, 0x00000000},
        {2, "UI_SELECTOR_WINDOW_BACKGROUND_COLOR", 0x00000001, 0xFF000001},
        {5, "UI_SELECTOR_ILLUMINATED_TEXT_FOREGROUND_COLOR", 0x80FFFFFF, 0x80FFFFFF},
        {7, "UI_SELECTOR_DISABLED_TEXT_FOREGROUND_COLOR", 0x00000000, 0x00000000},
        {8, "UI_SELECTOR_DISABLED_TEXT_BACKGROUND_COLOR", 0x00AAAAAA, 0x00AAAAAA},
    };
    for (const Case& c : cases) {
        auto config = MakeConfiguration();
        ReadFileText(*config, Lines({"[USER_INTERFACE_SETTINGS]", std::string(c.key) + " = " + FormatText("0x%08x", c.read)}));
        const UserInterfaceSettings& ui = config->GetUserInterfaceSettings();
        // The order has to match the numbers in the cases, since which is an index into this
        // array.
        const uint32_t colors[] = {ui.topBorderBackgroundColor,
                                   ui.bottomBorderBackgroundColor,
                                   ui.selectorWindowBackgroundColor,
                                   ui.selectorNormalTextForegroundColor,
                                   ui.selectorNormalTextBackgroundColor,
                                   ui.selectorIlluminatedTextForegroundColor,
                                   ui.selectorIlluminatedTextBackgroundColor,
                                   ui.selectorDisabledTextForegroundColor,
                                   ui.selectorDisabledTextBackgroundColor};
        EXPECT_EQ(colors[c.which], c.stored) << c.key << " " << std::hex << c.read;
    }
}

TEST(ConfigurationFileReaderTest, UserInterfacePicturesNeedTheirFile)
{
    TempDir graphics;
    // The length is given so that just these three bytes are written. They are added as unsigned
    // values: 1 + 2 + 255 = 258, the 0x102 expected below.
    WriteWholeFile(graphics.File("logo.png"), std::string("\x01\x02\xFF", 3));
    // Too large to be summed (sparse: it takes no disk).
    WriteWholeFile(graphics.File("huge.png"), "");
    // One byte over the largest size that is still summed.
    std::filesystem::resize_file(graphics.File("huge.png"), kChecksumMaxFileBytes + 1);
    auto config = MakeConfiguration();
    ReadFileText(*config,
                 Lines({"[USER_INTERFACE_SETTINGS]", "UI_LOGO_FILENAME = logo.png", "UI_SELECTOR_BACKGROUND_FILENAME = missing.png",
                        "UI_SELECTOR_BACKGROUND_FILENAME = huge.png", "UI_SELECTOR_WINDOW_BACKGROUND_FILENAME = ../logo.png",
                        "UI_SELECTOR_VERTICAL_SPACING = 9"}),
                 {graphics.Path(), {}});
    const UserInterfaceSettings& ui = config->GetUserInterfaceSettings();
    EXPECT_EQ(ui.logoFileName.Get(), u"logo.png");
    // The reader may hold the exchange lock: the sums are read after it.
    config->RefreshDataFileSums(graphics.Path());
    EXPECT_EQ(Copy(ui.logoChecksum), 0x102);
    // One check covers both missing.png and huge.png, as they were written under the same key and
    // neither may set the name.
    EXPECT_TRUE(ui.selectorBackgroundFileName.IsEmpty());
    EXPECT_TRUE(ui.selectorWindowBackgroundFileName.IsEmpty());
    // Read after the refused pictures, so those do not stop the section. The horizontal spacing is
    // not in the text and keeps its default of 4.
    EXPECT_EQ(Copy(ui.selectorVerticalSpacing), 9);
    EXPECT_EQ(Copy(ui.selectorHorizontalSpacing), 4);
}

TEST(ConfigurationFileReaderTest, RemoteSystems)
{
    auto config = MakeConfiguration();
    // A system needs its type and index before its name. The second section gives a name too
    // early, and later a type that is not known.
    ReadFileText(*config, Lines({
        "[~Trunk master~]",
        "SYSTEM_TYPE = KELVO",
        "SYSTEM_INDEX = 31",
        "SYSTEM_NAME = \"Main matrix\"",
        "[~Other~]",
        "SYSTEM_TYPE = DELEC",
        "SYSTEM_NAME = \"before its index\"",
        "SYSTEM_INDEX = 2",
        "SYSTEM_TYPE = NOBODY",
        "SYSTEM_NAME = \"Oratis, 2\"",
    }));
    ASSERT_NE(config->GetSystemInfo(SYSTEM_TYPE_KELVO, 31), nullptr);
    EXPECT_EQ(config->GetSystemInfo(SYSTEM_TYPE_KELVO, 31)->systemName.Get(), u"Main matrix");
    // Reading Kelvo system 31 has also made a Tolvanic system 0 with the same name.
    ASSERT_NE(config->GetSystemInfo(SYSTEM_TYPE_TOLVANIC, 0), nullptr);
    EXPECT_EQ(config->GetSystemInfo(SYSTEM_TYPE_TOLVANIC, 0)->systemName.Get(), u"Main matrix");
    ASSERT_NE(config->GetSystemInfo(SYSTEM_TYPE_DELEC, 2), nullptr);
    // The unknown type NOBODY leaves the section at Delec 2, so the last name still goes there,
    // comma included.
    EXPECT_EQ(config->GetSystemInfo(SYSTEM_TYPE_DELEC, 2)->systemName.Get(), u"Oratis, 2");
    // Kelvo 31, Tolvanic 0 and Delec 2. The name that came before its index has made no system of
    // its own.
    EXPECT_EQ(config->GetSystemCount(), 3);
}

}  // namespace
