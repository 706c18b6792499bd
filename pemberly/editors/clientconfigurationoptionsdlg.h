#pragma once
// The options editor of one client or of the DEFAULT, in three forms chosen by the caller: 129
// for control panels, device interfaces and every other client, 637 for SIP devices (session
// control, timers, auto-answer sounds picked on this computer and uploaded, the trunk target,
// proxy and STUN addresses) and 636 for RTSP video sources and video streaming URIs; the
// geo-mapping rows in all three.
// It loads the DEFAULT and then the client's record on tickets of their own, edits a copy, checks
// every typed number and address, and on OK uploads picked sounds before it writes the mirror
// and sends the record (the DEFAULT with the question whether clients on the old DEFAULT follow).

#include "pemberly/editors/recordpairloader.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** The check boxes of the panel form, in the order of the record's fields. */
enum PanelOptionCheck {
    PANEL_CHECK_ADMINISTRATOR_PRIVILEGES,
    PANEL_CHECK_HIDE_DISABLED_SELECTORS,
    PANEL_CHECK_HIDE_SELECTOR_LEGENDS,
    PANEL_CHECK_VOICE_ACTIVITY_INDICATION,
    PANEL_CHECK_SPLIT_SELECTOR_CENTER_ZONE,
    PANEL_CHECK_RING_TONE_DISABLE,
    PANEL_CHECK_AUTOMATIC_PAGE_SWITCH,
    PANEL_CHECK_SELECTOR_ACTIVATION_MESSAGES,
    PANEL_CHECK_CONNECTION_SOUNDS,
    PANEL_CHECK_BATTERY_STATUS_MESSAGES,
    PANEL_CHECK_PARTY_LINE_ASSIGNMENT_BUTTON,
    PANEL_CHECK_SELECTOR_VOLUME_BUTTONS,
    PANEL_CHECK_DIAL_PAD_BUTTON,
    PANEL_CHECK_SELECTOR_ASSIGNMENT_BUTTON,
    PANEL_CHECK_REVEAL_INACTIVE_SELECTORS_BUTTON,
    PANEL_CHECK_GEO_MAPPING_BUTTON,
    PANEL_CHECK_SELECTOR_RELOCATION_BUTTON,
    PANEL_CHECK_RESTART_IN_BACKGROUND,
    PANEL_CHECK_OPERATE_AS_BELTPACK,
    PANEL_CHECK_HEADSET_ONLY,
    kPanelCheckCount,
};

/** The check boxes of the SIP form. */
enum SipOptionCheck {
    SIP_CHECK_SEND_SDP_WITH_INVITE,
    SIP_CHECK_USE_SDP_FOR_RTP_DESTINATION,
    SIP_CHECK_USE_RTP_FOR_VOICE_ACTIVITY,
    SIP_CHECK_USE_16KHZ_G722_TIMESTAMP,
    kSipCheckCount,
};

/** The session-control lists of the SIP form. */
enum SipSessionList { SIP_INBOUND_ACTIVATION, SIP_INBOUND_DEACTIVATION, SIP_OUTBOUND_ACTIVATION, SIP_OUTBOUND_DEACTIVATION, kSipSessionListCount };

enum SoundFile { SOUND_RING_TONE, SOUND_ANSWER_MESSAGE, kSoundFileCount };

struct OptionCheck {
    bool checked = false;
    bool enabled = true;
    bool marker = false;
};

struct ClientOptionsViewState {
    std::string title;
    std::string clientLine;
    int dialogTemplate = 129;

    // Form 129.
    std::array<OptionCheck, kPanelCheckCount> panelChecks;
    std::string connectionTimeout;
    bool connectionTimeoutMarker = false;

    // Forms 129 and 637.
    std::string vadTime;
    bool vadMarker = false;

    // Form 637.
    std::array<int, kSipSessionListCount> sessionIndex{};
    std::array<bool, kSipSessionListCount> sessionMarker{};
    std::array<OptionCheck, kSipCheckCount> sipChecks;
    std::string dialSequence, rtpTimeout, payloadType, sessionExpiration, vadOffDelay, autoAnswerDelay, accessCode;
    int keepAliveIndex = 0;
    bool payloadTypeEnabled = true;
    bool autoAnswerDelayMarker = false;
    std::array<std::string, kSoundFileCount> soundName;
    std::vector<std::string> soundFiles;   // the server's sound files, picked ones first
    std::string prefix, digitOnActivation, digitOnDeactivation;
    std::string targetUserName, targetPrimaryHost, targetSecondaryHost, proxy, registrationExpiration, stun;
    bool targetRowsEnabled = true;         // user name, hosts, registration expiration, STUN
    bool proxyEnabled = true;

