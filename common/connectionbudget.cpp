/*
 * Splits one total of open connections into the limits that the shared places object enforces, and
 * passes requests for a share on to it. The total comes from the process's descriptor limit;
 * SetTotal derives the other limits from it, so that they change together.
 */
#include "common/connectionbudget.h"

#include "common/peeraddress.h"

#include <algorithm>

int CConnectionBudget::TotalForDescriptorLimit(uint64_t openFileLimit)
{
    // For a limit of 4096, 2048 are reserved and 2048 left, which makes 1024 connections; for 1024
    // nothing is left and kMinTotal applies.
    const uint64_t reserved = 1024 + openFileLimit / 4;
    const uint64_t left = openFileLimit > reserved ? openFileLimit - reserved : 0;
    return int(std::clamp<uint64_t>(left / kDescriptorsPerConnection, kMinTotal, kMaxTotal));
}

void CConnectionBudget::SetTotal(int total)
{
    // A total of 100 gives 75, 75 and 88.
    m_places.SetTotal(total, UnsettledTotal(total), SettledTotal(total), AllSettledTotal(total), kPayerSettledPercent,
                     kPayerSettledFloor);
}

int CConnectionBudget::GetTotal() const
{
    return m_places.GetTotal();
}

CConnectionBudget::CTicket CConnectionBudget::Take(ConnectionKind kind, const std::string& address, int perAddressCap,
                                                  CFairShareCap::Evictor evictor)
{
    return CTicket(m_places.Take(address, std::move(evictor), int(kind), perAddressCap));
}

int CConnectionBudget::GetInUse() const
{
    return m_places.GetInUse();
}

int CConnectionBudget::GetInUse(ConnectionKind kind, const std::string& address) const
{
    return m_places.GetInUse(int(kind), address);
}

CConnectionBudget& GetConnectionBudget()
{
    // Never destroyed: connection threads that end while the process exits still give their share back.
    static CConnectionBudget& budget = *new CConnectionBudget;
    return budget;
}
