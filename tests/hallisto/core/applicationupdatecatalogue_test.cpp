/*
 * Tests a reader of an update catalogue: a text file of sections and keys that decides which
 * client version is offered which files. The fixture points one catalogue object at a temporary
 * folder; a test writes component files, then the catalogue text, then reads it, and looks at the
 * parsed entries or asks whether a given application and version gets an update. Component files
 * have to be on disk before the read, since an entry that names a missing one is turned off by it.
 * A fake clock drives the check that notices an edited catalogue.
 */
#include "hallisto/core/applicationupdatecatalogue.h"

#include "common/applicationids.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/programfile.h"
#include "support/tempdir.h"
#include "support/verbosedebugfilter.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// In hex digits, 5, 6 and 1 are the version parts and 0D is build 13. The low byte, 62 here, takes
// no part when a client's age is compared.
constexpr uint32_t kUpdate5_6_1_13 = 0x56100D62;

// A primary's program folder with a catalogue and its component files.
class CatalogueFixture : public ::testing::Test {
protected:
    // The location is set once per test; files are then rewritten underneath it, and Read picks up
    // what lies there at that moment.
    CatalogueFixture() { m_catalogue.SetLocation(m_dir.Path(), CataloguePath()); }

    std::string CataloguePath() const { return m_dir.File("ApplicationUpdate.txt"); }

    /** Writes the catalogue from lines, with CR LF line ends. */
    void WriteCatalogue(std::initializer_list<std::string> lines)
    {
        std::string text;
        for (const auto& line : lines)
            text += line + "\r\n";
        WriteWholeFile(CataloguePath(), text);
    }

    void WriteComponent(const std::string& directory, const std::string& name, const std::string& bytes)
    {
        // An existing folder is no error for create_directories, so several components can go into
        // one directory by repeated calls.
        std::filesystem::create_directories(m_dir.File(directory));
        WriteWholeFile(m_dir.File(directory + "/" + name), bytes);
    }

    /** The catalogue read anew; false when the read failed. */
    bool Read() { return m_catalogue.ReadUpdateCatalogue() == 0; }

    // Declared before the catalogue, so the folder exists first and is still there when the
    // catalogue object is destroyed.
    TempDir m_dir;
    CApplicationUpdateCatalogue m_catalogue;
};

