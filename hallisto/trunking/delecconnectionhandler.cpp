/*
 * Runs one panel's TCP connection to a Delec matrix: it connects while the panel's trunk client is
 * online, exchanges framed messages, and tries again after a pause when the connection ends.
 * Received bytes pass through the reassembler to HandleFrame, which acknowledges them, and on to
 * ProcessMessage, which turns them into key state, label names, call notifications and the panel's
 * selector list. Outgoing messages wait in m_queue and leave one per loop pass, while
 * acknowledgements go straight to the socket. The key table is guarded by m_keyLock, configuration
 * changes by the configuration's exchange lock.
 */
#include "hallisto/trunking/delecconnectionhandler.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/fixedtext.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/trunking/delectrunkstate.h"
#include "platform/clock.h"
#include "platform/networkaddresses.h"
#include "platform/socket.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_DELEC_LINK>;
// Log levels wrapped as objects, so that LogPeerLine can take the level as an argument together
// with m_peerLogRates; used for lines that incoming data can trigger again and again.
const auto kPeerError = [](const char* f, const auto&... a) { Log::Error(f, a...); };
const auto kPeerWarning = [](const char* f, const auto&... a) { Log::Warning(f, a...); };
const auto kPeerInfo = [](const char* f, const auto&... a) { Log::Info(f, a...); };

// The most one receive call takes; a frame cut by this limit is completed from later chunks by the
// reassembler.
constexpr size_t kReceiveChunk = 256;
/** Texts from the matrix are taken up to 41 characters, and stored as names of 20. */
constexpr size_t kReceivedTextChars = 41;
constexpr size_t kStoredNameChars = 20;
// Tests the signal word, which arrives high byte first; the two clearance masks below test a word
// that arrives low byte first.
constexpr uint16_t kCallSignal = 0x0080;
constexpr uint16_t kClearanceLatch = 0x0200;
constexpr uint16_t kClearanceTalkAndListen = 0x0400;
constexpr uint8_t kKeyTalk = 0x01;
constexpr uint8_t kKeyListen = 0x04;
// Bytes 0 to 12 of an ELEMENT_CONFIG_MESSAGE are fixed fields, the last of them the text length,
// so a payload under 13 bytes is refused.
constexpr size_t kElementTextOffset = 13;

/** A NUL-terminated 8-bit text of `length` bytes, cut to the payload and to 41 characters. */
std::u16string ReceivedText(const uint8_t* text, size_t length, size_t available)
{
    // The length byte is the matrix's claim and may exceed what arrived: 60 with 10 bytes left
    // reads 10, and 60 with 60 left reads 41.
    length = std::min({length, available, kReceivedTextChars});
    std::u16string wide;
    for (size_t i = 0; i < length && text[i] != 0; ++i)
        wide.push_back(char16_t(text[i]));
    return wide;
}

/** The text as a name field keeps it: 20 characters, without control characters. */
std::u16string StoredName(std::u16string_view text)
{
    FixedText16<kStoredNameChars + 1> field;
    field.Set(text);
    return field.Get();
}

std::string LabelName(int labelId)
{
    CConfigurationData* configuration = GetConfigurationData();
    return Utf16ToUtf8(configuration ? configuration->LabelDisplayName(labelId, 0, true) : u"NO LABEL");
}

int ClientLabelId(int client)
{
    CConfigurationData* configuration = GetConfigurationData();
    return configuration ? configuration->NormalizeLabelId(client) : -1;
}

} // namespace

// The log name and the label ID are looked up once, here, so log lines keep the names of this
// moment. Both use the plan parameter and not m_plan, which keeps them independent of the order in
// which the members are declared.
CDelecConnectionHandler::CDelecConnectionHandler(const DelecPanelPlan& plan, CDelecTrunkState& state, uint8_t buildLowByte)
    : CThread("Delec Connection"),
      m_plan(plan),
      m_state(state),
      m_buildLowByte(buildLowByte),
      m_name(LabelName(plan.client) + " / " + LabelName(plan.trunkClient)),
      m_clientLabel(ClientLabelId(plan.client))
{
}

// True when all panels are to stop or this thread alone is; the connection, receive, send and
// retry loops poll it.
bool CDelecConnectionHandler::IsStopping() const
{
    return m_state.IsStopAll() || IsStopRequested();
}

// Waits in steps of 10 ms rather than in one sleep, so a stop request ends the pause early.
void CDelecConnectionHandler::WaitRetry()
{
    const CIntervalTimer wait(kRetryIntervalMs);
    while (!wait.IsExpired() && !IsStopping())
        SleepMs(10);
}

