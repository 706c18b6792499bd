/*
 * Holds the one set all callers share, created at first use.
 */
#include "hallisto/web/videostreamingclients.h"

#include "common/configurationrecords.h"

CSharedBitSet& GetVideoStreamingClients()
{
    static CSharedBitSet clients(kClientCount);
    return clients;
}
