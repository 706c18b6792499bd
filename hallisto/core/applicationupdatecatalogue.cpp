/*
 * Loads a text catalogue of application updates and answers which update a client of a given
 * application and version can get. SetLocation must come first; ReadUpdateCatalogue then parses
 * the file into entries, and CheckForChange, called repeatedly, loads it again once its write time
 * differs. Parse hands lines to SectionName and ApplyKey, and FinishSection checks a section's
 * files on disk before its entry is stored. Queries read the entries under a shared m_lock, while
 * a load takes it exclusively just to clear the old table and to move in the new one.
 */
#include "hallisto/core/applicationupdatecatalogue.h"

#include "common/applicationids.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/softwareversion.h"
#include "common/textutilities.h"
#include "platform/files.h"
#include "platform/text.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

namespace {

constexpr char kQuote = '"';

using Log = ComponentDebugLog<DEBUG_ID_APPLICATION_UPDATE>;

// Ties a section name to the application identifier its entry starts with and to the one that a
// BRAND line puts in its place.
struct SectionApplication {
    std::string_view name;
    uint32_t applicationId;
    uint32_t brandApplicationId; // with BRAND "TOLVANIC"
};

constexpr SectionApplication kSections[] = {
    {"CONTROL_PANEL_FOR_WINDOWS", APP_ID_CONTROL_PANEL_FOR_WINDOWS, APP_ID_CONTROL_PANEL_FOR_WINDOWS_TOLVANIC},
    {"DEVICE_INTERFACE", APP_ID_DEVICE_INTERFACE, APP_ID_DEVICE_INTERFACE_TOLVANIC},
    {"PEMBERLY", APP_ID_ADMIN_CONSOLE, APP_ID_ADMIN_CONSOLE_TOLVANIC},
    {"CONTROL_PANEL_FOR_JAVA", APP_ID_CONTROL_PANEL_FOR_JAVA, APP_ID_CONTROL_PANEL_FOR_JAVA_TOLVANIC},
};

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid; nullptr makes Parse drop the section's lines.
const SectionApplication* FindSection(std::string_view name)
{
    for (const auto& section : kSections)
        if (section.name == name)
            return &section;
    return nullptr;
}

// Device interfaces of these versions must never be updated by the server.
constexpr uint32_t kFrozenDeviceInterfaceFirst = 0x2101F421;
constexpr uint32_t kFrozenDeviceInterfaceLast = 0x2101FD21;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The parsing helpers share this pattern: `rest` is a view that shrinks from the front as text is
// consumed, so nothing is copied and the underlying text must outlive it.
void SkipBlanks(std::string_view& rest)
{
    while (!rest.empty() && IsBlank(rest.front()))
        rest.remove_prefix(1);
}

/** The next run of non-blank characters; empty at the end of the line. */
std::string_view NextWord(std::string_view& rest)
{
    SkipBlanks(rest);
    size_t length = 0;
    while (length < rest.size() && !IsBlank(rest[length]))
        ++length;
    const std::string_view word = rest.substr(0, length);
    rest.remove_prefix(length);
    return word;
}

/** A text between quotes, cut to 49 characters; false without both quotes. */
bool NextQuoted(std::string_view& rest, std::string& text)
{
    SkipBlanks(rest);
    if (rest.empty() || rest.front() != kQuote)
        return false;
    // The search starts at 1 because position 0 is the opening quote. Two quotes in a row give
    // close = 1, hence an empty text and true.
    const size_t close = rest.find(kQuote, 1);
    if (close == std::string_view::npos)
        return false;
    text.assign(rest.substr(1, close - 1));
    TruncateUtf8(text, CApplicationUpdateCatalogue::kMaxQuotedChars);
    // The whole quoted text is consumed even when the stored copy was cut, so that what follows,
    // such as a file's flag, is still found.
    rest.remove_prefix(close + 1);
    return true;
}

/** A hexadecimal number with an optional "0x", after blanks; false when no digit follows. */
bool NextHex(std::string_view& rest, uint32_t& value)
{
    SkipBlanks(rest);
    std::string_view digits = rest;
    // The prefix is dropped only if a hexadecimal digit follows it. "0x1F" gives 0x1F, while "0x"
    // alone reads as the number 0 and leaves "x" in `rest`.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') && HexDigitValue(digits[2]) >= 0)
        digits.remove_prefix(2);
    if (digits.empty() || HexDigitValue(digits.front()) < 0)
        return false;
    uint32_t result = 0;
    while (!digits.empty() && HexDigitValue(digits.front()) >= 0) {
        // Each digit moves the earlier ones up four bits: "1F" gives 0x1, then 0x1F. Beyond eight
        // significant digits the leading ones are shifted out of the 32 bits.
        result = (result << 4) | uint32_t(HexDigitValue(digits.front()));
        digits.remove_prefix(1);
    }
    value = result;
    rest = digits;
    return true;
}

/** A decimal number, optionally signed, after blanks. */
bool NextDecimal(std::string_view& rest, int64_t& value)
{
    SkipBlanks(rest);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() < '0' || rest.front() > '9')
        return false;
    int64_t result = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
        // Clamping at every digit keeps the product below 43 thousand million, so a number of any
        // length cannot overflow the 64 bits; it ends as 4294967295.
        result = std::min<int64_t>(result * 10 + (rest.front() - '0'), std::numeric_limits<uint32_t>::max());
        rest.remove_prefix(1);
    }
    value = negative ? -result : result;
    return true;
}

