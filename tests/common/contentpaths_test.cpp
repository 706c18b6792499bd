/*
 * Checks ListContentPaths against a small tree built in a temporary folder before each test. The
 * results are sorted paths that start with a slash and are relative to the root. The text only has
 * to occur in the path, so "html" also finds info.xhtml, and a skipped folder name counts at any
 * depth, which is why more/css/x.html is missing.
 */
#include "common/contentpaths.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class ContentPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* file : {"index.html", "app.js", "pages/status.html", "pages/deep/info.xhtml", "pages/logo.png",
                                 "css/theme.html", "fonts/font.html", "bower_components/lib/readme.html", "more/css/x.html"}) {
            const std::string path = m_dir.File(file);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            WriteWholeFile(path, "x");
        }
    }

    TempDir m_dir;
    const std::vector<std::string> m_skip{"bower_components", "css", "fonts"};
};

TEST_F(ContentPathsTest, ListsMatchingEntriesOutsideSkippedFolders)
{
    const std::vector<std::string> expected{"/index.html", "/pages/deep/info.xhtml", "/pages/status.html"};
    EXPECT_EQ(ListContentPaths(m_dir.Path(), m_skip, "html"), expected);
}

TEST_F(ContentPathsTest, WithoutATextEveryEntryIsListedFoldersToo)
{
    // "/more" is listed although its one child is the skipped css folder, which is itself left
    // out.
    const std::vector<std::string> expected{"/app.js",         "/index.html",         "/more",          "/pages",
                                            "/pages/deep",     "/pages/deep/info.xhtml", "/pages/logo.png", "/pages/status.html"};
    EXPECT_EQ(ListContentPaths(m_dir.Path(), m_skip, ""), expected);
}

TEST_F(ContentPathsTest, AMissingRootListsNothing)
{
    EXPECT_TRUE(ListContentPaths(m_dir.File("missing"), m_skip, "html").empty());
    // A root that is a file gives an empty list too.
    EXPECT_TRUE(ListContentPaths(m_dir.File("index.html"), m_skip, "html").empty());
}

} // namespace
