// The main window's monitors offscreen against the real server: the activity log read whole while
// the server writes, the reader's place kept; the debug filter list and its edit; statistics of a
// live panel and their reset; SIP registrations; the command-file window; screenshots of each.

#include "viewfixture.h"

#include "pemberly/shell/monitorserver.h"
#include "pemberly/shell/views/clientstatisticswindow.h"
#include "pemberly/shell/views/commandfileswindow.h"
#include "pemberly/shell/views/debugfilterwindow.h"
#include "pemberly/shell/views/logviewerwindow.h"
#include "pemberly/shell/views/mainwindow.h"
#include "pemberly/shell/views/sipregistrationswindow.h"
#include "support/inprocessserver.h"
#include "support/scriptedprompts.h"
#include "support/testpanel.h"
#include "pemberly/shell/fakecommandfilesystem.h"
#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/softwareversion.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <sys/stat.h>

namespace {

std::string Cell(QTableWidget& table, int row, int column)
{
    QTableWidgetItem* item = table.item(row, column);
    return item ? item->text().toStdString() : std::string();
}

// Rows are searched from the top and the first match wins; -1 means the client is not listed.
// Callers look the row up again for each read, as an index kept across a wait could go stale when
// the list is refilled.
int RowOf(QTableWidget& table, const std::string& client)
{
    for (int row = 0; row < table.rowCount(); ++row)
        if (Cell(table, row, STAT_CLIENT) == client)
            return row;
    return -1;
}

} // namespace

// Fixture for the monitors, with or without a main window. Its timer fires only while an event
// loop runs, so it advances the session inside waits such as ProcessUntil and not between them.
// Members declared here are destroyed before the base fixture's, so the timer is gone before the
// connection its callback uses.
class MonitorWindowsTest : public MonitorServerTest {
protected:
    MonitorWindowsTest()
    {
        TestApplication();
        // The main window ticks the session; windows shown without it need the same.
        ticker.callOnTimeout([this] { connection.Tick(); });
        ticker.start(5);
    }

    /** The server's activity log, as the viewer shows it. */
    std::string ActivityFile()
    {
        // The first file listed is returned, so this suits a server with one activity log.
        // Carriage returns go because the text widget gives its lines back separated by a bare
        // newline, and the two texts are compared whole.
        for (const std::string& file : ListFiles(server.Folder() + "/Activity Logs")) {
            std::string text = ReadUtf16File(file);
            std::erase(text, '\r');
            return text;
        }
        return {};
    }

    ScriptedPrompts prompts;
    QTimer ticker;
};

TEST_F(MonitorWindowsTest, TheActivityLogHoldsEveryLineOfTheFileOnceAndKeepsTheReadersPlace)
{
    StartSeeded();
    for (int update = 0; update < 600; ++update) {
        const LabelInfo label = MonitorLabel(10000 + kWire, CATEGORY_CLIENT, kWire, 50,
                                             update % 2 ? u"wire" : u"wire-renamed");
        seeder->SendRecord(ADMIN_CLIENT_INFO_UPDATE, label.labelId, label);
    }
    seeder->Send(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0});
    seeder->ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE);

    MainWindow main(connection, profile, prompts, false, dir.Path());
    QPushButton* button = Child<QPushButton>(main, "activityLogButton");
    ASSERT_TRUE(button->isEnabled());
    button->click();
    EXPECT_FALSE(button->isEnabled()) << "one viewer at a time";
    auto* viewer = main.findChild<LogViewerWindow*>("activityLogWindow");
    ASSERT_NE(viewer, nullptr);
    QPlainTextEdit* text = Child<QPlainTextEdit>(*viewer, "logText");

    // The first chunk is the newest; a reader at the top then keeps the same first line while older text arrives.
    ASSERT_TRUE(ProcessUntil([&] { return text->document()->blockCount() > 20; }));
    text->verticalScrollBar()->setValue(0);
    // A chunk may begin in the middle of a line, so this can be the tail of a longer one. Older
    // text then completes it at the front, which is why the check below uses endsWith and not
    // equality.
    const QString firstVisible = text->document()->findBlockByNumber(0).text();
    // The file is read again at each poll because the server may still be writing. Equality of the
    // whole text rules out missing, doubled and misplaced lines at once.
    ASSERT_TRUE(ProcessUntil([&] { return text->toPlainText().toStdString() == ActivityFile(); }, 30000))
        << "every line once, in file order";
    // QPlainTextEdit scrolls by lines, not pixels, so the bar's value serves as a block number as
    // long as no line is wrapped. It was set to 0 and must have grown as lines were put in above.
    const int top = text->verticalScrollBar()->value();
    EXPECT_GT(top, 0);
    EXPECT_TRUE(text->document()->findBlockByNumber(top).text().endsWith(firstVisible))
        << "the first line in view stays, completed by the older text before it";
    const std::string all = text->toPlainText().toStdString();
    EXPECT_EQ(CountOccurrences(all, "'wire-renamed' updated"), 300);
    EXPECT_NE(all.find("admin"), std::string::npos);

    // A reader at the bottom follows new lines.
    text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
    const LabelInfo label = MonitorLabel(10000 + kDesk, CATEGORY_CLIENT, kDesk, 10, u"desk-last");
    seeder->SendRecord(ADMIN_CLIENT_INFO_UPDATE, label.labelId, label);
    ASSERT_TRUE(ProcessUntil([&] { return text->toPlainText().contains("'desk-last' updated"); }));
    EXPECT_EQ(text->verticalScrollBar()->value(), text->verticalScrollBar()->maximum());
    EXPECT_TRUE(SaveScreenshot(*viewer, "activity-log"));

    // The end of the login closes the viewer and frees its button.
    connection.Disconnect();
    // The viewer is looked up by name because the pointers taken above dangle once it is deleted;
    // the deletion needs the event loop, hence the wait.
    ASSERT_TRUE(ProcessUntil([&] { return main.findChild<LogViewerWindow*>("activityLogWindow") == nullptr; }, 5000));
}

