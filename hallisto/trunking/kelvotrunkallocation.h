#pragma once
// Trunk allocation towards the trunk master: the requests local clients make towards labels of
// the trunked matrices, the trunk ports the trunk master defines and allocates, the crosspoints
// that switch a trunk port's client to the local clients it serves, dial sequences both ways,
// busy and call tallies, remote party lines joined locally, and the activity of local functions
// the trunk master monitors. Every operation runs under the trunking lock: client requests on
// their sessions' threads, messages on the link task, the turns on the trunking thread.

#include "common/bitset.h"
#include "hallisto/trunking/peerlograte.h"
#include "hallisto/trunking/kelvotrunkinfo.h"
#include "hallisto/trunking/trunkallocation.h"
#include "hallisto/trunking/trunkallocationrequestlist.h"

#include <array>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/** One trunk-master link as allocation uses it. */
class ITrunkMasterLinkPort {
public:
    virtual ~ITrunkMasterLinkPort() = default;
    virtual uint32_t GetLinkNumber() const = 0;
    virtual bool Send(uint8_t messageId, const std::vector<uint8_t>& payload) = 0;
    virtual bool AcceptsOutOfServiceTrunks() const = 0;
};

/** What allocation needs of the trunking thread and its links. */
class ITrunkMasterOutlet {
public:
    virtual ~ITrunkMasterOutlet() = default;
    /** The trunking thread is connected to the trunk master. */
    virtual bool IsConnected() const = 0;
    /** The link that carries requests; null without one. */
    virtual ITrunkMasterLinkPort* GetActiveLink() = 0;
    /** Trunk ports at or above it are not reported out of service. */
    virtual uint16_t GetIntercomSize() const = 0;
};

/**
 * Dial text as the trunk master takes it: digits, '*' and '#' kept, 'p' one pause ('='), 'P' five,
 * other characters left out; nullopt when more than 254 codes would result (a cut number dials
 * someone else).
 */
std::optional<std::string> TrunkDialText(const char* sequence);
/** Dial codes from a remote matrix as text: 1-12 digits, '*' and '#', '=' → 'p', others left out. */
std::string DialTextFromCodes(const uint8_t* codes, size_t count);

class CKelvoTrunkAllocation : public ITrunkAllocation {
public:
    static constexpr int kTrunkPorts = 1000;
    static constexpr int kMaxAssignments = 30;

    /** Null: the trunking thread and its active link. */
    explicit CKelvoTrunkAllocation(ITrunkMasterOutlet* outlet = nullptr);
    ~CKelvoTrunkAllocation() override;

    void ProcessMessage(CKelvoConnectionHandler& link, uint8_t messageId, const uint8_t* payload, size_t size) override;
    void SetRemoteCrosspoint(int client, int type, int labelId) override;
    void SendDialRequest(int client, int labelId, const char* sequence) override;
    void OnConnectionLost() override;
    void ReleaseAll() override;
    void ConnectedTurn() override;
    void Reset() override;
    uint8_t TrunksInUse() const override;
    uint8_t TrunksDefined() const override;

    /** A trunk-master message received on a link. */
    void Dispatch(ITrunkMasterLinkPort& link, uint8_t messageId, const uint8_t* payload, size_t size);
    /**
     * Messages held behind a waiting definition, at most; a further one is dropped with a line. The
     * connection's loss drops them all.
     */
    static constexpr size_t kMaxDeferredMessages = 1024;

    /**
     * The remote party-line follow-up: local clients on one remote party line over one trunk hear
     * each other through the server. Mode 1 talk, 2 listen, 3 both; (-1, -1, 3, false) ends every
     * such route.
     */
    void Check_Rem_PL(int localIndex, int remoteLabelId, int mode, bool start);

