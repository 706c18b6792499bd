/*
 * Reads and changes the system settings as JSON. A PUT runs in two passes: the first walks the key
 * table and turns the members present into checked values, and only if none is refused does the
 * second run the store functions of those keys, in table order and under the exchange lock. The
 * stores share a context in which they note the restarts needed and the values to be stored
 * separately, and the handler acts on these notes once the lock is released. A GET writes the
 * settings, or the network card addresses when the query asks for that list.
 */
#include "hallisto/web/systemconfigapiresource.h"

#include "common/changetypes.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/networkcards.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/application.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/serviceseams.h"
#include "hallisto/web/jsonfields.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// Stands in for a port of 0, both when such a port is sent and when the address is set while no
// port is stored. The mapping server's default below works the same way.
constexpr uint16_t kDelecDefaultPort = 6551;
constexpr uint16_t kGeoMappingDefaultPort = 8090;
constexpr int64_t kMax16 = 0xFFFF;
constexpr int64_t kMax8 = 0xFF;
// Derived from the field itself, so the check follows when the capacity of a dial plan changes.
constexpr size_t kDialPlanChars = std::remove_extent_t<decltype(SystemOptions::dialPlans)>::kCapacity - 1;

/** How a key's JSON value is read and checked. */
enum class Form {
    Integer,    // a JSON integer within [minimum, maximum]
    MixRate,    // a JSON integer, one of the mixer's rates
    Address,    // dotted IPv4 text; any other text is address 0
    Flag,       // "ON", "YES" or "1" for true
    Colour,     // hexadecimal text
    Text,       // text of at most `limit` characters (UTF-16 units for the credentials, else bytes)
    DialPlans,  // an array of {"DIAL_PLAN": text}
};

/** A checked value, ready to store. */
struct PutValue {
    // Holds integers, rates, addresses and colours, and flags as 0 or 1; a store function must
    // read the member that its row's form fills. The 64 bits let the range check see a number such
    // as 70000 before it is cut to a port.
    int64_t number = 0;
    std::string text;
    std::vector<std::string> plans;
};

/** What one PUT changes beyond the fields: restarts and the master credentials. */
struct PutContext {
    // Only binds references. The options are the configuration's live record, so the store
    // functions that use them must run under the exchange lock.
    explicit PutContext(CConfigurationData& data) : configuration(data), options(data.GetSystemOptions()) {}

    CConfigurationData& configuration;
    SystemOptions& options;
    bool serverRestart = false;
    bool sipRestart = false;
    bool videoRestart = false;
    bool failbackChanged = false;
    // Set only when the size differs from the stored one; the trunking restart stores it after the
    // other keys.
    std::optional<uint16_t> intercomSize;
    // A working copy of the default template's credentials, empty until a login key is stored.
    std::optional<LoginCredentials> master;
};

// One accepted key. The form and the limits serve the check alone; the store function runs after
// the whole body has passed, so it can rely on the value's range and has no way to refuse it.
struct PutKey {
    const char* key;
    Form form;
    int64_t minimum;
    int64_t maximum;  // for Text: the most characters
    void (*store)(PutContext& context, const PutValue& value);
};

// Loses nothing: the rows that use it admit at most 65535, or one of the mixer's rates.
uint16_t Port(const PutValue& v)
{
    return uint16_t(v.number);
}

uint32_t Address(const PutValue& v)
{
    return uint32_t(v.number);
}

/** An interface address equal to the primary server's is kept as 0 ("the same interface"). */
uint32_t InterfaceAddress(const PutContext& c, const PutValue& v)
{
    return Address(v) == c.options.primaryServerAddress ? 0 : Address(v);
}

/** A lone blank stands for an empty value, as GET writes one; any other text is taken as typed. */
std::u16string CredentialText(const std::string& text)
{
    return text == " " ? std::u16string() : Utf8ToUtf16(text);
}

// Copies the stored credentials at the first call and gives the same copy afterwards. A login name
// and a password in one PUT thus meet in one record, and the one that was not sent keeps its
// stored value.
LoginCredentials& Master(PutContext& c)
{
    if (!c.master)
        c.master = *c.configuration.GetCredentials(kDefaultTemplateIndex);
    return *c.master;
}

