#include "support/debugcapture.h"

#include "platform/debugchannel.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void Capture(std::string_view text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(text);
}

} // namespace

DebugCapture::DebugCapture()
{
    Clear();
    SetDebugChannelSink(&Capture);
}

DebugCapture::~DebugCapture()
{
    SetDebugChannelSink(nullptr);
}

std::vector<std::string> DebugCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

size_t DebugCapture::Count(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const auto& line : g_lines)
        n += line.find(fragment) != std::string::npos;
    return n;
}

void DebugCapture::Clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}
