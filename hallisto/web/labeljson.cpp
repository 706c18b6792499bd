/*
 * Applies a JSON object of label keys to one label and, for a client of this server, to its
 * options, audio settings and selector list. CLabelJsonMembers sorts the members into the
 * positions of the kKeys table; ApplyLabelJson walks that table, converts each value to its row's
 * form and calls the row's setter on the live configuration. Afterwards the client records that
 * differ from copies taken at the start go through their store functions, and a changed label is
 * marked. No lock is taken here, so the caller holds the exchange lock throughout.
 */
#include "hallisto/web/labeljson.h"

#include "common/changetypes.h"
#include "common/datafiles.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationkeywords.h"
#include "platform/text.h"

#include <cpprest/json.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

/** Which labels a key applies to; client records only to this server's clients of a device class. */
enum class KeyScope : uint8_t { Label, PartyLine, Client, Panel, Sip, PanelOrSip, Video, Group };

// Decides how ReadKeyValue checks and converts a member. A value that does not fit its form makes
// that key be passed over without failing the request. Switch and Word both expect JSON text; Raw
// accepts whatever comes and leaves the checks to the row's function.
enum class KeyForm : uint8_t { Switch, Integer, Number, Text, Text8, Word, Raw };

/** A key's value in the row's form. */
struct KeyValue {
    // ReadKeyValue fills the field that belongs to the row's form, besides raw; the others keep
    // these defaults, so a row's function may read just the field its form names.
    bool on = false;
    int64_t integer = 0;
    double number = 0;
    std::u16string text;
    std::string narrow;
    int word = -1;
    // Set for every form. It points into the request's JSON, which has to outlive the call.
    const value* raw = nullptr;
};

// What a row's function works on. Setters of the label record take labelId, setters of the client
// records take client; the index can be relied on in the client scopes alone, since InScope opens
// those for this server's clients only.
struct LabelTarget {
    CConfigurationData& c;
    int labelId;
    int client;
    const LabelJsonFolders& folders;
};

using KeyApply = void (*)(LabelTarget& t, const KeyValue& v);

// One key of the table: which labels it suits, how its value is read and where it goes. The apply
// column is a plain function pointer, so the lambdas in the table cannot capture; where several
// keys share a function, a lambda passes it the setter as a member pointer.
struct KeyRow {
    int number;
    const char* key;
    KeyScope scope;
    KeyForm form;
    int length;                  // texts: characters kept; numbers: the largest magnitude taken
    const KeywordList* words;    // words: the list
    KeyApply apply;
};

/** Selector gains in decibels beyond this are no gain a key can have: refused before any conversion. */
constexpr double kMaxVolumeGainMagnitude = 1000;

// The name is joined to a folder, so it must name an entry directly in that folder: "a.png"
// passes, while "../a.png", "x\\a.png", "." and empty text do not.
bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// The test for a regular file comes first because opening a directory as a stream can succeed on
// some platforms. The overload with an error code answers false for a missing path instead of
// raising. Nothing is read, and the stream closes on return.
bool FileOpensForReading(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return false;
    std::ifstream file(path, std::ios::binary);
    return file.good();
}

// Sets the image name from text that may carry a path, and leaves the present image alone when the
// file cannot be opened in the avatar folder.
void ApplyImage(LabelTarget& t, const KeyValue& v)
{
    if (!v.raw->is_string())
        return;
    const std::string& text = v.raw->as_string();
    // Keeps what follows the last '/': "/avatars/a.png" gives "a.png", and text without a slash is
    // used whole. Text that ends in '/' gives an empty name, which the next test refuses.
    const size_t slash = text.rfind('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    const std::string path = t.folders.avatarFolder + "/" + name;
    // The name is judged before the file system is asked, so a refused name causes no file access.
    if (!IsPlainFileName(name) || path.size() > 259 || !FileOpensForReading(path))
        return;
    // The pointer is null for a label that has no image field. The view refers to a temporary
    // string, which lives until Set has returned.
    if (FixedText16<51>* image = t.c.GetImageName(t.labelId))
        image->Set(std::u16string_view(Utf8ToUtf16(name)).substr(0, 50));
}

// Shared by the ring tone and the answer sound, which differ in the setter passed in. A name that
// fails a test leaves the earlier one in place; empty text fails too, so it does not clear the
// field.
void ApplySoundFile(LabelTarget& t, const KeyValue& v, void (CConfigurationData::*set)(int, std::u16string_view))
{
    if (!v.raw->is_string())
        return;
    const std::string& name = v.raw->as_string();
    // The field holds 20 characters: a longer name would point at another file. The file is only
    // looked for: reading it whole, under the exchange lock, would be a cost the request sets.
    if (!IsPlainFileName(name) || Utf8ToUtf16(name).size() > 20 || !IsReadableDataFile(name, t.folders.soundFolder))
        return;
    (t.c.*set)(t.client, Utf8ToUtf16(name));
}

// For settings that hold one character: "*9" stores the code of '*', 42, and empty text stores 0.
// Further characters are ignored.
void ApplyFirstCharacter(LabelTarget& t, const KeyValue& v, void (CConfigurationData::*set)(int, uint8_t))
{
    if (!v.raw->is_string())
        return;
    const std::u16string text = Utf8ToUtf16(v.raw->as_string());
    (t.c.*set)(t.client, static_cast<uint8_t>(text.empty() ? 0 : text[0]));
}

// Accepts the codec as a JSON integer or as text that begins with its number: "9 (wideband)" gives
// 9. Text without a leading number gives 0, and that is stored; any other JSON type leaves the
// codec as it was.
void ApplyAudioCodec(LabelTarget& t, const KeyValue& v)
{
    int codec = 0;
    if (v.raw->is_integer()) {
        codec = v.raw->as_integer();
    } else if (v.raw->is_string()) {
        const std::string& text = v.raw->as_string();
        const char* p = text.c_str();
        while (*p == ' ' || *p == '\t')
            ++p;
        codec = std::atoi(p);
    } else {
        return;
    }
    t.c.SetAudioCodec(t.client, static_cast<uint8_t>(codec));
}

/** "0x%08x" as GET writes a colour, or hexadecimal digits alone. */
bool ParseColor(const value& v, uint32_t& color)
{
    // Integers are taken by their low 32 bits, so a colour that arrives as a negative number keeps
    // its bit pattern: -1 becomes 0xffffffff.
    if (v.is_integer()) {
        color = static_cast<uint32_t>(v.as_number().to_int64());
        return true;
    }
    if (!v.is_string())
        return false;
    std::string_view text = v.as_string();
    // The prefix is cut off because from_chars does not accept it in base 16. "0x" alone is kept
    // whole and then fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Eight hexadecimal digits are the most that 32 bits can hold.
    if (text.empty() || text.size() > 8)
        return false;
    // The end is compared as well, since from_chars stops quietly at the first foreign character:
    // "12g4" would pass as 0x12. In that case color has already been written, so the caller must
    // look at the result before using it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), color, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// The configuration takes the two colours as a pair, so both are read, one is replaced and the
// pair is written back; otherwise setting the foreground would lose the background. A label for
// which no colours can be read is left alone.
void ApplyColor(LabelTarget& t, const KeyValue& v, bool foreground)
{
    uint32_t color = 0, fore = 0, back = 0;
    if (!ParseColor(*v.raw, color) || !t.c.GetSelectorTextColors(t.labelId, fore, back))
        return;
    (foreground ? fore : back) = color;
    t.c.SetSelectorTextColors(t.labelId, fore, back);
}

/** "_client.N_" or "_v.S.client.N_": a client label's section name. */
int ClientLabelOfSectionName(const CConfigurationData& c, std::string_view name)
{
    // The short form names no system, so system 0 stands for it.
    int system = 0, client = -1;
    // Reads a number at the front of the view and moves the view past it, so the calls consume the
    // name from left to right. It fails when no number stands there.
    auto number = [&](std::string_view& text, int& out) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (error != std::errc())
            return false;
        text.remove_prefix(end - text.data());
        return true;
    };
    // "_v.2.client.14_" is read as system 2, then the dot, then "client." and client 14, which
    // leaves "_". "_client.14_" skips the first part and means client 14 of system 0.
    if (name.starts_with("_v.")) {
        name.remove_prefix(3);
        if (!number(name, system) || !name.starts_with("."))
            return -1;
        name.remove_prefix(1);
    } else if (name.starts_with("_")) {
        name.remove_prefix(1);
    } else {
        return -1;
    }
    if (!name.starts_with("client."))
        return -1;
    name.remove_prefix(7);
    // The closing '_' must be all that is left, so "_client.14_x" is refused.
    if (!number(name, client) || name != "_")
        return -1;
    return c.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, system, CATEGORY_CLIENT, client);
}

