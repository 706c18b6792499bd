/*
 * Holds the state behind the user interface settings window and carries it between the console's
 * mirror and the server. OnInit copies the mirrored record into m_state and requests the graphics
 * file list, OnTick collects the reply, and the colour, scheme, spacing and file handlers change
 * m_state until OnOK checks it, uploads the picked files and sends the whole record. OnInit has to
 * run first, since it fills the state and starts the wait after which OnTick enables OK. Each
 * change to the colours ends in SetEnableStates, which keeps the picture lists and the Transparent
 * buttons in step with them.
 */
#include "pemberly/editors/userinterfacesettingsdlg.h"

#include "common/administrationmessages.h"
#include "pemberly/editors/editortexts.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/text.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Entries stand in InterfaceColour order, because OnInit and OnOK pair entry i with colours[i].
// Swapping two of them would still compile but exchange two colours in the record.
constexpr uint32_t UserInterfaceSettings::*kColourFields[kInterfaceColours] = {
    &UserInterfaceSettings::topBorderBackgroundColor,
    &UserInterfaceSettings::bottomBorderBackgroundColor,
    &UserInterfaceSettings::selectorWindowBackgroundColor,
    &UserInterfaceSettings::selectorNormalTextForegroundColor,
    &UserInterfaceSettings::selectorNormalTextBackgroundColor,
    &UserInterfaceSettings::selectorIlluminatedTextForegroundColor,
    &UserInterfaceSettings::selectorIlluminatedTextBackgroundColor,
    &UserInterfaceSettings::selectorDisabledTextForegroundColor,
    &UserInterfaceSettings::selectorDisabledTextBackgroundColor,
};

using PictureName = FixedText16<21>;
constexpr PictureName UserInterfaceSettings::*kPictureNames[kInterfacePictures] = {
    &UserInterfaceSettings::selectorWindowBackgroundFileName,
    &UserInterfaceSettings::selectorBackgroundFileName,
    &UserInterfaceSettings::logoFileName,
};
// Runs parallel to kPictureNames: OnOK clears the number at entry i when the name at entry i
// changes, so both tables must keep the InterfacePicture order.
constexpr uint16_t UserInterfaceSettings::*kPictureNumbers[kInterfacePictures] = {
    &UserInterfaceSettings::selectorWindowBackgroundChecksum,
    &UserInterfaceSettings::selectorBackgroundChecksum,
    &UserInterfaceSettings::logoChecksum,
};

constexpr const char* kFileNameTooLong = "Graphic File Name cannot be greater than 20 characters!";

/** A spacing text: digits only, 0-32767. */
bool ParseSpacing(const std::string& text, uint16_t& spacing)
{
    long value = 0;
    if (!ParseNumberInRange(text, 0, 32767, value))
        return false;
    // The range check leaves 0-32767, so narrowing to 16 bits loses nothing. A refused text such
    // as "32768" returns earlier and leaves the caller's value untouched.
    spacing = uint16_t(value);
    return true;
}

} // namespace

// Colours follow the InterfaceColour order as 0xAABBGGRR, so 0xFF400000 is an opaque dark blue.
// The default scheme has transparent window and normal backgrounds, which enables both background
// picture lists; the gray scheme is opaque throughout and disables them. Row 0 is only a prompt:
// OnSchemeChosen refuses it, so its zeros are not applied.
const CUserInterfaceSettingsDlg::Scheme CUserInterfaceSettingsDlg::kSchemes[4] = {
    {"Choose one ...", {}, 0, 0},
    {"Default (Blue Scheme)",
     {0xFF400000, 0xFF400000, 0x00000000, 0xFF000000, 0x00000000, 0xFF000000, 0xFFFFFFFF, 0xFFAAAAAA, 0x00000000}, 4, 4},
    {"Gray Scheme",
     {0xFF3C3C3C, 0xFF3C3C3C, 0xFFF8F8F8, 0xFF000000, 0xFFD6D6D6, 0xFF000000, 0xFFFFFFFF, 0xFFAAAAAA, 0xFFEBEBEB}, 4, 4},
    {"Dark Blue Scheme",
     {0xFF2B1500, 0xFF000000, 0xFF2B1500, 0xFF00FFFF, 0xFF2B1500, 0xFF000000, 0xFFFFFFFF, 0xFFAAAAAA, 0x00000000}, 4, 4},
};

