#pragma once
// The reader of the label JSON object of the REST labels family: the configuration file's keys as
// members of one object, applied to a label through the store's setters. A body is checked whole
// before anything is stored, so a refused body leaves the label as it was. The caller holds the
// configuration's exchange lock.

#include "hallisto/web/baseapiresource.h"

#include <cstdint>
#include <string>
#include <string_view>

class CConfigurationData;
namespace web::json {
class value;
}

/** The folders whose files the image and sound-file keys must name. */
struct LabelJsonFolders {
    std::string soundFolder;
    std::string avatarFolder;
};

/**
 * API_RESULT_UNDEFINED (-1) when the object may be applied to a label of the category; otherwise
 * 28: not an object, a failing member access outside the lists, an unreadable LAST_CONNECT_TIME, a
 * MEMBERS element without "ID", with a "TYPE" that is no text or naming no client of this server,
 * more than 1100 selectors or more than 1000 members.
 */
ApiResultCode CheckLabelJson(const CConfigurationData& configuration, int category, const web::json::value& object);

/**
 * Applies every key present in an accepted form, in the keys' number order, then stores again
 * each client record that changed, which flags it, schedules the save and copies a template's
 * record to its linked clients; a changed label is flagged the same way. -1, or 28 for an object
 * that CheckLabelJson refuses (nothing stored).
 */
ApiResultCode JsonToLabel(CConfigurationData& configuration, int labelId, int client, int category,
                          const web::json::value& object, const LabelJsonFolders& folders);

/** "SELECTORS" of a client; always -1. */
ApiResultCode JsonToSelectors(CConfigurationData& configuration, int client, const web::json::value& object);
/** "MEMBERS" of a party line; always -1. */
ApiResultCode JsonToMemberList(CConfigurationData& configuration, int partyLineLabel, const web::json::value& object);
/** "MEMBERS" of a fixed group; always -1. */
ApiResultCode JsonToMemberSet(CConfigurationData& configuration, int fixedGroupLabel, const web::json::value& object);

/** The member "KAMO_CLIENT_LABEL_TYPE": offered device-type keywords and their long or short names. */
void WriteLabelTypeList(web::json::value& object, bool verbose);

/**
 * LAST_CONNECT_TIME: five decimal numbers (year, month, day, hour, minute of local time), each
 * after the first behind one character of any kind; false for a date out of range.
 */
bool ParseLastConnectTime(std::string_view text, int64_t& seconds);

/** The keys JsonToLabel reads, in number order (key 1 first). */
int LabelJsonKeyCount();
const char* LabelJsonKey(int position);
