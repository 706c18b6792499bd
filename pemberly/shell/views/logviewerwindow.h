#pragma once
// The activity and debug log viewers: the log on a read-only plain-text view; newer text is
// appended, older text inserted at the top, and the reader keeps the lines in view unless at the
// bottom, where new lines are followed. The debug log's "Filter" opens the debug filter list.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logviewerdlg.h"
#include "pemberly/shell/views/monitorwindow.h"

#include <memory>

class QPlainTextEdit;

class LogViewerWindow : public MonitorWindow {
    Q_OBJECT
public:
    /** A debug log viewer when `debug`, else the activity log viewer. */
    LogViewerWindow(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts, bool debug,
                    QWidget* parent = nullptr);
    ~LogViewerWindow() override;

    void Insert(const LogChunk& chunk);

protected:
    void OnFastTick() override;
    void OnSlowTick() override { m_presenter->OnSlowTick(); }
    bool IsLoginEnded() const override { return m_presenter->IsLoginEnded(); }
    void OnClosing() override { m_presenter->OnClose(); }

private:
    std::unique_ptr<CLogViewerDlg> m_presenter;
    QPlainTextEdit* m_text;
};