/** "first <one character> last": an unreadable last version leaves it 0. */
bool ParseVersionRange(std::string_view rest, uint32_t& first, uint32_t& last)
{
    uint32_t start = 0;
    if (!NextHex(rest, start))
        return false;
    first = start;
    // The last version is reset before it is looked for, so a line with a single version does not
    // keep the end of an earlier range. With last at 0, the range tests of the queries let no
    // version above 0 through.
    last = 0;
    SkipBlanks(rest);
    if (rest.empty())
        return true;
    rest.remove_prefix(1);
    uint32_t end = 0;
    if (NextHex(rest, end))
        last = end;
    return true;
}

/** Catalogue paths may be written with Windows separators. */
std::string WithSlashes(std::string_view text)
{
    std::string result(text);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

// Each line of a section: key, a separator word such as "=", then the value.
void ApplyKey(CApplicationUpdateCatalogue::Entry& entry, const SectionApplication& section, std::string_view line)
{
    std::string_view rest = line;
    const std::string_view key = NextWord(rest);
    if (NextWord(rest).empty())
        return;
    // The value word is taken from a copy, so `rest` still stands before the value for the keys
    // that parse quotes, ranges or numbers themselves.
    std::string_view valueRest = rest;
    const std::string_view value = NextWord(valueRest);
    if (key == "ENABLE") {
        if (value == "YES")
            entry.enabled = true;
    } else if (key == "BRAND") {
        if (value == "TOLVANIC")
            entry.applicationId = section.brandApplicationId;
    } else if (key == "DESCRIPTION") {
        NextQuoted(rest, entry.description);
    } else if (key == "DIRECTORY") {
        NextQuoted(rest, entry.directory);
    } else if (key == "PROMPT") {
        if (!value.empty())
            entry.prompt = ParseBooleanText(value);
    } else if (key == "MANDATORY") {
        if (!value.empty())
            entry.mandatory = ParseBooleanText(value);
    } else if (key == "VERSION" || key == "CLIENT_VERSION") {
        ParseVersionRange(rest, entry.firstVersion, entry.lastVersion);
    } else if (key == "BUILD_VERSION") {
        NextHex(rest, entry.updateVersion);
    } else if (key == "FILE") {
        CApplicationUpdateCatalogue::Component component;
        if (!NextQuoted(rest, component.fileName))
            return;
        int64_t flag = 0;
        if (!rest.empty()) {
            // Exactly one character is skipped between the closing quote and the flag. `"a.exe",1`
            // and `"a.exe" 1` both give 1, but with a blank before the comma the comma is what
            // remains, no number is found and the flag is 0.
            rest.remove_prefix(1);
            if (!NextDecimal(rest, flag))
                flag = 0;
        }
        // Only the low eight bits are kept: 300 becomes 44 and -1 becomes 255.
        component.flag = uint8_t(flag & 0xFF);
        if (entry.components.size() >= CApplicationUpdateCatalogue::kMaxComponents) {
            Log::Warning("***WARNING*** Application update \"%s\": more than %d files, \"%s\" ignored", entry.description,
                         int(CApplicationUpdateCatalogue::kMaxComponents), component.fileName);
            return;
        }
        entry.components.push_back(std::move(component));
    }
}

/** The section name of a line whose first word begins with "["; false for any other line. */
bool SectionName(std::string_view line, std::string& name)
{
    SkipBlanks(line);
    if (line.empty() || line.front() != '[')
        return false;
    line.remove_prefix(1);
    const size_t close = line.find(']');
    // Without a closing bracket the rest of the line is taken as the name, trailing blanks
    // included.
    name.assign(line.substr(0, close == std::string_view::npos ? line.size() : close));
    if (name.size() > CApplicationUpdateCatalogue::kMaxSectionNameChars)
        name.resize(CApplicationUpdateCatalogue::kMaxSectionNameChars);
    return true;
}

/** Size of a regular file; false with the system's error number otherwise. */
bool RegularFileSize(const std::string& path, uint64_t& size, int& error)
{
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    if (code) {
        error = code.value();
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        // The status call succeeded here, so there is no system error to pass on; one is chosen so
        // that the caller's log line still carries a reason.
        error = std::filesystem::is_directory(status) ? EISDIR : ENOENT;
        return false;
    }
    size = std::filesystem::file_size(path, code);
    if (code) {
        error = code.value();
        return false;
    }
    return true;
}

} // namespace

