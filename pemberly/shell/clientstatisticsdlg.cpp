/*
 * Turns the server's client statistics into formatted, sorted rows. OnFastTick() hands each reply
 * to Refresh(), which matches records to client labels, reuses or drops rows, fills them through
 * RefreshRow() and RefreshDirection(), and sorts them. A history per client turns the running
 * counters into recent rates and losses. It is cleared when a client goes off-line or its
 * statistics are reset, so that the next sample only sets a new baseline. The sort column and
 * direction persist between refreshes.
 */
#include "pemberly/shell/clientstatisticsdlg.h"

#include "common/softwareversion.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <strings.h>


namespace {

constexpr size_t kReplyHead = kClientStatisticsReplyHead;

// The order must match the STAT_ indexes, which subscript both these headers and the row cells.
// Battery's 0 is only a placeholder, since Columns() replaces it with m_batteryWidth.
constexpr StatisticsColumnHeader kColumns[kStatisticsColumns] = {
    {"", 40}, {"Client", 150}, {"State", 60}, {"Duration", 90}, {"DEC", 40}, {"DSCD", 70},
    {"SARAE", 55}, {"SAPLLS", 55}, {"SAPLLM", 55}, {"SAPLSL", 55}, {"SA Jitter", 60},
    {"RARBD", 55}, {"RAPLLS", 55}, {"RAPLLM", 55}, {"RAPLSL", 55}, {"RA Jitter", 60},
    {"CPU", 40}, {"Battery", 0}, {"IP Address", 100}, {"Version", 115}, {"Description", 195},
    {"RABAP", 55}, {"SABAP", 55}, {"Underrun", 55}, {"Clipping", 55}, {"RAPDFRS", 55},
};

bool IsControlPanel(int type) { return type >= 10 && type <= 49; }
bool IsDeviceInterface(int type) { return type >= 50 && type <= 99; }
bool IsSipDevice(int type) { return type >= 100 && type <= 149; }
constexpr int kVideoSource = 150;

// The class doubles as the sort key of the device column: control panels, device interfaces, SIP
// devices, then everything else, which includes the video source.
int DeviceClass(int type)
{
    return IsControlPanel(type) ? 0 : IsDeviceInterface(type) ? 1 : IsSipDevice(type) ? 2 : 3;
}

// Shows the largest units and cuts off the rest: 90061 s gives "1d, 1h, 1m", 3725 s "1h, 2m" and
// 125 s "2m, 5s". With minutesOnlyFromFive the seconds vanish from 300 s on, so 305 s gives "5m"
// instead of "5m, 5s".
std::string Span(int64_t seconds, bool minutesOnlyFromFive)
{
    const int d = int(seconds / 86400), h = int(seconds / 3600 % 24), m = int(seconds / 60 % 60), s = int(seconds % 60);
    if (seconds >= 86400)
        return FormatText("%dd, %dh, %dm", d, h, m);
    if (seconds >= 3600)
        return FormatText("%dh, %dm", h, m);
    if (minutesOnlyFromFive && seconds >= 300)
        return FormatText("%dm", m);
    if (seconds >= 60)
        return FormatText("%dm, %ds", m, s);
    return FormatText("%ds", s);
}

/** Loss in percent; whenever anything was counted, so that total loss shows 100. */
double Loss(uint64_t lost, uint64_t good)
{
    // 1 lost and 3 good give 25. With nothing counted the result is 0, which avoids dividing by
    // zero.
    return lost + good > 0 ? double(lost) * 100.0 / double(lost + good) : 0.0;
}

const char* PlatformName(int platform)
{
    static constexpr const char* kNames[] = {"Windows x86", "Windows CE", "iOS", "Droid", "MAC", "Linux", "Windows x64"};
    return platform >= 0 && platform < 7 ? kNames[platform] : "Unknown";
}

std::string VersionText(uint32_t packed)
{
    CSoftwareVersion version;
    version.Decode(packed);
    return FormatText("%d.%d.%d-%d (%s)", version.m_major, version.m_minor, version.m_sub, version.m_build,
                      PlatformName(version.m_platform));
}

std::string Milliseconds(int16_t value)
{
    // -1 marks a missing value; 0 is a real reading and is printed.
    return value == -1 ? "n/a" : FormatText("%d", value);
}

} // namespace

