#pragma once
// Captures the server's log-pane lines, instead of standard output, for the lifetime of the object.

#include <string>
#include <vector>

class PaneCapture {
public:
    PaneCapture();
    ~PaneCapture();

    /** Every pane line so far (date and time prefix included), in order. */
    std::vector<std::string> Lines() const;
};
