#pragma once
// What the main window's modeless windows share: a window of its own beside the main window,
// the 50 ms, 1000 ms and 100 ms ticks of its presenter (the last closes it once the login has
// ended), its placement in the profile, and a table filled from rows of texts.

#include "pemberly/shell/consoleprofile.h"

#include <QDialog>

#include <string>
#include <vector>

class QTableWidget;
class QTimer;

class MonitorWindow : public QDialog {
    Q_OBJECT
public:
    MonitorWindow(QWidget* parent, CConsoleProfile& profile, const char* section, const char* caption);
    ~MonitorWindow() override;

signals:
    void closed();

protected:
    virtual void OnFastTick() {}
    virtual void OnSlowTick() {}
    /** True when the window closes because the login has ended. */
    virtual bool IsLoginEnded() const { return false; }
    /** Before the window goes: its last request. */
    virtual void OnClosing() {}

    void done(int result) override;
    /** Starts the ticks and restores the placement; called at the end of a derived constructor. */
    void Start();

public:
    /** A read-only table with full-row selection, grid lines and the given column headers and widths. */
    static QTableWidget* MakeTable(QWidget* parent, const char* objectName, const std::vector<std::pair<std::string, int>>& columns);
    /** Rewrites the table's rows in place, adding or removing rows at the bottom. */
    static void FillTable(QTableWidget& table, const std::vector<std::vector<std::string>>& rows);


private:
    CConsoleProfile& m_profile;
    std::string m_section;
    bool m_closing = false;
};
