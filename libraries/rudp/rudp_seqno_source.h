#pragma once
// Where links take their initial sequence numbers: random values 0 to 32767 by default; tests
// install a source to place the numbers (for instance just before the 16-bit wrap).

#include <cstdint>

using RUDP_Seqno_Source = uint16_t (*)();

/** A fresh initial sequence number. */
uint16_t Initial_Seqno();

/** Installs a source of initial sequence numbers; null restores the random one. */
void Set_Initial_Seqno_Source(RUDP_Seqno_Source source);
