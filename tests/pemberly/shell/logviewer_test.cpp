// The log viewer's requests against the real server: a request unanswered in time is sent again,
// and a late reply to the first is still shown, so no chunk of the log is lost.

#include "monitorserver.h"

#include "pemberly/shell/activitylogdlg.h"

class LogViewerTest : public MonitorServerTest {};

TEST_F(LogViewerTest, ARequestSentAgainAfterItsTimeOutLosesNoChunk)
{
    StartSeeded();
    for (int update = 0; update < 150; ++update) {
        const LabelInfo label = MonitorLabel(10000 + kWire, CATEGORY_CLIENT, kWire, 50, update % 2 ? u"wire" : u"wire-b");
        seeder->SendRecord(ADMIN_CLIENT_INFO_UPDATE, label.labelId, label);
    }
    seeder->Send(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0});
    seeder->ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE);
    // Lines the server writes meanwhile (a network card announced late on a busy machine) join the
    // file while the viewer reads it.
    auto readFile = [this] {
        std::string text;
        for (const std::string& path : ListFiles(server.Folder() + "/Activity Logs"))
            text = ReadUtf16File(path);
        std::erase(text, '\r');
        return text;
    };
    std::string file = readFile();
    ASSERT_GT(file.size(), 2u * kLogChunkBytes / 2) << "more than one chunk";

    CActivityLogDlg viewer(connection);
    std::string shown;
    auto take = [&](const std::optional<LogChunk>& chunk) {
        if (chunk)
            shown = chunk->newer ? shown + chunk->text : chunk->text + shown;
    };
    take(viewer.OnFastTick());   // the request goes out; its reply is not taken in before the time-out
    clockMs += CPolledRequest::kReplyTimeoutMs;
    take(viewer.OnFastTick());   // timed out
    take(viewer.OnFastTick());   // sent again
    ASSERT_TRUE(Pump([&] {
        take(viewer.OnFastTick());
        viewer.OnSlowTick();
        return shown == file || shown == (file = readFile());
    })) << shown.size() << " of " << file.size();
}
