/*
 * Decides whether a client may log in to this server and, when it may, claims a client port for
 * it. Both entry points walk the client labels for a matching name and password, fall back to a
 * free anonymous label, and then raise the port's session count, which is what claims the port.
 * ValidateLogin also checks software version, device type and encryption support, brings the port
 * online and updates the label; ValidatePanelLogin does the lookup and the claim without
 * connecting the port. Label and credential reads happen under the CClientPort exchange lock. A
 * refusal after the count was raised has to lower it again, while an accepted login leaves it
 * raised.
 */
#include "hallisto/core/clients/clientloginvalidation.h"

#include "common/applicationcompatibility.h"
#include "common/applicationids.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/domainloginkey.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/loginrejectionlog.h"
#include "hallisto/core/mainwindow.h"
#include "platform/networkaddresses.h"
#include "platform/format.h"
#include "platform/text.h"

#include <cstring>
#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_CLIENT_CONNECTION>;

// Highest client index that software of major version 3 or lower may use. Client 199 passes with
// version 3, client 200 is refused with it and needs version 4 or later.
constexpr int kLastCompatibleClientOfVersion3 = 199;

std::string Utf8(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

// Cuts text to at most count UTF-16 units; shorter text comes back unchanged. It counts units, not
// characters, so a surrogate pair lying across the limit is split.
std::u16string FirstUnits(std::u16string text, size_t count)
{
    if (text.size() > count)
        text.resize(count);
    return text;
}

/** The password field read as text: at most 20 units, up to the first NUL. */
std::u16string PasswordText(const uint8_t* field)
{
    std::u16string text;
    // Reads two bytes a step, so the field must hold 2 * kLoginNameChars bytes unless a NUL unit
    // comes earlier.
    for (size_t i = 0; i < kLoginNameChars; ++i) {
        // The low byte comes first, whatever the byte order of the host: bytes 0x41 0x00 give
        // 0x0041, the letter A.
        const char16_t unit = static_cast<char16_t>(field[2 * i] | field[2 * i + 1] << 8);
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

/** Compares ignoring the case of ASCII letters, as domain names are. */
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    // Besides settling unequal lengths early, this keeps b[i] within range in the loop below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        // Upper and lower case ASCII letters lie 32 apart, so A (65) becomes a (97). Units outside
        // A to Z are compared exactly, so accented letters that differ in case count as different.
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// Tells which family of device types CheckClient demands of the label: device interface types for
// these two applications, control panel types for all others.
bool IsDeviceInterfaceApplication(uint32_t applicationId)
{
    return applicationId == APP_ID_DEVICE_INTERFACE || applicationId == APP_ID_DEVICE_INTERFACE_TOLVANIC;
}

/** One client label as the search sees it. */
struct LoginCandidate {
    int client;
    const LabelInfo* label;
    std::u16string loginName; // the first 20 units of LOGIN_NAME
    // Held in full, unlike loginName; a caller that compares against a shortened password has to
    // cut this one as well.
    std::u16string password;
};

/** Calls f for every client label of this server in label-directory order until f returns true. */
template <typename F>
bool ForEachClientLabel(CConfigurationData& configuration, F f)
{
    // Serves as the cursor of NextLabelId: -1 starts the walk, and each call moves it on to the
    // next matching label.
    int labelId = -1;
    bool any = false;
    while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        const int client = label ? label->labelIndex : -1;
        // Labels whose index is no client index, or that have no credentials, are skipped and do
        // not count towards the return value.
        const LoginCredentials* credentials = IsClientIndex(client) ? configuration.GetCredentials(client) : nullptr;
        if (!credentials)
            continue;
        // Set before f runs, so the result says whether a label with credentials was seen, not
        // whether f accepted one. Callers keep their match in captured variables.
        any = true;
        const LoginCandidate candidate{client, label, FirstUnits(credentials->loginName.Get(), kLoginNameChars),
                                       credentials->loginPassword.Get()};
        if (f(candidate))
            break;
    }
    return any;
}

/** An anonymous label that is free to take for a login with its password. */
bool IsFreeAnonymousLabel(const LoginCandidate& candidate)
{
    // The port is tested for null before use. A label counts as free only while nobody is logged
    // in on its port and it is not disabled.
    const CClientPort* port = GetClientPort(candidate.client);
    return (candidate.label->optionFlags & LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN) && port && !port->IsLoggedIn() &&
           !(candidate.label->flags & LABEL_FLAG_LABEL_DISABLED);
}

/**
 * The client whose credentials the attempt gives, else the first free anonymous label with its
 * password; -1 when neither. A label without a login name matches no name, not even an empty one.
 */
int FindClient(CConfigurationData& configuration, const ClientLoginAttempt& attempt, bool& anyLabel)
{
    const std::u16string password = PasswordText(attempt.passwordField);
    // Two separate results, because a credential match outranks an anonymous one even when the
    // anonymous label comes first in the directory. The walk therefore goes on after an anonymous
    // label has been noted.
    int found = -1;
    int anonymous = -1;
    anyLabel = ForEachClientLabel(configuration, [&](const LoginCandidate& c) {
        const bool domain = c.label->optionFlags & LABEL_OPTION_USE_DOMAIN_AUTHENTICATION;
        // A matching name with a wrong password moves on to the next label and does not try this
        // one as anonymous. With two labels named "desk" and passwords "a" and "b", an attempt
        // with "b" passes over the first and takes the second.
        if (!domain && !c.loginName.empty() && attempt.loginName == c.loginName) {
            if (password == c.password)
                found = c.client;
            return found >= 0;
        }
        if (domain && !c.loginName.empty() && EqualsIgnoringCase(attempt.loginName, c.loginName)) {
            // For domain labels the password field carries the login name in encrypted form.
            // Decrypted with the attempt's port, it must give exactly the name the attempt states,
            // case included; the stored password is not consulted.
            if (DecryptDomainLoginField(attempt.passwordField, attempt.port) == attempt.loginName)
                found = c.client;
            return found >= 0;
        }
        // The attempt's password holds at most kLoginNameChars units, so the stored one is cut to
        // the same length before comparing. The test on anonymous keeps the first fitting label.
        if (anonymous < 0 && password == FirstUnits(c.password, kLoginNameChars) && IsFreeAnonymousLabel(c))
            anonymous = c.client;
        return false;
    });
    return found >= 0 ? found : anonymous;
}

/** Takes the session count of an accepted login; the refusal reason otherwise (the count restored). */
ClientLoginRefusal TakeSession(CClientPort& port, const CConfigurationData& configuration, const std::string& labelName)
{
    // Raising the count first and looking at the result claims the port in one step: a result of 1
    // means this login owns it, anything higher means another session already does. Each refusal
    // below undoes the increment.
    if (port.IncrementSessionCount() > 1) {
        // The warning is written once per burst of attempts; the rest are counted with the credential's next line.
        if (!port.AlreadyLoggedOnWarned().exchange(true))
            WriteCredentialRejectionLine(port.GetClientIndex(),
                                         "[%s]: %s Client login rejected due to client already being logged on", labelName,
                                         kProductName);
        else
            CountCredentialRequestLine(port.GetClientIndex(), labelName);
        port.DecrementSessionCount();
        return LOGIN_REFUSED_ALREADY_LOGGED_ON;
    }
    // The port was free this time, so the next run of refusals gets a written line of its own.
    port.AlreadyLoggedOnWarned().store(false);
    // Checked here as well because a label found by its login name has not been tested for being
    // disabled; only the anonymous search does that.
    if (configuration.IsLabelDisabled(port.GetClientIndex())) {
        if (!port.SuspensionWarned().exchange(true))
            WriteCredentialRejectionLine(port.GetClientIndex(),
                                         "[%s]: %s Client login rejected due to suspension of login priveleges", labelName,
                                         kProductName);
        else
            CountCredentialRequestLine(port.GetClientIndex(), labelName);
        port.DecrementSessionCount();
        return LOGIN_REFUSED_DISABLED;
    }
    port.SuspensionWarned().store(false);
    return LOGIN_ACCEPTED;
}

/** The device type a control panel's label takes from the platform its client runs on; -1 keeps it. */
int PanelTypeForPlatform(const CSoftwareVersion& version, uint8_t current, uint8_t requested)
{
    switch (version.m_platform) {
    case PLATFORM_WINDOWS_X86:
        // From 3, 0, 0, 83 on, the client names its own type. A request of 0, or one equal to the
        // current type, changes nothing.
        if (version.IsAtLeast(PLATFORM_WINDOWS_X86, 3, 0, 0, 83))
            return requested != 0 && requested != current ? requested : -1;
        // Older clients keep types 10, 12, 13 and 15 and are set to 10 otherwise: a label of type
        // 12 yields -1, one of type 11 yields 10.
        return current == 10 || current == 12 || current == 13 || current == 15 ? -1 : 10;
    case PLATFORM_WINDOWS_CE: return 11;
    case PLATFORM_IOS: return 16;
    case PLATFORM_ANDROID: return 17;
    default: return -1;
    }
}

void WriteAcceptedLine(CConfigurationData& configuration, const CClientPort& port, const ClientLoginAttempt& attempt,
                       bool anonymous)
{
    const AudioSettings* settings = configuration.GetAudioSettingsBlock(port.GetClientIndex());
    // Integer division drops the fraction, so 22050 Hz is logged as 22 KHz; without audio settings
    // the line shows 0.
    const int rateKhz = settings ? settings->encodeSampleRate / 1000 : 0;
    // The bytes are printed in the order they lie in memory, with no swap, so the address must be
    // stored with its first octet first.
    const uint8_t* address = reinterpret_cast<const uint8_t*>(&attempt.address);
    const std::string version = ClientVersionText(attempt.packedVersion);
    const std::string name = Utf8(port.GetLabelName());
    const std::string from = FormatText("%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    // A panel logs in and out as often as it likes: its credential's lines are held back, on every path.
    if (anonymous)
        WriteCredentialLoginLine(port.GetClientIndex(), from, name,
                            FormatText("[%s via %s]: %s Client login ...  Version: %s,  IP Address: %d.%d.%d.%d:%d,  "
                                       "Client Audio Sample Rate: %d KHz",
                                       name, Utf8(port.GetSavedLabelName()), kProductName, version, address[0],
                                       address[1], address[2], address[3], attempt.port, rateKhz));
    else
        WriteCredentialLoginLine(port.GetClientIndex(), from, name,
                            FormatText("[%s]: %s Client login ...  Version: %s,  IP Address: %d.%d.%d.%d:%d,  "
                                       "Client Audio Sample Rate: %d KHz",
                                       name, kProductName, version, address[0], address[1], address[2], address[3],
                                       attempt.port, rateKhz));
}

/** Checks that come after the client is known and before its session count is taken. */
ClientLoginRefusal CheckClient(CConfigurationData& configuration, int client, const ClientLoginAttempt& attempt,
                               const CSoftwareVersion& version, const std::string& labelName)
{
    // Starts at 0 because the result of the read is not checked; if no type is delivered, 0 is
    // what gets tested.
    uint8_t deviceType = 0;
    configuration.GetLabelDeviceType(client, deviceType);
    const bool deviceInterface = IsDeviceInterfaceApplication(attempt.applicationId);
    const bool typeAccepted = deviceInterface ? IsDeviceInterfaceType(deviceType) : IsControlPanelType(deviceType);
    if (!typeAccepted) {
        WriteCredentialRejectionLine(client, "[%s]: %s Client login rejected due to incorrect client type", labelName,
                                     kProductName);
        return LOGIN_REFUSED_CLIENT_TYPE;
    }
    if (client > kLastCompatibleClientOfVersion3 && version.m_major <= 3) {
        WriteCredentialRejectionLine(client,
                                     "[%s]: %s Client login rejected due to being incompatible with this specific client.",
                                     labelName, kProductName);
        return LOGIN_REFUSED_INCOMPATIBLE_VERSION;
    }
    const AudioSettings* settings = configuration.GetAudioSettingsBlock(client);
    // Applies only when the label has audio settings with an encryption method set; without them,
    // a client lacking encryption support is let through.
    if (settings && settings->encryptionMethod != 0 && !IsEncryptionSupported(attempt.applicationId, attempt.packedVersion)) {
        WriteCredentialRejectionLine(client,
                                     "[%s]: %s Client login rejected due to no audio encryption support ... Version: %s",
                                     labelName, kProductName, ClientVersionText(attempt.packedVersion));
        return LOGIN_REFUSED_INCOMPATIBLE_VERSION;
    }
    return LOGIN_ACCEPTED;
}

} // namespace

// Formats a packed version for the log lines, for example "4.1.2-7 (name)". A version without a
// platform gives an empty string, and a platform outside the named range leaves the parentheses
// empty.
std::string ClientVersionText(uint32_t packedVersion)
{
    CSoftwareVersion version;
    version.Decode(packedVersion);
    if (version.m_platform == PLATFORM_NONE)
        return {};
    const bool named = version.m_platform >= PLATFORM_WINDOWS_X86 && version.m_platform <= PLATFORM_WINDOWS_X64;
    return FormatText("%d.%d.%d-%d (%s)", version.m_major, version.m_minor, version.m_sub, version.m_build,
                      named ? SoftwarePlatformName(version.m_platform) : "");
}

// Runs in three stages: look up, check and claim the port under the exchange lock; connect it with
// the lock released; then take the lock again to update the label and log. Refusals return with a
// reason and leave result.client at its default.
ClientLoginResult ValidateLogin(const ClientLoginAttempt& attempt)
{
    ClientLoginResult result;
    CConfigurationData* configuration = GetConfigurationData();
    const std::string loginName = Utf8(attempt.loginName);
    const std::string address = IpAddressToText(attempt.address);
    // Needs nothing but the attempt itself, so it comes before the lock and the label search.
    if (!IsApplicationVersionCompatible(attempt.applicationId, attempt.packedVersion)) {
        WriteLoginRejectionLine(address, "[%s]: %s Client Login rejected due to incompatible software ... Version: %s",
                                loginName, kProductName, ClientVersionText(attempt.packedVersion));
        result.reason = LOGIN_REFUSED_INCOMPATIBLE_VERSION;
        return result;
    }
    CSoftwareVersion version;
    version.Decode(attempt.packedVersion);
    // Consoles, the REST API and the failover link store labels and credentials meanwhile: they
    // are read under the exchange lock, and the client connects (which takes data processing's
    // control mutex) outside it.
    CClientPort* port = nullptr;
    {
        const std::unique_lock exchange = CClientPort::LockExchange();
        bool anyLabel = false;
        // Without configuration data the search is skipped and the index is -1, which ends in the
        // refusal below. Past that point configuration is therefore not null.
        port = GetClientPort(configuration ? FindClient(*configuration, attempt, anyLabel) : -1);
        if (!port) {
            // If no client label has credentials, the login is refused with the same reason but no
            // line is written.
            if (anyLabel)
                WriteLoginRejectionLine(address, "[%s]: %s Client login rejected due to invalid login name and password",
                                        loginName, kProductName);
            result.reason = LOGIN_REFUSED_INVALID_CREDENTIALS;
            return result;
        }
        const std::string labelName = Utf8(port->GetLabelName());
        result.reason = CheckClient(*configuration, port->GetClientIndex(), attempt, version, labelName);
        // Comes last because it raises the session count. Once it accepts, the port stays claimed
        // after the lock is released, since another login would see a count above 1.
        if (result.reason == LOGIN_ACCEPTED)
            result.reason = TakeSession(*port, *configuration, labelName);
        if (result.reason != LOGIN_ACCEPTED)
            return result;
    }

    const int client = port->GetClientIndex();
    // Reached by accepted logins only, so refused attempts do not touch the number of connected
    // clients.
    IncrementConnectedClientCount();
    port->SetClientAddress(attempt.address);
    port->GoOnline();
    port->OnConnect();
    const std::unique_lock exchange = CClientPort::LockExchange();
    bool anonymous = false;
    // Depends on the label's own setting, not on whether the search matched by name or by the
    // anonymous fallback.
    configuration->GetAllowAnonymousLogin(client, anonymous);
    if (anonymous) {
        // Must precede the renaming: the saved name is the one shown after "via" in the login
        // line, next to the current label name.
        port->SaveLabelName(port->GetLabelName());
        configuration->SetLabelSelectorName(client, 1, attempt.loginName);
        Log::Detail("[%s]: Changed Label Selector Name to '%s'", Utf8(port->GetSavedLabelName()), loginName);
    }
    WriteAcceptedLine(*configuration, *port, attempt, anonymous);

    uint8_t deviceType = 0;
    // The type is adapted only for labels that already hold a control panel type; device interface
    // labels keep theirs.
    if (configuration->GetLabelDeviceType(client, deviceType) && IsControlPanelType(deviceType)) {
        const int type = PanelTypeForPlatform(version, deviceType, attempt.requestedDeviceType);
        if (type >= 0)
            configuration->SetLabelDeviceType(client, static_cast<uint8_t>(type));
    }
    result.client = client;
    return result;
}

// Counterpart of ValidateLogin for a login given as plain name and password. It holds the exchange
// lock until it returns and raises the session count, but does not call GoOnline or OnConnect.
// Unknown credentials return the result with its default reason.
ClientLoginResult ValidatePanelLogin(std::u16string_view loginName, std::u16string_view password,
                                     const std::string& clientAddress)
{
    ClientLoginResult result;
    CConfigurationData* configuration = GetConfigurationData();
    const std::u16string name = FirstUnits(std::u16string(loginName), kLoginNameChars);
    // Consoles and the failover link store labels and credentials meanwhile.
    const std::unique_lock exchange = CClientPort::LockExchange();
    int found = -1;
    int anonymous = -1;
    const bool anyLabel = configuration && ForEachClientLabel(*configuration, [&](const LoginCandidate& c) {
        // Labels of other types are passed over, yet they still count as seen in anyLabel.
        if (!IsControlPanelType(c.label->labelType))
            return false;
        const bool domain = c.label->optionFlags & LABEL_OPTION_USE_DOMAIN_AUTHENTICATION;
        if (!domain && !c.loginName.empty() && name == c.loginName && password == c.password) {
            found = c.client;
            return true;
        }
        // A domain label that bears this name is skipped entirely: it is not matched by password
        // and does not serve as the anonymous fallback either.
        if (domain && !c.loginName.empty() && EqualsIgnoringCase(name, c.loginName))
            return false;
        if (anonymous < 0 && FirstUnits(std::u16string(password), kLoginNameChars) == FirstUnits(c.password, kLoginNameChars) &&
            IsFreeAnonymousLabel(c))
            anonymous = c.client;
        return false;
    });
    CClientPort* port = GetClientPort(found >= 0 ? found : anonymous);
    // The anyLabel test also covers missing configuration data, so configuration can be used
    // without a check from here on.
    if (!anyLabel || !port) {
        WriteLoginRejectionLine(clientAddress, "[%s]: Control Panel login rejected due to invalid login name and password.",
                                Utf8(loginName));
        return result;
    }
    // The same claim as in TakeSession: a count above 1 means the port is taken, and both refusals
    // below lower it again.
    if (port->IncrementSessionCount() > 1) {
        if (!port->AlreadyLoggedOnWarned().exchange(true))
            WriteCredentialRejectionLine(port->GetClientIndex(),
                                         "[%s]: %s Client login rejected due to client already being logged on",
                                         Utf8(port->GetLabelName()), kProductName);
        else
            CountCredentialRequestLine(port->GetClientIndex(), Utf8(port->GetLabelName()));
        port->DecrementSessionCount();
        result.reason = LOGIN_REFUSED_ALREADY_LOGGED_ON;
        return result;
    }
    port->AlreadyLoggedOnWarned().store(false);
    if (configuration->IsLabelDisabled(port->GetClientIndex())) {
        WriteCredentialRejectionLine(port->GetClientIndex(),
                                     "[%s]: Control Panel login rejected due to suspension of login privileges.",
                                     Utf8(loginName));
        port->DecrementSessionCount();
        result.reason = LOGIN_REFUSED_DISABLED;
        return result;
    }
    IncrementConnectedClientCount();
    result.reason = LOGIN_ACCEPTED;
    result.client = port->GetClientIndex();
    // Read under the same lock as the comparison, so the generation belongs to the credentials
    // that were just checked.
    result.credentialsGeneration = configuration->GetCredentialsGeneration(result.client);
    return result;
}