// An empty `now` falls back to the monotonic clock, so a change of the system time cannot stretch
// or cut the wait for the list.
CUserInterfaceSettingsDlg::CUserInterfaceSettingsDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                                     std::function<uint64_t()> now)
    : m_connection(connection), m_prompts(prompts), m_now(now ? std::move(now) : std::function<uint64_t()>(MonotonicMs64))
{
}

uint32_t CUserInterfaceSettingsDlg::PaintColour(uint32_t value, uint32_t face)
{
    // The alpha byte is dropped for painting: 0xFF400000 gives 0x400000, while 0x00000000 counts
    // as transparent and gives `face`.
    return IsTransparent(value) ? face : value & 0xFFFFFF;
}

void CUserInterfaceSettingsDlg::OnInit()
{
    const UserInterfaceSettings& settings = m_connection.Mirror().GetUserInterfaceSettings();
    // Starting from a fresh state also drops earlier file picks and disables OK again until OnTick
    // allows it.
    m_state = {};
    m_state.title = m_connection.Profile().WindowTitle("User Interface Settings");
    for (int i = 0; i < kInterfaceColours; ++i)
        m_state.colours[size_t(i)] = settings.*kColourFields[i];
    m_state.verticalSpacing = FormatText("%d", settings.selectorVerticalSpacing);
    m_state.horizontalSpacing = FormatText("%d", settings.selectorHorizontalSpacing);
    // Until the graphics list arrives each list shows its stored name, which OK keeps.
    for (int i = 0; i < kInterfacePictures; ++i)
        m_state.pictures[size_t(i)].text = (settings.*kPictureNames[i]).ToUtf8();
    SetEnableStates();
    m_openedMs = m_now();
    m_listReceived = false;
    // The request gets the same time limit that OnTick applies to OK, counted from m_openedMs.
    m_listTicket = m_connection.Request(ADMIN_GRAPHICS_FILE_LIST_REQUEST, 0xFFFF, {}, ADMIN_GRAPHICS_FILE_LIST_RESPONSE,
                                        std::nullopt, kListWaitMs);
}

bool CUserInterfaceSettingsDlg::OnTick()
{
    m_connection.Tick();
    bool changed = false;
    if (!m_listReceived && m_listTicket != 0) {
        TicketReply reply;
        const TicketStatus status = m_connection.Poll(m_listTicket, &reply);
        if (status == TicketStatus::Answered) {
            FillPictureLists(reply.payload);
            m_listReceived = true;
            changed = true;
        } else if (status != TicketStatus::Pending) {
            // A request that ended without an answer is not polled again. The lists then keep the
            // stored names, and OK still waits for the rest of the 10 s.
            m_listTicket = 0;
        }
    }
    // OK opens on whichever comes first, the list or the time limit: opened at 5000 ms with no
    // reply, it is enabled at the first tick from 15000 ms on.
    if (!m_state.okEnabled && (m_listReceived || m_now() - m_openedMs >= kListWaitMs)) {
        m_state.okEnabled = true;
        changed = true;
    }
    return changed;
}

