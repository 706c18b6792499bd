/*
 * Checks the G.711 conversions against known levels and over all 256 codes, then has the sox
 * program decode what the project's telephony encoders write. The round trip alone would miss an
 * error made alike in both directions; the foreign decoder catches that by comparing its samples
 * with the original tone.
 */
#include "common/audiocodecholder.h"
#include "common/audiocodectype.h"
#include "common/g711codec.h"
#include "support/audiosignal.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(G711, SilenceCodes)
{
    EXPECT_EQ(LinearToUlaw(0), 0xFF);
    EXPECT_EQ(LinearToAlaw(0), 0xD5);
    EXPECT_EQ(UlawToLinear(0xFF), 0);
    // A-law has no level for zero; the smallest one is 8, so silence comes back as 8.
    EXPECT_EQ(AlawToLinear(0xD5), 8);
}

// Every code decodes to a level that encodes back to the same code, and levels rise with codes.
TEST(G711, EveryCodeSurvivesARoundTrip)
{
    for (int code = 0; code < 256; ++code) {
        // Mu-law has two codes for zero, 0x7F and 0xFF. Both decode to 0, and the encoder picks
        // 0xFF.
        EXPECT_EQ(LinearToUlaw(UlawToLinear(static_cast<uint8_t>(code))), code == 0x7F ? 0xFF : code) << code;
        EXPECT_EQ(LinearToAlaw(AlawToLinear(static_cast<uint8_t>(code))), code) << code;
    }
    EXPECT_EQ(UlawToLinear(LinearToUlaw(32767)), 32124);
    // -32768 has no positive counterpart in 16 bits, so an encoder that merely negates its input
    // would fail here.
    EXPECT_EQ(UlawToLinear(LinearToUlaw(-32768)), -32124);
    EXPECT_EQ(AlawToLinear(LinearToAlaw(32767)), 32256);
    EXPECT_EQ(AlawToLinear(LinearToAlaw(-32768)), -32256);
}

std::string EncodeToneToFile(uint8_t type)
{
    auto holder = CreateAudioCodec(type);
    holder->GetCodec()->SetCodecFormat(1, 2, 8000);
    holder->GetCodec()->SetDeviceFormat(1, 2, 8000);
    holder->GetCodec()->InitializeEncoder();
    const std::vector<int16_t> tone = MakeTone(8000, 8000);
    std::string stream;
    for (size_t offset = 0; offset + 160 <= tone.size(); offset += 160) {
        uint8_t packet[400];
        // Goes in as the room in the packet and comes back as the bytes written, so it is set anew
        // for each packet.
        int length = sizeof(packet);
        holder->Encode(&tone[offset], 160, packet, length);
        stream.append(reinterpret_cast<const char*>(packet), static_cast<size_t>(length));
    }
    return stream;
}

std::vector<int16_t> ReadSamples(const std::string& path)
{
    const std::string bytes = ReadWholeFile(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    // Low byte first, as sox is told by -L. The casts to unsigned keep a byte of 0x80 or more from
    // spreading its sign over the other half.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

// Another implementation of each format reads what our encoders write.
TEST(TelephonyCodecs, SoxDecodesOurStreams)
{
    struct Case {
        uint8_t type;
        const char* soxType;
        double minimumSnrDb;
    };
    TempDir dir;
    for (const Case& c : {Case{AUDIO_CODEC_G711_ULAW, "ul", 38}, Case{AUDIO_CODEC_G711_ALAW, "al", 32}, Case{AUDIO_CODEC_GSM, "gsm", 24}}) {
        WriteWholeFile(dir.File("stream"), EncodeToneToFile(c.type));
        const std::string command = std::string("sox -t ") + c.soxType + " -r 8000 -c 1 " + dir.File("stream")
            + " -t raw -e signed-integer -b 16 -L " + dir.File("pcm");
        // Needs sox on the search path; without it the test fails here.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::vector<int16_t> decoded = ReadSamples(dir.File("pcm"));
        ASSERT_GE(decoded.size(), 7800u) << c.soxType;
        EXPECT_GT(MeasureSnrDb(MakeTone(8000, 8000), decoded, 80, 800), c.minimumSnrDb) << c.soxType;
    }
}

} // namespace
