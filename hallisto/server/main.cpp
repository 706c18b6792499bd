// The server's program entry: runs Hallisto in the foreground on a data folder until it is told
// to close (SIGINT, SIGTERM); SIGHUP restarts it.

#include "common/connectionbudget.h"
#include "common/registryprofile.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/media/video/rtspthread.h"
#include "hallisto/server/servicewiring.h"
#include "platform/files.h"
#include "platform/processlimits.h"
#include "platform/programsignals.h"
#include "platform/registrystore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Descriptors for the rated load: 1000 panels and SIP lines with their calls, browsers, consoles.
constexpr uint64_t kOpenFilesForRatedLoad = 8192;

constexpr const char* kUsage =
    "Usage: hallisto [--folder DIR] [--registry DIR] [--rtsp-relay] [--version]\n"
    "  --folder DIR    data folder of the server (default: the current directory); created when missing\n"
    "  --registry DIR  folder of the registry files (default: the data folder)\n"
    "  --rtsp-relay    also relay the RTSP video sources to RTSP viewers\n"
    "  --version       print the version and exit\n"
    "SIGINT or SIGTERM stops the server; SIGHUP restarts it.\n";

struct Options {
    std::string folder = ".";
    std::string registryFolder;
    bool version = false;
    bool rtspRelay = false;
};

/** False on an unknown option or a missing value. */
bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--folder" && hasValue)
            options.folder = argv[++i];
        else if (option == "--registry" && hasValue)
            options.registryFolder = argv[++i];
        else if (option == "--rtsp-relay")
            options.rtspRelay = true;
        else if (option == "--version")
            options.version = true;
        else
            return false;
    }
    return true;
}

/** The folder as an absolute path without a final '/'; created when missing. Empty on failure. */
std::string PrepareFolder(const std::string& folder)
{
    if (!CreateDirectories(folder))
        return {};
    std::error_code error;
    const std::filesystem::path path = std::filesystem::canonical(folder, error);
    return error ? std::string() : path.string();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.version) {
        std::fputs(FormatAboutText().c_str(), stdout);
        return 0;
    }

    const std::string folder = PrepareFolder(options.folder);
    const std::string registryFolder = options.registryFolder.empty() ? folder : PrepareFolder(options.registryFolder);
    if (folder.empty() || registryFolder.empty()) {
        std::fprintf(stderr, "hallisto: cannot use the folder %s: %s\n",
                     folder.empty() ? options.folder.c_str() : options.registryFolder.c_str(), std::strerror(errno));
        return 1;
    }
    // Before any thread exists, so that every thread inherits the mask and only main takes them.
    if (!BlockProgramSignals()) {
        std::fputs("hallisto: cannot block the termination signals\n", stderr);
        return 1;
    }

    // Every connection a peer can open draws from one budget sized to the descriptors this process may hold.
    const uint64_t openFiles = RaiseOpenFileLimit();
    GetConnectionBudget().SetTotal(CConnectionBudget::TotalForDescriptorLimit(openFiles));
    if (openFiles < kOpenFilesForRatedLoad)
        std::fprintf(stderr,
                     "hallisto: warning: at most %llu open files (ulimit -Hn); %llu are needed for 1000 clients; "
                     "connections are capped at %d in all\n",
                     static_cast<unsigned long long>(openFiles), static_cast<unsigned long long>(kOpenFilesForRatedLoad),
                     GetConnectionBudget().GetTotal());

    // A registry file's replacement that a crash cut short left its temporary file.
    RemoveDeadWritersReplacementFiles(registryFolder);
    CFileRegistryStore store(registryFolder);
    CRegistryProfile profile(store);
    SetRegistryProfile(&profile);

    SetRtspRelayEnabled(options.rtspRelay);
    WireServices();
    StartApplication(folder + "/");
    while (WaitForProgramSignal() == ProgramSignal::Restart)
        RestartApplicationCommand();
    CloseMainWindow();

    // Connection threads that never got a session may still be ending; the process ends with them
    // rather than let them race the destruction of the process-wide objects.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(0);
}
