/*
 * Plays one client against the server under test: framed messages go over a TCP connection, audio
 * datagrams over a separate UDP socket. Connect comes first, then the application announcement and
 * the login request, after which ReadLogin gathers the answers. The message reads all end in Read,
 * which drops keep-alives and reports a miss as message ID 0, and the loops above it share one
 * deadline. The free functions build audio datagrams and take them apart.
 */
#include "support/testpanel.h"

#include "common/messageframe.h"
#include "common/softwareversion.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "platform/clock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

constexpr uint16_t kApplicationId = 0;
constexpr uint16_t kLoginRequest = 1000;
constexpr uint16_t kLoginAccepted = 1001;
constexpr uint16_t kLoginComplete = 1002;
constexpr uint16_t kLoginRejected = 1007;
constexpr uint16_t kStatusReport = 1004;
constexpr size_t kLoginRequestBytes = 108;
constexpr size_t kTextUnits = 20;

void PutLe16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value)
{
    bytes[offset] = uint8_t(value);
    bytes[offset + 1] = uint8_t(value >> 8);
}

void PutLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

// Text past 20 units is cut off and shorter text gets no padding, so the field must already be
// zero-filled.
void PutText(std::vector<uint8_t>& bytes, size_t offset, std::u16string_view text)
{
    for (size_t i = 0; i < text.size() && i < kTextUnits; ++i)
        PutLe16(bytes, offset + 2 * i, text[i]);
}

int ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

uint32_t PackedVersion(uint16_t major, uint16_t minor, uint16_t sub, uint16_t build, int platform)
{
    CSoftwareVersion version{major, minor, sub, build, platform, RELEASE_TYPE_FINAL};
    return version.Pack();
}

uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// Reads the header, then walks frame by frame; a bad frame length stops it with the frames found
// so far and wellFormed false. A datagram shorter than the header gives the default view, and a
// header alone is well formed.
AudioDatagramView ParseAudioDatagram(const std::vector<uint8_t>& bytes)
{
    AudioDatagramView view;
    if (bytes.size() < kAudioDatagramHeaderBytes)
        return view;
    view.clientIndex = ReadLe16(bytes.data());
    view.crc = ReadLe16(bytes.data() + 2);
    view.crcValid = view.crc == ComputeAudioDatagramCrc(bytes.data(), uint32_t(bytes.size()));
    size_t offset = kAudioDatagramHeaderBytes;
    while (offset + kAudioFrameHeaderBytes <= bytes.size()) {
        const uint16_t length = ReadLe16(bytes.data() + offset);
        // The length counts the frame's own header. One below the header size, such as 0, would
        // keep the loop in place and turn the payload range around; one too large would read past
        // the end.
        if (length < kAudioFrameHeaderBytes || offset + length > bytes.size())
            return view;
        view.frames.push_back({ReadLe16(bytes.data() + offset + 2),
                               {bytes.begin() + long(offset + kAudioFrameHeaderBytes), bytes.begin() + long(offset + length)}});
        offset += length;
    }
    view.wellFormed = offset == bytes.size();
    return view;
}

