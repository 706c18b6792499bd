/*
 * Writes the sections that describe the installation as a whole and not a single client: the file
 * version, the remote systems, the system settings and the user interface settings. Each section
 * is opened with a header, filled key by key and closed with EndSection, so keys must be written
 * between those two calls. Values are not compared with a template. Instead each key follows its
 * own rule for an unset value: it is left out, replaced by a default or another address, or
 * written as it stands.
 */
#include "hallisto/config/configurationdatafile.h"

#include "hallisto/config/configurationkeywords.h"

#include <algorithm>

namespace {

// The position in this table is the bit number in batteryLevelMessages: bit 0 belongs to 5
// percent, bit 2 to 15 and bit 5 to 30. Reordering the keys would attach the stored bits to other
// levels.
constexpr const char* kBatteryLevelKeys[] = {
    "BATTERY_LEVEL_MESSAGE_5_PERCENT",  "BATTERY_LEVEL_MESSAGE_10_PERCENT", "BATTERY_LEVEL_MESSAGE_15_PERCENT",
    "BATTERY_LEVEL_MESSAGE_20_PERCENT", "BATTERY_LEVEL_MESSAGE_25_PERCENT", "BATTERY_LEVEL_MESSAGE_30_PERCENT",
};

// Also the highest number that appears at the end of the matrix keys, which count from 1.
constexpr int kDelecMatrixCount = 6;

/** A port that the file writes with its default when none is stored. */
uint16_t PortOrDefault(uint16_t port, uint16_t fallback)
{
    return port != 0 ? port : fallback;
}

}  // namespace

void CConfigurationDataFile::WriteFileInformation()
{
    WriteSectionHeader("FILE_INFORMATION");
    WriteIntValue("FILE_VERSION", kConfigurationFileVersion);
    EndSection();
}

// Writes one section for each named remote system of type SYSTEM_TYPE_KELVO. The loop only finds
// the candidates; the values written come from the record that GetSystemInfo returns for the same
// type and index.
void CConfigurationDataFile::WriteRemoteSystemSections()
{
    const SystemInfo* records = GetSystemRecords();
    for (int record = 0; record < GetSystemCount(); ++record) {
        // Free records carry type 0xFF and are passed over like the other system types.
        if (records[record].systemType != SYSTEM_TYPE_KELVO)
            continue;
        const SystemInfo* system = GetSystemInfo(SYSTEM_TYPE_KELVO, records[record].systemIndex);
        // The name forms the section header, so a system without one cannot be given a section.
        if (!system || system->systemName.IsEmpty())
            continue;
        const std::u16string name = system->systemName.Get();
        // A system named ALPHA gets the section ~ALPHA~. The plain name is written again as
        // SYSTEM_NAME.
        WriteSectionHeader(u"~" + name + u"~");
        WriteStringValue("SYSTEM_TYPE", std::string_view(kSystemTypeWords.Word(SYSTEM_TYPE_KELVO)));
        WriteUnsignedShortValue("SYSTEM_INDEX", system->systemIndex);
        WriteStringValue("SYSTEM_NAME", name, true);
        EndSection();
    }
}

