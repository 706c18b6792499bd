// The console's command line and profile: options, the stored values, captions, window placement
// and the login record.

#include "common/administrationmessages.h"
#include "common/domainloginkey.h"
#include "pemberly/shell/consoleprofile.h"
#include "pemberly/shell/pemberlyapp.h"
#include "pemberly/shell/serverconnectionhandler.h"
#include "platform/registrystore.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace {

// Checks how command-line options reach the stored profile and what is read back from it, together
// with folder creation, window placement and the login record. Arguments are parsed into a
// CPemberlyApp, ApplyToProfile writes them to a CConsoleProfile, and the tests read that profile.
// Each fixture has its own temporary folder, so no stored value passes from one to the next. Its
// members must keep their order, because the store opens a file in the folder and the profile
// works on the store.
struct ProfileFixture {
    TempDir dir;
    CFileRegistryStore store{dir.File("profile")};
    CConsoleProfile profile{store};
};

} // namespace

// Option names are matched without regard to case, as "/PROFILE" and "/IP_ADDRESS" show. A refused
// value, an unknown option or a name option at the end without its value leaves the defaults, port
// 1000 and "admin". 0x1F90 is read as hexadecimal 8080, and 65535 is the highest port accepted.
TEST(PemberlyAppTest, OptionsSelectTheProfileAndStoreAddressPortAndNameButNoPassword)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string caption;
        std::optional<std::string> address;
        uint16_t port;
        std::string user;
        bool addressGiven, loginGiven;
    } cases[] = {
        {{"pemberly", "/profile", "Lab", "/IP_ADDRESS", "10.200.0.1", "/ip_port", "21000", "/login_name", "bob",
          "/login_password", "pw"},
         "Lab", "10.200.0.1", 21000, "bob", true, true},
        {{"pemberly", "/ip_port", "0", "/unknown", "/login_name"}, "", std::nullopt, 1000, "admin", false, false},
        {{"pemberly", "/PROFILE", "Default", "/login_name", "amy"}, "Default", std::nullopt, 1000, "amy", false, true},
        // The settings window's rules: decimal or 0x ports 1-65535, dotted IPv4 or a host name.
        {{"pemberly", "/ip_port", "0x1F90", "/ip_address", "hallisto.lab"}, "", "hallisto.lab", 8080, "admin", true, false},
        {{"pemberly", "/ip_port", "70000", "/ip_address", "10.0.0"}, "", std::nullopt, 1000, "admin", false, false},
        {{"pemberly", "/ip_port", "12ab", "/ip_address", "10.0.0.256"}, "", std::nullopt, 1000, "admin", false, false},
        {{"pemberly", "/ip_port", "65535", "/ip_address", "10.0.0.9"}, "", "10.0.0.9", 65535, "admin", true, false},
    };
    for (const Case& c : cases) {
        // ApplyToProfile stores what it was given, so a profile shared between cases would show an
        // earlier case's address or port where a default is expected.
        ProfileFixture f;
        CPemberlyApp app;
        app.ParseArguments(c.arguments);
        app.ApplyToProfile(f.profile);
        EXPECT_EQ(f.profile.GetCaptionName(), c.caption);
        EXPECT_EQ(f.profile.ReadString(kConsoleValueServerIpAddress), c.address);
        EXPECT_EQ(f.profile.ReadDataIpPort(), c.port);
        EXPECT_EQ(f.profile.ReadUserName(), c.user);
        EXPECT_FALSE(f.profile.ReadString(kConsoleValuePassword)) << "kept only for automatic login";
        EXPECT_EQ(app.IsAddressGiven(), c.addressGiven);
        EXPECT_EQ(app.IsLoginGiven(), c.loginGiven);
        EXPECT_EQ(f.profile.WindowTitle("Pemberly"), c.caption.empty() ? "Orvel Pemberly" : "Orvel Pemberly - " + c.caption);
    }
}

