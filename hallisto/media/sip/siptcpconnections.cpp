// Part of the thin wrapper over libre: the SIP server's TCP connections in the connection budget.
#include "hallisto/media/sip/siptcpconnections.h"

#include "common/connectionbudget.h"
#include "common/debuglog.h"
#include "common/loopgate.h"
#include "common/peeraddress.h"
#include "common/lograte.h"
#include "hallisto/media/sip/libreloop.h"

#include <re.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace {

using AcceptFunction = int (*)(int, sockaddr*, socklen_t*);
using CloseFunction = int (*)(int);
using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

/** The listening socket whose connections are admitted, and the tracker admitting them (loop thread only). */
std::atomic<int> g_listeningSocket{-1};
std::atomic<CSipTcpConnections::Impl*> g_tracker{nullptr};
/** The loop's thread, where every connect is charged to an Opener. It alone reads the tracker from
 * connect: another thread's connect may run while the loop's thread stops and frees the tracker. */
std::atomic<pthread_t> g_loopThread{};
/** Descriptors of admitted connections, whose close gives their share back. */
std::atomic<bool> g_tracked[CSipTcpConnections::kMaxDescriptor];
/** The requester whose connections the loop's thread opens now; null elsewhere. */
thread_local CSipTcpConnections::Opener* t_opener = nullptr;

/**
 * libre 1.1.0's own timer of a SIP/TCP connection: TCP_ACCEPT_TIMEOUT (32 s) once it is accepted, then
 * TCP_IDLE_TIMEOUT (900 s) from each message or CRLF, after which the stack closes it. The handler is
 * learnt from the first accepted connection: the timer the stack starts right after its accept.
 */
constexpr uint64_t kStackAcceptMs = 32000;
constexpr uint64_t kStackIdleMs = 900000;
using TimerHandler = void (*)(void*);
std::atomic<TimerHandler> g_stackConnectionTimer{nullptr};
thread_local bool t_accepted = false;

AcceptFunction NextAccept()
{
    static const auto next = reinterpret_cast<AcceptFunction>(dlsym(RTLD_NEXT, "accept"));
    return next;
}

ConnectFunction NextConnect()
{
    static const auto next = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
    return next;
}

int CallNextClose(int fd)
{
    static const auto next = reinterpret_cast<CloseFunction>(dlsym(RTLD_NEXT, "close"));
    return next ? next(fd) : int(syscall(SYS_close, fd));
}

/** The address and port as a key, and the address's PeerAddressKey as the budget's text. */
bool DescribePeer(const sockaddr_storage& peer, std::string& key, std::string& address)
{
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        key.assign(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
        key.append(reinterpret_cast<const char*>(&in.sin_port), sizeof in.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        key.assign(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
        key.append(reinterpret_cast<const char*>(&in6.sin6_port), sizeof in6.sin6_port);
    } else {
        return false;
    }
    address = PeerAddressKey(reinterpret_cast<const sockaddr*>(&peer));
    return true;
}

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return a.ss_family == AF_INET6 &&
           std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                       sizeof(in6_addr)) == 0;
}

void LogOpenRefused(const std::string& address, const char* bound)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("SIP over TCP: a connection for a request of %s was not opened: %s (%u more held back)",
                   address.c_str(), bound, heldBack);
}

void LogUncharged(const sockaddr* destination)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("SIP over TCP: a connection to %s was not opened: nothing is charged for it (%u more held back)",
                   PeerAddressKey(destination).c_str(), heldBack);
}

void LogRefused(const std::string& address)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("SIP over TCP: a connection from %s was refused: its address holds its share of connections (%u more held back)",
                   address.c_str(), heldBack);
}

} // namespace

struct CSipTcpConnections::Impl {
    struct Connection {
        Impl* owner = nullptr;
        int fd = -1;
        uint64_t generation = 0;
        std::string peerKey;
        CConnectionBudget::CTicket ticket;
        struct tmr idle;
        // A connection the proxy opened: the requester it counts for.
        bool opened = false;
        std::string address;
        std::string credential;
        bool bySource = false;
        // The account whose credentials it carried last, and whether a request other than REGISTER
        // holds it (to its end) or only its registration (until registration lapses).
        std::string account;
        bool heldByRequest = false;
        struct tmr registration;
    };

