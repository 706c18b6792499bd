#pragma once
// The process's limit on open descriptors.

#include <cstdint>

/**
 * Raises the soft limit on open descriptors to the hard limit; returns the soft limit in force
 * afterwards (0 when it cannot be read).
 */
uint64_t RaiseOpenFileLimit();

/** The soft limit on open descriptors in force (UINT64_MAX when unlimited, 0 when unreadable). */
uint64_t OpenFileLimit();
