#pragma once
// A scriptable client panel for tests of the client session: it announces its application, logs
// in, presses keys, sends status reports and collects what the server sends, over one TCP
// connection speaking the framed client protocol; beside it, one UDP socket for its audio
// datagrams (Audio Test, frames of PCM, Audio Stop).

#include "support/rawtcpclient.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** A packed version as clients announce it: major, minor, sub, build, platform, release type 0. */
uint32_t PackedVersion(uint16_t major, uint16_t minor, uint16_t sub, uint16_t build, int platform);

/** An IPv4 address in network order from its four bytes, first byte first. */
uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

/** A received audio datagram taken apart. */
struct AudioDatagramView {
    struct Frame {
        uint16_t packetId = 0;
        std::vector<uint8_t> payload;
    };
    uint16_t clientIndex = 0;
    uint16_t crc = 0;
    bool crcValid = false;
    /** False when the frames do not fill the datagram exactly. */
    bool wellFormed = false;
    std::vector<Frame> frames;
};

/** The header and frames of a datagram of 8 bytes or more. */
AudioDatagramView ParseAudioDatagram(const std::vector<uint8_t>& bytes);
/** A datagram of frames with packet IDs from `firstPacketId`; with `withCrc` the CRC is set, else 0. */
std::vector<uint8_t> MakeAudioDatagram(uint16_t clientIndex, uint16_t firstPacketId,
                                       const std::vector<std::vector<uint8_t>>& payloads, bool withCrc = true);
/** PCM samples as a codec 0 payload (little-endian 16-bit). */
std::vector<uint8_t> PcmPayload(const std::vector<int16_t>& samples);
std::vector<int16_t> PcmSamples(const std::vector<uint8_t>& payload);

class TestPanel {
public:
    /** The bound on what must come (a login's end, a close, an audio test's answer); reached only on failure. */
    static constexpr int kArrivalTimeoutMs = 15000;

    struct Login {
        Login(std::u16string loginName, std::u16string loginPassword)
            : name(std::move(loginName)), password(std::move(loginPassword))
        {
        }

        std::u16string name;
        std::u16string password;
        uint32_t version = 0;        // carried in the request; used when APPLICATION_ID carried none
        uint32_t applicationId = 0;  // likewise
        /** The 40-byte password field as sent; empty: the password as 20 UTF-16 units. */
        std::vector<uint8_t> passwordField;
    };

    /** What a login brought: every message up to the completion or the refusal. */
    struct LoginOutcome {
        bool accepted = false;
        int refusal = -1;            // the one-byte reason of CLIENT_LOGIN_REJECTED
        int clientIndex = -1;
        std::vector<FramedMessage> messages;
    };

    TestPanel() = default;
    ~TestPanel();
    TestPanel(const TestPanel&) = delete;
    TestPanel& operator=(const TestPanel&) = delete;

    /**
     * Connects to the server's data port (retrying while it opens): on 127.0.0.1, or at the address
     * (network order) from the local address when they are not 0.
     */
    bool Connect(uint16_t port, uint32_t address = 0, uint32_t localAddress = 0);
    /** The local TCP port of the connection: the port the server sees. */
    uint16_t LocalPort() const;

    void SendApplicationId(uint32_t applicationId, uint32_t version);
    /** A CLIENT_LOGIN_REQUEST of the given size (108 is the only valid one). */
    void SendLogin(const Login& login, size_t size = 108);
    /** Sends the request and reads up to CLIENT_LOGIN_COMPLETE or CLIENT_LOGIN_REJECTED. */
    LoginOutcome LogIn(const Login& login, int timeoutMs = kArrivalTimeoutMs);
    /** Reads up to CLIENT_LOGIN_COMPLETE or CLIENT_LOGIN_REJECTED, the request sent. */
    LoginOutcome ReadLogin(int timeoutMs = kArrivalTimeoutMs);
    /** APPLICATION_ID, then LogIn. */
    LoginOutcome LogIn(uint32_t applicationId, uint32_t version, const Login& login, int timeoutMs = kArrivalTimeoutMs);

    /** Talk or listen key: CONTROL_PANEL_TALK_ON (5000) to LISTEN_OFF (5003) with the label ID. */
    void SendKey(uint16_t messageId, uint16_t labelId);
    /** CLIENT_STATUS_REPORT of the given bytes. */
    void SendStatusReport(const std::vector<uint8_t>& report);
    /** Whole, never into another thread's frame (a keep-alive's). */
    void Send(uint16_t messageId, uint16_t parameter, const std::vector<uint8_t>& payload = {});

    /** The next message other than a keep-alive; ID 0 when none arrived in time. */
    FramedMessage Read(int timeoutMs = kArrivalTimeoutMs);
    /** Messages up to and including the first with the ID; all read when it does not come. */
    std::vector<FramedMessage> ReadUntil(uint16_t messageId, int timeoutMs = kArrivalTimeoutMs);
    /** True when no message other than keep-alives arrives within the time. */
    bool IsQuiet(int timeoutMs);
    /** True when the server closed the connection within the time. */
    bool WaitClosed(int timeoutMs = kArrivalTimeoutMs);
    void Close()
    {
        std::lock_guard lock(m_sendLock);
        m_tcp.Close();
    }
    /** The sockets, for a driver that waits on many panels at once (epoll). */
    int TcpFd() const { return m_tcp.Fd(); }
    int AudioFd() const { return m_audioFd; }

    // Audio over UDP.

    /** A UDP socket bound to the local address (network order) for the server's audio port. */
    bool OpenAudio(uint32_t serverAddress, uint16_t serverPort, uint32_t localAddress);
    uint16_t AudioLocalPort() const;
    void SendAudio(const std::vector<uint8_t>& datagram);
    /** The 2-byte Audio Test; the port in the server's answer, 0 when none came in time. */
    uint16_t AudioTest(uint16_t clientIndex, int timeoutMs = kArrivalTimeoutMs);
    void SendAudioStop(uint16_t clientIndex);
    /** The next datagram the server sent; empty when none came in time. */
    std::vector<uint8_t> ReceiveAudio(int timeoutMs);
    void CloseAudio();

private:
    RawTcpClient m_tcp;
    /** Sends and the close: a keep-alive thread may send beside the case. */
    std::mutex m_sendLock;
    int m_audioFd = -1;
};
