#include "hallisto/web/bodybudget.h"

#include "common/credentialkey.h"
#include "common/peeraddress.h"
#include "hallisto/web/apisession.h"

#include <algorithm>

uint64_t CBodyBudget::Enter(const std::string& address, std::weak_ptr<ClosableConnection> connection, int16_t session,
                            uint64_t creation, std::string credential)
{
    std::lock_guard lock(m_lock);
    const uint64_t reader = m_nextReader++;
    Reader entry;
    entry.address = PeerAddressKey(address);
    entry.connection = std::move(connection);
    entry.session = session;
    entry.creation = creation;
    entry.credential = std::move(credential);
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
    const auto heldBy = [&](const std::string& credential) {
        const auto held = m_credentialBytes.find(credential);
        return held == m_credentialBytes.end() ? 0 : held->second;
    };
    const auto ofCredential = [&] { return heldBy(entry.credential); };
    // The system administrator's bodies are its own, beside the room everyone else shares: no
    // number of credentials takes its body.
    const std::string administrator = CCredentialKey::SystemAdministrator();
    const bool ownRoom = !entry.Anonymous() && entry.credential == administrator;
    const auto shared = [&] { return m_held - heldBy(administrator); };
    // Bodies of sessions that have ended give way first, whoever wants the room.
    if ((!ownRoom && shared() + bytes > kMaxBodyBytesInFlight) ||
        (!entry.Anonymous() && ofCredential() + bytes > kBodyBytesPerCredential)) {
        EndLapsed(victims);
        if (entry.ended)
            return false;
    }
    std::vector<Reader*> chosen;
    uint64_t freed = 0;
    if (entry.Anonymous()) {
        if (m_anonymous[entry.address] + bytes > kSessionlessBodyBytesPerAddress)
            return false;
    } else {
        const uint64_t held = ofCredential();
        if (held + bytes > kBodyBytesPerCredential && !ChooseOwn(entry, held + bytes - kBodyBytesPerCredential, chosen, freed))
            return false;
    }
    if (!ownRoom && shared() - freed + bytes > kMaxBodyBytesInFlight) {
        const uint64_t wanted = shared() - freed + bytes - kMaxBodyBytesInFlight;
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
        m_credentialBytes[entry.credential] += bytes;
    return true;
}

void CBodyBudget::Done(uint64_t reader)
{
    std::lock_guard lock(m_lock);
    if (const auto found = m_readers.find(reader); found != m_readers.end())
        found->second.done = true;
}

void CBodyBudget::EndSession(uint64_t creation, Victims& victims)
{
    std::lock_guard lock(m_lock);
    for (auto& [key, reader] : m_readers)
        if (!reader.Anonymous() && reader.creation == creation && !reader.ended && !reader.done)
            End(reader, victims);
}

void CBodyBudget::GiveBack(Reader& reader)
{
    m_held -= reader.bytes;
    if (reader.Anonymous()) {
        if (const auto found = m_anonymous.find(reader.address);
            found != m_anonymous.end() && (found->second -= reader.bytes) == 0)
            m_anonymous.erase(found);
    } else if (const auto found = m_credentialBytes.find(reader.credential);
               found != m_credentialBytes.end() && (found->second -= reader.bytes) == 0) {
        m_credentialBytes.erase(found);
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

void CBodyBudget::EndLapsed(Victims& victims)
{
    for (auto& [key, reader] : m_readers)
        if (!reader.Anonymous() && !reader.ended && !IsApiSessionLive(reader.session, reader.creation))
            End(reader, victims);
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
