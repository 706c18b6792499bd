#pragma once
// The trunk requests that local clients hold towards labels of the trunked matrices, one per
// (local client, remote label), in the order they were made: the order in which they are re-sent
// and in which remote party lines are followed. Found by key and by remote label without a walk.
// Guarded by the trunking lock.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

struct tagTrunkAllocationRequestListItem {
    enum State : uint8_t { STATE_NEW = 255, STATE_REQUESTED = 1, STATE_PENDING = 2, STATE_ALLOCATED = 3 };
    static constexpr uint32_t kNoTrunk = 0xFFFF;

    uint16_t localIndex = 0;
    uint16_t remoteLabelId = 0;
    uint8_t talk = 0;
    uint8_t listen = 0;
    uint8_t state = STATE_NEW;
    uint8_t reserved = 0;
    uint32_t trunkWord = kNoTrunk; // trunk port index low, trunk number high

    uint16_t TrunkNumber() const { return uint16_t(trunkWord >> 16); }
    uint16_t TrunkPortIndex() const { return uint16_t(trunkWord); }
};

class CTrunkAllocationRequestList {
public:
    using Item = tagTrunkAllocationRequestListItem;

    /** The item of the pair; null when there is none. */
    const Item* Find(int localIndex, int remoteLabelId) const;
    /** The item of the pair, or a new one (flags 0, state 255, no trunk). */
    Item Lookup(int localIndex, int remoteLabelId) const;
    /** Updates the item of the pair in place, or appends it. */
    void Store(const Item& item);
    /** False when the pair has no item. */
    bool Remove(int localIndex, int remoteLabelId);
    void Clear();
    size_t Count() const { return m_items.size(); }

    /** f(item&) for every item, in list order. */
    template <typename F>
    void ForEach(F f)
    {
        for (Node& node : m_items)
            f(node.item);
    }
    template <typename F>
    void ForEach(F f) const
    {
        for (const Node& node : m_items)
            f(node.item);
    }
    /** f(item) for the items of a remote label, in list order. */
    template <typename F>
    void ForEachOfRemote(int remoteLabelId, F f) const
    {
        const auto found = m_byRemote.find(uint16_t(remoteLabelId));
        if (found == m_byRemote.end())
            return;
        for (const auto& entry : found->second)
            f(static_cast<const Item&>(entry.second->item));
    }
    /** f(items of one remote label) for every remote label that has items. */
    template <typename F>
    void ForEachRemote(F f) const
    {
        for (const auto& [remote, items] : m_byRemote) {
            std::vector<const Item*> list;
            list.reserve(items.size());
            for (const auto& entry : items)
                list.push_back(&entry.second->item);
            f(list);
        }
    }

private:
    struct Node {
        Item item;
        uint64_t sequence;
    };
    using NodeIterator = std::list<Node>::iterator;
    static uint32_t Key(int localIndex, int remoteLabelId) { return uint32_t(uint16_t(localIndex)) << 16 | uint16_t(remoteLabelId); }

    std::list<Node> m_items;
    std::unordered_map<uint32_t, NodeIterator> m_byKey;
    std::unordered_map<uint16_t, std::map<uint64_t, NodeIterator>> m_byRemote;
    uint64_t m_nextSequence = 0;
};
