/*
 * Connects buttons of the main window to the modeless windows they open, and drives the command
 * files from two timers. Wire ties a button to a factory, so a window is built on a click and
 * gives its button back when it emits closed. The timers work on m_files whether or not the
 * command files window is open. As a child of the main window, this object ends with it, and so do
 * its timers.
 */
#include "pemberly/shell/views/monitorwindows.h"

#include "pemberly/shell/commandfiles.h"
#include "pemberly/shell/views/clientstatisticswindow.h"
#include "pemberly/shell/views/commandfileswindow.h"
#include "pemberly/shell/views/logviewerwindow.h"
#include "pemberly/shell/views/sipregistrationswindow.h"

#include <QDialog>
#include <QPushButton>
#include <QTimer>

MonitorWindows::MonitorWindows(QDialog& main, CServerConnection& connection, CConsoleProfile& profile,
                               IConsolePrompts& prompts, bool debug, CCommandFiles& files)
    : QObject(&main), m_main(main), m_connection(connection), m_profile(profile), m_prompts(prompts), m_debug(debug),
      m_files(files)
{
    Wire("activityLogButton", [this] { return new LogViewerWindow(m_connection, m_profile, m_prompts, false, &m_main); });
    Wire("debugLogButton", [this] { return new LogViewerWindow(m_connection, m_profile, m_prompts, true, &m_main); });
    Wire("clientStatisticsButton",
         [this] { return new ClientStatisticsWindow(m_connection, m_profile, m_prompts, m_debug, &m_main); });
    Wire("sipRegistrationsButton", [this] { return new SipRegistrationsWindow(m_connection, m_profile, &m_main); });
    Wire("commandFilesButton", [this] { return new CommandFilesWindow(m_files, m_profile, &m_main); });

    auto* scan = new QTimer(this);
    connect(scan, &QTimer::timeout, this, [this] {
        if (m_connection.GetState() != CONNECTION_LOGGED_IN)
            return;
        m_files.CheckFileUpdates(m_connection.Mirror());
        m_files.CheckFileProcessing(m_connection);
    });
    scan->start(1000);
    // A file waiting for a reply goes on as soon as it has come.
    auto* replies = new QTimer(this);
    // This timer does not test the connection state, so CheckFileProcessing is also called while
    // logged out.
    connect(replies, &QTimer::timeout, this, [this] { m_files.CheckFileProcessing(m_connection); });
    replies->start(10);
}

template <typename Make>
void MonitorWindows::Wire(const char* buttonName, Make make)
{
    // The name must equal the object name set in the main window; without a match nothing is
    // connected.
    auto* button = m_main.findChild<QPushButton*>(buttonName);
    if (!button)
        return;
    button->setEnabled(true);
    // make is captured by copy because the click comes long after Wire has returned.
    connect(button, &QPushButton::clicked, this, [button, make] {
        MonitorWindow* window = make();
        window->setAttribute(Qt::WA_DeleteOnClose);
        button->setEnabled(false);
        // With the button as context, the connection is dropped if the button is destroyed before
        // the window.
        connect(window, &MonitorWindow::closed, button, [button] { button->setEnabled(true); });
        window->show();
    });
}
