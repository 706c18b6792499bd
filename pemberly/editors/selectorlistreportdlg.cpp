/*
 * Collects the selector list of one client after another over the server connection and hands them
 * to the derived dialog's WriteReport. OnInit starts the first round and each later OnTick takes
 * in replies, repeats unanswered requests, then tops up the requests in flight. Each request
 * carries the slot of its list in m_lists, so replies may come in any order while the lists stay
 * in the walk's order.
 */
#include "pemberly/editors/selectorlistreportdlg.h"

#include <cstring>

namespace {

/** The entries a reply carries; none when its count does not fit the reply. */
std::vector<SelectorAssignment> EntriesOf(const std::vector<uint8_t>& payload)
{
    // The header must be complete before the count is read from it, and the count must fit the
    // payload before any entries are copied.
    if (payload.size() < kSelectorAssignmentsHeaderSize)
        return {};
    int16_t count = 0;
    std::memcpy(&count, payload.data() + offsetof(SelectorAssignments, entryCount), sizeof count);
    if (count <= 0 || count > kMaxSelectorAssignments || SelectorAssignmentsSize(count) > payload.size())
        return {};
    std::vector<SelectorAssignment> entries(static_cast<size_t>(count));
    std::memcpy(entries.data(), payload.data() + kSelectorAssignmentsHeaderSize, entries.size() * sizeof entries[0]);
    return entries;
}

} // namespace

void CSelectorListReportDlg::OnInit()
{
    m_requestState = 0;
    OnTick();
}

bool CSelectorListReportDlg::NextClient(int& client)
{
    const ConsoleConfiguration& mirror = m_connection.Mirror();
    // The cursor is a member, so each call resumes behind the client found last.
    while (mirror.NextLabelId(m_labelCursor, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) != -1) {
        const LabelInfo* label = mirror.GetLabelInfo(m_labelCursor);
        if (label && label->labelType >= 10 && label->labelType <= 149 && IsClientIndex(label->labelIndex)) {
            client = label->labelIndex;
            return true;
        }
    }
    return false;
}

void CSelectorListReportDlg::Ask(size_t slot, bool retried)
{
    const int client = m_lists[slot].client;
    const Ticket ticket = m_connection.Request(ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, uint16_t(client), {},
                                               CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, int16_t(client));
    // Without a ticket nothing is queued: the slot keeps its empty list and the report does not
    // wait for it.
    if (ticket != 0)
        m_out.push_back({slot, ticket, retried});
}

// True is returned once, on the tick that writes the report; state 2 ends the work after that.
bool CSelectorListReportDlg::OnTick()
{
    m_connection.Tick();
    if (m_requestState == 2 || IsLoginEnded())
        return false;
    m_requestState = 1;
    // Retries are gathered here because Ask appends to m_out, which would invalidate the iterator
    // of the loop below.
    std::vector<size_t> again;
    for (auto it = m_out.begin(); it != m_out.end();) {
        TicketReply reply;
        const TicketStatus status = m_connection.Poll(it->ticket, &reply);
        if (status == TicketStatus::Pending) {
            ++it;
            continue;
        }
        if (status == TicketStatus::Answered)
            m_lists[it->slot].entries = EntriesOf(reply.payload);
        else if (!it->retried)
            again.push_back(it->slot); // unanswered in time: asked once more, then left empty
        it = m_out.erase(it);
    }
    // Retries go out before new clients and so take the free places first.
    for (size_t slot : again)
        Ask(slot, true);
    while (!m_walkEnded && m_out.size() < kRequestsOut) {
        int client = -1;
        if (!NextClient(client)) {
            m_walkEnded = true;
            break;
        }
        m_lists.push_back({client, {}});
        Ask(m_lists.size() - 1, false);
    }
    // The walk may end while replies are still due, so both conditions must hold.
    if (!m_walkEnded || !m_out.empty())
        return false;
    m_text = WriteReport(m_lists, Now());
    m_requestState = 2;
    return true;
}
