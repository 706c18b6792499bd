/*
 * Serves the GET lists of telephone lines and the PUT commands call, answer and disconnect. A GET
 * collects the lines as pointers into the live configuration and builds its text from them, the
 * ports, the statistics and the trunk seam, so the exchange lock is held from the collection to
 * the last element. A PUT holds the lock just to check the line and copy what it needs, and
 * releases it before it moves ports and hook states. Line IDs in both directions are the client
 * index plus one.
 */
#include "hallisto/web/kelvotelephoneinterfaceapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audiomixerthread.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/serviceseams.h"
#include "hallisto/web/actionlabels.h"
#include "hallisto/web/durationtext.h"
#include "hallisto/web/jsonfields.h"
#include "platform/text.h"

#include <cpprest/json.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

constexpr uint32_t kLevelPeriodMs = 100;

/** A SIP line of the view: its label, its client and its four-wire client (-1 none). */
struct TifLine {
    const LabelInfo* label;
    int client;
    int fourWire;
};

// The index is checked as well as the kind of label, because it goes on to the port, statistics
// and level lookups.
bool IsLocalClient(const LabelInfo& label)
{
    return IsLocalClientLabel(label) && IsClientIndex(label.labelIndex);
}

/** The four-wire client of a line label: only a client of this server is one. */
int FourWireClientOf(const CConfigurationData& configuration, const LabelInfo& line)
{
    if (line.associatedFourWire == -1)
        return -1;
    // A label that is gone, or is no client of this server, gives -1 and no error: the line stays
    // in the lists, but it has no transmit level and cannot be ON-HOOK.
    const LabelInfo* fourWire = configuration.GetLabelInfo(line.associatedFourWire);
    return fourWire && IsLocalClient(*fourWire) ? fourWire->labelIndex : -1;
}

/** The lines in label order; disabled ones only with `withDisabled`. */
std::vector<TifLine> CollectLines(const CConfigurationData& configuration, bool withDisabled)
{
    std::vector<TifLine> lines;
    // NextLabelId moves labelId on itself and answers a negative value at the end, so the loop
    // needs no step of its own.
    for (int labelId = -1; configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0;) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        if (!label || !IsLocalClient(*label) || !IsSipDeviceType(label->labelType) || label->associatedFourWire == -1)
            continue;
        if (!withDisabled && (label->flags & LABEL_FLAG_LABEL_DISABLED))
            continue;
        lines.push_back({label, label->labelIndex, FourWireClientOf(configuration, *label)});
    }
    return lines;
}

bool IsConnected(int client)
{
    const CClientPort* port = GetClientPort(client);
    return port && port->IsConnected();
}

// Tries the names in order and takes the first that is not empty. The long external name comes
// first only with an alpha function, which needs both a type other than 0xFF and an index other
// than -1: with selector name "A" and long name "B" the result is "B" with one and "A" without.
std::string LineName(const LabelInfo& label)
{
    const bool alpha = label.alphaFunctionType != 0xFF && label.alphaFunctionIndex != -1;
    if (alpha && !label.externalNameLong.IsEmpty())
        return Utf16ToUtf8(label.externalNameLong.Get());
    if (!label.selectorName.IsEmpty())
        return Utf16ToUtf8(label.selectorName.Get());
    if (!label.externalNameLong.IsEmpty())
        return Utf16ToUtf8(label.externalNameLong.Get());
    return Utf16ToUtf8(label.externalNameShort.Get());
}

// The order of the tests is the rank of the states: disabled hides everything else, and ringing or
// off-hook is reported even while the link is down. ON-HOOK needs the link and a connected
// four-wire client; what is left is ERROR.
const char* LineState(const TifLine& line)
{
    if (line.label->flags & LABEL_FLAG_LABEL_DISABLED)
        return "DISABLED";
    switch (GetTrunkSeam().lineState(line.client)) {
    case SIP_LINE_RINGING:
        return "RINGING";
    case SIP_LINE_OFF_HOOK:
        return "OFF-HOOK";
    default:
        break;
    }
    const bool linkUp = GetTrunkSeam().isTelephoneInterfaceConnected();
    return linkUp && line.fourWire >= 0 && IsConnected(line.fourWire) ? "ON-HOOK" : "ERROR";
}

std::string StatusList(const std::vector<TifLine>& lines)
{
    // Read once, so that the durations of all lines refer to the same moment.
    const int64_t now = int64_t(std::time(nullptr));
    std::vector<std::string> elements;
    for (const TifLine& line : lines) {
        value element = value::object(true);
        element["ID"] = value::number(int(line.label->labelId));
        element["LINE_ID"] = value::number(line.client + 1);
        element["LINE_NAME"] = value::string(LineName(*line.label));
        element["LINE_NUMBER"] = value::string(Utf16ToUtf8(line.label->description.Get()));
        element["LINE_STATE"] = value::string(LineState(line));
        // A time of 0 would count as a duration since 1970, so the key is left out then.
        const int64_t stateTime = GetClientStatistics().GetRecord(line.client).stateTime;
        if (stateTime != 0)
            element["LINE_STATE_DURATION"] = value::string(FormatStateDuration(now - stateTime));
        elements.push_back(element.serialize());
    }
    return StreamedList(elements);
}

/** The level pair of a connected client, when the mixer has one for it. */
bool AddLevels(value& element, int client, const char* averageKey, const char* peakKey)
{
    float average = 0;
    float peak = 0;
    // Nothing is written until the tests have passed, so the two keys of a pair appear together or
    // not at all.
    if (client < 0 || !IsConnected(client) || !GetClientAudioSignalLevel(client, kLevelPeriodMs, average, peak))
        return false;
    element[averageKey] = value::number(double(average));
    element[peakKey] = value::number(double(peak));
    return true;
}

