#pragma once
// The table of filter words that decides which leveled diagnostics print, kept in
// "DebugFilter.bin" and reloaded when that file changes on disk.

#include "common/intervaltimer.h"
#include "platform/hresult.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

enum DebugLevel : int { DEBUG_LEVEL_ERROR = 0, DEBUG_LEVEL_WARNING = 1, DEBUG_LEVEL_INFO = 2, DEBUG_LEVEL_DETAIL = 3 };

/** A copy of the raw filter words. */
struct DebugFilterWords {
    int16_t count = 0;
    std::array<uint32_t, 256> words{};
};

class CDebugFilter {
public:
    static constexpr int kMaxEntries = 256;
    /** Level 1, every target, category, subcategory and identifier. */
    static constexpr uint32_t kDefaultWord = 0xBFFFFFFF;
    /** At most this many bytes of the file are read. */
    static constexpr size_t kMaxFileBytes = 10000;
    static constexpr uint32_t kReloadCheckMs = 5000;

    CDebugFilter();

    /** True when some entry passes messages of this level and debug ID. */
    bool Passes(int level, uint32_t debugId) const;
    bool PassesWarning(uint32_t debugId) const { return Passes(DEBUG_LEVEL_WARNING, debugId); }
    bool PassesInfo(uint32_t debugId) const { return Passes(DEBUG_LEVEL_INFO, debugId); }
    bool PassesDetail(uint32_t debugId) const { return Passes(DEBUG_LEVEL_DETAIL, debugId); }

    /** The file is the directory joined with the name. */
    void SetFileName(const std::string& directory, const std::string& name);
    const std::string& GetFileName() const { return m_path; }
    /** Load, when a file name is set. */
    HRESULT Reload();
    /** Replaces the table from the file; an empty file clears it; a failure keeps it. */
    HRESULT Load();
    /**
     * Replaces the table by `count` words (clamped to 0..256) and, when asked and a file name is
     * set, rewrites the file and records its new time so that the rewrite does not trigger a reload.
     */
    void SetFilters(int count, const uint32_t* words, bool rewriteFile);
    DebugFilterWords GetFilters() const;
    /** Reloads the file when its time changed; checks at most every 5 s. True when reloaded. */
    bool ReloadIfChanged();
    /** Milliseconds until ReloadIfChanged looks at the file again; 0 when its next call does. */
    uint32_t MsUntilReloadCheck() const { return m_reloadTimer.Remaining(); }

private:
    struct Entry {
        uint32_t raw;
        int level, target, category, subcategory, identifier;
    };
    struct Table {
        DebugFilterWords words;
        std::array<Entry, kMaxEntries> entries{};
    };

    void WriteFile(const Table& table);
    void RecordFileTime();

    std::string m_directory;
    std::string m_path;
    CIntervalTimer m_reloadTimer;
    std::atomic<int64_t> m_lastWriteTime{0};
    std::shared_ptr<const Table> CurrentTable() const;

    // Replaced whole, so that printing threads always see a complete table; the lock guards
    // only the pointer, never a scan.
    mutable std::mutex m_tableMutex;
    std::shared_ptr<const Table> m_table;
};

/** The process's one debug filter. */
CDebugFilter& GetDebugFilter();