// Turns the text into a mode and, for mode 1, the label of the other client. Text that fits
// nothing is not ignored: it stores mode 0 without another client.
void ApplySelectorActivation(LabelTarget& t, const KeyValue& v)
{
    if (!v.raw->is_string())
        return;
    const std::string& text = v.raw->as_string();
    uint8_t mode = 0;
    int16_t other = -1;
    constexpr std::string_view kOtherClient = "ON_OTHER_CLIENT_DISCONNECT, ";
    // Mode 1 is left out of the plain words because it needs a client behind it. Both a result of
    // 1 and the -1 of an unlisted text go on to the prefix test.
    const int word = kSelectorActivationWords.Value(text);
    if (word == 0 || word >= 2) {
        mode = static_cast<uint8_t>(word);
    } else if (text.starts_with(kOtherClient)) {
        // For "ON_OTHER_CLIENT_DISCONNECT, _client.4_" the rest is "_client.4_", and other becomes
        // the label ID of client 4. If no such label is found, mode stays 0, so mode 1 is not
        // stored without its client.
        const int label = ClientLabelOfSectionName(t.c, std::string_view(text).substr(kOtherClient.size()));
        if (label >= 0) {
            mode = 1;
            other = static_cast<int16_t>(label);
        }
    }
    t.c.SetSelectorActivation(t.client, mode, other);
}

// Sets gains for selectors the client has. An element without a proper ID and gain ends the loop,
// and the gains set before it stay; an element with an unsuitable ID or value is passed over and
// the loop goes on.
void ApplySelectorVolumeGains(LabelTarget& t, const KeyValue& v)
{
    if (!v.raw->is_array())
        return;
    const int count = t.c.GetSelectorCount(t.client);
    for (const value& element : v.raw->as_array()) {
        if (!element.is_object() || !element.has_field("ID") || !element.has_field("VOLUME_GAIN") ||
            !element.at("VOLUME_GAIN").is_number())
            return;
        const value& id = element.at("ID");
        if (!id.is_integer())
            continue;
        const int label = id.as_integer();
        // Searches the client's own selector list, so a gain for a label that is not on it is
        // dropped.
        bool carried = false;
        for (int position = 0; position < count && !carried; ++position)
            carried = t.c.GetSelectorLabel(t.client, position) == label;
        if (!carried)
            continue;
        const double decibels = element.at("VOLUME_GAIN").as_double();
        // Written as a negated "<=" so that a value that is not a number fails too. The bound also
        // keeps the conversion to int within range.
        if (!(std::fabs(decibels) <= kMaxVolumeGainMagnitude))
            continue;
        // Gains are kept in steps of 6 dB, and both the cast and the division cut towards zero:
        // 12.5 gives 2, 5 gives 0 and -7 gives -1.
        const int gain = static_cast<int>(decibels) / 6;
        t.c.SetSelectorVolumeGain(t.client, label, gain);
        Log::Detail("[Labels API] Selector Volume Gain: Label Index: %s, Selector: %s, Gain: %d",
                    Utf16ToUtf8(t.c.LabelDisplayName(t.labelId, 0, true)),
                    Utf16ToUtf8(t.c.LabelDisplayName(label, 0, true)), gain);
    }
}

// Switches the listen flag on for the labels in the array, through the setter for forced, blocked
// or nearby listens. It does not switch labels off that the array leaves out, and an element
// without an ID ends the loop.
void ApplyListenSet(LabelTarget& t, const KeyValue& v, void (CConfigurationData::*set)(int, int, bool))
{
    if (!v.raw->is_array())
        return;
    for (const value& element : v.raw->as_array()) {
        if (!element.is_object() || !element.has_field("ID"))
            return;
        const value& id = element.at("ID");
        // The range is tested on the double before the cast, since converting a double that does
        // not fit an int is undefined. An ID with a fraction is cut: 3.7 means label 3.
        if (id.is_number() && id.as_double() >= 0 && id.as_double() <= kLastLabelId)
            (t.c.*set)(t.client, static_cast<int>(id.as_double()), true);
    }
}

