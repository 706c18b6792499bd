/*
 * Builds a table of client statistics, one row per client label, filtered by the "hide" values and
 * ordered by "sort" and "order". A request copies the core's statistics once, collects the rows
 * with their texts, sorts them and then writes each as JSON. Rates and recent losses are
 * differences from the counters the same session saw at its previous poll, so writing a row also
 * advances that session's history. The history buffer is obtained before the snapshot is taken and
 * stays held until the answer is written.
 */
#include "hallisto/web/clientstatisticsapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/deviceclass.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/durationtext.h"
#include "platform/format.h"
#include "platform/networkaddresses.h"
#include "platform/text.h"

#include <cpprest/json.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;
using PollCounters = CClientStatisticsApiResource::PollCounters;
using StatisticsPollHistory = CClientStatisticsApiResource::StatisticsPollHistory;

// Stops the build when a change to the history's members alters its size.
static_assert(sizeof(StatisticsPollHistory) == 1008016);

// Single bits, so that several "hide" values combine: "plq" and "sip" together give 2 | 8 = 10.
enum HideFlag : uint8_t { HIDE_UNUSED = 1, HIDE_PANELS = 2, HIDE_INTERFACES = 4, HIDE_SIP = 8, HIDE_RTSP = 16 };

// The values are indexes into kSortNames, so both lists must keep the same order.
enum SortColumn : int {
    SORT_ROOT_CLIENT_TYPE = 0,
    SORT_CLIENT_ID = 1,
    SORT_CLIENT_NUMBER = 2,
    SORT_CONNECTION_STATE = 3,
    SORT_CONNECTION_STATE_DURATION = 4,
    SORT_DISCONNECT_EVENT_COUNT = 5,
    SORT_DISCONNECT_STATE_CUMULATIVE_DURATION = 6,
    SORT_CPU_USAGE = 7,
    SORT_BATTERY_LEVEL = 8,
    SORT_IP_ADDRESS = 9,
    SORT_SOFTWARE_VERSION = 10,
    SORT_DESCRIPTION = 11,
};

constexpr const char* kSortNames[] = {"ROOT_CLIENT_TYPE",
                                      "CLIENT_ID",
                                      "CLIENT_NUMBER",
                                      "CONNECTION_STATE",
                                      "CONNECTION_STATE_DURATION",
                                      "DISCONNECT_EVENT_COUNT",
                                      "DISCONNECT_STATE_CUMULATIVE_DURATION",
                                      "CPU_USAGE",
                                      "BATTERY_LEVEL",
                                      "IP_ADDRESS",
                                      "SOFTWARE_VERSION",
                                      "DESCRIPTION"};

/** A row of the answer with the texts its sort compares. */
struct Row {
    // Zero-based index into the statistics records and the poll history; the answer shows it plus
    // one.
    int client;
    int labelId;
    uint8_t deviceType;
    std::string displayName;
    std::string listenOnlyName;
    std::string description;
    std::string addressText;
    std::string versionText;
    // False when the client's type has a version but none is recorded; the key is then left out
    // and the empty text is what gets sorted.
    bool versionWritten;
};

/** A request's copy of the core's statistics and the time it was taken. */
struct Snapshot {
    ClientStatisticsBlock block;
    // One time for all rows, so durations are sorted and written against the same moment.
    int64_t time;

    const ClientStatisticsRecord& Record(int client) const { return block.records[client]; }
    bool IsConnected(int client) const { return (Record(client).flags & kClientStatisticsConnected) != 0; }
};

bool HasNoSoftwareVersion(uint8_t type)
{
    return IsSipDeviceType(type) || type == kRtspVideoSourceType;
}

// Fails on the first value that is not a known name, which rejects the whole request. Repeated
// values do no harm, since each only sets its bit again.
bool ReadHideFlags(const ApiRequest& request, uint8_t& flags)
{
    static constexpr std::pair<const char*, uint8_t> kNames[] = {
        {"unused", HIDE_UNUSED}, {"plq", HIDE_PANELS}, {"kyr", HIDE_INTERFACES}, {"sip", HIDE_SIP}, {"rtsp", HIDE_RTSP}};
    flags = 0;
    for (const std::string& text : request.GetParameterValues("hide")) {
        bool known = false;
        for (const auto& [name, flag] : kNames)
            if (text == name) {
                flags |= flag;
                known = true;
            }
        if (!known)
            return false;
    }
    return true;
}

