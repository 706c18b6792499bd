/*
 * Keeps the trunk allocations between local clients and functions of other matrices. A local
 * crosspoint change becomes an item in the request table, found by client and remote label, and
 * goes to the trunk master over the active link. The trunk master's messages define the trunk
 * ports, assign them, switch their crosspoints and move matching items between pending and
 * allocated. A definition needs the configuration's exchange lock; when that is busy, the
 * definition and the messages behind it wait until ConnectedTurn replays them in order.
 * OnConnectionLost keeps the requests as pending, whereas Reset discards them.
 */
#include "hallisto/trunking/kelvotrunkallocation.h"

#include "common/clientmessages.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/kelvofunctionaddress.h"
#include "hallisto/trunking/kelvotrunkingthread.h"
#include "hallisto/trunking/kelvotrunklog.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "hallisto/trunking/matrixalphatable.h"
#include "hallisto/trunking/trunkmasterlinks.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

using namespace kelvotrunklog;
using Item = tagTrunkAllocationRequestListItem;

// The longest text TrunkDialText accepts, counted after pauses are expanded.
constexpr size_t kMaxDialCodes = 254;
constexpr int kFivePauses = 5;
constexpr uint8_t kReleaseSelector = 3;
constexpr int32_t kBusyState = 2;
// A trunk word holds the trunk number in its upper 16 bits and the port index in its lower 16.
// Trunk 7 on port index 12 is 0x0007000C, and any word below 0x00010000 has no trunk number.
constexpr uint32_t kTrunkNumberShift = 16;

/** Big-endian fields read in order; a read past the payload marks it short and reads 0. */
class WireReader {
public:
    WireReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t U8()
    {
        // The offset stays where it is after a failed read, but m_short is not taken back. A
        // handler can therefore read all its fields in a row and test IsShort once, before it uses
        // any of them.
        if (m_offset + 1 > m_size) {
            m_short = true;
            return 0;
        }
        return m_data[m_offset++];
    }
    uint16_t U16()
    {
        // The high byte is read in a statement of its own because C++ leaves the order of the two
        // operands of | open; two U8 calls in one expression could swap the bytes.
        const uint8_t high = U8();
        return uint16_t(high << 8 | U8());
    }
    const uint8_t* Bytes(size_t count)
    {
        // A null result must not be dereferenced, so callers test IsShort before they look at the
        // bytes. The pointer leads into the payload itself and is valid only as long as that is.
        if (m_offset + count > m_size) {
            m_short = true;
            return nullptr;
        }
        const uint8_t* bytes = m_data + m_offset;
        m_offset += count;
        return bytes;
    }
    bool IsShort() const { return m_short; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
    bool m_short = false;
};

/** A 1-based trunk port number as an index; -1 outside 1-1000. */
int TrunkPortIndex(uint16_t number)
{
    return number >= 1 && number <= CKelvoTrunkAllocation::kTrunkPorts ? number - 1 : -1;
}

/** A 1-based matrix number as an index; -1 for 0. */
int MatrixIndex(uint8_t number)
{
    return number == 0 ? -1 : number - 1;
}

const CConfigurationData& Configuration()
{
    // Gives callers a valid reference even before a configuration exists; their lookups then run
    // against an empty one, which is created once and shared.
    static const CConfigurationData empty;
    const CConfigurationData* configuration = GetConfigurationData();
    return configuration ? *configuration : empty;
}

int RemoteLabel(int functionType, int matrixIndex, int functionIndex)
{
    // A matrix index of -1, which MatrixIndex returns for number 0, gives no label without a
    // lookup.
    return matrixIndex < 0 ? -1 : FunctionLabelId(Configuration(), functionType, matrixIndex, functionIndex);
}

/** The label of a local client; -1 when it does not resolve. */
int ClientLabel(int client)
{
    return FunctionLabelId(Configuration(), ALPHA_PORT, kLocalFunctionMatrix, client);
}

/** Functions of a request as the wire carries them. */
TrunkFunctions WireFunctions(int localType, int localIndex, const RemoteFunction& remote)
{
    // Indexes are 0-based inside the server and 1-based on the wire, so client 0 travels as 1 and
    // matrix index 2 as matrix number 3.
    TrunkFunctions functions;
    functions.localFunctionType = uint8_t(localType);
    functions.localFunctionIndex = uint16_t(localIndex + 1);
    functions.matrixNumber = uint8_t(remote.matrixIndex + 1);
    functions.remoteFunctionType = remote.functionType;
    functions.remoteFunctionIndex = uint16_t(remote.functionIndex + 1);
    return functions;
}

/** The production outlet: the trunking thread's state and its active link. */
class CThreadOutlet : public ITrunkMasterOutlet {
public:
    bool IsConnected() const override
    {
        const CKelvoTrunkingThread* thread = GetKelvoTrunkingThreadLocked();
        return thread != nullptr && thread->GetState() == CKelvoTrunkingThread::STATE_CONNECTED;
    }
    ITrunkMasterLinkPort* GetActiveLink() override
    {
        // The adapter is one member that is refilled on each call, so a pointer from an earlier
        // call speaks for the link fetched last. Fetch it anew for each piece of work rather than
        // storing it.
        m_link.link = GetActiveTrunkMasterLink();
        return m_link.link ? &m_link : nullptr;
    }
    uint16_t GetIntercomSize() const override { return GetMatrixAlphaTable().intercomSize; }

private:
    struct LinkPort : ITrunkMasterLinkPort {
        CKelvoConnectionHandler* link = nullptr;
        uint32_t GetLinkNumber() const override { return link->GetLinkNumber(); }
        bool Send(uint8_t id, const std::vector<uint8_t>& payload) override { return link->Send(id, payload); }
        bool AcceptsOutOfServiceTrunks() const override { return link->AcceptsOutOfServiceTrunks(); }
    } m_link;
};

/** A received message's link. */
class CReceivingLink : public ITrunkMasterLinkPort {
public:
    explicit CReceivingLink(CKelvoConnectionHandler& link) : m_link(link) {}
    uint32_t GetLinkNumber() const override { return m_link.GetLinkNumber(); }
    bool Send(uint8_t id, const std::vector<uint8_t>& payload) override { return m_link.Send(id, payload); }
    bool AcceptsOutOfServiceTrunks() const override { return m_link.AcceptsOutOfServiceTrunks(); }

private:
    CKelvoConnectionHandler& m_link;
};

} // namespace

