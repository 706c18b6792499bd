#pragma once
// Reading the JSON bodies of the REST configuration resources: the body parsed once, members
// looked up by key with their JSON type, and the value forms every settings resource shares.

#include <cpprest/json.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

/**
 * The body as JSON; false (logged, held back as CLogRate does) when it does not parse, holds a
 * number that is not finite, or nests deeper than 64 levels. Nothing it parses raises.
 */
bool ParseJsonBody(const std::string& body, web::json::value& parsed);

/**
 * True when the body is a JSON object with more than `limit` members, told from its text before it
 * is parsed, so that such a body costs no parse: the commas at the object's own level are counted.
 * False for any other text (the parse then judges it).
 */
bool HasMoreMembersThan(std::string_view body, size_t limit);

/** The member of an object, null when the value is no object or has no such member. */
const web::json::value* FindMember(const web::json::value& object, const char* key);

/**
 * A colour written as hexadecimal text with an optional "0x" or "0X": one to eight digits and
 * nothing else. False for any other text.
 */
bool ParseColourText(std::string_view text, uint32_t& colour);

/** A JSON number holding an integer, into `number`; false for any other value. */
bool ReadJsonInteger(const web::json::value& value, int64_t& number);

/**
 * Changes a record of the configuration through its store function, so that the change reaches
 * the change subscribers and the deferred save as a received record would: `change` edits the
 * live record (with the configuration's own setters), the result is taken as a copy, the live
 * record is put back and the copy handed to `store`. A copy that changes nothing is not stored,
 * so that it is neither resent nor saved. The caller holds the exchange lock.
 */
template <typename Record, typename Change, typename Store>
void ChangeThroughStore(Record& live, Change&& change, Store&& store)
{
    Record before;
    std::memcpy(&before, &live, sizeof before);
    change();
    Record after;
    std::memcpy(&after, &live, sizeof after);
    std::memcpy(&live, &before, sizeof live);
    if (std::memcmp(&after, &before, sizeof after) != 0)
        store(after);
}

/** A list streamed by hand: "[", a line end, the elements separated by "," and a line end, a line end, "]", a line end. */
std::string StreamedList(const std::vector<std::string>& elements);

/** The elements {"ID": label ID} of a list of label IDs, as StreamedList writes them. */
std::string LabelIdList(const std::vector<int>& labelIds);
