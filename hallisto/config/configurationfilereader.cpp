// The configuration file reader: loading, lines, the dispatch of sections, the two passes and the
// label alias table.

#include "hallisto/config/configurationfilereader.h"

#include "common/debuglog.h"
#include "hallisto/config/configurationfiletext.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr size_t kMaxSectionTokenChars = 99;

bool IsListSectionHeader(std::u16string_view token)
{
    return token == u"[ClientList]" || token == u"[PartyLines]" || token == u"[Groups]";
}

/** Whether 8-bit text is well-formed UTF-8 with at least one multi-byte sequence. */
bool IsMultiByteUtf8(std::string_view bytes)
{
    bool multiByte = false;
    for (size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        size_t length = 1;
        char32_t cp = lead;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0x80) {
            return false;
        }
        if (i + length > bytes.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp < 0xE000))
            return false;
        multiByte = multiByte || length > 1;
        i += length;
    }
    return multiByte;
}

}  // namespace

CConfigurationFileReader::CConfigurationFileReader(CConfigurationData& configuration, ConfigurationFileFolders folders)
    : m_configuration(configuration), m_folders(std::move(folders))
{
}

CConfigurationFileReader::~CConfigurationFileReader() = default;

HRESULT CConfigurationFileReader::Read(const std::string& path)
{
    std::string bytes;
    bool opened = false;
    HRESULT hr = ReadFilePrefix(path, kMaxFileBytes, bytes, nullptr, &opened);
    if (!opened) {
        DebugPrint("ERROR: Unable to open configuration file for reading: %s", path);
        return hr;
    }
    // A read that fails after the open leaves the text empty: nothing is read.
    ReadBytes(bytes);
    return 0;
}

void CConfigurationFileReader::ReadBytes(std::string_view bytes)
{
    m_fileVersion = 0;
    Load(bytes.substr(0, kMaxFileBytes));
    if (ReadNextLine())
        while (ReadSection() != -1) {
        }
    WarnOfLabelCount();
}

void CConfigurationFileReader::Load(std::string_view bytes)
{
    const bool utf16 = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF
                       && static_cast<unsigned char>(bytes[1]) == 0xFE;
    if (!utf16 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    // 8-bit text is UTF-8 where its bytes are (as editors write it today), else Latin-1.
    std::u16string text;
    if (utf16) {
        text.resize((bytes.size() - 2) / 2);
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i])
                                            | (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
    } else if (IsMultiByteUtf8(bytes)) {
        text = Utf8ToUtf16(bytes);
    } else {
        text.resize(bytes.size());
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<unsigned char>(bytes[i]);
    }
    // Lines end in CR LF; a lone LF, as most editors on this system end lines, is read as one.
    m_text.assign(1, 0xFEFF);
    m_text.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r'))
            m_text.push_back(u'\r');
        m_text.push_back(text[i]);
    }
    m_text.push_back(0);
    m_end = m_text.size() - 1;
    m_text[m_end] = u'\r';
    m_lineStart = kNoPosition;
    m_nextLine = 1;
    m_line = {};
    m_atEnd = false;
}

bool CConfigurationFileReader::ReadNextLine()
{
    for (;;) {
        if (m_nextLine == kNoPosition || m_nextLine >= m_end) {
            m_atEnd = true;
            return false;
        }
        const size_t start = m_nextLine;
        size_t stop = start;
        while (m_text[stop] != u'\r' && m_text[stop] != 0)
            ++stop;
        m_text[stop] = 0;
        m_lineStart = start;
        m_line = std::u16string_view(&m_text[start], stop - start);
        // The character after the CR is taken to be its LF and is not looked at.
        m_nextLine = stop + 2;
        if (m_line.empty() || m_line.front() != u';')
            return true;
    }
}

bool CConfigurationFileReader::ReadNextKeyLine(CKeyText& key, std::u16string_view& rest)
{
    while (ReadNextLine() && !IsHeaderLine()) {
        std::u16string_view keyText;
        if (SplitKeyLine(m_line, keyText, rest)) {
            key = CKeyText(keyText);
            return true;
        }
    }
    return false;
}

void CConfigurationFileReader::MoveTo(Position position)
{
    m_atEnd = false;
    m_nextLine = position.line;
    ReadNextLine();
}

int CConfigurationFileReader::ReadSection()
{
    if (m_lineStart == kNoPosition) {
        DebugPrint("***ERROR*** Unexpected NULL value in File Input position");
        return -1;
    }
    // The section read last ended with the text.
    if (m_atEnd)
        return EndOfPass();
    for (;;) {
        std::u16string_view token = FirstToken(m_line);
        if (!token.empty() && token.size() <= kMaxSectionTokenChars) {
            bool handled = false;
            int result = ReadKnownSection(token, handled);
            if (handled)
                return result;
            if (token.front() == u'[')
                return ReadNamedSection();
        }
        // Lines before the first header, stray lines and the lines of a skipped section.
        if (!ReadNextLine())
            return EndOfPass();
    }
}

