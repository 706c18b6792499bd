#include "hallisto/media/sip/sipviamaddr.h"

#include <string_view>

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (Lower(text[i]) != lower[i])
            return false;
    return true;
}

/** Whether the header line names a Via ("Via" or its compact "v", white space before the colon allowed). */
bool IsViaLine(std::string_view line, size_t& valueStart)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    valueStart = colon + 1;
    return EqualsIgnoringCase(name, "via") || EqualsIgnoringCase(name, "v");
}

/** Disables each ";maddr=" of text[begin, end), white space allowed around the name as the stack's parser allows it. */
size_t DisableIn(char* text, size_t begin, size_t end)
{
    constexpr std::string_view kName = "maddr";
    size_t disabled = 0;
    for (size_t at = begin; at < end; ++at) {
        if (text[at] != ';')
            continue;
        size_t name = at + 1;
        while (name < end && IsSpace(text[name]))
            ++name;
        if (end - name < kName.size() || !EqualsIgnoringCase(std::string_view(text + name, kName.size()), kName))
            continue;
        size_t after = name + kName.size();
        while (after < end && IsSpace(text[after]))
            ++after;
        if (after < end && text[after] == '=') {
            text[name] = 'x';
            ++disabled;
        }
    }
    return disabled;
}

} // namespace

size_t DisableViaMaddr(char* text, size_t size)
{
    const std::string_view message(text, size);
    if (message.size() >= 4 && EqualsIgnoringCase(message.substr(0, 4), "sip/"))
        return 0;
    // Lines end in LF (CR LF as a rule); the headers end at the first empty line.
    size_t disabled = 0;
    size_t line = message.find('\n');
    while (line != std::string_view::npos && line + 1 < size) {
        const size_t start = line + 1;
        size_t end = message.find('\n', start);
        end = end == std::string_view::npos ? size : end;
        const std::string_view headerLine = message.substr(start, end - start);
        if (headerLine.empty() || headerLine == "\r")
            break;
        size_t valueStart = 0;
        if (headerLine[0] != ' ' && headerLine[0] != '\t' && IsViaLine(headerLine, valueStart)) {
            // The value goes on over folded lines (those that start with white space).
            size_t valueEnd = end;
            while (valueEnd + 1 < size && (message[valueEnd + 1] == ' ' || message[valueEnd + 1] == '\t')) {
                const size_t next = message.find('\n', valueEnd + 1);
                valueEnd = next == std::string_view::npos ? size : next;
            }
            disabled += DisableIn(text, start + valueStart, valueEnd);
            end = valueEnd;
        }
        line = end < size ? end : std::string_view::npos;
    }
    return disabled;
}
