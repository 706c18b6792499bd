// Server CPU per browser participant. The server runs in a child process of its own (in-process
// server on the web fixture, so that ICE may use the test network's address); this program plays
// the browsers: GStreamer webrtcbin peers that log in as web control panels through REST, signal
// over the server's WebSocket and talk to and listen to one party line with a square-wave tone.
// For N = 1, 10 and 50 participants it reports the server's utime + stime from /proc over the
// measured seconds, and the same for the same browsers in a room of Debian's janus (AudioBridge)
// started beside it as the anchor, where janus is installed. Then one browser talks to another and the delay of 40 tone bursts from the
// talker's microphone to the listener's received audio is timed (median, p95).
// Run it in the test namespace: scripts/netns-run.sh build/bin/bench_webrtcparticipants
// (--seconds N for a shorter measure, --participants N for one round, --clicks for the delays alone,
// --no-clicks without them, --anchor-only for janus's rounds alone, --janus-log FILE for janus's verbose log,
// --no-gain-control without the participants' automatic gain control).

#include "hallisto/config/configurationdatafile.h"
#include "hallisto/media/webrtc/conductor.h"
#include "platform/clock.h"
#include "support/audiosignal.h"
#include "support/clientsessionserver.h"
#include "support/inprocessserver.h"
#include "support/processcpu.h"
#include "support/tempdir.h"
#include "support/webclient.h"
#include "support/webrtcbrowser.h"
#include "support/websocketclient.h"
#include "support/webtestserver.h"

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace webfixture;

constexpr int kRounds[] = {1, 10, 50};
constexpr int kFirstClient = webfixture::kClientCount; // after the fixture's own clients
constexpr int kParticipantClients = 63;    // every round has clients of its own, and the click pair
constexpr uint16_t kWsPort = 81;
constexpr int kListenerJitterMs = 40;
/** The mix rate of the server and of janus's room (--mix-rate; janus's room takes Opus's rates only). */
int g_mixRate = 48000;
/** Whether the participants' clients run automatic gain control (--no-gain-control: janus's room runs none). */
bool g_gainControl = true;

std::string LoginName(int client)
{
    return "b" + std::to_string(client);
}

/** The child: the server on the fixture with the participants' clients, until its pipe closes. */
[[noreturn]] void RunServer(int readyPipe, int stopPipe)
{
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    SetIceLocalAddresses({"10.200.0.1"});
    {
        InProcessServer server;
        WebFixtureOptions options;
        options.configure = [](CConfigurationDataFile& c) {
            c.GetSystemOptions().iceServerHostName.Set("");
            c.GetSystemOptions().audioMixSampleRate = uint16_t(g_mixRate);
            for (int client = kFirstClient; client < kFirstClient + kParticipantClients; ++client) {
                const std::string name = LoginName(client);
                AddTestClient(c, {client, 10, std::u16string(name.begin(), name.end()),
                                  std::u16string(name.begin(), name.end()), u"pw"});
                c.SetConnectionTimeout(client, 60000);
                c.SetAudioAgcEnable(client, g_gainControl);
            }
        };
        WriteWebFixtureFolder(server.Folder(), options);
        server.Start();
        const bool running = server.WaitUntilRunning() && WaitUntil([] {
            return RunCommand("ss -ltn | grep -q ':" + std::to_string(kWsPort) + " '").exitCode == 0;
        });
        const char ready = running ? 'y' : 'n';
        (void)::write(readyPipe, &ready, 1);
        char byte;
        while (::read(stopPipe, &byte, 1) > 0) {
        }
        server.Stop();
    }
    ::_exit(0);
}

/** One browser: its login, signalling socket, peer and the thread that reads the socket. */
class Participant {
public:
    Participant(int client, double toneHz) : m_client(client), m_browser(toneHz) {}
    ~Participant()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        m_socket.Close();
    }

    bool Join()
    {
        WebClient web(kHttpPort);
        m_token = PostLogin(web, LoginName(m_client), "pw", "PLQ").token;
        if (m_token.empty() || !m_socket.Open(kWsPort, ServerTestAddress(), "/x?Authorization=" + m_token))
            return false;
        m_reader = std::thread([this] {
            std::string text;
            while (!m_stop)
                if (m_socket.Receive(text, 50))
                    m_browser.Receive(text);
        });
        return m_browser.Start([this](const std::string& text) { m_socket.Send(text); });
    }
    void Logout()
    {
        WebClient web(kHttpPort);
        web.Request("DELETE", "/api/v1/authentication", {{"Authorization", m_token}});
    }
    int Label() const { return TestLabelId(m_client); }
    const std::string& Token() const { return m_token; }
    WebrtcTestBrowser& Browser() { return m_browser; }

