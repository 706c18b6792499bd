/*
 * Edits the audio settings of one client, or the defaults for all of them, as rows of sliders,
 * checks and lists. OnInit sets ranges and device type, OnTick polls the loader until the default
 * and the client record are there, and FillRows turns m_record into positions and texts. User
 * input changes the rows, and a codec change also puts new frame values into m_record. OnOK
 * converts the rows back through StoreRows, then updates the mirror and sends the record. A row's
 * marker tells that its value agrees with the default record, and it stays off while the defaults
 * themselves are edited.
 */
#include "pemberly/editors/clientconfigurationaudiosettingsdlg.h"

#include "common/administrationmessages.h"
#include "common/audiocodectype.h"
#include "pemberly/editors/editortexts.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>

const std::array<const char*, kAudioSliderCount> kAudioSliderLabels = {
    "Audio Encode Quality",
    "Audio Encode Complexity",
    "Audio Capture Buffer Size",
    "Audio Time Slice Per Packet",
    "Jitter Buffer Size",
    "Silence Suppression Time",
    "Packet Resequencer Depth",
    "Automatic Gain Control Level",
    "Audio Input Level Gain (Pre-Mix)",
    "Audio Output Level Gain (Post-Mix)",
    "Speakerphone Speaker Dim Reduction",
    "Echo Cancellation Tail Length",
};

const std::array<const char*, kAudioCheckCount> kAudioCheckTexts = {"Variable Bit Rate", "Automatic Gain Control",
                                                                     "Echo Cancellation"};

namespace {

constexpr const char* kDefaultQuestion =
    "Should the new default settings be applied to all Clients set to the prior default settings?";

/** When a codec is offered to a kind of client. */
enum class Offer { Always, Never, Current, Debug, DebugOrCurrent };

// A codec code with its offer rule for the four kinds of editor. FillCodecList reads one column,
// and the row order is the order in the list.
struct CodecOffer {
    uint8_t code;
    Offer forDefault, forMobilePanel, forSipDevice, forOther;
};

// In list order.
constexpr CodecOffer kCodecOffers[] = {
    {0, Offer::Current, Offer::DebugOrCurrent, Offer::Current, Offer::DebugOrCurrent},
    {1, Offer::Always, Offer::Always, Offer::Always, Offer::Always},
    {10, Offer::Never, Offer::Never, Offer::Always, Offer::Debug},
    {11, Offer::Never, Offer::Never, Offer::Always, Offer::Debug},
    {2, Offer::Always, Offer::Never, Offer::Always, Offer::Always},
    {3, Offer::Always, Offer::Current, Offer::Always, Offer::DebugOrCurrent},
    {4, Offer::Always, Offer::Current, Offer::Always, Offer::DebugOrCurrent},
    {5, Offer::Always, Offer::Current, Offer::Always, Offer::DebugOrCurrent},
    {6, Offer::Always, Offer::Current, Offer::Always, Offer::DebugOrCurrent},
    {7, Offer::Current, Offer::Current, Offer::Current, Offer::DebugOrCurrent},
    {8, Offer::Always, Offer::Current, Offer::Always, Offer::DebugOrCurrent},
    {9, Offer::Never, Offer::Always, Offer::Never, Offer::Always},
};

// A sample rate choice and the codec codes it is offered for.
struct Band {
    const char* text;
    uint16_t rate;
    std::initializer_list<uint8_t> codecs;
    uint16_t droppedAtOrBelow;   // mix rates at or below this drop the band; 0 never
};

// Rates rise down the table. FillBandList relies on this when it falls back on its last entry as
// the highest rate.
const Band kBands[] = {
    {"Narrowband (8 KHz)", 8000, {0, 1, 3, 4, 5, 6, 7, 9, 10, 11}, 0},
    {"Wideband (16 KHz)", 16000, {0, 1, 2, 7, 8, 9, 10, 11}, 8000},
    {"Super Wideband (24 KHz)", 24000, {10, 11}, 0},
    {"Ultra Wideband (32 KHz)", 32000, {0, 1, 7, 8, 9}, 16000},
    {"Full Band (48 KHz)", 48000, {0, 9, 10, 11}, 32000},
};

// The position in this table is the stored encryption method, so entries may be appended but not
// reordered.
constexpr const char* kEncryptionTexts[] = {"No Encryption", "AES Fixed 128-bit Encryption",
                                            "AES Fixed 256-bit Encryption"};

// Slider positions, not stored values, in the index order of the slider rows. The last range, 0 to
// 5, stands for echo tails of 50 to 300 ms.
constexpr std::array<std::pair<int, int>, kAudioSliderCount> kRanges = {
    std::pair{0, 10}, {0, 9}, {0, 9}, {0, 4}, {0, 10}, {0, 10}, {0, 9}, {0, 31}, {0, 6}, {0, 6}, {0, 7}, {0, 5}};

// Selects the mobile panel column of the codec table. EchoDisabled singles out 16 and 17 alone, so
// the two tests are not interchangeable.
bool IsMobilePanel(int type)
{
    return type >= 16 && type <= 19;
}

// Current offers a codec just while it is the stored one: an existing setting stays visible, but
// the codec cannot be newly picked elsewhere.
bool Offered(Offer offer, bool current, bool debug)
{
    switch (offer) {
    case Offer::Always: return true;
    case Offer::Current: return current;
    case Offer::Debug: return debug;
    case Offer::DebugOrCurrent: return debug || current;
    default: return false;
    }
}

// Zero shows the given word and positive values get a plus sign: 3 becomes "+3", -2 stays "-2".
std::string SignedText(int value, const char* standard)
{
    if (value == 0)
        return standard;
    return FormatText(value < 0 ? "%d" : "+%d", value);
}

// A step is 6 dB, so step 2 reads "+12 dB" and step -3 reads "-18 dB".
std::string GainText(int step)
{
    return FormatText(step <= 0 ? "%d dB" : "+%d dB", step * 6);
}

// The rows that need a codec frame time. When it is 0, LoadSlider disables them and StoreRows
// leaves their fields untouched.
bool IsFrameRow(AudioSlider slider)
{
    return slider == AUDIO_SLIDER_CAPTURE_BUFFER || slider == AUDIO_SLIDER_TIME_SLICE ||
           slider == AUDIO_SLIDER_JITTER_BUFFER;
}

} // namespace

