#pragma once
// A service thread whose service is not built yet. The server starts and stops it where the real
// thread will run; it announces both in the debug log, in the caller's order, and otherwise only
// waits for its stop request.

#include "common/thread.h"

#include <string>

class CPlaceholderThread : public CThread {
public:
    /** `service` names the thread in the announcements, e.g. "Web Server". */
    explicit CPlaceholderThread(const char* service, const char* description = nullptr);

    // Hide CThread's, so that the announcements come from the caller before and after.
    /** Prints "[-]: <service> thread started (placeholder)" and starts the body. */
    bool Start();
    /** Stops the body and prints "[-]: <service> thread stopped (placeholder)". */
    void Stop();

protected:
    void Thread() override;

private:
    std::string m_service;
};
