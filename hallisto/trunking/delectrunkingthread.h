#pragma once
// The thread of the Delec Oratis trunk. The application thread creates it with the service
// threads and deletes it when they stop. It idles until the Delec trunk is built.

#include "common/placeholderthread.h"

class CDelecTrunkingThread : public CPlaceholderThread {
public:
    CDelecTrunkingThread();
};

/** The published Delec thread; null while none runs. */
CDelecTrunkingThread* GetDelecTrunkingThread();
void SetDelecTrunkingThread(CDelecTrunkingThread* thread);

/** Whether the client has a connection of its own to a Delec matrix. */
bool HasDelecConnection(int client);
/** Talk or listen on or off (crosspoint type 0-3) from a client to a Delec key; needs the client's connection. */
void SetDelecCrosspoint(int client, int type, int labelId);
