// Feeds arbitrary bytes to the path of a panel's audio datagram: the receive-buffering thread's
// first look (client index, length, sender), the client's queue, and the client's receive thread
// (CRC, frame headers, resequencing, the decoder of the client's codec, the receive ring). The
// first input byte picks a logged-in client from a table of codec settings, so that every decoder
// is reached; the second says how the rest is sent; the rest is the datagram.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "hallisto/core/audio/audioreceivebufferingthread.h"
#include "hallisto/core/audio/audioreceivethread.h"
#include "hallisto/core/audio/bufferpool.h"
#include "hallisto/core/clients/clientport.h"
#include "common/audiocodecholder.h"
#include "common/audiocodectype.h"
#include "common/messageframe.h"
#include "platform/socket.h"
#include "support/configurationfixture.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace {

struct ClientSettings {
    uint8_t codec;
    uint16_t encodeRate;
    uint8_t encryption;
    uint8_t resequencerDepth;
    bool automaticJitter;
};

// One client per row, each with a stream of its own that the inputs continue. Where the machine
// lacks a codec's library (iLBC, G.722.1 here) its stream is checked and decodes to nothing.
const ClientSettings kClients[] = {
    {AUDIO_CODEC_PCM_20MS, 16000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_PCM_20MS, 48000, AUDIO_ENCRYPTION_AES_128, 0, true},
    {AUDIO_CODEC_PCM_10MS, 8000, AUDIO_ENCRYPTION_NONE, 4, false},
    {AUDIO_CODEC_PCM_5MS, 32000, AUDIO_ENCRYPTION_AES_256, 1, true},
    {AUDIO_CODEC_SPEEX, 8000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_SPEEX, 16000, AUDIO_ENCRYPTION_AES_128, 2, true},
    {AUDIO_CODEC_SPEEX, 32000, AUDIO_ENCRYPTION_NONE, 0, false},
    {AUDIO_CODEC_G722, 16000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_ILBC, 8000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_G711_ULAW, 8000, AUDIO_ENCRYPTION_NONE, 2, true},
    {AUDIO_CODEC_G711_ALAW, 8000, AUDIO_ENCRYPTION_AES_256, 2, false},
    {AUDIO_CODEC_GSM, 8000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_SPEEX2, 8000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_SPEEX2, 16000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_G7221, 16000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_G7221, 32000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_OPUS_20MS, 48000, AUDIO_ENCRYPTION_NONE, 2, true},
    {AUDIO_CODEC_OPUS_20MS, 16000, AUDIO_ENCRYPTION_AES_128, 2, false},
    {AUDIO_CODEC_OPUS_5MS, 48000, AUDIO_ENCRYPTION_NONE, 2, false},
    {AUDIO_CODEC_OPUS_5MS, 32000, AUDIO_ENCRYPTION_NONE, 0, false},
};
constexpr int kClientCountUsed = int(std::size(kClients));
constexpr int kFirstClient = 20;
constexpr int kMixRate = 48000; // the highest: the decoders' output is largest
const uint32_t kPanelAddress = htonl(0x7F000001);
constexpr uint16_t kFirstAudioPort = 40000;

// The second byte of an input.
enum SendFlags : uint8_t {
    KEEP_CLIENT_INDEX = 1 << 0, // else the datagram is made the chosen client's
    SEAL_CRC = 1 << 1,          // a valid CRC is written over the field
    FROM_ANOTHER_PORT = 1 << 2, // not the client's audio address
    ARRIVE_TRUNCATED = 1 << 3,  // the socket cut it short
    AFTER_AUDIO_STOP = 1 << 4,  // the stream takes the datagram's packet IDs as they come
    FIT_FRAMES = 1 << 5,        // a frame length that leaves the datagram is cut to its end
};

/** Mutations that insert or remove bytes leave most frame lengths wrong: the decoders see more with them set right. */
void FitFrames(uint8_t* datagram, size_t length)
{
    for (size_t at = kAudioDatagramHeaderBytes; at + kAudioFrameHeaderBytes <= length;) {
        const size_t remaining = length - at;
        size_t frame = ReadLe16(datagram + at);
        if (frame < kAudioFrameHeaderBytes || frame > remaining) {
            frame = remaining;
            WriteLe16(datagram + at, uint16_t(frame));
        }
        at += frame;
    }
}

