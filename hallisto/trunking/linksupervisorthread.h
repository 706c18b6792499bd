#pragma once
// Base of the threads that keep this server's main and backup links to a master: the turn loop
// over state 0 (read the settings and start the links, retried after a pause), 1 (connecting:
// wait for a link to come up, run the shutdown delay after a loss, start again on changed link
// settings) and 2 (connected: the thread's own work), and the change subscription that is active
// while connected. Each thread brings its own texts, timings and work in the states.

#include "common/intervaltimer.h"
#include "common/thread.h"
#include "hallisto/trunking/rudplinkset.h"

#include <atomic>
#include <cstdint>

class CLinkSupervisorThread : public CThread {
public:
    static constexpr uint32_t kTurnMs = 10;

    enum LinkState : uint32_t { LINK_STATE_SETTINGS = 0, LINK_STATE_CONNECTING = 1, LINK_STATE_CONNECTED = 2 };

    struct Description {
        const char* name;        // the thread's description
        uint32_t debugId;        // for the loss warning
        int changeSlot;          // the configuration's change slot, active while connected
        uint32_t retryMs;        // after a turn of state 0 that did not start the links
        uint32_t shutdownDelayMs;
        const char* established; // activity-log lines
        const char* lost;
        const char* lostWarning; // debug-log format taking the shutdown delay in seconds (%d)
        int (*startLinks)(const RudpLinkSettings& settings);
        void (*stopLinks)();
        bool (*isConnected)();
    };

protected:
    explicit CLinkSupervisorThread(const Description& description);

    uint32_t GetLinkState() const { return m_state.load(std::memory_order_acquire); }
    void SetLinkState(LinkState state) { m_state.store(state, std::memory_order_release); }

    void Thread() final;

    /** State 0: reads the link settings and what else starting needs; false while not configured. */
    virtual bool ReadStartSettings(RudpLinkSettings& settings) = 0;
    /** The link settings of the moment, compared with those the links run with. */
    virtual RudpLinkSettings ReadLinkSettings() const = 0;
    /** After the links were started, before state 1. */
    virtual void OnLinksStarted() {}
    virtual void TurnConnected() = 0;
    /** State 2 left for state 1, the shutdown delay started. */
    virtual void OnConnectionLost() {}
    /** The connection is over for good: the shutdown delay ran out, or the body ends (links stopped). */
    virtual void OnConnectionEnded() {}

    /** For state 2's turn: false, with the shutdown delay started and state 1, when no link is up. */
    bool KeepConnected();
    /** Sleeps the clock's milliseconds in short real steps, ending early on a stop request. */
    void Pause(uint32_t ms);

    RudpLinkSettings m_settings; // those the links run with
    CIntervalTimer m_shutdownTimer{0};

private:
    /** State 0; true when the links were started. */
    bool TurnSettings();
    void TurnConnecting();

    const Description m_description;
    std::atomic<uint32_t> m_state{LINK_STATE_SETTINGS};
};
