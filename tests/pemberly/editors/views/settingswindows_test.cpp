// The settings and report windows offscreen against the real server, driven through their widgets:
// the system settings with its masked password and a refusal, the user-interface settings with the
// Gray Scheme and a picked logo, the report chooser and the three reports, and a long report
// printed to PDF, whose pages are read back with poppler's tools. A screenshot of each.

#include "pemberly/editors/settingsfixture.h"
#include "pemberly/shell/views/viewfixture.h"

#include "pemberly/editors/printer.h"
#include "pemberly/editors/reportconnectionstatusdlg.h"
#include "pemberly/editors/selectorlistreportdlg.h"
#include "pemberly/editors/views/reportprintdevice.h"
#include "pemberly/editors/views/reportwindow.h"
#include "pemberly/editors/views/systemsettingswindow.h"
#include "pemberly/editors/views/userinterfacesettingswindow.h"
#include "pemberly/shell/views/mainwindow.h"
#include "platform/format.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <filesystem>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace settingswindowstest {

using namespace settingsfixture;

namespace {

/** A report of a given number of numbered lines, written at once. */
class LongReport : public CReportDlg {
public:
    LongReport(CServerConnection& connection, IConsolePrompts& prompts, int lines)
        : CReportDlg(connection, prompts, "Long Report", "LongReportDlg", {}), m_lines(lines)
    {
    }
    // Writes the whole text in one go and marks the request as done, so the report needs nothing
    // from the server.
    void OnInit() override
    {
        for (int i = 1; i <= m_lines; ++i)
            m_text += FormatText("report line %03d\n", i);
        // State 2 is the one ReportWritten waits for as the end of a report.
        m_requestState = 2;
    }
    bool OnTick() override { return false; }

private:
    int m_lines;
};

// Runs a shell command and collects its standard output. A pipe that can't be opened gives an
// empty text and the exit status is dropped, so callers judge the command by its text or by the
// file it leaves.
std::string CommandOutput(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        // fread gives 0 at the end of the output. Each block is added with its length because the
        // buffer has no terminating zero.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        // Waits for the command to end, so a file it writes is complete when this function
        // returns.
        pclose(pipe);
    }
    return output;
}

} // namespace

// The editors' fixture for the settings and report windows: a server with stored pictures, a
// session timer and a wait for a finished report.
class SettingsWindowsTest : public EditorTest {
protected:
    SettingsWindowsTest()
    {
        TestApplication();
        sessionTick = StartSessionTick(connection);
    }
    void StartSettingsServer()
    {
        // The configuration has to be in the folder before the server starts, and the login needs
        // the running server. A failed ASSERT leaves this helper only, not the test that called
        // it.
        ASSERT_TRUE(WriteSettingsConfiguration(server.Folder()));
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    }
    // Runs the event loop until the presenter reaches state 2, for at most 20 seconds; false means
    // the report wasn't finished in time.
    bool ReportWritten(ReportWindow& window)
    {
        return ProcessUntil([&] { return window.Presenter().RequestState() == 2; }, 20000);
    }

    // Destroyed before the members of the base fixture, so the ticks stop while there is still a
    // connection.
    std::unique_ptr<QTimer> sessionTick;
};

// Looks at the fields first, then enters one bad value: the window must report it, stay open and
// point at the field.
TEST_F(SettingsWindowsTest, SystemSettingsMaskThePasswordAndRefuseABadPortWithoutClosing)
{
    StartSettingsServer();
    {
        MainWindow main(connection, profile, prompts, false, dir.Path());
        EXPECT_TRUE(Child<QPushButton>(main, "systemSettingsButton")->isEnabled());
        EXPECT_TRUE(Child<QPushButton>(main, "userInterfaceSettingsButton")->isEnabled());
        EXPECT_TRUE(Child<QPushButton>(main, "reportsButton")->isEnabled());
    }
    SystemSettingsWindow window(connection, prompts, true);
    window.show();
    QLineEdit* password = Child<QLineEdit>(window, "loginPasswordEdit");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    Child<QCheckBox>(window, "showPasswordBox")->click();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    // Clicked a second time so that the password is masked again before the screenshot is taken.
    Child<QCheckBox>(window, "showPasswordBox")->click();
    EXPECT_EQ(Child<QComboBox>(window, "sampleRateList")->count(), 4) << "/Debug shows 48 kHz";
    EXPECT_EQ(Child<QLineEdit>(window, "trunkInterfaceAddressEdit")->text(), kServerAddress);
    // The expected text is worked out from the mirror's current option, so the test doesn't depend
    // on a particular gain step.
    const int gain = connection.Mirror().GetSystemOptions().audioOutputLevelGainStep;
    EXPECT_EQ(Child<QLabel>(window, "gainText")->text().toStdString(), CSystemSettingsDlg::GainText(gain));
    EXPECT_EQ(Child<QLineEdit>(window, "primaryAddressEdit")->maxLength(), 15);
    // The colours go straight to the presenter, so no colour dialog opens.
    window.Presenter().SetVoiceActivityBackgroundColour(0x0000FF);
    window.Presenter().SetVoiceActivityTextColour(0xFFFFFF);
    EXPECT_TRUE(window.Presenter().State().sampleVisible);
    EXPECT_TRUE(SaveScreenshot(window, "system-settings"));

    // A port has 16 bits and ends at 65535, so 70000 has to be refused.
    Child<QLineEdit>(window, "primaryDataPortEdit")->setText("70000");
    Child<QPushButton>(window, "okButton")->click();
    // The count is asserted before the first message is read, as an empty list has no element 0.
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "Invalid IP Port: 70000");
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.Presenter().State().focus, SS_PRIMARY_DATA_PORT);
    Child<QPushButton>(window, "cancelButton")->click();
    EXPECT_EQ(window.result(), QDialog::Rejected);
}