/** The process's clients, logged in, their audio bound, each stream begun. */
struct Fixture {
    Fixture()
    {
        configuration.GetSystemOptions().audioMixSampleRate = kMixRate;
        for (int row = 0; row < kClientCountUsed; ++row) {
            const int client = kFirstClient + row;
            const ClientSettings& s = kClients[row];
            const LabelInfo label = MakeFixtureLabel(10000 + client, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 10);
            configuration.StoreLabelInfo(label.labelId, &label, sizeof label);
            configuration.SetAudioCodec(client, s.codec);
            configuration.SetAudioEncodeSampleRate(client, s.encodeRate);
            configuration.SetAudioEncryptionMethod(client, s.encryption);
            configuration.SetAudioPacketResequencerDepth(client, s.resequencerDepth);
            configuration.SetAudioJitterBufferSize(client, 40);
            configuration.SetAudioJitterBufferAutomatic(client, s.automaticJitter);
        }
        SetConfigurationData(&configuration);
        CreateClientPorts(configuration);
        for (int row = 0; row < kClientCountUsed; ++row) {
            CClientPort& port = *GetClientPort(kFirstClient + row);
            port.GoOnline();
            port.OnConnect();
            port.SetClientAddress(kPanelAddress);
            port.CreateClientCodec();
            port.SetAudioInputActive(true);
            // The Audio Test binds the address; the stream is then driven here, not by a worker
            // (without a socket the send thread has nothing to do).
            if (!port.StartAudio(kPanelAddress, uint16_t(kFirstAudioPort + row), nullptr)) {
                std::fprintf(stderr, "client %d: audio not bound\n", kFirstClient + row);
                std::abort();
            }
            port.GetAudioReceiveThread().Stop();
            port.GetAudioReceiveThread().BeginStream();
        }
    }

    CConfigurationData configuration;
    CAudioReceiveBufferingThread buffering{kPanelAddress, "fuzz"};
    CBufferPool pool{4, int32_t(kAudioDatagramMaxBytes)};
};

/** One datagram as the socket gave it to the buffering thread, and on to the client's receive thread. */
void Receive(Fixture& fixture, int row, const uint8_t* data, size_t size, uint8_t flags)
{
    const int client = kFirstClient + row;
    // As the buffering thread does, a buffer that went to no queue takes the next datagram.
    static BufferRecord* buffer = nullptr;
    if (!buffer)
        buffer = fixture.pool.GetNextAvailable();
    if (!buffer)
        std::abort(); // the receive thread did not give its buffers back
    const size_t length = std::min<size_t>(size, size_t(buffer->capacity));
    std::memcpy(buffer->data, data, length);
    if (!(flags & KEEP_CLIENT_INDEX) && length >= 2)
        WriteLe16(buffer->data, uint16_t(client));
    if (flags & FIT_FRAMES)
        FitFrames(buffer->data, length);
    if ((flags & SEAL_CRC) && length >= kAudioDatagramHeaderBytes)
        WriteLe16(buffer->data + offsetof(AudioDatagramHeader, crc),
                  ComputeAudioDatagramCrc(buffer->data, uint32_t(length)));

    DatagramSlot slot{};
    slot.buffer = buffer->data;
    slot.capacity = uint32_t(buffer->capacity);
    slot.truncated = (flags & ARRIVE_TRUNCATED) || size > length;
    slot.length = uint32_t(slot.truncated ? std::max(size, length + 1) : length);
    const uint16_t port = uint16_t(kFirstAudioPort + row + ((flags & FROM_ANOTHER_PORT) ? 1000 : 0));
    SetIpv4SocketAddress(slot.from, kPanelAddress, HostToNet16(port));

    CAudioReceiveThread& receiver = GetClientPort(client)->GetAudioReceiveThread();
    if (CBufferQueue* queue = fixture.buffering.OnDatagram(*buffer, slot)) {
        if (queue != &receiver.GetQueue())
            std::abort(); // only the chosen client's address matches
        buffer = nullptr;
        receiver.Serve();
    }
    if (fixture.pool.CountBusy() != (buffer ? 1 : 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static Fixture* fixture = new Fixture; // lives to the end of the process, as the server's do
    const int row = data[0] % kClientCountUsed;
    const uint8_t flags = data[1];
    if (flags & AFTER_AUDIO_STOP) {
        const uint8_t audioStop[kAudioControlBytes] = {uint8_t(kFirstClient + row), 0};
        Receive(*fixture, row, audioStop, sizeof audioStop, 0);
    }
    Receive(*fixture, row, data + 2, size - 2, flags);

    // The mixer takes what the ring released.
    CRingBuffer& ring = *GetClientPort(kFirstClient + row)->GetReceiveRing();
    if (!ring.IsWaitingForPrefill()) {
        static std::vector<uint8_t> mix;
        int32_t used = ring.GetUsedBytes();
        mix.resize(std::max(mix.size(), size_t(used)));
        ring.Read(mix.data(), used);
    }
    return 0;
}
