/*
 * Maps a change type and an optional index to the position of one flag in a dirty block. The
 * offsets form a chain in which each constant starts where the previous flag or run of flags ends,
 * and ChangeFlagOffset selects the base and adds the index. It only computes a position and
 * touches no block, so a caller that wants both an item's flag and the matching "any" flag has to
 * ask for each type separately.
 */
#include "common/changetypes.h"

#include "common/configurationrecords.h"

namespace {

// Flag positions in the order of a dirty block: the first flag is never used.
constexpr int kSystemOptions = 1;
constexpr int kMasterCredentials = 2;
constexpr int kUserInterfaceSettings = 3;
constexpr int kAnyCredentials = 4;
// First of a run with one flag per client: the flag for client 3 is 5 + 3 = 8.
constexpr int kCredentials = 5;
// Starts right after the last client's flag. A new constant or a changed count moves every later
// offset, so all users of a block must agree on this layout.
constexpr int kAnyLabel = kCredentials + kClientCount;
constexpr int kLabel = kAnyLabel + 1;
constexpr int kAnyFixedGroup = kLabel + kLabelCount;
constexpr int kFixedGroup = kAnyFixedGroup + 1;
constexpr int kAnyClientOptions = kFixedGroup + kFixedGroupCount;
constexpr int kClientOptions = kAnyClientOptions + 1;
constexpr int kAnyAudioSettings = kClientOptions + kClientCount;
constexpr int kAudioSettings = kAnyAudioSettings + 1;
constexpr int kAnySelectorAssignments = kAudioSettings + kClientCount;
constexpr int kSelectorAssignments = kAnySelectorAssignments + 1;
constexpr int kAnySelectorVolumeGains = kSelectorAssignments + kClientCount;
constexpr int kSelectorVolumeGains = kAnySelectorVolumeGains + 1;
// The template flags stand alone here, outside the per-client runs they belong to;
// PerClientOrTemplate makes the connection.
constexpr int kPanelOptionsTemplate = kSelectorVolumeGains + kClientCount;
constexpr int kAudioTemplate = kPanelOptionsTemplate + 1;
constexpr int kDefaultSelectorList = kAudioTemplate + 1;
constexpr int kAudioReinitialize = kDefaultSelectorList + 1;
constexpr int kAudioResolve = kAudioReinitialize + kClientCount;
constexpr int kBlockedListens = kAudioResolve + kClientCount;
constexpr int kForcedListens = kBlockedListens + 1;
constexpr int kNearbyListens = kForcedListens + 1;
constexpr int kAnyLastConnectTime = kNearbyListens + 1;
constexpr int kLastConnectTime = kAnyLastConnectTime + 1;
constexpr int kSystemList = kLastConnectTime + kClientCount;
// Ties the end of the chain to the declared block size, so adding or removing a flag without
// adjusting that size fails to compile.
static_assert(kSystemList + 1 == kChangeBlockSize);

// Gives -1 for an index that is no client, since adding it to the base could hit a flag of a
// neighbouring run.
int PerClient(int base, int index)
{
    return IsClientIndex(index) ? base + index : -1;
}

int PerClientOrTemplate(int base, int templateOffset, int index)
{
    // The template index is tested first, so it gets its own flag whether or not IsClientIndex
    // would accept it.
    return index == kDefaultTemplateIndex ? templateOffset : PerClient(base, index);
}

}  // namespace

// Returns -1 when there is no flag, which callers must check before using the result as a
// position. Types with a single flag ignore the index.
int ChangeFlagOffset(int changeType, int index)
{
    switch (changeType) {
    case CHANGE_SYSTEM_OPTIONS: return kSystemOptions;
    case CHANGE_MASTER_CREDENTIALS: return kMasterCredentials;
    case CHANGE_ANY_CREDENTIALS: return kAnyCredentials;
    case CHANGE_CREDENTIALS: return PerClient(kCredentials, index);
    case CHANGE_ANY_LABEL: return kAnyLabel;
    // The bounds matter because the runs touch: index -1 would land on kAnyLabel and index
    // kLabelCount on kAnyFixedGroup.
    case CHANGE_LABEL: return index >= 0 && index < kLabelCount ? kLabel + index : -1;
    case CHANGE_ANY_FIXED_GROUP: return kAnyFixedGroup;
    case CHANGE_FIXED_GROUP: return index >= 0 && index < kFixedGroupCount ? kFixedGroup + index : -1;
    case CHANGE_ANY_CLIENT_OPTIONS: return kAnyClientOptions;
    case CHANGE_CLIENT_OPTIONS: return PerClientOrTemplate(kClientOptions, kPanelOptionsTemplate, index);
    case CHANGE_ANY_AUDIO_SETTINGS: return kAnyAudioSettings;
    case CHANGE_AUDIO_SETTINGS: return PerClientOrTemplate(kAudioSettings, kAudioTemplate, index);
    case CHANGE_ANY_SELECTOR_ASSIGNMENTS: return kAnySelectorAssignments;
    case CHANGE_SELECTOR_ASSIGNMENTS: return PerClientOrTemplate(kSelectorAssignments, kDefaultSelectorList, index);
    case CHANGE_AUDIO_REINITIALIZE: return PerClient(kAudioReinitialize, index);
    case CHANGE_AUDIO_RESOLVE: return PerClient(kAudioResolve, index);
    case CHANGE_BLOCKED_LISTENS: return kBlockedListens;
    case CHANGE_FORCED_LISTENS: return kForcedListens;
    case CHANGE_NEARBY_LISTENS: return kNearbyListens;
    case CHANGE_USER_INTERFACE_SETTINGS: return kUserInterfaceSettings;
    case CHANGE_ANY_LAST_CONNECT_TIME: return kAnyLastConnectTime;
    case CHANGE_LAST_CONNECT_TIME: return PerClient(kLastConnectTime, index);
    case CHANGE_ANY_SELECTOR_VOLUME_GAINS: return kAnySelectorVolumeGains;
    // Unlike the assignments, the gains have no template flag, so the index goes through the plain
    // client check.
    case CHANGE_SELECTOR_VOLUME_GAINS: return PerClient(kSelectorVolumeGains, index);
    case CHANGE_SYSTEM_LIST: return kSystemList;
    default: return -1;   // type 19 and unknown types have no flag
    }
}