// Writes the system-wide settings in a fixed order. With omitCredentials set, the administrator's
// login name and password are left out and the other keys stay the same. Changes to a key should
// keep its rule for unset values, since neighbouring keys often differ in it.
void CConfigurationDataFile::WriteSystemSettings(bool omitCredentials)
{
    const SystemOptions& s = m_systemOptions;
    // Interface addresses left 0 mean the primary server's own address.
    auto writeInterfaceAddress = [&](const char* key, uint32_t address) {
        // If the primary server's address is 0 as well, the key is left out.
        const uint32_t written = address != 0 ? address : s.primaryServerAddress;
        if (written != 0)
            WriteAddressValue(key, written);
    };
    auto writeAddressIfSet = [&](const char* key, uint32_t address) {
        if (address != 0)
            WriteAddressValue(key, address);
    };
    auto writeQuotedIfSet = [&](const char* key, std::string_view text) {
        if (!text.empty())
            WriteNarrowStringValue(key, text, true);
    };

    WriteSectionHeader("SYSTEM_SETTINGS");
    if (!omitCredentials) {
        // An empty text is written as one space, so that the quotes never stand empty.
        const std::u16string name = m_masterCredentials.loginName.Get();
        const std::u16string password = m_masterCredentials.loginPassword.Get();
        // The views point into the two local strings, which therefore have to outlive the calls.
        WriteStringValue("SYSTEM_ADMINISTRATOR_LOGIN_NAME", name.empty() ? u" " : std::u16string_view(name), true);
        WriteStringValue("SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD", password.empty() ? u" " : std::u16string_view(password),
                         true);
    }
    WriteUnsignedShortValue("AUDIO_MIX_SAMPLE_RATE_IN_HZ", s.audioMixSampleRate);
    WriteAddressValue("IP_ADDRESS_FOR_PRIMARY_SERVER", s.primaryServerAddress);
    writeAddressIfSet("IP_ADDRESS_OF_NAT_FOR_PRIMARY_SERVER", s.primaryServerNatAddress);
    WriteUnsignedShortValue("IP_PORT_FOR_PRIMARY_SERVER_DATA", s.primaryServerDataPort);
    WriteUnsignedShortValue("IP_PORT_FOR_PRIMARY_SERVER_AUDIO", s.primaryServerAudioPort);
    WriteUnsignedShortValue("IP_PORT_FOR_PRIMARY_SERVER_SIP", s.primaryServerSipPort);
    WriteUnsignedShortValue("IP_PORT_FOR_RTP_AUDIO_BASE", s.rtpAudioPortBase);
    writeInterfaceAddress("IP_ADDRESS_OF_INTERFACE_FOR_FAILOVER", s.failoverInterfaceAddress);
    // The secondary server's address decides for the whole group: without it, none of its five
    // keys is written, the failover data port included.
    if (s.secondaryServerAddress != 0) {
        WriteAddressValue("IP_ADDRESS_FOR_SECONDARY_SERVER", s.secondaryServerAddress);
        writeAddressIfSet("IP_ADDRESS_OF_NAT_FOR_SECONDARY_SERVER", s.secondaryServerNatAddress);
        // Also 0: a port left out would read back as its default.
        WriteUnsignedShortValue("IP_PORT_FOR_SECONDARY_SERVER_DATA", s.secondaryServerDataPort);
        WriteUnsignedShortValue("IP_PORT_FOR_SECONDARY_SERVER_AUDIO", s.secondaryServerAudioPort);
        WriteUnsignedShortValue("IP_PORT_FOR_FAILOVER_DATA", s.failoverDataPort);
    }
    writeInterfaceAddress("IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TRUNK_MASTER", s.trunkMasterInterfaceAddress);
    writeAddressIfSet("IP_ADDRESS_FOR_KELVO_TRUNK_MASTER", s.trunkMasterAddress);
    // Written even when no trunk master address is set, unlike the secondary server's ports above.
    WriteUnsignedShortValue("IP_PORT_FOR_KELVO_TRUNK_MASTER_DATA", s.trunkMasterPort);
    writeAddressIfSet("IP_ADDRESS_FOR_KELVO_TRUNK_MASTER_BACKUP", s.trunkMasterBackupAddress);
    WriteUnsignedShortValue("IP_PORT_FOR_KELVO_TRUNK_MASTER_BACKUP", s.trunkMasterBackupPort);
    if (s.zebTrunkingIntercomSize != 0)
        WriteUnsignedShortValue("ZEB_TRUNKING_INTERCOM_SIZE", s.zebTrunkingIntercomSize);
    WriteOnOffValue("IGNORE_8_CHARACTER_UNICODE_ALPHAS", s.systemFlags & SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS);
    writeAddressIfSet("IP_ADDRESS_OF_INTERFACE_FOR_DELEC_ORATIS", s.delecInterfaceAddress);
    // Keys count from 1 and the arrays from 0, so the key ending in _2 takes element 1. A matrix
    // without an address is passed over but keeps its number: with only the first and third set,
    // the keys end in _1 and _3.
    for (int n = 1; n <= kDelecMatrixCount; ++n) {
        const uint32_t address = s.delecAddress[n - 1];
        if (address == 0)
            continue;
        // The formatted key is a temporary that lives until the end of this statement, so the
        // pointer is good for this call only.
        WriteAddressValue(FormatText("%s_%1d", "IP_ADDRESS_FOR_DELEC_ORATIS", n).c_str(), address);
        WriteUnsignedShortValue(FormatText("%s_%1d", "IP_PORT_FOR_DELEC_ORATIS_DATA", n).c_str(), s.delecDataPort[n - 1]);
    }
    if (s.geoMappingServerAddress != 0) {
        WriteAddressValue("IP_ADDRESS_FOR_GEO_MAPPING_SERVER", s.geoMappingServerAddress);
        WriteUnsignedShortValue("IP_PORT_FOR_GEO_MAPPING_SERVER", s.geoMappingServerPort);
    }
    writeQuotedIfSet("GEO_MAPPING_MISSION_NAME", s.geoMappingMissionName.View());
    writeQuotedIfSet("PBX_PRIMARY_HOST_NAME", s.pbxPrimaryHostName.View());
    writeQuotedIfSet("PBX_SECONDARY_HOST_NAME", s.pbxSecondaryHostName.View());
    // Written even when the host name is empty, unlike the optional texts just above.
    WriteNarrowStringValue("ICE_SERVER_HOST_NAME", s.iceServerHostName.View(), true);
    writeAddressIfSet("IP_ADDRESS_FOR_GLISSARD", s.glissardAddress);
    // The two Glissard ports are written even without a Glissard address, with 8554 and 8080 in
    // place of a stored 0. The web server ports that follow are written as stored, 0 included.
    WriteUnsignedShortValue("IP_PORT_FOR_GLISSARD_RTSP", PortOrDefault(s.glissardRtspPort, 8554));
    WriteUnsignedShortValue("IP_PORT_FOR_GLISSARD_RTSP_AND_RTP_OVER_HTTP", PortOrDefault(s.glissardRtspOverHttpPort, 8080));
    WriteUnsignedShortValue("IP_PORT_FOR_WEB_SERVER_HTTP", s.webServerHttpPort);
    WriteUnsignedShortValue("IP_PORT_FOR_WEB_SERVER_HTTPS", s.webServerHttpsPort);
    WriteUnsignedShortValue("IP_PORT_FOR_WEB_SERVER_WS", s.webServerWsPort);
    WriteUnsignedShortValue("IP_PORT_FOR_WEB_SERVER_WSS", s.webServerWssPort);
    if (!s.videoMediaServerHostName.IsEmpty())
        WriteNarrowStringValue("HOSTNAME_FOR_VIDEO_MEDIA_SERVER", s.videoMediaServerHostName.View());
    // These three ports are asked for through getters and not read from the options record like
    // the other ports.
    WriteUnsignedShortValue("IP_PORT_FOR_VIDEO_MEDIA_SERVER_WS", GetVideoMediaServerWsPort());
    WriteUnsignedShortValue("IP_PORT_FOR_VIDEO_MEDIA_SERVER_WSS", GetVideoMediaServerWssPort());
    WriteUnsignedShortValue("IP_PORT_FOR_VIDEO_APPLICATION_SERVER_WSS", GetVideoApplicationServerWssPort());
    writeInterfaceAddress("IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TIF_MASTER", s.tifMasterInterfaceAddress);
    writeAddressIfSet("IP_ADDRESS_FOR_KELVO_TIF_MASTER", s.tifMasterAddress);
    WriteUnsignedShortValue("IP_PORT_FOR_KELVO_TIF_MASTER_DATA", s.tifMasterPort);
    writeAddressIfSet("IP_ADDRESS_FOR_KELVO_TIF_MASTER_BACKUP", s.tifMasterBackupAddress);
    WriteUnsignedShortValue("IP_PORT_FOR_KELVO_TIF_MASTER_BACKUP", s.tifMasterBackupPort);
    // Packed fields are copied before anything takes them by reference.
    const int32_t storedDialPlanCount = s.dialPlanCount;
    // Keeps the loop below inside the dialPlans array: a negative count writes no plans, and one
    // that is too large stops at the maximum.
    const int dialPlanCount = std::clamp<int>(storedDialPlanCount, 0, kMaxDialPlans);
    // The text form repeats the DIAL_PLAN key once per plan in stored order. An empty plan within
    // the count is written too, so the later plans keep their positions.
    if (JsonObject())
        WriteJsonDialPlans();
    else
        for (int n = 0; n < dialPlanCount; ++n)
            WriteNarrowStringValue("DIAL_PLAN", s.dialPlans[n].View(), true);
    if (s.dialPlanTimeout != 0)
        WriteIntValue("DIAL_PLAN_TIMEOUT", s.dialPlanTimeout);
    WriteHexValue("VOICE_ACTIVITY_INDICATION_TEXT_COLOR", s.voiceActivityIndicationTextColor);
    WriteHexValue("VOICE_ACTIVITY_INDICATION_BACKGROUND_COLOR", s.voiceActivityIndicationBackgroundColor);
    // The result of the call is not looked at: the key is written in any case, with 0 if the call
    // leaves the variable alone. A step of -3 goes out as 253.
    int8_t outputGainStep = 0;
    GetSystemOutputGainStep(outputGainStep);
    WriteUnsignedShortValue("AUDIO_OUTPUT_LEVEL_GAIN_STEP", static_cast<uint8_t>(outputGainStep));
    if (!s.sipDomainName.IsEmpty())
        WriteNarrowStringValue("SIP_DOMAIN_NAME", s.sipDomainName.View());
    WriteOnOffValue("SIP_DOMAIN_AUTHENTICATION", s.systemFlags & SYSTEM_FLAG_SIP_DOMAIN_AUTHENTICATION);
    WriteUnsignedShortValue("SIP_REGISTRATION_EXPIRATION_DELAY_TIME_IN_SECONDS", s.sipRegistrationExpirationDelay);
    WriteUnsignedShortValue("FAILOVER_ACTIVATION_DELAY", s.failoverActivationDelay);
    WriteWordValue("FAILOVER_AUTOMATIC_FAILBACK_TYPE", kFailbackTypeWords, s.failoverAutomaticFailbackType);
    // Hour and minute are copied into plain ints, which are then formatted without leading zeros:
    // five past two becomes 2:5.
    const int failbackHour = s.failoverAutomaticFailbackHour;
    const int failbackMinute = s.failoverAutomaticFailbackMinute;
    WriteStringValue("FAILOVER_AUTOMATIC_FAILBACK_TIME", std::string_view(FormatText("%d:%d", failbackHour, failbackMinute)));
    WriteUnsignedShortValue("CONFIGURATION_ARCHIVE_INTERVAL_TIME_IN_HOURS", s.configurationArchiveInterval);
    // All six keys are written, on or off. A stored 0x21 has bits 0 and 5 set and turns on the 5
    // and 30 percent messages only.
    for (int bit = 0; bit < 6; ++bit)
        WriteOnOffValue(kBatteryLevelKeys[bit], s.batteryLevelMessages & (1 << bit));
    WriteOnOffValue("ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF", s.systemFlags & SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF);
    EndSection();
}

