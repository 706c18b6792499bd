/*
 * Shows the system options and the master administrator's login as editable text and writes them
 * back to the server. OnInit fills the state from the mirror, and OnOK parses it into a copy of
 * the options through ReadFields, so a refused field leaves the mirror as it was. Once the input
 * is accepted and a needed restart confirmed, the credentials and then the options are sent, and
 * the mirror and the connection profile follow after both sends succeed. The kFields table drives
 * both directions for addresses and ports, which keeps display and parsing in step.
 */
#include "pemberly/editors/systemsettingsdlg.h"

#include "pemberly/editors/editortexts.h"
#include "pemberly/editors/reporttexts.h"
#include "platform/format.h"
#include "platform/text.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace {

// The kind sets the stored width, 32 bits for addresses and 16 for ports, and how zero is shown:
// an InterfaceAddress shows the primary server's address, a Port shows "0" and an OptionalPort
// stays blank.
enum class FieldKind { Address, InterfaceAddress, Port, OptionalPort };

// Ties an edit control to the byte offset of its member in the options record.
struct Field {
    SystemSettingsEdit edit;
    FieldKind kind;
    size_t offset;
};

// ReadFields checks the entries in this order, so the first bad one here is the one reported. The
// kind must match the width of the member, or the copy would run into its neighbour.
constexpr Field kFields[] = {
    {SS_PRIMARY_ADDRESS, FieldKind::Address, offsetof(SystemOptions, primaryServerAddress)},
    {SS_PRIMARY_NAT_ADDRESS, FieldKind::Address, offsetof(SystemOptions, primaryServerNatAddress)},
    {SS_PRIMARY_DATA_PORT, FieldKind::Port, offsetof(SystemOptions, primaryServerDataPort)},
    {SS_PRIMARY_AUDIO_PORT, FieldKind::Port, offsetof(SystemOptions, primaryServerAudioPort)},
    {SS_SIP_PORT, FieldKind::Port, offsetof(SystemOptions, primaryServerSipPort)},
    {SS_RTP_AUDIO_BASE_PORT, FieldKind::Port, offsetof(SystemOptions, rtpAudioPortBase)},
    {SS_SECONDARY_ADDRESS, FieldKind::Address, offsetof(SystemOptions, secondaryServerAddress)},
    {SS_SECONDARY_NAT_ADDRESS, FieldKind::Address, offsetof(SystemOptions, secondaryServerNatAddress)},
    {SS_SECONDARY_DATA_PORT, FieldKind::OptionalPort, offsetof(SystemOptions, secondaryServerDataPort)},
    {SS_SECONDARY_AUDIO_PORT, FieldKind::OptionalPort, offsetof(SystemOptions, secondaryServerAudioPort)},
    {SS_FAILOVER_DATA_PORT, FieldKind::OptionalPort, offsetof(SystemOptions, failoverDataPort)},
    {SS_TRUNK_INTERFACE_ADDRESS, FieldKind::InterfaceAddress, offsetof(SystemOptions, trunkMasterInterfaceAddress)},
    {SS_TRUNK_MAIN_ADDRESS, FieldKind::Address, offsetof(SystemOptions, trunkMasterAddress)},
    {SS_TRUNK_BACKUP_ADDRESS, FieldKind::Address, offsetof(SystemOptions, trunkMasterBackupAddress)},
    {SS_TRUNK_MAIN_PORT, FieldKind::Port, offsetof(SystemOptions, trunkMasterPort)},
    {SS_TRUNK_BACKUP_PORT, FieldKind::Port, offsetof(SystemOptions, trunkMasterBackupPort)},
    {SS_TIF_INTERFACE_ADDRESS, FieldKind::InterfaceAddress, offsetof(SystemOptions, tifMasterInterfaceAddress)},
    {SS_TIF_MAIN_ADDRESS, FieldKind::Address, offsetof(SystemOptions, tifMasterAddress)},
    {SS_TIF_BACKUP_ADDRESS, FieldKind::Address, offsetof(SystemOptions, tifMasterBackupAddress)},
    {SS_TIF_MAIN_PORT, FieldKind::Port, offsetof(SystemOptions, tifMasterPort)},
    {SS_TIF_BACKUP_PORT, FieldKind::Port, offsetof(SystemOptions, tifMasterBackupPort)},
};

