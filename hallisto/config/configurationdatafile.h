#pragma once
// The configuration object together with its file: "SystemConfiguration.txt" in the program folder
// holds the whole configuration as UTF-16LE text, written whole from the object and read back into
// it; before the first save after a read, and after each tick of the archive timer, the file on disk
// is kept as a copy in the "Configuration Archive" folder. The file holds passwords in the clear, so
// the file and its copies are readable by their owner only.

#include "hallisto/config/configurationdata.h"
#include "platform/format.h"
#include "platform/hresult.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class IFileSystem;
struct KeywordList;
namespace web::json {
class value;
}

/** Largest configuration file that is written or read. */
constexpr size_t kMaxConfigurationFileBytes = 40000000;
/** A larger image is saved with a warning that the file nears its limit. */
constexpr size_t kConfigurationFileWarningBytes = 36000000;
/** Characters of one line of the file, without its CR LF. */
constexpr size_t kMaxConfigurationLineChars = 511;
constexpr int kConfigurationFileVersion = 5;
/**
 * Label sections a save builds under one hold of the exchange lock: it lets the lock go between
 * such slices, so that a large configuration never holds the sessions silent for the whole build.
 */
constexpr int kImageSliceLabels = 64;
/** Builds of a save's image that may let the lock go; the one after them holds it throughout. */
constexpr int kSlicedImageBuilds = 3;
constexpr const char* kConfigurationFileName = "SystemConfiguration.txt";
constexpr const char* kConfigurationTemporaryFileName = "SystemConfiguration.tmp";
constexpr const char* kConfigurationArchiveFolderName = "Configuration Archive";
/** Base name of the archive copies: SystemConfiguration_<year>-<month>-<day>_<hour>-<minute>.txt. */
constexpr const char* kConfigurationArchiveBaseName = "SystemConfiguration";
/**
 * Archive copies kept: after each copy the oldest go while there are more than this many, or while
 * they take more bytes than the next bound together; the newest copy always stays. A restart makes
 * a copy a minute at most.
 */
constexpr size_t kConfigurationArchiveCopiesKept = 100;
constexpr uint64_t kConfigurationArchiveBytesKept = uint64_t(1) << 30;

/**
 * What the short JSON form of a label reads, copied under the exchange lock so that the form can be
 * written after the lock is let go.
 */
struct LabelSummaryRecords {
    LabelInfo label{};
    bool hasCredentials = false;
    LoginCredentials credentials{};
    int64_t lastConnectTime = 0;
    std::u16string imageName;
    bool disabledSetting = false;
    std::string rtspUri;
};

class CConfigurationDataFile : public CConfigurationData {
public:
    /** Where lines meant for the operator go: the main window's log and the activity log. */
    using LogLineWriter = void (*)(std::string_view line);

    explicit CConfigurationDataFile(std::string soundFolder = {});
    ~CConfigurationDataFile() override;

    // Where the file lives; the application thread sets both before the first read.

    void SetConfigurationFilePath(std::string path) { m_configurationFilePath = std::move(path); }
    const std::string& GetConfigurationFilePath() const { return m_configurationFilePath; }
    /** Folder of the archive copies; empty (creating it failed): no copies are made. */
    void SetArchiveFolder(std::string folder) { m_archiveFolder = std::move(folder); }
    const std::string& GetArchiveFolder() const { return m_archiveFolder; }
    /** Set: the next save first keeps the file on disk as an archive copy. */
    void SetArchivePending(bool pending) { m_archivePending.store(pending, std::memory_order_release); }
    bool IsArchivePending() const { return m_archivePending.load(std::memory_order_acquire); }

    /** The folder of the user-interface pictures, whose kept checksums the reader takes. */
    void SetGraphicsFolder(std::string folder) { m_graphicsFolder = std::move(folder); }
    const std::string& GetGraphicsFolder() const { return m_graphicsFolder; }

