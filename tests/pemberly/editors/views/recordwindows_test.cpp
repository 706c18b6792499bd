// The audio settings and options windows offscreen against the real server, driven through their
// widgets: a panel, a SIP device and the DEFAULT in the audio window; the panel, trunk (opened
// from the client list, with a sound picked through "...") and RTSP forms of the options window;
// a screenshot of each.

#include "pemberly/editors/recordeditorfixture.h"
#include "pemberly/shell/views/viewfixture.h"

#include "pemberly/editors/views/audiosettingswindow.h"
#include "pemberly/editors/views/clientconfigurationwindow.h"
#include "pemberly/editors/views/clientoptionswindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>

#include <fstream>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace recordwindowstest {

using namespace recordsfixture;

namespace {

// Finds an entry by the value stored with it, so a test doesn't depend on its wording or position.
// An entry without data reads as 0 and would match a search for 0. Gives -1 if nothing matches.
int ItemWithData(QComboBox* list, int data)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->itemData(i).toInt() == data)
            return i;
    return -1;
}

// Chooses an entry as a user would. setCurrentIndex alone doesn't emit activated, and a window
// that listens to that signal would miss the choice; the index is set first so that the handler
// finds the new entry current.
void Choose(QComboBox* list, int index)
{
    list->setCurrentIndex(index);
    emit list->activated(index);
}

// Fills a field and leaves it as a user would. setText doesn't emit editingFinished, so without
// the second step a window that takes the value over on that signal would keep the old one.
void Type(QLineEdit* edit, const char* text)
{
    edit->setText(text);
    emit edit->editingFinished();
}

} // namespace

// The record editors' fixture made ready for widgets, with a helper that opens a window and waits
// for its data.
class RecordWindowsTest : public RecordEditorTest {
protected:
    RecordWindowsTest()
    {
        // The timer below and the windows need Qt's application object, so it comes first.
        TestApplication();
        sessionTick = StartSessionTick(connection);
    }

    /** Shows the window and waits until its OK button is enabled (everything loaded). */
    static bool ShowLoaded(QDialog& window, const char* okName)
    {
        // Shown first, then polled while the event loop runs. A button name that isn't found gives
        // false at once instead of a wait on a null pointer.
        window.show();
        QPushButton* ok = window.findChild<QPushButton*>(okName);
        return ok && ProcessUntil([&] { return ok->isEnabled(); }, 10000);
    }

    // Destroyed ahead of the base fixture's members, so no tick comes after the connection has
    // gone.
    std::unique_ptr<QTimer> sessionTick;
};