// The index is shared with kSampleRateNames and with the state's sampleRate, so both arrays need
// the same order. The 48000 entry stays last because OnInit leaves it out by shortening the list.
constexpr uint16_t kSampleRates[] = {8000, 16000, 32000, 48000};
constexpr const char* kSampleRateNames[] = {"Narrowband( 8 KHz )", "Wideband ( 16 KHz )", "Ultra Wideband( 32 KHz )",
                                            "Full Band (48 KHz)"};

bool IsAddress(FieldKind kind) { return kind == FieldKind::Address || kind == FieldKind::InterfaceAddress; }

// Fields of the packed record, many of them unaligned, are read and written by copy.
template <typename T>
T Read(const SystemOptions& options, size_t offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&options) + offset, sizeof value);
    return value;
}

template <typename T>
void Write(SystemOptions& options, size_t offset, T value)
{
    std::memcpy(reinterpret_cast<uint8_t*>(&options) + offset, &value, sizeof value);
}

// Spaces become underscores and double quotes become single ones, so my "lab" is stored as
// my_'lab'. Each replacement is one character for one, so the length limit still holds afterwards.
std::string StoredDomain(const std::string& text)
{
    std::u16string domain = Limited(Utf8ToUtf16(text), kSipDomainChars);
    for (char16_t& c : domain)
        c = c == u' ' ? u'_' : c == u'"' ? u'\'' : c;
    return Utf16ToUtf8(domain);
}

// Takes decimal digits, or hexadecimal ones after 0x: "0x1F90" gives 8080. The value is left alone
// on failure.
bool ParseNumber(const std::string& text, unsigned long& value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Eight digits at most keep the value within 32 bits, so std::stoul cannot overflow and throw.
    if (digits.empty() || digits.size() > 8)
        return false;
    // Every character is checked because std::stoul by itself would accept leading blanks, a sign
    // or trailing text.
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    value = std::stoul(digits, nullptr, hex ? 16 : 10);
    return true;
}

} // namespace

const char* const CSystemSettingsDlg::kFailbackTypes[3] = {"Never. Failback done manually.",
                                                           "After primary restored for ...",
                                                           "At the following time of day ..."};

// Blank text is valid and means port 0. On failure the port keeps its former value.
bool ParsePortText(const std::string& text, uint16_t& port)
{
    if (text.empty()) {
        port = 0;
        return true;
    }
    unsigned long value = 0;
    if (text.size() > size_t(kPortTextChars) || !ParseNumber(text, value) || value > 65535)
        return false;
    port = uint16_t(value);
    return true;
}

// Blank text is valid and gives 0. The address is cleared first, so it is also 0 when the text is
// refused.
bool ParseAddressText(const std::string& text, uint32_t& address)
{
    address = 0;
    if (text.empty())
        return true;
    in_addr parsed{};
    // inet_pton accepts just the full form of four decimal numbers and stores them in network
    // order, the first number in the lowest byte in memory.
    if (text.size() > size_t(kAddressTextChars) || inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    // The broadcast address names no server.
    address = parsed.s_addr == 0xFFFFFFFFu ? 0 : parsed.s_addr;
    return true;
}

// Takes one or two hour digits and exactly two minute digits: "7:05" passes, while "07:5" and
// "24:00" are refused. Hour and minute are written on success alone.
bool ParseFailbackTime(const std::string& text, uint16_t& hour, uint16_t& minute)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() - colon != 3)
        return false;
    // This also refuses a second colon, and it must come before std::stoi, which throws on text
    // without a number.
    for (size_t i = 0; i < text.size(); ++i)
        if (i != colon && !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    const int h = std::stoi(text.substr(0, colon)), m = std::stoi(text.substr(colon + 1));
    if (h > 23 || m > 59)
        return false;
    hour = uint16_t(h);
    minute = uint16_t(m);
    return true;
}

