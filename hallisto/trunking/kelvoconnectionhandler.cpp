#include "hallisto/trunking/kelvoconnectionhandler.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/trunking/connectedsystemowners.h"
#include "hallisto/trunking/kelvoremotealphas.h"
#include "hallisto/trunking/kelvotrunkingthread.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "hallisto/trunking/matrixalphatable.h"
#include "hallisto/trunking/trunkallocation.h"
#include "hallisto/trunking/trunkinglock.h"
#include "hallisto/trunking/trunkmastersharedtext.h"
#include "libraries/rudp/executiv.h"
#include "platform/randombytes.h"

#include <cstring>
#include <filesystem>

namespace {

using Log = ComponentDebugLog<DebugIdRudp(63)>;

/** Lines the trunk master can provoke: held back per kind on its link. */
template <typename... Args>
void PeerWarning(CPeerLogRates& rates, const char* format, const Args&... args)
{
    LogPeerLine(rates, [](const char* f, const auto&... a) { Log::Warning(f, a...); }, format, args...);
}

template <typename... Args>
void PeerError(CPeerLogRates& rates, const char* format, const Args&... args)
{
    LogPeerLine(rates, [](const char* f, const auto&... a) { Log::Error(f, a...); }, format, args...);
}

template <typename... Args>
void Detail(uint32_t subcategory, const char* format, const Args&... args)
{
    DebugPrintDetail(GetDebugFilter(), DebugIdRudp(subcategory), format, args...);
}

constexpr int kConnectedSystemsMatrixBase = 32;
constexpr int kMarkedMatrices = 64; // bits 32-95: matrices 0-63

} // namespace

RoleDecision ApplyRoleRule(uint32_t ownRemoteState, uint32_t otherRemoteState, uint32_t role, bool up)
{
    if (ownRemoteState == kRemoteLinkStatePrimary) {
        if (otherRemoteState == kRemoteLinkStatePrimary || role == kLinkRolePrimary)
            return {role, false, false};
        return {kLinkRolePrimary, up, true};
    }
    if (otherRemoteState == kRemoteLinkStatePrimary && role != kLinkRoleSecondary)
        return {kLinkRoleSecondary, up, true};
    return {role, false, false};
}

CKelvoConnectionHandler::CKelvoConnectionHandler(uint32_t linkNumber)
    : CRudpLinkHandler(linkNumber, DebugIdRudp(63), linkNumber == 0 ? kLinkRolePrimary : kLinkRoleSecondary)
{
}

void CKelvoConnectionHandler::SelectRole(uint32_t otherRemoteState)
{
    Executive_Lock lock;
    const uint32_t own = GetRemoteLinkState();
    const RoleDecision decision = ApplyRoleRule(own, otherRemoteState, GetRole(), GetExchangeState() != 0);
    if (!decision.switched)
        return;
    SetRole(decision.role);
    if (decision.restartExchange)
        SetExchangeState(1);
    Log::Warning(decision.role == kLinkRolePrimary
                     ? "[Link #%u]: Switching to Primary ... Remote Link State: %d, Main or Backup Remote Link State: %d"
                     : "[Link #%u]: Switching to Secondary ... Remote Link State: %d, Main or Backup Remote Link State: %d",
                 GetLinkNumber(), own, otherRemoteState);
}

void CKelvoConnectionHandler::OnLinkUp()
{
    CRudpLinkHandler::OnLinkUp();
    if (!std::filesystem::exists(TrunkMasterSharedTextPath()))
        Log::Error("[Link #%u]: ***ERROR*** The trunk master's shared text \"%s\" is missing: its challenge will not be answered",
                   GetLinkNumber(), kTrunkMasterSharedTextFile);
}

void CKelvoConnectionHandler::ProcessExchangeState()
{
    const StartUpMessages startUp(*this);
    switch (GetExchangeState()) {
    case 1: {
        const uint8_t linkState = GetRole() == kLinkRolePrimary ? 0x06 : 0x03;
        Send(MC2TM_ETHERNET_LINK_STATE_MESSAGE, BuildEthernetLinkState(GetRole() == kLinkRolePrimary));
        Detail(45, "[Link #%u]: Sending MC2TM_ETHERNET_LINK_STATE_MESSAGE ... Controller State: 0x%02x, Link State: 0x%02x",
               GetLinkNumber(), 0x01, linkState);
        SetExchangeState(2);
        break;
    }
    case 4:
        SendStartUpMessages();
        SetExchangeState(5);
        break;
    default:
        break;
    }
}

