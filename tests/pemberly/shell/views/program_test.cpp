// The pemberly program itself under a virtual X display: its options, its private profile, the
// password gone from its argument list, and a screenshot of the screen.

#include "viewfixture.h"

#include "platform/format.h"

#include <filesystem>
#include <sys/stat.h>

namespace {

std::string ProgramFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

} // namespace

TEST(ProgramTest, PemberlyStartsUnderXvfbStoresItsOptionsAndHidesThePassword)
{
    TempDir dir;
    const std::string registry = dir.File("registry");
    const std::string shot = ScreenshotFolder() + "/xvfb-login.png";
    const std::string arguments = FormatText("%s/pemberly /profile Lab /IP_ADDRESS 10.200.0.1 /ip_port 21000 /login_name bob "
                                             "/login_password pw /Registry %s /Folder %s",
                                             ProgramFolder(), registry, dir.File("data"));
    // The screen is taken once the window has drawn something other than the black root; the
    // program has parsed its command line and stored its profile by then. A busy machine may take
    // seconds over each screenshot, so the wait is bounded by the clock, not by a count of tries.
    std::filesystem::remove(shot);
    WriteWholeFile(dir.File("run.sh"),
                   arguments + " & p=$!\n"
                   "end=$(($(date +%s) + 120))\n"
                   "until import -window root " + shot + " 2>/dev/null &&\n"
                   "    [ \"$(convert " + shot + " -format '%[fx:maxima]' info: 2>/dev/null)\" != 0 ]; do\n"
                   "  [ $(date +%s) -lt $end ] || { echo 'pemberly drew no window within 120 s'; break; }\n"
                   "  sleep 0.1\n"
                   "done\n"
                   "tr '\\0' ' ' < /proc/$p/cmdline > " + dir.File("cmdline") + "\n"
                   "kill -0 $p 2>/dev/null || echo 'pemberly ended before its command line was read'\n"
                   "kill $p; wait $p; echo \"pemberly's status: $?\"; exit 0\n");
    const std::string command = FormatText("xvfb-run -a -s '-screen 0 1024x768x24' sh %s > %s 2>&1", dir.File("run.sh"),
                                           dir.File("output"));
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadWholeFile(dir.File("output"));

    const std::string output = ReadWholeFile(dir.File("output"));
    EXPECT_EQ(output.find("drew no window"), std::string::npos) << output;
    const std::string cmdline = ReadWholeFile(dir.File("cmdline"));
    EXPECT_NE(cmdline.find("/login_password"), std::string::npos) << cmdline << output;
    EXPECT_EQ(cmdline.find(" pw "), std::string::npos) << cmdline;
    EXPECT_TRUE(std::filesystem::exists(shot));

    struct stat info {};
    ASSERT_EQ(::stat(registry.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(registry)) {
        if (entry.path().extension() == ".reg" && ::stat(entry.path().c_str(), &info) == 0) {
            EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
        }
    }

    CFileRegistryStore store(registry);
    CConsoleProfile profile(store);
    profile.SelectConsoleRegistryProfile("");
    EXPECT_EQ(profile.GetCaptionName(), "Lab");
    EXPECT_EQ(profile.ReadString(kConsoleValueServerIpAddress), "10.200.0.1");
    EXPECT_EQ(profile.ReadDataIpPort(), 21000);
    EXPECT_EQ(profile.ReadUserName(), "bob");
    EXPECT_FALSE(profile.ReadString(kConsoleValuePassword));
}
