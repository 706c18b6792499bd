#pragma once
// Captures what reaches the debugger channel for the lifetime of the object; while held, every
// writer waits in the channel, as on a log that does not take its lines.

#include <string>
#include <vector>

class DebugCapture {
public:
    DebugCapture();
    /** After a failed case, prints the end of what was captured. */
    ~DebugCapture();

    /** Every text written so far, in order (each with its own line end, if any). */
    std::vector<std::string> Lines() const;
    /** Every text written so far, joined in order. */
    std::string Text() const;
    /** Number of texts containing the fragment. */
    size_t Count(const std::string& fragment) const;
    void Clear();

    /** From now on every writer waits in the channel until Release. */
    void Hold();
    void Release();
    /** True once a writer waits in the held channel (false after a minute without one). */
    bool WaitForHeldWriter();
};
