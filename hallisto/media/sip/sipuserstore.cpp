/*
 * Keeps SIP accounts in memory, keyed by user name and lower-case realm, with the digest hash
 * stored in place of the password. A second index maps a line user and realm to the accounts that
 * own that line, and each change to the accounts updates it under the same lock. Lookups hand out
 * copies, so callers hold no reference into the maps. Changes that cost an account its password or
 * rights, or remove it, end in a revocation at the connection budget, made once the lock is
 * released.
 */
#include "hallisto/media/sip/sipuserstore.h"

#include "common/connectionbudget.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/siptcpconnections.h"

#include <algorithm>
#include <cctype>

std::string CSipUserStore::LowerCase(std::string_view text)
{
    std::string lower(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower;
}

// The credential is derived from the user name alone, so a change in one realm revokes that user
// in every realm.
void CSipUserStore::Revoke(const std::vector<std::string>& users)
{
    for (const std::string& user : users)
        GetConnectionBudget().Revoke(CSipTcpConnections::CredentialOf(user));
}

void CSipUserStore::Clear()
{
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Keys with the same user name are adjacent, so comparing with the last name collected is
        // enough to list a user of several realms once.
        for (const auto& item : m_users)
            if (gone.empty() || gone.back() != item.first.first)
                gone.push_back(item.first.first);
        m_domains.clear();
        m_users.clear();
        m_lineOwners.clear();
    }
    Revoke(gone);
}

void CSipUserStore::IndexLines(const std::string& user, const std::string& realm, const SipUserEntry& entry, bool add)
{
    for (const std::string& line : entry.lineUsers) {
        const std::pair<std::string, std::string> key{line, realm};
        if (add) {
            m_lineOwners[key].insert(user);
            continue;
        }
        const auto it = m_lineOwners.find(key);
        if (it == m_lineOwners.end())
            continue;
        it->second.erase(user);
        if (it->second.empty())
            m_lineOwners.erase(it);
    }
}

void CSipUserStore::AddDomain(std::string_view domain)
{
    if (domain.empty())
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_domains.insert(LowerCase(domain));
}

bool CSipUserStore::IsDomain(std::string_view host) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_domains.count(LowerCase(host)) != 0;
}

std::vector<std::string> CSipUserStore::GetDomains() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return {m_domains.begin(), m_domains.end()};
}

void CSipUserStore::AddUser(std::string_view user, std::string_view domain, std::string_view password,
                            std::string_view fullName, std::vector<std::string> addressUsers,
                            std::vector<std::string> lineUsers, std::vector<uint32_t> remoteAddresses, std::string payer)
{
    SipUserEntry entry;
    entry.payer = std::move(payer);
    entry.addressUsers = std::move(addressUsers);
    entry.lineUsers = std::move(lineUsers);
    entry.remoteAddresses = std::move(remoteAddresses);
    entry.realm = LowerCase(domain);
    // The hash covers the realm, so the realm must be in lower case before this step.
    entry.ha1 = SipDigestHa1(user, entry.realm, password);
    entry.fullName = fullName;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::pair<std::string, std::string> key{std::string(user), entry.realm};
        const auto [found, added] = m_users.try_emplace(key);
        SipUserEntry& stored = found->second;
        // A credential whose password or rights change loses what its sessions held.
        changed = !added && (stored.ha1 != entry.ha1 || stored.addressUsers != entry.addressUsers ||
                             stored.lineUsers != entry.lineUsers || stored.remoteAddresses != entry.remoteAddresses);
        // The old entry's lines leave the index before the entry is overwritten; afterwards its
        // list is gone and stale owners would remain. For a new account this does nothing.
        IndexLines(key.first, key.second, stored, false);
        stored = std::move(entry);
        IndexLines(key.first, key.second, stored, true);
    }
    if (changed)
        Revoke({std::string(user)});
}

// Applies to the user in every realm and returns how many entries were updated, 0 for an unknown
// user. Address users, line users and remote addresses stay as they are.
int CSipUserStore::UpdateUser(std::string_view user, std::string_view password, std::string_view fullName)
{
    int changed = 0;
    bool newPassword = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& [key, entry] : m_users) {
            if (key.first != user)
                continue;
            // Computed per entry, because the same password gives a different hash in each realm.
            const std::array<uint8_t, 16> ha1 = SipDigestHa1(user, entry.realm, password);
            newPassword = newPassword || ha1 != entry.ha1;
            entry.ha1 = ha1;
            entry.fullName = fullName;
            ++changed;
        }
    }
    if (newPassword)
        Revoke({std::string(user)});
    return changed;
}

std::vector<std::string> CSipUserStore::EraseUser(std::string_view user)
{
    std::vector<std::string> domains;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_users.begin(); it != m_users.end();) {
            if (it->first.first == user) {
                domains.push_back(it->first.second);
                // Must run before the erase, since it reads the key and the line list from the
                // element about to go.
                IndexLines(it->first.first, it->first.second, it->second, false);
                it = m_users.erase(it);
            } else {
                ++it;
            }
        }
    }
    Revoke({std::string(user)});
    return domains;
}

bool CSipUserStore::FindUser(std::string_view user, std::string_view domain, SipUserEntry& entry) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_users.find({std::string(user), LowerCase(domain)});
    if (it == m_users.end())
        return false;
    entry = it->second;
    return true;
}

bool CSipUserStore::FindLineOwner(std::string_view lineUser, std::string_view domain, std::string& owner,
                                  SipUserEntry& entry) const
{
    const std::pair<std::string, std::string> key{std::string(lineUser), LowerCase(domain)};
    std::lock_guard<std::mutex> lock(m_lock);
    const auto owners = m_lineOwners.find(key);
    if (owners == m_lineOwners.end() || owners->second.empty())
        return false;
    // When several accounts share the line, the first in the owner set answers for it.
    const auto found = m_users.find({*owners->second.begin(), key.second});
    if (found == m_users.end())
        return false;
    owner = found->first.first;
    entry = found->second;
    return true;
}

bool CSipUserStore::IsLineUser(std::string_view user) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // An empty realm sorts before any other, so the search lands on the user's first key whatever
    // its realm; the name check then rejects a neighbour.
    const auto it = m_lineOwners.lower_bound({std::string(user), std::string()});
    return it != m_lineOwners.end() && it->first.first == user;
}

std::vector<std::pair<std::string, std::string>> CSipUserStore::GetKeys() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& item : m_users)
        keys.push_back(item.first);
    return keys;
}

// FindUser takes m_lock itself, so this must not be called with it held. With no address users,
// account 100 may register only 100; with the list {200}, it may register 200 but not 100.
bool CSipUserStore::MayRegister(std::string_view user, std::string_view domain, std::string_view addressUser) const
{
    SipUserEntry entry;
    if (!FindUser(user, domain, entry))
        return false;
    if (entry.addressUsers.empty())
        return addressUser == user;
    return std::find(entry.addressUsers.begin(), entry.addressUsers.end(), addressUser) != entry.addressUsers.end();
}
