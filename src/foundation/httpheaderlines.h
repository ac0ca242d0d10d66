// Reading the lines of an HTTP response head and the numbers in them. All of
// it comes from the server, so every number is checked for its range instead
// of being trusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// Text without leading and trailing blanks and control characters (every
// byte up to 0x20, CR and LF included).
std::string TrimControls(std::string_view Text);
// A-Z to a-z, every other byte as it is.
std::string LowerCaseASCII(std::string_view Text);
// The line without its trailing CR and LF.
std::string_view WithoutLineEnd(std::string_view Line);

// The trimmed, lower-cased text before the first ':'; false when the line
// has none.
bool HeaderLineName(std::string_view Line, std::string& Name);
// The trimmed value of the first line whose name is Name (lower case);
// false when no line has it.
bool FindHeaderValue(const std::vector<std::string>& Lines, std::string_view Name, std::string& Value);
// "Name: value" as "name:value": leading blanks and control characters
// dropped, the name lower-cased, blanks after the ':' dropped, the value
// kept to the line end (its CR and LF left out).
std::string NormaliseHeaderLine(std::string_view Line);

// The status code: the number between the first and the second blank of the
// status line, 0 when there is none.
int32_t StatusLineCode(std::string_view StatusLine);
// A decimal number of 0 or more that fits in 63 bits, blanks around it
// allowed; false for anything else.
bool ParseContentLength(std::string_view Text, int64_t& Length);
// A chunk-size line: the hexadecimal number before any ';' (chunk
// extensions), blanks and line end around it allowed; false for anything
// that is not a number of at most 15 digits.
bool ParseChunkSize(std::string_view Line, int64_t& Size);

} // namespace corvalin
