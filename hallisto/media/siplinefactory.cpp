#include "hallisto/media/siplinefactory.h"

#include "common/debuglog.h"

namespace {

std::atomic<ISipLineFactory*> g_installed{nullptr};

bool IsClient(int client)
{
    return client >= 0 && client < 1000;
}

} // namespace

void CStandInSipLineFactory::StartLine(int client, const std::string& addressOfRecord, const std::string& contact)
{
    if (!IsClient(client))
        return;
    DebugPrint("[-]: SIP line of client %d started (stand-in: SIP lines are not built yet) ... AOR: %s, Contact: %s",
               client, addressOfRecord, contact);
    m_lines[client].store(true, std::memory_order_release);
}

bool CStandInSipLineFactory::HasLine(int client)
{
    return IsClient(client) && m_lines[client].load(std::memory_order_acquire);
}

void CStandInSipLineFactory::RequestLineStop(int client)
{
    // The exchange lets just one of several concurrent stops see true, so one stop is logged once.
    if (IsClient(client) && m_lines[client].exchange(false, std::memory_order_acq_rel))
        DebugPrint("[-]: SIP line of client %d stopped (stand-in)", client);
}

bool CStandInSipLineFactory::RequestEndSession(int client)
{
    return HasLine(client);
}

void CStandInSipLineFactory::StopAllLines()
{
    for (int client = 0; client < kClients; ++client)
        RequestLineStop(client);
}

ISipLineFactory& GetSipLineFactory()
{
    static CStandInSipLineFactory standIn;
    ISipLineFactory* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : standIn;
}

void SetSipLineFactory(ISipLineFactory* factory)
{
    g_installed.store(factory, std::memory_order_release);
}
