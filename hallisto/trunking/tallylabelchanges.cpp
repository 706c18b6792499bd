/*
 * Spreads the changes of one configuration slot over several sessions. The flags in the
 * configuration can be read only once, so whichever session asks first drains them into every
 * session's pending set and then empties its own. The map of pending sets is also the list of
 * subscribers, and one lock covers it together with the slot's activation.
 */
#include "hallisto/trunking/tallylabelchanges.h"

#include "common/changetypes.h"
#include "hallisto/config/configurationdata.h"

CTallyLabelChanges::CTallyLabelChanges(int slot) : m_slot(slot)
{
}

void CTallyLabelChanges::Subscribe(CConfigurationData& configuration, const void* session)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pending.empty())
        configuration.ActivateChangeSubscriber(m_slot);
    // Creates an empty set for a new session; a session that subscribes again keeps what is
    // pending.
    m_pending[session];
}

void CTallyLabelChanges::Unsubscribe(CConfigurationData& configuration, const void* session)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // An unknown session returns here, so it cannot deactivate the slot.
    if (m_pending.erase(session) == 0)
        return;
    if (m_pending.empty())
        configuration.DeactivateChangeSubscriber(m_slot);
}

std::vector<int> CTallyLabelChanges::TakeChangedClientLabels(CConfigurationData& configuration, const void* session)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const auto own = m_pending.find(session);
    if (own == m_pending.end())
        return {};
    Drain(configuration);
    std::vector<int> labels;
    labels.reserve(own->second.size());
    for (const auto& [client, labelId] : own->second)
        labels.push_back(labelId);
    own->second.clear();
    return labels;
}

size_t CTallyLabelChanges::GetSubscriberCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pending.size();
}

void CTallyLabelChanges::Drain(CConfigurationData& configuration)
{
    // The per-label flag is set before the any-label flag, so a change whose flag this walk has
    // passed raises the any-label flag again for the next drain.
    if (!configuration.TestAndClearChange(m_slot, CHANGE_ANY_LABEL, 0))
        return;
    for (int labelId = -1; configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0;) {
        // The flags count labels from 0, while label IDs start at kFirstLabelId.
        if (!configuration.TestAndClearChange(m_slot, CHANGE_LABEL, labelId - kFirstLabelId))
            continue;
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        const int client = label != nullptr ? label->labelIndex : -1;
        // A label that changes twice before a session takes it is in its set once, provided its
        // client index stayed the same.
        for (auto& [session, pending] : m_pending)
            pending.emplace(client, labelId);
    }
}

CTallyLabelChanges& GetTallyLabelChanges()
{
    static CTallyLabelChanges changes(CHANGE_SLOT_TALLY);
    return changes;
}
