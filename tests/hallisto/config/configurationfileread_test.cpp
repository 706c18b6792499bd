// Reading "SystemConfiguration.txt" through the configuration object: files of versions 1, 3 and 4
// converted and written anew as version 5 with the file read kept in the archive, newer and empty
// files, files that cannot be opened, and autosave around the read.

#include "hallisto/config/configurationdatafile.h"
#include "platform/filesystem.h"
#include "readerfiles.h"
#include "support/configurationfixture.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"
#include "testconfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

/** The files of a folder whose names begin with a prefix. */
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix)
{
    // The listing takes an error code, so a folder that cannot be opened gives an empty list
    // instead of an exception. The order is whatever the file system yields, and callers check the
    // size before they index the result.
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            files.push_back(entry.path().string());
    return files;
}

/** A program folder with a configuration file and an archive folder. */
struct ProgramFolder {
    // Declared first because members are initialised in the order of declaration, and path and
    // archive are built from it.
    TempDir dir;
    std::string path = dir.File(kConfigurationFileName);
    std::string archive = dir.File(kConfigurationArchiveFolderName);

    // Created up front, so a test that finds no archive copies has looked into an empty folder,
    // not a missing one.
    ProgramFolder() { fs::create_directory(archive); }

    // Each call gives a fresh object that knows the two paths and has read nothing yet. Tests make
    // several on one folder to see what a later start would find in the file.
    std::unique_ptr<CConfigurationDataFile> MakeFile() const
    {
        auto file = std::make_unique<CConfigurationDataFile>();
        file->SetConfigurationFilePath(path);
        file->SetArchiveFolder(archive);
        return file;
    }
    /** The file object copying through the file system, with or without the archive folder. */
    std::unique_ptr<CConfigurationDataFile> MakeFile(IFileSystem& files, bool archiveFolder) const
    {
        auto file = MakeFile();
        // Only the address is handed over. The tests declare the file system before the file
        // object, so it is destroyed after it.
        file->SetFileSystem(&files);
        if (!archiveFolder)
            file->SetArchiveFolder("");
        return file;
    }
    // Copies kept beside the configuration file are not counted here. Tests look for those in the
    // program folder, with a prefix such as "SystemConfiguration_version6_".
    std::vector<std::string> ArchiveCopies() const { return FilesStartingWith(archive, "SystemConfiguration_"); }
    std::vector<std::string> Lines() const
    {
        // The file is read from disk at each call, so a result taken earlier stays as a record to
        // compare with.
        const std::string bytes = ReadWholeFile(path);
        return ImageLines(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
};

/** Reads a fixture of an older version as the program folder's file; expects it converted and archived. */
std::unique_ptr<CConfigurationDataFile> ReadOlderFixture(const ProgramFolder& folder, const char* fixture)
{
    const std::string original = ReadWholeFile(TestDataPath(std::string("hallisto/config/fixtures/") + fixture));
    // The checks in this function are EXPECT ones, since the ASSERT macros return without a value
    // and do not compile in a function that returns a pointer. Whatever indexes a vector is
    // therefore guarded by an if as well.
    EXPECT_FALSE(original.empty()) << fixture;
    WriteWholeFile(folder.path, original);
    auto file = folder.MakeFile();
    // Read does the whole conversion: on return the object holds the values, the path holds a
    // version 5 file and the archive holds the bytes written above. The checks below go through
    // these in turn.
    EXPECT_EQ(file->Read(), 0) << fixture;
    EXPECT_EQ(file->GetFileVersion(), 5) << fixture;
    EXPECT_TRUE(file->IsAutosave()) << fixture;

    const std::vector<std::string> lines = folder.Lines();
    EXPECT_GE(lines.size(), 3u) << fixture;
    if (lines.size() >= 3) {
        EXPECT_EQ(lines[0], "[FILE_INFORMATION]");
        EXPECT_EQ(lines[2], KeyLine("FILE_VERSION", "5"));
    }
    const std::vector<std::string> copies = folder.ArchiveCopies();
    EXPECT_EQ(copies.size(), 1u) << fixture;
    if (copies.size() == 1) {
        // Compared as raw bytes, since the copy has to be the old file unchanged and not a
        // converted one. Comparing inside EXPECT_TRUE keeps a failure from printing both files.
        EXPECT_TRUE(ReadWholeFile(copies[0]) == original) << fixture;
    }

    // The file written reads back into the same file.
    auto again = folder.MakeFile();
    again->SetArchiveFolder("");
    EXPECT_EQ(again->Read(), 0);
    EXPECT_EQ(again->Write(), 0);
    // The lines were taken before this second round, so equality after a Read and a Write shows
    // that the version 5 text is stable when it goes through another object.
    EXPECT_EQ(folder.Lines(), lines) << fixture;
    // The object that did the conversion is returned, so callers test values read from the old
    // format and not from the rewritten file.
    return file;
}

// Gives the label IDs in selector position order. Index -1 addresses the template, as it does for
// GetAudioSettingsBlock; 0 and above are clients.
std::vector<int> SelectorLabels(const CConfigurationData& config, int index)
{
    std::vector<int> labels;
    for (int position = 0; position < config.GetSelectorCount(index); ++position)
        labels.push_back(config.GetSelectorLabel(index, position));
    return labels;
}

std::u16string SelectorName(const CConfigurationData& config, int labelId, bool listenOnly = false)
{
    const LabelInfo* label = config.GetLabelInfo(labelId);
    if (!label)
        return u"<none>";
    return listenOnly ? label->selectorNameListenOnly.Get() : label->selectorName.Get();
}

TEST(ConfigurationFileReadTest, VersionOneGivesTheDefaultAdministrator)
{
    ProgramFolder folder;
    auto file = ReadOlderFixture(folder, "version1.txt");
    const LoginCredentials& administrator = *file->GetCredentials(-1);
    EXPECT_EQ(administrator.loginName.Get(), u"sysadmin");
    EXPECT_EQ(administrator.loginPassword.Get(), u"lemontux");
    EXPECT_STREQ(file->GetPrimaryServerIpAddressText(), "10.200.0.9");
    // An address is a system type, a system index, a category and an index within that category.
    // Type 0 with index 0 is this system itself, so the first client is label 10000 and the second
    // 10001.
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, 0), 10000);
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, 1), 10001);
    EXPECT_EQ(file->GetClientLoginName(0), u"alpha");
    // A panel without selectors of its own has the default list.
    EXPECT_EQ(SelectorLabels(*file, 0), (std::vector<int>{10000}));
    EXPECT_EQ(SelectorLabels(*file, 1), (std::vector<int>{10000, 10001}));
    EXPECT_EQ(file->GetLocalLabelCount(CATEGORY_CLIENT), 2);
    const std::vector<std::string> lines = folder.Lines();
    // Looks for the name in the rewritten file, so the default is shown to be stored and not only
    // held in memory. The position of the line is left open.
    EXPECT_NE(std::find(lines.begin(), lines.end(), KeyLine("SYSTEM_ADMINISTRATOR_LOGIN_NAME", "\"sysadmin\"")), lines.end());
}

