/*
 * Runs one thread that serves the whole link table through one UDP socket. A cycle gives the links
 * their state turns, clears the wake flag, runs their service passes to find how long it may wait,
 * and then receives and routes messages until none is left. The table, its count, the wake flag
 * and the statistics are shared under the executive lock, while g_task_mutex guards the user
 * count, the port and the thread handle. Links enter and leave through register_link and
 * unregister_link, and the thread lives from the first start_rudp_task to the matching last
 * stop_rudp_task.
 */
#include "libraries/rudp/rudp_task.h"

#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp.h"
#include "libraries/rudp/rudp_buffer.h"
#include "libraries/rudp/rudp_net.h"
#include "libraries/rudp/rudp_trace.h"
#include "platform/clock.h"
#include "platform/socket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <memory>
#include <thread>
#include <utility>

using namespace RUDP_Protocol;

namespace {

// Slots can be null between used ones. Outside START, the destination field of a received message
// is an index into this table.
RUDP_Base* rudp_links[RUDP_LINKS] = {};
// One past the highest used slot. Loops over the table end here, so slots from this index on must
// be null.
uint32_t rudp_links_count = 0;
bool g_wake = false; // guarded by the executive lock
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_cycles{0};
std::thread g_task;
uint32_t g_task_users = 0; // guarded by g_task_mutex
std::mutex g_task_mutex;
uint16_t g_task_port = 0;
// Made when the task first runs and kept when it stops, so the figures go on adding up over a
// restart. Guarded by the executive lock.
std::unique_ptr<RUDP_Task_Statistics> g_task_statistics;

// Records the ticks from the buffer's timestamp until now. The routing methods call it last, so
// the time includes the link's own processing, and messages that found no link are timed too.
void Add_Routing_Time(RUDP_Interval RUDP_Task_Statistics::*interval, const char* name, const RUDP_Buffer& message)
{
    if (!g_task_statistics)
        return;
    const uint32_t ticks = rudp_ticks() - message.m_timestamp;
    RUDP_Interval& record = (*g_task_statistics).*interval;
    // Add also returns true for a first value of 0. Comparing with the earlier maximum, taken as 0
    // for an empty record, keeps that from being traced.
    const uint32_t before = record.Has_Values() ? record.Max() : 0;
    if (record.Add(ticks) && ticks > before)
        rudp_trace("RUDP task: new maximum %s: %u msec\r\n", name, ticks * RUDP_MS_PER_TICK);
}

} // namespace

/** Routes received messages to links and runs their service passes; the task's view of a link. */
class RUDP_Router {
public:
    static uint32_t Service(RUDP_Base& link, uint32_t wait) { return link.Service(wait); }
    static void Process_State(RUDP_Base& link) { link.ProcessState(); }
    static void Process_Stateless(RUDP_Base& link) { link.ProcessStateless(); }
    static void Route(const RUDP_Buffer& message, const Net_Address& from);
    static void Send_Kill(RUDP_Base& link) { link.Send_Kill(); }
    static const Net_Address& Accept_Address(const RUDP_Base& link) { return link.m_accept_netaddr; }
    static uint32_t Connect_Service(const RUDP_Base& link) { return link.m_connect_service; }
    static uint32_t Accept_Service(const RUDP_Base& link) { return link.m_accept_service; }
    static void Report(const RUDP_Base& link);

private:
    // The two states in which a START may tie a link to an address it was not given exactly,
    // through a proxy or an open port.
    static bool Is_Starting(const RUDP_Base& link)
    {
        return link.m_link_state == RUDP_Base::LINK_START || link.m_link_state == RUDP_Base::LINK_STARTED;
    }
    static void Route_Proxy_Start(const RUDP_Buffer& message, const Net_Address& from);
    static void Route_Start(const RUDP_Buffer& message, const Net_Address& from);
    static void Route_Message(const RUDP_Buffer& message, const Net_Address& from);
};

