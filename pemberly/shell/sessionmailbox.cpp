/*
 * Keeps two queues under one mutex, the inbox with a running byte count and the outbox without a
 * bound. PostIn itself never refuses an entry; the reader has to ask IsInFull first.
 */
#include "pemberly/shell/sessionmailbox.h"

#include <utility>

void CSessionMailbox::PostIn(InboxEntry entry)
{
    std::lock_guard lock(m_lock);
    m_inBytes += entry.payload.size() + entry.text.size();
    m_in.push_back(std::move(entry));
}

bool CSessionMailbox::IsInFull()
{
    std::lock_guard lock(m_lock);
    return m_in.size() >= kMaxInEntries || m_inBytes >= kMaxInBytes;
}

std::deque<InboxEntry> CSessionMailbox::TakeIn()
{
    std::lock_guard lock(m_lock);
    // Reset under the same lock that empties the queue, so the count and the entries stay in step.
    m_inBytes = 0;
    return std::exchange(m_in, {});
}

void CSessionMailbox::PostOut(OutboxEntry entry)
{
    std::lock_guard lock(m_lock);
    m_out.push_back(std::move(entry));
}

bool CSessionMailbox::PeekOut(OutboxEntry& entry)
{
    std::lock_guard lock(m_lock);
    if (m_out.empty())
        return false;
    // A copy: the request stays queued until PopOut.
    entry = m_out.front();
    return true;
}

void CSessionMailbox::PopOut()
{
    std::lock_guard lock(m_lock);
    if (!m_out.empty())
        m_out.pop_front();
}

size_t CSessionMailbox::OutCount()
{
    std::lock_guard lock(m_lock);
    return m_out.size();
}
