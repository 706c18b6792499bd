#pragma once
// What the administration sessions ask of the rest of the server: the application thread and the
// operator log, the per-client objects and their statistics, the failover state, data processing,
// SIP telephony and trunking. The process-wide object forwards to those parts; tests install their
// own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** The trunking and Delec values of the status record. */
struct TrunkingStatusValues {
    uint8_t trunkingStatus = 1; // 1 not configured, 2 off-line, 3 on-line
    uint8_t trunksInUse = 0;
    uint8_t trunksDefined = 0;
    uint8_t delecStatus = 1;
    uint8_t delecConnections = 0;
    uint8_t delecThreads = 0;
};

class IAdministrationServices {
public:
    virtual ~IAdministrationServices() = default;

    // Application thread and operator log.

    /** One operator-visible event (WriteLogLine). */
    virtual void WriteLogLine(std::string_view text) = 0;
    virtual void RequestRestart(uint16_t delayMs) = 0;
    /**
     * Requests a restart and waits, within a bound, until the application thread takes it up or
     * refuses it: false when refused (the configuration file cannot be written at present).
     */
    virtual bool RequestRestartAndAwaitVerdict(uint16_t delayMs) = 0;
    /** Seconds since 1970 when the server started. */
    virtual int64_t GetServerStartTime() = 0;
    /** The current activity-log file; empty while none is open. */
    virtual std::string GetActivityLogFileName() = 0;
    virtual std::string GetGraphicsFolder() = 0;
    virtual std::string GetSoundFolder() = 0;

    // Per-client objects.

    virtual bool IsClientLoggedIn(int client) = 0;
    virtual bool HasAudioRings(int client) = 0;
    virtual void CreateAudioRings(int client) = 0;
    /** Frees the client's audio rings now, or at its logout while a session still uses them. */
    virtual void DestroyAudioRingsAfterLogout(int client) = 0;
    /** The client's listen sets changed: its routing is resolved again. */
    virtual void RequestListenRefresh(int client) = 0;
    /** Indexes of the logged-in clients, ascending. */
    virtual std::vector<int> GetOnlineClients() = 0;
    /** The packed version a logged-in client announced. */
    virtual uint32_t GetClientSoftwareVersion(int client) = 0;
    /** Queues a copy of a message to a logged-in client. */
    virtual bool SendToClient(int client, uint16_t messageId, uint16_t parameter, const void* data, int32_t length) = 0;
    virtual uint16_t GetConnectedClientCount() = 0;
    /** Logged-in clients whose receive ring, and whose send ring, is past its prefill. */
    virtual void CountClientsWithAudio(uint16_t& receiving, uint16_t& sending) = 0;

    // Client statistics.

    virtual void ResetClientStatistics(int client) = 0;
    /** The statistics block's head (count, current time) and the 80-byte records of clients 0 to count - 1. */
    virtual std::vector<uint8_t> CopyClientStatistics(int count) = 0;

    // Failover and data processing.

    /** 1 to 5, as the status record carries it. */
    virtual uint8_t GetFailoverStatus() = 0;
    /** Acted on only while this server is ACTIVE and its peer STANDBY. */
    virtual void RequestForcedFailover() = 0;
    virtual void RestartFailbackTimer() = 0;
    /**
     * The debug filter was replaced: data processing sends it to every client and, while this
     * server is ACTIVE with a STANDBY peer, the failover link to the peer.
     */
    virtual void DistributeDebugFilter() = 0;

    // SIP telephony and trunking.

    virtual void RequestSipRestart() = 0;
    virtual void RemoveSipClient(int client) = 0;
    /** The SIP registration table's count, reserved word and records, copied under its lock. */
    virtual std::vector<uint8_t> CopySipRegistrations() = 0;
    virtual TrunkingStatusValues GetTrunkingStatus() = 0;
};

/** The services in force: the installed ones, else the server's own. */
IAdministrationServices& GetAdministrationServices();
/** Installs services (a test); null restores the server's own. */
void SetAdministrationServices(IAdministrationServices* services);