CClientConfigurationAudioSettingsDlg::CClientConfigurationAudioSettingsDlg(CServerConnection& connection,
                                                                           IConsolePrompts& prompts, int client, bool debug)
    : m_connection(connection), m_prompts(prompts), m_client(client), m_debug(debug),
      m_loader(connection, prompts, ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST, CONFIGURATION_DATA_AUDIO_SETTINGS,
               kDefaultTemplateIndex, client)
{
}

void CClientConfigurationAudioSettingsDlg::OnInit()
{
    const ConsoleConfiguration& mirror = m_connection.Mirror();
    m_state.title = m_connection.Profile().WindowTitle("Client Configuration Audio Settings");
    for (size_t i = 0; i < m_state.sliders.size(); ++i) {
        m_state.sliders[i].minimum = kRanges[i].first;
        m_state.sliders[i].maximum = kRanges[i].second;
    }
    // These rows depend on the codec, which is not known before the records arrive.
    // LoadQualityRows shows them when they apply.
    m_state.sliders[AUDIO_SLIDER_QUALITY].visible = false;
    m_state.sliders[AUDIO_SLIDER_COMPLEXITY].visible = false;
    m_state.checks[AUDIO_CHECK_VARIABLE_BIT_RATE].visible = false;
    // Outside debug mode these two rows are hidden but still loaded and stored, so their values
    // make the round trip.
    m_state.sliders[AUDIO_SLIDER_CAPTURE_BUFFER].visible = m_debug;
    m_state.sliders[AUDIO_SLIDER_TIME_SLICE].visible = m_debug;
    if (IsDefault()) {
        m_state.clientLine = "DEFAULT SETTINGS FOR ALL CLIENTS";
    } else {
        const int labelId = mirror.NormalizeLabelId(m_client);
        uint8_t type = 0;
        // A client the mirror lacks follows the rules of any other device type.
        if (labelId != -1 && mirror.GetLabelDeviceType(labelId, type))
            m_deviceType = type;
        m_state.clientLine = ClientLine(mirror, labelId);
    }
    // Ticks once right away, which also closes the dialog at once when the connection is not
    // logged in.
    OnTick();
}

