#pragma once
// The "Activity Log" viewer: the server's activity log, live.

#include "pemberly/shell/logviewerdlg.h"

class CActivityLogDlg : public CLogViewerDlg {
public:
    explicit CActivityLogDlg(CServerConnection& connection);
};
