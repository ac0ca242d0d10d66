// Dotted paths of the configuration tree (LANSETTINGS.ALIASES.OBJECT__0.
// IPADDRESS). A double quote or an apostrophe toggles a quoted stretch (either
// one opens, either one closes) in which "." does not separate; the quote
// characters stay part of the component.
#pragma once

#include <string>
#include <string_view>

namespace corvalin
{

// Head is the text before the first separating ".", Tail the text after it;
// without one Head is Path and Tail empty.
void SplitPath(std::string_view Path, std::string& Head, std::string& Tail);
// The text after the last separating "."; the whole path without one.
std::string ExtractPathLeaf(std::string_view Path);
// The text before the last separating "."; empty without one.
std::string ExtractParentPath(std::string_view Path);
// ".." goes one level up; otherwise blanks and repeated dots outside quotes
// are dropped from both and they are joined with ".".
std::string ResolveObjectPath(std::string_view Base, std::string_view Name);

} // namespace corvalin
