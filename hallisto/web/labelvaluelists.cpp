/*
 * Turns the list names of a request into JSON members, each an object that pairs accepted words
 * with the texts to display. Both entry points walk the names in turn and try the lists that need
 * no label first. The per-label entry point passes a name not found there to a second lookup,
 * which reads the label's device type and audio codec. Each lookup answers false for a name it
 * does not know, and that is how a name moves on or drops out.
 */
#include "hallisto/web/labelvaluelists.h"

#include "common/audiocodectype.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationkeywords.h"
#include "hallisto/web/labeljson.h"

#include <cpprest/json.h>

#include <string_view>
#include <utility>

using web::json::value;

namespace {

// For this device type the modifier list stops after its first entry. The value also falls in the
// range 16 to 19 that AudioCodecList treats as one group.
constexpr uint8_t kAppleIosDeviceType = 16;

using WordTexts = std::initializer_list<std::pair<const char*, const char*>>;

value WordList(WordTexts rows)
{
    // The argument true keeps members in insertion order; without it cpprest sorts them by name
    // and the choices lose their sequence.
    value list = value::object(true);
    for (const auto& [word, text] : rows)
        list[word] = value::string(text);
    return list;
}

/** The modifier keywords and the texts a selector's "MODIFIER" carries. */
constexpr std::pair<const char*, const char*> kModifiers[] = {
    {"MODIFIER_NONE", "none"},         {"MODIFIER_ALT", "ALT"},
    {"MODIFIER_CTRL", "CTRL"},         {"MODIFIER_SHIFT", "SHIFT"},
    {"MODIFIER_ALT_CTRL", "ALT+CTRL"}, {"MODIFIER_ALT_SHIFT", "ALT+SHIFT"},
    {"MODIFIER_ALT_CTRL_SHIFT", "ALT+CTRL+SHIFT"}, {"MODIFIER_CTRL_SHIFT", "CTRL+SHIFT"},
};

// A false result leaves the object untouched, which lets WriteLabelValueLists try the label's own
// lists with the same name.
bool AddGeneralList(value& object, const std::string& name)
{
    if (name == "TOLVANIC_LABEL_CATEGORY") {
        static constexpr const char* kTexts[] = {"KAMO Client", "KAMO Party Line", "KAMO Fixed Group"};
        value list = value::object(true);
        // The category is also the index into kTexts, so the loop's bound and the three texts must
        // change together.
        for (uint8_t category = 0; category <= CATEGORY_FIXED_GROUP; ++category)
            list[LabelCategoryKeyword(SYSTEM_TYPE_TOLVANIC, category)] = value::string(kTexts[category]);
        object[name] = std::move(list);
        return true;
    }
    // Only the start of the name is tested, so longer names land here too, and "VERBOSE" anywhere
    // in the name selects the other form of the list.
    if (name.starts_with("KAMO_CLIENT_LABEL_TYPE")) {
        WriteLabelTypeList(object, name.find("VERBOSE") != std::string::npos);
        return true;
    }
    if (name == "KELVO_LABEL_CATEGORY") {
        value list = value::object(true);
        for (uint8_t category = 0; category <= 7; ++category)
            list[LabelCategoryKeyword(SYSTEM_TYPE_KELVO, category)] =
                value::string(CConfigurationData::LabelTypeName(SYSTEM_TYPE_KELVO, category, 0));
        object[name] = std::move(list);
        return true;
    }
    return false;
}

value AudioCodecList(const CConfigurationData& c, int labelId)
{
    LabelAddress address{};
    c.GetLabelAddress(labelId, address);
    // A client label of this server is judged by the codec stored at its own index, any other
    // label by the codec of the default template.
    const bool client = IsLocalAddress(address.systemType, address.systemIndex) && address.category == CATEGORY_CLIENT;
    uint8_t current = 0;
    c.GetAudioCodec(client ? address.objectIndex : kDefaultTemplateIndex, current);
    const int type = address.deviceType;
    const bool app = type >= 16 && type <= 19;
    const bool sip = IsSipDeviceType(type);
    // A type that is neither in 16 to 19 nor a SIP type is offered all twelve rows below.
    const bool full = !app && !sip;
    struct Offer {
        uint8_t codec;
        bool offered;
    };
    // Comparing with the current codec keeps a value already in use selectable where the device
    // type alone would rule it out. Type 16 normally gets PCM 20 ms, Speex and PCM 5 ms; if its
    // current codec is GSM, that row is offered as well.
    const Offer offers[] = {
        {AUDIO_CODEC_PCM_20MS, app || full || current == AUDIO_CODEC_PCM_20MS},
        {AUDIO_CODEC_SPEEX, true},
        {AUDIO_CODEC_OPUS_20MS, sip || full},
        {AUDIO_CODEC_OPUS_5MS, full},
        {AUDIO_CODEC_G722, sip || full},
        {AUDIO_CODEC_ILBC, sip || full || current == AUDIO_CODEC_ILBC},
        {AUDIO_CODEC_G711_ULAW, sip || full || current == AUDIO_CODEC_G711_ULAW},
        {AUDIO_CODEC_G711_ALAW, sip || full || current == AUDIO_CODEC_G711_ALAW},
        {AUDIO_CODEC_GSM, sip || full || current == AUDIO_CODEC_GSM},
        {AUDIO_CODEC_SPEEX2, full || current == AUDIO_CODEC_SPEEX2},
        {AUDIO_CODEC_G7221, sip || full || current == AUDIO_CODEC_G7221},
        {AUDIO_CODEC_PCM_5MS, app || full},
    };
    value list = value::object(true);
    for (const Offer& offer : offers)
        if (offer.offered)
            list[std::to_string(offer.codec)] = value::string(GetAudioCodecName(offer.codec, 1));
    return list;
}

bool AddLabelList(const CConfigurationData& c, int labelId, value& object, const std::string& name)
{
    uint8_t deviceType = 0;
    const LabelInfo* label = c.GetLabelInfo(labelId);
    // Labels that are unknown or not clients of this server keep device type 0, and the hot key
    // table is then chosen for 0.
    if (label && IsLocalClientLabel(*label))
        deviceType = label->labelType;
    if (name == "SELECTORS|HOT_KEY|KEY") {
        value list = value::object(true);
        for (const HotKeyKeywordRow& row : HotKeyKeywordTable(deviceType))
            list[row.keyword] = value::string(row.displayText);
        object[name] = std::move(list);
    } else if (name == "SELECTORS|HOT_KEY|MODIFIER") {
        value list = value::object(true);
        for (const auto& [word, text] : kModifiers) {
            list[word] = value::string(text);
            // Leaving after the first pass offers "MODIFIER_NONE" alone, so that entry must stay
            // first in kModifiers.
            if (deviceType == kAppleIosDeviceType)
                break;
        }
        object[name] = std::move(list);
    } else if (name == "SIP_INBOUND_SESSION_ACTIVATION") {
        object[name] = WordList({{"DISABLED", "Disabled"}, {"ON_CALL_RECEIVED", "On Call Received"},
                                 {"ON_TALK_SELECTOR_ACTIVATION", "On Talk Selector Activation"}});
    } else if (name == "SIP_INBOUND_SESSION_DEACTIVATION" || name == "SIP_OUTBOUND_SESSION_DEACTIVATION") {
        object[name] = WordList({{"DISABLED", "Disabled"}, {"ON_FORCED_DISCONNECT", "On Forced Disconnect"},
                                 {"ON_TALK_SELECTOR_DEACTIVATION", "On Talk Selector Deactivation"}});
    } else if (name == "SIP_OUTBOUND_SESSION_ACTIVATION") {
        object[name] = WordList({{"DISABLED", "Disabled"}, {"ON_REGISTRATION", "On Registration"},
                                 {"ON_TALK_SELECTOR_ACTIVATION", "On Talk Selector Activation"}});
    } else if (name == "RTP_KEEP_ALIVE_METHOD") {
        object[name] = WordList({{"NONE", "None"}, {"UNKNOWN_RTP_PAYLOAD_TYPE", "Unknown RTP Payload Type"}});
    } else if (name == "AUDIO_CODEC") {
        object[name] = AudioCodecList(c, labelId);
    } else if (name == "AUDIO_ENCRYPTION_METHOD") {
        object[name] = WordList({{"NO_ENCRYPTION", "No Encryption"},
                                 {"AES_FIXED_128-BIT_KEY", "AES Fixed Key (128 Bit)"},
                                 {"AES_FIXED_256-BIT_KEY", "AES Fixed Key (256 Bit)"}});
    } else {
        return false;
    }
    return true;
}

} // namespace

void WriteGeneralValueLists(value& object, const std::vector<std::string>& names)
{
    // A value of another JSON kind is replaced, while an existing object keeps its members and
    // gains the new ones.
    if (!object.is_object())
        object = value::object(true);
    for (const std::string& name : names)
        AddGeneralList(object, name);
}

void WriteLabelValueLists(const CConfigurationData& configuration, int labelId, value& object,
                          const std::vector<std::string>& names)
{
    if (!object.is_object())
        object = value::object(true);
    for (const std::string& name : names)
        if (!AddGeneralList(object, name))
            AddLabelList(configuration, labelId, object, name);
}
