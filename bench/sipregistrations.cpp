// The SIP connection thread's poll at 1000 registrations: collect the registrar's contacts,
// build and sort the table, and merge it with the previous poll's (one contact changed); and the
// reconcile of 1000 changes against 1000 SIP softphone labels, as after a restart of the SIP side.
// The poll runs once a second; the figures are shares of that second.

#include "common/deferreddebuglines.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/media/sip/sipconnectionthread.h"
#include "hallisto/media/sip/siplinefactory.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "platform/text.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Times two pieces of SIP registration work with Google Benchmark, each set up outside its timed
// loop. The poll benchmark fills a registrar twice with slightly different contacts, reads a table
// after each fill and times the second reading plus the merge against the first. The reconcile
// benchmark skips the registrar: it builds records by hand, along with a configuration whose login
// names match them, and passes them straight to the connection thread object. Both rely on the
// same user names, "user-0" to "user-999".
constexpr int kRegistrations = 1000;
// A fixed clock, given to Register and Collect alike, so the bindings do not age however many
// iterations run.
constexpr uint64_t kNow = 1000;

// Registers every user in two steps under one call ID, numbered 1 without a contact and 2 with it.
// The generation is part of the call ID, so a second fill comes as new calls.
void Fill(CSipRegistrar& registrar, int generation)
{
    for (int i = 0; i < kRegistrations; ++i) {
        const std::string user = "user-" + std::to_string(i);
        // Only user 0 depends on the generation: port 5060 in generation 0, 5061 in generation 1.
        const int port = 5060 + (i == 0 ? generation : 0);
        registrar.Register(user + "@10.200.0.1", "call-" + std::to_string(i) + "-" + std::to_string(generation),
                           1, true, {}, kNow);
        registrar.Register(user + "@10.200.0.1", "call-" + std::to_string(i) + "-" + std::to_string(generation), 2,
                           false, {{"sip:" + user + "@10.200.1." + std::to_string(i % 250) + ":" + std::to_string(port), 3600, 0}},
                           kNow);
    }
}

void ReadTable(CSipRegistrar& registrar, SipRegistrationTable& table)
{
    int count = 0;
    for (const SipRegistrationView& view : registrar.Collect(kNow, 5)) {
        // The records array is fixed, so contacts beyond its capacity are left out.
        if (count == kMaxSipRegistrations)
            break;
        const size_t at = view.addressOfRecord.find('@');
        table.records[count++] = MakeSipRegistrationRecord(view.addressOfRecord.substr(0, at), view.addressOfRecord,
                                                           view.binding.uri, view.binding.registrationId,
                                                           int32_t(view.binding.expiresAt - kNow));
    }
    // Set before sorting, since the sort is handed only the table. A reused table may hold older
    // records past this count.
    table.count = int16_t(count);
    SortSipRegistrations(table);
}

void BM_PollAt1000Registrations(benchmark::State& state)
{
    CSipRegistrar registrar;
    auto previous = std::make_unique<SipRegistrationTable>();
    auto current = std::make_unique<SipRegistrationTable>();
    auto changes = std::make_unique<SipRegistrationTable>();
    Fill(registrar, 0);
    // Must be read before the second fill, or both tables would hold the same contacts and the
    // merge would find no change.
    ReadTable(registrar, *previous);
    Fill(registrar, 1); // the first user's contact moved
    for (auto _ : state) {
        ReadTable(registrar, *current);
        MergeSipRegistrations(*previous, *current, *changes);
        // Keeps the compiler from discarding the merge as unused work.
        benchmark::DoNotOptimize(changes->count);
    }
    state.counters["changes"] = changes->count;
}
BENCHMARK(BM_PollAt1000Registrations)->Unit(benchmark::kMicrosecond);

/** Log and debug lines are dropped: the figure is the reconcile's own work. */
class DroppedLines : public CDebugLineSink {
public:
    void TakeLine(std::string_view) override {}
};

/** 1000 registrations of 1000 softphones arrive, then all go; each line starts and stops. */
void BM_ReconcileAt1000Registrations(benchmark::State& state)
{
    constexpr uint8_t kSoftphone = 102;
    auto configuration = std::make_unique<CConfigurationData>();
    for (int i = 0; i < kRegistrations; ++i) {
        LabelInfo label{};
        // Label, client index and login name advance together: i = 7 gives kFirstLabelId + 7,
        // index 7 and "user-7", the user of record 7 below.
        label.labelId = uint16_t(kFirstLabelId + i);
        label.labelCategory = CATEGORY_CLIENT;
        label.labelIndex = int16_t(i);
        label.labelType = kSoftphone;
        label.selectorName.Set(Utf8ToUtf16("U" + std::to_string(i)));
        configuration->StoreLabelInfo(label.labelId, &label, sizeof label);
        configuration->SetClientLoginName(i, Utf8ToUtf16("user-" + std::to_string(i)));
    }
    SetConfigurationData(configuration.get());
    CStandInSipLineFactory lines;
    SetSipLineFactory(&lines);
    SetLogPaneSink([](std::string_view) {});
    DroppedLines dropped;
    SetThreadDebugLineSink(&dropped);
    std::vector<SipRegistrationRecord> added, gone;
    for (int i = 0; i < kRegistrations; ++i) {
        const std::string user = "user-" + std::to_string(i);
        const std::string contact = "sip:" + user + "@10.200.1." + std::to_string(i % 250) + ":5060";
        added.push_back(MakeSipRegistrationRecord(user, user + "@10.200.0.1", contact, 0, 3600));
        // The same record as the added one but with 0 seconds left instead of 3600, which marks it
        // as ended.
        gone.push_back(MakeSipRegistrationRecord(user, user + "@10.200.0.1", contact, 0, 0));
    }
    auto thread = std::make_unique<CSipConnectionThread>();
    for (auto _ : state) {
        // Called directly on the benchmark's own thread. Adding and removing in one iteration lets
        // the next start from the same state, so the reported time covers both passes.
        thread->ReconcileRegistrations(added);
        thread->ReconcileRegistrations(gone);
    }
    // The sinks, factory and configuration were installed as pointers to locals of this function,
    // so they are cleared before those locals are destroyed.
    SetThreadDebugLineSink(nullptr);
    SetLogPaneSink(nullptr);
    SetSipLineFactory(nullptr);
    SetConfigurationData(nullptr);
}
BENCHMARK(BM_ReconcileAt1000Registrations)->Unit(benchmark::kMillisecond);

} // namespace
