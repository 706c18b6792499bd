/*
 * Runs the SIP registrar and proxy on a thread of its own and shows its users and registrations to
 * the rest of the server. OpenSipDatabase is meant to come first: it empties the stores and opens
 * the user store for filling. Start then launches the thread, which writes the settings as
 * command-line arguments; StartRepro parses them and stays in libre's loop until StopRepro cancels
 * it. Both stores sit in one process-wide runtime, whose two atomic flags decide when the getters
 * hand them out. Readers of registrations get a table rebuilt from the registrar under the
 * registration lock.
 */
#include "hallisto/media/sip/repro.h"

#include "common/debugfilter.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/fixedtext.h"
#include "common/lograte.h"
#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/siplog.h"
#include "hallisto/media/sip/sipproxyserver.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/clock.h"
#include "platform/format.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// The program's slot, argv[0], and 15 options. It must match the list in BuildArguments:
// StartRepro refuses fewer, and an option past this count would not be searched.
constexpr int kArgumentCount = 16;

/** What the registrar/proxy keeps between its entry points. Its stores live for the process, so a
 * pointer handed out while it ran never dangles; the getters give null while it does not run. */
struct ReproRuntime {
    // Guards loop and stopRequested together, so that a stop request cannot fall between the two.
    std::mutex lock;
    // Not owned: it points at a local of StartRepro, and is null whenever that loop may not be
    // cancelled.
    CLibreLoop* loop = nullptr;
    bool stopRequested = false;
    // Read by the getters without the lock; true from the server's successful start until its loop
    // ends.
    std::atomic<bool> running{false};
    // The user store is filled between OpenSipDatabase and the proxy's start: the SIP port opens
    // only with every user in it, so that no REGISTER is challenged for a user not yet loaded.
    std::atomic<bool> storeOpen{false};
    CSipUserStore users;
    CSipRegistrar registrar;
};

ReproRuntime& Runtime()
{
    static ReproRuntime runtime;
    return runtime;
}

/** The value of "--name=value" among the arguments; empty when absent. */
std::string ArgumentValue(int argc, char** argv, std::string_view name)
{
    // The "=" is part of the prefix, so a longer option name cannot match. For UDPPort the prefix
    // is 10 characters, and "--UDPPort=5060" gives "5060".
    const std::string prefix = "--" + std::string(name) + "=";
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::string_view(argv[i]).substr(0, prefix.size()) == prefix)
            return argv[i] + prefix.size();
    return {};
}

/**
 * A millisecond figure from the environment variable, or `standard`: HALLISTO_TEST_SIP_TIMER_C_MS and
 * HALLISTO_TEST_SIP_LONGEST_RINGING_MS let a test see the proxy's minutes-long ringing times in seconds.
 */
uint64_t TestMilliseconds(const char* variable, uint64_t standard)
{
    const char* text = std::getenv(variable);
    // strtoull gives 0 for text that is no number, so an unset variable, "abc" and "0" all yield
    // the standard figure.
    const uint64_t value = text ? std::strtoull(text, nullptr, 10) : 0;
    return value ? value : standard;
}

std::string Cut(const std::string& text, size_t chars)
{
    return text.substr(0, std::min(text.size(), chars));
}

} // namespace

CRepro::CRepro() : m_current(std::make_unique<SipRegistrationTable>())
{
    m_current->count = 0;
}

CRepro& GetRepro()
{
    static CRepro repro;
    return repro;
}

bool CRepro::Start()
{
    {
        // Cleared before the thread exists, and not again by StartRepro: a stop requested from
        // here on still reaches the new run.
        std::lock_guard<std::mutex> lock(Runtime().lock);
        Runtime().stopRequested = false;
    }
    return CThread::Start();
}

