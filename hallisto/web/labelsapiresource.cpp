/*
 * Serves the label requests of the web API: GET writes labels or value lists as JSON, PUT changes
 * one label, POST creates one and DELETE removes one. PUT and POST bound, parse and judge the body
 * before they take the configuration's exchange lock, then check the session again under it,
 * store, and write the activity line after letting it go. The rights computed from the session
 * travel through the helpers and decide which keys count, which changes are refused and whether a
 * password is shown or masked. A pointer to a label is used only while the lock is held; what must
 * outlive it is copied.
 */
#include "hallisto/web/labelsapiresource.h"

#include "common/administrationmessages.h"
#include "common/bitset.h"
#include "common/changetypes.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/peerlogtext.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/configurationkeywords.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/application.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/web/jsonfields.h"
#include "hallisto/web/labeljson.h"
#include "hallisto/web/labelvaluelists.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <cpprest/json.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// The value ParseLabelId's result is compared with to recognise a path that names no label. It is
// also the highest index of the table in ParseLabelIds.
constexpr uint16_t kNoLabel = 0xFFFF;
// The filter value that lets labels of every category through.
constexpr uint8_t kAnyCategory = 0xFF;
// The two limits count UTF-16 units. CheckPrivilegeChange and StoreCredentials must cut at the
// same lengths, or an unchanged long name would look like a change.
constexpr size_t kLoginNameChars = 50;
constexpr size_t kPasswordChars = 20;
// With a poll of 10 ms this allows at most 20 sleeps before a deletion goes on.
constexpr uint32_t kLogoutWaitMs = 200;
constexpr uint32_t kLogoutPollMs = 10;
// Stands in for a password in answers to sessions below level 0, and is recognised when such a
// session sends it back.
constexpr std::u16string_view kMaskedPassword = u"********";

// A member of another type is treated like an absent one, so callers need only a null test before
// as_string().
const value* StringMember(const value& object, const char* key)
{
    const value* member = FindMember(object, key);
    return member && member->is_string() ? member : nullptr;
}

std::u16string FirstChars(std::u16string text, size_t count)
{
    if (text.size() > count)
        text.resize(count);
    return text;
}

std::string DisplayName(const CConfigurationData& c, int labelId)
{
    return Utf16ToUtf8(c.LabelDisplayName(labelId, 0, true));
}

// The level sits in the low four bits; the upper bits are masked off before the comparison.
bool IsMasterLabel(const LabelInfo& label)
{
    return (label.privileges & 0x0F) == MASTER_PRIVILEGES;
}

/**
 * A session below level 0 grants no master privileges and changes neither the credentials nor the
 * privileges of a master administrator's label: 19, else -1.
 */
ApiResultCode CheckPrivilegeChange(CConfigurationData& c, const LabelInfo& label, const value& body,
                                   const LabelSessionRights& rights)
{
    // Level-0 sessions have no limits here. A panel's body has already lost its credential and
    // privilege keys in RemovePanelKeys.
    if (rights.master || rights.panel)
        return API_RESULT_UNDEFINED;
    const value* privileges = StringMember(body, "PEMBERLY_PRIVILEGES");
    const int level = privileges ? kPrivilegeWords.Value(privileges->as_string()) : -1;
    // On an ordinary label the only thing refused is raising it to master; lower levels and new
    // credentials pass.
    if (!IsMasterLabel(label))
        return level == MASTER_PRIVILEGES ? API_RESULT_INSUFFICIENT_PRIVILEGES : API_RESULT_UNDEFINED;
    // Nor its flags or its type: a level-1 administrator could lock the master out.
    auto switchChanged = [&](const char* key, bool stored) {
        // An absent key is no change, and neither is the stored value sent again. A client can
        // therefore read a master's label, edit another key and send everything back.
        const value* text = StringMember(body, key);
        return text && ParseBooleanText(text->as_string()) != stored;
    };
    if (switchChanged("LABEL_DISABLED", (label.flags & LABEL_FLAG_LABEL_DISABLED) != 0) ||
        switchChanged("USE_DOMAIN_AUTHENTICATION", (label.optionFlags & LABEL_OPTION_USE_DOMAIN_AUTHENTICATION) != 0))
        return API_RESULT_INSUFFICIENT_PRIVILEGES;
    if (const value* type = StringMember(body, "LABEL_TYPE"); type && LabelTypeFromKeyword(type->as_string()) != label.labelType)
        return API_RESULT_INSUFFICIENT_PRIVILEGES;
    const LoginCredentials* stored = c.GetCredentials(label.labelIndex);
    if (!stored)
        return API_RESULT_UNDEFINED;
    const value* name = StringMember(body, "LOGIN_NAME");
    const value* password = StringMember(body, "LOGIN_PASSWORD");
    // The sent name is cut before the comparison because the stored one was cut too: of a name of
    // 60 units only the first 50 are compared.
    const bool nameChanged =
        name && FirstChars(Utf8ToUtf16(name->as_string()), kLoginNameChars) != stored->loginName.Get();
    const std::u16string sent = password ? Utf8ToUtf16(password->as_string()) : std::u16string();
    // The mask counts as unchanged, since this session was shown nothing else for the password.
    const bool passwordChanged =
        password && sent != kMaskedPassword && FirstChars(sent, kPasswordChars) != stored->loginPassword.Get();
    // Sending the present level again is allowed; only a readable level that differs is a change.
    const bool levelChanged = level >= 0 && level != (label.privileges & 0x0F);
    return nameChanged || passwordChanged || levelChanged ? API_RESULT_INSUFFICIENT_PRIVILEGES : API_RESULT_UNDEFINED;
}