// RefreshRow() and RefreshDirection() set the levels: 1 on-line, 2 on-line with packet loss, 3
// off-line after at least one disconnect. Level 0, off-line without a recorded disconnect, takes
// the default.
uint32_t AlarmColour(int level)
{
    switch (level) {
    case 1: return 0x006400;
    case 2: return 0xFF8000;
    case 3: return 0xDC0000;
    default: return 0x000000;
    }
}

CClientStatisticsDlg::CClientStatisticsDlg(CServerConnection& connection, IConsolePrompts& prompts, bool debug)
    : m_connection(connection), m_prompts(prompts), m_debug(debug),
      m_request(connection, ADMIN_CLIENT_STATISTICS_REQUEST, {0, 0}, ADMIN_CLIENT_STATISTICS_RESPONSE),
      m_history(kClientCount)
{
    // Marks each entry as cleared, so RefreshRow() does not clear it again for clients that are
    // off-line from the start.
    for (int client = 0; client < kClientCount; ++client)
        ClearClientHistory(client);
}

std::vector<StatisticsColumnHeader> CClientStatisticsDlg::Columns() const
{
    // STAT_RABAP is the first debug column, so as an end bound it leaves the debug columns out.
    std::vector<StatisticsColumnHeader> columns(kColumns, kColumns + (m_debug ? kStatisticsColumns : STAT_RABAP));
    // In debug mode the cell also holds the process load, as in "12% (3%)", and needs more room.
    if (m_debug)
        columns[STAT_CPU].width = 80;
    columns[STAT_BATTERY].width = m_batteryWidth;
    return columns;
}

// Returns true only when a reply arrived and the rows were rebuilt, so the caller knows when to
// redraw.
bool CClientStatisticsDlg::OnFastTick()
{
    const std::optional<TicketReply> reply = m_request.OnFastTick();
    if (!reply)
        return false;
    Refresh(reply->payload, m_connection.Mirror());
    return true;
}

void CClientStatisticsDlg::ClearClientHistory(int client)
{
    // The assignment empties both directions at once: rings, sums, last counters and the sampled
    // marks.
    m_history[size_t(client)] = {};
    m_history[size_t(client)].cleared = true;
}

bool CClientStatisticsDlg::IsShown(const Record& record, int type) const
{
    // A client without a state time is hidden unless showUnused is set, and even then the type
    // filters below still apply. Types outside the three ranges have no filter.
    if (record.stateTime == 0 && !showUnused)
        return false;
    if (IsControlPanel(type))
        return showControlPanels;
    if (IsDeviceInterface(type))
        return showDeviceInterfaces;
    if (IsSipDevice(type))
        return showSipDevices;
    return true;
}

