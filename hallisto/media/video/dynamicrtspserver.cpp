#include "hallisto/media/video/dynamicrtspserver.h"

#include "common/connectionbudget.h"
#include "common/credentialkey.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/peerlogtext.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/media/video/streamqueuesource.h"
#include "hallisto/media/video/videosourcerecord.h"
#include "platform/text.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int kMaxIndexDigits = 5;
// Set on a viewer's connection whose request cannot be served now (every queue of the stream
// taken, or its source offline): answered 503.
constexpr const char* kUnavailableKey = "hallisto-unavailable";
// A viewer's request waiting for its source's pull to start, held by its connection until answered.
constexpr const char* kWaitKey = "hallisto-request-wait";
// A viewer's connection's share of the connection budget, gone with the connection.
constexpr const char* kTicketKey = "hallisto-connection-ticket";
// A viewer's connection's place in the pool of RTSP connections, gone with the connection.
constexpr const char* kPoolPlaceKey = "hallisto-connection-pool-place";
// A viewer's connection's place among the connections that have not sent a whole request, gone once it has.
constexpr const char* kUnservedPlaceKey = "hallisto-connection-unserved-place";
// A viewer's media's place among its source's viewers, gone with the media.
constexpr const char* kViewerPlaceKey = "hallisto-viewer-place";
// The time a viewer's media has to start playing, cancelled with the media.
constexpr const char* kUnplayedTimeKey = "hallisto-unplayed-time";
// How a viewer's connection is ended for a newcomer, told its loop when it is given its thread.
constexpr const char* kEndKey = "hallisto-connection-end";

/** The peer's address of a viewer's connection, as the connection budget names it. */
std::string PeerAddressOf(GstRTSPClient* client)
{
    GstRTSPConnection* connection = client ? gst_rtsp_client_get_connection(client) : nullptr;
    const gchar* ip = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    std::string address = ip ? ip : "?";
    if (address.rfind("::ffff:", 0) == 0)
        address.erase(0, 7);
    return address;
}

gboolean CloseClient(gpointer client)
{
    gst_rtsp_client_close(GST_RTSP_CLIENT(client));
    return G_SOURCE_REMOVE;
}

/**
 * Closes a viewer's connection from any thread: later, on the loop dispatching now, which serves the
 * connection, unless the connection has gone by then.
 */
CFairShareCap::Evictor CloserOf(GstRTSPClient* client)
{
    struct Closer {
        GWeakRef client;
        GMainContext* context;
        ~Closer()
        {
            g_weak_ref_clear(&client);
            g_main_context_unref(context);
        }
    };
    GSource* current = g_main_current_source();
    GMainContext* context = current ? g_source_get_context(current) : nullptr;
    auto closer = std::make_shared<Closer>();
    closer->context = context ? g_main_context_ref(context) : g_main_context_ref_thread_default();
    g_weak_ref_init(&closer->client, client);
    return [closer] {
        gpointer strong = g_weak_ref_get(&closer->client);
        if (!strong)
            return;
        // Never at once: the caller may hold what the close gives back.
        GSource* idle = g_idle_source_new();
        g_source_set_callback(idle, CloseClient, strong, g_object_unref);
        g_source_attach(idle, closer->context);
        g_source_unref(idle);
    };
}

/** A viewer's connection held weakly, for a close on its loop: a loop that stops first lets it go. */
struct WeakClient {
    GWeakRef client;
    explicit WeakClient(GstRTSPClient* connection) { g_weak_ref_init(&client, connection); }
    ~WeakClient() { g_weak_ref_clear(&client); }
    WeakClient(const WeakClient&) = delete;
    WeakClient& operator=(const WeakClient&) = delete;
};

/**
 * The end of a viewer's connection from any thread, where no loop that serves it dispatches now (at
 * the accept of another): its socket is shut down, and the connection is closed on the loop that
 * serves it. Closed on another loop, the connection would go while its own loop still reads it, which
 * then spins on it for ever; left to that loop to read its end, a connection that had sent part of a
 * request was never closed. No reference to the connection is taken here: the last one, let go, would
 * give back its places, whose caps an ending caller holds.
 */
struct ConnectionEnd : std::enable_shared_from_this<ConnectionEnd> {
    std::shared_ptr<WeakClient> client;
    GWeakRef socket;
    std::mutex lock;
    GMainContext* loop = nullptr;   // referenced, once the pool gave the connection its thread
    bool ended = false;

    ConnectionEnd(GstRTSPClient* connection, GSocket* readSocket) : client(std::make_shared<WeakClient>(connection))
    {
        g_weak_ref_init(&socket, readSocket);
    }
    ~ConnectionEnd()
    {
        g_weak_ref_clear(&socket);
        if (loop)
            g_main_context_unref(loop);
    }
    ConnectionEnd(const ConnectionEnd&) = delete;
    ConnectionEnd& operator=(const ConnectionEnd&) = delete;

    void End()
    {
        if (gpointer read = g_weak_ref_get(&socket)) {
            g_socket_shutdown(G_SOCKET(read), TRUE, TRUE, nullptr);
            g_object_unref(read);
        }
        std::lock_guard hold(lock);
        // Ended once: by the pool, the budget or the unserved places, whichever comes first.
        if (ended)
            return;
        ended = true;
        if (loop)
            CloseOn(loop);
    }
    /**
     * From the pool, as it gives the connection its thread: an end that came first closes it on that
     * thread's loop once the connection is attached there, after this turn of the accepting loop.
     */
    void Served(GMainContext* context)
    {
        std::lock_guard hold(lock);
        if (loop)
            return;
        loop = g_main_context_ref(context);
        GSource* current = g_main_current_source();
        if (!ended || !current) {
            if (ended)
                CloseOn(loop);
            return;
        }
        GSource* idle = g_idle_source_new();
        g_source_set_priority(idle, G_PRIORITY_HIGH);
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                ConnectionEnd& end = **static_cast<std::shared_ptr<ConnectionEnd>*>(data);
                std::lock_guard later(end.lock);
                end.CloseOn(end.loop);
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<ConnectionEnd>(shared_from_this()), DeleteSelf);
        g_source_attach(idle, g_source_get_context(current));
        g_source_unref(idle);
    }

private:
    static void DeleteSelf(gpointer end) { delete static_cast<std::shared_ptr<ConnectionEnd>*>(end); }
    /**
     * Later, before the loop's other sources: the watch of a connection that had sent part of a
     * request when it was shut down is ready at every turn, and would starve a close of the idle priority.
     */
    void CloseOn(GMainContext* context)
    {
        GSource* idle = g_idle_source_new();
        g_source_set_priority(idle, G_PRIORITY_HIGH);
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                if (gpointer strong = g_weak_ref_get(&(*static_cast<std::shared_ptr<WeakClient>*>(data))->client)) {
                    gst_rtsp_client_close(GST_RTSP_CLIENT(strong));
                    g_object_unref(strong);
                }
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<WeakClient>(client), [](gpointer data) { delete static_cast<std::shared_ptr<WeakClient>*>(data); });
        g_source_attach(idle, context);
        g_source_unref(idle);
    }
};

void DeleteConnectionEnd(gpointer end)
{
    delete static_cast<std::shared_ptr<ConnectionEnd>*>(end);
}

/** Ends a viewer's connection from any thread, as ConnectionEnd says; kept with the connection for the pool to tell its loop. */
CFairShareCap::Evictor ShutterOf(GstRTSPClient* client)
{
    GstRTSPConnection* connection = client ? gst_rtsp_client_get_connection(client) : nullptr;
    auto end = std::make_shared<ConnectionEnd>(client, connection ? gst_rtsp_connection_get_read_socket(connection) : nullptr);
    if (client)
        g_object_set_data_full(G_OBJECT(client), kEndKey, new std::shared_ptr<ConnectionEnd>(end), DeleteConnectionEnd);
    return [end] { end->End(); };
}

void DeleteTicket(gpointer ticket)
{
    delete static_cast<std::shared_ptr<CConnectionBudget::CTicket>*>(ticket);
}

void DeletePoolPlace(gpointer place)
{
    delete static_cast<CFairShareCap::CPlace*>(place);
}

/**
 * A viewer's media's place among its source's viewers. Viewers have no login: the place never
 * settles, and a newcomer may end it whether it plays or not; playing only spares it the time to play.
 */
struct ViewerPlace {
    CFairShareCap::CPlace place;
    std::atomic<bool> played{false};
};

void DeleteViewerPlace(gpointer place)
{
    delete static_cast<std::shared_ptr<ViewerPlace>*>(place);
}

