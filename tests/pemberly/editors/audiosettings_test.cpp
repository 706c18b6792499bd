// The audio settings editor against the real server: the codec offer by device type and "/Debug",
// the bands by codec and mix rate, a softphone's OPUS record reaching the file, the DEFAULT with
// and without the clients on the old DEFAULT following it, and Cancel after a codec change.

#include "recordeditorfixture.h"

#include "common/audiocodectype.h"

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace audiosettingstest {

using namespace recordsfixture;

namespace {

std::vector<int> Codes(const AudioSettingsViewState& s)
{
    std::vector<int> codes;
    for (const ChoiceItem& item : s.codecs)
        codes.push_back(item.data);
    return codes;
}

std::vector<std::string> Texts(const std::vector<ChoiceItem>& items)
{
    std::vector<std::string> texts;
    for (const ChoiceItem& item : items)
        texts.push_back(item.text);
    return texts;
}

} // namespace

class AudioSettingsTest : public RecordEditorTest {};

TEST_F(AudioSettingsTest, CodecOfferBandsAndTheSoftphoneRecordInTheFile)
{
    StartRecords();
    // A control panel for Apple iOS on G.711 u-Law.
    auto ios = OpenAudio(kIosPanel);
    EXPECT_EQ(Codes(ios->State()), (std::vector<int>{1, 4, 9}));
    EXPECT_EQ(ios->State().codecs[0].text, "High Compression Codec / Low Bitrate (Default)");
    EXPECT_EQ(ios->State().codecs[size_t(ios->State().codecIndex)].data, 4);
    EXPECT_FALSE(ios->State().checks[AUDIO_CHECK_ECHO_CANCELLATION].enabled);
    auto iosDebug = OpenAudio(kIosPanel, true);
    EXPECT_EQ(Codes(iosDebug->State()), (std::vector<int>{0, 1, 4, 9}));
    EXPECT_EQ(iosDebug->State().codecs[1].text, GetAudioCodecName(1, 1));
    EXPECT_TRUE(iosDebug->State().sliders[AUDIO_SLIDER_CAPTURE_BUFFER].visible);
    EXPECT_FALSE(ios->State().sliders[AUDIO_SLIDER_CAPTURE_BUFFER].visible);

    // A panel on OPUS 20 ms (offered only with "/Debug") keeps it as its own entry; with a 16 kHz
    // mix three bands remain and the stored 48 kHz selects the highest.
    auto panel = OpenAudio(kPanel);
    const AudioSettingsViewState& p = panel->State();
    ASSERT_GE(p.codecIndex, 0);
    EXPECT_EQ(p.codecs[size_t(p.codecIndex)].data, 10);
    EXPECT_EQ(p.codecs.back().data, 10);
    EXPECT_EQ(Texts(p.bands), (std::vector<std::string>{"Narrowband (8 KHz)", "Wideband (16 KHz)", "Super Wideband (24 KHz)"}));
    EXPECT_EQ(p.bandIndex, 2);
    EXPECT_TRUE(p.sliders[AUDIO_SLIDER_COMPLEXITY].visible && !p.sliders[AUDIO_SLIDER_QUALITY].visible);
    panel->OnSliderMoved(AUDIO_SLIDER_JITTER_BUFFER, 3);
    EXPECT_EQ(p.sliders[AUDIO_SLIDER_JITTER_BUFFER].valueText, "60 ms");

    // The softphone: OPUS 5 ms, jitter at 3; echo goes back off with a 50 ms tail.
    auto phone = OpenAudio(kSoftphone);
    const AudioSettingsViewState& s = phone->State();
    EXPECT_NE(IndexOf(s.codecs, 10), -1);
    EXPECT_FALSE(s.encryptionEnabled);
    EXPECT_FALSE(s.checks[AUDIO_CHECK_ECHO_CANCELLATION].enabled);
    phone->OnCodecChange(IndexOf(s.codecs, 11));
    EXPECT_EQ(s.sliders[AUDIO_SLIDER_JITTER_BUFFER].valueText, "Automatic");
    phone->OnSliderMoved(AUDIO_SLIDER_JITTER_BUFFER, 3);
    EXPECT_EQ(s.sliders[AUDIO_SLIDER_JITTER_BUFFER].valueText, "15 ms");
    phone->OnSliderMoved(AUDIO_SLIDER_OUTPUT_GAIN, 5);
    EXPECT_EQ(s.sliders[AUDIO_SLIDER_OUTPUT_GAIN].valueText, "+12 dB");
    EXPECT_FALSE(s.sliders[AUDIO_SLIDER_OUTPUT_GAIN].marker);
    phone->OnOK();
    EXPECT_EQ(phone->Result(), DialogResult::Ok);
    EXPECT_EQ(ServerAudio(kSoftphone).audioCodec, 11);

    auto file = StopAndRead();
    ASSERT_NE(file, nullptr);
    const AudioSettings& stored = *file->GetAudioSettingsBlock(kSoftphone);
    EXPECT_EQ(stored.audioCodec, 11);
    EXPECT_EQ(stored.jitterBufferSize, 15);
    EXPECT_EQ(stored.flags & AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC, 0);
    EXPECT_EQ(stored.echoCancellation, 0);
    EXPECT_EQ(stored.echoCancellationTailLength, 50);
    EXPECT_EQ(stored.outputLevelGainStep, 2);
}

TEST_F(AudioSettingsTest, CodecWithoutFrameTimeGoesBackUnchangedAndCancelLeavesTheMirror)
{
    StartRecords();
    // Codec 12 stays selected as its own entry; its frame-based rows cannot be shown and go back as they came.
    const AudioSettings server = ServerAudio(kDeviceInterface);
    auto untouched = OpenAudio(kDeviceInterface);
    const AudioSettingsViewState& u = untouched->State();
    EXPECT_EQ(u.codecs[size_t(u.codecIndex)].text, "Codec 12");
    EXPECT_TRUE(u.bands.empty());
    EXPECT_FALSE(u.sliders[AUDIO_SLIDER_JITTER_BUFFER].enabled);
    EXPECT_EQ(u.sliders[AUDIO_SLIDER_JITTER_BUFFER].valueText, "");
    untouched->OnOK();
    const AudioSettings after = ServerAudio(kDeviceInterface);
    EXPECT_EQ(after.audioCodec, 12);
    EXPECT_EQ(after.encodeSampleRate, server.encodeSampleRate);
    EXPECT_EQ(after.jitterBufferSize, server.jitterBufferSize);
    EXPECT_EQ(after.framesPerPacket, server.framesPerPacket);
    EXPECT_EQ(after.captureBufferSize, server.captureBufferSize);

    auto editor = OpenAudio(kDeviceInterface);
    const AudioSettings before = *connection.Mirror().GetAudioSettings(kDeviceInterface);
    EXPECT_EQ(IndexOf(editor->State().codecs, 11), -1);   // OPUS only with "/Debug"
    ASSERT_NE(IndexOf(editor->State().codecs, 9), -1);
    editor->OnCodecChange(IndexOf(editor->State().codecs, 9));
    EXPECT_EQ(editor->Record().captureBufferSize, 5);
    editor->OnCancel();
    EXPECT_EQ(std::memcmp(connection.Mirror().GetAudioSettings(kDeviceInterface), &before, sizeof before), 0);
}

TEST_F(AudioSettingsTest, DefaultFollowedFieldByFieldWithYesAndNotWithNo)
{
    StartRecords();
    const AudioSettings panelBefore = ServerAudio(kPanel);
    auto editor = OpenAudio(-1);
    const AudioSettingsViewState& s = editor->State();
    EXPECT_EQ(s.clientLine, "DEFAULT SETTINGS FOR ALL CLIENTS");
    EXPECT_FALSE(s.codecMarker || s.sliders[AUDIO_SLIDER_OUTPUT_GAIN].marker);
    const int output = s.sliders[AUDIO_SLIDER_OUTPUT_GAIN].position == 6 ? 5 : 6;
    editor->OnSliderMoved(AUDIO_SLIDER_OUTPUT_GAIN, output);
    prompts.answers = {true};
    editor->OnOK();
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].text,
              "Should the new default settings be applied to all Clients set to the prior default settings?");
    // Clients that kept the old DEFAULT output gain take the new one; their other fields stay.
    EXPECT_EQ(ServerAudio(kDeviceInterface).outputLevelGainStep, output - 3);
    const AudioSettings panelAfter = ServerAudio(kPanel);
    EXPECT_EQ(panelAfter.outputLevelGainStep, output - 3);
    EXPECT_EQ(panelAfter.audioCodec, panelBefore.audioCodec);

    auto second = OpenAudio(-1);
    const int input = second->State().sliders[AUDIO_SLIDER_INPUT_GAIN].position == 0 ? 1 : 0;
    second->OnSliderMoved(AUDIO_SLIDER_INPUT_GAIN, input);
    prompts.answers = {false};
    second->OnOK();
    EXPECT_EQ(ServerAudio(-1).inputLevelGainStep, input - 3);
    EXPECT_EQ(ServerAudio(kDeviceInterface).inputLevelGainStep, panelBefore.inputLevelGainStep);

    // A client's markers compare with the DEFAULT the server now holds.
    auto client = OpenAudio(kDeviceInterface);
    EXPECT_TRUE(client->State().sliders[AUDIO_SLIDER_OUTPUT_GAIN].marker);
    EXPECT_FALSE(client->State().sliders[AUDIO_SLIDER_INPUT_GAIN].marker);
}

} // namespace audiosettingstest