void CClientStatisticsDlg::Refresh(const std::vector<uint8_t>& reply, const CLabelList& labels)
{
    // A reply shorter than its head leaves the count at 0 and m_now at its previous value.
    uint32_t count = 0;
    if (reply.size() >= kReplyHead) {
        std::memcpy(&count, reply.data(), sizeof count);
        std::memcpy(&m_now, reply.data() + 4, sizeof m_now);
    }
    // Only whole records that the reply carries are read; clients beyond them never connected.
    count = uint32_t(std::min<size_t>({count, (reply.size() - std::min(reply.size(), kReplyHead)) / sizeof(Record),
                                       size_t(kClientCount)}));
    // Maps a client to its existing row, so rows survive from one refresh to the next. A reused
    // row also keeps the cells RefreshRow() does not rewrite, such as the address when the record
    // carries none.
    std::vector<int> rowOf(kClientCount, -1);
    for (size_t i = 0; i < m_rows.size(); ++i)
        rowOf[size_t(m_rows[i].client)] = int(i);
    // Rows start as unwanted; those whose label is gone or filtered out are not marked in the loop
    // and get dropped after it.
    std::vector<bool> keep(m_rows.size(), false);

    int labelId = -1;
    while (labels.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) != -1) {
        int client = -1;
        // The range test protects rowOf here and m_history in RefreshRow(), both subscripted by
        // client.
        if (!labels.GetLabelObjectIndex(labelId, client) || client < 0 || client >= kClientCount)
            continue;
        // A client beyond the received records keeps this zeroed record, so it counts as off-line
        // and never connected.
        Record record{};
        if (uint32_t(client) < count)
            std::memcpy(&record, reply.data() + kReplyHead + size_t(client) * sizeof record, sizeof record);
        uint8_t type = 0;
        labels.GetLabelDeviceType(labelId, type);
        if (!IsShown(record, type))
            continue;
        int index = rowOf[size_t(client)];
        // m_rows and keep grow together so that their indexes stay equal. Entering the new row in
        // rowOf makes a second label of the same client reuse it instead of adding another.
        if (index < 0) {
            index = int(m_rows.size());
            m_rows.push_back({});
            m_rows.back().client = client;
            keep.push_back(true);
            rowOf[size_t(client)] = index;
        }
        keep[size_t(index)] = true;
        RefreshRow(m_rows[size_t(index)], record, labels, labelId, m_now);
    }
    // Closes the gaps in place without changing the order. With keep true, false, true, row 0
    // stays, row 2 moves to 1 and kept ends at 2. The comparison with i avoids moving a row onto
    // itself.
    size_t kept = 0;
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (keep[i] && kept++ != i)
            m_rows[kept - 1] = std::move(m_rows[i]);
    m_rows.resize(kept);
    Sort(labels);
}

