#pragma once
// The RTP socket of a SIP line's call, on the line's own loop: RTP on the local port and RTCP on
// the next one. It hands every valid received packet to the line, notes datagrams that are not
// RTP (they still show that the far end lives), drops what comes from ignored addresses, and
// sends the line's packets to one destination. The RTP library stays in the .cpp file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct SipRtpPacket {
    uint32_t sourceAddress;   // first dotted number in the lowest-order byte
    uint16_t sourcePort;
    uint8_t payloadType;
    bool marker;
    uint16_t sequence;
    uint32_t timestamp;
    const uint8_t* payload;
    size_t length;
};

class CSipRtpSession {
public:
    using ReceiveHandler = std::function<void(const SipRtpPacket& packet)>;

    CSipRtpSession();
    /** Sends an RTCP BYE when a destination was set, then closes the sockets. */
    ~CSipRtpSession();
    CSipRtpSession(const CSipRtpSession&) = delete;
    CSipRtpSession& operator=(const CSipRtpSession&) = delete;

    /** Binds RTP to the local address and an even port and RTCP to port + 1; false with the error text. */
    bool Open(uint32_t localAddress, uint16_t port, ReceiveHandler handler, std::string& error);
    /** The destination, and the peer of the RTCP reports. */
    void SetDestination(uint32_t address, uint16_t port);
    void ClearDestination() { m_destinationAddress = 0; m_destinationPort = 0; }
    /** Packets from the address and port are dropped from now on (a far end that moved away). */
    void Ignore(uint32_t address, uint16_t port);
    bool IsIgnored(uint32_t address, uint16_t port) const;
    /** Whether a datagram that is no valid RTP packet arrived since the last call; clears the flag. */
    bool TakeInvalidDatagram();
    bool HasDestination() const { return m_destinationPort != 0; }
    uint32_t GetDestinationAddress() const { return m_destinationAddress; }
    uint16_t GetDestinationPort() const { return m_destinationPort; }
    /** One packet to the destination; the timestamp then advances by `timestampIncrement`. */
    bool Send(const uint8_t* payload, size_t length, uint8_t payloadType, bool marker, uint32_t timestampIncrement);
    /** Advances the timestamp without sending (silence). */
    void IncrementTimestamp(uint32_t units) { m_timestamp += units; }

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    uint32_t m_destinationAddress = 0;
    uint16_t m_destinationPort = 0;
    uint32_t m_timestamp = 0;
    std::vector<std::pair<uint32_t, uint16_t>> m_ignored;
};

/** Whether the datagram is a well-formed RTP packet: version 2, its CSRCs, extension and padding within it. */
bool IsValidRtpPacket(const uint8_t* data, size_t length);