// The sign is tested first, because -1 cast to uint16_t would ask for bit 65535.
bool CDelecConnectionHandler::IsTrunkClientOnline() const
{
    return m_plan.trunkClient >= 0 && GetOnlineClients().Test(uint16_t(m_plan.trunkClient));
}

// Each pass makes at most one connection attempt, and Connect returns only when that connection is
// over, so WaitRetry separates attempts after a failure as well as after a lost connection. While
// the trunk client is offline the panel gives its token back and does not connect.
void CDelecConnectionHandler::Thread()
{
    Log::Detail("[%s]: DELEC Connection thread started ... Interface IP Address: %s:%d, DELEC IP Address: %s:%d", m_name,
                IpAddressToText(m_state.GetLocalInterfaceAddress()), 0, IpAddressToText(m_plan.address), m_plan.port);
    while (!IsStopping()) {
        if (IsTrunkClientOnline()) {
            const bool holdsToken = m_state.HoldToken(m_plan.system, m_plan.channel);
            // A panel without the token may connect only once its system has a connection, so the
            // first connection of a system is left to a token holder.
            if (holdsToken || m_state.GetSystemConnections(m_plan.system) > 0)
                Connect();
        } else {
            m_state.ReleaseToken(m_plan.system, m_plan.channel);
        }
        WaitRetry();
    }
    // A stop can end the loop while the token is still held.
    m_state.ReleaseToken(m_plan.system, m_plan.channel);
    // Out of the table before the count drops: once all panels are counted out, none is reachable.
    m_state.UnregisterPanel(m_plan.client, this);
    m_state.PanelEnded();
}

// Blocks for the whole life of the connection. A failed open returns before StartConnection, so
// ConnectionStarted and ConnectionEnded stay paired.
void CDelecConnectionHandler::Connect()
{
    if (m_socket.OpenTcpClient(m_state.GetLocalInterfaceAddress(), 0, m_plan.address, m_plan.port) != 0) {
        Log::Error("[%s]: Failed to establish DELEC Connection ... Socket Error: %d", m_name, errno);
        return;
    }
    Log::Info("[%s]: DELEC Connection established", m_name);
    StartConnection();
    RunConnection();
    EndConnection();
}

void CDelecConnectionHandler::StartConnection()
{
    m_state.ConnectionStarted(m_plan.system);
    // The panel's label is enabled only while its connection stands; EndConnection disables it
    // again.
    if (CConfigurationData* configuration = GetConfigurationData()) {
        std::lock_guard exchange(configuration->GetExchangeLock());
        configuration->SetLabelDisabledByConnection(m_clientLabel, false);
    }
    // Part of a frame left from the previous connection would otherwise be joined to the first
    // bytes of this one.
    m_reassembler.Reset();
    // The ping timer is started only after it reports expiry, so the first ping relies on a
    // stopped timer counting as expired.
    m_pingTimer.Stop();
    m_selectorTimer.Stop();
    m_queue.Enable();
}

void CDelecConnectionHandler::EndConnection()
{
    // Key state belongs to one connection. With the flag below cleared too, the matrix's first
    // ping on the next connection asks for the configuration again.
    ResetKeyTables();
    m_configurationRequested = false;
    m_queue.Clear();
    m_socket.Close();
    if (CConfigurationData* configuration = GetConfigurationData()) {
        std::lock_guard exchange(configuration->GetExchangeLock());
        configuration->SetLabelDisabledByConnection(m_clientLabel, true);
    }
    m_state.ConnectionEnded(m_plan.system);
}

// One thread serves both directions in turn: receive, periodic messages, one queued frame, then
// the end conditions. It returns on a stop, a receive failure, an offline trunk client or a
// receive timeout, and leaves the cleaning up to Connect.
void CDelecConnectionHandler::RunConnection()
{
    m_receiveTimer.Start(kReceiveTimeoutMs);
    // Stop requests always end the loop, whatever a send did before.
    while (!IsStopping()) {
        bool received = false;
        if (!ReceiveFrames(received))
            return;
        SendPeriodicMessages();
        const bool sent = SendQueuedFrame();
        if (!IsTrunkClientOnline()) {
            Log::Info("[%s]: Closing connection due to disconnect of associated Delec Trunk!", m_name);
            return;
        }
        if (m_receiveTimer.IsExpired()) {
            Log::Info("[%s]: Closing connection due to communication timeout!", m_name);
            return;
        }
        // Only an idle pass sleeps, so a backlog in either direction is worked off without the 10
        // ms pause.
        if (!received && !sent)
            SleepMs(10);
    }
}

