// A client's send thread as the mixer drives it: woken by the first frame of a stream, it sends
// exactly a packet's frames at a time, and ends the stream with an Audio Stop.

#include "hallisto/core/audio/audiosendthread.h"

#include "common/ipsocket.h"
#include "common/ringbuffer.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "hallisto/core/clients/clientport.h"
#include "support/audiosignal.h"
#include "support/clientsessionserver.h"
#include "support/inprocessserver.h"
#include "support/testpanel.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

constexpr int kClient = 3;
/** Served by the same worker as kClient, whatever the number of workers (one to four). */
constexpr int kNeighbour = kClient + 12;
constexpr int kMixRate = 16000;
constexpr int kFrameSamples = 320; // 20 ms of PCM (codec 0)
constexpr int kFramesPerPacket = 3;

/** The client's audio host: a UDP socket on loopback that the send thread sends to. */
class AudioHost {
public:
    AudioHost()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
        m_port = LocalPort(m_fd);
    }
    ~AudioHost() { close(m_fd); }
    uint16_t Port() const { return m_port; }

    /** The next datagram; empty when none comes within the time-out. */
    std::vector<uint8_t> Receive(int timeoutMs = 5000)
    {
        pollfd fd{m_fd, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) != 1)
            return {};
        std::vector<uint8_t> bytes(2048);
        const ssize_t length = recv(m_fd, bytes.data(), bytes.size(), 0);
        bytes.resize(length > 0 ? size_t(length) : 0);
        return bytes;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

class AudioSendThreadTest : public testing::Test {
protected:
    AudioSendThreadTest()
    {
        configuration.GetSystemOptions().audioMixSampleRate = kMixRate;
        AddTestClient(configuration, {kClient, 10, u"Panel", u"panel", u"pw"});
        AddTestClient(configuration, {kNeighbour, 11, u"Other", u"other", u"pw"});
        for (int client : {kClient, kNeighbour}) {
            configuration.SetAudioCodec(client, 0);
            configuration.SetAudioEncodeSampleRate(client, kMixRate);
            configuration.SetAudioFramesPerPacket(client, kFramesPerPacket);
        }
        SetConfigurationData(&configuration);
        CreateClientPorts(configuration);
        EXPECT_EQ(serverSocket.OpenUdp(INADDR_LOOPBACK, 0, 0, 0), 0);
    }
    ~AudioSendThreadTest() override
    {
        // Deleting the port stops its sleeping threads, which only their wake lets end.
        DeleteClientPorts();
        SetConfigurationData(nullptr);
    }

    CClientPort& port(int client = kClient) { return *GetClientPort(client); }

    /** The client logged in with its codec, its audio address that of the host. */
    void StartAudio(int client, const AudioHost& audioHost)
    {
        port(client).GoOnline();
        port(client).OnConnect();
        port(client).CreateClientCodec();
        ASSERT_TRUE(port(client).StartAudio(htonl(INADDR_LOOPBACK), audioHost.Port(), &serverSocket));
    }

    /** What the mixer does for one frame: writes it into the send ring, waking a sender whose stream starts. */
    void MixFrame(int16_t value, int client = kClient)
    {
        CRingBuffer& ring = *port(client).GetSendRing();
        const bool stopped = ring.IsWaitingForPrefill() || ring.IsDraining();
        const std::vector<uint8_t> frame = PcmPayload(std::vector<int16_t>(kFrameSamples, value));
        ring.ClearPrefillWait();
        ASSERT_TRUE(ring.Write(frame.data(), int32_t(frame.size())));
        if (stopped)
            ring.WakeReader();
    }

    /** The first sample of each frame of the datagram, which tells the frames apart. */
    static std::vector<int16_t> FrameValues(const std::vector<uint8_t>& bytes)
    {
        const AudioDatagramView datagram = ParseAudioDatagram(bytes);
        EXPECT_TRUE(datagram.crcValid);
        EXPECT_TRUE(datagram.wellFormed);
        std::vector<int16_t> values;
        for (const auto& frame : datagram.frames)
            values.push_back(PcmSamples(frame.payload).at(0));
        return values;
    }

    CConfigurationData configuration;
    CIpSocket serverSocket;
    AudioHost host;
};

TEST_F(AudioSendThreadTest, AWokenSenderSendsExactlyItsPacketsFramesAndEndsTheStreamWithAudioStop)
{
    StartAudio(kClient, host);

    // Seven frames, each followed by the mixer's wake: two packets of three, one frame left over.
    for (int16_t value = 1; value <= 7; ++value)
        MixFrame(value);
    EXPECT_EQ(FrameValues(host.Receive()), (std::vector<int16_t>{1, 2, 3}));
    EXPECT_EQ(FrameValues(host.Receive()), (std::vector<int16_t>{4, 5, 6}));

    // The mix stops: the frame short of a packet is dropped and the client told.
    port().GetSendRing()->StartDrain();
    const std::vector<uint8_t> stop = host.Receive();
    ASSERT_EQ(stop.size(), kAudioControlBytes) << "Audio Stop";
    EXPECT_EQ(stop[0], kClient);
    EXPECT_TRUE(host.Receive(200).empty()) << "nothing after the Audio Stop";

    // The next stream goes on with the packet IDs after the last.
    for (int16_t value = 8; value <= 10; ++value)
        MixFrame(value);
    const AudioDatagramView next = ParseAudioDatagram(host.Receive());
    ASSERT_EQ(next.frames.size(), size_t(kFramesPerPacket));
    EXPECT_EQ(next.frames[0].packetId, 7);
}

TEST_F(AudioSendThreadTest, ClientsOfOneWorkerEachGetTheirOwnPacketsAndAudioStop)
{
    AudioHost other;
    StartAudio(kClient, host);
    StartAudio(kNeighbour, other);

    // Both mixes in the same cycles: each client is sent its own frames, a packet at a time.
    for (int16_t value = 1; value <= 6; ++value) {
        MixFrame(value, kClient);
        MixFrame(int16_t(100 + value), kNeighbour);
    }
    EXPECT_EQ(FrameValues(host.Receive()), (std::vector<int16_t>{1, 2, 3}));
    EXPECT_EQ(FrameValues(host.Receive()), (std::vector<int16_t>{4, 5, 6}));
    EXPECT_EQ(FrameValues(other.Receive()), (std::vector<int16_t>{101, 102, 103}));
    EXPECT_EQ(FrameValues(other.Receive()), (std::vector<int16_t>{104, 105, 106}));

    // One mix stops: only its client is told, and the other's stream goes on.
    port(kNeighbour).GetSendRing()->StartDrain();
    const std::vector<uint8_t> stop = other.Receive();
    ASSERT_EQ(stop.size(), kAudioControlBytes) << "Audio Stop";
    EXPECT_EQ(stop[0], kNeighbour);
    for (int16_t value = 7; value <= 9; ++value)
        MixFrame(value, kClient);
    EXPECT_EQ(FrameValues(host.Receive()), (std::vector<int16_t>{7, 8, 9}));
    EXPECT_TRUE(host.Receive(200).empty()) << "no Audio Stop for the stream that goes on";

    // A client whose audio stops is served no more: its mix is not sent.
    port(kNeighbour).GetAudioSendThread().Stop();
    for (int16_t value = 1; value <= 3; ++value)
        MixFrame(value, kNeighbour);
    EXPECT_TRUE(other.Receive(200).empty());
}

} // namespace