void ApplyRtpAudioPort(LabelTarget& t, const KeyValue& v)
{
    const uint16_t base = t.c.GetRtpAudioPortBase();
    const auto port = static_cast<uint16_t>(v.integer);
    // With a base of 6000 the ports 6000 to 8049 are taken, while 5999 and 8050 are stored as 0.
    // Without a base no port is in range, so 0 is stored for every value.
    const bool inRange = base != 0 && port >= base && port - base < 2050;
    t.c.SetRtpAudioPort(t.client, inRange ? port : 0);
}

// Each element names one kind of template, and one array may set several. Elements of an unknown
// TYPE are passed over; if a TYPE comes twice, the later element wins.
void ApplyTemplates(LabelTarget& t, const KeyValue& v)
{
    if (!v.raw->is_array())
        return;
    for (const value& element : v.raw->as_array()) {
        if (!element.is_object() || !element.has_field("TYPE") || !element.at("TYPE").is_string())
            continue;
        const std::string& type = element.at("TYPE").as_string();
        // An ID that is missing or no integer is handed on as -1, so such an element still reaches
        // its setter.
        const int16_t id = element.has_field("ID") && element.at("ID").is_integer()
                               ? static_cast<int16_t>(element.at("ID").as_integer())
                               : int16_t(-1);
        if (type == "SELECTOR_ASSIGNMENTS")
            t.c.SetSelectorAssignmentsTemplate(t.labelId, id);
        else if (type == "AUDIO_SETTINGS")
            t.c.SetAudioSettingsTemplate(t.labelId, id);
        else if (type == "OPTIONS")
            t.c.SetClientOptionsTemplate(t.labelId, id);
    }
}

void ApplyAssociatedFourWire(LabelTarget& t, const KeyValue& v)
{
    // GET writes the label ID alone; the object form {"ID": ...} is read as well.
    const value* id = v.raw;
    // has_field is asked first because at() raises on a missing field. An object without "ID"
    // gives null, and the association is then left as it is.
    if (v.raw->is_object())
        id = v.raw->has_field("ID") ? &v.raw->at("ID") : nullptr;
    if (id && id->is_integer())
        t.c.SetAssociatedFourWire(t.labelId, static_cast<int16_t>(id->as_integer()));
}

// Text that cannot be parsed as a time leaves the stored time unchanged.
void ApplyLastConnectTime(LabelTarget& t, const KeyValue& v)
{
    int64_t seconds = 0;
    if (v.raw->is_string() && ParseLastConnectTime(v.raw->as_string(), seconds))
        t.c.SetLastConnectTime(t.client, seconds);
}

void ApplyMembers(LabelTarget& t, const KeyValue& v)
{
    // The category is asked of the label itself, because the two kinds of group are read by
    // different functions, and one of them must not be given the other's label.
    LabelAddress address{};
    if (!t.c.GetLabelAddress(t.labelId, address))
        return;
    if (address.category == CATEGORY_PARTY_LINE)
        JsonToMemberList(t.c, t.labelId, *v.raw);
    else if (address.category == CATEGORY_FIXED_GROUP)
        JsonToMemberSet(t.c, t.labelId, *v.raw);
}

using S = KeyScope;
using F = KeyForm;

