#pragma once
// The one request a monitor or viewer keeps out at a time: due, out (its ticket), or waiting for
// the next 1000 ms tick. A request unanswered within its time-out is sent again, so a lost reply
// cannot stall the window; a late reply to the first is still taken, since each reply may carry
// what no other will (the next chunk of a log).

#include "pemberly/shell/serverconnection.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

class CPolledRequest {
public:
    static constexpr uint32_t kReplyTimeoutMs = 10000;

    CPolledRequest(CServerConnection& connection, uint16_t id, std::vector<uint8_t> payload, uint16_t replyId,
                   uint16_t parameter = 0);

    /** The 50 ms tick: sends a due request; the reply once it arrived, after which the request waits. */
    std::optional<TicketReply> OnFastTick();
    /** The 1000 ms tick: a waiting request becomes due. */
    void OnSlowTick();
    /** The next request goes out on the next fast tick. */
    void Again()
    {
        if (m_state == State::Waiting)
            m_state = State::Due;
    }
    bool IsOut() const { return m_state == State::Out; }

private:
    enum class State { Due, Out, Waiting };

    CServerConnection& m_connection;
    uint16_t m_id;
    uint16_t m_parameter;
    std::vector<uint8_t> m_payload;
    uint16_t m_replyId;
    State m_state = State::Due;
    /** Oldest first: the replies still awaited. */
    std::deque<Ticket> m_tickets;
    bool m_late = false;
};
