#pragma once
// The embedded HTTP/HTTPS server thread, one process-wide object that the application thread
// starts with the service threads and stops with them. It idles until the web server is built.

#include "common/placeholderthread.h"

class CWebServerThread : public CPlaceholderThread {
public:
    CWebServerThread();
};

/** The process's web server thread. */
CWebServerThread& GetWebServerThread();