/** LOGIN_NAME and LOGIN_PASSWORD of a client; the mask sent back keeps the stored password. */
void StoreCredentials(CConfigurationData& c, int client, const value& body, const LabelSessionRights& rights)
{
    const LoginCredentials* stored = c.GetCredentials(client);
    if (!stored)
        return;
    // A copy is needed, because the setters below may change the very record that the pointer
    // refers to.
    const LoginCredentials before = *stored;
    // A label's administrator makes the credentials it sets: they are charged to its payer.
    const int maker = GetSessionClientIndex(rights.session);
    if (const value* name = StringMember(body, "LOGIN_NAME"))
        c.SetClientLoginName(client, FirstChars(Utf8ToUtf16(name->as_string()), kLoginNameChars), maker);
    if (const value* password = StringMember(body, "LOGIN_PASSWORD")) {
        const std::u16string text = Utf8ToUtf16(password->as_string());
        // A level-0 session is shown real passwords, so eight stars from it are meant literally
        // and are stored.
        if (rights.master || text != kMaskedPassword)
            c.SetClientLoginPassword(client, FirstChars(text, kPasswordChars), maker);
    }
    // The record is read again and compared with the copy, so a body that repeats the stored
    // credentials schedules no save here.
    const LoginCredentials* after = c.GetCredentials(client);
    if (after->loginName.Get() == before.loginName.Get() && after->loginPassword.Get() == before.loginPassword.Get())
        return;
    c.ScheduleSave(kConfigurationSaveDelayMs);
}

LabelJsonFolders Folders()
{
    const CApplication& application = GetApplication();
    return {application.GetSoundFolder(), application.GetAvatarFolder()};
}

// The result is the bound of the free-index search in HandlePostRequest; 0 for an unknown category
// makes that search report a full table at once.
int ObjectCountOf(int category)
{
    switch (category) {
    case CATEGORY_CLIENT: return kLocalClientCount;
    case CATEGORY_PARTY_LINE: return kLocalPartyLineCount;
    case CATEGORY_FIXED_GROUP: return kLocalFixedGroupCount;
    default: return 0;
    }
}

/** Category 0-2 of a keyword of this kind of server; -1 for any other text. */
int LocalCategoryOf(const std::string& keyword)
{
    // The loop relies on the three categories having consecutive values from client to fixed
    // group.
    for (uint8_t category = CATEGORY_CLIENT; category <= CATEGORY_FIXED_GROUP; ++category)
        if (keyword == LabelCategoryKeyword(SYSTEM_TYPE_TOLVANIC, category))
            return category;
    return -1;
}

/** Only level-0 sessions see passwords. */
void MaskPassword(value& object, const LabelSessionRights& rights)
{
    // The member is replaced whatever it holds, so the stars show neither the length of a password
    // nor whether it is empty. An object without the key does not gain one.
    if (!rights.master && object.has_field("LOGIN_PASSWORD"))
        object["LOGIN_PASSWORD"] = value::string(Utf16ToUtf8(kMaskedPassword));
}

/** The label as it is now, copied under the exchange lock. */
std::optional<LabelInfo> CopyLabel(CConfigurationData& c, int labelId)
{
    // The whole record is copied because the pointer may be used only under the lock, which ends
    // with this function.
    std::lock_guard lock(c.GetExchangeLock());
    const LabelInfo* label = c.GetLabelInfo(labelId);
    return label ? std::optional<LabelInfo>(*label) : std::nullopt;
}

