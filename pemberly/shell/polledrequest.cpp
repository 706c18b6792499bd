/*
 * Moves one request through Due, Out and Waiting, with OnFastTick sending and polling. Tickets are
 * polled oldest first, and the state leaves Out only when the queue is empty: to Waiting after an
 * answer, to Due after a time-out.
 */
#include "pemberly/shell/polledrequest.h"

#include <utility>

CPolledRequest::CPolledRequest(CServerConnection& connection, uint16_t id, std::vector<uint8_t> payload,
                               uint16_t replyId, uint16_t parameter)
    : m_connection(connection), m_id(id), m_parameter(parameter), m_payload(std::move(payload)), m_replyId(replyId)
{
}

std::optional<TicketReply> CPolledRequest::OnFastTick()
{
    if (m_state == State::Due) {
        const Ticket ticket = m_connection.Request(m_id, m_parameter, m_payload, m_replyId, std::nullopt, kReplyTimeoutMs);
        // With ticket 0 the state stays Due, so the next fast tick tries again.
        if (ticket != 0) {
            m_tickets.push_back(ticket);
            m_state = State::Out;
        }
        return std::nullopt;
    }
    if (m_state != State::Out || m_tickets.empty())
        return std::nullopt;
    TicketReply reply;
    switch (m_connection.Poll(m_tickets.front(), &reply)) {
    case TicketStatus::Pending: return std::nullopt;
    case TicketStatus::Answered:
        m_tickets.pop_front();
        if (m_tickets.empty()) {
            m_state = State::Waiting;
            m_late = false;
        }
        return reply;
    case TicketStatus::TimedOut:
    case TicketStatus::Unknown:
        m_tickets.pop_front();
        if (!m_tickets.empty())
            return std::nullopt;
        // Asked once more; a late reply to the first still finds a ticket, before the new one's.
        if (!m_late && m_connection.GetState() == CONNECTION_LOGGED_IN) {
            const Ticket late = m_connection.Expect(m_replyId, std::nullopt, kReplyTimeoutMs);
            if (late != 0)
                m_tickets.push_back(late);
        }
        // Set while the extra ticket for a late reply is queued. If the repeat times out too, no
        // further one is added, so at most two tickets are held.
        m_late = !m_tickets.empty();
        m_state = State::Due;
        return std::nullopt;
    }
    return std::nullopt;
}

void CPolledRequest::OnSlowTick()
{
    if (m_state == State::Waiting)
        m_state = State::Due;
}