// Compares with the port the getter reports, not with the raw field. Sending back the reported
// port therefore leaves the field as it is and does not interrupt video.
void RestartVideoWhenPortChanges(PutContext& c, uint16_t effective, uint16_t port, uint16_t& field)
{
    if (port == effective)
        return;
    field = port;
    c.videoRestart = true;
}

// The keys in the order they are stored.
const PutKey kPutKeys[] = {
    {"SYSTEM_ADMINISTRATOR_LOGIN_NAME", Form::Text, 0, 50,
     [](PutContext& c, const PutValue& v) {
         Master(c).loginName.Set(CredentialText(v.text));
         Master(c).clientIndex = kDefaultTemplateIndex;
     }},
    {"SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD", Form::Text, 0, 20,
     [](PutContext& c, const PutValue& v) { Master(c).loginPassword.Set(CredentialText(v.text)); }},
    {"AUDIO_MIX_SAMPLE_RATE_IN_HZ", Form::MixRate, 0, 0,
     [](PutContext& c, const PutValue& v) {
         // The comparison must come before the assignment, or no change would ever be seen; "|="
         // keeps a restart that an earlier key asked for. The port rows below follow the same
         // pattern.
         c.serverRestart |= c.options.audioMixSampleRate != Port(v);
         c.options.audioMixSampleRate = Port(v);
     }},
    {"IP_ADDRESS_FOR_PRIMARY_SERVER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetPrimaryServerIpAddress(Address(v)); }},
    {"IP_ADDRESS_OF_NAT_FOR_PRIMARY_SERVER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.primaryServerNatAddress = Address(v); }},
    {"IP_PORT_FOR_PRIMARY_SERVER_DATA", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) {
         c.serverRestart |= c.options.primaryServerDataPort != Port(v);
         c.options.primaryServerDataPort = Port(v);
     }},
    {"IP_PORT_FOR_PRIMARY_SERVER_AUDIO", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) {
         c.serverRestart |= c.options.primaryServerAudioPort != Port(v);
         c.options.primaryServerAudioPort = Port(v);
     }},
    {"IP_PORT_FOR_PRIMARY_SERVER_SIP", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) {
         // A changed SIP port, like a changed RTP base, asks for a restart of the SIP server only,
         // not of the whole system.
         c.sipRestart |= c.options.primaryServerSipPort != Port(v);
         c.options.primaryServerSipPort = Port(v);
     }},
    {"IP_PORT_FOR_RTP_AUDIO_BASE", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) {
         c.sipRestart |= c.options.rtpAudioPortBase != Port(v);
         c.options.rtpAudioPortBase = Port(v);
     }},
    {"IP_ADDRESS_OF_INTERFACE_FOR_FAILOVER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.failoverInterfaceAddress = InterfaceAddress(c, v); }},
    {"IP_ADDRESS_FOR_SECONDARY_SERVER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.secondaryServerAddress = Address(v); }},
    {"IP_ADDRESS_OF_NAT_FOR_SECONDARY_SERVER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.secondaryServerNatAddress = Address(v); }},
    {"IP_PORT_FOR_SECONDARY_SERVER_DATA", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.secondaryServerDataPort = Port(v); }},
    {"IP_PORT_FOR_SECONDARY_SERVER_AUDIO", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.secondaryServerAudioPort = Port(v); }},
    {"IP_PORT_FOR_FAILOVER_DATA", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.failoverDataPort = Port(v); }},
    {"IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TRUNK_MASTER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.trunkMasterInterfaceAddress = InterfaceAddress(c, v); }},
    {"IP_ADDRESS_FOR_KELVO_TRUNK_MASTER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.trunkMasterAddress = Address(v); }},
    {"IP_PORT_FOR_KELVO_TRUNK_MASTER_DATA", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.trunkMasterPort = Port(v); }},
    {"IP_ADDRESS_FOR_KELVO_TRUNK_MASTER_BACKUP", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.trunkMasterBackupAddress = Address(v); }},
    {"IP_PORT_FOR_KELVO_TRUNK_MASTER_BACKUP", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.trunkMasterBackupPort = Port(v); }},
    {"IGNORE_8_CHARACTER_UNICODE_ALPHAS", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) {
         // Sets or clears this one bit and keeps the other system flags.
         c.options.systemFlags = v.number ? (c.options.systemFlags | SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS)
                                          : (c.options.systemFlags & ~SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS);
     }},
    // Stored by the trunking restart, between the thread's stop and its new start.
    {"ZEB_TRUNKING_INTERCOM_SIZE", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) {
         // An unchanged size leaves the context empty, and the trunking thread is then not
         // restarted.
         if (c.options.zebTrunkingIntercomSize != Port(v))
             c.intercomSize = Port(v);
     }},
    {"IP_ADDRESS_OF_INTERFACE_FOR_DELEC_ORATIS", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.delecInterfaceAddress = Address(v); }},
    {"IP_ADDRESS_FOR_DELEC_ORATIS", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) {
         // This row comes before the port's. With port 0 stored, the address alone brings in 6551;
         // if the same PUT also sends port 7000, the next row replaces 6551 with it.
         c.options.delecAddress[0] = Address(v);
         if (c.options.delecDataPort[0] == 0)
             c.options.delecDataPort[0] = kDelecDefaultPort;
     }},
    {"IP_PORT_FOR_DELEC_ORATIS_DATA", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.delecDataPort[0] = Port(v) ? Port(v) : kDelecDefaultPort; }},
    {"IP_ADDRESS_FOR_GEO_MAPPING_SERVER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) {
         // As above, an address without a stored port brings in the default, which a port in the
         // same PUT then replaces.
         c.options.geoMappingServerAddress = Address(v);
         if (c.options.geoMappingServerPort == 0)
             c.options.geoMappingServerPort = kGeoMappingDefaultPort;
     }},
    {"IP_PORT_FOR_GEO_MAPPING_SERVER", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.geoMappingServerPort = Port(v) ? Port(v) : kGeoMappingDefaultPort; }},
    {"GEO_MAPPING_MISSION_NAME", Form::Text, 0, 10,
     [](PutContext& c, const PutValue& v) { c.configuration.SetGeoMappingMissionName(v.text); }},
    {"PBX_PRIMARY_HOST_NAME", Form::Text, 0, 60,
     [](PutContext& c, const PutValue& v) { c.configuration.SetPbxHostName(0, v.text); }},
    {"PBX_SECONDARY_HOST_NAME", Form::Text, 0, 60,
     [](PutContext& c, const PutValue& v) { c.configuration.SetPbxHostName(1, v.text); }},
    {"IP_ADDRESS_FOR_GLISSARD", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetGlissardAddress(Address(v)); }},
    {"IP_PORT_FOR_GLISSARD_RTSP", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.configuration.SetGlissardRtspPort(Port(v)); }},
    {"IP_PORT_FOR_GLISSARD_RTSP_AND_RTP_OVER_HTTP", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.configuration.SetGlissardRtspOverHttpPort(Port(v)); }},
    {"IP_PORT_FOR_WEB_SERVER_HTTP", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.configuration.SetWebServerHttpPort(Port(v)); }},
    {"IP_PORT_FOR_WEB_SERVER_HTTPS", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.configuration.SetWebServerHttpsPort(Port(v)); }},
    {"HOSTNAME_FOR_VIDEO_MEDIA_SERVER", Form::Text, 0, 50,
     [](PutContext& c, const PutValue& v) {
         // The same name sent back must not restart video.
         if (v.text == c.configuration.GetVideoMediaServerHostName())
             return;
         c.configuration.SetVideoMediaServerHostName(v.text);
         c.videoRestart = true;
     }},
    {"IP_PORT_FOR_VIDEO_MEDIA_SERVER_WS", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) {
         RestartVideoWhenPortChanges(c, c.configuration.GetVideoMediaServerWsPort(), Port(v), c.options.videoMediaServerWsPort);
     }},
    {"IP_PORT_FOR_VIDEO_MEDIA_SERVER_WSS", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) {
         RestartVideoWhenPortChanges(c, c.configuration.GetVideoMediaServerWssPort(), Port(v), c.options.videoMediaServerWssPort);
     }},
    {"IP_PORT_FOR_VIDEO_APPLICATION_SERVER_WSS", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) {
         RestartVideoWhenPortChanges(c, c.configuration.GetVideoApplicationServerWssPort(), Port(v),
                                     c.options.videoApplicationServerWssPort);
     }},
    {"IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TIF_MASTER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetTifMasterInterfaceAddress(Address(v)); }},
    {"IP_ADDRESS_FOR_KELVO_TIF_MASTER", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.tifMasterAddress = Address(v); }},
    {"IP_PORT_FOR_KELVO_TIF_MASTER_DATA", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.tifMasterPort = Port(v); }},
    {"IP_ADDRESS_FOR_KELVO_TIF_MASTER_BACKUP", Form::Address, 0, 0,
     [](PutContext& c, const PutValue& v) { c.options.tifMasterBackupAddress = Address(v); }},
    {"IP_PORT_FOR_KELVO_TIF_MASTER_BACKUP", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.options.tifMasterBackupPort = Port(v); }},
    {"DIAL_PLANS", Form::DialPlans, 0, 0,
     [](PutContext& c, const PutValue& v) {
         // This call comes before the plans are added one by one in the order sent. An empty array
         // makes this call and adds nothing.
         c.configuration.SetDialPlan(-1, {});
         for (const std::string& plan : v.plans)
             c.configuration.AddDialPlan(plan);
     }},
    {"DIAL_PLAN_TIMEOUT", Form::Integer, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
     [](PutContext& c, const PutValue& v) { c.configuration.SetDialPlanTimeout(int32_t(v.number)); }},
    {"VOICE_ACTIVITY_INDICATION_TEXT_COLOR", Form::Colour, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetVoiceActivityIndicationTextColor(uint32_t(v.number)); }},
    {"VOICE_ACTIVITY_INDICATION_BACKGROUND_COLOR", Form::Colour, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetVoiceActivityIndicationBackgroundColor(uint32_t(v.number)); }},
    {"AUDIO_OUTPUT_LEVEL_GAIN_STEP", Form::Integer, 0, kMax8,
     [](PutContext& c, const PutValue& v) { c.configuration.SetSystemAudioOutputLevelGainStep(int8_t(uint8_t(v.number))); }},
    {"SIP_DOMAIN_NAME", Form::Text, 0, 50,
     [](PutContext& c, const PutValue& v) {
         // When the first call gives an empty name, the second call's name is compared instead, so
         // sending that one back neither stores it nor restarts SIP.
         const char* stored = c.configuration.GetSipDomainName(false);
         const std::string current = *stored ? stored : c.configuration.GetSipDomainName(true);
         if (v.text == current)
             return;
         c.configuration.SetSipDomainName(v.text);
         c.sipRestart = true;
     }},
    {"SIP_DOMAIN_AUTHENTICATION", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) {
         // Setting the value already in force returns early, so it causes no SIP restart.
         if (c.configuration.GetSipDomainAuthentication() == (v.number != 0))
             return;
         c.configuration.SetSipDomainAuthentication(v.number != 0);
         c.sipRestart = true;
     }},
    {"SIP_REGISTRATION_EXPIRATION_DELAY_TIME_IN_SECONDS", Form::Integer, 0, kMax8,
     [](PutContext& c, const PutValue& v) { c.configuration.SetSipRegistrationExpirationDelay(uint8_t(v.number)); }},
    {"FAILOVER_ACTIVATION_DELAY", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.configuration.SetFailoverActivationDelay(Port(v)); }},
    {"FAILOVER_AUTOMATIC_FAILBACK_TYPE", Form::Text, 0, std::numeric_limits<int64_t>::max(),
     [](PutContext& c, const PutValue& v) {
         // The words must match exactly: "Relative" gives 1, "Fixed" gives 2, and any other text,
         // "fixed" included, gives 0.
         const uint8_t type = v.text == "Relative" ? 1 : v.text == "Fixed" ? 2 : 0;
         // Compared before the setter runs, which could otherwise hide the change from the
         // failback timer's restart.
         c.failbackChanged |= c.options.failoverAutomaticFailbackType != type;
         c.configuration.SetFailoverAutomaticFailbackType(type);
     }},
    {"FAILOVER_AUTOMATIC_FAILBACK_TIME", Form::Text, 0, std::numeric_limits<int64_t>::max(),
     [](PutContext& c, const PutValue& v) {
         // The zeros stand for whatever the text does not supply: "7:30" gives 7 and 30, "7" gives
         // 7 and 0, and text without a leading number gives 0 and 0.
         int hour = 0, minute = 0;
         std::sscanf(v.text.c_str(), "%d:%d", &hour, &minute);
         // "|=" keeps the change that the type's row may have noted before this one.
         c.failbackChanged |= c.options.failoverAutomaticFailbackHour != uint16_t(hour) ||
                              c.options.failoverAutomaticFailbackMinute != uint16_t(minute);
         c.configuration.SetFailoverAutomaticFailbackTime(uint16_t(hour), uint16_t(minute));
     }},
    {"CONFIGURATION_ARCHIVE_INTERVAL_TIME_IN_HOURS", Form::Integer, 0, kMax16,
     [](PutContext& c, const PutValue& v) { c.configuration.SetConfigurationArchiveInterval(Port(v)); }},
    {"BATTERY_LEVEL_MESSAGE_5_PERCENT", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetBatteryLevelMessage(0, v.number != 0); }},
    {"BATTERY_LEVEL_MESSAGE_10_PERCENT", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetBatteryLevelMessage(1, v.number != 0); }},
    {"BATTERY_LEVEL_MESSAGE_15_PERCENT", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetBatteryLevelMessage(2, v.number != 0); }},
    {"BATTERY_LEVEL_MESSAGE_20_PERCENT", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetBatteryLevelMessage(3, v.number != 0); }},
    {"BATTERY_LEVEL_MESSAGE_25_PERCENT", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetBatteryLevelMessage(4, v.number != 0); }},
    {"BATTERY_LEVEL_MESSAGE_30_PERCENT", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetBatteryLevelMessage(5, v.number != 0); }},
    {"ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF", Form::Flag, 0, 0,
     [](PutContext& c, const PutValue& v) { c.configuration.SetAllowAssignmentOfSelectorForSelf(v.number != 0); }},
};

