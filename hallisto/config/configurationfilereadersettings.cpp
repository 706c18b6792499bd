// The configuration file reader: file information, system settings, user-interface settings and
// the remote-system sections.

#include "common/datafilechecksums.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationfilereader.h"
#include "hallisto/config/configurationfiletext.h"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

/** A plain integer field of the system options, stored in its width. */
struct IntegerSetting {
    // Matched against the whole key after CurrentSettingKey has replaced an older spelling, so a
    // row needs only the current name.
    std::string_view key;
    // Byte position and width of the field inside SystemOptions. StoreInteger copies that many
    // bytes out of a 32-bit value, so a row may only name an integer field of at most 4 bytes.
    size_t offset;
    size_t size;
};

// Expands to two initialisers, the offset and the size, which fill the last two members of an
// IntegerSetting row. The width comes from the field itself, so a field changed from 2 to 4 bytes
// needs no edit in the table.
#define SYSTEM_FIELD(field) offsetof(SystemOptions, field), sizeof(SystemOptions::field)

const IntegerSetting kIntegerSettings[] = {
    {"AUDIO_MIX_SAMPLE_RATE_IN_HZ", SYSTEM_FIELD(audioMixSampleRate)},
    {"IP_PORT_FOR_PRIMARY_SERVER_DATA", SYSTEM_FIELD(primaryServerDataPort)},
    {"IP_PORT_FOR_PRIMARY_SERVER_AUDIO", SYSTEM_FIELD(primaryServerAudioPort)},
    {"IP_PORT_FOR_PRIMARY_SERVER_SIP", SYSTEM_FIELD(primaryServerSipPort)},
    {"IP_PORT_FOR_RTP_AUDIO_BASE", SYSTEM_FIELD(rtpAudioPortBase)},
    {"IP_PORT_FOR_SECONDARY_SERVER_DATA", SYSTEM_FIELD(secondaryServerDataPort)},
    {"IP_PORT_FOR_SECONDARY_SERVER_AUDIO", SYSTEM_FIELD(secondaryServerAudioPort)},
    {"IP_PORT_FOR_FAILOVER_DATA", SYSTEM_FIELD(failoverDataPort)},
    {"IP_PORT_FOR_KELVO_TRUNK_MASTER_DATA", SYSTEM_FIELD(trunkMasterPort)},
    {"IP_PORT_FOR_KELVO_TRUNK_MASTER_BACKUP", SYSTEM_FIELD(trunkMasterBackupPort)},
    {"ZEB_TRUNKING_INTERCOM_SIZE", SYSTEM_FIELD(zebTrunkingIntercomSize)},
    {"IP_PORT_FOR_GLISSARD_RTSP", SYSTEM_FIELD(glissardRtspPort)},
    {"IP_PORT_FOR_GLISSARD_RTSP_AND_RTP_OVER_HTTP", SYSTEM_FIELD(glissardRtspOverHttpPort)},
    {"IP_PORT_FOR_WEB_SERVER_HTTP", SYSTEM_FIELD(webServerHttpPort)},
    {"IP_PORT_FOR_WEB_SERVER_WS", SYSTEM_FIELD(webServerWsPort)},
    {"IP_PORT_FOR_VIDEO_MEDIA_SERVER_WS", SYSTEM_FIELD(videoMediaServerWsPort)},
    {"IP_PORT_FOR_VIDEO_MEDIA_SERVER_WSS", SYSTEM_FIELD(videoMediaServerWssPort)},
    {"IP_PORT_FOR_VIDEO_APPLICATION_SERVER_WSS", SYSTEM_FIELD(videoApplicationServerWssPort)},
    {"IP_PORT_FOR_KELVO_TIF_MASTER_DATA", SYSTEM_FIELD(tifMasterPort)},
    {"IP_PORT_FOR_KELVO_TIF_MASTER_BACKUP", SYSTEM_FIELD(tifMasterBackupPort)},
    {"DIAL_PLAN_TIMEOUT", SYSTEM_FIELD(dialPlanTimeout)},
    {"AUDIO_OUTPUT_LEVEL_GAIN_STEP", SYSTEM_FIELD(audioOutputLevelGainStep)},
    {"SIP_REGISTRATION_EXPIRATION_DELAY_TIME_IN_SECONDS", SYSTEM_FIELD(sipRegistrationExpirationDelay)},
    {"FAILOVER_ACTIVATION_DELAY", SYSTEM_FIELD(failoverActivationDelay)},
    {"CONFIGURATION_ARCHIVE_INTERVAL_TIME_IN_HOURS", SYSTEM_FIELD(configurationArchiveInterval)},
};