// Opens the same window for three kinds of record, as the fields shown and enabled depend on the
// record. Only the SIP device is saved; the other two are cancelled.
TEST_F(RecordWindowsTest, AudioSettingsOfAPanelASipDeviceAndTheDefault)
{
    StartRecords();
    {
        AudioSettingsWindow window(connection, prompts, kPanel, false);
        ASSERT_TRUE(ShowLoaded(window, "audioOkButton"));
        QComboBox* bands = Child<QComboBox>(window, "bandCombo");
        EXPECT_EQ(bands->currentText(), "Super Wideband (24 KHz)");
        // The capture buffer is hidden for a panel, while the DEFAULT record at the end of this
        // test shows it.
        EXPECT_FALSE(Child<QSlider>(window, "captureBufferSlider")->isVisible());
        EXPECT_TRUE(SaveScreenshot(window, "audio_settings_panel"));
        Child<QPushButton>(window, "audioCancelButton")->click();
        EXPECT_EQ(window.result(), QDialog::Rejected);
    }
    {
        AudioSettingsWindow window(connection, prompts, kSoftphone, false);
        ASSERT_TRUE(ShowLoaded(window, "audioOkButton"));
        QComboBox* codecs = Child<QComboBox>(window, "codecCombo");
        // The codec is picked by its stored value, 11, which is also the value expected in the
        // server's record below.
        Choose(codecs, ItemWithData(codecs, 11));
        EXPECT_EQ(Child<QLabel>(window, "jitterBufferValue")->text(), "Automatic");
        // The slider counts steps, not milliseconds: step 3 reads "15 ms", 5 ms a step, and 15 is
        // what gets stored. setValue emits valueChanged from code as well, so no signal has to be
        // sent by hand.
        Child<QSlider>(window, "jitterBufferSlider")->setValue(3);
        EXPECT_EQ(Child<QLabel>(window, "jitterBufferValue")->text(), "15 ms");
        EXPECT_FALSE(Child<QCheckBox>(window, "echoCancellationCheck")->isEnabled());
        EXPECT_FALSE(Child<QComboBox>(window, "encryptionCombo")->isEnabled());
        EXPECT_TRUE(SaveScreenshot(window, "audio_settings_sip_device"));
        Child<QPushButton>(window, "audioOkButton")->click();
        EXPECT_EQ(window.result(), QDialog::Accepted);
    }
    // Read after the window has been accepted and destroyed, so the check rests on the stored
    // record and not on the widgets.
    const AudioSettings stored = ServerAudio(kSoftphone);
    EXPECT_EQ(stored.audioCodec, 11);
    EXPECT_EQ(stored.jitterBufferSize, 15);
    {
        // No client is meant here: -1 together with true opens the DEFAULT record.
        AudioSettingsWindow window(connection, prompts, -1, true);
        ASSERT_TRUE(ShowLoaded(window, "audioOkButton"));
        EXPECT_EQ(Child<QLabel>(window, "clientLine")->text(), "DEFAULT SETTINGS FOR ALL CLIENTS");
        EXPECT_TRUE(Child<QSlider>(window, "captureBufferSlider")->isVisible());
        EXPECT_FALSE(Child<QLabel>(window, "outputGainMarker")->isVisible());
        EXPECT_TRUE(SaveScreenshot(window, "audio_settings_default"));
        Child<QPushButton>(window, "audioCancelButton")->click();
    }
}

