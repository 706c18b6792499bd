/*
 * Offers this server's telephone lines to a master controller over one link, with their names and
 * hook states, and carries out its dial and drop requests. Messages are dispatched at once when
 * the exchange lock is free, otherwise held and replayed in order by ProcessState, which then runs
 * the line timeouts and the exchange state. On an up link that becomes primary, state 2 announces
 * everything and moves to 3, where label changes and alpha polls are handled. Digits gather per
 * line until RunDialTimeout hands them on. States, names and alpha counters are shared between
 * links; digits, timers and the offered set belong to one link.
 */
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "libraries/rudp/executiv.h"
#include "hallisto/trunking/telephoneinterfacedialplan.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_TELEPHONE_INTERFACE_LINK>;

// Labels hold the index signed, so it is compared with this value before the cast to uint16_t that
// messages need.
constexpr int16_t kNoAlphaFunctionIndex = -1; // 0xFFFF
// The three control bytes lie above the dial bytes 1-12, so they cannot be mistaken for a digit.
constexpr uint8_t kDialPause = '=';
constexpr uint8_t kDialSeize = '>';
constexpr uint8_t kDialRelease = '?';
// Also the last entry of the DialCharacter table: on an unconnected line this byte ends the
// number, on a connected one it is collected as '#'.
constexpr uint8_t kDialPound = 12;
constexpr int kPoundToneIndex = 11;

/** The character a dial byte 1-12 is collected as, and its DTMF tone index. */
char DialCharacter(uint8_t c)
{
    // Indexed by c - 1: byte 1 gives '1', 10 gives '0', 11 gives '*' and 12 gives '#'. The caller
    // must have checked the range, since byte 0 would read before the table.
    static constexpr char kCharacters[] = "1234567890*#";
    return kCharacters[c - 1];
}

int DtmfToneIndex(uint8_t c)
{
    return c <= 9 ? c : c - 10;
}

std::string LoginName(const CConfigurationData& configuration, int client)
{
    return Utf16ToUtf8(configuration.GetClientLoginName(client));
}

/** The line's four-wire client, when the label names one that is a client of this server. */
CClientPort* FourWireClient(const CConfigurationData& configuration, const LabelInfo& line)
{
    // -1 marks a line without a four-wire client. Null also comes back for a label that is missing
    // or not a client of this server, so callers test the result before using it.
    if (line.associatedFourWire == -1)
        return nullptr;
    const LabelInfo* fourWire = configuration.GetLabelInfo(line.associatedFourWire);
    return fourWire != nullptr && IsLocalClientLabel(*fourWire) ? GetClientPort(fourWire->labelIndex) : nullptr;
}

const LabelInfo* ClientLabel(const CConfigurationData& configuration, int client)
{
    // The client index is turned into a label ID by its address first. The result can be null when
    // no such label exists, which the timeout handlers have to allow for.
    return configuration.GetLabelInfo(configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client));
}

/** f(client index, label ID) for every client label of this server, in client-index order. */
template <typename F>
void ForEachClient(const CConfigurationData& configuration, F f)
{
    // NextLabelId advances labelId itself, starting from -1, which is why the loop has no step.
    // IDs without a label are passed over. The callback cannot end the walk early, so searches
    // must remember their first hit.
    for (int labelId = -1; configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0;)
        if (const LabelInfo* label = configuration.GetLabelInfo(labelId))
            f(int(label->labelIndex), labelId);
}

// Narrows ForEachClient to labels that currently qualify as telephone interface lines; the
// callback gets the client index, which serves as the line number in messages.
template <typename F>
void ForEachLine(const CConfigurationData& configuration, F f)
{
    ForEachClient(configuration, [&](int client, int labelId) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        if (label != nullptr && IsTelephoneInterfaceLine(*label))
            f(client, *label);
    });
}

/** A line the master controller can provoke: held back per kind on its link. */
template <typename... Args>
void PeerWarning(CPeerLogRates& rates, const char* format, const Args&... args)
{
    // Log::Warning is a template and cannot be handed over by name, so the generic lambda wraps it
    // for LogPeerLine.
    LogPeerLine(rates, [](const char* f, const auto&... a) { Log::Warning(f, a...); }, format, args...);
}

bool IsClientConnected(int client)
{
    const CClientPort* port = GetClientPort(client);
    return port != nullptr && port->IsConnected();
}

} // namespace

// Decides the role from the two remote link states without touching the link, so SelectRole can
// apply the result under its own lock. The last field of the result tells whether anything is to
// be applied; `up` guards the exchange state of a link that is still down from being moved.
TifRoleDecision ApplyTifRoleRule(uint32_t ownRemoteState, uint32_t otherRemoteState, uint32_t role, uint32_t exchangeState,
                                 bool up)
{
    // With neither side heard from, a primary gives up its role, while a secondary or undetermined
    // link stays as it is.
    if (ownRemoteState == 0 && otherRemoteState == 0) {
        if (role == kTifRolePrimary)
            return {kTifRoleUndetermined, exchangeState, true};
        return {role, exchangeState, false};
    }
    // State 1 on this link claims the primary role, unless the other link is at 1 too: then the
    // role stays, so two ready links do not swap back and forth. Example: own 1, other 2, role
    // secondary, link up gives primary with exchange state 2, which makes the next turn run
    // InitialisePrimary.
    if (ownRemoteState == 1) {
        if (otherRemoteState == 1 || role == kTifRolePrimary)
            return {role, exchangeState, false};
        return {kTifRolePrimary, up ? 2u : exchangeState, true};
    }
    // The other link alone is at 1, so this one becomes secondary. Exchange state 1 has no case in
    // ProcessExchangeState, so a secondary announces no lines and polls no alphas.
    if (otherRemoteState == 1) {
        if (role == kTifRoleSecondary)
            return {role, exchangeState, false};
        return {kTifRoleSecondary, up ? 1u : exchangeState, true};
    }
    // Neither link is at 1 but at least one has a nonzero state, for example 2 and 0. The role
    // becomes undetermined and the exchange state is left alone; a link already undetermined
    // reports no switch.
    return {kTifRoleUndetermined, exchangeState, role != kTifRoleUndetermined};
}

