// The SDP a SIP line writes and how it chooses a codec from what the far end offers or answers.

#include "hallisto/media/sip/sdpnegotiation.h"
#include "hallisto/media/sip/sipuseragent.h"
#include "common/audiocodectype.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Composes session descriptions as text, has a CSdpNegotiation parse them or write its own, and
// checks the codec, address and port that come out. ParseSdp leaves its choice in the object's
// fields; BuildSdp writes an offer when given payload type -1 and an answer when given the chosen
// type. An answer needs the offer parsed first on the same object, because it repeats the offered
// media lines in their order. The helpers put the connection line at session level, ahead of the
// media, and an empty one leaves it out. The last test covers the escaping of display names in SIP
// headers.
std::string Sdp(const std::string& media, const std::string& connection = "c=IN IP4 10.200.0.2\r\n")
{
    return "v=0\r\no=- 1 1 IN IP4 10.200.0.2\r\ns=peer\r\n" + connection + "t=0 0\r\n" + media;
}

// The formats are payload types parted by spaces, and each rtpmap line must bring its own line
// end. Empty rtpmaps leave the types to their static meaning.
std::string Audio(const std::string& formats, const std::string& rtpmaps, int port = 4000)
{
    return "m=audio " + std::to_string(port) + " RTP/AVP " + formats + "\r\n" + rtpmaps;
}

// A line before any negotiation: its own codec, which the choice favours, and the local address
// and port that BuildSdp writes.
CSdpNegotiation Line(uint8_t codec, uint16_t rate)
{
    CSdpNegotiation sdp;
    sdp.m_ucLineCodecType = codec;
    sdp.m_usLineSampleRate = rate;
    sdp.m_usConfiguredRtpPort = 20000;
    sdp.m_LocalAddress = "10.200.0.1";
    return sdp;
}

const std::string kPcmuPcma = "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";

