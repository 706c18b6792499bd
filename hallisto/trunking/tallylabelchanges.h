#pragma once
// The label changes that the tally sessions send their peers. Change-subscriber slot 11 is one
// slot for every tally session that takes descriptions: it is active while at least one of them is
// open, and one drain under a lock moves the slot's changed client labels into a pending set per
// session, so that each session sends and clears only its own and none misses a change because
// another read it first.

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

class CConfigurationData;

class CTallyLabelChanges {
public:
    explicit CTallyLabelChanges(int slot);

    /** A session starts taking changes; the first one activates the slot. */
    void Subscribe(CConfigurationData& configuration, const void* session);
    /** A session stops; the last one deactivates the slot, which clears its flags. */
    void Unsubscribe(CConfigurationData& configuration, const void* session);
    /**
     * Drains the slot into every session's pending set when some label changed, then hands out the
     * session's changed client labels in client-index order and forgets them.
     */
    std::vector<int> TakeChangedClientLabels(CConfigurationData& configuration, const void* session);
    size_t GetSubscriberCount() const;

private:
    void Drain(CConfigurationData& configuration);

    const int m_slot;
    mutable std::mutex m_lock;
    /** Per session: (client index, label ID) of the labels changed since it last took them. */
    std::map<const void*, std::set<std::pair<int, int>>> m_pending;
};

/** The process's tally sessions share this one (slot 11). */
CTallyLabelChanges& GetTallyLabelChanges();
