#include "hallisto/web/uploadslots.h"

#include "common/credentialkey.h"
#include "hallisto/web/apisession.h"

#include <algorithm>
#include <unordered_map>

bool CUploadSlots::TryTake(std::weak_ptr<ClosableConnection> connection, int16_t session, uint64_t creation,
                           std::string credential, std::string payer, uint64_t& slot, Victims& victims)
{
    std::lock_guard lock(m_lock);
    // The session's newest upload is the one it wants (a retry): its older ones give way.
    std::vector<uint64_t> chosen;
    int ofSession = 0;
    for (auto it = m_uploads.rbegin(); it != m_uploads.rend(); ++it)
        if (it->second.creation == creation && ++ofSession >= kUploadsPerSession)
            chosen.push_back(it->first);
    const auto isChosen = [&](uint64_t key) { return std::find(chosen.begin(), chosen.end(), key) != chosen.end(); };
    int ofCredential = 0;
    for (const auto& [key, other] : m_uploads)
        ofCredential += other.credential == credential && !isChosen(key);
    if (ofCredential >= kUploadsPerCredential)
        return false;
    // The system administrator's uploads are its own, beside the set the labels' credentials share:
    // no number of them takes its upload.
    const std::string administrator = CCredentialKey::SystemAdministrator();
    const auto shares = [&](const Upload& upload) {
        return (upload.credential == administrator) == (credential == administrator);
    };
    const size_t sharing = std::count_if(m_uploads.begin(), m_uploads.end(),
                                         [&](const auto& entry) { return !isChosen(entry.first) && shares(entry.second); });
    if (credential != administrator && sharing >= size_t(kMaxUploadsInFlight)) {
        const uint64_t victim = ChooseVictim(payer, chosen);
        if (victim == kNone)
            return false;
        chosen.push_back(victim);
    }
    for (const uint64_t key : chosen) {
        const auto found = m_uploads.find(key);
        if (auto victim = found->second.connection.lock())
            victims.push_back(std::move(victim));
        m_uploads.erase(found);
    }
    slot = m_nextSlot++;
    m_uploads.emplace(slot, Upload{std::move(connection), session, creation, std::move(credential), std::move(payer)});
    return true;
}

uint64_t CUploadSlots::ChooseVictim(const std::string& payer, const std::vector<uint64_t>& chosen) const
{
    const std::string administrator = CCredentialKey::SystemAdministrator();
    const auto isChosen = [&](uint64_t key) { return std::find(chosen.begin(), chosen.end(), key) != chosen.end(); };
    std::unordered_map<std::string, int> holding;
    for (const auto& [key, upload] : m_uploads) {
        if (upload.credential == administrator || isChosen(key))
            continue;
        // An upload of a session that has ended holds what nobody needs: it goes first.
        if (!IsApiSessionLive(upload.session, upload.creation))
            return key;
        ++holding[upload.payer];
    }
    // Then the oldest of the payer holding most, while it holds more than the newcomer's would:
    // two payers holding every slot leave one to a third, however many credentials each made. An
    // upload whole and being answered gives its slot back with its answer.
    uint64_t victim = kNone;
    int most = holding[payer] + 1;
    for (const auto& [key, upload] : m_uploads) {
        if (upload.credential == administrator || upload.payer == payer || upload.done || isChosen(key))
            continue;
        if (const int holds = holding[upload.payer]; holds > most) {
            most = holds;
            victim = key;
        }
    }
    return victim;
}

void CUploadSlots::Leave(uint64_t slot)
{
    std::lock_guard lock(m_lock);
    m_uploads.erase(slot);
}

void CUploadSlots::Done(uint64_t slot)
{
    std::lock_guard lock(m_lock);
    if (const auto found = m_uploads.find(slot); found != m_uploads.end())
        found->second.done = true;
}

void CUploadSlots::EndSession(uint64_t creation, Victims& victims)
{
    std::lock_guard lock(m_lock);
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        if (it->second.session < 0 || it->second.creation != creation || it->second.done) {
            ++it;
            continue;
        }
        if (auto victim = it->second.connection.lock())
            victims.push_back(std::move(victim));
        it = m_uploads.erase(it);
    }
}
