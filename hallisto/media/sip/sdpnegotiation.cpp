/*
 * Writes and reads the session descriptions that settle a call's audio codec and media address.
 * ParseSdp has SplitSdp cut the remote text into media lines, matches their codecs against
 * SdpCodecTable and leaves the chosen codec, the remote address and the list of remote lines in
 * members. BuildSdp writes an offer from the table when given kNone; given a payload type it
 * writes an answer from those members, so ParseSdp of the offer has to run first. The line's codec
 * preferences steer both directions and must be set before either call.
 */
#include "hallisto/media/sip/sdpnegotiation.h"

#include "common/audiocodectype.h"
#include "common/debuglog.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/randombytes.h"

#include <charconv>
#include <strings.h>

using SipDebug = ComponentDebugLog<0x10FC00>;

// iLBC has no codec here, so its rows are never offered nor accepted; G.722 sits by its
// quality between the wide-band and the narrow-band Speex rows.
const SdpCodecRow SdpCodecTable[] = {
    {106, "OPUS", 48000, 2, AUDIO_CODEC_OPUS_20MS, 8},
    {102, "SPEEX", 32000, 0, AUDIO_CODEC_SPEEX, 7},
    {100, "SPEEX", 16000, 0, AUDIO_CODEC_SPEEX, 6},
    {9, "G722", 8000, 0, AUDIO_CODEC_G722, 5},
    {99, "SPEEX", 8000, 0, AUDIO_CODEC_SPEEX, 4},
    {97, "iLBC20ms", 8000, 0, AUDIO_CODEC_ILBC, 3},
    {98, "iLBC", 8000, 0, AUDIO_CODEC_ILBC, 3},
    {8, "PCMA", 8000, 0, AUDIO_CODEC_G711_ALAW, 2},
    {0, "PCMU", 8000, 0, AUDIO_CODEC_G711_ULAW, 1},
    {3, "GSM", 8000, 0, AUDIO_CODEC_GSM, 0},
    {101, "telephone-event", 8000, 0, 0, -1},
    {-1, nullptr, 0, 0, 0, -1},
};