// Applies a scheme, leaves it again through the transparent button, picks a logo from disk and
// waits for that file to arrive in the server's folder.
TEST_F(SettingsWindowsTest, UserInterfaceSettingsWithTheGraySchemeAndAPickedLogo)
{
    StartSettingsServer();
    const std::string logo = dir.File("logo.png");
    // The 2000 bytes differ from the 300 of the stored logo, so the size alone tells the two files
    // apart.
    ASSERT_TRUE(WriteBytes(logo, 2000, 'P'));
    UserInterfaceSettingsWindow window(connection, prompts);
    window.show();
    QPushButton* ok = Child<QPushButton>(window, "okButton");
    ASSERT_TRUE(ProcessUntil([&] { return ok->isEnabled(); }, 10000));
    QComboBox* logos = Child<QComboBox>(window, "logoPictureList");
    EXPECT_EQ(logos->count(), 2);
    EXPECT_EQ(logos->currentText(), kStoredLogo);

    // Entry 2 is the Gray Scheme. It rules out a background picture, so that list is disabled,
    // while the transparent button stays usable.
    Child<QComboBox>(window, "schemeList")->setCurrentIndex(2);
    EXPECT_FALSE(Child<QComboBox>(window, "windowBackgroundPictureList")->isEnabled());
    EXPECT_TRUE(Child<QPushButton>(window, "selectorWindowTransparentButton")->isEnabled());
    EXPECT_EQ(Child<QLineEdit>(window, "verticalSpacingEdit")->text(), "4");
    // Hands the path over directly, so no file dialog has to be driven.
    window.PickFile(UI_PICTURE_LOGO, QString::fromStdString(logo));
    EXPECT_EQ(logos->currentText(), "logo.png");
    EXPECT_TRUE(SaveScreenshot(window, "user-interface-settings-gray"));

    // Going transparent ends the scheme: the background list can be used again and the scheme list
    // goes back to entry 0.
    Child<QPushButton>(window, "selectorWindowTransparentButton")->click();
    EXPECT_TRUE(Child<QComboBox>(window, "windowBackgroundPictureList")->isEnabled());
    EXPECT_EQ(Child<QComboBox>(window, "schemeList")->currentIndex(), 0);
    ok->click();
    EXPECT_EQ(window.result(), QDialog::Accepted);
    // The picture may still be on its way when the window closes. ReadBytes gives an empty text
    // for a missing file, and waiting for the full 2000 bytes also rules out one that is only
    // partly written.
    ASSERT_TRUE(ProcessUntil([&] { return ReadBytes(server.Folder() + "/Graphics Files/logo.png").size() == 2000; }));
}