// Takes the options window through its panel, trunk, RTSP and video URI forms. The panel and the
// trunk are saved and read back; the two video forms are cancelled after their screenshot.
TEST_F(RecordWindowsTest, OptionsOfAPanelATrunkFromTheClientListAndAnRtspSource)
{
    StartRecords();
    {
        ClientOptionsWindow window(connection, prompts, 129, kPanel);
        ASSERT_TRUE(ShowLoaded(window, "optionsOkButton"));
        EXPECT_FALSE(Child<QCheckBox>(window, "restartInBackgroundCheck")->isEnabled());
        Child<QCheckBox>(window, "ringToneDisableCheck")->click();
        Type(Child<QLineEdit>(window, "vadTimeEdit"), "300");
        EXPECT_TRUE(Child<QLabel>(window, "vadTimeMarker")->isVisible());
        Type(Child<QLineEdit>(window, "latitudeEdit"), "12.3456789");
        EXPECT_TRUE(SaveScreenshot(window, "options_panel"));
        Child<QPushButton>(window, "optionsOkButton")->click();
        EXPECT_EQ(window.result(), QDialog::Accepted);
    }
    const ClientOptions panel = ServerOptions(kPanel);
    EXPECT_EQ(panel.panel.voiceActivityDetectionTime, 300);
    // The flags share one word, so only the bit set by the ring tone box is tested and the others
    // may have any value.
    EXPECT_TRUE(panel.panel.displayFlags & PANEL_DISPLAY_RING_TONE_DISABLE);

    const std::string sound = dir.File("Bell.wav");
    // The temporary stream closes at the end of this statement, so all 2000 bytes are on disk
    // before the window reads the file. They aren't real sound data; the test needs just a file
    // with a name.
    std::ofstream(sound, std::ios::binary) << std::string(2000, 'b');
    {
        ClientConfigurationWindow list(connection, prompts);
        list.show();
        QTableWidget* table = Child<QTableWidget>(list, "clientList");
        // Stays -1 if no client has this name, which the check after the loop catches before the
        // row is used.
        int row = -1;
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, CLIENT_COLUMN_NAME)->text() == "Reg Trunk")
                row = r;
        ASSERT_NE(row, -1);
        table->selectionModel()->setCurrentIndex(table->model()->index(row, CLIENT_COLUMN_NAME),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // Sent by hand because selecting a row from code makes no click.
        emit table->cellClicked(row, CLIENT_COLUMN_NAME);
        bool sawOptions = false;
        // Queued before the click on Options, which blocks while the modal window is open; the
        // timer then fires inside that window's event loop. The locals captured by reference
        // outlive it, since the click returns only after the window has closed.
        QTimer::singleShot(0, [&] {
            QWidget* modal = nullptr;
            // The assignment inside the condition keeps the window that was found, so modal is set
            // as soon as the wait succeeds and stays null after 5 seconds without one.
            ProcessUntil([&] { return (modal = QApplication::activeModalWidget()) != nullptr; }, 5000);
            auto* window = qobject_cast<ClientOptionsWindow*>(modal);
            // If another window or none came up, sawOptions stays false and the check after the
            // click reports it.
            if (!window)
                return;
            sawOptions = true;
            QPushButton* ok = Child<QPushButton>(*window, "optionsOkButton");
            QComboBox* ring = Child<QComboBox>(*window, "ringToneCombo");
            // The ring tone list is waited for as well as OK, because the next check reads its
            // current entry and an empty list has none.
            ProcessUntil([&] { return ok->isEnabled() && ring->count() > 0; }, 10000);
            EXPECT_EQ(ring->currentText().toStdString(), kStoredRingTone);
            EXPECT_TRUE(Child<QLineEdit>(*window, "proxyEdit")->isEnabled());
            // The chooser stands in for the file dialog: the "..." button gets this path at once,
            // and no further modal window opens.
            window->SetFileChooser([&] { return sound; });
            Child<QPushButton>(*window, "answerSoundButton")->click();
            // The list shows the file name alone, without its folder, and that name is also what
            // the trunk's record holds afterwards.
            EXPECT_EQ(Child<QComboBox>(*window, "answerSoundCombo")->currentText(), "Bell.wav");
            // Address and port are typed as one text; the part after the colon ends up in
            // sipServerPort as 5062.
            Type(Child<QLineEdit>(*window, "proxyEdit"), "10.0.0.5:5062");
            Type(Child<QLineEdit>(*window, "stunEdit"), "10.0.0.9");
            EXPECT_TRUE(SaveScreenshot(*window, "options_sip_trunk"));
            ok->click();
        });
        Child<QPushButton>(list, "optionsButton")->click();
        EXPECT_TRUE(sawOptions);
    }
    const ClientOptions trunk = ServerOptions(kRegisteredTrunk);
    EXPECT_EQ(trunk.sip.sipServerPort, 5062);
    EXPECT_EQ(trunk.sip.answerSoundFileName.ToUtf8(), "Bell.wav");
    // The ring tone wasn't touched in the window, so saving the other fields must leave it as it
    // was.
    EXPECT_EQ(trunk.sip.ringToneFileName.ToUtf8(), kStoredRingTone);
    {
        ClientOptionsWindow window(connection, prompts, 636, kVideoSource);
        ASSERT_TRUE(ShowLoaded(window, "optionsOkButton"));
        EXPECT_EQ(Child<QLineEdit>(window, "rtspPortEdit")->text(), "8080");
        Type(Child<QLineEdit>(window, "rtspUriEdit"), "camera.local/live");
        EXPECT_TRUE(SaveScreenshot(window, "options_rtsp"));
        Child<QPushButton>(window, "optionsCancelButton")->click();
    }
    {
        // A video streaming URI holds its own scheme; method and port are the RTSP source's.
        connection.Mirror().SetLabelDeviceType(connection.Mirror().NormalizeLabelId(kVideoSource), kVideoStreamingUriType);
        // Opened with the same arguments as the block before; only the device type set in the
        // mirror differs, so the disabled method and port below come from that type.
        ClientOptionsWindow window(connection, prompts, 636, kVideoSource);
        ASSERT_TRUE(ShowLoaded(window, "optionsOkButton"));
        Type(Child<QLineEdit>(window, "rtspUriEdit"), "http://10.0.0.9/live/stage.m3u8");
        EXPECT_FALSE(Child<QComboBox>(window, "rtspMethodCombo")->isEnabled());
        EXPECT_FALSE(Child<QLineEdit>(window, "rtspPortEdit")->isEnabled());
        EXPECT_TRUE(SaveScreenshot(window, "options_video_uri"));
        Child<QPushButton>(window, "optionsCancelButton")->click();
    }
}

} // namespace recordwindowstest
