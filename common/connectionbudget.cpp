#include "common/connectionbudget.h"

#include <algorithm>
#include <cstdio>

CConnectionBudget::CTicket& CConnectionBudget::CTicket::operator=(CTicket&& other) noexcept
{
    if (this != &other) {
        Release();
        m_pBudget = other.m_pBudget;
        m_address = std::move(other.m_address);
        other.m_pBudget = nullptr;
    }
    return *this;
}

void CConnectionBudget::CTicket::Release()
{
    if (m_pBudget)
        m_pBudget->GiveBack(m_address);
    m_pBudget = nullptr;
}

int CConnectionBudget::TotalForDescriptorLimit(uint64_t openFileLimit)
{
    const uint64_t reserved = 1024 + openFileLimit / 4;
    const uint64_t left = openFileLimit > reserved ? openFileLimit - reserved : 0;
    return int(std::clamp<uint64_t>(left, kMinTotal, kMaxTotal));
}

void CConnectionBudget::SetTotal(int total)
{
    std::lock_guard lock(m_lock);
    m_total = total;
}

int CConnectionBudget::GetTotal() const
{
    std::lock_guard lock(m_lock);
    return m_total;
}

CConnectionBudget::CTicket CConnectionBudget::Take(const std::string& address, int perAddressCap)
{
    std::lock_guard lock(m_lock);
    if (m_inUse >= m_total)
        return {};
    int& fromAddress = m_byAddress[address];
    if (fromAddress >= perAddressCap) {
        if (fromAddress == 0)
            m_byAddress.erase(address);
        return {};
    }
    ++fromAddress;
    ++m_inUse;
    return CTicket(this, address);
}

int CConnectionBudget::GetInUse() const
{
    std::lock_guard lock(m_lock);
    return m_inUse;
}

int CConnectionBudget::GetInUse(const std::string& address) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_byAddress.find(address);
    return it == m_byAddress.end() ? 0 : it->second;
}

void CConnectionBudget::GiveBack(const std::string& address)
{
    std::lock_guard lock(m_lock);
    const auto it = m_byAddress.find(address);
    if (it == m_byAddress.end())
        return;
    if (--it->second == 0)
        m_byAddress.erase(it);
    --m_inUse;
}

CConnectionBudget& GetConnectionBudget()
{
    static CConnectionBudget budget;
    return budget;
}

std::string ConnectionBudgetAddress(uint32_t address)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}
