/*
 * Copies peer text byte by byte for the log, dropping control bytes and stopping at a limit.
 */
#include "common/peerlogtext.h"

std::string PeerTextForLog(std::string_view text, size_t maxBytes)
{
    std::string shown;
    shown.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    size_t kept = 0;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            continue;
        // Control bytes are skipped before this test, so they neither use up the limit nor cause a
        // cut; the reported size does include them.
        if (kept == maxBytes)
            return shown + "... (" + std::to_string(text.size()) + " bytes)";
        shown.push_back(c);
        ++kept;
    }
    return shown;
}
