/*
 * Keeps the byte counts of request bodies as they arrive and decides which bodies give way when a
 * limit is reached. A request calls Enter, then TryTake for bytes it has received, Done once its
 * body is whole, and Leave at the end. TryTake first has the Choose methods pick enough victims,
 * then ends them, and only then counts the newcomer's bytes, so the totals and the per-holder maps
 * keep matching the readers' own counts. The public methods take m_lock and the private ones rely
 * on it being held. Connections to end are handed to the caller in `victims`; none is closed here.
 */
#include "hallisto/web/bodybudget.h"

#include "common/credentialkey.h"
#include "common/peeraddress.h"
#include "hallisto/web/apisession.h"

#include <algorithm>

uint64_t CBodyBudget::Enter(const std::string& address, std::weak_ptr<ClosableConnection> connection, int16_t session,
                            uint64_t creation, std::string credential, std::string payer)
{
    std::lock_guard lock(m_lock);
    // Keys only grow, and m_readers is ordered by key, so every walk over the map meets the oldest
    // body first. The Choose methods depend on that.
    const uint64_t reader = m_nextReader++;
    Reader entry;
    entry.address = PeerAddressKey(address);
    entry.connection = std::move(connection);
    entry.session = session;
    entry.creation = creation;
    entry.credential = std::move(credential);
    entry.payer = std::move(payer);
    m_readers.emplace(reader, std::move(entry));
    return reader;
}

void CBodyBudget::Leave(uint64_t reader)
{
    std::lock_guard lock(m_lock);
    const auto found = m_readers.find(reader);
    if (found == m_readers.end())
        return;
    // A reader that was ended earlier has zero bytes by now, so giving back a second time changes
    // no total.
    GiveBack(found->second);
    m_readers.erase(found);
}

bool CBodyBudget::TryTake(uint64_t reader, uint64_t bytes, Victims& victims)
{
    std::lock_guard lock(m_lock);
    const auto found = m_readers.find(reader);
    // An ended reader stays in the map until Leave, so bytes still arriving on its connection are
    // refused here instead of being counted again.
    if (found == m_readers.end() || found->second.ended)
        return false;
    Reader& entry = found->second;
    const bool taken = entry.Anonymous() ? TakeWithoutSession(entry, bytes, victims) : TakeForSession(entry, bytes, victims);
    if (!taken)
        return false;
    entry.bytes += bytes;
    if (entry.Anonymous()) {
        m_anonymousHeld += bytes;
        m_anonymous[entry.address] += bytes;
        return true;
    }
    // The administrator's bytes stay out of the shared total but are still counted by credential,
    // which is what holds them to kBodyBytesPerCredential. GiveBack must make the same
    // distinction.
    if (entry.credential != CCredentialKey::SystemAdministrator())
        m_sharedHeld += bytes;
    m_credentialBytes[entry.credential] += bytes;
    m_payerBytes[entry.payer] += bytes;
    return true;
}

bool CBodyBudget::TakeWithoutSession(Reader& entry, uint64_t bytes, Victims& victims)
{
    // The address limit comes first and ends nobody: with 60 KiB held, another 8 KiB would make 68
    // and is refused, even if the part as a whole has room.
    const auto ofAddress = m_anonymous.find(entry.address);
    if ((ofAddress == m_anonymous.end() ? 0 : ofAddress->second) + bytes > kSessionlessBodyBytesPerAddress)
        return false;
    if (m_anonymousHeld + bytes <= kSessionlessBodyBytesInFlight)
        return true;
    std::vector<Reader*> chosen;
    if (!ChooseAnonymous(entry, m_anonymousHeld + bytes - kSessionlessBodyBytesInFlight, chosen))
        return false;
    for (Reader* victim : chosen)
        End(*victim, victims);
    return true;
}

// Settles the credential's limit first, then the shared part. Both steps only collect into
// `chosen`, so a refusal ends no body of a live session.
bool CBodyBudget::TakeForSession(Reader& entry, uint64_t bytes, Victims& victims)
{
    // The system administrator's bodies are its own, beside the part everyone else shares: no
    // number of credentials takes its body.
    const bool ownRoom = entry.credential == CCredentialKey::SystemAdministrator();
    // Bodies of sessions that have ended give way first, whoever wants the room.
    if (HeldBy(m_credentialBytes, entry.credential) + bytes > kBodyBytesPerCredential ||
        (!ownRoom && m_sharedHeld + bytes > kMaxBodyBytesInFlight)) {
        EndLapsed(victims);
        // EndLapsed walks all readers, the newcomer included, so its own session may turn out to
        // have ended.
        if (entry.ended)
            return false;
    }
    std::vector<Reader*> chosen;
    uint64_t freed = 0;
    // Read again because EndLapsed may have lowered it. With 15 MiB held and 2 more arriving, 1
    // MiB is over the limit, and whole bodies are chosen until at least that much is freed.
    const uint64_t held = HeldBy(m_credentialBytes, entry.credential);
    if (held + bytes > kBodyBytesPerCredential && !ChooseOwn(entry, held + bytes - kBodyBytesPerCredential, chosen, freed))
        return false;
    // The chosen bodies are not ended yet and m_sharedHeld still counts them, so `freed` is taken
    // off by hand.
    if (!ownRoom && m_sharedHeld - freed + bytes > kMaxBodyBytesInFlight) {
        // A full part is shared fairly: the newcomer ends only bodies of payers holding more than
        // its own would, so however many credentials hold bodies, each payer keeps as much as the others.
        const uint64_t wanted = m_sharedHeld - freed + bytes - kMaxBodyBytesInFlight;
        // When the larger payers cannot free enough, their bodies stay chosen and `more` counts
        // them. If 3 MiB are wanted and they yield 2, the newcomer's own session must yield the
        // last one.
        uint64_t more = 0;
        if (!ChooseHoldingMore(entry, HeldBy(m_payerBytes, entry.payer) - freed + bytes, wanted, chosen, more) &&
            !ChooseOwn(entry, wanted - more, chosen, more))
            return false;
    }
    for (Reader* victim : chosen)
        End(*victim, victims);
    return true;
}

