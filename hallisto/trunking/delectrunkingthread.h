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