private:
    int m_client;
    WebrtcTestBrowser m_browser;
    WebSocketClient m_socket;
    std::string m_token;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

/** Requests of the built-in administrator; its session stays while requests keep coming. */
class Administrator {
public:
    /** True when the request was carried out; a refusal is reported. */
    bool Put(const std::string& path)
    {
        if (m_token.empty() || MonotonicMs64() - m_last > 2000)
            m_token = PostLogin(m_web, "admin", "").token;
        m_last = MonotonicMs64();
        const HttpAnswer answer = m_web.Request("PUT", path, {{"Authorization", m_token}});
        if (answer.status != 204)
            std::fprintf(stderr, "PUT %s: %d %s\n", path.c_str(), answer.status, answer.body.c_str());
        return answer.status == 204;
    }

private:
    WebClient m_web{kHttpPort};
    std::string m_token;
    uint64_t m_last = 0;
};

struct RoundFigures {
    double loadAtStart = 0;
    int connected = 0;
    int hearing = 0;
    int refused = 0;
    double userPercent = 0;
    double systemPercent = 0;
};

/** Until every browser's ICE is connected, the bound at most. */
template <typename Browsers>
void WaitAllConnected(Browsers& browsers, uint32_t boundMs)
{
    WaitUntil([&] {
        for (auto& browser : browsers)
            if (!browser->Browser().IsConnected())
                return false;
        return true;
    }, boundMs);
}

/**
 * Every browser connected, so that both sides are measured with all N: one whose ICE has not
 * connected within 30 s leaves (`leave`) and a fresh one joins in its place (`make`), four times at most.
 */
template <typename Browsers, typename Make, typename Leave>
void ConnectAll(Browsers& browsers, const Make& make, const Leave& leave)
{
    constexpr int kRetries = 4;
    WaitAllConnected(browsers, 30000);
    for (int retry = 0; retry < kRetries; ++retry) {
        bool replaced = false;
        for (size_t i = 0; i < browsers.size(); ++i) {
            if (browsers[i]->Browser().IsConnected())
                continue;
            std::fprintf(stderr, "participant %zu did not connect: a fresh one joins\n", i);
            leave(*browsers[i]);
            browsers[i] = make(i);
            replaced = true;
        }
        if (!replaced)
            return;
        WaitAllConnected(browsers, 30000);
    }
}

/** The process's CPU over the seconds, and how many browsers heard the others all along. */
template <typename Browsers>
void MeasureWindow(pid_t process, int seconds, Browsers& browsers, RoundFigures& figures)
{
    std::vector<size_t> samples;
    for (auto& browser : browsers)
        samples.push_back(browser->Browser().ReceivedSamples());
    double load[3] = {};
    if (::getloadavg(load, 3) == 3)
        figures.loadAtStart = load[0];
    // For a profiler to attach to the process for the measured window.
    std::fprintf(stderr, "measuring process %d for %d s\n", int(process), seconds);
    const CpuTicks before = ProcessCpu(process);
    SleepMs(uint32_t(seconds) * 1000);
    const CpuTicks after = ProcessCpu(process);
    for (size_t i = 0; i < browsers.size(); ++i)
        figures.hearing += browsers[i]->Browser().ReceivedSamples() > samples[i] + size_t(seconds) * 24000 &&
                                   Rms(browsers[i]->Browser().ReceivedAudio(500)) > 100.0
                               ? 1
                               : 0;
    const double ticks = double(sysconf(_SC_CLK_TCK)) * seconds;
    figures.userPercent = 100.0 * double(after.user - before.user) / ticks;
    figures.systemPercent = 100.0 * double(after.system - before.system) / ticks;
}

