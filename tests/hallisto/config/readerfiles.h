#pragma once
// Configuration file texts for the reader tests: lines joined with CR LF, stored as UTF-16LE with a
// byte-order mark or as 8-bit text, and read into a configuration object.

#include "hallisto/config/configurationfilereader.h"
#include "platform/text.h"

#include <initializer_list>
#include <string>
#include <string_view>

/** The lines, each ended with CR LF as the writer ends them. */
inline std::string Lines(std::initializer_list<std::string_view> lines)
{
    std::string text;
    for (std::string_view line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

/** UTF-8 text as the bytes of a UTF-16LE file with its byte-order mark. */
inline std::string Utf16File(std::string_view text)
{
    std::string bytes("\xFF\xFE", 2);
    for (char16_t unit : Utf8ToUtf16(text)) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

/** Reads the bytes of a file into the configuration; returns the file version read. */
inline int ReadFileBytes(CConfigurationData& config, std::string_view bytes, ConfigurationFileFolders folders = {})
{
    CConfigurationFileReader reader(config, std::move(folders));
    reader.ReadBytes(bytes);
    return reader.GetFileVersion();
}

/** Reads UTF-8 text stored as a UTF-16 file. */
inline int ReadFileText(CConfigurationData& config, std::string_view text, ConfigurationFileFolders folders = {})
{
    return ReadFileBytes(config, Utf16File(text), std::move(folders));
}
