#pragma once
// The per-client sets that many threads share: which clients are online, which have voice
// activity, which remote systems are connected, the talk and listen labels each client has
// published, who talks and listens to each destination, and the connected-client count. They
// live for the whole run, created zeroed on first use, and each is reached through one accessor.

#include "common/bitset.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

constexpr uint16_t kClientSetBits = 1000;
/** A label set: bit = label ID - 10000. */
constexpr uint16_t kLabelSetBits = 20000;
/** Talk destinations and listen origins: 0-999 clients, 1000-1199 party lines of this server. */
constexpr uint16_t kDestinationCount = 1200;
constexpr uint16_t kFirstPartyLineDestination = 1000;
constexpr uint16_t kConnectedSystemBits = 96;

/** The bit of a label ID (10000-29999) in a label set. */
constexpr uint16_t LabelSetBit(int labelId)
{
    return static_cast<uint16_t>(labelId - 10000);
}

class CThread;

/**
 * Data processing sleeps until something it acts on changes: the sets, flags and slots it reads
 * wake the thread given here after each change (null: none). Process-wide; a thread that ends
 * clears it, and a wake under way finishes before that returns.
 */
void SetRoutingWake(CThread* thread);
void WakeRouting();

/**
 * A bit set written by several threads: each change is made under its lock and raises a changed
 * flag when a bit really changes; the reader that acts on changes consumes the flag.
 */
class CSharedBitSet {
public:
    /** `wakesRouting`: data processing reads the set, and each change wakes it (see SetRoutingWake). */
    explicit CSharedBitSet(uint16_t bitCount, bool wakesRouting = false) : m_bits(bitCount), m_wakesRouting(wakesRouting) {}
    CSharedBitSet(const CSharedBitSet&) = delete;
    CSharedBitSet& operator=(const CSharedBitSet&) = delete;

    bool Test(uint16_t bit) const;
    /** True when the bit changed (and the changed flag was raised). */
    bool Assign(uint16_t bit, bool on);
    /** Flips the bit and raises the changed flag. */
    void Toggle(uint16_t bit);
    /** Clears every bit; raises the changed flag when any was set. */
    void ClearAll();
    /** The bits as they are now, leaving the set empty. */
    CBitSet Take();
    bool IsEmpty() const;
    /** A copy of the bytes as they are now. */
    std::vector<uint8_t> GetBytes() const;
    CBitSet Copy() const;

    void MarkChanged()
    {
        m_changed.store(true, std::memory_order_release);
        if (m_wakesRouting)
            WakeRouting();
    }
    bool IsChanged() const { return m_changed.load(std::memory_order_acquire); }
    /** True once per change: the reader that publishes the set clears the flag. */
    bool TakeChanged() { return m_changed.exchange(false, std::memory_order_acq_rel); }

private:
    mutable std::mutex m_lock;
    CBitSet m_bits;
    std::atomic<bool> m_changed{false};
    const bool m_wakesRouting;
};

/**
 * ActiveTalkLabels or ActiveListenLabels: per client the labels it talks (listens) to as its
 * panel shows them, the clients whose entry changed since the failover link last replicated
 * them, and per client a hold flag that keeps the entry while its routing is released.
 */
class CActiveLabelSets {
public:
    CActiveLabelSets();
    CActiveLabelSets(const CActiveLabelSets&) = delete;
    CActiveLabelSets& operator=(const CActiveLabelSets&) = delete;

    bool Test(int client, uint16_t labelBit) const;
    /** Sets or clears a label of the client's entry; marks the client changed. */
    void Assign(int client, uint16_t labelBit, bool on);
    bool IsEmpty(int client) const;
    /** Empties the client's entry and marks the client changed. */
    void Empty(int client);
    /** Replaces the client's entry with the bytes of a set of the same size; marks the client changed. */
    void Replace(int client, const CBitSet& set);
    /** A copy of the client's entry (empty for an index outside 0-999). */
    CBitSet Copy(int client) const;

    void MarkChanged(int client);
    /** The clients marked changed since the last call; the marks are cleared. */
    CBitSet TakeChangedClients();

    bool IsHeld(int client) const;
    void SetHeld(int client, bool held);

private:
    mutable std::mutex m_lock;
    std::vector<CBitSet> m_entries;
    CBitSet m_changed{kClientSetBits};
    std::array<std::atomic<uint8_t>, kClientSetBits> m_held{};
};

/** Clients whose label is logged in (bit n = client n), with the changed flag of message 3000. */
CSharedBitSet& GetOnlineClients();
/** Clients whose own voice activity is on. */
CSharedBitSet& GetClientVoiceActivity();
/** Labels with voice activity, and the labels whose voice activity changed. */
CSharedBitSet& GetLabelVoiceActivity();
CSharedBitSet& GetLabelVoiceActivityChanges();
/** Remote systems and channels that are connected (message 3004). */
CSharedBitSet& GetConnectedSystems();
/** Trunk ports (bit = client index) out of service, and those whose state the trunk master has not yet been told. */
constexpr uint16_t kTrunkPortBits = 1000;
CSharedBitSet& GetOutOfServiceTrunks();
CSharedBitSet& GetOutOfServiceTrunkChanges();
CActiveLabelSets& GetActiveTalkLabels();
CActiveLabelSets& GetActiveListenLabels();

/**
 * Raised when a resolution changed some client's source set: data processing then hands the
 * changed sets to the mixer.
 */
void RaiseMixerSourcesChanged();
bool IsMixerSourcesChanged();
void ClearMixerSourcesChanged();

/**
 * Per destination (client or party line) the clients talking to it, and per origin the clients
 * listening to it. Written only under the data-processing control mutex.
 */
std::vector<CBitSet>& GetTalkersOf();
std::vector<CBitSet>& GetListenersOf();

// Clients logged in at this moment through the client session or the browser-panel login.
void IncrementConnectedClientCount();
void DecrementConnectedClientCount();
/** Read as 16 bits by the status records. */
uint16_t GetConnectedClientCount();
