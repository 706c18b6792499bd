#include "hallisto/media/video/streamqueuesource.h"

#include "common/debuglog.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>

void CViewerQueues::TakeAway()
{
    std::lock_guard lock(m_lock);
    m_takenAway = true;
    for (CStreamQueueSource* source : m_sources)
        source->m_stream.UnregisterQueue(source);
}

void CViewerQueues::Remove(CStreamQueueSource* source)
{
    std::lock_guard lock(m_lock);
    m_sources.erase(std::remove(m_sources.begin(), m_sources.end(), source), m_sources.end());
}

CStreamQueueSource* CStreamQueueSource::Attach(CMediaStreamBuffer& stream, void* appsrc, std::shared_ptr<CViewerQueues> viewer)
{
    auto* source = new CStreamQueueSource(stream, appsrc, viewer);
    // Registered under the viewer's lock, so that an eviction under way takes this queue too.
    bool registered = false;
    if (viewer) {
        std::lock_guard lock(viewer->m_lock);
        registered = !viewer->m_takenAway && stream.RegisterQueue(source);
        if (registered)
            viewer->m_sources.push_back(source);
    } else {
        registered = stream.RegisterQueue(source);
    }
    if (!registered) {
        delete source;
        return nullptr;
    }
    DebugPrint("CStreamQueueSource::CStreamQueueSource():  Registered %s Stream Queue", stream.GetKindName());
    // Once playing, each frame goes on into the element's own bounded queue at once, so that a
    // viewer that stops reading (paused, slow) holds none of the pool's buffers: it loses its own
    // oldest frames instead.
    const bool video = stream.GetKind() == CMediaStreamBuffer::VIDEO;
    g_object_set(appsrc, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, "max-buffers",
                 guint64(video ? kVideoQueueSlots : kAudioQueueSlots), "max-bytes",
                 guint64(video ? kVideoElementBytes : kAudioElementBytes), nullptr);
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = reinterpret_cast<void (*)(GstAppSrc*, guint, gpointer)>(&CStreamQueueSource::NeedData);
    gst_app_src_set_callbacks(GST_APP_SRC(appsrc), &callbacks, source, nullptr);
    // Dispose comes after the media has set its pipeline to NULL, so that no frame is sent any more.
    g_object_weak_ref(G_OBJECT(appsrc), reinterpret_cast<GWeakNotify>(&CStreamQueueSource::ElementGone), source);
    return source;
}

CStreamQueueSource::CStreamQueueSource(CMediaStreamBuffer& stream, void* appsrc, std::shared_ptr<CViewerQueues> viewer)
    : m_stream(stream), m_appsrc(appsrc), m_viewer(std::move(viewer)),
      m_queue(stream.GetKind() == CMediaStreamBuffer::VIDEO ? kVideoQueueSlots : kAudioQueueSlots)
{
    m_queue.SetName(stream.GetKind() == CMediaStreamBuffer::VIDEO ? "RTSP Video Viewer" : "RTSP Audio Viewer");
    m_queue.Enable();
}

CStreamQueueSource::~CStreamQueueSource()
{
    m_queue.Disable();
    std::lock_guard lock(m_readLock);
    while (BufferRecord* buffer = m_queue.TakeBuffer())
        ReturnBuffer(*buffer);
}

void CStreamQueueSource::ElementGone(void* self, void* /*element*/)
{
    auto* source = static_cast<CStreamQueueSource*>(self);
    if (source->m_viewer)
        source->m_viewer->Remove(source);
    // Waits for a frame being stored, so that nothing is queued to the source after this.
    source->m_stream.UnregisterQueue(source);
    DebugPrint("CStreamQueueSource::CStreamQueueSource():  Unregistering %s Stream Queue", source->m_stream.GetKindName());
    delete source;
}

void CStreamQueueSource::NeedData(void* /*appsrc*/, unsigned /*length*/, void* self)
{
    auto* source = static_cast<CStreamQueueSource*>(self);
    source->m_playing.store(true, std::memory_order_release);
    if (source->Deliver() > 0)
        return;
    // The element asks again after a flush (the viewer's PLAY), which drops an end of stream
    // given to it before: it is given again.
    std::lock_guard lock(source->m_readLock);
    if (source->m_closed)
        gst_app_src_end_of_stream(GST_APP_SRC(source->m_appsrc));
}

void CStreamQueueSource::OnQueued()
{
    if (m_playing.load(std::memory_order_acquire))
        Deliver();
    else if (m_queue.CountQueued() > kMaxUnreadFrames)
        DropUnread();
}

void CStreamQueueSource::DropUnread()
{
    std::lock_guard lock(m_readLock);
    while (m_queue.CountQueued() > kMaxUnreadFrames) {
        BufferRecord* buffer = m_queue.TakeBuffer();
        if (!buffer)
            break;
        if (buffer->length == 0 && !m_closed) {
            // The end of the stream is not lost with the frames before it.
            DebugPrint("CStreamQueueSource::doGetNextFrame: %s, Stream Closed!!!", m_stream.GetKindName());
            gst_app_src_end_of_stream(GST_APP_SRC(m_appsrc));
            m_closed = true;
        }
        ReturnBuffer(*buffer);
    }
}

int CStreamQueueSource::Deliver()
{
    std::lock_guard lock(m_readLock);
    int sent = 0;
    while (BufferRecord* buffer = m_queue.TakeBuffer()) {
        if (m_closed) {
            ReturnBuffer(*buffer);
            continue;
        }
        if (buffer->length == 0) {
            DebugPrint("CStreamQueueSource::doGetNextFrame: %s, Stream Closed!!!", m_stream.GetKindName());
            ReturnBuffer(*buffer);
            gst_app_src_end_of_stream(GST_APP_SRC(m_appsrc));
            m_closed = true;
            ++sent;
            continue;
        }
        GstBuffer* frame = gst_buffer_new_memdup(buffer->data, gsize(buffer->length));
        ReturnBuffer(*buffer);
        gst_app_src_push_buffer(GST_APP_SRC(m_appsrc), frame);
        ++sent;
    }
    return sent;
}
