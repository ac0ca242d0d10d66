// How a command line is cut up: the command word, the rest, and the rest as
// arguments. Arguments are separated by blanks and control characters; one
// in double quotes may hold blanks, a doubled quote inside standing for one.
// Every byte of a line comes from the client, so nothing here assumes more
// than the text it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// The word is the text before the first blank when that blank is not the
// first character, else the whole line; upper-cased (ASCII letters). The
// rest is everything after that blank, unchanged.
void SplitCLILine(std::string_view Line, std::string& Word, std::string& Rest);
// The items of Text, quotes removed.
std::vector<std::string> SplitCLIArguments(std::string_view Text);
// The first item, in double quotes again when it holds a blank (a dotted
// path keeps a quoted segment that way).
std::string GetFirstArgument(std::string_view Text);
// Every item but the first joined by single blanks; an item that is empty or
// holds a control character, a blank or a double quote is written in double
// quotes with inner quotes doubled.
std::string GetOtherArguments(std::string_view Text);

} // namespace corvalin
