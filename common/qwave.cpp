/*
 * Marks a socket's outgoing packets through its type-of-service byte and remembers the socket, so
 * that closing can set the byte back to 0.
 */
#include "common/qwave.h"

#include "common/debuglog.h"

uint8_t TosOfTrafficType(QosTrafficType type)
{
    // The DSCP fills the upper six bits of the byte: 56 << 2 is 0xE0, 40 << 2 is 0xA0.
    return type == QOSTrafficTypeVoice ? 0xE0 : 0xA0;
}

bool CQwave::AddSocketToFlow(SOCKET socket, const SocketAddress& destination, QosTrafficType type)
{
    // The mark does not depend on the destination; a flow is per socket.
    (void)destination;
    const int error = SocketSetTos(socket, TosOfTrafficType(type));
    if (error != 0) {
        DebugPrint("***ERROR*** QOSAddSocketToFlow() failed to add a flow (0x%x)", uint32_t(HResultFromError(error)));
        return false;
    }
    m_socket = socket;
    m_flowId = 1;
    return true;
}

bool CQwave::Close()
{
    // Makes a second close, such as the destructor's, do nothing.
    if (m_flowId == 0)
        return true;
    const int error = SocketSetTos(m_socket, 0);
    if (error != 0)
        DebugPrint("***ERROR*** QOSRemoveSocketFromFlow() failed to end a flow (0x%x)", uint32_t(HResultFromError(error)));
    // Forgotten even after an error, so the reset is tried once.
    m_flowId = 0;
    m_socket = INVALID_SOCKET;
    return error == 0;
}
