/*
 * Packs short messages and sends them to the SNMP agent over one shared channel. Each message goes
 * through SendMessage, which opens the channel on demand and closes it when a send fails, so the
 * next message starts with a fresh attempt. The path has to be set before the first open, because
 * nothing here passes the registry's path to the channel.
 */
#include "hallisto/core/administration/snmpchannel.h"

#include "common/debuglog.h"
#include "common/registryprofile.h"
#include "hallisto/core/failover/failoverthread.h"
#include "hallisto/core/mainwindow.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMaxPayloadBytes = 64;
constexpr size_t kDeviceNameChars = kSnmpDeviceNameBytes - 1;

/** Cuts UTF-8 text to at most `maxBytes` without splitting a character. */
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes)
{
    // Beyond this check the text is longer than `maxBytes`, so reading text[end] below stays in
    // range.
    if (text.size() <= maxBytes)
        return text;
    // Steps back over continuation bytes (10xxxxxx) to where a character starts. With a limit of
    // 50 and a two-byte character at bytes 49 and 50, `end` moves to 49 and the character is
    // dropped whole.
    size_t end = maxBytes;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

void CSnmpChannel::SetAgentPath(std::string path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agentPath = std::move(path);
}

std::string CSnmpChannel::GetAgentPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_agentPath;
}

bool CSnmpChannel::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return OpenLocked();
}

// The caller must hold m_mutex. It is not recursive, so SendMessage has to come here rather than
// call Open, which would lock it again.
bool CSnmpChannel::OpenLocked()
{
    const int error = m_agent.Open(m_agentPath);
    if (error == 0) {
        WriteLogLine("[SNMP] Ready to send SNMP trap notifications to SNMP Monitor configured in OS");
        m_failureReported = false;
        return true;
    }
    // Said once for each spell without an agent: a device dropping off tries again, and devices may
    // drop off as often as their peers choose.
    if (!m_failureReported) {
        DebugPrint("[SNMP] ***ERROR**** Failed to create pipe to SNMP Agent ... Error Code: %d", error);
        WriteLogLine("[SNMP] Failed to initialize SNMP interface");
        m_failureReported = true;
    }
    return false;
}

bool CSnmpChannel::SendMessage(uint16_t type, const void* payload, uint16_t length)
{
    uint8_t message[kSnmpMessageHeaderBytes + kMaxPayloadBytes];
    // Cut before the header is written, so the length field matches the bytes that follow. Type 3
    // with 4 payload bytes gives the header 3, 0, 4, 0.
    length = static_cast<uint16_t>(std::min<size_t>(length, kMaxPayloadBytes));
    message[0] = static_cast<uint8_t>(type);
    message[1] = static_cast<uint8_t>(type >> 8);
    message[2] = static_cast<uint8_t>(length);
    message[3] = static_cast<uint8_t>(length >> 8);
    // A message without payload may pass a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (length != 0)
        std::memcpy(message + kSnmpMessageHeaderBytes, payload, length);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_agent.IsOpen() && !OpenLocked())
        return false;
    if (m_agent.Send(message, kSnmpMessageHeaderBytes + length) == 0)
        return true;
    DebugPrint("CApplication::SendSnmpMessage: failed: Closing SNMP connection");
    // The message that failed is not sent again; closing makes the next one reopen the channel.
    m_agent.Close();
    return false;
}

void CSnmpChannel::ReportFailoverStatus(uint8_t status, uint8_t& lastStatusSent)
{
    if (status == lastStatusSent)
        return;
    // Remembered even when dropped: without an agent the status is not retried every turn.
    lastStatusSent = status;
    const uint8_t payload[4] = {status, 0, 0, 0};
    SendMessage(SNMP_MESSAGE_FAILOVER_STATUS, payload, sizeof payload);
}

void CSnmpChannel::SendDeviceDisconnected(std::string_view labelName)
{
    char payload[kSnmpDeviceNameBytes] = {};
    // The name ends at its first zero byte, if it has one. At most 50 bytes are copied into the 51
    // zeroed ones, so a terminator remains and the payload size is the same for any name.
    const std::string_view name = Utf8Prefix(labelName.substr(0, labelName.find('\0')), kDeviceNameChars);
    std::memcpy(payload, name.data(), name.size());
    SendMessage(SNMP_MESSAGE_DEVICE_DISCONNECTED, payload, sizeof payload);
}

void CSnmpChannel::SendShutdown()
{
    SendMessage(SNMP_MESSAGE_SHUTDOWN, nullptr, 0);
}

void CSnmpChannel::Close()
{
    // Closing is not final: a message sent afterwards opens the channel again.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agent.Close();
}

bool CSnmpChannel::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_agent.IsOpen();
}

CSnmpChannel& GetSnmpChannel()
{
    static CSnmpChannel channel;
    return channel;
}

std::string ReadSnmpAgentPath(CRegistryProfile& profile)
{
    std::string path;
    // An empty value counts as none, so the default path is used.
    if (profile.ReadRegistryString(kRegistryValueSnmpAgentSocket, path, kSnmpAgentSocketPathChars) && !path.empty())
        return path;
    return ProgramFolderPath(kDefaultSnmpAgentSocketName);
}

void OpenSnmpChannel()
{
    GetSnmpChannel().Open();
}

void ReportSnmpFailoverStatus(uint8_t& lastStatusSent)
{
    // Without a failover thread `lastStatusSent` stays as it is, so the first differing status is
    // still sent once one exists.
    if (const CFailoverThread* failover = GetFailoverThread())
        GetSnmpChannel().ReportFailoverStatus(failover->GetFailoverStatus(), lastStatusSent);
}

void SendSnmpShutdown()
{
    GetSnmpChannel().SendShutdown();
}

void CloseSnmpChannel()
{
    GetSnmpChannel().Close();
}
