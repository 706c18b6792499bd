/*
 * Keeps the text sent to the debug channel in one process-wide list, guarded by one mutex that
 * Capture and the DebugCapture methods share. The constructor empties the list before it installs
 * Capture as the sink, and the destructor frees waiting writers before it removes it. As the state
 * belongs to the process and not to the object, a second capture would clear the first one's lines
 * and end its capturing.
 */
#include "support/debugcapture.h"

#include "common/strangerdebuglines.h"
#include "platform/debugchannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
    // A held writer waits before its text is stored, so Lines() lacks that text until Release. The
    // wait gives up the mutex, so readers and Release can still get in.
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
    // A case that counts lines sees its own connections' lines, whatever earlier cases of the
    // process spent of the strangers' share.
    ForgetStrangerDebugLines();
    SetDebugChannelSink(&Capture);
}

DebugCapture::~DebugCapture()
{
    // Must come first: a writer still held would otherwise wait forever, as no object remains to
    // release it.
    Release();
    SetDebugChannelSink(nullptr);
    // A failed case shows the server's last lines but its keep-alives and stop waits: they tell a
    // slow machine from a fault.
    if (::testing::Test::HasFailure()) {
        constexpr size_t kTail = 30000;
        std::string text;
        for (const std::string& line : Lines())
            if (line.find("Keep Alive") == std::string::npos && line.find("Waiting for thread to stop") == std::string::npos)
                text += line;
        std::fprintf(stderr, "The debug channel's last lines:\n%s\n", text.substr(text.size() > kTail ? text.size() - kTail : 0).c_str());
    }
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
    // Counts texts, not occurrences: a text with the fragment twice adds one.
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
    // Writers and WaitForHeldWriter share this condition variable, so all of them have to be
    // woken.
    g_changed.notify_all();
}

bool DebugCapture::WaitForHeldWriter()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::minutes(1), [] { return g_heldWriters > 0; });
}
