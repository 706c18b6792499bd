#pragma once
// The registrar's recent final answers, sent without a server transaction: a retransmitted request
// (the same source, Call-ID, CSeq and top Via branch) gets the same answer again instead of being
// handled twice. Bounded in entries, bytes and age; the oldest answers go first. One thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

class CSipAnswerCache {
public:
    /** An unreliable transport's client retransmits a request for 64 x T1 (32 s): as long as an answer is kept. */
    static constexpr uint64_t kKeepMs = 32000;
    /** Answers kept at most; at several thousand registrations a second the oldest go before their 32 s. */
    static constexpr size_t kMaxAnswers = 16384;
    /** Bytes of keys and answers kept at most (a 200 with ten long contacts is several KiB). */
    static constexpr size_t kMaxBytes = 16u << 20;

    /** The answer kept for the key and not yet expired; null when none. Valid until the next Store. */
    const std::string* Find(std::string_view key, uint64_t nowMs) const;
    /** Keeps the answer for the key (replacing an older one of the same key), dropping the oldest beyond the bounds. */
    void Store(std::string key, std::string answer, uint64_t nowMs);
    size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        std::string key;
        std::string answer;
        uint64_t expiresAtMs = 0;
    };
    void DropOldest();

    std::deque<Entry> m_entries;   // in the order stored, so also by expiry
    std::unordered_map<std::string_view, const Entry*> m_index;   // views of the entries' keys
    size_t m_bytes = 0;
};
