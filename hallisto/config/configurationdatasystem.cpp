// The configuration object: system options and user-interface settings.

#include "hallisto/config/configurationdata.h"

#include "common/datafilechecksums.h"
#include "hallisto/config/soundevents.h"
#include "platform/format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Sets or clears only the bits in mask and leaves the rest of the byte alone: with byte 0x05 and
// mask 0x04, on false gives 0x01 and on true keeps 0x05.
void AssignBit(uint8_t& byte, uint8_t mask, bool on)
{
    byte = on ? (byte | mask) : (byte & ~mask);
}

/** Length of the leading run of digits and '*' that a dial plan matches literally. */
size_t FixedPrefixLength(std::string_view text)
{
    // Counting stops at the first other character, so "9*1xx" gives 3 and "x12" gives 0.
    // AddDialPlan orders the table by this length.
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '*'))
        ++n;
    return n;
}

/** The 16-bit byte sum kept for the version of a file now on disk; 0 when none is kept or it cannot be read. */
uint16_t KeptFileChecksum(const std::string& folder, const std::string& name)
{
    uint16_t sum = 0;
    return GetDataFileChecksums().Look(name, folder, sum) == ChecksumResult::Summed ? sum : 0;
}

/** The file of a sound event, or empty for an event that has none. */
std::string SoundFileName(uint16_t soundEventId)
{
    // The null test is needed because a std::string must not be built from a null pointer.
    const char* name = SoundFileNameFromId(soundEventId);
    return name ? name : "";
}

/** Adds a file's name to those to sum, unless it is empty or there already. */
void AddNameToSum(std::vector<std::string>& names, const std::string& name)
{
    // The linear search keeps the names in the order they were first added, so two events that
    // share one file cause a single read.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}

/** Each picture of the settings: its name and its checksum, in record order. */
std::array<std::pair<const FixedText16<21>*, uint16_t*>, 3> PicturesOf(UserInterfaceSettings& ui)
{
    // The pointers lead into the settings passed in, so the array must not outlive them, and a
    // checksum written through it lands in that object. The callers pass a local copy and commit
    // it afterwards.
    return {{{&ui.selectorWindowBackgroundFileName, &ui.selectorWindowBackgroundChecksum},
             {&ui.selectorBackgroundFileName, &ui.selectorBackgroundChecksum},
             {&ui.logoFileName, &ui.logoChecksum}}};
}

}  // namespace

void CConfigurationData::SetPrimaryServerIpAddress(uint32_t address)
{
    ScheduleSave(kConfigurationSaveDelayMs);
    m_systemOptions.primaryServerAddress = address;
    std::string text = FormatText("%d.%d.%d.%d", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, address >> 24);
    // Clearing the whole buffer and copying at most its size less one keeps a terminating zero,
    // which GetSipDomainName relies on when it returns this buffer as a C string.
    std::memset(m_szPrimaryServerIpAddress, 0, sizeof m_szPrimaryServerIpAddress);
    std::memcpy(m_szPrimaryServerIpAddress, text.data(), std::min(text.size(), sizeof m_szPrimaryServerIpAddress - 1));
}

void CConfigurationData::SetTifMasterInterfaceAddress(uint32_t address)
{
    // An interface address equal to the primary server's is stored as 0. The comparison uses the
    // primary address held at the time of the call, so that one has to be set first.
    m_systemOptions.tifMasterInterfaceAddress = address == m_systemOptions.primaryServerAddress ? 0 : address;
}

void CConfigurationData::GetTifMasterAddress(bool backup, uint32_t& address, uint16_t& port) const
{
    address = backup ? m_systemOptions.tifMasterBackupAddress : m_systemOptions.tifMasterAddress;
    port = backup ? m_systemOptions.tifMasterBackupPort : m_systemOptions.tifMasterPort;
}

void CConfigurationData::SetTifMasterAddress(bool backup, uint32_t address, uint16_t port)
{
    if (backup) {
        m_systemOptions.tifMasterBackupAddress = address;
        m_systemOptions.tifMasterBackupPort = port;
    } else {
        m_systemOptions.tifMasterAddress = address;
        m_systemOptions.tifMasterPort = port;
    }
}

// Index -1 empties the whole table; other indexes outside it are ignored. Writing past the current
// end raises the count to n + 1, so with 2 plans, setting index 4 makes the count 5 and entries 2
// and 3 become part of the list with whatever they hold. Writing at a lower index leaves the count
// as it is.
void CConfigurationData::SetDialPlan(int n, std::string_view text)
{
    SystemOptions& system = m_systemOptions;
    if (n == -1) {
        for (auto& plan : system.dialPlans)
            plan.Clear();
        system.dialPlanCount = 0;
        return;
    }
    if (n < 0 || n >= kMaxDialPlans)
        return;
    system.dialPlans[n].Set(text);
    if (system.dialPlanCount < n + 1)
        system.dialPlanCount = n + 1;
}