// Differing spellings must parse alike: versions with and without 0x, ranges with and without
// spaces, a comma or only a space before a file's flag. An unknown key is skipped and an unknown
// section adds no entry. Other.exe is never written to disk, so if its line were credited to the
// section before, the device entry would turn invalid.
TEST_F(CatalogueFixture, ReadsSectionsTheirKeysAndBrands)
{
    WriteComponent("Pemberly Update", "Pemberly.exe", std::string(1000, 'p'));
    WriteComponent("Pemberly Update", "Readme.txt", "read me");
    WriteComponent("Interface", "Interface.bin", "fw");
    WriteCatalogue({
        "; Updates offered by this server",
        "[PEMBERLY]",
        "ENABLE = YES",
        "DESCRIPTION = \"Administration console, with a description longer than forty-nine characters\"",
        "DIRECTORY = \"Pemberly Update\"",
        "PROMPT = ON",
        "MANDATORY = no",
        "VERSION = 0x50000000 - 0x5FFFFF00",
        "BUILD_VERSION = 56100D62",
        "FILE = \"Pemberly.exe\", 2",
        "FILE = \"Readme.txt\" 0",
        "UNKNOWN_KEY = 1",
        "[DEVICE_INTERFACE]",
        "BRAND = TOLVANIC",
        "ENABLE = NO",
        "DESCRIPTION = \"Four-wire interface\"",
        "DIRECTORY = \"Interface\"",
        "MANDATORY = 1",
        "CLIENT_VERSION = 20000000-2FFFFFFF",
        "FILE = \"Interface.bin\", 257",
        "[SOMETHING_ELSE]",
        "ENABLE = YES",
        "FILE = \"Other.exe\", 0",
        "[EOF]",
    });
    ASSERT_TRUE(Read());
    const auto entries = m_catalogue.GetEntries();
    ASSERT_EQ(entries.size(), 2u);

    const auto& console = entries[0];
    EXPECT_TRUE(console.valid);
    EXPECT_TRUE(console.enabled);
    EXPECT_EQ(console.applicationId, APP_ID_ADMIN_CONSOLE);
    // The description is cut at 49 characters, which here falls right after a whole word.
    EXPECT_EQ(console.description, "Administration console, with a description longer");
    EXPECT_EQ(console.directory, "Pemberly Update");
    EXPECT_TRUE(console.prompt);
    EXPECT_FALSE(console.mandatory);
    EXPECT_EQ(console.firstVersion, 0x50000000u);
    EXPECT_EQ(console.lastVersion, 0x5FFFFF00u);
    EXPECT_EQ(console.updateVersion, kUpdate5_6_1_13);
    ASSERT_EQ(console.components.size(), 2u);
    EXPECT_EQ(console.components[0].fileName, "Pemberly.exe");
    EXPECT_EQ(console.components[0].flag, 2);
    EXPECT_EQ(console.components[1].fileName, "Readme.txt");
    EXPECT_EQ(console.components[1].flag, 0);
    EXPECT_EQ(m_catalogue.GetComponentFileSize(0, 0), 1000u);
    // Index 2 is one past the entry's two components and yields a size of 0.
    EXPECT_EQ(m_catalogue.GetComponentFileSize(0, 2), 0u);

    const auto& device = entries[1];
    EXPECT_EQ(device.applicationId, APP_ID_DEVICE_INTERFACE_TOLVANIC);
    EXPECT_TRUE(device.valid);
    EXPECT_FALSE(device.enabled);
    EXPECT_TRUE(device.mandatory);
    EXPECT_FALSE(device.prompt);
    // CLIENT_VERSION sets the same pair of limits as VERSION does in the first section.
    EXPECT_EQ(device.firstVersion, 0x20000000u);
    EXPECT_EQ(device.lastVersion, 0x2FFFFFFFu);
    EXPECT_EQ(device.updateVersion, 0u);
    // 257 is 0x101, so 1 is what remains of it.
    EXPECT_EQ(device.components.at(0).flag, 1) << "the flag is the number's low byte";
}

TEST_F(CatalogueFixture, TheBrandDecidesWhichApplicationGetsTheFiles)
{
    WriteComponent("Interface", "Interface.bin", "firmware");
    WriteCatalogue({"[DEVICE_INTERFACE]", "BRAND = TOLVANIC", "ENABLE = YES", "DIRECTORY = \"Interface\"",
                    "BUILD_VERSION = 0x30000062", "FILE = \"Interface.bin\", 0"});
    ASSERT_TRUE(Read());
    ApplicationUpdate update;
    // The client's 0x20000062 is older than the offered 0x30000062, so it qualifies. The result
    // lists full paths and sizes; the component's text has eight characters, hence the 8 below.
    ASSERT_TRUE(m_catalogue.FindUpdate(APP_ID_DEVICE_INTERFACE_TOLVANIC, 0x20000062, true, update));
    ASSERT_EQ(update.components.size(), 1u);
    EXPECT_EQ(update.components[0].size, 8u);
    EXPECT_EQ(update.components[0].path, m_dir.File("Interface/Interface.bin"));
    EXPECT_TRUE(m_catalogue.IsUpdateAvailable(APP_ID_DEVICE_INTERFACE_TOLVANIC, 0x20000062));
    // The brand moves the section to another id altogether, so the unbranded id finds nothing.
    EXPECT_FALSE(m_catalogue.FindUpdate(APP_ID_DEVICE_INTERFACE, 0x20000062, true, update));
    EXPECT_FALSE(m_catalogue.IsUpdateAvailable(APP_ID_DEVICE_INTERFACE, 0x20000062));
}

