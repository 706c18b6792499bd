#pragma once
// What the trunk-master link asks of trunk allocation: the trunk, allocation, tally and activity
// messages, and the releases when the trunk master is lost for good. The process-wide component
// is trunk allocation (CKelvoTrunkAllocation); tests install others. Called under the trunking lock.

#include <cstddef>
#include <cstdint>

class CKelvoConnectionHandler;

class ITrunkAllocation {
public:
    virtual ~ITrunkAllocation() = default;

    /** A trunk-master message of trunk allocation or tallies (3-7, 9, 10, 14, 15, 23, 24). */
    virtual void ProcessMessage(CKelvoConnectionHandler& link, uint8_t messageId, const uint8_t* payload, size_t size) = 0;
    /** A local talk or listen change towards a label of a trunked matrix. */
    virtual void SetRemoteCrosspoint(int client, int type, int labelId) = 0;
    /** A dial sequence, or a disconnect request (null), towards a label of a trunked matrix. */
    virtual void SendDialRequest(int client, int labelId, const char* sequence) = 0;
    /** The connection was lost: every pending request goes busy and pending. */
    virtual void OnConnectionLost() = 0;
    /** The shutdown delay ran out or the thread ends: requests released, trunk ports undefined. */
    virtual void ReleaseAll() = 0;
    /** Each connected turn: out-of-service trunks, trunk-port voice activity, function activity. */
    virtual void ConnectedTurn() = 0;
    /** A new trunking thread: no requests, no trunk ports (their crosspoints are not released). */
    virtual void Reset() = 0;
    virtual uint8_t TrunksInUse() const = 0;
    virtual uint8_t TrunksDefined() const = 0;
};

/** The component in use: trunk allocation unless another is installed. */
ITrunkAllocation& GetTrunkAllocation();
/** Installs a component (tests); null restores trunk allocation. */
void SetTrunkAllocation(ITrunkAllocation* allocation);
