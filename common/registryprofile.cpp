/*
 * Finds the settings key of the selected profile in two registry hives and reads and writes values
 * there, falling back from one hive to the other. The first read or write opens the keys, choosing
 * a profile itself if none was chosen, and the outcome is kept in flags for later calls. A profile
 * therefore has to be selected before the first access, as a later selection changes the paths but
 * not the flags.
 */
#include "common/registryprofile.h"

#include "common/debuglog.h"
#include "platform/text.h"

#include <atomic>

namespace {

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continue a character;
// "é" is two bytes and counts as one.
size_t Utf8CharCount(std::string_view text)
{
    size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

} // namespace

CRegistryProfile::CRegistryProfile(IRegistryStore& store) : m_store(store) {}

void CRegistryProfile::SelectRegistryProfile(std::string_view requested)
{
    const std::string product = FormatText("Software\\%s\\Hallisto", kRegistryCompanyWord);
    const std::string usersProduct = ".Default\\" + product;

    std::string stored = kRegistryDefaultProfile;
    const bool currentUserHasKey = m_store.KeyExists(RegistryHive::CurrentUser, product);
    if (currentUserHasKey || m_store.KeyExists(RegistryHive::Users, usersProduct)) {
        std::string text;
        // The current user's key decides alone once it exists: if it lacks the value, the other
        // hive is not asked and "Default" stays.
        const bool found = currentUserHasKey ? m_store.QueryString(RegistryHive::CurrentUser, product, kRegistryValueProfile, text)
                                             : m_store.QueryString(RegistryHive::Users, usersProduct, kRegistryValueProfile, text);
        if (found && Utf8CharCount(text) <= kRegistryProfileChars)
            stored = text;
    }

    std::string profile = stored;
    std::string request(requested);
    // Cut before the comparison, so that an overlong request matches the cut form stored earlier
    // and is not saved again.
    TruncateUtf8(request, kRegistryProfileChars);
    const bool save = !request.empty() && request != stored;
    if (save)
        profile = request;
    m_profileName = profile != kRegistryDefaultProfile ? profile : std::string();

    if (save) {
        if (!(m_store.CreateKey(RegistryHive::Users, usersProduct) && m_store.SetString(RegistryHive::Users, usersProduct, kRegistryValueProfile, profile)))
            m_store.SetString(RegistryHive::CurrentUser, product, kRegistryValueProfile, profile);
    }

    // The path spells out "Default" too, although the profile name is kept empty for it.
    m_usersSettingsKey = usersProduct + "\\" + profile;
    m_currentUserSettingsKey = product + "\\" + profile;
}

bool CRegistryProfile::OpenRegistrySettingsKeys()
{
    // A failed opening is remembered as well and is not tried again.
    if (m_keysOpened)
        return m_usersKeyOpen || m_currentUserKeyOpen;
    m_keysOpened = true;
    // An empty path means that no profile has been selected yet.
    if (m_usersSettingsKey.empty())
        SelectRegistryProfile({});

    // When this succeeds the current user's key stays closed, and reads and writes use this hive
    // only.
    if (m_store.CreateKey(RegistryHive::Users, m_usersSettingsKey)) {
        m_usersKeyOpen = m_usersKeyCreated = true;
    } else if (m_store.KeyExists(RegistryHive::Users, m_usersSettingsKey)) {
        // The key exists but could not be opened for creation: it still serves reads, and the
        // current user's key is opened beside it to take the writes it refuses.
        m_usersKeyOpen = true;
        m_currentUserKeyOpen = m_store.CreateKey(RegistryHive::CurrentUser, m_currentUserSettingsKey);
    } else {
        DebugPrint("ERROR: Failed to create registry key %s\n", m_usersSettingsKey);
        m_currentUserKeyOpen = m_store.CreateKey(RegistryHive::CurrentUser, m_currentUserSettingsKey);
        if (!m_currentUserKeyOpen)
            DebugPrint("ERROR: Failed to opened registry key %s\n", m_currentUserSettingsKey);
    }
    return m_usersKeyOpen || m_currentUserKeyOpen;
}

bool CRegistryProfile::ReadRegistryDword(std::string_view name, uint32_t& value)
{
    OpenRegistrySettingsKeys();
    if (m_currentUserKeyOpen && m_store.QueryDword(RegistryHive::CurrentUser, m_currentUserSettingsKey, name, value))
        return true;
    return m_usersKeyOpen && m_store.QueryDword(RegistryHive::Users, m_usersSettingsKey, name, value);
}

bool CRegistryProfile::ReadRegistryString(std::string_view name, std::string& value, size_t maxChars)
{
    OpenRegistrySettingsKeys();
    std::string text;
    // The length is checked per hive, so an overlong text in the current user's key still lets the
    // default user's value through.
    if ((m_currentUserKeyOpen && m_store.QueryString(RegistryHive::CurrentUser, m_currentUserSettingsKey, name, text) &&
         Utf8CharCount(text) <= maxChars) ||
        (m_usersKeyOpen && m_store.QueryString(RegistryHive::Users, m_usersSettingsKey, name, text) && Utf8CharCount(text) <= maxChars)) {
        value = std::move(text);
        return true;
    }
    return false;
}

template <typename Set>
bool CRegistryProfile::WriteUsersFirst(const Set& set)
{
    if (m_usersKeyOpen && set(RegistryHive::Users, m_usersSettingsKey))
        return true;
    return m_currentUserKeyOpen && set(RegistryHive::CurrentUser, m_currentUserSettingsKey);
}

bool CRegistryProfile::WriteFailoverLocalServerState(uint32_t state)
{
    uint32_t stored = 0;
    // The read also opens the keys, which the write below relies on. False is returned both for an
    // unchanged value and for a failed write.
    if (ReadRegistryDword(kRegistryValueFailoverLocalServerState, stored) && stored == state)
        return false;
    return WriteUsersFirst([&](RegistryHive hive, const std::string& key) {
        return m_store.SetDword(hive, key, kRegistryValueFailoverLocalServerState, state);
    });
}

bool CRegistryProfile::WriteIpAddressForLocalServer(std::string_view text)
{
    std::string stored;
    if (ReadRegistryString(kRegistryValueIpAddressForLocalServer, stored) && stored == text)
        return false;
    return WriteUsersFirst([&](RegistryHive hive, const std::string& key) {
        return m_store.SetString(hive, key, kRegistryValueIpAddressForLocalServer, text);
    });
}

uint8_t CRegistryProfile::ReadFailoverRole()
{
    uint32_t state = 0;
    // A stored 0x1FF, for example, gives 0xFF, which is the primary role.
    return ReadRegistryDword(kRegistryValueFailoverLocalServerState, state) ? uint8_t(state & 0xFF) : kFailoverRolePrimary;
}

uint16_t CRegistryProfile::ReadIpPortForFailover()
{
    uint32_t port = 0;
    return ReadRegistryDword(kRegistryValueIpPortForFailover, port) ? uint16_t(port & 0xFFFF) : kDefaultIpPortForFailover;
}

namespace {

std::atomic<CRegistryProfile*> g_profile{nullptr};

CRegistryProfile& DefaultProfile()
{
    // Built on first use, so nothing is created while an installed profile is in place. The store
    // comes first because the profile keeps a reference to it and is destroyed before it.
    static CFileRegistryStore store(".");
    static CRegistryProfile profile(store);
    return profile;
}

} // namespace

CRegistryProfile& GetRegistryProfile()
{
    CRegistryProfile* profile = g_profile.load(std::memory_order_acquire);
    return profile ? *profile : DefaultProfile();
}

void SetRegistryProfile(CRegistryProfile* profile)
{
    // Only the pointer is kept: the caller owns the profile and must keep it alive while it is
    // installed.
    g_profile.store(profile, std::memory_order_release);
}