// Does nothing more once there is a result. Losing the login cancels the dialog even after
// loading, and the edits are dropped.
void CClientConfigurationAudioSettingsDlg::OnTick()
{
    if (m_result != DialogResult::None)
        return;
    if (m_connection.GetState() != CONNECTION_LOGGED_IN) {
        m_result = DialogResult::Cancel;
        return;
    }
    // After loading, the loader is not asked again, so a later tick cannot overwrite the user's
    // edits. Both records are copied before the rows are filled, because the markers compare them.
    if (!m_state.loaded && m_loader.Tick() == CRecordPairLoader::Step::Loaded) {
        CopyReply(m_default, m_loader.DefaultRecord());
        CopyReply(m_record, m_loader.ClientRecord());
        FillRows();
    }
}

// The codec list comes first because it sets m_codec and m_frameTime, which the band list and the
// frame rows read. The loaded flag comes last, since the input handlers ignore everything until it
// is set.
void CClientConfigurationAudioSettingsDlg::FillRows()
{
    FillCodecList();
    FillBandList();
    LoadQualityRows();
    LoadFrameRows();
    for (AudioSlider slider : {AUDIO_SLIDER_SILENCE_SUPPRESSION, AUDIO_SLIDER_RESEQUENCER_DEPTH})
        LoadSlider(slider);
    m_state.checks[AUDIO_CHECK_GAIN_CONTROL].checked = m_record.agcEnable != 0;
    SetCheckMarker(AUDIO_CHECK_GAIN_CONTROL);
    for (AudioSlider slider : {AUDIO_SLIDER_GAIN_CONTROL_LEVEL, AUDIO_SLIDER_INPUT_GAIN, AUDIO_SLIDER_OUTPUT_GAIN,
                               AUDIO_SLIDER_SPEAKER_DIM})
        LoadSlider(slider);
    LoadEchoRows();
    LoadEncryption();
    m_state.loaded = true;
}

// Builds the list from the offer table, selects the stored codec and takes over its code and frame
// time. The stored codec ends up in the list whether or not it is offered, so there is a selection
// in any case.
void CClientConfigurationAudioSettingsDlg::FillCodecList()
{
    const uint8_t current = m_record.audioCodec;
    const bool sip = !IsDefault() && IsSipDeviceType(m_deviceType);
    // Codes 1, 2 and 9 get descriptive wording for ordinary users. Debug mode and SIP devices show
    // the codec names.
    const bool plainTexts = !m_debug && !sip;
    m_state.codecs.clear();
    for (const CodecOffer& row : kCodecOffers) {
        // The default editor is tested first because m_deviceType is read from the mirror for a
        // single client alone.
        const Offer offer = IsDefault()                   ? row.forDefault
                            : IsMobilePanel(m_deviceType) ? row.forMobilePanel
                            : sip                         ? row.forSipDevice
                                                          : row.forOther;
        if (!Offered(offer, row.code == current, m_debug))
            continue;
        std::string text = GetAudioCodecName(row.code, 1);
        if (plainTexts && row.code == 1)
            text = "High Compression Codec / Low Bitrate (Default)";
        else if (plainTexts && row.code == 2)
            text = "Low Compression Codec / High Bitrate";
        else if (plainTexts && row.code == 9)
            text = "No Compression / Very High Bitrate";
        m_state.codecs.push_back({row.code, text});
    }
    m_state.codecIndex = -1;
    for (size_t i = 0; i < m_state.codecs.size(); ++i)
        if (m_state.codecs[i].data == current)
            m_state.codecIndex = int(i);
    if (m_state.codecIndex == -1) {
        // A stored codec the client is not offered stays its own entry, so OK keeps it.
        const std::string name = GetAudioCodecName(current, 1);
        m_state.codecs.push_back({current, name.empty() ? FormatText("Codec %d", current) : name});
        m_state.codecIndex = int(m_state.codecs.size()) - 1;
    }
    // With a single entry there is nothing to choose.
    m_state.codecEnabled = m_state.codecs.size() != 1;
    m_codec = current;
    m_frameTime = CodecFrameTime(m_codec);
    m_state.codecMarker = !IsDefault() && m_codec == m_default.audioCodec;
}

