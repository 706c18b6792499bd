#pragma once
// The command-file window: every file of the list with its description, processing time and
// status, redrawn when the list changes. It stays open when the login ends.

#include "pemberly/shell/commandfiles.h"
#include "pemberly/shell/views/monitorwindow.h"

class QTableWidget;

class CommandFilesWindow : public MonitorWindow {
    Q_OBJECT
public:
    CommandFilesWindow(CCommandFiles& files, CConsoleProfile& profile, QWidget* parent = nullptr);
    void Show();

protected:
    void OnSlowTick() override;

private:
    CCommandFiles& m_files;
    QTableWidget* m_list;
};
