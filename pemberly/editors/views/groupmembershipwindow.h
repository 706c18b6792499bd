#pragma once
// The membership window (CGroupConfigurationMembershipDlg's view): the candidate clients beside
// the members, the buttons that move clients between them, and OK, enabled once the membership
// has arrived.

#include "pemberly/editors/groupconfigurationmembershipdlg.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

class GroupMembershipWindow : public QDialog {
    Q_OBJECT
public:
    GroupMembershipWindow(CServerConnection& connection, IConsolePrompts& prompts, int labelId, QWidget* parent = nullptr);
    ~GroupMembershipWindow() override;
    CGroupConfigurationMembershipDlg& Presenter() { return m_presenter; }

private:
    void Show();

    CServerConnection& m_connection;
    CGroupConfigurationMembershipDlg m_presenter;
    QLabel* m_groupLine;
    QTableWidget* m_candidates;
    QTableWidget* m_members;
    QPushButton* m_talkAndListen;
    QPushButton* m_talkOnly;
    QPushButton* m_listenOnly;
    QPushButton* m_remove;
    QPushButton* m_ok;
    QTimer* m_tick;
    bool m_shownLoaded = false;
};
