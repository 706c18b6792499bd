#pragma once
// The connection settings window's logic: the server address and data port, the local interface
// to connect from and the domain-login switch, each stored in the profile as soon as it changes.
// A port must be 1-65535, decimal or "0x" hexadecimal; an address that begins with a digit must
// be a dotted IPv4 address; anything else is refused with a message and the profile stays.

#include "pemberly/shell/consoleprofile.h"
#include "pemberly/shell/consoleprompts.h"

#include <optional>
#include <string>
#include <vector>

struct ConfigurationViewState {
    std::string title;
    std::vector<std::string> interfaces;
    std::string selectedInterface;
    bool interfacesEnabled = true;
    std::string address;
    std::string port;
    bool addressEnabled = true;
    bool domainAuthentication = false;
};

class CConfigurationDlg {
public:
    CConfigurationDlg(CConsoleProfile& profile, IConsolePrompts& prompts, bool addressGiven);

    /** Fills the fields from the profile and the machine's addresses (or the given ones, for tests). */
    void OnInit(std::optional<std::vector<std::string>> interfaces = std::nullopt);
    /** The address field lost the focus. */
    void OnAddressCommitted(const std::string& text);
    /** The port field lost the focus. */
    void OnPortCommitted(const std::string& text);
    void OnInterfaceSelected(const std::string& address);
    void OnDomainAuthenticationToggled(bool on);
    /** "Apply" or the close box: warns when an address is still missing. */
    void OnClose();

    const ConfigurationViewState& State() const { return m_state; }

private:
    CConsoleProfile& m_profile;
    IConsolePrompts& m_prompts;
    bool m_addressGiven;
    ConfigurationViewState m_state;
};

/** A data port text: decimal, or hexadecimal after "0x" (leading zeros stay decimal); 1-65535. */
std::optional<uint16_t> ParseDataPort(const std::string& text);
/** True for a dotted IPv4 address of four decimal parts 0-255. */
bool IsDottedIpv4(const std::string& text);