// Inserts the plan so that longer fixed prefixes come before shorter ones, provided the table was
// already in that order. With "911" and "9x" stored (prefixes 3 and 1), "91x" has prefix 2 and
// goes between them. Returns false when the table is full.
bool CConfigurationData::AddDialPlan(std::string_view text)
{
    SystemOptions& system = m_systemOptions;
    int count = system.dialPlanCount;
    if (count < 0 || count >= kMaxDialPlans)
        return false;
    size_t prefix = FixedPrefixLength(text);
    int position = count;
    if (prefix > 0) {
        // The strict comparison puts a new plan after those with an equal prefix, so they stay in
        // the order they were added. A plan with no fixed prefix skips the search and goes to the
        // end.
        for (int i = 0; i < count; ++i)
            if (FixedPrefixLength(system.dialPlans[i].View()) < prefix) {
                position = i;
                break;
            }
    }
    // Moving from the end downwards copies each plan before its slot is overwritten. The count
    // check above guarantees that slot count exists.
    for (int i = count; i > position; --i)
        system.dialPlans[i] = system.dialPlans[i - 1];
    system.dialPlans[position].Set(text);
    system.dialPlanCount = count + 1;
    return true;
}

// The view points into the stored table, so it is good only until that entry is changed. An index
// at or past the count yields an empty view.
std::string_view CConfigurationData::GetDialPlan(int n) const
{
    if (n < 0 || n >= m_systemOptions.dialPlanCount || n >= kMaxDialPlans)
        return {};
    return m_systemOptions.dialPlans[n].View();
}

uint16_t CConfigurationData::GetVideoMediaServerWsPort() const
{
    // A stored port of 0 means none is configured, and the default is returned in its place; the
    // two getters below work the same way.
    return m_systemOptions.videoMediaServerWsPort ? m_systemOptions.videoMediaServerWsPort : 8888;
}

uint16_t CConfigurationData::GetVideoMediaServerWssPort() const
{
    return m_systemOptions.videoMediaServerWssPort ? m_systemOptions.videoMediaServerWssPort : 8433;
}

uint16_t CConfigurationData::GetVideoApplicationServerWssPort() const
{
    return m_systemOptions.videoApplicationServerWssPort ? m_systemOptions.videoApplicationServerWssPort : 8443;
}

// Only looks up a sum that is already kept and does not read the file to make one. The result is 0
// when the event has no file, no sound folder is set or no sum is kept; RefreshDataFileSums can
// fill in the real value later.
uint16_t CConfigurationData::SoundFileChecksum(uint16_t soundEventId) const
{
    const char* fileName = SoundFileNameFromId(soundEventId);
    if (!fileName || m_soundFolder.empty())
        return 0;
    return KeptFileChecksum(m_soundFolder, fileName);
}

void CConfigurationData::SetClientConnectSound(uint16_t soundEventId)
{
    m_systemOptions.clientConnectSound = soundEventId;
    m_systemOptions.clientConnectSoundChecksum = SoundFileChecksum(soundEventId);
}

void CConfigurationData::SetClientDisconnectSound(uint16_t soundEventId)
{
    m_systemOptions.clientDisconnectSound = soundEventId;
    m_systemOptions.clientDisconnectSoundChecksum = SoundFileChecksum(soundEventId);
}

void CConfigurationData::SetAllowAssignmentOfSelectorForSelf(bool on)
{
    AssignBit(m_systemOptions.systemFlags, SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF, on);
}

void CConfigurationData::SetGeoMappingMissionName(std::string_view name)
{
    ScheduleSave(kConfigurationSaveDelayMs);
    m_systemOptions.geoMappingMissionName.Set(name);
}

void CConfigurationData::SetPbxHostName(int which, std::string_view name)
{
    if (which == 0)
        m_systemOptions.pbxPrimaryHostName.Set(name);
    else if (which == 1)
        m_systemOptions.pbxSecondaryHostName.Set(name);
}

// Both results point into this object, so the text changes under the caller when the setting does.
// The default is the dotted address written by SetPrimaryServerIpAddress.
const char* CConfigurationData::GetSipDomainName(bool useDefault) const
{
    return useDefault ? m_szPrimaryServerIpAddress : m_systemOptions.sipDomainName.chars;
}

