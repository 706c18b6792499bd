/*
 * Turns the text of HTTP requests into checked names, paths and query values, and maps paths to
 * files and content types. A request target is split at its first question mark and its path is
 * decoded before the path rules run, so an escaped dot or slash is judged like a plain one. The
 * document-root lookup applies the same rules again and then compares real locations on disk,
 * where links show. Failure is reported through the result: false, an empty string or a shorter
 * list.
 */
#include "hallisto/web/webpaths.h"

#include "common/textutilities.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace {

bool IsControl(unsigned char c)
{
    // Taking an unsigned char keeps bytes from 0x80 up, as in UTF-8 names, out of the first test;
    // as negative chars they would count as control characters.
    return c < 0x20 || c == 0x7F;
}

bool IsSafeRequestPath(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return false;
    for (unsigned char c : path)
        if (c == '\\' || IsControl(c))
            return false;
    // Segments are compared whole: "/a/../b" gives "a" and then "..", which is refused, while
    // "/a..b" is a single segment and passes.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
           });
}

bool IsPlainName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxPlainNameBytes || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || IsControl(c))
            return false;
    return true;
}

bool PercentDecode(std::string_view text, std::string& decoded, bool plusIsBlank)
{
    decoded.clear();
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two characters must follow the percent sign: "%4" fails since 0 + 2 >= 2, while
            // "%41" has three characters and becomes "A".
            if (i + 2 >= text.size())
                return false;
            const int high = HexDigitValue(text[i + 1]);
            const int low = HexDigitValue(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            decoded.push_back(char(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            decoded.push_back(' ');
        } else {
            decoded.push_back(c);
        }
    }
    return true;
}

bool ParseRequestTarget(std::string_view target, std::string& path,
                        std::vector<std::pair<std::string, std::string>>& query)
{
    const size_t mark = target.find('?');
    // Decoding runs once and before the check, so "/%2e%2e/x" is refused as "/../x". A plus sign
    // in the path stays a plus.
    if (!PercentDecode(target.substr(0, mark), path) || !IsSafeRequestPath(path))
        return false;
    query.clear();
    if (mark == std::string_view::npos)
        return true;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // The last pair has no ampersand and empties rest, which ends the loop: "a=1&&b" yields a
        // with "1", skips the empty pair and gives b an empty value.
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        std::string name, value;
        if (!PercentDecode(pair.substr(0, eq), name, true))
            return false;
        if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), value, true))
            return false;
        query.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

std::string ResolveDocumentRootFile(const std::string& documentRoot, const std::string& path)
{
    namespace fs = std::filesystem;
    if (documentRoot.empty() || !IsSafeRequestPath(path))
        return {};
    std::error_code error;
    const fs::path root = fs::canonical(documentRoot, error);
    if (error)
        return {};
    // relative_path drops the leading slash; joined with it, an absolute path would replace the
    // root instead of extending it.
    const fs::path file = fs::canonical(root / fs::path(path).relative_path(), error);
    if (error || !fs::is_regular_file(file, error))
        return {};
    // A link may lead out of the root: only what lies inside it is served.
    const auto [rootEnd, fileAt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    // The comparison goes by path components, not characters, so with root "/srv/web" the file
    // "/srv/web2/x" stops at "web" and is refused.
    if (rootEnd != root.end())
        return {};
    (void)fileAt;
    return file.string();
}

std::vector<std::string> FindNamedDirectories(const std::string& folder, const std::vector<std::string>& skipped,
                                              std::string_view extensionText)
{
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return found;
    try {
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (it->is_directory()) {
                // Matches the bare folder name at any depth; recursion must be switched off before
                // the iterator advances.
                if (std::find(skipped.begin(), skipped.end(), name) != skipped.end())
                    it.disable_recursion_pending();
                continue;
            }
            if (it->path().extension().string().find(extensionText) == std::string::npos)
                continue;
            // For folder "web", "web/css/a.html" becomes "/css/a.html"; for "web/" the cut also
            // takes the slash, which is put back below.
            std::string path = it->path().string().substr(folder.size());
            std::replace(path.begin(), path.end(), '\\', '/');
            if (path.empty() || path.front() != '/')
                path.insert(path.begin(), '/');
            found.push_back(std::move(path));
        }
    } catch (const fs::filesystem_error& failure) {
        std::cerr << "Exception :: " << failure.what() << std::endl;
    }
    return found;
}

const char* ContentTypeOfFile(std::string_view path)
{
    static const std::pair<std::string_view, const char*> kTypes[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".css", "text/css"},
        {".js", "application/javascript"}, {".json", "application/json"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".bmp", "image/bmp"},        {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".txt", "text/plain"},       {".wav", "audio/wav"},         {".woff", "font/woff"},
        {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".pem", "application/x-pem-file"},
    };
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension and gets
    // the default type.
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
        const std::string_view extension = path.substr(dot);
        for (const auto& [known, type] : kTypes)
            if (extension.size() == known.size() &&
                std::equal(extension.begin(), extension.end(), known.begin(),
                           [](char a, char b) { return std::tolower((unsigned char)a) == b; }))
                return type;
    }
    return "application/octet-stream";
}
