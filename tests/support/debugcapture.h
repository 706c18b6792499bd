#pragma once
// Captures what reaches the debugger channel for the lifetime of the object.

#include <string>
#include <vector>

class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();

    /** Every text written so far, in order (each with its own line end, if any). */
    std::vector<std::string> Lines() const;
    /** Number of texts containing the fragment. */
    size_t Count(const std::string& fragment) const;
    void Clear();
};