// Skip treats the key as if it had not been sent, mostly for a value of the wrong JSON type.
// Refuse rejects the whole PUT.
enum class Check { Skip, Take, Refuse };

/** Texts are counted in the unit of their field: UTF-16 for the credentials, bytes for the rest. */
bool TextFits(const PutKey& key, const std::string& text)
{
    // 21 is the length of the prefix that the two credential keys share. A password of twenty
    // two-byte letters such as "é" fits its limit of 20, although it takes 40 bytes.
    const bool wide = std::strncmp(key.key, "SYSTEM_ADMINISTRATOR_", 21) == 0;
    const size_t length = wide ? Utf8ToUtf16(text).size() : text.size();
    return int64_t(length) <= key.maximum;
}

/** Every plan until the first element without "DIAL_PLAN"; plans that are no text are skipped. */
Check CheckDialPlans(const value& member, PutValue& out)
{
    if (!member.is_array())
        return Check::Skip;
    for (const value& element : member.as_array()) {
        const value* plan = FindMember(element, "DIAL_PLAN");
        if (!plan)
            break;
        if (!plan->is_string())
            continue;
        const std::string& text = plan->as_string();
        // One plan that is too long, or one more than the maximum, refuses the whole PUT instead
        // of being cut or dropped.
        if (text.size() > kDialPlanChars || int(out.plans.size()) == kMaxDialPlans)
            return Check::Refuse;
        out.plans.push_back(text);
    }
    // An empty array is taken as well, so its store function still runs.
    return Check::Take;
}

