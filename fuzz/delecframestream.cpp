// Feeds arbitrary bytes to a Delec panel as the stream its matrix sends: the reassembler cuts it
// into frames (in pieces whose sizes the input's first byte chooses) and the panel's dispatcher
// takes every whole frame, as on a connection. A crash or a sanitizer report is a finding, as is
// a reassembler that gives a frame longer than the wire allows.

#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/delecconnectionhandler.h"
#include "hallisto/trunking/delecframe.h"
#include "hallisto/trunking/delectrunkstate.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kClient = 0;
constexpr int kTrunkClient = 5;

CDelecConnectionHandler& Panel()
{
    static CConfigurationData* configuration = [] {
        auto* c = new CConfigurationData();
        const int trunk = c->AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kTrunkClient);
        c->SetLabelDeviceType(trunk, kTrunkPortType);
        const int client = c->AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, kClient);
        c->SetLabelDeviceType(client, 10);
        c->SetAssociatedFourWire(client, int16_t(trunk));
        SetConfigurationData(c);
        return c;
    }();
    (void)configuration;
    static CDelecConnectionHandler panel({0, 0, kClient, kTrunkClient, 0x0100007F, 6000}, GetDelecTrunkState(), 1);
    return panel;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CDelecConnectionHandler& panel = Panel();
    CDelecFrameReassembler reassembler;
    const size_t piece = data[0] % 64 + 1;
    DelecFrame frame;
    for (size_t at = 1; at < size; at += piece) {
        reassembler.Append(data + at, std::min(piece, size - at));
        while (reassembler.Next(frame)) {
            if (frame.payload.size() > kDelecMaxWireLength)
                std::abort();
            if (frame.checkMatched)
                panel.ProcessMessage(frame.type, frame.payload.data(), frame.payload.size());
        }
    }
    return 0;
}
