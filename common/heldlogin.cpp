#include "common/heldlogin.h"

#include "platform/clock.h"

#include <algorithm>

bool CHeldLogin::Offer(const std::string& address, const std::string& name, const uint8_t* payload, uint32_t length)
{
    // A request sent while a rejection is held waits for it: one connection judges one guess per delay.
    const uint32_t wait = m_answer ? 0 : m_throttle.Admit(address, name);
    m_address = address;
    m_name = name;
    if (wait == 0 && !m_answer) {
        StopWaiting();
        m_holding = false;
        m_kept.clear();
        return true;
    }
    m_kept.assign(payload, payload + std::min(length, kLongestRequest));
    m_holding = true;
    m_dueMs = m_answer ? m_answerDueMs : MonotonicMs64() + wait;
    // Woken should the pair's turn be given back before then.
    StopWaiting();
    if (!m_answer && m_wake)
        m_waiter = m_throttle.AddWaiter(address, name, m_wake);
    return false;
}

bool CHeldLogin::TakeDue(std::vector<uint8_t>& request, uint32_t& putOffMs)
{
    putOffMs = 0;
    if (m_answer && MonotonicMs64() >= m_answerDueMs) {
        const std::function<void()> send = std::move(m_answer);
        m_answer = nullptr;
        send();
    }
    // A kept request is offered again whenever the connection is woken: the turn may have been given back.
    if (m_answer || !m_holding || (MonotonicMs64() < m_dueMs && m_waiter == 0))
        return false;
    // Another connection of the pair may have taken its turn meanwhile.
    if (const uint32_t wait = m_throttle.Admit(m_address, m_name); wait != 0) {
        m_dueMs = MonotonicMs64() + wait;
        putOffMs = wait;
        return false;
    }
    StopWaiting();
    m_holding = false;
    request.swap(m_kept);
    m_kept.clear();
    return true;
}

void CHeldLogin::StopWaiting()
{
    if (m_waiter != 0)
        m_throttle.RemoveWaiter(m_waiter);
    m_waiter = 0;
}

uint32_t CHeldLogin::DueMs() const
{
    uint64_t due = 0;
    if (m_answer)
        due = m_answerDueMs;
    else if (m_holding)
        due = m_dueMs;
    else
        return UINT32_MAX;
    const uint64_t now = MonotonicMs64();
    return now >= due ? 0 : uint32_t(due - now);
}

bool CHeldLogin::Judged(Outcome outcome)
{
    m_holdMs = 0;
    switch (outcome) {
    case Outcome::Failed:
        m_holdMs = m_throttle.Failed(m_address, m_name);
        ++m_failures;
        break;
    case Outcome::Succeeded:
        m_throttle.Succeeded(m_address, m_name);
        m_failures = 0;
        break;
    case Outcome::Other:
        m_throttle.Released(m_address, m_name);
        break;
    }
    return m_failures >= kFailuresBeforeClose;
}

void CHeldLogin::Answer(std::function<void()> send)
{
    if (m_holdMs == 0) {
        send();
        return;
    }
    m_answer = std::move(send);
    m_answerDueMs = MonotonicMs64() + m_holdMs;
    m_holdMs = 0;
}