std::optional<std::string> TrunkDialText(const char* sequence)
{
    // Builds the text for the wire: 'p' becomes one '=', 'P' becomes five, and a literal '=' or a
    // character without a dial code is dropped. "pP" thus gives six '='. A null sequence gives an
    // empty text, which differs from the empty optional for one that is too long.
    std::string text;
    for (const char* c = sequence; c != nullptr && *c != '\0'; ++c) {
        if (*c == 'p')
            text += '=';
        else if (*c == 'P')
            text.append(kFivePauses, '=');
        else if (*c != '=' && DialCode(*c) != 0)
            text += *c;
        // Tested after each character, because a single 'P' adds five; the text can pass the limit
        // by only a few characters before the whole sequence is refused.
        if (text.size() > kMaxDialCodes)
            return std::nullopt;
    }
    return text;
}

std::string DialTextFromCodes(const uint8_t* codes, size_t count)
{
    // The position in this string is the code minus 1, so code 10 is '0', 11 is '*' and 12 is '#'.
    // A '=' turns back into the pause character 'p' and other codes are skipped: the codes 1, 10,
    // '=', 12 give "10p#".
    static constexpr char kDigits[] = "1234567890*#";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (codes[i] >= 1 && codes[i] <= 12)
            text += kDigits[codes[i] - 1];
        else if (codes[i] == '=')
            text += 'p';
    }
    return text;
}

// An outlet passed in stays the caller's and must outlive this object; without one, a
// CThreadOutlet is created and owned here. The initialiser of m_outlet reads m_ownOutlet, so
// m_ownOutlet has to be declared before it in the class.
CKelvoTrunkAllocation::CKelvoTrunkAllocation(ITrunkMasterOutlet* outlet)
    : m_ownOutlet(outlet ? nullptr : std::make_unique<CThreadOutlet>()), m_outlet(outlet ? outlet : m_ownOutlet.get())
{
    // -1 marks a port without a waiting definition; 0 cannot serve, since ApplyPendingDefinitions
    // takes every number from 0 up as a definition.
    m_pendingDefinitions.fill(-1);
}

CKelvoTrunkAllocation::~CKelvoTrunkAllocation() = default;

const CKelvoTrunkInfo* CKelvoTrunkAllocation::GetTrunkInfo(int trunkPortIndex) const
{
    // Null both for an index out of range and for a port that is not defined, so callers can pass
    // the -1 of TrunkPortIndex straight in.
    return trunkPortIndex >= 0 && trunkPortIndex < kTrunkPorts ? m_ports[trunkPortIndex].get() : nullptr;
}

bool CKelvoTrunkAllocation::IsMonitored(int labelId) const
{
    return IsLabelId(labelId) && m_monitored.Test(LabelSetBit(labelId));
}

uint8_t CKelvoTrunkAllocation::TrunksInUse() const
{
    // The count can reach 1000 but is reported in one byte; without the clamp 256 trunks in use
    // would read as 0.
    return uint8_t(std::min(m_trunksInUse, 255));
}

uint8_t CKelvoTrunkAllocation::TrunksDefined() const
{
    return uint8_t(std::min(m_trunksDefined, 255));
}

void CKelvoTrunkAllocation::Reset()
{
    // Forgets the whole state at once: nothing is sent, no client is notified and the ports'
    // ReleaseAll is not called, unlike in UndefineTrunk. Counters and bit sets are cleared
    // together with the tables they describe, so that they keep matching.
    m_requests.Clear();
    for (auto& port : m_ports)
        port.reset();
    m_portsInUse.SetAll(false);
    m_trunksInUse = 0;
    m_trunksDefined = 0;
    m_monitored.SetAll(false);
    m_activityReported.SetAll(false);
    m_forcedListenChanges.clear();
    m_pendingDefinitions.fill(-1);
    m_definitionsPending = false;
    m_deferred.clear();
}

// Local requests.

void CKelvoTrunkAllocation::SetRemoteCrosspoint(int client, int type, int labelId)
{
    // Types 0 and 1 set and clear talk, types 2 and 3 set and clear listen. One item per client
    // and remote label carries both flags, so a second crosspoint to the same label updates the
    // first request instead of adding another.
    RemoteFunction remote;
    if (!IsClientIndex(client) || type < 0 || type > 3 || !GetRemoteFunction(Configuration(), labelId, remote))
        return;
    const int localType = ALPHA_PORT;
    const bool connected = m_outlet->IsConnected();
    if (type == 0 || type == 2) {
        // The work is done on a copy; the table changes only with the Store further down, after
        // the flags, trunk word and state have been settled.
        Item item = m_requests.Lookup(client, labelId);
        if (type == 0)
            item.talk = 1;
        else
            item.listen = 1;
        if (connected) {
            // A request without a trunk first looks for a port that already joins the same local
            // and remote label, so that it asks for that trunk again. The search ends at the first
            // such port, and the request goes out with trunk number 0 if that port has none or no
            // port matches.
            if (item.TrunkNumber() == 0) {
                const int localLabel = ClientLabel(client);
                for (int p = 0; p < kTrunkPorts; ++p) {
                    const CKelvoTrunkInfo* port = m_ports[p].get();
                    if (port == nullptr || !port->HasRemoteLabel(labelId) || !port->HasLocalLabel(localLabel))
                        continue;
                    if (port->GetTrunkNumber() != 0) {
                        item.trunkWord = uint32_t(port->GetTrunkNumber()) << kTrunkNumberShift | uint32_t(p);
                        ThreadLog::Info("[Kelvo Trunking] Found Existing Allocation ... Local Label Index: %d, Remote Label ID: %d, Trunk Number: %d",
                                        client, labelId, int(port->GetTrunkNumber()));
                    }
                    break;
                }
            }
            SendAllocationRequest(item, localType);
            item.state = Item::STATE_REQUESTED;
            ForcedListenOnCrosspoint(client, labelId, true);
        } else {
            // Without a connection nothing is sent, but the item is stored as pending.
            // ProcessClearPendingRequests later sends a request for each stored item.
            item.state = Item::STATE_PENDING;
            SendBusyNotification(client, labelId, false);
        }
        m_requests.Store(item);
        Check_Rem_PL(client, labelId, type == 0 ? 1 : 2, true);
        return;
    }

    // Clearing a crosspoint needs an existing item. Find is used here so that a stray release
    // cannot leave a new item behind.
    const Item* found = m_requests.Find(client, labelId);
    if (found == nullptr) {
        ThreadLog::Error("[Kelvo Trunking] ERROR: Unable to Find Trunk Allocation Request Item for deallocation ... Local Label Index: %d, Remote Label ID: %d, ",
                         client, labelId);
        return;
    }
    Item item = *found;
    if (type == 1)
        item.talk = 0;
    else
        item.listen = 0;
    if (connected) {
        // A request still waiting for a trunk is withdrawn with a deallocation. Any other is
        // updated by an allocation request with the remaining flags: with talk and listen set,
        // type 1 sends talk 0 and listen 1, and a following type 3 sends 0 and 0.
        if (item.state == Item::STATE_PENDING)
            SendDeallocationRequest(item.TrunkNumber(), localType, client, labelId);
        else
            SendAllocationRequest(item, localType);
        ForcedListenOnCrosspoint(client, labelId, false);
    }
    if (item.state == Item::STATE_PENDING)
        SendBusyNotification(client, labelId, false);
    // The item lives as long as one flag is set, and then only the cleared direction is passed to
    // Check_Rem_PL (1 talk, 2 listen). When the last flag goes, 3 covers both directions and the
    // item is removed.
    if (item.talk || item.listen) {
        Check_Rem_PL(client, labelId, type == 1 ? 1 : 2, false);
        m_requests.Store(item);
    } else {
        Check_Rem_PL(client, labelId, 3, false);
        m_requests.Remove(client, labelId);
    }
}

