#pragma once
// The connection status report: one row per local client with its type, name, description,
// on-line state, time in that state, address and software version, from one statistics request.

#include "pemberly/editors/reportdlg.h"

class CReportConnectionStatusDlg : public CReportDlg {
public:
    CReportConnectionStatusDlg(CServerConnection& connection, IConsolePrompts& prompts,
                               std::function<std::time_t()> clock = {});

    /** The head, stamped with the time of opening; the request goes out. */
    void OnInit() override;
    bool OnTick() override;

private:
    Ticket m_ticket = 0;
};
