/*
 * Walks a folder tree and turns its entries into sorted paths for the caller. The walk's own
 * failures arrive in one error code, which ends the loop and is printed once after it.
 */
#include "common/contentpaths.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

std::vector<std::string> ListContentPaths(const std::string& root, const std::vector<std::string>& skipFolders, std::string_view text)
{
    std::vector<std::string> paths;
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return paths;
    const fs::path base(root);
    fs::recursive_directory_iterator it(base, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (it->is_directory(ec) && std::find(skipFolders.begin(), skipFolders.end(), path.filename().string()) != skipFolders.end()) {
            // Skipping the entry alone would still let the next increment descend into the folder.
            it.disable_recursion_pending();
            continue;
        }
        if (ec)
            break;
        if (!text.empty() && path.string().find(text) == std::string::npos)
            continue;
        // With root "web", the entry "web/css/a.css" becomes "/css/a.css".
        paths.push_back("/" + path.lexically_relative(base).generic_string());
    }
    if (ec)
        std::cerr << "Exception :: " << ec.message() << std::endl;
    std::sort(paths.begin(), paths.end());
    return paths;
}