// Works in two stages: forms that are not sent as strings are settled in the first switch, and the
// rest share one string test before the second. A new form that is not text belongs in the first,
// or its values would be skipped as no string.
Check CheckValue(const PutKey& key, const value& member, PutValue& out)
{
    switch (key.form) {
    case Form::Integer:
    case Form::MixRate:
        if (!ReadJsonInteger(member, out.number))
            return Check::Skip;
        // Tested against the four rates and returned before the range test, because this form's
        // row has 0 for both limits. A rate of 44100 is refused.
        if (key.form == Form::MixRate)
            return out.number == 8000 || out.number == 16000 || out.number == 32000 || out.number == 48000 ? Check::Take
                                                                                                          : Check::Refuse;
        // Checked at full width: 70000 for a port is refused here, whereas cut to 16 bits it would
        // pass as 4464.
        return out.number >= key.minimum && out.number <= key.maximum ? Check::Take : Check::Refuse;
    case Form::DialPlans:
        return CheckDialPlans(member, out);
    default:
        break;
    }
    if (!member.is_string())
        return Check::Skip;
    out.text = member.as_string();
    switch (key.form) {
    case Form::Address:
        out.number = IpAddressFromText(out.text);
        return Check::Take;
    case Form::Flag:
        out.number = ParseBooleanText(out.text) ? 1 : 0;
        return Check::Take;
    case Form::Colour: {
        uint32_t colour = 0;
        // Unlike an address or a flag, which take any text, a colour that cannot be parsed is
        // refused.
        if (!ParseColourText(out.text, colour))
            return Check::Refuse;
        out.number = colour;
        return Check::Take;
    }
    default:
        // Only the text form gets this far, since the others have returned above.
        return TextFits(key, out.text) ? Check::Take : Check::Refuse;
    }
}