// clang-format off
const KeyRow kKeys[] = {
    {1, "LAST_CONNECT_TIME", S::Client, F::Raw, 0, nullptr, ApplyLastConnectTime},
    {2, "SELECTOR_NAME", S::Label, F::Text, 20, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelSelectorName(t.labelId, 1, v.text); }},
    {3, "SELECTOR_NAME_LISTEN_ONLY", S::Label, F::Text, 20, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelSelectorName(t.labelId, 2, v.text); }},
    {4, "EXTERNAL_NAME_LONG", S::Label, F::Text, 20, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelExternalNameLong(t.labelId, v.text); }},
    {5, "EXTERNAL_NAME_SHORT", S::Label, F::Text, 8, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelExternalNameShort(t.labelId, v.text); }},
    {6, "IMAGE", S::Label, F::Raw, 0, nullptr, ApplyImage},
    {7, "NO_LOCAL_ASSIGNMENT_BY_ADMINISTRATOR", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelAssignmentRestriction(t.labelId, 0, v.on); }},
    {8, "NO_LOCAL_ASSIGNMENT_BY_USER", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelAssignmentRestriction(t.labelId, 1, v.on); }},
    {9, "NO_REMOTE_ASSIGNMENT_BY_ADMINISTRATOR", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelAssignmentRestriction(t.labelId, 2, v.on); }},
    {10, "NO_REMOTE_ASSIGNMENT_BY_USER", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelAssignmentRestriction(t.labelId, 3, v.on); }},
    {11, "DESCRIPTION", S::Label, F::Text, 50, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelDescription(t.labelId, v.text); }},
    {12, "ZEB_ALPHA_FUNCTION_TYPE", S::Client, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) {
        // The value is a category keyword and is translated before it is stored; a value that is
        // no text leaves the type alone.
        if (v.raw->is_string()) t.c.SetLabelAlphaFunctionType(t.labelId, LabelCategoryFromKeyword(v.raw->as_string())); }},
    {13, "ZEB_ALPHA_FUNCTION_INDEX", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelAlphaFunctionIndex(t.labelId, static_cast<int16_t>(v.integer)); }},
    {14, "AUDIO_CODEC", S::Client, F::Raw, 0, nullptr, ApplyAudioCodec},
    {15, "AUDIO_ENCODE_SAMPLE_RATE_IN_HZ", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioEncodeSampleRate(t.client, static_cast<uint16_t>(v.integer)); }},
    {16, "HIDE_DISABLED_SELECTORS", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetHideDisabledSelectors(t.client, v.on); }},
    {17, "HIDE_SELECTOR_LEGENDS", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetHideSelectorLegends(t.client, v.on); }},
    {18, "PARTY_LINE_OPERATION", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetPartyLineOperation(t.labelId, v.on); }},
    {19, "LATCH_DISABLE", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLatchDisable(t.labelId, v.on); }},
    {20, "IFB_DESTINATION", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetIfbDestination(t.labelId, v.on); }},
    {21, "ISO_DESTINATION", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetIsoDestination(t.labelId, v.on); }},
    {22, "ALLOW_ANONYMOUS_LOGIN", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAllowAnonymousLogin(t.labelId, v.on); }},
    {23, "USE_DOMAIN_AUTHENTICATION", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetUseDomainAuthentication(t.labelId, v.on); }},
    {24, "SHOW_SELECTOR_WHEN_OFFLINE", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetShowSelectorWhenOffline(t.labelId, v.on); }},
    {25, "AUDIO_AGC_ENABLE", S::Client, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioAgcEnable(t.client, v.on); }},
    {26, "AUDIO_ECHO_CANCELLATION", S::Client, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioEchoCancellation(t.client, v.on); }},
    {27, "AUDIO_ECHO_CANCELLATION_TAIL_LENGTH", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioEchoCancellationTailLength(t.client, static_cast<uint16_t>(v.integer)); }},
    {28, "AUDIO_AGC_THRESHOLD", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioAgcThreshold(t.client, static_cast<int16_t>(v.integer)); }},
    {29, "AUDIO_INPUT_LEVEL_GAIN_STEP", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioInputLevelGainStep(t.client, static_cast<int8_t>(v.integer)); }},
    {30, "AUDIO_OUTPUT_LEVEL_GAIN_STEP", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioOutputLevelGainStep(t.client, static_cast<int8_t>(v.integer)); }},
    {31, "SILENCE_SUPPRESSION_TIME_IN_MS", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSilenceSuppressionTime(t.client, static_cast<uint16_t>(v.integer)); }},
    {32, "AUDIO_VARIABLE_BIT_RATE", S::Client, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioVariableBitRate(t.client, v.on); }},
    {33, "AUDIO_JITTER_BUFFER_SIZE_IN_MS", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioJitterBufferSize(t.client, static_cast<uint16_t>(v.integer)); }},
    {34, "AUDIO_JITTER_BUFFER_SIZE_AUTOMATIC", S::Client, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioJitterBufferAutomatic(t.client, v.on); }},
    {35, "AUDIO_CAPTURE_BUFFER_SIZE_IN_MS", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioCaptureBufferSize(t.client, static_cast<uint16_t>(v.integer)); }},
    {36, "AUDIO_PACKET_RESEQUENCER_DEPTH", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioPacketResequencerDepth(t.client, static_cast<uint8_t>(v.integer)); }},
    {37, "AUDIO_FRAMES_PER_PACKET", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioFramesPerPacket(t.client, static_cast<uint8_t>(v.integer)); }},
    {38, "VOICE_ACTIVITY_DETECTION_TIME_IN_MS", S::PanelOrSip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetVoiceActivityDetectionTime(t.client, static_cast<uint16_t>(v.integer)); }},
    {39, "VOICE_ACTIVITY_DETECTION_OFF_DELAY_TIME_IN_MS", S::PanelOrSip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetVoiceActivityDetectionOffDelay(t.client, static_cast<uint16_t>(v.integer)); }},
    {40, "AUTO_ANSWER_DELAY_TIME_IN_MS", S::Sip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAutoAnswerDelayTime(t.client, static_cast<uint16_t>(v.integer)); }},
    {41, "CONNECTION_TIMEOUT_IN_MS", S::Panel, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetConnectionTimeout(t.client, static_cast<uint16_t>(v.integer)); }},
    {42, "SHOW_VOICE_ACTIVITY_INDICATION", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetShowVoiceActivityIndication(t.client, v.on); }},
    {43, "SHOW_VOICE_ACTIVITY_INDICATION_ON_LISTENS_ONLY", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetShowVoiceActivityIndicationOnListensOnly(t.client, v.on); }},
    {44, "SPLIT_SELECTOR_CENTER_ZONE", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSplitSelectorCenterZone(t.client, v.on); }},
    {45, "RING_TONE_DISABLE", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetRingToneDisable(t.client, v.on); }},
    {46, "GEO_MAPPING_DISABLE", S::Client, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetGeoMappingDisable(t.client, v.on); }},
    {47, "GEO_MAPPING_LATITUDE", S::Client, F::Number, 90, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetGeoMappingLatitude(t.client, v.number); }},
    {48, "GEO_MAPPING_LONGITUDE", S::Client, F::Number, 180, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetGeoMappingLongitude(t.client, v.number); }},
    {49, "AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAutomaticPageSwitchOnCallNotification(t.client, v.on); }},
    {50, "PLAY_SELECTOR_ACTIVATION_MESSAGES", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetPlaySelectorActivationMessages(t.client, v.on); }},
    {51, "PLAY_CLIENT_CONNECTION_SOUNDS", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetPlayClientConnectionSounds(t.client, v.on); }},
    {52, "PLAY_BATTERY_STATUS_MESSAGES", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetPlayBatteryStatusMessages(t.client, v.on); }},
    {53, "AUDIO_ENCRYPTION_METHOD", S::Client, F::Word, 0, &kEncryptionMethodWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioEncryptionMethod(t.client, static_cast<uint8_t>(v.word)); }},
    {54, "RESTART_IN_BACKGROUND", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetRestartInBackground(t.client, v.on); }},
    {55, "ADMINISTRATOR_PRIVELEGES", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAdministratorPrivileges(t.client, v.on); }},
    {56, "AUTO_ANSWER_RING_COUNT", S::Panel, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAutoAnswerRingCount(t.client, static_cast<uint8_t>(v.integer)); }},
    {57, "ALWAYS_RESTORE_TALKS_ON_RECONNECT", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAlwaysRestoreTalksOnReconnect(t.client, v.on); }},
    {58, "ALWAYS_RESTORE_LISTENS_ON_RECONNECT", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAlwaysRestoreListensOnReconnect(t.client, v.on); }},
    {59, "RESTORE_TALK_TIME_AFTER_DISCONNECT", S::Panel, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetRestoreTalkTimeAfterDisconnect(t.client, static_cast<uint16_t>(v.integer)); }},
    {60, "RESTORE_LISTEN_TIME_AFTER_DISCONNECT", S::Panel, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetRestoreListenTimeAfterDisconnect(t.client, static_cast<uint16_t>(v.integer)); }},
    {61, "ACTIVATE_TALK_SELECTOR_ON_CALL_NOTIFICATION", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetActivateTalkSelectorOnCallNotification(t.client, v.on); }},
    {62, "ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAssignTalkSelectorOnCallNotification(t.client, v.on); }},
    {63, "DEFAULT_SELECTOR_ASSIGNMENTS_TO_LATCH_DISABLE", S::Client, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetDefaultSelectorAssignmentsToLatchDisable(t.client, v.on); }},
    {64, "SELECTORS_PER_ROW", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSelectorsPerRow(t.client, static_cast<int16_t>(v.integer)); }},
    {65, "SELECTORS", S::Client, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { JsonToSelectors(t.c, t.client, *v.raw); }},
    {66, "MEMBERS", S::Group, F::Raw, 0, nullptr, ApplyMembers},
    {67, "SELECTOR_VOLUME_GAIN", S::Client, F::Raw, 0, nullptr, ApplySelectorVolumeGains},
    {68, "SELECTOR_ACTIVATION", S::Client, F::Raw, 0, nullptr, ApplySelectorActivation},
    {69, "AUDIO_ENCODING_COMPLEXITY", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioEncodingComplexity(t.client, static_cast<uint8_t>(v.integer)); }},
    {70, "AUDIO_ENCODING_QUALITY", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAudioEncodingQuality(t.client, static_cast<uint8_t>(v.integer)); }},
    {71, "SPEAKER_DIM_REDUCTION_STEP", S::Client, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSpeakerDimReductionStep(t.client, static_cast<uint8_t>(v.integer)); }},
    {72, "OPERATE_AS_BELTPACK", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetOperateAsBeltpack(t.client, v.on); }},
    {73, "DISABLE_INTEGRATED_MICROPHONE_AND_SPEAKER", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetDisableIntegratedMicrophoneAndSpeaker(t.client, v.on); }},
    {74, "SIP_INBOUND_SESSION_ACTIVATION", S::Sip, F::Word, 0, &kSipInboundActivationWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipInboundSessionActivation(t.client, static_cast<uint8_t>(v.word)); }},
    {75, "SIP_INBOUND_SESSION_DEACTIVATION", S::Sip, F::Word, 0, &kSipDeactivationWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipInboundSessionDeactivation(t.client, static_cast<uint8_t>(v.word)); }},
    {76, "SIP_OUTBOUND_SESSION_ACTIVATION", S::Sip, F::Word, 0, &kSipOutboundActivationWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipOutboundSessionActivation(t.client, static_cast<uint8_t>(v.word)); }},
    {77, "SIP_OUTBOUND_SESSION_DEACTIVATION", S::Sip, F::Word, 0, &kSipDeactivationWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipOutboundSessionDeactivation(t.client, static_cast<uint8_t>(v.word)); }},
    {78, "SIP_AUTOMATIC_DIAL_SEQUENCE", S::Sip, F::Text8, 25, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipAutomaticDialSequence(t.client, v.narrow); }},
    {79, "SIP_SEND_SDP_WITH_INVITE_REQUEST", S::Sip, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipSendSdpWithInviteRequest(t.client, v.on); }},
    {80, "SIP_USE_SDP_FOR_RTP_DESTINATION", S::Sip, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipUseSdpForRtpDestination(t.client, v.on); }},
    {81, "SIP_USE_PHONE_NUMBER_AS_CALLER_ID", S::Sip, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipUsePhoneNumberAsCallerId(t.client, v.on); }},
    {82, "VOICE_ACTIVITY_LOGGING", S::Sip, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetVoiceActivityLogging(t.client, v.on); }},
    {83, "SIP_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION", S::Sip, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipUseRtpPacketsForVoiceActivityDetection(t.client, v.on); }},
    {84, "SIP_TARGET_USER_NAME", S::Sip, F::Text8, 60, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipTargetUserName(t.client, v.narrow); }},
    {85, "SIP_TARGET_PRIMARY_HOST", S::Sip, F::Text8, 60, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipTargetHost(t.client, 0, v.narrow); }},
    {86, "SIP_TARGET_SECONDARY_HOST", S::Sip, F::Text8, 60, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipTargetHost(t.client, 1, v.narrow); }},
    {87, "IP_ADDRESS_FOR_SIP_SERVER", S::Sip, F::Text8, 50, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipServerIpAddress(t.client, IpAddressFromText(v.narrow)); }},
    {88, "IP_PORT_FOR_SIP_SERVER", S::Sip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipServerPort(t.client, static_cast<uint16_t>(v.integer)); }},
    {89, "ASSOCIATED_FOURWIRE", S::Client, F::Raw, 0, nullptr, ApplyAssociatedFourWire},
    {90, "IP_ADDRESS_FOR_STUN_SERVER", S::Sip, F::Text8, 50, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetStunServerIpAddress(t.client, IpAddressFromText(v.narrow)); }},
    {91, "IP_PORT_FOR_STUN_SERVER", S::Sip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetStunServerPort(t.client, static_cast<uint16_t>(v.integer)); }},
    {92, "RTSP_STREAMING_METHOD", S::Video, F::Word, 0, &kRtspStreamingMethodWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetRtspStreamingMethod(t.client, static_cast<uint8_t>(v.word)); }},
    {93, "IP_PORT_FOR_RTSP_AND_RTP_OVER_HTTP", S::Video, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipServerPort(t.client, static_cast<uint16_t>(v.integer)); }},
    {94, "RTSP_URI", S::Video, F::Text8, 180, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetRtspUri(t.client, v.narrow); }},
    {95, "RING_TONE_FILE_NAME", S::Sip, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplySoundFile(t, v, &CConfigurationData::SetRingToneFileName); }},
    {96, "ANSWER_SOUND_FILE_NAME", S::Sip, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplySoundFile(t, v, &CConfigurationData::SetAnswerSoundFileName); }},
    {97, "USE_16KHZ_FOR_G722_TIMESTAMP", S::Sip, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetUse16KhzForG722Timestamp(t.client, v.on); }},
    {98, "INTERNAL_SIP_CLIENT_USER_NAME_PREFIX", S::Sip, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplyFirstCharacter(t, v, &CConfigurationData::SetInternalSipClientUserNamePrefix); }},
    {99, "SIP_REGISTRATION_EXPIRATION_TIME_IN_SECONDS", S::Sip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipRegistrationExpirationTime(t.client, static_cast<uint16_t>(v.integer)); }},
    {100, "SIP_SESSION_EXPIRATION_TIME_IN_SECONDS", S::Sip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipSessionExpirationTime(t.client, static_cast<uint16_t>(v.integer)); }},
    {101, "RTP_TIMEOUT_IN_SECONDS", S::Sip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetRtpTimeout(t.client, static_cast<uint16_t>(v.integer)); }},
    {102, "RTP_KEEP_ALIVE_METHOD", S::Sip, F::Word, 0, &kRtpKeepAliveMethodWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetRtpKeepAliveMethod(t.client, static_cast<uint8_t>(v.word)); }},
    {103, "RTP_KEEP_ALIVE_PAYLOAD_TYPE", S::Sip, F::Integer, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetRtpKeepAlivePayloadType(t.client, static_cast<uint8_t>(v.integer)); }},
    {104, "SIP_TRANSPORT_PROTOCOL", S::Sip, F::Word, 0, &kSipTransportProtocolWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetSipTransportProtocol(t.client, static_cast<uint8_t>(v.word)); }},
    {105, "FORCED_LISTEN", S::Client, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplyListenSet(t, v, &CConfigurationData::SetForcedListen); }},
    {106, "BLOCKED_LISTEN", S::Client, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplyListenSet(t, v, &CConfigurationData::SetBlockedListen); }},
    {107, "NEARBY_LISTEN", S::Client, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplyListenSet(t, v, &CConfigurationData::SetNearbyListen); }},
    {108, "IP_PORT_FOR_RTP_AUDIO", S::Client, F::Integer, 0, nullptr, ApplyRtpAudioPort},
    {109, "TEMPLATES", S::Label, F::Raw, 0, nullptr, ApplyTemplates},
    {110, "LABEL_DISABLED", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetLabelDisabled(t.labelId, v.on); }},
    {111, "APPEND_DESCRIPTION_TO_MEMBER_SELECTOR_NAME", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetPartyLineOperation(t.labelId, v.on); }},
    // The byte is a client's console privileges: only a party line reads it as this switch.
    {112, "PLAY_SELECTOR_ACTIVATION_SOUND", S::PartyLine, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetPlaySelectorActivationSound(t.labelId, v.on ? 1 : 0); }},
    {113, "ALLOW_MEMBER_ASSIGMENT_TO_MULTIPLE_PARTY_LINES", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAllowMemberAssignmentToMultiplePartyLines(t.labelId, v.on); }},
    {114, "SHOW_SELECTOR_NAME_OF_TALKING_GROUP_MEMBER", S::Label, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetPartyLineOperation(t.labelId, v.on); }},
    {115, "PEMBERLY_PRIVILEGES", S::Client, F::Word, 0, &kPrivilegeWords, [](LabelTarget& t, const KeyValue& v) { t.c.SetAdministrationPrivilegeLevel(t.labelId, static_cast<uint8_t>(v.word)); }},
    {116, "SELECTOR_TEXT_FOREGROUND_COLOR", S::Label, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplyColor(t, v, true); }},
    {117, "SELECTOR_TEXT_BACKGROUND_COLOR", S::Label, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplyColor(t, v, false); }},
    {118, "AUTO_ANSWER_ACCESS_CODE", S::Sip, F::Text8, 10, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetAutoAnswerAccessCode(t.client, v.narrow); }},
    {119, "DIGIT_TO_SEND_ON_INTERFACE_ACTIVATION", S::Sip, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplyFirstCharacter(t, v, &CConfigurationData::SetDigitToSendOnInterfaceActivation); }},
    {120, "DIGIT_TO_SEND_ON_INTERFACE_DEACTIVATION", S::Sip, F::Raw, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { ApplyFirstCharacter(t, v, &CConfigurationData::SetDigitToSendOnInterfaceDeactivation); }},
    {121, "PARTY_LINE_ASSIGNMENT_BUTTON", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetClientButtonEnabled(t.client, 0, v.on); }},
    {122, "SELECTOR_VOLUME_ADJUSTMENT_BUTTONS", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetClientButtonEnabled(t.client, 1, v.on); }},
    {123, "DIAL_PAD_BUTTON", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetClientButtonEnabled(t.client, 2, v.on); }},
    {124, "SELECTOR_ASSIGNMENT_BUTTON", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetClientButtonEnabled(t.client, 3, v.on); }},
    {125, "REVEAL_HIDDEN_SELECTORS_BUTTON", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetClientButtonEnabled(t.client, 4, v.on); }},
    {126, "GEO_MAPPING_BUTTON", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetClientButtonEnabled(t.client, 5, v.on); }},
    {127, "SELECTOR_RELOCATION_BUTTON", S::Panel, F::Switch, 0, nullptr, [](LabelTarget& t, const KeyValue& v) { t.c.SetClientButtonEnabled(t.client, 6, v.on); }},
};
// clang-format on
static_assert(std::size(kKeys) == kLabelJsonKeyCount);