/** Reads "client_<digits>" up to the end or a '.': the index, -1 when it does not read, kClientCount when too high. */
int ReadClientIndex(std::string_view text, std::string_view prefix, char end)
{
    if (text.substr(0, prefix.size()) != prefix)
        return -1;
    text.remove_prefix(prefix.size());
    int index = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (digits == size_t(kMaxIndexDigits))
            return -1;
        index = index * 10 + (text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || (digits < text.size() && text[digits] != end))
        return -1;
    return index < kClientCount ? index : kClientCount;
}

/** How one codec is served: its payloader and the caps of its frames when the pull gave none. */
struct PayloadKind {
    const char* codec;
    const char* payloader;
    const char* defaultCaps;
    int payloadType;
};

constexpr PayloadKind kAudioPayloads[] = {
    {"MPEG4-GENERIC", "rtpmp4gpay", "audio/mpeg,mpegversion=4,stream-format=raw", 97},
    {"AMR", "rtpamrpay", "audio/AMR,rate=8000,channels=1", 97},
    {"AMR-WB", "rtpamrpay", "audio/AMR-WB,rate=16000,channels=1", 97},
    {"AMR_WB", "rtpamrpay", "audio/AMR-WB,rate=16000,channels=1", 97},
    {"PCMU", "rtppcmupay", "audio/x-mulaw,rate=8000,channels=1", 0},
    {"PCMA", "rtppcmapay", "audio/x-alaw,rate=8000,channels=1", 8},
};
constexpr PayloadKind kVideoPayloads[] = {
    {"H264", "rtph264pay", "video/x-h264,stream-format=byte-stream,alignment=au", 96},
    {"MP4V-ES", "rtpmp4vpay", "video/mpeg,mpegversion=4,systemstream=false", 96},
};

template <size_t N>
const PayloadKind* FindPayload(const PayloadKind (&table)[N], const std::string& codec)
{
    for (const PayloadKind& kind : table)
        if (g_ascii_strcasecmp(kind.codec, codec.c_str()) == 0)
            return &kind;
    return nullptr;
}

/** The SPS and PPS of an "sprop-parameter-sets" text as a byte-stream frame; empty when there are none. */
std::vector<uint8_t> ParameterSetFrame(const std::string& parameterSets)
{
    std::vector<uint8_t> frame;
    gchar** sets = g_strsplit(parameterSets.c_str(), ",", -1);
    for (gchar** set = sets; set && *set; ++set) {
        gsize length = 0;
        guchar* bytes = g_base64_decode(*set, &length);
        if (bytes && length > 0) {
            static const uint8_t kStartCode[] = {0, 0, 0, 1};
            frame.insert(frame.end(), kStartCode, kStartCode + sizeof kStartCode);
            frame.insert(frame.end(), bytes, bytes + length);
        }
        g_free(bytes);
    }
    g_strfreev(sets);
    return frame;
}

/** The stream name of a request's path: without its leading '/'. */
std::string NameOfPath(std::string_view path)
{
    const size_t start = path.find_first_not_of('/');
    return start == std::string_view::npos ? std::string() : std::string(path.substr(start));
}

std::string ClientLabelName(int client)
{
    const CConfigurationData* config = GetConfigurationData();
    const int label = config && client >= 0 ? config->NormalizeLabelId(client) : -1;
    if (label < 0)
        return "NO LABEL";
    return Utf16ToUtf8(config->LabelDisplayName(label, 0, true));
}

} // namespace

StreamName ReadStreamName(std::string_view name)
{
    StreamName result;
    const bool plain = name.substr(0, 7) == "client_";
    const bool named = name.substr(0, 7) == "_client";
    if ((!plain && !named) || name.find('/') != std::string_view::npos)
        return result;
    // Only the part before the first '.' names the stream.
    const std::string_view stem = name.substr(0, name.find('.'));
    std::string_view sourcePart = stem;
    if (named) {
        std::string_view rest = stem.substr(7);
        const size_t separator = rest.find('_');
        if (separator == std::string_view::npos) {
            result.kind = StreamName::INVALID;
            return result;
        }
        result.requestingClient = ReadClientIndex(rest.substr(0, separator), "", '\0');
        sourcePart = rest.substr(separator + 1);
        if (result.requestingClient < 0) {
            result.kind = StreamName::INVALID;
            return result;
        }
    }
    result.sourceClient = ReadClientIndex(sourcePart, "client_", '\0');
    if (result.sourceClient < 0)
        result.kind = StreamName::INVALID;
    else if (result.sourceClient >= kClientCount || result.requestingClient >= kClientCount)
        result.kind = StreamName::OUT_OF_RANGE;
    else
        result.kind = StreamName::SOURCE;
    return result;
}

