/*
 * Turns inotify's packed event records into callbacks with file names. Open puts one watch on the
 * folder, the owner waits on the descriptor, and TakeChanges drains it until read finds nothing
 * more. A failed Open leaves the object closed, and TakeChanges then does nothing.
 */
#include "platform/folderwatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool CFolderWatch::Open(const std::string& folder)
{
    Close();
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return false;
    // A write seen on close, not on every write call: a reader then finds the whole file.
    constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
    if (inotify_add_watch(m_fd, folder.c_str(), kEvents | IN_ONLYDIR) < 0) {
        // Close may overwrite errno, which the caller reads.
        const int error = errno;
        Close();
        errno = error;
        return false;
    }
    return true;
}

void CFolderWatch::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void CFolderWatch::TakeChanges(const std::function<void(std::string_view name)>& changed)
{
    if (m_fd < 0)
        return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            // The name is padded with null bytes, so event.len can exceed its length; strnlen
            // finds the real end.
            const char* name = buffer + at + sizeof(inotify_event);
            if (event.mask & IN_Q_OVERFLOW)
                changed({});
            else if (event.len > 0)
                changed(std::string_view(name, strnlen(name, event.len)));
            // Records vary in size: a 16-byte header with len 32 moves on by 48.
            at += ssize_t(sizeof(inotify_event) + event.len);
        }
    }
}
