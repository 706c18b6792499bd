#pragma once
// The QoS flow of one socket: marks its outgoing packets with the IP type-of-service byte of
// its traffic type, so that voice and session traffic are prioritised by the network.

#include "platform/socket.h"

#include <cstdint>

enum QosTrafficType {
    QOSTrafficTypeAudioVideo, // DSCP 40
    QOSTrafficTypeVoice,      // DSCP 56
};

/** The type-of-service byte of a traffic type. */
uint8_t TosOfTrafficType(QosTrafficType type);

class CQwave {
public:
    CQwave() = default;
    ~CQwave() { Close(); }
    CQwave(const CQwave&) = delete;
    CQwave& operator=(const CQwave&) = delete;

    /** Marks the socket's packets towards the destination; false (logged) when the mark cannot be set. */
    bool AddSocketToFlow(SOCKET socket, const SocketAddress& destination, QosTrafficType type);
    /** Ends the flow: the socket's packets go unmarked again. */
    bool Close();
    bool HasFlow() const { return m_flowId != 0; }

private:
    SOCKET m_socket = INVALID_SOCKET;
    uint32_t m_flowId = 0;
};
