/*
 * Keeps registry keys and values in one text file per hive. Nothing is cached: each query loads
 * and parses the whole file, then searches the result. A change goes through ChangeHive, which
 * takes the lock, loads the hive, lets a callback edit it and writes it back. Key paths are
 * normalized before they are compared or stored, and names match without regard to ASCII case.
 * FormatHive and ParseHive must agree on the format, since each change passes through both.
 */
#include "platform/registrystore.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

// The flag isDword tells which of dword and text holds the data; the other keeps its default.
struct RegistryValue {
    std::string name;
    bool isDword = false;
    uint32_t dword = 0;
    std::string text;
};

struct RegistryKey {
    std::string path;
    std::vector<RegistryValue> values;
};

using Hive = std::vector<RegistryKey>;

// Changes A to Z only, whatever the locale; bytes of UTF-8 characters outside ASCII pass through
// and compare exactly.
char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

/** Key paths with the separators of the registry: no empty parts, no leading or trailing '\'. */
std::string NormalizeKeyPath(std::string_view path)
{
    std::string normal;
    size_t start = 0;
    // Empty parts are dropped, so "\A\\B\" becomes "A\B". After a trailing separator start equals
    // the size, which gives one last empty part and then ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start) {
            if (!normal.empty())
                normal += '\\';
            normal.append(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return normal;
}

/** Line ends inside key paths would break the file's sections. */
bool IsValidKeyPath(std::string_view path)
{
    // The explicit length 3 makes the NUL part of the search set; without it the literal would end
    // there.
    return path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

/** True when `key` is `path` or lies below it. */
bool IsAtOrBelow(std::string_view key, std::string_view path)
{
    // The empty path is the root of the hive, so every key lies below it.
    if (path.empty())
        return true;
    if (key.size() < path.size() || !EqualNoCase(key.substr(0, path.size()), path))
        return false;
    // The next character must be a separator: "Software\App" is below "software", but "SoftwareX"
    // is not.
    return key.size() == path.size() || key[path.size()] == '\\';
}

// The pointer leads into the hive's vector and is good only until a key is added.
RegistryKey* FindKey(Hive& hive, std::string_view path)
{
    for (auto& key : hive)
        if (EqualNoCase(key.path, path))
            return &key;
    return nullptr;
}

// Line breaks are escaped because ParseHive splits the file at each '\n' before it looks at
// quotes. Quotes and backslashes are escaped so that Unquote finds the right end.
std::string Quote(std::string_view text)
{
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\0': quoted += "\\0"; break;
        default: quoted += c;
        }
    }
    return quoted + '"';
}

/** Reads a quoted text starting at `pos`; leaves `pos` after the closing quote. */
bool Unquote(std::string_view line, size_t& pos, std::string& text)
{
    if (pos >= line.size() || line[pos] != '"')
        return false;
    text.clear();
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        // A backslash takes the next character with it: n, r and 0 become control characters,
        // anything else stands for itself. An escaped quote therefore does not end the text, while
        // a backslash at the end of the line makes it unreadable.
        if (c == '\\') {
            if (++pos >= line.size())
                return false;
            c = line[pos];
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
        }
        text += c;
    }
    return false;
}

// On false the value may be partly filled, so the caller has to discard it.
bool ParseValueLine(std::string_view line, RegistryValue& value)
{
    size_t pos = 0;
    if (!Unquote(line, pos, value.name) || pos >= line.size() || line[pos] != '=')
        return false;
    const std::string_view data = line.substr(pos + 1);
    constexpr std::string_view kDword = "dword:";
    if (data.substr(0, kDword.size()) == kDword) {
        const std::string_view digits = data.substr(kDword.size());
        // Exactly eight hex digits are required up front, because from_chars would stop at a bad
        // character and still report success. "dword:0000001f" gives 31.
        if (digits.size() != 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return false;
        value.isDword = true;
        return std::from_chars(digits.data(), digits.data() + digits.size(), value.dword, 16).ec == std::errc();
    }
    pos = 0;
    // Text after the closing quote makes the whole line invalid.
    return Unquote(data, pos, value.text) && pos == data.size();
}

/** Lines that cannot be read (a file cut short by a failing disk) are skipped. */
Hive ParseHive(std::string_view content)
{
    Hive hive;
    RegistryKey* key = nullptr;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        std::string_view line = content.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Only the outer brackets count, so a key path may itself contain one: "[a]b]" names the
        // key "a]b".
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string path = NormalizeKeyPath(line.substr(1, line.size() - 2));
            // A section that appears twice continues the first one. When a key is added the vector
            // may move, but the pointer is set anew from the added element.
            key = FindKey(hive, path);
            if (!key)
                key = &hive.emplace_back(RegistryKey{path, {}});
        } else if (key && !line.empty() && line.front() == '"') {
            RegistryValue value;
            if (ParseValueLine(line, value))
                key->values.push_back(std::move(value));
        }
    }
    return hive;
}

