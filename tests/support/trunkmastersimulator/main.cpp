// A trunk master for tests: one reliable-UDP link with the trunk master's services (connect 239,
// accept 254) to the server under test, driven over standard input and reporting on standard
// output, one line each:
//   in:  "SEND <id> <hex payload>"        queue a message ("SEND 25 0018")
//        "QUIT"
//   out: "READY <port>", "LINK UP", "LINK DOWN", "RECV <id> <hex payload>"
// Going silent and dying are the controller's signals (SIGSTOP, SIGKILL).
// Usage: trunkmastersimulator <own UDP port> <server address a.b.c.d> <server UDP port> [clock factor]
//        [connect service accept service]
// The services default to the trunk master's; 192 193 make the simulator a master controller that
// the server uses as a telephone interface.
// The link's timers run on a clock as fast as the server's, so that both sides keep the same pace.

#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp.h"
#include "libraries/rudp/rudp_task.h"
#include "support/fastclock.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_outputLock;

void Report(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

class SimulatorLink : public RUDP<3> {
public:
    ~SimulatorLink() override { Destroy_Link(); }

    void Queue(std::vector<uint8_t> message)
    {
        Executive_Lock lock;
        m_queue.push_back(std::move(message));
    }

protected:
    void OnLinkUp() override { Report("LINK UP"); }
    void OnLinkDown() override
    {
        m_queue.clear();
        Report("LINK DOWN");
    }
    void OnReceive() override
    {
        while (RUDP_Buffer* buffer = Receive()) {
            const uint32_t length = buffer->Get_Payload_Length();
            if (length >= 1)
                Report("RECV " + std::to_string(buffer->Payload()[0]) + " " + Hex(buffer->Payload() + 1, length - 1));
            Release_Rx_Buffer(buffer);
        }
    }
    void ProcessState() override {}
    void ProcessStateless() override
    {
        if (m_queue.empty() || !Is_Link_Up())
            return;
        RUDP_Buffer* buffer = Get_Tx_Buffer();
        if (buffer == nullptr)
            return;
        buffer->Append_Payload(m_queue.front().data(), uint32_t(m_queue.front().size()));
        m_queue.pop_front();
        Transmit(buffer);
    }

private:
    std::deque<std::vector<uint8_t>> m_queue; // under the library lock
};

std::vector<uint8_t> FromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(uint8_t(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: %s <own port> <server address> <server port> [clock factor [connect accept]]\n", argv[0]);
        return 2;
    }
    FastClock clock(argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 1);
    const uint16_t ownPort = uint16_t(std::atoi(argv[1]));
    Net_Address server;
    inet_pton(AF_INET, argv[2], &server.ip_addr);
    server.port = htons(uint16_t(std::atoi(argv[3])));
    if (!start_rudp_task(ownPort)) {
        std::fprintf(stderr, "cannot start the link task\n");
        return 1;
    }
    auto* link = new SimulatorLink();
    const uint32_t connectService = argc == 7 ? uint32_t(std::atoi(argv[5])) : 239;
    const uint32_t acceptService = argc == 7 ? uint32_t(std::atoi(argv[6])) : 254;
    if (!link->Create_Link(server, connectService, acceptService)) {
        std::fprintf(stderr, "cannot create the link\n");
        return 1;
    }
    Report("READY " + std::to_string(rudp_task_port()));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "QUIT")
            break;
        if (line.rfind("SEND ", 0) == 0) {
            const size_t space = line.find(' ', 5);
            std::vector<uint8_t> message{uint8_t(std::atoi(line.substr(5, space - 5).c_str()))};
            if (space != std::string::npos) {
                const std::vector<uint8_t> payload = FromHex(line.substr(space + 1));
                message.insert(message.end(), payload.begin(), payload.end());
            }
            link->Queue(std::move(message));
            notify(0);
        }
    }
    delete link;
    stop_rudp_task();
    return 0;
}