std::string SessionPathOf(std::string_view path)
{
    const size_t start = path.find_first_not_of('/');
    if (start == std::string_view::npos)
        return std::string(path);
    const size_t end = path.find('/', start);
    const StreamName read = ReadStreamName(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (read.kind == StreamName::OTHER)
        return std::string(path);
    if (read.kind != StreamName::SOURCE)
        return {};
    std::string served = read.requestingClient >= 0 ? "/_client" + std::to_string(read.requestingClient) + "_client_"
                                                    : std::string("/client_");
    served += std::to_string(read.sourceClient);
    if (end != std::string_view::npos)
        served += path.substr(end);
    return served;
}

// --- GObject types: the mount points that read names, and the factory of a source's sessions.

extern "C" {

struct RelayMountPoints {
    GstRTSPMountPoints parent;
    DynamicRTSPServer* owner;
};
struct RelayMountPointsClass {
    GstRTSPMountPointsClass parent_class;
};

struct RelayMediaFactory {
    GstRTSPMediaFactory parent;
    int sourceClient;
    GMainContext* context; // the relay's loop, where viewers that do not play are timed out
    unsigned unplayedViewerMs;
};
struct RelayMediaFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

struct RelayServer {
    GstRTSPServer parent;
};
struct RelayServerClass {
    GstRTSPServerClass parent_class;
};

struct RelayClient {
    GstRTSPClient parent;
};
struct RelayClientClass {
    GstRTSPClientClass parent_class;
};

struct RelaySessionPool {
    GstRTSPSessionPool parent;
    struct ViewerSessions* viewers;
};
struct RelaySessionPoolClass {
    GstRTSPSessionPoolClass parent_class;
};

struct RelayThreadPool {
    GstRTSPThreadPool parent;
};
struct RelayThreadPoolClass {
    GstRTSPThreadPoolClass parent_class;
};

} // extern "C"

G_DEFINE_TYPE(RelayMountPoints, relay_mount_points, GST_TYPE_RTSP_MOUNT_POINTS)
G_DEFINE_TYPE(RelayMediaFactory, relay_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)
G_DEFINE_TYPE(RelayServer, relay_server, GST_TYPE_RTSP_SERVER)
G_DEFINE_TYPE(RelayClient, relay_client, GST_TYPE_RTSP_CLIENT)
G_DEFINE_TYPE(RelaySessionPool, relay_session_pool, GST_TYPE_RTSP_SESSION_POOL)
G_DEFINE_TYPE(RelayThreadPool, relay_thread_pool, GST_TYPE_RTSP_THREAD_POOL)

namespace {

/** Every name of a source's stream is served under its clients' session path. */
gchar* RelayMakePath(GstRTSPMountPoints* mounts, const GstRTSPUrl* url)
{
    gchar* path = GST_RTSP_MOUNT_POINTS_CLASS(relay_mount_points_parent_class)->make_path(mounts, url);
    if (!path)
        return nullptr;
    DynamicRTSPServer* owner = reinterpret_cast<RelayMountPoints*>(mounts)->owner;
    gchar* result = nullptr;
    // Called by the RTSP library: nothing may raise through it.
    try {
        const std::string served = SessionPathOf(path);
        if (owner && owner->LookupServerMediaSession(path) && !served.empty())
            result = g_strdup(served.c_str());
    } catch (...) {
        result = nullptr;
    }
    g_free(path);
    return result;
}

enum class Added { YES, FAILED, NO_FREE_QUEUE };

/** One stream of a viewer's media: the source element reading the stream's queue, then its payloader. */
Added AddStream(GstBin* bin, CMediaStreamBuffer& stream, const PayloadKind& kind, int payloaderIndex,
                const std::shared_ptr<CViewerQueues>& viewer)
{
    const CMediaStreamBuffer::Description description = stream.GetDescription();
    const bool h264 = g_str_equal(kind.codec, "H264");
    // H.264 is relayed as the pull's parser delivers it, whole access units in byte-stream form.
    const std::string capsText = description.caps.empty() || h264 ? kind.defaultCaps : description.caps;
    GstCaps* caps = gst_caps_from_string(capsText.c_str());
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    const std::string payloaderName = "pay" + std::to_string(payloaderIndex);
    GstElement* payloader = gst_element_factory_make(kind.payloader, payloaderName.c_str());
    if (!caps || !source || !payloader) {
        if (caps)
            gst_caps_unref(caps);
        if (source)
            gst_object_unref(source);
        if (payloader)
            gst_object_unref(payloader);
        return Added::FAILED;
    }
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(payloader, "pt", guint(kind.payloadType), nullptr);
    if (h264)
        g_object_set(payloader, "config-interval", -1, nullptr);
    gst_bin_add_many(bin, source, payloader, nullptr);
    if (!gst_element_link(source, payloader))
        return Added::FAILED;
    if (!CStreamQueueSource::Attach(stream, source, viewer))
        return Added::NO_FREE_QUEUE;
    if (h264) {
        // The parameter sets go first, so that the viewer's description carries them at once.
        const std::vector<uint8_t> frame = ParameterSetFrame(description.parameterSets);
        if (!frame.empty())
            gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_new_memdup(frame.data(), frame.size()));
    }
    return Added::YES;
}

// Any viewer can cause these lines: a burst, then one every 10 s.
CLogRate g_viewerRefusalLog{CLogRate::kDefaultIntervalMs, 32};
CLogRate g_unplayedViewerLog{CLogRate::kDefaultIntervalMs, 32};

/** Marks the request being served as one that cannot be served now; answered 503. */
void MarkUnavailable()
{
    if (GstRTSPContext* context = gst_rtsp_context_get_current(); context && context->client)
        g_object_set_data(G_OBJECT(context->client), kUnavailableKey, GINT_TO_POINTER(1));
}

/** Marks the request being served as refused for want of a viewer's place; answered 503. */
void RefuseForViewers(VideoSourceRecord& record, const std::string& address)
{
    if (uint32_t heldBack = 0; g_viewerRefusalLog.Allow(heldBack)) {
        if (record.viewers.GetInUse() >= CMediaStreamBuffer::kMaxQueues)
            WriteLogLine("[%s] ***ERROR*** Request for Media Stream refused: %d viewers already", record.GetName(),
                         CMediaStreamBuffer::kMaxQueues);
        else
            WriteLogLine("[%s] ***ERROR*** Request for Media Stream from %s refused: %d viewers from that address already",
                         record.GetName(), PeerTextForLog(address, 64), VideoSourceRecord::kMaxViewersPerAddress);
        if (heldBack)
            DebugPrint("***ERROR*** %u more refused requests for Media Streams not logged", heldBack);
    }
    MarkUnavailable();
}

/** Whether a viewer's media gets frames: its source streams, or is pulled again for it (its streams known). */
bool SourceCanServe(VideoSourceRecord& record)
{
    const uint32_t state = record.state.load(std::memory_order_acquire);
    if (state == VideoSourceRecord::STATE_STREAMING)
        return true;
    const bool described = !record.video.GetCodecName().empty() || !record.audio.GetCodecName().empty();
    return described && (state == VideoSourceRecord::STATE_RECONNECT_PENDING ||
                         state == VideoSourceRecord::STATE_CONNECTING || state == VideoSourceRecord::STATE_ENDED);
}

/** Refuses the request being served at once: its source is offline, so no media would ever come. */
void RefuseOffline(VideoSourceRecord& record)
{
    if (uint32_t heldBack = 0; g_viewerRefusalLog.Allow(heldBack)) {
        WriteLogLine("[%s] ***ERROR*** Request for Media Stream refused: the source is offline", record.GetName());
        if (heldBack)
            DebugPrint("***ERROR*** %u more refused requests for Media Streams not logged", heldBack);
    }
    MarkUnavailable();
}

// --- Requests that wait for their source's pull to start: each holds a server thread (the RTSP
// library prepares a viewer's media on the thread that serves its connection), so they are few,
// shared fairly by address, ended at once when the pull fails, and new connections go to threads
// that none of them holds.

std::mutex g_waitingThreadsLock;
std::map<GMainContext*, int> g_waitingThreads;

bool IsWaitingThread(GMainContext* thread)
{
    std::lock_guard lock(g_waitingThreadsLock);
    return g_waitingThreads.count(thread) != 0;
}

/**
 * The waiting requests of every running server; a newcomer ends the oldest of the address holding
 * most. Never destroyed, as the connection pool.
 */
CFairShareCap& GetWaitingRequests()
{
    static CFairShareCap& waits =
        *new CFairShareCap(DynamicRTSPServer::kMaxWaitingRequests, DynamicRTSPServer::kWaitingRequestsPerAddress,
                           CFairShareCap::kNoUnsettledLimit, CFairShareCap::EndAmongEquals::Oldest);
    return waits;
}

CLogRate g_endedWaitLog{CLogRate::kDefaultIntervalMs, 32};

/** Ends a waiting request from any thread: its media fails to prepare, and the request is answered 503. */
struct WaitEnd {
    GWeakRef element;
    std::string address;

    WaitEnd(GstElement* media, std::string peer) : address(std::move(peer)) { g_weak_ref_init(&element, media); }
    ~WaitEnd() { g_weak_ref_clear(&element); }
    WaitEnd(const WaitEnd&) = delete;
    WaitEnd& operator=(const WaitEnd&) = delete;

    void operator()()
    {
        auto* media = static_cast<GstElement*>(g_weak_ref_get(&element));
        if (!media)
            return;
        GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "the source is unavailable");
        gst_element_post_message(media, gst_message_new_error(GST_OBJECT(media), error, nullptr));
        g_error_free(error);
        gst_object_unref(media);
    }
};

/** A request's wait: its place among the waits, its source's hold on it and the thread it holds. */
struct RequestWait {
    CFairShareCap::CPlace place;
    VideoSourceRecord* record = nullptr;
    uint64_t waiter = 0;
    GMainContext* thread = nullptr;

    RequestWait() = default;
    RequestWait(const RequestWait&) = delete;
    RequestWait& operator=(const RequestWait&) = delete;
    ~RequestWait()
    {
        if (record)
            record->RemoveWaiter(waiter);
        place.Release();
        if (!thread)
            return;
        std::lock_guard lock(g_waitingThreadsLock);
        if (const auto found = g_waitingThreads.find(thread); found != g_waitingThreads.end() && --found->second == 0)
            g_waitingThreads.erase(found);
    }
};

void DeleteRequestWait(gpointer wait)
{
    delete static_cast<RequestWait*>(wait);
}

/**
 * The request being served waits for its source's pull to start: it takes a place among the waits
 * (ending another's when they are all taken), until it is answered. Without a connection to charge,
 * or once its source is offline, it ends at once.
 */
void WaitForSource(VideoSourceRecord& record, GstElement* media)
{
    GstRTSPContext* context = gst_rtsp_context_get_current();
    GstRTSPClient* client = context ? context->client : nullptr;
    const std::string address = PeerAddressOf(client);
    auto end = std::make_shared<WaitEnd>(media, address);
    if (!client) {
        (*end)();
        return;
    }
    auto wait = std::make_unique<RequestWait>();
    wait->place = GetWaitingRequests().Take(address, [end] {
        if (uint32_t heldBack = 0; g_endedWaitLog.Allow(heldBack))
            DebugPrint("***ERROR*** RTSP request from %s no longer waits for its source: %d requests wait at most, %d "
                       "from one address ... %u more since the last such line",
                       PeerTextForLog(end->address, 64), DynamicRTSPServer::kMaxWaitingRequests,
                       DynamicRTSPServer::kWaitingRequestsPerAddress, heldBack);
        (*end)();
    });
    if (!wait->place) {
        (*end)();
        return;
    }
    wait->record = &record;
    wait->waiter = record.AddWaiter([end] { (*end)(); });
    // The thread that serves the connection dispatches its request now.
    GSource* current = g_main_current_source();
    wait->thread = current ? g_source_get_context(current) : nullptr;
    if (wait->thread) {
        std::lock_guard lock(g_waitingThreadsLock);
        ++g_waitingThreads[wait->thread];
    }
    g_object_set_data_full(G_OBJECT(client), kWaitKey, wait.release(), DeleteRequestWait);
    // A pull that failed before the wait was added has ended none.
    if (!SourceCanServe(record))
        (*end)();
}

