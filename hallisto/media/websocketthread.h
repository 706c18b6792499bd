#pragma once
// The WebSocket signalling thread of browser clients, one process-wide object. It idles until
// WebRTC signalling is built.

#include "common/placeholderthread.h"

class CWebSocketThread : public CPlaceholderThread {
public:
    CWebSocketThread();
};

CWebSocketThread& GetWebSocketThread();
