#pragma once
// A scripted outside SIP registrar and call target on 10.200.0.2:5060, over UDP: it answers
// REGISTER with a fixed code (200 with a 60 s binding) and INVITE with 486, and hands the test
// the requests it waits for.

#include <atomic>
#include <cstdint>
#include <string>

/** A UDP socket bound to the address and port (0: any free port); -1 when it cannot be bound. */
int BindUdp(const char* address, uint16_t port);

class ScriptedSipPeer {
public:
    explicit ScriptedSipPeer(int registerCode);
    ~ScriptedSipPeer();
    ScriptedSipPeer(const ScriptedSipPeer&) = delete;
    ScriptedSipPeer& operator=(const ScriptedSipPeer&) = delete;

    bool IsBound() const { return m_fd >= 0; }
    /** Answers requests until one whose request line starts with `method`; its text, empty after the timeout. */
    std::string AnswerUntil(const std::string& method, int timeoutMs = 15000);
    /** REGISTER requests answered so far (any thread). */
    uint64_t RegistersAnswered() const { return m_registers.load(); }

private:
    int m_fd = -1;
    int m_registerCode;
    std::atomic<uint64_t> m_registers{0};
};
