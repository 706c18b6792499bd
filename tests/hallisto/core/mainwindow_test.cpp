/*
 * Checks how a log line is cut, stamped and distributed, and how two texts are formed: the
 * registry profile name and the about text. A written line goes to the pane and the debug log, and
 * to the activity log file while file logging is on. The logging switch and the open file outlast
 * a test, so the fixture resets both afterwards.
 */
#include "hallisto/core/mainwindow.h"

#include "common/softwareversion.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"
#include "support/inprocessserver.h"
#include "support/panecapture.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

class LogLineTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        SetFileLogging(false);
        CloseActivityLogFile();
    }

    PaneCapture m_pane;
    DebugCapture m_debug;
    TempDir m_dir;
};

TEST(RegistryProfileFromFolderNameTest, FollowsTheProductNameRule)
{
    // A leading "Orvel" with its separator is dropped, so "Orvel_Studio2" gives "Studio2". If
    // nothing or just "Hallisto" remains, the profile is "Default". Case counts: "orvel_x" stays
    // whole.
    const struct {
        const char* folder;
        const char* profile;
    } cases[] = {
        {"Orvel_Studio2", "Studio2"}, {"Orvel Studio2", "Studio2"}, {"Orvel", "Default"},
        {"Orvel Hallisto", "Default"}, {"Intercom", "Intercom"},    {"orvel_x", "orvel_x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegistryProfileFromFolderName(c.folder), c.profile) << c.folder;
}

TEST_F(LogLineTest, LongLineIsCutTo250CharactersInPaneFileAndDebugLog)
{
    ASSERT_EQ(OpenActivityLogFile(m_dir.Path()), 0);
    SetFileLogging(true);
    // The limit applies to the text alone: with the 17-character time stamp and " - ", the pane
    // line has 270 characters.
    const std::string text(300, 'x');
    WriteLogLine("%s", text);

    const std::string cut(250, 'x');
    const std::vector<std::string> pane = m_pane.Lines();
    ASSERT_EQ(pane.size(), 1u);
    EXPECT_TRUE(std::regex_match(pane[0], std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d - x{250})"))) << pane[0];
    EXPECT_EQ(m_debug.Count(cut), 1u);
    EXPECT_EQ(m_debug.Count(cut + "x"), 0u);

    const std::string bytes = ReadWholeFile(GetActivityLogFileName());
    ASSERT_GE(bytes.size(), 2u);
    // FF FE is the UTF-16 little-endian byte order mark.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(ReadUtf16File(GetActivityLogFileName()), pane[0] + "\r\n");
}

TEST_F(LogLineTest, WithFileLoggingOffLinesStillReachPaneAndDebugLog)
{
    ASSERT_EQ(OpenActivityLogFile(m_dir.Path()), 0);
    SetFileLogging(false);
    WriteLogLine("Event %d of %s", 7, "seven");

    const std::vector<std::string> pane = m_pane.Lines();
    ASSERT_EQ(pane.size(), 1u);
    EXPECT_NE(pane[0].find(" - Event 7 of seven"), std::string::npos);
    EXPECT_EQ(m_debug.Count("Event 7 of seven"), 1u);
    // Opening the file does not switch logging on; the two are separate.
    EXPECT_EQ(ReadUtf16File(GetActivityLogFileName()), "");
}

TEST(AboutTextTest, NamesProductVersionAndCompany)
{
    const std::string text = FormatAboutText();
    // Position 0 means the text must begin with this line.
    EXPECT_EQ(text.find("About Orvel Hallisto\n"), 0u);
    EXPECT_NE(text.find("Orvel Hallisto " + ServerSoftwareVersion().Format()), std::string::npos);
    EXPECT_NE(text.find("ZEB"), std::string::npos);
}

} // namespace
