// Pemberly, the administration console: the command line, the profile, then the window loop:
// the login window; after a login the main window; after Logout or a lost connection the login
// window again; the program ends when either window is closed any other way.

#include "common/debuglog.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/domainidentity.h"
#include "pemberly/shell/pemberlyapp.h"
#include "pemberly/shell/serverconnection.h"
#include "pemberly/shell/views/loginwindow.h"
#include "pemberly/shell/views/mainwindow.h"
#include "pemberly/shell/views/qtprompts.h"
#include "platform/registrystore.h"

#include <QApplication>

#include <memory>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    CPemberlyApp app;
    app.ParseCommandLine(argc, argv);
    // The profile may hold the automatic login's password: files private to the user.
    ::umask(077);
    const ConsoleOptions& options = app.Options();
    const std::string registryFolder = options.registryFolder.empty() ? DefaultConsoleRegistryFolder() : options.registryFolder;
    const std::string dataFolder = options.dataFolder.empty() ? DefaultConsoleDataFolder() : options.dataFolder;
    MakePrivateFolder(registryFolder);
    MakePrivateFolder(dataFolder);

    CFileRegistryStore store(registryFolder);
    CConsoleProfile profile(store);
    app.ApplyToProfile(profile);
    if (options.debugLog)
        OpenDebugLogFile(dataFolder);

    QApplication application(argc, argv);
    auto mirror = std::make_unique<ConsoleConfiguration>();
    CServerConnection connection(profile, *mirror);
    QtPrompts prompts;
    CLdapDomainIdentity identity;

    bool first = true;
    for (;;) {
        LoginWindow login(connection, profile, app, prompts, identity, first);
        first = false;
        prompts.SetParent(&login);
        if (login.exec() != QDialog::Accepted)
            break;
        MainWindow main(connection, profile, prompts, options.debug, dataFolder);
        prompts.SetParent(&main);
        if (main.exec() != QDialog::Accepted)
            break;
    }
    connection.Disconnect();
    if (options.debugLog)
        CloseDebugLogFile();
    return 0;
}
