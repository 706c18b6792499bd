/*
 * Declares a dialog that is also its presenter's IRemoteEditors; that base is private, so other
 * code cannot use the window as one.
 */
#pragma once
// The remote-label list window (CRemoteConfigurationDlg's view); Edit opens the remote edit
// window modally.

#include "pemberly/editors/remoteconfigurationdlg.h"
#include "pemberly/shell/consoleprompts.h"

#include <QDialog>

class QPushButton;
class QTableWidget;
class QTimer;

class RemoteConfigurationWindow : public QDialog, private IRemoteEditors {
    Q_OBJECT
public:
    RemoteConfigurationWindow(CServerConnection& connection, IConsolePrompts& prompts, QWidget* parent = nullptr);
    ~RemoteConfigurationWindow() override;
    CRemoteConfigurationDlg& Presenter() { return m_presenter; }

private:
    bool EditRemoteLabel(int labelId) override;
    void Show();

    // Neither reference is owned. The connection is needed until the destructor has saved the
    // position, the prompts whenever an edit window is opened.
    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    CRemoteConfigurationDlg m_presenter;
    QTableWidget* m_list;
    QPushButton* m_edit;
    QTimer* m_tick;
};