    // Form 636. A video streaming URI (151) holds its own scheme and has no RTSP method or port.
    int rtspMethod = 0;
    std::string rtspPort, rtspUri;
    std::string uriPrefix = "rtsp://", uriLabel = "RTSP URI";
    bool rtspRowsEnabled = true;

    // Geo mapping, all forms.
    bool geoDisable = false, geoDisableEnabled = false, geoCoordinatesEnabled = false;
    std::string latitude, longitude;

    bool loaded = false;   // the controls hold the record; OK is enabled
};

/** The entries of the SIP form's lists and of the RTSP method list. */
extern const std::array<std::array<const char*, 3>, kSipSessionListCount> kSipSessionEntries;
extern const std::array<const char*, 2> kKeepAliveEntries;
extern const std::array<const char*, 3> kRtspMethodEntries;
/** Texts of the panel form's check boxes, in PanelOptionCheck order. */
extern const std::array<const char*, kPanelCheckCount> kPanelCheckTexts;
extern const std::array<const char*, kSipCheckCount> kSipCheckTexts;

class CClientConfigurationOptionsDlg {
public:
    static constexpr size_t kMaxSoundFileBytes = 480000;
    static constexpr size_t kMaxSoundNameChars = 20;

    /** Client -1 edits the DEFAULT (form 129 only). */
    CClientConfigurationOptionsDlg(CServerConnection& connection, IConsolePrompts& prompts, int dialogTemplate, int client);

    void OnInit();
    /** Every 10 ms: the replies and the sound-file list; a lost login cancels. */
    void OnTick();
    /** A click on a check box of the panel or SIP form: its marker. */
    void OnPanelCheck(PanelOptionCheck check, bool on);
    void OnSipCheck(SipOptionCheck check, bool on);
    void OnSessionList(SipSessionList list, int index);
    void OnKeepAliveMethod(int index);
    void OnGeoDisable(bool on);
    /** The typed numbers left their edits: their markers. */
    void OnNumbersEdited();
    /** A sound file chosen on this computer ("..."); an empty path is a cancelled choice. */
    void OnPickSoundFile(SoundFile sound, const std::string& path);
    /** Checks, uploads picked sounds, stores and sends; Result() becomes Ok on success. */
    void OnOK();
    void OnCancel() { m_result = DialogResult::Cancel; }

    /** The view writes typed texts, list choices and ticked boxes here. */
    ClientOptionsViewState& Fields() { return m_state; }
    const ClientOptionsViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }
    const ClientOptions& Record() const { return m_record; }
    bool IsUploadPending(SoundFile sound) const { return m_sounds[sound].pending; }

private:
    struct PickedSound {
        std::string name;
        std::string path;
        bool pending = false;
    };

    bool IsDefault() const { return m_client == -1; }
    bool IsSipForm() const { return m_state.dialogTemplate == 637; }
    bool IsVideoForm() const { return m_state.dialogTemplate == 636; }
    bool IsPanelForm() const { return !IsSipForm() && !IsVideoForm(); }
    void TakeSoundFileList();
    void FillControls();
    void FillPanelForm();
    void FillSipForm();
    void FillVideoForm();
    void FillGeoRows();
    void UpdateGeoEnables();
    void SetPanelMarkers();
    void SetSipMarkers();
    bool Refuse(const std::string& text);
    bool CheckTypedValues();
    void StorePanelForm();
    void StoreSipForm();
    void StoreVideoForm();
    void StoreGeoRows();
    void UploadPickedSounds();
    bool PanelBit(const ClientOptions& record, PanelOptionCheck check) const;

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    int m_client;
    int m_deviceType = 0;       // 0 for the DEFAULT and for a client the mirror lacks
    CRecordPairLoader m_loader;
    Ticket m_soundTicket = 0;
    ClientOptions m_default{};
    ClientOptions m_record{};
    /** What the controls showed when loaded: an untouched text goes back as it came. */
    ClientOptionsViewState m_loaded;
    std::array<PickedSound, kSoundFileCount> m_sounds;
    ClientOptionsViewState m_state;
    DialogResult m_result = DialogResult::None;
};

/** "a.b.c.d" with ":port" unless the port is 0 or `hiddenPort`; empty for address 0. */
std::string AddressText(uint32_t address, uint16_t port, uint16_t hiddenPort);
/**
 * A typed "a.b.c.d[:port]" (empty: 0 and 0); false with the refusal text for a text that is not
 * dotted IPv4 or a port outside 1-65535.
 */
bool ParseAddressText(const std::string& text, uint32_t& address, uint16_t& port, std::string& refusal);
