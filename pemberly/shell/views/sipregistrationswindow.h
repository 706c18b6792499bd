/*
 * Ties the base window's ticks to a presenter held by the window, which itself only copies rows to
 * the table.
 */
#pragma once
// The SIP registrations monitor: the registrar's registrations, rewritten in place each second.

#include "pemberly/shell/sipregistrationsdlg.h"
#include "pemberly/shell/views/monitorwindow.h"

class QTableWidget;

class SipRegistrationsWindow : public MonitorWindow {
    Q_OBJECT
public:
    SipRegistrationsWindow(CServerConnection& connection, CConsoleProfile& profile, QWidget* parent = nullptr);
    CSipRegistrationsDlg& Presenter() { return m_presenter; }
    void Show();

protected:
    void OnFastTick() override;
    // Nothing is redrawn here; the table waits for a fast tick that returns true.
    void OnSlowTick() override { m_presenter.OnSlowTick(); }
    bool IsLoginEnded() const override { return m_presenter.IsLoginEnded(); }

private:
    CSipRegistrationsDlg m_presenter;
    QTableWidget* m_list;
};