std::vector<std::string> CRepro::BuildArguments(const CDebugFilter& filter, std::time_t startTime) const
{
    // Tried from the most detailed level down, so the most verbose one the filter passes wins.
    const char* level = filter.Passes(DEBUG_LEVEL_DETAIL, DEBUG_ID_SIP_PROXY)    ? "DEBUG"
                        : filter.Passes(DEBUG_LEVEL_INFO, DEBUG_ID_SIP_PROXY)    ? "INFO"
                        : filter.Passes(DEBUG_LEVEL_WARNING, DEBUG_ID_SIP_PROXY) ? "WARNING"
                                                                                 : "ERR";
    std::string logFolder = m_szDatabasePath + "SIP Logs/";
    std::error_code error;
    // For a folder that already exists create_directory returns false without an error; only a
    // real failure puts the log beside the database.
    if (!std::filesystem::create_directory(logFolder, error) && error)
        logFolder = m_szDatabasePath;
    std::tm local{};
    localtime_r(&startTime, &local);
    // tm counts years from 1900 and months from 0. The name goes down to the minute, so two starts
    // within one minute share it.
    const std::string logFile = FormatText("%sSIP_Log_%02d-%02d-%02d_%02d-%02d.txt", logFolder, local.tm_year + 1900,
                                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    const std::string& routeHost = m_szSipDomainName.empty() ? m_szServerIpAddress : m_szSipDomainName;
    return {m_szDatabasePath,
            "--DatabasePath=" + m_szDatabasePath,
            FormatText("--UDPPort=%d", m_usSipPort),
            FormatText("--TCPPort=%d", m_usSipPort),
            "--EnableIPv6=false",
            "--TLSPort=0",
            "--WSPort=0",
            "--WSSPort=0",
            "--DTLSPort=0",
            "--HttpPort=0",
            "--LoggingType=file",
            std::string("--LogLevel=") + level,
            "--LogFilename=" + logFile,
            FormatText("--RecordRouteUri=sip:%s:%d", routeHost, m_usSipPort),
            std::string("--DisableAuth=") + (m_bDomainAuthentication ? "false" : "true"),
            "--AllowBadReg=true"};
}

namespace {

// Both catch sites, in Thread and in StartRepro, share this one rate limit; heldBack tells how
// many messages it swallowed.
void LogReproFailure(const char* what)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("***ERROR*** SIP registrar and proxy failed and stopped: %s (%u more held back)", LoggableText8(what),
                   heldBack);
}

} // namespace

void CRepro::Thread()
{
    // Catches what StartRepro's own handlers do not cover, such as a failure while the arguments
    // are built or the log is opened.
    try {
        std::vector<std::string> arguments = BuildArguments(GetDebugFilter(), std::time(nullptr));
        // These pointers lead into the strings of arguments, which must stay alive and unchanged
        // until StartRepro returns.
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        argv.push_back(nullptr);
        StartRepro(kArgumentCount, argv.data());
    } catch (const std::exception& error) {
        LogReproFailure(error.what());
    } catch (...) {
        LogReproFailure("unknown exception");
    }
}

int CRepro::OpenSipDatabase()
{
    std::error_code error;
    const std::filesystem::path folder(m_szDatabasePath.empty() ? std::string(".") : m_szDatabasePath);
    if (!std::filesystem::is_directory(folder, error))
        return -1;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 tests only the start of the name, so a file with
        // "__db." further in is kept.
        if (name.rfind("__db.", 0) == 0 && std::filesystem::remove(entry.path(), error))
            DebugPrint("***ERROR*** Deleted SIP database backup file %s", entry.path().string());
    }
    // Users and registrations live in memory only: every start begins empty.
    ReproRuntime& runtime = Runtime();
    runtime.users.Clear();
    runtime.registrar.Clear();
    runtime.users.AddDomain(m_szServerIpAddress);
    runtime.users.AddDomain(m_szNatIpAddress);
    runtime.users.AddDomain(m_szSipDomainName);
    // Last, and with release order: a thread that gets the store from GetDataStorePtr also sees it
    // emptied and its domains set.
    runtime.storeOpen.store(true, std::memory_order_release);
    return 0;
}

