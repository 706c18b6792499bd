/*
 * Collects tick intervals and counters and turns them into report lines. Add puts a value into the
 * extremes and into a ring of sets, so Average follows recent values while the extremes cover the
 * whole period or lifetime. New_Period restarts the since-up figures at a connect and leaves the
 * totals alone.
 */
#include "libraries/rudp/rudp_statistics.h"

#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp_trace.h"

#include <algorithm>

namespace {

uint32_t Ms(uint32_t ticks)
{
    return uint32_t(uint64_t(ticks) * RUDP_MS_PER_TICK);
}

} // namespace

bool RUDP_Interval::Add(uint32_t ticks)
{
    // The first value of a period counts as raising the maximum even when it is 0, the value m_max
    // starts from.
    const bool raised = m_min == UINT32_MAX || ticks > m_max;
    m_min = std::min(m_min, ticks);
    m_max = std::max(m_max, ticks);
    m_min_total = std::min(m_min_total, ticks);
    m_max_total = std::max(m_max_total, ticks);
    // A full set passes the turn to the next, overwriting the oldest: value 1001 clears set 0, so
    // the average then covers 901 values.
    if (m_count[m_current_set] >= VALUES_PER_SET) {
        m_current_set = (m_current_set + 1) % SETS;
        m_sum[m_current_set] = 0;
        m_count[m_current_set] = 0;
    }
    m_sum[m_current_set] += ticks;
    ++m_count[m_current_set];
    return raised;
}

void RUDP_Interval::New_Period()
{
    m_min = UINT32_MAX;
    m_max = 0;
    std::fill(std::begin(m_sum), std::end(m_sum), 0);
    std::fill(std::begin(m_count), std::end(m_count), 0);
    m_current_set = 0;
}

uint32_t RUDP_Interval::Average() const
{
    uint64_t sum = 0;
    uint64_t count = 0;
    for (uint32_t i = 0; i < SETS; ++i) {
        sum += m_sum[i];
        count += m_count[i];
    }
    return count == 0 ? 0 : uint32_t(sum / count);
}

void RUDP_Link_Statistics::New_Period()
{
    ++connects;
    for (RUDP_Counter* c : {&tx_data, &tx_data_failed, &tx_data_retransmitted, &rx_data, &rx_data_rereceived,
                            &rx_data_out_of_order, &rx_data_stale, &rx_data_dropped})
        c->since_up = 0;
    for (RUDP_Interval* i : {&TxDataAck, &RxDataHold, &RxDataAck, &TxWindowNone, &RxWindowNone})
        i->New_Period();
}

// Reports a maximum from 50 ticks up that beats the old one by at least 25: after 40, a value of
// 60 stays silent and 70 is traced.
void Add_Traced_Interval(RUDP_Interval& interval, uint32_t ticks, const char* name, uint32_t srcid)
{
    const uint32_t before = interval.Has_Values() ? interval.Max() : 0;
    if (interval.Add(ticks) && ticks >= 50 && ticks - before >= 25)
        rudp_trace("RUDP link %u: new maximum %s: %u msec\r\n", srcid, name, Ms(ticks));
}

std::string Format_Interval(const char* name, const RUDP_Interval& interval)
{
    if (!interval.Has_Values())
        return FormatText("  %s: min N/A, max N/A, avg N/A\r\n", name);
    return FormatText("  %s: min %u (%u), max %u (%u), avg %u\r\n", name, Ms(interval.Min()),
                      Ms(interval.Min_Total()), Ms(interval.Max()), Ms(interval.Max_Total()), Ms(interval.Average()));
}

std::string Format_Counter(const char* name, const RUDP_Counter& counter)
{
    return FormatText("  %s: %lu (%lu)\r\n", name, counter.since_up, counter.total);
}