/** A viewer's place, watched without being held, until the viewer has had its time to start playing. */
struct UnplayedViewer {
    std::weak_ptr<ViewerPlace> place;
    std::string address;
    unsigned timeMs;
};

void DeleteUnplayedViewer(gpointer viewer)
{
    delete static_cast<UnplayedViewer*>(viewer);
}

gboolean OnUnplayedViewerDue(gpointer data)
{
    const UnplayedViewer& viewer = *static_cast<UnplayedViewer*>(data);
    const std::shared_ptr<ViewerPlace> place = viewer.place.lock();
    // Ending it closes its connection, which ends the viewer's sessions and media with it.
    if (place && !place->played.load(std::memory_order_acquire) && place->place.EndUnlessSettled())
        if (uint32_t heldBack = 0; g_unplayedViewerLog.Allow(heldBack))
            DebugPrint("RTSP viewer from %s did not play within %u ms: its place is given back ... %u more since the last such line",
                       PeerTextForLog(viewer.address, 64), viewer.timeMs, heldBack);
    return G_SOURCE_REMOVE;
}

void CancelUnplayedViewerTime(gpointer due)
{
    g_source_destroy(static_cast<GSource*>(due));
    g_source_unref(static_cast<GSource*>(due));
}

/**
 * A viewer that has not started playing by timeMs from now gives its place back; the
 * time goes with the viewer's media, so that viewers that come and go leave no times behind.
 */
void TimeUnplayedViewer(GMainContext* context, GstElement* media, const std::shared_ptr<ViewerPlace>& place,
                        const std::string& address, unsigned timeMs)
{
    if (!context)
        return;
    GSource* due = g_timeout_source_new(timeMs);
    g_source_set_callback(due, OnUnplayedViewerDue, new UnplayedViewer{place, address, timeMs}, DeleteUnplayedViewer);
    g_source_attach(due, context);
    g_object_set_data_full(G_OBJECT(media), kUnplayedTimeKey, due, CancelUnplayedViewerTime);
}

GstElement* RelayCreateElement(GstRTSPMediaFactory* factory, const GstRTSPUrl* /*url*/)
{
    const int client = reinterpret_cast<RelayMediaFactory*>(factory)->sourceClient;
    GMainContext* loop = reinterpret_cast<RelayMediaFactory*>(factory)->context;
    VideoSourceRecord* record = FindVideoSourceRecord(client);
    if (!record)
        return nullptr;
    if (!SourceCanServe(*record)) {
        RefuseOffline(*record);
        return nullptr;
    }
    // The viewer's place among the source's viewers: when every one is taken, a newcomer takes the
    // oldest of the address holding most, whose queues it finds free at once.
    GstRTSPContext* context = gst_rtsp_context_get_current();
    GstRTSPClient* viewerClient = context ? context->client : nullptr;
    auto place = std::make_shared<ViewerPlace>();
    auto viewer = std::make_shared<CViewerQueues>();
    CFairShareCap::Evictor close = viewerClient ? CloserOf(viewerClient) : CFairShareCap::Evictor();
    const std::string address = PeerAddressOf(viewerClient);
    place->place = record->viewers.Take(address, [viewer, close] {
        viewer->TakeAway();
        if (close)
            close();
    });
    if (!place->place) {
        RefuseForViewers(*record, address);
        return nullptr;
    }
    GstElement* bin = gst_bin_new(nullptr);
    int payloaders = 0;
    Added added = Added::YES;
    // The audio stream first, then the video, as the session describes them.
    if (const PayloadKind* kind = FindPayload(kAudioPayloads, record->audio.GetCodecName()))
        added = AddStream(GST_BIN(bin), record->audio, *kind, payloaders++, viewer);
    if (const PayloadKind* kind = FindPayload(kVideoPayloads, record->video.GetCodecName()); added == Added::YES && kind)
        added = AddStream(GST_BIN(bin), record->video, *kind, payloaders++, viewer);
    if (added != Added::YES || payloaders == 0) {
        // A queue taken on one stream is given back with its element, then the place.
        gst_object_unref(gst_object_ref_sink(bin));
        if (added == Added::NO_FREE_QUEUE)
            RefuseForViewers(*record, address);
        return nullptr;
    }
    TimeUnplayedViewer(loop, bin, place, address, reinterpret_cast<RelayMediaFactory*>(factory)->unplayedViewerMs);
    // The media holds its place until it goes.
    g_object_set_data_full(G_OBJECT(bin), kViewerPlaceKey, new std::shared_ptr<ViewerPlace>(std::move(place)),
                           DeleteViewerPlace);
    return bin;
}

/** A viewer's media is made: unless its source streams, its request waits for the pull to start. */
void RelayMediaConstructed(GstRTSPMediaFactory* factory, GstRTSPMedia* media)
{
    if (auto parent = GST_RTSP_MEDIA_FACTORY_CLASS(relay_media_factory_parent_class)->media_constructed)
        parent(factory, media);
    VideoSourceRecord* record = FindVideoSourceRecord(reinterpret_cast<RelayMediaFactory*>(factory)->sourceClient);
    if (!record || record->state.load(std::memory_order_acquire) == VideoSourceRecord::STATE_STREAMING)
        return;
    GstElement* element = gst_rtsp_media_get_element(media);
    if (!element)
        return;
    WaitForSource(*record, element);
    gst_object_unref(element);
}

/**
 * A new connection's thread: one that no waiting request holds, of those the pool takes in turn
 * (it has one while the waits are held to half its threads).
 */
GstRTSPThread* RelayGetThread(GstRTSPThreadPool* pool, GstRTSPThreadType type, GstRTSPContext* context)
{
    const auto parent = GST_RTSP_THREAD_POOL_CLASS(relay_thread_pool_parent_class)->get_thread;
    GstRTSPThread* thread = parent(pool, type, context);
    for (int tried = 1; thread && type == GST_RTSP_THREAD_TYPE_CLIENT && tried < DynamicRTSPServer::kServerThreads &&
                        IsWaitingThread(thread->context);
         ++tried) {
        gst_rtsp_thread_stop(thread);
        thread = parent(pool, type, context);
    }
    if (thread && type == GST_RTSP_THREAD_TYPE_CLIENT && context && context->client)
        if (auto* end = static_cast<std::shared_ptr<ConnectionEnd>*>(g_object_get_data(G_OBJECT(context->client), kEndKey)))
            (*end)->Served(thread->context);
    return thread;
}

/** A viewer's connection made by the relay's servers, so that a refusal for want of a queue reads 503. */
GstRTSPClient* RelayCreateClient(GstRTSPServer* server)
{
    GstRTSPClient* client = GST_RTSP_CLIENT(g_object_new(relay_client_get_type(), nullptr));
    GstRTSPSessionPool* sessions = gst_rtsp_server_get_session_pool(server);
    gst_rtsp_client_set_session_pool(client, sessions);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_client_set_mount_points(client, mounts);
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_client_set_thread_pool(client, threads);
    gst_rtsp_client_set_content_length_limit(client, gst_rtsp_server_get_content_length_limit(server));
    for (gpointer object : {gpointer(sessions), gpointer(mounts), gpointer(threads)})
        if (object)
            g_object_unref(object);
    return client;
}

GstRTSPStatusCode RelayAdjustErrorCode(GstRTSPClient* client, GstRTSPContext* /*context*/, GstRTSPStatusCode code)
{
    // The library answers a media it could not make with 400.
    if (g_object_steal_data(G_OBJECT(client), kUnavailableKey))
        return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    return code;
}

} // namespace

static void relay_mount_points_class_init(RelayMountPointsClass* klass)
{
    GST_RTSP_MOUNT_POINTS_CLASS(klass)->make_path = RelayMakePath;
}

static void relay_mount_points_init(RelayMountPoints* self)
{
    self->owner = nullptr;
}

static void relay_media_factory_finalize(GObject* object)
{
    auto* self = reinterpret_cast<RelayMediaFactory*>(object);
    if (self->context)
        g_main_context_unref(self->context);
    G_OBJECT_CLASS(relay_media_factory_parent_class)->finalize(object);
}

static void relay_media_factory_class_init(RelayMediaFactoryClass* klass)
{
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = RelayCreateElement;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->media_constructed = RelayMediaConstructed;
    G_OBJECT_CLASS(klass)->finalize = relay_media_factory_finalize;
}

