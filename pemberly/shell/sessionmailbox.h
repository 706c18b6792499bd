#pragma once
// What one connection's thread and the user-interface thread hand each other. The connection
// thread decodes nothing into shared state: it files copies of what arrives (and the update
// step's events) into the inbox, which the user-interface thread drains on its tick; while the
// inbox is full the connection thread reads no more (IsInFull), so that TCP holds the server back
// and a server cannot make the console hold more than about the bounds below. The
// user-interface thread files requests into the outbox, unbounded and ordered; the connection
// thread moves them into the 300-entry send queue as room frees up, so a burst of any size
// arrives whole. Each connection has a mailbox of its own, so a thread that is still finishing
// never touches the next session's.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

enum class InboxKind {
    Message,          // a server message: id, parameter, payload
    Verdict,          // the update step's verdict: parameter 1 compatible, 0 not
    UpdateOffered,    // payload: the APPLICATION_INFO_RESPONSE
    UpdateProgress,   // parameter: blocks received; text: current file name
    UpdateDownloaded, // text: the folder holding the files
    UpdateAbandoned,  // text: why
    Disconnected,
};

struct InboxEntry {
    InboxKind kind = InboxKind::Message;
    uint16_t id = 0;
    uint16_t parameter = 0;
    std::vector<uint8_t> payload;
    std::string text;
};

struct OutboxEntry {
    uint16_t id = 0;
    uint16_t parameter = 0;
    std::vector<uint8_t> payload;
};

class CSessionMailbox {
public:
    /** An inbox this full takes no more from the socket (it may pass them by one receive buffer). */
    static constexpr size_t kMaxInEntries = 8192;
    static constexpr size_t kMaxInBytes = size_t(8) << 20;

    void PostIn(InboxEntry entry);
    bool IsInFull();
    /** Everything filed so far, oldest first. */
    std::deque<InboxEntry> TakeIn();

    void PostOut(OutboxEntry entry);
    /** Connection thread: the oldest request, false when none waits. */
    bool PeekOut(OutboxEntry& entry);
    void PopOut();
    size_t OutCount();

private:
    std::mutex m_lock;
    std::deque<InboxEntry> m_in;
    size_t m_inBytes = 0;
    std::deque<OutboxEntry> m_out;
};
