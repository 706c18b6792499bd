#pragma once
// The listing of the web content folder from which the web server registers its pages.

#include <string>
#include <string_view>
#include <vector>

/**
 * Every entry (file or folder) below `root`, recursively, whose full path contains `text` (any
 * entry when `text` is empty), as its path relative to the root beginning with "/". Folders named
 * in `skipFolders` are neither listed nor entered. A file-system error ends the walk with
 * "Exception :: " and its text on standard error; the paths found so far are returned, sorted.
 */
std::vector<std::string> ListContentPaths(const std::string& root, const std::vector<std::string>& skipFolders, std::string_view text);
