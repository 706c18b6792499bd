/*
 * Shows the audio settings of one client and passes the operator's input to the presenter, which
 * holds the values and the rules. A widget signal calls a presenter handler, then Show redraws the
 * whole window from the presenter's state, so a change to one setting may alter the others'
 * ranges, texts or visibility. A timer drives the presenter until its data is loaded, and until
 * then the inputs and OK stay disabled. OK and Cancel both leave through Finish, which reads the
 * presenter's result.
 */
#include "pemberly/editors/views/audiosettingswindow.h"

#include "pemberly/editors/views/editorwindowresult.h"
#include "pemberly/editors/views/optionwidgets.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Indexed by AudioSlider, like kAudioSliderLabels, and used as the stem of the object names. A
// missing entry would still compile but leave a null pointer, which the constructor must not turn
// into a std::string.
constexpr std::array<const char*, kAudioSliderCount> kSliderNames = {
    "quality",       "complexity",      "captureBuffer", "timeSlice",  "jitterBuffer", "silenceSuppression",
    "resequencer",   "gainControlLevel", "inputGain",    "outputGain", "speakerDim",   "echoTail"};
constexpr std::array<const char*, kAudioCheckCount> kCheckNames = {"variableBitRate", "gainControl", "echoCancellation"};

} // namespace

