#pragma once
// One libre event loop on the thread that runs it. libre keeps a loop per thread: every libre
// object of a loop is created, used and freed on that thread; other threads hand it work through
// Post, which crosses over libre's message queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class CLibreLoop {
public:
    CLibreLoop();
    ~CLibreLoop();
    CLibreLoop(const CLibreLoop&) = delete;
    CLibreLoop& operator=(const CLibreLoop&) = delete;

    /** Initialises the library for the process; once until CloseLibrary. False on failure. */
    static bool InitLibrary();
    /** Releases the library; the next InitLibrary starts it again. */
    static void CloseLibrary();

    /** On the loop's thread: gives it its loop and the queue Post uses. */
    bool Open();
    /** Runs the loop until a posted Cancel; on the thread that opened it. */
    void Run();
    /**
     * On a thread with an open loop: runs it for one turn, which ends when a handler calls EndTurn,
     * any thread calls Wake, or maxMs passes (kForever: never). Sockets and timers of the loop are
     * served meanwhile; without any of these the thread sleeps.
     */
    static void RunTurn(uint32_t maxMs);
    /** From a handler on the loop's thread: the turn ends once the handler returns. */
    static void EndTurn();
    static constexpr uint32_t kForever = UINT32_MAX;

    /** On the loop's thread: closes the queue (later posts fail) and the thread's loop. */
    void Close();

    /** From any thread: runs the task on the loop's thread; false while the loop is not open. */
    bool Post(std::function<void()> task);
    /** From any thread: makes Run return; false while the loop is not open. */
    bool Cancel();
    /**
     * From any thread: ends the loop's current or next turn, so that its thread looks at what it
     * was handed; false while the loop is not open. Wakes still queued are not queued again.
     */
    bool Wake();

private:
    struct Queue;
    std::mutex m_lock;
    Queue* m_queue = nullptr;
    bool m_threadOpen = false;
    std::atomic<bool> m_wakeQueued{false};
};