    const CTrunkAllocationRequestList& GetRequests() const { return m_requests; }
    const CKelvoTrunkInfo* GetTrunkInfo(int trunkPortIndex) const;
    bool IsMonitored(int labelId) const;

private:
    // Trunk ports.
    /**
     * The port's label must be a trunk's: its device type is written under the exchange lock,
     * which the link task may not wait for here, so a definition that finds the lock taken waits
     * for the trunking thread.
     */
    void DefineTrunk(int trunkPortIndex, int trunkNumber);
    void DefineTrunkUnderLock(int trunkPortIndex, int trunkNumber);
    void ApplyPendingDefinitions();
    void UndefineTrunk(int trunkPortIndex);
    void UndefineAllTrunks();
    void AllocateTrunk(int trunkPortIndex, int localSlot, int localType, int localIndex, int remoteSlot, int matrixIndex,
                       int remoteType, int remoteIndex);
    void SetPortInUse(int trunkPortIndex, bool inUse);

    // Handlers.
    void ProcessTrunkDefinitions(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size);
    void ProcessTrunkUndefine(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size);
    void ProcessTrunkAllocation(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size);
    void ProcessTrunkCrosspoints(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size);
    void ProcessBusyTally(ITrunkMasterLinkPort& link, uint8_t messageId, const uint8_t* payload, size_t size);
    void ProcessIncomingCallTally(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size);
    void ProcessRemoteDialRequest(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size);
    void ProcessClearPendingRequests();
    void ProcessValidateRequest(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size);
    void ProcessMonitorFunction(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size);

    // Senders; each logs its line. The request senders use the active link.
    void SendAllocationRequest(const tagTrunkAllocationRequestListItem& item, int localType);
    void SendDeallocationRequest(uint16_t trunkNumber, int localType, int localIndex, int remoteLabelId);
    void SendOutOfServiceTrunks();

    // Tallies.
    void SendBusyNotification(int localIndex, int remoteLabelId, bool on);
    void ForcedListenOnCall(int trunkPortIndex, int callerLabelId, int calleeLabelId, bool on);
    void ForcedListenOnCrosspoint(int localIndex, int remoteLabelId, bool on);
    /**
     * The configuration's forced-listen sets are written under the exchange lock, which the link
     * task and the client sessions may not take here: the change waits for the trunking thread.
     */
    void QueueForcedListen(int listener, int source, bool on);
    void ApplyForcedListens();
    void ReleaseAllRemoteSelectors();

    // Function activity.
    void UpdateFunctionActivity(int labelId);
    void ReportMonitoredFunctionActivity();
    void UpdateTrunkPortVoiceActivity();

    /** Route a source to a listener through the listener's trunked party-line sources. */
    static void RoutePartyLine(int listener, int source, bool on);
    /** Whether L hears N (listening = true) or N hears L through another remote label than R. */
    bool HeardElsewhere(int localIndex, int otherIndex, int remoteLabelId, bool listening) const;

    std::unique_ptr<ITrunkMasterOutlet> m_ownOutlet;
    ITrunkMasterOutlet* m_outlet;
    CTrunkAllocationRequestList m_requests;
    std::array<std::unique_ptr<CKelvoTrunkInfo>, kTrunkPorts> m_ports;
    CBitSet m_portsInUse{kTrunkPorts};
    int m_trunksInUse = 0;
    int m_trunksDefined = 0;
    CBitSet m_monitored{20000};
    CBitSet m_activityReported{20000};
    struct ForcedListenChange {
        uint16_t listener;
        uint16_t source;
        bool on;
    };
    // The lines each link's trunk master can provoke, held back per kind (those of the trunk
    // definitions and allocations, whichever link brought them, with link 0's).
    CPeerLogRates m_peerLogRates[2];
    CPeerLogRates& PeerLogRatesOf(const ITrunkMasterLinkPort& link) { return m_peerLogRates[link.GetLinkNumber() & 1]; }
    // One entry per (listener, source), the latest state: bounded by the pairing's clients.
    std::vector<ForcedListenChange> m_forcedListenChanges;
    /** Trunk numbers of definitions waiting for the trunking thread, by trunk port; -1 none. */
    std::array<int, kTrunkPorts> m_pendingDefinitions;
    bool m_definitionsPending = false;
    struct DeferredMessage {
        uint8_t id;
        std::vector<uint8_t> payload;
    };
    /**
     * Messages that came after a definition waiting for the trunking thread, in order: an
     * allocation or crosspoints must find the port its definition made.
     */
    std::deque<DeferredMessage> m_deferred;
    void ApplyDeferredMessages();
};