TEST(PemberlyAppTest, RefusedAddressAndPortAreNamed)
{
    CPemberlyApp app;
    app.ParseArguments({"pemberly", "/ip_port", "70000", "/ip_address", "10.0.0"});
    // The messages follow the order of the arguments, port first here, and quote the refused text
    // unchanged.
    EXPECT_EQ(app.Options().refused, (std::vector<std::string>{"Invalid IP Port: 70000", "Invalid IP Address: 10.0.0"}));
    EXPECT_EQ(app.Options().ipPort, 0);
}

TEST(PemberlyAppTest, NewFoldersArePrivateAndExistingOnesAreLeftAsTheyAre)
{
    TempDir dir;
    const std::string shared = dir.File("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    // mkdir's mode is reduced by the process's umask, so chmod sets 0755 exactly; otherwise the
    // later comparison could fail on a machine with a strict umask.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    // The mask drops the file type bits. A path that can't be read gives 0, which matches none of
    // the expected modes.
    auto mode = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0u;
    };
    EXPECT_TRUE(MakePrivateFolder(shared));
    EXPECT_EQ(mode(shared), 0755u);
    // Both "a" and "a/b" are missing, so one call creates two levels, each with 0700, while their
    // existing parent keeps 0755.
    EXPECT_TRUE(MakePrivateFolder(shared + "/a/b"));
    EXPECT_EQ(mode(shared), 0755u);
    EXPECT_EQ(mode(shared + "/a"), 0700u);
    EXPECT_EQ(mode(shared + "/a/b"), 0700u);
    const std::string file = dir.File("plain");
    WriteWholeFile(file, "x");
    // A plain file in the folder's place is a failure, not an existing folder.
    EXPECT_FALSE(MakePrivateFolder(file));
}

TEST(PemberlyAppTest, ThePasswordIsBlankedInTheArgumentsAndStoredOnlyForAutomaticLogin)
{
    ProfileFixture f;
    f.profile.SelectConsoleRegistryProfile("");
    // This must be set before ApplyToProfile, which stores the password only when automatic login
    // is on.
    f.profile.WriteDword(kConsoleValueAutomaticLogin, 1);
    // ParseCommandLine overwrites the password where argv points, so the arguments must be
    // writable strings rather than literals.
    std::string values[] = {"pemberly", "/login_name", "bob", "/login_password", "secret"};
    char* argv[5];
    for (int i = 0; i < 5; ++i)
        argv[i] = values[i].data();
    CPemberlyApp app;
    app.ParseCommandLine(5, argv);
    EXPECT_EQ(std::strlen(argv[4]), 0u);
    // The app took its copy before the argument was blanked.
    EXPECT_EQ(app.GivenPassword(), "secret");
    app.ApplyToProfile(f.profile);
    EXPECT_EQ(f.profile.ReadString(kConsoleValuePassword), "secret");
}

TEST(PemberlyAppTest, ProfileDefaultsAndTheStoredProfileName)
{
    ProfileFixture f;
    f.profile.SelectConsoleRegistryProfile("");
    EXPECT_EQ(f.profile.GetSettingsKey(), ".Default\\Software\\ZEB\\Pemberly\\Default");
    // ReadDword doesn't fill in a default, so it can show that the port is missing. It has to come
    // before ReadDataIpPort, which writes 1000 when it finds none.
    EXPECT_FALSE(f.profile.ReadDword(kConsoleValueDataIpPort));
    EXPECT_EQ(f.profile.ReadDataIpPort(), 1000);
    EXPECT_EQ(f.profile.ReadDword(kConsoleValueDataIpPort), 1000u) << "a missing port is written";
    EXPECT_EQ(f.profile.ReadUserName(), "admin");
    f.profile.WriteString(kConsoleValueUserName, "");
    EXPECT_EQ(f.profile.ReadUserName(), "");
    f.profile.WriteString(kConsoleValueServerIpAddress, std::string(51, '1'));
    EXPECT_FALSE(f.profile.ReadString(kConsoleValueServerIpAddress)) << "longer than its field";

    // Three profile objects share one store. The second selects "Lab", and the third gets that
    // name without passing it, so the selection is kept in the store and not in the object.
    CConsoleProfile again(f.store);
    again.SelectConsoleRegistryProfile("Lab");
    CConsoleProfile stored(f.store);
    stored.SelectConsoleRegistryProfile("");
    EXPECT_EQ(stored.GetCaptionName(), "Lab");
}

