#pragma once
// The trunking thread that links this server to the maker's matrices through the trunk master.
// The application thread creates it with the service threads and deletes it when they stop. It
// idles until trunking is built.

#include "common/placeholderthread.h"

class CKelvoTrunkingThread : public CPlaceholderThread {
public:
    CKelvoTrunkingThread();

    /**
     * Talk or listen on or off (crosspoint type 0-3) from a local client to a label of a trunked
     * matrix: a trunk allocation or release for the pair.
     */
    void SetRemoteCrosspoint(int client, int type, int labelId);
    /**
     * A dial request over the trunk of the pair (client, remote label); without a sequence, the
     * disconnect request of a panel.
     */
    void SendDialRequest(int client, int labelId, const char* sequence);
};

/** Creates the trunking thread ("Kelvo Trunking"), publishes it and starts it. */
void StartKelvoTrunkingThread();
/** The published trunking thread; null while none runs. */
CKelvoTrunkingThread* GetKelvoTrunkingThread();
void SetKelvoTrunkingThread(CKelvoTrunkingThread* thread);
