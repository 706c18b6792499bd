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
        m_ticket = m_connection.Request(m_id, m_parameter, m_payload, m_replyId, std::nullopt, kReplyTimeoutMs);
        if (m_ticket != 0)
            m_state = State::Out;
        return std::nullopt;
    }
    if (m_state != State::Out)
        return std::nullopt;
    TicketReply reply;
    switch (m_connection.Poll(m_ticket, &reply)) {
    case TicketStatus::Answered: m_state = State::Waiting; return reply;
    case TicketStatus::Pending: return std::nullopt;
    case TicketStatus::TimedOut:
    case TicketStatus::Unknown: m_state = State::Due; return std::nullopt;
    }
    return std::nullopt;
}

void CPolledRequest::OnSlowTick()
{
    if (m_state == State::Waiting)
        m_state = State::Due;
}