// Writes colours and spacings whatever their value, while the three image file names appear only
// when they are set.
void CConfigurationDataFile::WriteUserInterfaceSettings()
{
    const UserInterfaceSettings& ui = m_userInterfaceSettings;
    auto writeNameIfSet = [&](const char* key, const FixedText16<21>& name) {
        if (!name.IsEmpty())
            WriteStringValue(key, name.Get());
    };

    WriteSectionHeader("USER_INTERFACE_SETTINGS");
    WriteHexValue("UI_TOP_BORDER_BACKGROUND_COLOR", ui.topBorderBackgroundColor);
    WriteHexValue("UI_BOTTOM_BORDER_BACKGROUND_COLOR", ui.bottomBorderBackgroundColor);
    WriteHexValue("UI_SELECTOR_WINDOW_BACKGROUND_COLOR", ui.selectorWindowBackgroundColor);
    WriteHexValue("UI_SELECTOR_NORMAL_TEXT_FOREGROUND_COLOR", ui.selectorNormalTextForegroundColor);
    WriteHexValue("UI_SELECTOR_NORMAL_TEXT_BACKGROUND_COLOR", ui.selectorNormalTextBackgroundColor);
    WriteHexValue("UI_SELECTOR_ILLUMINATED_TEXT_FOREGROUND_COLOR", ui.selectorIlluminatedTextForegroundColor);
    WriteHexValue("UI_SELECTOR_ILLUMINATED_TEXT_BACKGROUND_COLOR", ui.selectorIlluminatedTextBackgroundColor);
    WriteHexValue("UI_SELECTOR_DISABLED_TEXT_FOREGROUND_COLOR", ui.selectorDisabledTextForegroundColor);
    WriteHexValue("UI_SELECTOR_DISABLED_TEXT_BACKGROUND_COLOR", ui.selectorDisabledTextBackgroundColor);
    // The cast takes the stored spacing as a signed number, so 0xFFFF is passed on as -1.
    WriteShortValue("UI_SELECTOR_VERTICAL_SPACING", static_cast<int16_t>(ui.selectorVerticalSpacing));
    WriteShortValue("UI_SELECTOR_HORTIZONTAL_SPACING", static_cast<int16_t>(ui.selectorHorizontalSpacing));
    writeNameIfSet("UI_SELECTOR_WINDOW_BACKGROUND_FILENAME", ui.selectorWindowBackgroundFileName);
    writeNameIfSet("UI_SELECTOR_BACKGROUND_FILENAME", ui.selectorBackgroundFileName);
    writeNameIfSet("UI_LOGO_FILENAME", ui.logoFileName);
    EndSection();
}