    /** What other threads use to end a connection on the loop: closed once the tracker stops. */
    struct Gate {
        CLoopGate gate;
        CLibreLoop* loop = nullptr;
    };

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::unordered_map<int, std::unique_ptr<Connection>> byDescriptor;
    std::unordered_map<std::string, Connection*> byPeer;
    uint64_t nextGeneration = 1;
    int listeningSocket = -1;
    std::unordered_map<std::string, int> openedByAddress;
    std::unordered_map<std::string, int> openedByCredential;
    std::unordered_map<std::string, int> openedBySource;   // by credential
    int openedTotal = 0;
    int openedWithoutProof = 0;   // strangers' and those only a UDP source charges to a credential

    int Accept(int listening, sockaddr* address, socklen_t* length);
    bool Admit(int fd, const sockaddr_storage& peer);
    /**
     * A connection the stack opens, for the opener's request: false (and nothing kept) beyond a
     * bound, or without an opener.
     */
    bool AdmitOpened(int fd, const sockaddr* peer, socklen_t length, CSipTcpConnections::Opener* opener);
    void CountOpened(const Connection& connection, int change);
    void Closed(int fd);
    /** The connection the source's messages come over, or null. */
    Connection* Find(const struct sa* source);
    void Heard(const struct sa* source, bool sent);
    /** The account's credentials were accepted on the connection: it holds it for seconds, or to its end (forever). */
    void Hold(Connection& connection, const std::string& user, const std::string& payer, bool forever, uint32_t seconds);
    static void Unhold(Connection& connection);
    /** Ends the connection unless it is gone: libre sees the end and closes it. */
    void End(int fd, uint64_t generation);
    CFairShareCap::Evictor EvictorOf(int fd, uint64_t generation);
    void Forget(Connection& connection);

    static void IdleEnded(void* argument);
    static void RegistrationLapsed(void* argument);
};