/**
 * The activity line of a label change, held back beyond the rate of the session's credential: a
 * web control panel may change its own label at will, an editor may send a burst.
 */
void LogLabelChange(int16_t session, const std::string& labelName, const char* what)
{
    WriteSessionChangeLine(session, FormatText("[%s]: System Configuration changed ... '%s' %s",
                                               GetSessionDisplayName(session), PeerTextForLog(labelName), what));
}

/**
 * The objects of the labels the path names, in its order, and in `pending` why none was answered.
 * Each is checked and built under the exchange lock taken for it alone: however many IDs a path
 * holds, the actions and the audio routing wait for one label at a time, never for the text.
 */
template <typename Build>
std::vector<value> BuildChosenLabels(CConfigurationData& configuration, const std::vector<uint16_t>& labels,
                                     uint8_t filter, ApiResultCode& pending, const Build& build)
{
    // An empty list of labels leaves this value as the reason. Otherwise the last label refused
    // decides: an unknown ID followed by one of the wrong category reports the mismatch.
    pending = API_RESULT_LABEL_NOT_FOUND;
    std::vector<value> objects;
    for (uint16_t labelId : labels) {
        // The guard belongs to the loop body, so each pass, also one that ends with continue, lets
        // the lock go before the next label.
        std::lock_guard lock(configuration.GetExchangeLock());
        const LabelInfo* label = labelId == kNoLabel ? nullptr : configuration.GetLabelInfo(labelId);
        if (!label) {
            pending = API_RESULT_LABEL_NOT_FOUND;
            continue;
        }
        // With a filter set, a label of another server is a mismatch too, even when its category
        // number is the same.
        if (filter != kAnyCategory &&
            (!IsLocalAddress(label->systemType, label->systemIndex) || label->labelCategory != filter)) {
            pending = API_RESULT_LABEL_CATEGORY_MISMATCH;
            continue;
        }
        objects.push_back(build(int(labelId)));
    }
    return objects;
}

/** Several labels answer a JSON array; one label (`alone`) its object by itself. */
void WriteLabelObjects(const std::vector<value>& objects, bool alone, ApiResponse& response)
{
    // front() needs at least one object; the callers return their error code before coming here
    // with none.
    if (alone) {
        response.Write(objects.front().serialize());
        return;
    }
    // No objects give an empty array, which is what a list without labels answers.
    response.Write("[\n");
    for (size_t i = 0; i < objects.size(); ++i) {
        if (i > 0)
            response.Write(",\n");
        response.Write(objects[i].serialize());
    }
    response.Write("\n]\n");
}

} // namespace

LabelSessionRights LabelRightsOf(int16_t session)
{
    LabelSessionRights rights;
    rights.session = session;
    // A negative number is no session, so it keeps the default rights and no session lookup is
    // made for it.
    if (session < 0)
        return rights;
    rights.panel = IsClientSession(session);
    // A panel session is never master, whatever its access level, so its password mask and key
    // removal cannot be bypassed by a level of 0.
    rights.master = !rights.panel && GetSessionAccessLevel(session) == 0;
    return rights;
}

uint8_t CLabelsApiResource::GetRequiredAccessLevel(ApiMethod method) const
{
    // Deleting takes level 0; the other methods take level 1. Panel sessions are judged separately
    // by AdmitsPanelSession.
    return method == API_METHOD_DELETE ? 0 : 1;
}

bool CLabelsApiResource::AdmitsPanelSession(ApiMethod method, const ApiRequest& request, int16_t session) const
{
    // A panel may read any label; the panel flag in its rights is passed to the writers of the
    // answer.
    if (method == API_METHOD_GET || method == API_METHOD_HEAD)
        return true;
    if (method != API_METHOD_PUT)
        return false;
    // A web control panel changes its own label only.
    const uint16_t labelId = ParseLabelId(request.pathInfo);
    CConfigurationData* configuration = GetConfigurationData();
    if (labelId == kNoLabel || !configuration)
        return false;
    // The label is looked at under the lock, as another request may change or remove it at the
    // same time.
    std::lock_guard lock(configuration->GetExchangeLock());
    const LabelInfo* label = configuration->GetLabelInfo(labelId);
    // The client index alone is not enough: party lines and other servers' clients use the same
    // numbers, so the label must be a local client first.
    return label && IsLocalClientLabel(*label) && label->labelIndex == GetSessionClientIndex(session);
}

