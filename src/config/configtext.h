// Text helpers of the configuration code: ASCII letter case for names, paths
// and keys, the object-name rule, decimal numbers from browsers and
// spreadsheets, and UTF-8 well-formedness. Kept to this one header so that
// they can give way to shared helpers without touching their callers.
#pragma once

#include <string>
#include <string_view>

namespace corvalin::configtext
{

std::string Upper(std::string_view Text);
std::string Lower(std::string_view Text);
bool SameText(std::string_view A, std::string_view B);
bool StartsText(std::string_view Prefix, std::string_view Text);

// 1 to 63 characters, each a letter A-Z or a-z, a digit, a blank or one of
// # ( ) + - . / @ _
bool IsValidObjectName(std::string_view Name);

// "," or "." as decimal separator: the last one found counts, the other kind
// is dropped as thousands separator. Throws std::invalid_argument for text
// that is no number.
double TextToFloat(std::string_view Text);

// Decimal integer with optional blanks in front and an optional sign;
// "$" or "0x" in front of hexadecimal digits. False for anything else or an
// overflow of 64 bits.
bool TryTextToInt64(std::string_view Text, int64_t& Value);

bool IsValidUTF8(std::string_view Text);
// Each byte that starts no well-formed sequence becomes U+FFFD.
std::string RepairUTF8(std::string_view Text);

} // namespace corvalin::configtext
