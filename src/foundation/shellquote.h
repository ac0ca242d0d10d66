// One argument of a shell command line built from outside text (names, paths,
// user input) so that /bin/sh passes it on literally: no variable, command or
// arithmetic expansion, no globbing, no word splitting.
#pragma once

#include <string>

namespace corvalin
{

// The text in double quotes with '\', '"', '$' and '`' escaped by a backslash;
// '@' and '*' are written as "\@" / "\*" between a closing and an opening
// quote. A command line cannot carry a NUL byte, so the text ends at the first
// one.
std::string QuoteShellArgument(const std::string& Text);

} // namespace corvalin