// Creates every widget first, then places them in the groups, connects the remaining signals and
// only then starts the presenter. Show touches all the widgets, so it must not run before they
// exist.
AudioSettingsWindow::AudioSettingsWindow(CServerConnection& connection, IConsolePrompts& prompts, int client, bool debug,
                                         QWidget* parent)
    : QDialog(parent), m_connection(connection), m_presenter(connection, prompts, client, debug)
{
    setObjectName("audioSettingsWindow");
    auto* selected = new QGroupBox("Selected Client", this);
    m_clientLine = new QLabel(selected);
    m_clientLine->setObjectName("clientLine");
    (new QVBoxLayout(selected))->addWidget(m_clientLine);

    for (int i = 0; i < kAudioSliderCount; ++i) {
        SliderWidgets& w = m_sliders[size_t(i)];
        const std::string name = kSliderNames[size_t(i)];
        w.label = new QLabel(kAudioSliderLabels[size_t(i)], this);
        w.slider = new QSlider(Qt::Horizontal, this);
        w.slider->setObjectName(QString::fromStdString(name + "Slider"));
        w.slider->setMinimumWidth(160);
        w.value = new QLabel(this);
        w.value->setObjectName(QString::fromStdString(name + "Value"));
        w.value->setMinimumWidth(80);
        w.marker = MarkerLabel(this, name + "Marker");
        // The index is captured by value, because the loop variable is gone when the signal
        // arrives. Show writes the position back with signals blocked, so this handler does not
        // call itself.
        connect(w.slider, &QSlider::valueChanged, this, [this, i](int position) {
            m_presenter.OnSliderMoved(AudioSlider(i), position);
            Show();
        });
    }
    for (int i = 0; i < kAudioCheckCount; ++i) {
        CheckWidgets& w = m_checks[size_t(i)];
        const std::string name = kCheckNames[size_t(i)];
        w.box = new QCheckBox(kAudioCheckTexts[size_t(i)], this);
        w.box->setObjectName(QString::fromStdString(name + "Check"));
        w.marker = MarkerLabel(this, name + "Marker");
        connect(w.box, &QCheckBox::toggled, this, [this, i](bool on) {
            m_presenter.OnCheck(AudioCheck(i), on);
            Show();
        });
    }
    m_codec = new QComboBox(this);
    m_codec->setObjectName("codecCombo");
    m_codec->setMinimumWidth(400);   // the long codec names
    m_codecMarker = MarkerLabel(this, "codecMarker");
    m_band = new QComboBox(this);
    m_band->setObjectName("bandCombo");
    m_bandMarker = MarkerLabel(this, "bandMarker");
    m_encryption = new QComboBox(this);
    m_encryption->setObjectName("encryptionCombo");
    m_encryptionMarker = MarkerLabel(this, "encryptionMarker");

    auto group = [this](const char* title) {
        auto* box = new QGroupBox(title, this);
        auto* grid = new QGridLayout(box);
        grid->setColumnStretch(1, 1);
        return std::pair{box, grid};
    };
    // The row helpers share four columns: label, control, value text and marker. Placing a widget
    // in a group's grid also makes the group box its parent in place of the window.
    auto addSlider = [this](QGridLayout* grid, AudioSlider slider) {
        // An empty QGridLayout already reports one row, so the first setting lands in row 1 and
        // each further call appends below it.
        const int row = grid->rowCount();
        const SliderWidgets& w = m_sliders[slider];
        grid->addWidget(w.label, row, 0);
        grid->addWidget(w.slider, row, 1);
        grid->addWidget(w.value, row, 2);
        grid->addWidget(w.marker, row, 3);
    };
    auto addCheck = [this](QGridLayout* grid, AudioCheck check) {
        const int row = grid->rowCount();
        // The box spans columns 0-2, which keeps its marker in column 3 under those of the
        // sliders.
        grid->addWidget(m_checks[check].box, row, 0, 1, 3);
        grid->addWidget(m_checks[check].marker, row, 3);
    };
    auto addList = [](QGridLayout* grid, const char* label, QComboBox* list, QLabel* marker, QWidget* parent) {
        const int row = grid->rowCount();
        grid->addWidget(new QLabel(label, parent), row, 0);
        grid->addWidget(list, row, 1, 1, 2);
        grid->addWidget(marker, row, 3);
    };
    auto [quality, qualityGrid] = group("Audio Quality");
    addList(qualityGrid, "Audio Encoder/Decoder", m_codec, m_codecMarker, quality);
    addList(qualityGrid, "Audio Encode Sample Rate", m_band, m_bandMarker, quality);
    addSlider(qualityGrid, AUDIO_SLIDER_QUALITY);
    addSlider(qualityGrid, AUDIO_SLIDER_COMPLEXITY);
    addCheck(qualityGrid, AUDIO_CHECK_VARIABLE_BIT_RATE);
    auto [transmission, transmissionGrid] = group("Audio Transmission");
    // Rows appear in the order of this list, not by enum value, so they can be rearranged here
    // without touching the tables or the presenter.
    for (AudioSlider slider : {AUDIO_SLIDER_JITTER_BUFFER, AUDIO_SLIDER_SILENCE_SUPPRESSION, AUDIO_SLIDER_RESEQUENCER_DEPTH,
                               AUDIO_SLIDER_CAPTURE_BUFFER, AUDIO_SLIDER_TIME_SLICE})
        addSlider(transmissionGrid, slider);
    auto [levels, levelsGrid] = group("Audio Levels");
    addCheck(levelsGrid, AUDIO_CHECK_GAIN_CONTROL);
    for (AudioSlider slider :
         {AUDIO_SLIDER_GAIN_CONTROL_LEVEL, AUDIO_SLIDER_INPUT_GAIN, AUDIO_SLIDER_OUTPUT_GAIN, AUDIO_SLIDER_SPEAKER_DIM})
        addSlider(levelsGrid, slider);
    auto [processing, processingGrid] = group("Audio Processing");
    addCheck(processingGrid, AUDIO_CHECK_ECHO_CANCELLATION);
    addSlider(processingGrid, AUDIO_SLIDER_ECHO_TAIL);
    addList(processingGrid, "Audio Encryption", m_encryption, m_encryptionMarker, processing);

    const OkCancelRow okCancel = MakeOkCancelRow(this, "audio");
    m_ok = okCancel.ok;
    auto* cancel = okCancel.cancel;
    auto* buttons = okCancel.row;
    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(quality);
    left->addWidget(transmission);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(levels);
    right->addWidget(processing);
    right->addStretch();
    columns->addLayout(left);
    columns->addLayout(right);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(selected);
    layout->addLayout(columns);
    layout->addLayout(buttons);

    // The lists use activated, which Qt emits for the operator's choices only. Show can therefore
    // refill them and set their index without reporting a change to the presenter.
    connect(m_codec, &QComboBox::activated, this, [this](int index) {
        m_presenter.OnCodecChange(index);
        Show();
    });
    connect(m_band, &QComboBox::activated, this, [this](int index) {
        m_presenter.OnBandChange(index);
        Show();
    });
    connect(m_encryption, &QComboBox::activated, this, [this](int index) {
        m_presenter.OnEncryptionChange(index);
        Show();
    });
    // The presenter handles the click first, because Finish reads the result that this call may
    // have changed.
    connect(m_ok, &QPushButton::clicked, this, [this] {
        m_presenter.OnOK();
        Finish();
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        m_presenter.OnCancel();
        Finish();
    });

    // The name given here must match the one in the destructor, or the saved position is not found
    // again.
    RestoreWindowPosition(*this, connection.Profile(), "ClientConfigurationAudioSettings", false);
    // OnInit comes before the first Show, which reads the state that it prepares.
    m_presenter.OnInit();
    Show();
    // m_tick has no value before this assignment and Finish dereferences it, so nothing above may
    // lead to Finish.
    m_tick = StartEditorTick(
        *this,
        [this] {
            // The flag is read before the tick so that the return value marks the change from not
            // loaded to loaded. It is true for that one tick and false for those before and after;
            // later redraws come from the input handlers.
            const bool loading = !m_presenter.State().loaded;
            m_presenter.OnTick();
            return loading && m_presenter.State().loaded;
        },
        [this] { Show(); }, [this] { return m_presenter.Result(); });
}