int CConfigurationFileReader::ReadKnownSection(std::u16string_view token, bool& handled)
{
    handled = true;
    if (token == u"[EOF]")
        return EndOfPass();
    // Sections other than labels and client defaults are read once, in pass 1; pass 2 passes over them.
    auto inFirstPass = [this](void (CConfigurationFileReader::*reader)()) {
        if (m_firstPass)
            (this->*reader)();
        else
            PassOverLine();
        return 1;
    };
    if (token == u"[FILE_INFORMATION]" || token == u"[FileInfo]") {
        inFirstPass(&CConfigurationFileReader::ReadFileInformation);
        // The sections of a newer version are not understood: nothing after this one is read.
        return m_fileVersion > kCurrentFileVersion ? -1 : 1;
    }
    if (token == u"[SYSTEM_SETTINGS]" || token == u"[SystemSettings]")
        return inFirstPass(&CConfigurationFileReader::ReadSystemSettings);
    if (token == u"[USER_INTERFACE_SETTINGS]")
        return inFirstPass(&CConfigurationFileReader::ReadUserInterfaceSettings);
    if (token == u"[System]" && m_fileVersion <= 3) {
        RecordPass2Start();
        if (m_firstPass)
            ReadSystemSection();
        else
            ReadLabelSection(-1, false, {});
        return 1;
    }
    if (IsListSectionHeader(token) && m_fileVersion <= 4) {
        // Read once every section name is known, at the end of pass 1.
        if (m_firstPass)
            m_listSections.push_back(CurrentPosition());
        PassOverLine();
        return 1;
    }
    if (token == u"[KAMO_CLIENT_DEFAULTS]" || token == u"[%ClientDefaults%]") {
        // Read in both passes: in pass 2 the labels that its selectors name are known.
        RecordPass2Start();
        ReadLabelSection(-1, false, {});
        return 1;
    }
    handled = false;
    return 1;
}

int CConfigurationFileReader::ReadNamedSection()
{
    const size_t open = m_line.find(u'[');
    std::u16string_view name = m_line.substr(open + 1);
    name = name.substr(0, name.find(u']'));
    if (!name.empty() && name.front() == u'~') {
        if (m_firstPass)
            ReadRemoteSystemSection();
        else
            PassOverLine();
        return 1;
    }
    if (!m_firstPass) {
        int labelId = FindLabelAlias(name);
        if (labelId < 0)
            PassOverLine();
        else
            ReadLabelSection(labelId, false, name);
        return 1;
    }
    RecordPass2Start();
    if (FindLabelAlias(name) < 0) {
        ReadLabelSection(-1, true, name);
        return 1;
    }
    // Another section of this name made a label already: only the first is ever read. The mark
    // makes the header match no name in pass 2.
    m_text[m_lineStart + open + 1] = u'?';
    PassOverLine();
    return 1;
}

void CConfigurationFileReader::RecordPass2Start()
{
    if (m_firstPass && m_pass2Start.line == kNoPosition)
        m_pass2Start = CurrentPosition();
}

int CConfigurationFileReader::EndOfPass()
{
    if (!m_firstPass)
        return -1;
    ReadListSections();
    if (m_fileVersion < kCurrentFileVersion)
        ResetLegacyClientRecords();
    if (m_pass2Start.line == kNoPosition)
        return -1;
    MoveTo(m_pass2Start);
    m_firstPass = false;
    return 1;
}

int CConfigurationFileReader::FindLabelAlias(std::u16string_view name) const
{
    auto found = m_labelAliases.find(name);
    return found == m_labelAliases.end() ? -1 : found->second;
}

void CConfigurationFileReader::AddLabelAlias(int labelId, std::u16string_view name)
{
    if (m_labelAliasCount >= kMaxLabelAliases) {
        DebugPrint("***ERROR*** Number of Label Aliases exceeds maximum supported ...  m_iNumLabelAliases: %d",
                   m_labelAliasCount);
        return;
    }
    // The first section of a name keeps it.
    m_labelAliases.emplace(std::u16string(name), static_cast<int16_t>(labelId));
    ++m_labelAliasCount;
}

void CConfigurationFileReader::WarnOfLabelCount() const
{
    int count = 0;
    for (int labelId = kFirstLabelId; labelId <= kLastLabelId; ++labelId)
        if (m_configuration.GetLabelInfo(labelId))
            ++count;
    if (count > kLabelCountWarning)
        DebugPrint("***WARNING*** The number of Label IDs are within 10%% of maximum the supported ... Count: %d, ", count);
}