std::vector<uint16_t> CLabelsApiResource::ParseLabelIds(const std::string& pathInfo) const
{
    // Each label once, and no more than can exist: a path repeating one ID thousands of times
    // costs what naming it once does.
    std::vector<uint16_t> labels;
    // One flag for each 16-bit value, kNoLabel included, so several unreadable items leave a
    // single entry that is later answered as not found.
    std::vector<bool> named(size_t(kNoLabel) + 1);
    // Starts behind the leading slash. "/12,7,12" gives 12 and 7: the order of first mention is
    // kept and the second 12 is dropped.
    size_t start = 1;
    while (start <= pathInfo.size() && labels.size() <= size_t(kLabelCount)) {
        const size_t comma = pathInfo.find(',', start);
        const size_t end = comma == std::string::npos ? pathInfo.size() : comma;
        // The slash is put back because ParseLabelId expects a path, as it gets from the other
        // handlers.
        const uint16_t labelId = ParseLabelId("/" + pathInfo.substr(start, end - start));
        if (!named[labelId]) {
            named[labelId] = true;
            labels.push_back(labelId);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return labels;
}

// The caller holds the exchange lock, since the section is written from the live records. Masking
// comes last because it replaces a member the writer may have added.
value CLabelsApiResource::LabelObject(CConfigurationDataFile& file, int labelId, bool full, const LabelSessionRights& rights)
{
    value object = value::object(true);
    file.WriteLabelSection(labelId, object, full, rights.panel);
    MaskPassword(object, rights);
    return object;
}

// Besides answering POST, this text is compared before and after a PUT to find out whether
// anything changed.
std::string CLabelsApiResource::LabelText(CConfigurationDataFile& file, int labelId, bool full,
                                          const LabelSessionRights& rights)
{
    return LabelObject(file, labelId, full, rights).serialize();
}

ApiResultCode CLabelsApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session)
{
    // Writing labels as JSON belongs to the file form of the configuration, so GET needs that
    // type.
    auto* file = dynamic_cast<CConfigurationDataFile*>(GetConfigurationData());
    if (!file)
        return API_RESULT_UNDEFINED;
    const LabelSessionRights rights = LabelRightsOf(session);
    const std::vector<uint16_t> labels =
        request.pathInfo.empty() ? std::vector<uint16_t>() : ParseLabelIds(request.pathInfo);
    // The "list" parameter takes precedence: with it the answer holds value lists, whether or not
    // the path names labels.
    const bool list = request.GetParameter("list") != nullptr;
    if (request.pathInfo.empty() && !list)
        return GetAllLabels(*file, rights, response);
    if (list)
        return GetValueLists(*file, request, labels, response);
    return GetChosenLabels(*file, labels, rights, response);
}

ApiResultCode CLabelsApiResource::GetAllLabels(CConfigurationDataFile& file, const LabelSessionRights& rights,
                                               ApiResponse& response)
{
    // Without a category in the request the filter stays at any, and the walk below goes through
    // all categories.
    uint8_t filter = kAnyCategory;
    GetLabelCategory(filter);
    const bool walkAll = filter == kAnyCategory;
    // The records are copied under the lock, their JSON is built and written after it: a browser
    // reading the whole list in a loop holds up the actions and the audio routing only for the copy.
    std::vector<LabelSummaryRecords> records;
    {
        std::lock_guard lock(file.GetExchangeLock());
        int labelId = -1;
        // The walk starts before the first label with -1 and ends at a negative result. A record
        // is added first and filled in place; when the copy fails it is taken off again, so no
        // empty summary reaches the answer.
        while (file.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, walkAll ? uint8_t(CATEGORY_CLIENT) : filter, walkAll) >= 0)
            if (!file.CopyLabelSummary(labelId, records.emplace_back()))
                records.pop_back();
    }
    std::vector<value> objects;
    objects.reserve(records.size());
    // The lock is free from here on: only the copied records are read, so labels changed meanwhile
    // appear as they were when copied.
    for (const LabelSummaryRecords& label : records) {
        value& object = objects.emplace_back(value::object(true));
        file.WriteLabelSummary(label, object, rights.panel);
        MaskPassword(object, rights);
    }
    WriteLabelObjects(objects, false, response);
    return API_RESULT_OK_JSON;
}