// Returns false when the connection must end. The socket reports errors as negative codes:
// would-block only means that there is no data now, while other errors, and a count of 0 for a
// connection closed by the matrix, end it.
bool CDelecConnectionHandler::ReceiveFrames(bool& received)
{
    uint8_t bytes[kReceiveChunk];
    const int count = m_socket.Receive(bytes, sizeof bytes);
    if (count == -WSAEWOULDBLOCK)
        return true;
    if (count < 0) {
        Log::Error("[%s]: Socket receive error: %d", m_name, -count);
        return false;
    }
    if (count == 0)
        return false;
    received = true;
    m_reassembler.Append(bytes, size_t(count));
    DelecFrame frame;
    // One chunk may complete several frames or none; an unfinished frame stays in the reassembler
    // for the next call.
    while (m_reassembler.Next(frame) && !IsStopping())
        HandleFrame(frame);
    return true;
}

void CDelecConnectionHandler::HandleFrame(const DelecFrame& frame)
{
    // Even a frame with a failed check shows that the matrix is still sending. The restart comes
    // before the acknowledgement because SendBytes gives up once this timer has expired.
    m_receiveTimer.Restart();
    if (!frame.checkMatched)
        LogPeerLine(m_peerLogRates, kPeerError, "[%s]: LRC Not Matched", m_name);
    // An acknowledgement is not acknowledged, or each answer would call for another; the matrix's
    // pings get none either. The answer carries the received frame's sequence number, not
    // m_sequence.
    if (frame.type != DELEC_DIG_MTX_PING_MESSAGE && frame.type != DELEC_ACKNOWLEDGE) {
        uint8_t ack[kDelecFrameBufferSize];
        const size_t n = EncodeDelecAcknowledge(ack, frame.sequence, frame.checkMatched ? kDelecAckOk : kDelecAckCheckFailed);
        SendBytes(ack, n);
    }
    // A frame that fails its check is reported to the matrix and otherwise dropped.
    if (frame.checkMatched)
        ProcessMessage(frame.type, frame.payload.data(), frame.payload.size());
}

void CDelecConnectionHandler::SendPeriodicMessages()
{
    if (m_pingTimer.IsExpired()) {
        const uint8_t ping[] = {0x80, 0xC8, 0x0A, 0x01, m_buildLowByte, 0x04, 0x01, 0x00, 0x01};
        m_queue.PushCopy(DELEC_NEW_DEVICE_PING_MESSAGE, 0, ping, sizeof ping);
        // Logged only until the configuration has been requested, so the regular pings do not fill
        // the log.
        if (!m_configurationRequested)
            Log::Detail("[%s]: Queuing NEW_DEVICE_PING_MESSAGE (Size: %d)", m_name, int(sizeof ping));
        m_pingTimer.Start(kPingIntervalMs);
    }
    // IsActive is asked as well because a stopped timer may count as expired, which would rebuild
    // the list on every pass.
    if (m_selectorTimer.IsActive() && m_selectorTimer.IsExpired()) {
        UpdateSelectorList();
        m_selectorTimer.Stop();
    }
}

// Sends at most one message and returns whether the queue had one, so RunConnection gets back to
// receiving between frames.
bool CDelecConnectionHandler::SendQueuedFrame()
{
    if (!m_queue.HasMessages())
        return false;
    // The queue writes its front entry as ID, parameter, length + 8 and the payload.
    uint8_t entry[CMessageQueue::kLegacyOverheadBytes + kDelecFrameBufferSize];
    const int32_t written = m_queue.SerializeFront(CMessageQueue::kLegacyForm, entry, sizeof entry);
    // Less than a header means that there is nothing to send. The entry is removed so it cannot
    // block those behind it, and true makes the loop go on without its idle sleep.
    if (written < CMessageQueue::kLegacyOverheadBytes) {
        m_queue.PopFront();
        return true;
    }
    const uint8_t type = entry[0];
    m_sequence = NextDelecSequence(m_sequence);
    uint8_t frame[kDelecFrameBufferSize];
    const size_t n = EncodeDelecFrame(frame, m_sequence, type, entry + CMessageQueue::kLegacyOverheadBytes,
                                      size_t(written - CMessageQueue::kLegacyOverheadBytes));
    // With a length of 0 the SendBytes call below sends nothing, so an oversized message is
    // dropped and the connection goes on.
    if (n == 0)
        Log::Error("[%s]: ***ERROR***: Message 0x%02x too long for a frame", m_name, type);
    SendBytes(frame, n);
    SleepMs(1);
    return true;
}

