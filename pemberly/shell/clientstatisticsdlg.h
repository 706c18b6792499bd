#pragma once
// The client statistics monitor: once a second the server's statistics of every client come in
// and become one row per client of this server, with loss over the last second and minute worked
// out here from the server's cumulative counters, an alarm level per row (1 green, 2 orange, 3
// red), device-class filters and a sort by column. Refresh() is the whole model: a reply and the
// label directory in, rows out.

#include "common/labellist.h"
#include "pemberly/shell/clientstatisticsrecord.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/polledrequest.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum StatisticsColumn {
    STAT_DEVICE, STAT_CLIENT, STAT_STATE, STAT_DURATION, STAT_DEC, STAT_DSCD,
    STAT_SARAE, STAT_SAPLLS, STAT_SAPLLM, STAT_SAPLSL, STAT_SA_JITTER,
    STAT_RARBD, STAT_RAPLLS, STAT_RAPLLM, STAT_RAPLSL, STAT_RA_JITTER,
    STAT_CPU, STAT_BATTERY, STAT_ADDRESS, STAT_VERSION, STAT_DESCRIPTION,
    STAT_RABAP, STAT_SABAP, STAT_UNDERRUN, STAT_CLIPPING, STAT_RAPDFRS,
    kStatisticsColumns,
};

struct StatisticsColumnHeader {
    const char* text;
    int width;
};

struct StatisticsRow {
    int client = -1;
    int alarm = 0;
    std::array<std::string, kStatisticsColumns> columns;
    // Sort keys.
    int deviceClass = 3; // control panel, device interface, SIP device, other
    bool online = false;
    int64_t stateTime = 0;
    int batteryKey = 255;
};

/** Text colour (RGB) of an alarm level. */
uint32_t AlarmColour(int level);

class CClientStatisticsDlg {
public:
    /** One client's record of the reply (80 bytes). */
    using Record = ClientStatisticsEntry;

    CClientStatisticsDlg(CServerConnection& connection, IConsolePrompts& prompts, bool debug);

    /** The 50 ms tick: true when a reply refreshed the rows. */
    bool OnFastTick();
    void OnSlowTick() { m_request.OnSlowTick(); }
    bool IsLoginEnded() const { return m_connection.GetState() != CONNECTION_LOGGED_IN; }

    /** One reply (ADMIN_CLIENT_STATISTICS_RESPONSE's payload) applied to the rows, which are then sorted. */
    void Refresh(const std::vector<uint8_t>& reply, const CLabelList& labels);

    /** The columns shown: 21, or 26 with "/Debug". */
    std::vector<StatisticsColumnHeader> Columns() const;
    /** 0 until a battery level has been shown, then 60. */
    int BatteryColumnWidth() const { return m_batteryWidth; }
    const std::vector<StatisticsRow>& Rows() const { return m_rows; }

    bool showUnused = false;
    bool showControlPanels = true;
    bool showDeviceInterfaces = true;
    bool showSipDevices = true;

    void OnColumnClick(int column);
    /** A click on a row: selects its client, or clears the selection when it was selected. */
    void OnItemActivate(int client);
    int SelectedClient() const { return m_selectedClient; }
    /** Resets the selected client's statistics, or after asking all clients'. */
    void OnResetStatistics();
    void OnColumnLegend();
    static const char* LegendText();

private:
    static constexpr int kRing = 60;
    struct Direction {
        uint32_t lastBytes = 0, lastGood = 0, lastLost = 0;
        std::array<uint32_t, kRing> good{}, lost{};
        uint64_t sumGood = 0, sumLost = 0;
        int position = 0;
        bool sampled = false;
    };
    struct History {
        Direction send, receive;
        bool cleared = false;
    };
    void ClearClientHistory(int client);
    bool IsShown(const Record& record, int deviceType) const;
    void RefreshRow(StatisticsRow& row, const Record& record, const CLabelList& labels, int labelId, int64_t now);
    void RefreshDirection(StatisticsRow& row, Direction& history, const Record& record, bool send);
    void Sort(const CLabelList& labels);

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    bool m_debug;
    CPolledRequest m_request;
    std::vector<StatisticsRow> m_rows;
    std::vector<History> m_history;
    int m_batteryWidth = 0;
    int m_sortColumn = 0;
    int m_sortDirection = 1;
    int m_selectedClient = -1;
    int64_t m_now = 0;
};