TEST(ConfigurationFileReadTest, VersionThreeReadsItsSystemSectionTwice)
{
    ProgramFolder folder;
    auto file = ReadOlderFixture(folder, "version3.txt");
    EXPECT_EQ(file->GetCredentials(-1)->loginName.Get(), u"operator");
    EXPECT_EQ(file->GetCredentials(-1)->loginPassword.Get(), u"night shift");
    EXPECT_STREQ(file->GetPrimaryServerIpAddressText(), "10.200.0.3");
    EXPECT_EQ(Copy(file->GetSystemOptions().primaryServerDataPort), 1200);
    EXPECT_EQ(Copy(file->GetSystemOptions().primaryServerAudioPort), 1201);
    EXPECT_EQ(Copy(file->GetAudioSettingsBlock(-1)->audioCodec), 4);
    EXPECT_EQ(Copy(file->GetAudioSettingsBlock(-1)->framesPerPacket), 3);
    EXPECT_EQ(SelectorLabels(*file, -1), (std::vector<int>{10200}));

    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, 0), 10100);
    EXPECT_EQ(file->GetClientLoginName(0), u"booth");
    // Client 0 reports the same single selector as the template at index -1 above.
    EXPECT_EQ(SelectorLabels(*file, 0), (std::vector<int>{10200}));
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, 1), 10101);
    EXPECT_TRUE(file->IsDeviceInterfaceLabel(10101));
    EXPECT_EQ(SelectorName(*file, 10101, true), u"Gate L");
    EXPECT_EQ(Copy(file->GetAudioSettingsBlock(1)->outputLevelGainStep), 4);
    // Codec 4 is also what the template block at index -1 holds.
    EXPECT_EQ(Copy(file->GetAudioSettingsBlock(1)->audioCodec), 4);
    EXPECT_EQ(Copy(file->GetSelectorAssignmentsBlock(1)->selectorActivation), 1);
    // The activating label is stored as a label ID, here 10100 of client 0, not as a client index.
    EXPECT_EQ(Copy(file->GetSelectorAssignmentsBlock(1)->activationLabel), 10100);
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_PARTY_LINE, 0), 10200);
    EXPECT_EQ(SelectorName(*file, 10200), u"Intercom");
    EXPECT_EQ(file->GetLocalLabelCount(CATEGORY_CLIENT), 2);
    EXPECT_EQ(file->GetLocalLabelCount(CATEGORY_PARTY_LINE), 1);
}

