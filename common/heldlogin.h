#pragma once
// The login requests of one data-port connection as the login throttle paces them: a request is
// judged at once unless its (address, name) pair has failed and its turn has not come; a failure's
// answer is held for the delay the throttle gives it. A request that comes meanwhile is kept (a
// later one takes its place) and judged when its turn falls due, so that no worker waits for it.
// The connection closes after a few failures.
// While a request is kept, the connection's login deadline (bounded by kHeldLoginAllowanceMs)
// alone decides how long it may wait: no receive time-out ends it first.

#include "common/connectionhandler.h"
#include "common/connectionthread.h"
#include "common/loginthrottle.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CHeldLogin {
public:
    /** Failed logins after which the connection is closed. */
    static constexpr uint32_t kFailuresBeforeClose = 5;
    /** The most of a request that is kept; the data port's login requests have 108 bytes. */
    static constexpr uint32_t kLongestRequest = 128;

    /**
     * The receive time-out a connection asks for while its request is kept: the wait is the
     * server's, so a peer that stays silent meanwhile is timed out only after the longest its
     * login may take.
     */
    static constexpr uint32_t kReceiveTimeoutWhileKeptMs = CConnectionThread::kReceiveTimeoutMs +
                                                           CConnectionHandler::kLoginDeadlineMs +
                                                           CConnectionHandler::kHeldLoginAllowanceMs;

    /** The receive time-out for the connection once a kept request is judged; others keep theirs. */
    static uint32_t ReceiveTimeoutWhenJudged(uint32_t current)
    {
        return current == kReceiveTimeoutWhileKeptMs ? CConnectionThread::kReceiveTimeoutMs : current;
    }

    enum class Outcome { Failed, Succeeded, Other };

    /** `wake` wakes the connection's thread when the turn its kept request waits for is given back. */
    explicit CHeldLogin(CLoginThrottle& throttle = GetLoginThrottle(), std::function<void()> wake = {})
        : m_throttle(throttle), m_wake(std::move(wake))
    {
    }
    ~CHeldLogin() { StopWaiting(); }
    CHeldLogin(const CHeldLogin&) = delete;
    CHeldLogin& operator=(const CHeldLogin&) = delete;

    /**
     * A login request from the address for the name: true when it may be judged now (its outcome
     * goes to Judged); otherwise it is kept until TakeDue gives it back.
     */
    bool Offer(const std::string& address, const std::string& name, const uint8_t* payload, uint32_t length);
    /**
     * The kept request once its turn has come (its outcome goes to Judged); false while it waits
     * or none is kept. putOffMs is set when another connection of the pair holds the turn: the
     * request waits for it to be given back, that much longer at most.
     */
    bool TakeDue(std::vector<uint8_t>& request, uint32_t& putOffMs);
    /** Milliseconds until the held answer or the kept request is due; UINT32_MAX without either. */
    uint32_t DueMs() const;
    /** The outcome of the request last given to be judged; true when the connection is to close. */
    bool Judged(Outcome outcome);
    /**
     * Sends the rejection of the request last judged: at once, or once the delay its failure
     * earned has passed (TakeDue sends it then). While it is held no other request is judged.
     */
    void Answer(std::function<void()> send);
    /** Milliseconds the answer of the request last judged is held. */
    uint32_t HoldMs() const { return m_holdMs; }
    /** Whether a rejection is held. */
    bool IsAnswerHeld() const { return bool(m_answer); }

private:
    void StopWaiting();

    CLoginThrottle& m_throttle;
    std::function<void()> m_wake;
    uint64_t m_waiter = 0;
    std::string m_address;
    std::string m_name;
    std::vector<uint8_t> m_kept;
    bool m_holding = false;
    uint64_t m_dueMs = 0;
    std::function<void()> m_answer;
    uint32_t m_holdMs = 0;
    uint64_t m_answerDueMs = 0;
    uint32_t m_failures = 0;
};