CKelvoTelephoneInterfaceConnectionHandler::CKelvoTelephoneInterfaceConnectionHandler(uint32_t linkNumber)
    : CRudpLinkHandler(linkNumber, DEBUG_ID_TELEPHONE_INTERFACE_LINK, kTifRoleUndetermined)
{
    // The line states are shared between the links, so they are cleared with link 0 alone.
    // Constructing link 0 after another link has started would wipe what that link has stored.
    if (linkNumber == 0)
        GetTelephoneInterfaceLines().Clear();
    // A stopped timer means nothing is pending: the timeout run tests IsActive first, and the
    // first digit of a number relies on it to start the timer instead of restarting it.
    for (int line = 0; line < kLines; ++line) {
        m_dialTimers[line].Stop();
        m_seizeTimers[line].Stop();
    }
    m_alphaPollTimer.Stop();
}

void CKelvoTelephoneInterfaceConnectionHandler::SelectRole(uint32_t otherRemoteState)
{
    // Held from reading the states to writing the role, so that the decision is applied to the
    // same states it was made from.
    Executive_Lock lock;
    const uint32_t own = GetRemoteLinkState();
    const uint32_t role = GetRole();
    const uint32_t exchange = GetExchangeState();
    // A nonzero exchange state counts as the link being up.
    const TifRoleDecision decision = ApplyTifRoleRule(own, otherRemoteState, role, exchange, exchange != 0);
    if (!decision.switched)
        return;
    SetRole(decision.role);
    // Written only when the rule changed it, so a role change on a link that is down does not
    // touch the exchange state.
    if (decision.exchangeState != exchange)
        SetExchangeState(decision.exchangeState);
    if (decision.role == kTifRolePrimary)
        Log::Warning("[Link #%u]: Switching to Primary ... Remote Link State: %d, Main or Backup Remote Link State: %d",
                     GetLinkNumber(), own, otherRemoteState);
    else if (decision.role == kTifRoleSecondary)
        Log::Warning("[Link #%u]: Switching to Secondary ... Remote Link State: %d, Main or Backup Remote Link State: %d",
                     GetLinkNumber(), own, otherRemoteState);
    else if (own == 0 && otherRemoteState == 0)
        Log::Warning("[Link #%u]: Switching to Unknown ... Remote Link State: %d, Main or Backup Remote Link State: %d",
                     GetLinkNumber(), own, otherRemoteState);
    else
        Log::Warning("[Link #%u]: Switching to Unknown ... Local State: %d, Remote Link State: %d, Main or Backup Remote "
                     "Link State: %d",
                     GetLinkNumber(), role, own, otherRemoteState);
}

// Received messages.

void CKelvoTelephoneInterfaceConnectionHandler::ProcessMessage(uint8_t messageId, const uint8_t* payload, size_t size)
{
    CConfigurationData* configuration = GetConfigurationData();
    // While older messages wait, a new one joins them even if the lock is free now; otherwise it
    // would overtake them, and a release could be handled before the digits sent ahead of it.
    if (configuration != nullptr && m_heldMessages.empty()) {
        // Tried, not waited for: a configuration that is busy must not stall the thread that
        // delivers the messages.
        std::unique_lock<std::recursive_mutex> exchange(configuration->GetExchangeLock(), std::try_to_lock);
        if (exchange.owns_lock()) {
            Dispatch(*configuration, messageId, payload, size);
            return;
        }
    }
    // The queue is bounded. When it is full the newest message is dropped and the older ones keep
    // their order.
    if (m_heldMessages.size() >= kMaxHeldMessages) {
        // Written once the lock is free again, with the count.
        ++m_droppedHeldMessages;
        return;
    }
    // The payload is copied because the message is dispatched on a later turn, when the caller's
    // buffer may be gone.
    m_heldMessages.push_back({messageId, std::vector<uint8_t>(payload, payload + size)});
}

void CKelvoTelephoneInterfaceConnectionHandler::Dispatch(CConfigurationData& configuration, uint8_t messageId,
                                                         const uint8_t* payload, size_t size)
{
    // Both callers hold the exchange lock, and the handlers depend on that for the label pointers
    // they keep while they work.
    switch (messageId) {
    case MC2TIF_STATUS_MESSAGE: ProcessStatusMessage(payload, size); break;
    case MC2TIF_DIAL_DROP_REQUEST_MESSAGE: ProcessDialDropMessage(configuration, payload, size); break;
    case MC2TIF_MC_CAPABILITIES_MESSAGE: ProcessCapabilitiesMessage(payload, size); break;
    case MC2TIF_ALPHA_CHANGE_COUNTERS_MESSAGE: ProcessAlphaChangeCountersMessage(configuration, payload, size); break;
    case MC2TIF_ALPHAS_MESSAGE: ProcessAlphasMessage(configuration, payload, size); break;
    default:
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** Processing unhandled message(Size: %d) ... Message ID: 0x%02x", GetLinkNumber(),
                     int(size), messageId);
        break;
    }
}

void CKelvoTelephoneInterfaceConnectionHandler::ProcessStatusMessage(const uint8_t* payload, size_t size)
{
    if (size < 1) {
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** MC2TIF_STATUS_MESSAGE without its status dropped", GetLinkNumber());
        return;
    }
    Log::Info("[Link #%u]: Processing MC2TIF_STATUS_MESSAGE (Size: %d), status: %d", GetLinkNumber(), int(size), payload[0]);
    // The wire value is translated: status 1 becomes remote state 1, status 0 becomes 2, since 0
    // already stands for a side not heard from in the role rule. Any other value leaves the state
    // as it was.
    if (payload[0] == 1)
        SetRemoteLinkState(1);
    else if (payload[0] == 0)
        SetRemoteLinkState(2);
}

