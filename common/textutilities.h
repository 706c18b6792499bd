#pragma once
// Small text functions shared by the configuration readers, the REST API and the sessions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/** True for exactly "ON", "YES" or "1" (case matters). */
/** Takes the first line off the text and answers it, without its LF or CR LF; the last line needs no end. */
std::string_view TakeFirstLine(std::string_view& text);

bool ParseBooleanText(std::string_view text);
bool ParseBooleanText(std::u16string_view text);

/**
 * A dotted-decimal IPv4 address (four parts 0 to 255, no leading zeros) in network order (first
 * part in the lowest byte); 0 for any other text and for 255.255.255.255.
 */
uint32_t IpAddressFromText(std::string_view text);

/**
 * `length` characters drawn uniformly from `characters` by the system's cryptographic random
 * source; session tokens are made of them. Empty when the set is empty or the source fails.
 */
std::string MakeRandomString(size_t length, std::string_view characters);

/** The value of a hexadecimal digit (either case); -1 for any other character. */
int HexDigitValue(char c);

/** Exactly 2 × count hexadecimal digits into count bytes; false (bytes unspecified) for any other text. */
bool ParseHexBytes(std::string_view digits, uint8_t* bytes, size_t count);

/** Upper-cases the ASCII letters in place. */
void StringToUpper(std::string& text);
void WideStringToUpper(std::u16string& text);

/** Removes every trailing character that belongs to the set. */
void TrimRightChars(std::string& text, std::string_view characters);
