#pragma once
// Debug lines of a thread that must never wait on the log file or the debugger channel (the
// 5 ms audio mixer): the thread only copies each line into fixed slots, and another thread
// writes them out later. Lines that find every slot taken are counted, not kept.

#include "common/debuglog.h"
#include "common/wakehook.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

/** Takes the lines of a thread that must never wait on the output stage. */
class CDebugLineSink {
public:
    virtual void TakeLine(std::string_view line) = 0;

protected:
    ~CDebugLineSink() = default;
};

/** The calling thread's debug lines go to the sink in place of the output stage; null restores it. */
void SetThreadDebugLineSink(CDebugLineSink* sink);
CDebugLineSink* GetThreadDebugLineSink();

class CDeferredDebugLines final : public CDebugLineSink {
public:
    static constexpr uint32_t kSlots = 256;
    /** Bytes kept of a line; a longer one is cut. */
    static constexpr size_t kSlotBytes = 250;

    CDeferredDebugLines();
    CDeferredDebugLines(const CDeferredDebugLines&) = delete;
    CDeferredDebugLines& operator=(const CDeferredDebugLines&) = delete;

    /** The deferring thread: keeps the line without waiting on anything; never allocates. */
    void TakeLine(std::string_view line) override;
    /** Any other thread: writes the kept lines to the output stage in order, then the count of lost ones. */
    void Flush();
    /**
     * Called on the deferring thread when a line arrives while none waits for a flush, so that the
     * flushing thread need not look on a timer; it must not wait on anything. Null for none.
     */
    void SetArrivalWake(void (*wake)()) { m_arrivalWake.Set(wake); }

private:
    void AnnounceArrival();

    struct Slot {
        uint16_t length;
        char text[kSlotBytes];
    };

    std::unique_ptr<Slot[]> m_slots;
    // Written by the taking thread only; the slot is filled before the release that publishes it.
    std::atomic<uint32_t> m_taken{0};
    // Written by the flushing thread only, under m_flushLock, which the taking thread never touches.
    std::atomic<uint32_t> m_flushed{0};
    std::atomic<uint32_t> m_lost{0};
    /** A line (or a loss) waits for the next flush: set by the taking thread, cleared by Flush. */
    std::atomic<bool> m_waiting{false};
    CWakeHook<> m_arrivalWake;
    std::mutex m_flushLock;
};

/** Diverts the calling thread's debug lines to the sink while in scope. */
class CScopedDebugLineSink {
public:
    explicit CScopedDebugLineSink(CDebugLineSink& sink) : m_previous(GetThreadDebugLineSink())
    {
        SetThreadDebugLineSink(&sink);
    }
    ~CScopedDebugLineSink() { SetThreadDebugLineSink(m_previous); }
    CScopedDebugLineSink(const CScopedDebugLineSink&) = delete;
    CScopedDebugLineSink& operator=(const CScopedDebugLineSink&) = delete;

private:
    CDebugLineSink* m_previous;
};

/** Runs the write with the thread's debug lines going to the output stage itself, whatever sink is installed. */
template <typename Write>
void WriteDebugLineOutsideBudget(Write write)
{
    CDebugLineSink* const installed = GetThreadDebugLineSink();
    SetThreadDebugLineSink(nullptr);
    write();
    SetThreadDebugLineSink(installed);
}
