/*
 * Requests the client statistics when it opens and appends the rows to the report once the reply
 * arrives. OnInit() writes the head and sets state 1; OnTick() polls the ticket and moves to state
 * 2, after which the text no longer changes.
 */
#include "pemberly/editors/reportconnectionstatusdlg.h"

#include "pemberly/editors/reporttexts.h"

#include <utility>

CReportConnectionStatusDlg::CReportConnectionStatusDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                                       std::function<std::time_t()> clock)
    : CReportDlg(connection, prompts, "Connection Status", "ReportConnectionStatusDlg", std::move(clock))
{
}

void CReportConnectionStatusDlg::OnInit()
{
    m_text = ConnectionStatusHeader(Now());
    m_ticket = m_connection.Request(ADMIN_CLIENT_STATISTICS_REQUEST, 0, {0, 0}, ADMIN_CLIENT_STATISTICS_RESPONSE);
    m_requestState = 1;
}

bool CReportConnectionStatusDlg::OnTick()
{
    // The connection is ticked before the early return, so the session keeps running after the
    // report is complete.
    m_connection.Tick();
    if (m_requestState != 1 || IsLoginEnded())
        return false;
    TicketReply reply;
    switch (m_connection.Poll(m_ticket, &reply)) {
    case TicketStatus::Pending: return false;
    case TicketStatus::Answered:
        m_text += ConnectionStatusRows(m_connection.Mirror(), reply.payload);
        m_requestState = 2;
        return true;
    default:
        // Unanswered in time: asked again.
        m_ticket = m_connection.Request(ADMIN_CLIENT_STATISTICS_REQUEST, 0, {0, 0}, ADMIN_CLIENT_STATISTICS_RESPONSE);
        return false;
    }
}