RoundFigures RunRound(pid_t server, int participants, int firstClient, int seconds)
{
    RoundFigures figures;
    const auto make = [firstClient](size_t i) {
        auto browser = std::make_unique<Participant>(firstClient + int(i), 300.0 + 20.0 * double(i));
        if (!browser->Join())
            std::fprintf(stderr, "participant %zu did not join\n", i);
        return browser;
    };
    std::vector<std::unique_ptr<Participant>> browsers;
    for (int i = 0; i < participants; ++i)
        browsers.push_back(make(size_t(i)));
    // The panels' pages poll; here a poll every 10 s keeps the sessions, a negligible load.
    std::atomic<bool> stopPolls{false};
    std::thread polls([&] {
        WebClient web(kHttpPort);
        while (!stopPolls) {
            for (auto& browser : browsers)
                web.Request("GET", "/api/v1/status/system", {{"Authorization", browser->Token()}});
            for (int i = 0; i < 100 && !stopPolls; ++i)
                SleepMs(100);
        }
    });
    ConnectAll(browsers, make, [](Participant& browser) { browser.Logout(); });
    Administrator admin;
    for (auto& browser : browsers) {
        figures.connected += browser->Browser().IsConnected() ? 1 : 0;
        for (const char* key : {"talk_on", "listen_on"})
            figures.refused += admin.Put("/api/v1/action/selector/" + std::to_string(browser->Label()) + "?" + key + "=" +
                      std::to_string(kPartyLine)) ? 0 : 1;
    }
    SleepMs(3000);
    MeasureWindow(server, seconds, browsers, figures);
    stopPolls = true;
    polls.join();
    for (auto& browser : browsers)
        browser->Logout();
    browsers.clear();
    SleepMs(2000);
    return figures;
}

/**
 * The side-by-side anchor: Debian's janus with its AudioBridge plugin alone, one room mixing at the
 * server's rate, reached over its HTTP API on 10.200.0.1:8088 and gathering ICE on veth0 only.
 */
class JanusGateway {
public:
    static constexpr uint16_t kHttpPort = 8088;
    static constexpr int kRoom = 1234;

    ~JanusGateway()
    {
        if (m_pid > 0) {
            // Janus may take minutes over its shutdown: five seconds, then it is killed.
            ::kill(m_pid, SIGTERM);
            int status = 0;
            if (!WaitUntil([this, &status] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5000)) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
    }
    /** False when janus is missing or its API does not answer. */
    bool Start(int mixRate, const std::string& logFile)
    {
        const std::string lib = "/usr/lib/x86_64-linux-gnu/janus";
        if (::access("/usr/bin/janus", X_OK) != 0 || ::access((lib + "/plugins/libjanus_audiobridge.so").c_str(), R_OK) != 0)
            return false;
        // Folders with the one plugin and the one transport, so that nothing else loads.
        for (const char* folder : {"plugins", "transports", "events", "loggers"})
            RunCommand("mkdir -p '" + m_folder.File(folder) + "'");
        RunCommand("ln -s " + lib + "/plugins/libjanus_audiobridge.so '" + m_folder.File("plugins") + "/'");
        RunCommand("ln -s " + lib + "/transports/libjanus_http.so '" + m_folder.File("transports") + "/'");
        WriteWholeFile(m_folder.File("janus.jcfg"),
                       "general: {\n configs_folder = \"" + m_folder.Path() + "\"\n plugins_folder = \"" +
                           m_folder.File("plugins") + "\"\n transports_folder = \"" + m_folder.File("transports") +
                           "\"\n events_folder = \"" + m_folder.File("events") + "\"\n loggers_folder = \"" +
                           m_folder.File("loggers") + "\"\n debug_level = " + (logFile.empty() ? "2" : "5") + "\n session_timeout = 300\n}\n"
                           "nat: {\n ice_enforce_list = \"10.200.0.1\"\n}\n");
        WriteWholeFile(m_folder.File("janus.transport.http.jcfg"),
                       "general: {\n base_path = \"/janus\"\n http = true\n port = " + std::to_string(kHttpPort) +
                           "\n https = false\n}\nadmin: {\n admin_http = false\n}\n");
        WriteWholeFile(m_folder.File("janus.plugin.audiobridge.jcfg"),
                       "general: {\n}\nroom-" + std::to_string(kRoom) + ": {\n description = \"bench\"\n sampling_rate = " +
                           std::to_string(mixRate) + "\n}\n");
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = logFile.empty() ? ::open("/dev/null", O_WRONLY)
                                            : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string config = m_folder.File("janus.jcfg");
            ::execl("/usr/bin/janus", "janus", "-C", config.c_str(), "-F", m_folder.Path().c_str(), "-o", "-i", "10.200.0.1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return m_pid > 0 && WaitUntil([] {
            WebClient web(kHttpPort);
            return web.Request("GET", "/janus/info", {}, {}, 1000).status == 200;
        }, 20000);
    }
    pid_t Pid() const { return m_pid; }

private:
    TempDir m_folder;
    pid_t m_pid = -1;
};