static void relay_media_factory_init(RelayMediaFactory* self)
{
    self->sourceClient = -1;
    self->context = nullptr;
    self->unplayedViewerMs = DynamicRTSPServer::kUnplayedViewerMs;
}

static void relay_server_class_init(RelayServerClass* klass)
{
    GST_RTSP_SERVER_CLASS(klass)->create_client = RelayCreateClient;
}

static void relay_server_init(RelayServer* /*self*/) {}

static void relay_client_class_init(RelayClientClass* klass)
{
    GST_RTSP_CLIENT_CLASS(klass)->adjust_error_code = RelayAdjustErrorCode;
}

static void relay_client_init(RelayClient* /*self*/) {}

static void relay_thread_pool_class_init(RelayThreadPoolClass* klass)
{
    GST_RTSP_THREAD_POOL_CLASS(klass)->get_thread = RelayGetThread;
}

static void relay_thread_pool_init(RelayThreadPool* /*self*/) {}

// --- Viewers' RTSP sessions: a place each among the pool's, shared fairly by address, and an end
// with the viewer's connection, its unplayed time or its idle time-out.

/** What the relay's session pool keeps beside the library's sessions. */
struct ViewerSessions {
    std::shared_ptr<CFairShareCap> places = std::make_shared<CFairShareCap>(
        int(DynamicRTSPServer::kMaxViewerSessions), int(DynamicRTSPServer::kMaxViewerSessionsPerAddress),
        CFairShareCap::kNoUnsettledLimit, CFairShareCap::EndAmongEquals::Youngest);
    GMainContext* context = nullptr; // the relay's loop, where sessions ended for others are removed
    unsigned timeoutSeconds = DynamicRTSPServer::kSessionTimeoutSeconds;

    ~ViewerSessions()
    {
        if (context)
            g_main_context_unref(context);
    }
};

namespace {

// A viewer's session's place, gone with the session's removal from its pool.
constexpr const char* kSessionPlaceKey = "hallisto-session-place";
// The sessions a viewer's connection made, ended with the connection.
constexpr const char* kClientSessionsKey = "hallisto-client-sessions";

CLogRate g_sessionRefusalLog{CLogRate::kDefaultIntervalMs, 32};

/** A session's place, given back when the session leaves its pool. */
struct SessionPlace {
    std::shared_ptr<CFairShareCap> cap; // outlives the place
    std::mutex lock;
    CFairShareCap::CPlace place;

    void Release()
    {
        std::lock_guard guard(lock);
        place.Release();
    }
};

void DeleteSessionPlace(gpointer place)
{
    delete static_cast<SessionPlace*>(place);
}

SessionPlace* SessionPlaceOf(GstRTSPSession* session)
{
    return session ? static_cast<SessionPlace*>(g_object_get_data(G_OBJECT(session), kSessionPlaceKey)) : nullptr;
}

/** Weak references to a session and its pool, for an end that may come after either has gone. */
struct SessionRef {
    GWeakRef pool;
    GWeakRef session;

    SessionRef(GstRTSPSessionPool* sessionPool, GstRTSPSession* viewerSession)
    {
        g_weak_ref_init(&pool, sessionPool);
        g_weak_ref_init(&session, viewerSession);
    }
    ~SessionRef()
    {
        g_weak_ref_clear(&pool);
        g_weak_ref_clear(&session);
    }
    SessionRef(const SessionRef&) = delete;
    SessionRef& operator=(const SessionRef&) = delete;

    /** Removes the session from its pool, which ends its media and gives its place back. */
    void Remove()
    {
        auto* sessionPool = static_cast<GstRTSPSessionPool*>(g_weak_ref_get(&pool));
        auto* viewerSession = static_cast<GstRTSPSession*>(g_weak_ref_get(&session));
        if (sessionPool && viewerSession)
            gst_rtsp_session_pool_remove(sessionPool, viewerSession);
        if (viewerSession)
            g_object_unref(viewerSession);
        if (sessionPool)
            g_object_unref(sessionPool);
    }
};

gboolean RemoveSession(gpointer data)
{
    (*static_cast<std::shared_ptr<SessionRef>*>(data))->Remove();
    return G_SOURCE_REMOVE;
}

void DeleteSessionRef(gpointer data)
{
    delete static_cast<std::shared_ptr<SessionRef>*>(data);
}

/** Ends a session for another's: later on the relay's loop, as the pool's own expiry does. */
CFairShareCap::Evictor RemoverOf(GstRTSPSessionPool* pool, GstRTSPSession* session, GMainContext* context)
{
    auto ref = std::make_shared<SessionRef>(pool, session);
    return [ref, context] {
        GSource* idle = g_idle_source_new();
        g_source_set_callback(idle, RemoveSession, new std::shared_ptr<SessionRef>(ref), DeleteSessionRef);
        g_source_attach(idle, context);
        g_source_unref(idle);
    };
}

/** The sessions one viewer's connection made; they end with it. */
struct ClientSessions {
    std::mutex lock;
    std::vector<std::unique_ptr<SessionRef>> sessions;

    ~ClientSessions()
    {
        for (const auto& session : sessions)
            session->Remove();
    }
    void Add(GstRTSPSessionPool* pool, GstRTSPSession* session)
    {
        std::lock_guard guard(lock);
        // Those ended meanwhile (TEARDOWN, time-out) go, so that a long connection holds few.
        std::erase_if(sessions, [](const std::unique_ptr<SessionRef>& ref) {
            GObject* alive = static_cast<GObject*>(g_weak_ref_get(&ref->session));
            if (alive)
                g_object_unref(alive);
            return alive == nullptr;
        });
        sessions.push_back(std::make_unique<SessionRef>(pool, session));
    }
};

void DeleteClientSessions(gpointer sessions)
{
    delete static_cast<ClientSessions*>(sessions);
}

void OwnSession(GstRTSPClient* client, GstRTSPSessionPool* pool, GstRTSPSession* session)
{
    auto* owned = static_cast<ClientSessions*>(g_object_get_data(G_OBJECT(client), kClientSessionsKey));
    if (!owned) {
        owned = new ClientSessions;
        g_object_set_data_full(G_OBJECT(client), kClientSessionsKey, owned, DeleteClientSessions);
    }
    owned->Add(pool, session);
}

/** The connection ended (or never served): its sessions end now, not at their time-out. */
void OnClientClosed(GstRTSPClient* client, gpointer /*data*/)
{
    g_object_set_data(G_OBJECT(client), kClientSessionsKey, nullptr);
    g_object_set_data(G_OBJECT(client), kWaitKey, nullptr);
}

void RefuseSession(const CFairShareCap& places, const std::string& address)
{
    uint32_t heldBack = 0;
    if (!g_sessionRefusalLog.Allow(heldBack))
        return;
    if (places.GetInUse(address) >= int(DynamicRTSPServer::kMaxViewerSessionsPerAddress))
        DebugPrint("***ERROR*** RTSP session for %s refused: %u sessions from that address already ... %u more refused since the "
                   "last such line",
                   PeerTextForLog(address, 64), DynamicRTSPServer::kMaxViewerSessionsPerAddress, heldBack);
    else
        DebugPrint("***ERROR*** RTSP session for %s refused: %u sessions already ... %u more refused since the last such line",
                   PeerTextForLog(address, 64), DynamicRTSPServer::kMaxViewerSessions, heldBack);
}

/**
 * A viewer's SETUP makes a session (under the pool's lock): it takes a place for the viewer's
 * address, or none is made and the viewer is answered 503.
 */
GstRTSPSession* RelayCreateSession(GstRTSPSessionPool* pool, const gchar* id)
{
    GstRTSPSession* session = GST_RTSP_SESSION_POOL_CLASS(relay_session_pool_parent_class)->create_session(pool, id);
    ViewerSessions* viewers = reinterpret_cast<RelaySessionPool*>(pool)->viewers;
    if (!session || !viewers)
        return session;
    GstRTSPContext* context = gst_rtsp_context_get_current();
    GstRTSPClient* client = context ? context->client : nullptr;
    const std::string address = PeerAddressOf(client);
    auto* place = new SessionPlace{viewers->places, {}, {}};
    place->place = viewers->places->Take(address, RemoverOf(pool, session, viewers->context));
    if (!place->place) {
        RefuseSession(*viewers->places, address);
        delete place;
        g_object_unref(session);
        return nullptr;
    }
    gst_rtsp_session_set_timeout(session, viewers->timeoutSeconds);
    g_object_set_data_full(G_OBJECT(session), kSessionPlaceKey, place, DeleteSessionPlace);
    if (client)
        OwnSession(client, pool, session);
    return session;
}

/** Removed from the pool (ended, expired, or its connection gone): its place is given back. */
void RelaySessionRemoved(GstRTSPSessionPool* /*pool*/, GstRTSPSession* session)
{
    if (SessionPlace* place = SessionPlaceOf(session))
        place->Release();
}

/** The pool's watch found sessions past their time-out: they go, and the watch stays. */
gboolean CleanUpSessions(GstRTSPSessionPool* pool, gpointer /*data*/)
{
    gst_rtsp_session_pool_cleanup(pool);
    return G_SOURCE_CONTINUE;
}

} // namespace