TEST(ConfigurationFileReadTest, VersionFourTakesItsLabelsFromTheListSections)
{
    ProgramFolder folder;
    auto file = ReadOlderFixture(folder, "version4.txt");
    const SystemOptions& system = file->GetSystemOptions();
    EXPECT_EQ(file->GetCredentials(-1)->loginName.Get(), u"chief");
    EXPECT_EQ(Copy(system.audioMixSampleRate), 48000);
    EXPECT_STREQ(file->GetPrimaryServerIpAddressText(), "10.200.0.1");
    EXPECT_EQ(Copy(system.primaryServerDataPort), 1100);
    EXPECT_EQ(Copy(system.primaryServerAudioPort), 1101);
    EXPECT_EQ(Copy(system.primaryServerSipPort), 5070);
    ASSERT_NE(file->GetSystemInfo(SYSTEM_TYPE_KELVO, 3), nullptr);
    EXPECT_EQ(Copy(file->GetUserInterfaceSettings().topBorderBackgroundColor), 0xFF202020u);
    const AudioSettings& audioTemplate = *file->GetAudioSettingsBlock(-1);
    EXPECT_EQ(audioTemplate.audioCodec, 2);
    EXPECT_EQ(Copy(audioTemplate.encodeSampleRate), 16000);
    EXPECT_EQ(audioTemplate.framesPerPacket, 2);
    EXPECT_EQ(SelectorLabels(*file, -1), (std::vector<int>{10020, 10030}));

    // Clients in list order; a list line without a label section is no client.
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, 0), 10010);
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, 1), 10011);
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, 2), 10012);
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, 3), -1);
    EXPECT_EQ(file->GetLocalLabelCount(CATEGORY_CLIENT), 3);

    EXPECT_TRUE(file->IsControlPanelLabel(10010));
    EXPECT_EQ(file->GetClientLoginName(0), u"desk");
    EXPECT_EQ(file->GetCredentials(0)->loginPassword.Get(), u"");
    EXPECT_EQ(Copy(file->GetAudioSettingsBlock(0)->inputLevelGainStep), 2);
    EXPECT_EQ(Copy(file->GetAudioSettingsBlock(0)->audioCodec), 2);
    EXPECT_EQ(SelectorLabels(*file, 0), (std::vector<int>{10011, 10020}));
    // The bits are client indexes, not label IDs: bit 2 is the client 10012 found at index 2
    // above.
    EXPECT_TRUE(file->GetForcedListens(0)->Test(2));

    EXPECT_TRUE(file->IsSipDeviceLabel(10011));
    EXPECT_EQ(file->GetCredentials(1)->loginPassword.Get(), u"1234");
    EXPECT_EQ(SelectorName(*file, 10011, true), u"Phone L");
    const SipClientOptions& sip = file->GetClientOptionsBlock(1)->sip;
    EXPECT_EQ(sip.targetUserName.View(), "1234");
    EXPECT_EQ(sip.targetPrimaryHost.View(), "pbx.example.org");
    // A SIP device starts from the SIP template, not from the panel template's bytes.
    EXPECT_EQ(Copy(sip.registrationExpirationTime), 300);
    // The link to the four-wire is a label ID again, and 10012 is the client at index 2.
    EXPECT_EQ(Copy(file->GetLabelInfo(10011)->associatedFourWire), 10012);
    // The template's selectors 10020 and 10030 do not reach the SIP device; its list stays empty.
    EXPECT_EQ(SelectorLabels(*file, 1), (std::vector<int>{}));
    EXPECT_EQ(file->GetLabelInfo(10012)->labelType, 52);

    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_PARTY_LINE, 0), 10020);
    EXPECT_EQ(SelectorName(*file, 10020), u"Operations");
    EXPECT_EQ(file->LabelIdFromAddress(0, 0, CATEGORY_FIXED_GROUP, 0), 10030);
    const CBitSet& members = *file->GetFixedGroupMembership(0);
    EXPECT_TRUE(members.Test(0));
    EXPECT_TRUE(members.Test(2));
    EXPECT_FALSE(members.Test(1));
    // Clients of this system have category 0 as well. The system type and index in the address
    // keep port 17 of Kelvo system 3 apart from them.
    EXPECT_EQ(file->LabelIdFromAddress(SYSTEM_TYPE_KELVO, 3, 0, 17), 10040);
    EXPECT_EQ(SelectorName(*file, 10040), u"MX17");
}

