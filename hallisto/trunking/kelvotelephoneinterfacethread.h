#pragma once
// The telephone-interface thread that links this server to the maker's telephone interface.
// The application thread creates it with the service threads and deletes it when they stop. It
// idles until the telephone interface is built.

#include "common/placeholderthread.h"

class CKelvoTelephoneInterfaceThread : public CPlaceholderThread {
public:
    explicit CKelvoTelephoneInterfaceThread(const char* description);
};

/** The published telephone-interface thread; null while none runs. */
CKelvoTelephoneInterfaceThread* GetKelvoTelephoneInterfaceThread();
void SetKelvoTelephoneInterfaceThread(CKelvoTelephoneInterfaceThread* thread);