// The pointer refers to a row of the constant key table, which outlives every request.
struct CheckedKey {
    const PutKey* key;
    PutValue value;
};

/** Every present key of the body checked; false at the first refused one. */
bool CheckBody(const value& body, std::vector<CheckedKey>& checked)
{
    // Walks the table, not the body: unknown members are ignored, and the checked keys come out in
    // table order whatever order the client sent. The store functions rely on this, for example
    // where an address brings in a default port before the port's own row runs.
    for (const PutKey& key : kPutKeys) {
        const value* member = FindMember(body, key.key);
        if (!member)
            continue;
        PutValue parsed;
        const Check check = CheckValue(key, *member, parsed);
        if (check == Check::Refuse) {
            Log::Detail("CSystemConfigApiResource::HandlePutRequest: value of %s refused", key.key);
            return false;
        }
        // A skipped key is left out of the list, so its store function does not run and the
        // setting stays as it is.
        if (check == Check::Take)
            checked.push_back({&key, std::move(parsed)});
    }
    return true;
}

/** Stores the checked keys: the options through one record, so subscribers and the save see them. */
void StoreKeys(CConfigurationData& configuration, const std::vector<CheckedKey>& checked, PutContext& context)
{
    // The first function changes the options by running the stores in checked order; the second
    // hands the resulting record to the configuration as a whole.
    ChangeThroughStore(
        configuration.GetSystemOptions(),
        [&] {
            for (const CheckedKey& entry : checked)
                entry.key->store(context, entry.value);
        },
        [&](const SystemOptions& after) { configuration.StoreSystemOptions(&after, sizeof after); });
    // The credentials are not part of the options record and need a store of their own. It comes
    // after all rows have run, so a new name and a new password are stored together.
    if (context.master)
        configuration.StoreClientCredentials(kDefaultTemplateIndex, &*context.master, sizeof(LoginCredentials));
}

