#pragma once
// The update catalogue of a primary server: "ApplicationUpdate.txt" says which newer versions of
// the client programs and of the console the server hands out, to which versions, and which files
// of a sub-folder make them up. A secondary server has no catalogue.

#include "common/applicationupdatesource.h"
#include "common/intervaltimer.h"
#include "platform/hresult.h"

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

class CApplicationUpdateCatalogue : public IApplicationUpdateSource {
public:
    static constexpr size_t kMaxEntries = 10;
    static constexpr size_t kMaxComponents = 10;
    static constexpr size_t kMaxCatalogueBytes = 10000;
    static constexpr size_t kMaxQuotedChars = 49;
    static constexpr size_t kMaxSectionNameChars = 30;
    static constexpr uint32_t kDefaultLastVersion = 0xFFFFFF00;
    static constexpr uint32_t kChangeCheckIntervalMs = 5000;

    struct Component {
        std::string fileName;
        uint8_t flag = 0;
    };

    struct Entry {
        bool valid = true;    // false when a component file is missing or empty
        bool enabled = false; // "ENABLE" "YES", and valid
        std::string description;
        uint32_t applicationId = 0;
        std::string directory; // below the update folder
        bool prompt = false;
        bool mandatory = false;
        uint32_t firstVersion = 0; // packed client versions that may update, inclusive
        uint32_t lastVersion = kDefaultLastVersion;
        uint32_t updateVersion = 0; // packed; 0 = the first component file's version resource
        std::vector<Component> components;
    };

    /**
     * Where the catalogue lives: the folder below which the entries' directories lie, and the
     * catalogue file (empty: no catalogue, as on a secondary). Empties the table.
     */
    void SetLocation(const std::string& updateFolder, const std::string& cataloguePath);

    /** Reads the catalogue anew; a file that cannot be read leaves the table empty (HRESULT-style result). */
    HRESULT ReadUpdateCatalogue();

    /**
     * The periodic check of the application thread: at most every 5 s, reads the catalogue again
     * when its last-write time has changed since it was recorded. True when it read it again.
     */
    bool CheckForChange();
    /** Milliseconds until CheckForChange looks at the file again; 0 when its next call does. */
    uint32_t MsUntilCheck() const { return m_checkTimer.Remaining(); }

    /** Size of a component file in bytes; 0 when it cannot be opened (or there is no such component). */
    uint32_t GetComponentFileSize(size_t entryIndex, size_t componentIndex) const;

    /** A copy of the table, in catalogue order. */
    std::vector<Entry> GetEntries() const;

    bool IsUpdateAvailable(uint32_t applicationId, uint32_t packedVersion) const override;
    bool GetApplicationVersion(uint32_t applicationId, uint32_t& packedVersion) const override;
    bool FindUpdate(uint32_t applicationId, uint32_t packedVersion, bool withSizes,
                    ApplicationUpdate& update) const override;

private:
    std::vector<Entry> Parse(std::string_view text, bool cut) const;
    void FinishSection(Entry& entry, std::vector<Entry>& entries) const;
    std::string ComponentPath(const Entry& entry, size_t componentIndex) const;
    uint32_t ComponentFileSize(const Entry& entry, size_t componentIndex) const;
    /** Under the lock: the update version of the first entry of the application. */
    bool ApplicationVersionLocked(uint32_t applicationId, uint32_t& packedVersion) const;
    void PrintTable(const std::vector<Entry>& entries) const;

    // Read by connection threads while the application thread reads the catalogue again.
    mutable std::shared_mutex m_lock;
    std::string m_updateFolder;
    std::vector<Entry> m_entries;

    // The application thread's alone.
    std::string m_cataloguePath;
    int64_t m_writeTime = 0;
    bool m_haveWriteTime = false;
    CIntervalTimer m_checkTimer; // inactive until the first check
};
