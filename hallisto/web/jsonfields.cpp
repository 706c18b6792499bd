#include "hallisto/web/jsonfields.h"

#include "common/textutilities.h"

bool ParseJsonBody(const std::string& body, web::json::value& parsed)
{
    try {
        parsed = web::json::value::parse(body);
        return true;
    } catch (const std::exception&) {
        return false;
    }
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