int CSipTcpConnections::Impl::Accept(int listening, sockaddr* address, socklen_t* length)
{
    const AcceptFunction next = NextAccept();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = next(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (fd < 0)
        return fd;
    if (!Admit(fd, peer)) {
        CallNextClose(fd);
        // libre takes this as nothing to accept; the socket stays readable while others wait.
        errno = EAGAIN;
        return -1;
    }
    if (address && length) {
        std::memcpy(address, &peer, std::min<size_t>(*length, peerLength));
        *length = peerLength;
    }
    t_accepted = g_stackConnectionTimer.load(std::memory_order_relaxed) == nullptr;
    return fd;
}

bool CSipTcpConnections::Impl::Admit(int fd, const sockaddr_storage& peer)
{
    std::string key, address;
    if (fd >= kMaxDescriptor || !DescribePeer(peer, key, address) || byPeer.count(key))
        return false;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    const bool own = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && SameHost(local, peer);
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->fd = fd;
    connection->generation = nextGeneration++;
    connection->peerKey = key;
    // The server's own lines come from its own address and are bounded by its configuration.
    if (!own) {
        connection->ticket = GetConnectionBudget().Take(ConnectionKind::Sip, address, kConnectionsPerAddress,
                                                        EvictorOf(fd, connection->generation));
        if (!connection->ticket) {
            LogRefused(address);
            return false;
        }
    }
    tmr_init(&connection->idle);
    tmr_init(&connection->registration);
    tmr_start(&connection->idle, kFirstMessageMs, Guarded<IdleEnded>, connection.get());
    byPeer[key] = connection.get();
    byDescriptor[fd] = std::move(connection);
    g_tracked[fd].store(true, std::memory_order_release);
    return true;
}

CFairShareCap::Evictor CSipTcpConnections::Impl::EvictorOf(int fd, uint64_t generation)
{
    return [gate = gate, fd, generation] {
        gate->gate.Pass([&] {
            gate->loop->Post([fd, generation] {
                if (Impl* tracker = g_tracker.load(std::memory_order_acquire))
                    tracker->End(fd, generation);
            });
        });
    };
}

void CSipTcpConnections::Impl::End(int fd, uint64_t generation)
{
    const auto found = byDescriptor.find(fd);
    if (found != byDescriptor.end() && found->second->generation == generation)
        ::shutdown(fd, SHUT_RDWR);
}

void CSipTcpConnections::Impl::IdleEnded(void* argument)
{
    const auto* connection = static_cast<Connection*>(argument);
    connection->owner->End(connection->fd, connection->generation);
}

void CSipTcpConnections::Impl::Forget(Connection& connection)
{
    g_tracked[connection.fd].store(false, std::memory_order_release);
    tmr_cancel(&connection.idle);
    tmr_cancel(&connection.registration);
    const auto peer = byPeer.find(connection.peerKey);
    if (peer != byPeer.end() && peer->second == &connection)
        byPeer.erase(peer);
    if (connection.opened)
        CountOpened(connection, -1);
}

void CSipTcpConnections::Impl::Closed(int fd)
{
    const auto found = byDescriptor.find(fd);
    if (found == byDescriptor.end())
        return;
    Forget(*found->second);
    byDescriptor.erase(found);
}

CSipTcpConnections::Impl::Connection* CSipTcpConnections::Impl::Find(const struct sa* source)
{
    sockaddr_storage peer{};
    std::memcpy(&peer, &source->u, std::min<size_t>(sizeof peer, sizeof source->u));
    std::string key, address;
    if (!DescribePeer(peer, key, address))
        return nullptr;
    const auto found = byPeer.find(key);
    return found == byPeer.end() ? nullptr : found->second;
}

void CSipTcpConnections::Impl::Heard(const struct sa* source, bool sent)
{
    // A connection the proxy opened lives on what goes either way; a peer's, on what it sends.
    if (Connection* connection = Find(source); connection && (connection->opened || !sent))
        tmr_start(&connection->idle, connection->opened ? kOpenedIdleMs : kIdleMs, Guarded<IdleEnded>, connection);
}

bool CSipTcpConnections::Impl::AdmitOpened(int fd, const sockaddr* peer, socklen_t length, Opener* charged)
{
    int type = 0;
    socklen_t size = sizeof type;
    if (fd < 0 || byDescriptor.count(fd) || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
        (peer->sa_family != AF_INET && peer->sa_family != AF_INET6))
        return true;
    // A path that forgot its requester fails here rather than holding a connection nobody pays for.
    if (!charged) {
        LogUncharged(peer);
        return false;
    }
    if (charged->serverLines)
        return true;
    Opener& opener = *charged;
    if (fd >= kMaxDescriptor) {
        opener.refused = true;
        LogOpenRefused(opener.address, "its descriptor is beyond those tracked");
        return false;
    }
    const auto count = [](const std::unordered_map<std::string, int>& counts, const std::string& key) {
        const auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    };
    // Only what no proof stands behind counts for its address: a stranger at a phone's address, or
    // a forger of it, takes nothing of what the phone's proven requests open.
    const bool bySource = !opener.credential.empty() && opener.bySource;
    const bool unproven = opener.credential.empty() || bySource;
    const bool credentialFull = !opener.credential.empty() && count(openedByCredential, opener.credential) >= kOpenedPerCredential;
    const char* bound = openedTotal >= kOpenedTotal                                ? "the proxy's connections are all open"
                        : unproven && openedWithoutProof >= kOpenedTotal * kOpenedWithoutCredentialPercent / 100
                            ? "those kept for requests without proof are all open"
                        : unproven && count(openedByAddress, opener.address) >= kOpenedPerAddress ? "its address holds its share"
                        : credentialFull ? "its credential holds its share"
                        : bySource && count(openedBySource, opener.credential) >= kOpenedBySourcePerCredential
                            ? "its credential holds its share for requests told only by their source"
                            : nullptr;
    if (bound) {
        opener.refused = true;
        // The same request with its proof would have been let through.
        opener.proofMayHelp = bySource && openedTotal < kOpenedTotal && !credentialFull;
        LogOpenRefused(opener.address, bound);
        return false;
    }
    sockaddr_storage destination{};
    std::memcpy(&destination, peer, std::min<size_t>(sizeof destination, length));
    std::string key, address;
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->fd = fd;
    connection->generation = nextGeneration++;
    connection->opened = true;
    connection->address = opener.address;
    connection->credential = opener.credential;
    connection->bySource = bySource;
    if (DescribePeer(destination, key, address) && !byPeer.count(key)) {
        connection->peerKey = key;
        byPeer[key] = connection.get();
    }
    tmr_init(&connection->idle);
    tmr_init(&connection->registration);
    tmr_start(&connection->idle, kOpenedIdleMs, Guarded<IdleEnded>, connection.get());
    CountOpened(*connection, 1);
    byDescriptor[fd] = std::move(connection);
    g_tracked[fd].store(true, std::memory_order_release);
    return true;
}

void CSipTcpConnections::Impl::CountOpened(const Connection& connection, int change)
{
    const auto add = [change](std::unordered_map<std::string, int>& counts, const std::string& key) {
        if ((counts[key] += change) <= 0)
            counts.erase(key);
    };
    openedTotal += change;
    if (connection.credential.empty() || connection.bySource)
        add(openedByAddress, connection.address);
    if (connection.bySource)
        add(openedBySource, connection.credential);
    if (!connection.credential.empty())
        add(openedByCredential, connection.credential);
    if (connection.credential.empty() || connection.bySource)
        openedWithoutProof += change;
}

void CSipTcpConnections::Received(bool overTcp, const struct sa* source)
{
    if (!overTcp || !source)
        return;
    if (Impl* tracker = g_tracker.load(std::memory_order_acquire))
        tracker->Heard(source, false);
}

void CSipTcpConnections::Sent(bool overTcp, const struct sa* destination)
{
    if (!overTcp || !destination)
        return;
    if (Impl* tracker = g_tracker.load(std::memory_order_acquire))
        tracker->Heard(destination, true);
}

CSipTcpConnections::Opener::Opener(std::string requester, std::string name, bool toldBySource)
    : address(std::move(requester)), credential(std::move(name)), bySource(toldBySource), m_outer(t_opener)
{
    t_opener = this;
}

CSipTcpConnections::Opener::Opener(ServerLines) : serverLines(true), m_outer(t_opener)
{
    t_opener = this;
}

CSipTcpConnections::Opener::~Opener()
{
    t_opener = m_outer;
}

void CSipTcpConnections::Opener::SetCredential(const std::string& credential, bool bySource)
{
    if (t_opener) {
        t_opener->credential = credential;
        t_opener->bySource = bySource;
    }
}

bool CSipTcpConnections::Opener::TakeRefusal(bool* proofMayHelp)
{
    const bool refused = t_opener && t_opener->refused;
    if (proofMayHelp)
        *proofMayHelp = refused && t_opener->proofMayHelp;
    if (t_opener)
        t_opener->refused = t_opener->proofMayHelp = false;
    return refused;
}

void CSipTcpConnections::Impl::Hold(Connection& connection, const std::string& user, const std::string& payer,
                                    bool forever, uint32_t seconds)
{
    // The server's own lines take no place to hold.
    if (!connection.ticket)
        return;
    if (connection.account != user) {
        Unhold(connection);
        connection.account = user;
    }
    if (forever) {
        connection.heldByRequest = true;
        tmr_cancel(&connection.registration);
    } else if (!connection.heldByRequest) {
        if (seconds == 0) {
            Unhold(connection);
            return;
        }
        tmr_start(&connection.registration, uint64_t(seconds) * 1000, Guarded<RegistrationLapsed>, &connection);
    }
    // Beyond the account's bound the connection stays anonymous, as any stranger's.
    connection.ticket.Settle(CredentialOf(user), kSettledConnectionsPerAccount, payer);
}

void CSipTcpConnections::Impl::Unhold(Connection& connection)
{
    tmr_cancel(&connection.registration);
    connection.ticket.Unsettle();
    connection.account.clear();
    connection.heldByRequest = false;
}

void CSipTcpConnections::Impl::RegistrationLapsed(void* argument)
{
    Unhold(*static_cast<Connection*>(argument));
}

void CSipTcpConnections::Authenticated(bool overTcp, const struct sa* source, const std::string& user,
                                       const std::string& payer)
{
    if (!overTcp || !source || user.empty())
        return;
    if (Impl* tracker = g_tracker.load(std::memory_order_acquire))
        if (Impl::Connection* connection = tracker->Find(source))
            tracker->Hold(*connection, user, payer, true, 0);
}

void CSipTcpConnections::Registered(bool overTcp, const struct sa* source, const std::string& user,
                                    const std::string& payer, uint32_t seconds)
{
    if (!overTcp || !source || user.empty())
        return;
    if (Impl* tracker = g_tracker.load(std::memory_order_acquire))
        if (Impl::Connection* connection = tracker->Find(source))
            tracker->Hold(*connection, user, payer, false, seconds);
}

std::string CSipTcpConnections::AccountOf(bool overTcp, const struct sa* source)
{
    if (!overTcp || !source)
        return {};
    Impl* tracker = g_tracker.load(std::memory_order_acquire);
    const Impl::Connection* connection = tracker ? tracker->Find(source) : nullptr;
    return connection && !connection->opened ? connection->account : std::string();
}

bool CSipTcpConnections::IsOpen(const struct sa* peer)
{
    Impl* tracker = g_tracker.load(std::memory_order_acquire);
    return !tracker || (peer && tracker->Find(peer));
}

namespace {

/** The listening TCP socket bound to the address: libre's, made by the stack's transport. */
int FindListeningSocket(const struct sa& local)
{
    int found = -1;
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return -1;
    while (const dirent* entry = ::readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        int listening = 0, type = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        size = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
            continue;
        struct sa address;
        sa_init(&address, AF_UNSPEC);
        std::memcpy(&address.u, &bound, std::min<size_t>(sizeof address.u, boundLength));
        address.len = boundLength;
        if (sa_cmp(&address, &local, SA_ALL)) {
            found = fd;
            break;
        }
    }
    ::closedir(descriptors);
    return found;
}

} // namespace

CSipTcpConnections::CSipTcpConnections() : m_impl(std::make_unique<Impl>()) {}

CSipTcpConnections::~CSipTcpConnections()
{
    Stop();
}

bool CSipTcpConnections::Start(struct sip* stack)
{
    Impl& impl = *m_impl;
    struct sa local;
    sa_init(&local, AF_UNSPEC);
    impl.gate->loop = CLibreLoop::Current();
    if (!impl.gate->loop || sip_transp_laddr(stack, &local, SIP_TRANSP_TCP, nullptr) != 0)
        return false;
    const int listening = FindListeningSocket(local);
    // Before the tracker is published: other threads' connects read it.
    g_loopThread.store(::pthread_self(), std::memory_order_release);
    Impl* none = nullptr;
    if (listening < 0 || !g_tracker.compare_exchange_strong(none, &impl, std::memory_order_acq_rel))
        return false;
    ::listen(listening, kAcceptBacklog);
    impl.listeningSocket = listening;
    g_listeningSocket.store(listening, std::memory_order_release);
    return true;
}

void CSipTcpConnections::Stop()
{
    Impl& impl = *m_impl;
    impl.gate->gate.Close();
    if (impl.listeningSocket < 0)
        return;
    g_listeningSocket.store(-1, std::memory_order_release);
    impl.listeningSocket = -1;
    for (auto& [fd, connection] : impl.byDescriptor)
        impl.Forget(*connection);
    impl.byDescriptor.clear();
    Impl* self = &impl;
    g_tracker.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

// The C library's accept and close as libre reaches them: the listening socket's connections are
// admitted here, and an admitted connection's close gives its share back. Every other call passes on.
extern "C" int accept(int fd, sockaddr* __restrict address, socklen_t* __restrict length)
{
    if (fd >= 0 && fd == g_listeningSocket.load(std::memory_order_acquire)) {
        if (CSipTcpConnections::Impl* tracker = g_tracker.load(std::memory_order_acquire))
            return tracker->Accept(fd, address, length);
    }
    const AcceptFunction next = NextAccept();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, address, length);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    // The stack's own thread opens connections only for a requester; other threads pass untouched
    // and never touch the tracker.
    CSipTcpConnections::Impl* tracker = nullptr;
    if (address && ::pthread_equal(g_loopThread.load(std::memory_order_acquire), ::pthread_self()))
        tracker = g_tracker.load(std::memory_order_acquire);
    if (tracker && !tracker->AdmitOpened(fd, address, length, t_opener)) {
        errno = t_opener ? EMFILE : EPERM;
        return -1;
    }
    const ConnectFunction next = NextConnect();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, address, length);
}

