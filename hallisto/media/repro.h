#pragma once
// The built-in SIP registrar and proxy as a whole.

/** Releases the registrar and proxy once, when the application thread ends. */
void CleanUpRepro();
