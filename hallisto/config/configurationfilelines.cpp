/*
 * Writes configuration values in one of two forms: lines of UTF-16 text, low byte first, in a file
 * buffer, or members of a JSON object. The value writers ask JsonObject() first; while it yields
 * an object the value goes there, and AppendUnits drops whatever text still arrives. Otherwise a
 * line is put together in a LineText, which enforces the line limit, and AppendUnits copies it
 * into the buffer behind m_imageBytes. LabelSectionName forms the names under which label sections
 * are written.
 */
#include "hallisto/config/configurationdatafile.h"

#include "hallisto/config/configurationkeywords.h"
#include "platform/text.h"

#include <algorithm>

namespace {

/** Width to which keys are padded before "= ". */
constexpr size_t kKeyColumns = 50;
constexpr size_t kMaxJsonNarrowTextChars = 255;

/** One line of the file as it is built: at most 511 characters, as the reader takes them. */
class LineText {
public:
    // Text that does not fit is cut without notice, so m_length never passes the limit and the
    // copy stays inside m_units. No terminating zero is stored: Units() means something only
    // together with Length().
    void Append(std::u16string_view text)
    {
        const size_t room = kMaxConfigurationLineChars - m_length;
        if (text.size() > room) {
            text = text.substr(0, room);
            // A cut never separates the two halves of a surrogate pair.
            if (!text.empty() && IsHighSurrogate(text.back()))
                text.remove_suffix(1);
        }
        std::copy(text.begin(), text.end(), m_units + m_length);
        m_length += text.size();
    }

    void Append(std::string_view utf8)
    {
        char16_t units[kMaxConfigurationLineChars];
        const size_t n = Utf8ToUtf16(utf8, units, kMaxConfigurationLineChars - m_length);
        Append(std::u16string_view(units, n));
    }

    /** The key, spaces up to 50 characters, and "= ". */
    void AppendKey(std::string_view key)
    {
        Append(key);
        // A key of 50 characters or more gets no padding, and "= " follows it directly.
        while (m_length < kKeyColumns)
            m_units[m_length++] = u' ';
        Append(u"= ");
    }

    const char16_t* Units() const { return m_units; }
    size_t Length() const { return m_length; }

private:
    static bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }

    char16_t m_units[kMaxConfigurationLineChars];
    size_t m_length = 0;
};

constexpr char16_t kLineEnd[] = {u'\r', u'\n'};

}  // namespace

