// The options editor against the real server in its three forms: a panel's boxes, voice-activity
// time and coordinates; a registered trunk's proxy and STUN addresses and an uploaded sound; an
// RTSP source's port by method; the refusals that send nothing; checked in the file after SIGTERM.

#include "recordeditorfixture.h"

#include "pemberly/editors/clientconfigurationdlg.h"
#include "support/webtestserver.h"

#include <filesystem>
#include <fstream>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace clientoptionstest {

using namespace recordsfixture;

namespace {

// Copies the eight bytes out instead of casting the pointer: offsets 201 and 209, the ones used
// here for latitude and longitude, are not multiples of eight, so a double read in place would be
// misaligned. The offset is not checked; it and the seven bytes after it must lie inside the
// record.
double Coordinate(const ClientOptions& record, size_t offset)
{
    double value;
    std::memcpy(&value, record.bytes + offset, sizeof value);
    return value;
}

// Fills the file with a pattern that steps by 7 from 3 (3, 10, 17 and so on, wrapping at a byte)
// and repeats after 256 bytes. The same bytes are returned, so a caller can compare them with the
// copy the server ends up with.
std::string WriteFile(const std::string& path, size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the editor can open it as soon as the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

// A missing file gives an empty string rather than an exception, so a comparison with the uploaded
// bytes simply fails.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

class ClientOptionsTest : public RecordEditorTest {};

// Follows each value through three places: the editor's view state, the record the server holds,
// and the file. StopAndRead ends the server, so every OpenOptions and ServerOptions call has to
// come before it.
TEST_F(ClientOptionsTest, PanelBoxesVoiceActivityAndCoordinatesReachTheFile)
{
    StartRecords();
    auto editor = OpenOptions(129, kPanel);
    // A reference into the editor, not a copy: the test types through it and also sees through it
    // what the editor's handlers change.
    ClientOptionsViewState& s = editor->Fields();
    EXPECT_EQ(s.vadTime, "200");
    EXPECT_FALSE(s.vadMarker);
    EXPECT_FALSE(s.panelChecks[PANEL_CHECK_RESTART_IN_BACKGROUND].enabled);   // not a panel for Apple iOS
    EXPECT_TRUE(s.panelChecks[PANEL_CHECK_HIDE_DISABLED_SELECTORS].enabled);
    EXPECT_TRUE(s.geoDisableEnabled && s.geoCoordinatesEnabled);
    editor->OnPanelCheck(PANEL_CHECK_RING_TONE_DISABLE, true);
    EXPECT_FALSE(s.panelChecks[PANEL_CHECK_RING_TONE_DISABLE].marker);
    // Assigning the field is like typing without telling the editor, so OnNumbersEdited follows.
    // The marker was off at 200 and comes on at 300.
    s.vadTime = "300";
    editor->OnNumbersEdited();
    EXPECT_TRUE(s.vadMarker);   // the DEFAULT's 16-bit time is 300 too
    // Seven decimals are chosen, one more than "%f" keeps, so the full double 12.3456789 can be
    // told from its rounded text 12.345679. The longitude -0.5 is exact in binary and must come
    // through every stage unchanged.
    s.latitude = "12.3456789";
    s.longitude = "-0.5";
    editor->OnOK();
    ASSERT_EQ(editor->Result(), DialogResult::Ok);

    // An untouched OK gives back both coordinates bit for bit.
    const ClientOptions before = ServerOptions(kPanel);
    EXPECT_EQ(Coordinate(before, 201), 12.3456789);
    auto again = OpenOptions(129, kPanel);
    // The reopened form shows the rounded text. If its OK parsed that text again, the server's
    // double would become 12.345679 and the byte comparison below would fail.
    EXPECT_EQ(again->State().latitude, "12.345679");
    again->OnOK();
    const ClientOptions after = ServerOptions(kPanel);
    // Sixteen bytes from 201 cover both doubles, latitude at 201 and longitude at 209.
    EXPECT_EQ(std::memcmp(before.bytes + 201, after.bytes + 201, 16), 0);

    // A device interface: the panel-only boxes disabled, 250 bytes still sent.
    auto device = OpenOptions(129, kDeviceInterface);
    // The same form, 129, is opened for another kind of client, so the difference in enabled boxes
    // comes from the client and not from the form number.
    EXPECT_FALSE(device->State().panelChecks[PANEL_CHECK_HIDE_DISABLED_SELECTORS].enabled);
    EXPECT_TRUE(device->State().panelChecks[PANEL_CHECK_RING_TONE_DISABLE].enabled);

    auto file = StopAndRead();
    ASSERT_NE(file, nullptr);
    const PanelClientOptions& panel = file->GetClientOptionsBlock(kPanel)->panel;
    EXPECT_EQ(panel.voiceActivityDetectionTime, 300);
    // The time is also kept in a one-byte field. 300 does not fit there, so the byte holds its
    // ceiling, 255, and not the wrapped value 44.
    EXPECT_EQ(panel.voiceActivityDetectionTimeByte, 255);
    EXPECT_TRUE(panel.displayFlags & PANEL_DISPLAY_RING_TONE_DISABLE);
    // The file keeps six decimals ("%f"); the server held the typed double until it stopped.
    EXPECT_EQ(Coordinate(*file->GetClientOptionsBlock(kPanel), 201), 12.345679);
    EXPECT_EQ(Coordinate(*file->GetClientOptionsBlock(kPanel), 209), -0.5);
}

TEST_F(ClientOptionsTest, RegisteredTrunkAddressesAndAnUploadedSound)
{
    StartRecords();
    auto editor = OpenOptions(637, kRegisteredTrunk);
    ClientOptionsViewState& s = editor->Fields();
    EXPECT_TRUE(s.proxyEnabled && s.targetRowsEnabled);
    EXPECT_EQ(s.soundName[SOUND_RING_TONE], kStoredRingTone);
    // The list of sound files is empty at first and fills while the editor is ticked. The wait
    // must succeed before the test goes on to look at the names.
    ASSERT_TRUE(Pump([&] {
        editor->OnTick();
        return !s.soundFiles.empty();
    }));
    EXPECT_EQ(s.soundFiles, (std::vector<std::string>{kSoundFile}));

    const std::string path = dir.File("Twenty_Character.wav");   // 20 characters
    // 100000 bytes is well under the limit of 480000, and the name has exactly the 20 characters
    // still allowed; RefusalsSendNothing takes the other side of both limits.
    const std::string bytes = WriteFile(path, 100000);
    // Picking marks this slot's upload as pending and puts the bare file name, without its folder,
    // at the head of the list.
    editor->OnPickSoundFile(SOUND_ANSWER_MESSAGE, path);
    EXPECT_TRUE(editor->IsUploadPending(SOUND_ANSWER_MESSAGE));
    EXPECT_EQ(s.soundFiles.front(), "Twenty_Character.wav");
    s.proxy = "10.0.0.5:5062";
    s.stun = "10.0.0.9";
    editor->OnOK();
    ASSERT_EQ(editor->Result(), DialogResult::Ok);
    EXPECT_TRUE(prompts.informed.empty());

    // The record names the upload, which the server had first; the stored ring tone survived.
    const ClientOptions stored = ServerOptions(kRegisteredTrunk);
    EXPECT_EQ(stored.sip.answerSoundFileName.ToUtf8(), "Twenty_Character.wav");
    EXPECT_EQ(stored.sip.ringToneFileName.ToUtf8(), kStoredRingTone);
    // Compares the whole content, so an upload cut short or with its parts out of order fails here
    // even if the name is right.
    EXPECT_EQ(ReadFile(server.Folder() + "/Sound Files/Twenty_Character.wav"), bytes);
    auto again = OpenOptions(637, kRegisteredTrunk);
    EXPECT_EQ(again->State().proxy, "10.0.0.5:5062");
    // The address typed without a port is shown again without one while the server runs; the port
    // 3478 is checked below, on the file.
    EXPECT_EQ(again->State().stun, "10.0.0.9");

    // A softphone has every trunk row disabled, a direct trunk only the proxy.
    EXPECT_FALSE(OpenOptions(637, kSoftphone)->State().targetRowsEnabled);
    // All three clients use form 637, so the rows that are enabled depend on the client's own
    // type.
    auto direct = OpenOptions(637, kDirectTrunk);
    EXPECT_TRUE(direct->State().targetRowsEnabled && !direct->State().proxyEnabled);

    auto file = StopAndRead();
    ASSERT_NE(file, nullptr);
    const SipClientOptions& sip = file->GetClientOptionsBlock(kRegisteredTrunk)->sip;
    // inet_addr returns network byte order, so the address is held that way, while the port beside
    // it compares equal to a plain 5062.
    EXPECT_EQ(sip.sipServerAddress, inet_addr("10.0.0.5"));
    EXPECT_EQ(sip.sipServerPort, 5062);
    EXPECT_EQ(sip.stunServerAddress, inet_addr("10.0.0.9"));
    EXPECT_EQ(sip.stunServerPort, 3478);   // no port typed: the file's reader gives the STUN port
    EXPECT_EQ(sip.answerSoundFileName.ToUtf8(), "Twenty_Character.wav");
    EXPECT_EQ(sip.ringToneFileName.ToUtf8(), kStoredRingTone);
}

// Saves one record twice. Method 2 stores the port; method 1 stores the new method but leaves the
// earlier port in place.
TEST_F(ClientOptionsTest, RtspPortShownAs8080AndStoredOnlyForHttp)
{
    StartRecords();
    auto editor = OpenOptions(636, kVideoSource);
    ClientOptionsViewState& s = editor->Fields();
    EXPECT_EQ(s.rtspPort, "8080");
    s.rtspMethod = 2;
    s.rtspUri = "camera.local/stream1";
    editor->OnOK();
    ASSERT_EQ(editor->Result(), DialogResult::Ok);
    // Nobody typed a port, so the 8080 the form showed is what was stored.
    EXPECT_EQ(ServerOptions(kVideoSource).video.rtspOverHttpPort, 8080);

    auto udp = OpenOptions(636, kVideoSource);
    udp->Fields().rtspMethod = 1;
    // 9000 would be a valid port, so the 8080 still found below shows that the method kept it out
    // and not a range check.
    udp->Fields().rtspPort = "9000";
    udp->OnOK();
    const ClientOptions stored = ServerOptions(kVideoSource);
    EXPECT_EQ(stored.video.rtspOverHttpPort, 8080);
    EXPECT_EQ(stored.video.rtspStreamingMethod, 1);
    // The second editor did not touch the URI; it was loaded from the first save and written back.
    EXPECT_EQ(stored.video.rtspUri.Get(), "camera.local/stream1");
}

// Each case opens a fresh editor, spoils one input, presses OK and expects the first message to
// match. The oversized sound differs: the pick itself is refused, so the following OK has nothing
// wrong in it and succeeds.
TEST_F(ClientOptionsTest, RefusalsSendNothing)
{
    StartRecords();
    const std::string big = dir.File("Big.wav");
    // One byte over the limit of 480000.
    WriteFile(big, 480001);
    struct Case {
        int dialogTemplate;
        int client;
        std::function<void(CClientConfigurationOptionsDlg&)> edit;
        std::string message;
    };
    const Case cases[] = {
        {129, kPanel, [](auto& e) { e.Fields().vadTime = "70000"; },
         "Voice Activity Detection Time In Ms must be between 0 and 65535."},
        {129, kPanel, [](auto& e) { e.Fields().connectionTimeout = "abc"; },
         "Connection Timeout In Ms must be between 0 and 65535."},
        {129, kPanel, [](auto& e) { e.Fields().latitude = "91"; }, "Geo Mapping Latitude must be between -90 and 90."},
        {129, kPanel, [](auto& e) { e.Fields().longitude = "-181"; },
         "Geo Mapping Longitude must be between -180 and 180."},
        {637, kRegisteredTrunk, [](auto& e) { e.Fields().proxy = "pbx.example"; }, "Invalid IP Address: pbx.example"},
        {637, kRegisteredTrunk, [](auto& e) { e.Fields().proxy = "10.0.0.5:70000"; }, "Invalid IP Port: 70000"},
        {637, kRegisteredTrunk, [](auto& e) { e.Fields().soundName[SOUND_RING_TONE] = "Twenty_One_Chars1.wav"; },
         "Sound File Name cannot be greater than 20 characters!"},
        {637, kRegisteredTrunk, [&](auto& e) { e.OnPickSoundFile(SOUND_RING_TONE, big); },
         "Sound File Size cannot be greater than 480000 bytes!"},
        {636, kVideoSource, [](auto& e) {
             // Method 2 is set together with the port because the port matters for that method;
             // the test above shows method 1 leaving a typed port unused.
             e.Fields().rtspMethod = 2;
             e.Fields().rtspPort = "0";
         }, "Invalid IP Port: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Taken from the server before the editor opens, as the reference for the byte comparison
        // after a refusal.
        const ClientOptions before = ServerOptions(c.client);
        auto editor = OpenOptions(c.dialogTemplate, c.client);
        // The prompts are shared by all cases. They are cleared before the edit and not after it,
        // because the oversized pick reports its message during the edit.
        prompts.informed.clear();
        c.edit(*editor);
        editor->OnOK();
        ASSERT_FALSE(prompts.informed.empty());
        EXPECT_EQ(prompts.informed[0].text, c.message);
        EXPECT_FALSE(editor->IsUploadPending(SOUND_RING_TONE));
        // Compares two truths: the result must be Ok exactly in the case whose message contains
        // 480000.
        EXPECT_EQ(editor->Result() == DialogResult::Ok, c.message.find("480000") != std::string::npos);
        // The oversized case ended with Ok and so is left out; after a refusal the whole record
        // must be unchanged.
        if (editor->Result() == DialogResult::None) {
            EXPECT_EQ(std::memcmp(ServerOptions(c.client).bytes, before.bytes, sizeof before), 0);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(server.Folder() + "/Sound Files/Big.wav"));
}

// Makes the client over REST, finds it in the console's mirror, lets the client list choose the
// form, and opens that form. It uses the web fixture folder instead of StartRecords because it
// needs the HTTP side of the server.
TEST_F(ClientOptionsTest, AVideoStreamingUriMadeOverRestKeepsItsUriThroughItsOptions)
{
    std::filesystem::create_directories(server.Folder());
    WriteWebFixtureFolder(server.Folder());
    ASSERT_TRUE(server.Start());
    // The HTTP listener announces itself in the output; a request sent before that could be
    // refused.
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTP connections"));
    const std::string uri = "http://10.0.0.9/live/stage.m3u8";
    WebClient web(webfixture::kHttpPort);
    const LoginAnswer login = PostLogin(web, "admin", "");
    const std::string token = login.token;
    ASSERT_FALSE(token.empty()) << login.status << " " << login.body;
    // The body is two raw strings around the URI. The first ends with the quote that opens the
    // URI's value and the second begins with the quote that closes it.
    const HttpAnswer created = web.Request("POST", "/api/v1/config/clients",
                                           {{"Authorization", token}, {"Content-Type", "application/json"}},
                                           R"({"LABEL_CATEGORY":"KAMO_CLIENT","LABEL_TYPE":"VIDEO_STREAMING_URI",
                                               "SELECTOR_NAME":"Stage","LOGIN_NAME":"stage","LOGIN_PASSWORD":"pw",
                                               "RTSP_URI":")" + uri + R"("})");
    ASSERT_EQ(created.status, 200) << created.body;
    // The web session and the console would be two logins of one administrator.
    web.Request("DELETE", "/api/v1/authentication", {{"Authorization", token}});
    ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    int client = -1;
    // The label may not have reached the mirror yet, so the whole scan is repeated on each pump.
    // NextLabelId starts from -1 and moves labelId along until it returns -1; the label's index is
    // the client number the editors take.
    ASSERT_TRUE(Pump([&] {
        int labelId = -1;
        while (connection.Mirror().NextLabelId(labelId, 0, 0, CATEGORY_CLIENT, false) != -1)
            if (connection.Mirror().LabelDisplayName(labelId, 0, true) == u"Stage")
                client = connection.Mirror().GetLabelInfo(labelId)->labelIndex;
        return client != -1;
    }));
    ASSERT_EQ(ServerOptions(client).video.rtspUri.Get(), uri);

    // The list opens the video form for it; the form shows the whole URI and keeps it on OK.
    struct Recorder : IClientEditors {
        bool EditClient(int&, int) override { return false; }
        TemplateQueryResult QueryTemplate() override { return TemplateQueryResult::Cancel; }
        bool EditOptions(int dialogTemplate, int) override
        {
            // Opens nothing: it notes which form the list asked for, and the test then opens that
            // form itself.
            opened = dialogTemplate;
            return false;
        }
        bool EditAudioSettings(int) override { return false; }
        bool EditSelectorAssignments(int, int) override { return false; }
        int opened = 0;
    } editors;
    CClientConfigurationDlg list(connection, prompts, editors);
    list.OnInit();
    for (size_t row = 0; row < list.State().rows.size(); ++row)
        if (list.State().rows[row].client == client)
            list.OnClick(int(row), {int(row)});
    ASSERT_TRUE(list.State().optionsEnabled);
    list.OnOptions();
    ASSERT_EQ(editors.opened, kVideoOptionsTemplate);

    auto editor = OpenOptions(editors.opened, client);
    EXPECT_EQ(editor->State().rtspUri, uri);
    // For this http address the prefix is empty, so the text field alone has to hold the complete
    // URI.
    EXPECT_EQ(editor->State().uriPrefix, "");
    EXPECT_FALSE(editor->State().rtspRowsEnabled);
    // An OK without edits must write back the URI as loaded, first to the server's record and then
    // to the file.
    editor->OnOK();
    ASSERT_EQ(editor->Result(), DialogResult::Ok);
    EXPECT_EQ(ServerOptions(client).video.rtspUri.Get(), uri);
    auto file = StopAndRead();
    EXPECT_EQ(file->GetClientOptionsBlock(client)->video.rtspUri.Get(), uri);
}

} // namespace clientoptionstest