// Shows each report and compares the widget with its presenter, then prints a long one to PDF and
// checks the pages from the extracted text.
TEST_F(SettingsWindowsTest, ReportWindowsShowTheReportsAndALongReportPrintsPageByPage)
{
    StartSettingsServer();
    {
        ReportsWindow chooser(connection, prompts);
        chooser.show();
        EXPECT_TRUE(SaveScreenshot(chooser, "reports"));
    }
    struct {
        std::unique_ptr<CReportDlg> report;
        bool withSave;
        const char* screenshot;
    } reports[] = {
        {std::make_unique<CReportConnectionStatusDlg>(connection, prompts), true, "report-connection-status"},
        {std::make_unique<CReportPartyLineMembershipDlg>(connection, prompts), false, "report-party-line-membership"},
        {std::make_unique<CReportSelectorAssignmentsDlg>(connection, prompts), false, "report-selector-assignments"},
    };
    // Taken by reference because the report is moved into its window, which owns it from then on;
    // r.report is null afterwards.
    for (auto& r : reports) {
        ReportWindow window(std::move(r.report), profile, r.withSave);
        window.show();
        ASSERT_TRUE(ReportWritten(window)) << r.screenshot;
        // The text box may lag behind the presenter after the report is finished, so the two are
        // compared until they agree.
        ASSERT_TRUE(ProcessUntil([&] {
            return Child<QPlainTextEdit>(window, "reportText")->toPlainText().toStdString() == window.Presenter().Text();
        }));
        EXPECT_EQ(Child<QPushButton>(window, "saveButton")->isVisible(), r.withSave);
        EXPECT_TRUE(SaveScreenshot(window, r.screenshot));
        if (r.withSave) {
            // The folder "missing" doesn't exist, so the file can't be created. Only the first
            // report can be saved, which is why exactly one message is expected.
            EXPECT_FALSE(window.SaveTo(QString::fromStdString(dir.File("missing/ConnectionStatus.txt"))));
            ASSERT_EQ(prompts.informed.size(), 1u);
            // Position 0 means that the message starts with these words; what follows them isn't
            // checked.
            EXPECT_EQ(prompts.informed[0].text.find("Unable to save the report to "), 0u);
        }
    }

    ReportWindow window(std::make_unique<LongReport>(connection, prompts, 150), profile, false);
    const std::string pdf = dir.File("report.pdf");
    ASSERT_TRUE(window.PrintToPdf(QString::fromStdString(pdf)));
    // A second printer that serves only to measure. The expected number of pages follows from its
    // page and line height, so it isn't tied to the fonts of one machine.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(dir.File("geometry.pdf")));
    ReportPrintDevice device(printer);
    // The third argument is half an inch in the device's dots.
    const int pages = CPrinter::PageCount(150, device.PageHeight(), device.DotsPerInchY() / 2, device.LineHeight());
    // With a single page the page break and the second header would go untested.
    ASSERT_GE(pages, 2);

    // Each page: the header (program name, page number), then its lines.
    const std::string text = CommandOutput("pdftotext -layout '" + pdf + "' -");
    std::vector<std::string> printed;
    // pdftotext ends each page with a form feed. For "A\fB\f" the loop takes "A", goes on at 2,
    // takes "B" and stops at 4, the end of the text, without adding an empty page. A last page
    // without a form feed is taken whole.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\f', start);
        printed.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Pages at the end with nothing but blanks and line ends, or nothing at all, are dropped so
    // that they don't count as printed.
    while (!printed.empty() && printed.back().find_first_not_of(" \n") == std::string::npos)
        printed.pop_back();
    ASSERT_EQ(int(printed.size()), pages) << text;
    for (int page = 0; page < pages; ++page) {
        const std::string& content = printed[size_t(page)];
        const std::string first = content.substr(0, content.find('\n'));
        EXPECT_EQ(first.find("pemberly"), 0u) << first;
        // Goes back from the last non-blank character by as many digits as the page number has and
        // compares the rest of the line. In "pemberly   2" that character is at 11, so the text
        // from 11 + 1 - 1 = 11 on is "2".
        EXPECT_EQ(first.substr(first.find_last_not_of(' ') + 1 - std::to_string(page + 1).size()),
                  std::to_string(page + 1))
            << first;
    }
    // The first line on the first page and the last line on the last page show that neither end of
    // the report was cut off.
    EXPECT_NE(printed[0].find("report line 001"), std::string::npos);
    EXPECT_NE(printed.back().find("report line 150"), std::string::npos);

    // The failed save above left its message here; without clearing, the count below would be 2.
    prompts.informed.clear();
    EXPECT_FALSE(window.PrintToPdf(QString::fromStdString(dir.File("missing/report.pdf"))));
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "Unable to print the report!");

    const std::string image = ScreenshotFolder() + "/report-printed-page";
    // With -singlefile no page number is added to the name, so the picture is exactly the image
    // path with ".png". The command prints nothing of use, so the check is whether the file
    // exists.
    CommandOutput("pdftoppm -png -r 60 -f 1 -l 1 -singlefile '" + pdf + "' '" + image + "'");
    EXPECT_TRUE(std::filesystem::exists(image + ".png"));
}

} // namespace settingswindowstest