// Sends the whole frame, continuing after partial sends: if 9 of 20 bytes went out, the next call
// offers the remaining 11. Nothing is received meanwhile, so the receive timer limits how long a
// blocked socket can hold the thread. On a stop, a timeout or an error the rest of the frame is
// given up without a result; RunConnection ends through its own checks.
void CDelecConnectionHandler::SendBytes(const uint8_t* bytes, size_t count)
{
    size_t at = 0;
    while (at < count && !IsStopping() && !m_receiveTimer.IsExpired()) {
        const int sent = m_socket.Send(bytes + at, uint32_t(count - at));
        if (sent == -WSAEWOULDBLOCK) {
            SleepMs(1);
        } else if (sent == 0) {
            Log::Warning("[%s]: ERROR: Data Communication socket send() sent zero bytes", m_name);
            SleepMs(1);
        } else if (sent < 0) {
            Log::Error("[%s]: ***ERROR***: Data Communication socket send() failure: %d", m_name, -sent);
            return;
        } else {
            at += size_t(sent);
            if (at < count)
                SleepMs(1);
        }
    }
}

// Keys.

void CDelecConnectionHandler::ResetKeyTables()
{
    std::lock_guard guard(m_keyLock);
    std::fill(std::begin(m_keys), std::end(m_keys), Key{});
}

// Takes a key press or release for the matrix. The object index is layer * kKeysPerLayer + key,
// the same number that addresses the key's label. Types 0 and 1 switch talk on and off, 2 and 3
// listen; other types change and send nothing.
void CDelecConnectionHandler::SetKeyState(int type, int objectIndex)
{
    if (objectIndex < 0 || objectIndex >= kKeys) {
        LogPeerLine(m_peerLogRates, kPeerInfo, "[%s]: Ignoring key press on object index %d", m_name, objectIndex);
        return;
    }
    const int layer = objectIndex / kKeysPerLayer;
    const int key = objectIndex % kKeysPerLayer;
    // Held until the message is queued, so messages enter the queue in the order of the changes
    // and the last one carries the latest state.
    std::lock_guard guard(m_keyLock);
    Key& k = m_keys[objectIndex];
    switch (type) {
    case 0:
        k.talk = true;
        Log::Info("[%s]: Activating Talk ... Layer: %d, Key: %d", m_name, layer, key);
        break;
    case 1:
        k.talk = false;
        Log::Info("[%s]: Deactivating Talk ... Layer: %d, Key: %d", m_name, layer, key);
        break;
    case 2:
        k.listen = true;
        Log::Info("[%s]: Activating Listen ... Layer: %d, Key: %d", m_name, layer, key);
        break;
    case 3:
        k.listen = false;
        Log::Info("[%s]: Deactivating Listen ... Layer: %d, Key: %d", m_name, layer, key);
        break;
    default:
        return;
    }
    QueueKeyMessage(layer, key);
}

void CDelecConnectionHandler::QueueKeyMessage(int layer, int key)
{
    // Called under the key lock.
    const Key& k = m_keys[layer * kKeysPerLayer + key];
    // Each message carries the full state and not just the change: pressing listen while talk is
    // held gives 0x01 | 0x04 = 0x05, and releasing talk then gives 0x04.
    const uint8_t state = uint8_t((k.talk ? kKeyTalk : 0) | (k.listen ? kKeyListen : 0));
    const uint8_t payload[] = {uint8_t(layer), uint8_t(key), state, kIntercomFunction};
    // A disabled queue (no connection) takes nothing.
    m_queue.PushCopy(DELEC_KEY_MESSAGE, 0, payload, sizeof payload);
    Log::Detail("[%s]: Queuing KEY_MESSAGE (Size: %d)... Layer: %d, Key: %d, State: 0x%02x, Function: 0x%02x", m_name,
                int(sizeof payload), layer, key, state, kIntercomFunction);
}

// Layer and key come from single payload bytes and cannot be negative, so only the upper bounds
// are tested. Handlers must ask this before they index m_keys.
bool CDelecConnectionHandler::IsKeyInRange(const char* message, int layer, int key) const
{
    if (layer < kLayers && key < kKeysPerLayer)
        return true;
    LogPeerLine(m_peerLogRates, kPeerInfo, "[%s]: Ignoring %s outside the key table ... Layer: %d, Key: %d", m_name, message, layer, key);
    return false;
}

