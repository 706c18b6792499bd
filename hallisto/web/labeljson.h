#pragma once
// The reader of the label JSON object of the REST labels family: the configuration file's keys as
// members of one object, applied to a label through the store's setters. A body is checked whole
// before anything is stored, so a refused body leaves the label as it was. A body is walked once:
// its members are found by key before any is read, its form is judged without the configuration,
// and only the member IDs and the stores need the configuration's exchange lock.

#include "hallisto/web/baseapiresource.h"

#include <array>
#include <cstddef>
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

/** The keys JsonToLabel reads. */
constexpr int kLabelJsonKeyCount = 127;

/**
 * Members a label object may hold: the keys the reader applies and the thirteen that GET writes
 * beside them (identity, credentials, templates of the file form). A body with more is refused
 * before any member is read, so the work of a request stays proportional to the keys it may set.
 */
constexpr size_t kMaxLabelJsonMembers = 140;

/** The members of a label object that the reader applies, found by key in one walk of the object. */
class CLabelJsonMembers {
public:
    /**
     * Walks the object once; the first of a repeated key counts. False for no object or one of
     * more than kMaxLabelJsonMembers members (nothing is then found).
     */
    bool Read(const web::json::value& object);
    /** The member of a key the reader applies; null when absent or the key is none of them. */
    const web::json::value* Find(std::string_view key) const;
    /** The member of the key at a position of the key table; null when absent. */
    const web::json::value* At(int position) const { return m_members[position]; }

private:
    std::array<const web::json::value*, kLabelJsonKeyCount> m_members{};
};

/**
 * Drops the keys a web control panel may not set on its own label: the stored identity,
 * credentials, privileges and templates, and the administrator's keys (what it hears without
 * asking, what it may not hear, and its selectors). One pass; the other members keep their order.
 */
void RemovePanelKeys(web::json::value& object);

/**
 * API_RESULT_UNDEFINED (-1) when the members have the form a label of the category takes; else 28:
 * an unreadable LAST_CONNECT_TIME, an ASSOCIATED_FOURWIRE of another type, more than 1100
 * selectors or selector gains, a listen set of more than 1000 elements, a position off the globe,
 * a MEMBERS element without "ID" or with a "TYPE" that is no text, more than 1000 members. Needs
 * no lock.
 */
ApiResultCode CheckLabelJsonForm(int category, const CLabelJsonMembers& members);

/**
 * The MEMBERS IDs of a party line or fixed group: each that is a number must name a client of this
 * server (else 28). The caller holds the exchange lock.
 */
ApiResultCode CheckLabelJsonReferences(const CConfigurationData& configuration, int category,
                                       const CLabelJsonMembers& members);

/**
 * Applies members whose form CheckLabelJsonForm accepted: every key present in an accepted form,
 * in the keys' number order, then stores again each client record that changed, which flags it,
 * schedules the save and copies a template's record to its linked clients; a changed label is
 * flagged the same way. -1, or 28 when CheckLabelJsonReferences refuses (nothing stored). The
 * caller holds the exchange lock.
 */
ApiResultCode ApplyLabelJson(CConfigurationData& configuration, int labelId, int client, int category,
                             const CLabelJsonMembers& members, const LabelJsonFolders& folders);

/** ApplyLabelJson of an object that CLabelJsonMembers reads and CheckLabelJsonForm accepts; else 28. */
ApiResultCode JsonToLabel(CConfigurationData& configuration, int labelId, int client, int category,
                          const web::json::value& object, const LabelJsonFolders& folders);

/** "SELECTORS" of a client from its array; always -1. */
ApiResultCode JsonToSelectors(CConfigurationData& configuration, int client, const web::json::value& selectors);
/** "MEMBERS" of a party line from its array; always -1. */
ApiResultCode JsonToMemberList(CConfigurationData& configuration, int partyLineLabel, const web::json::value& members);
/** "MEMBERS" of a fixed group from its array; always -1. */
ApiResultCode JsonToMemberSet(CConfigurationData& configuration, int fixedGroupLabel, const web::json::value& members);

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
