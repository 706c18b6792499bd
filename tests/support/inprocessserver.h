#pragma once
// The server run in-process on a fresh program folder: its own registry files in that folder,
// log-pane lines captured instead of printed. Stops the server, if still running, when destroyed.

#include "common/registryprofile.h"
#include "platform/registrystore.h"
#include "support/panecapture.h"
#include "support/tempdir.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class InProcessServer {
public:
    InProcessServer();
    ~InProcessServer();

    /** Starts the application thread on the folder (the program entry's path). */
    void Start();
    /** The window-close path: returns once the application thread has ended. */
    void Stop();
    /** Until the service threads have been started; false after the timeout (real ms). */
    bool WaitUntilRunning(uint32_t timeoutMs = 180000);

    /** The program folder, without a final '/'. */
    const std::string& Folder() const { return m_folder.Path(); }
    std::string File(const std::string& name) const { return m_folder.File(name); }
    CRegistryProfile& Profile() { return m_profile; }
    IRegistryStore& Store() { return m_store; }

    /** Stores a DWORD under the settings key of the profile that the folder's name selects. */
    void SetRegistryDword(const std::string& name, uint32_t value);
    /** Stores a string value the same way. */
    void SetRegistryString(const std::string& name, const std::string& value);
    /** Reads a DWORD the same way; false when missing. */
    bool GetRegistryDword(const std::string& name, uint32_t& value);

    /** Every log-pane line so far (date and time prefix included). */
    std::vector<std::string> PaneLines() const;

private:
    std::string SettingsKey() const;

    PaneCapture m_pane;
    TempDir m_folder;
    CFileRegistryStore m_store;
    CRegistryProfile m_profile;
    bool m_started = false;
};

/** Polls the condition (every millisecond, after 50 ms every 5 ms) until it holds; false after the timeout (real ms, generous: a loaded machine is slow). */
bool WaitUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 30000);

/** The text of a UTF-16LE file (its byte-order mark left out) as UTF-8; empty when missing. */
std::string ReadUtf16File(const std::string& path);

/** Paths of the regular files in a folder, sorted. */
std::vector<std::string> ListFiles(const std::string& folder);

/** Index of the first line at or after `from` that contains the fragment; -1 when none. */
int FindLine(const std::vector<std::string>& lines, const std::string& fragment, int from = 0);
