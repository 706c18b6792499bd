#include "support/testpanel.h"

#include "common/messageframe.h"
#include "common/softwareversion.h"
#include "platform/clock.h"

#include <chrono>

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

bool TestPanel::Connect(uint16_t port)
{
    for (int i = 0; i < 1000; ++i) {
        if (m_tcp.Connect(port))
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

bool TestPanel::IsQuiet(int timeoutMs)
{
    return Read(timeoutMs).id == 0;
}

bool TestPanel::WaitClosed(int timeoutMs)
{
    return m_tcp.WaitClosed(timeoutMs);
}
