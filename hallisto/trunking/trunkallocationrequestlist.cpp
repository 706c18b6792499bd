/*
 * Holds the requests in a list that owns the nodes, with two indexes of list iterators beside it,
 * one by packed pair and one by remote label and sequence. Storing a new pair and removing one
 * must change all three together, or an index would keep an iterator to an erased node.
 */
#include "hallisto/trunking/trunkallocationrequestlist.h"

const CTrunkAllocationRequestList::Item* CTrunkAllocationRequestList::Find(int localIndex, int remoteLabelId) const
{
    const auto found = m_byKey.find(Key(localIndex, remoteLabelId));
    return found == m_byKey.end() ? nullptr : &found->second->item;
}

CTrunkAllocationRequestList::Item CTrunkAllocationRequestList::Lookup(int localIndex, int remoteLabelId) const
{
    if (const Item* item = Find(localIndex, remoteLabelId))
        return *item;
    Item item;
    item.localIndex = uint16_t(localIndex);
    item.remoteLabelId = uint16_t(remoteLabelId);
    return item;
}

void CTrunkAllocationRequestList::Store(const Item& item)
{
    // Local client 2 and remote label 5 pack to 0x00020005.
    const uint32_t key = Key(item.localIndex, item.remoteLabelId);
    const auto found = m_byKey.find(key);
    if (found != m_byKey.end()) {
        found->second->item = item;
        return;
    }
    // The sequence only rises, even across Clear, so each per-label map sorts its entries as the
    // list does.
    m_items.push_back({item, m_nextSequence++});
    const NodeIterator node = std::prev(m_items.end());
    m_byKey.emplace(key, node);
    m_byRemote[item.remoteLabelId].emplace(node->sequence, node);
}

bool CTrunkAllocationRequestList::Remove(int localIndex, int remoteLabelId)
{
    const auto found = m_byKey.find(Key(localIndex, remoteLabelId));
    if (found == m_byKey.end())
        return false;
    const NodeIterator node = found->second;
    const auto remote = m_byRemote.find(node->item.remoteLabelId);
    remote->second.erase(node->sequence);
    if (remote->second.empty())
        m_byRemote.erase(remote);
    m_byKey.erase(found);
    // Erased last, because the node's label and sequence were needed to find its index entries.
    m_items.erase(node);
    return true;
}

void CTrunkAllocationRequestList::Clear()
{
    m_byKey.clear();
    m_byRemote.clear();
    m_items.clear();
}