// Each call starts the delay anew, so a run of configuration messages leads to one rebuild of the
// list after the last of them.
void CDelecConnectionHandler::ScheduleSelectorUpdate()
{
    m_selectorTimer.Start(kSelectorUpdateDelayMs);
}

// Gives the key's label the name sent by the matrix. The label is found by system type, system,
// channel and object index, and is allocated on the first text for that address; when the
// directory is full the text is dropped with an error.
void CDelecConnectionHandler::UpdateKeyLabel(int layer, int key, std::u16string_view text)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    const int objectIndex = layer * kKeysPerLayer + key;
    const std::u16string name = StoredName(text);
    // Held from the lookup to the write, so no other holder of the lock can allocate a label for
    // the same address in between.
    std::lock_guard exchange(configuration->GetExchangeLock());
    int labelId = configuration->LabelIdFromAddress(SYSTEM_TYPE_DELEC, m_plan.system, m_plan.channel, objectIndex);
    if (labelId == -1) {
        labelId = configuration->AllocateLabelId(SYSTEM_TYPE_DELEC, m_plan.system, m_plan.channel, objectIndex);
        if (labelId == -1) {
            Log::Error("[%s]: ***ERROR*** No label for Layer: %d, Key: %d (label directory full)", m_name, layer, key);
            return;
        }
        configuration->SetLabelExternalNameLong(labelId, name);
        Log::Info("[%s]: Adding Label ID %d ... System Index: %d, Label Category: %d, Label Index: %d, Ext Name: %s", m_name,
                  labelId, m_plan.system, m_plan.channel, objectIndex, Utf16ToUtf8(name));
        return;
    }
    const LabelInfo* label = configuration->GetLabelInfo(labelId);
    const std::u16string stored = label ? label->externalNameLong.Get() : std::u16string();
    // Compared as stored, so a longer text is not stored again with every message.
    if (stored != name) {
        Log::Info("[%s]: Changing Label ID %d External Name from '%s' to '%s'", m_name, labelId, Utf16ToUtf8(stored),
                  Utf16ToUtf8(name));
        configuration->SetLabelExternalNameLong(labelId, name);
    }
}

// Rebuilds the panel's selector list from the key table in key order and writes only the entries
// that differ. Keys without a label leave no gap: if only keys 0 and 2 have one, they become
// entries 0 and 1. Labelled keys beyond kMaxSelectorAssignments are left out.
void CDelecConnectionHandler::UpdateSelectorList()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    Key keys[kKeys];
    {
        // The table is copied so that the key lock is released before the exchange lock is taken;
        // the two are not nested, and key presses need not wait for the rebuild.
        std::lock_guard guard(m_keyLock);
        std::copy(std::begin(m_keys), std::end(m_keys), keys);
    }
    std::lock_guard exchange(configuration->GetExchangeLock());
    SelectorAssignments* list = configuration->GetSelectorAssignmentsBlock(m_plan.client);
    if (!list)
        return;
    const int oldCount = list->entryCount;
    int n = 0;
    bool written = false;
    for (const Key& key : keys) {
        if (key.label == -1 || n >= kMaxSelectorAssignments)
            continue;
        const uint8_t mode = key.talkAndListen ? SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN : SELECTOR_MODE_TALK;
        const uint8_t flags = key.latchDisable ? SELECTOR_FLAG_LATCH_DISABLE : 0;
        SelectorAssignment& entry = list->entries[n];
        // Entries from oldCount on are not part of the current list, so they are written without
        // trusting a match. Of the flags only the latch bit is compared, so a difference in other
        // flags alone does not cause a rewrite.
        if (n >= oldCount || entry.label != key.label || entry.mode != mode ||
            (entry.flags & SELECTOR_FLAG_LATCH_DISABLE) != flags) {
            entry = SelectorAssignment{};
            entry.label = key.label;
            entry.mode = mode;
            entry.flags = flags;
            written = true;
        }
        ++n;
    }
    // The count is compared too, because a list that only got shorter writes no entry: going from
    // 5 entries to the first 4 of them leaves written false but must still set the count to 4.
    if (n != oldCount || written) {
        configuration->SetSelectorCount(m_plan.client, n);
        Log::Info("[%s]: Selector Assignments changed for %s", m_name, LabelName(m_plan.client));
    }
}