void CKelvoTrunkAllocation::SendDialRequest(int client, int labelId, const char* sequence)
{
    const Item* item = m_requests.Find(client, labelId);
    RemoteFunction remote;
    ITrunkMasterLinkPort* link = m_outlet->GetActiveLink();
    // A dial request needs a trunk that is already known: a trunk word below 1 << 16 means trunk
    // number 0, whatever port index the lower half holds. Such a request ends here without a log
    // line.
    if (item == nullptr || item->trunkWord < (1u << kTrunkNumberShift) || link == nullptr ||
        !GetRemoteFunction(Configuration(), labelId, remote))
        return;
    std::optional<std::string> text;
    // A null sequence stays null down to BuildDialRequest and is not the same as an empty one. A
    // sequence that is too long is refused whole, since a shortened number would reach a different
    // party.
    if (sequence != nullptr) {
        text = TrunkDialText(sequence);
        if (!text) {
            ThreadLog::Error("[Kelvo Trunking] ***ERROR*** Dial sequence longer than %d codes not sent ... Local Client '%s' -> Kelvo Label '%s'",
                             int(kMaxDialCodes), TrunkClientName(client), TrunkLabelName(labelId));
            return;
        }
    }
    link->Send(MC2TM_DIAL_REQUEST_TO_REMOTE_MATRICES_MESSAGE,
               BuildDialRequest(uint16_t(client), uint8_t(remote.matrixIndex + 1), remote.functionType,
                                uint16_t(remote.functionIndex + 1), item->TrunkNumber(), text ? text->c_str() : nullptr));
    Detail(44, "[Link #%u]: Sending MC2TM_DIAL_REQUEST_TO_REMOTE_MATRICES_MESSAGE ... Local Function Index: %d, Remote Function Index: %d, Trunk #: %d",
           link->GetLinkNumber(), client, int(remote.functionIndex), int(item->TrunkNumber()));
}

void CKelvoTrunkAllocation::SendAllocationRequest(const Item& item, int localType)
{
    RemoteFunction remote;
    ITrunkMasterLinkPort* link = m_outlet->GetActiveLink();
    // Nothing goes out without an active link or when the remote label no longer resolves to a
    // function.
    if (link == nullptr || !GetRemoteFunction(Configuration(), item.remoteLabelId, remote))
        return;
    // The trunk number is 0 as long as the item has none. The flags are taken from the item passed
    // in, so callers change them before the call.
    link->Send(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE,
               BuildTrunkAllocationRequest(item.TrunkNumber(), item.talk, item.listen, WireFunctions(localType, item.localIndex, remote)));
    Detail(46, "[Link #%u]: Sending MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE ... Trunk #: %d, Talk: %d, Listen: %d, Local Function Index: %d, Matrix Index: %d, Remote Function Type: %d, Remote Function Index: %d",
           link->GetLinkNumber(), int(item.TrunkNumber()), int(item.talk), int(item.listen), int(item.localIndex),
           int(remote.matrixIndex), int(remote.functionType), int(remote.functionIndex));
}

void CKelvoTrunkAllocation::SendDeallocationRequest(uint16_t trunkNumber, int localType, int localIndex, int remoteLabelId)
{
    RemoteFunction remote;
    ITrunkMasterLinkPort* link = m_outlet->GetActiveLink();
    if (link == nullptr || !GetRemoteFunction(Configuration(), remoteLabelId, remote))
        return;
    link->Send(MC2TM_TRUNK_DEALLOCATION_REQUEST_MESSAGE,
               BuildTrunkDeallocationRequest(trunkNumber, WireFunctions(localType, localIndex, remote)));
    Detail(47, "[Link #%u]: Sending MC2TM_TRUNK_DEALLOCATION_REQUEST_MESSAGE ... Trunk #: %d, Local Function Index: %d, Matrix Index: %d, Remote Function Type: %d, Remote Function Index: %d",
           link->GetLinkNumber(), int(trunkNumber), localIndex, int(remote.matrixIndex), int(remote.functionType),
           int(remote.functionIndex));
}

// Trunk ports.

void CKelvoTrunkAllocation::DefineTrunk(int p, int trunkNumber)
{
    // Tries the exchange lock without waiting for it. If it is busy, the number is parked in the
    // port's slot and m_definitionsPending makes ProcessMessage queue what follows, because a
    // later allocation would otherwise meet an undefined port. Without a configuration there is no
    // lock to take and the definition proceeds at once.
    CConfigurationData* configuration = GetConfigurationData();
    std::unique_lock<std::recursive_mutex> exchange;
    if (configuration != nullptr) {
        exchange = std::unique_lock<std::recursive_mutex>(configuration->GetExchangeLock(), std::try_to_lock);
        if (!exchange.owns_lock()) {
            m_pendingDefinitions[size_t(p)] = trunkNumber;
            m_definitionsPending = true;
            return;
        }
    }
    // Removes an older number still parked for this port, which could otherwise be applied later.
    m_pendingDefinitions[size_t(p)] = -1;
    DefineTrunkUnderLock(p, trunkNumber);
}

void CKelvoTrunkAllocation::ApplyPendingDefinitions()
{
    if (!m_definitionsPending)
        return;
    // Cleared before the loop because DefineTrunk sets it again when the lock is still busy;
    // clearing it afterwards would strand the definitions that were parked anew. For the same
    // reason each slot is emptied before DefineTrunk may refill it.
    m_definitionsPending = false;
    for (int p = 0; p < kTrunkPorts; ++p) {
        const int trunkNumber = std::exchange(m_pendingDefinitions[size_t(p)], -1);
        if (trunkNumber >= 0)
            DefineTrunk(p, trunkNumber);
    }
}

