#pragma once
// One libre event loop on the thread that runs it. libre keeps a loop per thread: every libre
// object of a loop is created, used and freed on that thread; other threads hand it work through
// Post, which crosses over libre's message queue.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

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

    /**
     * Descriptors a loop can watch: their numbers must stay below it. The process's limit, within
     * these bounds; each costs a loop about 45 bytes (libre's table and epoll's event list).
     */
    static constexpr uint64_t kMinDescriptorTable = 1024;
    static constexpr uint64_t kMaxDescriptorTable = 65536;
    static int DescriptorTableSize();

    /** On the loop's thread: gives it its loop (on epoll, sized by DescriptorTableSize) and the queue Post uses. */
    bool Open();
    /** The loop this thread opened and has not closed, or null. */
    static CLibreLoop* Current();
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

/** Logs what a handler of the loop raised: rate-limited, control characters shown as '?'. */
void LogLibreHandlerFailure(const char* what);

/**
 * A handler for libre that no exception leaves: libre calls its handlers from C, which an
 * exception must never cross. One raised is logged and the handler's failure returned: nothing
 * for void, true (taken, so nothing else handles the message) for bool, EPROTO for an error code.
 * Used as Guarded<Handler> wherever a handler is given to libre.
 */
template <auto Handler>
struct LibreGuard;

template <typename R, typename... Args, R (*Handler)(Args...)>
struct LibreGuard<Handler> {
    static R Call(Args... args) noexcept
    {
        try {
            return Handler(args...);
        } catch (const std::exception& error) {
            LogLibreHandlerFailure(error.what());
        } catch (...) {
            LogLibreHandlerFailure("unknown exception");
        }
        if constexpr (std::is_same_v<R, bool>)
            return true;
        else if constexpr (std::is_same_v<R, int>)
            return EPROTO;
        else
            static_assert(std::is_void_v<R>, "a libre handler returns void, bool or an error code");
    }
};

template <auto Handler>
inline constexpr auto Guarded = &LibreGuard<Handler>::Call;
