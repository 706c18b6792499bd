#pragma once
// The queue of a browser client's peer thread. Signalling texts, remote track references and the
// media library's own callbacks reach the thread only through it; what a message carries is owned
// by the message, so texts left in the queue at stop are freed with it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

/** The thread message of the conductor's actions (its wParam selects one). */
constexpr uint32_t PEER_THREAD_MESSAGE = 0x8001;
/** Work of the media library to run on the peer thread (its callbacks). */
constexpr uint32_t PEER_THREAD_LIBRARY_WORK = 0x0400;

enum PeerThreadAction : uint32_t {
    PEER_CONNECTION_CLOSED = 2,
    SEND_MESSAGE_TO_PEER = 3,
    ADD_REMOTE_TRACK = 4,
    REMOVE_REMOTE_TRACK = 5,
    RECEIVE_MESSAGE_FROM_PEER = 6,
};

struct PeerThreadMessage {
    uint32_t message = PEER_THREAD_MESSAGE;
    uint32_t wParam = 0;
    std::unique_ptr<std::string> text;  // SEND_MESSAGE_TO_PEER, RECEIVE_MESSAGE_FROM_PEER
    std::shared_ptr<void> track;        // ADD_REMOTE_TRACK, REMOVE_REMOTE_TRACK
    std::function<void()> work;         // PEER_THREAD_LIBRARY_WORK
};

class CPeerThreadQueue {
public:
    /** False once the queue is closed; the message is then freed. */
    bool Post(PeerThreadMessage message);
    bool PostText(uint32_t action, std::string text);
    bool PostWork(std::function<void()> work);
    /**
     * A text of the browser (RECEIVE_MESSAGE_FROM_PEER), refused while kMaxPeerTexts of them wait:
     * a page that sends faster than its peer handles them cannot make the server hold them all.
     */
    bool PostPeerText(std::string text);
    static constexpr size_t kMaxPeerTexts = 64;
    /** The oldest message, without waiting. */
    std::optional<PeerThreadMessage> Take();
    /** Refuses every later post; what is queued stays for the drain. */
    void Close();
    bool IsClosed() const;
    size_t Size() const;
    /**
     * What wakes the taker when a message arrives (under the queue's lock, so it must not post);
     * empty: nothing is woken.
     */
    void SetWake(std::function<void()> wake);
    /** Wakes the taker as a post does. */
    void Wake();

private:
    mutable std::mutex m_lock;
    std::function<void()> m_wake;
    std::deque<PeerThreadMessage> m_messages;
    size_t m_peerTexts = 0;
    bool m_closed = false;
};