/** An address of the system options; interface addresses equal to the primary server's are kept as 0. */
struct AddressSetting {
    std::string_view key;
    size_t offset;
    // When true, ReadSystemField compares the address read with the primary server's and stores 0
    // for a match; when false, the address is stored as read.
    bool interfaceAddress;
};

const AddressSetting kAddressSettings[] = {
    {"IP_ADDRESS_OF_NAT_FOR_PRIMARY_SERVER", offsetof(SystemOptions, primaryServerNatAddress), false},
    {"IP_ADDRESS_OF_INTERFACE_FOR_FAILOVER", offsetof(SystemOptions, failoverInterfaceAddress), true},
    {"IP_ADDRESS_FOR_SECONDARY_SERVER", offsetof(SystemOptions, secondaryServerAddress), false},
    {"IP_ADDRESS_OF_NAT_FOR_SECONDARY_SERVER", offsetof(SystemOptions, secondaryServerNatAddress), false},
    {"IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TRUNK_MASTER", offsetof(SystemOptions, trunkMasterInterfaceAddress), true},
    {"IP_ADDRESS_FOR_KELVO_TRUNK_MASTER", offsetof(SystemOptions, trunkMasterAddress), false},
    {"IP_ADDRESS_FOR_KELVO_TRUNK_MASTER_BACKUP", offsetof(SystemOptions, trunkMasterBackupAddress), false},
    {"IP_ADDRESS_OF_INTERFACE_FOR_DELEC_ORATIS", offsetof(SystemOptions, delecInterfaceAddress), false},
    {"IP_ADDRESS_FOR_GLISSARD", offsetof(SystemOptions, glissardAddress), false},
    {"IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TIF_MASTER", offsetof(SystemOptions, tifMasterInterfaceAddress), true},
    {"IP_ADDRESS_FOR_KELVO_TIF_MASTER", offsetof(SystemOptions, tifMasterAddress), false},
    {"IP_ADDRESS_FOR_KELVO_TIF_MASTER_BACKUP", offsetof(SystemOptions, tifMasterBackupAddress), false},
};

/** Older spellings of system-settings keys. */
struct OlderKey {
    std::string_view older;
    std::string_view current;
};

// ReadSystemSettings applies this table to each key before any reader sees it. An old and a
// current spelling in the same file therefore reach the same field, and the later line wins.
const OlderKey kOlderSettingKeys[] = {
    {"IP_ADDRESS", "IP_ADDRESS_FOR_PRIMARY_SERVER"},
    {"IP_PORT_FOR_AUDIO", "IP_PORT_FOR_PRIMARY_SERVER_AUDIO"},
    {"IP_PORT_FOR_AUDIO_TRANSPORT", "IP_PORT_FOR_PRIMARY_SERVER_AUDIO"},
    {"IP_PORT_FOR_DATA", "IP_PORT_FOR_PRIMARY_SERVER_DATA"},
    {"IP_PORT_FOR_DATA_TRANSPORT", "IP_PORT_FOR_PRIMARY_SERVER_DATA"},
    {"IP_PORT_FOR_SIP", "IP_PORT_FOR_PRIMARY_SERVER_SIP"},
};