CSystemSettingsDlg::CSystemSettingsDlg(CServerConnection& connection, IConsolePrompts& prompts, bool debug)
    : m_connection(connection), m_prompts(prompts), m_debug(debug)
{
}

// One step is 6 dB: position 0 gives "0 dB" and position 2 gives "+12 dB". A negative position
// brings its own minus sign.
std::string CSystemSettingsDlg::GainText(int position)
{
    return position <= 0 ? FormatText("%d dB", 6 * position) : FormatText("+%d dB", 6 * position);
}

// Rebuilds the whole state from the mirror, so edits made earlier in the dialog are lost when it
// runs again.
void CSystemSettingsDlg::OnInit()
{
    const ConsoleConfiguration& mirror = m_connection.Mirror();
    const SystemOptions& options = mirror.GetSystemOptions();
    const LoginCredentials& master = mirror.GetMasterAdministrator();
    SystemSettingsState& s = m_state;
    s = {};
    s.title = m_connection.Profile().WindowTitle("System Settings");
    s.edits[SS_LOGIN_NAME] = Utf16ToUtf8(Limited(master.loginName.Get(), kLoginTextChars));
    s.edits[SS_LOGIN_PASSWORD] = Utf16ToUtf8(Limited(master.loginPassword.Get(), kLoginTextChars));
    const uint32_t primary = options.primaryServerAddress;
    for (const Field& field : kFields) {
        std::string& text = s.edits[field.edit];
        if (IsAddress(field.kind)) {
            uint32_t address = Read<uint32_t>(options, field.offset);
            // A stored 0 means the primary server's own address, so that address is shown;
            // ReadFields turns it back into 0.
            if (field.kind == FieldKind::InterfaceAddress && address == 0)
                address = primary;
            // An unset address is left blank, except the primary one, which shows as 0.0.0.0.
            if (address != 0 || field.edit == SS_PRIMARY_ADDRESS)
                text = DottedAddressText(address);
        } else {
            const uint16_t port = Read<uint16_t>(options, field.offset);
            if (port != 0 || field.kind == FieldKind::Port)
                text = FormatText("%d", port);
        }
    }
    s.edits[SS_SIP_DOMAIN] = options.sipDomainName.Get();
    s.disableDomainAuthentication = !(options.systemFlags & SYSTEM_FLAG_SIP_DOMAIN_AUTHENTICATION);
    s.fourCharacterAlphas = (options.systemFlags & SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS) != 0;
    s.allowSelfAssignment = (options.systemFlags & SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF) != 0;
    // Bit n of the stored byte belongs to check box n.
    for (size_t bit = 0; bit < s.batteryLevels.size(); ++bit)
        s.batteryLevels[bit] = (options.batteryLevelMessages >> bit) & 1;

    const uint16_t rate = options.audioMixSampleRate;
    // The 48 kHz choice is offered in debug mode, or when it is already the stored rate, so that
    // the current setting can still be shown.
    const size_t rates = m_debug || rate == 48000 ? 4 : 3;
    for (size_t i = 0; i < rates; ++i) {
        s.sampleRates.push_back(kSampleRateNames[i]);
        // A stored rate that is not in the list leaves sampleRate at its default.
        if (kSampleRates[i] == rate)
            s.sampleRate = int(i);
    }
    // Going through the handlers limits the gain and sets the text and the sample's visibility
    // just as a user's change would.
    OnGainMoved(options.audioOutputLevelGainStep);
    SetVoiceActivityTextColour(options.voiceActivityIndicationTextColor);
    SetVoiceActivityBackgroundColour(options.voiceActivityIndicationBackgroundColor);

    s.edits[SS_FAILOVER_DELAY] = FormatText("%d", options.failoverActivationDelay);
    // A stored type above 2 is treated as 0, manual failback, and the time is then left blank.
    s.failbackType = options.failoverAutomaticFailbackType <= 2 ? options.failoverAutomaticFailbackType : 0;
    if (s.failbackType == 1 || s.failbackType == 2)
        s.edits[SS_FAILBACK_TIME] = FormatText("%02d:%02d", options.failoverAutomaticFailbackHour,
                                               options.failoverAutomaticFailbackMinute);
}