static void relay_session_pool_finalize(GObject* object)
{
    auto* self = reinterpret_cast<RelaySessionPool*>(object);
    delete self->viewers;
    self->viewers = nullptr;
    G_OBJECT_CLASS(relay_session_pool_parent_class)->finalize(object);
}

static void relay_session_pool_class_init(RelaySessionPoolClass* klass)
{
    GST_RTSP_SESSION_POOL_CLASS(klass)->create_session = RelayCreateSession;
    GST_RTSP_SESSION_POOL_CLASS(klass)->session_removed = RelaySessionRemoved;
    G_OBJECT_CLASS(klass)->finalize = relay_session_pool_finalize;
}

static void relay_session_pool_init(RelaySessionPool* self)
{
    self->viewers = new ViewerSessions;
}

// --- The server.

namespace {

/**
 * The stream sessions mounted, by session path, each with the count of its viewers' media; a
 * session whose count is 0 for the reclamation time is removed. Shared with the callbacks of the
 * factories and media, which may outlive the server.
 */
struct MountTable {
    struct Entry {
        std::string name;  // as first requested, for the log
        int media = 0;
        GSource* reclaim = nullptr;
    };

    std::mutex lock;
    GMainContext* context = nullptr;
    GstRTSPMountPoints* mounts = nullptr;  // null once the server has stopped
    unsigned reclaimSeconds = DynamicRTSPServer::kSessionTimeoutSeconds;
    unsigned unplayedViewerMs = DynamicRTSPServer::kUnplayedViewerMs;
    std::map<std::string, Entry> entries;
};

/** What a factory's, a media's or a reclamation's callback knows: the table and the session path. */
struct MountUse {
    std::weak_ptr<MountTable> table;
    std::string path;
};

void DeleteMountUse(gpointer data)
{
    delete static_cast<MountUse*>(data);
}

void DeleteMountUseClosure(gpointer data, GClosure*)
{
    DeleteMountUse(data);
}

void CancelReclaim(MountTable::Entry& entry)
{
    if (!entry.reclaim)
        return;
    g_source_destroy(entry.reclaim);
    g_source_unref(entry.reclaim);
    entry.reclaim = nullptr;
}

gboolean OnReclaim(gpointer data)
{
    const MountUse& use = *static_cast<MountUse*>(data);
    const std::shared_ptr<MountTable> table = use.table.lock();
    if (!table)
        return G_SOURCE_REMOVE;
    std::lock_guard lock(table->lock);
    const auto found = table->entries.find(use.path);
    // A viewer that came meanwhile cancelled this reclamation (and maybe armed a new one).
    if (found == table->entries.end() || found->second.reclaim != g_main_current_source())
        return G_SOURCE_REMOVE;
    g_source_unref(found->second.reclaim);
    found->second.reclaim = nullptr;
    if (found->second.media > 0)
        return G_SOURCE_REMOVE;
    if (table->mounts)
        gst_rtsp_mount_points_remove_factory(table->mounts, use.path.c_str());
    DebugPrint("removeServerMediaSesstion ... %s", found->second.name);
    table->entries.erase(found);
    return G_SOURCE_REMOVE;
}

/** Under the table's lock: the session goes after the reclamation time unless a viewer comes. */
void ArmReclaim(const std::shared_ptr<MountTable>& table, const std::string& path, MountTable::Entry& entry)
{
    CancelReclaim(entry);
    if (!table->mounts || !table->context)
        return;
    entry.reclaim = g_timeout_source_new_seconds(table->reclaimSeconds);
    g_source_set_callback(entry.reclaim, OnReclaim, new MountUse{table, path}, DeleteMountUse);
    g_source_attach(entry.reclaim, table->context);
}

void OnMediaGone(gpointer data, GObject* /*media*/)
{
    const std::unique_ptr<MountUse> use(static_cast<MountUse*>(data));
    const std::shared_ptr<MountTable> table = use->table.lock();
    if (!table)
        return;
    std::lock_guard lock(table->lock);
    const auto found = table->entries.find(use->path);
    if (found != table->entries.end() && --found->second.media == 0)
        ArmReclaim(table, use->path, found->second);
}

/** A viewer's media made by a session's factory: counted until it is finalized. */
void OnMediaConstructed(GstRTSPMediaFactory* /*factory*/, GstRTSPMedia* media, gpointer data)
{
    const MountUse& use = *static_cast<MountUse*>(data);
    const std::shared_ptr<MountTable> table = use.table.lock();
    if (!table)
        return;
    std::lock_guard lock(table->lock);
    const auto found = table->entries.find(use.path);
    if (found == table->entries.end())
        return;
    ++found->second.media;
    CancelReclaim(found->second);
    g_object_weak_ref(G_OBJECT(media), OnMediaGone, new MountUse(use));
}

} // namespace

struct DynamicRTSPServer::Impl {
    GMainContext* context = nullptr;
    RelayMountPoints* mounts = nullptr;
    GstRTSPAddressPool* addressPool = nullptr;
    GstRTSPSessionPool* sessionPool = nullptr;
    GstRTSPThreadPool* threadPool = nullptr;
    std::vector<GstRTSPServer*> servers;
    std::vector<GSource*> sources;
    std::shared_ptr<MountTable> table = std::make_shared<MountTable>();
    // Anyone who reaches the port causes these lines: a burst, then one every 10 s.
    CLogRate refusalLog{CLogRate::kDefaultIntervalMs, 32};
    CLogRate sessionLog{CLogRate::kDefaultIntervalMs, 32};

    bool Listen(uint16_t port);
};

