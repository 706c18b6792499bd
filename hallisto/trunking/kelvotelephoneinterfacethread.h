#pragma once
// The telephone-interface thread ("Kelvo Telephone Interface") that keeps this server's links to
// the master controller of the maker's matrices: it starts them from the settings, notices when
// the master controller is reached or lost (with a shutdown delay of 10,000 ms), applies the role
// rule, reports the SIP lines' changed hook states and restarts the links when their settings
// change. The application thread creates it with the service threads and deletes it when they stop.

#include "hallisto/trunking/linksupervisorthread.h"
#include "hallisto/trunking/telephoneinterfacelinks.h"

#include <cstdint>

class CClientPort;

class CKelvoTelephoneInterfaceThread : public CLinkSupervisorThread {
public:
    static constexpr uint32_t kShutdownDelayMs = 10000;
    static constexpr uint32_t kRetryMs = 5000;

    enum State : uint32_t {
        STATE_IDLE = LINK_STATE_SETTINGS,
        STATE_CONNECTING = LINK_STATE_CONNECTING,
        STATE_CONNECTED = LINK_STATE_CONNECTED
    };

    explicit CKelvoTelephoneInterfaceThread(const char* description = "Kelvo Telephone Interface");

    /** Announces the start in the debug log, then starts the body. */
    bool Start();

    /** Read by the SIP lines and the REST API: 2 is connected. */
    State GetState() const { return State(GetLinkState()); }
    /**
     * A SIP line's hook state: 1 ringing, 2 call up, 0 call ended or failed. The lines call it only
     * while the state is not 0 and only for labels with a four-wire client. Any thread.
     */
    void SetSIPPortStatus(int clientIndex, uint8_t state);

protected:
    bool ReadStartSettings(RudpLinkSettings& settings) override;
    RudpLinkSettings ReadLinkSettings() const override { return ReadSettings(); }
    void TurnConnected() override;

private:
    TelephoneInterfaceLinkSettings ReadSettings(uint32_t* interfaceAddress = nullptr) const;
};

/** The published telephone-interface thread; null while none runs. */
CKelvoTelephoneInterfaceThread* GetKelvoTelephoneInterfaceThread();
void SetKelvoTelephoneInterfaceThread(CKelvoTelephoneInterfaceThread* thread);

/**
 * What a SIP line reports of its hook state to the master controller: passed on to the running
 * thread only while its state is not 0, and only for a line whose label has a four-wire client.
 * Any thread.
 */
void ReportTelephoneInterfaceLineState(int clientIndex, uint8_t state);
/**
 * The four-wire client of a SIP line, for its call-progress tones: only while the telephone
 * interface's state is not 0 and the line's label names a four-wire client of this server. Any thread.
 */
CClientPort* TelephoneInterfaceFourWirePort(int clientIndex);