void CKelvoTrunkAllocation::DefineTrunkUnderLock(int p, int trunkNumber)
{
    // A defined port keeps its first trunk number; to change it, the port must be undefined first.
    if (m_ports[p]) {
        LogPeerLine(m_peerLogRates[0], kThreadWarning, "***WARNING*** Define Trunk - Trunk Number %d already defined to use '%s'",
                    trunkNumber, TrunkClientName(p));
        return;
    }
    // Only a port whose client label resolves to one of the two trunk device types is accepted.
    // The label data read here is what the caller holds the exchange lock for.
    const int label = ClientLabel(p);
    uint8_t deviceType = 0;
    if (label < 0 || !Configuration().GetLabelDeviceType(label, deviceType) ||
        (deviceType != kKyrTrunkType && deviceType != kSipTrunkType)) {
        LogPeerLine(m_peerLogRates[0], kThreadError,
                    "[Kelvo Trunking] *** ERROR *** Port # %d assigned to Trunk # %d is NOT configured as a Kelvo Trunk", p + 1,
                    trunkNumber);
        return;
    }
    m_ports[p] = std::make_unique<CKelvoTrunkInfo>(uint16_t(p), uint16_t(trunkNumber));
    // A new port starts out of service and is marked as changed, so the next
    // SendOutOfServiceTrunks has it to report even if its client's state stays the same.
    GetOutOfServiceTrunks().Assign(uint16_t(p), true);
    GetOutOfServiceTrunkChanges().Assign(uint16_t(p), true);
    ThreadLog::Info("Define Trunk - Trunk Number %d defined to use '%s'", trunkNumber, TrunkLabelName(label));
    ++m_trunksDefined;
}

void CKelvoTrunkAllocation::UndefineTrunk(int p)
{
    // Done even for a port that is not defined: a number still parked here would bring the port
    // back at the next ApplyPendingDefinitions.
    m_pendingDefinitions[size_t(p)] = -1;
    if (!m_ports[p])
        return;
    // The port's connections are released while its object still exists; afterwards the
    // assignments needed for that are gone.
    m_ports[p]->ReleaseAll();
    m_ports[p].reset();
    // An undefined port carries nothing: it would otherwise stay counted in use.
    SetPortInUse(p, false);
    ThreadLog::Info("[Kelvo Trunking]: Trunk Port Index %d undefined", p);
    --m_trunksDefined;
}

void CKelvoTrunkAllocation::UndefineAllTrunks()
{
    for (int p = 0; p < kTrunkPorts; ++p)
        UndefineTrunk(p);
    m_trunksDefined = 0;
}

void CKelvoTrunkAllocation::SetPortInUse(int p, bool inUse)
{
    // The early return keeps m_trunksInUse equal to the number of set bits. Crosspoint messages
    // repeat the same state, and without it a port would be counted again with each one.
    if (m_portsInUse.Test(uint16_t(p)) == inUse)
        return;
    m_portsInUse.Assign(uint16_t(p), inUse);
    m_trunksInUse += inUse ? 1 : -1;
}

void CKelvoTrunkAllocation::AllocateTrunk(int p, int localSlot, int localType, int localIndex, int remoteSlot, int matrixIndex,
                                          int remoteType, int remoteIndex)
{
    CKelvoTrunkInfo* port = m_ports[p].get();
    if (port == nullptr) {
        LogPeerLine(m_peerLogRates[0], kThreadError, "***ERROR*** Trunk Allocation - Allocation for undefined trunk '%d'", p);
        return;
    }
    // The remote label is -1 when the function does not resolve. No request is searched for then,
    // but the port still gets its assignment at the end.
    const int remoteLabel = RemoteLabel(remoteType, matrixIndex, remoteIndex);
    // Only a client's function can hold a request: a party line's index is no client index.
    const Item* found = localType == ALPHA_PORT && remoteLabel >= 0 ? m_requests.Find(localIndex, remoteLabel) : nullptr;
    if (found != nullptr) {
        Item item = *found;
        // A pending item may have its busy indication showing at the client, so it is turned off
        // before the item becomes allocated.
        if (item.state == Item::STATE_PENDING)
            SendBusyNotification(localIndex, remoteLabel, false);
        item.state = Item::STATE_ALLOCATED;
        // Notes the trunk and port in the item, so later requests and dialling for this pair name
        // the trunk that was given.
        item.trunkWord = uint32_t(port->GetTrunkNumber()) << kTrunkNumberShift | uint32_t(p);
        m_requests.Store(item);
        const int mode = item.talk && item.listen ? 3 : item.talk ? 1 : item.listen ? 2 : 0;
        Check_Rem_PL(localIndex, remoteLabel, mode, true);
    } else {
        LogPeerLine(m_peerLogRates[0], kThreadWarning,
                    "Trunk Allocation - Failed to Find Allocation Request Item ... Local Client '%s' -> Kelvo Label '%s'",
                    TrunkFunctionName(localType, localIndex),
                    TrunkLabelName(remoteLabel));
    }
    // Made whether or not a request was found: the port follows the trunk master's allocation, and
    // the crosspoint message that follows is checked against the number of local assignments.
    port->SetAssignment(localSlot, localType, localIndex, remoteSlot, remoteLabel);
}

// Handlers.

void CKelvoTrunkAllocation::ProcessMessage(CKelvoConnectionHandler& link, uint8_t messageId, const uint8_t* payload, size_t size)
{
    CReceivingLink receiving(link);
    // Once something waits, each new message queues behind it, even one that needs no lock, so
    // that it cannot overtake the definition it may depend on. With the queue full it is the
    // newest message that is dropped.
    if (m_definitionsPending || !m_deferred.empty()) {
        if (m_deferred.size() >= kMaxDeferredMessages) {
            LogPeerLine(PeerLogRatesOf(receiving), kLinkWarning,
                        "[Link #%u]: ***WARNING*** Message dropped while a trunk definition waits ... Message ID: %d",
                        receiving.GetLinkNumber(), int(messageId));
            return;
        }
        // The payload is copied because the message outlives this call.
        m_deferred.push_back({messageId, std::vector<uint8_t>(payload, payload + size)});
        return;
    }
    Dispatch(receiving, messageId, payload, size);
}

void CKelvoTrunkAllocation::ApplyDeferredMessages()
{
    // Parked definitions go first, as the queued messages arrived after them. If the lock is still
    // busy the flag is set again and the loop below does not start.
    ApplyPendingDefinitions();
    // In the order they came, until one defers a definition again.
    while (!m_definitionsPending && !m_deferred.empty()) {
        // Taken off the queue before it is dispatched: a definition that finds the lock busy again
        // is parked in its port's slot, so leaving it queued as well would run it twice.
        const DeferredMessage message = std::move(m_deferred.front());
        m_deferred.pop_front();
        // Replayed on the link that is active now, which need not be the one it arrived on; with
        // no active link the message is discarded.
        if (ITrunkMasterLinkPort* link = m_outlet->GetActiveLink())
            Dispatch(*link, message.id, message.payload.data(), message.payload.size());
    }
}