void CConfigurationData::SetSipDomainAuthentication(bool on)
{
    AssignBit(m_systemOptions.systemFlags, SYSTEM_FLAG_SIP_DOMAIN_AUTHENTICATION, on);
}

bool CConfigurationData::GetSipDomainAuthentication() const
{
    return (m_systemOptions.systemFlags & SYSTEM_FLAG_SIP_DOMAIN_AUTHENTICATION) != 0;
}

void CConfigurationData::SetFailoverAutomaticFailbackTime(uint16_t hour, uint16_t minute)
{
    m_systemOptions.failoverAutomaticFailbackHour = hour;
    m_systemOptions.failoverAutomaticFailbackMinute = minute;
}

void CConfigurationData::SetBatteryLevelMessage(int n, bool on)
{
    // Level n owns bit n, so level 3 is mask 0x08. The range check keeps bits 6 and 7 untouched
    // and the shift within the byte.
    if (n >= 0 && n <= 5)
        AssignBit(m_systemOptions.batteryLevelMessages, static_cast<uint8_t>(1u << n), on);
}

// Builds the candidate options without changing the stored ones. The record may be shorter than
// the structure: its bytes replace the front, and the remainder keeps the current values. On a
// false result the contents of received are not to be used, since a refused plan count is found
// only after the copy.
bool CConfigurationData::ReceivedSystemOptions(const void* record, size_t length, SystemOptions& received) const
{
    if (record == nullptr || length > sizeof(SystemOptions))
        return false;
    std::memcpy(&received, &m_systemOptions, sizeof received);
    std::memcpy(&received, record, length);
    // The dial-plan count indexes the plan table: a count from a peer must stay inside it.
    if (received.dialPlanCount < 0 || received.dialPlanCount > kMaxDialPlans)
        return false;
    SanitizeTexts(received);
    return true;
}

// Takes options already checked by ReceivedSystemOptions. Unlike CommitUserInterfaceSettings, it
// marks the change and schedules a save even when nothing differs.
void CConfigurationData::CommitSystemOptions(const SystemOptions& received)
{
    // This has to run before the copy below, while the old port base is still there to compare
    // with. Ports given out from the old base are reset to 0 for clients whose label is at or
    // above kFirstLabelId, and so is the last port used.
    if (received.rtpAudioPortBase != m_systemOptions.rtpAudioPortBase) {
        for (int client = 0; client < kClientCount; ++client)
            if (LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, 0, client) >= kFirstLabelId)
                SetRtpAudioPort(client, 0);
        SetLastRtpAudioPort(0);
    }
    std::memcpy(&m_systemOptions, &received, sizeof received);
    MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    ScheduleSave(kConfigurationSaveDelayMs);
}

// Keeps the sound checksums as they stand in the record; ApplySystemOptions is the variant that
// replaces them.
bool CConfigurationData::StoreSystemOptions(const void* record, size_t length)
{
    SystemOptions received;
    if (!ReceivedSystemOptions(record, length, received))
        return false;
    CommitSystemOptions(received);
    return true;
}

// First half of a two-step update: the caller sums the files named here and hands the results to
// ApplySystemOptions. The list is empty when the record is refused or would change nothing, so no
// file is read for it.
std::vector<std::string> CConfigurationData::SoundsToSum(const void* record, size_t length) const
{
    SystemOptions received;
    if (!ReceivedSystemOptions(record, length, received) || std::memcmp(&received, &m_systemOptions, sizeof received) == 0)
        return {};
    std::vector<std::string> names;
    AddNameToSum(names, SoundFileName(received.clientConnectSound));
    AddNameToSum(names, SoundFileName(received.clientDisconnectSound));
    return names;
}

bool CConfigurationData::ApplySystemOptions(const void* record, size_t length, const FileChecksums& sums)
{
    SystemOptions received;
    if (!ReceivedSystemOptions(record, length, received))
        return false;
    // The panels fetch a sound again only when its sum changes: the sum is the server's, never the sender's.
    if (std::memcmp(&received, &m_systemOptions, sizeof received) != 0) {
        // A sound without an entry in sums, such as an event that has no file, gets 0.
        const auto sumOf = [&sums](uint16_t soundEventId) -> uint16_t {
            const auto sum = sums.find(SoundFileName(soundEventId));
            return sum == sums.end() ? 0 : sum->second;
        };
        received.clientConnectSoundChecksum = sumOf(received.clientConnectSound);
        received.clientDisconnectSoundChecksum = sumOf(received.clientDisconnectSound);
    }
    CommitSystemOptions(received);
    return true;
}