void CSystemSettingsDlg::OnGainMoved(int position)
{
    // Positions are held to 0 through 3, which is 0 dB to +18 dB.
    m_state.gainStep = position < 0 ? 0 : position > 3 ? 3 : position;
    m_state.gainText = GainText(m_state.gainStep);
}

void CSystemSettingsDlg::SetVoiceActivityTextColour(uint32_t colour)
{
    m_state.voiceActivityTextColour = colour;
    // The sample is shown as soon as either colour is non-zero; both setters repeat the test
    // because either can change the outcome.
    m_state.sampleVisible = m_state.voiceActivityTextColour != 0 || m_state.voiceActivityBackgroundColour != 0;
}

void CSystemSettingsDlg::SetVoiceActivityBackgroundColour(uint32_t colour)
{
    m_state.voiceActivityBackgroundColour = colour;
    m_state.sampleVisible = m_state.voiceActivityTextColour != 0 || m_state.voiceActivityBackgroundColour != 0;
}

// Shows the message and marks the edit to return to. The result is false in every case, so a
// caller can refuse and leave in one statement.
bool CSystemSettingsDlg::Refuse(int edit, const std::string& text)
{
    m_prompts.Inform(text, kErrorCaption, PromptIcon::Error);
    m_state.focus = edit;
    return false;
}

// Writes into the record as it goes, so after a false return the record may be partly changed. The
// caller must pass a copy, as OnOK does.
bool CSystemSettingsDlg::ReadFields(SystemOptions& options)
{
    const auto& e = m_state.edits;
    for (const Field& field : kFields) {
        const std::string& text = e[field.edit];
        if (IsAddress(field.kind)) {
            uint32_t address = 0;
            if (!ParseAddressText(text, address))
                return Refuse(field.edit, FormatText("Invalid IP Address: %s", text));
            Write(options, field.offset, address);
        } else {
            uint16_t port = 0;
            if (!ParsePortText(text, port))
                return Refuse(field.edit, FormatText("Invalid IP Port: %s", text));
            Write(options, field.offset, port);
        }
    }
    uint16_t delay = 0;
    // ParsePortText reads blank text as 0, so the empty case has to be refused separately here.
    if (e[SS_FAILOVER_DELAY].empty() || !ParsePortText(e[SS_FAILOVER_DELAY], delay))
        return Refuse(SS_FAILOVER_DELAY, "Failover Activation Delay must be between 0 and 65535.");
    options.failoverActivationDelay = delay;
    const int type = m_state.failbackType >= 0 && m_state.failbackType <= 2 ? m_state.failbackType : 0;
    uint16_t hour = 0, minute = 0;
    // Types 1 and 2 share one parser, so a waiting time also ends at 23:59. For type 0 the text is
    // ignored and 0:00 is stored.
    if ((type == 1 || type == 2) && !ParseFailbackTime(e[SS_FAILBACK_TIME], hour, minute))
        return Refuse(SS_FAILBACK_TIME, FormatText("Invalid Failback Time: %s", e[SS_FAILBACK_TIME]));
    options.failoverAutomaticFailbackType = uint8_t(type);
    options.failoverAutomaticFailbackHour = hour;
    options.failoverAutomaticFailbackMinute = minute;

    // OnOK compares the whole character array, so remains of a longer old name behind the new one
    // would count as a change and ask for a restart.
    options.sipDomainName.Clear();
    options.sipDomainName.Set(StoredDomain(e[SS_SIP_DOMAIN]));
    // Without a valid choice the stored rate is kept.
    if (m_state.sampleRate >= 0 && m_state.sampleRate < int(std::size(kSampleRates)))
        options.audioMixSampleRate = kSampleRates[m_state.sampleRate];
    options.audioOutputLevelGainStep = int8_t(m_state.gainStep);
    options.voiceActivityIndicationTextColor = m_state.voiceActivityTextColour;
    options.voiceActivityIndicationBackgroundColor = m_state.voiceActivityBackgroundColour;

    // The low three bits are rebuilt from the check boxes and the higher ones are carried over.
    // The first box is worded as a disable, so its flag is set when the box is clear.
    uint8_t flags = options.systemFlags & uint8_t(~0x07);
    if (!m_state.disableDomainAuthentication)
        flags |= SYSTEM_FLAG_SIP_DOMAIN_AUTHENTICATION;
    if (m_state.fourCharacterAlphas)
        flags |= SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS;
    if (m_state.allowSelfAssignment)
        flags |= SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF;
    options.systemFlags = flags;
    // Bits 6 and 7 are kept: a stored 0xC0 with just the first and third boxes ticked gives 0xC5.
    uint8_t battery = options.batteryLevelMessages & uint8_t(~0x3F);
    for (size_t bit = 0; bit < m_state.batteryLevels.size(); ++bit)
        if (m_state.batteryLevels[bit])
            battery |= uint8_t(1u << bit);
    options.batteryLevelMessages = battery;

    // An interface address that is the primary server's own is stored as 0, which means just that.
    const uint32_t primary = options.primaryServerAddress;
    // This has to follow the field loop, because the comparison is with the primary address just
    // entered, not the one stored before.
    if (options.trunkMasterInterfaceAddress == primary)
        options.trunkMasterInterfaceAddress = 0;
    if (options.tifMasterInterfaceAddress == primary)
        options.tifMasterInterfaceAddress = 0;
    return true;
}