void CRepro::ReadSipRegistrations()
{
    // Taken here, so the caller must not hold the registration lock: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_registrationLock);
    CSipRegistrar* database = nullptr;
    // Null while the proxy does not run; the list and the table then come out empty, with no next
    // drop.
    GetInMemoryRegistrationDatabasePtr(&database);
    int count = 0;
    m_all.clear();
    m_nextCollectSeconds = UINT64_MAX;
    if (database) {
        const uint64_t nowSeconds = MonotonicMs64() / 1000;
        std::vector<SipRegistrationView> views = database->Collect(nowSeconds, m_ucRegistrationExpirationDelay);
        m_all.reserve(views.size());
        for (const SipRegistrationView& view : views) {
            // Signed, because a contact past its expiry gives a negative figure, which is recorded
            // as 0 seconds left.
            const int64_t seconds = int64_t(view.binding.expiresAt) - int64_t(nowSeconds);
            m_all.push_back(MakeSipRegistrationRecord(view.user, view.addressOfRecord, view.binding.uri,
                                                      view.binding.registrationId, int32_t(std::max<int64_t>(seconds, 0))));
            // A contact is due to go only after the delay: one expiring at second 1000 with a
            // delay of 5 counts as 1005.
            m_nextCollectSeconds = std::min(m_nextCollectSeconds, view.binding.expiresAt + m_ucRegistrationExpirationDelay);
        }
        if (views.size() > size_t(kMaxSipRegistrations)) {
            // More than the table holds: every address of record keeps its newest contact before
            // any is cut, then the newer contacts go first.
            std::vector<bool> newest(views.size(), false);
            // Each pass takes one run of equal addresses of record and marks its highest sequence:
            // of 4, 9 and 7 the second. Contacts of one address must therefore be adjacent in
            // views, or each run would mark its own.
            for (size_t group = 0; group < views.size();) {
                size_t end = group, best = group;
                for (; end < views.size() && views[end].addressOfRecord == views[group].addressOfRecord; ++end)
                    best = views[end].binding.sequence > views[best].binding.sequence ? end : best;
                newest[best] = true;
                group = end;
            }
            std::vector<size_t> order(views.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            // With room for two, address A at sequences 9 and 7 and B at 3, the order is A9, B3,
            // A7: A7 is cut although it is newer than B3.
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return newest[a] != newest[b] ? bool(newest[a]) : views[a].binding.sequence > views[b].binding.sequence;
            });
            order.resize(size_t(kMaxSipRegistrations));
            for (size_t i : order)
                m_current->records[count++] = m_all[i];
        } else {
            std::copy(m_all.begin(), m_all.end(), m_current->records);
            count = int(m_all.size());
        }
        // Only now may this list be sorted: the selection above uses the same index for m_all and
        // views.
        std::stable_sort(m_all.begin(), m_all.end(), SipRegistrationLess);
    }
    m_current->count = int16_t(count);
    m_current->reserved = 0;
    // The records were copied in the registrar's order or newest first, so the table needs its own
    // sort.
    SortSipRegistrations(*m_current);
}

bool CRepro::AddSipUser(const std::string& user, const std::string& password, const std::string& displayName,
                        CSipUserStore* store, const std::vector<std::string>& addressUsers,
                        const std::vector<std::string>& lineUsers, const std::vector<uint32_t>& remoteAddresses,
                        const std::string& payer)
{
    // A missing store counts as success here and in UpdateSipUser, whereas EraseSipUser reports it
    // as false.
    if (!store)
        return true;
    // Adding, updating and erasing cut the name alike, so a name of 60 characters is found again
    // by its first 50.
    const std::string name = Cut(user, kUserTextChars);
    const std::string secret = Cut(password, kUserTextChars);
    const std::string fullName = Cut(displayName, kUserTextChars);
    // One entry for each name the server is reached under; with no NAT address set, a user gets at
    // most two.
    for (const std::string* domain : {&m_szServerIpAddress, &m_szNatIpAddress, &m_szSipDomainName})
        if (!domain->empty())
            store->AddUser(name, *domain, secret, fullName, addressUsers, lineUsers, remoteAddresses, payer);
    return true;
}

bool CRepro::UpdateSipUser(const std::string& user, const std::string& password, const std::string& displayName,
                           CSipUserStore* store)
{
    if (store)
        store->UpdateUser(Cut(user, kUserTextChars), Cut(password, kUserTextChars), Cut(displayName, kUserTextChars));
    return true;
}

bool CRepro::EraseSipUser(const std::string& user)
{
    CSipUserStore* store = nullptr;
    GetDataStorePtr(&store);
    if (!store)
        return false;
    const std::string name = Cut(user, kUserTextChars);
    // The store returns the domains it erased the user from. An unknown user is no failure: the
    // result is still true.
    for (const std::string& domain : store->EraseUser(name))
        DebugPrint("Erasing User %s@%s", name, domain);
    return true;
}

std::vector<uint8_t> CRepro::CopyCurrentTable()
{
    // Read as asked, so that it counts down: the SIP connection thread reads only when a
    // registration comes, goes or is due to go.
    ReadSipRegistrations();
    // ReadSipRegistrations has released the lock by now. Another thread's read may come in
    // between, and the copy is then simply of that later table.
    std::lock_guard<std::mutex> lock(m_registrationLock);
    const int count = std::clamp<int>(m_current->count, 0, kMaxSipRegistrations);
    // Only the header and the records in use are copied; the clamp above keeps the size within the
    // table.
    std::vector<uint8_t> bytes(SipRegistrationTableBytes(count));
    std::memcpy(bytes.data(), m_current.get(), bytes.size());
    return bytes;
}