void RUDP_Router::Route(const RUDP_Buffer& message, const Net_Address& from)
{
    const std::string address = Net_Address_Text(from);
    // The destination field holds a service number in a START and a table index in other messages,
    // so the two need different lookups. The flags are compared whole: START combined with another
    // flag goes to Route_Message.
    if (message.Get_Flags() == FLAG_START) {
        const bool proxies = message.Get_Length() > SIZE_HEADER;
        rudp_trace("RUDP message received for service 0x%02X from destination %u at address %s: %s\r\n",
                   message.Get_Dest(), message.Get_Src(), address, proxies ? "START with proxy addresses" : "START");
        if (proxies)
            Route_Proxy_Start(message, from);
        else
            Route_Start(message, from);
        return;
    }
    rudp_trace("RUDP message received for source %u from destination %u at address %s: flags: 0x%02X\r\n",
               message.Get_Dest(), message.Get_Src(), address, message.Get_Flags());
    Route_Message(message, from);
}

// Looks for a starting link, without proxies of its own, that accepts the service and whose
// configured peer is in the address list the payload carries. The first match takes the sender as
// its proxy and then processes the message. With no match the message is dropped.
void RUDP_Router::Route_Proxy_Start(const RUDP_Buffer& message, const Net_Address& from)
{
    // The division ignores a trailing piece shorter than one entry.
    const uint32_t count = message.Get_Payload_Length() / SIZE_PROXY_ADDRESS;
    for (uint32_t i = 0; i < rudp_links_count; ++i) {
        RUDP_Base* link = rudp_links[i];
        if (link == nullptr || !Is_Starting(*link) || link->m_proxy_count != 0 ||
            message.Get_Dest() != link->m_accept_service)
            continue;
        for (uint32_t p = 0; p < count; ++p) {
            Net_Address proxy;
            // Copied bytewise because an entry in the payload need not be aligned. Address and
            // port keep the byte order they arrived in.
            std::memcpy(&proxy.ip_addr, message.Payload() + p * SIZE_PROXY_ADDRESS, 4);
            std::memcpy(&proxy.port, message.Payload() + p * SIZE_PROXY_ADDRESS + 4, 2);
            // A link configured with port 0 matches a listed address whatever its port.
            if (proxy.ip_addr != link->m_connect_netaddr.ip_addr ||
                (proxy.port != link->m_connect_netaddr.port && link->m_connect_netaddr.port != 0))
                continue;
            link->Accept_From_Proxy(from);
            link->Process_Message(message);
            Add_Routing_Time(&RUDP_Task_Statistics::ProxyRouting, "ProxyRouting", message);
            return;
        }
    }
    Add_Routing_Time(&RUDP_Task_Statistics::ProxyRouting, "ProxyRouting", message);
}

// Searches twice so that a link bound to exactly this address and port wins over one with an open
// port. A START from port 5000 goes to the link set to port 5000 even when a link with port 0 sits
// in an earlier slot. The first search ignores the link state, so a START from an already
// connected peer still reaches its link.
void RUDP_Router::Route_Start(const RUDP_Buffer& message, const Net_Address& from)
{
    RUDP_Base* chosen = nullptr;
    for (uint32_t i = 0; i < rudp_links_count && chosen == nullptr; ++i) {
        RUDP_Base* link = rudp_links[i];
        if (link != nullptr && link->m_proxy_count == 0 && link->m_connect_netaddr == from &&
            link->m_accept_service == message.Get_Dest())
            chosen = link;
    }
    for (uint32_t i = 0; i < rudp_links_count && chosen == nullptr; ++i) {
        RUDP_Base* link = rudp_links[i];
        if (link != nullptr && link->m_proxy_count == 0 && Is_Starting(*link) &&
            link->m_connect_netaddr.ip_addr == from.ip_addr && link->m_connect_netaddr.port == 0 &&
            link->m_accept_service == message.Get_Dest()) {
            chosen = link;
            // The link takes the sender's address before it processes the START below.
            chosen->Accept_From(from);
        }
    }
    if (chosen != nullptr)
        chosen->Process_Message(message);
    Add_Routing_Time(&RUDP_Task_Statistics::StartRouting, "StartRouting", message);
}

