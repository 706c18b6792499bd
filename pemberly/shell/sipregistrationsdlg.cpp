/*
 * Turns the registrar's polled reply into table rows. OnFastTick takes a reply from the polled
 * request, adds the server addresses and failover status from the connection, and passes them to
 * Refresh, which reads the fixed-size records and drops those at the active server's own address.
 */
#include "pemberly/shell/sipregistrationsdlg.h"

#include "platform/format.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kReplyHead = 4;
constexpr size_t kUserOffset = 0, kUserBytes = 61;
// Each text field begins where the one before ends: 0 + 61 = 61, 61 + 122 = 183, and 183 + 161 =
// 344.
constexpr size_t kAddressOfRecordOffset = 61, kAddressOfRecordBytes = 122;
constexpr size_t kContactOffset = 183, kContactBytes = 161;
// The server's record holds an instance ID at 344 and the registration ID at 348 before the expiry.
constexpr size_t kExpiryOffset = 352;

std::string TextField(const uint8_t* record, size_t offset, size_t bytes)
{
    // strnlen stops at the field's end, so a text that fills its field without a terminator does
    // not run into the next one.
    const auto* text = reinterpret_cast<const char*>(record + offset);
    return std::string(text, strnlen(text, bytes));
}

std::string Dotted(uint32_t address)
{
    // Takes the bytes in memory order, so the address must be held in network order: C0 A8 00 01
    // gives 192.168.0.1.
    const auto* octets = reinterpret_cast<const uint8_t*>(&address);
    return FormatText("%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
}

} // namespace

CSipRegistrationsDlg::CSipRegistrationsDlg(CServerConnection& connection)
    : m_connection(connection),
      m_request(connection, ADMIN_SIP_REGISTRATIONS_REQUEST, {0, 0}, ADMIN_SIP_REGISTRATIONS_RESPONSE)
{
}

bool CSipRegistrationsDlg::OnFastTick()
{
    const std::optional<TicketReply> reply = m_request.OnFastTick();
    if (!reply)
        return false;
    const SystemOptions& options = m_connection.Mirror().GetSystemOptions();
    Refresh(reply->payload, options.primaryServerAddress, options.secondaryServerAddress,
            m_connection.GetSystemStatus().failoverStatus);
    return true;
}

std::string CSipRegistrationsDlg::ContactHost(const std::string& contact)
{
    size_t start = contact.find('@');
    start = start == std::string::npos ? contact.find(':') : start;
    if (start == std::string::npos)
        return {};
    const size_t end = contact.find_first_of(":;>?", start + 1);
    return contact.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

void CSipRegistrationsDlg::Refresh(const std::vector<uint8_t>& reply, uint32_t primaryAddress,
                                   uint32_t secondaryAddress, uint8_t failoverStatus)
{
    int16_t count = 0;
    if (reply.size() >= sizeof count)
        std::memcpy(&count, reply.data(), sizeof count);
    // No record beyond the count, nor beyond what the reply carries, is read.
    const size_t carried = (reply.size() - std::min(reply.size(), kReplyHead)) / kSipRegistrationRecordBytes;
    // A negative count becomes 0, and a count of 5 in a reply that carries 3 whole records reads
    // 3.
    const size_t records = std::min(size_t(std::max<int16_t>(count, 0)), carried);
    const std::string own = Dotted(failoverStatus == 4 || failoverStatus == 5 ? secondaryAddress : primaryAddress);

    size_t j = 0;
    for (size_t i = 0; i < records; ++i) {
        const uint8_t* record = reply.data() + kReplyHead + i * kSipRegistrationRecordBytes;
        const std::string contact = TextField(record, kContactOffset, kContactBytes);
        if (showOnlyExternal && ContactHost(contact) == own)
            continue;
        int32_t expiry;
        // Copied out because a record in the byte buffer need not be aligned for an int32_t.
        std::memcpy(&expiry, record + kExpiryOffset, sizeof expiry);
        SipRegistrationRow row{TextField(record, kUserOffset, kUserBytes),
                               TextField(record, kAddressOfRecordOffset, kAddressOfRecordBytes), contact,
                               FormatText("%ds", expiry)};
        if (j == m_rows.size())
            m_rows.push_back(std::move(row));
        else
            m_rows[j] = std::move(row);
        ++j;
    }
    // Drops rows left from a longer list: after 5 rows, a reply that yields 3 keeps the first 3.
    m_rows.resize(j);
}