    /** The file operations of the save; null restores the POSIX file system. */
    void SetFileSystem(IFileSystem* fileSystem);
    /** The sink of operator-visible lines; null: the debug log only. */
    void SetLogLineWriter(LogLineWriter writer) { m_logLineWriter = writer; }

    // Reading.

    /**
     * Reads the file into the object (at most 40,000,000 bytes). Returns 0, also for an empty file;
     * the HRESULT of the error when the file cannot be opened, with nothing changed. A file of
     * another version than 5 is written anew at once, the file read going to the archive; a newer
     * version is first copied next to the file and is never replaced when that copy fails. No save
     * is scheduled while it reads; the next save makes an archive copy.
     */
    HRESULT Read();
    /** Read, or when that fails Write; false (printed) when both fail. */
    bool ReadOrCreate();
    /** FILE_VERSION of the file read last, 5 once it has been written anew; 0 before any read. */
    int GetFileVersion() const { return m_fileVersion; }

    // Writing.

    /**
     * Writes the whole configuration to the file: the image is built in the file buffer, written to
     * "SystemConfiguration.tmp" next to the file and flushed to disk; a pending archive copy of the
     * file on disk is made; then the temporary file is renamed over the file. Returns 0 when the
     * file was replaced; otherwise the HRESULT of the step that failed, with the previous file left
     * whole. An image above 40,000,000 bytes is never written. A failed save is scheduled again.
     */
    HRESULT Write();
    /**
     * Write from a thread that holds the exchange lock once: the image is built under it in
     * slices of label sections, with the lock let go between them, and written to disk (a flush of
     * megabytes on a busy disk) without it, so that the sessions that wait for it meanwhile are not
     * held silent past their peers' receive time-outs; it is held again on return. Each section is
     * built whole under the lock; a change made between slices has scheduled the next save, so the
     * file holds at least the records of the build's start. A Read, Write or ReadOrCreate of
     * another thread between slices, or a label added, moved or removed, makes the build start again
     * (after kSlicedImageBuilds such starts it holds the lock throughout); one that comes after the build
     * waits until the image is on disk, so records read back hold what it holds.
     */
    HRESULT WriteOutsideExchangeLock(std::unique_lock<std::recursive_mutex>& exchange);
    /** Failing, or fewer bytes free on the file's disk than the file or the last image takes. */
    bool IsSaveAtRisk() const override;

    /**
     * The name of a label's section, by which the file refers to the label: "_client.3_",
     * "_v.2.pl.4_", "_t.3.port.17_", "_d.1.ch.4.key.12_"; "_invalid.<ID>_" for an ID that names no
     * label. A value below 10000 is a client index of this server. At most 20 characters.
     */
    std::string LabelSectionName(int labelId) const;

    // The JSON form for the REST API: the section writers set members of the object instead of
    // writing lines. Only this thread's calls are diverted, so a save running on another thread
    // still writes the file. Members keep the order of the file's keys.

    void WriteSystemSettings(web::json::value& object, bool omitCredentials);
    void WriteUserInterfaceSettings(web::json::value& object);
    /** One label; the client defaults (-1) give nothing. */
    void WriteLabelSection(int labelId, web::json::value& object, bool withRecords, bool omitCredentials);

    /** Under the exchange lock: the records of a label's short form; false when the ID names no label. */
    bool CopyLabelSummary(int labelId, LabelSummaryRecords& records);
    /** The short form of a label (WriteLabelSection without records) from its copy; takes no lock. */
    void WriteLabelSummary(const LabelSummaryRecords& records, web::json::value& object, bool omitCredentials);

    /** The image of the last Write: its bytes within the limit, and its whole size. */
    const uint8_t* GetImage() const { return m_fileBuffer.get(); }
    size_t GetImageSize() const { return m_imageBytes; }

protected:
    /** Passes a line to the operator's logs, or to the debug log when no sink is installed. */
    void LogLine(std::string_view line) const;
    IFileSystem& FileSystem() const { return *m_fileSystem; }