// Null both when there is no configuration and when the current one is not of the file type; the
// caller has to test for it.
CConfigurationDataFile* ConfigurationFile()
{
    return dynamic_cast<CConfigurationDataFile*>(GetConfigurationData());
}

std::string AddressList()
{
    const int count = GetNetworkCardIpAddressCount();
    // Indexing turns the null value into an array, so a machine without card addresses answers
    // null here, not an empty array.
    value addresses = value::null();
    for (int i = 0; i < count; ++i)
        addresses[size_t(i)] = value::string(GetNetworkCardIpAddress(i));
    value object = value::object(true);
    object["NETWORK_INTERFACE_IP_ADDRESS"] = addresses;
    return object.serialize();
}

} // namespace

uint8_t CSystemConfigApiResource::GetRequiredAccessLevel(ApiMethod method) const
{
    // Changing the settings (and the master password) is the master administrator's alone.
    return method == API_METHOD_PUT ? 0 : 1;
}

ApiResultCode CSystemConfigApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response,
                                                         int16_t session)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    const std::vector<std::string> lists = request.GetParameterValues("list");
    // The presence of the parameter decides, not its value: an empty "list" does not bring the
    // settings.
    if (!request.GetParameter("list")) {
        CConfigurationDataFile* configuration = ConfigurationFile();
        if (!configuration)
            return API_RESULT_UNDEFINED;
        // Only a level-0 session that is not a client session sees the credentials; the other
        // sessions admitted to this GET receive the settings without them.
        const bool omitCredentials = IsClientSession(session) || GetSessionAccessLevel(session) != 0;
        value object = value::object(true);
        {
            // The lock covers the filling of the object; turning it into text works on that object
            // and can wait until the lock is released.
            std::lock_guard lock(configuration->GetExchangeLock());
            configuration->WriteSystemSettings(object, omitCredentials);
        }
        response.Write(object.serialize());
        return API_RESULT_OK_JSON;
    }
    // A list name that is not known adds nothing, and the answer is still OK.
    for (const std::string& list : lists)
        if (list == "NETWORK_INTERFACE_IP_ADDRESS")
            response.Write(AddressList());
    return API_RESULT_OK_JSON;
}

