#pragma once
// The user-interface settings window: the nine colours of the control panels' borders, selector
// window and selectors, the spacing between selectors, the four ready-made schemes and the three
// pictures (selector window background, normal selector background, logo) with the server's
// graphics files to choose from. OK uploads each picked PNG file, then sends the settings. A name
// the operator left alone goes back with its graphics file number.

#include "common/configurationrecords.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum InterfaceColour {
    UI_TOP_BORDER_BACKGROUND,
    UI_BOTTOM_BORDER_BACKGROUND,
    UI_SELECTOR_WINDOW_BACKGROUND,
    UI_NORMAL_TEXT,
    UI_NORMAL_BACKGROUND,
    UI_ILLUMINATED_TEXT,
    UI_ILLUMINATED_BACKGROUND,
    UI_DISABLED_TEXT,
    UI_DISABLED_BACKGROUND,
    kInterfaceColours,
};

enum InterfacePicture { UI_PICTURE_WINDOW_BACKGROUND, UI_PICTURE_SELECTOR_BACKGROUND, UI_PICTURE_LOGO, kInterfacePictures };

/** One picture's list of graphics files and the name shown in it. */
struct InterfacePictureState {
    std::vector<std::string> entries;
    std::string text;
    bool enabled = true;
    /** The file picked with "...", uploaded on OK. */
    std::string path;
    bool upload = false;
};

struct UserInterfaceSettingsState {
    std::string title;
    /** 0xAABBGGRR: top byte 0xFF opaque; below 0x1000000 transparent. */
    std::array<uint32_t, kInterfaceColours> colours{};
    std::string verticalSpacing;
    std::string horizontalSpacing;
    int scheme = 0;
    std::array<InterfacePictureState, kInterfacePictures> pictures;
    bool windowBackgroundTransparentEnabled = false;
    bool selectorBackgroundTransparentEnabled = false;
    bool disabledBackgroundTransparentEnabled = false;
    /** Once the graphics list is in, or 10 s after opening. */
    bool okEnabled = false;
};

class CUserInterfaceSettingsDlg {
public:
    static constexpr uint32_t kListWaitMs = 10000;
    static constexpr size_t kMaxFileBytes = 80000;
    static constexpr size_t kMaxFileNameChars = 20;

    struct Scheme {
        const char* name;
        std::array<uint32_t, kInterfaceColours> colours;
        uint16_t vertical, horizontal;
    };
    static const Scheme kSchemes[4];

    /** `now` gives milliseconds; the process clock by default. */
    CUserInterfaceSettingsDlg(CServerConnection& connection, IConsolePrompts& prompts,
                              std::function<uint64_t()> now = {});

    /** Fills the state from the mirror and asks for the graphics list. */
    void OnInit();
    /** The session's tick; true when the state changed (the list arrived, OK became enabled). */
    bool OnTick();
    bool IsLoginEnded() const { return m_connection.GetState() != CONNECTION_LOGGED_IN; }

    UserInterfaceSettingsState& State() { return m_state; }
    /** A colour picked in the colour dialog (0x00BBGGRR): stored opaque. */
    void OnColourChosen(int index, uint32_t bgr);
    /** The "Transparent" buttons of colours 2, 4 and 8. */
    void OnTransparent(int index);
    void OnSchemeChosen(int row);
    void OnSpacingEdited();
    /** A file picked with "..."; false (with a message) when its name or size is refused. */
    bool OnPickFile(int picture, const std::string& path);
    /** True when the settings were sent and the window closes. */
    bool OnOK();

    /** The colour a sample is painted with (0x00BBGGRR); transparent gives `face`. */
    static uint32_t PaintColour(uint32_t value, uint32_t face);
    static bool IsTransparent(uint32_t value) { return value < 0x1000000u; }

private:
    void SetEnableStates();
    void FillPictureLists(const std::vector<uint8_t>& reply);

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    std::function<uint64_t()> m_now;
    uint64_t m_openedMs = 0;
    Ticket m_listTicket = 0;
    bool m_listReceived = false;
    UserInterfaceSettingsState m_state;
};
