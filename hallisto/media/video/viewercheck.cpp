/*
 * Schedules viewer checks on the monotonic clock and remembers one unviewed result, so that a
 * viewer who returns before the next check clears the mark.
 */
#include "hallisto/media/video/viewercheck.h"

#include "platform/clock.h"

void CViewerCheck::Start()
{
    m_dueMs = MonotonicMs64() + kFirstViewerCheckMs;
    m_noViewerMark = false;
}

bool CViewerCheck::IsDue() const
{
    return MonotonicMs64() >= m_dueMs;
}

CViewerCheck::Outcome CViewerCheck::Check(bool viewed)
{
    m_dueMs = MonotonicMs64() + kViewerCheckMs;
    if (viewed) {
        m_noViewerMark = false;
        return VIEWED;
    }
    if (!m_noViewerMark) {
        m_noViewerMark = true;
        return UNVIEWED_ONCE;
    }
    return UNVIEWED;
}