ApiResultCode CSystemConfigApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    value body;
    if (!ParseJsonBody(request.body, body))
        return API_RESULT_MALFORMED_JSON;
    std::vector<CheckedKey> checked;
    // The whole body is checked before anything is stored, so one refused value leaves all
    // settings as they were.
    if (!CheckBody(body, checked))
        return API_RESULT_MALFORMED_JSON;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    const std::string name = GetSessionDisplayName(session);
    PutContext context(*configuration);
    // Every store that changes something schedules a save; settings sent back as they are write no line.
    const uint64_t saves = CConfigurationData::SavesScheduledOnThisThread();
    // A body without usable keys takes no lock and stores nothing, yet it is answered like a
    // successful PUT.
    if (!checked.empty()) {
        std::lock_guard lock(configuration->GetExchangeLock());
        // Asked under the lock that also covers the store, since the session's rights may have
        // changed while this request waited for it.
        if (!ApiSessionMayStore(session))
            return API_RESULT_INVALID_AUTHENTICATION;
        StoreKeys(*configuration, checked, context);
        // A new master password ends the administrator's other sessions, not this one.
        if (context.master)
            KeepSessionRights(session);
    }
    // The lock taken for the store has been released by now, which matters because the function
    // passed on takes the same lock itself.
    if (context.intercomSize) {
        // The size is captured by value, so the function does not depend on this request's
        // context.
        GetApplication().RestartTrunkingThread([configuration, size = *context.intercomSize] {
            std::lock_guard lock(configuration->GetExchangeLock());
            // Written straight into the options and not through StoreKeys, so the change has to be
            // marked and the save scheduled by hand.
            configuration->GetSystemOptions().zebTrunkingIntercomSize = size;
            configuration->MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
            configuration->ScheduleSave(kConfigurationSaveDelayMs);
        });
    }
    // The restarts come after the store, so that they find the new settings in place.
    if (context.videoRestart)
        GetMediaSeam().restartVideo();
    // The intercom size is stored later, by the trunking restart.
    if (CConfigurationData::SavesScheduledOnThisThread() != saves || context.intercomSize)
        WriteSessionChangeLine(session, FormatText("[%s]: System Configuration changed ... System Settings updated", name));
    IAdministrationServices& services = GetAdministrationServices();
    // Needed once, even if the type and the time of the failback both changed.
    if (context.failbackChanged)
        services.RestartFailbackTimer();
    // A system restart takes the place of the SIP restart: a PUT that changes both the data port
    // and the SIP port asks only for the former.
    if (context.serverRestart) {
        WriteSessionChangeLine(session, FormatText("[%s]: System restart requested", name));
        services.RequestRestart(1000);
    } else if (context.sipRestart) {
        WriteSessionChangeLine(session, FormatText("[%s]: SIP server restart requested", name));
        services.RequestSipRestart();
    }
    return API_RESULT_NO_CONTENT;
}
