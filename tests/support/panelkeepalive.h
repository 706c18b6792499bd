#pragma once
// A keep-alive on a test panel's connection every second beside the case's own sends, for as long
// as the object lives: whatever the case waits for meanwhile, a slow machine never lets the
// session's receive time-out pass.

#include "support/testpanel.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class PanelKeepAlive {
public:
    explicit PanelKeepAlive(TestPanel& panel);
    ~PanelKeepAlive();
    PanelKeepAlive(const PanelKeepAlive&) = delete;
    PanelKeepAlive& operator=(const PanelKeepAlive&) = delete;

    /** The case's own message, never inside a keep-alive. */
    void Send(uint16_t messageId, const std::vector<uint8_t>& payload);

private:
    void Run();

    TestPanel& m_panel;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};
