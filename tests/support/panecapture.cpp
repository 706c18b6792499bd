/*
 * Collects log-pane lines in one process-wide list under a mutex; a new capture empties that list,
 * so two must not live at once.
 */
#include "support/panecapture.h"

#include "hallisto/core/mainwindow.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void Capture(std::string_view line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(line);
}

} // namespace

PaneCapture::PaneCapture()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
    }
    // Set after clearing, so no line of this capture is lost.
    SetLogPaneSink(&Capture);
}

PaneCapture::~PaneCapture()
{
    SetLogPaneSink(nullptr);
}

std::vector<std::string> PaneCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}
