#pragma once
// Checks of names and paths that come from requests: the one plain-name rule of every file name a
// request may name, the decoding of request targets and the resolution of document-root files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr size_t kMaxPlainNameBytes = 255;

/**
 * A name that stays inside the folder it is joined to: not empty, at most 255 bytes, no '/', '\\',
 * NUL or other control character, and neither "." nor "..".
 */
bool IsPlainName(std::string_view name);

/** Header names and other protocol words compare without regard to ASCII case. */
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

/** Percent-decodes a path or query part ('+' as a blank when `plusIsBlank`); false on a broken escape. */
bool PercentDecode(std::string_view text, std::string& decoded, bool plusIsBlank = false);

/**
 * Splits a request target into its decoded path and its decoded query values. False when the
 * target is not absolute or its path holds NUL, a backslash, a control character or a ".."
 * segment, or an escape is broken.
 */
bool ParseRequestTarget(std::string_view target, std::string& path,
                        std::vector<std::pair<std::string, std::string>>& query);

/**
 * The regular file of the document root that a checked request path names, resolved through
 * links and lying inside the root; empty when there is none.
 */
std::string ResolveDocumentRootFile(const std::string& documentRoot, const std::string& path);

/**
 * The files below `folder` (recursively) whose extension contains `extensionText`, each as its
 * path with the folder's text removed from its front ("/index.html"); folders named in `skipped`
 * are not entered. A missing folder gives none; a walk that fails gives what was found so far.
 */
std::vector<std::string> FindNamedDirectories(const std::string& folder, const std::vector<std::string>& skipped,
                                              std::string_view extensionText);

/** The content type the engine sends for a file, by its extension. */
const char* ContentTypeOfFile(std::string_view path);