void CKelvoConnectionHandler::SendStartUpMessages()
{
    const bool matrices255 = Supports255Matrices();
    Send(MC2TM_INTERCOM_OPTIONS_MESSAGE, BuildIntercomOptions(matrices255));
    if (matrices255)
        Detail(42, "[Link #%u]: Sending MC2TM_INTERCOM_OPTIONS_MESSAGE ... Data[0]: 0x%02x, Data[1]: 0x%02x, Data[2]: 0x%02x",
               GetLinkNumber(), 0x7D, 0xA0, 0x01);
    else
        Detail(42, "[Link #%u]: Sending MC2TM_INTERCOM_OPTIONS_MESSAGE ... Data[0]: 0x%02x, Data[1]: 0x%02x", GetLinkNumber(),
               0x7D, 0xA0);
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    const uint16_t size = GetMatrixAlphaTable().intercomSize;
    Send(MC2TM_INTERCOM_IDENTIFICATION_MESSAGE, BuildIntercomIdentification(size));
    Detail(43, "[Link #%u]: Sending MC2TM_INTERCOM_IDENTIFICATION_MESSAGE ... Intercom Type: 0x%02x, Intercom Size: %d",
           GetLinkNumber(), 0x10, size);
    for (uint8_t type = 0; type < kAlphaFunctionTypes; ++type)
        SendLocalAlphasCrcMessage(*this, type);
    SendLocalAlphasCrcMessage(*this, kEndOfFunctionTypes);
}

void CKelvoConnectionHandler::ProcessMessage(uint8_t messageId, const uint8_t* payload, size_t size)
{
    switch (messageId) {
    case TM2MC_MATRIX_NAMES_4_CHARACTER_MESSAGE:
    case TM2MC_MATRIX_NAMES_8U_CHARACTER_MESSAGE:
    case TM2MC_MATRIX_NAMES_EXTENDED_MESSAGE: {
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        ProcessMatrixNamesMessage(*this, messageId, payload, size, m_localMatrixName);
        break;
    }
    case TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE: {
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        ProcessDeleteRemoteAlphas(*this, payload, size);
        break;
    }
    case TM2MC_REMOTE_ALPHAS_CRC_MESSAGE: {
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        ProcessRemoteAlphasCrc(*this, payload, size);
        break;
    }
    case TM2MC_RESEND_LOCAL_ALPHAS_MESSAGE: {
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        ProcessResendLocalAlphas(*this, payload, size);
        break;
    }
    case TM2MC_REMOTE_ALPHAS_MESSAGE: {
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        ProcessRemoteAlphas(*this, payload, size);
        break;
    }
    case TM2MC_TRUNK_DEFINITIONS_MESSAGE:
    case TM2MC_TRUNK_UNDEFINE_MESSAGE:
    case TM2MC_TRUNK_ALLOCATION_MESSAGE:
    case TM2MC_TRUNK_CROSSPOINTS_MESSAGE:
    case TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE:
    case TM2MC_INCOMING_CALL_TALLY_MESSAGE:
    case TM2MC_TIF_DIAL_REQUEST_FROM_REMOTE_MATRIX_MESAGE:
    case TM2MC_CLEAR_PENDING_REQUESTS_MESSAGE:
    case TM2MC_VALIDATE_REQUEST_MESSAGE:
    case TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE:
    case TM2MC_KILL_BUSY_TALLY_MESSAGE: {
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        GetTrunkAllocation().ProcessMessage(*this, messageId, payload, size);
        break;
    }
    case TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE:
        ProcessTalkingMatrices(payload, size);
        break;
    case TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE:
        ProcessTrunkMasterOptions(payload, size);
        break;
    case TM2MC_MATRIX_NAMES_4_6_8_CHARACTER_MESSAGE:
        ProcessMatrixNames468(payload, size);
        break;
    case TM2MC_CHALLENGE_MESSAGE:
        ProcessChallenge(payload, size);
        break;
    case TM2MC_ETHERNET_LINK_STATE_MESSAGE:
        ProcessEthernetLinkState(payload, size);
        break;
    case TM2MC_INTERCOM_GROUPS_EXTENDED_MESSAGE:
        ProcessIntercomGroupsExtended(payload, size);
        break;
    case TM2MC_INTERCOM_GROUPS_MESSAGE:
    case TM2MC_COMMAND_LINE_PROTOCOL_REQUEST_MESSAGE:
    case TM2MC_TALLY_FROM_REMOTE_MATRIX_MESSAGE:
    case TM2MC_REMOTE_ALPHAS_4_6_8_CHARACTER_MESSAGE:
        ProcessLoggedOnly(messageId, payload, size);
        break;
    default:
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** Processing unhandled message(Size: %d) ... Message ID: 0x%02x", GetLinkNumber(),
                     int(size), messageId);
        break;
    }
}