    // Read and Write with m_saveLock held by the caller.
    HRESULT ReadLocked();
    HRESULT WriteLocked();

    /** Writes a file of another version in the current one; false when a non-empty one cannot be kept. */
    bool RewriteInCurrentVersion(int versionRead);
    /** Copies the file next to itself under a name that tells its version. */
    bool KeepFileOfVersion(int versionRead);

    // The image (configurationfilewriter.cpp).

    /** A save's hold of the exchange lock (once) and of m_saveLock, let go between slices of its build. */
    struct SaveLocks {
        std::unique_lock<std::recursive_mutex>& exchange;
        std::unique_lock<std::mutex>& saving;
    };

    /** Builds the whole image of the file in the file buffer; in slices when given the save's locks. */
    void BuildImage(SaveLocks* locks = nullptr);
    /** One attempt of BuildImage: false when another use of the buffer came between two slices. */
    bool BuildImageOnce(SaveLocks* locks);
    /** Lets the locks go between two slices of a build and takes them again, in their order. */
    void LetSaveLocksGo(SaveLocks& locks);
    /** Called by a sliced build between two slices, with neither lock held. */
    virtual void BetweenImageSlices() {}
    /** Builds the image and judges its size. */
    HRESULT CheckBuiltImage(SaveLocks* locks = nullptr);
    /** Writes the image through the temporary file and replaces the file; the caller holds m_saveLock. */
    HRESULT SaveImage();
    /** Keeps the file on disk as an archive copy when one is pending. */
    void MakePendingArchiveCopy();
    /** Removes the oldest archive copies beyond the count and bytes kept; the one just made stays. */
    void PruneArchiveCopies(const std::string& madeName);
    std::string TemporaryFilePath() const;

    // The records of who made which credential (CCredentialMakers), in kCredentialMakersFileName
    // beside the configuration file: written with each save of the file, read after it.

    std::string CredentialMakersPath() const;
    /** Replaces the file with the text the last build took; the caller holds m_saveLock. */
    void WriteCredentialMakers();
    void ReadCredentialMakers();

    // Lines (configurationfilelines.cpp). Each appends one line and CR LF to the image; a line is
    // cut after 511 characters.

    template <typename... Args>
    void WriteLine(const char* format, const Args&... args)
    {
        fmt::basic_memory_buffer<char, 1024> text;
        FormatInto(text, format, args...);
        WriteUtf8Line(std::string_view(text.data(), text.size()));
    }
    void WriteUtf8Line(std::string_view text);
    void WriteBlankLine();
    /** The header "[name]" and the blank line after it. */
    void WriteSectionHeader(std::string_view name);
    void WriteSectionHeader(std::u16string_view name);
    /** The two blank lines that end a section. */
    void EndSection();
    /** Appends UTF-16 code units to the image; beyond the limit only the size grows. */
    void AppendUnits(const char16_t* units, size_t count);

    // Value writers: the key padded to 50 characters, "= " and the value; while this thread fills a
    // JSON object, a member of it instead.

    void WriteStringValue(const char* key, std::u16string_view value, bool quoted = false);
    /** Words, section names and other texts held as UTF-8. */
    void WriteStringValue(const char* key, std::string_view value, bool quoted = false);
    /** An 8-bit text of a record; in JSON at most 255 characters. */
    void WriteNarrowStringValue(const char* key, std::string_view value, bool quoted = false);
    /** One 8-bit character; 0 leaves the value empty. */
    void WriteCharValue(const char* key, uint8_t value);
    void WriteShortValue(const char* key, int16_t value);
    void WriteUnsignedShortValue(const char* key, uint16_t value);
    void WriteIntValue(const char* key, int32_t value);
    /** Six decimals. */
    void WriteDoubleValue(const char* key, double value);
    /** A colour: "0x" and eight lower-case hexadecimal digits. */
    void WriteHexValue(const char* key, uint32_t value);
    void WriteOnOffValue(const char* key, bool on);
    /** An IPv4 address in dotted form, the byte at the lowest address first. */
    void WriteAddressValue(const char* key, uint32_t address);
    /** The word of an enumerated value; a value without a word is written as its number. */
    void WriteWordValue(const char* key, const KeywordList& words, int value);