/** The position of a key in kKeys; -1 for any other text. */
int KeyPosition(std::string_view key)
{
    // Built at the first call, once even with several threads, and only read afterwards. The views
    // point at the string literals of kKeys, which last as long as the program, so no key is
    // copied.
    static const std::unordered_map<std::string_view, int> positions = [] {
        std::unordered_map<std::string_view, int> map;
        // The value stored is the index into kKeys, which starts at 0, not the number column,
        // which starts at 1: "LAST_CONNECT_TIME" gives 0.
        for (int n = 0; n < kLabelJsonKeyCount; ++n)
            map.emplace(kKeys[n].key, n);
        return map;
    }();
    const auto found = positions.find(key);
    return found == positions.end() ? -1 : found->second;
}

/** Keys GET writes beside those of kKeys; with them a label object holds at most kMaxLabelJsonMembers. */
constexpr std::string_view kWrittenOnlyKeys[] = {
    "ID", "LABEL_ID", "SYSTEM_TYPE", "SYSTEM_INDEX", "LABEL_CATEGORY", "LABEL_INDEX", "LABEL_TYPE", "LOGIN_NAME",
    "LOGIN_PASSWORD", "SELECTOR_ASSIGNMENT_RESTRICTION", "SELECTOR_ASSIGNMENTS_TEMPLATE", "AUDIO_SETTINGS_TEMPLATE",
    "CLIENT_OPTIONS_TEMPLATE"};