void CKelvoConnectionHandler::ProcessLoggedOnly(uint8_t messageId, const uint8_t* payload, size_t size)
{
    const int n = int(size);
    switch (messageId) {
    case TM2MC_INTERCOM_GROUPS_MESSAGE:
        Detail(10, "[Link #%u]: Processing TM2MC_INTERCOM_GROUPS_MESSAGE (Size: %d) ... NOT IMPLEMENTED", GetLinkNumber(), n);
        break;
    case TM2MC_COMMAND_LINE_PROTOCOL_REQUEST_MESSAGE: {
        const auto request = ParseCommandLineRequest(payload, size);
        if (!request) {
            PeerError(PeerLogRates(), "[Link #%u]: ***ERROR*** TM2MC_COMMAND_LINE_PROTOCOL_REQUEST_MESSAGE too short (Size: %d)", GetLinkNumber(), n);
            return;
        }
        Detail(63, "[Link #%u]: Processing TM2MC_COMMAND_LINE_PROTOCOL_REQUEST_MESSAGE (Size %d) ... NOT SUPPORTED ... Request: %d",
               GetLinkNumber(), n, *request);
        break;
    }
    case TM2MC_TALLY_FROM_REMOTE_MATRIX_MESSAGE: {
        const auto tally = ParseRemoteTally(payload, size);
        if (!tally) {
            PeerError(PeerLogRates(), "[Link #%u]: ***ERROR*** TM2MC_TALLY_FROM_REMOTE_MATRIX_MESSAGE too short (Size: %d)", GetLinkNumber(), n);
            return;
        }
        Detail(14, "[Link #%u]: Ignoring TM2MC_TALLY_FROM_REMOTE_MATRIX_MESSAGE (Size: %d) ... Matrix Index: %d, Function Type: %d, Function Index: %d",
               GetLinkNumber(), n, tally->matrixNumber - 1, tally->functionType, tally->functionIndex.Get() - 1);
        break;
    }
    default:
        Detail(63, "[Link #%u]: Processing TM2MC_REMOTE_ALPHAS_4_6_8_CHARACTER_MESSAGE (Size %d) ... NOT SUPPORTED", GetLinkNumber(), n);
        break;
    }
}

void CKelvoConnectionHandler::ProcessIntercomGroupsExtended(const uint8_t* payload, size_t size)
{
    Detail(10, "[Link #%u]: Processing TM2MC_INTERCOM_GROUPS_EXTENDED_MESSAGE (Size: %d)", GetLinkNumber(), int(size));
    const TalkingMatrices groups = ParseTalkingMatrices(payload, size);
    if (groups.Connected(0))
        Detail(10, "[Link #%u]: Local Matrix in Intercom Group", GetLinkNumber());
    for (int bit = 1; bit < 255; ++bit)
        if (groups.Connected(bit))
            Detail(10, "[Link #%u]: Matrix in Intercom Group ... Matrix Index %d", GetLinkNumber(), bit - 1);
}

void CKelvoConnectionHandler::ProcessEthernetLinkState(const uint8_t* payload, size_t size)
{
    const auto state = ParseEthernetLinkState(payload, size);
    if (!state) {
        PeerError(PeerLogRates(), "[Link #%u]: ***ERROR*** TM2MC_ETHERNET_LINK_STATE_MESSAGE too short (Size: %d)", GetLinkNumber(), int(size));
        return;
    }
    Detail(21, "[Link #%u]: Processing TM2MC_ETHERNET_LINK_STATE_MESSAGE (Size: %d) ... Computer State: 0x%02x, Link State: 0x%02x",
           GetLinkNumber(), int(size), state->computerState, state->linkState);
    if (state->computerState == 0x01 && state->linkState == 0x06) {
        SetExchangeState(3);
        SetRemoteLinkState(kRemoteLinkStatePrimary);
    } else {
        SetRemoteLinkState(kRemoteLinkStateOther);
    }
}

void CKelvoConnectionHandler::ProcessTrunkMasterOptions(const uint8_t* payload, size_t size)
{
    const auto options = ParseTrunkMasterOptions(payload, size);
    if (!options) {
        PeerError(PeerLogRates(), "[Link #%u]: ***ERROR*** TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE is empty", GetLinkNumber());
        return;
    }
    if (options->shortForm) {
        Detail(17, "[Link #%u]: Processing TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE (Size: %d)", GetLinkNumber(), int(size));
        m_matrices255.store(false, std::memory_order_release);
    } else {
        Detail(17, "[Link #%u]: Processing TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE (Size: %d) ... IFB Talles: %d, Connections to other TM: %d, 255 Matrices: %d, OOS Trunks: %d",
               GetLinkNumber(), int(size), int(options->ifbTallies), int(options->otherTrunkMasters),
               int(options->matrices255), int(options->outOfServiceTrunks));
        m_matrices255.store(options->matrices255, std::memory_order_release);
        m_outOfServiceTrunks.store(options->outOfServiceTrunks, std::memory_order_release);
    }
    SetExchangeState(4);
}

