#pragma once
// The operator's requests to a program that runs in the foreground: closing it (SIGINT, SIGTERM)
// and restarting it (SIGHUP). They are taken synchronously by the main thread.

enum class ProgramSignal { Close, Restart };

/**
 * Blocks the three signals in the calling thread, and so in every thread it starts later; call it
 * first in main. False when the mask cannot be set.
 */
bool BlockProgramSignals();

/** Waits until one of the blocked signals arrives. */
ProgramSignal WaitForProgramSignal();