// One bad file drops the whole entry, even when the others are in place: the first section has
// Pemberly.exe but not Missing.dll. A file of zero length counts as not found too. Such entries
// stay in the table with both flags off, which overrules ENABLE = YES.
TEST_F(CatalogueFixture, AnEntryWithAMissingFileIsDisabledAndOffersNothing)
{
    VerboseDebugFilter verbose;
    DebugCapture capture;
    WriteComponent("Console", "Pemberly.exe", "exe");
    WriteComponent("Console", "Empty.dll", "");
    WriteCatalogue({"[PEMBERLY]", "ENABLE = YES", "DESCRIPTION = \"Console\"", "DIRECTORY = \"Console\"",
                    "BUILD_VERSION = 56100D62", "FILE = \"Pemberly.exe\", 2", "FILE = \"Missing.dll\", 0",
                    "[CONTROL_PANEL_FOR_JAVA]", "ENABLE = YES", "DESCRIPTION = \"Java panel\"",
                    "DIRECTORY = \"Console\"", "BUILD_VERSION = 56100D62", "FILE = \"Empty.dll\", 0"});
    ASSERT_TRUE(Read());
    for (const auto& entry : m_catalogue.GetEntries()) {
        EXPECT_FALSE(entry.valid);
        EXPECT_FALSE(entry.enabled);
    }
    EXPECT_EQ(capture.Count("Component \"Missing.dll\" not found ... invalidating update for \"Console\""), 1u);
    EXPECT_EQ(capture.Count("Component \"Empty.dll\" not found ... invalidating update for \"Java panel\""), 1u);
    // The section has no VERSION line, so the range printed here is the default one.
    EXPECT_EQ(capture.Count("[Updater] Console - v0x56100d62 ... Valid: No, Enabled: No, Version Range: 0x00000000-0xffffff00"),
              1u);
    // Invalid entries are counted as well, so this total does not tell how many updates can be
    // offered.
    EXPECT_EQ(capture.Count("Successfully parsed application update file: \"" + CataloguePath() + "\" ...  # of applications: 2"),
              1u);
    ApplicationUpdate update;
    // This client is older than 56100D62 and inside the default range, which leaves the missing
    // file as the reason for the refusal.
    EXPECT_FALSE(m_catalogue.FindUpdate(APP_ID_ADMIN_CONSOLE, 0x50000062, false, update));
    EXPECT_FALSE(m_catalogue.IsUpdateAvailable(APP_ID_ADMIN_CONSOLE, 0x50000062));
}

// MANDATORY = YES lifts the need to be older but not the limits of the range. Client 0x56100D00 is
// numerically below 0x56100D62 and still gets nothing, because the two differ only in the low
// byte, which the age comparison leaves out.
TEST_F(CatalogueFixture, UpdatesGoToVersionsInRangeThatAreOlderUnlessMandatory)
{
    WriteComponent("Console", "Pemberly.exe", "exe");
    const struct {
        const char* mandatory;
        uint32_t client;
        bool offered;
    } cases[] = {
        {"NO", 0x56100C62, true},        // older build
        {"NO", 0x56000D62, true},        // older sub
        {"NO", 0x55F00D62, true},        // older minor
        {"NO", 0x56100D62, false},       // the same version
        {"NO", 0x56100D00, false},       // the same version on another platform and release type
        {"YES", 0x56100D62, true},       // the same version, mandatory
        {"NO", 0x57000062, false},       // newer
        {"YES", 0x4FFFFF00, false},      // below the range
        {"YES", 0x60000000, false},      // above the range
    };
    // Whether an update is mandatory comes from the file, so the catalogue is written and read
    // anew for each case; the client version is only part of the query.
    for (const auto& c : cases) {
        WriteCatalogue({"[PEMBERLY]", "ENABLE = YES", "DIRECTORY = \"Console\"", "VERSION = 50000000-5FFFFFFF",
                        std::string("MANDATORY = ") + c.mandatory, "BUILD_VERSION = 56100D62",
                        "FILE = \"Pemberly.exe\", 2"});
        ASSERT_TRUE(Read());
        EXPECT_EQ(m_catalogue.IsUpdateAvailable(APP_ID_ADMIN_CONSOLE, c.client), c.offered)
            << c.mandatory << ' ' << std::hex << c.client;
    }
}