std::string FormatHive(const Hive& hive, std::string_view hiveName)
{
    // The parser skips this line, as it starts with neither a bracket nor a quote.
    std::string content = "; Registry hive ";
    content.append(hiveName).append("\n");
    for (const auto& key : hive) {
        // A key without values still gets its section, which is what makes a key made by CreateKey
        // last.
        content.append("\n[").append(key.path).append("]\n");
        for (const auto& value : key.values) {
            content += Quote(value.name) + '=';
            if (value.isDword) {
                char digits[16];
                // Padded to the eight digits ParseValueLine insists on: 31 becomes 0000001f.
                snprintf(digits, sizeof digits, "%08x", value.dword);
                content.append("dword:").append(digits);
            } else {
                content += Quote(value.text);
            }
            content += '\n';
        }
    }
    return content;
}

const char* HiveName(RegistryHive hive)
{
    return hive == RegistryHive::Users ? "HKEY_USERS" : "HKEY_CURRENT_USER";
}

Hive LoadHive(const std::string& file)
{
    std::string content;
    if (ReadFilePrefix(file, 64 * 1024 * 1024, content) != 0)
        return {};
    return ParseHive(content);
}

// The result points into the hive passed in, so the caller has to keep that hive alive while
// reading it.
const RegistryValue* FindValue(const Hive& hive, std::string_view keyPath, std::string_view name)
{
    const std::string path = NormalizeKeyPath(keyPath);
    for (const auto& key : hive) {
        if (!EqualNoCase(key.path, path))
            continue;
        for (const auto& value : key.values)
            if (EqualNoCase(value.name, name))
                return &value;
    }
    return nullptr;
}

/** Holds the hive's lock file locked; the lock goes with the descriptor. */
class CHiveLock {
public:
    // Blocks until no other holder has the lock. A failure leaves no descriptor open, and IsLocked
    // then returns false.
    explicit CHiveLock(const std::string& lockFile)
    {
        m_fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0)
            return;
        int result;
        do
            result = ::flock(m_fd, LOCK_EX);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CHiveLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor twice and drop the lock early.
    CHiveLock(const CHiveLock&) = delete;
    CHiveLock& operator=(const CHiveLock&) = delete;