void CKelvoTelephoneInterfaceConnectionHandler::ProcessCapabilitiesMessage(const uint8_t* payload, size_t size)
{
    const std::optional<uint16_t> capabilities = ParseCapabilities(payload, size);
    // A message that cannot be parsed leaves the earlier capabilities in force.
    if (!capabilities) {
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** MC2TIF_MC_CAPABILITIES_MESSAGE of %d bytes dropped", GetLinkNumber(), int(size));
        return;
    }
    Log::Info("[Link #%u]: Processing MC2TIF_MC_CAPABILITIES_MESSAGE (Size: %d) ... Supported Capabilites: 0x%02x%02x",
              GetLinkNumber(), int(size), *capabilities >> 8, *capabilities & 0xFF);
    TelephoneInterfaceLines& lines = GetTelephoneInterfaceLines();
    // Bit 0 is alpha support, bit 1 Unicode alphas: 0x0003 sets both, 0x0001 gives alphas without
    // Unicode. A cleared bit withdraws support, which stops queries and polls from then on. The
    // flags are shared, so they apply to the other links as well.
    lines.alphaSupport.store((*capabilities & 1) != 0, std::memory_order_release);
    lines.unicodeAlphaSupport.store((*capabilities & 2) != 0, std::memory_order_release);
}

uint8_t CKelvoTelephoneInterfaceConnectionHandler::AlphaSizeRequest(const CConfigurationData& configuration) const
{
    // The system option overrides whatever the master controller supports; only without it does
    // the reported Unicode support choose between 8 and 4.
    if (configuration.GetSystemOptions().systemFlags & SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS)
        return 1;
    return GetTelephoneInterfaceLines().unicodeAlphaSupport.load(std::memory_order_acquire) ? 8 : 4;
}

void CKelvoTelephoneInterfaceConnectionHandler::SendQueryAlphasMessage(uint8_t functionType, uint16_t functionIndex)
{
    // Uses the size kept in m_alphaSizeRequest, so a path that leads here has to refresh it from
    // AlphaSizeRequest first, or the query goes out with the size of an earlier one.
    QueueMessage(TIF2MC_QUERY_ALPHAS_MESSAGE, BuildQueryAlphas(m_alphaSizeRequest, functionType, functionIndex));
    Log::Info("[Link #%u]: Sending TIF2MC_QUERY_ALPHAS_MESSAGE ... Alphas Size: 0x%02x, Function Type: 0x%02x, Starting "
              "Function Index: %d",
              GetLinkNumber(), m_alphaSizeRequest, functionType, functionIndex);
}

void CKelvoTelephoneInterfaceConnectionHandler::QueryLabelAlpha(const LabelInfo& label)
{
    // Either sentinel means the label has no alpha assigned. Without the test, index -1 would go
    // out as 65535.
    if (GetTelephoneInterfaceLines().alphaSupport.load(std::memory_order_acquire) &&
        label.alphaFunctionType != kNoAlphaFunctionType && label.alphaFunctionIndex != kNoAlphaFunctionIndex)
        SendQueryAlphasMessage(label.alphaFunctionType, uint16_t(label.alphaFunctionIndex));
}

void CKelvoTelephoneInterfaceConnectionHandler::ProcessAlphaChangeCountersMessage(CConfigurationData& configuration,
                                                                                  const uint8_t* payload, size_t size)
{
    // Compares the reported counters with the stored ones and asks again for the alphas of those
    // function types that moved.
    const std::optional<AlphaChangeCounters> message = ParseAlphaChangeCounters(payload, size);
    if (!message) {
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** MC2TIF_ALPHA_CHANGE_COUNTERS_MESSAGE of %d bytes dropped", GetLinkNumber(),
                     int(size));
        return;
    }
    TelephoneInterfaceLines& lines = GetTelephoneInterfaceLines();
    uint16_t counters[kCountedAlphaFunctionTypes];
    bool changed[kCountedAlphaFunctionTypes];
    bool anyChanged = false;
    for (int type = 0; type < kCountedAlphaFunctionTypes; ++type) {
        const uint16_t stored = lines.alphaChangeCounters[type].load(std::memory_order_acquire);
        // A type the message leaves out takes its stored value and so counts as unchanged.
        // Example: stored 7 and reported 8 marks the type changed, while a missing counter stays 7
        // and asks for nothing.
        counters[type] = message->counters[type].value_or(stored);
        changed[type] = counters[type] != stored;
        anyChanged = anyChanged || changed[type];
    }
    // The usual answer to a poll: no counter moved, so neither a log line nor a query follows.
    if (!anyChanged)
        return;
    Log::Info("[Link #%u]: Processing MC2TIF_ALPHA_CHANGE_COUNTERS_MESSAGE (Size: %d) ... Alphas Sizes: 0x%02x, "
              "FunctionTypes: 0x%04x",
              GetLinkNumber(), int(size), message->alphaSizes, message->functionTypeMask);
    m_alphaSizeRequest = AlphaSizeRequest(configuration);
    ForEachClient(configuration, [&](int, int labelId) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        // Queries are for SIP labels with a four-wire client and an alpha assignment, the same
        // kind of label ProcessAlphasMessage later looks for.
        if (label == nullptr || !IsSipDeviceType(label->labelType) || label->associatedFourWire == -1 ||
            label->alphaFunctionType == kNoAlphaFunctionType || label->alphaFunctionIndex == kNoAlphaFunctionIndex)
            return;
        const uint8_t type = label->alphaFunctionType;
        // The range test comes first because the type is used both as a shift count and as an
        // array index, and a label may carry a type that has no counter.
        if (type >= kCountedAlphaFunctionTypes || !(message->functionTypeMask & (1u << type)) || !changed[type])
            return;
        Log::Info("[Link #%u]: Request Alphas: LabelId: %d, Function Type: %d, # of Alphas: %d", GetLinkNumber(), labelId, type,
                  uint16_t(label->alphaFunctionIndex));
        SendQueryAlphasMessage(type, uint16_t(label->alphaFunctionIndex));
    });
    // Stored once the walk is done, as the baseline for the next message. The counters are shared,
    // so the same values arriving on another link ask for nothing.
    for (int type = 0; type < kCountedAlphaFunctionTypes; ++type)
        lines.alphaChangeCounters[type].store(counters[type], std::memory_order_release);
}

