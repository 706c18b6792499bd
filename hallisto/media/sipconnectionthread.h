#pragma once
// The SIP connection thread, one process-wide object: it runs the SIP lines and the built-in
// registrar and proxy. It idles until SIP telephony is built.

#include "common/placeholderthread.h"

class CSipConnectionThread : public CPlaceholderThread {
public:
    CSipConnectionThread();
};

CSipConnectionThread& GetSipConnectionThread();