// Messages from the matrix.

void CDelecConnectionHandler::ProcessMessage(uint8_t type, const uint8_t* payload, size_t size)
{
    const int n = int(size);
    // Types without a handler are only logged, and their sizes are checked just for the bytes the
    // log line prints.
    switch (type) {
    case DELEC_SIGNAL_MESSAGE:
        ProcessSignalMessage(payload, size);
        return;
    case DELEC_TEXT_MESSAGE:
        ProcessTextMessage(payload, size);
        return;
    case DELEC_SET_KEY_FUNCTION_MESSAGE:
        ProcessSetKeyFunctionMessage(payload, size);
        return;
    case DELEC_PORT_NAME_MESSAGE:
        ProcessPortNameMessage(payload, size);
        return;
    case DELEC_ELEMENT_CONFIG_MESSAGE:
        ProcessElementConfigMessage(payload, size);
        return;
    case DELEC_DIG_MTX_PING_MESSAGE:
        ProcessConfigurationRequest();
        return;
    case DELEC_RESET_MESSAGE:
        Log::Detail("[%s]: Ignoring RESET_MESSAGE (Size: %d)", m_name, n);
        return;
    // This side sends this type itself; when received, it ends in the warning below like an
    // unknown one.
    case DELEC_NEW_DEVICE_PING_MESSAGE:
        break;
    case DELEC_KEY_MESSAGE:
        if (size >= 4)
            Log::Detail("[%s]: Ignoring KEY_MESSAGE message (Size: %d) ... Layer: %d, Key: %d, State: 0x%0x, Function: 0x%0x",
                        m_name, n, payload[0], payload[1], payload[2], payload[3]);
        return;
    case DELEC_GPO_MESSAGE:
        if (size >= 2)
            Log::Detail("[%s]: Ignoring GPO_MESSAGE (Size: %d) ... GPO: %d, State: %d", m_name, n, payload[0], payload[1]);
        return;
    case DELEC_INHIBIT_CONFIG_MENU_MESSAGE:
        if (size >= 1)
            Log::Detail("[%s]: Ignoring INHIBIT_CONFIG_MENU_MESSAGE (Size: %d) ... Inhibited: %d", m_name, n, payload[0]);
        return;
    case DELEC_BC_CONFIG_MESSAGE:
        if (size >= 2)
            Log::Detail("[%s]: Ignoring BC_CONFIG_MESSAGE (Size: %d) ... Code: 0x%02x, Signal Mask: 0x%02x", m_name, n,
                        payload[0], payload[1]);
        return;
    case DELEC_BC_STATE_MESSAGE:
        if (size >= 3)
            Log::Detail("[%s]: Ignoring BC_STATE_MESSAGE (Size: %d) ... Code: 0x%02x, State: 0x%04x", m_name, n, payload[0],
                        payload[1] | payload[2] << 8);
        return;
    case DELEC_ACKNOWLEDGE:
        if (size >= 2)
            Log::Detail("[%s]: Received Acknowledge (Size: %d) ... Message ID for ACK: 0x%02x, Error code: 0x%02x", m_name,
                        n, payload[0], payload[1]);
        return;
    default:
        break;
    }
    LogPeerLine(m_peerLogRates, kPeerWarning, "[%s]: ***WARNING*** Processing unhandled message(Size: %d) ... Message ID: 0x%02x", m_name, n, type);
}

// Answers only the first matrix ping of a connection, by queuing a RESET_MESSAGE without payload;
// later pings return at once until EndConnection clears the flag.
void CDelecConnectionHandler::ProcessConfigurationRequest()
{
    if (m_configurationRequested)
        return;
    m_configurationRequested = true;
    Log::Info("[%s]: Requesting configuration after first DIG_MTX_PING_MESSAGE", m_name);
    m_queue.PushCopy(DELEC_RESET_MESSAGE, 0, nullptr, 0);
    Log::Detail("[%s]: Queuing RESET_MESSAGE (Size: 0)", m_name);
}

