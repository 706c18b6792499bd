#pragma once
// The client statistics monitor: one row per client, coloured by its alarm level, with the
// device-class filters, the sort by column, the legend and the reset of one or all clients.

#include "pemberly/shell/clientstatisticsdlg.h"
#include "pemberly/shell/views/monitorwindow.h"

class QTableWidget;

class ClientStatisticsWindow : public MonitorWindow {
    Q_OBJECT
public:
    ClientStatisticsWindow(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts,
                           bool debug, QWidget* parent = nullptr);
    CClientStatisticsDlg& Presenter() { return m_presenter; }

protected:
    void OnFastTick() override;
    void OnSlowTick() override { m_presenter.OnSlowTick(); }
    bool IsLoginEnded() const override { return m_presenter.IsLoginEnded(); }

private:
    void Show();

    CClientStatisticsDlg m_presenter;
    QTableWidget* m_list;
};
