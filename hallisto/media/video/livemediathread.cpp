/*
 * Runs the relay on a GLib loop private to this thread. The RTSP server and a periodic timer share
 * that loop, so the map of pulls needs no lock. Each tick gives the pulls a turn, drops those that
 * are over, and then lets the opener work on the map through LiveMedia's interface. The tick also
 * notices a stop request and quits the loop, after which pulls, server, leftover events, loop and
 * context go in that order.
 */
#include "hallisto/media/video/livemediathread.h"

#include "common/debuglog.h"
#include "common/lograte.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/media/video/dynamicrtspserver.h"
#include "hallisto/media/video/livemediartspclient.h"
#include "hallisto/media/video/videosourceopener.h"
#include "hallisto/media/video/videosourcerecord.h"

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

/** What one run of the thread holds; all of it on the thread's own loop. */
struct LiveMedia : IVideoSourcePulls {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    CLiveMediaThread* thread = nullptr;
    // Keyed by client number, one pull each; removing an entry shuts its pull down.
    std::map<int, std::unique_ptr<LiveMediaRtspClient>> pulls;
    CVideoSourceOpener opener{*this};

    void Connect(int client, VideoSourceRecord& record, const std::string& url, uint16_t tunnelPort) override
    {
        auto pull = std::make_unique<LiveMediaRtspClient>(record);
        // A pull that could not connect is destroyed on return, its record already marked ended. A
        // successful one replaces, and so ends, any earlier pull of the same client.
        if (pull->Connect(url, tunnelPort))
            pulls[client] = std::move(pull);
    }
    void Drop(int client) override { pulls.erase(client); }
    void SetOnline(int client, bool online) override
    {
        if (CClientPort* port = GetClientPort(client))
            port->SetOnlineFlag(online);
    }
};

void LogTurnFailure(const char* what)
{
    // Shared by all turns: a fault that recurs on every 10 ms tick could otherwise write about a
    // hundred lines a second.
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("***ERROR*** Live Media turn failed: %s (%u more held back)", what, heldBack);
}

gboolean Tick(gpointer data)
{
    auto* media = static_cast<LiveMedia*>(data);
    if (media->thread->IsStopRequested()) {
        g_main_loop_quit(media->loop);
        return G_SOURCE_REMOVE;
    }
    // The last catch of the relay's loop: a turn that raised is logged and the next one comes.
    try {
        // erase returns the entry after the removed one, so the walk continues without touching a
        // dead iterator. An exception skips the remaining pulls and the opener until the next
        // tick.
        for (auto it = media->pulls.begin(); it != media->pulls.end();)
            it = it->second->Turn() ? std::next(it) : media->pulls.erase(it);
        // Kept outside the walk, because the opener may add or drop pulls in the same map.
        media->opener.Turn();
    } catch (const std::exception& error) {
        LogTurnFailure(error.what());
    } catch (...) {
        LogTurnFailure("unknown exception");
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

// In both settings 0 means unset, and Thread then takes the server's own constant.
std::atomic<unsigned> CLiveMediaThread::s_reclaimSeconds{0};
std::atomic<unsigned> CLiveMediaThread::s_unplayedViewerMs{0};

CLiveMediaThread::CLiveMediaThread() : CThread("Live Media") {}

void CLiveMediaThread::SetReclaimSeconds(unsigned seconds)
{
    s_reclaimSeconds.store(seconds, std::memory_order_relaxed);
}

void CLiveMediaThread::SetUnplayedViewerMs(unsigned ms)
{
    s_unplayedViewerMs.store(ms, std::memory_order_relaxed);
}

void CLiveMediaThread::Thread()
{
    static std::once_flag initialised;
    // GStreamer is initialised once per process, even when the thread runs again.
    std::call_once(initialised, [] { gst_init(nullptr, nullptr); });

    LiveMedia media;
    media.thread = this;
    media.context = g_main_context_new();
    // GLib work started on this thread now attaches to the private context instead of the global
    // one; the pop at the end has to match it.
    g_main_context_push_thread_default(media.context);
    media.loop = g_main_loop_new(media.context, FALSE);

    const CConfigurationData* config = GetConfigurationData();
    const SystemOptions* options = config ? &config->GetSystemOptions() : nullptr;
    // A missing configuration and a configured port of 0 both lead to the default, 8554.
    const uint16_t port = options && options->glissardRtspPort ? options->glissardRtspPort : kDefaultRtspPort;
    const uint16_t tunnelPort =
        options && options->glissardRtspOverHttpPort ? options->glissardRtspOverHttpPort : kDefaultTunnelPort;
    const std::string address = GetApplication().GetLocalServerAddressText();

    auto server = std::make_unique<DynamicRTSPServer>();
    const unsigned reclaimSeconds = s_reclaimSeconds.load(std::memory_order_relaxed);
    const unsigned unplayedViewerMs = s_unplayedViewerMs.load(std::memory_order_relaxed);
    if (!server->Start(media.context, port, reclaimSeconds ? reclaimSeconds : DynamicRTSPServer::kSessionTimeoutSeconds,
                       unplayedViewerMs ? unplayedViewerMs : DynamicRTSPServer::kUnplayedViewerMs)) {
        DebugPrint("Failed to create RTSP server.");
    } else {
        WriteLogLine("Server ready for RTSP connections ... Port: %s:%d", address, port);
        // Without the tunnel port the relay still runs and serves plain RTSP.
        if (!server->AddTunnelPort(tunnelPort))
            WriteLogLine("***ERROR*** Unable to initialize Port %d for RTSP over HTTP connections", tunnelPort);
        else
            WriteLogLine("Server ready for RTSP over HTTP connections ... Base URL: %s:%d", address, tunnelPort);

        GSource* tick = g_timeout_source_new(kTickMs);
        g_source_set_callback(tick, Tick, &media, nullptr);
        g_source_attach(tick, media.context);
        g_main_loop_run(media.loop);
        // The timer holds the address of `media`, so it is taken off the context before that
        // object is torn down. Destroying it again after Tick has removed it does no harm.
        g_source_destroy(tick);
        g_source_unref(tick);
    }

    // Each pull stops its streaming threads and, if it never started, releases its waiting viewers
    // while the server still exists.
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
