#pragma once
// Performance statistics of reliable-UDP links and of the task's routing: counters kept since the
// last link-up and since creation, and interval records over the last thousand or so values.

#include <cstdint>
#include <string>

/** A counter kept since the last link-up and since the link was created. */
struct RUDP_Counter {
    uint64_t since_up = 0;
    uint64_t total = 0;

    void Add() { ++since_up, ++total; }
};

/** Intervals in ticks: extremes since link-up and since creation, and ten sets of (sum, count). */
class RUDP_Interval {
public:
    static constexpr uint32_t SETS = 10;
    static constexpr uint32_t VALUES_PER_SET = 100;

    /** Adds a value; true when it raised the since-link-up maximum. */
    bool Add(uint32_t ticks);
    /** Begins a new period: the since-link-up extremes and the sets are cleared. */
    void New_Period();
    void Clear() { *this = RUDP_Interval(); }

    bool Has_Values() const { return m_min != UINT32_MAX; }
    uint32_t Min() const { return m_min; }
    uint32_t Max() const { return m_max; }
    uint32_t Min_Total() const { return m_min_total; }
    uint32_t Max_Total() const { return m_max_total; }
    /** Average over the values in the sets; 0 when empty. */
    uint32_t Average() const;

private:
    uint32_t m_min = UINT32_MAX;
    uint32_t m_max = 0;
    uint32_t m_min_total = UINT32_MAX;
    uint32_t m_max_total = 0;
    uint64_t m_sum[SETS] = {};
    uint32_t m_count[SETS] = {};
    uint32_t m_current_set = 0;
};

/** The statistics of one link. */
struct RUDP_Link_Statistics {
    uint64_t connects = 0;
    uint64_t resets = 0;
    RUDP_Counter tx_data;
    RUDP_Counter tx_data_failed;
    RUDP_Counter tx_data_retransmitted;
    RUDP_Counter rx_data;
    RUDP_Counter rx_data_rereceived;
    RUDP_Counter rx_data_out_of_order;
    RUDP_Counter rx_data_stale;
    RUDP_Counter rx_data_dropped;
    RUDP_Interval TxDataAck;
    RUDP_Interval RxDataHold;
    RUDP_Interval RxDataAck;
    RUDP_Interval TxWindowNone;
    RUDP_Interval RxWindowNone;

    /** Counts a connect and begins a new period. */
    void New_Period();
};

/** The routing intervals of the task. */
struct RUDP_Task_Statistics {
    RUDP_Interval StartRouting;
    RUDP_Interval ProxyRouting;
    RUDP_Interval MessageRouting;
};

/** Adds an interval of a hold or wait; a new maximum of note goes to the trace output. */
void Add_Traced_Interval(RUDP_Interval& interval, uint32_t ticks, const char* name, uint32_t srcid);

/** The report lines of an interval ("N/A" where no value was taken). */
std::string Format_Interval(const char* name, const RUDP_Interval& interval);
/** The report line of a counter. */
std::string Format_Counter(const char* name, const RUDP_Counter& counter);