namespace {

// Refusals of every server of the process (a request the library cannot parse reaches no owner).
CLogRate g_answerLog{CLogRate::kDefaultIntervalMs, 32};

/** The connection has sent a whole request (or been answered): it no longer holds a place among the unserved. */
void MarkServed(GstRTSPClient* client)
{
    if (g_object_get_data(G_OBJECT(client), kUnservedPlaceKey))
        g_object_set_data(G_OBJECT(client), kUnservedPlaceKey, nullptr);
}

GstRTSPStatusCode OnRequest(GstRTSPClient* client, GstRTSPContext* /*context*/, gpointer /*data*/)
{
    MarkServed(client);
    return GST_RTSP_STS_OK;
}

// A request whose CSeq is not a number, or whose standard header fields together exceed
// kMaxHeaderBytes, is refused before it is served: the RTSP library would take a bad CSeq, and it
// cuts a line at 4 KiB and serves what is left. OPTIONS cannot be refused this way: the library's
// refusal of it corrupts its memory.
constexpr size_t kMaxHeaderBytes = 4000;

GstRTSPStatusCode CheckRequest(GstRTSPClient* client, GstRTSPContext* context, gpointer /*data*/)
{
    MarkServed(client);
    GstRTSPMessage* request = context ? context->request : nullptr;
    if (!request)
        return GST_RTSP_STS_OK;
    gchar* cseq = nullptr;
    if (gst_rtsp_message_get_header(request, GST_RTSP_HDR_CSEQ, &cseq, 0) != GST_RTSP_OK || !cseq || !*cseq ||
        std::strspn(cseq, "0123456789") != std::strlen(cseq) || std::strlen(cseq) > 9)
        return GST_RTSP_STS_BAD_REQUEST;
    size_t bytes = 0;
    for (int field = GST_RTSP_HDR_INVALID + 1; field < GST_RTSP_HDR_LAST; ++field) {
        gchar* value = nullptr;
        for (gint index = 0;
             gst_rtsp_message_get_header(request, GstRTSPHeaderField(field), &value, index) == GST_RTSP_OK && value;
             ++index) {
            bytes += std::strlen(value);
            if (bytes > kMaxHeaderBytes)
                return GST_RTSP_STS_BAD_REQUEST;
        }
    }
    return GST_RTSP_STS_OK;
}

// Every refusal the server answers, its own and the RTSP library's (a request it cannot parse, a
// bad CSeq, an oversized header), is logged with the peer's address.
void OnSendMessage(GstRTSPClient* client, GstRTSPContext* /*context*/, GstRTSPMessage* message, gpointer /*data*/)
{
    // Answered: the connection has been served.
    MarkServed(client);
    if (!message || gst_rtsp_message_get_type(message) != GST_RTSP_MESSAGE_RESPONSE)
        return;
    // Answered: a request that waited for its source waits no more.
    g_object_set_data(G_OBJECT(client), kWaitKey, nullptr);
    GstRTSPStatusCode code = GST_RTSP_STS_OK;
    const gchar* reason = nullptr;
    if (gst_rtsp_message_parse_response(message, &code, &reason, nullptr) != GST_RTSP_OK || code < 400)
        return;
    uint32_t heldBack = 0;
    if (!g_answerLog.Allow(heldBack))
        return;
    if (heldBack)
        DebugPrint("***ERROR*** %u more refused RTSP requests not logged", heldBack);
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    const gchar* peer = connection ? gst_rtsp_connection_get_ip(connection) : nullptr;
    DebugPrint("***ERROR*** RTSP request from %s answered %d %s", peer ? peer : "?", int(code), reason ? reason : "");
}

/** A viewer's media played: its place no longer needs to be ended for want of playing. */
void OnPlayed(GstRTSPClient* /*client*/, GstRTSPContext* context, gpointer /*data*/)
{
    GstElement* element = context && context->media ? gst_rtsp_media_get_element(context->media) : nullptr;
    if (!element)
        return;
    if (auto* place = static_cast<std::shared_ptr<ViewerPlace>*>(g_object_get_data(G_OBJECT(element), kViewerPlaceKey)))
        (*place)->played.store(true, std::memory_order_release);
    gst_object_unref(element);
}

/**
 * The relay's RTSP connections, a pool of peers without login: each holds its share of the
 * connection budget under "pool:rtsp", which no newcomer of another kind ends; a full pool makes
 * room by ending the oldest connection of the address holding most (its own at its address's cap).
 * Never destroyed, as the connection budget.
 */
CFairShareCap& GetRtspConnectionPool()
{
    static CFairShareCap& pool =
        *new CFairShareCap(int(DynamicRTSPServer::kMaxRtspConnections), DynamicRTSPServer::kRtspConnectionsPerAddress,
                           CFairShareCap::kNoUnsettledLimit, CFairShareCap::EndAmongEquals::Youngest);
    return pool;
}

/**
 * The pool's connections that have not yet sent a whole request, of every running server; a
 * newcomer ends one of the address that had most of its own ended lately, then of the address
 * holding most, the oldest: strangers who reconnect whenever ended go before a viewer whose
 * request is still on its way. Never destroyed, as the pool.
 */
CFairShareCap& GetUnservedRtspConnections()
{
    static CFairShareCap& unserved =
        *new CFairShareCap(DynamicRTSPServer::kMaxUnservedRtspConnections, DynamicRTSPServer::kUnservedRtspConnectionsPerAddress,
                           CFairShareCap::kNoUnsettledLimit, CFairShareCap::EndAmongEquals::Oldest,
                           CFairShareCap::Churners::EndedFirst);
    return unserved;
}

/** The pool's size now: its most, and never more than its share of the budget. */
int RtspPoolTotal()
{
    return std::max(1, std::min(int(DynamicRTSPServer::kMaxRtspConnections),
                                GetConnectionBudget().GetTotal() * DynamicRTSPServer::kRtspBudgetPercent / 100));
}

// The session pools of the running servers, for their count.
std::mutex g_runningPoolsLock;
std::vector<GstRTSPSessionPool*> g_runningPools;

// Connections refused for the connection budget.
CLogRate g_refusedConnectionLog;

void LogRefusedConnection(const std::string& address, bool unserved)
{
    uint32_t heldBack = 0;
    if (!g_refusedConnectionLog.Allow(heldBack))
        return;
    if (unserved)
        DebugPrint("***ERROR*** RTSP connection from %s refused: %d connections have not sent a request (at most %d from one "
                   "address) ... %u more refused since the last such line",
                   PeerTextForLog(address, 64), GetUnservedRtspConnections().GetInUse(),
                   DynamicRTSPServer::kUnservedRtspConnectionsPerAddress, heldBack);
    else
        DebugPrint("***ERROR*** RTSP connection from %s refused: %d connections open in all, %d of them RTSP (at most %d "
                   "from one address) ... %u more refused since the last such line",
                   PeerTextForLog(address, 64), GetConnectionBudget().GetInUse(), GetRtspConnectionPool().GetInUse(),
                   DynamicRTSPServer::kRtspConnectionsPerAddress, heldBack);
}

void OnClientConnected(GstRTSPServer* /*server*/, GstRTSPClient* client, gpointer /*data*/)
{
    const std::string address = PeerAddressOf(client);
    CFairShareCap& pool = GetRtspConnectionPool();
    const int poolTotal = RtspPoolTotal();
    pool.SetTotal(poolTotal);
    auto ticket = std::make_shared<CConnectionBudget::CTicket>();
    // A connection ended for a newcomer of the pool leaves it at once, so that the newcomer settles.
    std::weak_ptr<CConnectionBudget::CTicket> weakTicket = ticket;
    CFairShareCap::Evictor close = ShutterOf(client);
    const CFairShareCap::Evictor end = [weakTicket, close] {
        if (const auto held = weakTicket.lock())
            held->Unsettle();
        close();
    };
    // Until it has sent a whole request, the connection also holds a place among the unserved,
    // taken first: a stranger refused there takes nothing of the pool.
    CFairShareCap::CPlace unserved = GetUnservedRtspConnections().Take(address, end);
    CFairShareCap::CPlace place = unserved ? pool.Take(address, end) : CFairShareCap::CPlace();
    if (place)
        *ticket = GetConnectionBudget().Take(ConnectionKind::Rtsp, address, DynamicRTSPServer::kRtspConnectionsPerAddress,
                                             close);
    if (!*ticket) {
        LogRefusedConnection(address, !unserved);
        // Not given its thread yet: closed on its loop once it is.
        close();
        return;
    }
    ticket->Settle(CCredentialKey::Pool("rtsp"), poolTotal);
    g_object_set_data_full(G_OBJECT(client), kTicketKey, new std::shared_ptr<CConnectionBudget::CTicket>(std::move(ticket)),
                           DeleteTicket);
    g_object_set_data_full(G_OBJECT(client), kPoolPlaceKey, new CFairShareCap::CPlace(std::move(place)), DeletePoolPlace);
    g_object_set_data_full(G_OBJECT(client), kUnservedPlaceKey, new CFairShareCap::CPlace(std::move(unserved)), DeletePoolPlace);
    for (const char* signal : {"pre-describe-request", "pre-setup-request", "pre-play-request",
                               "pre-pause-request", "pre-teardown-request", "pre-set-parameter-request",
                               "pre-get-parameter-request", "pre-announce-request", "pre-record-request"})
        g_signal_connect(client, signal, G_CALLBACK(CheckRequest), nullptr);
    g_signal_connect(client, "pre-options-request", G_CALLBACK(OnRequest), nullptr);
    g_signal_connect(client, "closed", G_CALLBACK(OnClientClosed), nullptr);
    g_signal_connect(client, "play-request", G_CALLBACK(OnPlayed), nullptr);
    g_signal_connect(client, "send-message", G_CALLBACK(OnSendMessage), nullptr);
}

/**
 * The RTSP library reports every media the relay declines (its source offline, its viewers' places
 * taken) on the standard error, once a request: the relay answers and logs those itself, held
 * back, so only the library's other messages pass.
 */
void OnLibraryMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data)
{
    if (message && std::strcmp(message, "could not create element") == 0)
        return;
    g_log_default_handler(domain, level, message, data);
}

/**
 * At the stop, every connection is ended as an evicted one is: on the loop that serves it. Closed
 * here, on the relay's own thread, the library would free its streams while that loop reads them.
 */
GstRTSPFilterResult EndEveryClient(GstRTSPServer*, GstRTSPClient* client, gpointer)
{
    auto* end = static_cast<std::shared_ptr<ConnectionEnd>*>(g_object_get_data(G_OBJECT(client), kEndKey));
    if (!end)
        return GST_RTSP_FILTER_REMOVE;
    (*end)->End();
    return GST_RTSP_FILTER_KEEP;
}

} // namespace

