/*
 * Runs baresip as a child process in a temporary folder and steers it over a TCP control
 * connection. Start writes the configuration, forks the agent and connects; Command then sends
 * JSON framed as netstrings, and ReadEvents collects the frames that come back into m_events,
 * which WaitForEvent searches from m_seen on. The agent's printed output and audio dumps are read
 * from files in the same folder. A second function estimates the pitch of such a dump.
 */
#include "support/baresippeer.h"

#include "platform/clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// On failure the socket is closed and fd is -1 again, so the caller can simply retry and m_control
// never names a closed descriptor.
bool ConnectControl(int& fd, const std::string& host, uint16_t port)
{
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    ::close(fd);
    fd = -1;
    return false;
}

} // namespace

BaresipPeer::~BaresipPeer()
{
    if (m_control >= 0)
        ::close(m_control);
    // Does nothing if no agent runs. Otherwise the agent is gone before m_dir, its working folder,
    // is destroyed.
    Kill(SIGKILL);
}

bool BaresipPeer::Start(const Account& account, uint16_t sipPort, int sineHz)
{
    const uint16_t controlPort = uint16_t(sipPort + 1000);
    m_address = account.address;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the agent is started.
    std::ofstream(m_dir.File("config"))
        << "poll_method epoll\n"
        << "sip_listen " << m_address << ":" << sipPort << "\n"
        << "audio_player alsa,null\naudio_alert alsa,null\n"
        << "audio_source ausine," << sineHz << "\n"
        << "ausrc_srate 48000\nausrc_channels 2\n"
        << "module_path /usr/lib/baresip/modules\n"
        << "module g711.so\nmodule g722.so\nmodule gsm.so\nmodule opus.so\nmodule ausine.so\nmodule alsa.so\n"
        << (account.recordAudio ? "module sndfile.so\n" : "")
        << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
        << "ctrl_tcp_listen " << m_address << ":" << controlPort << "\n"
        << "snd_path " << m_dir.Path() << "\n";
    std::ofstream(m_dir.File("accounts"))
        << "<sip:" << account.user << "@" << account.domain << ";transport=" << account.transport
        << ">;auth_pass=" << account.password << (account.authUser.empty() ? "" : ";auth_user=" + account.authUser)
        << ";outbound=\"sip:10.200.0.1;transport=" << account.transport << "\"" << ";regint=" << account.registerSeconds << ";audio_codecs=" << account.codecs
        << (account.autoAnswer ? ";answermode=auto" : ";answermode=manual") << "\n";
    std::ofstream(m_dir.File("contacts"));

    m_pid = ::fork();
    if (m_pid == 0) {
        const int out = ::open((m_dir.Path() + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // The child leaves through _exit, so that it does not run the test program's exit handlers
        // or flush its copied buffers.
        if (::chdir(m_dir.Path().c_str()) != 0)
            ::_exit(127);
        ::execlp("baresip", "baresip", "-f", m_dir.Path().c_str(), "-n", m_address.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The agent needs time to open its control port, and connecting is refused until then. 5000
    // tries with 2 ms between them allow for at least 10 seconds.
    for (int i = 0; i < 5000; ++i) {
        if (ConnectControl(m_control, m_address, controlPort))
            return true;
        SleepMs(2);
    }
    return false;
}

bool BaresipPeer::Command(const std::string& command, const std::string& params)
{
    // Neither text is escaped here, so both must already be fit for the inside of a JSON string.
    const std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
    // A netstring is the length in bytes, a colon, the text and a comma: "hangup" without params
    // makes 44 bytes of JSON, sent as "44:{...},".
    const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
    // MSG_NOSIGNAL turns a connection closed by the agent into a false result; a SIGPIPE would end
    // the whole test program.
    return m_control >= 0 && ::send(m_control, netstring.data(), netstring.size(), MSG_NOSIGNAL) == ssize_t(netstring.size());
}

// Makes one read and returns true if bytes came, even when they complete no event yet. A partial
// frame waits in m_buffer for the next call.
bool BaresipPeer::ReadEvents(int timeoutMs)
{
    pollfd p{m_control, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char chunk[4096];
    const ssize_t n = ::recv(m_control, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    m_buffer.append(chunk, size_t(n));
    for (;;) {
        const size_t colon = m_buffer.find(':');
        if (colon == std::string::npos)
            break;
        const size_t length = std::strtoul(m_buffer.c_str(), nullptr, 10);
        // A frame takes its digits, the colon, the text and the comma: for "5:hello," the colon is
        // at 1, so 1 + 1 + 5 + 1 = 8 bytes must have arrived.
        if (m_buffer.size() < colon + 1 + length + 1)
            break;
        m_events.push_back(m_buffer.substr(colon + 1, length));
        m_buffer.erase(0, colon + 1 + length + 1);
    }
    return true;
}

// m_seen moves past each event looked at, the match included, so a later wait finds only later
// events. Waiting for two types in the wrong order therefore misses the one that came first,
// though Events() still lists it.
bool BaresipPeer::WaitForEvent(const std::string& type, int timeoutMs)
{
    const std::string needle = "\"type\":\"" + type + "\"";
    const uint64_t end = MonotonicMicroseconds() + uint64_t(timeoutMs) * 1000;
    for (;;) {
        for (; m_seen < m_events.size(); ++m_seen) {
            if (m_events[m_seen].find(needle) != std::string::npos) {
                ++m_seen;
                return true;
            }
        }
        const uint64_t now = MonotonicMicroseconds();
        if (now >= end || m_control < 0)
            return false;
        // Rounded up, so that a remainder below one millisecond does not become a poll that
        // returns at once.
        ReadEvents(int((end - now) / 1000) + 1);
    }
}

// Blocks until the process has ended, so the signal must be one that ends it. Resetting m_pid
// makes a second call, such as the destructor's, harmless.
void BaresipPeer::Kill(int signal)
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, signal);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

bool BaresipPeer::WaitForOutput(const std::string& text, int timeoutMs) const
{
    // Reads the whole output file again every 10 ms. The text is looked for before the time is
    // checked, so a timeout of 0 still tests once.
    for (int waited = 0; Output().find(text) == std::string::npos; waited += 10) {
        if (waited >= timeoutMs)
            return false;
        SleepMs(10);
    }
    return true;
}

std::string BaresipPeer::Output() const
{
    std::ifstream file(m_dir.File("output.txt"));
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> BaresipPeer::HeardDumps() const
{
    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.find("-dec.wav") != std::string::npos)
            dumps.push_back(entry.path().string());
    }
    // Sorted by path, so the newest comes last as far as the names themselves sort by time.
    std::sort(dumps.begin(), dumps.end());
    return dumps;
}

int DominantFrequency(const std::string& wavPath)
{
    std::ifstream file(wavPath, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Expects the plain 44-byte WAV header, with the sample rate at offset 24 and the samples
    // right after it. Anything shorter counts as silent.
    if (bytes.size() < 44)
        return 0;
    uint32_t rate = 0;
    std::memcpy(&rate, bytes.data() + 24, 4);
    const size_t count = (bytes.size() - 44) / 2;
    std::vector<double> samples(count);
    for (size_t i = 0; i < count; ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + 44 + 2 * i, 2);
        samples[i] = s;
    }
    // Zero crossings of the part after the first second: a sine's frequency.
    const size_t from = std::min<size_t>(rate, count);
    size_t crossings = 0;
    double energy = 0;
    for (size_t i = from + 1; i < count; ++i) {
        energy += samples[i] * samples[i];
        if ((samples[i - 1] < 0) != (samples[i] < 0))
            ++crossings;
    }
    const size_t span = count > from + 1 ? count - from - 1 : 0;
    // A mean square below 100, an RMS under 10, is taken as silence, whose noise would otherwise
    // give a meaningless count of crossings.
    if (span == 0 || energy / double(span) < 100.0)
        return 0;
    // A sine crosses zero twice per cycle: 880 crossings in 8000 samples at 8000 Hz give 880 *
    // 8000 / 2 / 8000 = 440 Hz.
    return int(std::lround(double(crossings) * rate / 2.0 / double(span)));
}
