#pragma once
// The group list window (CGroupConfigurationDlg's view) and the opener of the group edit and
// membership windows, which run modally from here.

#include "pemberly/editors/groupconfigurationdlg.h"

#include <QDialog>

class QPushButton;
class QTableWidget;
class QTimer;

class GroupConfigurationWindow : public QDialog, private IGroupEditors {
    Q_OBJECT
public:
    GroupConfigurationWindow(CServerConnection& connection, IConsolePrompts& prompts, QWidget* parent = nullptr);
    ~GroupConfigurationWindow() override;
    CGroupConfigurationDlg& Presenter() { return m_presenter; }

private:
    bool EditGroup(int& labelId) override;
    void EditMembership(int labelId) override;
    void Show();

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    CGroupConfigurationDlg m_presenter;
    QTableWidget* m_list;
    QPushButton* m_edit;
    QPushButton* m_delete;
    QPushButton* m_membership;
    QTimer* m_tick;
};