// Saves the position however the window was closed. The connection is held by reference and its
// profile is used here, so it must outlive the window.
AudioSettingsWindow::~AudioSettingsWindow()
{
    SaveWindowPosition(*this, m_connection.Profile(), "ClientConfigurationAudioSettings", false);
}

// Redraws everything from the presenter's state and keeps nothing of its own, so it may be called
// after any change. Inputs are enabled only once the state is loaded, whatever their own flags
// say.
void AudioSettingsWindow::Show()
{
    const AudioSettingsViewState& s = m_presenter.State();
    setWindowTitle(QString::fromStdString(s.title));
    m_clientLine->setText(QString::fromStdString(s.clientLine));
    FillChoices(m_codec, s.codecs, s.codecIndex);
    m_codec->setEnabled(s.loaded && s.codecEnabled);
    m_codecMarker->setVisible(s.codecMarker);
    FillChoices(m_band, s.bands, s.bandIndex);
    m_band->setEnabled(s.loaded);
    m_bandMarker->setVisible(s.bandMarker);
    for (size_t i = 0; i < m_sliders.size(); ++i) {
        const AudioSliderRow& row = s.sliders[i];
        const SliderWidgets& w = m_sliders[i];
        // Both setRange and setValue can emit valueChanged. With signals on, narrowing 0-10 to 0-5
        // while the slider stands at 8 would reach OnSliderMoved as if the operator had moved it
        // to 5.
        w.slider->blockSignals(true);
        // The range goes first, because setValue clamps to the current one: with a new slider's
        // default 0-99, a position of 150 in a range of 0-200 would end up as 99.
        w.slider->setRange(row.minimum, row.maximum);
        w.slider->setValue(row.position);
        w.slider->blockSignals(false);
        w.value->setText(QString::fromStdString(row.valueText));
        for (QWidget* widget : {static_cast<QWidget*>(w.label), static_cast<QWidget*>(w.slider), static_cast<QWidget*>(w.value)}) {
            widget->setVisible(row.visible);
            widget->setEnabled(s.loaded && row.enabled);
        }
        // A marker needs its row to be visible too, or it would stand alone in the grid beside a
        // hidden setting.
        w.marker->setVisible(row.visible && row.marker);
    }
    for (size_t i = 0; i < m_checks.size(); ++i) {
        const AudioCheckRow& row = s.checks[i];
        const CheckWidgets& w = m_checks[i];
        // setChecked emits toggled when the state changes, which would call OnCheck and Show again
        // from inside this redraw.
        w.box->blockSignals(true);
        w.box->setChecked(row.checked);
        w.box->blockSignals(false);
        w.box->setVisible(row.visible);
        w.box->setEnabled(s.loaded && row.enabled);
        w.marker->setVisible(row.visible && row.marker);
    }
    // The presenter gives the encryptions as plain texts, so each one's position becomes its id:
    // the first gets 0, the second 1.
    std::vector<ChoiceItem> encryptions;
    for (size_t i = 0; i < s.encryptions.size(); ++i)
        encryptions.push_back({int(i), s.encryptions[i]});
    FillChoices(m_encryption, encryptions, s.encryptionIndex);
    m_encryption->setEnabled(s.loaded && s.encryptionEnabled);
    m_encryptionMarker->setVisible(s.encryptionMarker);
    // OK cannot be clicked before the data has arrived, so the presenter's OnOK is not reached
    // from here with unloaded settings. Cancel stays available throughout.
    m_ok->setEnabled(s.loaded);
}

// The shared way out for both buttons: it hands over the presenter's result together with the tick
// timer, which must already be running.
void AudioSettingsWindow::Finish()
{
    EndWithResult(*this, m_presenter.Result(), *m_tick);
}