    // Settings sections (configurationsettingswriter.cpp).

    void WriteFileInformation();
    /** One section for each named system of the maker's matrices. */
    void WriteRemoteSystemSections();
    void WriteSystemSettings(bool omitCredentials);
    void WriteUserInterfaceSettings();

    // Label sections (configurationlabelwriter.cpp).

    /** The section of a label, or with -1 the client-defaults section. */
    void WriteLabelSection(int labelId, bool withRecords, bool omitCredentials);
    void WriteClientDefaultsSection();
    /** The keys of a label's short form: its ID, identity, credentials and category options. */
    void WriteLabelSummaryKeys(const LabelSummaryRecords& records, bool omitCredentials);
    /** The records of a label of this server: client records, party-line and group members. */
    void WriteLabelRecords(const LabelInfo& label);
    void WriteLabelIdentity(const LabelSummaryRecords& records);
    void WriteClientCredentials(const LabelSummaryRecords& records, bool omitCredentials);
    void WriteLastConnectTime(int64_t connected);
    void WriteSelectorVolumeGains(int client);
    void WriteListenSets(int client);
    void WriteFixedGroupMembers(const LabelInfo& label);
    /** The clients whose selector lists name the party line; the JSON form only. */
    void WritePartyLineMembers(const LabelInfo& label);

    // Client record keys (configurationrecordwriter.cpp); index -1 writes the templates.

    void WriteAudioSettings(int index);
    void WriteClientOptions(int index);
    void WritePanelOptions(int index);
    void WriteSipOptions(int index);
    void WriteVideoSourceOptions(int client);
    void WriteSelectorAssignments(int index);
    void WriteSelectorActivation(const SelectorAssignments& list);
    void WriteSelectorEntry(const SelectorAssignment& entry);

    // The JSON form (configurationjsonwriter.cpp).

    /** The object this thread's section writers fill; null while they write the file. */
    web::json::value* JsonObject() const;
    void SetJsonText(const char* key, std::string_view utf8) const;
    void SetJsonNumber(const char* key, int64_t value) const;
    void SetJsonNumber(const char* key, double value) const;
    /** Picture name of a label without one of its own; null when its kind has none. */
    const char* DefaultImageName(const LabelInfo& label) const;
    void WriteJsonDialPlans();
    void WriteJsonTemplates(const LabelInfo& label);
    void WriteJsonSelectors(const SelectorAssignments& list);
    void WriteJsonSelectorVolumeGains(const SelectorVolumeGains& gains);
    void WriteJsonListenSets(int client);
    void WriteJsonFixedGroupMembers(const LabelInfo& label);

    std::unique_ptr<uint8_t[]> m_fileBuffer;   // kMaxConfigurationFileBytes, shared with the reader
    size_t m_imageBytes = 0;                   // the output position; may pass the limit
    std::atomic<size_t> m_builtImageBytes{0};  // the size of the last image built, for IsSaveAtRisk
    std::string m_credentialMakersImage;        // the credential makers' text taken with the image
    // Held from the build of an image until it is on disk, and across a read: one save at a time,
    // and no read while a save is on its way (a sliced build lets it go between slices, and starts
    // again when another took it meanwhile). Taken after the exchange lock, never before it: a
    // thread that holds it never waits for the exchange lock.
    std::mutex m_saveLock;
    uint64_t m_bufferTakes = 0;   // builds and reads that used the file buffer; under m_saveLock
    std::string m_configurationFilePath;
    std::string m_archiveFolder;
    std::string m_graphicsFolder;
    int m_fileVersion = 0;
    std::atomic<bool> m_archivePending{false};
    IFileSystem* m_fileSystem;
    LogLineWriter m_logLineWriter = nullptr;
};