void CKelvoTrunkAllocation::Dispatch(ITrunkMasterLinkPort& link, uint8_t messageId, const uint8_t* payload, size_t size)
{
    // The two busy tally messages have the same layout and differ only in the state they lead to,
    // so one handler takes both and is given the ID.
    switch (messageId) {
    case TM2MC_TRUNK_DEFINITIONS_MESSAGE: ProcessTrunkDefinitions(link, payload, size); break;
    case TM2MC_TRUNK_UNDEFINE_MESSAGE: ProcessTrunkUndefine(link, payload, size); break;
    case TM2MC_TRUNK_ALLOCATION_MESSAGE: ProcessTrunkAllocation(link, payload, size); break;
    case TM2MC_TRUNK_CROSSPOINTS_MESSAGE: ProcessTrunkCrosspoints(link, payload, size); break;
    case TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE:
    case TM2MC_KILL_BUSY_TALLY_MESSAGE: ProcessBusyTally(link, messageId, payload, size); break;
    case TM2MC_INCOMING_CALL_TALLY_MESSAGE: ProcessIncomingCallTally(link, payload, size); break;
    case TM2MC_TIF_DIAL_REQUEST_FROM_REMOTE_MATRIX_MESAGE: ProcessRemoteDialRequest(link, payload, size); break;
    case TM2MC_CLEAR_PENDING_REQUESTS_MESSAGE:
        Detail(8, "[Link #%u]: Processing TM2MC_CLEAR_PENDING_REQUESTS_MESSAGE (Size: %d)", link.GetLinkNumber(), int(size));
        ProcessClearPendingRequests();
        break;
    case TM2MC_VALIDATE_REQUEST_MESSAGE: ProcessValidateRequest(link, payload, size); break;
    case TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE: ProcessMonitorFunction(link, payload, size); break;
    default:
        LogPeerLine(PeerLogRatesOf(link), kLinkWarning, "[Link #%u]: ***WARNING*** Processing unhandled message(Size: %d) ... Message ID: 0x%02x", link.GetLinkNumber(),
                         int(size), messageId);
        break;
    }
}

namespace {

// Held back per message (its name) and link.
void LogShort(CPeerLogRates& rates, ITrunkMasterLinkPort& link, const char* name, size_t size)
{
    LogPeerLineOfKind(rates, name, kLinkError, "[Link #%u]: ***ERROR*** %s too short (Size: %d)", link.GetLinkNumber(), name, int(size));
}

void LogBadPort(CPeerLogRates& rates, ITrunkMasterLinkPort& link, const char* name, int number)
{
    // A kind apart from the same message's "too short".
    LogPeerLineOfKind(rates, name + 1, kLinkError, "[Link #%u]: ***ERROR*** %s for trunk port number %d outside 1-1000 dropped",
                      link.GetLinkNumber(), name, number);
}

} // namespace

void CKelvoTrunkAllocation::ProcessTrunkDefinitions(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size)
{
    // The fixed layout takes 12 bytes. Port number 1 becomes index 0 and 1000 becomes 999. Only
    // the port and trunk number go on to DefineTrunk; the fixed assignments and flags are written
    // to the detail log.
    WireReader in(payload, size);
    const uint16_t portNumber = in.U16();
    const uint16_t trunkNumber = in.U16();
    const uint8_t fixedLocalType = in.U8();
    const uint16_t fixedLocalIndex = in.U16();
    const uint8_t fixedMatrix = in.U8();
    const uint8_t fixedRemoteType = in.U8();
    const uint16_t fixedRemoteIndex = in.U16();
    const uint8_t flags = in.U8();
    if (in.IsShort())
        return LogShort(PeerLogRatesOf(link), link, "TM2MC_TRUNK_DEFINITIONS_MESSAGE", size);
    const int p = TrunkPortIndex(portNumber);
    if (p < 0)
        return LogBadPort(PeerLogRatesOf(link), link, "TM2MC_TRUNK_DEFINITIONS_MESSAGE", portNumber);
    const uint32_t n = link.GetLinkNumber();
    Detail(1, "[Link #%u]: Processing TM2MC_TRUNK_DEFINITIONS_MESSAGE (Size: %d) ... Trunk Port Index: %d, Trunk #: %d", n, int(size), p,
           int(trunkNumber));
    // Wire indexes start at 1, so 0 means that there is no fixed assignment; the same holds for
    // the remote side.
    if (fixedLocalIndex != 0)
        Detail(1, "[Link #%u]: Fixed Local Assignment ... Function Type: %d, Function Index: %d", n, int(fixedLocalType),
               fixedLocalIndex - 1);
    if (fixedRemoteIndex != 0)
        Detail(1, "[Link #%u]: Fixed Remote Assignment ... Matrix Index: %d, Function Type: %d, Function Index: %d", n,
               MatrixIndex(fixedMatrix), int(fixedRemoteType), fixedRemoteIndex - 1);
    if (flags & 0x01)
        Detail(1, "[Link #%u]: Trunk Port Talks To Local Fixed Assignment", n);
    if (flags & 0x02)
        Detail(1, "[Link #%u]: Trunk Port Listens To Local Fixed Assignment", n);
    DefineTrunk(p, trunkNumber);
}

void CKelvoTrunkAllocation::ProcessTrunkUndefine(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size)
{
    WireReader in(payload, size);
    const uint16_t portNumber = in.U16();
    if (in.IsShort())
        return LogShort(PeerLogRatesOf(link), link, "TM2MC_TRUNK_UNDEFINE_MESSAGE", size);
    const int p = TrunkPortIndex(portNumber);
    if (p < 0)
        return LogBadPort(PeerLogRatesOf(link), link, "TM2MC_TRUNK_UNDEFINE_MESSAGE", portNumber);
    Detail(2, "[Link #%u]: Processing TM2MC_TRUNK_UNDEFINE_MESSAGE (Size: %d) ... Trunk Port Index: %d", link.GetLinkNumber(), int(size), p);
    // Only logs; UndefineTrunk copes with an undefined port and returns early.
    if (!m_ports[p])
        LogPeerLine(m_peerLogRates[0], kThreadError, "***ERROR*** Trunk Undefine - Trunk Port Index %d is not defined", p);
    UndefineTrunk(p);
}

