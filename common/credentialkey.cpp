/*
 * Builds the text keys under which shares are counted, and recognises two kinds of them by their
 * beginning. Builders and tests share the prefix constants, so a changed prefix stays in step on
 * both sides.
 */
#include "common/credentialkey.h"

namespace {

constexpr std::string_view kPoolPrefix = "pool:";
constexpr std::string_view kSystemAdministrator = "administrator";
constexpr std::string_view kSystemAdministratorWebPrefix = "web:administrator:";

} // namespace

std::string CCredentialKey::Label(int clientIndex, LabelRole role)
{
    // Index 3 gives "label:3:panel" or "label:3:administrator", so the two roles of one label
    // count apart.
    return "label:" + std::to_string(clientIndex) + (role == LabelRole::Panel ? ":panel" : ":administrator");
}

std::string CCredentialKey::Payer(int clientIndex, uint32_t epoch)
{
    return "payer:" + std::to_string(clientIndex) + ":" + std::to_string(epoch);
}

std::string CCredentialKey::SystemAdministrator()
{
    return std::string(kSystemAdministrator);
}

std::string CCredentialKey::SipAccount(std::string_view user)
{
    return "sip:" + std::string(user);
}

std::string CCredentialKey::WebSession(uint64_t creation, bool systemAdministrator)
{
    return (systemAdministrator ? std::string(kSystemAdministratorWebPrefix) : std::string("web:")) +
           std::to_string(creation);
}

bool CCredentialKey::IsSystemAdministrator(std::string_view key)
{
    // A key shorter than the prefix compares unequal, since substr stops at its end.
    // "web:administrator:7" passes, "web:7" does not.
    return key == kSystemAdministrator || key.substr(0, kSystemAdministratorWebPrefix.size()) == kSystemAdministratorWebPrefix;
}

std::string CCredentialKey::Pool(std::string_view name)
{
    return std::string(kPoolPrefix) + std::string(name);
}

bool CCredentialKey::IsPool(std::string_view key)
{
    return key.substr(0, kPoolPrefix.size()) == kPoolPrefix;
}
