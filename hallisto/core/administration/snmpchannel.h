#pragma once
// The server's notifications to the SNMP agent on the same machine, which turns them into traps
// for the monitoring system: the failover status when it changes, a device's disconnection and the
// server's shutdown. The server speaks no SNMP itself; it sends small fixed-layout messages to the
// agent's socket. A missing agent is no failure: messages are dropped and each later message
// tries to reach the agent again.

#include "platform/localdatagramchannel.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class CRegistryProfile;

enum SnmpMessageType : uint16_t {
    SNMP_MESSAGE_SHUTDOWN = 0,
    SNMP_MESSAGE_DEVICE_DISCONNECTED = 2,
    SNMP_MESSAGE_FAILOVER_STATUS = 3,
};

/** Message header: u16 type, u16 payload length, little-endian. */
constexpr size_t kSnmpMessageHeaderBytes = 4;
/** Payload of a device disconnection: the label name, at most 50 bytes, and a zero byte. */
constexpr size_t kSnmpDeviceNameBytes = 51;

/** Registry value that moves the agent's socket; by default it is this file in the program folder. */
constexpr const char* kRegistryValueSnmpAgentSocket = "SnmpAgentSocket";
constexpr const char* kDefaultSnmpAgentSocketName = "KamoTrapPipe";
/** Longest path a Unix socket address holds. */
constexpr size_t kSnmpAgentSocketPathChars = 107;

class CSnmpChannel {
public:
    /** Where the agent's socket is; takes effect at the next open. */
    void SetAgentPath(std::string path);
    std::string GetAgentPath() const;

    /**
     * Connects to the agent. On success writes "[SNMP] Ready to send ..." to the activity log;
     * on failure prints the error and writes "[SNMP] Failed to initialize SNMP interface" once
     * until the channel works again. True when open.
     */
    bool Open();
    /** Sends one message, opening the channel first when closed; dropped when it cannot be opened. */
    bool SendMessage(uint16_t type, const void* payload, uint16_t length);
    /** Sends the status when it differs from `lastStatusSent`, which takes it either way. */
    void ReportFailoverStatus(uint8_t status, uint8_t& lastStatusSent);
    /** A device interface or SIP device disconnected: its label name, cut to 50 bytes. */
    void SendDeviceDisconnected(std::string_view labelName);
    void SendShutdown();
    void Close();
    bool IsOpen() const;

private:
    bool OpenLocked();

    // Messages come from the application thread and from connection threads; the lock keeps a
    // close on one from pulling the socket from under a send on another.
    mutable std::mutex m_mutex;
    std::string m_agentPath;
    CLocalDatagramChannel m_agent;
    bool m_failureReported = false;
};

/** The process's channel to the SNMP agent. */
CSnmpChannel& GetSnmpChannel();

/** The agent's socket path from the registry, or the default file in the program folder. */
std::string ReadSnmpAgentPath(CRegistryProfile& profile);

// The application thread's calls.

void OpenSnmpChannel();
/** The failover state's status (when a failover thread exists), sent when it changed. */
void ReportSnmpFailoverStatus(uint8_t& lastStatusSent);
void SendSnmpShutdown();
void CloseSnmpChannel();