// User-interface settings.

bool CConfigurationData::ReceivedUserInterfaceSettings(const void* record, size_t length,
                                                       UserInterfaceSettings& received) const
{
    if (record == nullptr || length > sizeof(UserInterfaceSettings))
        return false;
    // Starting from the current settings lets a shorter record change only the fields it covers.
    received = m_userInterfaceSettings;
    std::memcpy(&received, record, length);
    SanitizeTexts(received);
    return true;
}

// Stores the settings, marks the change and flags a resend for clients whose device is a control
// panel. With save false the change goes out without scheduling a save, as StoreKeptDataFileSums
// does for refreshed sums.
void CConfigurationData::CommitUserInterfaceSettings(const UserInterfaceSettings& received, bool save)
{
    // Settings sent back as they are (a console may send them at will) are not resent to every panel.
    if (std::memcmp(&received, &m_userInterfaceSettings, sizeof received) == 0)
        return;
    m_userInterfaceSettings = received;
    MarkConfigurationChanged(CHANGE_USER_INTERFACE_SETTINGS, 0);
    if (save)
        ScheduleSave(kConfigurationSaveDelayMs);
    for (int client = 0; client < kClientCount; ++client)
        if (IsControlPanelType(ClientDeviceType(client)))
            SetClientResendFlag(RESEND_USER_INTERFACE_SETTINGS, client);
}

bool CConfigurationData::StoreUserInterfaceSettings(const void* record, size_t length)
{
    UserInterfaceSettings received;
    if (!ReceivedUserInterfaceSettings(record, length, received))
        return false;
    CommitUserInterfaceSettings(received);
    return true;
}

// Counterpart of SoundsToSum for the pictures: names each distinct file once, or nothing when the
// record is refused or changes nothing.
std::vector<std::string> CConfigurationData::PicturesToSum(const void* record, size_t length) const
{
    UserInterfaceSettings ui;
    if (!ReceivedUserInterfaceSettings(record, length, ui) || std::memcmp(&ui, &m_userInterfaceSettings, sizeof ui) == 0)
        return {};
    std::vector<std::string> names;
    for (const auto& [name, checksum] : PicturesOf(ui))
        AddNameToSum(names, name->ToUtf8());
    return names;
}

// When the record equals the stored settings, their checksums are kept and the commit returns
// early. Otherwise each checksum is replaced in the local copy before it is compared and stored,
// so a picture missing from sums ends up with 0.
bool CConfigurationData::ApplyUserInterfaceSettings(const void* record, size_t length, const FileChecksums& sums)
{
    UserInterfaceSettings ui;
    if (!ReceivedUserInterfaceSettings(record, length, ui))
        return false;
    // The panels fetch a picture again only when its sum changes: the sum is the server's, never the sender's.
    if (std::memcmp(&ui, &m_userInterfaceSettings, sizeof ui) != 0)
        for (const auto& [name, checksum] : PicturesOf(ui)) {
            const auto sum = sums.find(name->ToUtf8());
            *checksum = sum == sums.end() ? 0 : sum->second;
        }
    CommitUserInterfaceSettings(ui);
    return true;
}

// Does both steps in one call, reading the picture files in between. The record is checked again
// in the second step, so a refused one yields no names here and false there.
bool CConfigurationData::ApplyUserInterfaceSettings(const void* record, size_t length, const std::string& graphicsFolder)
{
    FileChecksums sums;
    for (const std::string& name : PicturesToSum(record, length))
        GetDataFileChecksums().Compute(name, graphicsFolder, sums[name]);
    return ApplyUserInterfaceSettings(record, length, sums);
}

// Alternates between storing the sums already kept and reading the files that lack one. An empty
// onlyName covers every file; otherwise only the file of that name is refreshed.
void CConfigurationData::RefreshDataFileSums(const std::string& graphicsFolder, const std::string& onlyName)
{
    // A file replaced between its read and the store is read again; one replaced every time is left
    // to the refresh that its replacement brings.
    for (int attempt = 0; attempt <= kChecksumAttempts + 1; ++attempt) {
        std::vector<std::pair<std::string, std::string>> toRead;
        {
            // The lock covers only the storing; the files are read after it is released, so a slow
            // disk does not hold up others waiting for it.
            std::lock_guard lock(m_exchangeLock);
            toRead = StoreKeptDataFileSums(graphicsFolder, onlyName);
        }
        // The last pass only stores. With kChecksumAttempts at 2, passes 0 to 2 may read files and
        // pass 3 stores what the last read produced.
        if (toRead.empty() || attempt == kChecksumAttempts + 1)
            return;
        for (const auto& [folder, name] : toRead) {
            uint16_t sum = 0;
            // The sum returned here is dropped; the next pass picks it up through Look.
            GetDataFileChecksums().Compute(name, folder, sum);
        }
    }
}

