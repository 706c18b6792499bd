#pragma once
// The video application thread, one process-wide object that starts and watches the video
// application process. It idles until video is built.

#include "common/placeholderthread.h"

class CKurentoThread : public CPlaceholderThread {
public:
    CKurentoThread();
};

CKurentoThread& GetKurentoThread();