void CConfigurationDataFile::AppendUnits(const char16_t* units, size_t count)
{
    // Headers and blank lines have no JSON form.
    if (JsonObject())
        return;
    // The count grows even when the units do not fit. After the first piece that is too large
    // m_imageBytes stays above the limit, so no later, shorter piece can land behind a gap, and
    // the total tells how many bytes the whole text needs.
    const size_t bytes = 2 * count;
    if (m_imageBytes + bytes <= kMaxConfigurationFileBytes) {
        uint8_t* out = m_fileBuffer.get() + m_imageBytes;
        for (size_t i = 0; i < count; ++i) {
            out[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
            out[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
        }
    }
    m_imageBytes += bytes;
}

void CConfigurationDataFile::WriteUtf8Line(std::string_view text)
{
    LineText line;
    line.Append(text);
    AppendUnits(line.Units(), line.Length());
    AppendUnits(kLineEnd, 2);
}

void CConfigurationDataFile::WriteBlankLine()
{
    AppendUnits(kLineEnd, 2);
}

void CConfigurationDataFile::WriteSectionHeader(std::string_view name)
{
    WriteLine("[%s]", name);
    WriteBlankLine();
}

void CConfigurationDataFile::WriteSectionHeader(std::u16string_view name)
{
    std::u16string header = u"[";
    header += name;
    header += u"]";
    LineText line;
    line.Append(header);
    AppendUnits(line.Units(), line.Length());
    AppendUnits(kLineEnd, 2);
    WriteBlankLine();
}

void CConfigurationDataFile::EndSection()
{
    WriteBlankLine();
    WriteBlankLine();
}

void CConfigurationDataFile::WriteStringValue(const char* key, std::u16string_view value, bool quoted)
{
    // JSON receives the bare value: the quotes and the line limit belong to the text form only.
    if (JsonObject()) {
        SetJsonText(key, Utf16ToUtf8(value));
        return;
    }
    LineText line;
    line.AppendKey(key);
    if (quoted)
        line.Append(u"\"");
    line.Append(value);
    if (quoted)
        line.Append(u"\"");
    AppendUnits(line.Units(), line.Length());
    AppendUnits(kLineEnd, 2);
}

void CConfigurationDataFile::WriteStringValue(const char* key, std::string_view value, bool quoted)
{
    if (JsonObject()) {
        SetJsonText(key, value);
        return;
    }
    char16_t units[kMaxConfigurationLineChars];
    const size_t n = Utf8ToUtf16(value, units, kMaxConfigurationLineChars);
    WriteStringValue(key, std::u16string_view(units, n), quoted);
}

// The 255-character limit holds for JSON only; in the text form the value is bounded by the line
// length. The cut is made at a byte count that Utf8PrefixBytes gives, since the value is UTF-8 and
// its characters differ in size.
void CConfigurationDataFile::WriteNarrowStringValue(const char* key, std::string_view value, bool quoted)
{
    if (JsonObject())
        value = value.substr(0, Utf8PrefixBytes(value, kMaxJsonNarrowTextChars));
    WriteStringValue(key, value, quoted);
}

void CConfigurationDataFile::WriteCharValue(const char* key, uint8_t value)
{
    // The character is the byte's own code point, as the reader keeps the low byte.
    const char16_t unit = value;
    // A zero byte is written as an empty value, not as a NUL character in the text.
    WriteStringValue(key, std::u16string_view(&unit, value != 0 ? 1 : 0));
}

void CConfigurationDataFile::WriteShortValue(const char* key, int16_t value)
{
    if (JsonObject()) {
        SetJsonNumber(key, int64_t{value});
        return;
    }
    WriteLine("%-50s= %d", key, value);
}

void CConfigurationDataFile::WriteUnsignedShortValue(const char* key, uint16_t value)
{
    if (JsonObject()) {
        SetJsonNumber(key, int64_t{value});
        return;
    }
    WriteLine("%-50s= %d", key, value);
}

void CConfigurationDataFile::WriteIntValue(const char* key, int32_t value)
{
    if (JsonObject()) {
        SetJsonNumber(key, int64_t{value});
        return;
    }
    WriteLine("%-50s= %d", key, value);
}

void CConfigurationDataFile::WriteDoubleValue(const char* key, double value)
{
    if (JsonObject()) {
        SetJsonNumber(key, value);
        return;
    }
    WriteLine("%-50s= %f", key, value);
}

void CConfigurationDataFile::WriteHexValue(const char* key, uint32_t value)
{
    // JSON gets the hexadecimal form as a string: 31 becomes "0x0000001f", the same digits as in
    // the text form.
    if (JsonObject())
        SetJsonText(key, FormatText("0x%08x", value));
    else
        WriteLine("%-50s= 0x%08x", key, value);
}

void CConfigurationDataFile::WriteOnOffValue(const char* key, bool on)
{
    WriteStringValue(key, std::string_view(on ? "ON" : "OFF"));
}

void CConfigurationDataFile::WriteAddressValue(const char* key, uint32_t address)
{
    // The lowest byte is printed first, so a value whose low byte is 0x0A starts with "10.". The
    // view refers to a temporary string, which lives until the call has returned.
    WriteStringValue(key, std::string_view(FormatText("%d.%d.%d.%d", address & 0xFF, (address >> 8) & 0xFF,
                                                      (address >> 16) & 0xFF, address >> 24)));
}

void CConfigurationDataFile::WriteWordValue(const char* key, const KeywordList& words, int value)
{
    // A value without a word is written as its number, so it is not lost.
    if (const char* word = words.Word(value))
        WriteStringValue(key, std::string_view(word));
    else
        WriteIntValue(key, value);
}

std::string CConfigurationDataFile::LabelSectionName(int labelId) const
{
    static constexpr const char* kLocalCategoryWords[] = {"client", "pl", "group"};
    const int16_t id = static_cast<int16_t>(labelId);
    if (const LabelInfo* label = GetLabelInfo(id)) {
        const int system = label->systemIndex;
        const int category = label->labelCategory;
        const int object = label->labelIndex;
        switch (label->systemType) {
        case SYSTEM_TYPE_TOLVANIC:
            // This test also keeps the index into kLocalCategoryWords within its three entries.
            if (category > CATEGORY_FIXED_GROUP)
                break;   // routes and relays have no sections
            if (system == 0)
                return FormatText("_%s.%d_", kLocalCategoryWords[category], object);
            // System 0 leaves its number out: object 7 of category 1 is "_pl.7_" there, but
            // "_v.3.pl.7_" on system 3.
            return FormatText("_v.%d.%s.%d_", system, kLocalCategoryWords[category], object);
        case SYSTEM_TYPE_KELVO:
            if (const char* word = kMatrixCategoryWords.Word(category))
                return FormatText("_t.%d.%s.%d_", system, word, object);
            break;
        case SYSTEM_TYPE_DELEC:
            return FormatText("_d.%d.ch.%d.key.%d_", system, category, object);
        default:
            break;
        }
    }
    // Reached for an ID without a label and for labels whose kind has no section name. The reader
    // drops a selector line with such a name as long as no section carries it.
    return FormatText("_invalid.%d_", id);
}