    bool IsLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace

CFileRegistryStore::CFileRegistryStore(std::string rootFolder) : m_root(std::move(rootFolder)) {}

std::string CFileRegistryStore::HiveFile(RegistryHive hive) const
{
    return JoinPath(m_root, std::string(HiveName(hive)) + ".reg");
}

bool CFileRegistryStore::KeyExists(RegistryHive hive, std::string_view keyPath)
{
    const std::string path = NormalizeKeyPath(keyPath);
    const Hive keys = LoadHive(HiveFile(hive));
    // A key also exists when only a longer path has a section: with "A\B" stored, "A" is found
    // too.
    return std::any_of(keys.begin(), keys.end(), [&](const RegistryKey& key) { return IsAtOrBelow(key.path, path); });
}

bool CFileRegistryStore::QueryDword(RegistryHive hive, std::string_view keyPath, std::string_view name, uint32_t& value)
{
    const Hive keys = LoadHive(HiveFile(hive));
    const RegistryValue* found = FindValue(keys, keyPath, name);
    // A value of the other type counts as missing, and the caller's variable keeps its content.
    if (!found || !found->isDword)
        return false;
    value = found->dword;
    return true;
}

bool CFileRegistryStore::QueryString(RegistryHive hive, std::string_view keyPath, std::string_view name, std::string& value)
{
    const Hive keys = LoadHive(HiveFile(hive));
    const RegistryValue* found = FindValue(keys, keyPath, name);
    if (!found || found->isDword)
        return false;
    value = found->text;
    return true;
}

namespace {

/**
 * Applies a change to the hive as it is on disk now and replaces the file. `change` returns false
 * when the file needs no rewrite.
 */
template <typename Change>
bool ChangeHive(const std::string& root, const std::string& file, RegistryHive hive, Change change)
{
    // Checked before the change is even tried, so an unwritable root gives false also when nothing
    // would need rewriting.
    if (!CreateDirectories(root) || ::access(root.c_str(), W_OK) != 0)
        return false;
    // The lock sits on a file of its own because the hive file gets replaced: a lock on the old
    // file would not hold back a process that opens the new one.
    CHiveLock lock(file + ".lock");
    if (!lock.IsLocked())
        return false;
    // Must happen under the lock. Two processes that both loaded the old content would otherwise
    // each write it back without the other's change.
    Hive keys = LoadHive(file);
    // No rewrite needed means the wanted state is already there, so this is a success.
    if (!change(keys))
        return true;
    return WriteFileReplacing(file, FormatHive(keys, HiveName(hive))) == WriteResult::Written;
}

// The reference ends with the next key added, so SetValue uses it at once.
RegistryKey& FindOrAddKey(Hive& keys, const std::string& path)
{
    RegistryKey* key = FindKey(keys, path);
    return key ? *key : keys.emplace_back(RegistryKey{path, {}});
}

bool SetValue(const std::string& root, const std::string& file, RegistryHive hive, std::string_view keyPath, RegistryValue value)
{
    if (!IsValidKeyPath(keyPath))
        return false;
    const std::string path = NormalizeKeyPath(keyPath);
    return ChangeHive(root, file, hive, [&](Hive& keys) {
        auto& values = FindOrAddKey(keys, path).values;
        // An existing value is replaced whole, so its type and the spelling of its name change
        // with it. The value is moved out of the capture, which works because ChangeHive calls the
        // callback at most once.
        auto it = std::find_if(values.begin(), values.end(), [&](const RegistryValue& v) { return EqualNoCase(v.name, value.name); });
        if (it == values.end())
            values.push_back(std::move(value));
        else
            *it = std::move(value);
        return true;
    });
}

} // namespace

bool CFileRegistryStore::CreateKey(RegistryHive hive, std::string_view keyPath)
{
    if (!IsValidKeyPath(keyPath))
        return false;
    const std::string path = NormalizeKeyPath(keyPath);
    return ChangeHive(m_root, HiveFile(hive), hive, [&](Hive& keys) {
        // A key already implied by one below it needs no section of its own.
        if (std::any_of(keys.begin(), keys.end(), [&](const RegistryKey& key) { return IsAtOrBelow(key.path, path); }))
            return false;
        keys.push_back(RegistryKey{path, {}});
        return true;
    });
}

bool CFileRegistryStore::SetDword(RegistryHive hive, std::string_view keyPath, std::string_view name, uint32_t value)
{
    return SetValue(m_root, HiveFile(hive), hive, keyPath, RegistryValue{std::string(name), true, value, {}});
}

bool CFileRegistryStore::SetString(RegistryHive hive, std::string_view keyPath, std::string_view name, std::string_view value)
{
    return SetValue(m_root, HiveFile(hive), hive, keyPath, RegistryValue{std::string(name), false, 0, std::string(value)});
}

bool CFileRegistryStore::DeleteValue(RegistryHive hive, std::string_view keyPath, std::string_view name)
{
    if (!IsValidKeyPath(keyPath))
        return false;
    const std::string path = NormalizeKeyPath(keyPath);
    return ChangeHive(m_root, HiveFile(hive), hive, [&](Hive& keys) {
        RegistryKey* key = FindKey(keys, path);
        // A missing key or value is already the wanted result, so false here makes DeleteValue
        // return true without touching the file.
        if (!key)
            return false;
        auto& values = key->values;
        // Takes out every match, since a file may list the same name more than once and ParseHive
        // keeps each entry.
        const auto end = std::remove_if(values.begin(), values.end(), [&](const RegistryValue& v) { return EqualNoCase(v.name, name); });
        if (end == values.end())
            return false;
        values.erase(end, values.end());
        return true;
    });
}
