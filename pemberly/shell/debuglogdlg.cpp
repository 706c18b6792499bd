/*
 * Sets up the shared log viewer with the debug log's messages and title.
 */
#include "pemberly/shell/debuglogdlg.h"

CDebugLogDlg::CDebugLogDlg(CServerConnection& connection)
    : CLogViewerDlg(connection, ADMIN_DEBUG_LOG_REQUEST, ADMIN_DEBUG_LOG_RESPONSE, "Debug Log", "DebugLogDlg")
{
}
