#pragma once
// Names and alphas between this server and the trunk master: the handlers of the name, alpha and
// alpha-CRC messages, the local alphas built from this server's labels, and the label sync that
// turns remote alphas into labels of system type 1 and matrix names into the system list. All of
// it runs under the trunking lock.

#include "common/intervaltimer.h"
#include "common/lograte.h"

#include <cstddef>
#include <cstdint>

class CKelvoConnectionHandler;

/** 1, 28 and 34; a name for matrix 0 with 4 characters becomes the link's local matrix name. */
void ProcessMatrixNamesMessage(CKelvoConnectionHandler& link, uint8_t messageId, const uint8_t* payload, size_t size,
                               char (&localMatrixName)[4]);
void ProcessDeleteRemoteAlphas(CKelvoConnectionHandler& link, const uint8_t* payload, size_t size);
void ProcessRemoteAlphasCrc(CKelvoConnectionHandler& link, const uint8_t* payload, size_t size);
void ProcessResendLocalAlphas(CKelvoConnectionHandler& link, const uint8_t* payload, size_t size);
void ProcessRemoteAlphas(CKelvoConnectionHandler& link, const uint8_t* payload, size_t size);

/** The local CRC messages of a type (blocks of 64), or the end of types (0xFF). */
void SendLocalAlphasCrcMessage(CKelvoConnectionHandler& link, uint8_t functionType);
/** One 24 of at most 16 functions from `first`. */
void SendLocalAlphasMessage(CKelvoConnectionHandler& link, uint8_t functionType, uint16_t first, uint16_t count);

/** Rebuilds the local alpha of one label of this server (categories 0-2). */
void SetLocalAlpha(int labelId);
/** Rebuilds every local alpha; clients only below the intercom size. */
void InitialiseLocalAlphas();
/** Each connected turn: labels of this server changed in slot 2 go to the trunk master. */
void SendChangedLocalAlphas();
/** At most this many labels of remote matrices: local clients, party lines and groups keep the rest. */
constexpr int kRemoteLabelShare = 10000;

/** The label sync's place between turns of the trunking thread. */
struct RemoteLabelSync {
    CIntervalTimer settleTimer{0};
    bool inPass = false;
    bool ignoreUnicode = false;
    bool refused = false; // the directory or the share refused a label in this pass: no more tries
    CLogRate refusedLogRate;
    int remoteLabels = 0;
    int matrix = 0;
    int type = 0;
    int index = 0;
    bool matrixOpen = false;
    bool typeOpen = false;
};

/**
 * Each connected turn: remote names and alphas reach the configuration 1,000 ms after the last
 * change, a bounded share of the work per call (under the exchange lock, which the caller may
 * release between calls). True while the pass has more to do.
 */
bool UpdateRemoteLabels(RemoteLabelSync& sync);