void CKelvoTelephoneInterfaceConnectionHandler::ProcessAlphasMessage(CConfigurationData& configuration, const uint8_t* payload,
                                                                     size_t size)
{
    const std::optional<Alphas> message = ParseAlphas(payload, size);
    if (!message) {
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** MC2TIF_ALPHAS_MESSAGE of %d bytes dropped (size code %d)", GetLinkNumber(),
                     int(size), size > 0 ? payload[0] : -1);
        return;
    }
    Log::Info("[Link #%u]: Processing MC2TIF_ALPHAS_MESSAGE (Size: %d) ... Alphas Size: 0x%02x, Function Type: %d, # of "
              "Alphas: %d",
              GetLinkNumber(), int(size), message->sizeCode, message->functionType, message->announced);
    // Elements that fit into the payload are still used; a short message costs just the ones past
    // its end.
    if (message->elements.size() < message->announced)
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** MC2TIF_ALPHAS_MESSAGE: %d of %d elements lie past the payload and are dropped",
                     GetLinkNumber(), int(message->announced - message->elements.size()), message->announced);
    for (size_t k = 0; k < message->elements.size(); ++k) {
        const AlphaElement& element = message->elements[k];
        const std::string text = Utf16ToUtf8(element.text);
        Log::Detail("[Link #%u]: Processing MC2TIF_ALPHAS_MESSAGE (cont'd) ... Element: %d, Function Index: %d, %s",
                    GetLinkNumber(), int(k), element.functionIndex, text);
        // The first matching label wins. The walk cannot be stopped, so the callback ignores later
        // matches once this is set.
        int found = -1;
        ForEachClient(configuration, [&](int, int labelId) {
            const LabelInfo* label = configuration.GetLabelInfo(labelId);
            // Disabled labels are passed over, so an alpha goes to an enabled label even if a
            // disabled one has the same function type and index.
            if (found == -1 && label != nullptr && !(label->flags & LABEL_FLAG_LABEL_DISABLED) &&
                IsSipDeviceType(label->labelType) && label->associatedFourWire != -1 &&
                label->alphaFunctionType == message->functionType && uint16_t(label->alphaFunctionIndex) == element.functionIndex)
                found = labelId;
        });
        if (found == -1)
            continue;
        Log::Detail("Alpha:'%s', index: %d, size: %d, siLabelId: %d", text, element.functionIndex, message->sizeCode, found);
        const LabelInfo* label = configuration.GetLabelInfo(found);
        // A text equal to the stored one changes nothing, so a repeated answer does not mark the
        // label as changed again.
        if (label->externalNameLong.Get() != element.text) {
            configuration.SetLabelExternalNameLong(found, element.text);
            configuration.MarkLabelChanged(found);
        }
    }
}

// Dial and drop requests.

