#pragma once
// The system settings window (master administrators only): the master login and the server's
// system-wide options, shown from the mirror and checked field by field on OK. A change that
// makes the server restart (its address, client data, audio or SIP port, SIP domain or mix rate)
// is asked first. OK sends the master credentials, then the system options, and the console's
// profile follows the new server address and ports at once, since the server does not send a
// console its own change back.

#include "common/configurationrecords.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum SystemSettingsEdit {
    SS_LOGIN_NAME,
    SS_LOGIN_PASSWORD,
    SS_PRIMARY_ADDRESS,
    SS_PRIMARY_NAT_ADDRESS,
    SS_PRIMARY_DATA_PORT,
    SS_PRIMARY_AUDIO_PORT,
    SS_SIP_PORT,
    SS_RTP_AUDIO_BASE_PORT,
    SS_SIP_DOMAIN,
    SS_SECONDARY_ADDRESS,
    SS_SECONDARY_NAT_ADDRESS,
    SS_SECONDARY_DATA_PORT,
    SS_SECONDARY_AUDIO_PORT,
    SS_FAILOVER_DATA_PORT,
    SS_TRUNK_INTERFACE_ADDRESS,
    SS_TRUNK_MAIN_ADDRESS,
    SS_TRUNK_BACKUP_ADDRESS,
    SS_TRUNK_MAIN_PORT,
    SS_TRUNK_BACKUP_PORT,
    SS_TIF_INTERFACE_ADDRESS,
    SS_TIF_MAIN_ADDRESS,
    SS_TIF_BACKUP_ADDRESS,
    SS_TIF_MAIN_PORT,
    SS_TIF_BACKUP_PORT,
    SS_FAILOVER_DELAY,
    SS_FAILBACK_TIME,
    kSystemSettingsEdits,
};

/** Longest texts the edits take. */
constexpr int kLoginTextChars = 20;
constexpr int kAddressTextChars = 15;
constexpr int kPortTextChars = 9;
constexpr int kSipDomainChars = 50;

struct SystemSettingsState {
    std::string title;
    std::array<std::string, kSystemSettingsEdits> edits;
    bool disableDomainAuthentication = false;
    bool fourCharacterAlphas = false;
    bool allowSelfAssignment = false;
    std::array<bool, 6> batteryLevels{}; // 5 % to 30 %
    std::vector<std::string> sampleRates;
    int sampleRate = -1; // index into sampleRates; -1 none
    int gainStep = 0;    // 0-3
    std::string gainText;
    uint32_t voiceActivityTextColour = 0;       // 0x00BBGGRR
    uint32_t voiceActivityBackgroundColour = 0; // 0x00BBGGRR
    bool sampleVisible = false;
    int failbackType = 0; // 0-2
    /** The edit that the last refusal points at; -1 none. */
    int focus = -1;
};

class CSystemSettingsDlg {
public:
    static constexpr const char* kRestartQuestion =
        "WARNING: These changes will result in a server restart and may render the system inoperable. Do you "
        "wish to proceed?";

    CSystemSettingsDlg(CServerConnection& connection, IConsolePrompts& prompts, bool debug);

    /** Fills the state from the mirror. */
    void OnInit();
    bool IsLoginEnded() const { return m_connection.GetState() != CONNECTION_LOGGED_IN; }

    SystemSettingsState& State() { return m_state; }
    void OnGainMoved(int position);
    void SetVoiceActivityTextColour(uint32_t colour);
    void SetVoiceActivityBackgroundColour(uint32_t colour);

    /** True when the settings were sent and the window closes; false leaves it open. */
    bool OnOK();

    static const char* const kFailbackTypes[3];
    static std::string GainText(int position);

private:
    bool Refuse(int edit, const std::string& text);
    bool ReadFields(SystemOptions& options);

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    bool m_debug;
    SystemSettingsState m_state;
};

/** A port text: decimal (leading zeros too) or "0x" hexadecimal, 0-65535; empty is 0. False otherwise. */
bool ParsePortText(const std::string& text, uint16_t& port);
/** A dotted IPv4 text as a record address (first number in the lowest byte); empty and 255.255.255.255 are 0. */
bool ParseAddressText(const std::string& text, uint32_t& address);
/** "hh:mm" within 00:00-23:59. */
bool ParseFailbackTime(const std::string& text, uint16_t& hour, uint16_t& minute);