uint64_t CBodyBudget::HeldBy(const std::unordered_map<std::string, uint64_t>& holders, const std::string& holder)
{
    const auto held = holders.find(holder);
    return held == holders.end() ? 0 : held->second;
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
    if (reader.Anonymous()) {
        m_anonymousHeld -= reader.bytes;
        // An entry that falls to zero is erased, so the maps don't grow with every address or
        // credential ever seen.
        if (const auto found = m_anonymous.find(reader.address);
            found != m_anonymous.end() && (found->second -= reader.bytes) == 0)
            m_anonymous.erase(found);
    } else {
        if (reader.credential != CCredentialKey::SystemAdministrator())
            m_sharedHeld -= reader.bytes;
        for (auto [holders, holder] : {std::pair(&m_credentialBytes, &reader.credential), std::pair(&m_payerBytes, &reader.payer)})
            if (const auto found = holders->find(*holder); found != holders->end() && (found->second -= reader.bytes) == 0)
                holders->erase(found);
    }
    reader.bytes = 0;
}

void CBodyBudget::End(Reader& reader, Victims& victims)
{
    GiveBack(reader);
    reader.ended = true;
    // The connection may already be gone; its bytes are given back all the same.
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

// Matches by session, not credential, so bodies of another session under the same credential are
// left alone. Candidates gather in a local list, so on failure `chosen` and `freed` are unchanged.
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

bool CBodyBudget::ChooseHoldingMore(const Reader& newcomer, uint64_t floor, uint64_t wanted, std::vector<Reader*>& chosen,
                                    uint64_t& freed)
{
    // Works on a copy, since choosing must not alter the real counts. A payer missing from it
    // cannot be chosen: ending the administrator's bodies would free nothing in the shared part,
    // and the newcomer's own payer is not to pay here.
    std::unordered_map<std::string, uint64_t> left = m_payerBytes;
    left.erase(CCredentialKey::SystemAdministrator());
    left.erase(newcomer.payer);
    for (const Reader* reader : chosen)
        if (const auto found = left.find(reader->payer); found != left.end())
            found->second -= std::min(found->second, reader->bytes);
    const uint64_t gained = ChooseFromLargest(newcomer, false, std::move(left), floor, wanted, chosen);
    freed += gained;
    return gained >= wanted;
}

bool CBodyBudget::ChooseAnonymous(const Reader& newcomer, uint64_t wanted, std::vector<Reader*>& chosen)
{
    std::unordered_map<std::string, uint64_t> left = m_anonymous;
    // The newcomer's body cannot be its own victim, so its address is weighed only by its other
    // bodies.
    if (const auto own = left.find(newcomer.address); own != left.end())
        own->second -= std::min(own->second, newcomer.bytes);
    return ChooseFromLargest(newcomer, true, std::move(left), 0, wanted, chosen) >= wanted;
}

// Takes one body per round and weighs the holders anew. Say the floor is 4 MiB and 5 are wanted, A
// holds 10 (oldest body 3) and B holds 8 (oldest body 2). A's 3 goes first, leaving A at 7; B is
// now largest and its 2 completes the 5.
uint64_t CBodyBudget::ChooseFromLargest(const Reader& newcomer, bool anonymous, std::unordered_map<std::string, uint64_t> left,
                                        uint64_t floor, uint64_t wanted, std::vector<Reader*>& chosen)
{
    const auto holderOf = [anonymous](const Reader& reader) -> const std::string& {
        return anonymous ? reader.address : reader.payer;
    };
    uint64_t gained = 0;
    while (gained < wanted) {
        Reader* victim = nullptr;
        uint64_t most = floor;
        // Oldest first: among holders holding as many, the one with the oldest body. A body whole
        // and being answered is left: its bytes go back with its answer.
        for (auto& [key, reader] : m_readers) {
            if (&reader == &newcomer || reader.Anonymous() != anonymous || reader.ended || reader.done ||
                reader.bytes == 0 || Chosen(chosen, reader))
                continue;
            // The strict comparison keeps the oldest body on a tie, and spares a holder that has
            // no more than the floor.
            if (const auto held = left.find(holderOf(reader)); held != left.end() && held->second > most) {
                most = held->second;
                victim = &reader;
            }
        }
        if (!victim)
            break;
        chosen.push_back(victim);
        left[holderOf(*victim)] -= victim->bytes;
        gained += victim->bytes;
    }
    return gained;
}
