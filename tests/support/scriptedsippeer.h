#pragma once
// A scripted outside SIP registrar and call target on port 5060 of an address (10.200.0.2 unless
// given), over UDP: it answers REGISTER with a set code (200 with a 60 s binding), or leaves
// un-REGISTERs unanswered, and INVITE with 486, or rings and holds the INVITE until the test refuses it, and hands the test the requests
// it waits for.

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>

/** A UDP socket bound to the address and port (0: any free port); -1 when it cannot be bound. */
int BindUdp(const char* address, uint16_t port);

class ScriptedSipPeer {
public:
    explicit ScriptedSipPeer(int registerCode, const char* address = "10.200.0.2");
    ~ScriptedSipPeer();
    ScriptedSipPeer(const ScriptedSipPeer&) = delete;
    ScriptedSipPeer& operator=(const ScriptedSipPeer&) = delete;

    bool IsBound() const { return m_fd >= 0; }
    /** Answers requests until one whose request line starts with `method`; its text, empty after the timeout. */
    std::string AnswerUntil(const std::string& method, int timeoutMs = 15000);
    /** REGISTER requests answered so far (any thread). */
    uint64_t RegistersAnswered() const { return m_registers.load(); }
    /** The code later REGISTER requests are answered with. */
    void SetRegisterCode(int code) { m_registerCode = code; }
    /** Later un-REGISTERs (expiry 0) are read and left unanswered: the line that sent one waits on it. */
    void HoldUnregisters() { m_holdUnregisters = true; }
    /** Later INVITEs are answered 180 and held until RefuseHeldInvite, instead of 486 at once. */
    void HoldInvites() { m_holdInvites = true; }
    /** Ends the held INVITE with the final code; false when none is held. */
    bool RefuseHeldInvite(int code);

private:
    void Reply(const std::string& request, int code, const sockaddr_in& to) const;

    int m_fd = -1;
    std::atomic<int> m_registerCode;
    std::atomic<bool> m_holdUnregisters{false};
    bool m_holdInvites = false;
    std::string m_heldInvite;
    sockaddr_in m_heldFrom{};
    std::atomic<uint64_t> m_registers{0};
};
