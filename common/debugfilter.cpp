/*
 * Decides which leveled diagnostics print by matching a message's level and debug ID against a
 * table of packed 32-bit words. SetFilters unpacks the words into a new table and swaps it in
 * under the mutex; Passes scans the table it picked up without holding the lock. Load and
 * ReloadIfChanged feed SetFilters from the file, and the remembered write time tells a change made
 * elsewhere from a rewrite made here.
 */
#include "common/debugfilter.h"

#include "common/debuglog.h"
#include "platform/files.h"

#include <cstring>

namespace {

// The wildcard counts only on the entry's side: an entry with subcategory 63 matches all, but a
// message with subcategory 63, as ComponentDebugId makes, is not matched by an entry for
// subcategory 5.
bool FieldMatches(int entryField, uint32_t idField, int any)
{
    return entryField == any || uint32_t(entryField) == idField;
}

} // namespace

CDebugFilter::CDebugFilter()
{
    const uint32_t word = kDefaultWord;
    SetFilters(1, &word, false);
}

CDebugFilter& GetDebugFilter()
{
    static CDebugFilter s_filter;
    return s_filter;
}

bool CDebugFilter::Passes(int level, uint32_t debugId) const
{
    const std::shared_ptr<const Table> table = CurrentTable();
    const uint32_t target = (debugId >> 26) & 7u;
    const uint32_t category = (debugId >> 16) & 1023u;
    const uint32_t subcategory = (debugId >> 10) & 63u;
    const uint32_t identifier = debugId & 1023u;
    for (int i = 0; i < table->words.count; ++i) {
        const Entry& e = table->entries[size_t(i)];
        // An entry passes its own level and the lower, more severe ones: the default word has
        // level 1, so errors (0) and warnings (1) pass and info (2) does not. An empty table
        // passes nothing.
        if (e.level >= level && FieldMatches(e.target, target, 7) && FieldMatches(e.category, category, 1023) &&
            FieldMatches(e.subcategory, subcategory, 63) && FieldMatches(e.identifier, identifier, 1023))
            return true;
    }
    return false;
}

void CDebugFilter::SetFileName(const std::string& directory, const std::string& name)
{
    m_directory = directory;
    m_path = JoinPath(directory, name);
}

HRESULT CDebugFilter::Reload()
{
    return m_path.empty() ? 0 : Load();
}

HRESULT CDebugFilter::Load()
{
    std::string bytes;
    int64_t writeTime = 0;
    if (HRESULT hr = ReadFilePrefix(m_path, kMaxFileBytes, bytes, &writeTime); hr != 0)
        return hr;
    m_lastWriteTime.store(writeTime);
    if (bytes.empty()) {
        SetFilters(0, nullptr, false);
        return 0;
    }
    uint32_t count = 0;
    std::memcpy(&count, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
    // The count never exceeds the table or the words actually present.
    const size_t present = bytes.size() < 4 ? 0 : (bytes.size() - 4) / 4;
    // A 12-byte file has room for two words, so a stored count of 5 becomes 2; a file of 1 to 3
    // bytes gives 0.
    if (count > present)
        count = uint32_t(present);
    std::array<uint32_t, kMaxEntries> words{};
    // 10000 bytes can hold 2499 words, so the table size needs its own limit before the copy.
    if (count > uint32_t(kMaxEntries))
        count = kMaxEntries;
    std::memcpy(words.data(), bytes.data() + 4, count * 4);
    SetFilters(int(count), words.data(), false);
    return 0;
}

void CDebugFilter::SetFilters(int count, const uint32_t* words, bool rewriteFile)
{
    if (count < 0 || words == nullptr)
        count = 0;
    if (count > kMaxEntries)
        count = kMaxEntries;
    auto table = std::make_shared<Table>();
    table->words.count = int16_t(count);
    for (int i = 0; i < count; ++i) {
        const uint32_t w = words[i];
        table->words.words[size_t(i)] = w;
        table->entries[size_t(i)] = Entry{w,
                                          int((w >> 29) & 3u),
                                          int((w >> 26) & 7u),
                                          int((w >> 16) & 1023u),
                                          int((w >> 10) & 63u),
                                          int(w & 1023u)};
    }
    {
        // Only the swap is locked; a thread still scanning the old table keeps it alive through
        // its shared_ptr.
        std::lock_guard<std::mutex> lock(m_tableMutex);
        m_table = table;
    }
    if (rewriteFile && !m_path.empty())
        WriteFile(*table);
}

void CDebugFilter::WriteFile(const Table& table)
{
    std::string bytes(4 + 4 * size_t(table.words.count), '\0');
    const uint32_t count = uint32_t(table.words.count);
    std::memcpy(bytes.data(), &count, 4);
    std::memcpy(bytes.data() + 4, table.words.words.data(), 4 * size_t(count));
    switch (WriteFileReplacing(m_path, bytes)) {
    case WriteResult::CannotCreate:
        DebugPrint("***ERROR*** Unable to open filter Debug Filter file: %s", m_path);
        return;
    case WriteResult::WriteFailed:
        DebugPrint("***ERROR*** Failed to write Debug Filter File %c%s%c", '"', m_path, '"');
        return;
    case WriteResult::Written:
        RecordFileTime();
        return;
    }
}

void CDebugFilter::RecordFileTime()
{
    int64_t writeTime = 0;
    if (GetFileWriteTime(m_path, writeTime))
        m_lastWriteTime.store(writeTime);
}

DebugFilterWords CDebugFilter::GetFilters() const
{
    return CurrentTable()->words;
}

std::shared_ptr<const CDebugFilter::Table> CDebugFilter::CurrentTable() const
{
    std::lock_guard<std::mutex> lock(m_tableMutex);
    return m_table;
}

bool CDebugFilter::ReloadIfChanged()
{
    if (m_path.empty() || !m_reloadTimer.IsExpired())
        return false;
    bool reloaded = false;
    int64_t writeTime = 0;
    if (GetFileWriteTime(m_path, writeTime) && writeTime != m_lastWriteTime.load()) {
        // Until the timer has been started, a differing time is only recorded and nothing is
        // loaded.
        if (m_reloadTimer.IsActive()) {
            DebugPrint("Debug Filter file has changed ... re-loading.");
            Load();
            reloaded = true;
        }
        // This time was read before Load ran. If the file changed in between, the older stamp
        // differs again at the next check and the file is loaded once more.
        m_lastWriteTime.store(writeTime);
    }
    m_reloadTimer.Start(kReloadCheckMs);
    return reloaded;
}
