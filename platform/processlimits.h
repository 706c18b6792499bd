#pragma once
// The process's limit on open descriptors.

#include <cstdint>

/**
 * Raises the soft limit on open descriptors to the hard limit; returns the soft limit in force
 * afterwards (0 when it cannot be read).
 */
uint64_t RaiseOpenFileLimit();
