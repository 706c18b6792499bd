#pragma once
// Operating-system threads for CThread: detached pthreads with an optional small stack.

#include <cstddef>
#include <cstdint>

using OsThreadProc = void (*)(void* argument);

/** Starts a detached thread; returns 0 or the error number. */
int StartOsThread(OsThreadProc proc, void* argument, size_t stackBytes);

/** Kernel id of the calling thread. */
int32_t CurrentOsThreadId();

/**
 * True when a thread of this process (by kernel id) sleeps in a wait (for a lock, an event or
 * input); false while it runs or waits for a CPU, or when its state cannot be read.
 */
bool IsOsThreadWaiting(int32_t threadId);

/** Names the calling thread for the system's tools (its first 15 bytes). */
void NameCurrentOsThread(const char* name);

enum class PriorityResult { Applied, FellBackToNice, Failed };

/**
 * Applies a thread priority on the Windows scale (-2 .. 2, 15 time-critical) to a thread by
 * kernel id: 2 and above ask for SCHED_FIFO and fall back to a raised nice value.
 */
PriorityResult SetOsThreadPriority(int32_t threadId, int priority);
