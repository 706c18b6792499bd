/*
 * Shares the fixed set of places among console sessions. Take first frees places whose logins no
 * longer hold, then looks for a free place, and then for one whose owner may be displaced. The
 * private helpers read the places without locking and rely on Take and Relogin holding m_lock; as
 * that mutex is not recursive, the callbacks must not call back into the table. The index Take
 * returns is checked together with the session pointer in Relogin and Release, so a displaced
 * session cannot alter its successor's place.
 */
#include "hallisto/core/administration/administrationsessiontable.h"

#include "common/administrationmessages.h"
#include "hallisto/config/configurationdata.h"

#include <map>
#include <string>

namespace {

bool IsSystemAdministrator(const ConsoleLogin& login)
{
    return login.userIndex == kMasterAdministrator;
}

/** A credential is its label, or the system administrator: what its holders cannot change. */
bool SameCredential(const ConsoleLogin& a, const ConsoleLogin& b)
{
    // Two system administrator logins match whatever their label IDs, and a mixed pair never
    // matches, even if both carry -1.
    return IsSystemAdministrator(a) ? IsSystemAdministrator(b) : !IsSystemAdministrator(b) && a.labelId == b.labelId;
}

} // namespace

int CAdministrationSessionTable::PlacesOf(const ConsoleLogin& login, int except) const
{
    int held = 0;
    // The default `except` of -1 equals no index, so every place is then looked at.
    for (int i = 0; i < kEntries; ++i)
        held += i != except && m_places[i].session && SameCredential(m_places[i].login, login);
    return held;
}

int CAdministrationSessionTable::ChoosePayersPlace(const ConsoleLogin& login) const
{
    // Labels' places by payer: however many credentials a label's administrator makes, they are one.
    std::array<std::string, kEntries> payers;
    // Free places and the system administrator's leave their `payers` entry empty, which the
    // choosing loop below uses to pass over them.
    std::map<std::string, int> held;
    for (int i = 0; i < kEntries; ++i)
        if (m_places[i].session && !IsSystemAdministrator(m_places[i].login))
            ++held[payers[i] = CredentialPayerOf(m_places[i].login.userIndex)];
    const std::string payer = CredentialPayerOf(login.userIndex);
    // Looking up a payer without places inserts a 0, so its newcomer would hold 1.
    const int would = held[payer] + 1;
    // The oldest place of the credential holding most of the payer holding most, while that payer
    // holds more than the newcomer's would.
    int chosen = -1;
    // Pairs compare the payer's total first and the credential's own places second: a credential
    // with 1 place under a payer with 3 ranks (3, 1), above (2, 2).
    const auto ranks = [&](int i) { return std::pair(held[payers[i]], PlacesOf(m_places[i].login)); };
    for (int i = 0; i < kEntries; ++i) {
        // The payer must hold strictly more than the newcomer's would. With `would` at 1, a payer
        // with 2 places can lose one, leaving both at 1, while a payer with 1 keeps it.
        if (payers[i].empty() || payers[i] == payer || held[payers[i]] <= would)
            continue;
        if (chosen < 0 || ranks(i) > ranks(chosen) || (ranks(i) == ranks(chosen) && m_places[i].taken < m_places[chosen].taken))
            chosen = i;
    }
    return chosen;
}

bool CAdministrationSessionTable::Admits(const ConsoleLogin& login, int except) const
{
    if (IsSystemAdministrator(login))
        return true;
    int labels = 0;
    for (int i = 0; i < kEntries; ++i)
        labels += i != except && m_places[i].session && !IsSystemAdministrator(m_places[i].login);
    // With five entries and one reserved, a label's login passes while at most three label places
    // are counted: the fourth is granted, the fifth refused.
    return PlacesOf(login, except) < kPlacesPerCredential && labels < kEntries - kSystemAdministratorPlaces;
}

int CAdministrationSessionTable::Take(CSysAdminConnectionHandler* session, bool master, const PlaceLost& lost,
                                      const Entitled& entitled, const ConsoleLogin& login)
{
    std::lock_guard lock(m_lock);
    // An empty `entitled` skips this sweep. The calling session's own entry is never withdrawn
    // here.
    for (int i = 0; i < kEntries && entitled; ++i)
        if (m_places[i].session && m_places[i].session != session && !entitled(m_places[i].login)) {
            if (lost)
                lost(*m_places[i].session, i, Loss::Withdrawn);
            m_places[i] = {};
        }
    const bool systemAdministrator = IsSystemAdministrator(login);
    // Counted after the sweep, so places just withdrawn no longer weigh against the credential.
    const int own = PlacesOf(login);
    if (!systemAdministrator && own >= kPlacesPerCredential)
        return -1;
    int chosen = -1;
    // A place freed for the login keeps the labels' count: only a free one needs their share checked.
    for (int i = 0; i < kEntries && chosen < 0 && Admits(login); ++i)
        if (!m_places[i].session)
            chosen = i;
    // The reason matters only when the chosen place is occupied; taking a free one tells nobody.
    Loss loss = Loss::TakenByMaster;
    if (chosen < 0 && master) {
        // The system administrator's places are masters': a master takes a label's place.
        for (int i = 0; i < kEntries; ++i)
            if (m_places[i].session && !m_places[i].master &&
                (chosen < 0 || m_places[i].taken < m_places[chosen].taken))
                chosen = i;
    }
    if (chosen < 0 && !systemAdministrator && own == 0) {
        chosen = ChoosePayersPlace(login);
        loss = Loss::Shared;
    }
    // The callback runs before the entry is overwritten, while the place still names the session
    // being displaced.
    if (chosen >= 0 && m_places[chosen].session && lost)
        lost(*m_places[chosen].session, chosen, loss);
    // The counter rises before it is stored, under the lock, so each take gets a higher number
    // than those before it and `taken` orders places by age.
    if (chosen >= 0)
        m_places[chosen] = {session, master, login, ++m_takes};
    return chosen;
}

bool CAdministrationSessionTable::Release(int index, const CSysAdminConnectionHandler* session,
                                          const PlaceReleased& released)
{
    std::lock_guard lock(m_lock);
    // A session displaced earlier fails here: `released` does not run and the new owner's entry
    // stays.
    if (index < 0 || index >= kEntries || m_places[index].session != session)
        return false;
    if (released)
        released();
    m_places[index] = {};
    return true;
}

bool CAdministrationSessionTable::Relogin(int index, const CSysAdminConnectionHandler* session, bool master,
                                          const ConsoleLogin& login)
{
    std::lock_guard lock(m_lock);
    if (index < 0 || index >= kEntries || m_places[index].session != session)
        return false;
    // The same credential passes even at its limit, since it gains no place. Another one is tested
    // with this place left out, because it replaces the old login instead of adding to it.
    if (!SameCredential(m_places[index].login, login) && !Admits(login, index))
        return false;
    // `taken` is left as it was, so logging in again does not make the session count as newer.
    m_places[index].master = master;
    m_places[index].login = login;
    return true;
}

void CAdministrationSessionTable::Clear()
{
    std::lock_guard lock(m_lock);
    // No callback is run for the sessions dropped, and m_takes goes on counting.
    m_places.fill({});
}

int CAdministrationSessionTable::GetUsedCount() const
{
    std::lock_guard lock(m_lock);
    int used = 0;
    for (const Place& place : m_places)
        used += place.session != nullptr;
    return used;
}

CAdministrationSessionTable& GetAdministrationSessionTable()
{
    static CAdministrationSessionTable table;
    return table;
}
