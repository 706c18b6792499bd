#include "hallisto/media/sip/sipforwardslots.h"

CSipForwardSlots::Refusal CSipForwardSlots::Take(const std::string& address, const std::string& credential,
                                                 uint64_t nowMs, bool unproven)
{
    FreeExpired(nowMs);
    if (m_total >= kTotal || (credential.empty() && m_withoutCredential >= kTotal * kWithoutCredentialPercent / 100))
        return Refusal::Total;
    const bool withoutProof = credential.empty() || unproven;
    if (!credential.empty()) {
        const auto byCredential = m_byCredential.find(credential);
        if (byCredential != m_byCredential.end() && byCredential->second >= kPerCredential)
            return Refusal::Credential;
        if (unproven) {
            const auto held = m_byCredentialUnproven.find(credential);
            if ((held != m_byCredentialUnproven.end() && held->second >= kPerCredentialUnproven) ||
                m_withoutProof >= kTotal - kKeptForProven)
                return Refusal::Unproven;
            Count(m_byCredentialUnproven, credential, true);
        }
        Count(m_byCredential, credential, true);
    } else {
        const auto byAddress = m_byAddress.find(address);
        if (byAddress != m_byAddress.end() && byAddress->second >= kPerAddress)
            return Refusal::Address;
        if (m_withoutProof >= kTotal - kKeptForProven)
            return Refusal::Total;
        Count(m_byAddress, address, true);
        ++m_withoutCredential;
    }
    m_withoutProof += withoutProof;
    ++m_total;
    return Refusal::None;
}

void CSipForwardSlots::Answered(const std::string& address, const std::string& credential, uint64_t nowMs,
                                bool unproven)
{
    m_answered.push_back({nowMs + kAfterAnswerMs, address, credential, unproven && !credential.empty()});
    FreeExpired(nowMs);
}

void CSipForwardSlots::Clear()
{
    m_byAddress.clear();
    m_byCredential.clear();
    m_byCredentialUnproven.clear();
    m_answered.clear();
    m_total = 0;
    m_withoutCredential = 0;
    m_withoutProof = 0;
}

void CSipForwardSlots::FreeExpired(uint64_t nowMs)
{
    while (!m_answered.empty() && m_answered.front().freeAtMs <= nowMs) {
        const Answer& answer = m_answered.front();
        if (!answer.credential.empty()) {
            Count(m_byCredential, answer.credential, false);
            if (answer.unproven) {
                Count(m_byCredentialUnproven, answer.credential, false);
                --m_withoutProof;
            }
        } else {
            Count(m_byAddress, answer.address, false);
            --m_withoutCredential;
            --m_withoutProof;
        }
        --m_total;
        m_answered.pop_front();
    }
}

void CSipForwardSlots::Count(std::unordered_map<std::string, size_t>& counts, const std::string& key, bool add)
{
    if (add) {
        ++counts[key];
        return;
    }
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0)
        counts.erase(found);
}
