/*
 * Turns signalling text into checked values and back. ReadSignallingText sorts a JSON text into a
 * kind and fills only the fields that kind needs; WriteSignallingText builds the JSON for the
 * other direction. A description's SDP text goes through ParseSessionDescription, whose message
 * OpusPayloadType, IceUfrag and MediaIds then read without changing it. CheckCandidate tests the
 * shape of a candidate line. Failures come back as a kind, an empty string or false with an error
 * text, and JSON exceptions stop here.
 */
#include "hallisto/media/webrtc/signallingtext.h"

#include <gst/sdp/sdp.h>
#include <json/json.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>

namespace {

bool ParseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kSignallingJsonDepth;
    builder["collectComments"] = false;
    try {
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const std::exception&) {
        // The library raises for input nested deeper than the limit.
        return false;
    }
}

const char* const kDescriptionTypes[] = {"offer", "pranswer", "answer", "rollback"};

} // namespace

SignallingText ReadSignallingText(const std::string& text)
{
    SignallingText read;
    Json::Value json;
    // The object test must come before the lookups by name below, because the library raises when
    // a member is asked of an array or a number.
    if (!ParseJson(text, json) || !json.isObject())
        return read;
    try {
        // Looking up a missing name yields a null value, so an absent field simply fails its type
        // test. A "type" that is not a string, or is empty, counts as absent and the text is read
        // as a candidate.
        const Json::Value& type = json["type"];
        read.type = type.isString() ? type.asString() : std::string();
        if (!read.type.empty()) {
            if (read.type == "offer-loopback") {
                read.kind = SignallingText::LOOPBACK;
                return read;
            }
            // The kind is raised step by step: {"type":"bye"} stays UNKNOWN_TYPE, {"type":"offer"}
            // stops at NO_SDP, and an offer with a string "sdp" becomes DESCRIPTION.
            read.kind = SignallingText::UNKNOWN_TYPE;
            for (const char* name : kDescriptionTypes)
                if (read.type == name)
                    read.kind = SignallingText::NO_SDP;
            if (read.kind == SignallingText::NO_SDP && json["sdp"].isString()) {
                read.sdp = json["sdp"].asString();
                read.kind = SignallingText::DESCRIPTION;
            }
            return read;
        }
        const Json::Value& mid = json["sdpMid"];
        const Json::Value& index = json["sdpMLineIndex"];
        const Json::Value& candidate = json["candidate"];
        // The index must be a JSON number: "sdpMLineIndex":"0" makes the candidate incomplete. An
        // empty candidate string passes, since only the types are tested here.
        if (!mid.isString() || !index.isInt() || !candidate.isString()) {
            read.kind = SignallingText::INCOMPLETE_CANDIDATE;
            return read;
        }
        read.mid = mid.asString();
        read.mlineIndex = index.asInt();
        read.candidate = candidate.asString();
        read.kind = SignallingText::CANDIDATE;
    } catch (const std::exception&) {
        // Fields may be half filled when something raises, so the whole result goes back to
        // UNREADABLE.
        read = SignallingText();
    }
    return read;
}

std::string WriteSignallingText(const std::vector<std::pair<std::string, std::string>>& strings,
                                const char* integerName, int integer)
{
    try {
        Json::Value json(Json::objectValue);
        for (const auto& [name, value] : strings)
            json[name] = value;
        // Written after the strings, so an integer with the same name as one of them replaces it.
        if (integerName)
            json[integerName] = integer;
        return Json::StyledWriter().write(json);
    } catch (const std::exception&) {
        return {};
    }
}

// The caller must pass an empty error, because its being empty is also what marks success below.
// *out is written only on success; on failure the message is freed here.
bool ParseSessionDescription(const std::string& text, GstSDPMessage** out, std::string& error)
{
    if (text.rfind("v=", 0) != 0) {
        error = "Expect line: v=";
        return false;
    }
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), message) !=
        GST_SDP_OK) {
        // The parser's own result is tested first; the later branches look for lines it can accept
        // a description without.
        error = "Unparsable session description";
    } else if (!gst_sdp_message_get_origin(message) || !gst_sdp_message_get_origin(message)->sess_id) {
        error = "Expect line: o=";
    } else if (gst_sdp_message_medias_len(message) == 0) {
        error = "Expect line: m=";
    } else {
        for (guint i = 0; i < gst_sdp_message_medias_len(message) && error.empty(); ++i) {
            const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
            if (!gst_sdp_media_get_media(media) || !gst_sdp_media_get_proto(media) || gst_sdp_media_formats_len(media) == 0)
                error = "Invalid m= line";
        }
    }
    if (!error.empty()) {
        gst_sdp_message_free(message);
        return false;
    }
    *out = message;
    return true;
}

namespace {

std::string SdpAttribute(const GstSDPMedia* media, const char* key)
{
    // The library returns null for an absent attribute, and a std::string must not be built from
    // null.
    const gchar* value = gst_sdp_media_get_attribute_val(media, key);
    return value ? value : "";
}

} // namespace

int OpusPayloadType(const GstSDPMessage* message)
{
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
        if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0)
            continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (g_strcmp0(attribute->key, "rtpmap") != 0 || !attribute->value)
                continue;
            int payload = -1;
            char encoding[32] = {};
            // For "111 opus/48000/2" this reads 111 and "opus", stopping at the slash. The width
            // 31 leaves room for the terminator in encoding, and payload types are seven bits,
            // hence the limit of 128.
            if (std::sscanf(attribute->value, "%d %31[^/]", &payload, encoding) == 2 &&
                g_ascii_strcasecmp(encoding, "opus") == 0 && payload >= 0 && payload < 128)
                return payload;
        }
    }
    return -1;
}

std::string IceUfrag(const GstSDPMessage* message)
{
    if (const gchar* session = gst_sdp_message_get_attribute_val(message, "ice-ufrag"))
        return session;
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        std::string ufrag = SdpAttribute(gst_sdp_message_get_media(message, i), "ice-ufrag");
        if (!ufrag.empty())
            return ufrag;
    }
    return {};
}

std::vector<std::string> MediaIds(const GstSDPMessage* message)
{
    std::vector<std::string> mids;
    // A medium without a "mid" still adds an entry, so position i in the result stays the index of
    // the m= line.
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i)
        mids.push_back(SdpAttribute(gst_sdp_message_get_media(message, i), "mid"));
    return mids;
}

bool CheckCandidate(const std::string& candidate, std::string& error)
{
    // The optional "a=" is removed from a copy; the caller's candidate keeps it.
    std::string line = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
    if (line.rfind("candidate:", 0) != 0) {
        error = "Expect line: candidate:<candidate-str>";
        return false;
    }
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;)
        parts.push_back(part);
    // Split at whitespace, "candidate:1 1 udp 99 host 5000 typ host" gives eight parts with "typ"
    // at index 6. Further parts are allowed.
    if (parts.size() < 8 || parts[6] != "typ") {
        error = "Expect at least 8 fields.";
        return false;
    }
    return true;
}