// Reads a reply made of a 16-bit count followed by that many fixed-width UTF-16 names, and gives
// the same names to all three pictures. The shown text of each picture is left as it is, so a late
// reply does not undo a choice.
void CUserInterfaceSettingsDlg::FillPictureLists(const std::vector<uint8_t>& reply)
{
    uint16_t count = 0;
    if (reply.size() >= sizeof count)
        std::memcpy(&count, reply.data(), sizeof count);
    constexpr size_t kEntryBytes = 2 * kListedFileNameChars;
    // The count is cut to the whole entries that really follow it, so the copy below cannot read
    // past the reply. A count of 5 with bytes for three and a half names gives 3; an empty or
    // one-byte reply gives 0.
    count = uint16_t(std::min<size_t>(count, (reply.size() - std::min(reply.size(), sizeof count)) / kEntryBytes));
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        FixedText16<kListedFileNameChars> name;
        std::memcpy(name.bytes, reply.data() + sizeof count + i * kEntryBytes, kEntryBytes);
        // An entry may fill its whole width without an end mark, so the text is terminated before
        // it is converted.
        name.Terminate();
        names.push_back(name.ToUtf8());
    }
    for (InterfacePictureState& picture : m_state.pictures) {
        // A file picked meanwhile stays at the top of its list.
        std::vector<std::string> entries;
        if (picture.upload)
            entries.push_back(picture.text);
        entries.insert(entries.end(), names.begin(), names.end());
        picture.entries = std::move(entries);
    }
}

// A background picture can be chosen only while the colour it replaces is transparent, and a
// Transparent button only works while its colour is still opaque. The logo depends on no colour
// and keeps its default, enabled.
void CUserInterfaceSettingsDlg::SetEnableStates()
{
    auto& s = m_state;
    const bool windowTransparent = IsTransparent(s.colours[UI_SELECTOR_WINDOW_BACKGROUND]);
    const bool selectorTransparent = IsTransparent(s.colours[UI_NORMAL_BACKGROUND]);
    s.pictures[UI_PICTURE_WINDOW_BACKGROUND].enabled = windowTransparent;
    s.windowBackgroundTransparentEnabled = !windowTransparent;
    s.pictures[UI_PICTURE_SELECTOR_BACKGROUND].enabled = selectorTransparent;
    s.selectorBackgroundTransparentEnabled = !selectorTransparent;
    s.disabledBackgroundTransparentEnabled = !IsTransparent(s.colours[UI_DISABLED_BACKGROUND]);
}

void CUserInterfaceSettingsDlg::OnColourChosen(int index, uint32_t bgr)
{
    if (index < 0 || index >= kInterfaceColours)
        return;
    // The opaque byte is what tells a chosen black, 0xFF000000, from transparent, 0. Any later
    // change by hand means the colours no longer match a ready-made scheme, so the scheme row goes
    // back to 0.
    m_state.colours[size_t(index)] = 0xFF000000u | (bgr & 0xFFFFFF);
    m_state.scheme = 0;
    SetEnableStates();
}

void CUserInterfaceSettingsDlg::OnTransparent(int index)
{
    if (index != UI_SELECTOR_WINDOW_BACKGROUND && index != UI_NORMAL_BACKGROUND && index != UI_DISABLED_BACKGROUND)
        return;
    m_state.colours[size_t(index)] = 0;
    m_state.scheme = 0;
    SetEnableStates();
}

void CUserInterfaceSettingsDlg::OnSchemeChosen(int row)
{
    if (row <= 0 || row >= int(std::size(kSchemes)))
        return;
    const Scheme& scheme = kSchemes[row];
    m_state.scheme = row;
    m_state.colours = scheme.colours;
    m_state.verticalSpacing = FormatText("%d", scheme.vertical);
    m_state.horizontalSpacing = FormatText("%d", scheme.horizontal);
    SetEnableStates();
}

void CUserInterfaceSettingsDlg::OnSpacingEdited()
{
    m_state.scheme = 0;
}

bool CUserInterfaceSettingsDlg::OnPickFile(int picture, const std::string& path)
{
    if (picture < 0 || picture >= kInterfacePictures)
        return false;
    const std::string name = std::filesystem::path(path).filename().string();
    // The limit counts UTF-16 units, as the record stores them, not UTF-8 bytes: a name of 20
    // accented letters passes although it takes more than 20 bytes.
    if (Utf8ToUtf16(name).size() > kMaxFileNameChars) {
        m_prompts.Inform(kFileNameTooLong, kEditorCaption, PromptIcon::Error);
        return false;
    }
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    // Exactly 80000 bytes pass and 80001 do not. A size that cannot be read is let through here,
    // as OnOK opens and measures the file again.
    if (!error && size > kMaxFileBytes) {
        m_prompts.Inform("Graphic File Size cannot be greater than 80000 bytes!", kEditorCaption, PromptIcon::Error);
        return false;
    }
    // The state changes only after both checks, so a refused file leaves the earlier choice in
    // place.
    InterfacePictureState& state = m_state.pictures[size_t(picture)];
    state.path = path;
    state.upload = true;
    state.text = name;
    state.entries.insert(state.entries.begin(), name);
    return true;
}

