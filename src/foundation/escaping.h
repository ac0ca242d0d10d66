// Escaping of texts for XML, HTML, JavaScript string literals and file names,
// and hexadecimal dumps. Texts are bytes: UTF-8 sequences pass unchanged. The
// tables are built on first use and never change, so any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// & < > and the double quote as entities; the single quote stays.
std::string EscapeXML(std::string_view Text);
std::string EscapeHTML(std::string_view Text);
// EscapeHTML(Text) added to Result, without a string of its own.
void AppendEscapedHTML(std::string& Result, std::string_view Text);
// Backslash, slash, both quotes, CR and LF backslash-escaped; other control
// characters stay.
std::string EscapeJavaScript(std::string_view Text);
// Control characters, the blank, the double quote and # $ % & ' * + , / : ; < > ? @
// become "_".
std::string SanitizeName(std::string_view Text);
// &gt; &lt; &quot; then &amp;, any letter case; &amp; last so an escaped
// entity text stays an entity text.
std::string UnescapeHTML(std::string_view Text);
// Two upper-case hexadecimal digits per byte; empty for a Length of 0 or below.
std::string BytesToHex(const void* Buffer, int64_t Length);

} // namespace corvalin
