#include "hallisto/web/servercertificate.h"

#include "common/debuglog.h"

void EnsureServerCertificate()
{
    DebugPrint("[-]: EnsureServerCertificate (placeholder: certificate creation is not built yet)");
}
