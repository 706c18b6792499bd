#pragma once
// The login window (CLoginDlg's view), with the update progress window it opens while a download
// runs. Timers: the presenter's 100 ms tick and its 5-second automatic login.

#include "pemberly/shell/logindlg.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

/** The download's progress ("Pemberly Update"). */
class UpdateWindow : public QDialog {
    Q_OBJECT
public:
    UpdateWindow(CServerConnection& connection, QWidget* parent = nullptr);
    void Show(const LoginViewState& state);

private:
    QLabel* m_file;
    QProgressBar* m_progress;
};

class LoginWindow : public QDialog {
    Q_OBJECT
public:
    LoginWindow(CServerConnection& connection, CConsoleProfile& profile, const CPemberlyApp& app,
                IConsolePrompts& prompts, IDomainIdentity& identity, bool firstOfRun, QWidget* parent = nullptr);
    ~LoginWindow() override;
    CLoginDlg& Presenter() { return m_presenter; }
    UpdateWindow* Update() { return m_update; }

protected:
    void reject() override;

private:
    void Tick();
    void Show();

    CLoginDlg m_presenter;
    CConsoleProfile& m_profile;
    QLineEdit* m_name;
    QLineEdit* m_password;
    QPushButton* m_login;
    QCheckBox* m_automatic;
    QLabel* m_status;
    UpdateWindow* m_update;
    QTimer* m_tick;
    QTimer* m_automaticTick;
};
