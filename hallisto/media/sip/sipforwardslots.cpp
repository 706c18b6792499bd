#include "hallisto/media/sip/sipforwardslots.h"

CSipForwardSlots::Refusal CSipForwardSlots::Take(const std::string& address, const std::string& credential,
                                                 uint64_t nowMs, Proof proof)
{
    FreeExpired(nowMs);
    if (m_total >= kTotal || (credential.empty() && m_withoutCredential >= kTotal * kWithoutCredentialPercent / 100))
        return Refusal::Total;
    if (credential.empty()) {
        if (Of(m_byAddress, address) >= kPerAddress)
            return Refusal::Address;
        if (m_withoutProof >= kTotal - kKeptForProven || m_strangersOrSource >= kTotal - kKeptForProven - kKeptForDialogs)
            return Refusal::Total;
        Count(m_byAddress, address, true);
        ++m_withoutCredential;
        ++m_withoutProof;
        ++m_strangersOrSource;
        ++m_total;
        return Refusal::None;
    }
    if (Of(m_byCredential, credential) >= kPerCredential)
        return Refusal::Credential;
    if (proof != Proof::Proven) {
        const bool bySource = proof == Proof::Source;
        if (Of(m_byCredentialUnproven, credential) >= kPerCredentialUnproven || m_withoutProof >= kTotal - kKeptForProven ||
            (bySource && (Of(m_byCredentialSource, credential) >= kPerCredentialBySource ||
                          m_strangersOrSource >= kTotal - kKeptForProven - kKeptForDialogs)))
            return Refusal::Unproven;
        Count(m_byCredentialUnproven, credential, true);
        ++m_withoutProof;
        if (bySource) {
            Count(m_byCredentialSource, credential, true);
            ++m_strangersOrSource;
        }
    }
    Count(m_byCredential, credential, true);
    ++m_total;
    return Refusal::None;
}

void CSipForwardSlots::Answered(const std::string& address, const std::string& credential, uint64_t nowMs, Proof proof)
{
    m_answered.push_back({nowMs + kAfterAnswerMs, address, credential, proof});
    FreeExpired(nowMs);
}

void CSipForwardSlots::Clear()
{
    m_byAddress.clear();
    m_byCredential.clear();
    m_byCredentialUnproven.clear();
    m_byCredentialSource.clear();
    m_answered.clear();
    m_total = 0;
    m_withoutCredential = 0;
    m_withoutProof = 0;
    m_strangersOrSource = 0;
}

void CSipForwardSlots::FreeExpired(uint64_t nowMs)
{
    while (!m_answered.empty() && m_answered.front().freeAtMs <= nowMs) {
        const Answer& answer = m_answered.front();
        if (answer.credential.empty()) {
            Count(m_byAddress, answer.address, false);
            --m_withoutCredential;
            --m_withoutProof;
            --m_strangersOrSource;
        } else {
            Count(m_byCredential, answer.credential, false);
            if (answer.proof != Proof::Proven) {
                Count(m_byCredentialUnproven, answer.credential, false);
                --m_withoutProof;
            }
            if (answer.proof == Proof::Source) {
                Count(m_byCredentialSource, answer.credential, false);
                --m_strangersOrSource;
            }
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

size_t CSipForwardSlots::Of(const std::unordered_map<std::string, size_t>& counts, const std::string& key)
{
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}