// Keeps the bands that list the current codec and that the server's mix rate does not rule out.
// Codec 0 at a mix rate of 16000 gets 8000 and 16000; the 32000 and 48000 bands are dropped.
void CClientConfigurationAudioSettingsDlg::FillBandList()
{
    const uint16_t mixRate = m_connection.Mirror().GetSystemOptions().audioMixSampleRate;
    m_state.bands.clear();
    for (const Band& band : kBands) {
        if (std::find(band.codecs.begin(), band.codecs.end(), m_codec) == band.codecs.end())
            continue;
        if (band.droppedAtOrBelow != 0 && mixRate <= band.droppedAtOrBelow)
            continue;
        m_state.bands.push_back({band.rate, band.text});
    }
    // Starts from the highest band kept, or -1 for an empty list, and then prefers the stored rate
    // if it is there. The stored rate comes from m_record, so a band picked earlier in the dialog
    // does not survive a codec change.
    m_state.bandIndex = int(m_state.bands.size()) - 1;
    for (size_t i = 0; i < m_state.bands.size(); ++i)
        if (m_state.bands[i].data == m_record.encodeSampleRate)
            m_state.bandIndex = int(i);
    m_state.bandMarker = !IsDefault() && m_state.bandIndex >= 0 &&
                         m_state.bands[size_t(m_state.bandIndex)].data == m_default.encodeSampleRate;
}

// Shows the rows the current codec supports. A hidden row keeps its old position, which does no
// harm because StoreRows applies the same HasQuality and HasComplexity tests before writing.
void CClientConfigurationAudioSettingsDlg::LoadQualityRows()
{
    m_state.sliders[AUDIO_SLIDER_QUALITY].visible = HasQuality();
    if (HasQuality())
        LoadSlider(AUDIO_SLIDER_QUALITY);
    m_state.sliders[AUDIO_SLIDER_COMPLEXITY].visible = HasComplexity();
    if (HasComplexity())
        LoadSlider(AUDIO_SLIDER_COMPLEXITY);
    AudioCheckRow& vbr = m_state.checks[AUDIO_CHECK_VARIABLE_BIT_RATE];
    vbr.visible = HasComplexity();
    vbr.checked = HasComplexity() && m_record.variableBitRate != 0;
    SetCheckMarker(AUDIO_CHECK_VARIABLE_BIT_RATE);
}

void CClientConfigurationAudioSettingsDlg::LoadFrameRows()
{
    for (AudioSlider slider : {AUDIO_SLIDER_CAPTURE_BUFFER, AUDIO_SLIDER_TIME_SLICE, AUDIO_SLIDER_JITTER_BUFFER})
        LoadSlider(slider);
}

// Turns a stored value into a slider position, the reverse of SliderValue; a step changed in one
// must be changed in the other. A capture buffer of 20 gives 20 / 5 - 1 = 3, and SliderValue gives
// 5 * 3 + 5 = 20 back. Values between two steps round down: a silence time of 250 becomes position
// 2, shown as 200 ms.
void CClientConfigurationAudioSettingsDlg::LoadSlider(AudioSlider slider)
{
    AudioSliderRow& row = m_state.sliders[slider];
    const AudioSettings& r = m_record;
    int position = 0;
    switch (slider) {
    // The cast brings back the sign of a value kept in a byte: 0xFE is -2, which gives position 6.
    case AUDIO_SLIDER_QUALITY: position = int8_t(r.encodingQuality) + 8; break;
    case AUDIO_SLIDER_COMPLEXITY: position = int8_t(r.encodingComplexity) + 1; break;
    case AUDIO_SLIDER_CAPTURE_BUFFER: position = r.captureBufferSize / 5 - 1; break;
    case AUDIO_SLIDER_TIME_SLICE: position = r.framesPerPacket - 1; break;
    case AUDIO_SLIDER_JITTER_BUFFER:
        // Position 0 means automatic. Otherwise the size is counted in frames: 60 ms at a frame
        // time of 20 is position 3. The test for 0 also prevents a division by zero.
        position = (r.flags & AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC) || m_frameTime == 0 ? 0
                                                                                             : r.jitterBufferSize / m_frameTime;
        break;
    case AUDIO_SLIDER_SILENCE_SUPPRESSION: position = r.silenceSuppressionTime / 100; break;
    case AUDIO_SLIDER_RESEQUENCER_DEPTH: position = r.packetResequencerDepth - 1; break;
    case AUDIO_SLIDER_GAIN_CONTROL_LEVEL: position = r.agcThreshold + 8; break;
    case AUDIO_SLIDER_INPUT_GAIN: position = r.inputLevelGainStep + 3; break;
    case AUDIO_SLIDER_OUTPUT_GAIN: position = r.outputLevelGainStep + 3; break;
    case AUDIO_SLIDER_SPEAKER_DIM: position = r.speakerDimReductionStep; break;
    default: position = r.echoCancellationTailLength / 50 - 1; break;
    }
    // A stored value outside the slider's range shows at the nearer end: a silence time of 1500
    // would be position 15 and becomes 10.
    row.position = std::clamp(position, row.minimum, row.maximum);
    // Without a frame time the frame-based rows cannot be shown and go back as they came.
    row.enabled = !IsFrameRow(slider) || m_frameTime != 0;
    ShowSlider(slider);
}