// The link keys carry a number after these bases, such as IP_ADDRESS_FOR_DELEC_ORATIS_3 for link
// 3. DelecLinkNumber takes the number off; the base alone is not a link key.
constexpr std::string_view kDelecAddressKey = "IP_ADDRESS_FOR_DELEC_ORATIS";
constexpr std::string_view kDelecPortKey = "IP_PORT_FOR_DELEC_ORATIS_DATA";
constexpr uint16_t kDelecDefaultPort = 6551;
constexpr uint16_t kGeoMappingDefaultPort = 8090;
// Links are numbered from 1 in the file and from 0 in the arrays. This is the upper bound for
// indexing delecAddress and delecDataPort, so it must not exceed the length of either.
constexpr int kDelecLinkCount = 6;

/** How a user-interface colour whose alpha byte is 0 is made opaque. */
enum class Opacity { Always, UnlessZero, AsRead };

struct ColorSetting {
    std::string_view key;
    // Consulted by OpaqueColor only when the alpha byte read is 0; a colour that brings its own
    // alpha is kept whatever stands here.
    Opacity opacity;
};

// In the order of SetUserInterfaceColor's indexes.
const ColorSetting kColorSettings[] = {
    {"UI_TOP_BORDER_BACKGROUND_COLOR", Opacity::Always},
    {"UI_BOTTOM_BORDER_BACKGROUND_COLOR", Opacity::Always},
    {"UI_SELECTOR_WINDOW_BACKGROUND_COLOR", Opacity::UnlessZero},
    {"UI_SELECTOR_NORMAL_TEXT_FOREGROUND_COLOR", Opacity::Always},
    {"UI_SELECTOR_NORMAL_TEXT_BACKGROUND_COLOR", Opacity::UnlessZero},
    {"UI_SELECTOR_ILLUMINATED_TEXT_FOREGROUND_COLOR", Opacity::Always},
    {"UI_SELECTOR_ILLUMINATED_TEXT_BACKGROUND_COLOR", Opacity::Always},
    {"UI_SELECTOR_DISABLED_TEXT_FOREGROUND_COLOR", Opacity::UnlessZero},
    {"UI_SELECTOR_DISABLED_TEXT_BACKGROUND_COLOR", Opacity::AsRead},
};

// In the order of SetUserInterfaceFileName's indexes.
constexpr std::string_view kPictureKeys[] = {
    "UI_SELECTOR_WINDOW_BACKGROUND_FILENAME",
    "UI_SELECTOR_BACKGROUND_FILENAME",
    "UI_LOGO_FILENAME",
};

// The position in this table is the index given to SetBatteryLevelMessage: 5 percent is 0, 15
// percent is 2, 30 percent is 5. Reordering the rows would switch the wrong message.
constexpr std::string_view kBatteryKeys[] = {
    "BATTERY_LEVEL_MESSAGE_5_PERCENT",  "BATTERY_LEVEL_MESSAGE_10_PERCENT", "BATTERY_LEVEL_MESSAGE_15_PERCENT",
    "BATTERY_LEVEL_MESSAGE_20_PERCENT", "BATTERY_LEVEL_MESSAGE_25_PERCENT", "BATTERY_LEVEL_MESSAGE_30_PERCENT",
};

// Only a whole key is replaced, so IP_ADDRESS is translated while longer keys that begin with it
// are left alone.
std::string_view CurrentSettingKey(std::string_view key)
{
    for (const OlderKey& row : kOlderSettingKeys)
        if (row.older == key)
            return row.current;
    // A key without an older spelling comes back as the caller's own view, so it lives no longer
    // than the text it was taken from. ReadSystemSettings uses it up before it reads the next
    // line.
    return key;
}

// Nothing is range-checked: a value wider than the field loses its high bytes. 70000 is 0x11170,
// so a 2-byte field receives 0x1170, which is 4464.
void StoreInteger(SystemOptions& options, size_t offset, size_t size, int32_t value)
{
    // Cut to the field's width: the low bytes of the little-endian value.
    std::memcpy(reinterpret_cast<uint8_t*>(&options) + offset, &value, size);
}

void StoreAddress(SystemOptions& options, size_t offset, uint32_t address)
{
    std::memcpy(reinterpret_cast<uint8_t*>(&options) + offset, &address, sizeof address);
}