bool DynamicRTSPServer::Impl::Listen(uint16_t port)
{
    auto* server = GST_RTSP_SERVER(g_object_new(relay_server_get_type(), nullptr));
    const std::string service = std::to_string(port);
    gst_rtsp_server_set_service(server, service.c_str());
    gst_rtsp_server_set_backlog(server, kAcceptBacklog);
    gst_rtsp_server_set_mount_points(server, GST_RTSP_MOUNT_POINTS(mounts));
    gst_rtsp_server_set_session_pool(server, sessionPool);
    gst_rtsp_server_set_thread_pool(server, threadPool);
    g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), nullptr);
    // The library reads the error it sets when the port cannot be had: without one it crashes.
    GError* error = nullptr;
    GSource* source = gst_rtsp_server_create_source(server, nullptr, &error);
    if (!source) {
        DebugPrint("***ERROR*** RTSP port %u cannot be opened: %s", unsigned(port), error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(server);
        return false;
    }
    g_source_attach(source, context);
    servers.push_back(server);
    sources.push_back(source);
    return true;
}

DynamicRTSPServer::DynamicRTSPServer() : m_impl(std::make_unique<Impl>()) {}

DynamicRTSPServer::~DynamicRTSPServer()
{
    Stop();
}

bool DynamicRTSPServer::Start(void* mainContext, uint16_t port, unsigned reclaimSeconds, unsigned unplayedViewerMs)
{
    Impl& impl = *m_impl;
    static std::once_flag libraryMessages;
    std::call_once(libraryMessages, [] { g_log_set_handler("GStreamer-RTSP-Server", G_LOG_LEVEL_CRITICAL, OnLibraryMessage, nullptr); });
    impl.context = static_cast<GMainContext*>(mainContext);
    impl.mounts = static_cast<RelayMountPoints*>(g_object_new(relay_mount_points_get_type(), nullptr));
    impl.mounts->owner = this;
    {
        std::lock_guard lock(impl.table->lock);
        impl.table->context = impl.context;
        impl.table->mounts = GST_RTSP_MOUNT_POINTS(impl.mounts);
        impl.table->reclaimSeconds = reclaimSeconds;
        impl.table->unplayedViewerMs = unplayedViewerMs;
    }
    impl.addressPool = gst_rtsp_address_pool_new();
    gst_rtsp_address_pool_add_range(impl.addressPool, GST_RTSP_ADDRESS_POOL_ANY_IPV4, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                    kFirstServerRtpPort, kLastServerRtpPort, 0);
    auto* sessionPool = static_cast<RelaySessionPool*>(g_object_new(relay_session_pool_get_type(), nullptr));
    sessionPool->viewers->context = g_main_context_ref(impl.context);
    sessionPool->viewers->timeoutSeconds = reclaimSeconds;
    impl.sessionPool = GST_RTSP_SESSION_POOL(sessionPool);
    // The fair share bounds the sessions held; beyond it are only those ended for others whose
    // removal the relay's loop has not yet run.
    gst_rtsp_session_pool_set_max_sessions(impl.sessionPool, 2 * kMaxViewerSessions);
    {
        std::lock_guard lock(g_runningPoolsLock);
        g_runningPools.push_back(impl.sessionPool);
    }
    impl.threadPool = GST_RTSP_THREAD_POOL(g_object_new(relay_thread_pool_get_type(), nullptr));
    gst_rtsp_thread_pool_set_max_threads(impl.threadPool, kServerThreads);
    if (!impl.Listen(port))
        return false;
    // Sessions idle for their time-out are removed on the relay's loop, which the pool's watch
    // wakes when the next one is due.
    GSource* reclaim = gst_rtsp_session_pool_create_watch(impl.sessionPool);
    g_source_set_callback(reclaim, G_SOURCE_FUNC(CleanUpSessions), nullptr, nullptr);
    g_source_attach(reclaim, impl.context);
    impl.sources.push_back(reclaim);
    return true;
}

bool DynamicRTSPServer::AddTunnelPort(uint16_t port)
{
    return m_impl->context && m_impl->Listen(port);
}

void DynamicRTSPServer::Stop()
{
    Impl& impl = *m_impl;
    {
        std::lock_guard lock(impl.table->lock);
        for (auto& [path, entry] : impl.table->entries)
            CancelReclaim(entry);
        impl.table->entries.clear();
        impl.table->mounts = nullptr;
        impl.table->context = nullptr;
    }
    for (GSource* source : impl.sources) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    impl.sources.clear();
    for (GstRTSPServer* server : impl.servers) {
        gst_rtsp_server_client_filter(server, EndEveryClient, nullptr);
        g_object_unref(server);
    }
    impl.servers.clear();
    if (impl.mounts) {
        impl.mounts->owner = nullptr;
        g_object_unref(impl.mounts);
        impl.mounts = nullptr;
    }
    if (impl.addressPool)
        g_object_unref(impl.addressPool);
    impl.addressPool = nullptr;
    if (impl.sessionPool) {
        {
            std::lock_guard lock(g_runningPoolsLock);
            std::erase(g_runningPools, impl.sessionPool);
        }
        g_object_unref(impl.sessionPool);
    }
    impl.sessionPool = nullptr;
    if (impl.threadPool)
        g_object_unref(impl.threadPool);
    impl.threadPool = nullptr;
}

bool DynamicRTSPServer::LookupServerMediaSession(const std::string& path)
{
    // The session is named by the path's first part; what follows names a stream inside it.
    const std::string first = path.substr(0, path.find('/', path.find_first_not_of('/')));
    const std::string sessionPath = SessionPathOf(first);
    const std::string name = NameOfPath(first);
    const StreamName read = ReadStreamName(name);
    Impl& impl = *m_impl;
    if (read.kind == StreamName::OTHER)
        return true;
    if (read.kind != StreamName::SOURCE) {
        uint32_t heldBack = 0;
        if (impl.refusalLog.Allow(heldBack)) {
            if (read.kind == StreamName::INVALID)
                DebugPrint("***ERROR*** Request for Media Stream from '%s' invalid", PeerTextForLog(name, 100));
            else
                DebugPrint("***ERROR*** Request for Media Stream from '%s' refused: client index out of range",
                           PeerTextForLog(name, 100));
        }
        return false;
    }

    const std::shared_ptr<MountTable>& table = impl.table;
    std::lock_guard lock(table->lock);
    if (table->entries.count(sessionPath))
        return true;
    // Only a source that the relay knows gets a session.
    if (!FindVideoSourceRecord(read.sourceClient) || !table->mounts)
        return false;
    auto* factory = static_cast<RelayMediaFactory*>(g_object_new(relay_media_factory_get_type(), nullptr));
    factory->sourceClient = read.sourceClient;
    factory->context = table->context ? g_main_context_ref(table->context) : nullptr;
    factory->unplayedViewerMs = table->unplayedViewerMs;
    GstRTSPMediaFactory* base = GST_RTSP_MEDIA_FACTORY(factory);
    gst_rtsp_media_factory_set_shared(base, FALSE);
    gst_rtsp_media_factory_set_address_pool(base, impl.addressPool);
    gst_rtsp_media_factory_set_latency(base, 0);
    g_signal_connect_data(factory, "media-constructed", G_CALLBACK(OnMediaConstructed),
                          new MountUse{table, sessionPath}, DeleteMountUseClosure, GConnectFlags(0));
    gst_rtsp_mount_points_add_factory(table->mounts, sessionPath.c_str(), base);
    MountTable::Entry& entry = table->entries[sessionPath];
    entry.name = PeerTextForLog(name, 100);
    // A session that no viewer takes goes like one that its last viewer left.
    ArmReclaim(table, sessionPath, entry);
    uint32_t heldBack = 0;
    if (impl.sessionLog.Allow(heldBack)) {
        DebugPrint("addServerMediaSesstion ... %s", entry.name);
        WriteLogLine("[%s] Requesting Media Stream from '%s'", ClientLabelName(read.requestingClient),
                     ClientLabelName(read.sourceClient));
    }
    return true;
}

size_t DynamicRTSPServer::CountViewerSessions()
{
    std::lock_guard lock(g_runningPoolsLock);
    size_t sessions = 0;
    for (GstRTSPSessionPool* pool : g_runningPools)
        sessions += gst_rtsp_session_pool_get_n_sessions(pool);
    return sessions;
}

int DynamicRTSPServer::CountWaitingRequests()
{
    return GetWaitingRequests().GetInUse();
}

size_t DynamicRTSPServer::SessionCount() const
{
    std::lock_guard lock(m_impl->table->lock);
    return m_impl->table->entries.size();
}
