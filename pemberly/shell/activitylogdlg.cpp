/*
 * Sets the shared log viewer up with the activity log's messages and title.
 */
#include "pemberly/shell/activitylogdlg.h"

CActivityLogDlg::CActivityLogDlg(CServerConnection& connection)
    : CLogViewerDlg(connection, ADMIN_ACTIVITY_LOG_REQUEST, ADMIN_ACTIVITY_LOG_RESPONSE, "Activity Log", "ActivityLogDlg")
{
}