void CKelvoTelephoneInterfaceConnectionHandler::ProcessDialDropMessage(CConfigurationData& configuration, const uint8_t* payload,
                                                                       size_t size)
{
    const std::optional<DialDropRequest> request = ParseDialDropRequest(payload, size);
    // The line number comes from the message and indexes the digit and timer arrays, so it is
    // checked before any use.
    if (!request || request->line >= kLines) {
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** MC2TIF_DIAL_DROP_REQUEST_MESSAGE of %d bytes dropped (line %d)", GetLinkNumber(),
                     int(size), size >= 2 ? payload[0] << 8 | payload[1] : -1);
        return;
    }
    Log::Info("[Link #%u]: Processing MC2TIF_DIAL_DROP_REQUEST_MESSAGE (Size: %d)", GetLinkNumber(), int(size));
    const int line = request->line;
    // Only a line this link offered: any other client (a panel, a line of another kind) is not
    // the master controller's to seize.
    const LabelInfo* label = m_reportedLines.Test(uint16_t(line)) ? FindTelephoneInterfaceLine(configuration, line) : nullptr;
    if (label == nullptr) {
        PeerWarning(PeerLogRates(), "[Link #%u]: ***WARNING*** MC2TIF_DIAL_DROP_REQUEST_MESSAGE for line %d, which this link does not offer, "
                     "dropped",
                     GetLinkNumber(), line);
        return;
    }
    CClientPort* fourWire = FourWireClient(configuration, *label);
    // Tones and crosspoints all act on the four-wire client; without one there is nothing to
    // seize, and the request ends here.
    if (fourWire == nullptr)
        return;
    const int lineLabel = label->labelId;
    const std::string name = LoginName(configuration, line);
    CClientPort* linePort = GetClientPort(line);
    // Read once for the whole request: it decides whether the pound key ends the number and
    // whether the digits skip the dial plan, and both must agree.
    const bool lineConnected = linePort != nullptr && linePort->IsConnected();
    TelephoneInterfaceLines& lines = GetTelephoneInterfaceLines();
    const size_t count = request->characters.size();
    std::string output;
    bool pound = false;
    // On an unconnected line the pound key ends the loop, so what follows it is ignored. Example:
    // bytes 1, 2, 12, 3 collect "12" and complete it; the 3 is not dialled.
    for (size_t i = 0; i < count && !pound; ++i) {
        const uint8_t c = request->characters[i];
        if (c == kDialPause) {
            Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::ProcessDialDropMessage: PAUSE: idx: %d", name, line);
            // A pause takes a place in the output like a digit. Characters beyond the limit are
            // dropped while the rest of the request is still worked through.
            if (output.size() < kDialOutputChars)
                output += 'p';
        } else if (c == kDialSeize) {
            Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::ProcessDialDropMessage: SIEZE: idx: %d", name, line);
            // Dial tone and timeout start just for a line that was on-hook; seizing a line already
            // off-hook neither restarts the tone nor extends the time to dial.
            if (lines.GetState(line) == SIP_LINE_ON_HOOK) {
                fourWire->GetSoundPlayers().PlayDialTone(true);
                m_seizeTimers[line].Start(kSeizeTimeoutMs);
            }
            // The first argument is 0 when the line is seized and 1 when it is released.
            fourWire->SetCrosspoint(0, lineLabel);
            Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus: idx: %d, status: %d", name, line,
                        SIP_LINE_OFF_HOOK);
            lines.SetState(line, SIP_LINE_OFF_HOOK);
        } else if (c == kDialRelease) {
            Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::ProcessDialDropMessage: RELEASE: idx: %d", name, line);
            fourWire->SetCrosspoint(1, lineLabel);
            // Recorded for the next status message as well as releasing the crosspoint through the
            // label's current four-wire client.
            SetSIPPortStatus(line, SIP_LINE_ON_HOOK);
            if (linePort != nullptr && linePort->IsLoggedIn())
                linePort->RequestDisconnect();
            m_dialDigits[line].fill(0);
            // Digits of earlier requests are discarded here, and those of this request by the
            // return below, which comes before they are accumulated. A dial timer still running
            // does no harm to this: RunDialTimeout finds a count of 0 and dials nothing.
            m_digitCounts[line] = 0;
            fourWire->GetSoundPlayers().PlayDialTone(false);
            m_seizeTimers[line].Stop();
            return;
        } else if (c == kDialPound && !lineConnected) {
            Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::ProcessDialDropMessage: DIGIT_TO_DIAL_POUND: idx: %d", name,
                        line);
            fourWire->GetSoundPlayers().PlayDialTone(false);
            m_seizeTimers[line].Stop();
            fourWire->GetSoundPlayers().PlayDtmfTone(kPoundToneIndex);
            // Noted here and acted on after the loop, so that digits sent ahead of the pound key
            // in the same request are appended before the number is completed.
            pound = true;
        } else {
            // Any other byte counts as dialling activity, even one that is not a digit: it
            // silences the dial tone and ends the seize timeout.
            fourWire->GetSoundPlayers().PlayDialTone(false);
            m_seizeTimers[line].Stop();
            const bool digit = c >= 1 && c <= 12;
            // The tone is played for a single key press; a request with several characters
            // collects its digits without tones.
            if (count == 1 && digit)
                fourWire->GetSoundPlayers().PlayDtmfTone(DtmfToneIndex(c));
            if (digit) {
                if (output.size() < kDialOutputChars)
                    output += DialCharacter(c);
            } else {
                Log::Detail("%s, CKelvoTelephoneInterfaceConnectionHandler::ProcessDialDropMessage: Non-numeric: idx: %d, char: "
                            "0x%02x",
                            name, line, c);
            }
        }
    }
    // Only SIP device labels collect digits. An unconnected line may already have its number
    // complete after this call; completing it again for the pound key just restarts the short
    // timer.
    if (!output.empty() && IsSipDeviceType(label->labelType))
        AccumulateDialSequence(line, output, lineConnected);
    // The pound key ends the number whatever came before it in the request.
    if (pound)
        CompleteNumber(line);
}

void CKelvoTelephoneInterfaceConnectionHandler::AccumulateDialSequence(int line, const std::string& output, bool lineConnected)
{
    // Needs a configuration and the exchange lock, both of which the dispatch of the request
    // guarantees.
    CConfigurationData& configuration = *GetConfigurationData();
    auto& digits = m_dialDigits[line];
    // Digits past kDialDigits are dropped, which keeps the count within bounds.
    for (char c : output)
        if (m_digitCounts[line] < kDialDigits)
            digits[m_digitCounts[line]++] = c;
    // The count can equal kDialDigits here, so the array needs one element more than that for the
    // terminator.
    digits[m_digitCounts[line]] = 0;
    const std::string name = LoginName(configuration, line);
    if (m_dialTimers[line].IsActive()) {
        Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::AccumulateDialSequence: IsSet: idx: %d, #: '%s'", name, line,
                    digits.data());
        // The dial plan timeout runs from the latest digits, not from the first, so slow dialling
        // is not cut off in the middle.
        m_dialTimers[line].Restart();
    } else {
        Log::Detail("CKelvoTelephoneInterfaceConnectionHandler::AccumulateDialSequence: Set: idx: %d, #: '%s'", line,
                    digits.data());
        const int32_t timeout = configuration.GetSystemOptions().dialPlanTimeout;
        // A negative setting is taken as 0, since the cast would otherwise turn it into a very
        // long timeout.
        m_dialTimers[line].Start(timeout > 0 ? uint32_t(timeout) : 0);
    }
    // On a connected line the digits belong to the call in progress, so they go out without being
    // matched against the dial plans.
    if (lineConnected) {
        CompleteNumber(line);
        return;
    }
    std::vector<std::string> plans;
    for (int n = 0; n < configuration.GetDialPlanCount(); ++n)
        plans.emplace_back(configuration.GetDialPlan(n));
    // Without a match the digits stay and the timer keeps running: the next request adds to them,
    // or RunDialTimeout dials them as they are.
    if (MatchDialPlan(digits.data(), plans, m_dialTimers[line].IsActive() && m_dialTimers[line].IsExpired()))
        CompleteNumber(line);
}

void CKelvoTelephoneInterfaceConnectionHandler::CompleteNumber(int line)
{
    // Does not dial by itself. It replaces the running timeout with one of 1 ms, so the number
    // leaves through RunDialTimeout on a coming turn, the same way as one that simply timed out.
    // With no digits collected, the timer is just stopped.
    m_dialTimers[line].Stop();
    if (m_digitCounts[line] != 0)
        m_dialTimers[line].Start(1);
}