// Delivers a message when its index is in use and its sender is that link's peer; otherwise it is
// dropped without an answer.
void RUDP_Router::Route_Message(const RUDP_Buffer& message, const Net_Address& from)
{
    // The destination id comes from the wire: it indexes the table only after the bound check.
    const uint32_t index = message.Get_Dest();
    RUDP_Base* link = index < rudp_links_count ? rudp_links[index] : nullptr;
    if (link != nullptr && link->m_connect_netaddr == from) {
        const uint32_t state = link->m_link_state;
        const bool handshaking = state == RUDP_Base::LINK_START || state == RUDP_Base::LINK_STARTED ||
                                 state == RUDP_Base::LINK_START_ACK || state == RUDP_Base::LINK_START_ACKED;
        // Once the handshake is over, the sender's id must be the one the link knows, which stops
        // messages sent under a different id from the same address. In the four handshake states
        // that id is not compared.
        if (message.Get_Src() == link->m_destid || handshaking)
            link->Process_Message(message);
    }
    Add_Routing_Time(&RUDP_Task_Statistics::MessageRouting, "MessageRouting", message);
}

// Looks for a free slot and for a clash in one scan under the lock. A peer port of 0 is accepted,
// an address of 0 is not. srcid is written on success alone.
bool register_link(RUDP_Base* link, const Net_Address& netaddr, uint32_t connect_service, uint32_t accept_service,
                   uint32_t& srcid)
{
    Executive_Lock lock;
    if (link == nullptr || netaddr.ip_addr == 0 || connect_service >= SERVICES_LIMIT ||
        accept_service >= SERVICES_LIMIT)
        return false;
    int firstEmpty = -1;
    for (uint32_t i = 0; i < RUDP_LINKS; ++i) {
        RUDP_Base* entry = rudp_links[i];
        if (entry == nullptr) {
            if (firstEmpty < 0)
                firstEmpty = int(i);
            // A gap below the count must not end the scan, since later links can still clash. With
            // slots 0 and 2 used, slot 1 is remembered, slot 2 is checked, and the scan ends at
            // slot 3.
            if (i >= rudp_links_count)
                break;
            continue;
        }
        const Net_Address& accept = RUDP_Router::Accept_Address(*entry);
        // Sharing either service number with a link of the same address and port is a clash. An
        // open port clashes with nothing.
        if (accept.ip_addr == netaddr.ip_addr && accept.port == netaddr.port && netaddr.port != 0 &&
            (RUDP_Router::Connect_Service(*entry) == connect_service ||
             RUDP_Router::Accept_Service(*entry) == accept_service)) {
            rudp_trace("RUDP link registration refused: service %u/%u in use\r\n", connect_service, accept_service);
            return false;
        }
    }
    if (firstEmpty < 0) {
        rudp_trace("RUDP link registration refused: table full\r\n");
        return false;
    }
    rudp_links[firstEmpty] = link;
    srcid = uint32_t(firstEmpty);
    // Filling a gap leaves the count as it is; taking the slot right behind the last used one
    // raises it.
    if (srcid == rudp_links_count)
        ++rudp_links_count;
    rudp_trace("RUDP link %u registered\r\n", srcid);
    return true;
}

bool unregister_link(RUDP_Base* link)
{
    Executive_Lock lock;
    for (uint32_t i = 0; i < rudp_links_count; ++i) {
        // The null test keeps a null argument from matching an empty slot.
        if (rudp_links[i] != link || link == nullptr)
            continue;
        RUDP_Router::Send_Kill(*link);
        rudp_links[i] = nullptr;
        // Restores the rule that the last counted slot is in use: with links in 0 and 2, removing
        // the second takes the count from 3 to 1.
        while (rudp_links_count > 0 && rudp_links[rudp_links_count - 1] == nullptr)
            --rudp_links_count;
        rudp_trace("RUDP link %u de-registered\r\n", i);
        return true;
    }
    return false;
}

// Flag and pulse happen under one lock, so the task is either already waiting and is woken, or
// sees the flag before it waits. The id goes into the trace line and has no other effect.
void notify(uint32_t srcid)
{
    Executive_Lock lock;
    g_wake = true;
    rudp_trace("RUDP link %u: notify\r\n", srcid);
    Pulse_Event();
}

