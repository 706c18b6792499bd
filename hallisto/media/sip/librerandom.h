#pragma once
// libre's random numbers (tags, branches, RTP sequence starts) come from a per-thread buffer of the
// kernel's cryptographic random source, refilled by one call for many draws, in place of libre's
// one call into OpenSSL's generator per number (two per message it parses, each with its own
// getpid for the generator's fork check).

/** Makes a child forked from the calling thread refill before its first draw; once per process. */
void InstallLibreRandom();