namespace {

// The sizes are compared first because the views need not end in a null. An empty name equals no
// table row, so a codec left without an rtpmap matches nothing.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The whole text must be one number that fits T: "", "80x" and, for a uint16_t, "70000" all fail.
template <typename T>
bool ParseNumber(std::string_view text, T& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Takes the next word off the front of text, skipping repeated spaces: " 0 8" yields "0" and
// leaves " 8". An empty result means that no word is left, which ends the format loop in SplitSdp.
std::string_view NextWord(std::string_view& text)
{
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

/** "c=IN IP4 <address>[/ttl]": the address text. */
std::string ConnectionAddress(std::string_view value)
{
    // Both words are skipped unchecked. An IPv6 address therefore comes through as text and is
    // turned down later by ParseDottedAddress.
    NextWord(value); // IN
    NextWord(value); // IP4
    const std::string_view address = NextWord(value);
    return std::string(address.substr(0, address.find('/')));
}

// A format as the remote numbers it. The name stays empty and the rate 0 until StaticCodec or an
// rtpmap line fills them.
struct RemoteCodec {
    int payloadType;
    std::string name;
    uint32_t rate;
};

// One m= line with what followed it. The formats text keeps each format, numeric or not, for
// repeating in an answer, while codecs holds the numeric ones only.
struct ParsedMedia {
    std::string media;
    std::string proto;
    std::string formats;
    uint16_t port = 0;
    std::string connection;
    std::vector<RemoteCodec> codecs;
};

/** The names a static payload type stands for when no rtpmap names it. */
bool StaticCodec(int payloadType, RemoteCodec& codec)
{
    // G.722 has the RTP clock rate 8000 although it samples at 16000; the table row uses 8000 too,
    // so the two match. An unlisted type leaves codec as the caller set it.
    switch (payloadType) {
    case 0: codec = {0, "PCMU", 8000}; return true;
    case 3: codec = {3, "GSM", 8000}; return true;
    case 8: codec = {8, "PCMA", 8000}; return true;
    case 9: codec = {9, "G722", 8000}; return true;
    default: return false;
    }
}

/** The SDP split into its session connection and its media lines; false when it is no usable SDP. */
bool SplitSdp(std::string_view sdp, std::string& sessionConnection, std::vector<ParsedMedia>& media)
{
    bool sawVersion = false;
    while (!sdp.empty()) {
        size_t end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        // The last line may lack its newline; then the rest is consumed, which ends the loop.
        sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // One non-blank line without "=" in second place rejects the whole text, not just that
        // line.
        if (line.size() < 2 || line[1] != '=')
            return false;
        const char type = line[0];
        std::string_view value = line.substr(2);
        if (type == 'v') {
            sawVersion = value == "0";
        } else if (type == 'c') {
            (media.empty() ? sessionConnection : media.back().connection) = ConnectionAddress(value);
        } else if (type == 'm') {
            // Checked before the line is parsed, so a 17th media line makes the text malformed and
            // bounds what a remote can make this store.
            if (media.size() >= CSdpNegotiation::kMaxMediaLines)
                return false;
            ParsedMedia m;
            m.media = std::string(NextWord(value));
            const std::string_view port = NextWord(value);
            // The port may carry a count, as in "49170/2", of which only 49170 is read. Port 0 is
            // accepted here, since a refused line must still keep its place in the list.
            if (!ParseNumber(port.substr(0, port.find('/')), m.port))
                return false;
            m.proto = std::string(NextWord(value));
            if (m.media.empty() || m.proto.empty())
                return false;
            size_t count = 0;
            for (std::string_view word = NextWord(value); !word.empty(); word = NextWord(value)) {
                if (++count > CSdpNegotiation::kMaxFormatsPerMedia)
                    return false;
                m.formats += (m.formats.empty() ? "" : " ") + std::string(word);
                int payloadType = 0;
                // A format that is no number still counts toward the limit and stays in the
                // formats text, but cannot become a codec.
                if (!ParseNumber(word, payloadType))
                    continue;
                RemoteCodec codec{payloadType, {}, 0};
                // The result is not needed: a dynamic type keeps its number and waits for its
                // rtpmap to name it.
                StaticCodec(payloadType, codec);
                m.codecs.push_back(codec);
            }
            if (m.formats.empty())
                return false;
            media.push_back(std::move(m));
        } else if (type == 'a' && !media.empty() && value.substr(0, 7) == "rtpmap:") {
            // An rtpmap applies to the latest m= line and only to payload types listed there. One
            // with an unreadable number or rate is skipped without rejecting the text.
            value.remove_prefix(7);
            int payloadType = 0;
            if (!ParseNumber(NextWord(value), payloadType))
                continue;
            std::string_view encoding = NextWord(value);
            const size_t slash = encoding.find('/');
            uint32_t rate = 0;
            if (slash == std::string_view::npos)
                continue;
            // "opus/48000/2" gives the name "opus" and the rate 48000. The channel count is
            // dropped, as ParseSdp takes it from the table row.
            std::string_view rateText = encoding.substr(slash + 1);
            rateText = rateText.substr(0, rateText.find('/'));
            if (!ParseNumber(rateText, rate))
                continue;
            for (RemoteCodec& codec : media.back().codecs) {
                if (codec.payloadType == payloadType) {
                    codec.name = std::string(encoding.substr(0, slash));
                    codec.rate = rate;
                }
            }
        }
    }
    return sawVersion;
}

// Zero channels leaves the last part out: "PCMA/8000", but "OPUS/48000/2".
std::string RtpMap(int payloadType, std::string_view name, unsigned rate, unsigned channels)
{
    return channels ? FormatText("a=rtpmap:%d %s/%d/%d\r\n", payloadType, name, rate, channels)
                    : FormatText("a=rtpmap:%d %s/%d\r\n", payloadType, name, rate);
}

} // namespace

std::string FormatDottedAddress(uint32_t address)
{
    return FormatText("%d.%d.%d.%d", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, address >> 24);
}

bool ParseDottedAddress(std::string_view text, uint32_t& address)
{
    // Collected apart so that address is unchanged on failure.
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        // The fourth part takes all that remains, so "1.2.3.4.5" fails on "4.5" instead of losing
        // its tail.
        const size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return false;
        unsigned part = 0;
        if (!ParseNumber(text.substr(0, dot), part) || part > 255)
            return false;
        result |= part << (8 * i);
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    address = result;
    return true;
}

// The size check guards the array index; a type of kCodecTypes or above has no switch and counts
// as allowed.
bool CSdpNegotiation::IsExcluded(uint8_t codecType) const
{
    // No iLBC codec exists, so an iLBC row could never carry audio.
    return codecType == AUDIO_CODEC_ILBC || (codecType < kCodecTypes && m_bCodecExcluded[codecType]);
}

// With a payload type, writes the single codec that ParseSdp left in the members; with kNone,
// lists each allowed table row. BuildSdp must have set m_usLocalRtpPort before.
std::string CSdpNegotiation::MediaLines(int payloadType, int telephoneEventPayloadType) const
{
    std::string formats;
    std::string attributes;
    if (payloadType != kNone) {
        formats = FormatText(" %d", payloadType);
        // ParseSdp stores 16000 for G.722, but its rtpmap has to say 8000.
        attributes = RtpMap(payloadType, m_szCodecName, payloadType == 9 ? 8000 : m_usClockRate, m_usChannels);
    } else {
        auto add = [&](const SdpCodecRow& row) {
            formats += FormatText(" %d", row.payloadType);
            attributes += RtpMap(row.payloadType, row.encodingName, row.clockRate, row.channels);
        };
        auto isOwn = [&](const SdpCodecRow& row) {
            return row.codecType == m_ucLineCodecType && row.clockRate == m_usLineSampleRate;
        };
        // Two passes put the line's own codec first and keep table order for the rest. With Speex
        // at 16000 and nothing excluded the formats are 100 106 102 9 99 8 0 3.
        for (const SdpCodecRow* row = SdpCodecTable; row->payloadType != -1; ++row)
            if (row->codecType != 0 && !IsExcluded(row->codecType) && isOwn(*row))
                add(*row);
        for (const SdpCodecRow* row = SdpCodecTable; row->payloadType != -1; ++row)
            if (row->codecType != 0 && !IsExcluded(row->codecType) && !isOwn(*row))
                add(*row);
    }
    attributes += "a=ptime:20\r\n";
    if (telephoneEventPayloadType != kNone) {
        formats += FormatText(" %d", telephoneEventPayloadType);
        attributes += RtpMap(telephoneEventPayloadType, "telephone-event", 8000, 0);
        attributes += FormatText("a=fmtp:%d 0-15\r\n", telephoneEventPayloadType);
    }
    attributes += "a=sendrecv\r\n";
    return FormatText("m=audio %d RTP/AVP%s\r\n", m_usLocalRtpPort, formats) + attributes;
}

const std::string& CSdpNegotiation::BuildSdp(int payloadType, int telephoneEventPayloadType)
{
    m_ulSessionId = TimeGetTime();
    m_ulVersionOffset = 0;
    if (m_usConfiguredRtpPort != 0) {
        m_usLocalRtpPort = m_usConfiguredRtpPort;
    } else {
        uint16_t random = 0;
        FillRandomBytes(&random, sizeof random);
        // The mask clears the lowest bit, giving an even port from 16384 to 32766. RTP by custom
        // uses the even port and leaves the next odd one to RTCP.
        m_usLocalRtpPort = uint16_t(16384 + (random & 0x3FFE));
    }
    std::string text = FormatText("v=0\r\no=- %u %u IN IP4 %s\r\ns=KAMO\r\nc=IN IP4 %s\r\nt=0 0\r\n", m_ulSessionId,
                                  m_ulSessionId + m_ulVersionOffset++, m_LocalAddress, m_LocalAddress);
    const bool answer = payloadType != kNone;
    if (!answer || m_RemoteMedia.empty()) {
        text += MediaLines(payloadType, telephoneEventPayloadType);
    } else {
        // Every offered media line is answered in its place; only the chosen audio line is taken.
        for (size_t i = 0; i < m_RemoteMedia.size(); ++i) {
            // An answer must have as many media lines as the offer, in the same order. A line not
            // taken is repeated with port 0, such as "m=video 0 RTP/AVP 96".
            const RemoteMedia& media = m_RemoteMedia[i];
            if (int(i) == m_nChosenMedia)
                text += MediaLines(payloadType, telephoneEventPayloadType);
            else
                text += FormatText("m=%s 0 %s %s\r\n", media.media, media.proto, media.formats);
        }
    }
    // The returned reference is to this member, so the next BuildSdp changes the text behind it.
    m_LocalSdp = std::move(text);
    return m_LocalSdp;
}

int CSdpNegotiation::ParseSdp(std::string_view sdp, int mode)
{
    std::string sessionConnection;
    std::vector<ParsedMedia> media;
    // Cleared before parsing, so malformed text leaves no payload type from an earlier call. The
    // other results keep their old values then; m_nPayloadType tells whether the codec members
    // apply.
    m_nPayloadType = kNone;
    m_nTelephoneEventPayloadType = kNone;
    if (!SplitSdp(sdp, sessionConnection, media)) {
        SipDebug::Error("%s : ERROR: Malformed SDP", m_Name);
        return kMalformed;
    }
    int bestPreference = -1;
    int count = 0;
    int chosen = -1;
    for (size_t i = 0; i < media.size(); ++i) {
        // The prefix test below takes RTP/AVPF as well as RTP/AVP, but not RTP/SAVP.
        const ParsedMedia& m = media[i];
        // Only RTP audio can be carried; an unknown transport is not ours to take.
        if (!EqualNoCase(m.media, "audio") || m.port == 0 || m.proto.rfind("RTP/AVP", 0) != 0)
            continue;
        for (const RemoteCodec& codec : m.codecs) {
            const SdpCodecRow* row = SdpCodecTable;
            for (; row->payloadType != -1; ++row) {
                // The rate is part of the match because SPEEX has three rows. The telephone-event
                // row has codec type 0 and so skips the exclusion test.
                if (EqualNoCase(row->encodingName, codec.name) && row->clockRate == codec.rate &&
                    !(row->codecType != 0 && IsExcluded(row->codecType)))
                    break;
            }
            if (row->payloadType == -1)
                continue;
            if (EqualNoCase(codec.name, "telephone-event")) {
                // With formats "101 0" the event type comes before any codec is chosen, hence the
                // test for -1. Once a line is chosen, event types of later lines are ignored.
                if (chosen == -1 || chosen == int(i))
                    m_nTelephoneEventPayloadType = codec.payloadType;
                continue;
            }
            if (row->preference == -1)
                continue;
            // In an answer the first usable codec wins and later ones are only counted: "0 8"
            // takes PCMU. In an offer the same list takes PCMA, whose preference 2 beats 1, unless
            // PCMU is the line's own.
            const bool answerTaken = mode == 1 && count > 0;
            ++count;
            if (answerTaken)
                continue;
            const bool own = row->codecType == m_ucLineCodecType && row->clockRate == m_usLineSampleRate;
            if (row->preference > bestPreference || own) {
                // 255 is above all table preferences, so only another match of the line's own
                // codec can replace this one.
                bestPreference = own ? 255 : row->preference;
                // The remote's number is kept, not the table's: Opus offered as 111 is answered as
                // 111, though the table has 106.
                m_nPayloadType = codec.payloadType;
                m_szCodecName = codec.name.substr(0, 50);
                m_usClockRate = EqualNoCase(codec.name, "G722") ? 16000 : uint16_t(codec.rate);
                m_usChannels = row->channels;
                m_ucCodecType = row->codecType;
                chosen = int(i);
            }
        }
    }
    m_RemoteMedia.clear();
    // Lines that cannot be used are copied too, so that m_nChosenMedia is a valid index here and
    // BuildSdp can refuse them in place.
    for (const ParsedMedia& m : media)
        m_RemoteMedia.push_back({m.media, m.proto, m.formats});
    m_nChosenMedia = chosen;
    // The address and port are those of the audio line taken (the first audio line when none was).
    int from = chosen;
    for (size_t i = 0; from < 0 && i < media.size(); ++i)
        if (EqualNoCase(media[i].media, "audio"))
            from = int(i);
    m_usRemoteRtpPort = from < 0 ? 0 : media[from].port;
    // A c= line within the media section overrides the session's.
    const std::string address = from >= 0 && !media[from].connection.empty() ? media[from].connection : sessionConnection;
    // Stays 0 when the address is missing or is not dotted, such as a host name.
    m_ulRemoteAddress = 0;
    if (!address.empty() && ParseDottedAddress(address, m_ulRemoteAddress))
        SipDebug::Detail("%s : SDP IP Address: %s:%d", m_Name, FormatDottedAddress(m_ulRemoteAddress), m_usRemoteRtpPort);
    if (m_nPayloadType == kNone) {
        SipDebug::Error("%s : ERROR: No matching codec", m_Name);
    } else {
        SipDebug::Detail("%s : # of Offered Codecs: %d, Selected Codec %s @ %d KHz (Payload Type: %d)", m_Name, count,
                         m_szCodecName, m_usClockRate / 1000, m_nPayloadType);
    }
    // Zero goes together with m_nPayloadType being kNone, since the first usable codec beats the
    // starting preference of -1.
    return count;
}
