/*
 * Writes one debug line when called and releases nothing.
 */
#include "hallisto/media/repro.h"

#include "common/debuglog.h"

void CleanUpRepro()
{
    DebugPrint("[-]: CleanUpRepro (placeholder: the SIP registrar and proxy are not built yet)");
}
