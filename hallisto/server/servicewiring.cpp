#include "hallisto/server/servicewiring.h"

#include "hallisto/media/sip/mediaseams.h"
#include "hallisto/server/serverservices.h"
#include "hallisto/trunking/trunkseam.h"
#include "hallisto/web/webseam.h"

void WireServices()
{
    RegisterTrunkSeam();
    RegisterMediaSeams();
    RegisterWebSeam();
    // Never destroyed: the application thread may still be ending while the process exits.
    static CServerServices* services = new CServerServices;
    SetApplicationServices(services);
}