// libre's timers as the stack starts them: on the stack's thread, its own idle timer of a SIP/TCP
// connection runs as long as the tracker's (kIdleMs) in place of libre's 900 s, so that a phone
// registered for longer keeps its silent connection, and the tracker's rules alone end connections.
extern "C" void tmr_start(struct tmr* timer, uint64_t delay, tmr_h* handler, void* argument)
{
    using StartFunction = void (*)(struct tmr*, uint64_t, tmr_h*, void*);
    static const auto next = reinterpret_cast<StartFunction>(dlsym(RTLD_NEXT, "tmr_start"));
    if (t_accepted) {
        t_accepted = false;
        if (delay == kStackAcceptMs) {
            TimerHandler none = nullptr;
            g_stackConnectionTimer.compare_exchange_strong(none, handler);
        }
    }
    if (delay == kStackIdleMs && handler && handler == g_stackConnectionTimer.load(std::memory_order_relaxed) &&
        ::pthread_equal(g_loopThread.load(std::memory_order_acquire), ::pthread_self()))
        delay = CSipTcpConnections::kIdleMs;
    if (next)
        next(timer, delay, handler, argument);
}

extern "C" int close(int fd)
{
    if (fd >= 0 && fd < CSipTcpConnections::kMaxDescriptor && g_tracked[fd].load(std::memory_order_acquire)) {
        if (CSipTcpConnections::Impl* tracker = g_tracker.load(std::memory_order_acquire))
            tracker->Closed(fd);
    }
    return CallNextClose(fd);
}
