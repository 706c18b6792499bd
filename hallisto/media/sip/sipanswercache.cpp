/*
 * Stores answers in a deque by arrival and finds them through a hash index whose keys are views
 * into those entries. Adding and removing at the deque's ends leaves the other entries in place,
 * so the views and pointers hold.
 */
#include "hallisto/media/sip/sipanswercache.h"

const std::string* CSipAnswerCache::Find(std::string_view key, uint64_t nowMs) const
{
    const auto it = m_index.find(key);
    return it == m_index.end() || it->second->expiresAtMs <= nowMs ? nullptr : &it->second->answer;
}

void CSipAnswerCache::Store(std::string key, std::string answer, uint64_t nowMs)
{
    const size_t bytes = key.size() + answer.size();
    // Without this, an oversized answer would empty the cache and still not fit.
    if (bytes > kMaxBytes)
        return;
    while (!m_entries.empty() && (m_entries.size() >= kMaxAnswers || m_bytes + bytes > kMaxBytes ||
                                  m_entries.front().expiresAtMs <= nowMs))
        DropOldest();
    m_entries.push_back({std::move(key), std::move(answer), nowMs + kKeepMs});
    m_bytes += bytes;
    const Entry& entry = m_entries.back();
    // The index's key is a view of the newest entry's own key.
    m_index.erase(std::string_view(entry.key));
    // The erase comes first because emplace would keep an existing pair, whose key views the older
    // entry.
    m_index.emplace(std::string_view(entry.key), &entry);
}

void CSipAnswerCache::DropOldest()
{
    const Entry& oldest = m_entries.front();
    // A key stored again points at its newer entry, which stays.
    const auto it = m_index.find(oldest.key);
    if (it != m_index.end() && it->second == &oldest)
        m_index.erase(it);
    m_bytes -= oldest.key.size() + oldest.answer.size();
    m_entries.pop_front();
}
