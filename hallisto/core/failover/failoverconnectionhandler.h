#pragma once
// One end of the failover link between the primary and the secondary server. Both ends receive
// the same replicated items: configuration records, the live talk and listen states, the listen
// sets, the debug filter and picture and sound files. While this server is ACTIVE each end sends
// what changed on every turn, and the whole configuration when the failover state asks for it.
// The two subclasses add the primary's handshake and status and the secondary's answers.

#include "common/connectionhandler.h"
#include "common/credentialkey.h"
#include "common/fixedtext.h"
#include "common/messagequeue.h"

#include <cstdint>
#include <string>

class CConfigurationData;

class CFailoverConnectionHandler : public CConnectionHandler {
public:
    /**
     * Records and payload bytes waiting on the link at most: the largest whole configuration fits
     * an empty queue with room behind it for the changes and file answers queued meanwhile. A push
     * beyond them is refused.
     */
    static constexpr uint16_t kQueueEntries = 30000;
    static constexpr uint32_t kQueueBytes = 20 * 1024 * 1024;

    /** Picture and sound folders of this server; null folders leave the files alone. */
    CFailoverConnectionHandler();

    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    /** Sends the whole configuration when one is owed and the link has taken all it queued, then what changed. */
    void OnIdle() override;
    /**
     * Nothing timed: a change flagged in the failover change slot, a request of the failover
     * thread (the whole configuration, the debug filter), the shutdown and messages wake it. A
     * whole configuration owed goes on the turn after the link has drained.
     */
    uint32_t NextTurnDueMs() const override { return IsWholeSendDue() ? 0 : kNoTurnDue; }

    /**
     * The failover peer has no login: admitted (from the pinned partner when one is set), the
     * link a secondary accepts is one of a pool of its own, which no other kind of newcomer ends.
     * The primary's own outbound link takes no share of the budget: nothing there can end it.
     */
    static constexpr int kSettledLinks = 2;
    std::string GetSettlingCredential(int& bound) const override
    {
        bound = kSettledLinks;
        return CCredentialKey::Pool("failover");
    }

protected:
    /** The common first steps of both ends' OnConnect: counted, own queue, change slot active. */
    void ConnectLink();
    /** The common last steps of both ends' OnDisconnect. */
    void DisconnectLink();
    /**
     * Pushes onto the link's queue. A record refused while this server is ACTIVE owes the peer the
     * whole configuration, which follows once the link has drained.
     */
    bool Queue(uint16_t messageId, int parameter, const void* data, size_t length);
    /** Counts a record the queue cannot take; while this server is ACTIVE the whole configuration is owed. */
    void NoteRefused();
    /** A whole configuration is owed and nothing waits on the link ahead of it. */
    bool IsWholeSendDue() const { return m_wholeSendOwed && !m_linkQueue.HasMessages(); }
    /** Queues our state and connected-client count under the ID. */
    void QueueStatus(uint16_t messageId);
    /** A received FAILOVER_STATUS or FAILOVER_STATUS_RESPONSE, to the failover state. */
    void TakeRemoteStatus(const uint8_t* payload, uint32_t length);

private:
    void ReceiveConfigurationRecord(uint16_t messageId, int parameter, const uint8_t* payload, uint32_t length);
    void ReceiveCredentialsList(int count, const uint8_t* payload, uint32_t length);
    void ReceiveSystemList(int count, const uint8_t* payload, uint32_t length);
    void ReceiveUserInterfaceSettings(const uint8_t* payload, uint32_t length);
    void ReceiveClientStatistics(int client, const uint8_t* payload, uint32_t length);
    void ReceiveActiveLabels(uint16_t messageId, int client, const uint8_t* payload, uint32_t length);
    void ReceiveListenList(uint16_t messageId, const uint8_t* payload, uint32_t length);
    void ReceiveDebugFilter(int count, const uint8_t* payload, uint32_t length);
    void ReceiveFileRequest(uint16_t messageId, const uint8_t* payload, uint32_t length);
    void ReceiveFile(uint16_t messageId, const uint8_t* payload, uint32_t length);
    void ReceiveCredentialMakers(const uint8_t* payload, uint32_t length);

    /** Asks the peer for a picture of the user-interface settings that this server lacks or holds otherwise. */
    void RequestPictureFile(const FixedText16<21>& field, uint16_t stored);
    /** Asks the peer for a SIP client's ring tone or answer sound that this server lacks. */
    void RequestSoundFile(int client, bool ringTone);

    /** The owed whole configuration, queued only while this server is ACTIVE. */
    void SendOwedConfiguration();
    /** Queues every replicated item in the order the peer rebuilds its configuration from. */
    void SendFullConfiguration();
    void SendChanges(CConfigurationData& configuration);
    void SendChangedClientRecords(CConfigurationData& configuration);
    void SendChangedLiveStates(CConfigurationData& configuration);
    void QueueClientOptions(int index);
    void QueueAudioSettings(int index);
    void QueueSelectorAssignments(int index);
    void QueueSelectorVolumeGains(int client);
    void QueueListenList(uint16_t messageId);
    void QueueActiveLabels(uint16_t messageId, int client);
    void QueueSystemList();
    void QueueDebugFilter();
    void QueueLabel(int labelId);
    /** Who pays for made credentials. */
    void QueueCredentialMakers();

    CMessageQueue m_linkQueue{kQueueEntries};
    bool m_counted = false;
    // On the connection thread only: asked for, or owed for a refused record, and not yet queued.
    bool m_wholeSendOwed = false;
};

/** What the failover links of this process have queued since it started. */
struct FailoverLinkCounts {
    uint64_t wholeSends = 0;      // whole configurations queued
    uint64_t refusedRecords = 0;  // records a link's full queue refused
    uint32_t mostQueuedBytes = 0; // the most payload bytes one link held waiting
    uint64_t filesRead = 0;       // files read to answer the peer's requests
};
FailoverLinkCounts GetFailoverLinkCounts();

/** Failover links up at this moment. */
int GetFailoverConnectionCount();
/** Raised by the secondary's thread at its stop: every link closes. */
void SetFailoverShutdown(bool on);
bool IsFailoverShutdown();
/** Any thread: every link up takes a turn at once (it has a request of the failover thread). */
void WakeFailoverLinks();