// Entries of the former location are dropped at once, since their paths would be built with the
// new folder. Forgetting the write time and stopping the timer makes CheckForChange start afresh.
// Nothing is read until ReadUpdateCatalogue is called.
void CApplicationUpdateCatalogue::SetLocation(const std::string& updateFolder, const std::string& cataloguePath)
{
    std::unique_lock lock(m_lock);
    m_updateFolder = updateFolder;
    m_entries.clear();
    m_cataloguePath = cataloguePath;
    m_haveWriteTime = false;
    m_checkTimer.Stop();
}

// The old entries go first, so after a failed read or with an empty path the catalogue is empty
// rather than outdated. The caller must not hold m_lock, which is taken several times on the way.
// The file is read and parsed outside it, so queries are not held up by the disk and meanwhile
// find no entries.
HRESULT CApplicationUpdateCatalogue::ReadUpdateCatalogue()
{
    {
        std::unique_lock lock(m_lock);
        m_entries.clear();
    }
    if (m_cataloguePath.empty())
        return 0;
    std::string text;
    int64_t writeTime = 0;
    bool opened = false;
    // One byte more than is parsed tells whether the file was cut.
    const HRESULT hr = ReadFilePrefix(m_cataloguePath, kMaxCatalogueBytes + 1, text, &writeTime, &opened);
    if (!opened) {
        Log::Error("Failed to Open Applicaiton Update File: %c%s%c", kQuote, m_cataloguePath, kQuote);
        return hr;
    }
    // The time is noted as soon as the file was opened, even if reading it then failed, so
    // CheckForChange does not try the same file again until its write time differs.
    m_writeTime = writeTime;
    m_haveWriteTime = true;
    if (hr != 0) {
        Log::Error("Failed to Read File %c%s%c", kQuote, m_cataloguePath, kQuote);
        return hr;
    }
    const bool cut = text.size() > kMaxCatalogueBytes;
    if (cut)
        text.resize(kMaxCatalogueBytes);
    std::vector<Entry> entries = Parse(text, cut);
    DebugPrint("Successfully parsed application update file: %c%s%c ...  # of applications: %d", kQuote,
               m_cataloguePath, kQuote, int(entries.size()));
    {
        std::unique_lock lock(m_lock);
        m_entries = std::move(entries);
    }
    // PrintTable gets a copy because it takes m_lock itself for each entry; holding the lock
    // across this call would lock it twice in one thread.
    PrintTable(GetEntries());
    return 0;
}