// More lenient than the hide flags: a missing, repeated or unknown "sort" falls back to the client
// type and is no error.
int ReadSortColumn(const ApiRequest& request)
{
    const std::vector<std::string> values = request.GetParameterValues("sort");
    if (values.size() != 1)
        return SORT_ROOT_CLIENT_TYPE;
    for (int column = 0; column < int(std::size(kSortNames)); ++column)
        if (values[0] == kSortNames[column])
            return column;
    return SORT_ROOT_CLIENT_TYPE;
}

// The result is multiplied with CompareRaw's, and SortRows swaps on a negative product. With -1 a
// raw result of 1 (left row greater) gives -1 and swaps, which is ascending order; with 1 it is
// the raw -1 that swaps. Anything but a single "DESCENDING" means ascending.
int ReadDirection(const ApiRequest& request)
{
    const std::vector<std::string> values = request.GetParameterValues("order");
    return values.size() == 1 && values[0] == "DESCENDING" ? 1 : -1;
}

/** The record's address in network order (first octet first). */
uint32_t RecordAddress(const ClientStatisticsRecord& record)
{
    uint32_t address = 0;
    std::memcpy(&address, record.clientAddress, sizeof address);
    return address;
}

int Sign(int64_t value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

/** The raw order of two rows by a column, before the direction applies. */
int CompareRaw(const Row& a, const Row& b, int column, const Snapshot& snapshot)
{
    const ClientStatisticsRecord& ra = snapshot.Record(a.client);
    const ClientStatisticsRecord& rb = snapshot.Record(b.client);
    const auto byName = [&] { return Sign(strcasecmp(a.displayName.c_str(), b.displayName.c_str())); };
    switch (column) {
    case SORT_ROOT_CLIENT_TYPE: {
        // Rows of the same device class are ordered by name, as for most columns where equal keys
        // are likely.
        const int r = DeviceClass(a.deviceType) - DeviceClass(b.deviceType);
        return r != 0 ? Sign(r) : byName();
    }
    case SORT_CLIENT_ID:
        return byName();
    case SORT_CLIENT_NUMBER:
        return a.client >= b.client ? 1 : -1;
    case SORT_CONNECTION_STATE: {
        const bool ca = snapshot.IsConnected(a.client);
        const bool cb = snapshot.IsConnected(b.client);
        // Connected counts as smaller, so ascending order puts the connected clients first.
        return ca != cb ? (ca ? -1 : 1) : byName();
    }
    case SORT_CONNECTION_STATE_DURATION: {
        // A client with stateTime 0 gets the full time since the epoch and so ranks as the longest
        // duration.
        const int32_t da = int32_t(snapshot.time - ra.stateTime);
        const int32_t db = int32_t(snapshot.time - rb.stateTime);
        return da != db ? (da < db ? -1 : 1) : byName();
    }
    case SORT_CPU_USAGE:
        // The system load decides, and the process load only matters between equal system loads,
        // as long as it stays below 256: 40 and 5 give 10245, which is above 39 and 200 with
        // 10184.
        return ra.systemCpu * 256 + ra.processCpu >= rb.systemCpu * 256 + rb.processCpu ? 1 : -1;
    case SORT_BATTERY_LEVEL: {
        // Disconnected clients and device types outside these two groups get -1, just below an
        // empty battery, so ascending order lists them before a level of 0.
        const auto key = [&](const Row& row, const ClientStatisticsRecord& record) {
            const bool reports = IsControlPanelType(row.deviceType) || IsDeviceInterfaceType(row.deviceType);
            return reports && snapshot.IsConnected(row.client) ? int(int8_t(record.batteryLevel)) : -1;
        };
        const int ka = key(a, ra);
        const int kb = key(b, rb);
        return ka != kb ? (ka < kb ? -1 : 1) : byName();
    }
    case SORT_IP_ADDRESS:
        return Sign(strcasecmp(a.addressText.c_str(), b.addressText.c_str()));
    case SORT_SOFTWARE_VERSION: {
        const int r = Sign(strcasecmp(a.versionText.c_str(), b.versionText.c_str()));
        return r != 0 ? r : byName();
    }
    case SORT_DESCRIPTION:
        return Sign(strcasecmp(a.description.c_str(), b.description.c_str()));
    default:
        // The disconnect columns have no order of their own: client index order.
        return Sign(a.client - b.client);
    }
}

/** Passes of adjacent swaps, each ending before the last swap of the one before; equal rows keep their order. */
void SortRows(std::vector<Row>& rows, int column, int direction, const Snapshot& snapshot)
{
    // An empty list must not reach the subtraction, where the unsigned size would wrap to a huge
    // index.
    size_t last = rows.size() > 0 ? rows.size() - 1 : 0;
    while (last >= 1) {
        size_t lastSwap = 0;
        for (size_t k = 1; k <= last; ++k)
            if (CompareRaw(rows[k - 1], rows[k], column, snapshot) * direction < 0) {
                std::swap(rows[k - 1], rows[k]);
                lastSwap = k;
            }
        if (lastSwap == 0)
            break;
        // From lastSwap on, the rows are in their final place, so the next pass can stop before
        // it. The bound shrinks with every pass, which ends the loop even for columns whose
        // comparison never returns 0.
        last = lastSwap - 1;
    }
}

// The caller must hold the configuration's exchange lock, as labels are read throughout. Names are
// converted to UTF-8 here once per row, so the sort does not convert them again for each
// comparison.
std::vector<Row> CollectRows(const CConfigurationData& configuration, const Snapshot& snapshot, uint8_t hide)
{
    std::vector<Row> rows;
    for (int labelId = -1; configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0;) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        if (!label || !IsClientIndex(label->labelIndex))
            continue;
        const int client = label->labelIndex;
        // A stateTime of 0 is what "unused" means here: no connection state has been recorded for
        // the client.
        if ((hide & HIDE_UNUSED) && snapshot.Record(client).stateTime == 0)
            continue;
        const uint8_t type = label->labelType;
        // Each group needs its own hide bit to be clear. A type that belongs to none of the four
        // groups is left out even when nothing is hidden.
        const bool shown = (IsControlPanelType(type) && !(hide & HIDE_PANELS)) ||
                           (IsDeviceInterfaceType(type) && !(hide & HIDE_INTERFACES)) ||
                           (IsSipDeviceType(type) && !(hide & HIDE_SIP)) || (type == kRtspVideoSourceType && !(hide & HIDE_RTSP));
        if (!shown)
            continue;
        const ClientStatisticsRecord& record = snapshot.Record(client);
        Row row{client, labelId, type, Utf16ToUtf8(configuration.LabelDisplayName(labelId, 0, false)),
                Utf16ToUtf8(label->selectorNameListenOnly.Get()), Utf16ToUtf8(configuration.LabelDescription(labelId)),
                IpAddressToText(RecordAddress(record)), {}, false};
        if (HasNoSoftwareVersion(type)) {
            row.versionText = "n/a";
            row.versionWritten = true;
        } else if (record.clientVersion != 0) {
            CSoftwareVersion version;
            version.Decode(record.clientVersion);
            row.versionText = version.Format();
            row.versionWritten = true;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

const char* BatteryStateText(uint8_t state)
{
    switch (state) {
    case 1:
        return "DISCHARGING";
    case 2:
        return "CHARGING";
    case 3:
        return "FULL";
    default:
        return "UNKNOWN";
    }
}

/** A delta of a counter since the session's last look, 0 when it had none; the counter is remembered. */
uint32_t TakeDelta(uint32_t& previous, uint32_t current)
{
    // Unsigned subtraction survives one wrap of the counter: from 4294967290 to 10 gives 16. Since
    // 0 stands for "no earlier look", a counter last seen at 0 yields 0 once more when it starts
    // to rise, and its true differences from the poll after that.
    const uint32_t delta = previous != 0 ? current - previous : 0;
    previous = current;
    return delta;
}

// The share of lost packets in received plus lost ones: 95 received and 5 lost give 5.0. Without
// received packets the result is 0, whatever the losses.
double LossPercent(uint32_t losses, uint32_t packets)
{
    return packets != 0 ? double(losses) / double(uint32_t(packets + losses)) * 100.0 : 0.0;
}

// The order must match kColours in WriteRow, which is indexed by these values.
enum Colour { BLACK, GREEN, YELLOW, RED };

/**
 * The rate and loss keys of one direction, the session's counters advanced; the colour turns
 * YELLOW on losses (on the receive side also on the since-login loss).
 */
void WriteDirection(value& row, PollCounters& counters, int64_t pollInterval, uint32_t bytes, uint32_t packets, uint32_t losses,
                    const char* rateKey, const char* const lossKeys[3], bool receiveSide, Colour& colour)
{
    const uint32_t delta = TakeDelta(counters.previousBytes, bytes);
    if (delta != 0) {
        const uint32_t bits = delta * 8;
        // Thousands of bits per second: 25000 bytes in 2 seconds are 200000 bits, divided by 2000
        // gives "100.000". An interval of 0, as with two polls in the same second, is treated as
        // one second.
        const double rate = pollInterval != 0 ? bits / (double(pollInterval) * 1000.0) : bits / 1000.0;
        row[rateKey] = value::string(FormatText("%6.3f", rate));
    }
    const uint32_t p = TakeDelta(counters.previousPackets, packets);
    const uint32_t l = TakeDelta(counters.previousLosses, losses);
    // `ringPosition` points at the oldest entry. Its values leave the sums before the new ones
    // overwrite it, so the sums match the rings' contents without adding them up on each poll. The
    // window spans kPollWindow looks at this client, however much time lies between them.
    uint32_t& position = counters.ringPosition;
    counters.packetSum -= counters.packetRing[position];
    counters.lossSum -= counters.lossRing[position];
    counters.packetRing[position] = p;
    counters.lossRing[position] = l;
    counters.packetSum += p;
    counters.lossSum += l;
    position = (position + 1) % CClientStatisticsApiResource::kPollWindow;

    const double lastInterval = LossPercent(l, p);
    const double lastWindow = LossPercent(counters.lossSum, counters.packetSum);
    const double sinceLogin = LossPercent(losses, packets);
    // All three loss keys are written together or not at all. An idle direction gets them only for
    // a recent loss or a since-login loss of at least 0.1 percent.
    if (delta != 0 || lastInterval != 0 || lastWindow != 0 || sinceLogin >= 0.1) {
        row[lossKeys[0]] = value::string(FormatText("%3.2f", lastInterval));
        row[lossKeys[1]] = value::string(FormatText("%3.2f", lastWindow));
        row[lossKeys[2]] = value::string(FormatText("%3.2f", sinceLogin));
    }
    const bool lossy = lastInterval != 0 || lastWindow != 0 || (receiveSide && sinceLogin >= 0.1);
    // Only raises the colour, so a second call for the other direction cannot take back a warning
    // set by the first.
    if (lossy && colour != YELLOW && colour != RED)
        colour = YELLOW;
}

// Call it once per client and poll: for a connected client it advances the session's counters, and
// a second call would see differences of 0 and push them into the rings.
void WriteRow(value& element, const Row& row, const Snapshot& snapshot, StatisticsPollHistory& history)
{
    static constexpr const char* kSendLossKeys[3] = {"CLIENT_SEND_AUDIO_PACKET_LOSS_LAST_SEC", "CLIENT_SEND_AUDIO_PACKET_LOSS_LAST_MIN",
                                                     "CLIENT_SEND_AUDIO_PACKET_LOSS_SINCE_LOGIN"};
    static constexpr const char* kReceiveLossKeys[3] = {"CLIENT_RECEIVE_AUDIO_PACKET_LOSS_LAST_SEC",
                                                        "CLIENT_RECEIVE_AUDIO_PACKET_LOSS_LAST_MIN",
                                                        "CLIENT_RECEIVE_AUDIO_PACKET_LOSS_SINCE_LOGIN"};
    const int client = row.client;
    const ClientStatisticsRecord& record = snapshot.Record(client);
    const bool connected = snapshot.IsConnected(client);
    // A connected client starts GREEN and can turn YELLOW through losses; a disconnected one
    // starts BLACK and turns RED if it has a recorded disconnect.
    Colour colour = connected ? GREEN : BLACK;

    element["CONNECTION_STATE"] = value::string(connected ? "On-Line" : "Off-Line");
    const std::string typeName = CLabelList::LabelTypeName(SYSTEM_TYPE_TOLVANIC, CATEGORY_CLIENT, row.deviceType);
    // Only the part of the type name before the colon is reported; a name without one leaves the
    // key out.
    if (const size_t colon = typeName.find(':'); colon != std::string::npos)
        element["ROOT_CLIENT_TYPE"] = value::string(typeName.substr(0, colon));
    element["CLIENT_ID"] = value::string(row.listenOnlyName.empty() ? row.displayName
                                                                    : FormatText("%s / %s", row.displayName, row.listenOnlyName));
    element["CLIENT_NUMBER"] = value::number(client + 1);
    if (connected && record.systemCpu != kNotReported) {
        element["SYSTEM_CPU_USAGE"] = value::number(int(record.systemCpu));
        element["PROCESS_CPU_USAGE"] = value::number(int(record.processCpu));
    }
    if (connected && !HasNoSoftwareVersion(row.deviceType) && record.batteryLevel != kNotReported) {
        element["BATTERY_STATE"] = value::string(BatteryStateText(record.batteryState));
        element["BATTERY_LEVEL"] = value::number(int(record.batteryLevel));
    }
    if (record.stateTime != 0)
        element["CONNECTION_STATE_DURATION"] = value::string(FormatStateDuration(snapshot.time - record.stateTime));
    if (record.disconnectCount > 0) {
        element["DISCONNECT_EVENT_COUNT"] = value::string(FormatText("%d", int(record.disconnectCount)));
        // For a disconnected client the outage still running is added to the recorded seconds: 300
        // recorded and 60 since the state changed give 360.
        const int64_t away = record.disconnectedSeconds + (connected ? 0 : snapshot.time - record.stateTime);
        element["DISCONNECT_STATE_CUMULATIVE_DURATION"] = value::string(FormatCumulativeDuration(away));
        if (!connected)
            colour = RED;
    }
    // Traffic keys appear for connected clients only. The history of a disconnected client is not
    // touched, so its previous counters and rings stay as they were at its last connected poll.
    if (connected) {
        WriteDirection(element, history.send[client], history.pollInterval, record.clientSendBytes, record.serverPacketsReceived,
                       record.serverPacketsLost, "CLIENT_SEND_AUDIO_RATE_AFTER_ENCODING", kSendLossKeys, false, colour);
        if (record.serverJitter > 0)
            element["CLIENT_AUDIO_SEND_PACKET_JITTER_IN_MS"] = value::number(int(record.serverJitter));
        // 0xFFFF is taken as "no value" for the buffer size, whereas 0 is a size and gets written.
        if (record.serverJitterBufferSize != 0xFFFF)
            element["CLIENT_AUDIO_SEND_PACKET_JITTER_BUFFER_SIZE_IN_MS"] = value::number(int(record.serverJitterBufferSize));
        WriteDirection(element, history.receive[client], history.pollInterval, record.clientReceiveBytes,
                       record.clientPacketsReceived, record.clientPacketsLost, "CLIENT_RECEIVE_AUDIO_RATE_BEFORE_DECODING",
                       kReceiveLossKeys, true, colour);
        if (record.clientJitter > 0)
            element["CLIENT_AUDIO_RECEIVE_PACKET_JITTER_IN_MS"] = value::number(int(record.clientJitter));
        if (record.clientJitterBufferSize != 0xFFFF)
            element["CLIENT_AUDIO_RECEIVE_PACKET_JITTER_BUFFER_SIZE_IN_MS"] = value::number(int(record.clientJitterBufferSize));
        element["CLIENT_AUDIO_RECEIVE_BUFFER_PERCENTAGE"] = value::number(int(record.receiveBufferFill));
        element["CLIENT_AUDIO_SEND_BUFFER_PERCENTAGE"] = value::number(int(record.sendBufferFill));
        element["MIXER_AUDIO_UNDERRUN_EVENT_COUNT"] = value::number(int(record.mixerUnderrunCount));
        element["AUDIO_RECEIVE_CLIPPING_EVENT_COUNT"] = value::number(int(record.receiveClipCount));
        element["CLIENT_RECEIVE_AUDIO_FORCED_PACKET_DROP_COUNT"] = value::number(int(record.forcedDropCount));
    }
    if (RecordAddress(record) != 0)
        element["IP_ADDRESS"] = value::string(row.addressText);
    if (row.versionWritten)
        element["SOFTWARE_VERSION"] = value::string(row.versionText);
    // Read from the live statistics, not from the snapshot, so it can be newer than the rest of
    // the row.
    const ClientPosition position = GetClientStatistics().GetPosition(client);
    if (position.latitude != 0 && position.longitude != 0) {
        element["GEO_MAPPING_LATITUDE"] = value::number(position.latitude);
        element["GEO_MAPPING_LONGITUDE"] = value::number(position.longitude);
    }
    static constexpr const char* kColours[] = {"BLACK", "GREEN", "YELLOW", "RED"};
    element["DISPLAY_COLOR"] = value::string(kColours[colour]);
}

} // namespace

ApiResultCode CClientStatisticsApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session)
{
    uint8_t hide = 0;
    // Checked before the path, so a request with both a bad "hide" value and extra path info gets
    // the parameter error. A request refused here has not touched the session's history.
    if (!ReadHideFlags(request, hide))
        return API_RESULT_BAD_URL_PARAMETERS;
    const int column = ReadSortColumn(request);
    const int direction = ReadDirection(request);
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    ApiChangeBufferAccess access(session, CHANGE_BUFFER_CLIENT_STATISTICS, sizeof(StatisticsPollHistory));
    auto* history = static_cast<StatisticsPollHistory*>(access.Get());
    if (!history)
        return access.SessionEnded() ? API_RESULT_INVALID_AUTHENTICATION : API_RESULT_RESOURCE_ACCESS_ERROR;

    auto snapshot = std::make_unique<Snapshot>();
    // Sorting and writing both work on this copy. On live records, a value changing between two
    // comparisons could leave the rows in an inconsistent order.
    const std::vector<uint8_t> block = GetClientStatistics().CopyBlock(kClientCount);
    std::memcpy(&snapshot->block, block.data(), sizeof snapshot->block);
    snapshot->time = int64_t(std::time(nullptr));
    // A previous time of 0 means the session has not polled yet, and there is no interval to
    // compute. The interval must be set before the rows are written, because WriteDirection
    // divides by it.
    if (history->previousPollTime != 0)
        history->pollInterval = snapshot->time - history->previousPollTime;
    history->previousPollTime = snapshot->time;

    // Becomes an array when the first row is assigned by index. With no rows to list it stays
    // null, and the body is the JSON text null, not an empty array.
    value rows = value::null();
    {
        // Needed for the label reads in CollectRows; the block ends before the rows are
        // serialized.
        std::lock_guard lock(configuration->GetExchangeLock());
        std::vector<Row> list = CollectRows(*configuration, *snapshot, hide);
        SortRows(list, column, direction, *snapshot);
        for (size_t k = 0; k < list.size(); ++k) {
            value element = value::object(true);
            element["ID"] = value::number(list[k].labelId);
            WriteRow(element, list[k], *snapshot, *history);
            rows[k] = std::move(element);
        }
    }
    response.Write(rows.serialize());
    Log::Info("[%s]: Client Statistics API GET", GetSessionDisplayName(session));
    return API_RESULT_OK_JSON;
}
