#include "pemberly/shell/logviewerdlg.h"

#include "platform/text.h"

#include <cstring>

namespace {

/** No log file reaches this size: a reply whose head reads larger is the server's error text. */
constexpr int64_t kLargestLogPosition = int64_t(1) << 48;

std::vector<uint8_t> Mode(int16_t mode)
{
    std::vector<uint8_t> payload(sizeof mode);
    std::memcpy(payload.data(), &mode, sizeof mode);
    return payload;
}

std::string TextOf(const uint8_t* bytes, size_t size)
{
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), bytes, 2 * text.size());
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    std::string utf8 = Utf16ToUtf8(text);
    std::erase(utf8, '\r');
    return utf8;
}

} // namespace

CLogViewerDlg::CLogViewerDlg(CServerConnection& connection, uint16_t requestId, uint16_t replyId, const char* caption,
                             const char* section)
    : m_connection(connection), m_requestId(requestId), m_request(connection, requestId, Mode(0), replyId),
      m_caption(caption), m_section(section)
{
}

LogChunk CLogViewerDlg::DecodeChunk(const std::vector<uint8_t>& payload, int64_t& kept)
{
    int64_t position = -1;
    if (payload.size() >= sizeof position)
        std::memcpy(&position, payload.data(), sizeof position);
    if (position < 0 || position > kLargestLogPosition)
        return {TextOf(payload.data(), payload.size()), true};
    LogChunk chunk{TextOf(payload.data() + sizeof position, payload.size() - sizeof position), position > kept};
    if (position < kept)
        kept = position;
    return chunk;
}

std::optional<LogChunk> CLogViewerDlg::OnFastTick()
{
    std::optional<TicketReply> reply = m_request.OnFastTick();
    if (!reply)
        return std::nullopt;
    LogChunk chunk = DecodeChunk(reply->payload, m_kept);
    // While the server has text to give, the next chunk is asked for at once; an empty one
    // (nothing new, the beginning reached) waits for the 1000 ms tick.
    if (chunk.text.empty())
        return std::nullopt;
    m_request.Again();
    return chunk;
}

void CLogViewerDlg::OnClose()
{
    m_connection.Send(m_requestId, 0, Mode(1));
}