// Goes through the lines with one entry under construction. A header finishes the section before
// it and starts a new entry; lines before the first header or under an unknown one are dropped
// because `section` is null.
std::vector<CApplicationUpdateCatalogue::Entry> CApplicationUpdateCatalogue::Parse(std::string_view text, bool cut) const
{
    // A line that the 10,000-byte limit cut off is dropped: its value would be cut too.
    if (cut) {
        const size_t lastEnd = text.rfind('\n');
        // The last line end is kept along with everything before it. If the cut text has no line
        // end at all, nothing is parsed.
        text = lastEnd == std::string_view::npos ? std::string_view() : text.substr(0, lastEnd + 1);
    }
    std::vector<Entry> entries;
    Entry entry;
    const SectionApplication* section = nullptr;
    bool ignoredSection = false;
    while (!text.empty()) {
        const std::string_view line = TakeFirstLine(text);
        std::string_view first = line;
        SkipBlanks(first);
        if (!first.empty() && first.front() == ';')
            continue;
        std::string name;
        if (SectionName(line, name)) {
            if (section && !ignoredSection)
                FinishSection(entry, entries);
            // "[EOF]" does not end the loop. It only closes the current section, and a known
            // header further down would open a new one.
            section = name == "EOF" ? nullptr : FindSection(name);
            // Entries that FinishSection marked invalid count towards the limit as well, because
            // they are stored too.
            ignoredSection = section && entries.size() >= kMaxEntries;
            if (ignoredSection)
                Log::Warning("***WARNING*** Application update section [%s] ignored: at most %d applications", name,
                             int(kMaxEntries));
            entry = Entry();
            if (section)
                entry.applicationId = section->applicationId;
            continue;
        }
        if (section && !ignoredSection)
            ApplyKey(entry, *section, line);
    }
    // No header follows the last section, so it has to be finished here or its entry would be
    // lost.
    if (section && !ignoredSection)
        FinishSection(entry, entries);
    return entries;
}

// One missing or empty file disables the whole update, whatever its ENABLE line said. The entry is
// stored all the same, so that PrintTable can show it as not valid.
void CApplicationUpdateCatalogue::FinishSection(Entry& entry, std::vector<Entry>& entries) const
{
    for (size_t i = 0; i < entry.components.size(); ++i) {
        if (ComponentFileSize(entry, i) == 0) {
            entry.valid = false;
            entry.enabled = false;
            Log::Detail("Component \"%s\" not found ... invalidating update for \"%s\"", entry.components[i].fileName,
                        entry.description);
            break;
        }
    }
    entries.push_back(std::move(entry));
    // The entry was moved from, so it is given a fresh value before it is used again.
    entry = Entry();
}

// Does not check the index; callers make sure that the component exists. Backslashes are turned
// round before joining, so a directory "win\x86" becomes "win/x86".
std::string CApplicationUpdateCatalogue::ComponentPath(const Entry& entry, size_t componentIndex) const
{
    return JoinPath(JoinPath(m_updateFolder, WithSlashes(entry.directory)),
                    WithSlashes(entry.components[componentIndex].fileName));
}

