#pragma once
// Base of the two log-window resources: a browser page reads the current activity or debug log
// piece by piece, at most 10,000 bytes of the file per answer. The caller names the piece by byte
// positions or log times and says which piece it already holds; the answer is one multipart
// message, a JSON part with the positions used and a text part with the piece in UTF-8. Nothing is
// kept between requests: the caller carries the positions.

#include "hallisto/web/baseapiresource.h"

#include <cstdint>
#include <string>

/** The most log bytes one answer reads. */
constexpr int64_t kLogWindowBytes = 10000;

class CLogFileApiResource : public CBaseApiResource {
public:
    /**
     * Reads the window that the query asks for from an open UTF-16LE log and writes the whole
     * multipart body: result code 2, or 34 (unknown or unreadable parameter) or 35 (the file could
     * not be read) with nothing written. Positions are 64-bit; the segment lies in [2, size], starts
     * and ends on a character boundary and is never longer than 10,000 bytes.
     */
    static ApiResultCode ReadLogWindow(const ApiRequest& request, ApiResponse& response, int fd);

protected:
    /** Logs hold no secrets: every session may read them. */
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    /** Opens the log at `path` (shared with its writer) and answers its window; -1 when it cannot be opened. */
    static ApiResultCode ServeLogFile(const std::string& path, const ApiRequest& request, ApiResponse& response);
};
