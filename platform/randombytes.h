#pragma once
// The system's cryptographic random source.

#include <cstddef>

/** Fills the buffer from the kernel's random source; false when it fails. */
bool FillRandomBytes(void* buffer, size_t count);
