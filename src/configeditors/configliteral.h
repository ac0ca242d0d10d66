// Configuration values inside the quoted strings of the configurators'
// replies. One escaping serves every place a value lands: a single-quoted
// JavaScript literal, a double-quoted one and a JSON string, so a stored
// quote, backslash, line end, control byte or "</script>" can never end its
// string or the page's script. Shared by the AJAX and the HTML configurator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// What a password field shows instead of the password, whatever its length;
// posted back unchanged it means "keep the password".
inline constexpr const char* PasswordPlaceholder = "**********";

// Backslash, both quotes, "/", "<", ">", CR, LF, tab and every other
// control byte escaped in a form JSON and JavaScript both read ("\u0027"
// for the apostrophe, "\u00XX" for control bytes); bytes from 0x80 up pass
// unchanged.
std::string EscapeLiteral(std::string_view Text);
// The same escaping appended to Out, and the length it writes: a large reply
// sized exactly before it is written is never copied to grow.
void AppendEscapedLiteral(std::string& Out, std::string_view Text);
size_t EscapedLiteralLength(std::string_view Text);

// The text between the quotes of a literal string back to its bytes: the
// escapes EscapeLiteral writes plus "\'" and "\b", "\f", "\t", "\v", "\0";
// false for a lone backslash at the end, a "\u" outside 0..0xFF or with bad
// digits, or another escape.
bool UnescapeLiteral(std::string_view Text, std::string& Out);

// Every entry in single quotes, escaped, joined by "," without blanks.
std::string QuotedValueList(const std::vector<std::string>& Values);

// Whether a text needs the full width of the form: a line of 30 or more
// characters, except that in a choice list entry only a display name of 30
// or more counts. Shorter texts never do.
bool IsWideText(std::string_view Text);

} // namespace corvalin
