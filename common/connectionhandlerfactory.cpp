/*
 * Turns a connection that has announced its application into a served session. CreateHandler looks
 * the application up in a fixed table, checks that its kind is admitted, makes sure a session that
 * must log in holds a place among those not logged in, and only then has the registered creator
 * build the handler and attaches it. A refusal at one of these steps marks the connection as
 * closing and ends the work there. Creators have to be registered before connections of their kind
 * arrive, since a kind without one is closed with an error.
 */
#include "common/connectionhandlerfactory.h"

#include "common/applicationids.h"
#include "common/connectionthread.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/softwareversion.h"

#include <algorithm>

namespace {

constexpr uint32_t kServerBufferBytes = 500000;
constexpr uint32_t kClientBufferBytes = 100000;

// Searched from the top, so the first row with an ID counts. The size is what a session gets in
// the end; one that must log in may start with less.
constexpr ApplicationHandler kApplications[] = {
    {APP_ID_HALLISTO, HandlerKind::FailoverPeer, kServerBufferBytes},
    {APP_ID_SERVER_0B23A16D, HandlerKind::FailoverPeer, kServerBufferBytes},
    {APP_ID_SERVER_364D4602, HandlerKind::FailoverPeer, kServerBufferBytes},
    {APP_ID_SERVER_58EB009C, HandlerKind::FailoverPeer, kServerBufferBytes},
    {APP_ID_CONTROL_PANEL_FOR_WINDOWS, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CONTROL_PANEL_FOR_WINDOWS_TOLVANIC, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CONTROL_PANEL_FOR_JAVA, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CONTROL_PANEL_FOR_JAVA_TOLVANIC, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_DEVICE_INTERFACE, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_DEVICE_INTERFACE_TOLVANIC, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CLIENT_1277B497, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CLIENT_3C4DCC74, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_IOS_CLIENT, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CLIENT_658AAD6D, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CLIENT_849FBF98, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CLIENT_90B6A53A, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CLIENT_A3AA4968, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_CLIENT_E969B21A, HandlerKind::Client, kClientBufferBytes},
    {APP_ID_ADMIN_CONSOLE, HandlerKind::Console, kServerBufferBytes},
    {APP_ID_ADMIN_CONSOLE_TOLVANIC, HandlerKind::Console, kServerBufferBytes},
    {APP_ID_ADMIN_CONSOLE_28CFA05A, HandlerKind::Console, kServerBufferBytes},
    {APP_ID_PEMBERLY, HandlerKind::Console, kServerBufferBytes},
    {APP_ID_TALLY_CLIENT, HandlerKind::TallyClient, kClientBufferBytes},
};

using Log = ComponentDebugLog<DEBUG_ID_TCP_CONNECTION>;

} // namespace

// The result points into the constant table, so it stays valid and needs no release; null means an
// unknown application.
const ApplicationHandler* FindApplicationHandler(uint32_t applicationId)
{
    for (const auto& application : kApplications)
        if (application.applicationId == applicationId)
            return &application;
    return nullptr;
}

bool WantsKeepAlives(uint32_t applicationId, uint32_t packedVersion)
{
    if (applicationId == APP_ID_TALLY_CLIENT)
        return false;
    if (applicationId != APP_ID_CLIENT_1277B497 && applicationId != APP_ID_CLIENT_658AAD6D)
        return true;
    CSoftwareVersion version;
    version.Decode(packedVersion);
    return !version.IsOlderThan(4, 0, 6, 8);
}

CConnectionHandlerFactory::CConnectionHandlerFactory(CSessionAdmission& admission) : m_admission(admission)
{
}

void CConnectionHandlerFactory::RegisterHandler(HandlerKind kind, HandlerCreator creator)
{
    std::lock_guard lock(m_creatorsLock);
    // Registering a kind again replaces its creator; sessions already created are not touched.
    m_creators[size_t(kind)] = std::move(creator);
}

CConnectionHandlerFactory::HandlerCreator CConnectionHandlerFactory::GetCreator(HandlerKind kind) const
{
    std::lock_guard lock(m_creatorsLock);
    // Returns a copy, so the caller runs the creator after the lock is released and a registration
    // meanwhile cannot change it under the call.
    return m_creators[size_t(kind)];
}

