#include "hallisto/config/credentialmakers.h"

#include "common/configurationrecords.h"
#include "common/credentialkey.h"
#include "common/textutilities.h"

#include <charconv>
#include <system_error>

// A line of comment and a line of two indexes for each client fit with room to spare.
static_assert(kCredentialMakersFileBytes >= 256 + kClientCount * 12);

CCredentialMakers::CCredentialMakers()
    : m_payers(kClientCount, int16_t(-1)), m_payerEpochs(kClientCount, 0), m_epochs(kClientCount, 0)
{
}

bool CCredentialMakers::IsClient(int index)
{
    return index >= 0 && index < kClientCount;
}

int CCredentialMakers::RootOf(int client) const
{
    // Every record names a payer that is its own: a chain is one step long.
    return m_payers[size_t(client)] >= 0 ? m_payers[size_t(client)] : client;
}

void CCredentialMakers::Record(int client, int maker)
{
    if (!IsClient(client))
        return;
    std::lock_guard lock(m_lock);
    const int root = IsClient(maker) ? RootOf(maker) : -1;
    if (root < 0 || root == client) {
        m_payers[size_t(client)] = -1;
        // Set by the system: a payer of its own that nothing charged before counts for.
        if (root < 0)
            ++m_epochs[size_t(client)];
        return;
    }
    // The maker's own payer: one made before the system set the root's credentials afresh pays on
    // apart from them, and so does what it makes.
    ChargeTo(client, root, EpochOf(maker));
}

uint32_t CCredentialMakers::EpochOf(int client) const
{
    return m_payers[size_t(client)] >= 0 ? m_payerEpochs[size_t(client)] : m_epochs[size_t(client)];
}

void CCredentialMakers::ChargeTo(int client, int root, uint32_t epoch)
{
    // What the client made is charged with it: chains collapse to one payer.
    for (size_t other = 0; other < m_payers.size(); ++other)
        if (int(other) == client || m_payers[other] == client) {
            m_payers[other] = int16_t(root);
            m_payerEpochs[other] = epoch;
        }
}

std::string CCredentialMakers::Payer(int client) const
{
    if (!IsClient(client))
        return CCredentialKey::SystemAdministrator();
    std::lock_guard lock(m_lock);
    const int16_t payer = m_payers[size_t(client)];
    if (payer >= 0)
        return CCredentialKey::Payer(payer, m_payerEpochs[size_t(client)]);
    return CCredentialKey::Payer(client, m_epochs[size_t(client)]);
}

int CCredentialMakers::PayingClient(int client) const
{
    if (!IsClient(client))
        return -1;
    std::lock_guard lock(m_lock);
    return RootOf(client);
}

std::vector<std::pair<int, int>> CCredentialMakers::Made() const
{
    std::lock_guard lock(m_lock);
    std::vector<std::pair<int, int>> made;
    for (size_t client = 0; client < m_payers.size(); ++client)
        if (m_payers[client] >= 0)
            made.emplace_back(int(client), m_payers[client]);
    return made;
}

std::string CCredentialMakers::ToText() const
{
    std::string text = "; Credentials a label's administrator made: the made client's index, then the index of the client that pays\n";
    std::lock_guard lock(m_lock);
    for (size_t client = 0; client < m_payers.size(); ++client) {
        const int payer = m_payers[client];
        if (payer < 0)
            continue;
        // Those made before the system set the payer's credentials afresh must not be charged to
        // its new ones when they are read: they are written paying for the first of them instead.
        int written = payer;
        if (m_payerEpochs[client] != m_epochs[size_t(payer)])
            for (size_t first = 0; first < client && written == payer; ++first)
                if (m_payers[first] == payer && m_payerEpochs[first] == m_payerEpochs[client])
                    written = int(first);
        if (written == payer && m_payerEpochs[client] != m_epochs[size_t(payer)])
            continue;   // the first of them pays for itself
        text += std::to_string(client) + " " + std::to_string(written) + "\n";
    }
    return text;
}

int CCredentialMakers::ReadText(std::string_view text, const std::function<bool(int client)>& hasCredentials)
{
    {
        std::lock_guard lock(m_lock);
        m_payers.assign(m_payers.size(), int16_t(-1));
    }
    text = text.substr(0, kCredentialMakersFileBytes);
    const auto number = [](std::string_view& line, int& value) {
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        line.remove_prefix(size_t(end - line.data()));
        return error == std::errc();
    };
    int taken = 0;
    while (!text.empty()) {
        std::string_view line = TakeFirstLine(text);
        int client = -1, payer = -1;
        if (!number(line, client) || line.empty() || line.front() != ' ' || (line.remove_prefix(1), !number(line, payer)) ||
            !line.empty() || !IsClient(client) || !hasCredentials(client))
            continue;
        taken += Restore(client, payer) ? 1 : 0;
    }
    return taken;
}

bool CCredentialMakers::Restore(int client, int payer)
{
    if (!IsClient(client) || !IsClient(payer) || client == payer)
        return false;
    std::lock_guard lock(m_lock);
    if (m_payers[size_t(payer)] >= 0)
        return false;
    ChargeTo(client, payer, m_epochs[size_t(payer)]);
    return true;
}