ApiResultCode CLabelsApiResource::GetChosenLabels(CConfigurationDataFile& file, const std::vector<uint16_t>& labels,
                                                  const LabelSessionRights& rights, ApiResponse& response)
{
    uint8_t filter = kAnyCategory;
    GetLabelCategory(filter);
    ApiResultCode pending = API_RESULT_LABEL_NOT_FOUND;
    const std::vector<value> objects = BuildChosenLabels(
        file, labels, filter, pending, [&](int labelId) { return LabelObject(file, labelId, true, rights); });
    // An error is answered only when no label was found. If one of two IDs is unknown, the array
    // simply holds the other label.
    if (objects.empty())
        return pending;
    // The answer is an array even for a single label, unlike the value lists below.
    WriteLabelObjects(objects, false, response);
    return API_RESULT_OK_JSON;
}

ApiResultCode CLabelsApiResource::GetValueLists(CConfigurationData& configuration, const ApiRequest& request,
                                                const std::vector<uint16_t>& labels, ApiResponse& response)
{
    // Each list name counts once, in the order given, so repeating a name does not write its list
    // again.
    std::vector<std::string> names;
    for (const std::string& name : request.GetParameterValues("list"))
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    // Without a label the lists are general ones; no label is read and no lock is taken here.
    if (request.pathInfo.empty()) {
        value object = value::object(true);
        WriteGeneralValueLists(object, names);
        response.Write(object.serialize());
        return API_RESULT_OK_JSON;
    }
    uint8_t filter = kAnyCategory;
    GetLabelCategory(filter);
    ApiResultCode pending = API_RESULT_LABEL_NOT_FOUND;
    const std::vector<value> objects =
        BuildChosenLabels(configuration, labels, filter, pending, [&](int labelId) {
            value object = value::object(true);
            WriteLabelValueLists(configuration, labelId, object, names);
            return object;
        });
    if (objects.empty())
        return pending;
    // The number of labels named decides the form, not the number found: two IDs of which one
    // exists still give an array. With one ID named, a result that is not empty holds exactly one
    // object.
    WriteLabelObjects(objects, labels.size() == 1, response);
    return API_RESULT_OK_JSON;
}

ApiResultCode CLabelsApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    // A change needs a label; only GET has a meaning for the bare path.
    if (request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    const uint16_t labelId = ParseLabelId(request.pathInfo);
    if (labelId == kNoLabel)
        return API_RESULT_LABEL_NOT_FOUND;
    // The body is bounded, parsed and judged before the exchange lock, which the stores alone hold.
    if (HasMoreMembersThan(request.body, kMaxLabelJsonMembers))
        return API_RESULT_TOO_MANY_MEMBERS;
    value body;
    if (!ParseJsonBody(request.body, body) || !body.is_object())
        return API_RESULT_MALFORMED_JSON;
    // The earlier count was made on the raw text to spare the parser; this one counts the members
    // of the object that was really built.
    if (body.size() > kMaxLabelJsonMembers)
        return API_RESULT_TOO_MANY_MEMBERS;
    const LabelSessionRights rights = LabelRightsOf(session);
    // This must come before the members are read: CLabelJsonMembers keeps pointers into the body,
    // and removing keys afterwards could leave them pointing at moved or freed values.
    if (rights.panel)
        RemovePanelKeys(body);
    CLabelJsonMembers members;
    // The result needs no test, because the body is known to be an object within the member limit.
    members.Read(body);

    CConfigurationData& c = *GetConfigurationData();
    // The lock is held only for this copy. The category decides how the form is judged, and
    // StoreLabelChanges compares it again once it holds the lock.
    const std::optional<LabelInfo> judged = CopyLabel(c, labelId);
    if (!judged)
        return API_RESULT_LABEL_NOT_FOUND;
    if (CheckLabelJsonForm(judged->labelCategory, members) != API_RESULT_UNDEFINED)
        return API_RESULT_MALFORMED_JSON;
    std::string labelName;
    bool changed = false;
    if (const ApiResultCode result =
            StoreLabelChanges(c, labelId, judged->labelCategory, body, members, rights, labelName, changed);
        result != API_RESULT_UNDEFINED)
        return result;
    // The line is written after the lock is released, and only when the saved form of the label
    // differs.
    if (changed)
        LogLabelChange(session, labelName, "updated");
    Log::Detail("CLabelsApiResource::HandlePutRequest(): LabelId %d, Category: %d, Name: %s", int(labelId),
                int(judged->labelCategory), PeerTextForLog(labelName));
    return API_RESULT_NO_CONTENT;
}