void CKelvoTrunkAllocation::ProcessTrunkAllocation(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size)
{
    struct Local {
        uint8_t type;
        int index;
    };
    struct Remote {
        int matrix;
        uint8_t type;
        int index;
    };
    // The payload is a port number, the priority, one skipped byte, a counted list of 3-byte local
    // entries and a counted list of 4-byte remote entries. Two locals and one remote make 2 + 1 +
    // 1 + 1 + 6 + 1 + 4 = 16 bytes.
    WireReader in(payload, size);
    const uint16_t portNumber = in.U16();
    const uint8_t ifbPriority = in.U8();
    in.U8();
    std::vector<Local> locals;
    const int localCount = in.U8();
    // Entries beyond kMaxAssignments are still read, though not kept; otherwise the reader would
    // stand in the middle of the list when it comes to the remote count.
    for (int i = 0; i < localCount; ++i) {
        const uint8_t type = in.U8();
        const int index = in.U16() - 1;
        if (i < kMaxAssignments)
            locals.push_back({type, index});
    }
    std::vector<Remote> remotes;
    const int remoteCount = in.U8();
    for (int j = 0; j < remoteCount; ++j) {
        const int matrix = MatrixIndex(in.U8());
        const uint8_t type = in.U8();
        const int index = in.U16() - 1;
        if (j < kMaxAssignments)
            remotes.push_back({matrix, type, index});
    }
    // Nothing has been applied up to this point, so a truncated message leaves the port as it was
    // instead of half assigned.
    if (in.IsShort())
        return LogShort(PeerLogRatesOf(link), link, "TM2MC_TRUNK_ALLOCATION_MESSAGE", size);
    const int p = TrunkPortIndex(portNumber);
    if (p < 0)
        return LogBadPort(PeerLogRatesOf(link), link, "TM2MC_TRUNK_ALLOCATION_MESSAGE", portNumber);
    const uint32_t n = link.GetLinkNumber();
    Detail(3, "[Link #%u]: Processing TM2MC_TRUNK_ALLOCATION_MESSAGE (Size: %d) ... Trunk Port #: %d, IFB Priority: %d", n, int(size),
           int(portNumber), int(ifbPriority));
    if (localCount > kMaxAssignments || remoteCount > kMaxAssignments)
        LogPeerLine(PeerLogRatesOf(link), kLinkWarning, "[Link #%u]: ***WARNING*** Assignments beyond %d ignored ... Local: %d, Remote: %d", n, kMaxAssignments,
                         localCount, remoteCount);
    for (size_t i = 0; i < locals.size(); ++i)
        Detail(3, "[Link #%u]: Local Assignment %d of %d ... Function Type: %d, Function Index: %d", n, int(i + 1), int(locals.size()),
               int(locals[i].type), locals[i].index);
    for (size_t j = 0; j < remotes.size(); ++j)
        Detail(3, "[Link #%u]: Remote Assignment %d of %d ... Matrix Index: %d, Function Type: %d, Function Index: %d", n, int(j + 1),
               int(remotes.size()), remotes[j].matrix, int(remotes[j].type), remotes[j].index);
    // Each local entry is paired with each remote one: two locals and three remotes give six
    // AllocateTrunk calls, for slots 0/0 to 1/2. Without remotes the local entries are assigned
    // alone, with -1 as remote slot and label.
    for (size_t i = 0; i < locals.size(); ++i) {
        if (!remotes.empty()) {
            for (size_t j = 0; j < remotes.size(); ++j)
                AllocateTrunk(p, int(i), locals[i].type, locals[i].index, int(j), remotes[j].matrix, remotes[j].type, remotes[j].index);
        } else if (m_ports[p]) {
            m_ports[p]->SetAssignment(int(i), locals[i].type, locals[i].index, -1, -1);
        } else {
            LogPeerLine(m_peerLogRates[0], kThreadError, "***ERROR*** Trunk Allocation - Allocation for undefined trunk '%d'", p);
        }
    }
    // Runs once after the pairs, and also for a message with two empty lists, where it is the only
    // assignment call.
    if (m_ports[p])
        m_ports[p]->SetAssignment(-1, 0, -1, -1, -1);
    else
        LogPeerLine(m_peerLogRates[0], kThreadError, "***ERROR*** Trunk Allocation - Allocation for undefined trunk '%d'", p);
}

void CKelvoTrunkAllocation::ProcessTrunkCrosspoints(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size)
{
    WireReader in(payload, size);
    const uint16_t portNumber = in.U16();
    const int count = in.U8();
    // Each bitmap byte covers four local assignments, rounded up: 5 assignments take (5 + 3) / 4 =
    // 2 bytes for talk and another 2 for listen. A count of 0 takes none.
    const size_t bytes = size_t(count + 3) / 4;
    const uint8_t* talk = in.Bytes(bytes);
    const uint8_t* listen = in.Bytes(bytes);
    if (in.IsShort())
        return LogShort(PeerLogRatesOf(link), link, "TM2MC_TRUNK_CROSSPOINTS_MESSAGE", size);
    const int p = TrunkPortIndex(portNumber);
    if (p < 0)
        return LogBadPort(PeerLogRatesOf(link), link, "TM2MC_TRUNK_CROSSPOINTS_MESSAGE", portNumber);
    const uint32_t n = link.GetLinkNumber();
    Detail(4, "[Link #%u]: Processing TM2MC_TRUNK_CROSSPOINTS_MESSAGE (Size: %d) ... Trunk Port #: %d, # of Local Assignments: %d", n,
           int(size), int(portNumber), count);
    bool inUse = false;
    for (size_t b = 0; b < bytes; ++b) {
        Detail(4, "[Link #%u]: Trunk Port Talk Bitmap: 0x%02x", n, talk[b] & 0x0F);
        Detail(4, "[Link #%u]: Trunk Port Listen Bitmap: 0x%02x", n, listen[b] & 0x0F);
        // Only the low four bits of a byte count. The port is in use when at least one talk or
        // listen bit is set in any of the bytes.
        inUse = inUse || (talk[b] & 0x0F) != 0 || (listen[b] & 0x0F) != 0;
    }
    CKelvoTrunkInfo* port = m_ports[p].get();
    const int allocated = port ? port->GetLocalCount() : 0;
    // The bits are positions in the last allocation's local list, so with a different count they
    // would switch the wrong functions. The message is then not applied and the trunk is queried
    // instead. An undefined port counts as 0 assignments.
    if (count != allocated) {
        LogPeerLine(PeerLogRatesOf(link), kLinkWarning, "[Link #%u]: ***WARNING*** # of Assignments in Crosspoints message does not match prior Allocation message ... # in Crosspoints: %d, # in Allocations: %d",
                         n, count, allocated);
        link.Send(MC2TM_TRUNK_QUERY_MESSAGE, BuildTrunkQuery(portNumber));
        Detail(48, "[Link #%u]: Sending MC2TM_TRUNK_QUERY_MESSAGE ... Trunk Port #: %d", n, int(portNumber));
        return;
    }
    // Reached for an undefined port when the message also has 0 assignments, since the two counts
    // then agree.
    if (port == nullptr)
        return;
    port->SwitchCrosspoints(talk, listen, count);
    SetPortInUse(p, inUse);
}