// Spacings and names are checked before anything is sent, so a refusal there leaves server, mirror
// and window state unchanged.
bool CUserInterfaceSettingsDlg::OnOK()
{
    uint16_t vertical = 0, horizontal = 0;
    if (!ParseSpacing(m_state.verticalSpacing, vertical)) {
        m_prompts.Inform("Vertical Spacing must be between 0 and 32767.", kErrorCaption, PromptIcon::Error);
        return false;
    }
    if (!ParseSpacing(m_state.horizontalSpacing, horizontal)) {
        m_prompts.Inform("Horizontal Spacing must be between 0 and 32767.", kErrorCaption, PromptIcon::Error);
        return false;
    }
    for (const InterfacePictureState& picture : m_state.pictures)
        if (Utf8ToUtf16(picture.text).size() > kMaxFileNameChars) {
            m_prompts.Inform(kFileNameTooLong, kEditorCaption, PromptIcon::Error);
            return false;
        }

    // Working on a copy of the mirrored record keeps the fields this window does not show, and
    // leaves the mirror alone until the send succeeds.
    UserInterfaceSettings settings = m_connection.Mirror().GetUserInterfaceSettings();
    for (int i = 0; i < kInterfaceColours; ++i)
        settings.*kColourFields[i] = m_state.colours[size_t(i)];
    settings.selectorVerticalSpacing = vertical;
    settings.selectorHorizontalSpacing = horizontal;
    for (int i = 0; i < kInterfacePictures; ++i) {
        const InterfacePictureState& picture = m_state.pictures[size_t(i)];
        PictureName& name = settings.*kPictureNames[i];
        // A name the operator left alone keeps its graphics file number; a new one is numbered by the server.
        if (picture.upload || Utf8ToUtf16(picture.text) != name.Get())
            settings.*kPictureNumbers[i] = 0;
        name.Set(picture.text);
    }

    for (const InterfacePictureState& picture : m_state.pictures) {
        if (!picture.upload)
            continue;
        std::ifstream file(picture.path, std::ios::binary);
        if (!file) {
            m_prompts.Inform("Unable to open selected file!", kEditorCaption, PromptIcon::Error);
            continue;
        }
        // One byte more than the limit is requested, so an oversized file shows itself: a
        // 90000-byte file yields 80001 bytes and is refused, without being read whole.
        std::vector<uint8_t> bytes(kMaxFileBytes + 1);
        file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        bytes.resize(size_t(file.gcount()));
        // The file may have grown since it was picked: never send part of it.
        if (bytes.size() > kMaxFileBytes) {
            m_prompts.Inform("Graphic File Size cannot be greater than 80000 bytes!", kEditorCaption, PromptIcon::Error);
            continue;
        }
        AdminFileUploadHead head{};
        FixedText16<kListedFileNameChars> name;
        name.Set(picture.text);
        std::memcpy(head.fileName, name.bytes, sizeof head.fileName);
        head.byteCount = uint32_t(bytes.size());
        // The message is the fixed head followed directly by the file's bytes, with byteCount
        // giving the length of that second part.
        std::vector<uint8_t> payload(reinterpret_cast<const uint8_t*>(&head),
                                     reinterpret_cast<const uint8_t*>(&head) + sizeof head);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        m_connection.Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0, std::move(payload));
    }
    if (!m_connection.Send(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0,
                           {reinterpret_cast<const uint8_t*>(&settings),
                            reinterpret_cast<const uint8_t*>(&settings) + sizeof settings}))
        return false;
    // Reached only after a successful send. The mirror takes the same record, so reopening the
    // window shows the new settings.
    m_connection.Mirror().StoreUserInterfaceSettings(&settings, sizeof settings);
    return true;
}
