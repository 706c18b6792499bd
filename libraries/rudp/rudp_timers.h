#pragma once
// Timer durations of a reliable-UDP link, in ticks of 2 ms.

#include <cstdint>

namespace RUDP_Timers {

/** First START after creation or a reset. */
constexpr uint32_t FIRST_START = 125;
/** Re-sending START or START-ACK while waiting. */
constexpr uint32_t RESEND_START = 500;
/** Giving up a handshake attempt, or outstanding messages. */
constexpr uint32_t GIVE_UP = 2500;
/** Answer delay when both sides sent START. */
constexpr uint32_t ANSWER_DELAY = 5;
/** Keep-alive after the last DATA, NOP or UP-ACK sent. */
constexpr uint32_t KEEP_ALIVE = 2625;
/** First re-transmission of a message sent while nothing was outstanding. */
constexpr uint32_t FIRST_RETRY = 250;
/** Re-arming by a re-transmission pass. */
constexpr uint32_t RETRANSMIT_RETRY = 125;
/** Bringing a re-transmission forward, or holding it back, after an acknowledgement. */
constexpr uint32_t SOON_RETRY = 50;
/** Acknowledgement supervision after an acknowledgement that came too soon. */
constexpr uint32_t TOO_SOON_GIVE_UP = 1250;
/** Delayed acknowledgement of in-sequence messages and of released buffers. */
constexpr uint32_t DELAYED_ACK = 25;
/** Acknowledgement of a re-transmission of something already acknowledged. */
constexpr uint32_t REPEAT_ACK = 50;
/** Below this age an acknowledgement says nothing about the oldest outstanding message. */
constexpr uint32_t TOO_SOON_AGE = 25;
/** The oldest outstanding message may be this old before the link gives up at once. */
constexpr uint32_t OLDEST_AGE_LIMIT = 4999;

} // namespace RUDP_Timers
