#pragma once
// The browser peers' diagnostics: category 24 ("WebRTC Peer Thread"), subcategory 63.

#include "common/debuglog.h"

constexpr uint32_t kDebugIdWebrtcPeer = 0x0018FC00;

using WebrtcLog = ComponentDebugLog<kDebugIdWebrtcPeer>;
