#pragma once
// The main window (CPemberlyDlg's view): status fields painted in their status colours, the
// configuration, monitor and maintenance buttons, Logout and Exit, and the about box. Buttons of
// windows this console does not have yet stay disabled.

#include "pemberly/shell/pemberlydlg.h"

#include <QDialog>

#include <array>

class QLabel;
class QPushButton;
class QTimer;

class AboutWindow : public QDialog {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent = nullptr);
};

class MainWindow : public QDialog {
    Q_OBJECT
public:
    MainWindow(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts, bool debug,
               const std::string& dataFolder, QWidget* parent = nullptr);
    ~MainWindow() override;
    CPemberlyDlg& Presenter() { return m_presenter; }

protected:
    void reject() override;

private:
    void Show();
    void Finish();

    CPemberlyDlg m_presenter;
    CConsoleProfile& m_profile;
    std::array<QLabel*, kStatusFieldCount> m_fields{};
    QPushButton* m_systemSettings;
    QPushButton* m_restart;
    QPushButton* m_forceFailover;
    QPushButton* m_debugLog;
    QPushButton* m_commandFiles;
    QTimer* m_tick;
    QTimer* m_statusTick;
};