TEST(ConfigurationFileReadTest, ListSectionsOfTheCurrentVersionAreLabelSections)
{
    auto config = MakeConfiguration();
    ReadFileText(*config, Lines({"[FILE_INFORMATION]", "FILE_VERSION = 5", "[ClientList]", "Desk \"desk\" \" \" \"Desk\" \" \" CONTROL_PANEL",
                                 "[Desk]", "LABEL_ID = 10010", "[EOF]"}));
    // The section [ClientList] has no identity keys, so in version 5 it makes no label, and its
    // "Desk" line is not taken as a client with the login name "desk".
    EXPECT_EQ(config->GetLocalLabelCount(CATEGORY_CLIENT), 0);
    EXPECT_EQ(config->GetClientLoginName(0), u"");
}

TEST(ConfigurationFileReadTest, CurrentVersionIsNotWrittenAgain)
{
    ProgramFolder folder;
    auto original = folder.MakeFile();
    PopulateConfiguration(*original);
    ASSERT_EQ(original->Write(), 0);
    const std::string written = ReadWholeFile(folder.path);

    // A second object does the reading, so the version and the flags checked below come from Read
    // and not from the Write before it.
    auto file = folder.MakeFile();
    EXPECT_EQ(file->Read(), 0);
    EXPECT_EQ(file->GetFileVersion(), 5);
    EXPECT_TRUE(ReadWholeFile(folder.path) == written);
    EXPECT_TRUE(folder.ArchiveCopies().empty());
    // Reading a current file makes no archive copy at once but leaves one pending, which is why
    // the archive is still empty here.
    EXPECT_TRUE(file->IsArchivePending());
    EXPECT_TRUE(file->IsAutosave());
}

