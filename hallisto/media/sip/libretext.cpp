/*
 * Turns libre's pointer-and-length spans and socket addresses into standard strings; the view
 * alone borrows the message's memory.
 */
#include "hallisto/media/sip/libretext.h"

#include <re.h>

#include <algorithm>
#include <cctype>

std::string PlText(const struct pl& text)
{
    return text.p ? std::string(text.p, text.l) : std::string();
}

std::string_view PlView(const struct pl& text)
{
    return text.p ? std::string_view(text.p, text.l) : std::string_view();
}

std::string SaText(const struct sa& address)
{
    char text[64] = "";
    sa_ntop(&address, text, sizeof text);
    return text;
}

std::string LowerCase(std::string text)
{
    // tolower needs an unsigned char's value: a negative char would be undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}
