#pragma once
// The trunking thread that links this server to the maker's matrices through the trunk master.
// The application thread creates it with the service threads and deletes it when they stop. It
// idles until trunking is built.

#include "common/placeholderthread.h"

class CKelvoTrunkingThread : public CPlaceholderThread {
public:
    CKelvoTrunkingThread();
};

/** Creates the trunking thread ("Kelvo Trunking"), publishes it and starts it. */
void StartKelvoTrunkingThread();
/** The published trunking thread; null while none runs. */
CKelvoTrunkingThread* GetKelvoTrunkingThread();
void SetKelvoTrunkingThread(CKelvoTrunkingThread* thread);
