/*
 * Runs the video relay on one thread and one GLib loop, which serves the RTSP server for viewers
 * and the client pulls from RTSP sources. A periodic tick ends the loop on request, gives each
 * pull its turn and, at set intervals, walks the configured client labels. That walk moves every
 * source through the states of its VideoSourceRecord, connecting idle ones, reconnecting ended
 * ones and setting the client's online flag. Pulls are handed the same record, so its state is
 * atomic.
 */
#include "hallisto/media/livemediathread.h"

#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clientport.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/media/dynamicrtspserver.h"
#include "hallisto/media/livemediartspclient.h"
#include "hallisto/media/videosourcerecord.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr uint8_t kRtspVideoSourceType = 150;
constexpr uint8_t kRtspOverHttpMethod = 2;
constexpr size_t kMaxUrlChars = 187;

/** What one run of the thread holds; all of it on the thread's own loop. */
struct LiveMedia {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    CLiveMediaThread* thread = nullptr;
    std::map<int, std::unique_ptr<LiveMediaRtspClient>> pulls;
    uint64_t nextOpenMs = 0;

    void OpenVideoSources();
    void OpenVideoSource(CConfigurationData& config, int client, int label);
    void Connect(int client, VideoSourceRecord& record, const std::string& url, uint16_t tunnelPort);
};

void SetClientOnline(int client, bool online)
{
    if (CClientPort* port = GetClientPort(client))
        port->SetOnlineFlag(online);
}

gboolean Tick(gpointer data)
{
    auto* media = static_cast<LiveMedia*>(data);
    // The loop notices a stop request only here, so it runs on until the next tick; pulls get no
    // further turn after that.
    if (media->thread->IsStopRequested()) {
        g_main_loop_quit(media->loop);
        return G_SOURCE_REMOVE;
    }
    // A pull whose Turn returns false is destroyed here; erase hands back the next entry, which
    // keeps the iteration valid.
    for (auto it = media->pulls.begin(); it != media->pulls.end();)
        it = it->second->Turn() ? std::next(it) : media->pulls.erase(it);
    if (MonotonicMs64() >= media->nextOpenMs) {
        // Counted from now rather than from the last due time, so a late tick causes one walk and
        // no catching up.
        media->nextOpenMs = MonotonicMs64() + CLiveMediaThread::kOpenSourcesMs;
        media->OpenVideoSources();
    }
    return G_SOURCE_CONTINUE;
}

void LiveMedia::OpenVideoSources()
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

void LiveMedia::OpenVideoSource(CConfigurationData& config, int client, int label)
{
    VideoSourceRecord* record = EnsureVideoSourceRecord(client);
    if (!record)
        return;
    if (config.IsLabelDisabled(label)) {
        // Acts only on the first walk that finds the label disabled. Idle is stored after the pull
        // is gone, so nothing the pull does while closing can override it.
        if (record->state.load(std::memory_order_acquire) != VideoSourceRecord::STATE_IDLE) {
            pulls.erase(client);
            SetClientOnline(client, false);
            record->state.store(VideoSourceRecord::STATE_IDLE, std::memory_order_release);
        }
        return;
    }
    switch (record->state.load(std::memory_order_acquire)) {
    case VideoSourceRecord::STATE_IDLE: {
        const ClientOptions* options = config.GetClientOptionsBlock(client);
        if (!options || options->video.rtspUri.chars[0] == '\0')
            break;
        record->SetName(Utf16ToUtf8(config.LabelDisplayName(label, 0, true)));
        // Stays 0 unless the source is fetched over HTTP; then a configured port of 0 becomes
        // kDefaultTunnelPort.
        uint16_t tunnelPort = 0;
        if (options->video.rtspStreamingMethod == kRtspOverHttpMethod)
            tunnelPort = options->video.rtspOverHttpPort ? options->video.rtspOverHttpPort : CLiveMediaThread::kDefaultTunnelPort;
        std::string url = std::string("rtsp://") + options->video.rtspUri.chars;
        if (url.size() > kMaxUrlChars)
            url.resize(kMaxUrlChars);
        Connect(client, *record, url, tunnelPort);
        break;
    }
    case VideoSourceRecord::STATE_RECONNECT_PENDING:
        // Connects again only while the video has a queue, and with the address kept in the
        // record; the configured address is read only from the idle state.
        if (record->video.GetQueueCount() > 0)
            Connect(client, *record, record->GetUrl(), record->GetTunnelPort());
        break;
    case VideoSourceRecord::STATE_STREAMING:
        SetClientOnline(client, true);
        break;
    case VideoSourceRecord::STATE_ENDED:
        // With a codec name known for video or audio, the online flag is left alone and the source
        // waits to be reconnected. With neither, it goes offline and idle, so the next walk starts
        // it afresh from the configuration.
        if (!record->video.GetCodecName().empty() || !record->audio.GetCodecName().empty()) {
            record->state.store(VideoSourceRecord::STATE_RECONNECT_PENDING, std::memory_order_release);
        } else {
            SetClientOnline(client, false);
            record->state.store(VideoSourceRecord::STATE_IDLE, std::memory_order_release);
        }
        break;
    default:
        break;
    }
}

