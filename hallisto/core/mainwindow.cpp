#include "hallisto/core/mainwindow.h"

#include "common/debuglog.h"
#include "platform/text.h"

void WriteLogText(std::string_view text)
{
    OutputDebugText(text.substr(0, Utf8PrefixBytes(text, kLogLineChars)));
}
