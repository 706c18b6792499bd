#pragma once
// An administration console for tests: connects over loopback, announces a console application,
// logs in with plain or domain credentials and exchanges framed messages. Keep-alives from the
// server are skipped; against a server on the real clock the console sends its own.

#include "support/rawtcpclient.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestConsole {
public:
    /** The console program's ID and version 5.6.1 build 1 on Windows x64: compatible with the server. */
    static constexpr uint32_t kApplicationId = 0xDB0233B7;
    static constexpr uint32_t kCompatibleVersion = 0x56100162;

    TestConsole() = default;
    ~TestConsole();
    TestConsole(const TestConsole&) = delete;
    TestConsole& operator=(const TestConsole&) = delete;

    /**
     * Connects to 127.0.0.1 (or the address, network order), from the local address when not 0,
     * and announces the application.
     */
    bool Connect(uint16_t port, uint32_t applicationId = kApplicationId, uint32_t version = kCompatibleVersion,
                 uint32_t address = 0, uint32_t localAddress = 0);
    /** The receive buffer of the next Connect's socket (0: the system's). */
    void SetReceiveBuffer(int bytes) { m_client.SetReceiveBuffer(bytes); }
    bool Send(uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload = {});
    /** Sends `count` copies of a message without payload in one write, as a burst arrives. */
    bool SendRepeated(uint16_t id, uint16_t parameter, int count);
    /** Sends a record's bytes. */
    template <typename Record>
    bool SendRecord(uint16_t id, uint16_t parameter, const Record& record);
    bool SendLoginRequest(const std::u16string& name, const std::u16string& password);
    /** The password field holds the login name enciphered under the key of this console's port. */
    bool SendDomainLoginRequest(const std::u16string& name);

    /**
     * The next message other than a keep-alive; ID 0 without payload when none came in time. The
     * default bounds are reached only on failure: a busy machine may answer slowly.
     */
    FramedMessage Read(int timeoutMs = 30000);
    /** Every message up to and including the first with the ID; without it when it never came. */
    std::vector<FramedMessage> ReadUntil(uint16_t id, int timeoutMs = 30000);
    /** The same up to the first message with any of the IDs. */
    std::vector<FramedMessage> ReadUntilAny(std::initializer_list<uint16_t> ids, int timeoutMs);
    /**
     * Logs in and reads through ADMIN_LOGIN_COMPLETE, or the rejection; every message read. The
     * keep-alive runs from the request on (see StartKeepAlive).
     */
    std::vector<FramedMessage> Login(const std::u16string& name, const std::u16string& password);
    /** True when nothing but keep-alives arrives within the time. */
    bool IsQuiet(int timeoutMs = 300);
    /**
     * From now on a keep-alive goes out every interval (a second; shorter against a server on a
     * fast clock), however long the test waits. Called again, it changes the interval.
     */
    void StartKeepAlive(int intervalMs = 1000);
    /** Waits on the real clock, skipping what arrives meanwhile. */
    void Idle(int milliseconds);
    bool WaitClosed(int timeoutMs) { return m_client.WaitClosed(timeoutMs); }
    uint16_t LocalPort() const;
    void Close();

private:
    bool SendBytes(const std::vector<uint8_t>& bytes);
    void StopKeepAlive();

    RawTcpClient m_client;
    std::mutex m_sendLock;
    std::mutex m_keepAliveLock;
    std::condition_variable m_keepAliveWake;
    bool m_keepAliveStop = false;
    int m_keepAliveIntervalMs = 1000;
    std::thread m_keepAlive;
};

/** A record received: its bytes, zero-filled when the payload is shorter. */
template <typename Record>
Record RecordOf(const FramedMessage& message)
{
    Record record{};
    std::memcpy(&record, message.payload.data(), std::min(message.payload.size(), sizeof record));
    return record;
}

/** A record's bytes to send. */
template <typename Record>
std::vector<uint8_t> BytesOf(const Record& record)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + sizeof record);
}

/** ADMIN_LOGIN_REQUEST: the name and a 40-byte password field. */
std::vector<uint8_t> AdminLoginRequestBytes(const std::u16string& name, const std::vector<uint8_t>& passwordField);
/** A UTF-16 text zero-filled to `bytes`. */
std::vector<uint8_t> Utf16Field(const std::u16string& text, size_t bytes);

template <typename Record>
bool TestConsole::SendRecord(uint16_t id, uint16_t parameter, const Record& record)
{
    return Send(id, parameter, BytesOf(record));
}
