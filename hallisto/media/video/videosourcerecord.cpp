/*
 * Keeps one record per client index in a table of atomic pointers, so that lookups take no lock
 * while creation is serialized by a mutex. Each record guards its name, connection and waiters
 * with its own lock, and its getters return copies that stay valid after the lock is released.
 */
#include "hallisto/media/video/videosourcerecord.h"

#include "common/configurationrecords.h"

#include <array>

namespace {

constexpr size_t kMaxNameChars = 100;

std::array<std::atomic<VideoSourceRecord*>, kClientCount> g_records{};
std::mutex g_createLock;

} // namespace

VideoSourceRecord::VideoSourceRecord()
    : video(CMediaStreamBuffer::VIDEO, GetVideoBufferPool()), audio(CMediaStreamBuffer::AUDIO, GetAudioBufferPool())
{
}

std::string VideoSourceRecord::GetName() const
{
    std::lock_guard lock(m_lock);
    return m_name;
}

void VideoSourceRecord::SetName(const std::string& name)
{
    std::lock_guard lock(m_lock);
    m_name = name.substr(0, kMaxNameChars);
}

std::string VideoSourceRecord::GetUrl() const
{
    std::lock_guard lock(m_lock);
    return m_url;
}

uint16_t VideoSourceRecord::GetTunnelPort() const
{
    std::lock_guard lock(m_lock);
    return m_tunnelPort;
}

void VideoSourceRecord::SetConnection(const std::string& url, uint16_t tunnelPort)
{
    std::lock_guard lock(m_lock);
    m_url = url;
    m_tunnelPort = tunnelPort;
}

uint64_t VideoSourceRecord::AddWaiter(std::function<void()> end)
{
    std::lock_guard lock(m_lock);
    // Tokens count up from 1 and are not reused, so a late RemoveWaiter cannot remove another
    // viewer's wait.
    const uint64_t token = m_nextWaiter++;
    m_waiters.emplace(token, std::move(end));
    return token;
}

void VideoSourceRecord::RemoveWaiter(uint64_t token)
{
    std::lock_guard lock(m_lock);
    m_waiters.erase(token);
}

void VideoSourceRecord::EndWaiters()
{
    // Holding the lock while the callbacks run makes RemoveWaiter wait for them; a callback that
    // called back into this record would deadlock.
    std::lock_guard lock(m_lock);
    for (const auto& [token, end] : m_waiters)
        end();
    m_waiters.clear();
}

VideoSourceRecord* FindVideoSourceRecord(int client)
{
    if (client < 0 || client >= kClientCount)
        return nullptr;
    return g_records[size_t(client)].load(std::memory_order_acquire);
}

VideoSourceRecord* EnsureVideoSourceRecord(int client)
{
    if (client < 0 || client >= kClientCount)
        return nullptr;
    if (VideoSourceRecord* record = g_records[size_t(client)].load(std::memory_order_acquire))
        return record;
    std::lock_guard lock(g_createLock);
    // Looked up again under the lock, because another thread may have made the record since the
    // first look.
    VideoSourceRecord* record = g_records[size_t(client)].load(std::memory_order_acquire);
    if (!record) {
        // Kept until the process ends: viewers of any thread may hold it.
        record = new VideoSourceRecord();
        g_records[size_t(client)].store(record, std::memory_order_release);
    }
    return record;
}