void LiveMedia::Connect(int client, VideoSourceRecord& record, const std::string& url, uint16_t tunnelPort)
{
    record.SetConnection(url, tunnelPort);
    auto pull = std::make_unique<LiveMediaRtspClient>(record);
    // A pull that fails to connect is not kept and is destroyed on return.
    if (pull->Connect(url, tunnelPort))
        pulls[client] = std::move(pull);
}

} // namespace

CLiveMediaThread::CLiveMediaThread() : CThread("Live Media") {}

void CLiveMediaThread::Thread()
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { gst_init(nullptr, nullptr); });

    LiveMedia media;
    media.thread = this;
    media.context = g_main_context_new();
    g_main_context_push_thread_default(media.context);
    media.loop = g_main_loop_new(media.context, FALSE);

    const CConfigurationData* config = GetConfigurationData();
    const SystemOptions* options = config ? &config->GetSystemOptions() : nullptr;
    const uint16_t port = options && options->glissardRtspPort ? options->glissardRtspPort : kDefaultRtspPort;
    const uint16_t tunnelPort =
        options && options->glissardRtspOverHttpPort ? options->glissardRtspOverHttpPort : kDefaultTunnelPort;
    const std::string address = GetApplication().GetLocalServerAddressText();

    auto server = std::make_unique<DynamicRTSPServer>();
    if (!server->Start(media.context, port)) {
        DebugPrint("Failed to create RTSP server.");
    } else {
        WriteLogLine("Server ready for RTSP connections ... Port: %s:%d", address, port);
        if (!server->AddTunnelPort(tunnelPort))
            WriteLogLine("***ERROR*** Unable to initialize Port %d for RTSP over HTTP connections", tunnelPort);
        else
            WriteLogLine("Server ready for RTSP over HTTP connections ... Base URL: %s:%d", address, tunnelPort);

        media.nextOpenMs = MonotonicMs64();
        GSource* tick = g_timeout_source_new(kTickMs);
        // Tick receives a pointer to a local of this function, so the source must be destroyed
        // before the function returns.
        g_source_set_callback(tick, Tick, &media, nullptr);
        g_source_attach(tick, media.context);
        g_main_loop_run(media.loop);
        g_source_destroy(tick);
        g_source_unref(tick);
    }

    // A failed start passes through here too. Pulls and server are released while the loop's
    // context still exists.
    media.pulls.clear();
    server->Stop();
    server.reset();
    // What the viewers' connections left on the loop runs out before the loop goes.
    while (g_main_context_iteration(media.context, FALSE)) {
    }
    g_main_loop_unref(media.loop);
    g_main_context_pop_thread_default(media.context);
    g_main_context_unref(media.context);
}