std::string JanusUrl(const std::string& path)
{
    return "http://10.200.0.1:" + std::to_string(JanusGateway::kHttpPort) + path;
}

/** A JSON text of janus's API; null when it cannot be read. */
Json::Value ReadJanus(const std::string& text)
{
    Json::Value json;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors))
        return Json::Value();
    return json;
}

/** The same browser as a participant of janus's room: a session, the plugin's handle, a long poll. */
class JanusParticipant {
public:
    explicit JanusParticipant(double toneHz) : m_browser(toneHz) {}
    ~JanusParticipant()
    {
        m_stop = true;
        if (m_poller.joinable())
            m_poller.join();
    }

    bool Join()
    {
        Json::Value create(Json::objectValue);
        create["janus"] = "create";
        m_session = Call("/janus", create)["data"]["id"].asUInt64();
        Json::Value attach(Json::objectValue);
        attach["janus"] = "attach";
        attach["plugin"] = "janus.plugin.audiobridge";
        m_handle = Call("/janus/" + std::to_string(m_session), attach)["data"]["id"].asUInt64();
        if (!m_session || !m_handle)
            return false;
        m_poller = std::thread([this] { Poll(); });
        return m_browser.Start([this](const std::string& text) { Signal(text); });
    }
    WebrtcTestBrowser& Browser() { return m_browser; }
    /** Ends the session: janus drops the handle and its place in the room (it would otherwise stay until the session's timeout). */
    void Leave()
    {
        if (!m_session || m_left.exchange(true))
            return;
        Json::Value destroy(Json::objectValue);
        destroy["janus"] = "destroy";
        Call("/janus/" + std::to_string(m_session), destroy);
    }

private:
    /** One request of janus's API; janus answers in chunks, which curl reads. */
    Json::Value Call(const std::string& path, Json::Value request)
    {
        request["transaction"] = std::to_string(++m_transaction);
        std::lock_guard lock(m_lock);
        WriteWholeFile(m_body.File("request.json"), Json::FastWriter().write(request));
        return ReadJanus(RunCommand("curl -s --max-time 10 -H 'Content-Type: application/json' --data-binary @" +
                                    m_body.File("request.json") + " " + JanusUrl(path))
                             .output);
    }
    /** A text of the page: the offer goes with the room's join request, candidates trickle. */
    void Signal(const std::string& text)
    {
        const Json::Value json = ReadJanus(text);
        Json::Value request(Json::objectValue);
        if (json["type"].asString() == "offer") {
            request["janus"] = "message";
            request["body"]["request"] = "join";
            request["body"]["room"] = JanusGateway::kRoom;
            request["jsep"] = json;
        } else if (json.isMember("candidate")) {
            request["janus"] = "trickle";
            request["candidate"] = json;
        } else {
            return;
        }
        Call("/janus/" + std::to_string(m_session) + "/" + std::to_string(m_handle), request);
    }
    /** Janus's events; the answer goes to the page. */
    void Poll()
    {
        const std::string url = JanusUrl("/janus/" + std::to_string(m_session) + "?maxev=1");
        // Until the answer (the session outlives the run: its timeout is set long).
        while (!m_stop) {
            const Json::Value event = ReadJanus(RunCommand("curl -s --max-time 40 " + url).output);
            if (event.isObject() && event["jsep"].isObject()) {
                m_browser.Receive(Json::FastWriter().write(event["jsep"]));
                // Janus's candidates come inside its answer; the test browser takes them as texts.
                const std::string sdp = event["jsep"]["sdp"].asString();
                for (size_t at = sdp.find("a=candidate:"); at != std::string::npos; at = sdp.find("a=candidate:", at + 1)) {
                    Json::Value candidate(Json::objectValue);
                    candidate["candidate"] = sdp.substr(at + 2, sdp.find_first_of("\r\n", at) - at - 2);
                    candidate["sdpMLineIndex"] = 0;
                    m_browser.Receive(Json::FastWriter().write(candidate));
                }
                return;
            }
        }
    }
    WebrtcTestBrowser m_browser;
    std::mutex m_lock;
    TempDir m_body;
    std::atomic<uint64_t> m_transaction{0};
    uint64_t m_session = 0;
    uint64_t m_handle = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_left{false};
    std::thread m_poller;
};

