#include "support/debugcapture.h"

#include "platform/debugchannel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_lines;
bool g_held = false;
int g_heldWriters = 0;

void Capture(std::string_view text)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_held) {
        ++g_heldWriters;
        g_changed.notify_all();
        g_changed.wait(lock, [] { return !g_held; });
        --g_heldWriters;
    }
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
    Release();
    SetDebugChannelSink(nullptr);
}

std::vector<std::string> DebugCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

std::string DebugCapture::Text() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text;
    for (const std::string& line : g_lines)
        text += line;
    return text;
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

void DebugCapture::Hold()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_held = true;
}

void DebugCapture::Release()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_held = false;
    g_changed.notify_all();
}

bool DebugCapture::WaitForHeldWriter()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::minutes(1), [] { return g_heldWriters > 0; });
}
