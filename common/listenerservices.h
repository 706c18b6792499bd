#pragma once
// What one listener's connections meet besides their handlers: the shared update service and the
// handler factory, told which listener accepted the connection.

#include "common/connectionhandlerfactory.h"
#include "common/connectionservices.h"

class CApplicationUpdateService;

class CListenerServices : public IConnectionServices {
public:
    /** The factory and the service must outlive every connection of the listener. */
    CListenerServices(ListenerRole role, CConnectionHandlerFactory& factory, const CApplicationUpdateService& updates);

    void OnApplicationMessage(CConnectionThread& connection, uint16_t messageId, const uint8_t* payload,
                              uint32_t length) override;
    void CreateHandler(CConnectionThread& connection) override;
    bool IsConfiguredPeer(uint32_t address) const override;

private:
    ListenerRole m_role;
    CConnectionHandlerFactory& m_factory;
    const CApplicationUpdateService& m_updates;
};
