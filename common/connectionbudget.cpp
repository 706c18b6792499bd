#include "common/connectionbudget.h"

#include "common/peeraddress.h"

#include <algorithm>

CConnectionBudget::CTicket& CConnectionBudget::CTicket::operator=(CTicket&& other) noexcept
{
    if (this != &other) {
        Release();
        m_pBudget = other.m_pBudget;
        m_key = std::move(other.m_key);
        m_place = std::move(other.m_place);
        other.m_pBudget = nullptr;
    }
    return *this;
}

void CConnectionBudget::CTicket::Release()
{
    m_place.Release();
    if (m_pBudget)
        m_pBudget->GiveBack(m_key);
    m_pBudget = nullptr;
}

int CConnectionBudget::TotalForDescriptorLimit(uint64_t openFileLimit)
{
    const uint64_t reserved = 1024 + openFileLimit / 4;
    const uint64_t left = openFileLimit > reserved ? openFileLimit - reserved : 0;
    return int(std::clamp<uint64_t>(left / kDescriptorsPerConnection, kMinTotal, kMaxTotal));
}

void CConnectionBudget::SetTotal(int total)
{
    m_places.SetTotal(total, UnsettledTotal(total));
}

int CConnectionBudget::GetTotal() const
{
    return m_places.GetTotal();
}

std::string CConnectionBudget::Key(ConnectionKind kind, const std::string& address)
{
    return char('0' + int(kind)) + PeerAddressKey(address);
}

CConnectionBudget::CTicket CConnectionBudget::Take(ConnectionKind kind, const std::string& address, int perAddressCap,
                                                  CFairShareCap::Evictor evictor)
{
    std::string key = Key(kind, address);
    {
        std::lock_guard lock(m_lock);
        int& fromAddress = m_byKindAndAddress[key];
        if (fromAddress >= perAddressCap) {
            if (fromAddress == 0)
                m_byKindAndAddress.erase(key);
            return {};
        }
        ++fromAddress;
    }
    // Outside the lock: taking a place may end another connection, whose ticket then comes back here.
    CFairShareCap::CPlace place = m_places.Take(address, std::move(evictor));
    if (!place) {
        GiveBack(key);
        return {};
    }
    return CTicket(this, std::move(key), std::move(place));
}

int CConnectionBudget::GetInUse() const
{
    return m_places.GetInUse();
}

int CConnectionBudget::GetInUse(ConnectionKind kind, const std::string& address) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_byKindAndAddress.find(Key(kind, address));
    return it == m_byKindAndAddress.end() ? 0 : it->second;
}

void CConnectionBudget::GiveBack(const std::string& key)
{
    std::lock_guard lock(m_lock);
    const auto it = m_byKindAndAddress.find(key);
    if (it == m_byKindAndAddress.end())
        return;
    if (--it->second == 0)
        m_byKindAndAddress.erase(it);
}

CConnectionBudget& GetConnectionBudget()
{
    // Never destroyed: connection threads that end while the process exits still give their share back.
    static CConnectionBudget& budget = *new CConnectionBudget;
    return budget;
}