void CDelecConnectionHandler::ProcessSignalMessage(const uint8_t* payload, size_t size)
{
    if (size < 4) {
        LogPeerLine(m_peerLogRates, kPeerInfo, "[%s]: Ignoring short SIGNAL_MESSAGE (Size: %d)", m_name, int(size));
        return;
    }
    const int layer = payload[0];
    const int key = payload[1];
    // High byte first: payload bytes 0x00 0x80 give 0x0080, the call bit.
    const uint16_t signal = uint16_t(payload[2] << 8 | payload[3]);
    Log::Detail("[%s]: Received SIGNAL_MESSAGE (Size: %d) ... Layer: %d, Key: %d, Signal: 0x%04x", m_name, int(size),
                layer, key, signal);
    if (!IsKeyInRange("SIGNAL_MESSAGE", layer, key))
        return;
    uint16_t change = 0;
    int label = -1;
    {
        std::lock_guard guard(m_keyLock);
        Key& k = m_keys[layer * kKeysPerLayer + key];
        // The XOR with the last word leaves the changed bits: 0x0080 after 0x0000 gives 0x0080 and
        // reports a call, and the same word again gives 0 and reports nothing.
        change = signal ^ k.signal;
        k.signal = signal;
        label = k.label;
    }
    if (change & kCallSignal) {
        const bool on = (signal & kCallSignal) != 0;
        Log::Info("[%s]: Processing SIGNAL_MESSAGE change for CALL ... Layer: %d, Key: %d, Signal: 0x%04x, State: %d", m_name,
                  layer, key, signal, int(on));
        // Sent after the key lock is released, using the label copied under it. On a key without a
        // label the change is remembered in the table but not notified.
        CClientPort* port = GetClientPort(m_plan.client);
        if (port && label != -1)
            port->SendCallNotification(label, on);
    }
    if (change & ~kCallSignal)
        LogPeerLine(m_peerLogRates, kPeerInfo, "[%s]: Ignoring SIGNAL_MESSAGE change for non-CALL ... Layer: %d, Key: %d, Signal Change: 0x%04x", m_name,
                  layer, key, change & ~kCallSignal);
}

void CDelecConnectionHandler::ProcessTextMessage(const uint8_t* payload, size_t size)
{
    if (size < 3) {
        LogPeerLine(m_peerLogRates, kPeerInfo, "[%s]: Ignoring short TEXT_MESSAGE (Size: %d)", m_name, int(size));
        return;
    }
    const int layer = payload[0];
    const int key = payload[1];
    // Byte 2 is the text length and the text starts at byte 3; the remaining size limits a length
    // byte that claims more.
    const std::u16string text = ReceivedText(payload + 3, payload[2], size - 3);
    Log::Detail("[%s]: Received TEXT_MESSAGE (Size: %d) ... Layer: %d, Key: %d,  ... Text Length: %d, Text: '%s'", m_name,
                int(size), layer, key, payload[2], Utf16ToUtf8(text));
    if (IsKeyInRange("TEXT_MESSAGE", layer, key))
        UpdateKeyLabel(layer, key, text);
}

// Only takes assignments away: a function other than intercom removes the key's label, so the key
// drops out at the next rebuild of the selector list. Intercom keys get their assignment from
// ELEMENT_CONFIG_MESSAGE instead.
void CDelecConnectionHandler::ProcessSetKeyFunctionMessage(const uint8_t* payload, size_t size)
{
    if (size < 3) {
        LogPeerLine(m_peerLogRates, kPeerInfo, "[%s]: Ignoring short SET_KEY_FUNCTION_MESSAGE (Size: %d)", m_name, int(size));
        return;
    }
    const int layer = payload[0];
    const int key = payload[1];
    const int function = payload[2];
    Log::Detail("[%s]: Received SET_KEY_FUNCTION_MESSAGE (Size: %d) ... Layer: %d, Key: %d, Function: %d", m_name,
                int(size), layer, key, function);
    if (!IsKeyInRange("SET_KEY_FUNCTION_MESSAGE", layer, key) || function == kIntercomFunction)
        return;
    {
        std::lock_guard guard(m_keyLock);
        Key& k = m_keys[layer * kKeysPerLayer + key];
        // Nothing was assigned, so no rebuild is needed.
        if (k.label == -1)
            return;
        k.label = -1;
    }
    ScheduleSelectorUpdate();
    Log::Info("[%s]: Invalidating Button Config ... Layer: %d, Key: %d", m_name, layer, key);
}