// 0 stands for an index out of range, a file that is missing or no regular file, and an empty file
// alike. It takes no lock, so it can be called both while parsing and under m_lock.
uint32_t CApplicationUpdateCatalogue::ComponentFileSize(const Entry& entry, size_t componentIndex) const
{
    if (componentIndex >= entry.components.size())
        return 0;
    Log::Detail("GetComponentFileSize() ... Component Index: %d, Component Filename: %s", int(componentIndex),
                entry.components[componentIndex].fileName);
    const std::string path = ComponentPath(entry, componentIndex);
    uint64_t size = 0;
    int error = 0;
    if (!RegularFileSize(path, size, error)) {
        Log::Info("GetFileSize() ... Error %d opening file %s", error, path);
        return 0;
    }
    // Larger files are reported as 4294967295. A plain cast would turn a file of exactly 4 GiB
    // into 0, which callers take for a missing file.
    return uint32_t(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
}

// The index is a position in the current table. One taken from an earlier GetEntries copy may mean
// another entry after a reload.
uint32_t CApplicationUpdateCatalogue::GetComponentFileSize(size_t entryIndex, size_t componentIndex) const
{
    std::shared_lock lock(m_lock);
    if (entryIndex >= m_entries.size())
        return 0;
    return ComponentFileSize(m_entries[entryIndex], componentIndex);
}

std::vector<CApplicationUpdateCatalogue::Entry> CApplicationUpdateCatalogue::GetEntries() const
{
    std::shared_lock lock(m_lock);
    return m_entries;
}

// The caller holds m_lock. A BUILD_VERSION other than 0 is taken as the version, provided the
// first component's file exists and is not empty; otherwise the version is read from that file. On
// false `packedVersion` is left unchanged.
bool CApplicationUpdateCatalogue::ApplicationVersionLocked(uint32_t applicationId, uint32_t& packedVersion) const
{
    const auto entry = std::find_if(m_entries.begin(), m_entries.end(),
                                    [applicationId](const Entry& e) { return e.applicationId == applicationId; });
    if (entry == m_entries.end() || entry->components.empty())
        return false;
    if (entry->updateVersion != 0) {
        if (ComponentFileSize(*entry, 0) == 0)
            return false;
        packedVersion = entry->updateVersion;
        return true;
    }
    CSoftwareVersion version;
    if (!version.ReadFromFile(ComponentPath(*entry, 0)))
        return false;
    packedVersion = version.Pack();
    return true;
}

bool CApplicationUpdateCatalogue::GetApplicationVersion(uint32_t applicationId, uint32_t& packedVersion) const
{
    std::shared_lock lock(m_lock);
    return ApplicationVersionLocked(applicationId, packedVersion);
}

// An entry counts if it is enabled, meant for this application and its range, both ends included,
// holds the client's version. A mandatory one is then reported without comparing versions; for the
// others the update must be newer.
bool CApplicationUpdateCatalogue::IsUpdateAvailable(uint32_t applicationId, uint32_t packedVersion) const
{
    if (applicationId == APP_ID_DEVICE_INTERFACE_TOLVANIC && packedVersion >= kFrozenDeviceInterfaceFirst &&
        packedVersion <= kFrozenDeviceInterfaceLast)
        return false;
    std::shared_lock lock(m_lock);
    for (const Entry& entry : m_entries) {
        if (!entry.enabled || entry.applicationId != applicationId || packedVersion < entry.firstVersion ||
            packedVersion > entry.lastVersion)
            continue;
        uint32_t updatePacked = 0;
        // The variant without locking is needed because this method already holds m_lock, and
        // GetApplicationVersion would take it a second time in the same thread.
        if (!ApplicationVersionLocked(applicationId, updatePacked))
            continue;
        if (entry.mandatory)
            return true;
        CSoftwareVersion update, client;
        update.Decode(updatePacked);
        client.Decode(packedVersion);
        if (update.m_major != client.m_major) {
            if (update.m_major > client.m_major)
                return true;
            continue;
        }
        if (update.m_minor != client.m_minor) {
            if (update.m_minor > client.m_minor)
                return true;
            continue;
        }
        // A wildcard in the third part or in the build does not count as newer, so a client whose
        // earlier parts are equal gets no update from this entry.
        if (update.m_sub == kAnyVersionPart)
            continue;
        if (update.m_sub != client.m_sub) {
            if (update.m_sub > client.m_sub)
                return true;
            continue;
        }
        if (update.m_build != kAnyVersionPart && update.m_build > client.m_build)
            return true;
    }
    return false;
}

// Fills `update` from the first enabled entry whose range holds the version, without checking that
// it is newer; IsUpdateAvailable answers that. When nothing matches, `update` is left untouched.
bool CApplicationUpdateCatalogue::FindUpdate(uint32_t applicationId, uint32_t packedVersion, bool withSizes,
                                             ApplicationUpdate& update) const
{
    std::shared_lock lock(m_lock);
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const Entry& entry = m_entries[i];
        Log::Detail("GetApplicationUpdateInfo: Index: %d, ApplicationIdentifer: %d, ApplicationVersion: 0x%08lx", int(i),
                    applicationId, packedVersion);
        Log::Detail("                          app dwApplicationIdentifer: %d, Ver start: 0x%08lx, Ver end: 0x%08lx",
                    entry.applicationId, entry.firstVersion, entry.lastVersion);
        Log::Detail("                          app: %s", entry.description);
        if (!entry.enabled || entry.applicationId != applicationId || packedVersion < entry.firstVersion ||
            packedVersion > entry.lastVersion)
            continue;
        update.prompt = entry.prompt ? 1 : 0;
        update.components.clear();
        for (size_t c = 0; c < entry.components.size(); ++c) {
            ApplicationUpdateComponent component;
            component.fileName = entry.components[c].fileName;
            component.path = ComponentPath(entry, c);
            component.flag = entry.components[c].flag;
            // Sizes are looked up only on request, since each one means a query to the file system
            // while m_lock is held.
            if (withSizes)
                component.size = ComponentFileSize(entry, c);
            update.components.push_back(std::move(component));
        }
        return true;
    }
    return false;
}