void CKelvoTrunkAllocation::ProcessBusyTally(ITrunkMasterLinkPort& link, uint8_t messageId, const uint8_t* payload, size_t size)
{
    const bool noTrunks = messageId == TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE;
    const char* name = noTrunks ? "TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE" : "TM2MC_KILL_BUSY_TALLY_MESSAGE";
    WireReader in(payload, size);
    in.U8();
    const int localIndex = in.U16() - 1;
    const int matrix = MatrixIndex(in.U8());
    const uint8_t remoteType = in.U8();
    const int remoteIndex = in.U16() - 1;
    if (in.IsShort())
        return LogShort(PeerLogRatesOf(link), link, name, size);
    Detail(noTrunks ? 5 : 16, "[Link #%u]: Processing %s (Size: %d) ... Local Function Index: %d, Remote Function Type: %d, Remote Function Index: %d",
           link.GetLinkNumber(), name, int(size), localIndex, int(remoteType), remoteIndex);
    const int remoteLabel = RemoteLabel(remoteType, matrix, remoteIndex);
    // The label and client index are checked before the search because the wire can name functions
    // that do not exist here. Without a matching request the tally is ignored.
    const Item* found = remoteLabel >= 0 && IsClientIndex(localIndex) ? m_requests.Find(localIndex, remoteLabel) : nullptr;
    if (found == nullptr)
        return;
    Item item = *found;
    // No trunk available puts the request back to pending with the busy indication on; the kill
    // message makes it allocated with the indication off.
    item.state = noTrunks ? Item::STATE_PENDING : Item::STATE_ALLOCATED;
    m_requests.Store(item);
    SendBusyNotification(localIndex, remoteLabel, noTrunks);
}

void CKelvoTrunkAllocation::ProcessRemoteDialRequest(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size)
{
    // The skipped fields must still be read to keep the offset right: the local index lies at byte
    // 4, the length at byte 8 and the codes from byte 9. A sequence of 5 codes therefore needs 14
    // bytes.
    WireReader in(payload, size);
    in.U8();
    in.U8();
    in.U16();
    const int localIndex = in.U16() - 1;
    in.U8();
    in.U8();
    const uint8_t length = in.U8();
    const uint8_t* codes = in.Bytes(length);
    if (in.IsShort())
        return LogShort(PeerLogRatesOf(link), link, "TM2MC_TIF_DIAL_REQUEST_FROM_REMOTE_MATRIX_MESAGE", size);
    const std::string text = DialTextFromCodes(codes, length);
    Detail(7, "[Link #%u]: Processing TM2MC_TIF_DIAL_REQUEST_FROM_REMOTE_MATRIX_MESAGE message (Size: %d) ... Local Function Index: %d, Dial Sequence: %s",
           link.GetLinkNumber(), int(size), localIndex, text);
    CClientPort* port = GetClientPort(localIndex);
    uint8_t deviceType = 0;
    // The sequence is dropped without an error when no dialable character is left, when the client
    // is absent or not logged in, or when its label is not a SIP device.
    if (text.empty() || port == nullptr || !port->IsLoggedIn() || !Configuration().GetLabelDeviceType(ClientLabel(localIndex), deviceType) ||
        !IsSipDeviceType(deviceType))
        return;
    // A sequence the port refuses is not dialled in part; the refusal is logged.
    if (!port->SetPendingDialSequence(text))
        LogPeerLine(PeerLogRatesOf(link), kLinkError, "[Link #%u]: ***ERROR*** Dial sequence of %d characters from a remote matrix too long for '%s': not dialled",
                       link.GetLinkNumber(), int(text.size()), TrunkClientName(localIndex));
}

void CKelvoTrunkAllocation::ProcessClearPendingRequests()
{
    // Sends every stored request again with its present flags and trunk number. The items
    // themselves are left unchanged; their state moves on with the trunk master's answers.
    m_requests.ForEach([this](const Item& item) { SendAllocationRequest(item, ALPHA_PORT); });
}

void CKelvoTrunkAllocation::ProcessValidateRequest(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size)
{
    WireReader in(payload, size);
    const uint16_t portNumber = in.U16();
    const uint8_t localType = in.U8();
    const int localIndex = in.U16() - 1;
    const uint8_t matrixNumber = in.U8();
    const uint8_t remoteType = in.U8();
    const int remoteIndex = in.U16() - 1;
    if (in.IsShort())
        return LogShort(PeerLogRatesOf(link), link, "TM2MC_VALIDATE_REQUEST_MESSAGE", size);
    Detail(9, "[Link #%u]: Processing TM2MC_VALIDATE_REQUEST_MESSAGE (Size: %d) ... Trunk Port #: %d Local Function Index: %d, Remote Function Index: %d",
           link.GetLinkNumber(), int(size), int(portNumber), localIndex, remoteIndex);
    const int remoteLabel = RemoteLabel(remoteType, MatrixIndex(matrixNumber), remoteIndex);
    const std::string localName = TrunkFunctionName(localType, localIndex);
    const Item* found = remoteLabel >= 0 && IsClientIndex(localIndex) ? m_requests.Find(localIndex, remoteLabel) : nullptr;
    // The answer goes out on the active link, which need not be the link that asked.
    ITrunkMasterLinkPort* active = m_outlet->GetActiveLink();
    TrunkFunctions functions;
    // Returns the functions as they were received: an index that was lowered by 1 on reading is
    // raised by 1 again, so even a 0 comes back as 0.
    functions.localFunctionType = localType;
    functions.localFunctionIndex = uint16_t(localIndex + 1);
    functions.matrixNumber = matrixNumber;
    functions.remoteFunctionType = remoteType;
    functions.remoteFunctionIndex = uint16_t(remoteIndex + 1);
    // The request table decides. A request that still exists is confirmed by sending it again with
    // its own trunk number and flags.
    if (found != nullptr) {
        ThreadLog::Info("Trunk Validation Request - Allocation Request Valid - Re-sending Allocation Request ... Local Client '%s' -> Kelvo Label '%s'",
                        localName, TrunkLabelName(remoteLabel));
        if (active != nullptr)
            active->Send(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE,
                         BuildTrunkAllocationRequest(found->TrunkNumber(), found->talk, found->listen, functions));
        return;
    }
    ThreadLog::Info("Trunk Validation Request - Allocation Request Invalid - Sending Deallocation Request ... Local Client '%s' -> Kelvo Label '%s'",
                    localName, TrunkLabelName(remoteLabel));
    // For a request that no longer exists, the deallocation names the trunk of the port in the
    // message, or 0 when that port is out of range or undefined.
    const CKelvoTrunkInfo* port = GetTrunkInfo(TrunkPortIndex(portNumber));
    if (active != nullptr)
        active->Send(MC2TM_TRUNK_DEALLOCATION_REQUEST_MESSAGE, BuildTrunkDeallocationRequest(port ? port->GetTrunkNumber() : 0, functions));
}

// The trunking thread's turns and releases.

void CKelvoTrunkAllocation::OnConnectionLost()
{
    // What the lost link sent behind a waiting definition is no message of the next connection's.
    m_deferred.clear();
    // The requests survive the loss: each goes back to pending with its client's busy indication
    // on, so it can be sent again over the next connection.
    m_requests.ForEach([this](Item& item) {
        SendBusyNotification(item.localIndex, item.remoteLabelId, true);
        item.state = Item::STATE_PENDING;
    });
    // The functions to monitor were named over the lost connection. Without both resets their
    // activity would go on being compared with what the former connection was told.
    m_monitored.SetAll(false);
    m_activityReported.SetAll(false);
}

