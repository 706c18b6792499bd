#include "hallisto/server/servicewiring.h"

#include "hallisto/media/sip/mediaseams.h"
#include "hallisto/server/serverservices.h"
#include "hallisto/trunking/trunkseam.h"

void WireServices()
{
    RegisterTrunkSeam();
    RegisterMediaSeams();
    // Never destroyed: the application thread may still be ending while the process exits.
    static CServerServices* services = new CServerServices;
    SetApplicationServices(services);
}
