/*
 * Packs and unpacks the 32-bit filter words and keeps the editable list of them. OnFastTick polls
 * the request until the reply comes and turns its words into rows; after that the list changes
 * only through Add, ReplaceSelected and OnDelete, and OnOK packs the words back in the layout they
 * arrived in. RowOf is the one way from a word to a row, so loaded and edited rows show the same
 * texts. The selection is either -1 or a valid row index, and the editing methods rely on that.
 */
#include "pemberly/shell/debugfilterdlg.h"

#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kLevelNames[] = {"ERROR", "WARNING", "INFO", "DETAIL"};
constexpr const char* kTargetNames[kDebugFilterTargetNames] = {"HOX", "PLQ4Windows", "KYR", "Wexmo"};
constexpr const char* kCategoryNames[kDebugFilterCategoryNames] = {
    "Application Update", "Kelvo Trunking Thread", "Kelvo Trunking Connection Handler",
    "Audio Receive Buffering Thread", "Audio Receive Processing Thread", "Audio Transmit Processing Thread",
    "System Admin Connection Handler", "Client Connection Handler", "Audio Mixer Thread", "Data Processing Thread",
    "Delec Trunking Thread", "Delec Connection Handler", "Performance Monitoring", "Connection Handler",
    "Client State Handler", "RTSP Client Handler", "SIP Client Thread", "Resiprocate", "GeoMapping Thread",
    "Quorvane Connection Handler", "Kelvo Telephone Interface Thread",
    "Kelvo Telephone Interface Connection Handler", "Web Server Thread", "Web Socket Thread", "WebRTC Peer Thread",
};

} // namespace

// Each shift makes room for the next field, which leaves the identifier in bits 0-9, the
// subcategory in 10-15, the category in 16-25, the target in 26-28 and the level in 29-30. Level
// 1, target 2, category 5, subcategory 63 and identifier 1023 give 0xA805FFFF. The masks keep a
// value that is too large from spilling into its neighbour.
uint32_t DebugFilterWord(const DebugFilterFields& f)
{
    uint32_t word = uint32_t(f.level) & 3;
    word = (word << 3) | (uint32_t(f.target) & 7);
    word = (word << 10) | (uint32_t(f.category) & 1023);
    word = (word << 6) | (uint32_t(f.subcategory) & 63);
    word = (word << 10) | (uint32_t(f.identifier) & 1023);
    return word | 0x80000000u;
}

// Shifts and masks must mirror DebugFilterWord. Bit 31 is dropped here and set again when the
// fields are packed.
DebugFilterFields DebugFilterFieldsOf(uint32_t word)
{
    return {int((word >> 29) & 3), int((word >> 26) & 7), int((word >> 16) & 1023), int((word >> 10) & 63),
            int(word & 1023)};
}

const char* DebugFilterLevelName(int level)
{
    // The mask keeps the index inside the four names for any int.
    return kLevelNames[level & 3];
}

std::string DebugFilterTargetName(int target)
{
    if (target == 7)
        return "All";
    return target >= 0 && target < kDebugFilterTargetNames ? kTargetNames[target] : "";
}

std::string DebugFilterCategoryName(int category)
{
    if (category == 1023)
        return "All";
    return category >= 0 && category < kDebugFilterCategoryNames ? kCategoryNames[category] : "";
}

CDebugFilterDlg::CDebugFilterDlg(CServerConnection& connection, IConsolePrompts& prompts)
    : m_connection(connection), m_prompts(prompts),
      m_request(connection, ADMIN_DEBUG_FILTER_REQUEST, {0, 0}, ADMIN_GET_DEBUG_FILTER_RESPONSE)
{
}

bool CDebugFilterDlg::OnFastTick()
{
    if (m_loaded)
        return false;
    const std::optional<TicketReply> reply = m_request.OnFastTick();
    if (!reply)
        return false;
    // The count is bounded by what the reply claims, by the whole words it really holds and by the
    // list limit: a claim of 10 with 18 bytes of payload gives 4 rows.
    const size_t count = std::min<size_t>({reply->parameter, reply->payload.size() / 4, size_t(kMaxEntries)});
    for (size_t i = 0; i < count; ++i) {
        uint32_t word;
        std::memcpy(&word, reply->payload.data() + 4 * i, sizeof word);
        m_rows.push_back(RowOf(word));
    }
    // Set even for an empty reply, since an empty filter is a valid list that may be edited and
    // sent back.
    m_loaded = true;
    return true;
}

DebugFilterRow CDebugFilterDlg::RowOf(uint32_t word) const
{
    // The row keeps the word as it was given, so a row that is not edited goes back to the server
    // unchanged.
    const DebugFilterFields f = DebugFilterFieldsOf(word);
    DebugFilterRow row{word, DebugFilterLevelName(f.level), DebugFilterTargetName(f.target),
                       DebugFilterCategoryName(f.category), f.subcategory == 63 ? "ALL" : FormatText("%d", f.subcategory),
                       "ALL"};
    if (f.identifier != 1023) {
        // A client deleted since the filter was made keeps its number.
        const LoginCredentials* credentials = m_connection.Mirror().GetCredentials(f.identifier);
        const std::u16string name = credentials ? credentials->loginName.Get() : std::u16string();
        row.identifier = name.empty() ? FormatText("%d", f.identifier) : Utf16ToUtf8(name);
    }
    return row;
}

void CDebugFilterDlg::Select(int row)
{
    m_selected = row >= 0 && row < int(m_rows.size()) ? row : -1;
}

bool CDebugFilterDlg::CanAdd()
{
    if (!MayChange())
        return false;
    if (int(m_rows.size()) < kMaxEntries)
        return true;
    m_prompts.Inform("The filter list cannot hold more than 256 entries.", "Error", PromptIcon::Error);
    return false;
}

void CDebugFilterDlg::Add(const DebugFilterFields& fields)
{
    // The limit is checked again without a message, because the refusal was already shown by
    // CanAdd.
    if (int(m_rows.size()) < kMaxEntries)
        m_rows.push_back(RowOf(DebugFilterWord(fields)));
}

DebugFilterFields CDebugFilterDlg::SelectedFields() const
{
    // Without a selection the default fields are returned, which pass every message.
    return m_selected >= 0 ? DebugFilterFieldsOf(m_rows[size_t(m_selected)].word) : DebugFilterFields{};
}

void CDebugFilterDlg::ReplaceSelected(const DebugFilterFields& fields)
{
    if (m_selected >= 0)
        m_rows[size_t(m_selected)] = RowOf(DebugFilterWord(fields));
}

void CDebugFilterDlg::OnDelete()
{
    if (!IsEditEnabled() ||
        !m_prompts.AskYesNo("WARNING: Are you sure you wish to delete this filter?", "Orvel Filter Configuration Delete"))
        return;
    m_rows.erase(m_rows.begin() + m_selected);
    // Selecting the same index again checks it against the shorter list: after deleting row 2 of
    // rows 0-2 the index is out of range and the selection becomes -1.
    Select(m_selected);
}

bool CDebugFilterDlg::OnOK()
{
    if (!IsOkEnabled())
        return false;
    // An empty list is sent as well, with a count of 0 and no payload.
    std::vector<uint8_t> payload(4 * m_rows.size());
    for (size_t i = 0; i < m_rows.size(); ++i)
        std::memcpy(payload.data() + 4 * i, &m_rows[i].word, 4);
    return m_connection.Send(ADMIN_DEBUG_FILTER_UPDATE, uint16_t(m_rows.size()), std::move(payload));
}
