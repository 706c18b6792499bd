#pragma once
// Reads "SystemConfiguration.txt" (UTF-16 with a byte-order mark, or 8-bit text without one) into
// the configuration object. Sections refer to labels by the names of their sections, also to
// sections further down, so the text is read in two passes: pass 1 creates every label and
// records its section name, pass 2 reads the labels' contents once every name is known. The other
// sections are read when pass 1 meets them; the client defaults are read again in pass 2, when the
// labels their selectors name are known. Versions 1 to 4 and files without a version are read too.

#include "hallisto/config/configurationdata.h"
#include "platform/hresult.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <set>
#include <unordered_map>
#include <vector>

class CKeyText;
class CValueList;

/** Folders in which the reader looks up the files that settings name. */
struct ConfigurationFileFolders {
    std::string graphicsFolder;   // user-interface pictures, whose kept checksums are taken
    std::string soundFolder;      // ring and answer sounds of SIP devices
};

class CConfigurationFileReader {
public:
    static constexpr size_t kMaxFileBytes = 40000000;
    static constexpr int kCurrentFileVersion = 5;
    static constexpr int kMaxLabelAliases = 20000;
    static constexpr int kLabelCountWarning = 18000;

    CConfigurationFileReader(CConfigurationData& configuration, ConfigurationFileFolders folders);
    ~CConfigurationFileReader();
    CConfigurationFileReader(const CConfigurationFileReader&) = delete;
    CConfigurationFileReader& operator=(const CConfigurationFileReader&) = delete;

    /**
     * Reads at most 40,000,000 bytes of the file and everything they hold. 0, also for an empty or
     * unreadable text; the HRESULT of the error when the file cannot be opened (nothing is read).
     * A reader reads once.
     */
    HRESULT Read(const std::string& path);
    /** Reads the bytes of a file's content. */
    void ReadBytes(std::string_view bytes);

    /** FILE_VERSION as read; 0 when the file has none. */
    int GetFileVersion() const { return m_fileVersion; }
    /** The label ID that the section of this name created; -1 when none did. */
    int FindLabelAlias(std::u16string_view name) const;
    int GetLabelAliasCount() const { return m_labelAliasCount; }

    /** What a label-section reading knows of its label; public for the key tables. */
    struct LabelSection;

    const ConfigurationFileFolders& Folders() const { return m_folders; }
    /** The label ID of a section name given as a value; -1 for a name that no section carries. */
    int LabelReference(std::u16string_view name) const { return FindLabelAlias(name); }

private:
    // The section readers below are called with the section's header as the current line; each
    // reads with ReadNextLine and returns with the next header (or the last line) as the current one.

    /** The text's next line that is not a comment (';' first), split in place; false at the end. */
    bool ReadNextLine();

    /** Reads one section from the current line on, or passes over lines up to a header; 1 again, -1 done. */
    int ReadSection();

    void ReadFileInformation();
    void ReadSystemSettings();
    /** The six battery-level keys (bits 0-5); false for any other key. */
    bool ReadBatteryLevelMessages(std::string_view key, std::u16string_view value);
    /** A picture key's file name: stored with the sum kept for its file, when the file may be offered. */
    void ReadPictureFileName(int which, std::u16string_view name);
    void ReadUserInterfaceSettings();
    void ReadRemoteSystemSection();
    /**
     * A label section (labelId from the alias table) or, with -1 and no name, the client defaults.
     * Creation mode (pass 1, labelId -1) only creates the label from the identity keys.
     */
    void ReadLabelSection(int labelId, bool creationMode, std::u16string_view name);
    /** After a move of the section's label: a refused one takes the section back to the label's address. */
    void KeepSectionAddress(LabelSection& section, bool moved);

    // Sections of versions 1 to 4.

    /** "[System]": the same lines offered to the system-settings reader and as client defaults. */
    void ReadSystemSection();
    void ReadClientList();
    /** "[PartyLines]" (category 1) or "[Groups]" (category 2). */
    void ReadLabelList(int category);

    static constexpr size_t kNoPosition = SIZE_MAX;

    /** Where a line begins; reading on from it splits that line again. */
    struct Position {
        size_t line = kNoPosition;
    };

    struct AliasHash {
        using is_transparent = void;
        size_t operator()(std::u16string_view name) const { return std::hash<std::u16string_view>{}(name); }
    };

    void Load(std::string_view bytes);
    bool IsHeaderLine() const { return !m_line.empty() && m_line.front() == u'['; }
    /**
     * The next key line of the section: its key and the rest of the line after the '='. False at
     * the next header or the end of the text.
     */
    bool ReadNextKeyLine(CKeyText& key, std::u16string_view& rest);
    Position CurrentPosition() const { return {m_lineStart}; }
    void MoveTo(Position position);
    void PassOverLine() { ReadNextLine(); }
    void WarnOfLabelCount() const;

    /** Steps of ReadSection. */
    int ReadKnownSection(std::u16string_view token, bool& handled);
    int ReadNamedSection();
    int EndOfPass();
    void RecordPass2Start();
    void AddLabelAlias(int labelId, std::u16string_view name);

    // Label sections.
    bool ReadIdentityKey(LabelSection& section, std::string_view key, const CValueList& values);
    bool CreateLabel(LabelSection& section, std::string_view key, const CValueList& values);
    /** Template references, four-wire and alpha function of a client label: none. */
    void ResetClientReferences(int labelId);
    /** A client of this server starts from the templates when its section names its device type. */
    void ResetClientRecords(const LabelSection& section);
    bool ReadLabelKey(LabelSection& section, std::string_view key, const CValueList& values);
    bool ReadClientOptionKeys(LabelSection& section, std::string_view key, const CValueList& values);
    bool ReadTemplateKeys(LabelSection& section, std::string_view key, const CValueList& values);
    bool ReadAlphaFunctionKeys(LabelSection& section, std::string_view key, const CValueList& values);
    void ReadSelectorLine(LabelSection& section, uint8_t mode, const CValueList& values);
    void EndLabelSection(LabelSection& section);
    void ApplyPendingVolumeGains(int client);

    // Sections of versions 1 to 4.
    void ReadListSections();
    /** False (logged) for a label that a list section placed already. */
    bool ListLabelOnce(int labelId);
    void ResetLegacyClientRecords();

    CConfigurationData& m_configuration;
    ConfigurationFileFolders m_folders;

    // The text: the byte-order mark, the characters, and a CR after the last one (at m_end).
    std::vector<char16_t> m_text;
    size_t m_end = 0;
    size_t m_lineStart = kNoPosition;
    size_t m_nextLine = kNoPosition;
    std::u16string_view m_line;
    bool m_atEnd = false;   // a reader ran into the end of the text: the pass is over

    int16_t m_fileVersion = 0;
    bool m_firstPass = true;
    Position m_pass2Start;
    std::vector<Position> m_listSections;
    /** Labels the list sections placed: a name listed twice keeps its first place. */
    std::set<int> m_listedLabels;

    std::unordered_map<std::u16string, int16_t, AliasHash, std::equal_to<>> m_labelAliases;
    int m_labelAliasCount = 0;

    // SELECTOR_VOLUME_GAIN lines of the section being read, applied once its list is complete.
    std::vector<SelectorVolumeGain> m_pendingVolumeGains;
};