// Gives the value in the record's units for a position. ShowSlider uses it for the text and the
// marker, StoreRows for the record, so what is shown is what gets stored.
int CClientConfigurationAudioSettingsDlg::SliderValue(AudioSlider slider, int position) const
{
    switch (slider) {
    case AUDIO_SLIDER_QUALITY: return position - 8;
    case AUDIO_SLIDER_COMPLEXITY: return position - 1;
    case AUDIO_SLIDER_CAPTURE_BUFFER: return 5 * position + 5;
    case AUDIO_SLIDER_TIME_SLICE: return position + 1;
    case AUDIO_SLIDER_JITTER_BUFFER: return position * m_frameTime;
    case AUDIO_SLIDER_SILENCE_SUPPRESSION: return 100 * position;
    case AUDIO_SLIDER_RESEQUENCER_DEPTH: return position + 1;
    case AUDIO_SLIDER_GAIN_CONTROL_LEVEL: return position - 8;
    case AUDIO_SLIDER_INPUT_GAIN:
    case AUDIO_SLIDER_OUTPUT_GAIN: return position - 3;
    case AUDIO_SLIDER_SPEAKER_DIM: return position;
    default: return 50 * position + 50;
    }
}

// Fetches the default in the units of SliderValue, so that the two can be compared directly. It is
// not rounded to a step: a default silence time of 250 equals no position and gets no marker.
int CClientConfigurationAudioSettingsDlg::DefaultValue(AudioSlider slider) const
{
    const AudioSettings& d = m_default;
    switch (slider) {
    case AUDIO_SLIDER_QUALITY: return int8_t(d.encodingQuality);
    case AUDIO_SLIDER_COMPLEXITY: return int8_t(d.encodingComplexity);
    case AUDIO_SLIDER_CAPTURE_BUFFER: return d.captureBufferSize;
    case AUDIO_SLIDER_TIME_SLICE: return d.framesPerPacket;
    case AUDIO_SLIDER_JITTER_BUFFER: return d.jitterBufferSize;
    case AUDIO_SLIDER_SILENCE_SUPPRESSION: return d.silenceSuppressionTime;
    case AUDIO_SLIDER_RESEQUENCER_DEPTH: return d.packetResequencerDepth;
    case AUDIO_SLIDER_GAIN_CONTROL_LEVEL: return d.agcThreshold;
    case AUDIO_SLIDER_INPUT_GAIN: return d.inputLevelGainStep;
    case AUDIO_SLIDER_OUTPUT_GAIN: return d.outputLevelGainStep;
    case AUDIO_SLIDER_SPEAKER_DIM: return d.speakerDimReductionStep;
    default: return d.echoCancellationTailLength;
    }
}

