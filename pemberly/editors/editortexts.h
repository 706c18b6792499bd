#pragma once
// Texts shared by the client editors: how typed names are stored, how labels are named in lists,
// the case-blind order of names, and the mask that stands for a password.

#include "pemberly/shell/consoleconfiguration.h"

#include <string>
#include <string_view>

/** What every administrator sees in place of a stored password. */
constexpr const char* kMaskedPasswordText = "********";
/** Captions of the editors' message boxes. */
constexpr const char* kEditorCaption = "KAMO Pemberly";
constexpr const char* kErrorCaption = "Error";

/** A typed name or description as stored: every double quote becomes an apostrophe. */
std::u16string StoredText(std::u16string_view text);
/** A typed login name as stored: also every blank becomes an underscore. */
std::u16string StoredLoginName(std::u16string_view text);
/** At most `limit` characters of a text. */
std::u16string Limited(std::u16string_view text, size_t limit);

/** Case-blind comparison of two names: negative, 0 or positive. */
int CompareNoCase(std::u16string_view a, std::u16string_view b);

/** SELECTOR_NAME, else the external names; "NO LABEL" when the mirror lacks the label. */
std::string DisplayName(const ConsoleConfiguration& mirror, int label);

/** The short device-type text split at its first ":" ("PLQ", "Windows Desktop"); false without a colon. */
bool SplitTypeName(const std::string& shortName, std::string& before, std::string& after);

/** A whole decimal number (blanks around allowed) within [low, high]; false otherwise. */
bool ParseNumberInRange(const std::string& text, long low, long high, long& value);
/** Decimal digits at the start of a text (after blanks); `fallback` when there are none. */
long LeadingNumber(const std::string& text, long fallback);

/** "type / name / description" of a client's label for the editors' "Selected Client" line, at most 249 characters. */
std::string ClientLine(const ConsoleConfiguration& mirror, int labelId);
