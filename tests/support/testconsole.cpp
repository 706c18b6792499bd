/*
 * Acts as a console towards the server: Connect opens the connection and announces the
 * application, and the login calls and Send exchange framed messages over it. All sending after
 * that ends in SendBytes, whose lock keeps frames of the test and of the keep-alive thread from
 * mixing. Reading is done by the caller and passes over keep-alives. The interval and stop flag of
 * the keep-alive thread are shared under m_keepAliveLock.
 */
#include "support/testconsole.h"

#include "common/applicationmessages.h"
#include "common/domainloginkey.h"
#include "common/messageframe.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr uint16_t kLoginRequest = 6000;
constexpr uint16_t kLoginComplete = 6002;
constexpr uint16_t kLoginRejected = 6003;
constexpr size_t kLoginFieldBytes = 40;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point end)
{
    // A passed deadline gives 0, not a negative wait. Fractions are dropped, so less than 1 ms
    // left counts as over.
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
}

} // namespace

std::vector<uint8_t> Utf16Field(const std::u16string& text, size_t bytes)
{
    std::vector<uint8_t> field(bytes, 0);
    // Two bytes per code unit: "abc" fills 6 bytes and the rest stays zero. Text that fills the
    // field is cut there, without a terminator: 40 bytes hold 20 units.
    std::memcpy(field.data(), text.data(), std::min(bytes, 2 * text.size()));
    return field;
}

std::vector<uint8_t> AdminLoginRequestBytes(const std::u16string& name, const std::vector<uint8_t>& passwordField)
{
    // The name lies at bytes 4 to 43 and the password field at 44 to 83; the rest stays zero.
    std::vector<uint8_t> request(108, 0);
    const std::vector<uint8_t> nameField = Utf16Field(name, kLoginFieldBytes);
    std::copy(nameField.begin(), nameField.end(), request.begin() + 4);
    std::copy(passwordField.begin(), passwordField.begin() + std::min(passwordField.size(), kLoginFieldBytes),
              request.begin() + 44);
    return request;
}

bool TestConsole::Connect(uint16_t port, uint32_t applicationId, uint32_t version, uint32_t address,
                          uint32_t localAddress)
{
    // The listener may still be opening its port.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    std::unique_lock lock(m_sendLock);
    while (!m_client.Connect(port, address, localAddress))
        if (RemainingMs(end) == 0)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Released first, because Send takes the same lock in SendBytes.
    lock.unlock();
    return Send(APPLICATION_ID, 0, Concat({Le32(applicationId), Le32(version)}));
}

TestConsole::~TestConsole()
{
    StopKeepAlive();
}

bool TestConsole::Send(uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload)
{
    return SendBytes(Frame(id, parameter, payload));
}

