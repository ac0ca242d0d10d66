// The mark-up of property and object descriptions: "\n" (backslash and n)
// breaks a line, [b]..[/b] and [i]..[/i] emphasise, [a]URL[/a] links to URL.
// The user interfaces show descriptions either as HTML or as plain text.
#pragma once

#include <string>
#include <string_view>

namespace corvalin
{

// In paragraphs; links open in a new window; an [a] without [/a] after it
// stays as it is, and so does everything after it. The degree sign becomes
// "&deg;". Nothing else is escaped: descriptions are the program's own texts.
std::string DescriptionToHTML(std::string_view Description);
// Line breaks as blanks, mark-up removed (a link's URL stays).
std::string DescriptionToText(std::string_view Description);

} // namespace corvalin
