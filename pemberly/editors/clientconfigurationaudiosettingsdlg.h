#pragma once
// The audio settings editor of one client or of the DEFAULT: the codec offer by device type, the
// sample-rate bands by codec and mix rate, one slider row per setting with its value text, and a
// "(DEFAULT)" marker wherever a client's value equals the DEFAULT's. It loads the DEFAULT and
// then the client's record on tickets of their own, edits a copy, and writes the mirror and the
// server only on OK (the DEFAULT with the question whether clients on the old DEFAULT follow).

#include "pemberly/editors/clientconfigurationeditdlg.h"
#include "pemberly/editors/recordpairloader.h"
#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/logindlg.h"
#include "pemberly/shell/serverconnection.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum AudioSlider {
    AUDIO_SLIDER_QUALITY,
    AUDIO_SLIDER_COMPLEXITY,
    AUDIO_SLIDER_CAPTURE_BUFFER,
    AUDIO_SLIDER_TIME_SLICE,
    AUDIO_SLIDER_JITTER_BUFFER,
    AUDIO_SLIDER_SILENCE_SUPPRESSION,
    AUDIO_SLIDER_RESEQUENCER_DEPTH,
    AUDIO_SLIDER_GAIN_CONTROL_LEVEL,
    AUDIO_SLIDER_INPUT_GAIN,
    AUDIO_SLIDER_OUTPUT_GAIN,
    AUDIO_SLIDER_SPEAKER_DIM,
    AUDIO_SLIDER_ECHO_TAIL,
    kAudioSliderCount,
};

enum AudioCheck { AUDIO_CHECK_VARIABLE_BIT_RATE, AUDIO_CHECK_GAIN_CONTROL, AUDIO_CHECK_ECHO_CANCELLATION, kAudioCheckCount };

struct AudioSliderRow {
    int minimum = 0;
    int maximum = 0;
    int position = 0;
    std::string valueText;
    bool visible = true;
    bool enabled = true;
    bool marker = false;
};

struct AudioCheckRow {
    bool checked = false;
    bool visible = true;
    bool enabled = true;
    bool marker = false;
};

struct AudioSettingsViewState {
    std::string title;
    std::string clientLine;
    std::vector<ChoiceItem> codecs;
    int codecIndex = -1;
    bool codecEnabled = true, codecMarker = false;
    std::vector<ChoiceItem> bands;
    int bandIndex = -1;
    bool bandMarker = false;
    std::array<AudioSliderRow, kAudioSliderCount> sliders;
    std::array<AudioCheckRow, kAudioCheckCount> checks;
    std::vector<std::string> encryptions;
    int encryptionIndex = -1;
    bool encryptionEnabled = true, encryptionMarker = false;
    bool loaded = false;   // the rows hold the record; OK is enabled
};

/** Labels of the slider rows, in AudioSlider order. */
extern const std::array<const char*, kAudioSliderCount> kAudioSliderLabels;
/** Texts of the check boxes, in AudioCheck order. */
extern const std::array<const char*, kAudioCheckCount> kAudioCheckTexts;

class CClientConfigurationAudioSettingsDlg {
public:
    /** Client -1 edits the DEFAULT; `debug` is the console's "/Debug" flag. */
    CClientConfigurationAudioSettingsDlg(CServerConnection& connection, IConsolePrompts& prompts, int client, bool debug);

    void OnInit();
    /** Every 10 ms: the replies; a lost login cancels. */
    void OnTick();
    void OnCodecChange(int index);
    void OnBandChange(int index);
    /** The thumb of a slider moved to `position`. */
    void OnSliderMoved(AudioSlider slider, int position);
    void OnCheck(AudioCheck check, bool on);
    void OnEncryptionChange(int index);
    void OnOK();
    void OnCancel() { m_result = DialogResult::Cancel; }

    const AudioSettingsViewState& State() const { return m_state; }
    DialogResult Result() const { return m_result; }
    /** The edited copy of the record. */
    const AudioSettings& Record() const { return m_record; }

private:
    bool IsDefault() const { return m_client == -1; }
    void FillRows();
    void FillCodecList();
    void FillBandList();
    void LoadSlider(AudioSlider slider);
    void ShowSlider(AudioSlider slider);
    void LoadFrameRows();
    void LoadQualityRows();
    void LoadEchoRows();
    void LoadEncryption();
    void SetCheckMarker(AudioCheck check);
    /** The field value a slider position stands for. */
    int SliderValue(AudioSlider slider, int position) const;
    /** The DEFAULT's value of a slider's field. */
    int DefaultValue(AudioSlider slider) const;
    bool HasQuality() const { return m_codec == 1; }
    bool HasComplexity() const { return m_codec == 1 || m_codec == 10 || m_codec == 11; }
    bool EchoDisabled() const;
    void StoreRows();

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    int m_client;
    bool m_debug;
    int m_deviceType = 0;        // 0 for the DEFAULT and for a client the mirror lacks
    CRecordPairLoader m_loader;
    uint8_t m_codec = 0;
    uint16_t m_frameTime = 0;
    AudioSettings m_default{};
    AudioSettings m_record{};
    AudioSettingsViewState m_state;
    DialogResult m_result = DialogResult::None;
};
