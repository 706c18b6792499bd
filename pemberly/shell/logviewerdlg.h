#pragma once
// What the activity and debug log viewers share: they pull the server's log in chunks, first its
// newest part, then new text as it is written and, while nothing new comes, older and older text
// down to the file's beginning. Each chunk says whether it goes after the text shown (newer) or
// before it; the view keeps the reader's place.

#include "pemberly/shell/polledrequest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LogChunk {
    std::string text; // UTF-8, line ends as '\n'
    bool newer = false;
};

class CLogViewerDlg {
public:
    virtual ~CLogViewerDlg() = default;

    /** The 50 ms tick: the chunk that arrived, if any. */
    std::optional<LogChunk> OnFastTick();
    void OnSlowTick() { m_request.OnSlowTick(); }
    /** The 100 ms tick: true when the login has ended and the viewer closes. */
    bool IsLoginEnded() const { return m_connection.GetState() != CONNECTION_LOGGED_IN; }
    /** Closing: the server closes its log file. */
    void OnClose();

    const char* Caption() const { return m_caption; }
    /** Where the window's placement is kept. */
    const char* Section() const { return m_section; }

    /** A reply's chunk; `kept` is the smallest file position seen so far, moved by this chunk. */
    static LogChunk DecodeChunk(const std::vector<uint8_t>& payload, int64_t& kept);

protected:
    CLogViewerDlg(CServerConnection& connection, uint16_t requestId, uint16_t replyId, const char* caption,
                  const char* section);

private:
    CServerConnection& m_connection;
    uint16_t m_requestId;
    CPolledRequest m_request;
    const char* m_caption;
    const char* m_section;
    int64_t m_kept = INT64_MAX;
};
