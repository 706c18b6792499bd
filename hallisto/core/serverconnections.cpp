/*
 * Builds the server's connection handling as one object on first use and hands out its parts. The
 * two ports share one handler factory and one update service and differ in their listener role.
 * The first call of any getter here registers the handlers, so the trunk table must be set by
 * then.
 */
#include "hallisto/core/serverconnections.h"

#include "common/applicationupdateservice.h"
#include "common/listenerservices.h"
#include "common/sessionadmission.h"
#include "common/softwareversion.h"
#include "hallisto/core/clients/clientconnectionhandler.h"
#include "hallisto/core/failover/secondaryfailoverconnectionhandler.h"
#include "hallisto/core/administration/sysadminconnectionhandler.h"
#include "hallisto/core/serviceseams.h"

namespace {

struct ServerConnections {
    ServerConnections()
    {
        RegisterClientConnectionHandler(factory);
        RegisterSysAdminConnectionHandler(factory);
        RegisterFailoverConnectionHandler(factory);
        GetTrunkSeam().registerConnectionHandlers(factory);
    }

    // Members are built in this order and refer to earlier ones: updates points to catalogue, and
    // both ports take factory and updates. The constructor body runs after all of them, so factory
    // is ready for the registrations.
    CApplicationUpdateCatalogue catalogue;
    CConnectionHandlerFactory factory{GetSessionAdmission()};
    CApplicationUpdateService updates{&catalogue, ServerSoftwareVersion().Pack()};
    CListenerServices clientPort{ListenerRole::ClientPort, factory, updates};
    CListenerServices failoverPort{ListenerRole::FailoverPort, factory, updates};
};

ServerConnections& Connections()
{
    // Never destroyed: connection threads may still be ending while the process exits.
    static ServerConnections* connections = new ServerConnections;
    return *connections;
}

} // namespace

CApplicationUpdateCatalogue& GetApplicationUpdateCatalogue()
{
    return Connections().catalogue;
}

CConnectionHandlerFactory& GetConnectionHandlerFactory()
{
    return Connections().factory;
}

IConnectionServices& GetClientPortServices()
{
    return Connections().clientPort;
}

IConnectionServices& GetFailoverPortServices()
{
    return Connections().failoverPort;
}