// Expects the caller to hold m_exchangeLock, as RefreshDataFileSums does. Returns the folder and
// name of each file still to be read, without duplicates; the checksums of those files stay as
// they are until a later pass.
std::vector<std::pair<std::string, std::string>> CConfigurationData::StoreKeptDataFileSums(const std::string& graphicsFolder,
                                                                                          const std::string& onlyName)
{
    std::vector<std::pair<std::string, std::string>> toRead;
    // The file's sum when one is kept for its version on disk; the file is noted to be read when none is.
    const auto take = [&](const std::string& folder, const std::string& name, uint16_t& checksum) {
        if (name.empty() || folder.empty() || (!onlyName.empty() && name != onlyName))
            return;
        uint16_t sum = 0;
        const ChecksumResult looked = GetDataFileChecksums().Look(name, folder, sum);
        // A file that is gone (or summed for no one) gets 0, as a record naming it now would.
        if (looked != ChecksumResult::NotKept)
            checksum = sum;
        else if (std::find(toRead.begin(), toRead.end(), std::pair(folder, name)) == toRead.end())
            toRead.emplace_back(folder, name);
    };
    // Working on a copy lets the commit compare it with the stored settings, so panels are flagged
    // for a resend only if a picture's sum really changed.
    UserInterfaceSettings ui = m_userInterfaceSettings;
    for (const auto& [name, checksum] : PicturesOf(ui))
        take(graphicsFolder, name->ToUtf8(), *checksum);
    CommitUserInterfaceSettings(ui, false);

    // The system options are packed: their sums are taken through copies.
    SystemOptions& system = m_systemOptions;
    // The lambda takes a uint16_t reference, which cannot be relied on to bind to a packed member.
    uint16_t connect = system.clientConnectSoundChecksum;
    uint16_t disconnect = system.clientDisconnectSoundChecksum;
    take(m_soundFolder, SoundFileName(system.clientConnectSound), connect);
    take(m_soundFolder, SoundFileName(system.clientDisconnectSound), disconnect);
    // Marked only on a real difference, so a refresh that finds the same sums causes no update. No
    // save is scheduled, matching the false passed for the pictures.
    if (connect != system.clientConnectSoundChecksum || disconnect != system.clientDisconnectSoundChecksum) {
        system.clientConnectSoundChecksum = connect;
        system.clientDisconnectSoundChecksum = disconnect;
        MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    }
    return toRead;
}

// Writes straight into the stored settings, not through CommitUserInterfaceSettings, so this call
// itself marks no change and flags no resend. An index outside 0 to 8 is ignored.
void CConfigurationData::SetUserInterfaceColor(int which, uint32_t color)
{
    UserInterfaceSettings& ui = m_userInterfaceSettings;
    switch (which) {
    case 0: ui.topBorderBackgroundColor = color; break;
    case 1: ui.bottomBorderBackgroundColor = color; break;
    case 2: ui.selectorWindowBackgroundColor = color; break;
    case 3: ui.selectorNormalTextForegroundColor = color; break;
    case 4: ui.selectorNormalTextBackgroundColor = color; break;
    case 5: ui.selectorIlluminatedTextForegroundColor = color; break;
    case 6: ui.selectorIlluminatedTextBackgroundColor = color; break;
    case 7: ui.selectorDisabledTextForegroundColor = color; break;
    case 8: ui.selectorDisabledTextBackgroundColor = color; break;
    default: break;
    }
}

// Name and checksum are replaced together so that the sum never describes the previous file; the
// checksum is taken as given. Indexes 0 to 2 follow the order used by PicturesOf, and others are
// ignored.
void CConfigurationData::SetUserInterfaceFileName(int which, std::u16string_view name, uint16_t checksum)
{
    UserInterfaceSettings& ui = m_userInterfaceSettings;
    switch (which) {
    case 0:
        ui.selectorWindowBackgroundFileName.Set(name);
        ui.selectorWindowBackgroundChecksum = checksum;
        break;
    case 1:
        ui.selectorBackgroundFileName.Set(name);
        ui.selectorBackgroundChecksum = checksum;
        break;
    case 2:
        ui.logoFileName.Set(name);
        ui.logoChecksum = checksum;
        break;
    default: break;
    }
}