// With an alpha byte of 0, 0x00336699 becomes 0xFF336699 under Always and UnlessZero, and stays as
// it is under AsRead. The two differ only for the value 0: Always turns it into opaque black,
// 0xFF000000, while UnlessZero keeps 0.
uint32_t OpaqueColor(uint32_t color, Opacity opacity)
{
    if ((color & 0xFF000000u) != 0 || opacity == Opacity::AsRead || (opacity == Opacity::UnlessZero && color == 0))
        return color;
    return color | 0xFF000000u;
}

/** The administrator's name or password: the writer writes a single space for an empty one. */
std::u16string_view CredentialText(std::u16string_view value)
{
    // The quotes come off first, since the single space stands inside them. Only a text of exactly
    // one space becomes empty; spaces within or around a longer text are kept.
    std::u16string_view text = QuotedText(value);
    return text == u" " ? std::u16string_view() : text;
}

/** Link number n of a Delec key, written after the base key and an underscore. */
int DelecLinkNumber(std::string_view key, std::string_view base)
{
    // The result 0 means that this is no link key, and ReadSystemPort then goes on to its next
    // test. The length test asks for at least one character beyond the separator, which also keeps
    // the substr below within the key.
    if (key.size() <= base.size() + 1 || key.substr(0, base.size()) != base)
        return 0;
    // Keys are narrow text but ParseInteger takes UTF-16, so the characters after the separator
    // are widened one by one.
    std::u16string digits;
    for (char c : key.substr(base.size() + 1))
        digits += static_cast<char16_t>(c);
    return ParseInteger(digits);
}

/** The keys that are plain fields: integers of their width and addresses. */
bool ReadSystemField(SystemOptions& options, std::string_view key, std::u16string_view value)
{
    for (const IntegerSetting& row : kIntegerSettings)
        if (row.key == key) {
            // The key is claimed whatever the value holds; the caller offers it to no other
            // reader.
            StoreInteger(options, row.offset, row.size, ParseInteger(value));
            return true;
        }
    for (const AddressSetting& row : kAddressSettings)
        if (row.key == key) {
            // The writer writes the primary server's address for an interface address of 0.
            uint32_t address = ParseAddress(value);
            // The comparison uses the primary address held at this moment. A primary address on a
            // later line does not change what has already been stored here, so the order of the
            // lines matters.
            StoreAddress(options, row.offset, row.interfaceAddress && address == options.primaryServerAddress ? 0 : address);
            return true;
        }
    return false;
}

/** The ports that take defaults when read as 0, and the Delec links. */
bool ReadSystemPort(SystemOptions& options, std::string_view key, std::u16string_view value)
{
    // Parsed once for all the port branches; the address branches do not use it. The cut to 16
    // bits comes before the tests for 0, so 65536 counts as 0 and takes the default path.
    const uint16_t port = static_cast<uint16_t>(ParseInteger(value));
    if (key == "IP_ADDRESS_FOR_GEO_MAPPING_SERVER") {
        options.geoMappingServerAddress = ParseAddress(value);
        // The address and port lines may come in either order. A port read earlier is not 0 and
        // survives; a port read later replaces the default set here.
        if (options.geoMappingServerPort == 0)
            options.geoMappingServerPort = kGeoMappingDefaultPort;
    } else if (key == "IP_PORT_FOR_GEO_MAPPING_SERVER") {
        options.geoMappingServerPort = port ? port : kGeoMappingDefaultPort;
    } else if (key == "IP_PORT_FOR_WEB_SERVER_HTTPS") {
        // A port of 0 brings in the defaults as a pair, and only while the HTTP port is still 0.
        // With HTTP already at 8080, an HTTPS port of 0 changes neither field. The test sees only
        // what has been stored so far, so it depends on the HTTP line coming before this one.
        if (port) {
            options.webServerHttpsPort = port;
        } else if (options.webServerHttpPort == 0) {
            options.webServerHttpPort = 80;
            options.webServerHttpsPort = 443;
        }
    } else if (key == "IP_PORT_FOR_WEB_SERVER_WSS") {
        // The same pairing as for HTTP and HTTPS: a WSS port of 0 sets 81 and 444 together if the
        // WS port is still 0, and otherwise leaves both alone.
        if (port) {
            options.webServerWssPort = port;
        } else if (options.webServerWsPort == 0) {
            options.webServerWsPort = 81;
            options.webServerWssPort = 444;
        }
    } else if (int n = DelecLinkNumber(key, kDelecAddressKey); n != 0) {
        // A number outside 1 to 6 stores nothing, yet the key still counts as handled because the
        // function returns true. Link 3 goes to element 2 of both arrays.
        if (n >= 1 && n <= kDelecLinkCount) {
            options.delecAddress[n - 1] = ParseAddress(value);
            if (options.delecDataPort[n - 1] == 0)
                options.delecDataPort[n - 1] = kDelecDefaultPort;
        }
    } else if (int link = DelecLinkNumber(key, kDelecPortKey); link != 0) {
        // Unlike the address branch, this one overwrites whatever port is there: the port line has
        // the last word, and a port of 0 means the default.
        if (link >= 1 && link <= kDelecLinkCount)
            options.delecDataPort[link - 1] = port ? port : kDelecDefaultPort;
    } else {
        // Tells ReadSystemSettings to offer the key to the remaining readers.
        return false;
    }
    return true;
}