void CKelvoTelephoneInterfaceConnectionHandler::RunLineTimeouts(CConfigurationData& configuration)
{
    // Every line a request may have seized: those offered, and those offered until a moment ago.
    for (int line = 0; line < TelephoneInterfaceLines::kFirstUnofferedClient; ++line) {
        // The seize timeout goes first: it empties the digits, so if both timers are due, the dial
        // timeout after it has nothing to send.
        if (m_seizeTimers[line].IsActive() && m_seizeTimers[line].IsExpired())
            RunSeizeTimeout(configuration, line);
        if (m_dialTimers[line].IsActive() && m_dialTimers[line].IsExpired())
            RunDialTimeout(configuration, line);
    }
}

void CKelvoTelephoneInterfaceConnectionHandler::RunSeizeTimeout(CConfigurationData& configuration, int line)
{
    Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::ProcessState: Releasing line due to no dialing activity: idx: %d",
                LoginName(configuration, line), line);
    // Follows the steps of a release request, for a line seized without any dialling. The timer is
    // stopped first, since an expired one that stays active would bring this back on the next
    // turn.
    m_seizeTimers[line].Stop();
    // The label may have gone or lost its four-wire client since the seizure, so both are looked
    // up anew and may be null.
    const LabelInfo* label = ClientLabel(configuration, line);
    CClientPort* fourWire = label != nullptr ? FourWireClient(configuration, *label) : nullptr;
    if (fourWire != nullptr)
        fourWire->SetCrosspoint(1, label->labelId);
    // Done even without a label or four-wire client, so that the line does not stay off-hook. The
    // exchange lock taken inside is recursive and already held here.
    SetSIPPortStatus(line, SIP_LINE_ON_HOOK);
    if (CClientPort* linePort = GetClientPort(line); linePort != nullptr && linePort->IsLoggedIn())
        linePort->RequestDisconnect();
    m_dialDigits[line].fill(0);
    m_digitCounts[line] = 0;
    if (fourWire != nullptr)
        fourWire->GetSoundPlayers().PlayDialTone(false);
}

void CKelvoTelephoneInterfaceConnectionHandler::RunDialTimeout(CConfigurationData& configuration, int line)
{
    // Reached after a pause in dialling or through CompleteNumber. Stopping the timer makes it run
    // once per number.
    m_dialTimers[line].Stop();
    // A release or seize timeout may have cleared the digits while the timer was still running.
    if (m_digitCounts[line] == 0)
        return;
    const std::string name = LoginName(configuration, line);
    Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::ProcessState: READY_FOR_NORMAL_COMMUNICATIONS: idx: %d, #: '%s'",
                name, line, m_dialDigits[line].data());
    CClientPort* linePort = GetClientPort(line);
    // An unconnected line is seized here if it was not before, and the ringback tone covers the
    // wait for the call. A connected line keeps its crosspoint and state and just receives the
    // digits.
    if (linePort == nullptr || !linePort->IsConnected()) {
        const LabelInfo* label = ClientLabel(configuration, line);
        if (CClientPort* fourWire = label != nullptr ? FourWireClient(configuration, *label) : nullptr) {
            fourWire->SetCrosspoint(0, label->labelId);
            Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus: idx: %d, status: %d", name, line,
                        SIP_LINE_OFF_HOOK);
            GetTelephoneInterfaceLines().SetState(line, SIP_LINE_OFF_HOOK);
            fourWire->GetSoundPlayers().PlayRingbackTone(true);
        }
    }
    // This hands the number to the line's client; placing the call is up to that client.
    if (linePort != nullptr)
        linePort->SetPendingDialSequence(m_dialDigits[line].data());
    // Cleared with or without a client port, so that the next number starts empty instead of being
    // appended to this one.
    m_dialDigits[line].fill(0);
    m_digitCounts[line] = 0;
}

// Line states.

void CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus(int clientIndex, uint8_t state)
{
    // Takes the exchange lock itself, so it can be called with or without it. The index is checked
    // before it reaches the configuration or the line table.
    if (!TelephoneInterfaceLines::IsLineIndex(clientIndex)) {
        Log::Warning("CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus: ***WARNING*** line %d out of range dropped",
                     clientIndex);
        return;
    }
    CClientPort* fourWire = nullptr;
    int lineLabel = -1;
    if (CConfigurationData* configuration = GetConfigurationData()) {
        std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
        Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus: idx: %d, status: %d",
                    LoginName(*configuration, clientIndex), clientIndex, state);
        // Going on-hook also releases the line's crosspoint on its four-wire client; other states
        // leave the crosspoint alone.
        if (state == SIP_LINE_ON_HOOK)
            if (const LabelInfo* label = ClientLabel(*configuration, clientIndex)) {
                fourWire = FourWireClient(*configuration, *label);
                lineLabel = label->labelId;
            }
    }
    // Placed after the block so that the lock taken above is given back before the client is
    // touched, unless the caller holds it too.
    if (fourWire != nullptr)
        fourWire->SetCrosspoint(1, lineLabel);
    // The state is recorded even without a configuration, label or four-wire client.
    // CheckPortStatusUpdate later picks up the change and reports it.
    GetTelephoneInterfaceLines().SetState(clientIndex, state);
}

void CKelvoTelephoneInterfaceConnectionHandler::CheckPortStatusUpdate()
{
    TelephoneInterfaceLines& lines = GetTelephoneInterfaceLines();
    CConfigurationData* configuration = GetConfigurationData();
    // The configuration is tested first, so without one the changed mark is not taken and a later
    // call still finds the changes.
    if (configuration == nullptr || !lines.TakeChanged())
        return;
    // Under the exchange lock, as the re-announcement: no full status comes between these changes.
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    // Every change in order; a message names a line once, so its next change opens the next message.
    std::vector<SipLineStatusEntry> entries;
    // Empties the list after sending, so the next change starts a new message.
    const auto send = [&] {
        SendLineStatus(entries);
        entries.clear();
    };
    for (const TelephoneInterfaceLines::Change& change : lines.TakeChanges()) {
        const int line = change.line;
        // Passes over changes that repeat the state last reported and those of lines that no
        // longer qualify.
        if (change.state == lines.GetReportedState(line) || FindTelephoneInterfaceLine(*configuration, line) == nullptr)
            continue;
        // Example: a reported on-hook line goes off-hook and back on-hook. The first change is
        // queued; the second finds the line already named, sends that message and opens another,
        // so the master controller sees both states in order.
        const bool named = std::any_of(entries.begin(), entries.end(), [&](const SipLineStatusEntry& e) { return e.line == line; });
        if (named || entries.size() == kSipLineStatusPerMessage)
            send();
        entries.push_back({change.line, change.state});
        Log::Detail("%s: CKelvoTelephoneInterfaceConnectionHandler::CheckPortStatusUpdate: client: %d, status: %d, count: %d",
                    LoginName(*configuration, line), line, change.state, int(entries.size()));
        // Updated inside the loop, so a further change of the same line is compared with the state
        // just queued and not with the one before it.
        lines.SetReportedState(line, change.state);
    }
    if (!entries.empty())
        send();
}

