#pragma once
// Debug IDs: target (bits 26-28), category (16-25), subcategory (10-15), identifier (0-9).
// Every server component prints with its own category, subcategory 63 and identifier 0.

#include <cstdint>

constexpr uint32_t MakeDebugId(uint32_t target, uint32_t category, uint32_t subcategory, uint32_t identifier)
{
    return ((target & 7u) << 26) | ((category & 1023u) << 16) | ((subcategory & 63u) << 10) | (identifier & 1023u);
}

constexpr uint32_t ComponentDebugId(uint32_t category)
{
    return MakeDebugId(0, category, 63, 0);
}

/** A component's debug ID for messages about one client: the client index as identifier. */
constexpr uint32_t ClientDebugId(uint32_t componentId, int client)
{
    return (componentId & ~1023u) | (uint32_t(client) & 1023u);
}

constexpr uint32_t DEBUG_ID_APPLICATION_UPDATE = ComponentDebugId(0);
constexpr uint32_t DEBUG_ID_TRUNKING = ComponentDebugId(1);
/** Reliable-UDP trunk links use subcategories 0 to 4 of category 2. */
constexpr uint32_t DebugIdRudp(uint32_t subcategory) { return MakeDebugId(0, 2, subcategory, 0); }
constexpr uint32_t DEBUG_ID_AUDIO_RECEIVE = ComponentDebugId(3);
/** A client's audio receive and send threads; their messages carry the client index as identifier. */
constexpr uint32_t DEBUG_ID_AUDIO_RECEIVE_THREAD = ComponentDebugId(4);
constexpr uint32_t DEBUG_ID_AUDIO_SEND_THREAD = ComponentDebugId(5);
constexpr uint32_t DEBUG_ID_ADMINISTRATION = ComponentDebugId(6);
constexpr uint32_t DEBUG_ID_CLIENT_CONNECTION = ComponentDebugId(7);
constexpr uint32_t DEBUG_ID_AUDIO_MIXER = ComponentDebugId(8);
constexpr uint32_t DEBUG_ID_DATA_PROCESSING = ComponentDebugId(9);
constexpr uint32_t DEBUG_ID_DELEC_TRUNKING = ComponentDebugId(10);
constexpr uint32_t DEBUG_ID_DELEC_LINK = ComponentDebugId(11);
constexpr uint32_t DEBUG_ID_MIXER_PERFORMANCE = MakeDebugId(0, 12, 0, 0);
constexpr uint32_t DEBUG_ID_AUDIO_BUFFER_STATISTICS = MakeDebugId(0, 12, 1, 0);
constexpr uint32_t DEBUG_ID_TCP_CONNECTION = ComponentDebugId(13);
constexpr uint32_t DEBUG_ID_CLIENT_PORT = ComponentDebugId(14);
constexpr uint32_t DEBUG_ID_SIP_USER_AGENT = ComponentDebugId(16);
constexpr uint32_t DEBUG_ID_SIP_PROXY = ComponentDebugId(17);
constexpr uint32_t DEBUG_ID_TALLY_CLIENT = ComponentDebugId(19);
constexpr uint32_t DEBUG_ID_TELEPHONE_INTERFACE_THREAD = ComponentDebugId(20);
constexpr uint32_t DEBUG_ID_TELEPHONE_INTERFACE_LINK = ComponentDebugId(21);
constexpr uint32_t DEBUG_ID_WEB_SERVER = ComponentDebugId(22);
constexpr uint32_t DEBUG_ID_WEBSOCKET = ComponentDebugId(23);
constexpr uint32_t DEBUG_ID_WEBRTC = ComponentDebugId(24);

static_assert(DEBUG_ID_APPLICATION_UPDATE == 0xFC00);
static_assert(DEBUG_ID_WEB_SERVER == 0x16FC00);
static_assert(DEBUG_ID_MIXER_PERFORMANCE == 0xC0000 && DEBUG_ID_AUDIO_BUFFER_STATISTICS == 0xC0400);
static_assert(DebugIdRudp(4) == 0x21000);
