#pragma once
// The 256-byte text that this server and the trunk master both hold to prove the peer genuine in
// the challenge reply. It is a secret: it lives only in an owner-only file of the program folder,
// is read when needed, and is never logged.

#include <cstdint>
#include <string>

constexpr size_t kTrunkMasterSharedTextBytes = 256;
constexpr const char* kTrunkMasterSharedTextFile = "KelvoTrunkMasterSharedText.bin";

/** The file's path in the program folder. */
std::string TrunkMasterSharedTextPath();
/** Reads the text; false when the file is missing or not exactly 256 bytes. */
bool LoadTrunkMasterSharedText(uint8_t (&text)[kTrunkMasterSharedTextBytes]);
