#include "hallisto/web/jsonfields.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/textutilities.h"

#include <cmath>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// Objects keep the order of their keys, as the documents the server stores and answers are read by
// people: a process-wide switch of the library, set once before any thread parses.
[[maybe_unused]] const bool g_objectOrderKept = [] {
    web::json::keep_object_element_order(true);
    return true;
}();

/** Nesting deeper than this is no body of the REST API: refused before the walk below recurses. */
constexpr int kMaxJsonDepth = 64;

/** No number in the value is infinite or not a number, and it nests at most kMaxJsonDepth deep. */
bool IsFiniteWithin(const web::json::value& value, int depth)
{
    if (depth > kMaxJsonDepth)
        return false;
    switch (value.type()) {
    case web::json::value::Number:
        return value.as_number().is_integral() || std::isfinite(value.as_double());
    case web::json::value::Array:
        for (const auto& element : value.as_array())
            if (!IsFiniteWithin(element, depth + 1))
                return false;
        return true;
    case web::json::value::Object:
        for (const auto& [key, member] : value.as_object())
            if (!IsFiniteWithin(member, depth + 1))
                return false;
        return true;
    default:
        return true;
    }
}

/**
 * Walks the structure of a JSON text: `visit(c, depth)` for each bracket and comma outside the
 * strings, with the depth before an opening bracket or after a closing one. Stops at the first
 * visit that answers false; false then.
 */
template <typename Visit>
bool WalkStructure(std::string_view text, Visit&& visit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (!visit(c, ++depth))
                return false;
        } else if (c == ']' || c == '}') {
            if (!visit(c, --depth))
                return false;
        } else if (c == ',' && !visit(c, depth)) {
            return false;
        }
    }
    return true;
}

/** The text's brackets nest at most kMaxJsonDepth deep (the library's parser recurses without a bound). */
bool NestsWithin(std::string_view text)
{
    return WalkStructure(text, [](char, int depth) { return depth <= kMaxJsonDepth; });
}

void LogRefusedBody(const char* reason)
{
    static CLogRate rate;
    if (uint32_t heldBack = 0; rate.Allow(heldBack))
        Log::Warning("Request body refused: %s (%u more held back)", reason, heldBack);
}

} // namespace

bool ParseJsonBody(const std::string& body, web::json::value& parsed)
{
    // The library raises on malformed text and on unpaired UTF-16 escapes even through its
    // error-code form: every body of the server goes through here.
    if (!NestsWithin(body)) {
        parsed = web::json::value::null();
        LogRefusedBody("nesting too deep");
        return false;
    }
    try {
        parsed = web::json::value::parse(body);
    } catch (const std::exception& error) {
        parsed = web::json::value::null();
        LogRefusedBody(error.what());
        return false;
    } catch (...) {
        parsed = web::json::value::null();
        LogRefusedBody("unknown");
        return false;
    }
    if (IsFiniteWithin(parsed, 0))
        return true;
    parsed = web::json::value::null();
    LogRefusedBody("a number out of range or nesting too deep");
    return false;
}

bool HasMoreMembersThan(std::string_view body, size_t limit)
{
    const size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || body[start] != '{')
        return false;
    // Members beyond the first each follow a comma at the top level of the object.
    size_t members = body.find_first_not_of(" \t\r\n", start + 1) == body.find('}', start + 1) ? 0 : 1;
    return !WalkStructure(body.substr(start), [&](char c, int depth) {
        if (c == ',' && depth == 1)
            ++members;
        return members <= limit;
    });
}

const web::json::value* FindMember(const web::json::value& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto& members = object.as_object();
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

bool ParseColourText(std::string_view text, uint32_t& colour)
{
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0)
            return false;
        value = value << 4 | uint32_t(digit);
    }
    colour = value;
    return true;
}

bool ReadJsonInteger(const web::json::value& value, int64_t& number)
{
    if (!value.is_number() || !value.as_number().is_int64())
        return false;
    number = value.as_number().to_int64();
    return true;
}

std::string StreamedList(const std::vector<std::string>& elements)
{
    std::string text = "[\n";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            text += ",\n";
        text += elements[i];
    }
    text += "\n]\n";
    return text;
}

std::string LabelIdList(const std::vector<int>& labelIds)
{
    std::vector<std::string> elements;
    for (int labelId : labelIds)
        elements.push_back("{\"ID\":" + std::to_string(labelId) + "}");
    return StreamedList(elements);
}