namespace {

// Takes the lock anew for each slot so that other threads get a chance between links. The count
// and the slot are therefore read again every time round.
void Serve_Links()
{
    for (uint32_t i = 0; i < RUDP_LINKS; ++i) {
        Executive_Lock lock;
        if (i >= rudp_links_count)
            break;
        if (RUDP_Base* link = rudp_links[i]) {
            RUDP_Router::Process_State(*link);
            // The user's turn may have destroyed the link.
            if (rudp_links[i] == link)
                RUDP_Router::Process_Stateless(*link);
        }
    }
}

// Hands the wait found so far from link to link, starting at RUDP_TASK_WAIT, which is also the
// result when the table is empty.
uint32_t Service_Links()
{
    uint32_t wait = RUDP_TASK_WAIT;
    for (uint32_t i = 0; i < RUDP_LINKS; ++i) {
        Executive_Lock lock;
        if (i >= rudp_links_count)
            break;
        if (RUDP_Base* link = rudp_links[i])
            wait = RUDP_Router::Service(*link, wait);
    }
    return wait;
}

void Receive_And_Route(RUDP_Buffer& buffer, uint32_t wait)
{
    Net_Address from;
    // Held from the look at the wake flag into the wait, which gives the lock up atomically, so a
    // notify cannot slip in between unseen.
    Executive_Lock lock;
    if (g_wake)
        wait = 0;
    // Only the first receive may wait. After a message the wait drops to 0, so whatever has queued
    // up is routed in one go before the cycle ends.
    while (buffer.Receive_From(wait, from)) {
        RUDP_Router::Route(buffer, from);
        wait = 0;
    }
}

void Task_Body()
{
    {
        Executive_Lock lock;
        if (!g_task_statistics)
            g_task_statistics = std::make_unique<RUDP_Task_Statistics>();
    }
    auto buffer = std::make_unique<RUDP_Buffer>();
    while (!g_stop.load(std::memory_order_acquire)) {
        Serve_Links();
        {
            Executive_Lock lock;
            // Cleared before the service pass, not after it. An earlier notify is answered by the
            // pass that follows, and a later one is still set when Receive_And_Route looks.
            g_wake = false;
        }
        const uint32_t wait = Service_Links();
        Receive_And_Route(*buffer, wait);
        // Sleeps without the lock, which lets other threads take it between cycles.
        SleepMs(1);
        // The release pairs with the acquire in rudp_task_cycles, so a caller that sees the new
        // count also sees what the cycle did.
        g_cycles.fetch_add(1, std::memory_order_release);
    }
    rudp_net_close();
}

} // namespace

bool start_rudp_task(uint16_t port)
{
    std::lock_guard<std::mutex> guard(g_task_mutex);
    // Later users get the running task and its port, whatever port they ask for.
    if (g_task_users > 0) {
        ++g_task_users;
        return true;
    }
    {
        Executive_Lock lock;
        g_wake = false;
    }
    g_stop.store(false, std::memory_order_release);
    // The socket is open before the thread runs, so the port is known when this returns.
    rudp_net_open(port);
    g_task_port = rudp_net_port();
    try {
        g_task = std::thread(Task_Body);
    } catch (...) {
        // Creating a std::thread throws when the system has no thread to give. The socket is
        // closed again and the user is not counted, so a later call can retry.
        rudp_net_close();
        g_task_port = 0;
        return false;
    }
    ++g_task_users;
    return true;
}

// A call without a matching start does nothing. The mutex stays held during the join, so a start
// from another thread waits until the old task is gone. Do not call this on the task's own thread,
// nor while holding the executive lock, which the task needs to finish its cycle.
void stop_rudp_task()
{
    std::lock_guard<std::mutex> guard(g_task_mutex);
    if (g_task_users == 0 || --g_task_users > 0)
        return;
    g_stop.store(true, std::memory_order_release);
    // The stop flag is set before the wake; the other way round, the task could wake, miss the
    // flag and wait once more. RUDP_LINKS is an id that no link has.
    notify(RUDP_LINKS);
    if (g_task.joinable())
        g_task.join();
    g_stop.store(false, std::memory_order_release);
    g_task_port = 0;
}

