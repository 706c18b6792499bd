#pragma once
// The main window's monitors, log viewers and command files: each button opens its window (one
// of each, the button disabled while it is open), and every second the command files are scanned
// and those due are run while logged in.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/serverconnection.h"

#include <QObject>

#include <string>

class CCommandFiles;
class QDialog;
class QPushButton;

class MonitorWindows : public QObject {
    Q_OBJECT
public:
    /** Takes the buttons of `main` by their object names. */
    MonitorWindows(QDialog& main, CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts,
                   bool debug, CCommandFiles& files);

private:
    template <typename Make>
    void Wire(const char* buttonName, Make make);

    QDialog& m_main;
    CServerConnection& m_connection;
    CConsoleProfile& m_profile;
    IConsolePrompts& m_prompts;
    bool m_debug;
    CCommandFiles& m_files;
};
