#include "hallisto/web/userinterfacesettingsapiresource.h"

#include "common/datafilechecksums.h"
#include "common/datafiles.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/uploadquota.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/jsonfields.h"
#include "platform/text.h"

#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// In the order of SetUserInterfaceColor's numbers.
constexpr const char* kColourKeys[] = {
    "UI_TOP_BORDER_BACKGROUND_COLOR",
    "UI_BOTTOM_BORDER_BACKGROUND_COLOR",
    "UI_SELECTOR_WINDOW_BACKGROUND_COLOR",
    "UI_SELECTOR_NORMAL_TEXT_FOREGROUND_COLOR",
    "UI_SELECTOR_NORMAL_TEXT_BACKGROUND_COLOR",
    "UI_SELECTOR_ILLUMINATED_TEXT_FOREGROUND_COLOR",
    "UI_SELECTOR_ILLUMINATED_TEXT_BACKGROUND_COLOR",
    "UI_SELECTOR_DISABLED_TEXT_FOREGROUND_COLOR",
    "UI_SELECTOR_DISABLED_TEXT_BACKGROUND_COLOR",
};
// In the order of SetUserInterfaceFileName's numbers.
constexpr const char* kPictureKeys[] = {
    "UI_SELECTOR_WINDOW_BACKGROUND_FILENAME",
    "UI_SELECTOR_BACKGROUND_FILENAME",
    "UI_LOGO_FILENAME",
};
constexpr size_t kPictureNameChars = 20;

/** A picture that names a readable file of the graphics folder. */
struct Picture {
    int which;
    std::string name;
    std::u16string wide;
    uint16_t checksum;
};

struct UserInterfaceChange {
    std::optional<uint32_t> colours[std::size(kColourKeys)];
    std::optional<uint16_t> verticalSpacing;
    std::optional<uint16_t> horizontalSpacing;
    std::vector<Picture> pictures;
};

/** A spacing: a JSON integer of 16 bits, signed as the file writes it or unsigned. */
bool ReadSpacing(const value& body, const char* key, std::optional<uint16_t>& spacing)
{
    const value* member = FindMember(body, key);
    int64_t number = 0;
    if (!member || !ReadJsonInteger(*member, number))
        return true;
    if (number < -0x8000 || number > 0xFFFF)
        return false;
    spacing = uint16_t(number);
    return true;
}

/**
 * Every present key checked: API_RESULT_MALFORMED_JSON for a colour that is no hexadecimal text or
 * a spacing out of range, API_RESULT_FILE_READS_BOUNDED for pictures `payer` may not have read,
 * API_RESULT_FILE_TOO_LARGE for a picture summed for no one.
 */
ApiResultCode ReadChange(const value& body, const std::string& graphicsFolder, const std::string& payer,
                         UserInterfaceChange& change)
{
    for (size_t which = 0; which < std::size(kColourKeys); ++which) {
        const value* member = FindMember(body, kColourKeys[which]);
        if (!member || !member->is_string())
            continue;
        uint32_t colour = 0;
        if (!ParseColourText(member->as_string(), colour))
            return API_RESULT_MALFORMED_JSON;
        change.colours[which] = colour;
    }
    if (!ReadSpacing(body, "UI_SELECTOR_VERTICAL_SPACING", change.verticalSpacing) ||
        !ReadSpacing(body, "UI_SELECTOR_HORTIZONTAL_SPACING", change.horizontalSpacing))
        return API_RESULT_MALFORMED_JSON;
    for (size_t which = 0; which < std::size(kPictureKeys); ++which) {
        const value* member = FindMember(body, kPictureKeys[which]);
        if (!member || !member->is_string())
            continue;
        // Only plain names of the graphics folder that fit the record; any other name is a missing file.
        const std::string& name = member->as_string();
        const std::u16string wide = Utf8ToUtf16(name);
        if (!IsPlainFileName(name) || wide.size() > kPictureNameChars)
            continue;
        uint16_t checksum = 0;
        const ChecksumResult summed = GetDataFileChecksums().ComputeFor(payer, name, graphicsFolder, checksum);
        if (summed == ChecksumResult::OverBound)
            return API_RESULT_FILE_READS_BOUNDED;
        if (summed == ChecksumResult::TooLarge)
            return API_RESULT_FILE_TOO_LARGE;
        if (summed == ChecksumResult::Summed)
            change.pictures.push_back({int(which), name, wide, checksum});
    }
    return API_RESULT_OK_JSON;
}