uint64_t rudp_task_cycles()
{
    return g_cycles.load(std::memory_order_acquire);
}

uint16_t rudp_task_port()
{
    std::lock_guard<std::mutex> guard(g_task_mutex);
    return g_task_port;
}

RUDP_Task_Statistics Get_Task_Statistics()
{
    Executive_Lock lock;
    return g_task_statistics ? *g_task_statistics : RUDP_Task_Statistics();
}

void RUDP_Router::Report(const RUDP_Base& link)
{
    const RUDP_Link_Statistics s = link.m_statistics;
    rudp_trace("Link %u: Connected to: %s-%02x/%02x; Status: %s; Connects: %lu (Resets: %lu)\r\n", link.m_srcid,
               Net_Address_Text(link.m_connect_netaddr), link.m_connect_service,
               link.m_accept_service, link.m_link_state == RUDP_Base::LINK_UP ? "up" : "down", s.connects, s.resets);
    static const std::pair<const char*, RUDP_Counter RUDP_Link_Statistics::*> counters[] = {
        {"DATA transmitted", &RUDP_Link_Statistics::tx_data},
        {"DATA failed to transmit", &RUDP_Link_Statistics::tx_data_failed},
        {"DATA re-transmitted", &RUDP_Link_Statistics::tx_data_retransmitted},
        {"DATA received", &RUDP_Link_Statistics::rx_data},
        {"DATA re-received", &RUDP_Link_Statistics::rx_data_rereceived},
        {"DATA received out of order", &RUDP_Link_Statistics::rx_data_out_of_order},
        {"DATA received stale", &RUDP_Link_Statistics::rx_data_stale},
        {"Valid DATA dropped", &RUDP_Link_Statistics::rx_data_dropped},
    };
    static const std::pair<const char*, RUDP_Interval RUDP_Link_Statistics::*> intervals[] = {
        {"TxDataAck", &RUDP_Link_Statistics::TxDataAck},       {"RxDataHold", &RUDP_Link_Statistics::RxDataHold},
        {"RxDataAck", &RUDP_Link_Statistics::RxDataAck},       {"TxWindowNone", &RUDP_Link_Statistics::TxWindowNone},
        {"RxWindowNone", &RUDP_Link_Statistics::RxWindowNone},
    };
    std::string text;
    for (const auto& [name, counter] : counters)
        text += Format_Counter(name, s.*counter);
    for (const auto& [name, interval] : intervals)
        text += Format_Interval(name, s.*interval);
    // The whole report goes out in one trace call, so lines from other threads cannot land in the
    // middle of it.
    rudp_trace("%s", text);
}

namespace {

void Report_Title(const char* title)
{
    rudp_trace("%s", title);
    rudp_trace("Note: Totals in parentheses measured since the link was created.\r\n");
    rudp_trace("Note: Time intervals measured in milliseconds (precision: %u msec).\r\n", RUDP_MS_PER_TICK);
}

} // namespace

void report_link_statistics(uint32_t first, uint32_t count)
{
    if (first >= RUDP_LINKS)
        return;
    Report_Title("RUDP Performance Statistics\r\n");
    // Added in 64 bits so that a huge count cannot wrap: first 30 with count 10 gives 40, cut to
    // the table size of 32.
    const uint32_t last = std::min<uint64_t>(uint64_t(first) + count, RUDP_LINKS);
    for (uint32_t i = first; i < last; ++i) {
        // Locked per entry, so the task can run between two links' reports.
        Executive_Lock lock;
        if (rudp_links[i] != nullptr)
            RUDP_Router::Report(*rudp_links[i]);
    }
}

void report_task_statistics()
{
    const RUDP_Task_Statistics s = Get_Task_Statistics();
    Report_Title("RUDP layer (task) performance statistics\r\n");
    rudp_trace("%s%s%s", Format_Interval("StartRouting", s.StartRouting), Format_Interval("ProxyRouting", s.ProxyRouting),
               Format_Interval("MessageRouting", s.MessageRouting));
}
