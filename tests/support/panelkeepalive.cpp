/*
 * A thread and the case take turns on one panel under a lock, which the thread's one-second wait
 * releases for the case's sends.
 */
#include "support/panelkeepalive.h"

#include "common/messageframe.h"

#include <chrono>

PanelKeepAlive::PanelKeepAlive(TestPanel& panel) : m_panel(panel), m_thread([this] { Run(); }) {}

PanelKeepAlive::~PanelKeepAlive()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void PanelKeepAlive::Send(uint16_t messageId, const std::vector<uint8_t>& payload)
{
    std::lock_guard lock(m_lock);
    m_panel.Send(messageId, 0, payload);
}

void PanelKeepAlive::Run()
{
    std::unique_lock lock(m_lock);
    while (!m_stop) {
        m_panel.Send(KEEP_ALIVE_MESSAGE_ID, 3500);
        // The destructor's wake-up ends this wait early, so destruction takes no full second.
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop; });
    }
}
