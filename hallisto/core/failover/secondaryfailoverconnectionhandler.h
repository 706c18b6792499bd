#pragma once
// The secondary's end of the failover link, made by the handler factory when the configured
// primary announces itself on the failover port: it checks the primary's version, answers its
// status and tells the secondary's failover thread that a primary is linked.

#include "common/connectionhandlerfactory.h"
#include "hallisto/core/failover/failoverconnectionhandler.h"

class CSecondaryFailoverConnectionHandler : public CFailoverConnectionHandler {
public:
    void OnConnect() override;
    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    void OnDisconnect() override;

private:
    void HandleCompatibilityResponse(const uint8_t* payload, uint32_t length);
};

/** Makes the factory create the secondary's link handler for the server application IDs. */
void RegisterFailoverConnectionHandler(CConnectionHandlerFactory& factory);
