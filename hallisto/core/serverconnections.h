#pragma once
// What every TCP connection of this server meets: the one handler factory, with which the server's
// subsystems register the handlers of their sessions; the primary's update catalogue and the
// update service that answers from it; and the services of the client port's listener.

#include "common/connectionhandlerfactory.h"
#include "common/connectionservices.h"
#include "hallisto/core/applicationupdatecatalogue.h"

/** The update catalogue the application thread reads ("ApplicationUpdate.txt"). */
CApplicationUpdateCatalogue& GetApplicationUpdateCatalogue();

/** The factory that chooses each session's handler; admission through GetSessionAdmission(). */
CConnectionHandlerFactory& GetConnectionHandlerFactory();

/** Handed by the client and console listener to every connection it accepts. */
IConnectionServices& GetClientPortServices();

/** Handed by the secondary's failover listener to every connection, and to the primary's link. */
IConnectionServices& GetFailoverPortServices();
