#pragma once
// One libre event loop on the thread that runs it. libre keeps a loop per thread: every libre
// object of a loop is created, used and freed on that thread; other threads hand it work through
// Post, which crosses over libre's message queue.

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
    /** On the loop's thread: closes the queue (later posts fail) and the thread's loop. */
    void Close();

    /** From any thread: runs the task on the loop's thread; false while the loop is not open. */
    bool Post(std::function<void()> task);
    /** From any thread: makes Run return; false while the loop is not open. */
    bool Cancel();

private:
    struct Queue;
    std::mutex m_lock;
    Queue* m_queue = nullptr;
    bool m_threadOpen = false;
};
