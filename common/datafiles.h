#pragma once
// Whole-file reads and writes of the data files that peers exchange (pictures, sounds,
// configuration) and the byte sum by which the programs notice that such a file differs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/**
 * True for a name that stays inside its folder: not empty, not "." or "..", without '/', '\' or
 * NUL. Data-file names arrive from consoles and the failover peer.
 */
bool IsPlainFileName(std::string_view name);

/**
 * Reads at most maxBytes of the file `name` in `directory`. A file that cannot be opened gives
 * false silently; a failed read is printed.
 */
bool ReadDataFile(const std::string& name, const std::string& directory, size_t maxBytes, std::string& bytes);

/**
 * Writes the file `name` in `directory` whole, creating the folder when missing and replacing any
 * old file atomically; false (printed) on failure.
 */
bool WriteDataFile(const std::string& name, const std::string& directory, std::string_view bytes);

/** True for a plain name of a regular file of the folder that opens for reading; nothing is read. */
bool IsReadableDataFile(const std::string& name, const std::string& directory);

/**
 * The 16-bit wrapping sum of all bytes of the file; false and 0 when it cannot be read. Each call
 * reads the file whole: what a peer names is summed through CDataFileChecksums instead.
 */
bool ComputeDataFileChecksum(const std::string& name, const std::string& directory, uint16_t& sum);

/**
 * The 16-bit wrapping sum of the first maxBytes of an open file, read in steps of a small buffer;
 * false on a failed read. `read`: the bytes summed.
 */
bool SumOpenDataFile(int fd, uint64_t maxBytes, uint16_t& sum, uint64_t& read);