// All checks and the restart question come before the first send, so a refusal or a No leaves
// server and mirror unchanged.
bool CSystemSettingsDlg::OnOK()
{
    m_state.focus = -1;
    const std::u16string name = Limited(Utf8ToUtf16(m_state.edits[SS_LOGIN_NAME]), kLoginTextChars);
    if (name.empty())
        return Refuse(SS_LOGIN_NAME, "Login Name required. ");
    // Zeroed at the start because the struct is sent as raw bytes, including whatever is not set
    // below.
    LoginCredentials credentials{};
    credentials.clientIndex = kMasterAdministrator;
    credentials.loginName.Set(StoredLoginName(name));
    credentials.loginPassword.Set(StoredText(Limited(Utf8ToUtf16(m_state.edits[SS_LOGIN_PASSWORD]), kLoginTextChars)));

    ConsoleConfiguration& mirror = m_connection.Mirror();
    // A real copy is needed: the mirror is overwritten further down, and the profile update still
    // compares old with new.
    const SystemOptions before = mirror.GetSystemOptions();
    // Starting from the stored record keeps the options that have no control in this dialog.
    SystemOptions after = before;
    if (!ReadFields(after))
        return false;
    // Changes to the primary address, its ports, the SIP domain or the mixing rate need the user's
    // consent; the secondary, trunk and other settings do not ask.
    const bool restart = after.primaryServerAddress != before.primaryServerAddress ||
                         after.primaryServerDataPort != before.primaryServerDataPort ||
                         after.primaryServerAudioPort != before.primaryServerAudioPort ||
                         after.primaryServerSipPort != before.primaryServerSipPort ||
                         std::memcmp(after.sipDomainName.chars, before.sipDomainName.chars, sizeof before.sipDomainName.chars) != 0 ||
                         after.audioMixSampleRate != before.audioMixSampleRate;
    if (restart && !m_prompts.AskYesNo(kRestartQuestion, "System Restart Confirmation"))
        return false;

    const auto* credentialBytes = reinterpret_cast<const uint8_t*>(&credentials);
    const auto* optionBytes = reinterpret_cast<const uint8_t*>(&after);
    // The options are not sent when sending the credentials fails.
    if (!m_connection.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, {credentialBytes, credentialBytes + sizeof credentials}) ||
        !m_connection.Send(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, {optionBytes, optionBytes + sizeof after}))
        return false;
    // The mirror is updated only after both sends have returned true.
    mirror.StoreSystemOptions(&after, sizeof after);
    mirror.StoreCredentials(kMasterAdministrator, &credentials, sizeof credentials);
    // The server restarts on its own when it must; the session then reconnects to the new address.
    m_connection.ApplySystemOptionsToProfile(before, after, false);
    return true;
}
