// What a user may write into a property of a named address type (an IPv4
// address, a network, a host name, ...). The user roads (the configurators'
// submit and the spreadsheet import) check it before the setter runs, so a
// setter that only stores cannot be given "not an address" by them. Stored
// files are loaded as they are.
#pragma once

#include <string>
#include <string_view>

namespace corvalin
{

// An empty text, or one that is what TypeName names; types that name no
// address, network or host take any text (their setters decide). Expected
// gets what the type names, worded for a message ("an IPv4 address").
bool NamedTypeAcceptsText(std::string_view TypeName, std::string_view Value, std::string* Expected = nullptr);

} // namespace corvalin