TEST_F(CatalogueFixture, FrozenDeviceInterfaceVersionsAreNeverUpdated)
{
    WriteComponent("Interface", "Interface.bin", "firmware");
    WriteCatalogue({"[DEVICE_INTERFACE]", "BRAND = TOLVANIC", "ENABLE = YES", "MANDATORY = YES",
                    "DIRECTORY = \"Interface\"", "BUILD_VERSION = 0x30000062", "FILE = \"Interface.bin\", 0"});
    ASSERT_TRUE(Read());
    // MANDATORY = YES and the default range take age and limits out of play, so a refusal comes
    // from the frozen span alone. Its ends, 0x2101F421 and 0x2101FD21, are refused and their
    // direct neighbours are offered the update. The low byte counts here, unlike in the age
    // comparison: F420 and F421 differ in nothing else.
    EXPECT_TRUE(m_catalogue.IsUpdateAvailable(APP_ID_DEVICE_INTERFACE_TOLVANIC, 0x2101F420));
    EXPECT_FALSE(m_catalogue.IsUpdateAvailable(APP_ID_DEVICE_INTERFACE_TOLVANIC, 0x2101F421));
    EXPECT_FALSE(m_catalogue.IsUpdateAvailable(APP_ID_DEVICE_INTERFACE_TOLVANIC, 0x2101FD21));
    EXPECT_TRUE(m_catalogue.IsUpdateAvailable(APP_ID_DEVICE_INTERFACE_TOLVANIC, 0x2101FD22));
}

TEST_F(CatalogueFixture, WithoutABuildVersionTheFirstFilesVersionResourceCounts)
{
    // The two numbers hold four 16-bit parts, 5, 6, 1 and 13, which come back packed as
    // 0x56100DF0.
    WriteComponent("Console", "Pemberly.exe", MakeProgramFile(0x00050006, 0x0001000D, 0));
    WriteComponent("Console", "Notes.txt", "no resource");
    WriteCatalogue({"[PEMBERLY]", "ENABLE = YES", "DIRECTORY = \"Console\"", "FILE = \"Pemberly.exe\", 2",
                    "[CONTROL_PANEL_FOR_JAVA]", "ENABLE = YES", "DIRECTORY = \"Console\"", "FILE = \"Notes.txt\", 0"});
    ASSERT_TRUE(Read());
    uint32_t version = 0;
    ASSERT_TRUE(m_catalogue.GetApplicationVersion(APP_ID_ADMIN_CONSOLE, version));
    EXPECT_EQ(version, 0x56100DF0u) << "5.6.1 build 13 without a platform";
    EXPECT_TRUE(m_catalogue.IsUpdateAvailable(APP_ID_ADMIN_CONSOLE, 0x56000062));
    // A text file gives no version, and without one even a client as old as 0x10000062 is offered
    // nothing. The panel asked for last has no section at all and gets the same answer.
    EXPECT_FALSE(m_catalogue.GetApplicationVersion(APP_ID_CONTROL_PANEL_FOR_JAVA, version));
    EXPECT_FALSE(m_catalogue.IsUpdateAvailable(APP_ID_CONTROL_PANEL_FOR_JAVA, 0x10000062));
    EXPECT_FALSE(m_catalogue.GetApplicationVersion(APP_ID_CONTROL_PANEL_FOR_WINDOWS, version));
}

TEST_F(CatalogueFixture, OnlyTheFirst10000BytesAreRead)
{
    WriteComponent("Console", "Pemberly.exe", "exe");
    std::string text = "[PEMBERLY]\r\nENABLE = YES\r\nDIRECTORY = \"Console\"\r\nFILE = \"Pemberly.exe\", 2\r\n";
    // The four lines above come to 75 bytes and each padding line adds 11, so the loop stops at
    // 9997 and the limit falls three characters into the next line. Changing the text before the
    // loop moves that point.
    while (text.size() < 9990)
        text += "; padding\r\n";
    // The limit falls inside this line, which is dropped whole; the next is beyond it.
    text += "DESCRIPTION = \"Cut here\"\r\nPROMPT = YES\r\n";
    WriteWholeFile(CataloguePath(), text);
    ASSERT_TRUE(Read());
    const auto entries = m_catalogue.GetEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].enabled);
    EXPECT_EQ(entries[0].description, "");
    EXPECT_FALSE(entries[0].prompt);
    EXPECT_EQ(entries[0].components.size(), 1u);
}