void CKelvoTrunkAllocation::ReleaseAll()
{
    // The clients are asked to let go of their selectors before the ports are removed, and the
    // forced listens are applied last, after both steps.
    ReleaseAllRemoteSelectors();
    UndefineAllTrunks();
    ApplyForcedListens();
}

void CKelvoTrunkAllocation::ConnectedTurn()
{
    // Waiting messages come first, so a port defined in this turn is already included in the
    // service and voice activity checks below.
    ApplyDeferredMessages();
    ApplyForcedListens();
    SendOutOfServiceTrunks();
    UpdateTrunkPortVoiceActivity();
    ReportMonitoredFunctionActivity();
}

void CKelvoTrunkAllocation::SendOutOfServiceTrunks()
{
    CSharedBitSet& outOfService = GetOutOfServiceTrunks();
    CSharedBitSet& changes = GetOutOfServiceTrunkChanges();
    for (int p = 0; p < kTrunkPorts; ++p) {
        CKelvoTrunkInfo* port = m_ports[p].get();
        if (port == nullptr)
            continue;
        const CClientPort* client = GetClientPort(p);
        // A login marks its client logged in before it resets the client's crosspoints, and marks
        // it connected after: crosspoints given back before then would be cleared by the reset.
        const bool loggedIn = client != nullptr && client->IsLoggedIn() && client->IsConnected();
        // Only a change of service is acted on, so crosspoints are given back once per login and
        // not on each turn.
        if (loggedIn == port->IsInService())
            continue;
        port->SetInService(loggedIn);
        outOfService.Assign(uint16_t(p), !loggedIn);
        changes.Assign(uint16_t(p), true);
        if (loggedIn)
            port->ReapplyCrosspoints();
    }
    if (changes.IsEmpty())
        return;
    const CBitSet changed = changes.Copy();
    // Ports at or above the intercom size are not reported.
    const int size = std::min<int>(m_outlet->GetIntercomSize(), kTrunkPorts);
    int first = -1, last = -1;
    // Finds the first and last changed port below the limit; the message then covers the span
    // between them.
    for (int16_t bit = -1; changed.NextSet(bit) >= 0 && bit < size;) {
        if (first < 0)
            first = bit;
        last = bit;
    }
    // Reached when all changes lie beyond the limit. They stay marked, so they are reported once
    // the intercom size covers them.
    if (first < 0)
        return;
    changes.ClearAll();
    ITrunkMasterLinkPort* link = m_outlet->GetActiveLink();
    if (link == nullptr || !link->AcceptsOutOfServiceTrunks())
        return;
    // The span starts at a byte boundary. With changes at ports 10 and 17 the offset is 1 byte,
    // the bit count 17 - 8 + 1 = 10 and the bitmap (10 + 7) / 8 = 2 bytes long.
    const int offset = first / 8;
    const int bits = last - 8 * offset + 1;
    // The bitmap carries the present state of the ports in the span, not only of the changed ones.
    const std::vector<uint8_t> all = outOfService.GetBytes();
    const std::vector<uint8_t> bitmap(all.begin() + offset, all.begin() + offset + (bits + 7) / 8);
    link->Send(MC2TM_OUT_OF_SERVICE_TRUNKS_MESSAGE, BuildOutOfServiceTrunks(uint16_t(offset), uint16_t(bits), bitmap));
    Detail(63, "[Link #%u]: Sending MC2TM_OUT_OF_SERVICE_TRUNKS_MESSAGE ... Byte Offset: %d, # of Bits: %d, Bitmap[0]: 0x%02x",
           link->GetLinkNumber(), offset, bits, int(bitmap[0]));
}

void CKelvoTrunkAllocation::UpdateTrunkPortVoiceActivity()
{
    const CSharedBitSet& activity = GetClientVoiceActivity();
    for (int p = 0; p < kTrunkPorts; ++p) {
        CKelvoTrunkInfo* port = m_ports[p].get();
        if (port == nullptr)
            continue;
        const uint8_t active = activity.Test(uint16_t(p)) ? 1 : 0;
        // Compared with the last value seen, so the remote label is touched only when the activity
        // of the port changes.
        if (active == port->GetLastVoiceActivity())
            continue;
        const int remote = port->GetSingleRemoteLabel();
        // A negative result means there is no single remote label to show the activity on; the new
        // value is remembered all the same.
        if (remote >= 0)
            SetLabelVoiceActivity(remote, active != 0);
        port->SetLastVoiceActivity(active);
    }
}

void CKelvoTrunkAllocation::ReleaseAllRemoteSelectors()
{
    // Queues a release request to the client of each stored item. The items stay in the table
    // here.
    m_requests.ForEach([](const Item& item) {
        // A client whose label has gone has nobody to ask.
        const int label = ClientLabel(item.localIndex);
        CClientPort* port = GetClientPort(item.localIndex);
        if (label < 0 || port == nullptr)
            return;
        ThreadLog::Info("[Kelvo Trunking]: Sending Release Remote Selector Request to '%s' for Selector '%s'", TrunkLabelName(label),
                        TrunkLabelName(item.remoteLabelId));
        const ReleaseRemoteTalkRequest request{int16_t(item.localIndex), item.remoteLabelId, kReleaseSelector, 0};
        port->GetQueue().PushCopy(RELEASE_REMOTE_TALK_REQUEST, 0, &request, sizeof request);
    });
    Check_Rem_PL(-1, -1, 3, false);
    // The counter and the bits are cleared together. If the bits stayed set, a following
    // UndefineTrunk would count each of them down and drive the counter below 0.
    m_trunksInUse = 0;
    m_portsInUse.SetAll(false);
}

void CKelvoTrunkAllocation::SendBusyNotification(int localIndex, int remoteLabelId, bool on)
{
    ThreadLog::Info("Sending Busy Notification ... Local Client '%s' -> Kelvo Label '%s', State: %s", TrunkClientName(localIndex),
                    TrunkLabelName(remoteLabelId), on ? "On" : "Off");
    CClientPort* port = GetClientPort(localIndex);
    // A client without a port is passed over; the log line above is then the only trace.
    if (port == nullptr)
        return;
    // Zeroed first, so fields not set below go out as 0. state1 names the busy state in either
    // case, and state2 switches it on or off.
    LineStateIndication indication{};
    indication.labelId = uint16_t(remoteLabelId);
    indication.state1 = kBusyState;
    indication.state2 = on ? 1 : 0;
    port->GetQueue().PushCopy(LINE_STATE_INDICATION, 0, &indication, sizeof indication);
}
