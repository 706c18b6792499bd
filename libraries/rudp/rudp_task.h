#pragma once
// The reliable-UDP task: one thread per process that serves every link through one UDP socket. It
// gives each link its user turn and timer service, waits no longer than the nearest timer, and routes
// each received message to the link it belongs to.

#include "libraries/rudp/net_sock.h"
#include "libraries/rudp/rudp_protocol.h"
#include "libraries/rudp/rudp_statistics.h"

#include <cstdint>

class RUDP_Base;

/** Size of the link table; a link's index in it is its source id. */
constexpr uint32_t RUDP_LINKS = 32;
/** The longest wait of one task cycle, in ticks. */
constexpr uint32_t RUDP_TASK_WAIT = 50;

/** Enters a link into the table; false when refused (full table, bad arguments, clashing link). */
bool register_link(RUDP_Base* link, const Net_Address& netaddr, uint32_t connect_service, uint32_t accept_service,
                   uint32_t& srcid);
/** Removes a link from the table, sending KILL when it is up; false when it is not there. */
bool unregister_link(RUDP_Base* link);
/** Makes the task's next receive return without waiting. */
void notify(uint32_t srcid);

/**
 * Starts the task on the given UDP port (0 takes any free port) for one more user; the thread and
 * socket are made for the first user only, and later users share them.
 */
bool start_rudp_task(uint16_t port = RUDP_Protocol::PORT);
/** Ends one user's share; the last user's call returns after the task has closed its socket. */
void stop_rudp_task();
/** The port the task's socket is bound to (host order); 0 when no task runs or binding failed. */
uint16_t rudp_task_port();

/** Number of task cycles completed since the process started; lets a caller wait for a full cycle. */
uint64_t rudp_task_cycles();

/** Writes the statistics of table entries first .. first + count − 1 to the trace output. */
void report_link_statistics(uint32_t first, uint32_t count);
/** Writes the task's routing statistics to the trace output. */
void report_task_statistics();
/** A copy of the task's routing statistics. */
RUDP_Task_Statistics Get_Task_Statistics();