/** Bytes this process has had from read calls of every thread, as the kernel counts them. */
uint64_t BytesReadByProcess()
{
    // The line looks like "rchar: 1234"; the label takes 7 characters and stoull stops at the line
    // end. The counter covers what read calls returned, whether it came from disk or from cache.
    // Without the line the result is 0, and the lower bound in the test below then fails instead
    // of passing unnoticed.
    const std::string io = ReadWholeFile("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST(ConfigurationFileReadTest, AReadUnderTheExchangeLockReadsNoPictureOrSoundAndTheRefreshAfterItSumsThem)
{
    // A standby that takes over reads its file under the exchange lock: a picture or sound it names,
    // however large, is read only once the lock is let go.
    ProgramFolder folder;
    const std::string graphics = folder.dir.File("Graphics Files");
    const std::string sounds = folder.dir.File("Sound Files");
    fs::create_directories(graphics);
    fs::create_directories(sounds);
    // 64 MiB, sparse but for its last byte.
    WriteWholeFile(graphics + "/logo.png", "");
    // One byte short of 64 MiB, because the append on the next line adds the last one. The zeros
    // before it add nothing to the sum, so the checksum expected for the logo is 7.
    fs::resize_file(graphics + "/logo.png", (64 << 20) - 1);
    std::ofstream(graphics + "/logo.png", std::ios::app) << '\x07';
    // The bytes are all 1, so they add up to 8 MiB + 3 = 0x800003, whose low 16 bits are the 3
    // expected below.
    WriteWholeFile(sounds + "/ClientConnect.wav", std::string((8 << 20) + 3, '\x01'));
    auto original = folder.MakeFile();
    original->SetUserInterfaceFileName(2, u"logo.png", 0);
    ASSERT_EQ(original->Write(), 0);

    // Not built by MakeFile, since the sounds folder goes in through the constructor.
    auto file = std::make_unique<CConfigurationDataFile>(sounds);
    file->SetConfigurationFilePath(folder.path);
    file->SetGraphicsFolder(graphics);
    // Taken after the files are made and written, so only what the new object reads is counted.
    // Both bounds below are measured from here.
    const uint64_t before = BytesReadByProcess();
    {
        // The inner block ends the lock before the sums are refreshed. The guard also lets it go
        // when the ASSERT leaves the test early.
        std::lock_guard lock(file->GetExchangeLock());
        ASSERT_TRUE(file->ReadOrCreate());
    }
    // The bound of 4 MiB is below the size of the smaller file, 8 MiB, so reading either of them
    // in full would break it.
    EXPECT_LT(BytesReadByProcess() - before, uint64_t(4 << 20));
    EXPECT_EQ(file->GetUserInterfaceSettings().logoFileName.Get(), u"logo.png");

    file->RefreshDataFileSums(graphics);
    // 72 MiB is the logo's 64 plus the sound's 8, so both files have to be read to their ends.
    EXPECT_GE(BytesReadByProcess() - before, uint64_t(72 << 20));
    EXPECT_EQ(file->GetUserInterfaceSettings().logoChecksum, 7);
    EXPECT_EQ(Copy(file->GetSystemOptions().clientConnectSoundChecksum), 3);
}

TEST(ConfigurationFileReadTest, FileThatCannotBeOpenedLeavesAutosaveOn)
{
    DebugCapture capture;
    ProgramFolder folder;
    auto file = folder.MakeFile();
    // The HRESULT for a file that is not found.
    EXPECT_EQ(file->Read(), HRESULT(0x80070002));
    EXPECT_TRUE(file->IsAutosave());
    EXPECT_FALSE(file->IsArchivePending());
    EXPECT_EQ(file->GetFileVersion(), 0);
    // A save after the failed read is armed as usual.
    file->SetPrimaryServerIpAddress(0x0100C80A);
    // Changing a setting is what arms the save, and only while autosave is on; the test with a
    // version 7 file below shows the opposite case.
    EXPECT_TRUE(file->IsSavePending());

    // ReadOrCreate on the same missing path succeeds where Read failed, because it writes a new
    // file.
    EXPECT_TRUE(folder.MakeFile()->ReadOrCreate());
    EXPECT_EQ(folder.Lines().at(0), "[FILE_INFORMATION]");
    EXPECT_EQ(capture.Count("ERROR: Unable to read or write Configuration File"), 0u);
}

TEST(ConfigurationFileReadTest, EmptyFileIsReplacedByTheDefaults)
{
    DebugCapture capture;
    ProgramFolder folder;
    WriteWholeFile(folder.path, "");
    auto file = folder.MakeFile();
    EXPECT_EQ(file->Read(), 0);
    // An empty file counts as version 0 and takes the same way as an older one: archived, then
    // written as version 5.
    EXPECT_EQ(file->GetFileVersion(), 5);
    EXPECT_EQ(folder.Lines().at(2), KeyLine("FILE_VERSION", "5"));
    // ASSERT, because the next line indexes the list.
    ASSERT_EQ(folder.ArchiveCopies().size(), 1u);
    EXPECT_EQ(ReadWholeFile(folder.ArchiveCopies()[0]), "");
    EXPECT_EQ(capture.Count("Updated Configuration File \"" + folder.path + "\" from version 0 to 5"), 1u);
}

/** The process's file system, refusing copies whose name holds a text. */
class RefusingCopies : public CPosixFileSystem {
public:
    explicit RefusingCopies(std::string refused) : m_refused(std::move(refused)) {}
    int CopyToNewFile(const std::string& from, const std::string& to, unsigned mode) override
    {
        // The text is searched in the whole destination path, so the name of the archive folder
        // refuses whatever would be copied into it. An empty text would be found in every path and
        // refuse all copies. The result is an errno value, here that of a full disk.
        return to.find(m_refused) != std::string::npos ? ENOSPC : CPosixFileSystem::CopyToNewFile(from, to, mode);
    }

private:
    std::string m_refused;
};

TEST(ConfigurationFileReadTest, NewerVersionIsKeptBesideTheFileItReplaces)
{
    const std::string newer = Utf16File(Lines({"[FILE_INFORMATION]", KeyLine("FILE_VERSION", "6"), "[SYSTEM_SETTINGS]",
                                               KeyLine("AUDIO_MIX_SAMPLE_RATE_IN_HZ", "8000"), "[EOF]"}));
    struct Case {
        const char* what;
        bool archiveFolder;
        const char* refusedCopy;
    };
    const Case cases[] = {
        {"with an archive folder", true, nullptr},
        {"without an archive folder", false, nullptr},
        {"when the archive copy fails", true, kConfigurationArchiveFolderName},
    };
    for (const Case& c : cases) {
        ProgramFolder folder;
        WriteWholeFile(folder.path, newer);
        // The text "\x01" occurs in no path used here, so it refuses nothing.
        RefusingCopies files(c.refusedCopy ? c.refusedCopy : "\x01");
        auto file = folder.MakeFile(files, c.archiveFolder);
        EXPECT_EQ(file->Read(), 0) << c.what;
        // The newer file says 8000. Getting 32000 shows that its settings were not taken over,
        // although Read returns 0.
        EXPECT_EQ(Copy(file->GetSystemOptions().audioMixSampleRate), 32000) << c.what;
        EXPECT_EQ(file->GetFileVersion(), 5) << c.what;
        EXPECT_TRUE(file->IsAutosave()) << c.what;
        EXPECT_EQ(folder.Lines().at(2), KeyLine("FILE_VERSION", "5")) << c.what;
        // Searched in the program folder itself, not in the archive: the version 6 file is kept
        // there in all three cases, even when the archive is usable.
        const std::vector<std::string> kept = FilesStartingWith(folder.dir.Path(), "SystemConfiguration_version6_");
        ASSERT_EQ(kept.size(), 1u) << c.what;
        EXPECT_TRUE(ReadWholeFile(kept[0]) == newer) << c.what;
    }
}

TEST(ConfigurationFileReadTest, NewerVersionThatCannotBeKeptIsNeverReplaced)
{
    DebugCapture capture;
    ProgramFolder folder;
    const std::string newer = Utf16File(Lines({"[FILE_INFORMATION]", KeyLine("FILE_VERSION", "7"), "[EOF]"}));
    WriteWholeFile(folder.path, newer);
    // This text is part of the names of the copies in the archive and beside the file, so neither
    // can be made.
    RefusingCopies files("SystemConfiguration");
    auto file = folder.MakeFile();
    file->SetFileSystem(&files);
    EXPECT_EQ(file->Read(), 0);
    // The version stays at 7 instead of becoming 5, as the file on disk is still the one that was
    // read.
    EXPECT_EQ(file->GetFileVersion(), 7);
    EXPECT_TRUE(ReadWholeFile(folder.path) == newer);
    EXPECT_EQ(capture.Count("***ERROR*** Configuration file " + folder.path + " of version 7 could not be kept"), 1u);
    // No save can replace it while the server runs.
    EXPECT_FALSE(file->IsAutosave());
    // The address has its first octet in the lowest byte: 0x0A, 0xC8, 0x00, 0x01 is 10.200.0.1.
    // The change would arm a save if autosave were on.
    file->SetPrimaryServerIpAddress(0x0100C80A);
    EXPECT_FALSE(file->IsSavePending());
}

TEST(ConfigurationFileReadTest, LinesEndedByLfAloneAndUtf8WithoutAMarkAreReadAsWritten)
{
    // A current file as an editor on this system saves it: 8-bit UTF-8, no byte-order mark, LF.
    std::string text = Lines({"[FILE_INFORMATION]", KeyLine("FILE_VERSION", "5"), "[SYSTEM_SETTINGS]",
                              KeyLine("AUDIO_MIX_SAMPLE_RATE_IN_HZ", "8000"), "[_client.0_]", "LABEL_ID = 10000",
                              "LABEL_CATEGORY = KAMO_CLIENT", "LABEL_INDEX = 0", "LABEL_TYPE = PLQ_DESKTOP_PANEL",
                              "SELECTOR_NAME = \"Caf\xC3\xA9\"", "[EOF]"});
    // Lines ends its lines with CR LF; taking out each CR leaves LF alone.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    ProgramFolder folder;
    WriteWholeFile(folder.path, text);
    auto file = folder.MakeFile();
    EXPECT_EQ(file->Read(), 0);
    EXPECT_EQ(file->GetFileVersion(), 5);
    EXPECT_EQ(Copy(file->GetSystemOptions().audioMixSampleRate), 8000);
    ASSERT_NE(file->GetLabelInfo(10000), nullptr);
    // The two bytes C3 A9 are read as one character. A lone E9, which is not valid UTF-8, is read
    // as Latin-1 in the tests of the reader.
    EXPECT_EQ(file->GetLabelInfo(10000)->selectorName.Get(), u"Caf\u00e9");
    EXPECT_TRUE(ReadWholeFile(folder.path) == text) << "a file of the current version stays as it is";
}

TEST(ConfigurationFileReadTest, AFileWithoutVersionIsReplacedOnlyOnceACopyIsKept)
{
    // No [FILE_INFORMATION] section, so the version found is 0, as the name of the copy and the
    // message below show.
    const std::string unversioned = Lines({"[SYSTEM_SETTINGS]", KeyLine("AUDIO_MIX_SAMPLE_RATE_IN_HZ", "8000"), "[EOF]"});
    struct Case {
        const char* what;
        bool archiveFolder;
        const char* refusedCopy;   // copies whose name holds it fail
        bool replaced;
    };
    const Case cases[] = {
        {"without an archive folder", false, nullptr, true},
        {"when the archive copy fails", true, kConfigurationArchiveFolderName, true},
        {"when no copy can be kept", false, "SystemConfiguration_", false},
    };
    for (const Case& c : cases) {
        // Each case has a capture of its own, so a message from one case is not counted in the
        // next.
        DebugCapture capture;
        ProgramFolder folder;
        WriteWholeFile(folder.path, unversioned);
        RefusingCopies files(c.refusedCopy ? c.refusedCopy : "\x01");
        auto file = folder.MakeFile(files, c.archiveFolder);
        EXPECT_EQ(file->Read(), 0) << c.what;
        const std::vector<std::string> kept = FilesStartingWith(folder.dir.Path(), "SystemConfiguration_version0_");
        // The rule under test: the file is replaced once some copy exists, whether or not the
        // archive took it. With no copy at all the old bytes stay and autosave goes off, so that
        // no later save can overwrite them.
        if (c.replaced) {
            EXPECT_EQ(folder.Lines().at(2), KeyLine("FILE_VERSION", "5")) << c.what;
            ASSERT_EQ(kept.size(), 1u) << c.what;
            EXPECT_TRUE(ReadWholeFile(kept[0]) == unversioned) << c.what;
        } else {
            EXPECT_TRUE(ReadWholeFile(folder.path) == unversioned) << c.what;
            EXPECT_FALSE(file->IsAutosave()) << c.what;
            EXPECT_EQ(capture.Count("of version 0 could not be kept"), 1u) << c.what;
        }
    }
}

}  // namespace