bool CConnectionHandlerFactory::IsAdmitted(const ApplicationHandler& application, const CConnectionThread& connection,
                                           ListenerRole role) const
{
    switch (application.kind) {
    case HandlerKind::Client: return !m_admission.IsRefused(SessionKind::Client);
    case HandlerKind::Console: return !m_admission.IsRefused(SessionKind::Console);
    case HandlerKind::TallyClient: return !m_admission.IsRefused(SessionKind::Tally);
    case HandlerKind::FailoverPeer: {
        // The failover link replicates the whole configuration: only on the port kept for it,
        // and only from the partner when one is pinned.
        const uint32_t partner = m_failoverPartner.load(std::memory_order_acquire);
        // A partner of 0 means none is pinned, and then any address passes on the failover port.
        // The addresses are compared as raw numbers, so the pinned one must be kept in the byte
        // order GetRemoteAddress returns.
        return role == ListenerRole::FailoverPort && (partner == 0 || connection.GetRemoteAddress() == partner);
    }
    }
    // Reached only by a kind without a case above: a new HandlerKind is refused until it gets one.
    return false;
}

void CConnectionHandlerFactory::CreateHandler(CConnectionThread& connection, ListenerRole role)
{
    // Makes a repeated call harmless: a connection that has its handler keeps it, and one whose
    // application ID is still 0 is left alone.
    if (connection.GetHandler() || connection.GetApplicationId() == 0)
        return;
    const uint32_t applicationId = connection.GetApplicationId();
    const ApplicationHandler* application = FindApplicationHandler(applicationId);
    if (application) {
        if (!IsAdmitted(*application, connection, role)) {
            if (application->kind != HandlerKind::FailoverPeer) {
                Log::Info("[%s] Connection refused: sessions of application 0x%08x are not admitted",
                          connection.GetRemoteName(), applicationId);
            } else if (std::lock_guard lock(m_refusedPeersLock); m_refusedPeers.insert(connection.GetRemoteAddress()).second) {
                // The insert succeeds only for an address not yet in the set, which limits this
                // warning to one per address. The lock taken in the condition is held until the if
                // statement ends, so also while the line is written.
                Log::Warning("[%s] Failover link refused: not the pinned partner, or not on the failover port "
                             "(further links from this address are refused without a word)",
                             connection.GetRemoteName());
            }
            connection.SetClosing();
            return;
        }
        // Clients and consoles log in: until they have, they hold small buffers and a place among
        // the connections not logged in (taken at the accept, or here for a connection that came
        // another way); the others give theirs back as their handler is attached.
        const bool mustLogIn = application->kind == HandlerKind::Client || application->kind == HandlerKind::Console;
        // A place taken at the accept is kept; taking a second one would count the connection
        // twice.
        if (mustLogIn && !connection.HoldsPreLoginPlace()) {
            // The evictor refers to the connection itself, so the place is handed to that same
            // connection below and must not outlive it.
            CFairShareCap::CPlace place =
                m_admission.TakeUnauthenticated(connection.GetRemoteAddress(), [&connection] { connection.EndSoon(); });
            if (!place) {
                m_admission.LogUnauthenticatedRefusal(connection.GetRemoteName(), connection.GetRemoteAddress());
                connection.SetClosing();
                return;
            }
            connection.HoldPreLoginPlace(std::move(place));
        }
        // A kind without a creator and a creator that returns null end the same way, in the error
        // below.
        const HandlerCreator creator = GetCreator(application->kind);
        CConnectionHandler* handler = creator ? creator() : nullptr;
        if (!handler) {
            Log::Error("[%s] ***ERROR*** No connection handler for application 0x%08x", connection.GetRemoteName(),
                       applicationId);
            connection.SetClosing();
            return;
        }
        if (mustLogIn) {
            // Before the handler is attached, so that it already counts as awaiting login, with
            // its deadline running, when the connection gets it.
            handler->AwaitLogin(application->bufferSize);
            // A console starts with 100000 bytes and asks for its 500000 once LoginCompleted runs;
            // a client has 100000 both times.
            connection.AttachHandler(handler, std::min(application->bufferSize, kClientBufferBytes), true);
        } else {
            connection.AttachHandler(handler, application->bufferSize, true);
        }
    }
    // Refused connections have returned by now, but an application missing from the table does get
    // here: it has been given no handler, yet its keep-alives start.
    if (WantsKeepAlives(applicationId, connection.GetApplicationVersion()))
        connection.StartKeepAlive();
}