void ApplyChange(CConfigurationData& configuration, const UserInterfaceChange& change)
{
    UserInterfaceSettings& settings = configuration.GetUserInterfaceSettings();
    for (size_t which = 0; which < std::size(kColourKeys); ++which)
        if (change.colours[which])
            configuration.SetUserInterfaceColor(int(which), *change.colours[which]);
    if (change.verticalSpacing)
        settings.selectorVerticalSpacing = *change.verticalSpacing;
    if (change.horizontalSpacing)
        settings.selectorHorizontalSpacing = *change.horizontalSpacing;
    for (const Picture& picture : change.pictures)
        configuration.SetUserInterfaceFileName(picture.which, picture.wide, picture.checksum);
}

/**
 * Under the exchange lock: each picture's sum as the version on disk now has it kept (no file is
 * read), a picture whose file went meanwhile dropped as a missing one is; NotKept when one was
 * replaced since it was summed, TooLarge when it grew beyond the bound.
 */
ChecksumResult TakeCurrentSums(UserInterfaceChange& change, const std::string& graphicsFolder)
{
    ChecksumResult result = ChecksumResult::Summed;
    std::vector<Picture> current;
    for (Picture& picture : change.pictures) {
        const ChecksumResult looked = GetDataFileChecksums().Look(picture.name, graphicsFolder, picture.checksum);
        if (looked == ChecksumResult::Summed)
            current.push_back(std::move(picture));
        else if (looked != ChecksumResult::Unreadable && result == ChecksumResult::Summed)
            result = looked;
    }
    change.pictures = std::move(current);
    return result;
}

} // namespace

ApiResultCode CUserInterfaceSettingsApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response,
                                                                  int16_t)
{
    if (!request.pathInfo.empty()) {
        Log::Detail("CUserInterfaceSettingsApiResource::HandleGetRequest: TARGET LABEL WAS SPECIFIED");
        return API_RESULT_BAD_URL;
    }
    auto* configuration = dynamic_cast<CConfigurationDataFile*>(GetConfigurationData());
    if (!configuration)
        return API_RESULT_UNDEFINED;
    value object = value::object(true);
    {
        std::lock_guard lock(configuration->GetExchangeLock());
        configuration->WriteUserInterfaceSettings(object);
    }
    response.Write(object.serialize());
    return API_RESULT_OK_JSON;
}

ApiResultCode CUserInterfaceSettingsApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&,
                                                                  int16_t session)
{
    if (!request.pathInfo.empty()) {
        Log::Detail("CUserInterfaceSettingsApiResource::HandlePutRequest: TARGET LABEL WAS SPECIFIED");
        return API_RESULT_BAD_URL;
    }
    value body;
    if (!ParseJsonBody(request.body, body)) {
        Log::Detail("CUserInterfaceSettingsApiResource::HandlePutRequest: Required JSON Field missing");
        return API_RESULT_MALFORMED_JSON;
    }
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    const std::string graphicsFolder = GetAdministrationServices().GetGraphicsFolder();
    // A store that changes something schedules a save; settings sent back as they are write no line.
    const uint64_t saves = CConfigurationData::SavesScheduledOnThisThread();
    for (int attempt = 0;; ++attempt) {
        // The pictures are summed before the exchange lock is taken, within what the login may have
        // read; under it the sums are those of the versions then on disk, or the change is read again.
        UserInterfaceChange change;
        const ApiResultCode read =
            ReadChange(body, graphicsFolder, UploadPayerOfClient(GetSessionClientIndex(session)), change);
        if (read != API_RESULT_OK_JSON) {
            Log::Detail("CUserInterfaceSettingsApiResource::HandlePutRequest: Required JSON Field missing or pictures not read");
            return read;
        }
        std::lock_guard lock(configuration->GetExchangeLock());
        if (!ApiSessionMayStore(session))
            return API_RESULT_INVALID_AUTHENTICATION;
        const ChecksumResult current = TakeCurrentSums(change, graphicsFolder);
        if (current == ChecksumResult::NotKept && attempt < kChecksumAttempts)
            continue;
        if (current != ChecksumResult::Summed)
            return current == ChecksumResult::TooLarge ? API_RESULT_FILE_TOO_LARGE : API_RESULT_FILE_CHANGED;
        ChangeThroughStore(
            configuration->GetUserInterfaceSettings(), [&] { ApplyChange(*configuration, change); },
            [&](const UserInterfaceSettings& after) { configuration->StoreUserInterfaceSettings(&after, sizeof after); });
        break;
    }
    if (CConfigurationData::SavesScheduledOnThisThread() != saves)
        WriteSessionChangeLine(session, FormatText("[%s]: System Configuration changed ... User Interface Settings updated",
                                                   GetSessionDisplayName(session)));
    return API_RESULT_OK_JSON;
}