TEST_F(CatalogueFixture, TheTableHoldsTenEntriesOfTenFiles)
{
    std::initializer_list<std::string> section = {"[PEMBERLY]", "DIRECTORY = \"Console\""};
    std::string text;
    // Twelve sections described as 0 to 11 go in; the first ten fill the table, so the last one
    // kept is 9.
    for (int i = 0; i < 12; ++i) {
        for (const auto& line : section)
            text += line + "\r\n";
        text += "DESCRIPTION = \"" + std::to_string(i) + "\"\r\n";
    }
    for (int i = 0; i < 12; ++i) {
        WriteComponent("Console", "f" + std::to_string(i), "x");
        text += "FILE = \"f" + std::to_string(i) + "\", 0\r\n";
    }
    WriteWholeFile(CataloguePath(), text);
    ASSERT_TRUE(Read());
    const auto entries = m_catalogue.GetEntries();
    ASSERT_EQ(entries.size(), CApplicationUpdateCatalogue::kMaxEntries);
    EXPECT_EQ(entries.back().description, "9");
    EXPECT_EQ(entries.back().components.size(), 0u) << "the files belonged to an ignored section";
    EXPECT_EQ(entries.front().components.size(), 0u);

    text = "[PEMBERLY]\r\nDIRECTORY = \"Console\"\r\n";
    // All twelve files exist on disk by now, so it is the limit and not a missing file that ends
    // the list.
    for (int i = 0; i < 12; ++i)
        text += "FILE = \"f" + std::to_string(i) + "\", 0\r\n";
    WriteWholeFile(CataloguePath(), text);
    ASSERT_TRUE(Read());
    ASSERT_EQ(m_catalogue.GetEntries().size(), 1u);
    EXPECT_EQ(m_catalogue.GetEntries()[0].components.size(), CApplicationUpdateCatalogue::kMaxComponents);
}

TEST_F(CatalogueFixture, ANewReadStartsFromEmptyEntries)
{
    WriteCatalogue({"[PEMBERLY]", "DESCRIPTION = \"Console\"", "DIRECTORY = \"Console\"", "PROMPT = YES"});
    ASSERT_TRUE(Read());
    // The second file is a bare section header, so a value found afterwards could only be left
    // over from the first read.
    WriteCatalogue({"[PEMBERLY]"});
    ASSERT_TRUE(Read());
    const auto entries = m_catalogue.GetEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].description, "");
    EXPECT_EQ(entries[0].directory, "") << "an earlier read's folder would serve the wrong files";
    EXPECT_FALSE(entries[0].prompt);
}

TEST_F(CatalogueFixture, AMissingCatalogueOffersNothing)
{
    DebugCapture capture;
    EXPECT_NE(m_catalogue.ReadUpdateCatalogue(), 0);
    EXPECT_TRUE(m_catalogue.GetEntries().empty());
    EXPECT_EQ(capture.Count("Failed to Open Applicaiton Update File: \"" + CataloguePath() + "\""), 1u);

    CApplicationUpdateCatalogue secondary;
    secondary.SetLocation("", "");
    // A zero result does not promise entries: this read succeeds and the table stays empty.
    EXPECT_EQ(secondary.ReadUpdateCatalogue(), 0);
    EXPECT_FALSE(secondary.CheckForChange());
    EXPECT_TRUE(secondary.GetEntries().empty());
}

TEST_F(CatalogueFixture, AnEditedCatalogueIsReadAgainWithinFiveSeconds)
{
    FakeClock clock;
    WriteCatalogue({"[PEMBERLY]", "DESCRIPTION = \"First\""});
    ASSERT_TRUE(Read());
    EXPECT_FALSE(m_catalogue.CheckForChange()) << "the first check only records the time";

    WriteCatalogue({"[PEMBERLY]", "DESCRIPTION = \"Second\""});
    const auto path = CataloguePath();
    // Two writes in quick succession can get the same file time, so the time is pushed ahead to
    // make the edit visible.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));
    // One millisecond short of the interval nothing is looked at. That early call must not restart
    // the interval either, or the single millisecond added next would not make the check due.
    clock.Advance(CApplicationUpdateCatalogue::kChangeCheckIntervalMs - 1);
    EXPECT_FALSE(m_catalogue.CheckForChange());
    clock.Advance(1);
    // The check reads the changed file itself; no separate Read is needed before the new text
    // shows.
    EXPECT_TRUE(m_catalogue.CheckForChange());
    EXPECT_EQ(m_catalogue.GetEntries().at(0).description, "Second");

    clock.Advance(CApplicationUpdateCatalogue::kChangeCheckIntervalMs);
    EXPECT_FALSE(m_catalogue.CheckForChange()) << "unchanged";
}

} // namespace