/** The keys that go through the configuration object's setters: texts, words, flags, colours, sounds. */
void ReadSystemOption(CConfigurationData& config, std::string_view key, std::u16string_view value)
{
    // The last reader in the chain, so a key that matches nothing here is dropped without a
    // message. ReadSystemSection relies on that: it runs the same lines through the label reader
    // as well, and each reader meets keys meant for the other.
    SystemOptions& options = config.GetSystemOptions();
    if (key == "IP_ADDRESS_FOR_PRIMARY_SERVER") {
        config.SetPrimaryServerIpAddress(ParseAddress(value));
    } else if (key == "FAILOVER_AUTOMATIC_FAILBACK_TYPE") {
        // WordValue gives a negative number for a word that is not in the table. It is replaced by
        // type 0 before the cast, which would otherwise turn -1 into 255.
        int type = WordValue(kFailbackTypeWords, value);
        config.SetFailoverAutomaticFailbackType(static_cast<uint8_t>(type < 0 ? 0 : type));
    } else if (key == "FAILOVER_AUTOMATIC_FAILBACK_TIME") {
        // The time is written as hour:minute. Without a colon the minute is 0. The hour is parsed
        // from the whole text, colon included, so it depends on ParseInteger stopping at the
        // colon: 3:30 is to give 3 and 30.
        size_t colon = value.find(u':');
        uint16_t minute = colon == std::u16string_view::npos ? 0 : static_cast<uint16_t>(ParseInteger(value.substr(colon + 1)));
        config.SetFailoverAutomaticFailbackTime(static_cast<uint16_t>(ParseInteger(value)), minute);
    } else if (key == "SIP_DOMAIN_NAME") {
        config.SetSipDomainName(ToNarrow(value));
    } else if (key == "HOSTNAME_FOR_VIDEO_MEDIA_SERVER") {
        config.SetVideoMediaServerHostName(ToNarrow(value));
    } else if (key == "GEO_MAPPING_MISSION_NAME") {
        config.SetGeoMappingMissionName(ToNarrow(QuotedText(value)));
    } else if (key == "PBX_PRIMARY_HOST_NAME") {
        config.SetPbxHostName(0, ToNarrow(QuotedText(value)));
    } else if (key == "PBX_SECONDARY_HOST_NAME") {
        config.SetPbxHostName(1, ToNarrow(QuotedText(value)));
    } else if (key == "ICE_SERVER_HOST_NAME") {
        options.iceServerHostName.Set(ToNarrow(QuotedText(value)));
    } else if (key == "DIAL_PLAN") {
        config.AddDialPlan(ToNarrow(QuotedText(value)));
    } else if (key == "SIP_DOMAIN_AUTHENTICATION") {
        config.SetSipDomainAuthentication(ParseFlag(value));
    } else if (key == "IGNORE_8_CHARACTER_UNICODE_ALPHAS") {
        // Sets or clears this one bit and keeps the other system flags as they are.
        options.systemFlags = ParseFlag(value) ? (options.systemFlags | SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS)
                                               : (options.systemFlags & ~SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS);
    } else if (key == "ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF") {
        config.SetAllowAssignmentOfSelectorForSelf(ParseFlag(value));
    } else if (key == "VOICE_ACTIVITY_INDICATION_TEXT_COLOR") {
        config.SetVoiceActivityIndicationTextColor(ParseHex(value));
    } else if (key == "VOICE_ACTIVITY_INDICATION_BACKGROUND_COLOR") {
        config.SetVoiceActivityIndicationBackgroundColor(ParseHex(value));
    } else if (key == "CLIENT_CONNECT_SOUND_RESOURCE_ID") {
        config.SetClientConnectSound(static_cast<uint16_t>(ParseInteger(value)));
    } else if (key == "CLIENT_DISCONNECT_SOUND_RESOURCE_ID") {
        config.SetClientDisconnectSound(static_cast<uint16_t>(ParseInteger(value)));
    }
}

}  // namespace