TEST(PemberlyAppTest, WindowPlacementKeepsOnScreenPositionsAndCentresLostWindows)
{
    // The desktop is 3840 x 1080, its first screen 1920 x 1080 and the default size 400 x 300. A
    // corner at 0,0 gives no placement. Without a size, {100, 50} becomes 100 + 400 by 50 + 300. A
    // corner at x 5000 or y 3000 is off the desktop, so the window is centred on the first screen:
    // 300 x 200 goes to (1920 - 300) / 2 = 810 and (1080 - 200) / 2 = 440.
    struct Case {
        WindowRect stored;
        bool withSize;
        std::optional<WindowRect> placed;
    } cases[] = {
        {{0, 0, 300, 200}, true, std::nullopt},
        {{100, 50, 400, 250}, true, WindowRect{100, 50, 400, 250}},
        {{100, 50, 0, 0}, false, WindowRect{100, 50, 500, 350}},
        {{5000, 50, 5300, 250}, true, WindowRect{810, 440, 1110, 640}},
        {{5000, 50, 0, 0}, false, WindowRect{760, 390, 1160, 690}},
        {{100, 3000, 400, 3200}, true, WindowRect{810, 440, 1110, 640}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlaceRestoredWindow(c.stored, 3840, 1080, 1920, 1080, 400, 300, c.withSize), c.placed)
            << c.stored.left << "," << c.stored.top;

    ProfileFixture f;
    f.profile.WriteWindowPosition("Main", {10, 20, 0, 0});
    EXPECT_EQ(f.profile.ReadWindowPosition("Main"), (WindowRect{10, 20, 0, 0}));
    EXPECT_FALSE(f.profile.ReadDword("MainWindowPositionRight")) << "no size without the flag";
}

TEST(PemberlyAppTest, TheLoginRecordCarriesNamePasswordAndTimeInPlaceAndTheServerDeciphersTheDomainForm)
{
    // Twenty characters fill a 40-byte field completely, leaving no room for a terminator: the
    // name takes bytes 4 to 43 and the password starts at 44.
    const std::u16string name = u"abcdefghijklmnopqrst";
    const std::u16string password = u"ABCDEFGHIJKLMNOPQRST";
    const auto plain = CServerConnectionHandler::BuildLoginRequest({name, password, false}, 4000, 0x1122334455667788);
    ASSERT_EQ(plain.size(), 108u);
    EXPECT_EQ(plain[0], 0);
    EXPECT_EQ(std::memcmp(plain.data() + 4, name.data(), 40), 0);
    EXPECT_EQ(std::memcmp(plain.data() + 44, password.data(), 40), 0);
    // The time is stored lowest byte first, so byte 84 holds 0x88 and byte 91 holds 0x11.
    EXPECT_EQ(plain[84], 0x88);
    EXPECT_EQ(plain[91], 0x11);

    // The same password under two different numbers must give different bytes, and each is
    // deciphered with the number it was built with.
    const auto first = CServerConnectionHandler::BuildLoginRequest({u"jdoe", u"jdoe", true}, 40001, 0);
    const auto second = CServerConnectionHandler::BuildLoginRequest({u"jdoe", u"jdoe", true}, 40002, 0);
    EXPECT_NE(std::memcmp(first.data() + 44, second.data() + 44, 40), 0);
    EXPECT_EQ(DecryptDomainLoginField(first.data() + 44, 40001), u"jdoe");
    EXPECT_EQ(DecryptDomainLoginField(second.data() + 44, 40002), u"jdoe");
}