// Looks at the file at most once per kChangeCheckIntervalMs. The write time and the timer are used
// here without m_lock, so calls of this method and of ReadUpdateCatalogue must not overlap. True
// means that a reload was attempted, not that it succeeded.
bool CApplicationUpdateCatalogue::CheckForChange()
{
    if (m_cataloguePath.empty())
        return false;
    if (m_checkTimer.IsActive() && !m_checkTimer.IsExpired())
        return false;
    // Has to be read before Start, which makes the timer active. The first call after SetLocation
    // thus only starts the timer and notes the write time.
    const bool wasActive = m_checkTimer.IsActive();
    m_checkTimer.Start(kChangeCheckIntervalMs);
    int64_t writeTime = 0;
    // If the write time cannot be read, the noted one stays, so a file that is absent for a while
    // is loaded again when it returns with a different time.
    if (!GetFileWriteTime(m_cataloguePath, writeTime))
        return false;
    const bool changed = !m_haveWriteTime || writeTime != m_writeTime;
    m_writeTime = writeTime;
    m_haveWriteTime = true;
    if (!changed || !wasActive)
        return false;
    Log::Info("Application Update file has changed ... re-loading.");
    ReadUpdateCatalogue();
    return true;
}

// Must be called without m_lock, as GetApplicationVersion takes it. A version shown as 0 means
// that none could be determined, because the variable then keeps its initial value.
void CApplicationUpdateCatalogue::PrintTable(const std::vector<Entry>& entries) const
{
    for (const Entry& entry : entries) {
        uint32_t version = 0;
        GetApplicationVersion(entry.applicationId, version);
        Log::Info("[Updater] %s - v0x%08x ... Valid: %s, Enabled: %s, Version Range: 0x%08x-0x%08x", entry.description,
                  version, entry.valid ? "Yes" : "No", entry.enabled ? "Yes" : "No", entry.firstVersion,
                  entry.lastVersion);
    }
}