// Must run before ReadSystemSettings, which looks at m_fileVersion. Other keys of the section are
// skipped; without a FILE_VERSION line the member keeps its earlier value, and of several lines
// the last one counts.
void CConfigurationFileReader::ReadFileInformation()
{
    CKeyText key;
    std::u16string_view rest;
    while (ReadNextKeyLine(key, rest))
        if (key.View() == "FILE_VERSION")
            m_fileVersion = static_cast<int16_t>(ParseInteger(FirstToken(rest)));
}

bool CConfigurationFileReader::ReadBatteryLevelMessages(std::string_view key, std::u16string_view value)
{
    for (size_t n = 0; n < std::size(kBatteryKeys); ++n)
        if (key == kBatteryKeys[n]) {
            // The flag is passed on for false as well as true, so a line can also switch a message
            // off.
            m_configuration.SetBatteryLevelMessage(static_cast<int>(n), ParseFlag(value));
            return true;
        }
    return false;
}

// Reads lines until ReadNextKeyLine returns false and offers each key to one reader after another.
// In older files ReadSystemSection calls this first and then moves back to the header to read the
// same lines again as a label section.
void CConfigurationFileReader::ReadSystemSettings()
{
    CConfigurationData& config = m_configuration;
    // The administrator's credentials are held in the record at the default template's index, not
    // in that of a numbered client. Being a reference, it changes the configuration directly.
    LoginCredentials& administrator = *config.GetCredentials(kDefaultTemplateIndex);
    // Set ahead of the loop so that name and password lines in the file replace these values.
    // After the loop they would override what the file says.
    if (m_fileVersion == 1) {
        administrator.loginName.Set(u"sysadmin");
        administrator.loginPassword.Set(u"lemontux");
    }
    CKeyText keyName;
    std::u16string_view value;
    while (ReadNextKeyLine(keyName, value)) {
        // From here on only current spellings count, so the comparisons below and the tables need
        // not know the older ones.
        const std::string_view key = CurrentSettingKey(keyName.View());
        if (key == "SYSTEM_ADMINISTRATOR_LOGIN_NAME") {
            administrator.loginName.Set(CredentialText(value));
            administrator.clientIndex = kDefaultTemplateIndex;
        } else if (key == "SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD") {
            // An empty password, written as a single space, is stored as empty text; the line is
            // not ignored.
            administrator.loginPassword.Set(CredentialText(value));
        } else if (!ReadSystemField(config.GetSystemOptions(), key, value) && !ReadSystemPort(config.GetSystemOptions(), key, value)
                   && !ReadBatteryLevelMessages(key, value)) {
            // Reached only when the three readers before it have returned false; the first to
            // return true ends the chain. ReadSystemOption returns nothing, so it has to stay
            // last.
            ReadSystemOption(config, key, value);
        }
    }
}