TEST_F(MonitorWindowsTest, TheDebugFilterListAddsTheAllWordOnOkAndRefusesAWideSubcategory)
{
    StartSeeded();
    const std::string file = server.Folder() + "/DebugFilter.bin";
    const std::string before = ReadWholeFile(file);
    LogViewerWindow debugLog(connection, profile, prompts, true);
    debugLog.show();
    QPlainTextEdit* text = Child<QPlainTextEdit>(debugLog, "logText");
    ASSERT_TRUE(ProcessUntil([&] { return !text->toPlainText().isEmpty(); }));
    EXPECT_TRUE(SaveScreenshot(debugLog, "debug-log"));

    {
        DebugFilterWindow cancelled(connection, profile, prompts);
        cancelled.show();
        ASSERT_TRUE(ProcessUntil([&] { return cancelled.Presenter().IsLoaded(); }));
        // The hook stands in for the modal edit dialog; true means accepted with the presenter's
        // values as they are. Cancel is thus clicked with an addition pending, not on an untouched
        // list.
        cancelled.runEdit = [](CDebugFilterEditDlg&) { return true; };
        Child<QPushButton>(cancelled, "addButton")->click();
        Child<QPushButton>(cancelled, "cancelButton")->click();
    }
    DebugFilterWindow filters(connection, profile, prompts);
    filters.show();
    QPushButton* ok = Child<QPushButton>(filters, "okButton");
    EXPECT_FALSE(ok->isEnabled()) << "until the server's list has loaded";
    ASSERT_TRUE(ProcessUntil([&] { return ok->isEnabled(); }));
    // By now a second window has loaded the list over the same connection, so an update sent by
    // Cancel would have gone out ahead of that request and shown in the file.
    EXPECT_EQ(ReadWholeFile(file), before) << "Cancel sent nothing";

    // Add with a subcategory of 64: refused, nothing changes; then with the defaults.
    filters.runEdit = [&](CDebugFilterEditDlg& presenter) {
        DebugFilterEditWindow edit(presenter, &filters);
        edit.show();
        QLineEdit* subcategory = Child<QLineEdit>(edit, "subcategoryEdit");
        EXPECT_EQ(subcategory->text(), "All");
        subcategory->setText("64");
        Child<QPushButton>(edit, "okButton")->click();
        EXPECT_EQ(prompts.informed.back().text, "Subcategory must be between 0 and 63.");
        EXPECT_TRUE(edit.isVisible());
        EXPECT_TRUE(SaveScreenshot(edit, "debug-filter-edit"));
        subcategory->setText("All");
        Child<QPushButton>(edit, "okButton")->click();
        return edit.result() == QDialog::Accepted;
    };
    QTableWidget* list = Child<QTableWidget>(filters, "filterList");
    const int rows = list->rowCount();
    Child<QPushButton>(filters, "addButton")->click();
    ASSERT_EQ(list->rowCount(), rows + 1);
    EXPECT_EQ(Cell(*list, rows, 0), "DETAIL");
    EXPECT_EQ(Cell(*list, rows, 1), "All");
    EXPECT_EQ(Cell(*list, rows, 3), "ALL");
    EXPECT_EQ(Cell(*list, rows, 4), "ALL");
    EXPECT_TRUE(SaveScreenshot(filters, "debug-filter-list"));
    ok->click();
    ASSERT_TRUE(ProcessUntil([&] {
        // The file may be read while still short. Without the size check, size() - 4 on 0 bytes
        // would wrap to a huge offset and substr would throw. Four 0xFF bytes are a 32-bit word
        // with every bit set.
        const std::string bytes = ReadWholeFile(file);
        return bytes.size() >= 4 && bytes.substr(bytes.size() - 4) == std::string(4, '\xFF');
    }));
}

