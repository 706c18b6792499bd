#include "hallisto/web/bodybudget.h"

#include "common/peeraddress.h"

#include <algorithm>

uint64_t CBodyBudget::Enter(const std::string& address, std::weak_ptr<ClosableConnection> connection, int16_t session,
                            uint64_t creation, std::string login)
{
    std::lock_guard lock(m_lock);
    const uint64_t reader = m_nextReader++;
    Reader entry;
    entry.address = PeerAddressKey(address);
    entry.connection = std::move(connection);
    entry.session = session;
    entry.creation = creation;
    entry.login = std::move(login);
    m_readers.emplace(reader, std::move(entry));
    return reader;
}

void CBodyBudget::Leave(uint64_t reader)
{
    std::lock_guard lock(m_lock);
    const auto found = m_readers.find(reader);
    if (found == m_readers.end())
        return;
    GiveBack(found->second);
    m_readers.erase(found);
}

bool CBodyBudget::TryTake(uint64_t reader, uint64_t bytes, Victims& victims)
{
    std::lock_guard lock(m_lock);
    const auto found = m_readers.find(reader);
    if (found == m_readers.end() || found->second.ended)
        return false;
    Reader& entry = found->second;
    std::vector<Reader*> chosen;
    uint64_t freed = 0;
    if (entry.Anonymous()) {
        if (m_anonymous[entry.address] + bytes > kSessionlessBodyBytesPerAddress)
            return false;
    } else {
        const uint64_t ofLogin = m_loginBytes[entry.login];
        if (ofLogin + bytes > kBodyBytesPerLogin && !ChooseOwn(entry, ofLogin + bytes - kBodyBytesPerLogin, chosen, freed))
            return false;
    }
    if (m_held - freed + bytes > kMaxBodyBytesInFlight) {
        const uint64_t wanted = m_held - freed + bytes - kMaxBodyBytesInFlight;
        uint64_t more = 0;
        if (!ChooseAnonymous(entry, wanted, chosen, more) &&
            (entry.Anonymous() || !ChooseOwn(entry, wanted - more, chosen, more)))
            return false;
    }
    for (Reader* victim : chosen)
        End(*victim, victims);
    entry.bytes += bytes;
    m_held += bytes;
    if (entry.Anonymous())
        m_anonymous[entry.address] += bytes;
    else
        m_loginBytes[entry.login] += bytes;
    return true;
}

void CBodyBudget::GiveBack(Reader& reader)
{
    m_held -= reader.bytes;
    if (reader.Anonymous()) {
        if (const auto found = m_anonymous.find(reader.address);
            found != m_anonymous.end() && (found->second -= reader.bytes) == 0)
            m_anonymous.erase(found);
    } else if (const auto found = m_loginBytes.find(reader.login);
               found != m_loginBytes.end() && (found->second -= reader.bytes) == 0) {
        m_loginBytes.erase(found);
    }
    reader.bytes = 0;
}

void CBodyBudget::End(Reader& reader, Victims& victims)
{
    GiveBack(reader);
    reader.ended = true;
    if (auto connection = reader.connection.lock())
        victims.push_back(std::move(connection));
}

bool CBodyBudget::Chosen(const std::vector<Reader*>& chosen, const Reader& reader)
{
    return std::find(chosen.begin(), chosen.end(), &reader) != chosen.end();
}

bool CBodyBudget::ChooseOwn(const Reader& newcomer, uint64_t wanted, std::vector<Reader*>& chosen, uint64_t& freed)
{
    uint64_t gained = 0;
    std::vector<Reader*> own;
    for (auto& [key, reader] : m_readers) {
        if (gained >= wanted)
            break;
        if (&reader == &newcomer || reader.ended || reader.bytes == 0 || reader.creation != newcomer.creation ||
            reader.Anonymous() || Chosen(chosen, reader))
            continue;
        own.push_back(&reader);
        gained += reader.bytes;
    }
    if (gained < wanted)
        return false;
    chosen.insert(chosen.end(), own.begin(), own.end());
    freed += gained;
    return true;
}

bool CBodyBudget::ChooseAnonymous(const Reader& newcomer, uint64_t wanted, std::vector<Reader*>& chosen, uint64_t& freed)
{
    std::unordered_map<std::string, uint64_t> left = m_anonymous;
    if (newcomer.Anonymous())
        left[newcomer.address] -= std::min(left[newcomer.address], newcomer.bytes);
    uint64_t gained = 0;
    while (gained < wanted) {
        Reader* victim = nullptr;
        uint64_t most = 0;
        // Oldest first: among addresses holding as many, the one with the oldest body.
        for (auto& [key, reader] : m_readers) {
            if (&reader == &newcomer || reader.ended || reader.bytes == 0 || !reader.Anonymous() ||
                Chosen(chosen, reader))
                continue;
            if (const uint64_t held = left[reader.address]; held > most) {
                most = held;
                victim = &reader;
            }
        }
        if (!victim)
            break;
        chosen.push_back(victim);
        left[victim->address] -= victim->bytes;
        gained += victim->bytes;
    }
    freed += gained;
    return gained >= wanted;
}