void CConfigurationFileReader::ReadUserInterfaceSettings()
{
    CConfigurationData& config = m_configuration;
    UserInterfaceSettings& settings = config.GetUserInterfaceSettings();
    CKeyText keyName;
    std::u16string_view value;
    while (ReadNextKeyLine(keyName, value)) {
        const std::string_view key = keyName.View();
        // The row number is itself the index handed to the setter, so a new colour must be placed
        // in the table where the setter expects it. No key stands in two tables, so going on
        // through the remaining tests after a match does no more work on the line.
        for (size_t which = 0; which < std::size(kColorSettings); ++which)
            if (key == kColorSettings[which].key)
                config.SetUserInterfaceColor(static_cast<int>(which), OpaqueColor(ParseHex(value), kColorSettings[which].opacity));
        for (size_t which = 0; which < std::size(kPictureKeys); ++which)
            if (key == kPictureKeys[which])
                ReadPictureFileName(static_cast<int>(which), value);
        if (key == "UI_SELECTOR_VERTICAL_SPACING")
            settings.selectorVerticalSpacing = static_cast<uint16_t>(ParseInteger(value));
        else if (key == "UI_SELECTOR_HORTIZONTAL_SPACING")
            settings.selectorHorizontalSpacing = static_cast<uint16_t>(ParseInteger(value));
    }
}

// The setter is called only for a picture that is accepted. With any other result the file name
// already in the configuration stays, it is not cleared.
void CConfigurationFileReader::ReadPictureFileName(int which, std::u16string_view name)
{
    // A picture that is not in the graphics folder is not offered to the panels, nor one too large to
    // be summed. The reader may run under the exchange lock (a standby taking over): it reads no
    // picture, and a version without a kept sum is stored with 0 until RefreshDataFileSums reads it.
    uint16_t checksum = 0;
    const ChecksumResult looked = GetDataFileChecksums().Look(ToNarrow(name), m_folders.graphicsFolder, checksum);
    // Only the size refusal is reported; a picture that is missing from the folder is passed over
    // silently.
    if (looked == ChecksumResult::TooLarge)
        DebugPrint("ERROR: Picture file %s is not offered to the panels: %s", ToNarrow(name), ChecksumRefusalText(looked));
    if (looked == ChecksumResult::Summed || looked == ChecksumResult::NotKept)
        m_configuration.SetUserInterfaceFileName(which, name, checksum);
}

// Type and index are remembered from line to line and apply to the next SYSTEM_NAME, so they must
// come before it. They are not reset after a name: a second system in the same section keeps the
// earlier type unless it states its own.
void CConfigurationFileReader::ReadRemoteSystemSection()
{
    int systemType = SYSTEM_TYPE_TOLVANIC;
    // -1 marks that no index has been read. A parsed index is cut to 8 bits and so lies between 0
    // and 255, which means it can never be mistaken for this mark.
    int systemIndex = -1;
    CKeyText keyName;
    std::u16string_view rest;
    while (ReadNextKeyLine(keyName, rest)) {
        const std::string_view key = keyName.View();
        const CValueList values(rest);
        if (key == "SYSTEM_TYPE") {
            if (int type = WordValue(kSystemTypeWords, values[0]); type >= 0)
                systemType = type;
        } else if (key == "SYSTEM_INDEX") {
            systemIndex = static_cast<uint8_t>(ParseInteger(values[0]));
        } else if (key == "SYSTEM_NAME" && systemIndex >= 0) {
            // A name before any SYSTEM_INDEX belongs to no known system and is dropped.
            std::u16string_view name = QuotedText(values[0]);
            m_configuration.SetSystemName(systemType, systemIndex, name);
            // The trunk master's own matrix (index 31) is also this server's system.
            if (systemType == SYSTEM_TYPE_KELVO && systemIndex == 31)
                m_configuration.SetSystemName(SYSTEM_TYPE_TOLVANIC, 0, name);
        }
    }
}
