#pragma once
// Changes to the files of one folder, from the kernel's inotify: a descriptor to wait on and the
// names that changed since the last look. The folder is watched rather than each file, so that a
// file replaced by a rename, deleted, or created only later is seen as well. Changes inside its
// sub-folders are not reported.

#include <functional>
#include <string>
#include <string_view>

class CFolderWatch {
public:
    CFolderWatch() = default;
    ~CFolderWatch() { Close(); }
    CFolderWatch(const CFolderWatch&) = delete;
    CFolderWatch& operator=(const CFolderWatch&) = delete;

    /** Watches the folder for files written and closed, renamed in or out, deleted and touched; false (errno set) on failure. */
    bool Open(const std::string& folder);
    void Close();
    /** Readable while changes are queued; -1 while closed. */
    int GetDescriptor() const { return m_fd; }
    /**
     * Takes every queued change without waiting and calls `changed` with the name of each file. An
     * overflowed queue (changes lost) is reported as one call with an empty name: anything may have changed.
     */
    void TakeChanges(const std::function<void(std::string_view name)>& changed);

private:
    int m_fd = -1;
};
