/*
 * Walks the configured RTSP video source labels at a fixed interval and moves each source's record
 * one step through its states. The record's atomic state is shared with the pulling side, which
 * reports streaming or ended there, while this code starts pulls, drops them and sets the client's
 * online flag. A source that ends is therefore picked up again one or more passes later, not at
 * once.
 */
#include "hallisto/media/video/videosourceopener.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/media/video/livemediathread.h"
#include "hallisto/media/video/videosourcerecord.h"
#include "platform/clock.h"
#include "platform/text.h"

void CVideoSourceOpener::Turn()
{
    const uint64_t now = MonotonicMs64();
    if (m_opened && now < m_nextOpenMs)
        return;
    m_opened = true;
    // Set before the pass runs, so a pass that raises is not repeated until the interval is over.
    m_nextOpenMs = now + kOpenSourcesMs;
    OpenVideoSources();
}

void CVideoSourceOpener::OpenVideoSources()
{
    CConfigurationData* config = GetConfigurationData();
    if (!config)
        return;
    int label = -1;
    while (config->NextLabelId(label, 0, 0, CATEGORY_CLIENT, false) >= 0) {
        uint8_t type = 0;
        int client = -1;
        if (config->GetLabelDeviceType(label, type) && type == kRtspVideoSourceType &&
            config->GetLabelObjectIndex(label, client))
            OpenVideoSource(*config, client, label);
    }
}

void CVideoSourceOpener::OpenVideoSource(CConfigurationData& config, int client, int label)
{
    VideoSourceRecord* record = EnsureVideoSourceRecord(client);
    if (!record)
        return;
    if (config.IsLabelDisabled(label)) {
        if (record->state.load(std::memory_order_acquire) != VideoSourceRecord::STATE_IDLE) {
            // A pull left running would be pulled a second time once the label is enabled again.
            m_pulls.Drop(client);
            m_pulls.SetOnline(client, false);
            record->state.store(VideoSourceRecord::STATE_IDLE, std::memory_order_release);
            // Viewers waiting for a pull that will not come are answered now.
            record->EndWaiters();
        }
        return;
    }
    switch (record->state.load(std::memory_order_acquire)) {
    case VideoSourceRecord::STATE_IDLE: {
        const ClientOptions* options = config.GetClientOptionsBlock(client);
        // Without a URI the record stays idle and is looked at again on the next pass.
        if (!options || options->video.rtspUri.chars[0] == '\0')
            break;
        record->SetName(Utf16ToUtf8(config.LabelDisplayName(label, 0, true)));
        uint16_t tunnelPort = 0;
        // Port 0 stands for no tunnel, so HTTP tunnelling without a configured port takes the
        // default one.
        if (options->video.rtspStreamingMethod == kRtspOverHttpMethod)
            tunnelPort = options->video.rtspOverHttpPort ? options->video.rtspOverHttpPort : CLiveMediaThread::kDefaultTunnelPort;
        std::string url = std::string("rtsp://") + options->video.rtspUri.chars;
        // The limit counts the 7 characters of the scheme too: 187 leaves 180 for the configured
        // URI.
        if (url.size() > kMaxUrlChars)
            url.resize(kMaxUrlChars);
        record->SetConnection(url, tunnelPort);
        m_pulls.Connect(client, *record, url, tunnelPort);
        break;
    }
    case VideoSourceRecord::STATE_RECONNECT_PENDING:
        // Reconnects with the stored URL; a changed configuration is read only from the idle
        // state.
        if (record->video.GetQueueCount() > 0 || record->audio.GetQueueCount() > 0)
            m_pulls.Connect(client, *record, record->GetUrl(), record->GetTunnelPort());
        break;
    case VideoSourceRecord::STATE_STREAMING:
        m_pulls.SetOnline(client, true);
        break;
    case VideoSourceRecord::STATE_ENDED:
        // A codec name still set on either stream leads to a reconnect; otherwise the client goes
        // offline and starts over from idle.
        if (!record->video.GetCodecName().empty() || !record->audio.GetCodecName().empty()) {
            record->state.store(VideoSourceRecord::STATE_RECONNECT_PENDING, std::memory_order_release);
        } else {
            m_pulls.SetOnline(client, false);
            record->state.store(VideoSourceRecord::STATE_IDLE, std::memory_order_release);
        }
        break;
    default:
        break;
    }
}