void CClientStatisticsDlg::RefreshRow(StatisticsRow& row, const Record& record, const CLabelList& labels, int labelId,
                                      int64_t now)
{
    const int client = row.client;
    History& history = m_history[size_t(client)];
    auto& c = row.columns;
    uint8_t type = 0;
    labels.GetLabelDeviceType(labelId, type);
    const bool online = (record.flags & 1) != 0;
    const bool sipOrVideo = IsSipDevice(type) || type == kVideoSource;
    // Starts from 0 at each refresh; the steps below raise it with max, so the most serious
    // condition wins.
    row.alarm = 0;
    row.deviceClass = DeviceClass(type);
    row.online = online;
    row.stateTime = record.stateTime;

    const std::string shortName = CLabelList::DeviceTypeName(type, false);
    if (const size_t colon = shortName.find(':'); colon != std::string::npos)
        c[STAT_DEVICE] = shortName.substr(0, colon);
    // The label information can be null, so the listen-only name is read only when it is known.
    const bool known = labels.GetLabelInfo(labelId) != nullptr;
    c[STAT_DESCRIPTION] = Utf16ToUtf8(labels.LabelDescription(labelId));
    const std::string name = known ? Utf16ToUtf8(labels.LabelDisplayName(labelId, 0, false)) : "NO LABEL";
    const std::string listenOnly = known ? Utf16ToUtf8(labels.GetLabelInfo(labelId)->selectorNameListenOnly.Get()) : "";
    c[STAT_CLIENT] = listenOnly.empty() ? name : FormatText("%s / %s ", name, listenOnly);

    // Off-line is tested first, since a load means nothing then; 255 stands for a load that is not
    // available.
    if (!online)
        c[STAT_CPU] = "-";
    else if (record.systemCpu == 255)
        c[STAT_CPU] = "n/a";
    else
        c[STAT_CPU] = m_debug ? FormatText("%d%% (%d%%)", record.systemCpu, record.processCpu)
                              : FormatText("%d%%", record.systemCpu);

    // 255 means no level, and in ascending order it sorts such rows behind those with a lower,
    // real level.
    row.batteryKey = 255;
    if (sipOrVideo)
        c[STAT_BATTERY] = "n/a";
    else if (!online)
        c[STAT_BATTERY] = "-";
    else if (record.batteryLevel == 255)
        c[STAT_BATTERY] = "n/a";
    else {
        // Level 80 with state 2 reads "80%(+)"; states other than 1, 2 and 3 add no sign.
        const char* state = record.batteryState == 1 ? "(-)" : record.batteryState == 2 || record.batteryState == 3 ? "(+)" : "";
        c[STAT_BATTERY] = FormatText("%d%%%s", record.batteryLevel, state);
        // Gives the column room as soon as one client reports a level; Columns() picks the width
        // up.
        m_batteryWidth = 60;
    }
    // Only control panels and device interfaces sort by level; other types keep 255 even if their
    // cell shows one.
    if (online && record.batteryLevel != 255 && (IsControlPanel(type) || IsDeviceInterface(type)))
        row.batteryKey = record.batteryLevel;

    if (record.address != 0) {
        const auto* octets = reinterpret_cast<const uint8_t*>(&record.address);
        c[STAT_ADDRESS] = FormatText("%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    }
    if (sipOrVideo)
        c[STAT_VERSION] = "n/a";
    else if (record.version != 0)
        c[STAT_VERSION] = VersionText(record.version);

    if (online) {
        c[STAT_STATE] = "On-Line";
        row.alarm = 1;
        // Marks the history as in use, so the first off-line refresh clears it once and later ones
        // leave it alone.
        history.cleared = false;
    } else {
        c[STAT_STATE] = "Off-Line";
        if (!history.cleared)
            ClearClientHistory(client);
    }
    if (record.stateTime != 0)
        c[STAT_DURATION] = Span(now - record.stateTime, false);

    if (record.disconnectCount < 1) {
        c[STAT_DEC] = c[STAT_DSCD] = "-";
    } else {
        c[STAT_DEC] = FormatText("%d", record.disconnectCount);
        // While the client is off-line, the current absence is added to the stored total: 100 s
        // stored and 30 s since the state change show as "2m, 10s".
        int64_t away = record.disconnectedSeconds;
        if (!online) {
            away += now - record.stateTime;
            row.alarm = std::max(row.alarm, 3);
        }
        c[STAT_DSCD] = Span(away, true);
    }

    RefreshDirection(row, history.send, record, true);
    RefreshDirection(row, history.receive, record, false);

    // The order must match the five columns from STAT_RABAP on, because the loop pairs them by
    // position.
    const int debugColumns[] = {record.receiveFill, record.sendFill, record.underruns, record.clipCount, record.forcedDrops};
    for (int i = 0; i < 5; ++i)
        c[size_t(STAT_RABAP + i)] = online ? FormatText("%d", debugColumns[i]) : "-";
}

void CClientStatisticsDlg::RefreshDirection(StatisticsRow& row, Direction& history, const Record& record, bool send)
{
    // Each direction owns five adjacent columns in the same order: rate, loss in the last second,
    // last minute and since login, then jitter. That lets one routine serve both.
    const int first = send ? STAT_SARAE : STAT_RARBD;
    auto& c = row.columns;
    // Returns before the history is touched; RefreshRow() has already cleared it for an off-line
    // client.
    if (!row.online) {
        for (int column = first; column <= first + 4; ++column)
            c[size_t(column)] = "-";
        return;
    }
    const uint32_t bytes = send ? record.sendBytes : record.receiveBytes;
    const uint32_t good = send ? record.sendGood : record.receiveGood;
    const uint32_t lost = send ? record.sendLost : record.receiveLost;
    // The first sample after a clear gives no deltas; later ones do, also from a counter at 0
    // (a first loss after a loss-free time is a loss).
    const bool sampled = history.sampled;
    history.sampled = true;
    // Unsigned subtraction stays right when a counter wraps: from 4294967290 to 4 it gives 10.
    auto delta = [sampled](uint32_t now, uint32_t& last) {
        const uint32_t value = sampled ? now - last : 0;
        last = now;
        return value;
    };
    const uint32_t b = delta(bytes, history.lastBytes);
    const uint32_t g = delta(good, history.lastGood);
    const uint32_t l = delta(lost, history.lastLost);
    // The slot about to be overwritten holds the oldest sample. Taking it out of the sums first
    // keeps them equal to the ring's contents without adding up the ring each time.
    history.sumGood -= history.good[size_t(history.position)];
    history.sumLost -= history.lost[size_t(history.position)];
    history.good[size_t(history.position)] = g;
    history.lost[size_t(history.position)] = l;
    history.sumGood += g;
    history.sumLost += l;
    history.position = (history.position + 1) % kRing;

    const double lastSecond = Loss(l, g);
    const double lastMinute = Loss(history.sumLost, history.sumGood);
    const double sinceLogin = Loss(lost, good);
    // Takes the bytes between two samples as one second's worth: 4000 bytes give 32.000 Kbps.
    c[size_t(first)] = b == 0 ? "-" : FormatText("%6.3f", double(b) * 8 / 1000);
    // An idle stream without recent loss, and with less than 0.1 % since login, shows dashes.
    // Otherwise all three figures appear, zeros included.
    if (b == 0 && lastSecond == 0 && lastMinute == 0 && sinceLogin < 0.1) {
        c[size_t(first + 1)] = c[size_t(first + 2)] = c[size_t(first + 3)] = "-";
    } else {
        c[size_t(first + 1)] = FormatText("%3.2f", lastSecond);
        c[size_t(first + 2)] = FormatText("%3.2f", lastMinute);
        c[size_t(first + 3)] = FormatText("%3.2f", sinceLogin);
    }
    // Recent loss raises the alarm in both directions, but loss since login does so only for
    // receiving, from 0.1 % on.
    if (lastSecond != 0 || lastMinute != 0 || (!send && sinceLogin >= 0.1))
        row.alarm = std::max(row.alarm, 2);
    const int16_t jitter = send ? record.sendJitter : record.receiveJitter;
    const int16_t buffer = send ? record.sendJitterBuffer : record.receiveJitterBuffer;
    // Jitter 12 with a buffer of 40 reads "12 (40)"; with no bytes since the last sample it reads
    // "- (40)".
    c[size_t(first + 4)] = FormatText("%s (%s)", jitter == -1 ? "n/a" : b == 0 ? "-" : FormatText("%d", jitter),
                                      Milliseconds(buffer));
}

void CClientStatisticsDlg::Sort(const CLabelList&)
{
    auto text = [](const StatisticsRow& row, int column) { return row.columns[size_t(column)].c_str(); };
    auto byName = [&](const StatisticsRow& a, const StatisticsRow& b) {
        return strcasecmp(text(a, STAT_CLIENT), text(b, STAT_CLIENT));
    };
    auto compare = [&](const StatisticsRow& a, const StatisticsRow& b) -> int {
        // Equal keys fall back to the client name, ignoring case.
        auto tie = [&](int order) { return order != 0 ? order : byName(a, b); };
        switch (m_sortColumn) {
        case STAT_DEVICE: return tie(a.deviceClass - b.deviceClass);
        case STAT_CLIENT: return byName(a, b);
        // Reversed operands put on-line clients first in ascending order.
        case STAT_STATE: return tie(int(b.online) - int(a.online));
        case STAT_DURATION: {
            // Compares the time since the last state change, so ascending order starts with the
            // most recent change.
            const int32_t da = int32_t(m_now - a.stateTime), db = int32_t(m_now - b.stateTime);
            return tie(da < db ? -1 : da > db ? 1 : 0);
        }
        case STAT_BATTERY: return tie(a.batteryKey - b.batteryKey);
        case STAT_ADDRESS: return strcasecmp(text(a, STAT_ADDRESS), text(b, STAT_ADDRESS));
        case STAT_VERSION: return tie(strcasecmp(text(a, STAT_VERSION), text(b, STAT_VERSION)));
        case STAT_DESCRIPTION: return strcasecmp(text(a, STAT_DESCRIPTION), text(b, STAT_DESCRIPTION));
        // Columns without a case of their own sort by client number.
        default: return a.client - b.client;
        }
    };
    // The direction multiplies the whole result, so a descending sort reverses the name order
    // within ties too. Rows that compare equal yield false, as a strict ordering requires, and the
    // stable sort leaves them in their present order.
    std::stable_sort(m_rows.begin(), m_rows.end(),
                     [&](const StatisticsRow& a, const StatisticsRow& b) { return compare(a, b) * m_sortDirection < 0; });
}

void CClientStatisticsDlg::OnColumnClick(int column)
{
    if (column == m_sortColumn)
        m_sortDirection = -m_sortDirection;
    else {
        m_sortColumn = column;
        m_sortDirection = 1;
    }
    // Sorts the existing rows at once instead of waiting for the next reply.
    Sort(m_connection.Mirror());
}

void CClientStatisticsDlg::OnItemActivate(int client)
{
    // Activating the selected client again deselects it, which turns OnResetStatistics() back to
    // all clients.
    m_selectedClient = client == m_selectedClient ? -1 : client;
}

void CClientStatisticsDlg::OnResetStatistics()
{
    // A single selected client is reset without a question; only the reset of all clients asks
    // first.
    if (m_selectedClient >= 0) {
        const int16_t client = int16_t(m_selectedClient);
        std::vector<uint8_t> payload(2);
        std::memcpy(payload.data(), &client, 2);
        m_connection.Send(ADMIN_CLIENT_STATISTICS_RESET, 0, payload);
        // Drops the old baseline along with the server's counters. Otherwise a counter falling
        // from 5000 to 0 would wrap in the next delta to 4294962296.
        ClearClientHistory(m_selectedClient);
        return;
    }
    if (!m_prompts.AskYesNo("WARNING: Are you sure you wish to reset the statistics for all clients?",
                            "Orvel Client Statistics Reset"))
        return;
    // Both bytes 0xFF take the place of the client number and address all clients.
    m_connection.Send(ADMIN_CLIENT_STATISTICS_RESET, 0, {0xFF, 0xFF});
    for (int client = 0; client < kClientCount; ++client)
        ClearClientHistory(client);
}

const char* CClientStatisticsDlg::LegendText()
{
    // Covers the abbreviated headings of the normal columns; those shown only in debug mode have
    // no entry. The abbreviations must match kColumns.
    return "DEC:\tDisconnect Event Count     \n"
           "DSCD:\tDisconnect State Cumulative Duration     \n"
           "SARAE:\tSend Audio Rate After Encoding (Kbps)     \n"
           "SAPLLS:\tSend Audio Packet Loss Last Second (%)     \n"
           "SAPLLM:\tSend Audio Packet Loss Last Minute (%)     \n"
           "SAPLSL:\tSend Audio Packet Loss Since Login (%)     \n"
           "SA Jitter: \tSend Audio Packet Jitter (ms) *     \n"
           "RARBD:\tReceive Audio Rate Before Decoding (Kbps)     \n"
           "RAPLLS:\tReceive Audio Packet Loss Last Second (%)     \n"
           "RAPLLM:\tReceive Audio Packet Loss Last Minute (%)     \n"
           "RAPLSL:\tReceive Audio Packet Loss Since Login (%)     \n"
           "RA Jitter: \tReceive Audio Packet Jitter (ms) *     \n"
           "\n"
           "* The first jitter value is highest network jitter     \n"
           "  recorded in the last second and the second jitter     \n"
           "  value is the current jitter buffer size.";
}

void CClientStatisticsDlg::OnColumnLegend()
{
    m_prompts.Inform(LegendText(), "Client Statistics Legend", PromptIcon::Information);
}