// Read refuses an object with more members than this constant, so a key added to either list
// without raising it would make a complete document from GET unacceptable when it is sent back.
// The build stops instead: 127 and 13 keys make 140.
static_assert(std::size(kKeys) + std::size(kWrittenOnlyKeys) == kMaxLabelJsonMembers);

// Tells the keys that RemovePanelKeys takes out of an object, which are the ones listed in kKept
// and those with either prefix. The prefixes cover whole families, such as LABEL_TYPE and
// LABEL_DISABLED.
bool IsPanelKey(std::string_view key)
{
    static constexpr std::string_view kKept[] = {
        "PEMBERLY_PRIVILEGES", "ADMINISTRATOR_PRIVELEGES", "TEMPLATES",       "USE_DOMAIN_AUTHENTICATION",
        "ALLOW_ANONYMOUS_LOGIN", "FORCED_LISTEN",          "NEARBY_LISTEN",   "BLOCKED_LISTEN",
        "SELECTORS"};
    // Listed keys must match in full: "SELECTORS" is caught but "SELECTORS_PER_ROW" is not.
    return key.starts_with("LABEL_") || key.starts_with("LOGIN_") ||
           std::find(std::begin(kKept), std::end(kKept), key) != std::end(kKept);
}

// Decides whether a key may touch this label. The client scopes insist on localClient because
// their setters use the client index, which means nothing for other labels. A key out of scope is
// skipped, not refused.
bool InScope(KeyScope scope, int category, bool localClient, uint8_t deviceType)
{
    // Video sources are clients too, so the scopes for panels have to shut them out by name.
    const bool video = deviceType == kRtspVideoSourceType || deviceType == kVideoStreamingUriType;
    switch (scope) {
    case KeyScope::Label: return true;
    case KeyScope::PartyLine: return category == CATEGORY_PARTY_LINE;
    case KeyScope::Group: return category == CATEGORY_PARTY_LINE || category == CATEGORY_FIXED_GROUP;
    case KeyScope::Client: return localClient;
    // Panels have no test of their own: a local client that is neither a SIP device nor a video
    // source counts as one, so a new device type falls in here unless it is excluded.
    case KeyScope::Panel: return localClient && !IsSipDeviceType(deviceType) && !video;
    case KeyScope::Sip: return localClient && IsSipDeviceType(deviceType);
    case KeyScope::PanelOrSip: return localClient && !video;
    case KeyScope::Video: return localClient && video;
    }
    // Reached by none of the scopes above; a value outside the enumeration would apply nowhere.
    return false;
}