std::string LevelList(const std::vector<TifLine>& lines)
{
    std::vector<std::string> elements;
    for (const TifLine& line : lines) {
        value element = value::object(true);
        element["LINE_ID"] = value::number(line.client + 1);
        // Both calls are made before their results are joined: inside one || expression, a line
        // with a receive level would lose its transmit level.
        const bool rx = AddLevels(element, line.client, "AUDIO_RX_LEVEL_AVERAGE_IN_DECIBLES", "AUDIO_RX_LEVEL_PEAK_IN_DECIBLES");
        const bool tx =
            AddLevels(element, line.fourWire, "AUDIO_TX_LEVEL_AVERAGE_IN_DECIBLES", "AUDIO_TX_LEVEL_PEAK_IN_DECIBLES");
        if (rx || tx)
            elements.push_back(element.serialize());
    }
    return StreamedList(elements);
}

// The parameter may be repeated; one exact "disabled" among its values is enough.
bool WantsDisabled(const ApiRequest& request)
{
    for (const std::string& show : request.GetParameterValues("show"))
        if (show == "disabled")
            return true;
    return false;
}

} // namespace

ApiResultCode CKelvoTelephoneInterfaceApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    // Drops the leading '/', so "/status" becomes "status". The test for empty comes first because
    // substr(1) raises on an empty string.
    const std::string form = request.pathInfo.empty() ? std::string() : request.pathInfo.substr(1);
    if (form != "status" && form != "levels")
        return API_RESULT_BAD_URL;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    std::lock_guard lock(configuration->GetExchangeLock());
    // The show parameter counts for the status form alone; the levels leave disabled lines out
    // whatever it says.
    if (form == "status")
        response.Write(StatusList(CollectLines(*configuration, WantsDisabled(request))));
    else
        response.Write(LevelList(CollectLines(*configuration, false)));
    return API_RESULT_OK_JSON;
}

// Looks for call, answer and disconnect in that order and carries out the first one present;
// others in the same request are ignored.
ApiResultCode CKelvoTelephoneInterfaceApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&, int16_t)
{
    if (request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    // "/12" is scanned as 12 and becomes client index 11 below.
    const std::optional<int32_t> lineId = ScanDecimal(std::string_view(request.pathInfo).substr(1));
    if (!lineId || *lineId < 1 || *lineId > kHighestLineId)
        return API_RESULT_LABEL_NOT_FOUND;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    const int line = *lineId - 1;
    int lineLabel = -1;
    int fourWire = -1;
    std::string name;
    {
        std::lock_guard lock(configuration->GetExchangeLock());
        const LabelInfo* label =
            configuration->GetLabelInfo(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, line));
        if (!label)
            return API_RESULT_LABEL_NOT_FOUND;
        // A line without an association is refused, while one associated with a label that is no
        // client here goes on with fourWire at -1.
        if (label->associatedFourWire == -1)
            return API_RESULT_LABEL_CATEGORY_MISMATCH;
        lineLabel = label->labelId;
        fourWire = FourWireClientOf(*configuration, *label);
        name = Utf16ToUtf8(configuration->GetClientLoginName(line));
    }
    // Checked after the line, so an unknown line is reported as such even when the request has no
    // parameters.
    if (request.query.empty())
        return API_RESULT_BAD_URL_PARAMETERS;
    CClientPort* linePort = GetClientPort(line);
    CClientPort* fourWirePort = GetClientPort(fourWire);
    if (const std::string* number = request.GetParameter("call")) {
        // The line dials what fits its dial buffer; a cut number would reach someone else.
        if (number->size() > CClientPort::kDialSequenceChars - 1)
            return API_RESULT_BAD_URL_PARAMETERS;
        Log::Detail("%s: CActionTifApiResource::HandlePutRequest: call: Line ID: %d, Number: '%s'", name, *lineId, *number);
        // A connected line keeps its crosspoint, hook state and tones; it is just given the number
        // to dial.
        if (!(linePort && linePort->IsConnected())) {
            if (fourWirePort)
                fourWirePort->SetCrosspoint(0, lineLabel);
            GetTrunkSeam().setLineState(line, SIP_LINE_OFF_HOOK);
            if (fourWirePort)
                fourWirePort->PlayRingbackTone(true);
        }
        if (linePort)
            linePort->SetPendingDialSequence(*number);
        return API_RESULT_NO_CONTENT;
    }
    // Presence of the parameter is what counts, its value is not read.
    if (request.GetParameter("answer")) {
        Log::Detail("%s: CActionTifApiResource::HandlePutRequest: answer: Line ID: %d", name, *lineId);
        if (fourWirePort)
            fourWirePort->SetCrosspoint(0, lineLabel);
        GetTrunkSeam().setLineState(line, SIP_LINE_OFF_HOOK);
        return API_RESULT_NO_CONTENT;
    }
    // Undoes the crosspoint and the hook state that call and answer set up, on the same line
    // label.
    if (request.GetParameter("disconnect")) {
        Log::Detail("%s: CActionTifApiResource::HandlePutRequest: disconnect: Line ID: %d", name, *lineId);
        if (fourWirePort)
            fourWirePort->SetCrosspoint(1, lineLabel);
        GetTrunkSeam().setLineState(line, SIP_LINE_ON_HOOK);
        // The test here is for a login, not for a connection as in the call branch.
        if (linePort && linePort->IsLoggedIn())
            linePort->RequestDisconnect();
        if (fourWirePort)
            fourWirePort->PlayDialTone(false);
        return API_RESULT_NO_CONTENT;
    }
    return API_RESULT_BAD_URL_PARAMETERS;
}
