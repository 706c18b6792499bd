// Part of the thin wrapper over libre: its event loop and message queue.
#include "hallisto/media/sip/libreloop.h"

#include "hallisto/media/sip/librerandom.h"

#include "common/debuglog.h"
#include "common/fixedtext.h"
#include "common/lograte.h"
#include "platform/processlimits.h"

#include <algorithm>

#include <re.h>

namespace {

// Set by Open and cleared by Close on the same thread, so each thread sees only its own loop.
thread_local CLibreLoop* t_currentLoop = nullptr;

std::mutex g_libraryLock;
bool g_libraryOpen = false;

enum : int { kTask = 1 };

void TurnEnded(void*)
{
    re_cancel();
}

void RunTask(std::function<void()>* task)
{
    // Calling an empty std::function would throw, so an empty task is skipped.
    if (*task)
        (*task)();
}

// Owns the task that Post put on the heap. Guarded catches what the task throws, so the delete is
// still reached.
void QueueHandler(int id, void* data, void*)
{
    auto* task = static_cast<std::function<void()>*>(data);
    if (id == kTask && task)
        Guarded<RunTask>(task);
    delete task;
}

} // namespace

void LogLibreHandlerFailure(const char* what)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("***ERROR*** A SIP handler failed and its work was dropped: %s (%u more held back)",
                   LoggableText8(what ? what : ""), heldBack);
}

struct CLibreLoop::Queue {
    struct mqueue* mq = nullptr;
};

CLibreLoop::CLibreLoop() = default;

CLibreLoop::~CLibreLoop() = default;

bool CLibreLoop::InitLibrary()
{
    std::lock_guard<std::mutex> lock(g_libraryLock);
    if (g_libraryOpen)
        return true;
    InstallLibreRandom();
    g_libraryOpen = libre_init() == 0;
    return g_libraryOpen;
}

void CLibreLoop::CloseLibrary()
{
    std::lock_guard<std::mutex> lock(g_libraryLock);
    if (!g_libraryOpen)
        return;
    libre_close();
    g_libraryOpen = false;
}

int CLibreLoop::DescriptorTableSize()
{
    // A limit of 256 gives 1024, 20000 stays 20000, and 1000000 gives 65536.
    return int(std::clamp<uint64_t>(OpenFileLimit(), kMinDescriptorTable, kMaxDescriptorTable));
}

bool CLibreLoop::Open()
{
    if (!InitLibrary() || re_thread_init() != 0)
        return false;
    // Set before the steps that can still fail, so that Close in their error paths also closes the
    // thread's loop.
    m_threadOpen = true;
    // libre's own table stops at 1024 descriptors, below what the process may open: a socket made
    // once that many are open could not be watched. The size holds only when set before the
    // polling method, and only before the loop watches anything.
    if (fd_setsize(DescriptorTableSize()) != 0 || poll_method_set(METHOD_EPOLL) != 0) {
        Close();
        return false;
    }
    auto* queue = new Queue;
    if (mqueue_alloc(&queue->mq, QueueHandler, nullptr) != 0) {
        delete queue;
        Close();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue = queue;
    t_currentLoop = this;
    return true;
}

CLibreLoop* CLibreLoop::Current()
{
    return t_currentLoop;
}

void CLibreLoop::Run()
{
    re_main(nullptr);
}

void CLibreLoop::Close()
{
    Queue* queue = nullptr;
    {
        // Post pushes under this same lock, so once the pointer is swapped out no push can be
        // using the queue freed below.
        std::lock_guard<std::mutex> lock(m_lock);
        std::swap(queue, m_queue);
    }
    if (queue) {
        mem_deref(queue->mq);
        delete queue;
    }
    if (t_currentLoop == this)
        t_currentLoop = nullptr;
    if (m_threadOpen) {
        re_thread_close();
        m_threadOpen = false;
    }
}

bool CLibreLoop::Post(std::function<void()> task)
{
    // The message queue carries only a pointer. A successful push hands the task to QueueHandler;
    // after a failed one it is deleted here.
    auto* heapTask = new std::function<void()>(std::move(task));
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_queue || mqueue_push(m_queue->mq, kTask, heapTask) != 0) {
        delete heapTask;
        return false;
    }
    return true;
}

bool CLibreLoop::Cancel()
{
    return Post([] { re_cancel(); });
}

bool CLibreLoop::Wake()
{
    // One wake in the queue is enough however often the line is handed work meanwhile.
    if (m_wakeQueued.exchange(true, std::memory_order_acq_rel))
        return true;
    if (Post([this] {
            // Cleared before the turn is cancelled, so a Wake that comes after this point queues a
            // new message instead of relying on this one.
            m_wakeQueued.store(false, std::memory_order_release);
            re_cancel();
        }))
        return true;
    // Nothing was queued, so the flag is taken back; left set, it would make later calls return
    // true without waking the loop.
    m_wakeQueued.store(false, std::memory_order_release);
    return false;
}

void CLibreLoop::RunTurn(uint32_t maxMs)
{
    // The timer lives on the stack and must be cancelled before returning, since a turn may end
    // early. With kForever it is initialised but not started.
    struct tmr turn;
    tmr_init(&turn);
    if (maxMs != kForever)
        tmr_start(&turn, maxMs, TurnEnded, nullptr);
    re_main(nullptr);
    tmr_cancel(&turn);
}

void CLibreLoop::EndTurn()
{
    re_cancel();
}
