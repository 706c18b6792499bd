#pragma once
// Slows down password guessing on every login path (panels and consoles on the data port, the
// REST logins, the WebSocket's token binding): after a few failures from one address, or for one
// login name, each further attempt is judged only after a delay that doubles up to a cap. The
// attempts of one address take turns, whatever connection they come on; a name is never locked
// out for good, since anyone could cause that. Both tables are bounded (the least recently used
// entry goes) and forget an entry after a quiet time; a success clears the name and the address.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class CLoginThrottle {
public:
    /** Failures judged without delay. */
    static constexpr uint32_t kFreeFailures = 3;
    static constexpr uint32_t kFirstDelayMs = 250;
    static constexpr uint32_t kLongestDelayMs = 4000;
    /** An entry without a failure for this long is forgotten. */
    static constexpr uint32_t kForgetAfterMs = 60000;
    static constexpr size_t kAddressesKept = 4096;
    static constexpr size_t kNamesKept = 4096;
    /** Bytes of a login name that tell names apart. */
    static constexpr size_t kNameKeyBytes = 200;

    /** The wait before the attempt that follows this many failures. */
    static uint32_t DelayAfter(uint32_t failures);

    /**
     * 0 when an attempt from the address for the name may be judged now: the address's turn is
     * then taken until the delay after its failures has passed. Otherwise the milliseconds until
     * it may. An empty name is no name.
     */
    uint32_t Admit(const std::string& address, std::string_view name);
    void Failed(const std::string& address, std::string_view name);
    void Succeeded(const std::string& address, std::string_view name);

    size_t AddressCount() const;
    size_t NameCount() const;

private:
    struct Entry {
        std::string key;
        uint32_t failures = 0;
        uint64_t lastFailureMs = 0;
        uint64_t nextJudgeMs = 0;
    };

    /** Entries by key, the most recently used first. */
    class Table {
    public:
        explicit Table(size_t capacity) : m_capacity(capacity) {}
        /** The entry, unless missing or quiet for kForgetAfterMs (then dropped). */
        Entry* Find(const std::string& key, uint64_t nowMs);
        /** The entry, made when missing; the least recently used goes when the table is full. */
        Entry& FindOrAdd(const std::string& key, uint64_t nowMs);
        void Erase(const std::string& key);
        size_t Size() const { return m_index.size(); }

    private:
        size_t m_capacity;
        std::list<Entry> m_entries;
        std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
    };

    static std::string NameKey(std::string_view name);
    static void CountFailure(Entry& entry, uint64_t nowMs);

    mutable std::mutex m_lock;
    Table m_addresses{kAddressesKept};
    Table m_names{kNamesKept};
};

/** The server's one throttle, shared by its login paths. */
CLoginThrottle& GetLoginThrottle();