/** The anchor's figures for the same browsers in janus's room. */
RoundFigures RunJanusRound(pid_t janus, int participants, int seconds)
{
    RoundFigures figures;
    const auto make = [](size_t i) {
        auto browser = std::make_unique<JanusParticipant>(300.0 + 20.0 * double(i));
        if (!browser->Join())
            std::fprintf(stderr, "janus participant %zu did not join\n", i);
        return browser;
    };
    std::vector<std::unique_ptr<JanusParticipant>> browsers;
    for (int i = 0; i < participants; ++i)
        browsers.push_back(make(size_t(i)));
    ConnectAll(browsers, make, [](JanusParticipant& browser) { browser.Leave(); });
    for (auto& browser : browsers)
        figures.connected += browser->Browser().IsConnected() ? 1 : 0;
    SleepMs(3000);
    MeasureWindow(janus, seconds, browsers, figures);
    for (auto& browser : browsers)
        browser->Leave();
    browsers.clear();
    SleepMs(2000);
    return figures;
}

/** The delays of tone bursts from one browser to another that it talks to, in ms; -1 for a burst not heard. */
std::vector<double> MeasureClicks(int firstClient, int clicks)
{
    Participant talker(firstClient, 1000.0);
    Participant listener(firstClient + 1, 1000.0);
    // A browser's adaptive jitter buffer holds some tens of ms, not webrtcbin's 200 ms default.
    listener.Browser().SetReceiveLatencyMs(kListenerJitterMs);
    if (!talker.Join() || !listener.Join() || !talker.Browser().WaitConnected(30000) ||
        !listener.Browser().WaitConnected(30000))
        return {};
    talker.Browser().SetToneVolume(0);
    listener.Browser().SetToneVolume(0);
    Administrator admin;
    admin.Put("/api/v1/action/selector/" + std::to_string(talker.Label()) + "?talk_on=" +
              std::to_string(listener.Label()));
    SleepMs(2000);
    std::vector<double> delays;
    for (int click = 0; click < clicks; ++click) {
        // Keep the sessions: a page polls.
        for (Participant* p : {&talker, &listener}) {
            WebClient web(kHttpPort);
            web.Request("GET", "/api/v1/status/system", {{"Authorization", p->Token()}});
        }
        size_t scanned = listener.Browser().ReceivedSamples();
        const auto start = std::chrono::steady_clock::now();
        talker.Browser().SetToneVolume(0.5);
        double delay = -1;
        while (delay < 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
            const size_t count = listener.Browser().ReceivedSamples();
            if (count > scanned) {
                const int ms = int((count - scanned) / 48) + 1;
                for (int16_t sample : listener.Browser().ReceivedAudio(ms))
                    if (std::abs(int(sample)) > 3000) {
                        delay = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                        break;
                    }
                scanned = count;
            }
            SleepMs(1);
        }
        SleepMs(100);
        talker.Browser().SetToneVolume(0);
        SleepMs(500);
        delays.push_back(delay);
    }
    talker.Logout();
    listener.Logout();
    return delays;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 30;
    bool clicksOnly = false;
    bool noClicks = false;
    std::string janusLog;
    bool anchorOnly = false;
    std::vector<int> rounds(std::begin(kRounds), std::end(kRounds));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--participants") == 0 && i + 1 < argc)
            rounds = {std::clamp(std::atoi(argv[i + 1]), 1, kParticipantClients - 2)};
        clicksOnly = clicksOnly || std::strcmp(argv[i], "--clicks") == 0;
        noClicks = noClicks || std::strcmp(argv[i], "--no-clicks") == 0;
        anchorOnly = anchorOnly || std::strcmp(argv[i], "--anchor-only") == 0;
        if (std::strcmp(argv[i], "--janus-log") == 0 && i + 1 < argc)
            janusLog = argv[i + 1];
        if (std::strcmp(argv[i], "--mix-rate") == 0 && i + 1 < argc)
            g_mixRate = std::atoi(argv[i + 1]);
        g_gainControl = g_gainControl && std::strcmp(argv[i], "--no-gain-control") != 0;
    }

    // The ICE agents send between the namespace's two addresses over the veth pair, not loopback:
    // its ends must take packets (and ARP) from an address of their own, or only ICE-TCP connects.
    RunCommand("sysctl -qw net.ipv4.conf.veth0.accept_local=1 net.ipv4.conf.veth1.accept_local=1");
    // The child is made before this process starts any thread or media library.
    int ready[2];
    int stop[2];
    // Not inherited by janus: the server stops when this process closes its end of `stop`.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
        return 1;
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ready[0]);
        ::close(stop[1]);
        RunServer(ready[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char answer = 'n';
    if (::read(ready[0], &answer, 1) != 1 || answer != 'y') {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    SetIceLocalAddresses({"10.200.0.2"});
    JanusGateway janus;
    const bool anchor = !clicksOnly && janus.Start(g_mixRate, janusLog);
    if (!clicksOnly && !anchor)
        std::fprintf(stderr, "janus is not installed or did not start: no anchor\n");

    if (!clicksOnly)
        std::printf("%-10s %-12s %-10s %-8s %-12s %-12s %-16s %s\n", "process", "participants", "connected", "hearing",
                    "CPU %", "user/system", "per connected %", "load average at start");
    // Per connected participant: a browser whose ICE failed costs its peer next to nothing.
    const auto print = [](const char* process, int participants, const RoundFigures& f) {
        const double total = f.userPercent + f.systemPercent;
        std::printf("%-10s %-12d %-10d %-8d %-12.1f %5.1f/%-6.1f %-16.2f %.1f\n", process, participants, f.connected,
                    f.hearing, total, f.userPercent, f.systemPercent, total / std::max(f.connected, 1), f.loadAtStart);
        std::fflush(stdout);
    };
    int firstClient = kFirstClient;
    for (int participants : rounds) {
        if (clicksOnly)
            break;
        if (!anchorOnly) {
            const RoundFigures f = RunRound(server, participants, firstClient, seconds);
            firstClient += participants;
            if (f.refused)
                std::fprintf(stderr, "%d selector actions refused\n", f.refused);
            print("hallisto", participants, f);
        }
        if (anchor)
            print("janus", participants, RunJanusRound(janus.Pid(), participants, seconds));
    }
    if (!clicksOnly) {
        double load[3] = {};
        if (::getloadavg(load, 3) == 3)
            std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    }
    std::vector<double> delays = noClicks ? std::vector<double>() : MeasureClicks(firstClient, 40);
    std::vector<double> heard;
    for (double delay : delays)
        if (delay >= 0)
            heard.push_back(delay);
    std::sort(heard.begin(), heard.end());
    if (noClicks) {
    } else if (heard.empty()) {
        std::printf("mouth-to-ear: no click heard\n");
    } else {
        std::printf("mouth-to-ear, browser to browser through the server: median %.0f ms, p95 %.0f ms (%zu of %zu clicks "
                    "heard; listener's jitter buffer %d ms)\n",
                    heard[heard.size() / 2], heard[std::min(heard.size() - 1, heard.size() * 95 / 100)], heard.size(),
                    delays.size(), kListenerJitterMs);
    }
    ::close(stop[1]);
    int status = 0;
    ::waitpid(server, &status, 0);
    return 0;
}
