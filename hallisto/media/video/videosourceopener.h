#pragma once
// The relay's opening of its RTSP video sources: every 2 s it goes over the configured RTSP video
// source labels and moves each source's pull along its states (idle, reconnect pending,
// connecting, streaming, ended), pulling a source when it has a URI, again while it is viewed,
// and keeping its client's online flag with the pull.

#include <cstdint>
#include <string>

class CConfigurationData;
struct VideoSourceRecord;

/** What the opener does outside a source's record: its pull and its client's online flag. */
class IVideoSourcePulls {
public:
    virtual ~IVideoSourcePulls() = default;
    /** Starts pulling the source; the record goes to state 2, or to 4 when no pull could be made. */
    virtual void Connect(int client, VideoSourceRecord& record, const std::string& url, uint16_t tunnelPort) = 0;
    /** Ends the source's pull at once, if it has one. */
    virtual void Drop(int client) = 0;
    virtual void SetOnline(int client, bool online) = 0;
};

class CVideoSourceOpener {
public:
    static constexpr uint32_t kOpenSourcesMs = 2000;
    static constexpr uint8_t kRtspVideoSourceType = 150;
    static constexpr uint8_t kRtspOverHttpMethod = 2;
    static constexpr size_t kMaxUrlChars = 187;

    explicit CVideoSourceOpener(IVideoSourcePulls& pulls) : m_pulls(pulls) {}

    /** Opens the sources at the first turn and then whenever 2 s of the process clock have passed. */
    void Turn();
    /** One pass over the RTSP video source labels of the configuration. */
    void OpenVideoSources();

private:
    void OpenVideoSource(CConfigurationData& config, int client, int label);

    IVideoSourcePulls& m_pulls;
    bool m_opened = false;
    uint64_t m_nextOpenMs = 0;
};