// Refreshes text and marker from the row's position. Call it after any change to the position or
// the enabled flag.
void CClientConfigurationAudioSettingsDlg::ShowSlider(AudioSlider slider)
{
    AudioSliderRow& row = m_state.sliders[slider];
    const int pos = row.position;
    const int value = SliderValue(slider, pos);
    if (!row.enabled) {
        row.valueText.clear();
        row.marker = false;
        return;
    }
    switch (slider) {
    case AUDIO_SLIDER_QUALITY:
    case AUDIO_SLIDER_COMPLEXITY:
    case AUDIO_SLIDER_GAIN_CONTROL_LEVEL: row.valueText = SignedText(value, "Standard"); break;
    // The value counts frames, so position 2 at a frame time of 20 is 3 frames and reads "60 ms".
    case AUDIO_SLIDER_TIME_SLICE: row.valueText = FormatText("%d ms", value * m_frameTime); break;
    case AUDIO_SLIDER_JITTER_BUFFER: row.valueText = pos == 0 ? "Automatic" : FormatText("%d ms", value); break;
    case AUDIO_SLIDER_SILENCE_SUPPRESSION: row.valueText = pos == 0 ? "Off" : FormatText("%d ms", value); break;
    case AUDIO_SLIDER_RESEQUENCER_DEPTH: row.valueText = FormatText("%d packets", value); break;
    case AUDIO_SLIDER_INPUT_GAIN:
    case AUDIO_SLIDER_OUTPUT_GAIN: row.valueText = GainText(value); break;
    case AUDIO_SLIDER_SPEAKER_DIM:
        // Position 3 reads "-18 dB". The last position, 7, mutes the speaker instead of continuing
        // the 6 dB steps.
        row.valueText = pos == 0 ? "None" : pos == 7 ? "Mute" : FormatText("-%d dB", 6 * pos);
        break;
    default: row.valueText = FormatText("%d ms", value); break;
    }
    bool equal = value == DefaultValue(slider);
    // Position 0 stands for automatic, not for 0 ms, so it is compared with the default's flag
    // instead of its size.
    if (slider == AUDIO_SLIDER_JITTER_BUFFER && pos == 0)
        equal = (m_default.flags & AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC) != 0;
    // A row hidden outside debug mode must not show a marker either.
    const bool debugOnly = slider == AUDIO_SLIDER_CAPTURE_BUFFER || slider == AUDIO_SLIDER_TIME_SLICE;
    row.marker = !IsDefault() && equal && (!debugOnly || m_debug);
}

// Compares as yes or no, so a stored value other than 0 counts as checked. It reads the row's
// visible, enabled and checked fields, which callers must set first.
void CClientConfigurationAudioSettingsDlg::SetCheckMarker(AudioCheck check)
{
    AudioCheckRow& row = m_state.checks[check];
    const uint8_t stored = check == AUDIO_CHECK_VARIABLE_BIT_RATE ? m_default.variableBitRate
                           : check == AUDIO_CHECK_GAIN_CONTROL    ? m_default.agcEnable
                                                                  : m_default.echoCancellation;
    row.marker = !IsDefault() && row.visible && row.enabled && row.checked == (stored != 0);
}

// Device types 16 and 17 and SIP devices cannot edit echo cancellation here. The defaults stay
// editable, since they are not tied to a device type.
bool CClientConfigurationAudioSettingsDlg::EchoDisabled() const
{
    const int t = m_deviceType;
    return !IsDefault() && (t == 16 || t == 17 || IsSipDeviceType(t));
}

// Sets both echo rows from m_record, or blanks them where EchoDisabled holds. The check is enabled
// before its marker is set, because SetCheckMarker gives a disabled row none.
void CClientConfigurationAudioSettingsDlg::LoadEchoRows()
{
    AudioCheckRow& echo = m_state.checks[AUDIO_CHECK_ECHO_CANCELLATION];
    AudioSliderRow& tail = m_state.sliders[AUDIO_SLIDER_ECHO_TAIL];
    if (EchoDisabled()) {
        echo = {false, true, false, false};
        tail.position = 0;
        tail.enabled = false;
        tail.valueText.clear();
        tail.marker = false;
        return;
    }
    echo.enabled = true;
    echo.checked = m_record.echoCancellation != 0;
    SetCheckMarker(AUDIO_CHECK_ECHO_CANCELLATION);
    LoadSlider(AUDIO_SLIDER_ECHO_TAIL);
}

