/*
 * Keeps a refusal flag, a live count and a set of handlers to wake for each session kind, plus one
 * cap on connections not yet logged in. SessionStarted and SessionEnded must be paired with the
 * same kind and handler, or the count never returns to zero.
 */
#include "common/sessionadmission.h"

#include "common/peeraddress.h"
#include "common/connectionhandler.h"
#include "common/debugids.h"
#include "common/debuglog.h"

namespace {

using Log = ComponentDebugLog<DEBUG_ID_TCP_CONNECTION>;

} // namespace

void CSessionAdmission::SetRefused(SessionKind kind, bool refused)
{
    // Stored before the wake, so a woken handler already finds its kind refused.
    m_refused[Index(kind)].store(refused, std::memory_order_release);
    if (!refused)
        return;
    // Held through the wake calls, so SessionEnded cannot remove a handler while it is being
    // woken. The mutex is not recursive: WakeTurn must not start or end a session on this thread.
    std::lock_guard lock(m_handlersLock);
    for (CConnectionHandler* handler : m_handlers[Index(kind)])
        handler->WakeTurn();
}

void CSessionAdmission::SessionStarted(SessionKind kind, CConnectionHandler* handler)
{
    m_sessions[Index(kind)].fetch_add(1, std::memory_order_acq_rel);
    if (!handler)
        return;
    std::lock_guard lock(m_handlersLock);
    m_handlers[Index(kind)].insert(handler);
}

void CSessionAdmission::SessionEnded(SessionKind kind, CConnectionHandler* handler)
{
    if (handler) {
        std::lock_guard lock(m_handlersLock);
        m_handlers[Index(kind)].erase(handler);
    }
    m_sessions[Index(kind)].fetch_sub(1, std::memory_order_acq_rel);
}

void CSessionAdmission::AdmitAll()
{
    for (auto& refused : m_refused)
        refused.store(false, std::memory_order_release);
}

CFairShareCap::CPlace CSessionAdmission::TakeUnauthenticated(uint32_t address, CFairShareCap::Evictor evictor)
{
    return m_unauthenticated.Take(PeerAddressKey(address), std::move(evictor));
}

void CSessionAdmission::LogUnauthenticatedRefusal(const std::string& remoteName, uint32_t address)
{
    uint32_t heldBack = 0;
    uint32_t heldBackForAddress = 0;
    // The address's own rate is asked first, so lines held back there never reach the shared rate.
    if (!m_unauthenticatedRefusalsByAddress.Allow(address, heldBackForAddress) || !m_unauthenticatedRefusals.Allow(heldBack))
        return;
    Log::Warning("[%s] Connection refused: %d sessions that have not logged in (at most %d from one address) "
                 "... %u more refused since the last such line",
                 remoteName, kUnauthenticatedTotal, kUnauthenticatedPerAddress, heldBack + heldBackForAddress);
}

CSessionAdmission& GetSessionAdmission()
{
    static CSessionAdmission admission;
    return admission;
}