std::vector<uint8_t> MakeAudioDatagram(uint16_t clientIndex, uint16_t firstPacketId,
                                       const std::vector<std::vector<uint8_t>>& payloads, bool withCrc)
{
    std::vector<uint8_t> bytes(kAudioDatagramHeaderBytes, 0);
    WriteLe16(bytes.data(), clientIndex);
    uint16_t packetId = firstPacketId;
    for (const auto& payload : payloads) {
        const size_t at = bytes.size();
        bytes.resize(at + kAudioFrameHeaderBytes);
        WriteLe16(bytes.data() + at, uint16_t(payload.size() + kAudioFrameHeaderBytes));
        WriteLe16(bytes.data() + at + 2, packetId++);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    // Comes last because the CRC is computed over the finished datagram; its own field is still
    // zero at this point.
    if (withCrc)
        WriteLe16(bytes.data() + 2, ComputeAudioDatagramCrc(bytes.data(), uint32_t(bytes.size())));
    return bytes;
}

std::vector<uint8_t> PcmPayload(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        WriteLe16(bytes.data() + 2 * i, uint16_t(samples[i]));
    return bytes;
}

// An odd last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> PcmSamples(const std::vector<uint8_t>& payload)
{
    std::vector<int16_t> samples(payload.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(ReadLe16(payload.data() + 2 * i));
    return samples;
}

TestPanel::~TestPanel()
{
    CloseAudio();
}

// Any earlier audio socket is closed first. The local port stays 0, so the system picks a free one
// at bind, and AudioLocalPort tells which. After a failure the descriptor may stay open until
// CloseAudio or the destructor.
bool TestPanel::OpenAudio(uint32_t serverAddress, uint16_t serverPort, uint32_t localAddress)
{
    CloseAudio();
    m_audioFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = localAddress;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = serverAddress;
    server.sin_port = htons(serverPort);
    // Connected, so that only the server's datagrams are read.
    return m_audioFd >= 0 && bind(m_audioFd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           connect(m_audioFd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
}

uint16_t TestPanel::AudioLocalPort() const
{
    // The global qualifier is needed: the member LocalPort, which takes no argument, would hide
    // the free function.
    return ::LocalPort(m_audioFd);
}

void TestPanel::SendAudio(const std::vector<uint8_t>& datagram)
{
    send(m_audioFd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
}

// Sends the index low byte first, so 0x0102 goes out as 02 01, and takes the next datagram as the
// answer. An audio datagram already waiting would be taken in its place and give 0 unless it has
// the control length, so read those first.
uint16_t TestPanel::AudioTest(uint16_t clientIndex, int timeoutMs)
{
    SendAudio({uint8_t(clientIndex), uint8_t(clientIndex >> 8)});
    const std::vector<uint8_t> answer = ReceiveAudio(timeoutMs);
    return answer.size() == kAudioControlBytes ? ReadLe16(answer.data()) : 0;
}

void TestPanel::SendAudioStop(uint16_t clientIndex)
{
    SendAudio({uint8_t(clientIndex), uint8_t(clientIndex >> 8)});
}

std::vector<uint8_t> TestPanel::ReceiveAudio(int timeoutMs)
{
    pollfd waiting{m_audioFd, POLLIN, 0};
    if (m_audioFd < 0 || poll(&waiting, 1, timeoutMs) <= 0)
        return {};
    // The spare 100 bytes let a datagram above the maximum show its excess, since recv cuts off
    // what does not fit.
    std::vector<uint8_t> bytes(kAudioDatagramMaxBytes + 100);
    const ssize_t n = recv(m_audioFd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
}

void TestPanel::CloseAudio()
{
    if (m_audioFd >= 0)
        close(m_audioFd);
    m_audioFd = -1;
}

bool TestPanel::Connect(uint16_t port, uint32_t address, uint32_t localAddress)
{
    for (int i = 0; i < 1000; ++i) {
        if (m_tcp.Connect(port, address, localAddress))
            return true;
        SleepMs(2);
    }
    return false;
}

uint16_t TestPanel::LocalPort() const
{
    return ::LocalPort(m_tcp.Fd());
}

void TestPanel::SendApplicationId(uint32_t applicationId, uint32_t version)
{
    Send(kApplicationId, 0, Concat({Le32(applicationId), Le32(version)}));
}

// Layout: version at 0, name at 4, password at 44, application ID at 92; the other bytes stay
// zero. Each text takes up to 40 bytes, so the name field ends where the password begins. A
// passwordField that is not empty must hold at least 40 bytes, of which the first 40 are copied.
void TestPanel::SendLogin(const Login& login, size_t size)
{
    std::vector<uint8_t> request(kLoginRequestBytes, 0);
    PutLe32(request, 0, login.version);
    PutText(request, 4, login.name);
    if (login.passwordField.empty())
        PutText(request, 44, login.password);
    else
        std::copy(login.passwordField.begin(), login.passwordField.begin() + 40, request.begin() + 44);
    PutLe32(request, 92, login.applicationId);
    request.resize(size, 0);
    Send(kLoginRequest, 0, request);
}

TestPanel::LoginOutcome TestPanel::LogIn(const Login& login, int timeoutMs)
{
    SendLogin(login);
    return ReadLogin(timeoutMs);
}

// The acceptance only supplies the client index; reading goes on until the completion or a
// rejection. On a timeout accepted stays false and refusal stays -1, while a rejection without
// payload gives refusal 0.
TestPanel::LoginOutcome TestPanel::ReadLogin(int timeoutMs)
{
    LoginOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    while (ElapsedMs(start) < timeoutMs) {
        FramedMessage message = Read(timeoutMs - ElapsedMs(start));
        if (message.id == 0)
            break;
        outcome.messages.push_back(message);
        if (message.id == kLoginAccepted && message.payload.size() >= 6)
            outcome.clientIndex = ReadLe16(message.payload.data() + 4);
        if (message.id == kLoginRejected) {
            outcome.refusal = message.payload.empty() ? 0 : message.payload[0];
            break;
        }
        if (message.id == kLoginComplete) {
            outcome.accepted = true;
            break;
        }
    }
    return outcome;
}

TestPanel::LoginOutcome TestPanel::LogIn(uint32_t applicationId, uint32_t version, const Login& login, int timeoutMs)
{
    SendApplicationId(applicationId, version);
    return LogIn(login, timeoutMs);
}

void TestPanel::SendKey(uint16_t messageId, uint16_t labelId)
{
    Send(messageId, 0, {uint8_t(labelId), uint8_t(labelId >> 8)});
}

void TestPanel::SendStatusReport(const std::vector<uint8_t>& report)
{
    Send(kStatusReport, 0, report);
}

void TestPanel::Send(uint16_t messageId, uint16_t parameter, const std::vector<uint8_t>& payload)
{
    std::lock_guard lock(m_sendLock);
    m_tcp.Send(Frame(messageId, parameter, payload));
}

FramedMessage TestPanel::Read(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int left = timeoutMs - ElapsedMs(start);
        if (left <= 0)
            return {};
        FramedMessage message = ReadFrame(m_tcp, left);
        if (message.id != KEEP_ALIVE_MESSAGE_ID)
            return message;
    }
}

// The caller has to check the ID of the last message, as a timeout also returns what was read.
std::vector<FramedMessage> TestPanel::ReadUntil(uint16_t messageId, int timeoutMs)
{
    std::vector<FramedMessage> messages;
    const auto start = std::chrono::steady_clock::now();
    while (ElapsedMs(start) < timeoutMs) {
        FramedMessage message = Read(timeoutMs - ElapsedMs(start));
        if (message.id == 0)
            break;
        messages.push_back(message);
        if (message.id == messageId)
            break;
    }
    return messages;
}

// A message that breaks the quiet is consumed, so later reads do not see it.
bool TestPanel::IsQuiet(int timeoutMs)
{
    return Read(timeoutMs).id == 0;
}

bool TestPanel::WaitClosed(int timeoutMs)
{
    return m_tcp.WaitClosed(timeoutMs);
}