void CClientConfigurationAudioSettingsDlg::LoadEncryption()
{
    m_state.encryptions.assign(std::begin(kEncryptionTexts), std::end(kEncryptionTexts));
    const uint8_t method = m_record.encryptionMethod;
    // A method without an entry selects none and goes back unchanged unless one is chosen.
    m_state.encryptionIndex = method < m_state.encryptions.size() ? int(method) : -1;
    // SIP devices cannot change the method. The index still shows the stored one, so StoreRows
    // writes the same value back.
    m_state.encryptionEnabled = IsDefault() || !IsSipDeviceType(m_deviceType);
    m_state.encryptionMarker = !IsDefault() && m_state.encryptionEnabled &&
                               m_state.encryptionIndex == int(m_default.encryptionMethod);
}

// Takes over the new codec and its frame time first, because the lists and rows refreshed
// afterwards are worked out from them. An index outside the list, such as -1 for no selection, is
// ignored.
void CClientConfigurationAudioSettingsDlg::OnCodecChange(int index)
{
    if (!m_state.loaded || index < 0 || index >= int(m_state.codecs.size()))
        return;
    m_state.codecIndex = index;
    m_codec = uint8_t(m_state.codecs[size_t(index)].data);
    m_frameTime = CodecFrameTime(m_codec);
    m_state.codecMarker = !IsDefault() && m_codec == m_default.audioCodec;
    FillBandList();
    LoadQualityRows();
    // The new codec's frame defaults, in the edited copy only.
    if (m_frameTime != 0) {
        // With a frame time of 20 this means a 20 ms capture buffer, one frame per packet and an
        // automatic jitter buffer. A codec without a frame time leaves the four fields as they
        // are.
        m_record.captureBufferSize = m_frameTime;
        m_record.framesPerPacket = 1;
        m_record.flags |= AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC;
        m_record.jitterBufferSize = m_frameTime;
    }
    // Has to follow the changes to m_record above, since the rows are loaded from it.
    LoadFrameRows();
    // Gain control, echo and encryption are loaded from m_record again, so unsaved edits to them
    // go back to the record's values. The silence, resequencer, gain step and speaker dim rows are
    // not reloaded and keep theirs.
    m_state.checks[AUDIO_CHECK_GAIN_CONTROL].checked = m_record.agcEnable != 0;
    SetCheckMarker(AUDIO_CHECK_GAIN_CONTROL);
    LoadSlider(AUDIO_SLIDER_GAIN_CONTROL_LEVEL);
    LoadEchoRows();
    LoadEncryption();
}

// Changes the selection and its marker. The record gets the rate in StoreRows.
void CClientConfigurationAudioSettingsDlg::OnBandChange(int index)
{
    if (!m_state.loaded || index < 0 || index >= int(m_state.bands.size()))
        return;
    m_state.bandIndex = index;
    m_state.bandMarker = !IsDefault() && m_state.bands[size_t(index)].data == m_default.encodeSampleRate;
}

// The position is clamped to the row's range, so SliderValue works on valid positions whatever the
// caller passes.
void CClientConfigurationAudioSettingsDlg::OnSliderMoved(AudioSlider slider, int position)
{
    AudioSliderRow& row = m_state.sliders[slider];
    if (!m_state.loaded || !row.enabled)
        return;
    row.position = std::clamp(position, row.minimum, row.maximum);
    ShowSlider(slider);
}

void CClientConfigurationAudioSettingsDlg::OnCheck(AudioCheck check, bool on)
{
    AudioCheckRow& row = m_state.checks[check];
    if (!m_state.loaded || !row.enabled)
        return;
    row.checked = on;
    SetCheckMarker(check);
}

// Also refuses input while the list is disabled, which keeps a SIP device's stored method
// unchanged.
void CClientConfigurationAudioSettingsDlg::OnEncryptionChange(int index)
{
    if (!m_state.loaded || !m_state.encryptionEnabled || index < 0 || index >= int(m_state.encryptions.size()))
        return;
    m_state.encryptionIndex = index;
    m_state.encryptionMarker = !IsDefault() && index == int(m_default.encryptionMethod);
}

