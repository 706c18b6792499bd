#pragma once
// A server's client port for tests of the handler factory and the update service: recording
// handlers of every kind, the update service over the given catalogue, and a loopback listener.
// Destruction ends every connection before the services go.

#include "common/applicationupdateservice.h"
#include "common/connectionhandlerfactory.h"
#include "common/listenerservices.h"
#include "common/sessionadmission.h"
#include "support/recordinghandler.h"
#include "support/testlistener.h"

struct TestServer {
    /** Without a catalogue no updates are offered. */
    explicit TestServer(const IApplicationUpdateSource* source = nullptr, uint32_t serverVersion = 0x5710A062);

    HandlerLog log;
    CSessionAdmission admission;
    CConnectionHandlerFactory factory{admission};
    CApplicationUpdateService updates;
    CListenerServices clientPort{ListenerRole::ClientPort, factory, updates};
    TestListener listener{clientPort};
};

/** APPLICATION_ID or APPLICATION_COMPATIBILITY_REQUEST: the application ID and packed version. */
std::vector<uint8_t> IdentityFrame(uint16_t messageId, uint32_t applicationId, uint32_t version);