void CKelvoConnectionHandler::ProcessMatrixNames468(const uint8_t* payload, size_t size)
{
    const MatrixNamesMessage names = ParseMatrixNames468(payload, size);
    Detail(18, "[Link #%u]: Processing TM2MC_MATRIX_NAMES_4_6_8_CHARACTER_MESSAGE (Size: %d) ... # of Matrices: %d",
           GetLinkNumber(), int(size), int(names.entries.size()));
    if (names.partialEntry)
        PeerError(PeerLogRates(), "[Link #%u]: ***ERROR*** Partial matrix-name entry dropped (Size: %d)", GetLinkNumber(), int(size));
    for (const MatrixNameEntry& entry : names.entries) {
        const int index = entry.matrixNumber == 0 ? kLocalMatrixIndex : entry.matrixNumber - 1;
        Detail(18, "Matrix Index: %d , Matrix Name 4: %.4s, Matrix Name 6: %.6s, Matrix Name 8: %.8s", index, entry.name4,
               entry.name6, entry.name8);
        if (entry.matrixNumber == 0)
            std::memcpy(m_localMatrixName, entry.name4.data(), 4);
    }
}

void CKelvoConnectionHandler::ProcessChallenge(const uint8_t* payload, size_t size)
{
    const auto challenge = ParseChallenge(payload, size);
    if (!challenge) {
        PeerError(PeerLogRates(), "[Link #%u]: ***ERROR*** TM2MC_CHALLENGE_MESSAGE shorter than its byte count (Size: %d)", GetLinkNumber(), int(size));
        return;
    }
    Detail(20, "[Link #%u]: Processing TM2MC_CHALLENGE_MESSAGE (Size: %d) ... Highest Revision Supported: %d, Byte Count: %d",
           GetLinkNumber(), int(size), challenge->highestRevision, challenge->count);
    uint8_t sharedText[kTrunkMasterSharedTextBytes];
    if (!LoadTrunkMasterSharedText(sharedText)) {
        Log::Error("[Link #%u]: ***ERROR*** Cannot read the trunk master's shared text \"%s\": challenge not answered",
                   GetLinkNumber(), kTrunkMasterSharedTextFile);
        return;
    }
    ChallengeContext context;
    context.sharedText = sharedText;
    std::memcpy(context.talkingMatrices, m_talkingMatrices, 4);
    std::memcpy(context.localMatrixName, m_localMatrixName, 4);
    const bool random = FillRandomBytes(context.random, sizeof context.random);
    if (random)
        Send(MC2TC_CHALLENGE_REPLY_MESSAGE, BuildChallengeReply(context, challenge->bytes, challenge->count));
    std::memset(sharedText, 0, sizeof sharedText);
    if (!random) {
        Log::Error("[Link #%u]: ***ERROR*** No random bytes for the challenge reply", GetLinkNumber());
        return;
    }
    Detail(20, "[Link #%u]: Sending MC2TC_CHALLENGE_REPLY_MESSAGE", GetLinkNumber());
}

void CKelvoConnectionHandler::ProcessTalkingMatrices(const uint8_t* payload, size_t size)
{
    if (size <= sizeof m_talkingMatrices) {
        std::memset(m_talkingMatrices, 0, sizeof m_talkingMatrices);
        std::memcpy(m_talkingMatrices, payload, size);
    } else {
        std::memset(m_talkingMatrices, 0, sizeof m_talkingMatrices);
    }
    Detail(11, "[Link #%u]: Processing TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE (Size: %d)", GetLinkNumber(), int(size));
    const TalkingMatrices matrices = ParseTalkingMatrices(payload, size);
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    CKelvoTrunkingThread* thread = GetKelvoTrunkingThreadLocked();
    for (int m = 0; m < 255; ++m) {
        const bool reported = matrices.Connected(m);
        const bool marked =
            m < kMarkedMatrices && HasConnectedSystemBit(ConnectedSystemOwner::KelvoTrunkMaster, uint16_t(kConnectedSystemsMatrixBase + m));
        if (reported == marked) {
            if (thread != nullptr && thread->CancelDisconnectDelay(m))
                Detail(11, "[Kelvo Trunking]: Cancelling system disconnect delay timer ... Matrix Index: %d ", m);
        } else if (reported) {
            if (m < kMarkedMatrices)
                SetConnectedSystemBit(ConnectedSystemOwner::KelvoTrunkMaster, uint16_t(kConnectedSystemsMatrixBase + m), true);
        } else if (thread != nullptr && thread->StartDisconnectDelay(m)) {
            Detail(11, "[Kelvo Trunking]: Starting system disconnect delay timer ... Matrix Index: %d ", m);
        }
        if (reported)
            Detail(11, "[Link #%u]: Matrix Index %d Connected", GetLinkNumber(), m);
    }
}
