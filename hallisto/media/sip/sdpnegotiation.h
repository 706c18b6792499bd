#pragma once
// The SDP of a SIP line: the offer or answer it writes from its codec preferences and the
// remote offer or answer it reads, choosing one audio codec from the SIP codec table and keeping
// the remote media address. A line carries one audio stream; other media lines of an offer are
// answered refused (port 0) in their place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** One row of the SIP codec table; the table ends with payload type -1. */
struct SdpCodecRow {
    int payloadType;
    const char* encodingName;
    uint16_t clockRate;
    uint16_t channels;   // 0: not written
    uint8_t codecType;   // AudioCodecType; 0 for none
    int preference;      // higher is better; -1 never chosen as the audio codec
};

/** The SIP codecs in offer order. */
extern const SdpCodecRow SdpCodecTable[];

class CSdpNegotiation {
public:
    static constexpr int kCodecTypes = 13;
    static constexpr int kNone = -1;
    /** ParseSdp of text that is not usable SDP. */
    static constexpr int kMalformed = -1;
    static constexpr size_t kMaxFormatsPerMedia = 256;
    static constexpr size_t kMaxMediaLines = 16;

    /** A media line of the last remote SDP, kept so the answer lists the same lines in order. */
    struct RemoteMedia {
        std::string media;
        std::string proto;
        std::string formats;
    };

    /** The local offer (payload type -1) or the answer for the negotiated codec; kept as the local SDP. */
    const std::string& BuildSdp(int payloadType, int telephoneEventPayloadType);
    /**
     * Reads a remote offer (mode 0) or answer (mode 1): the number of usable audio codecs, with
     * the chosen codec and the remote address in the results; kMalformed for text that is no SDP.
     */
    int ParseSdp(std::string_view sdp, int mode);

    // The line's preferences, set before each call wait.
    uint8_t m_ucLineCodecType = 255;
    uint16_t m_usLineSampleRate = 0;
    bool m_bCodecExcluded[kCodecTypes] = {};
    uint16_t m_usConfiguredRtpPort = 0;
    std::string m_LocalAddress;
    /** Name used in debug texts. */
    std::string m_Name;

    // The session identity and the last SDP written.
    uint32_t m_ulSessionId = 0;
    uint32_t m_ulVersionOffset = 0;
    std::string m_LocalSdp;

    // Results of the last ParseSdp (and the local port of the last BuildSdp).
    std::string m_szCodecName;
    uint8_t m_ucCodecType = 0;
    uint16_t m_usClockRate = 0;
    uint16_t m_usChannels = 0;
    int m_nPayloadType = kNone;
    int m_nTelephoneEventPayloadType = kNone;
    uint16_t m_usLocalRtpPort = 0;
    uint32_t m_ulRemoteAddress = 0;   // first dotted number in the lowest-order byte
    uint16_t m_usRemoteRtpPort = 0;
    std::vector<RemoteMedia> m_RemoteMedia;
    int m_nChosenMedia = -1;          // index into m_RemoteMedia of the audio line chosen

private:
    bool IsExcluded(uint8_t codecType) const;
    std::string MediaLines(int payloadType, int telephoneEventPayloadType) const;
};

/** A 32-bit address (first dotted number in the lowest-order byte) as "%d.%d.%d.%d". */
std::string FormatDottedAddress(uint32_t address);
/** "%d.%d.%d.%d" as a 32-bit value with the first number in the lowest-order byte; false when not four numbers. */
bool ParseDottedAddress(std::string_view text, uint32_t& address);