ApiResultCode CLabelsApiResource::StoreLabelChanges(CConfigurationData& c, int labelId, int judgedCategory,
                                                    const value& body, const CLabelJsonMembers& members,
                                                    const LabelSessionRights& rights, std::string& labelName,
                                                    bool& changed)
{
    // One lock covers the checks, the stores and both texts, so no other change can slip in and be
    // mistaken for this one.
    std::lock_guard lock(c.GetExchangeLock());
    // The session was judged before the body was parsed; under the lock it is asked again whether
    // it may still store.
    if (!ApiSessionMayStore(rights.session))
        return API_RESULT_INVALID_AUTHENTICATION;
    const LabelInfo* found = c.GetLabelInfo(labelId);
    if (!found)
        return API_RESULT_LABEL_NOT_FOUND;
    // The copy keeps the values from before the request. The setters below may change the record
    // that the pointer refers to.
    const LabelInfo label = *found;
    const int category = label.labelCategory;
    // A body may repeat the category but not change it; an unknown word is a mismatch too.
    if (const value* keyword = StringMember(body, "LABEL_CATEGORY");
        keyword && LabelCategoryFromKeyword(keyword->as_string()) != label.labelCategory)
        return API_RESULT_LABEL_CATEGORY_MISMATCH;
    // The label was replaced by one of another category since the body was judged.
    if (category != judgedCategory && CheckLabelJsonForm(category, members) != API_RESULT_UNDEFINED)
        return API_RESULT_MALFORMED_JSON;
    // This runs before the device type and the credentials are stored, so a body with an unknown
    // member ID leaves the label untouched.
    if (CheckLabelJsonReferences(c, category, members) != API_RESULT_UNDEFINED)
        return API_RESULT_MALFORMED_JSON;
    // The label's section as it is saved, before and after: a body that changes nothing writes no line.
    auto* file = dynamic_cast<CConfigurationDataFile*>(&c);
    // Level-0 rights keep the password unmasked in both texts. With the mask, a body that changes
    // only the password would give two equal texts and no activity line.
    const LabelSessionRights stored{.master = true};
    const std::string before = file ? LabelText(*file, labelId, true, stored) : std::string();
    // Party lines and fixed groups have neither a device type nor credentials, so they go straight
    // to ApplyLabelJson.
    if (IsLocalClientLabel(label) && IsClientIndex(label.labelIndex)) {
        // The last check before the first store; after it the setters start to change the label.
        if (const ApiResultCode refused = CheckPrivilegeChange(c, label, body, rights); refused != API_RESULT_UNDEFINED)
            return refused;
        if (const value* type = StringMember(body, "LABEL_TYPE")) {
            // An unknown type word is ignored here, whereas POST refuses it. The type already
            // stored is not set again.
            const uint8_t deviceType = LabelTypeFromKeyword(type->as_string());
            if (deviceType != kUnknownKeywordCode && deviceType != label.labelType)
                c.SetLabelDeviceType(labelId, deviceType);
        }
        StoreCredentials(c, label.labelIndex, body, rights);
    }
    if (const ApiResultCode result = ApplyLabelJson(c, labelId, label.labelIndex, category, members, Folders());
        result != API_RESULT_UNDEFINED)
        return result;
    // The name is read after the stores, so a renamed label is logged under its new name.
    labelName = DisplayName(c, labelId);
    // Without the file form there is nothing to compare, and the change is assumed.
    changed = !file || LabelText(*file, labelId, true, stored) != before;
    return API_RESULT_UNDEFINED;
}

