/*
 * Checks what is entered in the connection settings and stores each accepted value in the profile
 * at once, so there is no separate save step. OnInit must run first to fill the view state; the
 * commit handlers then update that state and the profile together, and a refused text changes
 * neither. OnClose looks at the profile rather than at the state.
 */
#include "pemberly/shell/configurationdlg.h"

#include "common/networkcards.h"
#include "pemberly/shell/serverconnection.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

std::optional<uint16_t> ParseDataPort(const std::string& text)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // A bare "0x" is too short to count as hexadecimal and fails at the 'x'. "0x3E8" runs through
    // 3 and 62 to 1000.
    const std::string digits = hex ? text.substr(2) : text;
    // Eight digits fit into 32 bits in either base, so the sum below cannot overflow before the
    // range check.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        if (hex ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * (hex ? 16 : 10) + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    return uint16_t(value);
}

bool IsDottedIpv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

CConfigurationDlg::CConfigurationDlg(CConsoleProfile& profile, IConsolePrompts& prompts, bool addressGiven)
    : m_profile(profile), m_prompts(prompts), m_addressGiven(addressGiven)
{
}

void CConfigurationDlg::OnInit(std::optional<std::vector<std::string>> interfaces)
{
    m_state.title = m_profile.WindowTitle("Pemberly Configuration");
    m_state.addressEnabled = !m_addressGiven;
    if (!interfaces) {
        QueryNetworkCardIpAddresses();
        interfaces.emplace();
        for (int i = 0; i < GetNetworkCardIpAddressCount(); ++i)
            interfaces->push_back(GetNetworkCardIpAddress(i));
    }
    m_state.interfaces = *interfaces;
    if (m_state.interfaces.empty()) {
        m_prompts.Inform("No Network Interfaces were detected!", "Tolvanic Control Panel ERROR", PromptIcon::Error);
        m_state.interfacesEnabled = false;
    } else {
        const std::string stored = m_profile.ReadString(kConsoleValueClientIpAddress, 40).value_or("");
        // A stored address that the machine no longer has is replaced in the profile as well, so
        // the profile matches what is shown. With no interfaces at all, the stored address is left
        // alone.
        if (std::find(m_state.interfaces.begin(), m_state.interfaces.end(), stored) != m_state.interfaces.end()) {
            m_state.selectedInterface = stored;
        } else {
            m_state.selectedInterface = m_state.interfaces.front();
            m_profile.WriteString(kConsoleValueClientIpAddress, m_state.selectedInterface);
        }
    }
    m_state.address = m_profile.ReadString(kConsoleValueServerIpAddress).value_or("");
    m_state.port = FormatText("%d", m_profile.ReadDataIpPort());
    m_state.domainAuthentication = m_profile.ReadUseDomainAuthentication();
}

void CConfigurationDlg::OnAddressCommitted(const std::string& text)
{
    // A leading digit marks the text as an IP address: "10.0.0" is refused, while "server1" passes
    // as a host name. Empty text passes too and clears the stored address, which OnClose then
    // warns about.
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && !IsDottedIpv4(text)) {
        m_prompts.Inform(FormatText("Invalid IP Address: %s", text), "Control Panel ERROR", PromptIcon::Warning);
        return;
    }
    std::string address = text;
    TruncateUtf8(address, kConsoleAddressChars);
    m_state.address = address;
    m_profile.WriteString(kConsoleValueServerIpAddress, address);
    // The address is already stored at this point; a name that does not resolve brings a warning
    // but is kept.
    if (!ResolveServerAddress(address))
        m_prompts.Inform("Host Name could not be resolved!", "Control Panel ERROR", PromptIcon::Warning);
}

void CConfigurationDlg::OnPortCommitted(const std::string& text)
{
    const auto port = ParseDataPort(text);
    if (!port) {
        m_prompts.Inform(FormatText("Invalid IP Port: %s", text), "Control Panel ERROR", PromptIcon::Warning);
        return;
    }
    // The accepted port is shown in decimal, so an entered "0x3E8" turns into "1000".
    m_state.port = FormatText("%d", *port);
    m_profile.WriteDword(kConsoleValueDataIpPort, *port);
}

void CConfigurationDlg::OnInterfaceSelected(const std::string& address)
{
    m_state.selectedInterface = address;
    m_profile.WriteString(kConsoleValueClientIpAddress, address);
}

void CConfigurationDlg::OnDomainAuthenticationToggled(bool on)
{
    m_state.domainAuthentication = on;
    m_profile.WriteDword(kConsoleValueUseDomainAuthentication, on ? 1 : 0);
}

void CConfigurationDlg::OnClose()
{
    // This only informs: closing is not prevented and nothing is changed.
    if (m_profile.ReadString(kConsoleValueClientIpAddress).value_or("").empty() ||
        m_profile.ReadString(kConsoleValueServerIpAddress).value_or("").empty())
        m_prompts.Inform("IP address not assigned!", "Device Interface ERROR", PromptIcon::Warning);
}
