#pragma once
// The SIP registrations monitor: once a second the registrar's registrations, one row each,
// rewritten in place. By default a registration whose contact lies at the active server's own
// address is hidden, so that only external devices are listed.

#include "pemberly/shell/polledrequest.h"

#include <cstdint>
#include <string>
#include <vector>

struct SipRegistrationRow {
    std::string user, addressOfRecord, contact, expiry;
};

class CSipRegistrationsDlg {
public:
    explicit CSipRegistrationsDlg(CServerConnection& connection);

    /** The 50 ms tick: true when a reply rewrote the rows. */
    bool OnFastTick();
    void OnSlowTick() { m_request.OnSlowTick(); }
    bool IsLoginEnded() const { return m_connection.GetState() != CONNECTION_LOGGED_IN; }

    /** One reply applied; the own address is that of the active server (failover status 4 or 5: the secondary). */
    void Refresh(const std::vector<uint8_t>& reply, uint32_t primaryAddress, uint32_t secondaryAddress,
                 uint8_t failoverStatus);

    bool showOnlyExternal = true;
    const std::vector<SipRegistrationRow>& Rows() const { return m_rows; }

    /** The host of a contact URI ("sip:user@host:port;..."); empty when it has none. */
    static std::string ContactHost(const std::string& contact);

private:
    CServerConnection& m_connection;
    CPolledRequest m_request;
    std::vector<SipRegistrationRow> m_rows;
};