int StartRepro(int argc, char** argv)
{
    if (argc < kArgumentCount || !argv)
        return -1;
    ReproRuntime& runtime = Runtime();
    const CRepro& repro = GetRepro();
    SipProxySettings settings;
    settings.port = uint16_t(std::atoi(ArgumentValue(argc, argv, "UDPPort").c_str()));
    settings.servicePorts = repro.m_servicePorts;
    settings.serverAddress = repro.m_szServerIpAddress;
    std::string route = ArgumentValue(argc, argv, "RecordRouteUri");
    settings.recordRouteUri = route.empty() ? FormatText("sip:%s:%d", settings.serverAddress, settings.port) : route;
    settings.disableAuth = ArgumentValue(argc, argv, "DisableAuth") == "true";
    settings.timerCMs = TestMilliseconds("HALLISTO_TEST_SIP_TIMER_C_MS", settings.timerCMs);
    settings.longestRingingMs = TestMilliseconds("HALLISTO_TEST_SIP_LONGEST_RINGING_MS", settings.longestRingingMs);

    CSipLog log;
    CSipLog::Level level = CSipLog::LEVEL_ERR;
    CSipLog::ParseLevel(ArgumentValue(argc, argv, "LogLevel"), level);
    log.Open(ArgumentValue(argc, argv, "LogFilename"), level);
    if (settings.disableAuth)
        log.Write(CSipLog::LEVEL_WARNING, "Authentication is disabled: any user of a served domain may register");

    CLibreLoop loop;
    if (!loop.Open()) {
        log.Write(CSipLog::LEVEL_ERR, "Unable to start the SIP library");
        return -1;
    }
    // Declared after the log and the loop it works with, so it is destroyed before either of them.
    CSipProxyServer server(settings, runtime.users, runtime.registrar, log);
    int result = -1;
    bool stop;
    {
        // Publishing the loop and reading the request under one lock leaves no gap: an earlier
        // StopRepro is seen in stop, a later one finds the loop to cancel.
        std::lock_guard<std::mutex> lock(runtime.lock);
        runtime.loop = &loop;
        stop = runtime.stopRequested;
    }
    // The last catch of the thread: the registrar and proxy stop as on a stop request, and the SIP
    // connection thread sees them gone.
    try {
        if (!stop && server.Start()) {
            runtime.running.store(true, std::memory_order_release);
            loop.Run();
            // Reached only when the loop returns normally; a refused start, an early stop or an
            // exception leaves -1.
            result = 0;
        }
    } catch (const std::exception& error) {
        LogReproFailure(error.what());
    } catch (...) {
        LogReproFailure("unknown exception");
    }
    runtime.running.store(false, std::memory_order_release);
    {
        // StopRepro calls Cancel while holding this lock, so once the pointer is null it can no
        // longer touch the loop that is closed below.
        std::lock_guard<std::mutex> lock(runtime.lock);
        runtime.loop = nullptr;
    }
    server.Close();
    loop.Close();
    // The user store is withdrawn before it is emptied, so a caller asking from here on gets null
    // instead of a store being cleared.
    runtime.storeOpen.store(false, std::memory_order_release);
    runtime.registrar.Clear();
    runtime.users.Clear();
    log.Write(CSipLog::LEVEL_INFO, "Stopped");
    return result;
}

void StopRepro()
{
    ReproRuntime& runtime = Runtime();
    std::lock_guard<std::mutex> lock(runtime.lock);
    // Stays set until the next CRepro::Start, so a StartRepro that has not yet published its loop
    // ends without starting the server.
    runtime.stopRequested = true;
    runtime.storeOpen.store(false, std::memory_order_release);
    if (runtime.loop)
        runtime.loop->Cancel();
}

void CleanUpRepro()
{
    CLibreLoop::CloseLibrary();
}

void SetRegistrationWake(CSipRegistrar::ChangeWake wake, void* context)
{
    Runtime().registrar.SetChangeWake(wake, context);
}

void GetInMemoryRegistrationDatabasePtr(CSipRegistrar** database)
{
    // The acquire pairs with the release in StartRepro: whoever sees running also sees what the
    // server's start set up.
    if (database)
        *database = Runtime().running.load(std::memory_order_acquire) ? &Runtime().registrar : nullptr;
}

CSipRegistrar& GetLineSocketTable()
{
    return Runtime().registrar;
}

void GetDataStorePtr(CSipUserStore** store)
{
    // Either flag is enough: storeOpen covers the filling before the start, and running keeps the
    // store available after StopRepro until the loop has ended.
    if (store)
        *store = Runtime().running.load(std::memory_order_acquire) || Runtime().storeOpen.load(std::memory_order_acquire)
                     ? &Runtime().users
                     : nullptr;
}