// Takes the panel's own name from the matrix and stores it as the selector name of the client's
// label, if it differs from the name now displayed.
void CDelecConnectionHandler::ProcessPortNameMessage(const uint8_t* payload, size_t size)
{
    if (size < 1) {
        LogPeerLine(m_peerLogRates, kPeerInfo, "[%s]: Ignoring short PORT_NAME_MESSAGE (Size: %d)", m_name, int(size));
        return;
    }
    const std::u16string text = ReceivedText(payload + 1, payload[0], size - 1);
    Log::Detail("[%s]: Received PORT_NAME_MESSAGE (Size: %d) ... Text Length: %d, Text: '%s'", m_name, int(size),
                payload[0], Utf16ToUtf8(text));
    CConfigurationData* configuration = GetConfigurationData();
    // The length byte itself is tested, so a name announced with 0 or 1 characters does not
    // replace the current one.
    if (payload[0] < 2 || !configuration)
        return;
    // Compared as stored, so a longer name is not saved again with every message.
    const std::u16string name = StoredName(text);
    std::lock_guard exchange(configuration->GetExchangeLock());
    const std::u16string current = configuration->LabelDisplayName(m_clientLabel, 0, true);
    if (name == current)
        return;
    Log::Info("[%s]: Changing Label ID %d Label Name from '%s' to '%s'", m_name, m_clientLabel, Utf16ToUtf8(current),
              Utf16ToUtf8(name));
    configuration->SetLabelSelectorName(m_clientLabel, 1, name);
}

// Assigns an intercom key: the text names its label, and the clearance bits set its latch and
// listen behaviour. Other functions are logged and leave an existing assignment alone; removing
// one is the work of ProcessSetKeyFunctionMessage.
void CDelecConnectionHandler::ProcessElementConfigMessage(const uint8_t* payload, size_t size)
{
    if (size < kElementTextOffset) {
        LogPeerLine(m_peerLogRates, kPeerInfo, "[%s]: Ignoring short ELEMENT_CONFIG_MESSAGE (Size: %d)", m_name, int(size));
        return;
    }
    const int layer = payload[0];
    const int key = payload[1];
    const int validMask = payload[2];
    const int function = payload[3];
    const uint16_t clearance = uint16_t(payload[4] | payload[5] << 8);
    const int textLength = payload[12];
    const std::u16string text = ReceivedText(payload + kElementTextOffset, textLength, size - kElementTextOffset);
    if (function != kIntercomFunction) {
        Log::Detail("[%s]: Ignoring ELEMENT_CONFIG_MESSAGE (Size: %d) ... Layer: %d, Key: %d, Valid Mask: 0x%02x, "
                    "Function: 0x%02x, , Clearance: 0x%04x, Text Length: %d, Text: %s",
                    m_name, int(size), layer, key, validMask, function, clearance, textLength, Utf16ToUtf8(text));
        return;
    }
    Log::Detail("[%s]: Processing ELEMENT_CONFIG_MESSAGE (Size: %d) ... Layer: %d, Key: %d, Valid Mask: 0x%02x, "
                "Function: 0x%02x, Clearance: 0x%04x, Text Length: %d, Text: '%s'",
                m_name, int(size), layer, key, validMask, function, clearance, textLength, Utf16ToUtf8(text));
    if (!IsKeyInRange("ELEMENT_CONFIG_MESSAGE", layer, key))
        return;
    // Must come before the lookup below, which relies on the label having been allocated. If that
    // failed the lookup gives -1, and the key stays out of the selector list.
    UpdateKeyLabel(layer, key, text);
    CConfigurationData* configuration = GetConfigurationData();
    const int label = configuration ? configuration->LabelIdFromAddress(SYSTEM_TYPE_DELEC, m_plan.system, m_plan.channel,
                                                                        layer * kKeysPerLayer + key)
                                    : -1;
    // The latch bit is inverted: set, it allows latching. Clearance 0x0400 therefore means no
    // latching with talk and listen, and 0x0200 means latching with talk only.
    const bool latchDisable = (clearance & kClearanceLatch) == 0;
    const bool talkAndListen = (clearance & kClearanceTalkAndListen) != 0;
    bool changed = false;
    {
        std::lock_guard guard(m_keyLock);
        Key& k = m_keys[layer * kKeysPerLayer + key];
        // Decides only whether the change is logged; the values are stored either way.
        changed = k.label != label || k.latchDisable != latchDisable || k.talkAndListen != talkAndListen;
        k.label = int16_t(label);
        k.latchDisable = latchDisable;
        k.talkAndListen = talkAndListen;
    }
    if (changed)
        Log::Info("[%s]: Button Assignment Changed ... Layer: %d, Key: %d, Clearance: 0x%04x, Text: '%s'", m_name, layer,
                  key, clearance, Utf16ToUtf8(text));
    // Scheduled even without a change, since UpdateSelectorList compares the entries itself and
    // leaves matching ones alone.
    ScheduleSelectorUpdate();
}
