// The process's SIP line tables: hook states written by other threads while the telephone-interface
// thread reports them are never lost (run under ThreadSanitizer too).

#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"
#include "hallisto/trunking/telephoneinterfacelines.h"
#include "support/clientsessionserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Runs four writer threads against a reporting loop and checks that the last state written to each
// line is also the last one reported. Lines are split among the writers by stride, so each line
// has one writer and its final state is predictable. The main thread reports until the writers
// finish, joins them, then reports once more before comparing.
constexpr int kLines = 40;
// Lies outside 0 to kLines - 1, so the four-wire client never collides with a line's client.
constexpr int kFourWire = 99;
constexpr int kWriters = 4;

TEST(TelephoneInterfaceLines, StatesWrittenDuringReportsAreReportedLater)
{
    auto configuration = std::make_unique<CConfigurationData>();
    SetConfigurationData(configuration.get());
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        AddTestClient(*configuration, {kFourWire, 19, u"Four-wire", u"fw", u"pw"});
        for (int line = 0; line < kLines; ++line) {
            AddTestClient(*configuration, {line, kSipTelephoneInterfaceType, u"Line", u"line", u"pw"});
            configuration->SetAssociatedFourWire(TestLabelId(line), int16_t(TestLabelId(kFourWire)));
        }
    }
    {
        CKelvoTelephoneInterfaceConnectionHandler link(0); // clears the tables; unregistered, it sends nothing
        TelephoneInterfaceLines& lines = GetTelephoneInterfaceLines();
        std::atomic<int> running{kWriters};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int round = 0; round < 300; ++round)
                    for (int line = w; line < kLines; line += kWriters)
                        CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus(line, uint8_t((round + line) % 3));
                running.fetch_sub(1);
            });
        while (running.load() > 0)
            link.CheckPortStatusUpdate();
        for (std::thread& writer : writers)
            writer.join();
        // Picks up states written after the loop's last report; with the writers joined, nothing
        // can change during this one.
        link.CheckPortStatusUpdate();
        for (int line = 0; line < kLines; ++line) {
            EXPECT_EQ(lines.GetState(line), (299 + line) % 3) << line;
            EXPECT_EQ(lines.GetReportedState(line), lines.GetState(line)) << "line " << line << " lost its last change";
        }
        EXPECT_FALSE(lines.TakeChanged());
    }
    // Clears the global pointer before the configuration it refers to is destroyed at the end of
    // the test.
    SetConfigurationData(nullptr);
}

} // namespace