/** Characters of no 8-bit form become '?'. */
std::string EightBitText(const std::string& utf8, size_t limit)
{
    const std::u16string wide = Utf8ToUtf16(utf8);
    std::string narrow;
    for (char16_t unit : wide) {
        if (narrow.size() == limit)
            break;
        narrow.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    }
    return narrow;
}

/** The value in the row's form; false when the JSON type is not accepted. */
bool ReadKeyValue(const KeyRow& row, const value& member, KeyValue& out)
{
    // Set before the type is judged, because a Raw row works from it alone.
    out.raw = &member;
    switch (row.form) {
    case KeyForm::Switch:
        // A JSON true or false is refused: the switches travel as text.
        if (!member.is_string())
            return false;
        out.on = ParseBooleanText(member.as_string());
        return true;
    case KeyForm::Integer:
        // A number written with a decimal point, such as 5.0, is held as floating point by the
        // library and is refused. The table's functions narrow the result to the width their
        // setter takes.
        if (!member.is_integer())
            return false;
        out.integer = member.as_number().to_int64();
        return true;
    case KeyForm::Number:
        if (!member.is_number())
            return false;
        out.number = member.as_double();
        // Length serves as the largest magnitude here. A latitude of 90 or -90 is accepted, and
        // 90.5 makes the key be skipped rather than being cut to the limit.
        return std::isfinite(out.number) && std::fabs(out.number) <= row.length;
    case KeyForm::Text:
        if (!member.is_string())
            return false;
        out.text = Utf8ToUtf16(member.as_string());
        // Long text is shortened, not refused: a selector name of 25 units keeps its first 20.
        if (out.text.size() > static_cast<size_t>(row.length))
            out.text.resize(row.length);
        return true;
    case KeyForm::Text8:
        if (!member.is_string())
            return false;
        out.narrow = EightBitText(member.as_string(), row.length);
        return true;
    case KeyForm::Word:
        if (!member.is_string())
            return false;
        out.word = row.words->Value(member.as_string());
        // A word missing from the list leaves the setting as it was, so the casts in the table do
        // not meet -1.
        return out.word >= 0;
    case KeyForm::Raw:
        return true;
    }
    return false;
}

/** A client's records as they were before the keys, to find what changed. */
struct ClientRecordCopies {
    ClientOptions options;
    AudioSettings audio;
    SelectorAssignments selectors;
    // How many bytes of selectors are filled. It stays 0 when the client has no selector block,
    // since the structure is created zeroed.
    size_t selectorBytes;
};

// Has to run before the first key is applied, because the setters change the live blocks. A block
// that does not exist leaves its copy zeroed.
void TakeCopies(CConfigurationData& c, int client, ClientRecordCopies& copies)
{
    size_t length = 0;
    if (const ClientOptions* options = c.GetClientOptionsBlock(client))
        copies.options = *options;
    if (const AudioSettings* audio = c.GetAudioSettingsBlock(client))
        copies.audio = *audio;
    // The selector block has a length of its own, so just the bytes in use are copied and their
    // count is kept for the comparison later.
    if (const SelectorAssignments* list = c.GetSelectorAssignmentsBlock(client, &length)) {
        std::memcpy(&copies.selectors, list, length);
        copies.selectorBytes = length;
    }
}

/**
 * Stores each record that differs from its copy again: that flags it and feeds linked clients. The
 * keys were applied in place, so the copy is put back first: the store judges the change against it.
 */
void StoreChangedRecords(CConfigurationData& c, int client, const ClientRecordCopies& copies)
{
    size_t length = 0;
    // The getter reports the length of the block, and the same length serves for the comparison
    // and the store. A client without the block is skipped.
    if (ClientOptions* options = c.GetClientOptionsBlock(client, &length);
        options && std::memcmp(options, &copies.options, length) != 0) {
        // The order matters: the new content is saved, the old is put back in place, and then the
        // store is given the new. Without the second step the store would compare the new record
        // with itself and find nothing to do.
        const ClientOptions record = *options;
        *options = copies.options;
        c.StoreClientOptions(client, &record, length, false);
    }
    if (AudioSettings* audio = c.GetAudioSettingsBlock(client, &length);
        audio && std::memcmp(audio, &copies.audio, length) != 0) {
        // The same three steps as for the options.
        const AudioSettings record = *audio;
        *audio = copies.audio;
        c.StoreAudioSettings(client, &record, length, false);
    }
    // A different length is a change by itself, and it is tested first, so the bytes are compared
    // only when both lists are equally long.
    if (SelectorAssignments* list = c.GetSelectorAssignmentsBlock(client, &length);
        list && (length != copies.selectorBytes || std::memcmp(list, &copies.selectors, length) != 0)) {
        auto record = std::make_unique<SelectorAssignments>();
        std::memcpy(record.get(), list, length);
        // Puts back as many bytes as were copied, which may differ from the new length when the
        // request has added or removed selectors; the store below is given the new length.
        std::memcpy(list, &copies.selectors, copies.selectorBytes);
        c.StoreSelectorAssignments(client, record.get(), length, false);
    }
}

} // namespace