// The task thread's turn.

void CKelvoTelephoneInterfaceConnectionHandler::ProcessState()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return;
    // If the configuration is busy the whole turn is skipped. Held messages, timers and label
    // changes stay as they are and are picked up by the next turn.
    std::unique_lock<std::recursive_mutex> exchange(configuration->GetExchangeLock(), std::try_to_lock);
    if (!exchange.owns_lock())
        return;
    if (m_droppedHeldMessages != 0) {
        Log::Error("[Link #%u]: ***ERROR*** %u received messages dropped while the configuration was busy (at most %d held)",
                   GetLinkNumber(), m_droppedHeldMessages, int(kMaxHeldMessages));
        m_droppedHeldMessages = 0;
    }
    // Oldest first, and ahead of the timeouts: digits that arrived in time but were held must
    // reach the line before its timer is judged.
    while (!m_heldMessages.empty()) {
        const HeldMessage message = std::move(m_heldMessages.front());
        m_heldMessages.pop_front();
        Dispatch(*configuration, message.id, message.payload.data(), message.payload.size());
    }
    // Every link's lines time out on every turn: a seized line on a link that went down still
    // stops its dial tone and goes on-hook.
    RunLineTimeouts(*configuration);
    // Comes last and still under the lock, since it leads into ProcessExchangeState, which reads
    // labels without locking.
    CRudpLinkHandler::ProcessState();
}

void CKelvoTelephoneInterfaceConnectionHandler::ProcessExchangeState()
{
    // Called from ProcessState above, under the exchange lock.
    CConfigurationData& configuration = *GetConfigurationData();
    // State 2 lasts one turn, because InitialisePrimary moves on to 3. Other states, such as the 1
    // of a secondary, send nothing from here.
    switch (GetExchangeState()) {
    case 2:
        InitialisePrimary(configuration);
        break;
    case 3:
        ProcessLabelChanges(configuration);
        // The timer runs from the initialisation on, so if alpha support is announced after it has
        // expired, the first poll goes out on the next turn.
        if (GetTelephoneInterfaceLines().alphaSupport.load(std::memory_order_acquire) && m_alphaPollTimer.IsExpired()) {
            QueueMessage(TIF2MC_QUERY_ALPHA_CHANGE_COUNTERS_MESSAGE, BuildQueryAlphaChangeCounters(AlphaSizeRequest(configuration)));
            m_alphaPollTimer.Start(kAlphaPollMs);
        }
        break;
    default:
        break;
    }
}

void CKelvoTelephoneInterfaceConnectionHandler::InitialisePrimary(CConfigurationData& configuration)
{
    Log::Detail("[Link #%u]: CKelvoTelephoneInterfaceConnectionHandler::ProcessState: READY_TO_COMPLETE_INITIALIZATION_OF_PRIMARY_LINK",
                GetLinkNumber());
    // The offered set is rebuilt first: SendNumberOfLines reads it, and dial requests are refused
    // for lines outside it.
    m_reportedLines.SetAll(false);
    ForEachLine(configuration, [&](int line, const LabelInfo&) { m_reportedLines.Set(uint16_t(line)); });
    // Count, names and states go out in this order, as they do after a label change. With no line
    // to offer, no count is sent here; one is sent later if the set changes.
    SendNumberOfLines(configuration, false);
    SendNamesMessage(configuration);
    SendFullStatus(configuration);
    m_alphaPollTimer.Start(kAlphaPollMs);
    // Set once the announcements are queued, so label changes are compared with names and lines
    // already reported.
    SetExchangeState(3);
}

void CKelvoTelephoneInterfaceConnectionHandler::SendNumberOfLines(CConfigurationData& configuration, bool evenEmpty)
{
    // Refreshed before the loop, because the alpha queries it sends use this size.
    m_alphaSizeRequest = AlphaSizeRequest(configuration);
    std::vector<uint16_t> numbers;
    // NextSet moves on from -1 to each offered line in turn. The alpha queries made on the way
    // enter the queue ahead of the count message.
    for (int16_t line = -1; m_reportedLines.NextSet(line) >= 0;) {
        numbers.push_back(uint16_t(line));
        if (const LabelInfo* label = FindTelephoneInterfaceLine(configuration, line))
                QueryLabelAlpha(*label);
    }
    // An empty set is announced only on request: after a label change it tells the master
    // controller that lines went away, at initialisation there were none to withdraw.
    if (numbers.empty() && !evenEmpty)
        return;
    const std::vector<uint8_t> payload = BuildNumberOfSipLines(numbers);
    QueueMessage(TIF2MC_NUMBER_OF_SIP_LINES_MESSAGE, payload);
    Log::Info("[Link #%u]: Sending TIF2MC_NUMBER_OF_SIP_LINES_MESSAGE ... wSIPCount: %d, size: %d", GetLinkNumber(),
              int(numbers.size()), int(payload.size()));
}

