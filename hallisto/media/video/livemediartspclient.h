#pragma once
// The pull of one RTSP video source: an RTSP client that sets up every stream the source
// describes, depayloads each into the source's stream record, where the viewers' queues take
// the frames, and watches whether anyone still views it. All of it is driven from the relay's
// loop, one turn at a time; the frames arrive on the pull's own streaming threads.

#include <cstdint>
#include <memory>
#include <string>

struct VideoSourceRecord;

class LiveMediaRtspClient {
public:
    static constexpr const char* kApplicationName = "Glissard.exe";

    explicit LiveMediaRtspClient(VideoSourceRecord& record);
    ~LiveMediaRtspClient();
    LiveMediaRtspClient(const LiveMediaRtspClient&) = delete;
    LiveMediaRtspClient& operator=(const LiveMediaRtspClient&) = delete;

    /**
     * Asks the source for its description and sets its streams up (the record goes to state 2).
     * A tunnel port other than 0 reaches it through RTSP over HTTP on that port. False when no
     * client could be made (state 4).
     */
    bool Connect(const std::string& url, uint16_t tunnelPort);
    /** One turn of the relay's loop; false once the pull has shut down (state 4). */
    bool Turn();
    /** Ends the pull: its streams close, the source gets its TEARDOWN, the record goes to state 4. */
    void ShutDown();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
