/*
 * Admits a request by checking its slots against every limit that applies and only then adding
 * them to the counters, so a refusal changes no count. Slots leave through Free, either at once by
 * Released or, after Answered, from a queue emptied on later Take and Answered calls, as no timer
 * runs here. A caller therefore ends each successful Take with one of the two, passing the same
 * address, credential, proof and slots.
 */
#include "hallisto/media/sip/sipforwardslots.h"

CSipForwardSlots::Refusal CSipForwardSlots::Take(const std::string& address, const std::string& credential,
                                                 uint64_t nowMs, Proof proof, size_t slots)
{
    FreeExpired(nowMs);
    // Without a credential the bound is 8192 * 75 / 100 = 6144 slots: at 6143 held, a request of
    // one slot passes and one of two is refused.
    if (m_total + slots > kTotal || (credential.empty() && m_withoutCredential + slots > kTotal * kWithoutCredentialPercent / 100))
        return Refusal::Total;
    if (credential.empty()) {
        if (Of(m_byAddress, address) + slots > kPerAddress)
            return Refusal::Address;
        if (m_withoutProof + slots > kTotal - kKeptForProven || m_strangersOrSource + slots > kTotal - kKeptForProven - kKeptForDialogs)
            return Refusal::Total;
        Count(m_byAddress, address, true, slots);
        m_withoutCredential += slots;
        m_withoutProof += slots;
        m_strangersOrSource += slots;
        m_total += slots;
        return Refusal::None;
    }
    if (Of(m_byCredential, credential) + slots > kPerCredential)
        return Refusal::Credential;
    if (proof != Proof::Proven) {
        const bool bySource = proof == Proof::Source;
        // With 16 slots already charged by source, another Source request is refused here, while a
        // Route one still passes until the credential's unproven slots reach 32.
        if (Of(m_byCredentialUnproven, credential) + slots > kPerCredentialUnproven || m_withoutProof + slots > kTotal - kKeptForProven ||
            (bySource && (Of(m_byCredentialSource, credential) + slots > kPerCredentialBySource ||
                          m_strangersOrSource + slots > kTotal - kKeptForProven - kKeptForDialogs)))
            return Refusal::Unproven;
        Count(m_byCredentialUnproven, credential, true, slots);
        m_withoutProof += slots;
        if (bySource) {
            Count(m_byCredentialSource, credential, true, slots);
            m_strangersOrSource += slots;
        }
    }
    Count(m_byCredential, credential, true, slots);
    m_total += slots;
    return Refusal::None;
}

void CSipForwardSlots::Answered(const std::string& address, const std::string& credential, uint64_t nowMs, Proof proof,
                                size_t slots)
{
    // The delay is the same for all, so appending keeps the queue in order of expiry as long as
    // nowMs never goes back; FreeExpired relies on that.
    m_answered.push_back({nowMs + kAfterAnswerMs, address, credential, proof, slots});
    FreeExpired(nowMs);
}
void CSipForwardSlots::Clear()
{
    m_byAddress.clear();
    m_byCredential.clear();
    m_byCredentialUnproven.clear();
    m_byCredentialSource.clear();
    // Answers left queued would later be subtracted from the zeroed totals, which are unsigned and
    // would wrap.
    m_answered.clear();
    m_total = 0;
    m_withoutCredential = 0;
    m_withoutProof = 0;
    m_strangersOrSource = 0;
}

void CSipForwardSlots::Released(const std::string& address, const std::string& credential, Proof proof, size_t slots)
{
    Free({0, address, credential, proof, slots});
}

void CSipForwardSlots::FreeExpired(uint64_t nowMs)
{
    while (!m_answered.empty() && m_answered.front().freeAtMs <= nowMs) {
        // Free reads the entry by reference, so it is popped only afterwards.
        Free(m_answered.front());
        m_answered.pop_front();
    }
}

void CSipForwardSlots::Free(const Answer& answer)
{
    const size_t slots = answer.slots;
    // Mirrors the branches of Take: a counter raised there and not lowered here would stay short
    // of room until Clear.
    if (answer.credential.empty()) {
        Count(m_byAddress, answer.address, false, slots);
        m_withoutCredential -= slots;
        m_withoutProof -= slots;
        m_strangersOrSource -= slots;
    } else {
        Count(m_byCredential, answer.credential, false, slots);
        if (answer.proof != Proof::Proven) {
            Count(m_byCredentialUnproven, answer.credential, false, slots);
            m_withoutProof -= slots;
        }
        if (answer.proof == Proof::Source) {
            Count(m_byCredentialSource, answer.credential, false, slots);
            m_strangersOrSource -= slots;
        }
    }
    m_total -= slots;
}

void CSipForwardSlots::Count(std::unordered_map<std::string, size_t>& counts, const std::string& key, bool add, size_t slots)
{
    if (add) {
        counts[key] += slots;
        return;
    }
    const auto found = counts.find(key);
    // The subtraction happens inside the condition; a key that reaches zero is erased, so the map
    // doesn't grow with every address seen.
    if (found != counts.end() && (found->second -= slots) == 0)
        counts.erase(found);
}

size_t CSipForwardSlots::Of(const std::unordered_map<std::string, size_t>& counts, const std::string& key)
{
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}