void CKelvoTelephoneInterfaceConnectionHandler::SendNamesMessage(CConfigurationData& configuration)
{
    TelephoneInterfaceLines& lines = GetTelephoneInterfaceLines();
    std::vector<SipLineNameEntry> entries;
    // Sends what has gathered and empties the list; called for a full message and once more for
    // the remainder.
    const auto send = [&] {
        const std::vector<uint8_t> payload = BuildSipLineNames(entries);
        QueueMessage(TIF2MC_SIP_LINE_NAMES_MESSAGE, payload);
        Log::Info("[Link #%u]: Sending TIF2MC_SIP_LINE_NAMES_MESSAGE ... ucSIPNameCount: %d, size: %d", GetLinkNumber(),
                  int(entries.size()), int(payload.size()));
        entries.clear();
    };
    ForEachLine(configuration, [&](int line, const LabelInfo& label) {
        const std::u16string name = TelephoneInterfaceLineName(configuration, label);
        Log::Detail("[Link #%u]: CKelvoTelephoneInterfaceConnectionHandler::SendNamesMessage: new name: '%s', old name: '%s'",
                    GetLinkNumber(), Utf16ToUtf8(name), Utf16ToUtf8(lines.GetReportedName(line)));
        // Remembered so that ProcessLabelChanges can tell a renamed line from one whose label
        // changed in some other way.
        lines.SetReportedName(line, name);
        entries.push_back({uint16_t(line), name});
        if (entries.size() == kSipLineNamesPerMessage)
            send();
    });
    if (!entries.empty())
        send();
}

void CKelvoTelephoneInterfaceConnectionHandler::SendFullStatus(CConfigurationData& configuration)
{
    TelephoneInterfaceLines& lines = GetTelephoneInterfaceLines();
    // The changes pending end in the states announced here; one made meanwhile follows the announcement.
    lines.Reannounce([&] {
        std::vector<SipLineStatusEntry> entries;
        ForEachLine(configuration, [&](int line, const LabelInfo&) {
            // A line that rings keeps ringing until its call is up.
            uint8_t state = SIP_LINE_ON_HOOK;
            // A connected call outranks ringing, so a line whose call came up is announced
            // off-hook even if its stored state still says ringing.
            if (IsClientConnected(line))
                state = SIP_LINE_OFF_HOOK;
            else if (lines.GetState(line) == SIP_LINE_RINGING)
                state = SIP_LINE_RINGING;
            lines.StoreState(line, state);
            // Setting the reported state along with the stored one keeps CheckPortStatusUpdate
            // from sending the same state again.
            lines.SetReportedState(line, state);
            entries.push_back({uint16_t(line), state});
        });
        if (!entries.empty())
            SendLineStatus(entries);
    });
}

void CKelvoTelephoneInterfaceConnectionHandler::SendLineStatus(const std::vector<SipLineStatusEntry>& entries)
{
    const std::vector<uint8_t> payload = BuildSipLineStatus(entries);
    QueueMessage(TIF2MC_SIP_LINE_STATUS_MESSAGE, payload);
    Log::Info("[Link #%u]: Sending TIF2MC_SIP_LINE_STATUS_MESSAGE, count: %d, size: %d", GetLinkNumber(), int(entries.size()),
              int(payload.size()));
}

void CKelvoTelephoneInterfaceConnectionHandler::ProcessLabelChanges(CConfigurationData& configuration)
{
    // One mark for all labels is tested first, which spares the walk over the clients on turns
    // without a change.
    if (!configuration.TestAndClearChange(CHANGE_SLOT_TELEPHONE_INTERFACE, CHANGE_ANY_LABEL, 0))
        return;
    TelephoneInterfaceLines& lines = GetTelephoneInterfaceLines();
    m_alphaSizeRequest = AlphaSizeRequest(configuration);
    bool lineSetChanged = false;
    ForEachClient(configuration, [&](int client, int labelId) {
        // The marks of single labels are counted from kFirstLabelId, hence the subtraction. The
        // mark is cleared for any client label, line or not, so it does not come up again.
        if (!configuration.TestAndClearChange(CHANGE_SLOT_TELEPHONE_INTERFACE, CHANGE_LABEL, labelId - kFirstLabelId))
            return;
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        if (label == nullptr || !IsTelephoneInterfaceLine(*label))
            return; // dropped below with every other line that no longer is one
        // A label that has just become a line joins the offered set; the new count, all names and
        // all states follow at the end.
        if (!m_reportedLines.Test(uint16_t(client))) {
            m_reportedLines.Set(uint16_t(client));
            lineSetChanged = true;
        }
        const std::u16string name = TelephoneInterfaceLineName(configuration, *label);
        // A new name goes out at once in a message of its own. If the name is the same, the alpha
        // assignment may be what changed, so the alpha is queried instead.
        if (name != lines.GetReportedName(client)) {
            lines.SetReportedName(client, name);
            const std::vector<uint8_t> payload = BuildSipLineNames({{uint16_t(client), name}});
            QueueMessage(TIF2MC_SIP_LINE_NAMES_MESSAGE, payload);
            Log::Info("[Link #%u]: Sending TIF2MC_SIP_LINE_NAMES_MESSAGE ... ucSIPNameCount: 1, size: %d", GetLinkNumber(),
                      int(payload.size()));
        } else {
            QueryLabelAlpha(*label);
        }
    });
    // A line whose label was disabled, deleted, re-typed, moved or lost its four-wire client is
    // no longer offered.
    for (int16_t line = -1; m_reportedLines.NextSet(line) >= 0;) {
        // Checks the whole offered set and not just the marked labels, because a line can also
        // drop out through its four-wire client. Clearing the current bit does not disturb the
        // walk, which goes on from `line`.
        if (FindTelephoneInterfaceLine(configuration, line) == nullptr) {
            m_reportedLines.Clear(uint16_t(line));
            lineSetChanged = true;
        }
    }
    // Renames and alpha changes are dealt with by now; the full announcement is for a set that
    // gained or lost a line.
    if (!lineSetChanged)
        return;
    // The master controller learns of a line set that became empty too.
    SendNumberOfLines(configuration, true);
    // The names and states follow the new count for the whole set, not just for the lines that
    // were added.
    SendNamesMessage(configuration);
    SendFullStatus(configuration);
}