ApiResultCode CLabelsApiResource::HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session)
{
    // The server picks the ID of a new label, so a path that names one is refused.
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    if (HasMoreMembersThan(request.body, kMaxLabelJsonMembers))
        return API_RESULT_TOO_MANY_MEMBERS;
    value body;
    if (!ParseJsonBody(request.body, body) || !body.is_object())
        return API_RESULT_MALFORMED_JSON;
    if (body.size() > kMaxLabelJsonMembers)
        return API_RESULT_TOO_MANY_MEMBERS;
    const value* categoryText = StringMember(body, "LABEL_CATEGORY");
    const int category = categoryText ? LocalCategoryOf(categoryText->as_string()) : -1;
    // An absent category, one of another kind of system and an unknown word all end here as -1.
    if (category < 0)
        return API_RESULT_MALFORMED_LABEL_JSON;
    uint8_t deviceType = 0;
    if (category == CATEGORY_CLIENT) {
        const value* type = StringMember(body, "LABEL_TYPE");
        // A missing type and an unknown one get the same code and are both refused: a client
        // cannot be created without a known device type.
        deviceType = type ? LabelTypeFromKeyword(type->as_string()) : kUnknownKeywordCode;
        if (deviceType == kUnknownKeywordCode)
            return API_RESULT_MALFORMED_LABEL_JSON;
    }
    // A new label must have a name that is text and not empty, whatever its category.
    const value* selectorName = StringMember(body, "SELECTOR_NAME");
    if (!selectorName || selectorName->as_string().empty())
        return API_RESULT_MALFORMED_LABEL_JSON;
    // Creating a master is reserved for level-0 sessions. The test is limited to clients, as for
    // other categories the key is not judged here.
    const LabelSessionRights rights = LabelRightsOf(session);
    if (const value* privileges = StringMember(body, "PEMBERLY_PRIVILEGES");
        !rights.master && category == CATEGORY_CLIENT && privileges &&
        kPrivilegeWords.Value(privileges->as_string()) == MASTER_PRIVILEGES)
        return API_RESULT_INSUFFICIENT_PRIVILEGES;

    CLabelJsonMembers members;
    members.Read(body);
    // The form is judged before the lock is taken and before an ID is allocated, so a refused body
    // costs no table entry.
    if (CheckLabelJsonForm(category, members) != API_RESULT_UNDEFINED)
        return API_RESULT_MALFORMED_JSON;
    auto* file = dynamic_cast<CConfigurationDataFile*>(GetConfigurationData());
    if (!file)
        return API_RESULT_UNDEFINED;
    CConfigurationDataFile& c = *file;
    std::string labelName;
    int labelId = -1;
    {
        // The lock is held until the answer is built, so no other holder of it sees a label that
        // is only half set up.
        std::lock_guard lock(c.GetExchangeLock());
        if (!ApiSessionMayStore(session))
            return API_RESULT_INVALID_AUTHENTICATION;
        // The member IDs are checked before the allocation, so an unknown one leaves no label to
        // take back.
        if (CheckLabelJsonReferences(c, category, members) != API_RESULT_UNDEFINED)
            return API_RESULT_MALFORMED_JSON;
        // The lowest free index is taken: with labels at 0 and 1, the new one gets 2. When the
        // search reaches the count, the category is full.
        int index = 0;
        const int count = ObjectCountOf(category);
        while (index < count && c.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, category, index) >= 0)
            ++index;
        if (index == count)
            return API_RESULT_LABEL_TABLE_FULL;
        labelId = c.AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, category, index);
        // The index can be free and the allocation still fail, so both ends report a full table.
        if (labelId < 0)
            return API_RESULT_LABEL_TABLE_FULL;
        c.IncrementLocalLabelCount(category);
        if (category == CATEGORY_CLIENT) {
            c.SetLabelDeviceType(labelId, deviceType);
            StoreCredentials(c, index, body, LabelSessionRights{session, false, true});
        }
        // The name is cut to 20 UTF-16 units before it is stored.
        c.SetLabelSelectorName(labelId, 1, FirstChars(Utf8ToUtf16(selectorName->as_string()), 20));
        if (const value* description = StringMember(body, "DESCRIPTION")) {
            c.SetLabelDescription(labelId, Utf8ToUtf16(description->as_string()));
            if (const value* listenOnly = StringMember(body, "SELECTOR_NAME_LISTEN_ONLY");
                listenOnly && category == CATEGORY_CLIENT)
                c.SetLabelSelectorName(labelId, 2, FirstChars(Utf8ToUtf16(listenOnly->as_string()), 20));
        }
        // Defaults are stored before ApplyLabelJson, which sets only the keys the body holds. In
        // the other order they would overwrite the values just sent.
        if (category == CATEGORY_FIXED_GROUP) {
            CBitSet none(kClientCount);
            c.StoreFixedGroupMembership(index, none.GetBytes(), none.GetByteCount());
        } else if (category == CATEGORY_CLIENT) {
            c.ResetSelectorAssignments(index, false);
            // The settings are copied from the default template's block into a local variable, and
            // the client receives that copy.
            const AudioSettings defaults = *c.GetAudioSettingsBlock(kDefaultTemplateIndex);
            c.StoreAudioSettings(index, &defaults, sizeof defaults, false);
            c.ResetClientOptionsForDeviceType(index, deviceType);
        }
        const ApiResultCode result = ApplyLabelJson(c, labelId, index, category, members, Folders());
        if (result != API_RESULT_UNDEFINED) {
            // The label was already allocated, so a refusal has to remove it again; otherwise the
            // error answer would leave a half-made label behind.
            c.RemoveLabel(labelId);
            return result;
        }
        // Rings that already exist for this client index are kept; only a client without them gets
        // new ones.
        IAdministrationServices& services = GetAdministrationServices();
        if (category == CATEGORY_CLIENT && !services.HasAudioRings(index))
            services.CreateAudioRings(index);
        // Only level-0 administrators are answered the credentials.
        LabelSessionRights shown = rights;
        // The panel flag is used here just to choose what the writer puts out, even though the
        // session is an administrator's. MaskPassword still goes by the master flag.
        shown.panel = !rights.master;
        response.Write(LabelText(c, labelId, true, shown));
        // The name is copied out for the log lines, which are written after the lock is gone.
        labelName = DisplayName(c, labelId);
    }
    LogLabelChange(session, labelName, "added");
    Log::Detail("CLabelsApiResource::HandlePostRequest(): LabelId %d, Category: %d, Name: %s", labelId, category,
                PeerTextForLog(labelName));
    return API_RESULT_OK_JSON;
}

