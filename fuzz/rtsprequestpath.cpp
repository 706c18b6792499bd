// Feeds arbitrary bytes to the RTSP relay's reading of a request's URL, as a viewer's DESCRIBE,
// SETUP or PLAY names it: the URL parsed by the RTSP library, then its path read as a stream
// name and turned into the path of the session that serves it. Findings: a crash, a sanitizer
// report, or a session path that does not serve itself (reading it again must give it back),
// which would let two names of one source make two sessions.

#include "hallisto/media/video/dynamicrtspserver.h"

#include <gst/rtsp/gstrtspurl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void CheckPath(const std::string& path)
{
    const std::string served = SessionPathOf(path);
    if (served.empty() || served == path)
        return;
    if (SessionPathOf(served) != served) {
        std::fprintf(stderr, "session path \"%s\" of \"%s\" reads as \"%s\"\n", served.c_str(), path.c_str(),
                     SessionPathOf(served).c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ReadStreamName(text);
    CheckPath(text);
    if (text.find('\0') != std::string::npos)
        return 0;
    GstRTSPUrl* url = nullptr;
    if (gst_rtsp_url_parse(("rtsp://10.200.0.1:8554/" + text).c_str(), &url) == GST_RTSP_OK && url) {
        if (url->abspath)
            CheckPath(url->abspath);
        gst_rtsp_url_free(url);
    }
    return 0;
}