bool TestConsole::SendRepeated(uint16_t id, uint16_t parameter, int count)
{
    const std::vector<uint8_t> frame = Frame(id, parameter, {});
    std::vector<uint8_t> bytes;
    // A negative count would turn into a huge size here; it is taken as 0, and the loop then adds
    // no frame.
    bytes.reserve(frame.size() * size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    return SendBytes(bytes);
}

bool TestConsole::SendBytes(const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(m_sendLock);
    return m_client.Send(bytes);
}

void TestConsole::StartKeepAlive(int intervalMs)
{
    {
        std::lock_guard lock(m_keepAliveLock);
        m_keepAliveIntervalMs = intervalMs;
        if (!m_keepAlive.joinable())
            m_keepAliveStop = false;   // a console closed and connected again
    }
    if (m_keepAlive.joinable()) {
        // A new interval takes effect at once: a keep-alive now, then every interval.
        m_keepAliveWake.notify_all();
        return;
    }
    // The first keep-alive goes out at once, before the first wait.
    m_keepAlive = std::thread([this] {
        std::unique_lock lock(m_keepAliveLock);
        while (!m_keepAliveStop) {
            const int intervalMs = m_keepAliveIntervalMs;
            // Not held while sending, so the interval or the stop flag can be set meanwhile, and
            // the two locks are not held together.
            lock.unlock();
            SendBytes(Frame(KEEP_ALIVE_MESSAGE_ID, 3500));
            lock.lock();
            // One wait on the clock: a count of short sleeps would stretch with every late wake-up
            // of a busy machine, past the server's receive time-out.
            m_keepAliveWake.wait_for(lock, std::chrono::milliseconds(intervalMs), [this, intervalMs] {
                // Giving the same interval again does not cut the wait short; a different one or a
                // stop does.
                return m_keepAliveStop || m_keepAliveIntervalMs != intervalMs;
            });
        }
    });
}

void TestConsole::StopKeepAlive()
{
    {
        std::lock_guard lock(m_keepAliveLock);
        // Set under the lock, so the thread cannot miss it between testing its condition and going
        // to sleep.
        m_keepAliveStop = true;
    }
    m_keepAliveWake.notify_all();
    // Without a running thread there is nothing to join, so Close followed by the destructor may
    // both come here.
    if (m_keepAlive.joinable())
        m_keepAlive.join();
}

void TestConsole::Close()
{
    // Must come before taking m_sendLock: the thread may be waiting for that lock in SendBytes,
    // and joining it while holding the lock would never end.
    StopKeepAlive();
    std::lock_guard lock(m_sendLock);
    m_client.Close();
}

bool TestConsole::SendLoginRequest(const std::u16string& name, const std::u16string& password)
{
    return Send(kLoginRequest, 0, AdminLoginRequestBytes(name, Utf16Field(password, kLoginFieldBytes)));
}

bool TestConsole::SendDomainLoginRequest(const std::u16string& name)
{
    // The field is made from the connection's local port, so the console must be connected first,
    // and the field belongs to this connection.
    const auto field = EncryptDomainLoginField(name, LocalPort());
    return Send(kLoginRequest, 0, AdminLoginRequestBytes(name, std::vector<uint8_t>(field.begin(), field.end())));
}

FramedMessage TestConsole::Read(int timeoutMs)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The time left is worked out anew for each frame, so a stream of keep-alives does not
        // prolong the wait.
        FramedMessage message = ReadFrame(m_client, RemainingMs(end));
        if (message.id != KEEP_ALIVE_MESSAGE_ID)
            return message;
    }
}

std::vector<FramedMessage> TestConsole::ReadUntil(uint16_t id, int timeoutMs)
{
    return ReadUntilAny({id}, timeoutMs);
}

std::vector<FramedMessage> TestConsole::ReadUntilAny(std::initializer_list<uint16_t> ids, int timeoutMs)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<FramedMessage> messages;
    while (RemainingMs(end) > 0) {
        FramedMessage message = Read(RemainingMs(end));
        // ID 0 without payload stands for nothing received. What came before is still returned, so
        // a caller must check the last message's ID to know whether the wanted one arrived.
        if (message.id == 0 && message.payload.empty())
            break;
        messages.push_back(std::move(message));
        // The wanted message is included, as the last one.
        if (std::find(ids.begin(), ids.end(), messages.back().id) != ids.end())
            break;
    }
    return messages;
}

std::vector<FramedMessage> TestConsole::Login(const std::u16string& name, const std::u16string& password)
{
    // Kept alive from the request on, as a console is: a busy machine may take longer over the
    // login, and over what the case waits for after it, than the session's receive time-out.
    StartKeepAlive(m_keepAliveIntervalMs);
    if (!SendLoginRequest(name, password))
        return {};
    // Either outcome ends the wait; messages that came before it are in the result too.
    return ReadUntilAny({kLoginComplete, kLoginRejected}, 60000);
}

bool TestConsole::IsQuiet(int timeoutMs)
{
    // Keep-alives do not count as noise, as Read skips them. A message that breaks the quiet is
    // consumed.
    const FramedMessage message = Read(timeoutMs);
    return message.id == 0 && message.payload.empty();
}

void TestConsole::Idle(int milliseconds)
{
    // Messages that arrive in this time are read and dropped, so later reads do not see them.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (RemainingMs(end) > 0)
        Read(RemainingMs(end));
}

uint16_t TestConsole::LocalPort() const
{
    // The qualifier reaches the free function, which the member of the same name hides.
    return ::LocalPort(m_client.Fd());
}
