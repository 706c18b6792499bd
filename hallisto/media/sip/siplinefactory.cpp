/*
 * Starts and stops SIP lines behind one interface with two implementations: one creates a
 * CSipClient per client, the other only keeps a flag per client in an array. A caller takes the
 * factory in force from GetSipLineFactory, starts a line, later requests its stop and then awaits
 * its end. Request and wait are separate steps because a real line leaves the client's port only
 * when its thread has ended.
 */
#include "hallisto/media/sip/siplinefactory.h"

#include "common/debuglog.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/media/sip/sipclient.h"

namespace {

std::atomic<ISipLineFactory*> g_installed{nullptr};

// The bound must agree with kClients, since this check guards the index into m_lines.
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
    // The exchange shows the change from true to false to one caller only, so a repeated stop logs
    // nothing.
    if (IsClient(client) && m_lines[client].exchange(false, std::memory_order_acq_rel))
        DebugPrint("[-]: SIP line of client %d stopped (stand-in)", client);
}

bool CStandInSipLineFactory::AwaitLineEnd(int client, uint32_t)
{
    return !HasLine(client);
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

void CSipClientLineFactory::StartLine(int client, const std::string& addressOfRecord, const std::string& contact)
{
    // The new object is not kept here: HasLine finds it through the port's m_pSipClient. The range
    // check also makes the cast to uint16_t lossless.
    if (IsClient(client) && GetClientPort(client))
        new CSipClient(uint16_t(client), addressOfRecord, contact);
}

bool CSipClientLineFactory::HasLine(int client)
{
    CClientPort* port = GetClientPort(client);
    return port && port->m_pSipClient.load(std::memory_order_acquire) != nullptr;
}

void CSipClientLineFactory::RequestLineStop(int client)
{
    SignalSipClient(client, true);
}

bool CSipClientLineFactory::AwaitLineEnd(int client, uint32_t boundMs)
{
    return AwaitSipClientEnd(client, boundMs);
}

bool CSipClientLineFactory::RequestEndSession(int client)
{
    return SignalSipClient(client, false);
}

void CSipClientLineFactory::StopAllLines()
{
    StopAllSipClientThreads();
    AwaitAllSipClientThreadsEnd();
}

ISipLineFactory& GetSipLineFactory()
{
    static CSipClientLineFactory lines;
    ISipLineFactory* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : lines;
}

void SetSipLineFactory(ISipLineFactory* factory)
{
    // The pointer is not owned: the installed factory must outlive the references
    // GetSipLineFactory has handed out.
    g_installed.store(factory, std::memory_order_release);
}