ApiResultCode CLabelsApiResource::HandleDeleteRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    if (request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    const uint16_t labelId = ParseLabelId(request.pathInfo);
    if (labelId == kNoLabel)
        return API_RESULT_LABEL_NOT_FOUND;
    CConfigurationData& c = *GetConfigurationData();
    IAdministrationServices& services = GetAdministrationServices();
    // A unique_lock is used because the lock has to be let go and taken again while a client's
    // line or sessions end.
    std::unique_lock lock(c.GetExchangeLock());
    if (!ApiSessionMayStore(session))
        return API_RESULT_INVALID_AUTHENTICATION;
    // The address is copied out, so it can still be used after the lock was open and the label may
    // have changed.
    LabelAddress address{};
    if (!c.GetLabelAddress(labelId, address))
        return API_RESULT_LABEL_NOT_FOUND;
    // The name is taken now, because the log lines below need it after the label is gone.
    const std::string name = DisplayName(c, labelId);
    const int client = address.objectIndex;
    // Only a local client can have a line, sessions or audio rings to end; other labels go
    // straight to the removal.
    if (IsLocalAddress(address.systemType, address.systemIndex) && address.category == CATEGORY_CLIENT &&
        IsClientIndex(client)) {
        if (IsSipDeviceType(address.deviceType)) {
            // The line releases its routing under the exchange lock as it ends: it is let go while the line stops.
            lock.unlock();
            services.RemoveSipClient(client);
            lock.lock();
        } else if (services.IsClientLoggedIn(client)) {
            // The client's sessions end when they see the label disabled; their logout takes the
            // exchange lock, so it is let go while they end.
            c.SetLabelDisabled(labelId, true);
            Log::Detail("CLabelsApiResource::HandleDeleteRequest(): Wait for client termination: Name: %s", name);
            lock.unlock();
            // Called with the lock free, as the logouts it causes need that lock.
            EndClientApiSessions(static_cast<int16_t>(client));
            // The wait ends as soon as the client is logged out, and after 20 sleeps of 10 ms at
            // the latest.
            for (uint32_t waited = 0; waited < kLogoutWaitMs && services.IsClientLoggedIn(client);
                 waited += kLogoutPollMs)
                SleepMs(kLogoutPollMs);
            lock.lock();
            // A client that is still logged in is only reported; the deletion goes on, and its
            // rings are kept until the logout.
            if (services.IsClientLoggedIn(client))
                Log::Error("[%s] ***ERROR*** Failed to terminate Client %d", name, int(labelId));
        }
        // A session still running uses the rings until its logout.
        services.DestroyAudioRingsAfterLogout(client);
    }
    // Another request may have deleted the label while the lock was open; this one then answers
    // not found instead of removing it a second time.
    if (!c.GetLabelInfo(labelId))
        return API_RESULT_LABEL_NOT_FOUND;
    // The lock was let go: rights changed meanwhile are judged again before the deletion is stored.
    if (!ApiSessionMayStore(session))
        return API_RESULT_INVALID_AUTHENTICATION;
    Log::Detail("CLabelsApiResource::HandleDeleteRequest(): LabelId %d, Category: %d, Name: %s", int(labelId),
                int(address.category), name);
    // The change subscribers learn of the deletion as of any label change: a console is sent it.
    c.RemoveLabel(labelId);
    // The lock ends before the activity line is written, as in the other handlers; the line uses
    // only the copied name.
    lock.unlock();
    LogLabelChange(session, name, "deleted");
    return API_RESULT_NO_CONTENT;
}