TEST(SdpNegotiationTest, CodecChoiceTable)
{
    // Mode 0 parses an offer and mode 1 an answer. With an Opus line, "0 8" as an offer yields 8,
    // the higher preference, while as an answer it yields 0, the first usable one.
    const struct {
        const char* name;
        uint8_t lineCodec;
        uint16_t lineRate;
        int mode;
        std::string sdp;
        // Usable audio codecs, or kMalformed. Telephone-event is not counted: "0 96" with 96 as
        // telephone-event gives 1.
        int count;
        // -1 when no codec was chosen; the name and rate in such a row are fillers that are not
        // compared.
        int payloadType;
        const char* codecName;
        // The rate the codec really runs at, which for G.722 is 16000 although its rtpmap says
        // 8000.
        uint16_t clockRate;
        int telephoneEvent;
    } cases[] = {
        {"own codec beats order and preference", AUDIO_CODEC_G711_ALAW, 8000, 0, Sdp(Audio("0 8", kPcmuPcma)), 2, 8, "PCMA", 8000, -1},
        {"highest preference", AUDIO_CODEC_OPUS_20MS, 48000, 0,
         Sdp(Audio("0 8 3", kPcmuPcma + "a=rtpmap:3 GSM/8000\r\n")), 3, 8, "PCMA", 8000, -1},
        {"an answer's first usable codec stands", AUDIO_CODEC_OPUS_20MS, 48000, 1, Sdp(Audio("0 8", kPcmuPcma)), 2, 0, "PCMU", 8000, -1},
        {"names compare without case, the offer's payload type", AUDIO_CODEC_OPUS_20MS, 48000, 0,
         Sdp(Audio("111 0", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n")), 2, 111, "opus", 48000, -1},
        {"telephone-event at 8000 on any payload type", AUDIO_CODEC_G711_ULAW, 8000, 0,
         Sdp(Audio("0 96", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:96 telephone-event/8000\r\n")), 1, 0, "PCMU", 8000, 96},
        {"telephone-event at another rate is ignored", AUDIO_CODEC_G711_ULAW, 8000, 0,
         Sdp(Audio("0 97", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:97 telephone-event/16000\r\n")), 1, 0, "PCMU", 8000, -1},
        {"iLBC has no codec and is never taken", AUDIO_CODEC_G711_ULAW, 8000, 0,
         Sdp(Audio("97 98", "a=rtpmap:97 iLBC20ms/8000\r\na=rtpmap:98 iLBC/8000\r\n")), 0, -1, "", 0, -1},
        {"G.722 ranks above the narrow-band codecs and runs at 16 kHz", AUDIO_CODEC_OPUS_20MS, 48000, 0,
         Sdp(Audio("8 9", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:9 G722/8000\r\n")), 2, 9, "G722", 16000, -1},
        {"static payload types without rtpmap", AUDIO_CODEC_G711_ALAW, 8000, 0, Sdp(Audio("0 8", "")), 2, 8, "PCMA", 8000, -1},
        {"unknown transport is not audio we carry", AUDIO_CODEC_G711_ULAW, 8000, 0,
         Sdp("m=audio 4000 UDP/TLA 0\r\n"), 0, -1, "", 0, -1},
        {"no version line", AUDIO_CODEC_G711_ULAW, 8000, 0, Audio("0", ""), CSdpNegotiation::kMalformed, -1, "", 0, -1},
        {"port that is no number", AUDIO_CODEC_G711_ULAW, 8000, 0, Sdp("m=audio 4x00 RTP/AVP 0\r\n"), CSdpNegotiation::kMalformed, -1, "", 0, -1},
        {"port past 65535", AUDIO_CODEC_G711_ULAW, 8000, 0, Sdp("m=audio 70000 RTP/AVP 0\r\n"), CSdpNegotiation::kMalformed, -1, "", 0, -1},
        {"a line without '='", AUDIO_CODEC_G711_ULAW, 8000, 0, Sdp("m=audio 4000 RTP/AVP 0\r\ngarbage\r\n"), CSdpNegotiation::kMalformed, -1, "", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, so no choice carries over from the row before.
        CSdpNegotiation sdp = Line(c.lineCodec, c.lineRate);
        EXPECT_EQ(sdp.ParseSdp(c.sdp, c.mode), c.count);
        EXPECT_EQ(sdp.m_nPayloadType, c.payloadType);
        EXPECT_EQ(sdp.m_nTelephoneEventPayloadType, c.telephoneEvent);
        if (c.payloadType != -1) {
            EXPECT_EQ(sdp.m_szCodecName, c.codecName);
            EXPECT_EQ(sdp.m_usClockRate, c.clockRate);
            // The first octet sits in the lowest byte: 10 at the bottom, then 200, 0, and 2 at the
            // top.
            EXPECT_EQ(sdp.m_ulRemoteAddress, 10u | 200u << 8 | 0u << 16 | 2u << 24);
            EXPECT_EQ(sdp.m_usRemoteRtpPort, 4000);
        }
    }
}

TEST(SdpNegotiationTest, ManyFormatsAndNoConnectionAreHandled)
{
    // 500 formats on one line are refused and 200 are taken, so the limit lies between. The
    // numbers wrap at 128, so the 200 include 0 to 71 twice, and the list ends in a space; neither
    // makes it malformed.
    CSdpNegotiation sdp = Line(AUDIO_CODEC_G711_ULAW, 8000);
    std::string formats;
    for (int i = 0; i < 500; ++i)
        formats += std::to_string(i % 128) + " ";
    EXPECT_EQ(sdp.ParseSdp(Sdp(Audio(formats, "")), 0), CSdpNegotiation::kMalformed);
    formats.clear();
    for (int i = 0; i < 200; ++i)
        formats += std::to_string(i % 128) + " ";
    EXPECT_GT(sdp.ParseSdp(Sdp(Audio(formats, "")), 0), 0);
    EXPECT_EQ(sdp.m_nPayloadType, 0);

    // Without any connection line the destination is learnt later from the media.
    EXPECT_EQ(sdp.ParseSdp(Sdp(Audio("0", ""), ""), 0), 1);
    // The parse before this one had a connection line, so the zero also shows that an old address
    // does not survive a new parse.
    EXPECT_EQ(sdp.m_ulRemoteAddress, 0u);
    EXPECT_EQ(sdp.m_usRemoteRtpPort, 4000);
}

TEST(SdpNegotiationTest, OfferListsTheLineCodecFirstThenTheTable)
{
    CSdpNegotiation opus = Line(AUDIO_CODEC_OPUS_20MS, 48000);
    const std::string offer = opus.BuildSdp(-1, 101);
    // One search string from the session name to the format list pins the order of these lines as
    // well as that of the codecs. The telephone-event type 101 comes last.
    EXPECT_NE(offer.find("s=KAMO\r\nc=IN IP4 10.200.0.1\r\nt=0 0\r\nm=audio 20000 RTP/AVP 106 102 100 9 99 8 0 3 101\r\n"),
              std::string::npos) << offer;
    EXPECT_NE(offer.find("a=rtpmap:106 OPUS/48000/2\r\n"), std::string::npos);
    EXPECT_NE(offer.find("a=rtpmap:9 G722/8000\r\n"), std::string::npos);
    EXPECT_EQ(offer.find("iLBC"), std::string::npos);
    EXPECT_NE(offer.find("a=ptime:20\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n"), std::string::npos);
    // "a=sendrecv" and its line end are 12 characters, so this holds only when it is the last
    // line.
    EXPECT_EQ(offer.rfind("a=sendrecv\r\n"), offer.size() - 12);

    CSdpNegotiation alaw = Line(AUDIO_CODEC_G711_ALAW, 8000);
    // This one flag takes 102, 100 and 99 out of the list. The line's own 8 moves to the front and
    // the rest keep their order: 106 9 0 3.
    alaw.m_bCodecExcluded[AUDIO_CODEC_SPEEX] = true;
    EXPECT_NE(alaw.BuildSdp(-1, 101).find("m=audio 20000 RTP/AVP 8 106 9 0 3 101\r\n"), std::string::npos);

    // Without a configured port every offer draws an even port from 16384 to 32766.
    CSdpNegotiation random = Line(AUDIO_CODEC_G711_ALAW, 8000);
    // 0 stands for no configured port.
    random.m_usConfiguredRtpPort = 0;
    for (int i = 0; i < 20; ++i) {
        random.BuildSdp(-1, 101);
        // RTP by custom takes an even port and leaves the odd one above it to RTCP; with 32766 as
        // the highest, that neighbour is at most 32767.
        EXPECT_EQ(random.m_usLocalRtpPort % 2, 0);
        EXPECT_GE(random.m_usLocalRtpPort, 16384);
        EXPECT_LE(random.m_usLocalRtpPort, 32766);
    }
}

TEST(SdpNegotiationTest, AnswerKeepsEveryOfferedLineInItsPlace)
{
    CSdpNegotiation sdp = Line(AUDIO_CODEC_G711_ULAW, 8000);
    const std::string offer = Sdp("m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"
                                  "m=audio 6000 RTP/AVP 8 0 101\r\nc=IN IP4 10.200.0.9\r\n" + kPcmuPcma +
                                  "a=rtpmap:101 telephone-event/8000\r\n");
    // PCMA and PCMU count, telephone-event and the video line do not. PCMU is taken although 8
    // stands first, because it is the line's own codec.
    ASSERT_EQ(sdp.ParseSdp(offer, 0), 2);
    EXPECT_EQ(sdp.m_nPayloadType, 0);
    // Address and port are those of the audio line taken, not of the first line.
    EXPECT_EQ(sdp.m_ulRemoteAddress, 10u | 200u << 8 | 0u << 16 | 9u << 24);
    EXPECT_EQ(sdp.m_usRemoteRtpPort, 6000);
    const std::string answer = sdp.BuildSdp(sdp.m_nPayloadType, sdp.m_nTelephoneEventPayloadType);
    // Port 0 refuses a media line in SDP. The line must still be there, since the offerer matches
    // answers to its media lines by position.
    const size_t video = answer.find("m=video 0 RTP/AVP 96\r\n");
    // The answer narrows "8 0 101" to the chosen codec and telephone-event, and gives the line's
    // own port instead of the offered 6000.
    const size_t audio = answer.find("m=audio 20000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n");
    // Both must be found before their positions are compared, as npos is itself a large number.
    ASSERT_NE(video, std::string::npos) << answer;
    ASSERT_NE(audio, std::string::npos) << answer;
    EXPECT_LT(video, audio);

    // G.722 is written at 8000 in the answer, whatever its real rate.
    CSdpNegotiation wide = Line(AUDIO_CODEC_G722, 8000);
    ASSERT_EQ(wide.ParseSdp(Sdp(Audio("9", "a=rtpmap:9 G722/8000\r\n")), 0), 1);
    EXPECT_NE(wide.BuildSdp(9, -1).find("a=rtpmap:9 G722/8000\r\n"), std::string::npos);
}

// Quotes and backslashes gain a backslash, and control characters are dropped. A line break kept
// in a name would end the header and let the rest of the name be read as another one.
TEST(SipUserAgentTest, DisplayNamesCannotBreakTheHeader)
{
    EXPECT_EQ(EscapeDisplayName("Studio 1"), "Studio 1");
    EXPECT_EQ(EscapeDisplayName("A \"B\" \\C"), "A \\\"B\\\" \\\\C");
    // Four characters go: the carriage return, the line feed, 0x01 and 0x7F. The text after the
    // break stays, as part of the name.
    EXPECT_EQ(EscapeDisplayName("x\r\nVia: evil\x01\x7f"), "xVia: evil");
}

} // namespace