// Writes the rows back into m_record. Fields whose rows do not apply are skipped and go back as
// they are: quality and complexity when the codec lacks them, the frame fields without a frame
// time, band and encryption without a selection.
void CClientConfigurationAudioSettingsDlg::StoreRows()
{
    AudioSettings& r = m_record;
    const auto value = [this](AudioSlider slider) { return SliderValue(slider, m_state.sliders[slider].position); };
    r.audioCodec = m_codec;
    if (m_state.bandIndex >= 0)
        r.encodeSampleRate = uint16_t(m_state.bands[size_t(m_state.bandIndex)].data);
    // The signed value is kept as a byte, so -3 is stored as 0xFD and LoadSlider's cast turns it
    // back into -3.
    if (HasQuality())
        r.encodingQuality = uint8_t(int8_t(value(AUDIO_SLIDER_QUALITY)));
    if (HasComplexity()) {
        r.encodingComplexity = uint8_t(int8_t(value(AUDIO_SLIDER_COMPLEXITY)));
        r.variableBitRate = m_state.checks[AUDIO_CHECK_VARIABLE_BIT_RATE].checked ? 1 : 0;
    }
    if (m_frameTime != 0) {
        r.captureBufferSize = uint16_t(value(AUDIO_SLIDER_CAPTURE_BUFFER));
        r.framesPerPacket = uint8_t(value(AUDIO_SLIDER_TIME_SLICE));
        // Automatic sets the flag and leaves the stored size alone. For a fixed size the flag must
        // be cleared, or LoadSlider would go on showing position 0.
        if (m_state.sliders[AUDIO_SLIDER_JITTER_BUFFER].position == 0) {
            r.flags |= AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC;
        } else {
            r.flags &= uint8_t(~AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC);
            r.jitterBufferSize = uint16_t(value(AUDIO_SLIDER_JITTER_BUFFER));
        }
    }
    r.silenceSuppressionTime = uint16_t(value(AUDIO_SLIDER_SILENCE_SUPPRESSION));
    r.packetResequencerDepth = uint8_t(value(AUDIO_SLIDER_RESEQUENCER_DEPTH));
    r.agcEnable = m_state.checks[AUDIO_CHECK_GAIN_CONTROL].checked ? 1 : 0;
    r.agcThreshold = int16_t(value(AUDIO_SLIDER_GAIN_CONTROL_LEVEL));
    r.inputLevelGainStep = int8_t(value(AUDIO_SLIDER_INPUT_GAIN));
    r.outputLevelGainStep = int8_t(value(AUDIO_SLIDER_OUTPUT_GAIN));
    r.speakerDimReductionStep = uint8_t(value(AUDIO_SLIDER_SPEAKER_DIM));
    r.echoCancellation = m_state.checks[AUDIO_CHECK_ECHO_CANCELLATION].checked ? 1 : 0;
    r.echoCancellationTailLength = uint16_t(value(AUDIO_SLIDER_ECHO_TAIL));
    if (m_state.encryptionIndex >= 0)
        r.encryptionMethod = uint8_t(m_state.encryptionIndex);
}

// Stores, mirrors and sends the record once. It does nothing before loading is complete, when
// m_record does not yet hold the settings, or after the dialog has a result.
void CClientConfigurationAudioSettingsDlg::OnOK()
{
    if (!m_state.loaded || m_result != DialogResult::None)
        return;
    StoreRows();
    // The struct's bytes are the message payload as they stand, so its layout must match what the
    // receiver expects.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&m_record);
    std::vector<uint8_t> payload(bytes, bytes + sizeof m_record);
    ConsoleConfiguration& mirror = m_connection.Mirror();
    if (IsDefault()) {
        // The answer travels with the message as 1 or 0. Whether it is yes or no, the new defaults
        // are stored and sent.
        const bool apply = m_prompts.AskYesNo(kDefaultQuestion, kEditorCaption);
        // An index of -1 addresses the defaults in the mirror. The mirror is updated before the
        // send because the payload is moved into Send and must not be used afterwards.
        mirror.StoreAudioSettings(-1, payload.data(), payload.size());
        m_connection.Send(CONFIGURATION_DATA_DEFAULT_AUDIO_SETTINGS, apply ? 1 : 0, std::move(payload));
    } else {
        mirror.StoreAudioSettings(m_client, payload.data(), payload.size());
        m_connection.Send(CONFIGURATION_DATA_AUDIO_SETTINGS, uint16_t(m_client), std::move(payload));
    }
    m_result = DialogResult::Ok;
}