TEST_F(MonitorWindowsTest, StatisticsShowALivePanelAndItsResetAndRegistrationsAndCommandFilesAreListed)
{
    StartSeeded();
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(1000));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"desk", u"desk-pass"})
                    .accepted);
    // The panel's session comes from loopback, and so does its audio.
    ASSERT_TRUE(panel.OpenAudio(inet_addr(kServerAddress), mirror->GetSystemOptions().primaryServerAudioPort,
                                inet_addr("127.0.0.1")));
    ASSERT_NE(panel.AudioTest(kDesk), 0);
    // The panel speaks and keeps its session alive until the test stops it.
    std::atomic<bool> speaking{true};
    // The lambda uses panel and speaking by reference, so both are declared first and outlive the
    // thread. The jthread destructor joins, but its stop token is not used here; only the flag
    // ends the loop.
    std::jthread speaker([&] {
        for (uint16_t packet = 1; speaking; ++packet) {
            // 320 samples every 20 ms make 16,000 a second; at two bytes a sample a packet carries
            // 640 bytes, the figure the byte counters below multiply by.
            panel.SendAudio(MakeAudioDatagram(kDesk, packet, {PcmPayload(std::vector<int16_t>(320, 1000))}));
            if (packet % 25 == 0) {
                // Twice a second the panel reports its counters, which also keeps its session.
                ClientStatusReport report{};
                report.audioPacketsReceived = packet;
                report.receiveBytes = report.sendBytes = 640u * packet;
                report.systemCpu = 12;
                report.jitter = report.jitterBufferSize = 20;
                const auto* bytes = reinterpret_cast<const uint8_t*>(&report);
                panel.SendStatusReport(std::vector<uint8_t>(bytes, bytes + 24));
            }
            SleepMs(20);
        }
    });
    // Declared after the thread, so it is destroyed first: the flag falls, the loop ends after
    // about one sleep, and the join returns. This also covers an ASSERT that leaves the test
    // early, where the join would otherwise wait forever.
    struct Stop {
        std::atomic<bool>& flag;
        ~Stop() { flag = false; }
    } stop{speaking};

    ClientStatisticsWindow statistics(connection, profile, prompts, false);
    statistics.show();
    QTableWidget* list = Child<QTableWidget>(statistics, "statisticsList");
    // Yields an empty string until the panel is listed, so the first wait below has to rule out
    // empty as well as "-", which stands for no figure.
    auto cell = [&](int column) {
        const int row = RowOf(*list, "desk");
        return row < 0 ? std::string() : Cell(*list, row, column);
    };
    ASSERT_TRUE(ProcessUntil([&] { return cell(STAT_STATE) == "On-Line" && cell(STAT_RARBD) != "-" && !cell(STAT_RARBD).empty(); }))
        << cell(STAT_STATE) << " " << cell(STAT_RARBD);
    EXPECT_EQ(cell(STAT_ADDRESS), "127.0.0.1");
    EXPECT_NE(cell(STAT_VERSION).find("5.6.1-1 (Linux)"), std::string::npos) << cell(STAT_VERSION);
    EXPECT_EQ(list->item(RowOf(*list, "desk"), STAT_CLIENT)->foreground().color(), QColor::fromRgb(AlarmColour(1)));
    EXPECT_TRUE(SaveScreenshot(statistics, "client-statistics"));

    list->selectRow(RowOf(*list, "desk"));
    // selectRow alone does not emit cellClicked, so the click is signalled by hand to tell the
    // presenter which client is chosen.
    emit list->cellClicked(RowOf(*list, "desk"), 0);
    EXPECT_EQ(statistics.Presenter().SelectedClient(), kDesk);
    Child<QPushButton>(statistics, "resetStatisticsButton")->click();
    EXPECT_TRUE(prompts.asked.empty()) << "one client is reset without asking";
    ASSERT_TRUE(ProcessUntil([&] { return cell(STAT_RARBD) == "-" && cell(STAT_RAPLSL) == "-"; })) << cell(STAT_RARBD);

    Child<QPushButton>(statistics, "columnLegendButton")->click();
    ASSERT_FALSE(prompts.informed.empty());
    EXPECT_EQ(prompts.informed.back().caption, "Client Statistics Legend");
    QMessageBox legend(QMessageBox::Information, "Client Statistics Legend", CClientStatisticsDlg::LegendText());
    legend.show();
    EXPECT_TRUE(SaveScreenshot(legend, "client-statistics-legend"));

    SipRegistrationsWindow sip(connection, profile);
    sip.show();
    QTableWidget* registrations = Child<QTableWidget>(sip, "registrationsList");
    // The condition never holds, so this runs for its full bound. The table starts empty, and
    // without the pause the next wait could pass before a reply from the server had come in.
    Pump([] { return false; }, 300);
    ASSERT_TRUE(ProcessUntil([&] { return registrations->rowCount() == 0; }));
    // Recorded registrations, as a registrar would list them, rewrite the rows in place.
    std::vector<uint8_t> reply = {2, 0, 0, 0};
    for (const char* contact : {"sip:phone@10.200.0.9:5060", "sip:line@10.200.0.1:5062"}) {
        // The record starts zero-filled and the strings are copied without a terminator, so the
        // zeros behind them end them. The 90 at offset 352 comes back as "90s" in the list.
        std::vector<uint8_t> record(kSipRegistrationRecordBytes, 0);
        std::memcpy(record.data(), "phone", 5);
        std::memcpy(record.data() + 61, "phone@10.200.0.1", 16);
        std::memcpy(record.data() + 183, contact, std::strlen(contact));
        record[352] = 90;
        reply.insert(reply.end(), record.begin(), record.end());
    }
    // The recorded reply goes straight to the presenter and Show puts it in the table. The test
    // runs no event loop between these calls and the row checks, so a live reply cannot replace
    // the rows.
    sip.Presenter().Refresh(reply, inet_addr(kServerAddress), 0, 3);
    sip.Show();
    EXPECT_EQ(registrations->rowCount(), 1) << "the server's own line is hidden";
    Child<QCheckBox>(sip, "showOnlyExternalCheck")->setChecked(false);
    sip.Presenter().Refresh(reply, inet_addr(kServerAddress), 0, 3);
    sip.Show();
    EXPECT_EQ(registrations->rowCount(), 2);
    EXPECT_EQ(Cell(*registrations, 0, 3), "90s");
    EXPECT_TRUE(SaveScreenshot(sip, "sip-registrations"));

    // The command-file window.
    FakeCommandFileSystem disk;
    // The clock is fixed at noon, so a TIME_ABSOLUTE of 19:30:00 is still ahead that day and gives
    // 2027-06-01 19:30:00, Pending.
    disk.now = {2027, 6, 1, 12, 0, 0};
    disk.Write("later.txt", "DESCRIPTION: Evening show\r\nTIME_ABSOLUTE: 19:30:00\r\nBLOCKED_LISTEN: SET desk x wire\r\n");
    disk.Write("broken.txt", "DESCRIPTION: Wrong version\r\nTIME_RELATIVE: 0:5:0\r\nFILE_VERSION: 2\r\n");
    CCommandFiles files("/Command Files", disk);
    files.CheckFileUpdates(*mirror);
    CommandFilesWindow window(files, profile);
    window.show();
    QTableWidget* filesList = Child<QTableWidget>(window, "commandFilesList");
    ASSERT_EQ(filesList->rowCount(), 2);
    EXPECT_EQ(Cell(*filesList, 0, 3), "Format or ID error");
    EXPECT_EQ(Cell(*filesList, 1, 2), "2027-06-01 19:30:00");
    EXPECT_EQ(Cell(*filesList, 1, 3), "Pending");
    EXPECT_TRUE(SaveScreenshot(window, "command-files"));
}