int LabelJsonKeyCount()
{
    return static_cast<int>(std::size(kKeys));
}

const char* LabelJsonKey(int position)
{
    // Positions count from 0, and one outside the table gives null, so a caller can walk the keys
    // without knowing how many there are.
    return position >= 0 && position < LabelJsonKeyCount() ? kKeys[position].key : nullptr;
}

// Indexes the members by their position in kKeys, so that later lookups need no search of the
// object. The pointers lead into the object given, which must stay alive and unchanged while they
// are used.
bool CLabelJsonMembers::Read(const value& object)
{
    // Cleared before the checks, so a refused object leaves no pointers to an earlier one behind.
    m_members.fill(nullptr);
    // Unknown keys count towards this limit too, although they are ignored below.
    if (!object.is_object() || object.size() > kMaxLabelJsonMembers)
        return false;
    // When a key occurs twice the first occurrence wins, because a position that is already filled
    // is not overwritten.
    for (const auto& [key, member] : object.as_object())
        if (const int position = KeyPosition(key); position >= 0 && !m_members[position])
            m_members[position] = &member;
    return true;
}

const value* CLabelJsonMembers::Find(std::string_view key) const
{
    // A null result has two causes that the caller cannot tell apart: the key is not in the table,
    // or the object did not have it.
    const int position = KeyPosition(key);
    return position < 0 ? nullptr : m_members[position];
}

// Rebuilds the object from the members that stay, instead of erasing one by one. A value that is
// no object is left as it is.
void RemovePanelKeys(value& object)
{
    if (!object.is_object())
        return;
    std::vector<std::pair<std::string, value>> kept;
    kept.reserve(object.size());
    // The values are moved out, so the object holds emptied members until it is replaced after the
    // loop.
    for (auto& [key, member] : object.as_object())
        if (!IsPanelKey(key))
            kept.emplace_back(key, std::move(member));
    // The flag keeps the members in the order they were collected; without it the library would
    // sort them by key.
    object = value::object(std::move(kept), true);
}

// Does the whole job from a parsed object: reads the members, checks their form, then hands over
// to ApplyLabelJson. The checks answer API_RESULT_UNDEFINED when they have no objection, and both
// steps here come before the first change to the configuration.
ApiResultCode JsonToLabel(CConfigurationData& configuration, int labelId, int client, int category,
                          const value& object, const LabelJsonFolders& folders)
{
    CLabelJsonMembers members;
    if (!members.Read(object) || CheckLabelJsonForm(category, members) != API_RESULT_UNDEFINED)
        return API_RESULT_MALFORMED_JSON;
    return ApplyLabelJson(configuration, labelId, client, category, members, folders);
}

// For callers that have read the members already. The form of the members is not checked here,
// only their references, so the caller has to run CheckLabelJsonForm beforehand as JsonToLabel
// does.
ApiResultCode ApplyLabelJson(CConfigurationData& configuration, int labelId, int client, int category,
                             const CLabelJsonMembers& members, const LabelJsonFolders& folders)
{
    // Refuses the request as a whole before anything is written; from here on a bad value costs
    // just its own key.
    if (CheckLabelJsonReferences(configuration, category, members) != API_RESULT_UNDEFINED)
        return API_RESULT_MALFORMED_JSON;
    const LabelInfo* entry = configuration.GetLabelInfo(labelId);
    if (!entry)
        return API_RESULT_LABEL_NOT_FOUND;
    // A full copy, since the setters write into the record that entry points to. It serves for the
    // comparison at the end and also fixes the device type by which the scopes are judged.
    const LabelInfo before = *entry;
    const bool localClient = IsLocalClientLabel(before) && IsClientIndex(client);
    // The image name is compared separately from the label record, so its text is copied as well.
    // The pointer is kept and read again after the keys have been applied.
    const FixedText16<51>* image = configuration.GetImageName(labelId);
    const std::u16string imageBefore = image ? image->Get() : std::u16string();

    auto copies = std::make_unique<ClientRecordCopies>();
    // Other labels have no client records here, and their client index must not be used.
    if (localClient)
        TakeCopies(configuration, client, *copies);

    LabelTarget target{configuration, labelId, client, folders};
    // Keys take effect in table order, whatever their order in the request. This shows where rows
    // share a setter: PARTY_LINE_OPERATION, APPEND_DESCRIPTION_TO_MEMBER_SELECTOR_NAME and
    // SHOW_SELECTOR_NAME_OF_TALKING_GROUP_MEMBER set the same flag, and the last of them present
    // decides it.
    for (int position = 0; position < kLabelJsonKeyCount; ++position) {
        const KeyRow& row = kKeys[position];
        const value* member = members.At(position);
        if (!member || !InScope(row.scope, category, localClient, before.labelType))
            continue;
        // Made anew for each key, so no value of an earlier key is left in it.
        KeyValue argument;
        // A value of the wrong type is dropped without a message and the result stays a success;
        // the other keys are applied as usual.
        if (ReadKeyValue(row, *member, argument))
            row.apply(target, argument);
    }

    // Runs once after the loop, so a record is stored at most once for a request, however many of
    // its keys were sent.
    if (localClient)
        StoreChangedRecords(configuration, client, *copies);
    // Looked up again after the setters and stores have run, rather than relying on the earlier
    // pointer.
    const LabelInfo* after = configuration.GetLabelInfo(labelId);
    const bool imageChanged = image && image->Get() != imageBefore;
    // A request that repeats the present values leaves the bytes equal and marks nothing.
    if (after && (imageChanged || std::memcmp(after, &before, sizeof before) != 0))
        configuration.MarkLabelChanged(labelId);
    // Stands for success here, as in the checks above; the caller chooses the answer to the
    // request.
    return API_RESULT_UNDEFINED;
}

// Adds an object that maps the keyword of each offered device type to its name, under one key of
// the object given. The verbose flag affects the names alone, not which types are listed.
void WriteLabelTypeList(value& object, bool verbose)
{
    // The order here is the order in the answer, because the object below is created to keep it.
    static constexpr uint8_t kOffered[] = {10, 16, 17, 18, 19, 50, 52, 53, 54, 100, 101, 102, 103, 104, 105, 106, 107, 150, 151};
    value list = value::object(true);
    for (uint8_t type : kOffered)
        list[LabelTypeKeyword(type)] = value::string(CConfigurationData::DeviceTypeName(type, verbose));
    // Replaces a member already present under this key.
    object["KAMO_CLIENT_LABEL_TYPE"] = std::move(list);
}
