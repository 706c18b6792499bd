#pragma once
// The "Debug Log" viewer (with "/Debug" only): the server's debug log, live; its "Filter" button
// opens the debug filter list.

#include "pemberly/shell/logviewerdlg.h"

class CDebugLogDlg : public CLogViewerDlg {
public:
    explicit CDebugLogDlg(CServerConnection& connection);
};
