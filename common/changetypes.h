#pragma once
// What a change to the configuration is flagged as: the change types that every change subscriber
// sees in its dirty block, the fixed owners of the twelve subscriber slots and the per-client
// resend flags that a client's own session reads.

#include <cstdint>

enum ChangeType : int {
    CHANGE_SYSTEM_OPTIONS = 0,
    CHANGE_MASTER_CREDENTIALS = 1,
    CHANGE_ANY_CREDENTIALS = 2,
    CHANGE_CREDENTIALS = 3,               // index: client
    CHANGE_ANY_LABEL = 4,
    CHANGE_LABEL = 5,                     // index: label ID - 10000
    CHANGE_ANY_FIXED_GROUP = 6,
    CHANGE_FIXED_GROUP = 7,               // index: fixed group 0-99
    CHANGE_ANY_CLIENT_OPTIONS = 8,
    CHANGE_CLIENT_OPTIONS = 9,            // index: client, or -1 for the panel template
    CHANGE_ANY_AUDIO_SETTINGS = 10,
    CHANGE_AUDIO_SETTINGS = 11,           // index: client, or -1 for the audio template
    CHANGE_ANY_SELECTOR_ASSIGNMENTS = 12,
    CHANGE_SELECTOR_ASSIGNMENTS = 13,     // index: client, or -1 for the default list
    CHANGE_AUDIO_REINITIALIZE = 14,       // index: client
    CHANGE_AUDIO_RESOLVE = 15,            // index: client
    CHANGE_BLOCKED_LISTENS = 16,
    CHANGE_FORCED_LISTENS = 17,
    CHANGE_NEARBY_LISTENS = 18,
    CHANGE_USER_INTERFACE_SETTINGS = 20,
    CHANGE_ANY_LAST_CONNECT_TIME = 21,
    CHANGE_LAST_CONNECT_TIME = 22,        // index: client
    CHANGE_ANY_SELECTOR_VOLUME_GAINS = 23,
    CHANGE_SELECTOR_VOLUME_GAINS = 24,    // index: client
    CHANGE_SYSTEM_LIST = 25,
};

enum ChangeSubscriberSlot : int {
    CHANGE_SLOT_DATA_PROCESSING = 0,
    CHANGE_SLOT_FAILOVER = 1,
    CHANGE_SLOT_TRUNKING = 2,
    CHANGE_SLOT_SIP = 3,
    CHANGE_SLOT_FIRST_CONSOLE = 4,
    CHANGE_SLOT_LAST_CONSOLE = 8,
    CHANGE_SLOT_UNUSED = 9,
    CHANGE_SLOT_TELEPHONE_INTERFACE = 10,
    CHANGE_SLOT_TALLY = 11,
};

constexpr int kChangeSubscriberSlotCount = 12;

/** One-byte flags per change subscriber block; see ChangeFlagOffset for their order. */
constexpr int kChangeBlockSize = 28119;

enum ClientResendFlag : int {
    RESEND_CLIENT_OPTIONS = 0,
    RESEND_AUDIO_SETTINGS = 1,
    RESEND_SELECTOR_ASSIGNMENTS = 2,
    RESEND_SELECTOR_VOLUME_GAINS = 3,
    RESEND_REINITIALIZE_AUDIO = 4,
    RESEND_RESOLVE_AUDIO = 5,
    RESEND_CREDENTIALS = 6,
    RESEND_USER_INTERFACE_SETTINGS = 7,
};

constexpr int kClientResendFlagCount = 8;

/** Delay of the deferred save after a change of the configuration. */
constexpr uint32_t kConfigurationSaveDelayMs = 10000;
/** Delay after a remote system's name, which trunking learns in bursts. */
constexpr uint32_t kSystemNameSaveDelayMs = 5000;

/** Position of the flag of (change type, index) inside a dirty block; -1 when there is none. */
int ChangeFlagOffset(int changeType, int index);
